#pragma once
// Which files of a git work tree git ignores (the .gitignore files at any depth,
// .git/info/exclude, the user's core.excludesFile), as git itself applies them: a tracked file
// is never ignored. Uploads leave such files out. Git is asked in batches, through read-only
// commands only; outside a git work tree it is not asked at all.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {
struct ProcessResult;
}

namespace project {

// Settings given to one run of git, outranking every configuration file. They reach git through
// its environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), which git takes
// whole, never as `-c key=value`, which git splits at the first "=" (a filter named "x=y").
using GitSettings = std::vector<std::pair<std::string, std::string>>;
// The environment that gives git `settings`, numbered from `first` (after the settings of this
// kind the environment holds already).
std::vector<std::pair<std::string, std::string>> gitSettingsEnvironment(const GitSettings& settings,
                                                                        size_t first = 0);

// Runs `args` (git's arguments, without "git") in `dir`, a folder inside the sandbox copy `copy`,
// as the copy's own runner runs the program's git there: confined as the copy's commands are,
// with every program the copy's configuration names switched off. `env` is added to git's
// environment and `settings` to its overrides.
using CopyGitRunner = base::Result<platform::ProcessResult> (*)(
    const std::filesystem::path& copy, const std::filesystem::path& dir,
    const std::vector<std::string>& args, std::optional<std::string> input, size_t limit,
    const GitSettings& settings, const std::vector<std::pair<std::string, std::string>>& env);

// A sandbox copy's repositories are its commands' to configure (a file-system monitor, hooks,
// filters): from when the copy is made until it goes, git runs in it only through `runner`.
void registerSandboxCopy(const std::filesystem::path& copy, CopyGitRunner runner);
void forgetSandboxCopy(const std::filesystem::path& copy);

// A folder outside every sandbox copy: the only place the plain runner runs git. It is made
// from a GitFolder alone, never from a path.
class UserGitFolder {
public:
  const std::filesystem::path& path() const { return path_; }

private:
  friend class GitFolder;
  explicit UserGitFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Where the program's own git is to run, told apart once: a folder of the user's, or one inside
// a sandbox copy, which only the copy's runner may run git in.
class GitFolder {
public:
  static GitFolder of(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }
  // The copy holding the folder; "" for a folder of the user's.
  const std::filesystem::path& copy() const { return copy_; }
  // The folder as the plain runner takes it; nullopt inside a copy.
  std::optional<UserGitFolder> user() const;
  // Runs git there: the plain runner for a folder of the user's, the copy's runner inside a
  // copy (refused when none is registered).
  base::Result<platform::ProcessResult>
  run(const std::vector<std::string>& args, std::optional<std::string> input, size_t limit,
      std::chrono::seconds timeout, const GitSettings& settings = {},
      const std::vector<std::pair<std::string, std::string>>& env = {}) const;

private:
  std::filesystem::path path_;
  std::filesystem::path copy_;
  CopyGitRunner runner_ = nullptr;
};

// The plain runner: git in a folder of the user's, as the user's git, with `settings` added.
base::Result<platform::ProcessResult>
runUserGit(const UserGitFolder& folder, const std::vector<std::string>& args,
           std::optional<std::string> input, size_t limit, std::chrono::seconds timeout,
           const GitSettings& settings = {},
           const std::vector<std::pair<std::string, std::string>>& env = {});

// Whether `root` lies in a git work tree: it or a folder above it holds a `.git` entry (a
// folder, or the file of a linked work tree). Git answers for a folder below the top too, with
// paths relative to that folder. Inside a sandbox copy only a `.git` within the copy counts.
bool isInGitWorkTree(const std::filesystem::path& root);

// Whether the folder holds a repository of its own by a `.git` git accepts: a git folder, or a
// `.git` file naming one. Git takes a folder whose `.git` it does not accept (a submodule's
// folder copied with its `.git` file, whose repository is not there; an empty `.git` folder)
// for plain content of the repository around it, and so does the program.
bool holdsGitRepository(const std::filesystem::path& folder);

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
