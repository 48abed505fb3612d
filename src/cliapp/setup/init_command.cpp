// init.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <ostream>
#include <set>
#include <system_error>

#include "auth/config.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/account/auth_login.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/agents/mcp_install.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/commands.h"
#include "cliapp/removal/rules_remove.h"
#include "cliapp/removal/setup_undo.h"
#include "cliapp/root_command.h"
#include "cliapp/setup/init_files.h"
#include "cliapp/setup/init_record.h"
#include "cliapp/setup/init_run.h"
#include "cliapp/setup/project_analysis.h"
#include "cliapp/setup/project_resolution.h"
#include "cliapp/setup/watch_keep.h"
#include "cliapp/setup/watch_settings.h"
#include "cliapp/skills/skills_files.h"
#include "cliapp/skills/skills_targets.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/quorvel_md.h"
#include "namespacefiles/rule_files.h"
#include "namespacefiles/setup_writer.h"
#include "platform/http_client.h"
#include "project/upload_rule.h"
#include "quorvel/file_sender.h"
#include "quorvel/knowledge_sync.h"
#include "userconfig/userconfig.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// The waits of init's requests that have no limit of their own elsewhere: the effective rules,
// and the upload of QUORVEL.md (one attempt; init goes on without it).
constexpr std::chrono::seconds kEffectiveRulesTimeout{30};
constexpr std::chrono::seconds kInitialUploadTimeout{60};

} // namespace

InitFlags initFlags;

std::string resolveDetectedSkillTargets() {
  std::vector<std::string> targets;
  auto add = [&targets](const std::string& t) {
    if (std::find(targets.begin(), targets.end(), t) == targets.end())
      targets.push_back(t);
  };
  for (const auto& agent : detectInstallAgents()) {
    if (agent.ConfigType == "claude-code") {
      add("claude");
      continue;
    }
    if (agent.ConfigType == "cursor" || agent.ConfigType == "windsurf" ||
        agent.ConfigType == "cline" || agent.ConfigType == "roo") {
      add(agent.ConfigType);
      continue;
    }
    const std::string name = base::toLower(agent.Name);
    for (const char* t : {"claude", "cursor", "gemini", "cline", "roo"}) {
      if (base::contains(name, t)) {
        add(t);
        break;
      }
    }
  }
  return targets.empty() ? "all" : base::join(targets, ",");
}

namespace {

// QUORVEL.md read like every file that leaves the machine: a link is not followed (a cloned
// repository's QUORVEL.md may point at the user's keys or /proc/self/environ), only a regular
// file of at most the upload limit is read. An unreadable file is a failure too: reporting the
// upload as done would be untrue.
base::Result<std::string> readQuorvelMDForUpload(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return base::fail("QUORVEL.md is a symbolic link; not uploaded");
    if (!S_ISREG(st.st_mode))
      return base::fail("QUORVEL.md is not a regular file; not uploaded");
    if (static_cast<uintmax_t>(st.st_size) > quorvel::kMaxUploadFileSize)
      return base::fail(fmt::format("QUORVEL.md is larger than {} bytes; not uploaded",
                                    quorvel::kMaxUploadFileSize));
  }
  // The read checks again on what it opened, should the file change in between.
  TRY_ASSIGN_WRAP(std::string content, "failed to read QUORVEL.md",
                  base::readRegularFile(path, quorvel::kMaxUploadFileSize));
  return content;
}

} // namespace

base::Result<void> runInitialSync(std::string_view apiURL, std::string_view apiKey,
                                  std::string_view projectUUID, std::string_view namespaceUUID,
                                  std::string_view repositoryUUID, const fs::path& dir) {
  TRY_ASSIGN(std::string content, readQuorvelMDForUpload(dir / "QUORVEL.md"));
  // Where git cannot tell what it ignores, nothing is sent, as for `sync`.
  project::UploadRule rule(dir);
  rule.judgeGitPaths({"QUORVEL.md"});
  if (const project::GitRepository* failed = rule.gitFailure())
    return base::fail(project::gitUnavailableError(*failed));
  quorvel::FileUpload upload;
  upload.url = std::string(apiURL) + std::string(quorvel::kKnowledgeSyncPath);
  upload.headers = {{"Content-Type", "application/json"}, {"X-API-Key", std::string(apiKey)}};
  upload.projectID = std::string(projectUUID);
  upload.namespaceID = std::string(namespaceUUID);
  upload.repositoryID = std::string(repositoryUUID);
  upload.layout.sortedKeys = true;
  upload.layout.sortedFileKeys = true;
  upload.timeout = kInitialUploadTimeout; // one attempt
  upload.judge = [](const platform::HttpResponse& resp) -> base::Result<void> {
    if (resp.status >= 400)
      return base::fail(fmt::format("sync failed: status {}", resp.status));
    return {};
  };
  TRY(quorvel::FileSender(std::move(upload))
          .sendBatch(base::Context::background(),
                     {quorvel::File{"QUORVEL.md", std::move(content)}}));
  return {};
}

