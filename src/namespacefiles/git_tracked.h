#pragma once
// The files git tracks in a work tree: files a team shares are edited only as much as a change
// needs, and lines of a .gitignore never hide them. Git is asked read-only.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace namespacefiles {

class TrackedFiles {
public:
  TrackedFiles() = default;
  TrackedFiles(std::filesystem::path top, std::set<std::string> paths)
      : top_(std::move(top)), paths_(std::move(paths)) {}

  // The work tree's top folder (the one holding .git).
  const std::filesystem::path& top() const { return top_; }
  // The file at `path` (absolute, or relative to the top) is tracked.
  bool tracks(const std::filesystem::path& path) const;
  // Some tracked file lies below the folder `rel` (relative to the top, "/" separated).
  bool tracksBelow(std::string_view rel) const;
  // Some tracked file lies below a folder named `name` at any depth.
  bool tracksBelowFolderNamed(std::string_view name) const;
  // Some tracked file is named `name`, at any depth.
  bool tracksFileNamed(std::string_view name) const;
  // `path` relative to the top, "/" separated; empty when it lies outside.
  std::string relative(const std::filesystem::path& path) const;

private:
  std::filesystem::path top_;
  std::set<std::string> paths_;
};

// The nearest folder from `dir` upwards with a .git entry; nullopt when there is none.
std::optional<std::filesystem::path> workTreeTop(const std::filesystem::path& dir);

// One `git ls-files` of the work tree holding `dir`. nullopt outside a work tree, or when git
// is missing or refuses: nothing then counts as tracked.
std::optional<TrackedFiles> gitTrackedFiles(const std::filesystem::path& dir);

// The same, asked once per work tree for the life of the process (a command's run); a server
// that lives on asks gitTrackedFiles each time instead. Null when nothing counts as tracked.
const TrackedFiles* commandTrackedFiles(const std::filesystem::path& dir);
// The file at `path` (absolute) is tracked, by commandTrackedFiles of its folder.
bool isTrackedForCommand(const std::filesystem::path& path);

// The files git sees at `pathspec` (relative to the work tree's top `top`) as untracked and not
// ignored, relative to the top: the user's own files a new .gitignore line could hide. Asked once
// per pathspec for the life of the process.
std::vector<std::string> visibleUntracked(const std::filesystem::path& top,
                                          const std::string& pathspec);

// Git's whole answer to `args` (from "git") in the work tree `top`, a read-only question that
// never takes the index lock; nullopt when git fails or answers beyond a listing's size.
std::optional<std::string> readOnlyGit(const std::filesystem::path& top,
                                       const std::vector<std::string>& args);

// The file's content in the repository's last commit (`git show HEAD:<file>`), for a file git
// tracks; nullopt when it is not tracked, not in that commit, or git cannot answer.
std::optional<std::string> committedContent(const std::filesystem::path& path,
                                            const TrackedFiles* tracked);

// What removal leaves in a file the team committed, given its text now and the function that
// takes set-up's part out of a text: the text unchanged where it reads as committed, the
// committed text byte for byte where the two differ only by set-up's part (what the commit holds
// of set-up's content stays with it). Where the user changed the file beside set-up's part, only
// set-up's parts the commit does not hold go: `giveBack(current, committed)` puts the commit's
// part back in place of set-up's (without it, a part that reads as committed stays as it is, and
// anything else of set-up's goes). A file that holds none of set-up's part is left as it is (the
// user took it out). nullopt when the file is not committed: removal then decides by the record
// alone. Such a file is never deleted.
std::optional<std::string> committedTakeBack(
    const std::filesystem::path& path, const std::string& current,
    const std::function<std::string(const std::string&)>& takeOut, const TrackedFiles* tracked,
    const std::function<std::string(const std::string&, const std::string&)>& giveBack = nullptr);

} // namespace namespacefiles
