#include "cliapp/removal/setup_undo.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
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
#include "cliapp/skills/skills_targets.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/quorvel_md.h"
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

std::mutex keptMutex;
std::set<std::string>& keptFiles() {
  static std::set<std::string> files;
  return files;
}

} // namespace

void sayKept(std::ostream& out, const fs::path& path, std::string_view shown,
             std::string_view reason) {
  {
    std::lock_guard lock(keptMutex);
    if (!keptFiles().insert(path.lexically_normal().string()).second)
      return;
  }
  out << "  Kept " << base::escapeTerminalControls(shown) << ": " << reason << "\n";
}

std::vector<std::pair<std::string, std::string>>& keptIgnoreLines() {
  static std::vector<std::pair<std::string, std::string>> lines;
  return lines;
}

bool keptLineHides(const fs::path& top, const std::string& raw) {
  std::string body = base::trimSpace(raw);
  const bool anchored = body.starts_with('/');
  if (anchored)
    body.erase(0, 1);
  const bool folder = body.ends_with('/');
  if (folder)
    body.pop_back();
  if (body.empty())
    return false;
  // A line with a slash inside is anchored at the .gitignore's folder.
  const bool rooted = anchored || body.find('/') != std::string::npos;
  std::lock_guard lock(keptMutex);
  for (const auto& kept : keptFiles()) {
    const fs::path path(kept);
    if (!namespacefiles::isWithin(path, top.lexically_normal()))
      continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
      continue;
    const std::string rel = path.lexically_relative(top.lexically_normal()).generic_string();
    bool hides = false;
    if (folder)
      hides = rel.starts_with(body + "/") || (!rooted && base::contains(rel, "/" + body + "/"));
    else
      hides = rel == body || (!rooted && rel.ends_with("/" + body));
    if (!hides)
      continue;
    auto& lines = keptIgnoreLines();
    if (std::none_of(lines.begin(), lines.end(), [&](const auto& l) { return l.first == raw; }))
      lines.emplace_back(base::trimSpace(raw), rel);
    return true;
  }
  return false;
}

namespace {

// The lines of the .gitignore's committed version (none when it is not committed).
std::set<std::string> committedLines(const fs::path& gitignore) {
  std::set<std::string> lines;
  const auto* tracked = namespacefiles::commandTrackedFiles(gitignore.parent_path());
  if (auto text = namespacefiles::committedContent(gitignore, tracked)) {
    for (const auto& l : base::split(*text, "\n"))
      lines.insert(base::trimSpace(l));
  }
  return lines;
}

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

std::string takeOutAfterMark(const RecordedEntry& e, const std::string& text, bool created,
                             JSONDialect dialect);

// The text without set-up's part `e`; the text as it was when that part is not in it (or the
// file no longer parses: then nothing of it is touched). A byte-order mark stays in front.
std::string takeOut(const RecordedEntry& e, const std::string& text, bool created,
                    JSONDialect dialect) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (!text.starts_with(bom))
    return takeOutAfterMark(e, text, created, dialect);
  const std::string rest = takeOutAfterMark(e, text.substr(bom.size()), created, dialect);
  return rest.empty() ? rest : std::string(bom) + rest;
}

