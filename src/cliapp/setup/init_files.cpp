/*
 * Sets up a repository for quorvel: it creates or refreshes the bootstrap block in AGENTS.md and
 * CLAUDE.md, works out which .gitignore lines the generated files need, and appends them. It also
 * tells the user about their own files that those lines spare or that older lines hide. Every
 * write goes through a SetupWriter from repositoryWriter, and initWritePath guards each path
 * first. ensureGitignoreForInitGeneratedFiles drives the run. It finds the git root, snapshots the
 * setup record and builds the entries with initGeneratedGitignoreEntries. After the append and the
 * re-anchoring of earlier lines, it prints notes from generatedFilesWithUserText and
 * bareGeneratedFolderNotes.
 */
#include "cliapp/setup/init_files.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/skills/skills_files.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/quorvel_md.h"
#include "namespacefiles/rule_files.h"
#include "namespacefiles/setup_writer.h"
#include "project/types.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// A missing file reads as nullopt; other failures are errors (a pipe or a device standing in
// for the file among them: it is neither waited on nor replaced).
base::Result<std::optional<std::string>> readIfExists(const fs::path& path) {
  // The read is capped at kMaxRewrittenFileSize, so an oversized file is an error, not a truncated
  // text.
  return base::ifExists(base::readRegularFile(path, base::kMaxRewrittenFileSize));
}

// Refreshes the bootstrap block of an existing file; nothing when it is missing.
// `at` is where the file is read (a user's link followed), `path` where it stands.
base::Result<void> refreshBootstrap(namespacefiles::SetupWriter& writer, const fs::path& at,
                                    const fs::path& path, const std::string& name,
                                    std::ostream& out) {
  // The text is read at `at`, which may be a link's target, but the write below goes to `path`, so
  // the writer is the one that decides how a link is treated.
  TRY_ASSIGN_WRAP(auto text, "failed to check " + name, readIfExists(at));
  if (!text)
    return {};
  // InjectBootstrapBlock returns the input unchanged when the block is already current, so
  // comparing it with the original text detects that there is nothing to do.
  const std::string updated = namespacefiles::InjectBootstrapBlock(*text);
  // A committed block that is already current is the team's: it stays byte for byte.
  if (updated == *text || (namespacefiles::HasCurrentBootstrapBlock(*text) &&
                           namespacefiles::isTrackedForCommand(path))) {
    out << "  " << name << " already has Quorvel bootstrap\n";
    return {};
  }
  // The write is recorded under the "blocks" kind with mode 0644, as an edit of blocks inside a
  // file rather than a whole file the program created.
  namespacefiles::SetupWrite what{updated, 0644, namespacefiles::RecordedEntry{"blocks"}};
  TRY_WRAP("failed to update " + name, writer.write(path, what, &out));
  out << "✓ Updated " << name << " with Quorvel bootstrap\n";
  return {};
}

} // namespace

// The guard is rooted at the git root from resolveGitignoreRoot. When it says to leave the path
// alone, the warning is printed (only if `out` is given) and nullopt tells callers to skip the
// file; otherwise the path to read from is returned.
base::Result<std::optional<fs::path>> initWritePath(const fs::path& dir, std::string_view name,
                                                    std::ostream* out) {
  TRY_ASSIGN(const auto guarded, namespacefiles::guardRepositoryWrite(resolveGitignoreRoot(dir),
                                                                      dir / std::string(name)));
  if (guarded.leave) {
    if (out)
      *out << namespacefiles::linkLeftUnchangedWarning(name);
    return std::nullopt;
  }
  return guarded.at;
}

// The list is deduplicated and keeps first-seen order. Agent config paths are made absolute
// against "/" and then turned back into relative paths, so "/x/mcp.json" becomes "x/mcp.json", a
// path inside the repository.
std::vector<std::string> generatedRepositoryFiles() {
  std::vector<std::string> files;
  auto add = [&files](std::string f) {
    if (std::find(files.begin(), files.end(), f) == files.end())
      files.push_back(std::move(f));
  };
  for (const auto& target : namespacefiles::materializationTargets())
    add(target.Path);
  for (const auto& row : projectLevelAgents(fs::path("/")))
    add(fs::path(row.ConfigPath).lexically_relative("/").generic_string());
  add(".claude/settings.local.json");
  add("QUORVEL.md");
  for (const auto& file : qodoAgentFiles())
    add(file);
  return files;
}

