#include "cmd/runtime/fs_util.h"

#include <sys/stat.h>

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

std::vector<std::string> pathsAt(const std::filesystem::path& root, const std::string& rel,
                                 size_t bound) {
  struct stat st {};
  if (::lstat((root / rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {rel};
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root / rel, ec), end;
       !ec && it != end && out.size() < bound; it.increment(ec)) {
    std::error_code unread;
    if (!std::filesystem::is_directory(it->symlink_status(unread)))
      out.push_back(it->path().lexically_relative(root).generic_string());
  }
  return out;
}

} // namespace cmd
