#include "cliapp/removal/remove_commands.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "auth/config.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/account/auth_logout.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/agents/mcp_remove.h"
#include "cliapp/api_url.h"
#include "cliapp/commands.h"
#include "cliapp/removal/remove_files.h"
#include "cliapp/removal/rules_remove.h"
#include "cliapp/removal/setup_undo.h"
#include "cliapp/skills/skills_files.h"
#include "cliapp/skills/skills_targets.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/quorvel_md.h"
#include "namespacefiles/setup_writer.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

base::Result<fs::path> workingDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    return base::fail(
        base::wrap("failed to get working directory", base::Error(base::errnoText(ec.value()))));
  }
  return cwd;
}

fs::path joinRel(const fs::path& root, std::string_view rel) {
  return root / fs::path(std::string(rel));
}

// The generated skill files quorvel writes as they are, by their path under `root` (and in the
// Rivez home): a SKILL.md goes only while it reads byte for byte as one of them.
std::map<fs::path, std::string> generatedSkillTexts(const fs::path& root) {
  std::map<fs::path, std::string> texts;
  std::vector<std::string> targets = allCommandTargets();
  targets.emplace_back("skillmd");
  for (const auto& t : targets) {
    for (auto& f : buildTargetScaffolds(t)) {
      if (f.path.ends_with("/SKILL.md"))
        texts[joinRel(root, f.path).lexically_normal()] = std::move(f.content);
    }
  }
  if (auto home = resolveRivezHomeDir()) {
    for (auto& f : buildAgentSkillScaffolds((*home / "skills").generic_string()))
      texts[fs::path(f.path).lexically_normal()] = std::move(f.content);
  }
  return texts;
}

// The digests the repository's set-up record holds of the files it wrote whole.
std::map<fs::path, std::string> recordedDigests(const fs::path& root) {
  std::map<fs::path, std::string> digests;
  auto home = base::homeDir();
  if (!home)
    return digests;
  const auto writer = namespacefiles::SetupWriter::forRepository(*home, root);
  auto record = writer.load();
  if (!record || !*record)
    return digests;
  for (const auto& f : (*record)->files) {
    if (f.entries.empty() && !f.sha256.empty())
      digests[(writer.base() / fs::path(f.path)).lexically_normal()] = f.sha256;
  }
  return digests;
}

// The skills the service serves for the repository, as quorvel writes them, by their folder
// name: asked once per run, and only when a skill no record names is met.
struct ServedSkills {
  // Without an API key (the user logged out, or ~/.quorvel went) the service cannot be asked.
  bool askable = false;
  // nullopt when the service gave no answer.
  std::optional<std::map<std::string, std::string>> texts;
};

const ServedSkills& servedSkillTexts(const fs::path& root) {
  static std::mutex mu;
  static bool asked = false;
  static ServedSkills served;
  std::lock_guard lock(mu);
  if (asked)
    return served;
  asked = true;
  auto service = resolveServiceAddress();
  if (!service || !auth::GetAPIKey())
    return served;
  served.askable = true;
  auto defs = fetchResolvedSkillsForMaterialization(root.string(), service->url);
  if (!defs)
    return served;
  served.texts.emplace();
  for (const auto& def : *defs) {
    const auto n = normalizeMaterializedSkillDef(def);
    if (!n.Trigger.empty() && isAcceptableServiceTrigger(n.Trigger))
      served.texts->emplace(skillDirectoryName(n), buildSkillFileContent(n));
  }
  return served;
}

struct MarkedSweep {
  fs::path root;
  fs::path boundary;
  std::map<fs::path, std::string> generated;
  std::map<fs::path, std::string> digests;
  std::ostream* out = nullptr;
};