// `prefix` is the set-up folder relative to the .gitignore folder. `tracked` and `disk` may be
// null; with no `disk`, only the files in `always` count as written. `spared` collects the user's
// files that got no line, except files git tracks.
std::vector<std::string> initGeneratedGitignoreEntries(std::string_view prefix,
                                                       const namespacefiles::TrackedFiles* tracked,
                                                       const namespacefiles::UserFilesOnDisk* disk,
                                                       std::vector<std::string>* spared) {
  std::vector<std::string> entries;
  auto add = [&entries](std::string e) {
    if (!e.empty() && std::find(entries.begin(), entries.end(), e) == entries.end())
      entries.push_back(std::move(e));
  };
  // A file of the user's where set-up generates one gets no line: it stays visible, and is told.
  auto lineFor = [&](const std::string& file) {
    std::string line = namespacefiles::gitignoreLineFor(prefix, file, tracked, disk);
    // An empty line means gitignoreLineFor left the file unhidden; a tracked file is not reported,
    // since git shows it whatever the .gitignore says.
    if (line.empty() && spared && !(tracked && tracked->tracks(std::string(prefix) + file)))
      spared->push_back(std::string(prefix) + file);
    return line;
  };
  // Only the files a step writes get a line, each its own: the rule files every session writes
  // and QUORVEL.md now; an agent's MCP file, the Claude project settings and Qodo's files where
  // they stand (a later step's writer adds the line of the file it creates). A name no step
  // wrote here (mcp.json without Qodo, .kimirc without Kimi) gets none.
  std::set<std::string> always = {"QUORVEL.md"};
  // Rule files with CreateIfMissing are written on every run, so their lines are added even before
  // the files exist on disk.
  for (const auto& target : namespacefiles::materializationTargets()) {
    if (target.CreateIfMissing)
      always.insert(target.Path);
  }
  // Any other file counts as written only if the record lists it or something stands at its path.
  // symlink_status is used so that a dangling link still counts.
  auto written = [&](const std::string& file) {
    if (always.contains(file))
      return true;
    if (!disk)
      return false;
    const std::string rel = std::string(prefix) + file;
    std::error_code ec;
    return (disk->record && disk->record->find(rel)) ||
           fs::symlink_status(disk->top / rel, ec).type() != fs::file_type::not_found;
  };
  const auto generated = generatedRepositoryFiles();
  // A file covered by several lines is offered more than once, but `add` drops the duplicates.
  for (const auto& line : namespacefiles::generatedFolderAndNameLines()) {
    for (const auto& file : generated) {
      if (namespacefiles::gitignoreLineCovers(line, file) && written(file))
        add(lineFor(file));
    }
    // Each Qodo file gets its own anchored entry. With no disk view, the entry is always added;
    // otherwise it is added only when it would hide none of the user's files, and a file that
    // would be hidden is reported as spared instead.
    if (line == "agent.toml") {
      for (const auto& file : qodoAgentFiles()) {
        if (!written(file))
          continue;
        if (!disk ||
            namespacefiles::userFilesHiddenBy(anchoredGitignoreEntry(prefix, file), "", *disk)
                .empty())
          add(anchoredGitignoreEntry(prefix, file));
        else if (spared)
          spared->push_back(std::string(prefix) + file);
      }
    }
  }
  return entries;
}

// The result is the folder of `dir` inside the .gitignore folder, with a trailing slash. For root
// /r and dir /r/a/b it is "a/b/"; when dir is the root itself, lexically_relative gives "." and
// the result is "".
std::string gitignorePrefix(const fs::path& gitignoreDir, const fs::path& dir) {
  const std::string rel =
      dir.lexically_normal().lexically_relative(gitignoreDir.lexically_normal()).generic_string();
  if (rel.empty() || rel == ".")
    return "";
  return rel.ends_with('/') ? rel : rel + "/";
}

