/*
 * Turns one run's context composition statistics into metrics, a one-line summary and an optional
 * appended JSON telemetry line. finalizeContextCompositionStats fills the structural key count and
 * both byte sizes from the final context. Client::recordContextCompositionStats then keeps the
 * record under contextStatsMu_ for ContextTelemetrySummary, feeds it to
 * recordContextCompositionMetrics with the client's registry, and appends the telemetry line when
 * the config enables it. Every size is the length of the marshalled JSON with sorted keys, so key
 * order in the context does not change it.
 */
#include "cmd/run/telemetry.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/gojson.h"
#include "base/text.h"
#include "cmd/run/client.h"
#include "metrics/registry.h"

namespace cmd {
namespace {

// The seven keys that count as structural context: both StructuralKeysUsed and the structural byte
// size look only at these.
constexpr std::array<std::string_view, 7> kStructuralKeys = {
    "repository_constraints",  "repository_known_directories", "repository_allowed_extensions",
    "repository_root_markers", "local_repo_context",           "local_repo_matched_paths",
    "local_repo_matched_dirs"};

// Used only by the summary line: a blank value such as "  " with fallback "auto" gives "auto",
// otherwise the trimmed value.
std::string coalesce(std::string_view value, std::string_view fallback) {
  std::string trimmed = base::trimSpace(value);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// Taken by value because sortKeys reorders it in place; the result counts bytes of the marshalled
// text, so a multi-byte character adds more than one.
int64_t encodedSize(nlohmann::ordered_json v) {
  base::gojson::sortKeys(v);
  return static_cast<int64_t>(base::gojson::marshal(v).size());
}

} // namespace

int64_t estimateContextPayloadBytes(const base::JSONObject& context) {
  // An absent or empty context reports 0 instead of the size of an empty object.
  if (context.isEmpty())
    return 0;
  return encodedSize(context.json());
}

int64_t estimateStructuralContextBytes(const base::JSONObject& context) {
  if (context.isEmpty())
    return 0;
  // Only the structural keys the context actually holds are copied; their order here does not
  // matter because encodedSize sorts them.
  nlohmann::ordered_json structural = nlohmann::ordered_json::object();
  for (auto key : kStructuralKeys) {
    auto it = context.json().find(key);
    if (it != context.json().end())
      structural[std::string(key)] = *it;
  }
  // A context with none of the seven keys reports 0, not the size of an empty object.
  if (structural.empty())
    return 0;
  return encodedSize(std::move(structural));
}

contextCompositionStats finalizeContextCompositionStats(const base::JSONObject& context,
                                                        contextCompositionStats stats) {
  // Reset first so a count set by the caller is overwritten; each present key adds one, giving 0
  // to 7.
  stats.StructuralKeysUsed = 0;
  if (!context.isEmpty()) {
    for (auto key : kStructuralKeys)
      stats.StructuralKeysUsed += context.json().contains(key) ? 1 : 0;
  }
  // Both sizes are recomputed from the final context, replacing whatever the caller put in the
  // record.
  stats.StructuralBytes = estimateStructuralContextBytes(context);
  stats.PayloadBytes = estimateContextPayloadBytes(context);
  return stats;
}

// For example " Adaptive Auto " becomes "adaptive_auto"; only spaces are replaced, so inner tabs
// stay, and a blank value yields the fallback.
std::string policyMetricLabel(std::string_view value, std::string_view fallback) {
  std::string label = base::toLower(base::trimSpace(value));
  for (char& c : label) {
    if (c == ' ')
      c = '_';
  }
  return label.empty() ? std::string(fallback) : label;
}

void recordContextTruncationMetric(metrics::Registry& registry, std::string_view stage,
                                   const base::JSONObject& before, const base::JSONObject& after) {
  // An absent and an empty context hold the same (nothing).
  if (before.isEmpty() && after.isEmpty())
    return;
  // Only a change counts, in either direction, so one empty and one non-empty context is a
  // truncation.
  if (before == after)
    return;
  registry.IncCounter("quorvel_cli_structural_context_truncated_total",
                      "Total CLI requests where context was truncated before execution.",
                      {{"stage", policyMetricLabel(stage, "unknown")}});
}

void recordContextCompositionMetrics(metrics::Registry& registry,
                                     const contextCompositionStats& stats) {
  // Every counter and gauge below carries these two labels, with blanks labelled "unknown" and
  // "adaptive".
  std::string intent = policyMetricLabel(stats.Intent, "unknown");
  std::string policy = policyMetricLabel(stats.Policy, "adaptive");
  metrics::Labels labels = {{"intent", intent}, {"policy", policy}};
  registry.IncCounter("quorvel_cli_context_compositions_total",
                      "Total CLI context composition runs.", labels);
  // Exactly one of the used and skipped counters rises per call; the skipped one adds a reason
  // label from LocalDecision, "none" when blank.
  if (stats.UsedLocalMatches) {
    registry.IncCounter("quorvel_cli_local_context_used_total",
                        "Total CLI runs that used local repository context.", labels);
  } else {
    metrics::Labels withReason = labels;
    withReason["reason"] = policyMetricLabel(stats.LocalDecision, "none");
    registry.IncCounter("quorvel_cli_local_context_skipped_total",
                        "Total CLI runs that skipped local repository context.", withReason);
  }
  if (stats.RemoteSufficient) {
    registry.IncCounter("quorvel_cli_remote_context_sufficient_total",
                        "Total CLI runs where remote context was sufficient.", labels);
  }
  // A zero size sets no gauge in this call.
  if (stats.PayloadBytes > 0) {
    registry.SetGauge("quorvel_cli_context_payload_bytes",
                      "Final CLI context payload size in bytes.", labels,
                      static_cast<double>(stats.PayloadBytes));
  }
  if (stats.StructuralBytes > 0) {
    registry.SetGauge("quorvel_cli_structural_context_bytes",
                      "Final CLI structural context size in bytes.", labels,
                      static_cast<double>(stats.StructuralBytes));
  }
  // Guarded so LocalFiles is never a zero divisor: 2 path overlaps plus 1 semantic over 4 local
  // files gives 0.75.
  if (stats.LocalFiles > 0) {
    registry.SetGauge("quorvel_cli_local_context_overlap_ratio",
                      "Overlap ratio between local and remote CLI context evidence.", labels,
                      static_cast<double>(stats.OverlapByPath + stats.OverlapSemantic) /
                          static_cast<double>(stats.LocalFiles));
  }
}

std::string contextTelemetrySummaryLine(const contextCompositionStats& stats) {
  std::string local = stats.UsedLocalMatches ? "used" : "skipped";
  std::string decision = base::trimSpace(stats.LocalDecision);
  if (!decision.empty())
    local += " (" + decision + ")";
  // The overlap denominator is clamped to at least 1, so a run without local files shows
  // "overlap=0/1".
  return fmt::format("Context: policy={} • intent={}/{} • shape={} • mode={} • "
                     "remote_sufficient={} • local={} • payload={}B • structural={}B • "
                     "overlap={}/{}",
                     coalesce(stats.Policy, "adaptive"), coalesce(stats.Intent, "unknown"),
                     coalesce(stats.IntentSource, "unknown"), coalesce(stats.TaskShape, "unknown"),
                     coalesce(stats.ExplorationMode, "auto"), stats.RemoteSufficient, local,
                     stats.PayloadBytes, stats.StructuralBytes,
                     stats.OverlapByPath + stats.OverlapSemantic,
                     std::max<int64_t>(stats.LocalFiles, 1));
}

std::string contextTelemetryLine(const contextCompositionStats& stats, std::string_view timestamp) {
  // Written like a map: keys in byte order.
  nlohmann::ordered_json line = {
      {"budget_profile", stats.BudgetProfile},
      {"exploration_mode", stats.ExplorationMode},
      {"intent", stats.Intent},
      {"intent_source", stats.IntentSource},
      {"local_decision", stats.LocalDecision},
      {"local_files", stats.LocalFiles},
      {"overlap_by_path", stats.OverlapByPath},
      {"overlap_semantic", stats.OverlapSemantic},
      {"payload_bytes", stats.PayloadBytes},
      {"policy", stats.Policy},
      {"remote_files", stats.RemoteFiles},
      {"remote_requested", stats.RemoteRequested},
      {"remote_sufficient", stats.RemoteSufficient},
      {"repo_small", stats.RepoSmall},
      {"structural_bytes", stats.StructuralBytes},
      {"structural_keys_used", stats.StructuralKeysUsed},
      {"task_shape", stats.TaskShape},
      {"timestamp", std::string(timestamp)},
      {"used_local_matches", stats.UsedLocalMatches},
  };
  // ordered_json keeps insertion order, so a new key must be inserted at its sorted place for the
  // line to stay in byte order.
  return base::gojson::marshal(line);
}

metrics::Registry& Client::registry() const {
  // Without an injected registry_ the process-wide default registry receives the metrics.
  return registry_ ? *registry_ : metrics::DefaultRegistry();
}

void Client::recordContextCompositionStats(const contextCompositionStats& stats) {
  {
    // The lock covers only the store; metrics and the file append run outside it, so readers of
    // lastContextStats never wait on file I/O.
    std::lock_guard lk(contextStatsMu_);
    lastContextStats_ = stats;
  }
  recordContextCompositionMetrics(registry(), stats);
  appendContextTelemetryEvent(stats);
}

contextCompositionStats Client::lastContextStats() const {
  std::lock_guard lk(contextStatsMu_);
  return lastContextStats_;
}

std::string Client::contextTelemetryPath() const {
  // A configured path wins; otherwise the default path under the home directory, or "" without
  // one, which appendContextTelemetryEvent treats as nothing to write.
  std::string configured = base::trimSpace(config_.ContextTelemetryPath);
  if (!configured.empty())
    return configured;
  auto home = base::homeDir();
  return home ? defaultContextTelemetryPath(home->string()) : "";
}

void Client::appendContextTelemetryEvent(const contextCompositionStats& stats) {
  // Each failure below (disabled, no path, directory or open failing, short write) returns
  // silently, so telemetry never fails a run.
  if (!config_.ContextTelemetry)
    return;
  std::string path = contextTelemetryPath();
  if (path.empty())
    return;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !base::mkdirAll(dir, 0755))
    return;
  // An injected clock_ supplies the timestamp when set, else the system clock; it is written in
  // RFC 3339 form.
  auto now = clock_ ? clock_->now() : std::chrono::system_clock::now();
  std::string line = contextTelemetryLine(stats, base::formatRFC3339(now)) + "\n";
  // One write to a file opened for appending, so concurrent runs never interleave a line.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string Client::ContextTelemetrySummary() const {
  if (!config_.ContextTelemetry)
    return "";
  contextCompositionStats stats = lastContextStats();
  // A record with blank Intent and Policy, as a default-constructed one is before any run, yields
  // no summary.
  if (base::trimSpace(stats.Intent).empty() && base::trimSpace(stats.Policy).empty())
    return "";
  return contextTelemetrySummaryLine(stats);
}

} // namespace cmd