// One SKILL.md with the generated marker: gone (or back as committed) while it is byte for byte
// what quorvel generates; kept and named otherwise, the user's edit in it.
base::Result<int> removeMarkedSkill(const MarkedSweep& sweep, const fs::path& path,
                                    const std::string& text) {
  const auto it = sweep.generated.find(path.lexically_normal());
  const auto digest = sweep.digests.find(path.lexically_normal());
  bool generated = (it != sweep.generated.end() && it->second == text) ||
                   (digest != sweep.digests.end() && digest->second == base::sha256Hex(text));
  // A skill no record names that reads as quorvel writes it: one the service serves is its own.
  // When the service cannot be asked (no API key: a moved repository whose record went with
  // ~/.quorvel), the file is set-up's by its bytes alone, since writing again what it declares
  // gives it byte for byte; a skill the user edited fails that and is kept.
  const std::string dirName = path.parent_path().filename().string();
  const bool asWritten =
      !generated && digest == sweep.digests.end() && isSkillAsQuorvelWritesIt(text, dirName);
  if (asWritten) {
    const auto& served = servedSkillTexts(sweep.root);
    if (!served.askable) {
      generated = true;
    } else if (served.texts) {
      const auto s = served.texts->find(dirName);
      generated = s != served.texts->end() && s->second == text;
    }
  }
  auto keep = [&]() -> base::Result<int> {
    if (sweep.out) {
      std::string shown = path.lexically_relative(sweep.root).generic_string();
      if (shown.empty() || shown.starts_with(".."))
        shown = path.string();
      sayKept(*sweep.out, path, shown, asWritten ? kNoRecordNamesIt : kNotAsGenerated);
    }
    return 0;
  };
  // A generated skill the team committed stays as committed.
  if (auto committed = namespacefiles::committedContent(
          path, namespacefiles::commandTrackedFiles(path.parent_path()))) {
    if (*committed == text)
      return 0;
    if (!generated)
      return keep();
    TRY(base::writeFile(path, *committed, 0644));
    return 1;
  }
  if (!generated)
    return keep();
  TRY_ASSIGN(const bool r, removeFileIfExists(path, sweep.boundary));
  return r ? 1 : 0;
}

// Depth first, entries in lexical order; links are neither followed nor removed.
base::Result<int> removeMarkedIn(const fs::path& dir, const MarkedSweep& sweep) {
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (st.type() == fs::file_type::not_found)
    return 0;
  if (ec)
    return base::fail(base::pathError("lstat", dir, ec.value()));
  if (st.type() != fs::file_type::directory)
    return 0;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return 0;
    return base::fail(base::pathError("open", dir, ec.value()));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  int removed = 0;
  for (const auto& e : entries) {
    const auto type = e.symlink_status(ec).type();
    if (type == fs::file_type::not_found)
      continue;
    if (type == fs::file_type::directory) {
      TRY_ASSIGN(const int n, removeMarkedIn(e.path(), sweep));
      removed += n;
      continue;
    }
    if (type != fs::file_type::regular || e.path().filename() != "SKILL.md")
      continue;
    TRY_ASSIGN(std::optional<std::string> text, base::ifExists(base::readFile(e.path())));
    if (!text || !base::contains(*text, kGeneratedSkillMarker))
      continue;
    TRY_ASSIGN(const int n, removeMarkedSkill(sweep, e.path(), *text));
    removed += n;
  }
  return removed;
}

constexpr std::string_view kInUseNote =
    "Windows note: the running CLI binary could not be removed because it is in use.\n"
    "Close all terminals using Quorvel, then remove it manually:\n"
    "  Remove-Item {} -Force\n"
    "If you want to remove the remaining directory too, run:\n"
    "  Remove-Item {} -Recurse -Force";

} // namespace

std::vector<fs::path> skillScaffoldBaseDirs(const fs::path& root,
                                            const std::vector<std::string>& targets) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    const fs::path clean = p.lexically_normal();
    if (clean.empty() || clean == "." || std::find(out.begin(), out.end(), clean) != out.end())
      return;
    out.push_back(clean);
  };
  // The skillmd target's "skills" too: only files with the generated-skill marker go from it,
  // so a project's own skills/ stays.
  for (const auto& t : targets) {
    if (std::string_view dir = skillsDirOf(t); !dir.empty())
      add(joinRel(root, dir));
  }
  if (containsTarget(targets, "rivez")) {
    if (auto home = resolveRivezHomeDir())
      add(*home / "skills");
  }
  return out;
}

base::Result<int> removeGeneratedMarkedSkillScaffolds(const fs::path& root,
                                                      const std::vector<std::string>& targets,
                                                      std::ostream* out) {
  std::optional<fs::path> rivezSkills;
  if (auto home = resolveRivezHomeDir())
    rivezSkills = (*home / "skills").lexically_normal();
  MarkedSweep sweep{root, root, generatedSkillTexts(root), recordedDigests(root), out};
  int removed = 0;
  for (const auto& dir : skillScaffoldBaseDirs(root, targets)) {
    // Files of the Rivez home are pruned up to that home, repository files up to the root.
    sweep.boundary = rivezSkills && dir == *rivezSkills ? dir.parent_path() : root;
    TRY_ASSIGN(const int n, removeMarkedIn(dir, sweep));
    removed += n;
  }
  return removed;
}

