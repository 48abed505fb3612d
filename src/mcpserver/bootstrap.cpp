#include "mcpserver/bootstrap.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "mcpserver/server.h"
#include "quorvel/client.h"

namespace mcpserver {

namespace {

const char* boolText(bool b) {
  return b ? "true" : "false";
}

} // namespace

std::string bootstrapSummaryLine(const bootstrapStatus& s) {
  return fmt::format(
      "quorvel-mcp bootstrap: mode={} agent={} source={} project={} namespace={} repository={} "
      "watcher_started={} org_rules_loaded={} effective_rules_loaded={} structural_bytes={} "
      "persona_bytes={} effective_rules_bytes={} system_commands={} skills={} warnings={}\n",
      s.Mode, s.AgentType, s.AgentDetectionSource, s.ProjectID, s.Namespace, s.RepositoryUUID,
      boolText(s.WatcherStarted), boolText(s.OrganizationRulesLoaded),
      boolText(s.EffectiveRulesLoaded), s.StructuralContextBytes, s.PersonaBytes,
      s.EffectiveRulesBytes, s.SystemCommandsCount, s.AvailableSkillsCount, s.Warnings.size());
}

bootstrapStatus bootstrapSession(const base::Context& /*ctx*/,
                                 const std::shared_ptr<quorvel::Client>& client,
                                 watchStarter* /*watcher*/, std::ostream* summary) {
  const auto started = std::chrono::system_clock::now();
  bootstrapStatus s;
  s.StartedAt = base::formatRFC3339Nano(started);
  s.Mode = "normal";
  s.AgentType = "unknown";
  s.AgentDetectionSource = "fallback";
  auto [model, modelSource] = detectSessionModelIdentity();
  s.Model = model;
  s.ModelDetectionSource = modelSource;
  if (client && !base::trimSpace(model).empty())
    client->WithModel(model);

  // The prefetch of personas, commands, skills and rules, the scope resolution, the watcher
  // start and the rule files come with the full bootstrap; until then the session says so.
  s.Warnings.emplace_back(kBootstrapNotAvailableWarning);

  refreshBootstrapMetrics(&s);
  const auto completed = std::chrono::system_clock::now();
  s.CompletedAt = base::formatRFC3339Nano(completed);
  s.DurationMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(completed - started).count();
  if (!s.Warnings.empty() && s.Mode == "normal")
    s.Mode = "degraded";
  recordBootstrapMetrics(s);
  if (summary != nullptr) {
    *summary << bootstrapSummaryLine(s);
    summary->flush();
  }
  return s;
}

} // namespace mcpserver
