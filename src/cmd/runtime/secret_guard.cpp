#include "cmd/runtime/secret_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/files.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/tree_folders.h"
#include "project/git_ignore.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// `path` below `root`, "/" separated; empty when it lies outside.
std::string below(const fs::path& root, const fs::path& path) {
  const std::string rel = path.lexically_relative(root).generic_string();
  if (rel.empty() || rel == "." || rel == ".." || base::hasPrefix(rel, "../"))
    return "";
  return rel;
}

bool writesASummary(std::string_view verb) {
  // All but the verbs that only look, and mkdir and delete, which answer with the path alone.
  static constexpr std::string_view kWithoutSummary[] = {
      "pwd",  "read",   "cat",    "list",  "ls",         "tree",  "find",
      "stat", "exists", "search", "mkdir", "read_range", "delete"};
  for (std::string_view v : kWithoutSummary)
    if (verb == v)
      return false;
  return true;
}

// A template such as `.env.example` that the repository commits is shared with every clone,
// so it is no secret of this machine.
bool trackedEnvTemplate(const fs::path& root, std::string_view rel) {
  if (!base::isEnvTemplate(rel))
    return false;
  // A copy's own repository is never asked: its configuration is the commands' to set.
  const fs::path folder = gitAnswerFolder(root);
  if (folder.empty())
    return false;
  auto tracked = project::listGitTracked(folder, {":(literal)" + std::string(rel)});
  return tracked && !tracked->empty();
}

} // namespace

namespace {

// The file a read of `rel` reads: where its links lead, below the root. nullopt when the path
// rule covers it, by its path or by where its links lead.
std::optional<fs::path> fileUnderPathRule(const fs::path& root, std::string_view rel) {
  if (base::mayHoldSecrets(rel) && !trackedEnvTemplate(root, rel))
    return std::nullopt;
  // Where the path leads once every link on it is followed (`notes.txt -> .env`).
  fs::path file = root / std::string(rel);
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(file, ec);
  const fs::path realRoot = ec ? fs::path() : fs::weakly_canonical(root, ec);
  if (!ec && real != realRoot) {
    const std::string realRel = below(realRoot, real);
    // A link out of the root, which the path rule refuses anyway, is judged whole and not read.
    if (realRel.empty())
      return base::mayHoldSecrets(real.generic_string()) ? std::nullopt
                                                         : std::optional<fs::path>(fs::path());
    if (realRel != rel && base::mayHoldSecrets(realRel))
      return std::nullopt;
    file = real;
  }
  return file;
}

// "<path> <why>; its content is not sent".
base::Error notSent(std::string_view rel, std::string_view why) {
  return base::Error(base::replaceAll(rel, "\\", "/") + " " + std::string(why) +
                     "; its content is not sent");
}

} // namespace

bool runtimeFileMayHoldSecrets(const fs::path& root, std::string_view rel,
                               std::optional<std::string_view> content) {
  const std::optional<fs::path> file = fileUnderPathRule(root, rel);
  if (!file)
    return true;
  if (content)
    return base::mayHoldSecretContent(*content);
  return !file->empty() && fileMayHoldSecretContent(*file);
}

bool fileMayHoldSecretContent(const fs::path& file) {
  // A key may stand anywhere in what a read or a range sends; the file is judged as a stream.
  // Only a regular file is read, never a pipe that could keep the read waiting.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st {};
  base::SecretContentScan scan;
  bool more = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::vector<char> buffer(more ? size_t{1} << 20 : 0);
  uintmax_t total = 0;
  while (more && total < kSecretContentLimit) {
    const ssize_t n =
        ::read(fd, buffer.data(), std::min<uintmax_t>(buffer.size(), kSecretContentLimit - total));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    total += static_cast<uintmax_t>(n);
    more = scan.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return scan.finish();
}

base::Result<void> readJudged(const fs::path& root, std::string_view rel,
                              const std::function<bool(std::string_view)>& take, uintmax_t judged) {
  const std::optional<fs::path> file = fileUnderPathRule(root, rel);
  if (!file)
    return base::fail(notSent(rel, "may hold secrets"));
  TRY_ASSIGN(fs::path path, resolveRuntimePath(root, rel));
  base::SecretContentScan scan;
  std::string head; // the start, until it tells whether the file is text
  bool known = false;
  bool binary = false;
  bool key = false;
  bool taking = true;
  uintmax_t total = 0;
  auto pass = [&](std::string_view piece) {
    total += piece.size();
    if (!scan.feed(piece))
      key = true;
    else if (taking)
      taking = take(piece);
  };
  std::vector<char> buffer(size_t{1} << 20);
  TRY(base::readFileInPieces(path, buffer.data(), buffer.size(), [&](std::string_view piece) {
    if (!known) {
      head.append(piece);
      if (head.size() < base::kTextSniffBytes)
        return true;
      known = true;
      binary = base::textFormOf(head) == base::TextForm::binary;
      if (binary)
        return false;
      pass(head);
      head.clear();
    } else {
      pass(piece);
    }
    // Read on while something is still to be sent, or to be judged.
    return !key && (taking || total < judged);
  }));
  if (!known) {
    binary = base::textFormOf(head) == base::TextForm::binary;
    if (!binary)
      pass(head);
  }
  if (binary)
    return base::fail(notSent(rel, "is binary"));
  if (key || scan.finish())
    return base::fail(notSent(rel, "may hold secrets"));
  return {};
}

bool changesSecretFile(std::string_view verb, std::string_view rest, const fs::path& root) {
  if (!writesASummary(verb))
    return false;
  const std::vector<std::string> fields = base::fields(base::trimSpace(rest));
  const size_t named = verb == "move" || verb == "copy" ? 2 : 1;
  for (size_t i = 0; i < named && i < fields.size(); ++i) {
    auto rel = normalizeRuntimePath(fields[i]);
    if (rel && runtimeFileMayHoldSecrets(root, *rel))
      return true;
  }
  return false;
}

std::string withholdPreview(std::string summary) {
  const size_t preview = summary.find("\npreview:\n");
  const size_t json = summary.find("\njson_preview:\n");
  const size_t cut = std::min(preview, json);
  if (cut == std::string::npos)
    return summary;
  summary.resize(cut);
  summary += "\npreview:\n";
  summary += kContentWithheld;
  return summary;
}

} // namespace cmd
