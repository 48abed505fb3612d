#pragma once
// The session's token totals: what the service reported for each skill or command execution,
// and an estimate from byte sizes of what every other tool answer cost and saved. After each
// answer the tool totals not yet stored are added to the service's totals for the session and
// written back as a memory. One process-wide record behind a reader-writer lock.
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace quorvel {
class Client;
struct SkillExecuteResult;
struct EfficiencyMetricsResult;
} // namespace quorvel

namespace mcpserver {

struct contextQualitySnapshot;
class contextQualityStore;

struct sessionMetricsSnapshot {
  std::string SessionID;
  int64_t CommandTokensUsed = 0;
  int64_t CommandTokensSaved = 0;
  int64_t CommandEstimatedTokensWithoutQuorvel = 0;
  int64_t CommandLatencyMS = 0;
  int64_t CommandInteractions = 0;
  std::string CommandModel;
  int64_t ToolTokensUsed = 0;
  int64_t ToolTokensSaved = 0;
  int64_t ToolEstimatedTokensWithoutQuorvel = 0;
  int64_t ToolLatencyMS = 0;
  int64_t ToolInteractions = 0;
  int64_t PersistedToolTokensUsed = 0;
  int64_t PersistedToolTokensSaved = 0;
  int64_t PersistedToolEstimatedWithout = 0;
  int64_t PersistedToolLatencyMS = 0;
  int64_t PersistedToolInteractions = 0;
};

// How long the two requests that store the totals may take together: the tool's answer waits
// for them, so a hung service must not hold it longer.
inline constexpr std::chrono::seconds kPersistTimeout{5};

// One session's totals. Safe for concurrent use.
class sessionMetricsStore {
public:
  explicit sessionMetricsStore(std::string sessionID);

  sessionMetricsSnapshot snapshot() const;
  // Adds a successful execution's figures (none: nothing).
  void recordCommand(const quorvel::SkillExecuteResult* result);
  // Adds one tool answer (sizes in bytes) to the tool totals, when the tool is counted.
  void recordTool(std::string_view toolName, int64_t uncutBytes, int64_t sentBytes,
                  int64_t structuralBytes, int64_t evidenceBytes);
  // The tool totals as they stand now count as stored.
  void markToolTotalsPersisted();

private:
  mutable std::shared_mutex mu_;
  sessionMetricsSnapshot s_;
};

// The process's one store, named "mcp-" and the Unix nanoseconds of its creation.
sessionMetricsStore& sessionMetrics();

sessionMetricsSnapshot currentSessionMetricsSnapshot();
void recordSessionCommandMetrics(const quorvel::SkillExecuteResult* result);
void recordSessionToolMetrics(std::string_view toolName, int64_t uncutBytes, int64_t sentBytes,
                              int64_t structuralBytes, int64_t evidenceBytes);
// quorvel_* tools other than the skill and command executions.
bool shouldRecordDirectToolMetrics(std::string_view toolName);
// 0 for no bytes, else bytes / 4 but at least 1.
int64_t estimateTokensFromBytes(int64_t bytes);

struct sessionTotals {
  int64_t TokensUsed = 0;
  int64_t TokensSaved = 0;
  int64_t EstimatedWithout = 0;
  int64_t LatencyMS = 0;
  int64_t Interactions = 0;
  std::string Model;
};
sessionTotals localSessionMetricsTotals(const sessionMetricsSnapshot& s);
// The service's figures (none: nothing) plus all tool figures of the snapshot.
sessionTotals mergedSessionMetricsTotals(const quorvel::EfficiencyMetricsResult* service,
                                         const sessionMetricsSnapshot& s);

// Stores the tool totals not yet stored on the service; silent on every failure, and the
// deltas stay for the next answer then. Project and namespace fall back to the session
// status's.
void persistDirectMCPToolMetrics(const base::Context& ctx, quorvel::Client* client,
                                 std::string_view projectID, std::string_view namespaceID);
// The same for given stores, the two requests bounded by `timeout` together.
void persistSessionToolMetrics(sessionMetricsStore& metrics, const contextQualityStore& quality,
                               const base::Context& ctx, quorvel::Client* client,
                               std::string_view projectID, std::string_view namespaceID,
                               std::chrono::nanoseconds timeout = kPersistTimeout);
std::pair<std::string, std::string> currentBootstrapProjectAndNamespace();

// "/metrics", "/METRICS now", "/quorvel_metrics", "/Quorvel-Metrics!".
bool isMetricsCommandInput(std::string_view input);
struct mcpTrigger {
  std::string Trigger;
  std::string Args;
  bool IsCommand = false;
};
mcpTrigger extractMCPTriggerAndArgs(std::string_view input);
std::string normalizeMCPCommandTrigger(std::string_view word);

// The report of the local totals, and of the service's totals merged with the tool totals
// (the local report when there is no service answer).
std::string renderMCPSessionMetricsReport();
std::string renderVerifiedMCPSessionMetricsReport(const quorvel::EfficiencyMetricsResult* service);
// The report text of given totals.
std::string renderSessionMetricsReport(const sessionTotals& totals, std::string_view introduction,
                                       const contextQualitySnapshot& quality);

} // namespace mcpserver
