#include "namespacefiles/setup_writer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/locked_record.h"
#include "base/text.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "platform/process.h"
#include "workspacecfg/workspacecfg.h"

namespace namespacefiles {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kRecordName = "setup_record.json";
constexpr uintmax_t kMaxRecordSize = uintmax_t{16} << 20;
constexpr uintmax_t kMaxGitignoreSize = uintmax_t{8} << 20;

// Load, change and save of a record never overlap within the process (the session's refresh
// runs beside its tools).
std::mutex& recordMutex() {
  static std::mutex mu;
  return mu;
}

// The last text of each record this process read or wrote, with the record it reads as. Set-up
// changes its record once or twice for each file it writes, and the record names every file:
// decoded anew each time, a run would cost the square of its files. A record whose text on disk
// is still the one kept here is taken from here. Each text is kept only with the record it
// reads as, so a text another process wrote is never taken for ours.
class KnownRecords {
public:
  std::optional<SetupRecord> find(const fs::path& path, std::string_view text) {
    std::lock_guard lock(mu_);
    const auto it = known_.find(path);
    if (it == known_.end() || it->second.text != text)
      return std::nullopt;
    return it->second.record;
  }
  void keep(const fs::path& path, std::string text, SetupRecord record) {
    std::lock_guard lock(mu_);
    known_.insert_or_assign(path, Known{std::move(text), std::move(record)});
  }

private:
  struct Known {
    std::string text;
    SetupRecord record;
  };
  std::mutex mu_;
  std::map<fs::path, Known> known_;
};

KnownRecords& knownRecords() {
  static KnownRecords known;
  return known;
}

// decodeSetupRecord for the text of the record at `path`.
std::optional<SetupRecord> decodeRecordAt(const fs::path& path, std::string_view text,
                                          std::string* why) {
  if (auto known = knownRecords().find(path, text))
    return known;
  auto r = decodeSetupRecord(text, why);
  if (r)
    knownRecords().keep(path, std::string(text), *r);
  return r;
}

Json entryToJson(const RecordedEntry& e) {
  Json j = {{"kind", e.kind}};
  if (!e.container.empty())
    j["container"] = e.container;
  if (!e.key.empty())
    j["key"] = e.key;
  if (e.containerAdded)
    j["container_added"] = true;
  if (e.previous)
    j["previous"] = *e.previous;
  return j;
}

RecordedEntry entryFromJson(const nlohmann::json& j) {
  RecordedEntry e;
  e.kind = j.value("kind", "");
  if (auto it = j.find("container"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string())
        e.container.push_back(c.get<std::string>());
    }
  }
  e.key = j.value("key", "");
  e.containerAdded = j.value("container_added", false);
  if (auto it = j.find("previous"); it != j.end() && it->is_string())
    e.previous = it->get<std::string>();
  return e;
}

// The table's line for the file, when it has one.
std::optional<std::string> naturalLineFor(std::string_view rel) {
  for (const auto& line : generatedFolderAndNameLines()) {
    if (gitignoreLineCovers(line, rel))
      return line;
  }
  return std::nullopt;
}

std::string relativeTo(const fs::path& base, const fs::path& path) {
  const std::string rel = path.lexically_normal().lexically_relative(base).generic_string();
  if (rel.empty() || rel == "." || rel.starts_with("../") || rel == "..")
    return "";
  return rel;
}

} // namespace

RecordedFile* SetupRecord::find(std::string_view rel) {
  for (auto& f : files) {
    if (f.path == rel)
      return &f;
  }
  return nullptr;
}

const RecordedFile* SetupRecord::find(std::string_view rel) const {
  return const_cast<SetupRecord*>(this)->find(rel);
}

std::string gitDirIdentity(const fs::path& top) {
  struct stat st {};
  if (::lstat((top / ".git").c_str(), &st) != 0)
    return "";
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

std::string originRemote(const fs::path& top) {
  static std::mutex mu;
  static std::map<fs::path, std::string> remotes;
  std::lock_guard lock(mu);
  if (auto it = remotes.find(top); it != remotes.end())
    return it->second;
  auto r = readOnlyGit(top, {"git", "config", "--get", "remote.origin.url"});
  std::string remote = r ? base::trimSpace(*r) : "";
  remotes.emplace(top, remote);
  return remote;
}

void rebaseSetupRecord(SetupRecord& record, const fs::path& base) {
  const fs::path old = fs::path(record.base).lexically_normal();
  const fs::path now = base.lexically_normal();
  if (record.base.empty() || old == now)
    return;
  if (!record.gitignore.empty()) {
    const std::string rel = relativeTo(old, record.gitignore);
    if (!rel.empty())
      record.gitignore = (now / rel).string();
  }
  record.base = now.string();
}

namespace {

// The inode part of a "<device>:<inode>" identity.
std::string_view inodeOf(std::string_view id) {
  const size_t colon = id.find(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// The repository a remote address names, whichever way it is written: "github.com/acme/app" for
// https://github.com/acme/app.git, git@github.com:acme/app and ssh://git@github.com/acme/app.
std::string remoteRepository(std::string_view url) {
  std::string r = base::trimSpace(url);
  if (const size_t scheme = r.find("://"); scheme != std::string::npos)
    r.erase(0, scheme + 3);
  else if (const size_t colon = r.find(':');
           colon != std::string::npos && r.find('/') > colon && colon > 1)
    r[colon] = '/'; // scp form: user@host:path
  if (const size_t at = r.find('@'); at != std::string::npos && at < r.find('/'))
    r.erase(0, at + 1);
  // A port of the host goes (ssh://host:22/path).
  if (const size_t slash = r.find('/'); slash != std::string::npos) {
    if (const size_t colon = r.rfind(':', slash); colon != std::string::npos)
      r.erase(colon, slash - colon);
  }
  while (r.ends_with('/'))
    r.pop_back();
  if (r.ends_with(".git"))
    r.resize(r.size() - 4);
  const size_t slash = r.find('/');
  for (size_t i = 0; i < std::min(slash, r.size()); ++i)
    r[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[i])));
  return r;
}

// Whether `record` is the record of the repository at `top` (whose identity is `id`), kept under
// a folder that no longer holds it: the same .git entry (device and inode) and the same origin
// remote, or no origin on either side.
bool recordMovedHere(const SetupRecord& record, const fs::path& top, const std::string& id) {
  if (id.empty() || record.gitDirId != id || record.base.empty())
    return false;
  if (fs::path(record.base).lexically_normal() == top.lexically_normal())
    return false;
  if (gitDirIdentity(record.base) == record.gitDirId)
    return false;
  // The same repository reached another way (`git remote set-url` from https to ssh).
  return remoteRepository(record.remote) == remoteRepository(originRemote(top));
}

// The record of a folder that no longer holds its repository, which is the one at `top`.
std::optional<fs::path> movedSetupRecord(const fs::path& home, const fs::path& top) {
  const std::string id = gitDirIdentity(top);
  if (id.empty())
    return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(workspacecfg::RootPath(home), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path record = it->path() / std::string(kRecordName);
    auto text = base::readRegularFile(record, kMaxRecordSize);
    if (!text)
      continue;
    auto r = decodeSetupRecord(*text, nullptr);
    if (r && recordMovedHere(*r, top, id))
      return record;
  }
  return std::nullopt;
}

// Moves every entry of the state folder `from` into `to` (made when missing); `from` goes.
base::Result<void> moveStateFolder(const fs::path& from, const fs::path& to) {
  TRY(base::mkdirAll(to, 0755));
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec)
    return base::fail(base::pathError("open", from, ec.value()));
  for (const auto& e : entries) {
    const fs::path dest = to / e.filename();
    // What the set-up left there is the repository's state; a later folder's partial state
    // gives way to it.
    fs::remove_all(dest, ec);
    fs::rename(e, dest, ec);
    if (ec)
      return base::fail(base::pathError("rename", e, ec.value()));
  }
  fs::remove(from, ec);
  return {};
}

} // namespace

