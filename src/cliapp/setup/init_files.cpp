#include "cliapp/setup/init_files.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/skills/skills_files.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/quorvel_md.h"
#include "namespacefiles/rule_files.h"
#include "project/types.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// A missing file reads as nullopt; other failures are errors (a pipe or a device standing in
// for the file among them: it is neither waited on nor replaced).
base::Result<std::optional<std::string>> readIfExists(const fs::path& path) {
  auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize);
  if (text)
    return std::optional<std::string>(std::move(*text));
  if (base::is(text.error(), base::ErrNotExist()))
    return std::optional<std::string>();
  return base::fail(text.error());
}

// Refreshes the bootstrap block of an existing file; nothing when it is missing.
base::Result<void> refreshBootstrap(const fs::path& path, const std::string& name,
                                    std::ostream& out) {
  TRY_ASSIGN_WRAP(auto text, "failed to check " + name, readIfExists(path));
  if (!text)
    return {};
  const std::string updated = namespacefiles::InjectBootstrapBlock(*text);
  if (updated == *text) {
    out << "  " << name << " already has Quorvel bootstrap\n";
    return {};
  }
  TRY_WRAP("failed to update " + name, base::writeFile(path, updated, 0644));
  out << "✓ Updated " << name << " with Quorvel bootstrap\n";
  return {};
}

} // namespace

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

namespace {

// The lines for the generated files as earlier versions wrote them, unanchored: a folder name,
// a file name, or a path below the .gitignore's folder. GEMINI.md stands where its anchored
// line goes; the Qodo command files follow "agent.toml".
const std::vector<std::string>& generatedFolderAndNameLines() {
  static const std::vector<std::string> lines = {
      ".agents/",        ".augment/",        ".claude/",    ".cline/",
      ".clinerules/",    ".rivez/",          ".continue/",  ".cursor/",
      ".devin/",         ".factory/",        ".gemini/",    ".github/copilot-instructions.md",
      ".github/skills/", ".goose/",          ".goosehints", ".kimi/",
      ".kimirc",         ".kiro/",           ".mcp.json",   ".opencode/",
      ".roo/",           ".vscode/mcp.json", ".windsurf/",  "QUORVEL.md",
      "GEMINI.md",       "agent.toml",
  };
  return lines;
}

// Whether a generated file (relative to the folder init ran in) falls under the line.
bool lineCovers(std::string_view line, std::string_view file) {
  if (line.ends_with('/'))
    return file.starts_with(line);
  return file == line;
}

// Whether the team tracks something the line would hide: a file below the folder it names, or
// a file of the name it gives, anywhere its pattern reaches.
bool lineHidesTrackedFiles(std::string_view line, std::string_view prefix,
                           const namespacefiles::TrackedFiles& tracked) {
  std::string_view body = line;
  const bool folder = body.ends_with('/');
  if (folder)
    body.remove_suffix(1);
  // A pattern with a slash inside is anchored at the .gitignore's folder.
  if (body.find('/') != std::string_view::npos) {
    const std::string at = std::string(prefix) + std::string(body);
    return folder ? tracked.tracksBelow(at) : tracked.tracks(at);
  }
  return folder ? tracked.tracksBelowFolderNamed(body) : tracked.tracksFileNamed(body);
}

} // namespace

std::vector<std::string>
initGeneratedGitignoreEntries(std::string_view prefix,
                              const namespacefiles::TrackedFiles* tracked) {
  std::vector<std::string> entries;
  auto add = [&entries](std::string e) {
    if (std::find(entries.begin(), entries.end(), e) == entries.end())
      entries.push_back(std::move(e));
  };
  const auto generated = generatedRepositoryFiles();
  auto addLine = [&](const std::string& line) {
    if (!tracked || !lineHidesTrackedFiles(line, prefix, *tracked)) {
      add(line);
      return;
    }
    // One line per file the program writes there, none for the team's files around it.
    for (const auto& file : generated) {
      if (lineCovers(line, file) && !tracked->tracks(std::string(prefix) + file))
        add(anchoredGitignoreEntry(prefix, file));
    }
  };
  for (const auto& line : generatedFolderAndNameLines()) {
    // An instruction file a project keeps in many folders: only the one init wrote.
    if (line == "GEMINI.md")
      add(anchoredGitignoreEntry(prefix, line));
    else
      addLine(line);
  }
  for (const auto& file : qodoAgentFiles())
    add(anchoredGitignoreEntry(prefix, file));
  for (const char* line : {"mcp.json", "opencode.json", ".amp/"})
    addLine(line);
  return entries;
}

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
  std::string_view line;
  std::string_view name;
  bool (*generated)(const fs::path& file, const std::string& inFolder);
  bool fileName = false; // the line names files of that name, not a folder
};

bool generatedQodoFile(const fs::path&, const std::string& inFolder) {
  for (const auto& f : qodoAgentFiles()) {
    if (f == "agents/" + inFolder)
      return true;
  }
  return false;
}

