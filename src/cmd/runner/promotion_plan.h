#pragma once
// What a promotion of the task sandbox will do, decided before anything is written: the plan
// starts as every path that differs between the copy and its base, and named keep rules then
// take paths out of it (or change what is written), each for one reason it names to the user.
// taskSandbox::promote carries the amended plan out.
#include <time.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/runner/work_record.h"
#include "cmd/runtime/sandbox.h"
#include "project/git_ignore.h"

namespace cmd {

// A repository of the working folder as it stood when the copy was made.
struct repositoryAtStart {
  std::string prefix;            // its folder relative to the working folder; "" for the top
  project::UncommittedWork work; // its paths relative to the working folder
  bool gitInCopy = false;        // the copy holds a `.git` folder of its own for it
  // The renames the user staged, new path → old path (relative to the working folder).
  std::map<std::string, std::string> renamedFrom = {};
};

// A file given back to the user in the workspace's state folder; `line` is told where it went.
struct givenBackFile {
  std::string subfolder; // "" or a repository's folder
  std::string fileName;
  std::string content;
  std::function<std::string(const std::string& saved)> line;
  // The task's own file, which the working folder does not get: the tree the working folder
  // gets no longer holds it once the plan is put into the copy.
  bool tasksFile = false;
};

// What the keep rules read: the copy, the working folder, and what was known when the copy was
// made.
struct promotionInputs {
  std::filesystem::path sandbox;
  std::filesystem::path workspace;
  const std::vector<repositoryAtStart>* repositories = nullptr; // null outside git
  std::set<std::string> editedPaths;                            // written by approved code edits
  struct timespec madeAt {};                                    // when the copy was complete
  struct timespec copyBegan {};                                 // when the copy began
  // The file the last approved edit of each path was made on (nullopt: there was none).
  std::map<std::string, std::optional<std::string>> editBases = {};
};

struct promotionPlan {
  runtimeTreeSnapshot now;  // the copy as it stands
  runtimeTreeSnapshot base; // the copy as it was made, with what the plan read since
  std::vector<std::string> ignoredFolders;
  std::set<std::string> onPurpose; // what the task's edits and file actions wrote
  std::vector<std::string> changed;
  std::vector<std::string> deleted;
  // Written paths that are the move of a deleted one (the deleted one goes with them).
  std::map<std::string, std::string> moves;
  std::set<std::string> merged; // written with the user's work and the task's change joined
  // What a merged or moved path is written with, held here until the plan is carried out (or
  // the tree it delivers is verified): a plan refused leaves the copy as the commands left it.
  std::map<std::string, std::string> heldBytes;
  std::vector<std::string> leftInCopy; // tool output the promotion keeps back
  std::vector<std::string> kept;       // summary lines, in the order of the rules
  std::vector<std::string> notPromoted;
  std::vector<givenBackFile> givenBack;
  std::optional<std::string> refused; // the reason nothing may be written

