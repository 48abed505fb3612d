// How the watcher reads a repository file for an upload, and names it.
#include "watcher/repository_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "workspacecfg/workspacecfg.h"

namespace watcher::detail {

// A changed file's bytes when the upload takes it: a regular file (opened without waiting, so a
// named pipe never holds the loop up) within the size limit, checked before a byte is read,
// whose bytes the upload rule lets leave (not binary, no private key). The bytes are one state
// of the file, even while it is being written.
std::optional<base::FileSnapshot> uploadable(base::Result<base::FileSnapshot> snapshot) {
  if (!snapshot || project::UploadRule::content(snapshot->content) != project::LeftOut::None)
    return std::nullopt;
  return std::move(*snapshot);
}

std::optional<base::FileSnapshot> readUploadable(const std::string& path) {
  return uploadable(base::readRegularFileSnapshotAt(AT_FDCWD, path, project::kMaxUploadFileSize));
}

// The same for the entry `name` of an open directory.
std::optional<base::FileSnapshot> readUploadableAt(int dirFd, const std::string& name) {
  return uploadable(base::readRegularFileSnapshotAt(dirFd, name, project::kMaxUploadFileSize));
}

// The same for the file `rel` below `root`, reached the way the scan reaches it: no link is
// followed on the way.
std::optional<base::FileSnapshot> readUploadableUnder(const std::string& root,
                                                      const std::string& rel) {
  int dirFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t from = 0;
  for (size_t slash = rel.find('/'); dirFd >= 0 && slash != std::string::npos;
       from = slash + 1, slash = rel.find('/', from)) {
    const std::string folder = rel.substr(from, slash - from);
    const int next =
        ::openat(dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dirFd);
    dirFd = next;
  }
  if (dirFd < 0)
    return std::nullopt;
  auto snapshot = readUploadableAt(dirFd, rel.substr(from));
  ::close(dirFd);
  return snapshot;
}

long long mtimeNanos(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

long long ctimeNanos(const struct stat& st) {
  return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

// The path relative to root with "/" separators; nullopt when it lies outside.
std::optional<std::string> relativeTo(const std::string& root, const std::string& path) {
  const std::string r = workspacecfg::cleanPath(root);
  const std::string p = workspacecfg::cleanPath(path);
  if (r == "/" && p.size() > 1 && p[0] == '/')
    return p.substr(1);
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')
    return p.substr(r.size() + 1);
  return std::nullopt;
}

std::pair<std::string_view, std::string_view> splitFolder(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos)
    return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

} // namespace watcher::detail
