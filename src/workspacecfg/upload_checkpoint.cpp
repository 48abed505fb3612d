#include "workspacecfg/upload_checkpoint.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <iterator>
#include <memory>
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

// A judged text read in place: the digest a view into it.
struct JudgedView {
  std::string_view sha256;
  int64_t size = 0, mtimeNanos = 0, ctimeNanos = 0, inode = 0, lookNanos = 0;
};

std::optional<JudgedView> readJudged(std::string_view text) {
  JudgedView s;
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0)
    return std::nullopt;
  s.sha256 = text.substr(0, space);
  const char* at = text.data() + space;
  const char* end = text.data() + text.size();
  for (int64_t* n : {&s.size, &s.mtimeNanos, &s.ctimeNanos, &s.inode, &s.lookNanos}) {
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

void appendJudgedText(std::string& out, const JudgedStatus& s) {
  fmt::format_to(std::back_inserter(out), "{} {} {} {} {} {}", s.SHA256, s.Size, s.MtimeNanos,
                 s.CtimeNanos, s.Inode, s.LookNanos);
}

bool madeForScope(std::string_view project, std::string_view ns, std::string_view repository,
                  std::string_view address, const UploadScope& scope) {
  if (project != scope.projectID || ns != scope.namespaceID || repository != scope.repositoryID)
    return false;
  const std::string_view recorded = withoutTrailingSlashes(address);
  return recorded.empty() || recorded == withoutTrailingSlashes(scope.address);
}

} // namespace

std::string judgedText(const JudgedStatus& s) {
  std::string out;
  appendJudgedText(out, s);
  return out;
}

