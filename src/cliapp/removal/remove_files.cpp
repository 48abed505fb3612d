/*
 * Deletes one filesystem entry and then the folders that deletion left empty, keeping both steps
 * strictly below a boundary folder. removeFileIfExists resolves the entry's parent and the
 * boundary through links, refuses a target outside the boundary or equal to it, and removes the
 * entry without following it. It then hands the resolved parent to pruneEmptyParents. That
 * function resolves again and walks upward, removing each empty real folder until it meets the
 * boundary, a root, a link, or a folder it cannot list, that has entries or that it cannot remove.
 */
#include "cliapp/removal/remove_files.h"

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "namespacefiles/path_guard.h"

namespace cliapp {
namespace fs = std::filesystem;

base::Result<bool> removeFileIfExists(const fs::path& path, const fs::path& boundary) {
  // The entry itself is never followed (a link is removed as a link), but its folder is: a
  // folder that a link leads out of the boundary is refused.
  fs::path target = path;
  fs::path realBoundary;
  if (!boundary.empty()) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
      return base::fail(fmt::format("refusing to remove {}: not a file name", path.string()));
    }
    // A bare name such as "notes.md" has an empty parent, so the current folder is resolved in its
    // place.
    TRY_ASSIGN(const fs::path parent,
               namespacefiles::resolvePath(path.parent_path().empty() ? fs::path(".")
                                                                      : path.parent_path()));
    TRY_ASSIGN(realBoundary, namespacefiles::resolvePath(boundary));
    target = parent / name;
    // With boundary /repo and path /repo/link/x, where link leads to /etc, the parent resolves to
    // /etc and the target /etc/x is refused before anything is touched.
    if (target == realBoundary || !namespacefiles::isWithin(target, realBoundary)) {
      return base::fail(fmt::format("refusing to remove {}: it lies outside {}", path.string(),
                                    boundary.string()));
    }
  }

  std::error_code ec;
  // symlink_status describes the entry itself, so a link is removed as a link; not_found is tested
  // before ec because a missing path may also set ec.
  const auto st = fs::symlink_status(target, ec);
  if (st.type() == fs::file_type::not_found)
    return false;
  if (ec)
    return base::fail(base::pathError("lstat", path, ec.value()));

  if (st.type() == fs::file_type::directory) {
    fs::remove_all(target, ec);
  } else {
    fs::remove(target, ec);
  }
  if (ec)
    return base::fail(base::pathError("remove", path, ec.value()));

  // Pruning happens only when a boundary was given, and against its resolved form, so that it
  // matches the resolved target.
  if (!realBoundary.empty())
    pruneEmptyParents(target.parent_path(), realBoundary);
  return true;
}

void pruneEmptyParents(const fs::path& dir, const fs::path& boundary) {
  if (boundary.empty() || dir.empty())
    return;
  auto realBoundary = namespacefiles::resolvePath(boundary);
  auto current = namespacefiles::resolvePath(dir);
  if (!realBoundary || !current)
    return;
  fs::path d = *current;
  // The root check ends the walk even where the boundary is never met, since a root's parent is
  // itself.
  while (d != *realBoundary && namespacefiles::isWithin(d, *realBoundary) && d != d.root_path()) {
    std::error_code ec;
    // Only real folders go; a link in the chain ends the walk.
    if (!fs::is_directory(fs::symlink_status(d, ec)) || ec)
      return;
    fs::directory_iterator it(d, ec);
    // A folder with entries, or one that cannot be listed, ends the walk, so nothing above a kept
    // folder is pruned.
    if (ec || it != fs::directory_iterator())
      return;
    if (!fs::remove(d, ec) || ec)
      return;
    d = d.parent_path();
  }
}

} // namespace cliapp
