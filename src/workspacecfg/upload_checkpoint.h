#pragma once
// The layout shared by sync's checkpoint (sync_checkpoint.json) and the watcher's record of its
// uploads (watcher_checkpoint.json) in the per-workspace folder: the identifiers and the service
// address of the runs that wrote it and, per path, the SHA-256 of the content the service
// accepted.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/locked_record.h"
#include "base/record.h"

namespace workspacecfg {

struct UploadCheckpoint {
  std::string ProjectUUID;      // project_uuid
  std::string NamespaceUUID;    // namespace_uuid
  std::string RepositoryUUID;   // repository_uuid
  std::string APIURL;           // api_url: the service the files went to
  base::Map<std::string> Files; // files: path -> SHA-256
};
base::record::Record describeRecord(const UploadCheckpoint*);

// The watcher's record in the per-workspace folder (sync's checkpoint is SyncCheckpointPath).
std::filesystem::path WatcherCheckpointPath(const std::filesystem::path& home,
                                            std::string_view root);

// Whom a record speaks for: the identifiers of the upload and the service's address.
struct UploadScope {
  std::string projectID;
  std::string namespaceID;
  std::string repositoryID;
  std::string address;
};

// Whether the record was made for the scope: the same identifiers, and the same address (its
// trailing "/" aside). A record without an address, written before records kept one, counts for
// any.
bool madeFor(const UploadCheckpoint& checkpoint, const UploadScope& scope);

// The file's content when it was made for the scope; nothing when it is missing, unreadable, or
// of another scope.
std::optional<UploadCheckpoint> readUploadCheckpoint(const std::filesystem::path& path,
                                                     const UploadScope& scope);

// The same for a record's text as read.
std::optional<UploadCheckpoint> decodeUploadCheckpoint(const std::string& text,
                                                       const UploadScope& scope);

// How a file of this layout is loaded, changed and saved: under its lock ("<path>.lock"),
// through a link the user put in its place.
base::LockedRecord lockedUploadCheckpoint(const std::filesystem::path& path);

// Per path, the new digest, or none: the entry goes.
using UploadChanges = std::map<std::string, std::optional<std::string>>;

// Applies the changes to the file under its lock ("<path>.lock"): read, merge, write, so that an
// entry another sender wrote meanwhile stays. A file of another scope is replaced when
// `replaceOther`, else left alone; a missing one is made when a digest is to be written. What is
// written names the scope's address.
base::Result<void> mergeUploadCheckpoint(const std::filesystem::path& path,
                                         const UploadScope& scope, const UploadChanges& changes,
                                         bool replaceOther);

} // namespace workspacecfg