namespace {

// Folder names that earlier versions ignored whole, and whether a file found below such a
// folder (`inFolder` being its path inside it) is one the program generated there.
struct BareFolder {
  // The .gitignore line exactly as an earlier version wrote it.
  std::string_view line;
  // The folder name, or the file name when fileName is set, matched against paths on disk.
  std::string_view name;
  // Decides whether a file found under the line is one the program generated, so that it is not
  // counted as the user's.
  bool (*generated)(const fs::path& file, const std::string& inFolder);
  bool fileName = false; // the line names files of that name, not a folder
};

// Only the path inside the folder matters: "agents/" plus inFolder must equal one of the Qodo
// agent files. The file's content is not read.
bool generatedQodoFile(const fs::path&, const std::string& inFolder) {
  for (const auto& f : qodoAgentFiles()) {
    if (f == "agents/" + inFolder)
      return true;
  }
  return false;
}

bool generatedSkillFile(const fs::path& file, const std::string&) {
  // A file that cannot be read within the 1 MiB cap, or is not a regular file, counts as not
  // generated and so as the user's.
  constexpr uintmax_t kMaxSkillFile = 1 << 20;
  if (file.filename() != "SKILL.md")
    return false;
  auto text = base::readRegularFile(file, kMaxSkillFile);
  return text && base::contains(*text, kGeneratedSkillMarker);
}

// An instruction file the program created: nothing but its blocks and its own header.
bool generatedInstructionFile(const fs::path& file, const std::string&) {
  constexpr uintmax_t kMaxInstructionFile = 1 << 20;
  auto text = base::readRegularFile(file, kMaxInstructionFile);
  if (!text)
    return false;
  // The rules, persona and bootstrap blocks are removed, the maintained-by line is upgraded, and
  // the text is trimmed; an empty remainder means the file holds only generated content.
  const std::string rest =
      base::trimSpace(namespacefiles::upgradeMaintainedByLine(namespacefiles::RemoveBootstrapBlock(
          namespacefiles::RemovePersonaBlock(namespacefiles::RemoveRulesBlock(*text)))));
  if (rest.empty())
    return true;
  // Otherwise the remainder may still equal the header that bootstrapFileContent writes for the
  // target with the same file name, with the rules block removed.
  for (const auto& target : namespacefiles::materializationTargets()) {
    if (target.Path != file.filename().string())
      continue;
    const std::string header = base::trimSpace(
        namespacefiles::RemoveRulesBlock(namespacefiles::bootstrapFileContent(target, "")));
    if (!header.empty() && rest == header)
      return true;
  }
  return false;
}

// A file below an agent's folder that the program generated: a skill with the marker, an
// instruction or rule file of nothing but its blocks, the hook script.
bool generatedAgentFile(const fs::path& file, const std::string& inFolder) {
  // A skill, then an instruction file, is tried before the hook; the hook must match the generated
  // script byte for byte.
  if (generatedSkillFile(file, inFolder) || generatedInstructionFile(file, inFolder))
    return true;
  constexpr uintmax_t kMaxHook = 1 << 20;
  auto text = base::readRegularFile(file, kMaxHook);
  return text && *text == buildClaudeRequireQuorvelContextHook();
}

// The first two entries are folder lines. The last three name a file anywhere in the tree and are
// judged by content alone.
constexpr BareFolder kBareFolders[] = {
    {"agents/", "agents", generatedQodoFile},
    {"skills/", "skills", generatedSkillFile},
    {"GEMINI.md", "GEMINI.md", generatedInstructionFile, true},
    {"CLAUDE.md", "CLAUDE.md", generatedInstructionFile, true},
    {"AGENTS.md", "AGENTS.md", generatedInstructionFile, true},
};

// Files the line hides under `top` (git's own folder and the folders that are never uploaded
// left out, and files git tracks, which no line hides) that the program did not generate.
size_t countHiddenUserFiles(const fs::path& top, std::string_view line, const BareFolder& folder,
                            const namespacefiles::SetupRecord* record,
                            const namespacefiles::TrackedFiles* tracked) {
  // As in git, a line is anchored when it starts with '/' or has a slash before its trailing one.
  // "agents/" is unanchored with body "agents"; "/skills/" and "a/b/" are anchored, with bodies
  // "skills" and "a/b".
  std::string body(line);
  const bool anchored =
      body.starts_with('/') ||
      body.substr(0, body.size() - (body.ends_with('/') ? 1 : 0)).find('/') != std::string::npos;
  if (body.starts_with('/'))
    body.erase(0, 1);
  if (body.ends_with('/'))
    body.pop_back();
  size_t count = 0;
  std::error_code ec;
  // An iteration error ends the walk quietly, and the count found so far is returned.
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(top);
    std::error_code typeError;
    const fs::file_type type = it->symlink_status(typeError).type();
    // symlink_status does not follow links, so only real folders are entered, and hard-excluded
    // ones are not descended into.
    if (type == fs::file_type::directory) {
      if (project::IsPathHardExcluded(rel.generic_string() + "/"))
        it.disable_recursion_pending();
      continue;
    }
    // Links and special files are never counted, only regular files.
    if (type != fs::file_type::regular)
      continue;
    const std::string relText = rel.generic_string();
    if (tracked && tracked->tracks(relText))
      continue;
    // Files the record lists as created or adopted belong to the program, so they are not counted.
    if (record) {
      const auto* file = record->find(relText);
      if (file && (file->created || file->adopted))
        continue;
    }
    // In file-name mode, every file with that name anywhere below `top` is judged, whatever folder
    // it sits in.
    if (folder.fileName) {
      if (rel.filename() == folder.name && !folder.generated(it->path(), ""))
        ++count;
      continue;
    }
    std::string inFolder;
    bool below = false;
    // An anchored line hides only the folder at `body` under the top. An unanchored one hides the
    // first path part equal to the name that has something below it. For example,
    // "x/agents/a/b.toml" gives inFolder "a/b.toml".
    if (anchored) {
      below = relText.starts_with(body + "/");
      if (below)
        inFolder = relText.substr(body.size() + 1);
    } else {
      for (auto part = rel.begin(); part != rel.end(); ++part) {
        if (below) {
          inFolder += (inFolder.empty() ? "" : "/") + part->string();
        } else if (*part == folder.name && std::next(part) != rel.end()) {
          below = true;
        }
      }
    }
    if (below && !folder.generated(it->path(), inFolder))
      ++count;
  }
  return count;
}

} // namespace

