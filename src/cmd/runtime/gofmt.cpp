#include "cmd/runtime/gofmt.h"

#include <chrono>
#include <vector>

#include "base/text.h"
#include "platform/process.h"

namespace cmd {

namespace {

constexpr std::string_view kStdinName = "<standard input>";

// gofmt names its input "<standard input>"; the caller's path reads better in a message.
std::string firstDiagnostic(std::string_view err, std::string_view path) {
  std::string_view line = err.substr(0, err.find('\n'));
  if (line.starts_with(kStdinName))
    return std::string(path) + std::string(line.substr(kStdinName.size()));
  return std::string(line);
}

} // namespace

const base::Error& ErrGoSyntax() {
  static const base::Error err = base::Error::sentinel("go syntax error");
  return err;
}

base::Result<std::string> formatGoSource(std::string_view source, std::string_view path) {
  auto exe = platform::lookPath("gofmt");
  if (!exe)
    return base::fail("gofmt is required to format go source: " + exe.error().message());
  platform::ProcessOptions options;
  options.stdinText = std::string(source);
  // A formatter never needs long; a hung one must not hold the action forever.
  options.timeout = std::chrono::seconds(30);
  auto run = platform::runProcess({*exe}, options);
  if (!run)
    return base::fail("gofmt: " + run.error().message());
  if (run->timedOut)
    return base::fail("gofmt: timed out");
  if (!run->success()) {
    std::string diag = firstDiagnostic(base::trimSpace(run->err), path);
    // gofmt answers 2 for source it cannot parse; anything else is the formatter's own trouble.
    if (!diag.empty() && run->exitCode == 2)
      return base::fail(base::Error(std::move(diag), ErrGoSyntax()));
    if (!diag.empty())
      return base::fail("gofmt: " + diag);
    return base::fail("gofmt: " + run->failure().value_or(base::Error("failed")).message());
  }
  return std::move(run->out);
}

} // namespace cmd