base::Result<std::optional<std::string>>
followMovedRepository(const fs::path& home, const fs::path& top, bool setAsideOthers) {
  const std::string id = gitDirIdentity(top);
  if (id.empty())
    return std::optional<std::string>();
  const fs::path own = workspacecfg::Dir(home, top.string());
  const fs::path ownRecord = own / std::string(kRecordName);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(ownRecord, ec))) {
    auto text = base::readRegularFile(ownRecord, kMaxRecordSize);
    auto r = text ? decodeSetupRecord(*text, nullptr) : std::nullopt;
    // The folder holds another repository now (the one set up here moved away, and this is a
    // new clone): the record is set aside under a name of its own, where its repository finds
    // it wherever it went.
    if (!setAsideOthers || !r || r->gitDirId.empty() || inodeOf(r->gitDirId) == inodeOf(id))
      return std::optional<std::string>();
    // The same repository made again in place (cloned again, a worktree added again): it
    // continues the set-up made here, one record; its digests tell what still stands as
    // set-up's.
    if (fs::path(r->base).lexically_normal() == top.lexically_normal() &&
        remoteRepository(r->remote) == remoteRepository(originRemote(top)))
      return std::optional<std::string>();
    const fs::path aside = workspacecfg::Dir(home, r->base + "\n" + r->gitDirId);
    if (fs::exists(aside, ec))
      return std::optional<std::string>();
    fs::rename(own, aside, ec);
    if (ec)
      return base::fail(base::pathError("rename", own, ec.value()));
  }
  const auto moved = movedSetupRecord(home, top);
  if (!moved)
    return std::optional<std::string>();
  TRY_ASSIGN(auto record, loadSetupRecord(*moved));
  if (!record)
    return std::optional<std::string>();
  const std::string from = record->base;
  TRY(moveStateFolder(moved->parent_path(), own));
  rebaseSetupRecord(*record, top);
  TRY(saveSetupRecord(ownRecord, *record));
  // The scope names the folder it serves.
  if (fs::exists(workspacecfg::ScopePath(home, top.string()), ec))
    TRY(workspacecfg::SaveScope(home, top.string(), {}));
  return std::optional<std::string>(from);
}

fs::path setupRecordPath(const fs::path& home, const fs::path& dir) {
  const std::string root = workspacecfg::ResolveRoot(dir.string());
  const fs::path own = workspacecfg::Dir(home, root) / std::string(kRecordName);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(own, ec)))
    return own;
  if (const auto top = workTreeTop(dir)) {
    if (auto moved = movedSetupRecord(home, *top))
      return *moved;
  }
  return own;
}

fs::path userSetupRecordPath(const fs::path& home) {
  return base::accountDir(home) / std::string(kRecordName);
}

std::optional<SetupRecord> decodeSetupRecord(std::string_view text, std::string* why) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (why)
      *why = base::trimSpace(text).empty() ? "it is empty" : "it is not a JSON object";
    return std::nullopt;
  }
  auto str = [&](const nlohmann::json& j, const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto flag = [&](const nlohmann::json& j, const char* key, bool dflt) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : dflt;
  };
  SetupRecord r;
  r.base = str(doc, "base");
  r.folder = str(doc, "folder");
  if (auto it = doc.find("folders"); it != doc.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string())
        r.folders.push_back(f.get<std::string>());
    }
  }
  if (r.base.empty()) {
    if (why)
      *why = "it names no repository";
    return std::nullopt;
  }
  if (auto g = doc.find("gitignore"); g != doc.end() && g->is_object()) {
    r.gitignore = str(*g, "path");
    r.gitignoreCreated = flag(*g, "created", false);
    r.gitignoreFinalNewline = flag(*g, "final_newline", true);
    if (auto it = g->find("lines"); it != g->end() && it->is_array()) {
      for (const auto& l : *it) {
        if (l.is_string())
          r.lines.push_back(l.get<std::string>());
      }
    }
  }
  if (auto it = doc.find("empty_folders"); it != doc.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string())
        r.emptyFolders.push_back(f.get<std::string>());
    }
  }
  r.gitDirId = str(doc, "git_dir");
  r.remote = str(doc, "remote");
  if (auto it = doc.find("files"); it != doc.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object())
        continue;
      RecordedFile file;
      file.path = str(f, "path");
      file.created = str(f, "action") == "created";
      file.sha256 = str(f, "sha256");
      file.tracked = flag(f, "tracked", false);
      file.role = str(f, "role");
      file.pending = flag(f, "pending", false);
      file.adopted = flag(f, "adopted", false);
      if (auto e = f.find("entries"); e != f.end() && e->is_array()) {
        for (const auto& entry : *e) {
          if (entry.is_object())
            file.entries.push_back(entryFromJson(entry));
        }
      }
      // An earlier version recorded a file with entries as created whole even after it had
      // taken the user's text in: only its spans are set-up's.
      file.whole = flag(f, "whole", !file.created || file.entries.empty());
      if (!file.path.empty())
        r.files.push_back(std::move(file));
    }
  }
  return r;
}

