#include "workspacecfg/upload_checkpoint.h"

#include <utility>

#include "base/files.h"
#include "base/gojson.h"
#include "base/locked_record.h"
#include "workspacecfg/workspacecfg.h"

namespace workspacecfg {

namespace {

std::string_view withoutTrailingSlashes(std::string_view address) {
  while (!address.empty() && (address.front() == ' ' || address.front() == '\t'))
    address.remove_prefix(1);
  while (!address.empty() &&
         (address.back() == '/' || address.back() == ' ' || address.back() == '\t'))
    address.remove_suffix(1);
  return address;
}

} // namespace

base::record::Record describeRecord(const JudgedStatus*) {
  using base::record::field;
  return {"workspacecfg.JudgedStatus",
          {field("sha256", &JudgedStatus::SHA256), field("size", &JudgedStatus::Size),
           field("mtime_ns", &JudgedStatus::MtimeNanos),
           field("ctime_ns", &JudgedStatus::CtimeNanos), field("inode", &JudgedStatus::Inode),
           field("look_ns", &JudgedStatus::LookNanos)}};
}

base::record::Record describeRecord(const UploadCheckpoint*) {
  using base::record::field;
  using base::record::omitempty;
  // The type name is the one sync's "local checkpoint is invalid JSON" texts have always shown.
  return {"cliapp.syncCheckpoint",
          {field("project_uuid", &UploadCheckpoint::ProjectUUID),
           field("namespace_uuid", &UploadCheckpoint::NamespaceUUID),
           field("repository_uuid", &UploadCheckpoint::RepositoryUUID),
           field("api_url", &UploadCheckpoint::APIURL), field("files", &UploadCheckpoint::Files),
           field("judged", &UploadCheckpoint::Judged, omitempty)}};
}

const JudgedStatus* unchangedSinceJudged(const UploadCheckpoint& checkpoint,
                                         const std::string& path, const JudgedStatus& now) {
  const auto judged = checkpoint.Judged.find(path);
  if (judged == checkpoint.Judged.end())
    return nullptr;
  const JudgedStatus& then = judged->second;
  if (then.Size != now.Size || then.MtimeNanos != now.MtimeNanos ||
      then.CtimeNanos != now.CtimeNanos || then.Inode != now.Inode)
    return nullptr;
  const auto file = checkpoint.Files.find(path);
  if (file == checkpoint.Files.end() || file->second != then.SHA256)
    return nullptr;
  return &then;
}

std::filesystem::path WatcherCheckpointPath(const std::filesystem::path& home,
                                            std::string_view root) {
  return Dir(home, root) / "watcher_checkpoint.json";
}

std::string encodeUploadCheckpoint(const UploadCheckpoint& cp) {
  size_t size = 256 + cp.APIURL.size();
  for (const auto& [path, digest] : cp.Files)
    size += 12 + path.size() + digest.size();
  for (const auto& [path, judged] : cp.Judged)
    size += 200 + path.size() + judged.SHA256.size();
  std::string out;
  out.reserve(size);
  auto text = [&](std::string_view s) { base::gojson::appendString(out, s); };
  // `"key": ` at the indent of `depth`, after the member before it when not the first.
  auto key = [&](std::string_view k, int depth, bool first) {
    out += first ? "\n" : ",\n";
    out.append(static_cast<size_t>(depth) * 2, ' ');
    text(k);
    out += ": ";
  };
  auto number = [&](int64_t n) { out += std::to_string(n); };
  out += '{';
  key("project_uuid", 1, true);
  text(cp.ProjectUUID);
  key("namespace_uuid", 1, false);
  text(cp.NamespaceUUID);
  key("repository_uuid", 1, false);
  text(cp.RepositoryUUID);
  key("api_url", 1, false);
  text(cp.APIURL);
  key("files", 1, false);
  if (cp.Files.isNil()) {
    out += "null";
  } else if (cp.Files.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [path, digest] : cp.Files) {
      key(path, 2, std::exchange(first, false));
      text(digest);
    }
    out += "\n  }";
  }
  if (!cp.Judged.empty()) {
    key("judged", 1, false);
    out += '{';
    bool first = true;
    for (const auto& [path, j] : cp.Judged) {
      key(path, 2, std::exchange(first, false));
      out += '{';
      key("sha256", 3, true);
      text(j.SHA256);
      key("size", 3, false);
      number(j.Size);
      key("mtime_ns", 3, false);
      number(j.MtimeNanos);
      key("ctime_ns", 3, false);
      number(j.CtimeNanos);
      key("inode", 3, false);
      number(j.Inode);
      key("look_ns", 3, false);
      number(j.LookNanos);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

bool madeFor(const UploadCheckpoint& cp, const UploadScope& scope) {
  if (cp.ProjectUUID != scope.projectID || cp.NamespaceUUID != scope.namespaceID ||
      cp.RepositoryUUID != scope.repositoryID)
    return false;
  const std::string_view recorded = withoutTrailingSlashes(cp.APIURL);
  return recorded.empty() || recorded == withoutTrailingSlashes(scope.address);
}

std::optional<UploadCheckpoint> decodeUploadCheckpoint(const std::string& text,
                                                       const UploadScope& scope) {
  auto cp = base::record::decode<UploadCheckpoint>(text);
  if (!cp || !madeFor(*cp, scope))
    return std::nullopt;
  return std::move(*cp);
}

std::optional<UploadCheckpoint> readUploadCheckpoint(const std::filesystem::path& path,
                                                     const UploadScope& scope) {
  // Bounded, and never held up by a named pipe put in its place.
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text)
    return std::nullopt;
  return decodeUploadCheckpoint(*text, scope);
}

base::LockedRecord lockedUploadCheckpoint(const std::filesystem::path& path) {
  return {path, base::lockPathBeside(path), base::kMaxRewrittenFileSize, 0644, true};
}

base::Result<void> mergeUploadCheckpoint(const std::filesystem::path& path,
                                         const UploadScope& scope, const UploadChanges& changes,
                                         bool replaceOther, const JudgedChanges& judged) {
  if (changes.empty() && judged.empty())
    return {};
  return base::changeLockedRecord(
      lockedUploadCheckpoint(path),
      [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
        std::optional<UploadCheckpoint> cp;
        if (text)
          cp = decodeUploadCheckpoint(*text, scope);
        if (!cp && !replaceOther && text)
          return std::nullopt;
        bool changed = !cp;
        if (!cp) {
          cp.emplace();
          cp->ProjectUUID = scope.projectID;
          cp->NamespaceUUID = scope.namespaceID;
          cp->RepositoryUUID = scope.repositoryID;
        }
        if (cp->APIURL != scope.address) {
          cp->APIURL = scope.address;
          changed = true;
        }
        cp->Files.markNonNil();
        bool digests = false;
        for (const auto& [file, digest] : changes) {
          auto it = cp->Files.find(file);
          digests = digests || digest.has_value();
          if (digest && (it == cp->Files.end() || it->second != *digest)) {
            cp->Files[file] = *digest;
            changed = true;
          } else if (!digest && it != cp->Files.end()) {
            cp->Files.erase(it);
            changed = true;
          }
          if (!digest)
            changed = cp->Judged.erase(file) > 0 || changed;
        }
        for (const auto& [file, status] : judged) {
          if (status) {
            auto [it, added] = cp->Judged.try_emplace(file, *status);
            if (!added && it->second != *status) {
              it->second = *status;
              added = true;
            }
            changed = changed || added;
          } else {
            changed = cp->Judged.erase(file) > 0 || changed;
          }
        }
        if (!changed || (!digests && cp->Files.empty() && !text))
          return std::nullopt;
        return std::optional<std::string>(encodeUploadCheckpoint(*cp));
      });
}

} // namespace workspacecfg
