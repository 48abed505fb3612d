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

bool runtimeFileMayHoldSecrets(const fs::path& root, std::string_view rel,
                               std::optional<std::string_view> content) {
  if (base::mayHoldSecrets(rel) && !trackedEnvTemplate(root, rel))
    return true;
  // Where the path leads once every link on it is followed (`notes.txt -> .env`).
  fs::path file = root / std::string(rel);
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(file, ec);
  const fs::path realRoot = ec ? fs::path() : fs::weakly_canonical(root, ec);
  if (!ec && real != realRoot) {
    const std::string realRel = below(realRoot, real);
    // A link out of the root, which the path rule refuses anyway, is judged whole and not read.
    if (realRel.empty())
      return base::mayHoldSecrets(real.generic_string());
    if (realRel != rel && base::mayHoldSecrets(realRel))
      return true;
    file = real;
  }
  if (content)
    return base::mayHoldSecretContent(*content);
  return fileMayHoldSecretContent(file);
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
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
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

base::Result<void> refuseSecretRead(const fs::path& root, std::string_view rel) {
  if (runtimeFileMayHoldSecrets(root, rel))
    return base::fail(base::replaceAll(rel, "\\", "/") +
                      " may hold secrets; its content is not sent");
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
