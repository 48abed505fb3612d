#pragma once
// How each run's context was composed: the statistics record, its metrics, the one-line
// summary and the optional telemetry file (one JSON line per run).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"

namespace metrics {
class Registry;
}

namespace cmd {

struct contextCompositionStats {
  std::string Policy; // "adaptive", "legacy" or "adaptive_auto_legacy"
  std::string Intent;
  std::string IntentSource; // "heuristic", "classifier" or "explicit_trigger"
  std::string TaskShape;
  std::string BudgetProfile;
  std::string ExplorationMode;
  bool RemoteRequested = false;
  bool RemoteSufficient = false;
  bool UsedLocalMatches = false;
  std::string LocalDecision;
  bool RepoSmall = false;
  int64_t RemoteFiles = 0;
  int64_t LocalFiles = 0;
  int64_t OverlapByPath = 0;
  int64_t OverlapSemantic = 0;
  int64_t StructuralKeysUsed = 0;
  int64_t StructuralBytes = 0;
  int64_t PayloadBytes = 0;

  bool operator==(const contextCompositionStats&) const = default;
};

// A copy with the structural key count and the two sizes taken from the final context.
contextCompositionStats finalizeContextCompositionStats(const base::JSONObject& context,
                                                        contextCompositionStats stats);
// Length of the context's JSON; 0 when absent or empty.
int64_t estimateContextPayloadBytes(const base::JSONObject& context);
// Length of the JSON of the structural keys the context has; 0 when it has none.
int64_t estimateStructuralContextBytes(const base::JSONObject& context);

// Lower-cased, trimmed, blanks as "_"; the fallback when that is empty.
std::string policyMetricLabel(std::string_view value, std::string_view fallback);

// Counts one truncation of `stage` unless the two contexts are deeply equal.
void recordContextTruncationMetric(metrics::Registry& registry, std::string_view stage,
                                   const base::JSONObject& before, const base::JSONObject& after);

// The composition metrics of one record.
void recordContextCompositionMetrics(metrics::Registry& registry,
                                     const contextCompositionStats& stats);

// "Context: policy=… • intent=…/… • …" of a record.
std::string contextTelemetrySummaryLine(const contextCompositionStats& stats);

// The telemetry line of a record (19 keys in byte order), without its line feed.
std::string contextTelemetryLine(const contextCompositionStats& stats, std::string_view timestamp);

} // namespace cmd