// The file is first judged as an agent file with an empty folder path, then as a generated
// QUORVEL.md. A read failure counts as not generated.
bool generatedAsItStands(const fs::path& file) {
  if (generatedAgentFile(file, ""))
    return true;
  auto text = base::readRegularFile(file, base::kMaxRewrittenFileSize);
  return text && namespacefiles::isGeneratedQuorvelMD(*text);
}

// A record entry marked created or adopted settles it as the program's file; otherwise the current
// content decides.
bool isUsersOwnFile(const fs::path& top, const std::string& rel,
                    const namespacefiles::SetupRecord* record) {
  if (record) {
    if (const auto* file = record->find(rel); file && (file->created || file->adopted))
      return false;
  }
  return !generatedAsItStands(top / fs::path(rel));
}

// Only files the record marks created are checked, whose path is a target's path or ends in "/"
// plus it. Links and unreadable files are skipped. A file is listed when its text, besides
// quorvel's blocks, is neither empty nor the agent's header.
std::vector<std::string> generatedFilesWithUserText(const fs::path& top,
                                                    const namespacefiles::SetupRecord* record) {
  std::vector<std::string> found;
  if (!record)
    return found;
  for (const auto& target : namespacefiles::materializationTargets()) {
    for (const auto& file : record->files) {
      if (!file.created || (file.path != target.Path && !file.path.ends_with("/" + target.Path)))
        continue;
      std::error_code ec;
      const fs::path path = top / fs::path(file.path);
      if (fs::symlink_status(path, ec).type() != fs::file_type::regular)
        continue;
      auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize);
      if (!text)
        continue;
      // Beside quorvel's blocks, nothing but the header quorvel writes for this agent.
      const std::string rest = base::trimSpace(
          namespacefiles::upgradeMaintainedByLine(namespacefiles::RemoveBootstrapBlock(
              namespacefiles::RemovePersonaBlock(namespacefiles::RemoveRulesBlock(*text)))));
      const std::string header = base::trimSpace(
          namespacefiles::RemoveRulesBlock(namespacefiles::bootstrapFileContent(target, "")));
      if (!rest.empty() && rest != header)
        found.push_back(file.path);
    }
  }
  return found;
}

// File names are escaped for the terminal, and the verbs and pronoun switch to the singular when
// there is exactly one file.
std::string generatedWithUserTextNote(const std::vector<std::string>& files) {
  std::vector<std::string> shown;
  for (const auto& f : files)
    shown.push_back(base::escapeTerminalControls(f));
  return fmt::format("{} {} generated by quorvel and now {} your own text, which git does not "
                     "see: a .gitignore line of quorvel's hides {}. To commit your text, take "
                     "the file's line out of .gitignore",
                     base::join(shown, ", "), files.size() == 1 ? "was" : "were",
                     files.size() == 1 ? "holds" : "hold", files.size() == 1 ? "it" : "them");
}