std::string takeOutAfterMark(const RecordedEntry& e, const std::string& text, bool created,
                             JSONDialect dialect) {
  const bool dropContainers = e.containerAdded || created;
  if (e.kind == "json") {
    // An entry that started this program's server before was set-up's own too: it goes.
    if (e.previous && !namespacefiles::launchesQuorvelServer(*e.previous)) {
      // The team's (or the user's) own entry was there before: it comes back as it was written.
      auto restored = restoreJSONMemberText(text, e.container, e.key, *e.previous, dialect);
      return restored ? *restored : text;
    }
    auto removed = removeJSONMember(text, e.container, e.key, dropContainers, dialect);
    return removed && *removed ? **removed : text;
  }
  if (e.kind == "list") {
    if (e.container.empty())
      return text;
    auto removed = removeJSONArrayString(text, e.container.front(), e.key, dropContainers);
    return removed && *removed ? **removed : text;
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
  if (e.kind == "goose" || e.kind == "continue") {
    const bool goose = e.kind == "goose";
    if (!goose && isContinueWriterDocument(text))
      return "";
    auto rest = goose ? removeGooseExtension(text) : removeContinueServer(text);
    if (!rest)
      return text;
    return dropContainers ? dropEmptyYAMLSection(*rest, goose) : *rest;
  }
  return text;
}

// `text` with set-up's part `e` as the commit holds it: a part the commit holds stays (its
// committed form put back where set-up rewrote it), one it does not hold goes.
std::string keepCommitted(const RecordedEntry& e, const std::string& text,
                          const std::string& committed, JSONDialect dialect) {
  if (e.kind == "json") {
    if (auto kept = keepCommittedJSONMember(text, committed, e.container, e.key, dialect))
      return *kept;
    return takeOut(e, text, false, dialect);
  }
  if (e.kind == "blocks")
    return namespacefiles::KeepCommittedBlocks(text, committed);
  // The rest is whole or absent: held by the commit, it stays as it is.
  if (takeOut(e, committed, false, dialect) != committed)
    return text;
  return takeOut(e, text, false, dialect);
}

// Nothing but what set-up generates is left in the file: blank, emptied containers, or a rule
// file's header alone.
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

// The temporary files an interrupted atomic write left beside `path` (".<name>.tmp-…").
void removeWriteLeftovers(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code st;
    if (name.starts_with(prefix) && it->symlink_status(st).type() == fs::file_type::regular)
      fs::remove(it->path(), st);
  }
}

// Takes one recorded file back. `boundary` bounds the pruning of emptied folders.
base::Result<FileUndo> undoFile(const namespacefiles::SetupWriter& writer, const RecordedFile& file,
                                const fs::path& boundary, std::ostream& out,
                                const std::vector<std::string>& emptyFolders = {}) {
  const fs::path path = writer.base() / fs::path(file.path);
  removeWriteLeftovers(path);
  // The user's own folders that stood empty before set-up wrote there (.clinerules/) stay.
  fs::path limit = boundary;
  for (const auto& kept : emptyFolders) {
    const fs::path folder = (writer.base() / fs::path(kept)).lexically_normal();
    if (namespacefiles::isWithin(path.lexically_normal(), folder) &&
        namespacefiles::isWithin(folder, limit.lexically_normal()) && folder != limit)
      limit = folder;
  }
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    // Gone already (a removal stopped before it pruned): the folders set-up made go now.
    if (file.created && !boundary.empty())
      pruneEmptyParents(path.parent_path(), limit);
    return FileUndo{};
  }
  // A link the user put there is never deleted; only the entry in its target goes.
  const bool link = fs::is_symlink(st);
  fs::path at = path;
  if (link || writer.tracked() != nullptr) {
    TRY_ASSIGN(const auto target, writer.target(path, &out));
    if (!target)
      return FileUndo{false, false};
    at = *target;
  }
  if (at != path)
    removeWriteLeftovers(at);
  TRY_ASSIGN(std::optional<std::string> read,
             base::ifExists(base::readRegularFileFollowingLinks(at, base::kMaxRewrittenFileSize)));
  if (!read)
    return FileUndo{};
  const std::string& text = *read;
  // Read as the agent reads it: its comments stay.
  const JSONDialect dialect = agentJSONDialect(file.path);
  auto takeAll = [&](const std::string& t) {
    // A file written whole is set-up's alone.
    if (file.entries.empty())
      return std::string();
    std::string rest = t;
    for (const auto& e : file.entries)
      rest = takeOut(e, rest, file.created, dialect);
    return rest;
  };
  // What the team committed stays: the file reads as committed wherever set-up's part is all
  // that differs, and is never deleted.
  if (writer.tracked() != nullptr && writer.tracked()->tracks(path)) {
    if (file.entries.empty()) {
      // Written whole: set-up's text goes while it stands as written; a file changed since is
      // the user's.
      if (auto committed = namespacefiles::committedContent(path, writer.tracked())) {
        if (text == *committed)
          return FileUndo{false, true};
        if (base::sha256Hex(text) != file.sha256) {
          sayKept(out, path, file.path, kChangedSince);
          return FileUndo{false, true};
        }
        TRY(base::writeFile(at, *committed, 0644));
        return FileUndo{true, true};
      }
    }
    auto giveBack = [&](const std::string& t, const std::string& committed) {
      std::string rest = t;
      for (const auto& e : file.entries)
        rest = keepCommitted(e, rest, committed, dialect);
      return rest;
    };
    if (auto kept =
            namespacefiles::committedTakeBack(path, text, takeAll, writer.tracked(), giveBack)) {
      if (*kept == text)
        return FileUndo{false, true};
      TRY(base::writeFile(at, *kept, 0644));
      return FileUndo{true, true};
    }
  }
  // A file of set-up's alone as it wrote it (or an earlier version's interrupted write of one):
  // whatever stands there came from it. One that took the user's text in gives back only
  // set-up's parts.
  if (file.created && file.whole && !link &&
      (base::sha256Hex(text) == file.sha256 || file.pending)) {
    TRY_ASSIGN(const bool removed, removeFileIfExists(path, limit));
    return FileUndo{removed, true};
  }
  std::string rest = text;
  for (const auto& e : file.entries)
    rest = takeOut(e, rest, file.created, dialect);
  // A file that was there before set-up (Kiro's own `{"mcpServers": {}}`) stays, however
  // little is left in it; one an earlier set-up may have made goes when nothing else is left.
  if (!link && (file.created || file.adopted) && onlyGenerated(rest, file)) {
    TRY_ASSIGN(const bool removed, removeFileIfExists(path, limit));
    return FileUndo{removed, true};
  }
  if (rest != text)
    TRY(base::writeFile(at, rest, 0644));
  if (file.created)
    sayKept(out, path, file.path, kChangedSince);
  return FileUndo{rest != text, true};
}

