#pragma once
// Which folders the walks over a workspace (the sandbox copy, the tree snapshot, the search and
// listing verbs) leave out. Output folders named like build, dist or .next are left out only
// where git ignores them (outside a git work tree: at the top only), so a source package that
// happens to carry such a name is copied, promoted and searched like any other folder.
#include <filesystem>
#include <optional>
#include <string_view>

#include "project/git_ignore.h"

namespace cmd {

enum class treeWalk { copy, snapshot, search };

class treeFolders {
public:
  // Asks git once which folders of `root` it ignores; without an answer (no git work tree, git
  // missing or refusing) the output names are left out at the top only.
  explicit treeFolders(const std::filesystem::path& root);
  // Whether the folder at `rel` (relative to the root, "/" separated) is left out of `walk`
  // with everything below it. `.git` and node_modules are always left out (the copy makes its
  // own of both); vendor is copied but never snapshotted or searched.
  bool leftOut(std::string_view rel, treeWalk walk) const;

private:
  std::optional<project::GitIgnoredPaths> ignored_;
};

} // namespace cmd