base::Result<int> removeGeneratedHookArtifactsByTargets(const fs::path& root,
                                                        const std::vector<std::string>& targets) {
  if (!containsTarget(targets, "claude"))
    return 0;
  TRY_ASSIGN(const bool r, removeFileIfExists(root / ".claude" / "hooks" / ".state", root));
  return r ? 1 : 0;
}

base::Result<int> removeGeneratedLocalScaffoldsByTargets(const fs::path& root,
                                                         const std::vector<std::string>& targets,
                                                         std::ostream* out) {
  int removed = 0;
  for (const auto& t : targets) {
    for (const auto& f : buildTargetScaffolds(t)) {
      // Skill files are judged by the sweep below: byte for byte as generated, or kept.
      if (f.path.ends_with("/SKILL.md"))
        continue;
      TRY_ASSIGN(const bool r, removeGeneratedSkillFileIfExists(joinRel(root, f.path), root));
      removed += r ? 1 : 0;
    }
  }
  // The hook stands in the local settings where git tracks settings.json: it goes with the
  // script it runs.
  if (containsTarget(targets, "claude")) {
    TRY_ASSIGN(const bool local,
               removeGeneratedSkillFileIfExists(root / ".claude" / "settings.local.json", root));
    removed += local ? 1 : 0;
  }
  TRY_ASSIGN(const int marked, removeGeneratedMarkedSkillScaffolds(root, targets, out));
  TRY_ASSIGN(const int hooks, removeGeneratedHookArtifactsByTargets(root, targets));
  removed += marked + hooks;
  return removed;
}

base::Result<int> removeGeneratedLocalScaffolds(const fs::path& root, std::ostream* out) {
  return removeGeneratedLocalScaffoldsByTargets(root, allCommandTargets(), out);
}

base::Result<int> removeInstalledClientArtifacts(std::vector<std::string>* left) {
  int cleaned = 0;
  std::set<std::string> seen;
  for (const auto& agent : detectInstallAgents()) {
    const std::string path = base::trimSpace(agent.ConfigPath);
    if (path.empty() || !seen.insert(path).second)
      continue;
    // The row's file and the other files today's versions of the agent read.
    std::vector<std::string> files{path};
    for (auto& extra : agentExtraConfigPaths(agent.ConfigType, path))
      files.push_back(std::move(extra));
    bool mentions = false;
    for (const auto& f : files) {
      TRY_ASSIGN(const bool exists, fileExists(f));
      if (!exists)
        continue;
      TRY_ASSIGN(const std::string text, base::readRegularFileFollowingLinks(f));
      mentions = mentions || base::contains(base::toLower(text), "quorvel");
    }
    if (!mentions)
      continue;
    // User-level folders belong to the agents: nothing above the file is pruned.
    const fs::path boundary = fs::path(path).parent_path();
    auto changed = uninstallFromAgent(agent, boundary);
    if (!changed && left) {
      // Named among what is left behind; the other agents' files are still cleaned.
      std::cerr << "  Warning: " << base::escapeTerminalControls(changed.error().message()) << "\n";
      continue;
    }
    if (!changed) {
      return base::fail(
          base::wrap("failed to remove client MCP config from " + path, changed.error()));
    }
    // A file goes when the user-level record says mcp install created it; with no record
    // naming it, when what is left is an empty form set-up leaves.
    if (*changed) {
      ++cleaned;
      for (const auto& f : files) {
        if (!recordedContainerAdded(f))
          TRY(removeFileIfTriviallyEmpty(f, fs::path(f).parent_path()));
      }
    }
  }
  return cleaned;
}

