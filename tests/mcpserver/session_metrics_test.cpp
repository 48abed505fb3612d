// Session token totals, their store on the service and the efficiency reports.
#include "mcpserver/session_metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcpserver/context_quality.h"
#include "quorvel/client.h"
#include "support/fake_service.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;
using testsupport::Answer;

// Positive byte counts give bytes / 4 rounded down, but never less than 1 (3 and 7 give 1, 8 gives
// 2). Zero and negative counts give 0.
TEST(SessionMetrics, TokenEstimates) {
  for (auto [bytes, tokens] : std::vector<std::pair<int64_t, int64_t>>{
           {-5, 0}, {0, 0}, {3, 1}, {7, 1}, {8, 2}, {24576, 6144}}) {
    EXPECT_EQ(estimateTokensFromBytes(bytes), tokens) << bytes;
  }
}

TEST(SessionMetrics, ToolAnswersCountByteEstimates) {
  sessionMetricsStore store("mcp-1");
  // recordTool takes the name, then raw, rendered, structural and evidence bytes. Here 24576
  // rendered bytes are 6144 tokens used, 40000 raw bytes are 10000 tokens without Quorvel, and the
  // saving is 10000 - 6144 = 3856.
  store.recordTool("quorvel_sync", 40000, 24576, 0, 0);
  auto s = store.snapshot();
  EXPECT_EQ(s.ToolTokensUsed, 6144);
  EXPECT_EQ(s.ToolEstimatedTokensWithoutQuorvel, 10000);
  EXPECT_EQ(s.ToolTokensSaved, 3856);
  EXPECT_EQ(s.ToolInteractions, 1);

  sessionMetricsStore context("mcp-2");
  // For the context tool the name is trimmed, and the without-Quorvel estimate comes from
  // structural plus evidence, (2000 + 30000) / 4 = 8000, not from the 9000 raw bytes. 8192 / 4 =
  // 2048 tokens used leaves 5952 saved.
  context.recordTool(" quorvel_context ", 9000, 8192, 2000, 30000);
  s = context.snapshot();
  EXPECT_EQ(s.ToolTokensUsed, 2048);
  EXPECT_EQ(s.ToolEstimatedTokensWithoutQuorvel, 8000);
  EXPECT_EQ(s.ToolTokensSaved, 5952);

  for (const char* name : {"quorvel_skill_execute", "quorvel_execute_command", "other_tool", " "})
    context.recordTool(name, 9000, 9000, 0, 0);
  EXPECT_EQ(context.snapshot().ToolInteractions, 1) << "these names are not counted";
  context.recordTool("quorvel_x", 0, 0, 0, 0);
  EXPECT_EQ(context.snapshot().ToolInteractions, 1) << "nothing counted, no interaction";
}

TEST(SessionMetrics, ExecutionFigures) {
  sessionMetricsStore store("mcp-3");
  quorvel::SkillExecuteResult r;
  r.TokensUsed = 500;
  r.EstimatedTokensWithoutQuorvel = 300;
  r.LatencyMS = 40;
  r.Model = " gpt ";
  // Command results build their own totals, kept apart from the tool figures. A null result is
  // ignored and does not count as an interaction.
  store.recordCommand(&r);
  store.recordCommand(nullptr);
  quorvel::SkillExecuteResult second;
  second.TokensUsed = 100;
  second.EstimatedTokensWithoutQuorvel = 400;
  store.recordCommand(&second);
  store.recordCommand(&second);
  auto s = store.snapshot();
  EXPECT_EQ(s.CommandTokensUsed, 700);
  // Each result's saving is without minus used, floored at zero: 300 - 500 adds 0, and 400 - 100
  // adds 300 twice, for 600.
  EXPECT_EQ(s.CommandTokensSaved, 600) << "a negative saving adds nothing";
  EXPECT_EQ(s.CommandEstimatedTokensWithoutQuorvel, 1100);
  // Only the first result had a latency, so the total is 40.
  EXPECT_EQ(s.CommandLatencyMS, 40);
  EXPECT_EQ(s.CommandInteractions, 3);
  EXPECT_EQ(s.CommandModel, "gpt") << "a blank model keeps the last one";
  EXPECT_EQ(s.ToolTokensUsed, 0);

  // Local totals are built from the command figures: 700 tokens used and the last model seen.
  auto local = localSessionMetricsTotals(s);
  EXPECT_EQ(local.TokensUsed, 700);
  EXPECT_EQ(local.Model, "gpt");
  quorvel::EfficiencyMetricsResult service;
  service.TokensUsed = 10;
  service.TokensSaved = 20;
  service.Interactions = 2;
  service.Model = "svc";
  store.recordTool("quorvel_graph", 80, 40, 0, 0);
  // Starts from the service's 10 used, 20 saved and 2 interactions, then adds the graph tool's
  // figures. Its 40 rendered bytes are 10 tokens and its 80 raw bytes are 20, so saved gains 20 -
  // 10 = 10 and interactions gain one.
  auto merged = mergedSessionMetricsTotals(&service, store.snapshot());
  EXPECT_EQ(merged.TokensUsed, 20) << "service figures plus the tool figures, not the commands";
  EXPECT_EQ(merged.TokensSaved, 30);
  EXPECT_EQ(merged.Interactions, 3);
  EXPECT_EQ(merged.Model, "svc");
  // With no service totals, the model falls back to the local one.
  EXPECT_EQ(mergedSessionMetricsTotals(nullptr, store.snapshot()).Model, "gpt");
}

