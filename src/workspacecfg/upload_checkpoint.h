#pragma once
// The layout shared by sync's checkpoint (sync_checkpoint.json) and the watcher's record of its
// uploads (watcher_checkpoint.json) in the per-workspace folder: the identifiers of the runs
// that wrote it and, per path, the SHA-256 of the content the service accepted.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/record.h"

namespace workspacecfg {

struct UploadCheckpoint {
  std::string ProjectUUID;      // project_uuid
  std::string NamespaceUUID;    // namespace_uuid
  std::string RepositoryUUID;   // repository_uuid
  base::Map<std::string> Files; // files: path -> SHA-256
};
base::record::Record describeRecord(const UploadCheckpoint*);

// The watcher's record in the per-workspace folder (sync's checkpoint is SyncCheckpointPath).
std::filesystem::path WatcherCheckpointPath(const std::filesystem::path& home,
                                            std::string_view root);

} // namespace workspacecfg
