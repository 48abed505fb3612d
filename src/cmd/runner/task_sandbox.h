#pragma once
// The task sandbox: one throwaway copy of the working folder in which every action and code
// edit of a task runs, and its promotion, which writes what changed back into the working
// folder and uploads the written files. The chat and the prompt runner each hold one.
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/run/records.h"
#include "cmd/runner/promotion_plan.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/verification.h"
#include "project/git_ignore.h"

namespace cmd {

class Client;

// The free bytes of the file system that holds `folder` for an unprivileged writer.
std::optional<uintmax_t> availableSpace(const std::filesystem::path& folder);

// How far a running promotion got, read by another thread (the chat's keys) while it writes.
struct promotionProgress {
  std::atomic<size_t> written{0}; // paths carried out
  std::atomic<size_t> planned{0}; // paths to carry out; 0 until they are known
};

class taskSandbox {
public:
  // `workspace` is the working folder that promotion writes into; the process's working folder
  // is never used. `client` (may be null: no upload) carries the upload after a promotion.
  taskSandbox(Client* client, std::filesystem::path workspace);
  ~taskSandbox();
  taskSandbox(taskSandbox&&) noexcept;
  taskSandbox& operator=(taskSandbox&&) noexcept;
  taskSandbox(const taskSandbox&) = delete;
  taskSandbox& operator=(const taskSandbox&) = delete;

  // The sandbox folder, made (a copy of the workspace with its base snapshot) when there is
  // none yet.
  // A canceled `ctx` (the chat's Esc) stops the copy and its base snapshot within a piece.
  base::Result<std::string>
  ensureTaskSandbox(const base::Context& ctx = base::Context::background());
  // Ends what the task's commands left running, deletes the sandbox folder (errors ignored) and
  // forgets it.
  void clearTaskSandbox();
  struct promotion {
    std::string summary;     // "" when nothing was promoted
    std::string syncFailure; // "Knowledge sync failed: ..." when only the upload failed
    bool failed = false;     // a path could not be written: the summary lists it, the sandbox stays
    // Stopped by `ctx` between two pieces of a file: the summary is the interruption's report,
    // nothing was uploaded and the sandbox stays.
    bool interrupted = false;
  };
  // With a changed sandbox: writes every created or changed file and every link that points
  // inside the workspace, applies the deletions, uploads the written files the upload rule lets
  // leave and the workspace's watch settings do not exclude, and clears the sandbox. A path the
  // workspace no longer holds as it was when the sandbox was made is left as it is. A path that
  // cannot be written is listed as failed while the others are written and uploaded; the sandbox
  // then stays, so that promoting again retries it. A failed upload is told in `syncFailure`,
  // the files being written. An error means nothing was written.
  // Files are compared and copied in pieces; a signal, or `ctx` ending, stops the promotion
  // after the piece at hand, and the file it was writing is removed. `progress` (may be null)
  // follows the paths written.
  base::Result<promotion> promoteTaskSandbox(const base::Context& ctx,
                                             promotionProgress* progress = nullptr);

  // The files commands created in the sandbox that a promotion now would keep back (tool output
  // git ignores that the task does not want), with `edits` applied on purpose; installed
  // dependencies and build output (node_modules, a virtualenv, target/) aside. Verification
  // leaves them out, so that it judges what the working folder will hold.
  std::vector<std::string> keptBackFromVerification(const std::vector<CodeEdit>& edits);

  // The files the task's commands and edits changed in the copy so far, each as the working
  // folder held it when the copy was made (without content: it was not there): put back in a
  // copy, they give the project as the task found it. nullopt when one of them cannot be had
  // (the working folder changed it since, a link, past the bounds) or the copy cannot be read.
  std::optional<std::vector<editedFileBefore>> asTaskFoundIt();

  // Called with the approved code edits written in the sandbox: an edit of a file inside a
  // virtualenv, which promotion never writes back, is named as not promoted.
  void noteAppliedEdits(const std::vector<CodeEdit>& edits);

  // Plans the promotion now and makes the copy hold what the working folder would get where that
  // differs (the user's work the plan keeps, merges or moves; the task's files it saves instead
  // are saved now), and returns the paths it changed with the lines naming that work. The plan
  // is held: the next promotion carries it out while the copy stands as this left it. Nothing
  // changes in the copy when the plan is refused or delivers the copy as it stands.
  deliveredWork deliverInCopy(const base::Context& ctx = base::Context::background());
  // A line the next promotion's summary adds to the held plan's (the tree it delivers was not
  // verified).
  void noteForPromotion(std::string line);

  Client* client = nullptr;
  std::filesystem::path workspaceRoot;
  std::string taskSandboxDir;          // "" when the task has none
  runtimeTreeSnapshot taskSandboxBase; // taken right after the copy was made
  bool taskSandboxDirty = false;       // set by the owner when something may have changed
  // Processes the task's commands left running, ended when the sandbox was cleared; the owner
  // reports and resets it.
  size_t endedProcesses = 0;
  // The last promotion left a path unwritten: the sandbox is kept so that the next one (the
  // chat's next task) writes it. Cleared with the sandbox.
  bool promotionIncomplete = false;
  // The free bytes of the working folder's file system, asked before a promotion writes; nullopt
  // when it cannot tell. Tests give a small figure instead of filling a disk.
  std::function<std::optional<uintmax_t>(const std::filesystem::path&)> freeSpace = availableSpace;
  // Called after each piece of a file a promotion copies; tests stop a promotion there.
  std::function<void()> pieceCopied;

private:
  base::Result<promotion> promote(const base::Context& ctx, promotionProgress* progress);
  // The inputs of the keep rules for the copy as it stands.
  promotionInputs planInputs() const;
  // Saves what the promotion gives back (what the copies' repositories gained, patches of what
  // was not written) in the workspace's state folder: a summary line for each.
  std::vector<std::string> saveGivenBack(std::vector<givenBackFile>& files);
  // Owns the folder so that it also goes when the process ends or is interrupted.
  std::optional<verificationSandbox> owner_;
  // The working folder's output folders that git ignores, asked when the copy was made.
  std::shared_ptr<const treeFolders> folders_;
  // The paths approved code edits wrote in this sandbox, relative with "/".
  std::set<std::string> editedPaths_;
  // The repositories of the working folder (the one holding it first, then those below it; a
  // folder that is no repository has only its clones) with the user's uncommitted work in each
  // when the copy began; nullopt outside git, or when git could not tell for the one holding it.
  std::optional<std::vector<repositoryAtStart>> repositories_;
  // When the copy was complete: a later change time in it is a command's (or an edit's) write.
  struct timespec madeAt_ {};
  // When the copy began: a working folder's file changed since is not as the copy found it.
  struct timespec copyBegan_ {};
  // The plan deliverInCopy put into the copy, and the copy as it left it.
  std::optional<promotionPlan> heldPlan_;
  runtimeTreeSnapshot heldCopy_;
  std::vector<std::string> heldNotes_;
};

// The grey line that tells how many processes the end of a task ended.
std::string endedProcessesNote(size_t n);

} // namespace cmd
