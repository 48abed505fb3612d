#pragma once
// Where a path really leads once every symbolic link on it is followed. A cloned repository
// can ship links that point outside it; writers and removers check with these before they
// touch anything.
#include <filesystem>

#include "base/error.h"

namespace namespacefiles {

// The absolute path with every symbolic link resolved, like realpath(3), except that parts
// that do not exist yet are kept as written (a dangling link is followed to where it points).
// Fails only on a link loop.
base::Result<std::filesystem::path> resolvePath(const std::filesystem::path& path);

// True when `path` is `root` itself or lies below it (both already resolved).
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root);

// Resolves `path` and checks that it lies strictly below the resolved `root`; gives the
// resolved path, or an error naming both when a link leads out.
base::Result<std::filesystem::path> resolveInsideRoot(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

} // namespace namespacefiles
