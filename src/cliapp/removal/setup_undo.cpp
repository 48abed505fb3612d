#include "cliapp/removal/setup_undo.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/jsondoc.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/agents/agent_yaml.h"
#include "cliapp/agents/json_splice.h"
#include "cliapp/agents/mcp_install.h"
#include "cliapp/agents/mcp_remove.h"
#include "cliapp/removal/remove_files.h"
#include "cliapp/removal/rules_remove.h"
#include "cliapp/skills/skills_files.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/rule_files.h"
#include "namespacefiles/setup_writer.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;
using base::jsondoc::Json;
using namespacefiles::RecordedEntry;
using namespacefiles::RecordedFile;
using namespacefiles::SetupRecord;

namespace {

bool inPart(const RecordedFile& file, UndoPart part) {
  switch (part) {
  case UndoPart::All:
    return true;
  case UndoPart::Skills:
    return file.role == "skill";
  case UndoPart::MCP:
    return file.role == "mcp";
  case UndoPart::Rules:
    return file.role == "rules" ||
           std::any_of(file.entries.begin(), file.entries.end(),
                       [](const RecordedEntry& e) { return e.kind == "blocks"; });
  }
  return false;
}

// The text without set-up's part `e`; the text as it was when that part is not in it (or the
// file no longer parses: then nothing of it is touched).
std::string takeOut(const RecordedEntry& e, const std::string& text, bool created) {
  const bool dropContainers = e.containerAdded || created;
  if (e.kind == "json") {
    if (e.previous) {
      // The team's own entry was there before: it comes back as it was.
      auto previous = Json::parse(*e.previous, nullptr, false);
      if (previous.is_discarded())
        return text;
      auto restored = spliceJSONMember(text, e.container, e.key, previous);
      return restored ? *restored : text;
    }
    auto removed = removeJSONMember(text, e.container, e.key, dropContainers);
    return removed && *removed ? **removed : text;
  }
  if (e.kind == "list") {
    auto doc = base::jsondoc::parseObject(text);
    if (!doc || e.container.empty())
      return text;
    auto it = doc->find(e.container.front());
    if (it == doc->end() || !it->is_array())
      return text;
    Json kept = Json::array();
    for (const auto& v : *it) {
      if (!(v.is_string() && v.get<std::string>() == e.key))
        kept.push_back(v);
    }
    if (kept.size() == it->size())
      return text;
    if (kept.empty()) {
      auto removed = removeJSONMember(text, {}, e.container.front(), false);
      return removed && *removed ? **removed : text;
    }
    auto spliced = spliceJSONMember(text, {}, e.container.front(), kept);
    return spliced ? *spliced : text;
  }
  if (e.kind == "hook") {
    auto removed = removeClaudeSettingsHookJSON(text, dropContainers);
    if (!removed || !removed->changed)
      return text;
    return removed->deleteFile ? (created ? "" : "{}\n") : removed->text;
  }
  if (e.kind == "blocks") {
    return namespacefiles::RemoveBootstrapBlock(
        namespacefiles::RemovePersonaBlock(namespacefiles::RemoveRulesBlock(text)));
  }
  if (e.kind == "toml")
    return removeRivezMCPTable(text);
  if (e.kind == "goose")
    return removeGooseExtension(text).value_or(text);
  if (e.kind == "continue") {
    if (isContinueWriterDocument(text))
      return "";
    return removeContinueServer(text).value_or(text);
  }
  return text;
}

// Nothing but what set-up generates is left in a file it created.
bool onlyGenerated(const std::string& text, const RecordedFile& file) {
  const std::string trimmed = base::trimSpace(namespacefiles::upgradeMaintainedByLine(text));
  if (trimmed.empty())
    return true;
  if (file.path.ends_with(".json") && onlyEmptyContainers(trimmed, openCodeSchemaURL()))
    return true;
  for (const auto& target : namespacefiles::materializationTargets()) {
    if (file.path == target.Path || file.path.ends_with("/" + target.Path)) {
      const std::string header = bootstrapHeaderOnly(target);
      if (!header.empty() && trimmed == header)
        return true;
    }
  }
  return false;
}

struct FileUndo {
  bool changed = false;
  bool done = true; // the record can forget the file
};

// Takes one recorded file back. `boundary` bounds the pruning of emptied folders.
base::Result<FileUndo> undoFile(const namespacefiles::SetupWriter& writer, const RecordedFile& file,
                                const fs::path& boundary, std::ostream& out) {
  const fs::path path = writer.base() / fs::path(file.path);
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found)
    return FileUndo{};
  // A link the user put there is never deleted; only the entry in its target goes.
  const bool link = fs::is_symlink(st);
  fs::path at = path;
  if (link || writer.tracked() != nullptr) {
    TRY_ASSIGN(const auto target, writer.target(path, &out));
    if (!target)
      return FileUndo{false, false};
    at = *target;
  }
  auto read = base::readRegularFileFollowingLinks(at, base::kMaxRewrittenFileSize);
  if (!read) {
    if (base::is(read.error(), base::ErrNotExist()))
      return FileUndo{};
    return base::fail(read.error());
  }
  const std::string& text = *read;
  if (file.created && !link && base::sha256Hex(text) == file.sha256) {
    TRY_ASSIGN(const bool removed, removeFileIfExists(path, boundary));
    return FileUndo{removed, true};
  }
  std::string rest = text;
  for (const auto& e : file.entries)
    rest = takeOut(e, rest, file.created);
  if (file.created && !link && onlyGenerated(rest, file)) {
    TRY_ASSIGN(const bool removed, removeFileIfExists(path, boundary));
    return FileUndo{removed, true};
  }
  if (rest != text)
    TRY(base::writeFile(at, rest, 0644));
  if (file.created)
    out << "  Kept " << base::escapeTerminalControls(file.path)
        << ": changed since quorvel wrote it\n";
  return FileUndo{rest != text, true};
}

