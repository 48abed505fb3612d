#include "edit/gofmt.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace edit {

namespace {

constexpr std::string_view kStdinName = "<standard input>";

// gofmt names its input "<standard input>"; the caller's path reads better in a message.
std::string firstDiagnostic(std::string_view err, std::string_view path) {
  std::string_view line = err.substr(0, err.find('\n'));
  if (line.starts_with(kStdinName))
    return std::string(path) + std::string(line.substr(kStdinName.size()));
  return std::string(line);
}

base::Result<std::string> gofmtPath() {
  auto exe = platform::lookPath("gofmt");
  if (!exe)
    return base::fail("gofmt is required to format go source: " + exe.error().message());
  return std::move(*exe);
}

base::Result<platform::ProcessResult> runGofmt(std::vector<std::string> argv,
                                               std::string stdinText) {
  platform::ProcessOptions options;
  options.stdinText = std::move(stdinText);
  // A formatter never needs long; a hung one must not hold the action forever.
  options.timeout = std::chrono::seconds(30);
  auto run = platform::runProcess(argv, options);
  if (!run)
    return base::fail("gofmt: " + run.error().message());
  if (run->timedOut)
    return base::fail("gofmt: timed out");
  return std::move(*run);
}

// A private folder (mode 0700) holding one file with the source; both go away with it.
class TempGoFile {
public:
  ~TempGoFile() {
    std::error_code ec;
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_, ec);
      platform::interrupt::forgetFolder(dir_.string());
    }
  }

  base::Result<void> create(std::string_view source) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
      base = "/tmp";
    std::string pattern = (base / "quorvel-gocheck-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return base::fail(base::pathError("mkdtemp", pattern, errno));
    dir_ = pattern;
    // A copy of the user's source: an interrupt removes it too.
    platform::interrupt::recordFolder(pattern);
    std::string file = (dir_ / "sourceXXXXXX.go").string();
    int fd = ::mkstemps(file.data(), 3);
    if (fd < 0)
      return base::fail(base::pathError("mkstemp", file, errno));
    path_ = file;
    int err = base::writeAll(fd, source);
    ::close(fd);
    if (err != 0)
      return base::fail(base::pathError("write", path_, err));
    return {};
  }

  const std::string& path() const { return path_; }

private:
  std::filesystem::path dir_;
  std::string path_;
};

} // namespace

const base::Error& ErrGoSyntax() {
  static const base::Error err = base::Error::sentinel("go syntax error");
  return err;
}

base::Result<std::string> formatGoSource(std::string_view source, std::string_view path) {
  TRY_ASSIGN(std::string exe, gofmtPath());
  TRY_ASSIGN(platform::ProcessResult run, runGofmt({exe}, std::string(source)));
  if (!run.success()) {
    std::string diag = firstDiagnostic(base::trimSpace(run.err), path);
    // gofmt answers 2 for source it cannot parse; anything else is the formatter's own trouble.
    if (!diag.empty() && run.exitCode == 2)
      return base::fail(base::Error(std::move(diag), ErrGoSyntax()));
    if (!diag.empty())
      return base::fail("gofmt: " + diag);
    return base::fail("gofmt: " + run.failure().value_or(base::Error("failed")).message());
  }
  return std::move(run.out);
}

base::Result<void> checkGoSourceFile(std::string_view source, std::string_view path) {
  TRY_ASSIGN(std::string exe, gofmtPath());
  // Standard input would let gofmt accept a fragment without a package clause; a named file is
  // parsed as a whole source file. -e reports every error, -l keeps the formatted text out.
  TempGoFile file;
  TRY(file.create(source));
  TRY_ASSIGN(platform::ProcessResult run, runGofmt({exe, "-e", "-l", file.path()}, ""));
  if (run.success())
    return {};
  std::vector<std::string> diagnostics;
  for (std::string_view line : base::split(run.err, "\n")) {
    if (line.starts_with(file.path()))
      diagnostics.push_back(std::string(path) + std::string(line.substr(file.path().size())));
  }
  // gofmt answers 2 for source it cannot parse; anything else is the formatter's own trouble.
  if (run.exitCode != 2 || diagnostics.empty()) {
    std::string diag = base::trimSpace(run.err);
    if (diag.empty())
      diag = run.failure().value_or(base::Error("failed")).message();
    return base::fail("gofmt: " + base::replaceAll(diag, file.path(), std::string(path)));
  }
  std::string message = diagnostics.front();
  if (diagnostics.size() > 1)
    message += " (and " + std::to_string(diagnostics.size() - 1) + " more errors)";
  return base::fail(base::Error(std::move(message), ErrGoSyntax()));
}

} // namespace edit