// The lines the record names, out of its .gitignore where they still stand as written (the
// last occurrence: they were appended after the user's); a file the writer created and that
// holds nothing else goes.
struct LinesUndone {
  int removed = 0;
  int kept = 0; // recorded lines the commit holds: the team's now
};

base::Result<LinesUndone> removeRecordedLines(const SetupRecord& record,
                                              const namespacefiles::SetupWriter& writer,
                                              bool unrecordedLines,
                                              const std::set<std::string>& others) {
  if (record.gitignore.empty() || record.lines.empty())
    return LinesUndone{};
  const fs::path gitignore = record.gitignore;
  removeWriteLeftovers(gitignore);
  // The repository's info/exclude (for a linked .gitignore) lies in its git folder.
  std::optional<fs::path> at = gitignore;
  if (gitignore == writer.base() / ".gitignore") {
    TRY_ASSIGN(at, writer.target(gitignore, nullptr));
  }
  if (!at)
    return LinesUndone{};
  auto text = base::readRegularFile(*at, base::kMaxRewrittenFileSize);
  if (!text)
    return LinesUndone{};
  std::vector<std::string> lines = base::split(*text, "\n");
  int removed = 0;
  int kept = 0;
  // Lines the team committed are the team's, whoever appended them first.
  const std::set<std::string> committed = gitignore == writer.base() / ".gitignore"
                                              ? committedLines(gitignore)
                                              : std::set<std::string>{};
  // Set-up's lines the record does not name (an earlier set-up's whose record was lost) go too,
  // where the commit does not hold them and other content of that set-up was found.
  if (unrecordedLines && gitignore == writer.base() / ".gitignore") {
    std::erase_if(lines, [&](const std::string& line) {
      const std::string t = base::trimSpace(line);
      const bool recorded =
          std::find(record.lines.begin(), record.lines.end(), t) != record.lines.end();
      if (recorded || t.empty() || !namespacefiles::isOwnSetupGitignoreLine(t) ||
          committed.contains(t) || others.contains(t))
        return false;
      ++removed;
      return true;
    });
  }
  for (const auto& wanted : record.lines) {
    // Another set-up folder of the repository still records it: the line stays for that one;
    // a file removal kept stays hidden by its line.
    if (others.contains(wanted) || keptLineHides(writer.base(), wanted))
      continue;
    if (committed.contains(wanted)) {
      ++kept;
      continue;
    }
    if (namespacefiles::eraseLastGitignoreLine(lines, wanted))
      ++removed;
  }
  if (removed == 0)
    return LinesUndone{0, kept};
  std::string result = base::join(lines, "\n");
  if (!record.gitignoreFinalNewline && result.ends_with('\n') && !text->empty()) {
    result.pop_back();
    // A CRLF file's last line loses its whole line end.
    if (result.ends_with('\r'))
      result.pop_back();
  }
  if (record.gitignoreCreated && base::trimSpace(result).empty()) {
    std::error_code ec;
    fs::remove(gitignore, ec);
    if (ec)
      return base::fail(base::pathError("remove", gitignore, ec.value()));
  } else {
    TRY(base::writeFile(*at, result, 0644));
  }
  return LinesUndone{removed, kept};
}