base::Result<std::optional<SetupRecord>> loadSetupRecord(const fs::path& path) {
  auto text = base::readRegularFileFollowingLinks(path, kMaxRecordSize);
  if (!text) {
    if (base::is(text.error(), base::ErrNotExist()))
      return std::optional<SetupRecord>();
    return base::fail(
        fmt::format("set-up record {} cannot be read: {}", path.string(), text.error().message()));
  }
  std::string why;
  auto r = decodeRecordAt(path, *text, &why);
  if (!r)
    return base::fail(fmt::format("set-up record {} cannot be read: {}", path.string(), why));
  return std::optional<SetupRecord>(std::move(*r));
}

std::string encodeSetupRecord(const SetupRecord& r) {
  Json files = Json::array();
  for (const auto& f : r.files) {
    Json j = {
        {"path", f.path}, {"action", f.created ? "created" : "changed"}, {"sha256", f.sha256}};
    if (f.tracked)
      j["tracked"] = true;
    if (!f.role.empty())
      j["role"] = f.role;
    if (f.pending)
      j["pending"] = true;
    if (f.adopted)
      j["adopted"] = true;
    if (f.created)
      j["whole"] = f.whole;
    if (!f.entries.empty()) {
      Json entries = Json::array();
      for (const auto& e : f.entries)
        entries.push_back(entryToJson(e));
      j["entries"] = std::move(entries);
    }
    files.push_back(std::move(j));
  }
  Json doc = {{"base", r.base}, {"folder", r.folder}};
  if (!r.folders.empty())
    doc["folders"] = r.folders;
  if (!r.emptyFolders.empty())
    doc["empty_folders"] = r.emptyFolders;
  if (!r.gitDirId.empty())
    doc["git_dir"] = r.gitDirId;
  if (!r.remote.empty())
    doc["remote"] = r.remote;
  if (!r.gitignore.empty())
    doc["gitignore"] = {{"path", r.gitignore},
                        {"created", r.gitignoreCreated},
                        {"final_newline", r.gitignoreFinalNewline},
                        {"lines", r.lines}};
  doc["files"] = std::move(files);
  return base::gojson::marshalIndent(doc) + "\n";
}

bool readsBackAsWritten(const SetupRecord& r) {
  // What the text leaves out: the .gitignore's details without its path, a file without a path;
  // and what it cannot hold: bytes that are not UTF-8.
  if (r.base.empty() || std::any_of(r.files.begin(), r.files.end(),
                                    [](const RecordedFile& f) { return f.path.empty(); }))
    return false;
  if (r.gitignore.empty() && (!r.lines.empty() || r.gitignoreCreated || !r.gitignoreFinalNewline))
    return false;
  const auto text = [](std::string_view s) { return base::validUTF8(s); };
  const auto texts = [&](const std::vector<std::string>& v) {
    return std::all_of(v.begin(), v.end(), text);
  };
  if (!text(r.base) || !text(r.folder) || !texts(r.folders) || !text(r.gitignore) ||
      !texts(r.lines) || !texts(r.emptyFolders) || !text(r.gitDirId) || !text(r.remote))
    return false;
  return std::all_of(r.files.begin(), r.files.end(), [&](const RecordedFile& f) {
    return text(f.path) && text(f.sha256) && text(f.role) &&
           std::all_of(f.entries.begin(), f.entries.end(), [&](const RecordedEntry& e) {
             return text(e.kind) && texts(e.container) && text(e.key) &&
                    (!e.previous || text(*e.previous));
           });
  });
}

base::Result<void> saveSetupRecord(const fs::path& path, const SetupRecord& r) {
  return base::writeFile(path, encodeSetupRecord(r), 0644);
}

std::optional<fs::path> setUpFolder(const fs::path& home, const fs::path& dir) {
  auto record = loadSetupRecord(setupRecordPath(home, dir));
  if (!record || !*record || (*record)->base.empty())
    return std::nullopt;
  if (const auto top = workTreeTop(dir))
    rebaseSetupRecord(**record, *top);
  const fs::path base = (*record)->base;
  // The deepest set-up folder that holds `dir`: two package folders each get their own files.
  std::optional<std::string> best;
  const std::string rel = relativeTo(base, dir);
  for (const auto& f : (*record)->folders) {
    const bool holds = f.empty() || rel == f || rel.starts_with(f + "/");
    if (holds && (!best || f.size() > best->size()))
      best = f;
  }
  const std::string folder = best ? *best : (*record)->folder;
  return folder.empty() ? base : base / folder;
}

namespace {

// An entry's text as the agents read it: comments, and a comma after the last member or value
// (prettier's style in VS Code's mcp.json), are allowed.
nlohmann::json parseEntry(std::string_view text) {
  std::string plain(text);
  bool inString = false;
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '/' && i + 1 < plain.size() && (plain[i + 1] == '/' || plain[i + 1] == '*')) {
      // Skipped here; the parser drops comments itself.
      const bool line = plain[i + 1] == '/';
      const size_t end = line ? plain.find('\n', i) : plain.find("*/", i + 2);
      i = end == std::string::npos ? plain.size() : (line ? end : end + 1);
    } else if (c == ',') {
      size_t j = i + 1;
      while (j < plain.size()) {
        if (std::isspace(static_cast<unsigned char>(plain[j]))) {
          ++j;
        } else if (plain.compare(j, 2, "//") == 0) {
          const size_t end = plain.find('\n', j);
          j = end == std::string::npos ? plain.size() : end;
        } else if (plain.compare(j, 2, "/*") == 0) {
          const size_t end = plain.find("*/", j + 2);
          j = end == std::string::npos ? plain.size() : end + 2;
        } else {
          break;
        }
      }
      if (j < plain.size() && (plain[j] == '}' || plain[j] == ']'))
        plain[i] = ' ';
    }
  }
  return nlohmann::json::parse(plain, nullptr, false, true);
}

} // namespace

bool launchesQuorvelServer(std::string_view entryJSON) {
  auto entry = parseEntry(entryJSON);
  if (!entry.is_object())
    return false;
  std::vector<std::string> argv;
  auto strings = [&](const nlohmann::json& list) {
    if (!list.is_array())
      return;
    for (const auto& v : list) {
      if (v.is_string())
        argv.push_back(v.get<std::string>());
    }
  };
  if (auto c = entry.find("command"); c != entry.end()) {
    if (c->is_string())
      argv.push_back(c->get<std::string>());
    else
      strings(*c);
  }
  if (auto a = entry.find("args"); a != entry.end())
    strings(*a);
  if (argv.empty())
    return false;
  std::string name = argv.front();
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  if (name != "quorvel" && name != "quorvel.exe")
    return false;
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "mcp" && argv[i + 1] == "serve")
      return true;
  }
  return false;
}

