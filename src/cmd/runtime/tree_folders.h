#pragma once
// Which folders the walks over a workspace (the sandbox copy, the tree snapshot, the search and
// listing verbs) leave out. Output folders named like build, dist or .next are left out only
// where git ignores them (outside a git work tree: at the top only), so a source package that
// happens to carry such a name is copied, promoted and searched like any other folder. The
// snapshot leaves out every folder git ignores: what git ignores is tool output (a Rust
// `target/`, `coverage/`), never listed among a command's changes nor written back.
//
// Git is never asked about a sandbox copy itself: the copy's repository (its configuration,
// hooks and attributes) is the commands' to change, and git runs what its configuration names,
// a file-system monitor for a plain listing. A copy is judged by the folder it was made of, as
// git answered for that folder when the copy was made (recordCopyOrigin).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project/git_ignore.h"

namespace cmd {

enum class treeWalk { copy, snapshot, search };

class treeFolders {
public:
  // Asks git once which folders of `root` it ignores; without an answer (no git work tree, git
  // missing or refusing) the output names are left out at the top only. A folder that is no
  // repository but holds clones has each clone judged by its own rules, the rest as without. For a
  // recorded copy the answer of the folder it was made of is taken, and for a folder inside a copy
  // git is not asked at all.
  explicit treeFolders(const std::filesystem::path& root);
  // Whether the folder at `rel` (relative to the root, "/" separated) is left out of `walk`
  // with everything below it. `.git` and node_modules are always left out (the copy makes its
  // own of both); vendor is copied but never snapshotted or searched; the caches a command
  // writes beside its sources (__pycache__, .pytest_cache) are copied but never snapshotted.
  // An output folder the asked folder does not have (a command's new build output) is judged by
  // that folder's ignore rules. `ignored` (may be null) is set when the folder is left out
  // because git ignores it.
  bool leftOut(std::string_view rel, treeWalk walk, bool* ignored = nullptr) const;
  // Judges the folders at `rels` that the asked folder does not have with one question to git,
  // ahead of leftOut asking for each.
  void judgeNewFolders(const std::vector<std::string>& rels) const;
  // The files among `rels` that git ignores in the asked folder: by the listing where it has
  // them, by its ignore rules (one question for all) where it does not. None without git.
  std::set<std::string> ignoredFiles(const std::vector<std::string>& rels) const;
  // The folders below the asked one that hold a repository of their own (a submodule, a nested
  // clone, a linked worktree), relative, outer ones first; none inside a folder git ignores, a
  // never-uploaded folder (node_modules, vendor) or a virtualenv, which stay plain folders.
  const std::vector<std::string>& repositories() const { return repositories_; }

private:
  struct laterAnswers {
    std::mutex mu;
    std::map<std::string, bool, std::less<>> ignored;
  };
  bool ignoredFolder(std::string_view rel) const;
  // Whether a repository holds `rel`: the one holding the asked folder, or one below it.
  bool withinRepository(std::string_view rel) const;
  // Paths the asked folder lacks, judged by its rules: asked of git now for those not judged.
  void judgeAbsent(const std::vector<std::string>& paths) const;

  std::filesystem::path asked_; // the folder git answered for; "" when it was not asked
  std::shared_ptr<const project::GitIgnoredPaths> ignored_;
  std::shared_ptr<laterAnswers> later_;
  std::vector<std::string> repositories_;
  bool rootInRepository_ = false; // else a folder of clones, when git answered at all
};

// Records that `copy` was made of `origin` (a working folder, or another copy: then the folder
// that one was made of), judged by `folders` (those of the origin; asked of it when needed
// without). Until forgotten, git questions about the copy are asked of the origin.
void recordCopyOrigin(const std::filesystem::path& copy, const std::filesystem::path& origin,
                      std::optional<treeFolders> folders = std::nullopt);
void forgetCopyOrigin(const std::filesystem::path& copy);
// The folder git may be asked about in place of `root`: the origin of a recorded copy, "" for a
// folder inside a recorded copy (git is not asked), `root` itself otherwise.
std::filesystem::path gitAnswerFolder(const std::filesystem::path& root);

} // namespace cmd
