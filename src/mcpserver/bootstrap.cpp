/*
 * Runs the one-time session bootstrap and builds the rule refresh that the watcher runs later.
 * bootstrapSession prefetches the persona, system commands, skills and rules through the client,
 * resolves the project, namespace and repository, starts the watcher and writes the rule files.
 * Every failure becomes a warning that turns the mode from "normal" to "degraded". The
 * process-wide watcher sits in a static slot guarded by a mutex. The refresh callback fetches the
 * rules again, stores them in the shared bootstrap status and rewrites the files, unless
 * rulesWriteHeld reports that a removal holds them.
 */
#include "mcpserver/bootstrap.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "mcpserver/namespace_scope.h"
#include "mcpserver/server.h"
#include "namespacefiles/rule_files.h"
#include "namespacefiles/setup_writer.h"
#include "quorvel/client.h"
#include "watcher/watcher.h"
#include "workspacecfg/workspacecfg.h"

namespace mcpserver {
namespace fs = std::filesystem;

namespace {

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// Empty when there is no home directory; rulesWriteHeld then holds nothing, and the callback's
// stateDirExpected becomes false.
std::optional<fs::path> workspaceStateDir(const std::string& namespaceRoot) {
  auto home = base::homeDir();
  if (!home)
    return std::nullopt;
  return workspacecfg::Dir(*home, workspacecfg::ResolveRoot(namespaceRoot));
}

} // namespace

// Held when the removal marker is in the state folder, or when the folder existed as a directory
// at callback creation and is now gone. The error_code overload makes an unreadable path count as
// not a directory instead of throwing.
bool rulesWriteHeld(const std::string& namespaceRoot, bool stateDirExpected) {
  const auto dir = workspaceStateDir(namespaceRoot);
  if (!dir)
    return false;
  std::error_code ec;
  return namespacefiles::rulesRemoved(*dir) || (stateDirExpected && !fs::is_directory(*dir, ec));
}

std::string bootstrapSummaryLine(const bootstrapStatus& s) {
  // Warnings are shown only as a count; their texts stay in the returned status.
  return fmt::format(
      "quorvel-mcp bootstrap: mode={} agent={} source={} project={} namespace={} repository={} "
      "watcher_started={} org_rules_loaded={} effective_rules_loaded={} structural_bytes={} "
      "persona_bytes={} effective_rules_bytes={} system_commands={} skills={} warnings={}\n",
      s.Mode, s.AgentType, s.AgentDetectionSource, s.ProjectID, s.Namespace, s.RepositoryUUID,
      boolText(s.WatcherStarted), boolText(s.OrganizationRulesLoaded),
      boolText(s.EffectiveRulesLoaded), s.StructuralContextBytes, s.PersonaBytes,
      s.EffectiveRulesBytes, s.SystemCommandsCount, s.AvailableSkillsCount, s.Warnings.size());
}

// Each of these three methods only forwards to the held watcher.
void processWatchStarter::SetProject(std::string_view projectID, std::string_view namespaceID) {
  w_->SetProject(projectID, namespaceID);
}

void processWatchStarter::SetRepository(std::string_view repositoryID) {
  w_->SetRepository(repositoryID);
}

base::Result<void> processWatchStarter::Start(std::string_view rootDir) {
  return w_->Start(rootDir);
}

namespace {

// Function-local statics are built on first use, so no other translation unit can see them before
// they are constructed.
std::mutex& processWatcherMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<watcher::Watcher>& processWatcherSlot() {
  static std::shared_ptr<watcher::Watcher> w;
  return w;
}

} // namespace

void setProcessWatcher(std::shared_ptr<watcher::Watcher> w) {
  std::lock_guard lk(processWatcherMu());
  processWatcherSlot() = std::move(w);
}

// Returns a copy taken under the lock, so the caller keeps the watcher alive even if the slot is
// replaced afterwards; it is null until setProcessWatcher runs.
std::shared_ptr<watcher::Watcher> processWatcher() {
  std::lock_guard lk(processWatcherMu());
  return processWatcherSlot();
}

base::Result<void> startWatcherBootstrap(watchStarter& w, std::string_view rootDir,
                                         std::string_view projectID, std::string_view namespaceID,
                                         std::string_view repositoryID) {
  // The project is set before Start; an empty repository ID skips SetRepository, so the watcher
  // keeps whatever repository it already had.
  w.SetProject(projectID, namespaceID);
  if (!repositoryID.empty())
    w.SetRepository(repositoryID);
  return w.Start(rootDir);
}

std::function<void()> makeRuleEnforcementCallback(std::shared_ptr<quorvel::Client> client,
                                                  std::string projectID, std::string namespaceID,
                                                  std::string repositoryID,
                                                  std::string namespaceRoot,
                                                  std::chrono::milliseconds limit) {
  // A state folder there now and gone later was taken by `remove all`.
  const auto stateDir = workspaceStateDir(namespaceRoot);
  std::error_code ec;
  // Checked once, when the callback is built, so a later run can tell a folder that vanished from
  // one that never existed.
  const bool stateDirExpected = stateDir && fs::is_directory(*stateDir, ec);
  return [client, projectID, namespaceID, repositoryID, namespaceRoot, limit, stateDirExpected] {
    // Each run gets its own deadline of `limit` from a background context, so it does not depend
    // on the bootstrap's context; cancelling after the call releases the timer.
    auto ctx = base::withTimeout(base::Context::background(), limit);
    auto rules = client->GetEffectiveRules(ctx, projectID, namespaceID, repositoryID);
    ctx.cancel();
    if (!rules) {
      base::writeStderr("[quorvel] background rule refresh failed: " + rules.error().message() +
                        "\n");
      return;
    }
    // Reads the shared status, swaps in the new rules and their source, and stores it. It then
    // reads the status back to recompute and record the metrics.
    bootstrapStatus st = currentBootstrapStatus();
    st.EffectiveRulesContent = rules->MergedMarkdown;
    st.EffectiveRulesSource = rules->MergedMarkdown.empty() ? "none" : "database";
    setBootstrapState(st);
    bootstrapStatus stored = currentBootstrapStatus();
    refreshBootstrapMetrics(&stored);
    recordBootstrapMetrics(stored);

    // After `rules remove` (or `remove all`, which takes the state folder with it) the files
    // stay as the user left them until the next init or session start.
    auto held = [&] { return rulesWriteHeld(namespaceRoot, stateDirExpected); };
    // The same predicate is also handed to the writer, which checks it before each file.
    if (held())
      return;
    const std::string persona = stored.ActivePersona ? stored.ActivePersona->SystemPrompt : "";
    // Waits while another run (the bootstrap's own write) holds this root; a removal that starts
    // meanwhile stops it before the next file.
    auto counts = namespacefiles::MaterializeEffectiveRules(namespaceRoot, rules->MergedMarkdown,
                                                            persona, false, std::cerr, held);
    // The status is marked only when at least one file was actually written.
    if (counts.written > 0)
      markRulesMaterialized();
  };
}

bootstrapStatus bootstrapSession(const base::Context& ctx,
                                 const std::shared_ptr<quorvel::Client>& client,
                                 watchStarter* watcher, std::ostream* summary,
                                 const bootstrapTimeouts& timeouts) {
  // Defaults that later steps overwrite when detection or resolution succeeds.
  const auto started = std::chrono::system_clock::now();
  bootstrapStatus s;
  s.StartedAt = base::formatRFC3339Nano(started);
  s.Mode = "normal";
  s.AgentType = "unknown";
  s.AgentDetectionSource = "fallback";
  auto [model, modelSource] = detectSessionModelIdentity();
  s.Model = model;
  s.ModelDetectionSource = modelSource;
  // A blank model name leaves the client's model unchanged.
  if (!base::trimSpace(model).empty())
    client->WithModel(model);

  // One deadline shared by the persona, command and skill requests.
  base::Context prefetch = base::withTimeout(ctx, timeouts.prefetch);
  // Appending any warning later switches the mode to "degraded".
  auto warn = [&s](std::string text) { s.Warnings.push_back(std::move(text)); };

  // A failed profile fetch adds no warning. The first default profile wins, and with none the
  // persona stays unset.
  if (auto profiles = client->ListAgentProfiles(prefetch)) {
    for (const auto& p : *profiles) {
      if (p.IsDefault) {
        s.ActivePersona = p;
        s.ActivePersonaSource = "default";
        break;
      }
    }
  }
  if (auto cmds = client->ListSystemCommands(prefetch))
    s.SystemCommands = std::vector<quorvel::SystemCommand>(cmds->begin(), cmds->end());
  else
    warn("failed to fetch system commands: " + cmds.error().message());
  // Organization-wide skills, fetched with an empty project. The project skills fetched below
  // replace them on success, and on failure these stay.
  if (auto skills = client->ListSkills(prefetch, ""))
    s.AvailableSkills = std::vector<quorvel::Skill>(skills->begin(), skills->end());
  else
    warn("failed to fetch organization skills: " + skills.error().message());

  {
    // Only the loaded flag and the "organization" scope are kept; the rules' content is not stored
    // here.
    auto orgCtx = base::withTimeout(ctx, timeouts.organizationRules);
    if (auto org = client->GetOrganizationRules(orgCtx)) {
      s.OrganizationRulesLoaded = true;
      s.ScopesApplied.emplace_back("organization");
    } else {
      warn("organization rules prefetch failed: " + org.error().message());
    }
    orgCtx.cancel();
  }

  // An immediately invoked lambda, so each failed step can return early and skip the rest while
  // the metrics and timing below still run.
  [&] {
    auto scope = resolveProjectAndNamespace(Args::object());
    if (!scope) {
      warn("project/namespace resolution failed: " + scope.error().message());
      return;
    }
    s.ProjectID = scope->projectID;
    s.Namespace = scope->namespaceID;
    auto root = resolveNamespaceDir();
    if (!root) {
      warn("namespace resolution failed: " + root.error().message());
      return;
    }
    s.NamespaceDir = *root;
    // The rule files go where init set the repository up (a package folder of a monorepo),
    // not the repository's top.
    // With several package folders set up, the one that holds the session's working folder.
    std::string rulesDir = *root;
    // Picks the working folder from QUORVEL_NAMESPACE_ROOT, else the current directory, else the
    // namespace root. For example, with the variable unset and current_path failing, work is the
    // root. Without a home directory, rulesDir stays the root.
    if (auto home = base::homeDir()) {
      std::string work = base::trimSpace(base::getEnv("QUORVEL_NAMESPACE_ROOT").value_or(""));
      std::error_code cwdError;
      if (work.empty())
        work = fs::current_path(cwdError).string();
      if (cwdError || work.empty())
        work = *root;
      if (auto folder = namespacefiles::setUpFolder(*home, work))
        rulesDir = folder->string();
    }

    // Precedence: the resolved scope, then the seed file under the root, then
    // QUORVEL_REPOSITORY_UUID; all three may leave it empty.
    std::string repo = scope->repositoryID;
    if (repo.empty())
      repo = loadRepositoryUUIDFromEffectiveRulesSeed(*root);
    if (repo.empty())
      repo = base::trimSpace(base::getEnv("QUORVEL_REPOSITORY_UUID").value_or(""));
    s.RepositoryUUID = repo;

    // Uses the shared prefetch deadline, so time spent on the earlier requests shortens this one.
    if (auto skills = client->ListSkills(prefetch, s.ProjectID))
      s.AvailableSkills = std::vector<quorvel::Skill>(skills->begin(), skills->end());
    else
      warn("failed to fetch project skills: " + skills.error().message());

    // A null watcher skips this step without a warning. The refresh callback and the files to
    // watch are installed only on a processWatchStarter. They use rulesDir, while the watcher
    // itself starts at the root.
    if (watcher != nullptr) {
      if (auto ws = startWatcherBootstrap(*watcher, *root, s.ProjectID, s.Namespace, repo); !ws) {
        warn("watch_start failed: " + ws.error().message());
      } else {
        s.WatcherStarted = true;
        if (auto* pw = dynamic_cast<processWatchStarter*>(watcher)) {
          pw->get().SetRuleEnforcementCallback(makeRuleEnforcementCallback(
              client, s.ProjectID, s.Namespace, repo, rulesDir, timeouts.ruleRefresh));
          std::vector<std::string> targets;
          for (const auto& t : namespacefiles::MaterializationTargetPaths(rulesDir))
            targets.push_back(t.string());
          pw->get().SetSOTFiles(targets);
          // A repository git cannot answer for uploads nothing; the agent's user is told here.
          for (const std::string& problem : pw->get().GitProblems())
            warn("watcher: " + problem);
        }
      }
    }

    auto rulesCtx = base::withTimeout(ctx, timeouts.effectiveRules);
    auto rules = client->GetEffectiveRules(rulesCtx, s.ProjectID, s.Namespace, repo);
    rulesCtx.cancel();
    // On failure no rule files are written, and ScopesApplied keeps only "organization" if the
    // organization rules loaded.
    if (!rules) {
      warn("effective rules prefetch failed: " + rules.error().message());
      return;
    }
    s.EffectiveRulesLoaded = true;
    s.EffectiveRulesContent = rules->MergedMarkdown;
    // These three scopes are always added once the rules load; "repository" is added only when a
    // repository ID was found.
    for (const char* scopeName : {"user", "project", "namespace"})
      s.ScopesApplied.emplace_back(scopeName);
    if (!repo.empty())
      s.ScopesApplied.emplace_back("repository");
    if (!rules->MergedMarkdown.empty()) {
      s.EffectiveRulesSource = "database";
    } else {
      s.EffectiveRulesSource = "none";
      // An empty result also counts as a warning, so a session with no rules reports "degraded".
      warn("no rules found in database — register organization or namespace rules via the "
           "Quorvel console");
    }
    const std::string persona = s.ActivePersona ? s.ActivePersona->SystemPrompt : "";
    // A session start writes the rule files again, whatever an earlier `rules remove` said.
    if (auto dir = workspaceStateDir(*root))
      namespacefiles::clearRulesRemoved(*dir);
    // Unlike the refresh callback, this write takes no hold predicate, so a removal started
    // meanwhile does not stop it.
    auto counts =
        namespacefiles::MaterializeEffectiveRules(rulesDir, rules->MergedMarkdown, persona, false);
    if (counts.written > 0)
      s.RulesMaterialized = true;
  }();
  // Cancelled only here, because the project skills request inside the lambda also used this
  // deadline.
  prefetch.cancel();

  refreshBootstrapMetrics(&s);
  const auto completed = std::chrono::system_clock::now();
  s.CompletedAt = base::formatRFC3339Nano(completed);
  s.DurationMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(completed - started).count();
  // Only "normal" becomes "degraded"; any other mode is left as it is.
  if (!s.Warnings.empty() && s.Mode == "normal")
    s.Mode = "degraded";
  recordBootstrapMetrics(s);
  if (summary != nullptr) {
    *summary << bootstrapSummaryLine(s);
    // Flushed so the line shows up at once, even on a buffered stream.
    summary->flush();
  }
  return s;
}

} // namespace mcpserver