bool entryRunsAbsolutePath(std::string_view entryJSON) {
  auto entry = parseEntry(entryJSON);
  if (!entry.is_object())
    return false;
  auto c = entry.find("command");
  if (c == entry.end())
    return false;
  const nlohmann::json* first = &*c;
  if (c->is_array()) {
    if (c->empty())
      return false;
    first = &c->front();
  }
  if (!first->is_string())
    return false;
  const std::string command = first->get<std::string>();
  // A drive letter too: a path from another system is no more the team's.
  return command.starts_with('/') || command.starts_with('\\') ||
         (command.size() > 2 && command[1] == ':' && (command[2] == '\\' || command[2] == '/'));
}

AdoptedSetup& adoptedSetup() {
  static AdoptedSetup adopted;
  return adopted;
}

namespace {

std::mutex earlierMutex;
std::set<fs::path>& earlierBases() {
  static std::set<fs::path> bases;
  return bases;
}

} // namespace

void noteEarlierSetup(const fs::path& base, bool found) {
  std::lock_guard lock(earlierMutex);
  if (found)
    earlierBases().insert(base.lexically_normal());
  else
    earlierBases().erase(base.lexically_normal());
}

bool earlierSetupFound(const fs::path& base) {
  std::lock_guard lock(earlierMutex);
  return earlierBases().contains(base.lexically_normal());
}

const std::vector<std::string>& generatedFolderAndNameLines() {
  static const std::vector<std::string> lines = {
      ".agents/",        ".augment/",        ".claude/",    ".cline/",
      ".clinerules/",    ".rivez/",          ".continue/",  ".cursor/",
      ".devin/",         ".factory/",        ".gemini/",    ".github/copilot-instructions.md",
      ".github/skills/", ".goose/",          ".goosehints", ".kimi/",
      ".kimirc",         ".kiro/",           ".mcp.json",   ".opencode/",
      ".roo/",           ".vscode/mcp.json", ".windsurf/",  "QUORVEL.md",
      "GEMINI.md",       "agent.toml",       "mcp.json",    "opencode.json",
      ".amp/",
  };
  return lines;
}

bool eraseLastGitignoreLine(std::vector<std::string>& lines, std::string_view line) {
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view at = lines[i];
    if (!at.empty() && at.back() == '\r')
      at.remove_suffix(1);
    if (at == line) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

bool isSetupGitignoreLine(std::string_view raw) {
  std::string line = base::trimSpace(raw);
  const bool anchored = line.starts_with('/');
  if (anchored)
    line.erase(0, 1);
  if (line.empty())
    return false;
  for (const auto& natural : generatedFolderAndNameLines()) {
    if (line == natural || line.ends_with("/" + natural))
      return true;
    // An anchored line of one generated file below an agent's folder.
    if (anchored && natural.ends_with('/') &&
        (line.starts_with(natural) || base::contains(line, "/" + natural)))
      return true;
  }
  if (!anchored)
    return false;
  for (const char* name : {"CLAUDE.md", "AGENTS.md", "GEMINI.md"}) {
    if (line == name || line.ends_with(std::string("/") + name))
      return true;
  }
  const bool skill = (line.starts_with("skills/") || base::contains(line, "/skills/")) &&
                     line.ends_with("/SKILL.md");
  const bool agent =
      (line.starts_with("agents/") || base::contains(line, "/agents/")) && line.ends_with(".toml");
  return skill || agent;
}

bool isOwnSetupGitignoreLine(std::string_view line) {
  return line.starts_with('/') && !line.ends_with('/') && line == base::trimSpace(line) &&
         isSetupGitignoreLine(line);
}

bool gitignoreLineCovers(std::string_view line, std::string_view file) {
  if (line.ends_with('/'))
    return file.starts_with(line);
  return file == line;
}

// A file below the folder the line names, or a file of the name it gives, anywhere its pattern
// reaches.
bool gitignoreLineHidesTracked(std::string_view line, std::string_view prefix,
                               const TrackedFiles& tracked) {
  std::string_view body = line;
  const bool folder = body.ends_with('/');
  if (folder)
    body.remove_suffix(1);
  // With a prefix, or a slash inside, the line is anchored at the .gitignore's folder.
  if (!prefix.empty() || body.find('/') != std::string_view::npos) {
    const std::string at = std::string(prefix) + std::string(body);
    return folder ? tracked.tracksBelow(at) : tracked.tracks(at);
  }
  return folder ? tracked.tracksBelowFolderNamed(body) : tracked.tracksFileNamed(body);
}

std::string anchoredGitignoreLine(std::string_view prefix, std::string_view rel) {
  return "/" + std::string(prefix) + std::string(rel);
}

std::vector<std::string> userFilesHiddenBy(std::string_view line, std::string_view prefix,
                                           const UserFilesOnDisk& disk, std::string_view except) {
  std::string body(line);
  if (body.starts_with('/'))
    body.erase(0, 1);
  if (body.ends_with('/'))
    body.pop_back();
  // Git is asked about the one path where set-up writes, never to walk the tree for every folder
  // of that name: an un-ignored node_modules would be read on every start.
  const std::string pathspec = std::string(prefix) + body;
  std::error_code ec;
  // Nothing stands there: no file of the user's either (and no git asked).
  if (!fs::exists(fs::symlink_status(disk.top / pathspec, ec)))
    return {};
  std::vector<std::string> hidden;
  for (auto& file : visibleUntracked(disk.top, pathspec)) {
    if (file == except || (disk.record && disk.record->find(file)))
      continue;
    hidden.push_back(std::move(file));
  }
  return hidden;
}

std::string gitignoreLineFor(std::string_view prefix, std::string_view rel,
                             const TrackedFiles* tracked, const UserFilesOnDisk* disk) {
  const std::string full = std::string(prefix) + std::string(rel);
  if (tracked && tracked->tracks(full))
    return "";
  // The user's own file where set-up would generate one: it stays visible to git.
  if (disk &&
      !userFilesHiddenBy(anchoredGitignoreLine(prefix, rel), "", *disk, disk->written).empty())
    return "";
  // One line for the one file set-up writes there: a name or folder line would hide a file of
  // that name anywhere in the project (an example's mcp.json, a package's opencode.json) and
  // what the user adds to an agent's folder later.
  return anchoredGitignoreLine(prefix, rel);
}

fs::path repositoryGitignore(const fs::path& dir) {
  const auto top = workTreeTop(dir);
  return (top ? *top : dir) / ".gitignore";
}

SetupWriter SetupWriter::forRepository(const fs::path& home, const fs::path& dir) {
  SetupWriter w;
  w.home_ = home;
  const auto top = workTreeTop(dir);
  w.base_ = (top ? *top : dir).lexically_normal();
  w.recordPath_ = setupRecordPath(home, w.base_);
  w.tracked_ = commandTrackedFiles(w.base_);
  w.repository_ = true;
  return w;
}

SetupWriter SetupWriter::forUser(const fs::path& home) {
  SetupWriter w;
  w.home_ = home;
  w.base_ = home;
  w.recordPath_ = userSetupRecordPath(home);
  return w;
}

bool SetupWriter::isTracked(const fs::path& path) const {
  return tracked_ != nullptr && tracked_->tracks(path);
}

bool SetupWriter::recording() const {
  // The user's record goes into ~/.quorvel, made when needed.
  if (!repository_)
    return !home_.empty();
  std::error_code ec;
  return fs::is_directory(recordPath_.parent_path(), ec);
}

fs::path SetupWriter::lockPath() const {
  return base::lockPathBeside(recordPath_);
}

base::Result<std::optional<SetupRecord>> SetupWriter::load() const {
  return loadSetupRecord(recordPath_);
}

base::Result<void> SetupWriter::change(const std::function<void(SetupRecord&)>& fn) {
  // Within the process too: the lock is per open file, and a session's refresh runs beside its
  // tools.
  std::lock_guard lock(recordMutex());
  // The user's record goes into ~/.quorvel, made when needed; a repository's is kept only where
  // its state folder exists (recording()).
  if (!repository_)
    TRY(base::mkdirAll(recordPath_.parent_path()));
  // The record of a folder the repository moved out of moves here first: written where it lies,
  // it would name this folder from the old one's place, where neither finds it again.
  if (repository_ && !home_.empty() &&
      recordPath_.parent_path() !=
          workspacecfg::Dir(home_, workspacecfg::ResolveRoot(base_.string()))) {
    TRY(followMovedRepository(home_, base_, false));
    recordPath_ = setupRecordPath(home_, base_);
  }
  const base::LockedRecord at{recordPath_, lockPath(), kMaxRecordSize, 0644, true};
  std::optional<std::pair<std::string, SetupRecord>> written;
  TRY(base::changeLockedRecord(
      at, [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
        SetupRecord r;
        if (text) {
          std::string why;
          auto decoded = decodeRecordAt(recordPath_, *text, &why);
          // Never replaced by a fresh record: what it names would be lost for good.
          if (!decoded)
            return base::fail(
                fmt::format("set-up record {} cannot be read: {}", recordPath_.string(), why));
          r = std::move(*decoded);
        }
        rebaseSetupRecord(r, base_);
        r.base = base_.string();
        // Who the repository is from now on, so that a renamed folder finds its record again.
        if (repository_) {
          r.gitDirId = gitDirIdentity(base_);
          r.remote = originRemote(base_);
        }
        fn(r);
        std::string out = encodeSetupRecord(r);
        if (readsBackAsWritten(r))
          written.emplace(out, std::move(r));
        return std::optional<std::string>(std::move(out));
      }));
  if (written)
    knownRecords().keep(recordPath_, std::move(written->first), std::move(written->second));
  return {};
}

SetupRecord SetupWriter::record() const {
  std::lock_guard lock(recordMutex());
  auto loaded = loadSetupRecord(recordPath_);
  if (loaded && *loaded)
    return std::move(**loaded);
  SetupRecord r;
  r.base = base_.string();
  return r;
}

std::optional<RecordedFile> SetupWriter::recorded(const fs::path& path) const {
  const SetupRecord r = record();
  if (const auto* file = r.find(relativeTo(base_, path)))
    return *file;
  return std::nullopt;
}

base::Result<void> SetupWriter::forget(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(recordPath_, ec))
    return {};
  const std::string rel = relativeTo(base_, path);
  return change([&](SetupRecord& r) {
    std::erase_if(r.files, [&](const RecordedFile& f) { return f.path == rel; });
  });
}

