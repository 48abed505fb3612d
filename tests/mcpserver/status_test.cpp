// The process-wide session status: JSON form, derived figures, accessors and metrics.
#include "mcpserver/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/gojson.h"
#include "mcpserver/bootstrap.h"
#include "metrics/registry.h"
#include "support/temp_home.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;
using testsupport::ScopedEnv;

// These helpers build records with only the fields a test checks; every other field is left
// default.
quorvel::AgentProfile persona(std::string slug, std::string prompt) {
  quorvel::AgentProfile p;
  p.Slug = std::move(slug);
  p.SystemPrompt = std::move(prompt);
  return p;
}

quorvel::SystemCommand command(std::string name, std::string trigger, std::string description) {
  quorvel::SystemCommand c;
  c.Name = std::move(name);
  c.Trigger = std::move(trigger);
  c.Description = std::move(description);
  return c;
}

quorvel::Skill skill(std::string name) {
  quorvel::Skill k;
  k.Name = std::move(name);
  return k;
}

// ordered_json keeps insertion order, so this list shows the order in which the serialiser emitted
// the keys.
std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items())
    keys.push_back(k);
  return keys;
}

// Eight keys are always emitted, even when zero or empty. Every other key, such as transport, is
// left out when empty.
TEST(BootstrapStatusJSON, EmptyStatusKeepsOnlyTheAlwaysPresentKeys) {
  EXPECT_EQ(base::gojson::marshal(bootstrapStatusJSON(bootstrapStatus{})),
            R"({"started_at":"","completed_at":"","duration_millis":0,"mode":"",)"
            R"("watcher_started":false,"organization_rules_loaded":false,)"
            R"("effective_rules_loaded":false,"rules_materialized":false})");
}

// Once set, each optional key appears in a fixed order. The derived count and byte keys sit next
// to the fields they describe.
TEST(BootstrapStatusJSON, FullStatusKeepsFieldOrder) {
  bootstrapStatus s;
  s.StartedAt = "2025-01-02T03:04:05.5Z";
  s.CompletedAt = "2025-01-02T03:04:06Z";
  s.DurationMillis = 500;
  s.Mode = "normal";
  s.Transport = "http";
  s.AgentType = "claude";
  s.AgentDetectionSource = "initialize:clientInfo";
  s.Model = "m1";
  s.ModelDetectionSource = "env:QUORVEL_MODEL";
  s.NamespaceDir = "/repo";
  s.ProjectID = "p";
  s.Namespace = "n";
  s.RepositoryUUID = "r";
  s.ScopesApplied = {"organization", "user"};
  s.WatcherStarted = true;
  s.EffectiveRulesContent = "rules";
  s.EffectiveRulesSource = "database";
  s.ActivePersona = persona("dev", "be brief");
  s.ActivePersonaSource = "session";
  s.ActivePersonaExplicit = true;
  s.SystemCommands = {command("c", "/c", "")};
  s.AvailableSkills = {skill("k")};
  s.QuorvelForbiddenCooldownActive = true;
  s.QuorvelForbiddenCooldownUntil = "later";
  s.Warnings = {"w1"};
  // The derived figures must be filled in first; otherwise persona_bytes and the count keys would
  // be zero and left out.
  refreshBootstrapMetrics(&s);
  auto j = bootstrapStatusJSON(s);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"started_at",
                                                 "completed_at",
                                                 "duration_millis",
                                                 "mode",
                                                 "transport",
                                                 "agent_type",
                                                 "agent_detection_source",
                                                 "model",
                                                 "model_detection_source",
                                                 "namespace_dir",
                                                 "project_id",
                                                 "namespace",
                                                 "repository_uuid",
                                                 "scopes_applied",
                                                 "watcher_started",
                                                 "organization_rules_loaded",
                                                 "effective_rules_loaded",
                                                 "effective_rules_content",
                                                 "effective_rules_source",
                                                 "rules_materialized",
                                                 "active_persona",
                                                 "active_persona_source",
                                                 "active_persona_explicit",
                                                 "persona_bytes",
                                                 "system_commands",
                                                 "system_commands_count",
                                                 "available_skills",
                                                 "available_skills_count",
                                                 "effective_rules_bytes",
                                                 "structural_context_bytes",
                                                 "quorvel_forbidden_cooldown_active",
                                                 "quorvel_forbidden_cooldown_until",
                                                 "warnings"}));
  EXPECT_EQ(j["active_persona"]["slug"], "dev");
  EXPECT_EQ(j["system_commands"][0]["trigger"], "/c");
  EXPECT_EQ(j["scopes_applied"], ordered_json({"organization", "user"}));
}

