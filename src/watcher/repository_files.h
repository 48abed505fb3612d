#pragma once
// What the parts of the watcher share: how a repository file is read for an upload and named,
// and the pieces of git's listing the rescans consult.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/concurrent_files.h"
#include "project/upload_rule.h"

struct stat;

namespace watcher::detail {

// The digests kept per file are this many hex characters of the SHA-256.
inline constexpr size_t kContentHashLength = 16;

// A changed file's bytes when the upload takes it: a regular file (opened without waiting, so a
// named pipe never holds the loop up) within the size limit, checked before a byte is read,
// whose bytes the upload rule lets leave (not binary, no private key). The bytes are one state
// of the file, even while it is being written.
std::optional<base::FileSnapshot> readUploadable(const std::string& path);
// The same for the entry `name` of an open directory.
std::optional<base::FileSnapshot> readUploadableAt(int dirFd, const std::string& name);
// The same for the file `rel` below `root`, reached the way the scan reaches it: no link is
// followed on the way.
std::optional<base::FileSnapshot> readUploadableUnder(const std::string& root,
                                                      const std::string& rel);

long long mtimeNanos(const struct stat& st);
long long ctimeNanos(const struct stat& st);
// The path relative to root with "/" separators; nullopt when it lies outside.
std::optional<std::string> relativeTo(const std::string& root, const std::string& path);
// A relative path's folder ("" at the top) and its last name.
std::pair<std::string_view, std::string_view> splitFolder(std::string_view rel);

// The workspace's watch settings as `sync` reads them from its watch.yaml: its patterns
// ("**/*.*" when the list is empty) and excludes; without a readable file, the built-in ones.
project::UploadSelection workspaceSelection(const std::string& root);

// A file's size and modification time, followed through links; none when it cannot be stat'ed.
using ControlStamp = std::optional<std::pair<long long, long long>>;
std::vector<ControlStamp> stampsOf(const std::vector<std::string>& files);

// Whether a folder git reported ignored only for what it held was changed since (a file may
// have been added that git does not ignore).
bool changedSinceListing(const project::UploadRule& rule, const std::string& rel, int dirFd,
                         const std::string& name);

} // namespace watcher::detail