base::Result<void>
persistInitUserScope(std::string_view root, std::string_view apiURL, std::string_view projectValue,
                     std::string_view namespaceValue, std::string_view projectUUID,
                     std::string_view namespaceUUID, std::string_view repositoryUUID) {
  TRY_ASSIGN(auto home, base::homeDir());
  userconfig::Config prefs;
  prefs.APIURL = base::trimSpace(apiURL);
  TRY(userconfig::SaveGlobalPreferences(home, prefs));
  workspacecfg::Scope scope;
  scope.Project = base::trimSpace(projectValue);
  scope.Namespace = base::trimSpace(namespaceValue);
  scope.ProjectUUID = base::trimSpace(projectUUID);
  scope.NamespaceUUID = base::trimSpace(namespaceUUID);
  scope.RepositoryUUID = base::trimSpace(repositoryUUID);
  return workspacecfg::SaveScope(home, root, scope);
}

std::string lookupProjectName(const OrganizationData* cache, std::string_view project) {
  if (!cache)
    return std::string(project);
  for (const auto& repo : cache->repositories) {
    if (repo.project_id != project && repo.project_slug != project)
      continue;
    if (!repo.project_name.empty())
      return repo.project_name;
    if (!repo.project_slug.empty())
      return repo.project_slug;
  }
  for (const auto& p : cache->projects) {
    if (p.id == project || p.slug == project)
      return p.name.empty() ? p.slug : p.name;
  }
  return std::string(project);
}

std::string lookupNamespaceName(const OrganizationData* cache, std::string_view project,
                                std::string_view namespaceValue) {
  if (!cache)
    return std::string(namespaceValue);
  for (const auto& repo : cache->repositories) {
    if ((repo.project_id == project || repo.project_slug == project) &&
        (repo.namespace_id == namespaceValue || repo.namespace_name == namespaceValue) &&
        !repo.namespace_name.empty())
      return repo.namespace_name;
  }
  for (const auto& p : cache->projects) {
    if (p.id != project && p.slug != project)
      continue;
    for (const auto& ns : p.namespaces) {
      if (ns.id == namespaceValue || ns.name == namespaceValue)
        return ns.name;
    }
  }
  return std::string(namespaceValue);
}

namespace {

base::Result<void> loginForInit(std::string_view apiURL, std::ostream& out) {
  TRY_WRAP("authentication failed", runAuthLogin(defaultAuthLoginOptions(apiURL), out));
  return {};
}

// What the steps of one init run share once they are known.
struct InitRun {
  std::string apiURL;
  std::string flagURL; // the address given with init's own --api-url; empty otherwise
  std::string apiKey;
  fs::path workDir;
  fs::path home;
  std::string root; // the workspace root of workDir
  InitResolution scope;
  bool watchWritten = false; // watch.yaml is the one this run wrote