// The lines the record names, out of its .gitignore where they still stand as written (the
// last occurrence: they were appended after the user's); a file the writer created and that
// holds nothing else goes.
base::Result<int> removeRecordedLines(const SetupRecord& record,
                                      const namespacefiles::SetupWriter& writer) {
  if (record.gitignore.empty() || record.lines.empty())
    return 0;
  const fs::path gitignore = record.gitignore;
  TRY_ASSIGN(const auto at, writer.target(gitignore, nullptr));
  if (!at)
    return 0;
  auto text = base::readRegularFile(*at, base::kMaxRewrittenFileSize);
  if (!text)
    return 0;
  std::vector<std::string> lines = base::split(*text, "\n");
  int removed = 0;
  for (const auto& wanted : record.lines) {
    for (size_t i = lines.size(); i-- > 0;) {
      std::string line = lines[i];
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (line == wanted) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        ++removed;
        break;
      }
    }
  }
  if (removed == 0)
    return 0;
  std::string result = base::join(lines, "\n");
  if (!record.gitignoreFinalNewline && result.ends_with('\n') && !text->empty())
    result.pop_back();
  if (record.gitignoreCreated && base::trimSpace(result).empty()) {
    std::error_code ec;
    fs::remove(gitignore, ec);
    if (ec)
      return base::fail(base::pathError("remove", gitignore, ec.value()));
  } else {
    TRY(base::writeFile(*at, result, 0644));
  }
  return removed;
}

// Takes back the files of `part`; what stays (left alone, or changed since) stays in the record
// only where a later run could still do better.
base::Result<int> undoFiles(namespacefiles::SetupWriter& writer, const SetupRecord& record,
                            UndoPart part, const fs::path& boundary, std::ostream& out) {
  int count = 0;
  for (const auto& file : record.files) {
    if (!inPart(file, part))
      continue;
    TRY_ASSIGN(const FileUndo done, undoFile(writer, file, boundary, out));
    if (done.changed)
      ++count;
    if (done.done)
      TRY(writer.forget(writer.base() / fs::path(file.path)));
  }
  return count;
}