bool generatedSkillFile(const fs::path& file, const std::string&) {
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
  const std::string rest =
      base::trimSpace(namespacefiles::upgradeMaintainedByLine(namespacefiles::RemoveBootstrapBlock(
          namespacefiles::RemovePersonaBlock(namespacefiles::RemoveRulesBlock(*text)))));
  if (rest.empty())
    return true;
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

constexpr BareFolder kBareFolders[] = {
    {"agents/", "agents", generatedQodoFile},
    {"skills/", "skills", generatedSkillFile},
    {"GEMINI.md", "GEMINI.md", generatedInstructionFile, true},
    {"CLAUDE.md", "CLAUDE.md", generatedInstructionFile, true},
    {"AGENTS.md", "AGENTS.md", generatedInstructionFile, true},
};

// Files below folders named `folder` anywhere under `top` (git's own folder and the folders
// that are never uploaded left out) that the program did not generate.
size_t countHiddenUserFiles(const fs::path& top, const BareFolder& folder) {
  size_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(top);
    std::error_code typeError;
    const fs::file_type type = it->symlink_status(typeError).type();
    if (type == fs::file_type::directory) {
      if (project::IsPathHardExcluded(rel.generic_string() + "/"))
        it.disable_recursion_pending();
      continue;
    }
    if (type != fs::file_type::regular)
      continue;
    if (folder.fileName) {
      if (rel.filename() == folder.name && !folder.generated(it->path(), ""))
        ++count;
      continue;
    }
    std::string inFolder;
    bool below = false;
    for (auto part = rel.begin(); part != rel.end(); ++part) {
      if (below) {
        inFolder += (inFolder.empty() ? "" : "/") + part->string();
      } else if (*part == folder.name && std::next(part) != rel.end()) {
        below = true;
      }
    }
    if (below && !folder.generated(it->path(), inFolder))
      ++count;
  }
  return count;
}

} // namespace

std::vector<std::string> bareGeneratedFolderNotes(const fs::path& gitignoreDir,
                                                  std::string_view gitignoreText) {
  std::vector<std::string> notes;
  for (const auto& folder : kBareFolders) {
    const auto lines = base::split(gitignoreText, "\n");
    if (std::none_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return base::trimSpace(l) == folder.line; }))
      continue;
    if (size_t hidden = countHiddenUserFiles(gitignoreDir, folder); hidden > 0)
      notes.push_back(fmt::format("Note: .gitignore line \"{}\" (written by an earlier quorvel "
                                  "init) hides {} file(s) that quorvel did not generate; remove "
                                  "the line to track them",
                                  folder.line, hidden));
  }
  return notes;
}

base::Result<void> createQuorvelMD(const fs::path& path, std::string_view project) {
  namespacefiles::QuorvelMDParams params;
  params.ProjectUUID = std::string(project);
  return base::writeFile(path, namespacefiles::RenderQuorvelMD(params), 0644);
}

base::Result<void> materializeInitBootstrapFiles(const fs::path& dir, std::ostream& out) {
  TRY_ASSIGN_WRAP(auto agents, "failed to check AGENTS.md", initWritePath(dir, "AGENTS.md", &out));
  if (agents) {
    TRY_ASSIGN_WRAP(auto existing, "failed to check AGENTS.md", readIfExists(*agents));
    if (!existing) {
      TRY_WRAP("failed to create AGENTS.md",
               base::writeFile(*agents, namespacefiles::bootstrapBlockText(), 0644));
      out << "✓ Created AGENTS.md\n";
    } else {
      TRY(refreshBootstrap(*agents, "AGENTS.md", out));
    }
  }
  TRY_ASSIGN_WRAP(auto claude, "failed to check CLAUDE.md", initWritePath(dir, "CLAUDE.md", &out));
  if (!claude)
    return {};
  return refreshBootstrap(*claude, "CLAUDE.md", out);
}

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
  TRY_ASSIGN(const auto at, initWritePath(resolveGitignoreRoot(dir), ".gitignore", out));
  if (!at)
    return {};
  const fs::path& path = *at;
  TRY_ASSIGN(auto existing, readIfExists(path));
  const std::string text = existing.value_or("");
  std::set<std::string> present;
  for (const auto& line : base::split(text, "\n")) {
    std::string t = base::trimSpace(line);
    if (!t.empty())
      present.insert(std::move(t));
  }
  std::string added;
  for (const auto& entry : wanted) {
    if (present.insert(entry).second)
      added += entry + "\n";
  }
  if (added.empty())
    return {};
  std::string updated = text;
  if (!updated.empty() && updated.back() != '\n')
    updated += '\n';
  return base::writeFile(path, updated + added, 0644);
}

base::Result<void> ensureGitignoreForInitGeneratedFiles(const fs::path& dir, std::ostream& out) {
  const fs::path root = resolveGitignoreRoot(dir);
  TRY(appendGitignoreEntries(
      dir,
      initGeneratedGitignoreEntries(gitignorePrefix(root, dir),
                                    namespacefiles::commandTrackedFiles(dir)),
      &out));
  // An old bare line stays (the user may want it), but what it hides is told.
  // Read as it was just written: through the user's own link, if .gitignore is one.
  if (auto text = base::readRegularFileFollowingLinks(root / ".gitignore")) {
    for (const auto& note : bareGeneratedFolderNotes(root, *text))
      out << "  " << note << "\n";
  }
  return {};
}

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