  const OrganizationData* cache() const { return scope.cache ? &*scope.cache : nullptr; }
};

// The API key, after a browser login when there is none yet.
base::Result<std::string> authenticateForInit(std::string_view apiURL, std::ostream& out) {
  auto key = auth::GetAPIKey();
  if (!key) {
    out << "✗ Not authenticated. Starting authentication...\n\n";
    TRY(loginForInit(apiURL, out));
    TRY_ASSIGN_WRAP(key, "failed to get API key after authentication", auth::GetAPIKey());
    out << "✓ Authentication verified\n";
    return *key;
  }
  // A saved key is only found here; whether the service takes it shows with the first request.
  out << "✓ API key found\n";
  return *key;
}

base::Result<void> ensureInitUserConfig(std::string_view apiURL, std::ostream& out) {
  TRY_ASSIGN_WRAP(fs::path home, "failed to determine home directory", base::homeDir());
  TRY_ASSIGN_WRAP(bool wrote, "failed to create default user config",
                  userconfig::EnsureDefaultFile(home, initFlags.overwrite, std::string(apiURL)));
  if (wrote)
    out << (initFlags.overwrite ? "✓ Regenerated ~/.quorvel/config.yaml with default values\n"
                                : "✓ Created ~/.quorvel/config.yaml with default values\n");
  return {};
}

// The organization cache, loaded (after a login when there is none) and refreshed; a failed
// refresh goes on with the local snapshot.
base::Result<std::optional<OrganizationData>>
loadInitOrganizationCache(std::string_view apiURL, std::string_view apiKey, std::ostream& out) {
  auto loaded = loadOrganizationData();
  if (!loaded) {
    out << "✗ Organization data not found. Running auth login to refresh...\n\n";
    TRY(loginForInit(apiURL, out));
    TRY_ASSIGN_WRAP(loaded, "failed to load organization data", loadOrganizationData());
  }
  CacheRefresh refreshed = refreshOrganizationCache(apiURL, apiKey, std::move(*loaded));
  // A refused key would only fail every later step with less to say.
  if (refreshed.error) {
    if (auto status = base::findStatus(*refreshed.error); status && status->status() == 401)
      return base::fail(fmt::format("the service at {} refused the key (401); run quorvel auth "
                                    "login",
                                    base::trimSpace(apiURL)));
  }
  if (refreshed.error)
    out << "  Note: Failed to refresh organization cache, using local snapshot: "
        << refreshed.error->message() << "\n";
  return std::move(refreshed.cache);
}

base::Result<fs::path> initWorkingDirectory() {
  std::error_code cwdError;
  fs::path workDir = fs::current_path(cwdError);
  if (cwdError)
    return base::fail(
        fmt::format("failed to get working directory: {}", base::errnoText(cwdError.value())));
  return workDir;
}

// A scope.yaml that does not decode stops init before anything is asked or created; with
// --overwrite it is kept aside as scope.yaml.damaged and a new scope is written later.
base::Result<void> checkInitWorkspaceScope(const fs::path& workDir, std::ostream& out) {
  TRY_ASSIGN_WRAP(const fs::path home, "failed to determine home directory", base::homeDir());
  const std::string root = workspacecfg::ResolveRoot(workDir.string());
  auto scope = workspacecfg::LoadScope(home, root);
  if (scope || !base::is(scope.error(), workspacecfg::ErrDamagedScope()))
    return {};
  if (!initFlags.overwrite)
    return base::fail(scope.error());
  TRY_ASSIGN(const fs::path copy, workspacecfg::SetAsideDamagedScope(home, root));
  out << "  Note: Kept the damaged workspace scope as " << copy.string() << "\n";
  return {};
}

bool promptInputIsTerminal() {
  return promptInput == &std::cin && ::isatty(STDIN_FILENO) == 1;
}

// A folder outside every git work tree is set up only when the user says so (or passed
// --no-git): `quorvel init` run from the wrong terminal folder is the usual cause.
base::Result<void> confirmFolderOutsideGit(const fs::path& workDir, std::ostream& out) {
  if (initFlags.noGit)
    return {};
  const fs::path root = workspacecfg::ResolveRoot(workDir.string());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(root / ".git", ec)))
    return {};
  const std::string folder = base::escapeTerminalControls(workDir.string());
  const std::string refusal =
      folder + " is not in a git work tree; run quorvel init in your project's folder, or pass "
               "--no-git to set this folder up anyway";
  if (!promptInputIsTerminal())
    return base::fail(refusal);
  out << folder << " is not in a git work tree; set it up anyway? [y/N]: " << std::flush;
  TRY_ASSIGN(const bool yes, readYesNo(*promptInput));
  if (!yes)
    return base::fail(refusal);
  return {};
}

base::Result<InitResolution> resolveInitScope(Command& cmd, const InitRun& run,
                                              std::optional<OrganizationData> cache) {
  InitResolutionInput input;
  input.apiURL = run.apiURL;
  input.apiKey = run.apiKey;
  input.projectFlag = initFlags.project;
  input.namespaceFlag = initFlags.namespaceName;
  input.workDir = run.workDir;
  input.cache = std::move(cache);
  TRY_ASSIGN(InitResolution r, resolveInitProject(input, cmd.out(), cmd.err(), *promptInput));
  // Names and slugs come from the service, the cache or the folder's name.
  // Each is a slug or a name unless it is an identifier: the label says which.
  auto label = [](std::string_view value) { return isUUID(value) ? "ID: " : "slug: "; };
  cmd.out() << "✓ Project " << label(r.projectValue) << base::escapeTerminalControls(r.projectValue)
            << "\n";
  cmd.out() << "  Namespace " << label(r.namespaceValue)
            << base::escapeTerminalControls(r.namespaceValue) << "\n";
  return r;
}