// The setup record is loaded from the home folder when there is one; with no home, or a failed or
// empty load, every line is judged without a record. Duplicate and blank lines are skipped through
// `seen`.
std::vector<std::string> bareGeneratedFolderNotes(const fs::path& gitignoreDir,
                                                  std::string_view gitignoreText) {
  std::optional<namespacefiles::SetupRecord> record;
  if (auto home = base::homeDir()) {
    if (auto loaded =
            namespacefiles::loadSetupRecord(namespacefiles::setupRecordPath(*home, gitignoreDir));
        loaded && *loaded)
      record = std::move(**loaded);
  }
  const auto* tracked = namespacefiles::commandTrackedFiles(gitignoreDir);
  std::vector<std::string> notes;
  std::set<std::string> seen;
  for (const auto& raw : base::split(gitignoreText, "\n")) {
    const std::string line = base::trimSpace(raw);
    if (line.empty() || !seen.insert(line).second)
      continue;
    const bool recorded = record && std::find(record->lines.begin(), record->lines.end(), line) !=
                                        record->lines.end();
    std::optional<BareFolder> folder;
    for (const auto& f : kBareFolders) {
      if (f.line == line)
        folder = f;
    }
    // The agents' folders, bare as earlier versions wrote them or as this one recorded them.
    std::string name = line;
    // The name keeps only the last part with the slashes stripped, so "/.claude/" becomes
    // ".claude", and it is checked against the generated folder lines as ".claude/".
    if (name.starts_with('/'))
      name.erase(0, 1);
    const bool folderLine = name.ends_with('/');
    if (folderLine)
      name.pop_back();
    if (const size_t slash = name.rfind('/'); slash != std::string::npos)
      name.erase(0, slash + 1);
    const auto& table = namespacefiles::generatedFolderAndNameLines();
    const bool agentFolder =
        folderLine && std::find(table.begin(), table.end(), name + "/") != table.end();
    // An agent folder line not listed in kBareFolders is checked only when this program recorded
    // it or it is the bare "name/" form. Its name is filled in below, and every file under it is
    // judged by generatedAgentFile.
    if (!folder && agentFolder && (recorded || line == name + "/"))
      folder = BareFolder{"", ".", generatedAgentFile, false};
    if (!folder)
      continue;
    BareFolder f = *folder;
    const std::string folderName = name;
    // The name is set from the line. `folderName` lives through the rest of this iteration, which
    // keeps the string_view valid while the count runs.
    f.name = folderName;
    const size_t hidden =
        countHiddenUserFiles(gitignoreDir, line, f, record ? &*record : nullptr, tracked);
    if (hidden == 0)
      continue;
    // A line the record lists is known to be quorvel's, so the message says so; otherwise it only
    // suggests that an earlier init may have written it.
    if (recorded)
      notes.push_back(fmt::format("Note: .gitignore line \"{}\" (written by an earlier quorvel "
                                  "init) hides {} file(s) that quorvel did not generate; remove "
                                  "the line to track them",
                                  line, hidden));
    else
      notes.push_back(fmt::format("Note: .gitignore line \"{}\" hides {} file(s) that quorvel did "
                                  "not generate; if an earlier quorvel init wrote it, remove the "
                                  "line to track them",
                                  line, hidden));
  }
  return notes;
}

// The project value goes into the ProjectUUID field, and the file is written with base::writeFile,
// not through the SetupWriter.
base::Result<void> createQuorvelMD(const fs::path& path, std::string_view project) {
  namespacefiles::QuorvelMDParams params;
  params.ProjectUUID = std::string(project);
  return base::writeFile(path, namespacefiles::RenderQuorvelMD(params), 0644);
}

// With no home folder, an empty path is passed as the writer's home.
namespacefiles::SetupWriter repositoryWriter(const fs::path& dir) {
  return namespacefiles::SetupWriter::forRepository(base::homeDir().value_or(fs::path()), dir);
}

