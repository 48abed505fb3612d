#include "workspacecfg/upload_checkpoint.h"

#include <charconv>
#include <fmt/format.h>
#include <iterator>
#include <utility>

#include "base/files.h"
#include "base/gojson.h"
#include "base/locked_record.h"
#include "base/text.h"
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

std::string judgedText(const JudgedStatus& s) {
  return fmt::format("{} {} {} {} {} {}", s.SHA256, s.Size, s.MtimeNanos, s.CtimeNanos, s.Inode,
                     s.LookNanos);
}

std::optional<JudgedStatus> parseJudged(std::string_view text) {
  JudgedStatus s;
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0)
    return std::nullopt;
  s.SHA256 = std::string(text.substr(0, space));
  const char* at = text.data() + space;
  const char* end = text.data() + text.size();
  for (int64_t* n : {&s.Size, &s.MtimeNanos, &s.CtimeNanos, &s.Inode, &s.LookNanos}) {
    if (at == end || *at != ' ')
      return std::nullopt;
    auto [next, ec] = std::from_chars(at + 1, end, *n);
    if (ec != std::errc())
      return std::nullopt;
    at = next;
  }
  if (at != end)
    return std::nullopt;
  return s;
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

JudgedIndex::JudgedIndex(const UploadCheckpoint& checkpoint) {
  byPath_.reserve(checkpoint.Judged.size());
  // Both maps ascend by path: one pass pairs them.
  auto file = checkpoint.Files.begin();
  for (const auto& [path, text] : checkpoint.Judged) {
    while (file != checkpoint.Files.end() && file->first < path)
      ++file;
    if (file != checkpoint.Files.end() && file->first == path)
      byPath_.emplace(path, std::make_pair(&text, &file->second));
  }
}

std::optional<JudgedStatus> JudgedIndex::unchanged(std::string_view path,
                                                   const JudgedStatus& now) const {
  const auto found = byPath_.find(path);
  if (found == byPath_.end())
    return std::nullopt;
  std::optional<JudgedStatus> then = parseJudged(*found->second.first);
  if (!then || then->Size != now.Size || then->MtimeNanos != now.MtimeNanos ||
      then->CtimeNanos != now.CtimeNanos || then->Inode != now.Inode ||
      then->SHA256 != *found->second.second)
    return std::nullopt;
  return then;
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
    size += 12 + path.size() + judged.size();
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
  out += '{';
  key("project_uuid", 1, true);
  text(cp.ProjectUUID);
  key("namespace_uuid", 1, false);
  text(cp.NamespaceUUID);
  key("repository_uuid", 1, false);
  text(cp.RepositoryUUID);
  key("api_url", 1, false);
  text(cp.APIURL);
  auto texts = [&](const base::Map<std::string>& map) {
    if (map.isNil()) {
      out += "null";
      return;
    }
    if (map.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [path, value] : map) {
      key(path, 2, std::exchange(first, false));
      text(value);
    }
    out += "\n  }";
  };
  key("files", 1, false);
  texts(cp.Files);
  if (!cp.Judged.empty()) {
    key("judged", 1, false);
    texts(cp.Judged);
  }
  out += "\n}";
  return out;
}

namespace {

// The one-pass reader of parseUploadCheckpoint: nothing when the text is not of the plain
// layout (the general decoder then reads it, with its own errors).
class PlainCheckpointReader {
public:
  explicit PlainCheckpointReader(std::string_view text) : s_(text) {}

  std::optional<UploadCheckpoint> read() {
    UploadCheckpoint cp;
    if (!object([&](const std::string& key) {
          if (key == "files" || key == "judged") {
            auto& map = key == "files" ? cp.Files : cp.Judged;
            map.markNonNil();
            return object([&](const std::string& path) {
              std::string value;
              if (!string(value))
                return false;
              // Written in ascending order: each entry goes at the end.
              if (map.empty() || std::prev(map.end())->first < path)
                map.emplace_hint(map.end(), path, std::move(value));
              else
                map[path] = std::move(value);
              return true;
            });
          }
          std::string* field = key == "project_uuid"      ? &cp.ProjectUUID
                               : key == "namespace_uuid"  ? &cp.NamespaceUUID
                               : key == "repository_uuid" ? &cp.RepositoryUUID
                               : key == "api_url"         ? &cp.APIURL
                                                          : nullptr;
          return field && string(*field);
        }))
      return std::nullopt;
    space();
    if (at_ != s_.size())
      return std::nullopt;
    return cp;
  }

private:
  void space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
      ++at_;
  }
  bool take(char c) {
    space();
    if (at_ >= s_.size() || s_[at_] != c)
      return false;
    ++at_;
    return true;
  }
  // `{ "key": <member(key)>, ... }`
  template <class Member> bool object(const Member& member) {
    if (!take('{'))
      return false;
    space();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    for (std::string key;;) {
      if (!string(key) || !take(':') || !member(key))
        return false;
      if (take('}'))
        return true;
      if (!take(','))
        return false;
    }
  }
  // A string of plain characters and the simple escapes; \u escapes and bytes that are not
  // valid UTF-8 are left to the general decoder.
  bool string(std::string& out) {
    if (!take('"'))
      return false;
    out.clear();
    bool wide = false;
    for (;;) {
      const size_t from = at_;
      while (at_ < s_.size() && s_[at_] != '"' && s_[at_] != '\\' &&
             static_cast<unsigned char>(s_[at_]) >= 0x20) {
        wide = wide || static_cast<unsigned char>(s_[at_]) >= 0x80;
        ++at_;
      }
      out.append(s_.substr(from, at_ - from));
      if (at_ >= s_.size() || static_cast<unsigned char>(s_[at_]) < 0x20)
        return false;
      if (s_[at_++] == '"')
        return !wide || base::validUTF8(out);
      if (at_ >= s_.size())
        return false;
      // JSON's one-letter escapes, and what each stands for.
      static constexpr std::string_view kEscaped = "\"\\/bfnrt";
      static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      const size_t escape = kEscaped.find(s_[at_++]);
      if (escape == std::string_view::npos)
        return false;
      out += kMeant[escape];
    }
  }

  std::string_view s_;
  size_t at_ = 0;
};

} // namespace

base::Result<UploadCheckpoint> parseUploadCheckpoint(std::string_view text) {
  if (auto plain = PlainCheckpointReader(text).read())
    return std::move(*plain);
  return base::record::decode<UploadCheckpoint>(text);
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
  auto cp = parseUploadCheckpoint(text);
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
            std::string entry = judgedText(*status);
            auto [it, added] = cp->Judged.try_emplace(file, entry);
            if (!added && it->second != entry) {
              it->second = std::move(entry);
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