// QUORVEL.md, the bootstrap blocks of AGENTS.md and CLAUDE.md, and the .gitignore entries, all
// through the repository's set-up writer.
base::Result<void> writeInitRepositoryFiles(const InitRun& run, std::ostream& out) {
  auto writer = repositoryWriter(run.workDir);
  // Whether an earlier set-up left content no record names: only then are set-up's lines that
  // stand in .gitignore uncommitted taken as its own.
  namespacefiles::noteEarlierSetup(writer.base(),
                                   !unrecordedSetupContent(run.home, run.workDir).empty());
  TRY(writer.recordFolder(run.workDir));
  // What an earlier set-up wrote (its record lost, or kept by the folder this one was copied
  // from) is set-up's: taken in before anything is judged, so no note calls it the user's.
  TRY(adoptEarlierSetup(
      run.home, run.workDir,
      linesOfOtherRecords(run.home, writer.recordPath(),
                          namespacefiles::repositoryGitignore(run.workDir).string())));
  // The user's own empty folders where quorvel writes stay when its files go again.
  {
    std::set<fs::path> folders;
    std::vector<std::string> files = generatedRepositoryFiles();
    for (const auto& target : allCommandTargets()) {
      for (auto& f : buildTargetScaffolds(target))
        files.push_back(std::move(f.path));
    }
    for (const auto& f : files) {
      for (fs::path p = fs::path(f).parent_path(); !p.empty(); p = p.parent_path())
        folders.insert(run.workDir / p);
    }
    TRY(writer.recordEmptyFolders({folders.begin(), folders.end()}));
  }
  // The lines first, so that the files below find them in place.
  TRY_WRAP("failed to update .gitignore for generated files",
           ensureGitignoreForInitGeneratedFiles(run.workDir, out));
  TRY_ASSIGN_WRAP(const auto quorvelMD, "failed to create QUORVEL.md",
                  initWritePath(run.workDir, "QUORVEL.md", &out));
  if (quorvelMD) {
    std::error_code statError;
    const fs::file_status st = fs::status(*quorvelMD, statError);
    namespacefiles::QuorvelMDParams params;
    params.ProjectUUID = run.scope.projectValue;
    const namespacefiles::SetupWrite what{namespacefiles::RenderQuorvelMD(params)};
    const fs::path path = run.workDir / "QUORVEL.md";
    const bool exists = !statError && fs::exists(st);
    if (exists && !writer.recorded(path)) {
      // An earlier set-up's file that no record names is taken into this one.
      if (auto text = base::readRegularFile(path, base::kMaxRewrittenFileSize);
          text && namespacefiles::isGeneratedQuorvelMD(*text))
        TRY(writer.adopt(path, "init"));
    }
    if (!exists) {
      TRY_WRAP("failed to create QUORVEL.md", writer.write(path, what, &out));
      out << "✓ Created QUORVEL.md\n";
    } else if (initFlags.overwrite &&
               writer.recorded(path).value_or(namespacefiles::RecordedFile{}).created) {
      TRY_WRAP("failed to create QUORVEL.md", writer.write(path, what, &out));
      out << "✓ Overwrote QUORVEL.md\n";
    } else if (initFlags.overwrite) {
      out << "⚠ QUORVEL.md kept: quorvel init did not write it\n";
    } else {
      out << "⚠ QUORVEL.md already exists (use --overwrite to replace)\n";
    }
  }
  TRY(materializeInitBootstrapFiles(run.workDir, out));
  TRY_WRAP("failed to update .gitignore for optional bootstrap files",
           ensureGitignoreForOptionalBootstrapFiles(run.workDir));
  return {};
}

ProjectAnalysis analyzeInitProject(const fs::path& workDir, std::ostream& out) {
  out << "\nAnalyzing project structure...\n";
  ProjectAnalysis analysis = analyzeProject(workDir);
  out << "  Language: " << analysis.Language << "\n";
  if (!analysis.Frameworks.empty())
    out << "  Frameworks: " << base::join(analysis.Frameworks, ", ") << "\n";
  if (!analysis.Modules.empty())
    out << "  Modules: " << analysis.Modules.size() << " detected\n";
  if (!analysis.Dependencies.empty())
    out << "  Dependencies: " << analysis.Dependencies.size() << " external\n";
  return analysis;
}

// The watch settings of the repository's other workspace (the main checkout of a worktree, a
// first checkout), when the user changed them there by hand and it belongs to the same project
// and namespace: this workspace takes them over rather than sending what the user excluded.
struct BorrowedWatch {
  std::string root;
  std::string text;
};
std::optional<BorrowedWatch>
borrowedWatchSettings(const InitRun& run, const std::optional<WatchSettingsConfig>& settings,
                      std::string_view prefix) {
  const auto sibling = siblingWorkspaceRoot(run.workDir);
  if (!sibling || *sibling == run.root)
    return std::nullopt;
  auto scope = workspacecfg::LoadScope(run.home, *sibling);
  if (!scope || base::trimSpace(scope->ProjectUUID) != run.scope.projectUUID ||
      base::trimSpace(scope->NamespaceUUID) != run.scope.namespaceUUID)
    return std::nullopt;
  const fs::path path = workspacecfg::WatchPath(run.home, *sibling);
  if (watchConfigIsGenerated(path, settings, prefix))
    return std::nullopt;
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text || !workspacecfg::parseWatchYAML(*text))
    return std::nullopt;
  return BorrowedWatch{*sibling, std::move(*text)};
}