// Takes back the files of `part`; what stays (left alone, or changed since) stays in the record
// only where a later run could still do better.
base::Result<int> undoFiles(namespacefiles::SetupWriter& writer, const SetupRecord& record,
                            UndoPart part, const fs::path& boundary, std::ostream& out) {
  int count = 0;
  for (const auto& file : record.files) {
    if (!inPart(file, part))
      continue;
    TRY_ASSIGN(const FileUndo done, undoFile(writer, file, boundary, out, record.emptyFolders));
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

std::set<std::string> linesOfOtherRecords(const fs::path& home, const fs::path& exceptRecord,
                                          const std::string& gitignore) {
  std::set<std::string> lines;
  if (gitignore.empty())
    return lines;
  std::error_code ec;
  const fs::path ours = fs::weakly_canonical(gitignore, ec);
  for (const auto& path : otherSetupRecords(home, exceptRecord).records) {
    auto loaded = namespacefiles::loadSetupRecord(path);
    if (!loaded || !*loaded || (*loaded)->gitignore.empty())
      continue;
    std::error_code st;
    if (fs::weakly_canonical((*loaded)->gitignore, st) != ours)
      continue;
    lines.insert((*loaded)->lines.begin(), (*loaded)->lines.end());
  }
  return lines;
}

base::Result<std::optional<UndoResult>> undoRepositorySetup(const fs::path& home,
                                                            const fs::path& dir, UndoPart part,
                                                            std::ostream& out,
                                                            bool unrecordedLines) {
  auto writer = namespacefiles::SetupWriter::forRepository(home, dir);
  TRY_ASSIGN(auto record, namespacefiles::loadSetupRecord(writer.recordPath()));
  if (!record && part == UndoPart::All)
    record = earlierLinesRecord(writer.recordPath().parent_path(), writer.base());
  if (!record)
    return std::optional<UndoResult>();
  // A record kept under the folder's former name.
  namespacefiles::rebaseSetupRecord(*record, writer.base());
  UndoResult result;
  // Only the earlier version's record of lines names no files; this one names the folder.
  result.namesFiles = !record->files.empty() || !record->folder.empty() ||
                      !record->folders.empty() || record->gitignore.empty() ||
                      fs::exists(writer.recordPath());
  result.folder = record->folder.empty() ? writer.base() : writer.base() / record->folder;
  TRY_ASSIGN(result.files, undoFiles(writer, *record, part, writer.base(), out));
  if (part == UndoPart::All) {
    TRY_ASSIGN(
        const LinesUndone lines,
        removeRecordedLines(*record, writer, unrecordedLines,
                            linesOfOtherRecords(home, writer.recordPath(), record->gitignore)));
    result.lines = lines.removed;
    result.keptLines = lines.kept;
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

namespace {

std::optional<RecordedFile> recordedFileOf(const fs::path& path) {
  auto home = base::homeDir();
  if (!home)
    return std::nullopt;
  const auto top = namespacefiles::workTreeTop(path.parent_path());
  const bool repository = top && !namespacefiles::isWithin(home->lexically_normal(), *top);
  const auto writer = repository
                          ? namespacefiles::SetupWriter::forRepository(*home, path.parent_path())
                          : namespacefiles::SetupWriter::forUser(*home);
  return writer.recorded(path);
}

} // namespace

std::optional<bool> recordedContainerAdded(const fs::path& path) {
  const auto file = recordedFileOf(path);
  if (!file)
    return std::nullopt;
  if (file->created)
    return true;
  for (const auto& e : file->entries) {
    if (e.kind == "json" || e.kind == "goose" || e.kind == "continue")
      return e.containerAdded;
  }
  return false;
}

bool recordedAsCreated(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec)))
    return false;
  const auto file = recordedFileOf(path);
  return file && file->created;
}

OtherRecords otherSetupRecords(const fs::path& home, const fs::path& exceptRecord) {
  OtherRecords out;
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(workspacecfg::RootPath(home), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path record = it->path() / "setup_record.json";
    if (record == exceptRecord)
      continue;
    auto loaded = namespacefiles::loadSetupRecord(record);
    if (!loaded || !*loaded)
      continue;
    std::error_code st;
    if (!fs::is_directory((*loaded)->base, st))
      out.gone.push_back((*loaded)->base);
    else
      found.emplace_back((*loaded)->base, record);
  }
  std::sort(found.begin(), found.end());
  std::sort(out.gone.begin(), out.gone.end());
  for (auto& [root, record] : found) {
    out.roots.push_back(root);
    out.records.push_back(record);
  }
  return out;
}

namespace {

fs::path topOf(const fs::path& dir) {
  const auto top = namespacefiles::workTreeTop(dir);
  return top ? *top : dir;
}

} // namespace

base::Result<int> removeRecognisedGitignoreLines(const fs::path& dir,
                                                 const std::set<std::string>& others) {
  const fs::path gitignore = topOf(dir) / ".gitignore";
  std::error_code ec;
  if (fs::symlink_status(gitignore, ec).type() != fs::file_type::regular)
    return 0;
  auto text = base::readRegularFile(gitignore, base::kMaxRewrittenFileSize);
  if (!text)
    return 0;
  const auto committed = committedLines(gitignore);
  std::vector<std::string> kept;
  int removed = 0;
  for (auto& line : base::split(*text, "\n")) {
    const std::string t = base::trimSpace(line);
    if (!t.empty() && namespacefiles::isOwnSetupGitignoreLine(t) && !committed.contains(t) &&
        !others.contains(t) && !keptLineHides(topOf(dir), t)) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(line));
  }
  if (removed == 0)
    return 0;
  std::string result = base::join(kept, "\n");
  // The line break set-up put after a committed last line goes with its lines.
  if (auto held = namespacefiles::committedContent(
          gitignore, namespacefiles::commandTrackedFiles(gitignore.parent_path()));
      held && !held->empty() && !held->ends_with('\n') && result.starts_with(*held) &&
      (result.size() == held->size() + 1 || result.substr(held->size()) == "\r\n"))
    result = *held;
  // An untracked .gitignore that held set-up's lines alone was set-up's: it goes.
  if (base::trimSpace(result).empty() && !namespacefiles::isTrackedForCommand(gitignore)) {
    fs::remove(gitignore, ec);
    if (ec)
      return base::fail(base::pathError("remove", gitignore, ec.value()));
    return removed;
  }
  TRY(base::writeFile(gitignore, result, 0644));
  return removed;
}