base::Result<void> SetupWriter::update(const RecordedFile& file) {
  std::error_code ec;
  if (!fs::exists(recordPath_, ec))
    return {};
  return change([&](SetupRecord& r) {
    if (auto* f = r.find(file.path))
      *f = file;
  });
}

base::Result<std::optional<fs::path>> SetupWriter::target(const fs::path& path,
                                                          std::ostream* warnings) const {
  auto warn = [&](const std::string& line) {
    if (warnings)
      *warnings << line << std::flush;
    else
      base::writeStderr(line);
  };
  if (!repository_)
    return std::optional<fs::path>(path);
  // A linked folder on the way that leads out of the repository (or into .git) is left alone.
  TRY_ASSIGN(const auto leaving, linkLeavingRoot(base_, path.parent_path()));
  if (leaving) {
    // Told once however many files would go below it.
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lock(mu);
    if (told.insert(leaving->string()).second)
      warn(linkLeadsOutsideWarning(relativeTo(base_, *leaving)));
    return std::optional<fs::path>();
  }
  // One that leads into a folder the team tracks would put generated files among the team's.
  if (tracked_) {
    TRY_ASSIGN(const fs::path realBase, resolvePath(base_));
    for (const auto& [at, real] : linksOnTheWay(base_, path.parent_path())) {
      if (!real)
        continue;
      const std::string into = relativeTo(realBase, *real);
      if (!into.empty() && tracked_->tracksBelow(into)) {
        static std::mutex mu;
        static std::set<std::string> told;
        std::lock_guard lock(mu);
        if (told.insert(at.string()).second)
          warn(fmt::format("  Warning: {} is a symbolic link into {}, a folder git tracks; "
                           "quorvel writes nothing through it\n",
                           relativeTo(base_, at), into));
        return std::optional<fs::path>();
      }
    }
  }
  TRY_ASSIGN(const auto guarded, guardRepositoryWrite(base_, path));
  if (guarded.leave) {
    // Told once on each stream however often a step would write there (.gitignore).
    static std::mutex mu;
    static std::set<std::pair<std::string, const void*>> told;
    std::lock_guard lock(mu);
    if (told.emplace(path.lexically_normal().string(), warnings).second)
      warn(linkLeftUnchangedWarning(relativeTo(base_, path)));
    return std::optional<fs::path>();
  }
  return std::optional<fs::path>(guarded.at);
}

