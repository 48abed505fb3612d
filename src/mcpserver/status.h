#pragma once
// The MCP server's process-wide session status: what the bootstrap found, which transport
// serves, which agent and model the session belongs to, and size figures of the structural
// context it holds. One store behind a reader-writer lock; every reader gets a copy, every
// writer replaces the whole record.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quorvel/records.h"

namespace mcpserver {

// Caps above which the agent-facing output of the structural context is cut.
inline constexpr int64_t kPersonaBytesCap = 4096;
inline constexpr int64_t kEffectiveRulesBytesCap = 8192;
inline constexpr int64_t kSystemCommandsCap = 12;
inline constexpr int64_t kAvailableSkillsCap = 12;

struct bootstrapStatus {
  std::string StartedAt;
  std::string CompletedAt;
  int64_t DurationMillis = 0;
  std::string Mode;
  std::string Transport;                  // omit
  std::string AgentType;                  // omit
  std::string AgentDetectionSource;       // omit
  std::string Model;                      // omit
  std::string ModelDetectionSource;       // omit
  std::string NamespaceDir;               // omit
  std::string ProjectID;                  // omit
  std::string Namespace;                  // omit
  std::string RepositoryUUID;             // omit
  std::vector<std::string> ScopesApplied; // omit
  bool WatcherStarted = false;
  bool OrganizationRulesLoaded = false;
  bool EffectiveRulesLoaded = false;
  std::string EffectiveRulesContent; // omit
  std::string EffectiveRulesSource;  // omit
  bool RulesMaterialized = false;
  std::optional<quorvel::AgentProfile> ActivePersona; // omit
  std::string ActivePersonaSource;                    // omit
  bool ActivePersonaExplicit = false;                 // omit
  int64_t PersonaBytes = 0;                           // omit
  bool PersonaTruncated = false;                      // omit
  std::vector<quorvel::SystemCommand> SystemCommands; // omit
  int64_t SystemCommandsCount = 0;                    // omit
  bool SystemCommandsTruncated = false;               // omit
  std::vector<quorvel::Skill> AvailableSkills;        // omit
  int64_t AvailableSkillsCount = 0;                   // omit
  bool AvailableSkillsTruncated = false;              // omit
  int64_t EffectiveRulesBytes = 0;                    // omit
  bool EffectiveRulesTruncated = false;               // omit
  int64_t StructuralContextBytes = 0;                 // omit
  bool QuorvelForbiddenCooldownActive = false;        // omit
  std::string QuorvelForbiddenCooldownUntil;          // omit
  std::vector<std::string> Warnings;                  // omit
};

base::record::Record describeRecord(const bootstrapStatus*);

// The record with snake-case keys in field order; empty values of the "omit" fields left out.
nlohmann::ordered_json bootstrapStatusJSON(const bootstrapStatus& s);

// Refreshes the derived figures and stores the status whole.
void setBootstrapState(bootstrapStatus s);
// A copy of the stored status.
bootstrapStatus currentBootstrapStatus();
// Sets RulesMaterialized on the stored status in place (the one field changed without a
// read-change-store round trip).
void markRulesMaterialized();

// The stored transport, agent type (each trimmed, else "unknown") and model (trimmed, else
// QUORVEL_MODEL trimmed, else empty).
std::string currentMCPTransport();
std::string currentMCPAgentType();
std::string currentMCPModel();
// The active persona's slug, only when the session chose it explicitly; else empty.
std::string currentMCPAgentProfileSlug();

// Byte figures, counts and truncation flags derived from the other fields.
void refreshBootstrapMetrics(bootstrapStatus* s);
// Gauges of the figures and one increment per truncation flag, labelled by mode, agent and
// transport.
void recordBootstrapMetrics(const bootstrapStatus& s);

} // namespace mcpserver