std::vector<RecognisedPart> recognisedSetupParts(const fs::path& folder) {
  const fs::path top = topOf(folder);
  const auto* tracked = namespacefiles::commandTrackedFiles(top);
  std::vector<RecognisedPart> parts;
  auto rel = [&](const fs::path& p) { return p.lexically_relative(top).generic_string(); };
  using Held = std::function<bool(const std::string& text, const std::string& committed)>;
  // A file whose content the commit holds is the team's, whatever it says; so is set-up's part
  // of a tracked file the user changed elsewhere, where it reads as committed (`held`).
  auto committed = [&](const fs::path& p, const std::string& text, const Held& held) {
    const auto c = namespacefiles::committedContent(p, tracked);
    return c && (*c == text || (held && held(text, *c)));
  };
  auto check = [&](const fs::path& p, const std::function<bool(const std::string&)>& ours,
                   std::optional<RecordedEntry> entry, std::string role,
                   const Held& held = nullptr) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular)
      return;
    auto text = base::readRegularFile(p, base::kMaxRewrittenFileSize);
    if (text && ours(*text) && !committed(p, *text, held))
      parts.push_back({rel(p), std::move(entry), std::move(role)});
  };
  for (const auto& target : namespacefiles::materializationTargets()) {
    const bool instructions = target.Path == "AGENTS.md" || target.Path == "CLAUDE.md";
    check(
        folder / fs::path(target.Path),
        [](const std::string& t) {
          return namespacefiles::HasRulesBlock(t) || namespacefiles::HasBootstrapBlock(t) ||
                 base::contains(t, namespacefiles::kPersonaStart);
        },
        RecordedEntry{"blocks"}, instructions ? "init" : "rules",
        [](const std::string& t, const std::string& c) {
          return namespacefiles::KeepCommittedBlocks(t, c) == t;
        });
  }
  check(
      folder / "QUORVEL.md",
      [](const std::string& t) { return namespacefiles::isGeneratedQuorvelMD(t); }, std::nullopt,
      "init");
  // Every project file an install writes an entry into, where the entry is of set-up's shape.
  for (const auto& agent : projectMCPAgents(folder)) {
    const std::string& key = agent.ConfigType;
    const fs::path path = agent.ConfigPath;
    if (key == "kimi")
      continue;
    std::optional<RecordedEntry> entry;
    if (key == "rivez") {
      entry = RecordedEntry{"toml"};
    } else if (key == "continue") {
      entry = RecordedEntry{"continue"};
    } else {
      entry = RecordedEntry{"json", agentServerContainer(key), "quorvel"};
      // A container that holds nothing but the entry came with it.
      if (auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize)) {
        if (auto doc = parseAgentJSON(*text, agentJSONDialect(agent.ConfigPath))) {
          const Json* at = &*doc;
          for (const auto& k : entry->container)
            at = at ? base::jsondoc::objectMember(*at, k) : nullptr;
          entry->containerAdded = at && at->size() == 1;
        }
      }
    }
    const auto container = agentServerContainer(key);
    check(
        path, [&](const std::string&) { return holdsSetupEntry(agent.ConfigPath, key); }, entry,
        "mcp",
        [&](const std::string& t, const std::string& c) {
          auto kept = keepCommittedJSONMember(t, c, container, "quorvel",
                                              agentJSONDialect(agent.ConfigPath));
          return kept && *kept == t;
        });
  }
  // The name set-up lists in the Claude project's local settings (a list of that name alone came
  // with it).
  {
    const fs::path local = folder / ".claude/settings.local.json";
    auto names = [](const std::string& t) -> std::optional<Json> {
      auto doc = parseAgentJSON(t, JSONDialect::Strict);
      auto it = doc ? doc->find("enabledMcpjsonServers") : Json::iterator();
      if (!doc || it == doc->end() || !it->is_array())
        return std::nullopt;
      return *it;
    };
    RecordedEntry listed{"list", {"enabledMcpjsonServers"}, "quorvel"};
    if (auto text = base::readRegularFile(local, base::kMaxRewrittenFileSize)) {
      const auto list = names(*text);
      listed.containerAdded = list && list->size() == 1;
    }
    check(
        local,
        [&names](const std::string& t) {
          const auto list = names(t);
          return list && std::find(list->begin(), list->end(), Json("quorvel")) != list->end();
        },
        listed, "mcp");
  }
  // The Claude prompt hook: its script, and its entry in the settings files.
  check(
      folder / fs::path(std::string(kClaudeHookScript)),
      [](const std::string& t) { return isKnownGeneratedHookScaffold(kClaudeHookScript, t); },
      std::nullopt, "skill");
  for (const char* name : {".claude/settings.json", ".claude/settings.local.json"}) {
    check(
        folder / name,
        [](const std::string& t) {
          return base::contains(t, "require-quorvel-context.sh user-prompt-submit");
        },
        RecordedEntry{"hook"}, "skill");
  }
  return parts;
}

