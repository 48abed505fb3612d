#include "mcpserver/status.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/files.h"
#include "base/text.h"
#include "metrics/registry.h"

namespace mcpserver {

using nlohmann::ordered_json;

namespace {

struct statusStore {
  std::shared_mutex mu;
  bootstrapStatus status;
};

statusStore& store() {
  static statusStore s;
  return s;
}

int64_t byteLen(const std::string& s) {
  return static_cast<int64_t>(base::trimSpace(s).size());
}

template <class T> int64_t entryBytes(const T& e) {
  return static_cast<int64_t>(e.Name.size() + e.Trigger.size() + e.Description.size()) + 8;
}

// One value computed from the stored status under the read lock, without copying the record.
template <class F> std::string storedField(F f) {
  auto& st = store();
  std::shared_lock lock(st.mu);
  return f(st.status);
}

std::string envTrimmed(const char* name) {
  return base::trimSpace(base::getEnv(name).value_or(""));
}

} // namespace

ordered_json bootstrapStatusJSON(const bootstrapStatus& s) {
  ordered_json j = ordered_json::object();
  auto text = [&](const char* key, const std::string& v, bool omit) {
    if (!omit || !v.empty())
      j[key] = v;
  };
  auto flag = [&](const char* key, bool v, bool omit) {
    if (!omit || v)
      j[key] = v;
  };
  auto number = [&](const char* key, int64_t v, bool omit) {
    if (!omit || v != 0)
      j[key] = v;
  };
  auto texts = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty())
      j[key] = v;
  };
  auto records = [&](const char* key, const auto& v) {
    if (v.empty())
      return;
    ordered_json list = ordered_json::array();
    for (const auto& e : v)
      list.push_back(quorvel::toJSON(e));
    j[key] = std::move(list);
  };
  text("started_at", s.StartedAt, false);
  text("completed_at", s.CompletedAt, false);
  number("duration_millis", s.DurationMillis, false);
  text("mode", s.Mode, false);
  text("transport", s.Transport, true);
  text("agent_type", s.AgentType, true);
  text("agent_detection_source", s.AgentDetectionSource, true);
  text("model", s.Model, true);
  text("model_detection_source", s.ModelDetectionSource, true);
  text("namespace_dir", s.NamespaceDir, true);
  text("project_id", s.ProjectID, true);
  text("namespace", s.Namespace, true);
  text("repository_uuid", s.RepositoryUUID, true);
  texts("scopes_applied", s.ScopesApplied);
  flag("watcher_started", s.WatcherStarted, false);
  flag("organization_rules_loaded", s.OrganizationRulesLoaded, false);
  flag("effective_rules_loaded", s.EffectiveRulesLoaded, false);
  text("effective_rules_content", s.EffectiveRulesContent, true);
  text("effective_rules_source", s.EffectiveRulesSource, true);
  flag("rules_materialized", s.RulesMaterialized, false);
  if (s.ActivePersona)
    j["active_persona"] = quorvel::toJSON(*s.ActivePersona);
  text("active_persona_source", s.ActivePersonaSource, true);
  flag("active_persona_explicit", s.ActivePersonaExplicit, true);
  number("persona_bytes", s.PersonaBytes, true);
  flag("persona_truncated", s.PersonaTruncated, true);
  records("system_commands", s.SystemCommands);
  number("system_commands_count", s.SystemCommandsCount, true);
  flag("system_commands_truncated", s.SystemCommandsTruncated, true);
  records("available_skills", s.AvailableSkills);
  number("available_skills_count", s.AvailableSkillsCount, true);
  flag("available_skills_truncated", s.AvailableSkillsTruncated, true);
  number("effective_rules_bytes", s.EffectiveRulesBytes, true);
  flag("effective_rules_truncated", s.EffectiveRulesTruncated, true);
  number("structural_context_bytes", s.StructuralContextBytes, true);
  flag("quorvel_forbidden_cooldown_active", s.QuorvelForbiddenCooldownActive, true);
  text("quorvel_forbidden_cooldown_until", s.QuorvelForbiddenCooldownUntil, true);
  texts("warnings", s.Warnings);
  return j;
}

