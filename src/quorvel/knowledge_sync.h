#pragma once
// The one request shape of a knowledge upload (POST /v1/knowledge/sync), which the file sender
// (quorvel/file_sender.h) builds for each of its callers: the service client's Sync, init's
// upload of QUORVEL.md, the sync command's batches, the repository watcher and the run client.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "project/upload_rule.h"
#include "quorvel/records.h"

namespace quorvel {

inline constexpr std::string_view kKnowledgeSyncPath = "/v1/knowledge/sync";

// The bounds of an uploaded repository file, as the upload rule (project/upload_rule.h) sets
// them; eligibleUploadContent is that rule's test of a file's bytes.
inline constexpr uintmax_t kMaxUploadFileSize = project::kMaxUploadFileSize;
inline constexpr size_t kBinarySniffBytes = project::kBinarySniffBytes;
bool eligibleUploadContent(std::string_view content);

struct KnowledgeSyncRequest {
  std::string ProjectID;
  std::string NamespaceID;
  std::string RepositoryID;
  List<File> Files;
};

struct KnowledgeSyncLayout {
  // Body keys ascending (files, namespace_id, project_id, repository_id), as a key-value map is
  // written; false gives project_id, namespace_id, repository_id, files.
  bool sortedKeys = true;
  // File entries as {"content", "source_path"} (a map per file) instead of the File record's
  // order {"source_path", "content"}.
  bool sortedFileKeys = false;
  // The run client's upload leaves repository_id out.
  bool withRepositoryID = true;
};

// The body as a JSON value; every identifier is sent, also when empty.
nlohmann::ordered_json knowledgeSyncBody(const KnowledgeSyncRequest& req,
                                         const KnowledgeSyncLayout& layout = {});
// The body as the bytes to send (HTML characters escaped, invalid UTF-8 as U+FFFD).
std::string buildKnowledgeSyncPayload(const KnowledgeSyncRequest& req,
                                      const KnowledgeSyncLayout& layout = {});

} // namespace quorvel