// watch.yaml with the repository's settings from the service when it has some; the repository
// is looked up by its git remote when resolution left it open.
base::Result<void> writeInitWatchSettings(InitRun& run, const ProjectAnalysis& analysis,
                                          std::ostream& out) {
  InitResolution& r = run.scope;
  if (r.repositoryUUID.empty() && isUUID(r.projectUUID) && run.cache()) {
    auto repos = fetchRepositories(run.apiURL, run.apiKey, run.cache()->id, r.projectUUID, "");
    if (!repos)
      out << "  Note: Failed to list project repositories for watch settings: "
          << repos.error().message() << "\n";
    else
      r.repositoryUUID = findRepositoryIDByGitRemote(r.gitRemote, *repos);
  }
  std::optional<WatchSettingsConfig> settings;
  if (!r.repositoryUUID.empty()) {
    auto fetched = fetchRepositoryWatchSettings(run.apiURL, run.apiKey, r.repositoryUUID);
    if (!fetched) {
      out << "  Note: Failed to load repository watch settings, using local defaults: "
          << fetched.error().message() << "\n";
    } else if (*fetched) {
      settings = std::move(*fetched);
      out << "✓ Loaded watch settings from repository (" << r.repositoryUUID << ")\n";
    }
  }
  const fs::path watchPath = workspacecfg::WatchPath(run.home, run.root);
  const std::string prefix = gitignorePrefix(run.root, run.workDir);
  // A hand-edited watch.yaml is the user's: kept unless --overwrite asks for a new one.
  if (!initFlags.overwrite && !watchConfigIsGenerated(watchPath, settings, prefix)) {
    out << "✓ Kept workspace watch.yaml (changed by hand; 'quorvel init --overwrite' replaces "
           "it)\n";
    return {};
  }
  if (initFlags.overwrite) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(watchPath, ec))) {
      TRY_ASSIGN_WRAP(const std::string old, "failed to keep watch.yaml.bak",
                      base::readRegularFileFollowingLinks(watchPath));
      TRY_WRAP("failed to keep watch.yaml.bak",
               base::writeFile(fs::path(watchPath.string() + ".bak"), old, 0644));
    }
  }
  if (auto borrowed = borrowedWatchSettings(run, settings, prefix)) {
    TRY_WRAP("failed to create watch config", base::writeFile(watchPath, borrowed->text, 0644));
    run.watchWritten = true;
    out << "✓ Created workspace watch.yaml with the watch settings of "
        << base::escapeTerminalControls(borrowed->root) << "\n";
    return {};
  }
  TRY_WRAP("failed to create watch config",
           createWatchConfig(watchPath, settings, r.projectUUID, r.namespaceUUID, r.repositoryUUID,
                             analysis, prefix));
  run.watchWritten = true;
  out << "✓ Created workspace watch.yaml\n";
  return {};
}

base::Result<void> persistInitScope(const InitRun& run, std::ostream& out) {
  const InitResolution& r = run.scope;
  TRY_WRAP("failed to update ~/.quorvel/config.yaml",
           persistInitUserScope(run.root, run.flagURL, r.projectValue, r.namespaceValue,
                                r.projectUUID, r.namespaceUUID, r.repositoryUUID));
  if (!r.repositoryUUID.empty()) {
    TRY_WRAP("failed to update workspace watch.yaml repository UUID",
             updateRepositoryUUIDInWatchConfig(run.root, r.repositoryUUID));
  }
  if (run.watchWritten) {
    if (auto recorded = recordWatchDigest(workspacecfg::WatchPath(run.home, run.root)); !recorded)
      out << "  Note: Could not record the digest of watch.yaml: " << recorded.error().message()
          << "\n";
  }
  out << "✓ Updated ~/.quorvel/config.yaml and workspace scope\n";
  return {};
}

// A tracked entry file does not pin the address one member gave; the user is told what agents
// started from it use instead.
void noteUnpinnedTrackedEntries(const fs::path& workDir, const std::string& pinnedURL,
                                std::ostream& out) {
  auto& files = unpinnedTrackedFiles();
  if (files.empty() || pinnedURL.empty()) {
    files.clear();
    return;
  }
  auto rule = resolveServiceAddress(std::nullopt);
  for (const auto& file : files) {
    std::string shown = file.lexically_normal().lexically_relative(workDir).generic_string();
    if (shown.empty() || shown.starts_with(".."))
      shown = file.string();
    out << fmt::format("  Note: {} is tracked by git, so its quorvel entry does not pin {}; agents "
                       "started from it use the address rule (on this machine: {}, from {}){}\n",
                       base::escapeTerminalControls(shown), pinnedURL,
                       rule ? rule->url : std::string("?"), rule ? rule->source : std::string("?"),
                       // Nothing to do where the rule already gives that address.
                       rule && rule->url == pinnedURL
                           ? std::string(".")
                           : fmt::format(". To use {}, run quorvel auth login --api-url {}",
                                         pinnedURL, pinnedURL));
  }
  files.clear();
}

void configureMCP(Command& cmd, const Args& args, const std::string& pinnedURL, std::ostream& out) {
  out << "\nConfiguring MCP...\n";
  const std::string previous = mcpInstallAPIURL;
  mcpInstallAPIURL = pinnedURL;
  unpinnedTrackedFiles().clear();
  if (auto installed = runMcpInstall(cmd, args); !installed) {
    mcpInstallAPIURL = previous;
    out << "  Note: MCP configuration skipped: " << installed.error().message() << "\n";
    return;
  }
  auto entry = findMCPEntrypoint();
  if (!entry) {
    out << "  Note: Project MCP companion config skipped: " << entry.error().message() << "\n";
  } else if (auto written = installProjectMCPCompanionsForInit(entry->command, entry->args, out);
             !written) {
    out << "  Note: Project MCP companion config skipped: " << written.error().message() << "\n";
  }
  mcpInstallAPIURL = previous;
  std::error_code ec;
  noteUnpinnedTrackedEntries(fs::current_path(ec), pinnedURL, out);
  noteCommandNamedTrackedFiles(fs::current_path(ec), out);
  noteReplacedUserEntries(out);
}

