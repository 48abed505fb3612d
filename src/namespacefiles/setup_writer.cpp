#include "namespacefiles/setup_writer.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/text.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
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

fs::path setupRecordPath(const fs::path& home, const fs::path& dir) {
  return workspacecfg::Dir(home, workspacecfg::ResolveRoot(dir.string())) /
         std::string(kRecordName);
}

fs::path userSetupRecordPath(const fs::path& home) {
  return base::accountDir(home) / std::string(kRecordName);
}

base::Result<std::optional<SetupRecord>> loadSetupRecord(const fs::path& path) {
  auto text = base::readRegularFileFollowingLinks(path, kMaxRecordSize);
  if (!text) {
    if (base::is(text.error(), base::ErrNotExist()))
      return std::optional<SetupRecord>();
    return base::fail(text.error());
  }
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object())
    return base::fail("damaged set-up record " + path.string());
  SetupRecord r;
  r.base = doc.value("base", "");
  r.folder = doc.value("folder", "");
  if (auto g = doc.find("gitignore"); g != doc.end() && g->is_object()) {
    r.gitignore = g->value("path", "");
    r.gitignoreCreated = g->value("created", false);
    r.gitignoreFinalNewline = g->value("final_newline", true);
    if (auto it = g->find("lines"); it != g->end() && it->is_array()) {
      for (const auto& l : *it) {
        if (l.is_string())
          r.lines.push_back(l.get<std::string>());
      }
    }
  }
  if (auto it = doc.find("files"); it != doc.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object())
        continue;
      RecordedFile file;
      file.path = f.value("path", "");
      file.created = f.value("action", "") == "created";
      file.sha256 = f.value("sha256", "");
      file.tracked = f.value("tracked", false);
      file.role = f.value("role", "");
      if (auto e = f.find("entries"); e != f.end() && e->is_array()) {
        for (const auto& entry : *e) {
          if (entry.is_object())
            file.entries.push_back(entryFromJson(entry));
        }
      }
      if (!file.path.empty())
        r.files.push_back(std::move(file));
    }
  }
  return std::optional<SetupRecord>(std::move(r));
}

base::Result<void> saveSetupRecord(const fs::path& path, const SetupRecord& r) {
  Json files = Json::array();
  for (const auto& f : r.files) {
    Json j = {
        {"path", f.path}, {"action", f.created ? "created" : "changed"}, {"sha256", f.sha256}};
    if (f.tracked)
      j["tracked"] = true;
    if (!f.role.empty())
      j["role"] = f.role;
    if (!f.entries.empty()) {
      Json entries = Json::array();
      for (const auto& e : f.entries)
        entries.push_back(entryToJson(e));
      j["entries"] = std::move(entries);
    }
    files.push_back(std::move(j));
  }
  Json doc = {{"base", r.base}, {"folder", r.folder}};
  if (!r.gitignore.empty())
    doc["gitignore"] = {{"path", r.gitignore},
                        {"created", r.gitignoreCreated},
                        {"final_newline", r.gitignoreFinalNewline},
                        {"lines", r.lines}};
  doc["files"] = std::move(files);
  return base::writeFile(path, base::gojson::marshalIndent(doc) + "\n", 0644);
}