base::Result<void> SetupWriter::recordFolder(const fs::path& dir) {
  if (!recording())
    return {};
  return change([&](SetupRecord& r) {
    r.folder = relativeTo(base_, dir);
    if (std::find(r.folders.begin(), r.folders.end(), r.folder) == r.folders.end())
      r.folders.push_back(r.folder);
  });
}

base::Result<void> SetupWriter::recordEmptyFolders(const std::vector<fs::path>& folders) {
  if (!recording())
    return {};
  std::vector<std::string> empty;
  for (const auto& f : folders) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(f, ec)) && fs::is_empty(f, ec) && !ec) {
      if (std::string rel = relativeTo(base_, f); !rel.empty())
        empty.push_back(std::move(rel));
    }
  }
  if (empty.empty())
    return {};
  return change([&](SetupRecord& r) {
    for (auto& rel : empty) {
      if (std::find(r.emptyFolders.begin(), r.emptyFolders.end(), rel) == r.emptyFolders.end())
        r.emptyFolders.push_back(rel);
    }
  });
}

namespace {

// The prefix of `rel` (relative to the base) that is the folder its file was generated in, and
// the rest: init's folders first, else the folder above the agent's own folder.
std::pair<std::string, std::string> generationFolder(const SetupRecord& r, const std::string& rel) {
  std::string best;
  bool found = false;
  for (const auto& f : r.folders) {
    if (!f.empty() && rel.starts_with(f + "/") && f.size() >= best.size()) {
      best = f;
      found = true;
    }
  }
  if (!found && !r.folder.empty() && rel.starts_with(r.folder + "/")) {
    best = r.folder;
    found = true;
  }
  if (found)
    return {best + "/", rel.substr(best.size() + 1)};
  size_t from = 0;
  while (from < rel.size()) {
    const std::string rest = rel.substr(from);
    if (naturalLineFor(rest))
      return {rel.substr(0, from), rest};
    const size_t slash = rel.find('/', from);
    if (slash == std::string::npos)
      break;
    from = slash + 1;
  }
  return {"", rel};
}

// A line of the .gitignore (other than `own`) that already keeps git from seeing `rel` (relative
// to the .gitignore's folder): a folder line above it, anchored or not.
bool coveredByOtherLine(const std::set<std::string>& present, const std::string& own,
                        const std::string& rel) {
  for (std::string line : present) {
    if (line == own || line.starts_with('#') || line.starts_with('!'))
      continue;
    if (line.find_first_of("*?[") != std::string::npos)
      continue;
    // A name line covers files of that name anywhere.
    if (!line.ends_with('/') && line.find('/') == std::string::npos) {
      if (rel == line || rel.ends_with("/" + line))
        return true;
      continue;
    }
    if (!line.ends_with('/'))
      continue;
    const bool anchored = line.starts_with('/');
    if (anchored)
      line.erase(0, 1);
    if (line.empty() || line.find_first_of("*?[") != std::string::npos)
      continue;
    if (rel.starts_with(line))
      return true;
    if (!anchored && line.find('/') == line.size() - 1 &&
        (rel.find("/" + line) != std::string::npos))
      return true;
  }
  return false;
}

// Whether git ignores the file at `rel` (relative to the work tree's top) as things stand.
bool gitIgnores(const fs::path& top, const std::string& rel) {
  if (rel.empty())
    return false;
  platform::ProcessOptions options;
  options.dir = top;
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  options.timeout = std::chrono::seconds(30);
  auto r = platform::runProcess({"git", "check-ignore", "-q", "--no-index", "--", rel}, options);
  return r && r->exitCode == 0;
}

std::set<std::string> gitignoreLineSet(std::string_view text) {
  std::set<std::string> present;
  for (const auto& line : base::split(text, "\n")) {
    if (std::string t = base::trimSpace(line); !t.empty())
      present.insert(std::move(t));
  }
  return present;
}

} // namespace

base::Result<bool> SetupWriter::write(const fs::path& path, const SetupWrite& what,
                                      std::ostream* warnings) {
  TRY_ASSIGN(const auto at, target(path, warnings));
  if (!at)
    return false;
  std::error_code ec;
  const bool existed = fs::symlink_status(*at, ec).type() != fs::file_type::not_found;
  std::string rel = relativeTo(base_, path);
  if (rel.empty())
    rel = path.string();
  const bool tracked = repository_ && isTracked(path);
  // The line that hides a file set-up creates, worked out against the record as it stands.
  std::optional<GitignorePlan> plan;
  if (repository_ && !existed) {
    const SetupRecord now = record();
    const auto [prefix, inFolder] = generationFolder(now, rel);
    // The folder's line spares the user's own files beside the generated one.
    const UserFilesOnDisk disk{base_, &now, rel};
    if (std::string line = gitignoreLineFor(prefix, inFolder, tracked_, &disk); !line.empty()) {
      TRY_ASSIGN(plan, planGitignoreLines({line}, rel, warnings));
    }
  }
  if (!recording()) {
    TRY(base::writeFile(*at, what.content, what.mode));
    if (plan)
      TRY(appendPlannedLines(*plan));
    return true;
  }
  std::optional<std::string> before;
  if (existed) {
    if (auto text = base::readRegularFile(*at, kMaxRecordSize))
      before = std::move(*text);
  }
  // An existing file the writer would write as it stands, outside git, is an earlier set-up's
  // (one holding nothing but set-up's entry too); an entry it replaces that starts this
  // program's server is set-up's own too.
  const bool ownsExisting = existed && !tracked && before && *before == what.content;
  std::optional<RecordedEntry> entry = what.entry;
  if (entry && entry->previous && !tracked && launchesQuorvelServer(*entry->previous))
    entry->previous.reset();
  const std::string digest = base::sha256Hex(what.content);
  bool adopted = false;
  std::vector<std::string> adoptedLines;
  // One change names the file with the digest of what is about to stand there, and the line
  // that will hide it: an interrupted write is still taken back, and the record is written once.
  TRY(change([&](SetupRecord& r) {
    RecordedFile* file = r.find(rel);
    if (!file) {
      adopted =
          existed && (ownsExisting || (what.entry && what.entry->previous && !entry->previous));
      r.files.push_back(
          RecordedFile{rel, !existed || (ownsExisting && !entry), "", tracked, what.role, {}});
      file = &r.files.back();
      file->adopted = adopted;
    } else if (file->created && file->whole && existed) {
      // What the writer starts from is the user's once it is not what set-up last wrote: the
      // user's notes or servers are in it, and what is written now keeps them.
      file->whole = before && base::sha256Hex(*before) == file->sha256;
    } else if (!existed) {
      // Made anew: set-up's alone again.
      file->whole = true;
    }
    file->sha256 = digest;
    file->pending = false;
    if (entry &&
        std::none_of(file->entries.begin(), file->entries.end(), [&](const RecordedEntry& e) {
          return e.kind == entry->kind && e.container == entry->container && e.key == entry->key;
        }))
      file->entries.push_back(*entry);
    if (plan)
      recordPlannedLines(r, *plan, adoptedLines);
  }));
  if (adopted)
    adoptedSetup().files.push_back(rel);
  for (auto& l : adoptedLines)
    adoptedSetup().lines.push_back(std::move(l));
  TRY(base::writeFile(*at, what.content, what.mode));
  if (plan)
    TRY(appendPlannedLines(*plan));
  return true;
}

