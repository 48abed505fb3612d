#pragma once
// The task sandbox: one throwaway copy of the working folder in which every action and code
// edit of a task runs, and its promotion, which writes what changed back into the working
// folder and uploads the written files. The chat and the prompt runner each hold one.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/runtime/sandbox.h"

namespace cmd {

class Client;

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
  base::Result<std::string> ensureTaskSandbox();
  // Ends what the task's commands left running, deletes the sandbox folder (errors ignored) and
  // forgets it.
  void clearTaskSandbox();
  struct promotion {
    std::string summary;     // "" when nothing was promoted
    std::string syncFailure; // "Knowledge sync failed: ..." when only the upload failed
  };
  // With a changed sandbox: writes every created or changed file and every link that points
  // inside the workspace, applies the deletions, uploads the written files that sync would
  // upload, and clears the sandbox. A path the workspace no longer holds as it was when the
  // sandbox was made is left as it is. On an error before the upload the sandbox stays; a
  // failed upload is told in `syncFailure`, the files being written.
  base::Result<promotion> promoteTaskSandbox(const base::Context& ctx);

  Client* client = nullptr;
  std::filesystem::path workspaceRoot;
  std::string taskSandboxDir;          // "" when the task has none
  runtimeTreeSnapshot taskSandboxBase; // taken right after the copy was made
  bool taskSandboxDirty = false;       // set by the owner when something may have changed
  // Processes the task's commands left running, ended when the sandbox was cleared; the owner
  // reports and resets it.
  size_t endedProcesses = 0;

private:
  base::Result<promotion> promote(const base::Context& ctx);
  // Owns the folder so that it also goes when the process ends or is interrupted.
  std::optional<verificationSandbox> owner_;
  // The working folder's output folders that git ignores, asked when the copy was made.
  std::shared_ptr<const treeFolders> folders_;
};

// The grey line that tells how many processes the end of a task ended.
std::string endedProcessesNote(size_t n);

} // namespace cmd
