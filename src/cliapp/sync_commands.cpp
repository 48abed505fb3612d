// sync, sync status, resync.
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/commands.h"

namespace cliapp {

// Bound to the sync command's flags below; the flag parser writes api-url, --all and --force into
// these fields.
SyncFlags syncFlags;
// These are separate targets for the api-url flags of 'sync status' and 'resync', so each command
// keeps its own value.
std::string syncStatusAPIURL;
std::string resyncAPIURL;

void addSyncCommands(Command& root) {
  auto& sync = root.addCommand(
      "sync", "Sync all repository files with Quorvel",
      "Sync all files from the current repository with the Quorvel knowledge base.\n"
      "\n"
      "Reads active project and namespace from `~/.quorvel/config.yaml` and repo-scoped\n"
      "watch settings from `~/.quorvel/workspaces/.../watch.yaml`. Files are sent in\n"
      "batches to POST /v1/knowledge/sync.\n"
      "\n"
      "The command performs an incremental sync by default, using a local checkpoint\n"
      "in `~/.quorvel/workspaces/.../sync_checkpoint.json` to avoid re-sending unchanged "
      "files.");
  // The action is runNotAvailableYet for sync, resync and status alike; this function only sets up
  // their flags and help.
  sync.setRun(runNotAvailableYet);
  // Each command's api-url defaults to compiledAPIURL(), so the flag is only needed to point at
  // another server.
  sync.flags().stringVar(&syncFlags.apiURL, "api-url", compiledAPIURL(), "Quorvel API URL");
  sync.flags().boolVar(&syncFlags.all, "all", false,
                       "Sync all eligible repository files regardless of watch patterns");
  sync.flags().boolVar(&syncFlags.force, "force", false,
                       "Force sync all files, ignoring the local checkpoint");

  auto& resync = root.addCommand(
      "resync", "Force a full repository resync and graph rebuild",
      "Force a full resync of the current repository with Quorvel.\n"
      "\n"
      "This command re-scans all eligible repository files, clears the local sync\n"
      "checkpoint, re-sends every file, and re-queues background analysis so Quorvel\n"
      "can rebuild the repository graph from scratch.");
  resync.setRun(runNotAvailableYet);
  resync.flags().stringVar(&resyncAPIURL, "api-url", compiledAPIURL(), "Quorvel API URL");

  // Added to sync rather than root, so it is reached as 'sync status'.
  auto& status =
      sync.addCommand("status", "Show sync/indexing status for the current local repository");
  status.setRun(runNotAvailableYet);
  status.flags().stringVar(&syncStatusAPIURL, "api-url", compiledAPIURL(), "Quorvel API URL");
}

} // namespace cliapp
