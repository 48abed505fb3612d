#include "workspacecfg/upload_checkpoint.h"

#include "workspacecfg/workspacecfg.h"

namespace workspacecfg {

base::record::Record describeRecord(const UploadCheckpoint*) {
  using base::record::field;
  // The type name is the one sync's "local checkpoint is invalid JSON" texts have always shown.
  return {"cliapp.syncCheckpoint",
          {field("project_uuid", &UploadCheckpoint::ProjectUUID),
           field("namespace_uuid", &UploadCheckpoint::NamespaceUUID),
           field("repository_uuid", &UploadCheckpoint::RepositoryUUID),
           field("files", &UploadCheckpoint::Files)}};
}

std::filesystem::path WatcherCheckpointPath(const std::filesystem::path& home,
                                            std::string_view root) {
  return Dir(home, root) / "watcher_checkpoint.json";
}

} // namespace workspacecfg