base::Result<void> SetupWriter::adopt(const fs::path& path, std::string role,
                                      std::optional<RecordedEntry> entry) {
  if (!recording() || isTracked(path))
    return {};
  auto text = base::readRegularFileFollowingLinks(path, kMaxRecordSize);
  if (!text)
    return {};
  const std::string rel = relativeTo(base_, path);
  bool added = false;
  TRY(change([&](SetupRecord& r) {
    if (RecordedFile* known = r.find(rel)) {
      // A second part of set-up's in a file already taken in (a hook beside a listed name).
      if (entry && known->adopted &&
          std::none_of(known->entries.begin(), known->entries.end(), [&](const RecordedEntry& e) {
            return e.kind == entry->kind && e.container == entry->container && e.key == entry->key;
          }))
        known->entries.push_back(*entry);
      return;
    }
    RecordedFile file{rel, !entry, base::sha256Hex(*text), false, role, {}};
    file.adopted = true;
    if (entry)
      file.entries.push_back(*entry);
    r.files.push_back(std::move(file));
    added = true;
  }));
  if (added)
    adoptedSetup().files.push_back(rel);
  return {};
}

base::Result<void> SetupWriter::appendGitignoreLines(const std::vector<std::string>& wanted,
                                                     std::ostream* warnings) {
  return appendGitignoreLinesFor(wanted, "", warnings);
}

base::Result<std::optional<SetupWriter::GitignorePlan>>
SetupWriter::planGitignoreLines(const std::vector<std::string>& wanted, const std::string& forFile,
                                std::ostream* warnings) {
  if (!repository_)
    return std::optional<GitignorePlan>();
  TRY_ASSIGN(const auto where, ignoreFile(warnings));
  if (!where)
    return std::optional<GitignorePlan>();
  GitignorePlan plan;
  plan.gitignore = *where;
  const fs::path& gitignore = plan.gitignore;
  TRY_ASSIGN(plan.before, base::ifExists(base::readRegularFile(gitignore, kMaxGitignoreSize)));
  const std::set<std::string> present = gitignoreLineSet(plan.before.value_or(""));
  // Lines the commit holds are the team's; a line that stands but is not committed was written
  // by an earlier set-up.
  std::set<std::string> committed;
  if (gitignore == base_ / ".gitignore") {
    if (auto text = committedContent(gitignore, tracked_))
      committed = gitignoreLineSet(*text);
  }
  plan.earlier = earlierSetupFound(base_);
  // A pattern line (`*.local.json`, `**/.claude/settings.local.json`) may ignore the file
  // already: git is asked then.
  const bool globbing = std::any_of(present.begin(), present.end(), [](const std::string& l) {
    return !l.starts_with('#') && l.find_first_of("*?[") != std::string::npos;
  });
  for (const auto& line : wanted) {
    if (line.empty() || std::find(plan.lines.begin(), plan.lines.end(), line) != plan.lines.end())
      continue;
    // One file whose folder (or name) another line already ignores needs no line of its own.
    std::string file = forFile;
    if (file.empty() && line.starts_with('/') && !line.ends_with('/'))
      file = line.substr(1);
    if (!file.empty() && !present.contains(line) &&
        (coveredByOtherLine(present, line, file) || (globbing && gitIgnores(base_, file))))
      continue;
    if (present.contains(line) && committed.contains(line))
      continue;
    // A line of the user's own: it stands, and nothing else of an earlier set-up does.
    if (present.contains(line) && !plan.earlier)
      continue;
    plan.lines.push_back(line);
  }
  if (plan.lines.empty())
    return std::optional<GitignorePlan>();
  return std::optional<GitignorePlan>(std::move(plan));
}

void SetupWriter::recordPlannedLines(SetupRecord& r, const GitignorePlan& plan,
                                     std::vector<std::string>& adopted) const {
  const std::set<std::string> present = gitignoreLineSet(plan.before.value_or(""));
  noteGitignore(r, plan.gitignore, plan.before, plan.earlier);
  for (const auto& line : plan.lines) {
    if (std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end())
      continue;
    r.lines.push_back(line);
    if (present.contains(line))
      adopted.push_back(line);
  }
}

base::Result<void> SetupWriter::appendPlannedLines(const GitignorePlan& plan) {
  // Appended under the record's lock: several inits at once lose none of each other's lines.
  auto append =
      [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
    const std::string text = current.value_or("");
    const std::set<std::string> now = gitignoreLineSet(text);
    const std::string eol = base::contains(text, "\r\n") ? "\r\n" : "\n";
    std::string updated = text;
    for (const auto& line : plan.lines) {
      if (now.contains(line))
        continue;
      if (!updated.empty() && updated.back() != '\n')
        updated += eol;
      updated += line + eol;
    }
    if (updated == text)
      return std::optional<std::string>();
    return std::optional<std::string>(std::move(updated));
  };
  if (!recording()) {
    TRY_ASSIGN(auto updated, append(plan.before));
    if (updated)
      TRY(base::writeFile(plan.gitignore, *updated, 0644));
    return {};
  }
  std::lock_guard lock(recordMutex());
  return base::changeLockedRecord({plan.gitignore, lockPath(), kMaxGitignoreSize, 0644}, append);
}

base::Result<void> SetupWriter::appendGitignoreLinesFor(const std::vector<std::string>& wanted,
                                                        const std::string& forFile,
                                                        std::ostream* warnings) {
  TRY_ASSIGN(const auto plan, planGitignoreLines(wanted, forFile, warnings));
  if (!plan)
    return {};
  if (recording()) {
    // Named in the record before they are appended.
    std::vector<std::string> adoptedLines;
    TRY(change([&](SetupRecord& r) { recordPlannedLines(r, *plan, adoptedLines); }));
    for (auto& l : adoptedLines)
      adoptedSetup().lines.push_back(std::move(l));
  }
  return appendPlannedLines(*plan);
}