// Byte figures count trimmed text, so "  xyz \n" gives 3 and " r " gives 1. Each command or skill
// adds its strings plus 8 bytes, so the total here is 3 + 1 + 13 + 9 = 26.
TEST(BootstrapStatus, DerivedFiguresAndCaps) {
  bootstrapStatus s;
  s.ActivePersona = persona("", "  xyz \n");
  s.EffectiveRulesContent = " r ";
  s.SystemCommands = {command("a", "/b", "cc")};
  s.AvailableSkills = {skill("s")};
  refreshBootstrapMetrics(&s);
  EXPECT_EQ(s.PersonaBytes, 3);
  EXPECT_EQ(s.EffectiveRulesBytes, 1);
  EXPECT_EQ(s.SystemCommandsCount, 1);
  EXPECT_EQ(s.AvailableSkillsCount, 1);
  EXPECT_EQ(s.StructuralContextBytes, 3 + 1 + (1 + 2 + 2 + 8) + (1 + 8));
  EXPECT_FALSE(s.PersonaTruncated || s.EffectiveRulesTruncated || s.SystemCommandsTruncated ||
               s.AvailableSkillsTruncated);

  // At the caps nothing is cut; one past them everything is flagged, and the stored record
  // keeps its full contents.
  bootstrapStatus atCap;
  // The caps are 4096 persona bytes, 8192 rules bytes, 12 commands and 12 skills. Reaching a cap
  // exactly sets no flag.
  atCap.ActivePersona = persona("", std::string(4096, 'p'));
  atCap.EffectiveRulesContent = std::string(8192, 'r');
  atCap.SystemCommands.resize(12);
  atCap.AvailableSkills.resize(12);
  refreshBootstrapMetrics(&atCap);
  EXPECT_FALSE(atCap.PersonaTruncated || atCap.EffectiveRulesTruncated ||
               atCap.SystemCommandsTruncated || atCap.AvailableSkillsTruncated);

  bootstrapStatus big;
  // The padding is trimmed before counting, so PersonaBytes is 5000, not 5004.
  const std::string prompt = "  " + std::string(5000, 'p') + "  ";
  big.ActivePersona = persona("", prompt);
  big.EffectiveRulesContent = std::string(8193, 'r');
  big.SystemCommands.resize(13);
  big.AvailableSkills.resize(13);
  // No refreshBootstrapMetrics call is made here, yet the stored figures are set, so
  // setBootstrapState fills them in itself.
  setBootstrapState(big);
  auto stored = currentBootstrapStatus();
  EXPECT_EQ(stored.PersonaBytes, 5000);
  EXPECT_TRUE(stored.PersonaTruncated);
  // Truncation is only a flag: the stored prompt keeps its padding and all 13 skills remain in the
  // list.
  EXPECT_EQ(stored.ActivePersona->SystemPrompt, prompt);
  EXPECT_TRUE(stored.EffectiveRulesTruncated);
  EXPECT_TRUE(stored.SystemCommandsTruncated);
  EXPECT_EQ(stored.AvailableSkillsCount, 13);
  EXPECT_TRUE(stored.AvailableSkillsTruncated);
  EXPECT_EQ(stored.AvailableSkills.size(), 13u);
  setBootstrapState({});
}

// Each accessor trims its value. Transport and agent type default to "unknown", and the model
// falls back to QUORVEL_MODEL when none is recorded.
TEST(BootstrapStatus, Accessors) {
  ScopedEnv model("QUORVEL_MODEL", " env-model ");
  setBootstrapState({});
  EXPECT_EQ(currentMCPTransport(), "unknown");
  EXPECT_EQ(currentMCPAgentType(), "unknown");
  EXPECT_EQ(currentMCPModel(), "env-model");
  EXPECT_EQ(currentMCPAgentProfileSlug(), "");

  bootstrapStatus s;
  s.Transport = " stdio ";
  s.AgentType = "claude";
  s.Model = " m2 ";
  s.ActivePersona = persona(" reviewer ", "");
  s.ActivePersonaSource = "default";
  setBootstrapState(s);
  EXPECT_EQ(currentMCPTransport(), "stdio");
  EXPECT_EQ(currentMCPAgentType(), "claude");
  EXPECT_EQ(currentMCPModel(), "m2");
  // A persona slug is reported only when the choice was explicit; the bootstrap's default is never
  // reported.
  EXPECT_EQ(currentMCPAgentProfileSlug(), "") << "the bootstrap's default is never a choice";

  s.ActivePersonaExplicit = true;
  setBootstrapState(s);
  EXPECT_EQ(currentMCPAgentProfileSlug(), "reviewer");

  // This sets the flag on the stored record, not on the local copy s.
  markRulesMaterialized();
  EXPECT_TRUE(currentBootstrapStatus().RulesMaterialized);
  setBootstrapState({});
}

// Metrics are labelled by agent, trimmed mode and transport. Gauges hold the latest figures, while
// truncation counters grow only when a flag is set.
TEST(BootstrapStatus, RecordsGaugesAndTruncationCounters) {
  auto& reg = metrics::DefaultRegistry();
  const std::string key = "agent=metrics-agent,mode=degraded,transport=http";
  // The default registry is process-wide and its counters are cumulative, so the test compares
  // against the value read beforehand.
  const auto before =
      reg.counterValue("quorvel_mcp_bootstrap_available_skills_truncated_total", key).value_or(0);
  bootstrapStatus s;
  s.Mode = " degraded ";
  s.AgentType = "metrics-agent";
  s.Transport = "http";
  s.ActivePersona = persona("", "abcd");
  s.AvailableSkills.resize(13);
  refreshBootstrapMetrics(&s);
  recordBootstrapMetrics(s);

  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_bootstrap_persona_bytes", key), 4.0);
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_bootstrap_available_skills_count", key), 13.0);
  // The skills have empty names, so each adds only its 8 bytes: 4 persona bytes + 13 × 8.
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_bootstrap_structural_bytes", key), 4.0 + 13 * 8);
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_bootstrap_effective_rules_bytes", key), 0.0);
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_bootstrap_system_commands_count", key), 0.0);
  EXPECT_EQ(reg.gaugeHelp("quorvel_mcp_bootstrap_structural_bytes"),
            "Total estimated structural context bytes held by the MCP bootstrap state.");
  EXPECT_EQ(reg.counterValue("quorvel_mcp_bootstrap_available_skills_truncated_total", key),
            before + 1);
  EXPECT_EQ(reg.counterHelp("quorvel_mcp_bootstrap_available_skills_truncated_total"),
            "Total bootstrap skill list truncations applied to MCP-facing output.");
  // The persona is under its cap, so this label key has no persona truncation series at all and
  // the optional stays empty.
  EXPECT_FALSE(reg.counterValue("quorvel_mcp_bootstrap_persona_truncated_total", key));
}

} // namespace
} // namespace mcpserver