std::optional<fs::path> setUpFolder(const fs::path& home, const fs::path& dir) {
  auto record = loadSetupRecord(setupRecordPath(home, dir));
  if (!record || !*record || (*record)->base.empty())
    return std::nullopt;
  const fs::path base = (*record)->base;
  return (*record)->folder.empty() ? base : base / (*record)->folder;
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

std::string gitignoreLineFor(std::string_view prefix, std::string_view rel,
                             const TrackedFiles* tracked) {
  const std::string full = std::string(prefix) + std::string(rel);
  if (tracked && tracked->tracks(full))
    return "";
  // Files of names a project uses for its own (instruction files, skills/, agents/): one line
  // each, where they were generated.
  const auto natural = naturalLineFor(rel);
  if (!natural || *natural == "GEMINI.md")
    return anchoredGitignoreLine(prefix, rel);
  if (tracked && gitignoreLineHidesTracked(*natural, prefix, *tracked))
    return anchoredGitignoreLine(prefix, rel);
  return std::string(prefix) + *natural;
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
  std::lock_guard lock(recordMutex());
  TRY_ASSIGN(auto loaded, loadSetupRecord(recordPath_));
  if (!loaded)
    return {};
  const std::string rel = relativeTo(base_, path);
  std::erase_if(loaded->files, [&](const RecordedFile& f) { return f.path == rel; });
  return saveSetupRecord(recordPath_, *loaded);
}

base::Result<void> SetupWriter::update(const RecordedFile& file) {
  std::lock_guard lock(recordMutex());
  TRY_ASSIGN(auto loaded, loadSetupRecord(recordPath_));
  if (!loaded)
    return {};
  if (auto* f = loaded->find(file.path))
    *f = file;
  return saveSetupRecord(recordPath_, *loaded);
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

void SetupWriter::recordFolder(const fs::path& dir) {
  if (!recording())
    return;
  std::lock_guard lock(recordMutex());
  auto loaded = loadSetupRecord(recordPath_);
  SetupRecord r = loaded && *loaded ? std::move(**loaded) : SetupRecord{};
  r.base = base_.string();
  r.folder = relativeTo(base_, dir);
  (void)saveSetupRecord(recordPath_, r);
}

base::Result<bool> SetupWriter::write(const fs::path& path, const SetupWrite& what,
                                      std::ostream* warnings) {
  TRY_ASSIGN(const auto at, target(path, warnings));
  if (!at)
    return false;
  std::error_code ec;
  const bool existed = fs::symlink_status(*at, ec).type() != fs::file_type::not_found;
  TRY(base::writeFile(*at, what.content, what.mode));
  std::string rel = relativeTo(base_, path);
  if (rel.empty())
    rel = path.string();
  if (recording()) {
    std::lock_guard lock(recordMutex());
    auto loaded = loadSetupRecord(recordPath_);
    SetupRecord r = loaded && *loaded ? std::move(**loaded) : SetupRecord{};
    r.base = base_.string();
    RecordedFile* file = r.find(rel);
    if (!file) {
      r.files.push_back(
          RecordedFile{rel, !existed, "", repository_ && isTracked(path), what.role, {}});
      file = &r.files.back();
    }
    file->sha256 = base::sha256Hex(what.content);
    if (what.entry &&
        std::none_of(file->entries.begin(), file->entries.end(), [&](const RecordedEntry& e) {
          return e.kind == what.entry->kind && e.container == what.entry->container &&
                 e.key == what.entry->key;
        }))
      file->entries.push_back(*what.entry);
    TRY(saveSetupRecord(recordPath_, r));
  }
  if (repository_ && !existed) {
    // The generation folder: init's, else the folder above the agent's own folder.
    const SetupRecord r = record();
    std::string prefix;
    std::string inFolder = rel;
    if (!r.folder.empty() && rel.starts_with(r.folder + "/")) {
      prefix = r.folder + "/";
      inFolder = rel.substr(prefix.size());
    } else {
      size_t from = 0;
      while (from < rel.size()) {
        const std::string rest = rel.substr(from);
        if (naturalLineFor(rest)) {
          prefix = rel.substr(0, from);
          inFolder = rest;
          break;
        }
        const size_t slash = rel.find('/', from);
        if (slash == std::string::npos)
          break;
        from = slash + 1;
      }
    }
    if (std::string line = gitignoreLineFor(prefix, inFolder, tracked_); !line.empty())
      TRY(appendGitignoreLines({line}, warnings));
  }
  return true;
}

base::Result<void> SetupWriter::appendGitignoreLines(const std::vector<std::string>& wanted,
                                                     std::ostream* warnings) {
  if (!repository_)
    return {};
  const fs::path gitignore = base_ / ".gitignore";
  TRY_ASSIGN(const auto at, target(gitignore, warnings));
  if (!at)
    return {};
  std::optional<std::string> before;
  if (auto text = base::readRegularFile(*at, kMaxGitignoreSize)) {
    before = std::move(*text);
  } else if (!base::is(text.error(), base::ErrNotExist())) {
    return base::fail(text.error());
  }
  const std::string text = before.value_or("");
  std::set<std::string> present;
  for (const auto& line : base::split(text, "\n")) {
    if (std::string t = base::trimSpace(line); !t.empty())
      present.insert(std::move(t));
  }
  std::vector<std::string> added;
  for (const auto& line : wanted) {
    if (!line.empty() && present.insert(line).second)
      added.push_back(line);
  }
  if (added.empty())
    return {};
  std::string updated = text;
  if (!updated.empty() && updated.back() != '\n')
    updated += '\n';
  for (const auto& line : added)
    updated += line + "\n";
  TRY(base::writeFile(*at, updated, 0644));
  if (!recording())
    return {};
  std::lock_guard lock(recordMutex());
  auto loaded = loadSetupRecord(recordPath_);
  SetupRecord r = loaded && *loaded ? std::move(**loaded) : SetupRecord{};
  r.base = base_.string();
  if (r.gitignore.empty()) {
    r.gitignore = gitignore.string();
    r.gitignoreCreated = !before.has_value();
    r.gitignoreFinalNewline = !before || before->empty() || before->back() == '\n';
  }
  for (auto& line : added) {
    if (std::find(r.lines.begin(), r.lines.end(), line) == r.lines.end())
      r.lines.push_back(std::move(line));
  }
  return saveSetupRecord(recordPath_, r);
}

} // namespace namespacefiles
