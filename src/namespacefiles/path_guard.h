#pragma once
// Where a path really leads once every symbolic link on it is followed. A cloned repository
// can ship links that point outside it; writers and removers check with these before they
// touch anything.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Where a file that we write below a repository (or namespace) root goes. A path that is
// itself a symbolic link (a user's AGENTS.md -> CLAUDE.md) is written at its real target, the
// link kept, only when that target is an existing regular file inside the root and outside
// every .git folder; any other link (out of the repository, into .git, to a folder, a pipe or
// nowhere) is left alone with its target: `leave` is set and nothing may be read or written.
// Any other path must resolve inside the root and outside .git: a linked folder on the way
// that leads elsewhere is an error.
struct RepositoryWrite {
  std::filesystem::path at; // where to read and write (atomically, base::writeFile)
  bool leave = false;
};
base::Result<RepositoryWrite> guardRepositoryWrite(const std::filesystem::path& root,
                                                   const std::filesystem::path& path);

// The line (with its line break) that tells of a link left alone; `name` as the user knows it.
std::string linkLeftUnchangedWarning(std::string_view name);

// Each symbolic link on the way from `root` down to `path` (a folder on the way, or the last
// element itself), with where it resolves to (nullopt for a loop).
std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>>
linksOnTheWay(const std::filesystem::path& root, const std::filesystem::path& path);

// The first symbolic link on the way from `root` down to `path` (a folder on the way, or the
// last element itself) that leads outside `root` or into a .git folder of it; nullopt when
// none does. `path` is `root` joined with a relative path.
base::Result<std::optional<std::filesystem::path>>
linkLeavingRoot(const std::filesystem::path& root, const std::filesystem::path& path);

// "  Warning: <name> is a symbolic link that leads outside the repository; left unchanged\n"
std::string linkLeadsOutsideWarning(std::string_view name);

} // namespace namespacefiles