std::vector<std::string> leftoverSetupContent(const fs::path& folder,
                                              const std::set<std::string>& userLines,
                                              bool linesAreUsers) {
  const fs::path top = topOf(folder);
  std::vector<std::string> left;
  for (auto& part : recognisedSetupParts(folder)) {
    if (std::find(left.begin(), left.end(), part.rel) == left.end())
      left.push_back(std::move(part.rel));
  }
  const fs::path gitignore = top / ".gitignore";
  std::error_code ec;
  if (!linesAreUsers && fs::symlink_status(gitignore, ec).type() == fs::file_type::regular) {
    if (auto text = base::readRegularFile(gitignore, base::kMaxRewrittenFileSize)) {
      const auto committedSet = committedLines(gitignore);
      for (const auto& l : base::split(*text, "\n")) {
        const std::string t = base::trimSpace(l);
        if (!t.empty() && namespacefiles::isOwnSetupGitignoreLine(t) && !committedSet.contains(t) &&
            !userLines.contains(t) && !keptLineHides(top, t)) {
          left.push_back(".gitignore");
          break;
        }
      }
    }
  }
  return left;
}

std::vector<RecognisedPart> unrecordedSetupParts(const fs::path& home, const fs::path& folder) {
  const fs::path top = topOf(folder);
  std::optional<SetupRecord> record;
  if (auto loaded = namespacefiles::loadSetupRecord(namespacefiles::setupRecordPath(home, top));
      loaded && *loaded)
    record = std::move(**loaded);
  std::vector<RecognisedPart> found;
  for (auto& part : recognisedSetupParts(folder)) {
    if (!(record && record->find(part.rel)))
      found.push_back(std::move(part));
  }
  // Skill files quorvel generated, as it generated them.
  const auto* tracked = namespacefiles::commandTrackedFiles(top);
  std::map<fs::path, std::string> generated;
  for (const auto& t : allCommandTargets()) {
    for (auto& f : buildTargetScaffolds(t)) {
      if (f.path.ends_with("/SKILL.md"))
        generated[(folder / fs::path(f.path)).lexically_normal()] = std::move(f.content);
    }
  }
  for (const auto& [path, content] : generated) {
    const std::string rel = path.lexically_relative(top).generic_string();
    if ((record && record->find(rel)) || (tracked && tracked->tracks(path)))
      continue;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular)
      continue;
    auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize);
    if (text && *text == content)
      found.push_back({rel, std::nullopt, "skill"});
  }
  return found;
}