  bool isChanged(const std::string& path) const;
};

// The plan before any rule: every changed and deleted path of the copy (`now`: its snapshot).
// What the task wrote on purpose in folders git ignores, which no snapshot reads, is read here.
promotionPlan planPromotion(const promotionInputs& in, snapshotOutcome now,
                            runtimeTreeSnapshot base);

// Each rule amends the plan for one reason, in this order.
// Approved edits of files inside a virtualenv, which is never written back, are named.
void noteEditsInVirtualenvs(promotionPlan& plan, const promotionInputs& in);
// What commands wrote that git ignores is tool output and stays in the copy, unless the task
// wants it (the copy's index tracks it, or a promoted .gitignore no longer ignores it).
void keepToolOutput(promotionPlan& plan, const promotionInputs& in);
// A path a command moved to a name git ignores is not deleted.
void keepMovesToIgnoredNames(promotionPlan& plan, const promotionInputs& in);
// Nothing of a repository the copy had no git for is deleted: git run there acted on another.
void keepRepositoriesWithoutGit(promotionPlan& plan, const promotionInputs& in);
// What each repository's git gained in the copy that may hold the user's work (stash entries,
// commits on new branches) is given back as patches.
void giveBackGainedWork(promotionPlan& plan, const promotionInputs& in);
// A HEAD a command moved in any repository: what the move brought is not written over the
// working folder; a task's edit of such a file refuses the whole promotion.
void keepMovedHeads(promotionPlan& plan, const promotionInputs& in);
// A rename the task made (staged in a copy's index, or a new file byte for byte an old one) of a
// file holding the user's work is promoted as a move carrying the user's content; where that
// content does not join the new file, the user's file stays and the task's is saved.
void promoteMovesOfUsersWork(promotionPlan& plan, const promotionInputs& in);
// The user's uncommitted work is never undone by a command: deletions, files changed back to
// their committed content and files the user deleted stay as the user had them.
void keepUsersWork(promotionPlan& plan, const promotionInputs& in);
// A change of a user's file is written as it stands when the file the last edit was made on, or
// the copy's final file, holds the user's change; otherwise the user's change was taken out and
// is joined with the final file by a three-way merge. On a conflict the user's file stays and the
// task's change is given back as a patch that applies to it; where no merge can be made (no
// committed content, a file past the reading bound) the user's file stays and the task's is saved.
void mergeLaterChangesOfUsersWork(promotionPlan& plan, const promotionInputs& in);
// A promoted file that imports one the promotion keeps back is named.
void noteImportsOfKeptBack(promotionPlan& plan, const promotionInputs& in);

// Every rule in order.
void applyKeepRules(promotionPlan& plan, const promotionInputs& in);

// Makes the copy hold what the working folder gets from `plan`: each path the plan keeps as the
// user has it (the working folder's file put back, or removed where the working folder has
// none), and each merged or moved path's held bytes. Tool output the plan keeps back stays as it
// is. Returns the paths changed in the copy (empty: it delivers the copy as it stands).
std::vector<std::string> deliverPlanInCopy(const promotionPlan& plan, const promotionInputs& in);
// Writes the held bytes of `plan` into the copy, for the writer to carry them out.
base::Result<void> writeHeldBytes(const promotionPlan& plan, const promotionInputs& in);
// The summary lines that name what the plan keeps, merges and moves.
std::vector<std::string> keptWorkLines(const promotionPlan& plan);

// Of `paths` (relative to the working folder, each with a content a command left, known by its
// size and digest only), those whose bytes are their repository's committed content (at HEAD
// when the copy was made). A file standing in the copy is judged by git's rule instead
// (copyBackAtCommitted).
std::set<std::string>
changedBackToCommitted(const promotionInputs& in,
                       const std::vector<std::pair<std::string, runtimeFileSnapshot>>& paths);

// The three-way merge of `ours` and `theirs` from `base`, as git merges a file: the text with
// conflict markers (labelled `oursName`, `theirsName`) and the number of conflicts; nullopt when
// git cannot merge them (binary content, git missing).
struct mergedText {
  std::string text;
  int conflicts = 0;
};
std::optional<mergedText> mergeThreeWay(const std::string& base, const std::string& ours,
                                        const std::string& theirs, const std::string& oursName,
                                        const std::string& theirsName);

// Whether `rel` lies inside a virtualenv of `root` (a folder on its way holding pyvenv.cfg).
bool insideVirtualenv(const std::filesystem::path& root, const std::string& rel);
// Installed dependencies and build output (node_modules, a virtualenv, a Rust target/).
bool dependencyOrBuildOutput(const std::filesystem::path& sandbox, const std::string& path);
// The files and links below the folders `rels` of `root`, `except` those, written after `since`.
std::vector<std::string> filesWrittenSince(const std::filesystem::path& root,
                                           const std::vector<std::string>& rels,
                                           const struct timespec& since,
                                           const std::set<std::string>& except);
// Of the files commands wrote that git ignores (`candidates`), those the task wants all the
// same: the copy's index tracks them, or a changed .gitignore among `changed` no longer
// ignores them.
std::set<std::string> wantedAmong(const std::filesystem::path& sandbox,
                                  const std::vector<std::string>& candidates,
                                  const std::vector<std::string>& changed);

} // namespace cmd
