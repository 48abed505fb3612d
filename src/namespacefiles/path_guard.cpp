/*
 * Resolves paths by walking them one component at a time and following each symbolic link by hand.
 * It then uses that to check that writes below a repository root stay inside it and out of its
 * .git folders. resolvePath is the base; isWithin compares resolved paths component by component.
 * guardRepositoryWrite, resolveInsideRoot and linkLeavingRoot combine these with inGitFolder, and
 * each resolves the root too, so both sides of a comparison are real paths.
 */
#include "namespacefiles/path_guard.h"

#include <deque>
#include <system_error>

#include <fmt/format.h>

namespace namespacefiles {
namespace fs = std::filesystem;

namespace {
// The same limit as the kernel's, so a loop ends the walk.
constexpr int kMaxLinkHops = 40;

// A link target's components are queued ahead of what is still pending, in their own order, so
// they are walked before the rest of the path; relative_path drops the root, which the caller sets
// in out.
void pushFront(std::deque<fs::path>& pending, const fs::path& p) {
  std::deque<fs::path> parts;
  for (const auto& part : p.relative_path())
    parts.push_back(part);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}
} // namespace

base::Result<fs::path> resolvePath(const fs::path& path) {
  std::error_code ec;
  fs::path start = path;
  if (start.is_relative())
    start = fs::absolute(path, ec);
  if (ec)
    return base::fail(fmt::format("could not resolve {}: {}", path.string(), ec.message()));

  std::deque<fs::path> pending;
  pushFront(pending, start);
  fs::path out = start.root_path();
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".")
      continue;
    // ".." is applied to out, which is already resolved, so it climbs the real parent of a
    // followed link, not the lexical one.
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    const fs::path next = out / part;
    const auto st = fs::symlink_status(next, ec);
    // An entry that cannot be statted, such as one not yet created, is appended as written and the
    // walk goes on.
    if (ec || !fs::is_symlink(st)) {
      out = next; // a real entry, or one that does not exist yet
      continue;
    }
    // Each followed link counts as one hop, and the 41st fails, which also ends a loop of links.
    if (++hops > kMaxLinkHops) {
      return base::fail(
          fmt::format("could not resolve {}: too many levels of symbolic links", path.string()));
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec)
      return base::fail(fmt::format("could not resolve {}: {}", path.string(), ec.message()));
    // An absolute target restarts from its root; a relative one is walked from out, the folder
    // holding the link, since out was not extended by the link's own name.
    if (target.is_absolute())
      out = target.root_path();
    pushFront(pending, target);
  }
  return out;
}

bool isWithin(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator on root shows up as a final empty component and is skipped, so "/a/b/"
    // and "/a/b" match alike; whole components are compared, so "/a/bc" is not within "/a/b".
    if (r->empty() && std::next(r) == root.end())
      break; // a trailing separator
    if (p == path.end() || *p != *r)
      return false;
  }
  return true;
}

base::Result<fs::path> resolveInsideRoot(const fs::path& root, const fs::path& path) {
  TRY_ASSIGN(const fs::path realRoot, resolvePath(root));
  TRY_ASSIGN(fs::path realPath, resolvePath(path));
  if (realPath == realRoot || !isWithin(realPath, realRoot)) {
    std::error_code ec;
    // The lexical check only picks the wording: a path that looks inside the root but resolves
    // outside it was led out by a link.
    const fs::path lexical = fs::absolute(path, ec).lexically_normal();
    const fs::path lexicalRoot = fs::absolute(root, ec).lexically_normal();
    const bool viaLink = lexical != lexicalRoot && isWithin(lexical, lexicalRoot);
    return base::fail(fmt::format("{} leads outside {}{}", path.string(), root.string(),
                                  viaLink ? " through a symbolic link" : ""));
  }
  return realPath;
}

namespace {
// Whether `path` (resolved, below `root`) lies in a .git folder at any depth.
bool inGitFolder(const fs::path& path, const fs::path& root) {
  for (const auto& part : path.lexically_relative(root)) {
    if (part == ".git")
      return true;
  }
  return false;
}
} // namespace

base::Result<RepositoryWrite> guardRepositoryWrite(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    TRY_ASSIGN(const fs::path realRoot, resolvePath(root));
    auto real = resolvePath(path);
    if (!real)
      return RepositoryWrite{path, true}; // a loop
    const bool regular = fs::is_regular_file(fs::status(*real, ec)) && !ec;
    // The link is left alone unless its target is an existing regular file strictly inside the
    // root and outside .git; a stat error also counts as not regular.
    if (!regular || *real == realRoot || !isWithin(*real, realRoot) || inGitFolder(*real, realRoot))
      return RepositoryWrite{path, true};
    return RepositoryWrite{*real, false};
  }
  TRY_ASSIGN(fs::path real, resolveInsideRoot(root, path));
  TRY_ASSIGN(const fs::path realRoot, resolvePath(root));
  if (inGitFolder(real, realRoot)) {
    return base::fail(fmt::format("{} leads into a .git folder of {} through a symbolic link",
                                  path.string(), root.string()));
  }
  return RepositoryWrite{std::move(real), false};
}

std::vector<std::pair<fs::path, std::optional<fs::path>>> linksOnTheWay(const fs::path& root,
                                                                        const fs::path& path) {
  std::vector<std::pair<fs::path, std::optional<fs::path>>> links;
  fs::path at = root;
  // Only the part below root is walked, so links in root's own path are not reported.
  for (const auto& part : path.lexically_relative(root)) {
    if (part.empty() || part == ".")
      continue;
    at /= part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec)))
      continue;
    auto real = resolvePath(at);
    links.emplace_back(at, real ? std::optional<fs::path>(*real) : std::nullopt);
  }
  return links;
}

base::Result<std::optional<fs::path>> linkLeavingRoot(const fs::path& root, const fs::path& path) {
  TRY_ASSIGN(const fs::path realRoot, resolvePath(root));
  for (const auto& [at, real] : linksOnTheWay(root, path)) {
    // A link that cannot be resolved counts as leaving, the same as one that leads out or into
    // .git.
    if (!real || !isWithin(*real, realRoot) || inGitFolder(*real, realRoot))
      return std::optional<fs::path>(at);
  }
  return std::optional<fs::path>();
}

std::string linkLeadsOutsideWarning(std::string_view name) {
  return fmt::format(
      "  Warning: {} is a symbolic link that leads outside the repository; left unchanged\n", name);
}

std::string linkLeftUnchangedWarning(std::string_view name) {
  return fmt::format("  Warning: {} is a symbolic link that does not lead to a regular file of "
                     "the repository; left unchanged\n",
                     name);
}

} // namespace namespacefiles