base::Result<bool> removeGeneratedAgentsBootstrap(const fs::path& root) {
  const fs::path path = root / "AGENTS.md";
  TRY_ASSIGN(std::optional<std::string> text,
             base::ifExists(base::readRegularFileFollowingLinks(path)));
  if (!text)
    return false;
  if (!namespacefiles::HasBootstrapBlock(*text))
    return false;
  // A block the team committed stays.
  auto take = [](const std::string& t) { return namespacefiles::RemoveBootstrapBlock(t); };
  auto giveBack = [](const std::string& t, const std::string& committed) {
    return namespacefiles::KeepCommittedBlocks(t, committed);
  };
  if (auto kept = namespacefiles::committedTakeBack(
          path, *text, take, namespacefiles::commandTrackedFiles(root), giveBack)) {
    if (*kept == *text)
      return false;
    TRY(base::writeFile(path, *kept, 0644));
    return true;
  }
  const std::string rest = namespacefiles::RemoveBootstrapBlock(*text);
  if (!base::trimSpace(rest).empty()) {
    TRY(base::writeFile(path, rest, 0644));
    return true;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::fail(base::pathError("remove", path, ec.value()));
  return true;
}

base::Result<int> removeAllRepositoryArtifacts(const fs::path& root, std::ostream* out) {
  TRY_ASSIGN(int removed, removeGeneratedLocalScaffolds(root, out));
  // The managed blocks of the rule and instruction files, and files holding nothing else.
  // QUORVEL.md goes only as init writes it, and only where git does not track it.
  TRY_ASSIGN(const int rules, removeProjectRulesFiles(root, std::cerr));
  removed += rules;
  const fs::path quorvelMD = root / "QUORVEL.md";
  if (auto text = base::readRegularFile(quorvelMD, base::kMaxRewrittenFileSize);
      text && namespacefiles::isGeneratedQuorvelMD(*text) &&
      !namespacefiles::isTrackedForCommand(quorvelMD)) {
    TRY_ASSIGN(const bool gone, removeFileIfExists(quorvelMD, root));
    removed += gone ? 1 : 0;
  }
  TRY_ASSIGN(const bool kimirc, removeGeneratedSkillFileIfExists(root / ".kimirc", root));
  removed += kimirc ? 1 : 0;
  TRY_ASSIGN(const bool agents, removeGeneratedAgentsBootstrap(root));
  removed += agents ? 1 : 0;
  TRY_ASSIGN(const int project, removeProjectMCPFiles(root));
  TRY_ASSIGN(const int hooks, removeGeneratedHookArtifactsByTargets(root, {"claude"}));
  return removed + project + hooks;
}

base::Result<void> removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    return base::fail(base::pathError("unlinkat", path, ec.value()));
  return {};
}

bool isWindowsExecutableInUseError(const base::Error& err) {
  const std::string msg = base::toLower(err.message());
  return base::contains(msg, "access is denied") || base::contains(msg, "used by another process");
}

base::Result<std::string> removeQuorvelHomeDirExceptRunningBinary(const fs::path& dir,
                                                                  const RemoveTreeFn& removeFn) {
  const fs::path bin = dir / "bin";
  const fs::path exe = bin / "quorvel.exe";
  std::error_code ec;
  fs::remove(exe, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    const base::Error err = base::pathError("remove", exe, ec.value());
    if (!isWindowsExecutableInUseError(err))
      return base::fail(err);
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec)
    return base::fail(base::pathError("open", dir, ec.value()));
  for (const auto& e : entries) {
    if (e.filename() != "bin")
      TRY(removeFn(e));
  }
  if (fs::exists(fs::symlink_status(bin, ec))) {
    std::vector<fs::path> inBin;
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec))
      inBin.push_back(it->path());
    if (ec)
      return base::fail(base::pathError("open", bin, ec.value()));
    for (const auto& e : inBin) {
      if (!base::equalFold(e.filename().string(), "quorvel.exe"))
        TRY(removeFn(e));
    }
  }
  return fmt::format(kInUseNote, base::goQuote(exe.string()), base::goQuote(dir.string()));
}

base::Result<HomeRemoval> removeQuorvelHomeDir(const RemoveTreeFn& removeFn) {
  TRY_ASSIGN_WRAP(const fs::path home, "failed to get home directory", base::homeDir());
  if (base::trimSpace(home.string()).empty())
    return HomeRemoval{};
  const fs::path dir = base::accountDir(home);
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (st.type() == fs::file_type::not_found)
    return HomeRemoval{};
  if (ec)
    return base::fail(base::pathError("lstat", dir, ec.value()));
  auto removed = removeFn(dir);
  if (removed)
    return HomeRemoval{true, ""};
  if (!isWindowsExecutableInUseError(removed.error()))
    return std::unexpected(removed.error());
  TRY_ASSIGN(std::string note, removeQuorvelHomeDirExceptRunningBinary(dir, removeFn));
  return HomeRemoval{false, std::move(note)};
}

