#include "quorvel/knowledge_sync.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace quorvel {

using ojson = nlohmann::ordered_json;

bool eligibleUploadContent(std::string_view content) {
  return project::UploadRule::content(content) == project::LeftOut::None;
}

ojson knowledgeSyncBody(const KnowledgeSyncRequest& req, const KnowledgeSyncLayout& layout) {
  ojson files = toJSON(req.Files);
  if (layout.sortedFileKeys)
    base::gojson::sortKeys(files);

  ojson body = ojson::object();
  body["project_id"] = req.ProjectID;
  body["namespace_id"] = req.NamespaceID;
  if (layout.withRepositoryID)
    body["repository_id"] = req.RepositoryID;
  body["files"] = std::move(files);
  if (layout.sortedKeys) {
    ojson sorted = ojson::object();
    for (const char* key : {"files", "namespace_id", "project_id", "repository_id"}) {
      if (body.contains(key))
        sorted[key] = std::move(body[key]);
    }
    body = std::move(sorted);
  }
  return body;
}

std::string buildKnowledgeSyncPayload(const KnowledgeSyncRequest& req,
                                      const KnowledgeSyncLayout& layout) {
  return base::gojson::marshal(knowledgeSyncBody(req, layout));
}

} // namespace quorvel