std::optional<JudgedStatus> parseJudged(std::string_view text) {
  const std::optional<JudgedView> v = readJudged(text);
  if (!v)
    return std::nullopt;
  return JudgedStatus{std::string(v->sha256), v->size,  v->mtimeNanos,
                      v->ctimeNanos,          v->inode, v->lookNanos};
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

std::filesystem::path WatcherCheckpointPath(const std::filesystem::path& home,
                                            std::string_view root) {
  return Dir(home, root) / "watcher_checkpoint.json";
}

namespace {

// The bytes base::record::encodeIndent gives a checkpoint, written as its parts come: the
// identifiers, then the entries of each map in ascending order.
class CheckpointWriter {
public:
  explicit CheckpointWriter(std::string& out) : out_(out) {}

  void header(std::string_view project, std::string_view ns, std::string_view repository,
              std::string_view address) {
    out_ += '{';
    key("project_uuid", 1, true);
    text(project);
    key("namespace_uuid", 1, false);
    text(ns);
    key("repository_uuid", 1, false);
    text(repository);
    key("api_url", 1, false);
    text(address);
  }
  // The member `name`, a map of texts; with `omitEmpty` it is left out when no entry comes.
  void beginMap(std::string_view name, bool omitEmpty) {
    name_ = name;
    omitEmpty_ = omitEmpty;
    entries_ = 0;
    if (!omitEmpty)
      key(name, 1, false);
  }
  void entry(std::string_view path, std::string_view value) {
    if (entries_++ == 0) {
      if (omitEmpty_)
        key(name_, 1, false);
      out_ += '{';
    }
    key(path, 2, entries_ == 1);
    text(value);
  }
  // A map without entries reads `null` when `nil`, else `{}`.
  void endMap(bool nil) {
    if (entries_ > 0)
      out_ += "\n  }";
    else if (!omitEmpty_)
      out_ += nil ? "null" : "{}";
  }
  size_t entries() const { return entries_; }
  void end() { out_ += "\n}"; }

private:
  void text(std::string_view s) { base::gojson::appendString(out_, s); }
  // `"key": ` at the indent of `depth`, after the member before it when not the first.
  void key(std::string_view k, int depth, bool first) {
    out_ += first ? "\n" : ",\n";
    out_.append(static_cast<size_t>(depth) * 2, ' ');
    text(k);
    out_ += ": ";
  }

  std::string& out_;
  std::string_view name_;
  bool omitEmpty_ = false;
  size_t entries_ = 0;
};

} // namespace

std::string encodeUploadCheckpoint(const UploadCheckpoint& cp) {
  size_t size = 256 + cp.APIURL.size();
  for (const auto& [path, digest] : cp.Files)
    size += 12 + path.size() + digest.size();
  for (const auto& [path, judged] : cp.Judged)
    size += 12 + path.size() + judged.size();
  std::string out;
  out.reserve(size);
  CheckpointWriter w(out);
  w.header(cp.ProjectUUID, cp.NamespaceUUID, cp.RepositoryUUID, cp.APIURL);
  w.beginMap("files", false);
  for (const auto& [path, digest] : cp.Files)
    w.entry(path, digest);
  w.endMap(cp.Files.isNil());
  w.beginMap("judged", true);
  for (const auto& [path, judged] : cp.Judged)
    w.entry(path, judged);
  w.endMap(false);
  w.end();
  return out;
}

namespace {

// The one-pass reader of the plain layout (the one the encoder writes: the known members,
// strings and maps of strings, valid UTF-8, no \u escapes), handing what it reads to `Sink`;
// false for any other text (the general decoder then reads it, with its own errors). Strings are
// views into the text, or into `unescaped` for those that held escapes.
template <class Sink> class PlainCheckpointReader {
public:
  PlainCheckpointReader(std::string_view text, Sink& sink, std::deque<std::string>& unescaped)
      : s_(text), sink_(sink), unescaped_(unescaped) {}

  bool read() {
    if (!object([&](std::string_view key) {
          if (key == "files" || key == "judged") {
            const bool files = key == "files";
            sink_.map(files);
            return object([&](std::string_view path) {
              std::string_view value;
              if (!string(value))
                return false;
              sink_.member(files, path, value);
              return true;
            });
          }
          std::string_view value;
          return string(value) && sink_.field(key, value);
        }))
      return false;
    space();
    return at_ == s_.size();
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
    for (;;) {
      std::string_view key;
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
  bool string(std::string_view& out) {
    if (!take('"'))
      return false;
    const size_t start = at_;
    std::string* decoded = nullptr; // once an escape is met
    bool wide = false;
    for (;;) {
      const size_t from = at_;
      while (at_ < s_.size() && s_[at_] != '"' && s_[at_] != '\\' &&
             static_cast<unsigned char>(s_[at_]) >= 0x20) {
        wide = wide || static_cast<unsigned char>(s_[at_]) >= 0x80;
        ++at_;
      }
      if (decoded)
        decoded->append(s_.substr(from, at_ - from));
      if (at_ >= s_.size() || static_cast<unsigned char>(s_[at_]) < 0x20)
        return false;
      if (s_[at_++] == '"') {
        out = decoded ? std::string_view(*decoded) : s_.substr(start, at_ - 1 - start);
        return !wide || base::validUTF8(out);
      }
      if (at_ >= s_.size())
        return false;
      // JSON's one-letter escapes, and what each stands for.
      static constexpr std::string_view kEscaped = "\"\\/bfnrt";
      static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      const size_t escape = kEscaped.find(s_[at_++]);
      if (escape == std::string_view::npos)
        return false;
      if (!decoded)
        decoded = &unescaped_.emplace_back(s_.substr(start, at_ - 2 - start));
      *decoded += kMeant[escape];
    }
  }

  std::string_view s_;
  Sink& sink_;
  std::deque<std::string>& unescaped_;
  size_t at_ = 0;
};

// parseUploadCheckpoint's sink: the record itself.
struct CheckpointRecord {
  UploadCheckpoint cp;

  void map(bool files) { (files ? cp.Files : cp.Judged).markNonNil(); }
  void member(bool files, std::string_view path, std::string_view value) {
    auto& map = files ? cp.Files : cp.Judged;
    // Written in ascending order: each entry goes at the end (and the last of a path stands).
    map.insert_or_assign(map.end(), std::string(path), std::string(value));
  }
  bool field(std::string_view key, std::string_view value) {
    std::string* field = key == "project_uuid"      ? &cp.ProjectUUID
                         : key == "namespace_uuid"  ? &cp.NamespaceUUID
                         : key == "repository_uuid" ? &cp.RepositoryUUID
                         : key == "api_url"         ? &cp.APIURL
                                                    : nullptr;
    if (field)
      field->assign(value);
    return field != nullptr;
  }
};

// The plain layout as it was read: views, the entries in the order written. Taken as the record
// only while each map ascends strictly (no path twice), as the encoder writes them.
struct PlainCheckpoint {
  std::string_view project, ns, repository, address;
  std::vector<CheckpointIndex::Entry> files;
  std::vector<std::pair<std::string_view, std::string_view>> judged;
  bool ascending = true;
  std::deque<std::string> unescaped;

  void map(bool) {}
  void member(bool isFile, std::string_view path, std::string_view value) {
    if (isFile) {
      ascending = ascending && (files.empty() || files.back().path < path);
      files.push_back(CheckpointIndex::Entry{path, value, {}, false});
    } else {
      ascending = ascending && (judged.empty() || judged.back().first < path);
      judged.emplace_back(path, value);
    }
  }
  bool field(std::string_view key, std::string_view value) {
    std::string_view* field = key == "project_uuid"      ? &project
                              : key == "namespace_uuid"  ? &ns
                              : key == "repository_uuid" ? &repository
                              : key == "api_url"         ? &address
                                                         : nullptr;
    if (field)
      *field = value;
    return field != nullptr;
  }
};

// Whether `text` is of the plain layout with ascending maps; `cp` then holds it.
bool readPlainAscending(std::string_view text, PlainCheckpoint& cp) {
  // The encoder writes an entry a line: the lines bound the entries of either map, so neither
  // list moves as it grows (the pages of what it never fills are never touched).
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  cp.files.reserve(lines);
  cp.judged.reserve(lines);
  return PlainCheckpointReader(text, cp, cp.unescaped).read() && cp.ascending;
}

} // namespace

base::Result<UploadCheckpoint> parseUploadCheckpoint(std::string_view text) {
  CheckpointRecord record;
  std::deque<std::string> unescaped;
  if (PlainCheckpointReader(text, record, unescaped).read())
    return std::move(record.cp);
  return base::record::decode<UploadCheckpoint>(text);
}

base::Result<std::unique_ptr<CheckpointIndex>> CheckpointIndex::parse(std::string text) {
  std::unique_ptr<CheckpointIndex> index(new CheckpointIndex());
  index->text_ = std::move(text);
  PlainCheckpoint plain;
  if (readPlainAscending(index->text_, plain)) {
    index->projectUUID_ = plain.project;
    index->namespaceUUID_ = plain.ns;
    index->repositoryUUID_ = plain.repository;
    index->apiURL_ = plain.address;
    // Swapped, not moved: the entries point into the strings it holds.
    index->unescaped_.swap(plain.unescaped);
    index->entries_ = std::move(plain.files);
    // Both maps ascend by path: one pass pairs them.
    auto file = index->entries_.begin();
    for (const auto& [path, judged] : plain.judged) {
      while (file != index->entries_.end() && file->path < path)
        ++file;
      if (file != index->entries_.end() && file->path == path)
        file->judged = judged;
    }
    return index;
  }
  // Another layout, or entries out of order: as parseUploadCheckpoint reads it.
  auto cp = parseUploadCheckpoint(index->text_);
  if (!cp)
    return base::fail(cp.error());
  index->text_ = std::string();
  index->decoded_ = std::make_unique<UploadCheckpoint>(std::move(*cp));
  const UploadCheckpoint& d = *index->decoded_;
  index->projectUUID_ = d.ProjectUUID;
  index->namespaceUUID_ = d.NamespaceUUID;
  index->repositoryUUID_ = d.RepositoryUUID;
  index->apiURL_ = d.APIURL;
  index->entries_.reserve(d.Files.size());
  for (const auto& [path, digest] : d.Files) {
    const auto judged = d.Judged.find(path);
    index->entries_.push_back(
        Entry{path, digest, judged == d.Judged.end() ? std::string_view() : judged->second});
  }
  return index;
}

bool CheckpointIndex::madeFor(const UploadScope& scope) const {
  return madeForScope(projectUUID_, namespaceUUID_, repositoryUUID_, apiURL_, scope);
}

const CheckpointIndex::Entry* CheckpointIndex::find(std::string_view path) const {
  if (next_ < entries_.size() && entries_[next_].path == path)
    return &entries_[next_++];
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                   [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path)
    return nullptr;
  next_ = static_cast<size_t>(it - entries_.begin()) + 1;
  return &*it;
}

CheckpointIndex::Entry* CheckpointIndex::find(std::string_view path) {
  return const_cast<Entry*>(std::as_const(*this).find(path));
}

std::optional<int64_t> CheckpointIndex::judgedLook(const Entry& entry, const JudgedStatus& now) {
  const std::optional<JudgedView> then = readJudged(entry.judged);
  if (!then || then->size != now.Size || then->mtimeNanos != now.MtimeNanos ||
      then->ctimeNanos != now.CtimeNanos || then->inode != now.Inode ||
      then->sha256 != entry.digest)
    return std::nullopt;
  return then->lookNanos;
}

bool madeFor(const UploadCheckpoint& cp, const UploadScope& scope) {
  return madeForScope(cp.ProjectUUID, cp.NamespaceUUID, cp.RepositoryUUID, cp.APIURL, scope);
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

namespace {

// mergeUploadCheckpoint's change of the checkpoint read (`read`, with ascending maps; null when
// there is no file, or none that could be read, as `hadFile` tells): the merged maps are written as
// they come from the entries read and the changes, both ascending, without building either map;
// nothing when the file stays as it is.
std::optional<std::string> mergeInPlace(const PlainCheckpoint* read, bool hadFile,
                                        const UploadScope& scope, const UploadChanges& changes,
                                        bool replaceOther, const JudgedChanges& judged,
                                        size_t textSize) {
  const bool kept =
      read && madeForScope(read->project, read->ns, read->repository, read->address, scope);
  if (!kept && !replaceOther && hadFile)
    return std::nullopt;
  static const PlainCheckpoint kNone;
  const PlainCheckpoint& from = kept ? *read : kNone;
  // One that is not kept is replaced by an empty one of the scope.
  bool changed = !kept || from.address != scope.address;

  size_t size = textSize + 256 + scope.address.size();
  for (const auto& [file, digest] : changes)
    size += 12 + file.size() + (digest ? digest->size() : 0);
  for (const auto& [file, status] : judged)
    size += 120 + file.size() + (status ? status->SHA256.size() : 0);
  std::string out;
  out.reserve(size);
  CheckpointWriter w(out);
  // The identifiers are the scope's: a checkpoint is kept only when they are its own.
  w.header(scope.projectID, scope.namespaceID, scope.repositoryID, scope.address);

  bool digests = false;
  w.beginMap("files", false);
  auto f = from.files.begin();
  for (auto c = changes.begin(); f != from.files.end() || c != changes.end();) {
    if (c == changes.end() || (f != from.files.end() && f->path < c->first)) {
      w.entry(f->path, f->digest);
      ++f;
      continue;
    }
    const bool had = f != from.files.end() && f->path == c->first;
    if (c->second) {
      digests = true;
      changed = changed || !had || f->digest != *c->second;
      w.entry(c->first, *c->second);
    } else {
      changed = changed || had;
    }
    if (had)
      ++f;
    ++c;
  }
  const size_t files = w.entries();
  w.endMap(false);

  // Per path: the status kept, taken away with the path's digest, then set or taken away by
  // `judged`.
  w.beginMap("judged", true);
  std::string text;
  auto j = from.judged.begin();
  auto jc = judged.begin();
  auto c = changes.begin();
  while (j != from.judged.end() || jc != judged.end()) {
    const bool fromRead = jc == judged.end() || (j != from.judged.end() && j->first <= jc->first);
    const std::string_view path = fromRead ? j->first : std::string_view(jc->first);
    const bool had = j != from.judged.end() && j->first == path;
    const bool set = jc != judged.end() && jc->first == path;
    while (c != changes.end() && c->first < path)
      ++c;
    std::optional<std::string_view> status;
    if (had)
      status = j->second;
    if (c != changes.end() && c->first == path && !c->second && status) {
      status.reset();
      changed = true;
    }
    if (set && jc->second) {
      text.clear();
      appendJudgedText(text, *jc->second);
      changed = changed || !status || *status != text;
      status = text;
    } else if (set && status) {
      status.reset();
      changed = true;
    }
    if (status)
      w.entry(path, *status);
    if (had)
      ++j;
    if (set)
      ++jc;
  }
  w.endMap(false);
  w.end();
  if (!changed || (!digests && files == 0 && !hadFile))
    return std::nullopt;
  return out;
}

} // namespace

base::Result<void> mergeUploadCheckpoint(const std::filesystem::path& path,
                                         const UploadScope& scope, const UploadChanges& changes,
                                         bool replaceOther, const JudgedChanges& judged) {
  if (changes.empty() && judged.empty())
    return {};
  return base::changeLockedRecord(
      lockedUploadCheckpoint(path),
      [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
        // The plain layout the encoder writes is read in place; any other is decoded, then
        // merged the same way from views into the decoded record.
        PlainCheckpoint plain;
        if (!text || readPlainAscending(*text, plain))
          return mergeInPlace(text ? &plain : nullptr, text.has_value(), scope, changes,
                              replaceOther, judged, text ? text->size() : 0);
        const std::optional<UploadCheckpoint> cp = decodeUploadCheckpoint(*text, scope);
        if (!cp)
          return mergeInPlace(nullptr, true, scope, changes, replaceOther, judged, 0);
        PlainCheckpoint decoded{
            cp->ProjectUUID, cp->NamespaceUUID, cp->RepositoryUUID, cp->APIURL, {}, {}, true, {}};
        for (const auto& [entry, digest] : cp->Files)
          decoded.files.push_back(CheckpointIndex::Entry{entry, digest, {}, false});
        for (const auto& [entry, status] : cp->Judged)
          decoded.judged.emplace_back(entry, status);
        return mergeInPlace(&decoded, true, scope, changes, replaceOther, judged, text->size());
      });
}

} // namespace workspacecfg