base::Result<void> runRemoveSkills(std::ostream& out) {
  TRY_ASSIGN(const fs::path cwd, workingDir());
  out << "Removing local Quorvel skills and workflow scaffolds...\n";
  int removed = 0;
  std::optional<UndoResult> undone;
  if (auto home = base::homeDir()) {
    TRY_ASSIGN(undone, undoRepositorySetup(*home, cwd, UndoPart::Skills, out));
  }
  if (undone) {
    // The record's files, and skill files that carry the generated marker.
    const fs::path root = undone->folder;
    TRY_ASSIGN(const int marked,
               removeGeneratedMarkedSkillScaffolds(root, allCommandTargets(), &out));
    removed = undone->files + marked;
  } else {
    TRY_ASSIGN(removed, removeGeneratedLocalScaffolds(cwd, &out));
  }
  out << "✓ Skill scaffold cleanup: " << removed << " item(s) removed\n";
  return {};
}

namespace {

// ~/.quorvel without what `keep` names (the set-up records of other repositories).
base::Result<void> removeQuorvelHomeKeeping(const fs::path& dir, const std::vector<fs::path>& keep,
                                            const RemoveTreeFn& removeFn) {
  auto kept = [&](const fs::path& p) {
    return std::any_of(keep.begin(), keep.end(),
                       [&](const fs::path& k) { return k == p || namespacefiles::isWithin(k, p); });
  };
  std::function<base::Result<void>(const fs::path&)> prune =
      [&](const fs::path& folder) -> base::Result<void> {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    if (ec)
      return base::fail(base::pathError("open", folder, ec.value()));
    for (const auto& e : entries) {
      if (std::find(keep.begin(), keep.end(), e) != keep.end())
        continue;
      if (kept(e) && fs::is_directory(fs::symlink_status(e, ec)))
        TRY(prune(e));
      else
        TRY(removeFn(e));
    }
    return {};
  };
  return prune(dir);
}

} // namespace