void SetupWriter::noteGitignore(SetupRecord& r, const fs::path& gitignore,
                                const std::optional<std::string>& before, bool earlier) const {
  if (!r.gitignore.empty())
    return;
  r.gitignore = gitignore.string();
  const std::set<std::string> present = gitignoreLineSet(before.value_or(""));
  // An untracked .gitignore of set-up's lines alone was created by an earlier set-up.
  bool earlierFile = earlier && before.has_value() && !(tracked_ && tracked_->tracks(gitignore)) &&
                     !present.empty();
  for (const auto& line : present)
    earlierFile = earlierFile && isSetupGitignoreLine(line);
  r.gitignoreCreated = !before.has_value() || earlierFile;
  r.gitignoreFinalNewline = !before || before->empty() || before->back() == '\n';
}

namespace {

// Whether a line as an earlier version wrote it (not anchored with a leading "/") hides the file
// `rel` (relative to the .gitignore's folder): a bare name or folder matches at any depth; one
// with a slash inside is relative to the .gitignore's folder.
bool unanchoredLineHides(std::string_view line, std::string_view rel) {
  const bool folder = line.ends_with('/');
  std::string_view body = line;
  if (folder)
    body.remove_suffix(1);
  if (body.empty())
    return false;
  const std::string name(body);
  if (body.find('/') != std::string_view::npos)
    return folder ? rel.starts_with(name + "/") : rel == name;
  if (folder)
    return rel.starts_with(name + "/") || base::contains(rel, "/" + name + "/");
  return rel == name || rel.ends_with("/" + name);
}

} // namespace

base::Result<size_t> SetupWriter::anchorEarlierLines() {
  if (!repository_ || !recording())
    return size_t{0};
  const SetupRecord now = record();
  if (now.gitignore.empty() || now.lines.empty())
    return size_t{0};
  TRY_ASSIGN(const auto where, ignoreFile(nullptr));
  if (!where || where->lexically_normal() != fs::path(now.gitignore).lexically_normal())
    return size_t{0};
  const fs::path gitignore = *where;
  std::set<std::string> committed;
  if (gitignore == base_ / ".gitignore") {
    if (auto text = committedContent(gitignore, tracked_))
      committed = gitignoreLineSet(*text);
  }
  std::vector<std::string> old;
  std::vector<std::string> anchored;
  for (const auto& line : now.lines) {
    if (line.empty() || line.starts_with('/') || line.starts_with('#') || line.starts_with('!') ||
        committed.contains(line) || line.find_first_of("*?[") != std::string::npos)
      continue;
    old.push_back(line);
    for (const auto& f : now.files) {
      if (f.tracked || !(f.created || f.adopted) || !unanchoredLineHides(line, f.path))
        continue;
      const std::string a = "/" + f.path;
      if (std::find(anchored.begin(), anchored.end(), a) == anchored.end())
        anchored.push_back(a);
    }
  }
  if (old.empty())
    return size_t{0};
  auto isOld = [&](const std::string& l) {
    return std::find(old.begin(), old.end(), l) != old.end();
  };
  // Named in the record first: an interrupted run leaves lines the record still takes back.
  TRY(change([&](SetupRecord& r) {
    std::erase_if(r.lines, isOld);
    for (const auto& a : anchored) {
      if (std::find(r.lines.begin(), r.lines.end(), a) == r.lines.end())
        r.lines.push_back(a);
    }
  }));
  auto edit =
      [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
    if (!current)
      return std::optional<std::string>();
    const std::string eol = base::contains(*current, "\r\n") ? "\r\n" : "\n";
    std::vector<std::string> lines = base::split(*current, "\n");
    // The last occurrence of each: set-up appended after the user's lines.
    for (const auto& wanted : old)
      eraseLastGitignoreLine(lines, wanted);
    std::string updated = base::join(lines, "\n");
    const std::set<std::string> present = gitignoreLineSet(updated);
    for (const auto& a : anchored) {
      if (present.contains(a))
        continue;
      if (!updated.empty() && updated.back() != '\n')
        updated += eol;
      updated += a + eol;
    }
    if (updated == *current)
      return std::optional<std::string>();
    return std::optional<std::string>(std::move(updated));
  };
  std::lock_guard lock(recordMutex());
  TRY(base::changeLockedRecord({gitignore, lockPath(), kMaxGitignoreSize, 0644}, edit));
  return old.size();
}

base::Result<void> SetupWriter::adoptGitignoreLines(const std::vector<std::string>& lines) {
  if (!repository_ || !recording() || lines.empty())
    return {};
  const fs::path gitignore = base_ / ".gitignore";
  TRY_ASSIGN(const std::optional<std::string> before,
             base::ifExists(base::readRegularFile(gitignore, kMaxGitignoreSize)));
  std::vector<std::string> adopted;
  TRY(change([&](SetupRecord& r) {
    noteGitignore(r, gitignore, before, true);
    for (const auto& line : lines) {
      if (std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end())
        continue;
      r.lines.push_back(line);
      adopted.push_back(line);
    }
  }));
  for (auto& l : adopted)
    adoptedSetup().lines.push_back(std::move(l));
  return {};
}

base::Result<std::optional<fs::path>> SetupWriter::ignoreFile(std::ostream* warnings) const {
  const fs::path gitignore = base_ / ".gitignore";
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(gitignore, ec)))
    return target(gitignore, warnings);
  // Git does not follow a linked .gitignore: its info/exclude is where lines take effect.
  static std::mutex mu;
  static std::set<std::string> told;
  auto tell = [&](const std::string& line) {
    std::lock_guard lock(mu);
    if (!told.insert(base_.string()).second)
      return;
    if (warnings)
      *warnings << line << std::flush;
    else
      base::writeStderr(line);
  };
  auto r = readOnlyGit(base_, {"git", "rev-parse", "--git-path", "info/exclude"});
  if (!r || base::trimSpace(*r).empty()) {
    tell("  Warning: .gitignore is a symbolic link, which git does not read, and git could not "
         "name the repository's info/exclude: quorvel's generated files are not ignored\n");
    return std::optional<fs::path>();
  }
  fs::path exclude = base::trimSpace(*r);
  if (exclude.is_relative())
    exclude = base_ / exclude;
  TRY(base::mkdirAll(exclude.parent_path()));
  tell(fmt::format("  Note: .gitignore is a symbolic link, which git does not read; the lines "
                   "for quorvel's generated files go to {}\n",
                   exclude.lexically_normal().string()));
  return std::optional<fs::path>(exclude.lexically_normal());
}

} // namespace namespacefiles