void refreshBootstrapMetrics(bootstrapStatus* s) {
  if (s == nullptr)
    return;
  s->PersonaBytes = s->ActivePersona ? byteLen(s->ActivePersona->SystemPrompt) : 0;
  s->EffectiveRulesBytes = byteLen(s->EffectiveRulesContent);
  s->SystemCommandsCount = static_cast<int64_t>(s->SystemCommands.size());
  s->AvailableSkillsCount = static_cast<int64_t>(s->AvailableSkills.size());
  int64_t structural = s->PersonaBytes + s->EffectiveRulesBytes;
  for (const auto& c : s->SystemCommands)
    structural += entryBytes(c);
  for (const auto& k : s->AvailableSkills)
    structural += entryBytes(k);
  s->StructuralContextBytes = structural;
  s->PersonaTruncated = s->PersonaBytes > kPersonaBytesCap;
  s->EffectiveRulesTruncated = s->EffectiveRulesBytes > kEffectiveRulesBytesCap;
  s->SystemCommandsTruncated = s->SystemCommandsCount > kSystemCommandsCap;
  s->AvailableSkillsTruncated = s->AvailableSkillsCount > kAvailableSkillsCap;
}

void recordBootstrapMetrics(const bootstrapStatus& s) {
  const metrics::Labels labels = {{"mode", base::trimSpace(s.Mode)},
                                  {"agent", base::trimSpace(s.AgentType)},
                                  {"transport", base::trimSpace(s.Transport)}};
  auto& reg = metrics::DefaultRegistry();
  reg.SetGauge("quorvel_mcp_bootstrap_structural_bytes",
               "Total estimated structural context bytes held by the MCP bootstrap state.", labels,
               static_cast<double>(s.StructuralContextBytes));
  reg.SetGauge("quorvel_mcp_bootstrap_persona_bytes",
               "Persona instruction bytes held by the MCP bootstrap state.", labels,
               static_cast<double>(s.PersonaBytes));
  reg.SetGauge("quorvel_mcp_bootstrap_effective_rules_bytes",
               "Effective rules bytes held by the MCP bootstrap state.", labels,
               static_cast<double>(s.EffectiveRulesBytes));
  reg.SetGauge("quorvel_mcp_bootstrap_system_commands_count",
               "System command entries held by the MCP bootstrap state.", labels,
               static_cast<double>(s.SystemCommandsCount));
  reg.SetGauge("quorvel_mcp_bootstrap_available_skills_count",
               "Available skill entries held by the MCP bootstrap state.", labels,
               static_cast<double>(s.AvailableSkillsCount));
  if (s.PersonaTruncated) {
    reg.IncCounter("quorvel_mcp_bootstrap_persona_truncated_total",
                   "Total bootstrap persona truncations applied to MCP-facing output.", labels);
  }
  if (s.EffectiveRulesTruncated) {
    reg.IncCounter("quorvel_mcp_bootstrap_effective_rules_truncated_total",
                   "Total bootstrap effective-rules truncations applied to MCP-facing output.",
                   labels);
  }
  if (s.SystemCommandsTruncated) {
    reg.IncCounter("quorvel_mcp_bootstrap_system_commands_truncated_total",
                   "Total bootstrap system-command list truncations applied to MCP-facing output.",
                   labels);
  }
  if (s.AvailableSkillsTruncated) {
    reg.IncCounter("quorvel_mcp_bootstrap_available_skills_truncated_total",
                   "Total bootstrap skill list truncations applied to MCP-facing output.", labels);
  }
}

void setBootstrapState(bootstrapStatus s) {
  refreshBootstrapMetrics(&s);
  auto& st = store();
  std::unique_lock lock(st.mu);
  st.status = std::move(s);
}

bootstrapStatus currentBootstrapStatus() {
  auto& st = store();
  std::shared_lock lock(st.mu);
  return st.status;
}

void markRulesMaterialized() {
  auto& st = store();
  std::unique_lock lock(st.mu);
  st.status.RulesMaterialized = true;
}

std::string currentMCPTransport() {
  std::string t =
      storedField([](const bootstrapStatus& s) { return base::trimSpace(s.Transport); });
  return t.empty() ? "unknown" : t;
}

std::string currentMCPAgentType() {
  std::string a =
      storedField([](const bootstrapStatus& s) { return base::trimSpace(s.AgentType); });
  return a.empty() ? "unknown" : a;
}

std::string currentMCPModel() {
  std::string m = storedField([](const bootstrapStatus& s) { return base::trimSpace(s.Model); });
  return m.empty() ? envTrimmed("QUORVEL_MODEL") : m;
}

std::string currentMCPAgentProfileSlug() {
  return storedField([](const bootstrapStatus& s) {
    if (!s.ActivePersona || !s.ActivePersonaExplicit)
      return std::string();
    return base::trimSpace(s.ActivePersona->Slug);
  });
}

} // namespace mcpserver
