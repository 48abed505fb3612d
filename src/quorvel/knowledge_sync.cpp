/*
 * Builds the body of a knowledge sync request in two ways. knowledgeSyncBody returns a JSON value,
 * and buildKnowledgeSyncPayload writes the bytes straight into a string. Both take key order and
 * whether repository_id is present from the layout, so a change to one path's keys or order must
 * be made in the other too.
 */
#include "quorvel/knowledge_sync.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace quorvel {

using ojson = nlohmann::ordered_json;

bool eligibleUploadContent(std::string_view content) {
  // True only when the upload rule's content test finds no reason to leave the bytes out; any
  // other verdict gives false.
  return project::UploadRule::content(content) == project::LeftOut::None;
}

ojson knowledgeSyncBody(const KnowledgeSyncRequest& req, const KnowledgeSyncLayout& layout) {
  ojson files = toJSON(req.Files);
  // Sorting the entries' keys gives content before source_path, the order the string builder
  // writes when sortedFileKeys is set.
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
    // This list is already ascending. The contains test skips repository_id when it was left out,
    // and moving out of body is harmless because body is replaced right after.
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
  // Written as marshal(knowledgeSyncBody(...)) writes it, without copying the files' contents
  // into a JSON value first: a batch is most of what an upload costs the client.
  size_t size = 128 + req.ProjectID.size() + req.NamespaceID.size() + req.RepositoryID.size();
  for (const File& f : req.Files)
    size += 40 + f.SourcePath.size() + f.Content.size();
  std::string out;
  // The 128 covers the fixed keys and punctuation, and the 40 covers each file's keys and quotes;
  // one extra 32nd leaves room for escapes. Example: two files with 10-byte paths and 1000-byte
  // contents, plus 30 bytes of identifiers, give 128+30+2*1050 = 2258, so 2258+70 = 2328 bytes are
  // reserved.
  out.reserve(size + size / 32);
  auto text = [&](std::string_view s) { base::gojson::appendString(out, s); };
  auto files = [&] {
    // A nil list writes null while an empty one writes [], so the two stay distinct in the
    // payload.
    if (req.Files.isNil()) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < req.Files.size(); ++i) {
      const File& f = req.Files[i];
      out += i ? ",{\"" : "{\"";
      // The key order comes from sortedFileKeys: content then source_path when it is set, else the
      // record's source_path then content.
      out += layout.sortedFileKeys ? "content\":" : "source_path\":";
      text(layout.sortedFileKeys ? f.Content : f.SourcePath);
      out += layout.sortedFileKeys ? ",\"source_path\":" : ",\"content\":";
      text(layout.sortedFileKeys ? f.SourcePath : f.Content);
      out += '}';
    }
    out += ']';
  };
  auto member = [&](std::string_view key, bool first) {
    out += first ? "{\"" : ",\"";
    out += key;
    out += "\":";
  };
  if (layout.sortedKeys) {
    member("files", true);
    files();
    member("namespace_id", false);
    text(req.NamespaceID);
    member("project_id", false);
    text(req.ProjectID);
    if (layout.withRepositoryID) {
      member("repository_id", false);
      text(req.RepositoryID);
    }
  } else {
    member("project_id", true);
    text(req.ProjectID);
    member("namespace_id", false);
    text(req.NamespaceID);
    if (layout.withRepositoryID) {
      member("repository_id", false);
      text(req.RepositoryID);
    }
    member("files", false);
    files();
  }
  out += '}';
  return out;
}

} // namespace quorvel
