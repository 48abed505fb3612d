/*
 * Holds one process-wide bootstrapStatus in a function-local static guarded by a shared_mutex.
 * setBootstrapState first recomputes the derived byte figures, counts and truncation flags on its
 * own copy, then replaces the record under the write lock. currentBootstrapStatus copies the whole
 * record under the read lock, while the current* accessors pull out a single trimmed field.
 * describeRecord maps each field to its JSON key and recordBootstrapMetrics publishes the figures
 * to the default metrics registry. markRulesMaterialized is the only in-place write.
 */
#include "mcpserver/status.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/files.h"
#include "base/text.h"
#include "metrics/registry.h"

namespace mcpserver {

using nlohmann::ordered_json;

namespace {

// Every access in this file takes mu before it touches status.
struct statusStore {
  std::shared_mutex mu;
  bootstrapStatus status;
};

// Built on first use, so the store exists whenever any function here is first called.
statusStore& store() {
  static statusStore s;
  return s;
}

// Whitespace is trimmed before counting, so a prompt of "  hi \n" counts as 2 bytes toward its
// cap.
int64_t byteLen(const std::string& s) {
  return static_cast<int64_t>(base::trimSpace(s).size());
}

// The size estimate of a command or skill entry is its untrimmed name, trigger and description
// lengths plus 8. For example, "build" (5), "/b" (2) and a 10-byte description give 25.
template <class T> int64_t entryBytes(const T& e) {
  return static_cast<int64_t>(e.Name.size() + e.Trigger.size() + e.Description.size()) + 8;
}

// One value computed from the stored status under the read lock, without copying the record.
template <class F> std::string storedField(F f) {
  auto& st = store();
  std::shared_lock lock(st.mu);
  // f runs while the read lock is held, so it must not call any function here that takes the write
  // lock, or it would deadlock.
  return f(st.status);
}

// A missing variable and one holding only spaces both yield an empty string.
std::string trimmedEnv(const char* name) {
  return base::trimSpace(base::getEnv(name).value_or(""));
}

} // namespace

// The pointer only picks the overload and is never read. Fields marked omitempty drop out of the
// JSON when empty, while the rest always appear. The order here is the key order.
base::record::Record describeRecord(const bootstrapStatus*) {
  using base::record::field;
  using base::record::omitempty;
  using S = bootstrapStatus;
  return {
      "mcpserver.bootstrapStatus",
      {
          field("started_at", &S::StartedAt),
          field("completed_at", &S::CompletedAt),
          field("duration_millis", &S::DurationMillis),
          field("mode", &S::Mode),
          field("transport", &S::Transport, omitempty),
          field("agent_type", &S::AgentType, omitempty),
          field("agent_detection_source", &S::AgentDetectionSource, omitempty),
          field("model", &S::Model, omitempty),
          field("model_detection_source", &S::ModelDetectionSource, omitempty),
          field("namespace_dir", &S::NamespaceDir, omitempty),
          field("project_id", &S::ProjectID, omitempty),
          field("namespace", &S::Namespace, omitempty),
          field("repository_uuid", &S::RepositoryUUID, omitempty),
          field("scopes_applied", &S::ScopesApplied, omitempty),
          field("watcher_started", &S::WatcherStarted),
          field("organization_rules_loaded", &S::OrganizationRulesLoaded),
          field("effective_rules_loaded", &S::EffectiveRulesLoaded),
          field("effective_rules_content", &S::EffectiveRulesContent, omitempty),
          field("effective_rules_source", &S::EffectiveRulesSource, omitempty),
          field("rules_materialized", &S::RulesMaterialized),
          field("active_persona", &S::ActivePersona, omitempty),
          field("active_persona_source", &S::ActivePersonaSource, omitempty),
          field("active_persona_explicit", &S::ActivePersonaExplicit, omitempty),
          field("persona_bytes", &S::PersonaBytes, omitempty),
          field("persona_truncated", &S::PersonaTruncated, omitempty),
          field("system_commands", &S::SystemCommands, omitempty),
          field("system_commands_count", &S::SystemCommandsCount, omitempty),
          field("system_commands_truncated", &S::SystemCommandsTruncated, omitempty),
          field("available_skills", &S::AvailableSkills, omitempty),
          field("available_skills_count", &S::AvailableSkillsCount, omitempty),
          field("available_skills_truncated", &S::AvailableSkillsTruncated, omitempty),
          field("effective_rules_bytes", &S::EffectiveRulesBytes, omitempty),
          field("effective_rules_truncated", &S::EffectiveRulesTruncated, omitempty),
          field("structural_context_bytes", &S::StructuralContextBytes, omitempty),
          field("quorvel_forbidden_cooldown_active", &S::QuorvelForbiddenCooldownActive, omitempty),
          field("quorvel_forbidden_cooldown_until", &S::QuorvelForbiddenCooldownUntil, omitempty),
          field("warnings", &S::Warnings, omitempty),
      }};
}

ordered_json bootstrapStatusJSON(const bootstrapStatus& s) {
  return base::record::toJSON(s);
}

void refreshBootstrapMetrics(bootstrapStatus* s) {
  if (s == nullptr)
    return;
  // Without an active persona the figure is 0.
  s->PersonaBytes = s->ActivePersona ? byteLen(s->ActivePersona->SystemPrompt) : 0;
  s->EffectiveRulesBytes = byteLen(s->EffectiveRulesContent);
  s->SystemCommandsCount = static_cast<int64_t>(s->SystemCommands.size());
  s->AvailableSkillsCount = static_cast<int64_t>(s->AvailableSkills.size());
  // The structural total is persona plus rules plus the estimate of every command and skill, taken
  // over the full lists and not the capped ones. For example, persona 100, rules 200 and one
  // 25-byte command give 325.
  int64_t structural = s->PersonaBytes + s->EffectiveRulesBytes;
  for (const auto& c : s->SystemCommands)
    structural += entryBytes(c);
  for (const auto& k : s->AvailableSkills)
    structural += entryBytes(k);
  s->StructuralContextBytes = structural;
  // Each flag means strictly above its cap: exactly 4096 persona bytes or exactly 12 skills is not
  // truncated.
  s->PersonaTruncated = s->PersonaBytes > kPersonaBytesCap;
  s->EffectiveRulesTruncated = s->EffectiveRulesBytes > kEffectiveRulesBytesCap;
  s->SystemCommandsTruncated = s->SystemCommandsCount > kSystemCommandsCap;
  s->AvailableSkillsTruncated = s->AvailableSkillsCount > kAvailableSkillsCap;
}

// Gauges overwrite their last value on each call, but each truncation counter rises once per call
// while its flag is set. The counter totals therefore track how often this runs, not how many
// distinct truncations occurred.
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
  // The figures are computed on the caller's copy before locking, so the stored record always
  // matches its own content and the write lock is held only for the move.
  refreshBootstrapMetrics(&s);
  auto& st = store();
  std::unique_lock lock(st.mu);
  st.status = std::move(s);
}