void uploadInitialSync(const InitRun& run, std::ostream& out) {
  out << "\nStarting initial sync...\n";
  const InitResolution& r = run.scope;
  auto synced = runInitialSync(run.apiURL, run.apiKey, r.projectUUID, r.namespaceUUID,
                               r.repositoryUUID, run.workDir);
  if (!synced)
    out << "  Warning: Initial sync failed: " << synced.error().message() << "\n";
  else
    out << "✓ Initial sync completed\n";
}

// Served by the MCP bootstrap later; a failure here is only noted.
void cacheEffectiveRules(const InitRun& run, std::ostream& out) {
  out << "\nFetching effective rules...\n";
  const InitResolution& r = run.scope;
  auto rules = fetchEffectiveRuleset(
      run.apiURL, run.apiKey, r.projectUUID, r.namespaceUUID, r.repositoryUUID,
      base::withTimeout(base::Context::background(), kEffectiveRulesTimeout));
  if (!rules) {
    out << "  Note: Could not fetch effective rules: " << rules.error().message() << "\n";
  } else if (auto cached = base::writeFile(workspacecfg::EffectiveRulesJSONPath(run.home, run.root),
                                           *rules, 0644);
             !cached) {
    out << "  Note: Could not cache effective rules: " << cached.error().message() << "\n";
  } else {
    out << "✓ Effective rules cached — served via MCP bootstrap at runtime\n";
  }
}

// The skill targets and the service's skill definitions, known before anything is written: a
// bad --skills-targets value or a failed request ends init with the repository as it was.
struct SkillPlan {
  std::string detected; // the targets found, when asked to detect them
  std::vector<std::string> targets;
  std::vector<materializedSkillDef> defs;
};

base::Result<SkillPlan> planSkills(const fs::path& workDir, std::string_view apiURL,
                                   const InitResolution& resolved) {
  SkillPlan plan;
  std::string text = initFlags.skillsTargets;
  if (text == "detected") {
    text = resolveDetectedSkillTargets();
    plan.detected = text;
  }
  TRY_ASSIGN_WRAP(plan.targets, "failed to parse skills targets", parseCommandTargets(text));
  // The scope is saved later: the listing asks for the one just resolved.
  ExistingScope scope;
  scope.ProjectUUID = resolved.projectUUID;
  scope.NamespaceUUID = resolved.namespaceUUID;
  scope.RepositoryUUID = resolved.repositoryUUID;
  TRY_ASSIGN_WRAP(plan.defs, "failed to resolve skill definitions",
                  resolvedMaterializationSkillDefinitions(workDir.string(), apiURL, &scope));
  return plan;
}

base::Result<void> materializeSkills(const fs::path& workDir, const SkillPlan& plan,
                                     std::ostream& out) {
  out << "\nMaterializing skill scaffolds...\n";
  if (!plan.detected.empty())
    out << "  Detected targets: " << plan.detected << "\n";
  TRY_ASSIGN_WRAP(auto counts, "failed to materialize skill scaffolds",
                  materializeSkillScaffoldsWithDefinitions(workDir.string(), plan.targets,
                                                           initFlags.overwrite, plan.defs));
  if (counts.written > 0)
    out << "✓ Skills materialized: " << counts.written << " file(s) written\n";
  if (counts.skipped > 0)
    out << "  Skills skipped (already existed): " << counts.skipped << " file(s)\n";
  if (containsTarget(plan.targets, "rivez")) {
    auto home = materializeRivezHomeSkillsWithDefinitions(initFlags.overwrite, plan.defs);
    if (!home)
      out << "  Note: Failed to materialize Rivez home skills: " << home.error().message() << "\n";
    else if (home->written > 0)
      out << "✓ Rivez home skills materialized: " << home->written << " file(s) written\n";
  }
  return {};
}

void printInitSummary(const InitRun& run, std::ostream& out) {
  const InitResolution& r = run.scope;
  std::string rule;
  for (int i = 0; i < 54; ++i)
    rule += "═";
  out << "\n"
      << rule << "\n  Quorvel initialized successfully!\n"
      << rule << "\n\n"
      << "  Project:      "
      << base::escapeTerminalControls(lookupProjectName(run.cache(), r.projectValue))
      << " (UUID: " << base::escapeTerminalControls(r.projectUUID) << ")\n"
      << "  Namespace:    "
      << base::escapeTerminalControls(
             lookupNamespaceName(run.cache(), r.projectValue, r.namespaceValue))
      << " (UUID: " << base::escapeTerminalControls(r.namespaceUUID) << ")\n"
      << "  User config:  ~/.quorvel/config.yaml\n"
      << "  Workspace:    " << workspacecfg::Dir(run.home, run.root).string() << "\n"
      << "  Repo files:   QUORVEL.md\n"
      << "\n  Next steps:\n"
      << "  1. Start coding - Quorvel watches for changes\n\n";
}

