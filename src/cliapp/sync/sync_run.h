#pragma once
// The runs of `sync`, `resync` and `sync status`.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cliapp/sync/sync_files.h"
#include "quorvel/records.h"
#include "userconfig/userconfig.h"

namespace cliapp {

struct RepositorySyncOptions {
  std::string apiURL;
  bool all = false;   // ignore the include patterns
  bool force = false; // ignore the checkpoint
  bool clearCheckpoint = false;
  std::string label = "Sync"; // "Sync" or "Resync"
  SyncUploadOptions upload;
};

// Lines to `out`, the registration answer from `in`; `workDir` is the folder the command runs
// in (its repository root is synced).
base::Result<void> runRepositorySync(const RepositorySyncOptions& options,
                                     const std::filesystem::path& workDir, std::ostream& out,
                                     std::istream& in);
base::Result<void> runSyncStatus(std::string_view apiURL, const std::filesystem::path& workDir,
                                 std::ostream& out);

// The report of `sync status`; "No sync status available.\n" without a result.
std::string formatSyncStatus(const quorvel::StatusResult* result, std::string_view repositoryUUID);

// A user configuration holding only the trimmed project and namespace identifiers.
userconfig::Config projectUUIDNameScope(const watchYAML& config);
// Stores a newly registered repository in config.yaml, the workspace scope and watch.yaml; the
// first failure stops.
base::Result<void> persistRepositoryScope(std::string_view root, std::string_view repositoryUUID,
                                          std::string_view apiURL, userconfig::Config config);

} // namespace cliapp
