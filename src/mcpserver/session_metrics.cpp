/*
 * Keeps one process-wide token record for the MCP session. Skill and command executions add the
 * figures the service reports, and every other quorvel_ tool adds an estimate derived from byte
 * sizes. After an answer, persistSessionToolMetrics reads the service's stored totals for the
 * session, adds the tool figures gained since the last successful store, writes the sum back as a
 * memory, and only then moves the Persisted* watermark, so a failed store leaves the gain for the
 * next attempt. The reports show either the local totals or the service's totals merged with the
 * tool totals. A small slash-command parser recognizes "/metrics" in its usual spellings.
 */
#include "mcpserver/session_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <tuple>

#include "base/text.h"
#include "mcpserver/context_quality.h"
#include "mcpserver/status.h"
#include "quorvel/client.h"

namespace mcpserver {

using nlohmann::ordered_json;

namespace {

// The merged totals are stored under this title, with a source path made of the prefix and the
// session ID, e.g. "__system__/efficiency_metrics/mcp-123".
constexpr const char* kMemoryTitle = "__efficiency_metrics_session__";
constexpr const char* kSourcePathPrefix = "__system__/efficiency_metrics/";

// The tool figures gained since the last successful store; any() decides whether a store is worth
// its two requests.
struct toolDeltas {
  int64_t used, saved, without, latency, interactions;
  bool any() const {
    return used > 0 || saved > 0 || without > 0 || latency > 0 || interactions > 0;
  }
};

// Each current total minus its Persisted* counterpart gives what the service has not received yet,
// e.g. 120 tokens used with 100 persisted yields 20.
toolDeltas unsavedToolTotals(const sessionMetricsSnapshot& s) {
  return {
      s.ToolTokensUsed - s.PersistedToolTokensUsed, s.ToolTokensSaved - s.PersistedToolTokensSaved,
      s.ToolEstimatedTokensWithoutQuorvel - s.PersistedToolEstimatedWithout,
      s.ToolLatencyMS - s.PersistedToolLatencyMS, s.ToolInteractions - s.PersistedToolInteractions};
}

} // namespace

int64_t estimateTokensFromBytes(int64_t bytes) {
  if (bytes <= 0)
    return 0;
  // Roughly four bytes per token, rounded down but never to zero for a nonempty payload: 3 bytes
  // give 1, 10 bytes give 2, 0 or fewer give 0.
  return std::max<int64_t>(1, bytes / 4);
}

bool shouldRecordDirectToolMetrics(std::string_view toolName) {
  const std::string name = base::trimSpace(toolName);
  // These two tools are left to recordCommand, which takes the service's own figures for them; the
  // name is compared after trimming and is case-sensitive.
  if (name.empty() || name == "quorvel_skill_execute" || name == "quorvel_execute_command")
    return false;
  return base::hasPrefix(name, "quorvel_");
}

sessionMetricsStore::sessionMetricsStore(std::string sessionID) {
  s_.SessionID = std::move(sessionID);
}

sessionMetricsSnapshot sessionMetricsStore::snapshot() const {
  std::shared_lock lock(mu_);
  return s_;
}

void sessionMetricsStore::recordTool(std::string_view toolName, int64_t uncutBytes,
                                     int64_t sentBytes, int64_t structuralBytes,
                                     int64_t evidenceBytes) {
  if (!shouldRecordDirectToolMetrics(toolName))
    return;
  const int64_t used = estimateTokensFromBytes(sentBytes);
  // The baseline is whichever is larger, the uncut size or structural plus evidence. Raising
  // without to at least used keeps saved from going negative. Example: uncut 4000, sent 800 gives
  // used 200 and without 1000, so saved is 800; uncut 400, sent 800 gives baseline 100, without
  // 200 and saved 0.
  const int64_t baseline =
      estimateTokensFromBytes(std::max(uncutBytes, structuralBytes + evidenceBytes));
  const int64_t without = std::max(baseline, used);

  // The estimates above are computed without the lock; only the additions hold it exclusively.
  std::unique_lock lock(mu_);
  s_.ToolTokensUsed += used;
  s_.ToolTokensSaved += without - used;
  s_.ToolEstimatedTokensWithoutQuorvel += without;
  // An answer that is empty on every size adds nothing and is not counted as an interaction.
  if (used > 0 || without > 0)
    ++s_.ToolInteractions;
}

void sessionMetricsStore::recordCommand(const quorvel::SkillExecuteResult* r) {
  if (r == nullptr)
    return;
  std::unique_lock lock(mu_);
  s_.CommandTokensUsed += r->TokensUsed;
  // When the service's estimate is below the tokens used, nothing is added to saved, yet the
  // estimate is still added in full. Example: used 500 with an estimate of 400 adds 0 saved and
  // 400 estimated.
  if (const int64_t saved = r->EstimatedTokensWithoutQuorvel - r->TokensUsed; saved >= 0)
    s_.CommandTokensSaved += saved;
  s_.CommandEstimatedTokensWithoutQuorvel += r->EstimatedTokensWithoutQuorvel;
  s_.CommandLatencyMS += r->LatencyMS;
  // The latest nonblank model wins; a blank model keeps the previous one.
  if (std::string model = base::trimSpace(r->Model); !model.empty())
    s_.CommandModel = std::move(model);
  if (r->TokensUsed > 0 || r->EstimatedTokensWithoutQuorvel > 0 || r->LatencyMS > 0)
    ++s_.CommandInteractions;
}

// This is called only after the memory write succeeded, so the next delta starts from what was
// just stored.
void sessionMetricsStore::markToolTotalsPersisted() {
  std::unique_lock lock(mu_);
  s_.PersistedToolTokensUsed = s_.ToolTokensUsed;
  s_.PersistedToolTokensSaved = s_.ToolTokensSaved;
  s_.PersistedToolEstimatedWithout = s_.ToolEstimatedTokensWithoutQuorvel;
  s_.PersistedToolLatencyMS = s_.ToolLatencyMS;
  s_.PersistedToolInteractions = s_.ToolInteractions;
}

sessionMetricsStore& sessionMetrics() {
  // newSessionMetricsState: the identifier is the time of creation.
  static sessionMetricsStore store(
      "mcp-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()));
  return store;
}

sessionMetricsSnapshot currentSessionMetricsSnapshot() {
  return sessionMetrics().snapshot();
}

void recordSessionCommandMetrics(const quorvel::SkillExecuteResult* result) {
  sessionMetrics().recordCommand(result);
}

void recordSessionToolMetrics(std::string_view toolName, int64_t uncutBytes, int64_t sentBytes,
                              int64_t structuralBytes, int64_t evidenceBytes) {
  sessionMetrics().recordTool(toolName, uncutBytes, sentBytes, structuralBytes, evidenceBytes);
}

sessionTotals localSessionMetricsTotals(const sessionMetricsSnapshot& s) {
  // The local totals are the command and tool sums added field by field; the model comes only from
  // the command side.
  return {s.CommandTokensUsed + s.ToolTokensUsed,
          s.CommandTokensSaved + s.ToolTokensSaved,
          s.CommandEstimatedTokensWithoutQuorvel + s.ToolEstimatedTokensWithoutQuorvel,
          s.CommandLatencyMS + s.ToolLatencyMS,
          s.CommandInteractions + s.ToolInteractions,
          base::trimSpace(s.CommandModel)};
}

sessionTotals mergedSessionMetricsTotals(const quorvel::EfficiencyMetricsResult* service,
                                         const sessionMetricsSnapshot& s) {
  // The snapshot's command figures are not added here; the service's figures are added to the tool
  // figures instead. A nonblank service model replaces the local one.
  sessionTotals t{s.ToolTokensUsed, s.ToolTokensSaved,  s.ToolEstimatedTokensWithoutQuorvel,
                  s.ToolLatencyMS,  s.ToolInteractions, base::trimSpace(s.CommandModel)};
  if (service != nullptr) {
    t.TokensUsed += service->TokensUsed;
    t.TokensSaved += service->TokensSaved;
    t.EstimatedWithout += service->EstimatedTokensWithoutQuorvel;
    t.LatencyMS += service->LatencyMS;
    t.Interactions += service->Interactions;
    if (std::string model = base::trimSpace(service->Model); !model.empty())
      t.Model = std::move(model);
  }
  return t;
}

std::pair<std::string, std::string> currentBootstrapProjectAndNamespace() {
  bootstrapStatus s = currentBootstrapStatus();
  return {base::trimSpace(s.ProjectID), base::trimSpace(s.Namespace)};
}

void persistDirectMCPToolMetrics(const base::Context& ctx, quorvel::Client* client,
                                 std::string_view projectID, std::string_view namespaceID) {
  persistSessionToolMetrics(sessionMetrics(), contextQuality(), ctx, client, projectID,
                            namespaceID);
}

void persistSessionToolMetrics(sessionMetricsStore& metrics,
                               const contextQualityStore& qualityStore, const base::Context& parent,
                               quorvel::Client* client, std::string_view projectArg,
                               std::string_view namespaceArg, std::chrono::nanoseconds timeout) {
  if (client == nullptr)
    return;
  std::string project = base::trimSpace(projectArg);
  std::string ns = base::trimSpace(namespaceArg);
  // When either value is blank, both are replaced from the bootstrap status as a pair, so a given
  // project without a namespace is not kept.
  if (project.empty() || ns.empty())
    std::tie(project, ns) = currentBootstrapProjectAndNamespace();
  if (project.empty() || ns.empty())
    return;

  const sessionMetricsSnapshot snap = metrics.snapshot();
  const toolDeltas d = unsavedToolTotals(snap);
  // With no new tool figures, no request is sent.
  if (!d.any())
    return;

  // A single deadline covers both the read and the write.
  const base::Context ctx = base::withTimeout(parent, timeout);
  // The stored totals are read by the local session ID; a failed read returns silently and leaves
  // the deltas in place for the next answer.
  auto service = client->GetEfficiencyMetrics(ctx, project, ns, snap.SessionID);
  if (!service)
    return;
  std::string sessionID = base::trimSpace(service->SessionID);
  if (sessionID.empty())
    sessionID = snap.SessionID;

  const contextQualitySnapshot quality = qualityStore.snapshot();
  ordered_json negative = ordered_json::array();
  for (const auto& f : quality.NegativeFeedback)
    negative.push_back(base::record::toJSON(f));
  // The written figures are the service's stored totals plus the deltas, so repeated stores
  // accumulate; the context-quality figures are copied as they stand.
  ordered_json context = {
      {"session_id", sessionID},
      {"project_id", project},
      {"namespace_id", ns},
      {"interactions", service->Interactions + d.interactions},
      {"model", base::trimSpace(service->Model)},
      {"tokens_used", service->TokensUsed + d.used},
      {"tokens_saved", service->TokensSaved + d.saved},
      {"estimated_tokens_without_quorvel", service->EstimatedTokensWithoutQuorvel + d.without},
      {"latency_ms", service->LatencyMS + d.latency},
      {"context_calls", quality.ContextCalls},
      {"context_suggested_files", quality.SuggestedFiles},
      {"context_used_files", quality.UsedFiles},
      {"context_hit_files", quality.HitFiles},
      {"context_hit_rate_pct", quality.HitRatePct},
      {"context_work_coverage_pct", quality.WorkCoveragePct},
      {"context_negative_feedback", std::move(negative)},
      {"updated_at", base::formatRFC3339(std::chrono::system_clock::now())},
  };
  auto written = client->MemoryWrite(ctx, project, ns, "pattern", kMemoryTitle,
                                     "efficiency metrics session state for " + sessionID,
                                     std::string(kSourcePathPrefix) + sessionID, std::nullopt,
                                     std::nullopt, quorvel::JSONObject::from(context));
  if (!written)
    return;

  metrics.markToolTotalsPersisted();
}

std::string normalizeMCPCommandTrigger(std::string_view word) {
  // Text that does not start with "/" is returned trimmed and lowered. Otherwise the punctuation
  // around the word and one "quorvel_" prefix, then one "quorvel-" prefix, are removed:
  // "/Quorvel-Metrics!" gives "/metrics", and "/!!" gives "".
  std::string w = base::toLower(base::trimSpace(word));
  if (w.empty() || !w.starts_with('/'))
    return w;
  std::string_view rest(w);
  rest.remove_prefix(1);
  constexpr std::string_view cut = ".,!?:;()[]{}\"'";
  while (!rest.empty() && cut.find(rest.front()) != std::string_view::npos)
    rest.remove_prefix(1);
  while (!rest.empty() && cut.find(rest.back()) != std::string_view::npos)
    rest.remove_suffix(1);
  if (rest.starts_with("quorvel_"))
    rest.remove_prefix(8);
  if (rest.starts_with("quorvel-"))
    rest.remove_prefix(8);
  if (rest.empty())
    return {};
  return "/" + std::string(rest);
}

mcpTrigger extractMCPTriggerAndArgs(std::string_view input) {
  // Only a first word starting with "/" counts. The remaining words are joined by single spaces:
  // "/metrics  now  please" gives trigger "/metrics" and args "now please". The default result has
  // IsCommand false.
  auto words = base::fields(input);
  if (words.empty() || !words[0].starts_with('/'))
    return {};
  std::string trigger = normalizeMCPCommandTrigger(words[0]);
  if (trigger.empty())
    return {};
  words.erase(words.begin());
  return {trigger, base::trimSpace(base::join(words, " ")), true};
}

bool isMetricsCommandInput(std::string_view input) {
  auto t = extractMCPTriggerAndArgs(input);
  return t.IsCommand && t.Trigger == "/metrics";
}

std::string renderSessionMetricsReport(const sessionTotals& t, std::string_view introduction,
                                       const contextQualitySnapshot& quality) {
  std::string out = "### Quorvel Efficiency Metrics\n\n";
  out += std::string(introduction) + "\n\n";
  out += fmt::format("- Tokens Used: {}\n- Tokens Saved: {}\n", t.TokensUsed, t.TokensSaved);
  double efficiency = 0;
  // Efficiency is saved / (used + saved) * 100, guarded against a zero denominator; used 200 and
  // saved 800 give "80.0%".
  if (t.TokensUsed + t.TokensSaved >= 1)
    efficiency = static_cast<double>(t.TokensSaved) /
                 static_cast<double>(t.TokensUsed + t.TokensSaved) * 100;
  out += "- Efficiency: " + base::formatFixed(efficiency, 1) + "%\n";
  out += "- Latency: " + base::formatDuration(std::chrono::milliseconds(t.LatencyMS)) + "\n";
  if (t.Interactions > 0)
    out += fmt::format("- Interactions: {}\n", t.Interactions);
  if (!base::trimSpace(t.Model).empty())
    out += "- Model: " + t.Model + "\n";
  // The hit-rate and coverage lines appear only after at least one context call; both use HitFiles
  // as the numerator.
  if (quality.ContextCalls >= 1) {
    out += fmt::format("- Context Hit Rate: {}% ({}/{} suggested files later used)\n",
                       base::formatFixed(quality.HitRatePct, 1), quality.HitFiles,
                       quality.SuggestedFiles);
    out += fmt::format("- Work Coverage: {}% ({}/{} used files came from Quorvel context)\n",
                       base::formatFixed(quality.WorkCoveragePct, 1), quality.HitFiles,
                       quality.UsedFiles);
  }
  out += "\n";
  // The closing text is fixed and depends only on whether any tokens were saved.
  if (t.TokensSaved < 1) {
    out += "No session savings recorded yet. Run at least one Quorvel execution first.\n";
  } else {
    out += "Why these savings happened:\n"
           "- Reduced blind exploration by narrowing the starting context.\n"
           "- Fewer unproductive loops before reaching the relevant files.\n"
           "- Structural compression kept irrelevant code out of the prompt.\n";
  }
  return out;
}

std::string renderMCPSessionMetricsReport() {
  return renderSessionMetricsReport(localSessionMetricsTotals(currentSessionMetricsSnapshot()),
                                    "Current MCP session totals.", currentContextQualitySnapshot());
}

std::string renderVerifiedMCPSessionMetricsReport(const quorvel::EfficiencyMetricsResult* service) {
  if (service == nullptr)
    return renderMCPSessionMetricsReport();
  const sessionMetricsSnapshot snap = currentSessionMetricsSnapshot();
  // The intro mentions direct tool usage only when the snapshot holds at least one tool
  // interaction that was merged in.
  const char* intro = snap.ToolInteractions < 1
                          ? "Current MCP session totals verified by the backend."
                          : "Current MCP session totals verified by the backend and augmented "
                            "with direct MCP tool usage.";
  return renderSessionMetricsReport(mergedSessionMetricsTotals(service, snap), intro,
                                    currentContextQualitySnapshot());
}

} // namespace mcpserver