// The folder as the system sees it, links resolved; as given when that fails (a loop).
fs::path resolvedFolder(const fs::path& folder) {
  auto real = namespacefiles::resolvePath(folder);
  return real ? *real : folder;
}

} // namespace

// The home folder, or a folder holding it (`/` included), is never set up: its watch pattern
// would take in the user's settings, keys and documents. Both the working folder and the
// workspace root it resolves to are looked at, before anything is asked, sent or written.
base::Result<void> refuseHomeFolder(const fs::path& workDir, std::string_view command) {
  auto homeDir = base::homeDir();
  if (!homeDir || base::trimSpace(homeDir->string()).empty())
    return {};
  const fs::path home = resolvedFolder(*homeDir);
  const fs::path work = resolvedFolder(workDir);
  for (const fs::path& candidate :
       {workDir, fs::path(workspacecfg::ResolveRoot(workDir.string()))}) {
    const fs::path folder = resolvedFolder(candidate);
    if (!namespacefiles::isWithin(home, folder))
      continue;
    // A project folder below a home folder kept in git (dotfiles) resolves to the home folder's
    // work tree; a repository of its own is the way out.
    if (folder == home && work != home && namespacefiles::isWithin(work, home)) {
      return base::fail(fmt::format(
          "{} lies in the git work tree of your home folder {}; run git init in {} first",
          base::escapeTerminalControls(work.string()), base::escapeTerminalControls(home.string()),
          base::escapeTerminalControls(work.string())));
    }
    return base::fail(fmt::format("{} would set up {}, which {} your home folder; run {} in a "
                                  "project folder",
                                  command, base::escapeTerminalControls(folder.string()),
                                  folder == home ? "is" : "holds", command));
  }
  return {};
}

// A set-up record that cannot be read is never replaced by a fresh one: what it names would be
// lost to removal for good.
base::Result<void> refuseUnreadableSetupRecord(const fs::path& workDir) {
  auto home = base::homeDir();
  if (!home)
    return {};
  auto loaded = namespacefiles::loadSetupRecord(namespacefiles::setupRecordPath(*home, workDir));
  if (loaded)
    return {};
  return base::fail(fmt::format(
      "{}; quorvel init would lose track of the files it wrote before. Run quorvel remove all "
      "to take back what quorvel recognises, or delete the record to set up afresh",
      loaded.error().message()));
}

