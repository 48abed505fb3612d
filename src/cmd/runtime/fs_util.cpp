#include "cmd/runtime/fs_util.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"

namespace cmd {

base::Error runtimeOSError(std::string_view op, const std::filesystem::path& p, int err) {
  return base::pathError(op, p, err);
}

std::string slashPath(std::string_view rel) {
  return base::replaceAll(rel, "\\", "/");
}

std::vector<std::string> sortedEntryNames(const std::filesystem::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace cmd
