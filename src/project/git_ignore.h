#pragma once
// Which files of a git work tree git ignores (the .gitignore files at any depth,
// .git/info/exclude, the user's core.excludesFile), as git itself applies them: a tracked file
// is never ignored. Uploads leave such files out. Git is asked in batches, through read-only
// commands only; outside a git work tree it is not asked at all.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace project {

// Whether `root` lies in a git work tree: it or a folder above it holds a `.git` entry (a
// folder, or the file of a linked work tree). Git answers for a folder below the top too, with
// paths relative to that folder.
bool isInGitWorkTree(const std::filesystem::path& root);

// The answer of one listing: ignored files, and ignored folders (written with a trailing "/")
// that stand for everything below them.
class GitIgnoredPaths {
public:
  GitIgnoredPaths() = default;
  explicit GitIgnoredPaths(const std::vector<std::string>& entries);
  // `rel`: relative to the root, "/" separated; a folder with its trailing "/". True when it,
  // or a folder on its way, is ignored.
  bool ignored(std::string_view rel) const;
  // Adds the answer of a repository below, its paths put under `prefix` (a folder, no "/").
  void add(std::string_view prefix, const GitIgnoredPaths& below);
  // The ignored folders, with their trailing "/", in byte order.
  std::vector<std::string> folders() const;

private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> entries_;
};

// The reason given when git itself is missing.
inline constexpr std::string_view kGitNotFound = "git was not found on PATH";

// One `git ls-files --others --ignored --exclude-standard --directory` over the whole tree.
// nullopt outside a git work tree. An error, whose text is git's first line (or kGitNotFound),
// when git is missing or refuses (a "dubious ownership" refusal, a damaged index).
base::Result<std::optional<GitIgnoredPaths>> listGitIgnored(const std::filesystem::path& root);
// The same with `excludes` (git ignore patterns such as "node_modules/") added to git's own
// rules: git reports such a folder as ignored and never walks it.
base::Result<std::optional<GitIgnoredPaths>>
listGitIgnored(const std::filesystem::path& root, const std::vector<std::string>& excludes);

// One `git ls-files --cached` of the given pathspecs (git's pathspec syntax, ":(glob)..."):
// the tracked files they match, relative to `root`. Empty outside a git work tree; errors as
// listGitIgnored.
base::Result<std::vector<std::string>> listGitTracked(const std::filesystem::path& root,
                                                      const std::vector<std::string>& pathspecs);

// One `git check-ignore --stdin` over a batch of paths relative to `root`: the ones git ignores.
// A path with a trailing "/" is judged as a folder, also where `root` has none of that name.
// Paths git cannot judge from this repository (inside a nested repository or a submodule,
// beyond a linked folder, outside the root) are never reported. Empty outside a git work tree;
// errors as listGitIgnored.
base::Result<std::set<std::string>> checkGitIgnored(const std::filesystem::path& root,
                                                    const std::vector<std::string>& paths);

// The user's uncommitted work in the git work tree at `root`: the files whose content differs
// from HEAD and the untracked files git does not ignore (relative to `root`, only those below
// it), with HEAD's commit ("" in a repository without one: git then has no committed content to
// turn a tracked file back into, and only the untracked files count).
struct UncommittedWork {
  std::string head;
  std::set<std::string> paths;
  std::vector<std::string> branchTips; // the commits the repository's branches lead to
};
// nullopt outside a git work tree; errors as listGitIgnored.
base::Result<std::optional<UncommittedWork>> listUncommittedWork(const std::filesystem::path& root);
// The content of each of `rels` (relative to `root`) in `commit`; a path the commit lacks, or
// one whose content is over `maxBytes`, gets nullopt. Errors as listGitIgnored.
base::Result<std::vector<std::optional<std::string>>>
committedContents(const std::filesystem::path& root, std::string_view commit,
                  const std::vector<std::string>& rels, size_t maxBytes);
// The warning for a failed listing or check, without a prefix.
std::string gitIgnoreUnavailable(const base::Error& err);

} // namespace project