std::vector<std::string> unrecordedSetupContent(const fs::path& home, const fs::path& folder) {
  std::vector<std::string> found;
  for (auto& part : unrecordedSetupParts(home, folder))
    found.push_back(std::move(part.rel));
  return found;
}

base::Result<size_t> adoptEarlierSetup(const fs::path& home, const fs::path& folder,
                                       const std::set<std::string>& otherLines) {
  auto writer = namespacefiles::SetupWriter::forRepository(home, folder);
  const auto parts = unrecordedSetupParts(home, folder);
  if (parts.empty() || !writer.recording())
    return size_t{0};
  for (const auto& part : parts)
    TRY(writer.adopt(writer.base() / fs::path(part.rel), part.role, part.entry));
  // Set-up's lines the commit does not hold are the earlier set-up's too.
  const fs::path gitignore = writer.base() / ".gitignore";
  std::error_code ec;
  if (fs::symlink_status(gitignore, ec).type() == fs::file_type::regular) {
    if (auto text = base::readRegularFile(gitignore, base::kMaxRewrittenFileSize)) {
      const auto committed = committedLines(gitignore);
      std::vector<std::string> lines;
      for (const auto& l : base::split(*text, "\n")) {
        const std::string t = base::trimSpace(l);
        if (!t.empty() && namespacefiles::isOwnSetupGitignoreLine(t) && !committed.contains(t) &&
            !otherLines.contains(t))
          lines.push_back(t);
      }
      TRY(writer.adoptGitignoreLines(lines));
    }
  }
  return parts.size();
}

} // namespace cliapp