// AGENTS.md is created with only the bootstrap block when missing, or refreshed when present.
// CLAUDE.md is only ever refreshed, never created, and a path the guard leaves alone is skipped.
base::Result<void> materializeInitBootstrapFiles(const fs::path& dir, std::ostream& out) {
  auto writer = repositoryWriter(dir);
  TRY_ASSIGN_WRAP(auto agents, "failed to check AGENTS.md", initWritePath(dir, "AGENTS.md", &out));
  if (agents) {
    TRY_ASSIGN_WRAP(auto existing, "failed to check AGENTS.md", readIfExists(*agents));
    if (!existing) {
      TRY_WRAP("failed to create AGENTS.md",
               writer.write(dir / "AGENTS.md",
                            namespacefiles::SetupWrite{namespacefiles::bootstrapBlockText()},
                            &out));
      out << "✓ Created AGENTS.md\n";
    } else {
      TRY(refreshBootstrap(writer, *agents, dir / "AGENTS.md", "AGENTS.md", out));
    }
  }
  TRY_ASSIGN_WRAP(auto claude, "failed to check CLAUDE.md", initWritePath(dir, "CLAUDE.md", &out));
  if (!claude)
    return {};
  return refreshBootstrap(writer, *claude, dir / "CLAUDE.md", "CLAUDE.md", out);
}

// Walks up from `dir` to the first folder holding a .git entry, whether a file, a folder or a
// link. "/" itself is never checked. With no .git found, `dir` is returned, so /r/a/b with .git in
// /r gives /r.
fs::path resolveGitignoreRoot(const fs::path& dir) {
  fs::path current = dir;
  for (;;) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(current / ".git", ec);
    if (!ec && fs::exists(st))
      return current;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current || parent == fs::path("/"))
      return dir;
    current = parent;
  }
}

base::Result<void> appendGitignoreEntries(const fs::path& dir,
                                          const std::vector<std::string>& wanted,
                                          std::ostream* out) {
  return repositoryWriter(dir).appendGitignoreLines(wanted, out);
}

base::Result<void> ensureGitignoreForInitGeneratedFiles(const fs::path& dir, std::ostream& out) {
  const fs::path root = resolveGitignoreRoot(dir);
  // The user's own files git sees now are never hidden by a line of set-up's.
  const namespacefiles::SetupRecord record = repositoryWriter(dir).record();
  const namespacefiles::UserFilesOnDisk disk{root, &record};
  std::vector<std::string> spared;
  TRY(appendGitignoreEntries(dir,
                             initGeneratedGitignoreEntries(gitignorePrefix(root, dir),
                                                           namespacefiles::commandTrackedFiles(dir),
                                                           &disk, &spared),
                             &out));
  // Lines an earlier version wrote for a name anywhere become lines for the files themselves.
  TRY(repositoryWriter(dir).anchorEarlierLines());
  // Spared files are named once here, in singular or plural, with control characters escaped.
  if (!spared.empty()) {
    std::vector<std::string> shown;
    for (const auto& f : spared)
      shown.push_back(base::escapeTerminalControls(f));
    const bool one = spared.size() == 1;
    out << "  Note: " << base::join(shown, ", ")
        << (one ? " is your own file (git does not track or ignore it, and quorvel did not write "
                  "it): no .gitignore line hides it, so git still shows it\n"
                : " are your own files (git does not track or ignore them, and quorvel did not "
                  "write them): no .gitignore line hides them, so git still shows them\n");
  }
  if (const auto edited = generatedFilesWithUserText(root, &record); !edited.empty())
    out << "  Note: " << generatedWithUserTextNote(edited) << "\n";
  // An old bare line stays (the user may want it), but what it hides is told.
  // Read as it was just written: through the user's own link, if .gitignore is one.
  if (auto text = base::readRegularFileFollowingLinks(root / ".gitignore")) {
    for (const auto& note : bareGeneratedFolderNotes(root, *text))
      out << "  " << note << "\n";
  }
  return {};
}

// fs::status follows links, so a dangling link reads as missing and gets a line. Any other stat
// error fails the step, and a name that exists gets no line. The lines are appended without
// output.
base::Result<void> ensureGitignoreForOptionalBootstrapFiles(const fs::path& dir) {
  std::vector<std::string> wanted;
  const std::string prefix = gitignorePrefix(resolveGitignoreRoot(dir), dir);
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    std::error_code ec;
    const fs::file_status st = fs::status(dir / name, ec);
    if (st.type() == fs::file_type::not_found) {
      // Anchored: the project's own AGENTS.md and CLAUDE.md in other folders stay visible.
      wanted.push_back(anchoredGitignoreEntry(prefix, name));
    } else if (ec) {
      return base::fail(base::pathError("stat", dir / name, ec.value()));
    }
  }
  if (wanted.empty())
    return {};
  return appendGitignoreEntries(dir, wanted, nullptr);
}

} // namespace cliapp