base::Result<void> runRemoveAll(std::ostream& out, const RemoveTreeFn& removeFn) {
  TRY_ASSIGN(const fs::path cwd, workingDir());
  out << "Removing all local Quorvel artifacts...\n";
  const auto home = base::homeDir();
  // The set-up of a repository whose folder moved is this folder's.
  if (const auto top = namespacefiles::workTreeTop(cwd); top && home) {
    TRY(namespacefiles::followMovedRepository(*home, *top, false));
  }
  // Said before the first file goes: a running session writes nothing behind the removal.
  std::optional<fs::path> state;
  bool markedBefore = false;
  if (home) {
    state = workspacecfg::Dir(*home, workspacecfg::ResolveRoot(cwd.string()));
    std::error_code ec;
    markedBefore = namespacefiles::rulesRemoved(*state);
    if (fs::is_directory(*state, ec))
      namespacefiles::markRulesRemoved(*state);
  }
  // The user-level record first: an entry of the user's that set-up replaced goes back where it
  // stood, comment included, before the agents' files are searched for what no record names. A
  // record that cannot be read holds up nothing else: the repository's part is taken back, and
  // the record is named at the end.
  int clients = 0;
  std::optional<base::Error> userDamaged;
  if (home) {
    auto user = undoUserSetup(*home, out);
    if (user)
      clients += *user;
    else
      userDamaged = user.error();
  }
  std::vector<std::string> clientLeft;
  TRY_ASSIGN(const int unrecorded, removeInstalledClientArtifacts(&clientLeft));
  clients += unrecorded;
  // The repository's record, from whatever folder of it the command runs in. Without one (or
  // with one that cannot be read), set-up's content is recognised by what it is.
  std::optional<UndoResult> undone;
  std::optional<base::Error> damaged;
  // Set-up's .gitignore lines that no record names are an earlier set-up's only beside other
  // content of it; without such content they are the user's own.
  bool earlier = false;
  std::set<std::string> otherLines;
  if (home) {
    earlier = !unrecordedSetupContent(*home, namespacefiles::setUpFolder(*home, cwd).value_or(cwd))
                   .empty();
    otherLines = linesOfOtherRecords(*home, namespacefiles::setupRecordPath(*home, cwd),
                                     namespacefiles::repositoryGitignore(cwd).string());
  }
  if (home) {
    auto r = undoRepositorySetup(*home, cwd, UndoPart::All, out, earlier);
    if (r)
      undone = std::move(*r);
    else
      damaged = r.error();
  }
  int repository = 0;
  std::optional<int> gitignoreLines;
  fs::path folder = cwd;
  if (undone && undone->namesFiles) {
    folder = undone->folder;
    TRY_ASSIGN(const int marked,
               removeGeneratedMarkedSkillScaffolds(folder, allCommandTargets(), &out));
    TRY_ASSIGN(const int rules, removeProjectRulesFiles(folder, std::cerr));
    repository = undone->files + marked + rules;
  } else {
    TRY_ASSIGN(repository, removeAllRepositoryArtifacts(cwd, &out));
  }
  if (undone)
    gitignoreLines = undone->lines;
  int recognisedLines = 0;
  if ((!gitignoreLines || damaged) && earlier) {
    TRY_ASSIGN(recognisedLines, removeRecognisedGitignoreLines(cwd, otherLines));
  }
  // Entries of set-up's a record does not name (one that went missing before the last init)
  // are recognised by what they launch, and go too; so does the Claude hook as generated.
  if (undone && undone->namesFiles && !leftoverSetupContent(folder, otherLines, !earlier).empty()) {
    TRY_ASSIGN(const int recognised, removeProjectMCPFiles(folder));
    repository += recognised;
    const fs::path script = folder / fs::path(std::string(kClaudeHookScript));
    if (auto text = base::readRegularFile(script, base::kMaxRewrittenFileSize);
        text && *text == buildClaudeRequireQuorvelContextHook()) {
      TRY_ASSIGN(const bool gone, removeGeneratedSkillFileIfExists(script, folder));
      repository += gone ? 1 : 0;
    }
    for (const char* settings : {"settings.json", "settings.local.json"}) {
      TRY_ASSIGN(const bool hook,
                 removeGeneratedSkillFileIfExists(folder / ".claude" / settings, folder));
      repository += hook ? 1 : 0;
    }
  }
  // What is still there of set-up's is named, and ~/.quorvel stays with it.
  // Without an earlier set-up's other content, lines of set-up's kind that stand are the user's.
  std::vector<std::string> left = leftoverSetupContent(folder, otherLines, !earlier);
  // The agents' own files that still hold the entry (one that could not be taken out as text).
  if (home) {
    for (const auto& agent : detectInstallAgents()) {
      std::vector<std::string> paths{agent.ConfigPath};
      for (auto& extra : agentExtraConfigPaths(agent.ConfigType, agent.ConfigPath))
        paths.push_back(std::move(extra));
      for (const auto& p : paths) {
        // A dotfiles repository's committed entry is that repository's; an entry of the user's
        // own by that name (a hosted server) is theirs.
        if (!holdsSetupEntry(p, agent.ConfigType) || namespacefiles::isTrackedForCommand(p))
          continue;
        const std::string rel = fs::path(p).lexically_relative(*home).generic_string();
        const std::string shown = rel.empty() || rel.starts_with("..") ? p : "~/" + rel;
        if (std::find(clientLeft.begin(), clientLeft.end(), shown) == clientLeft.end())
          clientLeft.push_back(shown);
      }
    }
    left.insert(left.end(), clientLeft.begin(), clientLeft.end());
  }
  // Other repositories' records stay: their own `remove all` needs them. One whose folder is
  // gone (a removed worktree) goes.
  OtherRecords others;
  if (home)
    others = otherSetupRecords(*home, namespacefiles::setupRecordPath(*home, cwd));
  HomeRemoval removedHome;
  const bool keepHome = damaged || userDamaged || !left.empty();
  // ~/.quorvel stays as it was: the mark that held sessions back goes with this run.
  if (keepHome && state && !markedBefore)
    namespacefiles::clearRulesRemoved(*state);
  if (!keepHome && others.roots.empty()) {
    TRY_ASSIGN(removedHome, removeQuorvelHomeDir(removeFn));
  } else if (!keepHome) {
    TRY(removeQuorvelHomeKeeping(base::accountDir(*home), others.records, removeFn));
  }
  out << "✓ Client cleanup: " << clients << " item(s) removed\n";
  out << "✓ Repository cleanup: " << repository << " item(s) removed\n";
  if (gitignoreLines)
    out << "✓ .gitignore: " << *gitignoreLines << " line(s) added by quorvel init removed\n";
  if (undone && undone->keptLines > 0)
    out << "  Kept " << undone->keptLines << " .gitignore line(s) the commit holds: the team's\n";
  // A file kept above stays hidden as it was.
  for (const auto& [line, file] : keptIgnoreLines())
    out << "  Kept .gitignore line \"" << base::escapeTerminalControls(line) << "\": it hides "
        << base::escapeTerminalControls(file) << ", kept above\n";
  if (recognisedLines > 0)
    out << "✓ .gitignore: " << recognisedLines
        << " line(s) of quorvel's generated files removed (no record named them)\n";
  else if (!gitignoreLines && !damaged)
    out << "  Note: no set-up record for this repository and no line of quorvel's in its "
           ".gitignore; .gitignore left as it is\n";
  for (const auto& gone : others.gone)
    out << "  Note: dropped the set-up record of " << base::escapeTerminalControls(gone)
        << ", which no longer exists\n";
  if (userDamaged) {
    const std::string reason = fmt::format(
        "{}; the agents' files it names were not taken back (the quorvel entries quorvel "
        "recognises were), and ~/.quorvel is kept. Check your agents' settings for what is left, "
        "then delete {} and run quorvel remove all again",
        userDamaged->message(), namespacefiles::userSetupRecordPath(*home).string());
    if (!damaged)
      return base::fail(reason);
    out << "✗ " << reason << "\n";
  }
  if (damaged) {
    return base::fail(fmt::format(
        "{}; the files and .gitignore lines it names were not taken back (those quorvel "
        "recognises were), and ~/.quorvel is kept. Check git status for what is left, take it "
        "out, then delete {} and run quorvel remove all again",
        damaged->message(), namespacefiles::setupRecordPath(*home, cwd).string()));
  }
  if (!left.empty()) {
    std::vector<std::string> shown;
    for (const auto& l : left)
      shown.push_back(base::escapeTerminalControls(l));
    out << "✗ Left behind: " << base::join(shown, ", ") << "\n";
    return base::fail(fmt::format(
        "remove all left quorvel's content in {} file(s); ~/.quorvel is kept. Take it out by "
        "hand (or git checkout the tracked ones), then run quorvel remove all again",
        left.size()));
  }
  if (!others.roots.empty()) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < others.roots.size() && i < 5; ++i)
      shown.push_back(base::escapeTerminalControls(others.roots[i]));
    out << fmt::format("✓ Removed ~/.quorvel except the set-up records of {} other repositories "
                       "(run quorvel remove all in each: {}{})\n",
                       others.roots.size(), base::join(shown, ", "),
                       others.roots.size() > 5 ? ", …" : "");
  } else if (removedHome.removed) {
    out << "✓ Removed ~/.quorvel\n";
  } else if (!removedHome.note.empty()) {
    out << removedHome.note << "\n";
  } else {
    out << "No ~/.quorvel directory found.\n";
  }
  return {};
}

void addRemoveCommands(Command& root) {
  auto& remove = root.addCommand("remove", "Remove local Quorvel artifacts");
  remove.setRun([](Command& cmd, const Args&) -> base::Result<void> {
    cmd.printHelp();
    return {};
  });
  remove.setChildren([](Command& group) {
    auto skills = [](Command& cmd, const Args&) { return runRemoveSkills(cmd.out()); };
    group.addCommand("skills", "Remove local Quorvel skills and workflow scaffolds").setRun(skills);
    group.addCommand("auth", "Remove saved local Quorvel authentication settings")
        .setRun([](Command& cmd, const Args& args) { return runRemoveAuth(cmd, args); });
    group.addCommand("all", "Remove local Quorvel artifacts and the user's ~/.quorvel directory")
        .setRun([](Command& cmd, const Args&) { return runRemoveAll(cmd.out()); });
    group.addCommand("generated", "Deprecated alias for removing Quorvel-generated skill scaffolds")
        .setRun(skills)
        .setHidden();
  });
}

} // namespace cliapp