TEST(SessionMetrics, MetricsCommandRecognition) {
  // Leading space is trimmed, case is ignored and punctuation around the first word is dropped.
  // After a leading slash, metrics or quorvel_metrics (also written with a hyphen) is accepted. A
  // longer word, a missing slash or a later position does not match.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/metrics", true},
      {"  /METRICS now please", true},
      {"/quorvel_metrics", true},
      {"/Quorvel-Metrics!", true},
      {"/(metrics)", true},
      {"/metricsx", false},
      {"metrics", false},
      {"show /metrics", false},
      {"/", false},
      {"/quorvel_", false},
      {"", false},
      {"/usage", false},
  };
  for (const auto& [input, want] : cases)
    EXPECT_EQ(isMetricsCommandInput(input), want) << '"' << input << '"';
  // The trigger keeps its slash and is lowercased. The arguments are trimmed and their runs of
  // whitespace are collapsed to single spaces.
  auto t = extractMCPTriggerAndArgs("/Fix   the  bug ");
  EXPECT_TRUE(t.IsCommand);
  EXPECT_EQ(t.Trigger, "/fix");
  EXPECT_EQ(t.Args, "the bug");
  EXPECT_EQ(normalizeMCPCommandTrigger(" Plain "), "plain");
}

TEST(SessionMetrics, ReportTexts) {
  // With no totals, the report shows zero lines, 0.0% efficiency and a hint. It leaves out
  // interactions, model and the quality lines.
  EXPECT_EQ(renderSessionMetricsReport({}, "Current MCP session totals.", {}),
            "### Quorvel Efficiency Metrics\n\nCurrent MCP session totals.\n\n- Tokens Used: 0\n"
            "- Tokens Saved: 0\n- Efficiency: 0.0%\n- Latency: 0s\n\nNo session savings recorded "
            "yet. Run at least one Quorvel execution first.\n");

  contextQualitySnapshot quality;
  quality.ContextCalls = 1;
  quality.SuggestedFiles = 2;
  quality.UsedFiles = 1;
  quality.HitFiles = 1;
  quality.HitRatePct = 50;
  quality.WorkCoveragePct = 100;
  // 100 used and 300 saved are 300 of 400, shown as 75.0%. 1500 ms of latency prints as 1.5s.
  sessionTotals t{100, 300, 400, 1500, 4, "m1"};
  EXPECT_EQ(renderSessionMetricsReport(t, "Intro.", quality),
            "### Quorvel Efficiency Metrics\n\nIntro.\n\n- Tokens Used: 100\n- Tokens Saved: 300\n"
            "- Efficiency: 75.0%\n- Latency: 1.5s\n- Interactions: 4\n- Model: m1\n"
            "- Context Hit Rate: 50.0% (1/2 suggested files later used)\n"
            "- Work Coverage: 100.0% (1/1 used files came from Quorvel context)\n\n"
            "Why these savings happened:\n"
            "- Reduced blind exploration by narrowing the starting context.\n"
            "- Fewer unproductive loops before reaching the relevant files.\n"
            "- Structural compression kept irrelevant code out of the prompt.\n");
}

// Each test gets its own fake service, a client bound to it, a metrics store for session mcp-42
// and an empty context quality store.
class Persist : public ::testing::Test {
protected:
  Persist() : client(quorvel::NewClient(svc.url(), "k")) {}
  testsupport::FakeService svc;
  std::shared_ptr<quorvel::Client> client;
  sessionMetricsStore metrics{"mcp-42"};
  contextQualityStore quality;
};