// The folder whose set-up record names files of set-up's found here as it wrote them: the one
// this folder was copied from.
std::optional<std::string> copiedSetupFrom(const fs::path& home, const fs::path& workDir,
                                           const std::vector<std::string>& adopted) {
  const auto top = namespacefiles::workTreeTop(workDir);
  if (!top || adopted.empty())
    return std::nullopt;
  const fs::path own = namespacefiles::setupRecordPath(home, *top);
  std::error_code ec;
  for (fs::directory_iterator it(workspacecfg::RootPath(home), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path path = it->path() / "setup_record.json";
    if (path == own)
      continue;
    auto record = namespacefiles::loadSetupRecord(path);
    if (!record || !*record || fs::path((*record)->base).lexically_normal() == *top)
      continue;
    for (const auto& rel : adopted) {
      const auto* file = (*record)->find(rel);
      if (!file || file->sha256.empty())
        continue;
      if (auto digest = base::sha256FileHex(*top / rel); digest && *digest == file->sha256)
        return (*record)->base;
    }
  }
  return std::nullopt;
}

// Files and lines of an earlier set-up that no record named (a lost record, an older version,
// the folder this one was copied from) are taken into this one: removal takes them back too.
void noteAdoptedSetup(const fs::path& home, const fs::path& workDir, std::ostream& out) {
  auto& adopted = namespacefiles::adoptedSetup();
  if (adopted.files.empty() && adopted.lines.empty())
    return;
  if (const auto from = copiedSetupFrom(home, workDir, adopted.files)) {
    out << fmt::format("  Note: this folder continues the set-up copied from {}: its {} file(s) "
                       "and {} .gitignore line(s) found here are recorded for this folder, so "
                       "quorvel remove all here takes them back\n",
                       base::escapeTerminalControls(*from), adopted.files.size(),
                       adopted.lines.size());
    adopted = {};
    return;
  }
  // Counts alone: an earlier set-up left some 70 to 90 paths.
  out << fmt::format("  Note: found {} file(s) and {} .gitignore line(s) of an earlier set-up "
                     "that its record did not name; they are recorded now, so quorvel remove "
                     "all takes them back\n",
                     adopted.files.size(), adopted.lines.size());
  adopted = {};
}

base::Result<void> runInit(Command& cmd, const Args& args) {
  std::ostream& out = cmd.out();
  InitRun run;
  TRY_ASSIGN(run.workDir, initWorkingDirectory());
  TRY(refuseHomeFolder(run.workDir, "quorvel init"));
  TRY(confirmFolderOutsideGit(run.workDir, out));
  // Set-up belongs to the repository: one set up in a folder that was renamed or moved is
  // continued here, with its record and its workspace state.
  std::optional<std::string> movedFrom;
  if (const auto top = namespacefiles::workTreeTop(run.workDir); top && base::homeDir()) {
    TRY_ASSIGN(movedFrom, namespacefiles::followMovedRepository(*base::homeDir(), *top));
  }
  TRY(refuseUnreadableSetupRecord(run.workDir));
  out << "✓ Initializing Quorvel...\n\n";
  if (movedFrom)
    out << "✓ Continuing the set-up made at " << base::escapeTerminalControls(*movedFrom)
        << ": the repository moved here\n";
  TRY_ASSIGN(ServiceAddress address, resolveServiceAddress(cmd, initFlags.apiURL));
  run.apiURL = std::move(address.url);
  if (address.source == kAPIURLFromFlag)
    run.flagURL = run.apiURL;
  TRY_ASSIGN(run.apiKey, authenticateForInit(run.apiURL, out));
  TRY(ensureInitUserConfig(run.flagURL, out));
  TRY_ASSIGN(auto cache, loadInitOrganizationCache(run.apiURL, run.apiKey, out));
  TRY(checkInitWorkspaceScope(run.workDir, out));
  TRY_ASSIGN(run.scope, resolveInitScope(cmd, run, std::move(cache)));
  std::optional<SkillPlan> skills;
  if (initFlags.skills) {
    TRY_ASSIGN(skills, planSkills(run.workDir, run.apiURL, run.scope));
  }
  // The tracked files init changes are told at the end.
  const auto workTree = namespacefiles::workTreeTop(run.workDir);
  const auto trackedBefore =
      workTree ? modifiedTrackedFiles(*workTree) : decltype(modifiedTrackedFiles({})){};
  run.root = workspacecfg::ResolveRoot(run.workDir.string());
  TRY_ASSIGN_WRAP(run.home, "failed to determine home directory", base::homeDir());
  // The state folder first: the set-up record of everything written below lies there.
  TRY_WRAP("failed to create workspace config directory",
           workspacecfg::EnsureDir(run.home, run.root));
  TRY(writeInitRepositoryFiles(run, out));

  const ProjectAnalysis analysis = analyzeInitProject(run.workDir, out);
  TRY(writeInitWatchSettings(run, analysis, out));
  TRY(persistInitScope(run, out));

  if (!initFlags.skipMCP)
    configureMCP(cmd, args, run.flagURL, out);
  if (!initFlags.skipSync)
    uploadInitialSync(run, out);
  cacheEffectiveRules(run, out);
  if (skills)
    TRY(materializeSkills(run.workDir, *skills, out));
  // A new init (or session) writes the rule files again.
  namespacefiles::clearRulesRemoved(workspacecfg::Dir(run.home, run.root));
  printInitSummary(run, out);
  noteAdoptedSetup(run.home, run.workDir, out);
  if (workTree) {
    const auto changed = changedSince(trackedBefore, modifiedTrackedFiles(*workTree));
    if (!changed.empty())
      out << "  Changed tracked file(s): "
          << base::escapeTerminalControls(base::join(changed, ", "))
          << " (review before committing)\n";
  }
  return {};
}

void addInitCommand(Command& root) {
  auto& init = root.addCommand(
      "init", "Initialize Quorvel for the current project",
      "Initialize Quorvel for the current project. This command:\n\n"
      "1. Checks authentication (runs auth login if needed)\n"
      "2. Detects project from git remote or directory name\n"
      "3. Creates QUORVEL.md and AGENTS.md, and injects Quorvel bootstrap into CLAUDE.md when "
      "present\n"
      "4. Analyzes project structure\n"
      "5. Configures MCP for installed agents\n\n"
      "Run this once per project to set up Quorvel.");
  init.setRun(runInit);
  auto& f = init.flags();
  f.stringVar(&initFlags.project, "project", "",
              "Project slug (default: auto-detect from git or directory)");
  f.stringVar(&initFlags.namespaceName, "namespace", "",
              "Namespace within project (required if no existing config)");
  f.boolVar(&initFlags.skipSync, "skip-sync", false, "Skip initial file sync");
  f.boolVar(&initFlags.skipMCP, "skip-mcp", false, "Skip MCP configuration");
  f.stringVar(&initFlags.apiURL, "api-url", "", kAPIURLFlagUsage);
  f.boolVar(&initFlags.overwrite, "overwrite", false,
            "Overwrite QUORVEL.md, refresh bootstrap in AGENTS.md and CLAUDE.md, and regenerate "
            "user/workspace state under ~/.quorvel");
  f.boolVar(&initFlags.skills, "skills", true,
            "Materialize skill scaffolds for the current project");
  f.stringVar(&initFlags.skillsTargets, "skills-targets", "detected",
              "Comma-separated list of agents to materialize skills for (e.g. "
              "'claude,gemini,cursor') or 'detected' to auto-detect");
  f.boolVar(&initFlags.noGit, "no-git", false,
            "Set up a folder that is not in a git work tree without asking");
}

} // namespace cliapp