bootstrapStatus currentBootstrapStatus() {
  auto& st = store();
  std::shared_lock lock(st.mu);
  // This returns a full copy, including persona and both lists; the current* accessors avoid that
  // for single fields.
  return st.status;
}

void markRulesMaterialized() {
  auto& st = store();
  std::unique_lock lock(st.mu);
  // No refresh is needed here, because RulesMaterialized feeds none of the derived figures.
  st.status.RulesMaterialized = true;
}

std::string currentMCPTransport() {
  std::string t =
      storedField([](const bootstrapStatus& s) { return base::trimSpace(s.Transport); });
  // An empty or whitespace-only transport reports "unknown".
  return t.empty() ? "unknown" : t;
}

std::string currentMCPAgentType() {
  std::string a =
      storedField([](const bootstrapStatus& s) { return base::trimSpace(s.AgentType); });
  return a.empty() ? "unknown" : a;
}

std::string currentMCPModel() {
  std::string m = storedField([](const bootstrapStatus& s) { return base::trimSpace(s.Model); });
  // The environment is read on every call and is never stored, so with neither value set the
  // result is empty rather than "unknown".
  return m.empty() ? trimmedEnv("QUORVEL_MODEL") : m;
}

std::string currentMCPAgentProfileSlug() {
  return storedField([](const bootstrapStatus& s) {
    // A persona found without an explicit choice yields an empty slug, even if the profile has
    // one.
    if (!s.ActivePersona || !s.ActivePersonaExplicit)
      return std::string();
    return base::trimSpace(s.ActivePersona->Slug);
  });
}

} // namespace mcpserver