TEST_F(Persist, StoresTheUnsavedToolTotals) {
  // With nothing recorded, no request is made at all, not even the read.
  persistSessionToolMetrics(metrics, quality, base::Context::background(), client.get(), "p", "n");
  EXPECT_EQ(svc.requestCount(), 0u) << "nothing counted, nothing stored";

  svc.on("GET", "/v1/efficiency-metrics",
         Answer::json(R"({"session_id":" svc-1 ","interactions":2,"model":" m ","tokens_used":10,
                          "tokens_saved":5,"estimated_tokens_without_quorvel":15,"latency_ms":7})"));
  svc.on("POST", "/v1/memories", Answer::json(R"({"id":"mem"})"));
  // 400 rendered bytes are 100 tokens, with nothing saved because raw and rendered are equal.
  metrics.recordTool("quorvel_sync", 400, 400, 0, 0);
  // The project id is trimmed before it goes into the query and into the stored memory.
  persistSessionToolMetrics(metrics, quality, base::Context::background(), client.get(), " p ",
                            "n");
  auto gets = svc.requestsTo("GET", "/v1/efficiency-metrics");
  ASSERT_EQ(gets.size(), 1u);
  // The read is keyed by the local session id, while the stored memory uses the service's session
  // id trimmed to svc-1.
  EXPECT_EQ(gets[0].query, "project_id=p&namespace_id=n&session_id=mcp-42");
  auto posts = svc.requestsTo("POST", "/v1/memories");
  ASSERT_EQ(posts.size(), 1u);
  auto body = ordered_json::parse(posts[0].body);
  EXPECT_EQ(body["type"], "pattern");
  EXPECT_EQ(body["title"], "__efficiency_metrics_session__");
  EXPECT_EQ(body["content"], "efficiency metrics session state for svc-1");
  EXPECT_EQ(body["source_path"], "__system__/efficiency_metrics/svc-1");
  EXPECT_EQ(body["project_id"], "p");
  EXPECT_FALSE(body.contains("source_line_start"));
  auto ctx = body["context"];
  std::vector<std::string> keys;
  for (auto it = ctx.begin(); it != ctx.end(); ++it)
    keys.push_back(it.key());
  // The context keys come out in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "context_calls", "context_hit_files", "context_hit_rate_pct",
                      "context_negative_feedback", "context_suggested_files", "context_used_files",
                      "context_work_coverage_pct", "estimated_tokens_without_quorvel",
                      "interactions", "latency_ms", "model", "namespace_id", "project_id",
                      "session_id", "tokens_saved", "tokens_used", "updated_at"}));
  // The stored totals are the service's plus the unsaved delta: 10 + 100 tokens used, 5 + 0 saved
  // and 2 + 1 interactions.
  EXPECT_EQ(ctx["tokens_used"], 110);
  EXPECT_EQ(ctx["tokens_saved"], 5);
  EXPECT_EQ(ctx["interactions"], 3);
  EXPECT_EQ(ctx["model"], "m");
  EXPECT_EQ(ctx["session_id"], "svc-1");
  EXPECT_EQ(ctx["context_negative_feedback"], ordered_json::array());
  // The stored delta is remembered, so the next call finds nothing new and sends nothing.
  EXPECT_EQ(metrics.snapshot().PersistedToolTokensUsed, 100);

  svc.clearRequests();
  persistSessionToolMetrics(metrics, quality, base::Context::background(), client.get(), "p", "n");
  EXPECT_EQ(svc.requestCount(), 0u) << "everything is stored";
}

TEST_F(Persist, AFailedReadWritesNothingAndTheDeltasWait) {
  // The first read fails with 500, and the second returns an empty object.
  svc.on("GET", "/v1/efficiency-metrics", {Answer::of(500), Answer::json("{}")});
  svc.on("POST", "/v1/memories", Answer::json("{}"));
  metrics.recordTool("quorvel_sync", 40, 40, 0, 0);
  persistSessionToolMetrics(metrics, quality, base::Context::background(), client.get(), "p", "n");
  EXPECT_TRUE(svc.requestsTo("POST", "/v1/memories").empty());
  EXPECT_EQ(metrics.snapshot().PersistedToolTokensUsed, 0);

  metrics.recordTool("quorvel_graph", 80, 80, 0, 0);
  // The delta that failed to store is kept and joined with the new one, giving 40 / 4 + 80 / 4
  // tokens. With no service session id, the local one is used.
  persistSessionToolMetrics(metrics, quality, base::Context::background(), client.get(), "p", "n");
  auto posts = svc.requestsTo("POST", "/v1/memories");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(ordered_json::parse(posts[0].body)["context"]["tokens_used"], 30) << "10 + 20";
  EXPECT_EQ(ordered_json::parse(posts[0].body)["context"]["session_id"], "mcp-42");
}

TEST_F(Persist, AHungServiceHoldsTheAnswerOnlyUntilTheDeadline) {
  svc.on("GET", "/v1/efficiency-metrics", Answer::json("{}").after(std::chrono::seconds(5)));
  metrics.recordTool("quorvel_sync", 40, 40, 0, 0);
  const auto start = std::chrono::steady_clock::now();
  // The last argument bounds the whole exchange, so the five-second answer is abandoned after
  // about 200 ms and nothing is marked as stored.
  persistSessionToolMetrics(metrics, quality, base::Context::background(), client.get(), "p", "n",
                            std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(metrics.snapshot().PersistedToolTokensUsed, 0);
}

TEST_F(Persist, NoClientOrScopeStoresNothing) {
  metrics.recordTool("quorvel_sync", 40, 40, 0, 0);
  persistSessionToolMetrics(metrics, quality, base::Context::background(), nullptr, "p", "n");
  // A project id that trims to empty counts as having no scope.
  persistSessionToolMetrics(metrics, quality, base::Context::background(), client.get(), " ", "n");
  EXPECT_EQ(svc.requestCount(), 0u);
}

} // namespace
} // namespace mcpserver