// The record the previous version kept of init's .gitignore lines alone.
std::optional<SetupRecord> earlierLinesRecord(const fs::path& stateDir, const fs::path& base) {
  auto text = base::readRegularFile(stateDir / "gitignore_added.json", base::kMaxRewrittenFileSize);
  if (!text)
    return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object())
    return std::nullopt;
  SetupRecord r;
  r.base = base.string();
  r.gitignore = doc.value("gitignore", "");
  r.gitignoreCreated = doc.value("created", false);
  r.gitignoreFinalNewline = doc.value("final_newline", true);
  if (auto it = doc.find("lines"); it != doc.end() && it->is_array()) {
    for (const auto& l : *it) {
      if (l.is_string())
        r.lines.push_back(l.get<std::string>());
    }
  }
  return r;
}

} // namespace

base::Result<std::optional<UndoResult>>
undoRepositorySetup(const fs::path& home, const fs::path& dir, UndoPart part, std::ostream& out) {
  auto writer = namespacefiles::SetupWriter::forRepository(home, dir);
  TRY_ASSIGN(auto record, namespacefiles::loadSetupRecord(writer.recordPath()));
  if (!record && part == UndoPart::All)
    record = earlierLinesRecord(writer.recordPath().parent_path(), writer.base());
  if (!record)
    return std::optional<UndoResult>();
  UndoResult result;
  result.namesFiles = !record->files.empty() || !record->folder.empty();
  result.folder = record->folder.empty() ? writer.base() : writer.base() / record->folder;
  TRY_ASSIGN(result.files, undoFiles(writer, *record, part, writer.base(), out));
  if (part == UndoPart::All) {
    TRY_ASSIGN(const int lines, removeRecordedLines(*record, writer));
    result.lines = lines;
    std::error_code ec;
    fs::remove(writer.recordPath(), ec);
    fs::remove(writer.recordPath().parent_path() / "gitignore_added.json", ec);
  }
  return std::optional<UndoResult>(result);
}

base::Result<int> undoUserSetup(const fs::path& home, std::ostream& out) {
  auto writer = namespacefiles::SetupWriter::forUser(home);
  TRY_ASSIGN(const auto record, namespacefiles::loadSetupRecord(writer.recordPath()));
  if (!record)
    return 0;
  int count = 0;
  for (const auto& file : record->files) {
    // User-level folders belong to the agents: nothing above the file is pruned.
    const fs::path path = home / fs::path(file.path);
    TRY_ASSIGN(const FileUndo done, undoFile(writer, file, path.parent_path(), out));
    count += done.changed ? 1 : 0;
  }
  std::error_code ec;
  fs::remove(writer.recordPath(), ec);
  return count;
}

std::optional<bool> recordedContainerAdded(const fs::path& path) {
  auto home = base::homeDir();
  if (!home)
    return std::nullopt;
  const auto top = namespacefiles::workTreeTop(path.parent_path());
  const bool repository = top && !namespacefiles::isWithin(home->lexically_normal(), *top);
  const auto writer = repository
                          ? namespacefiles::SetupWriter::forRepository(*home, path.parent_path())
                          : namespacefiles::SetupWriter::forUser(*home);
  const auto file = writer.recorded(path);
  if (!file)
    return std::nullopt;
  if (file->created)
    return true;
  for (const auto& e : file->entries) {
    if (e.kind == "json")
      return e.containerAdded;
  }
  return false;
}

std::vector<std::string> otherSetupRecords(const fs::path& home, const fs::path& exceptRecord) {
  std::vector<std::string> roots;
  std::error_code ec;
  for (fs::directory_iterator it(workspacecfg::RootPath(home), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path record = it->path() / "setup_record.json";
    if (record == exceptRecord)
      continue;
    auto loaded = namespacefiles::loadSetupRecord(record);
    if (loaded && *loaded)
      roots.push_back((*loaded)->base);
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

} // namespace cliapp
