/*
 * Tests how a free-text command becomes a request intent, a task shape and an automatic execution
 * context, and how the client's ExecuteCommand uses them. The classification table is run through
 * three calls: inferCommandIntent, inferCommandTaskShapeProfile and
 * buildAutomaticExecutionContext. Each call's answer must match the others for the same input. A
 * /usage command is answered by one GET to /v1/usage and rendered as plain text. Other commands
 * are POSTed to /v1/skills/execute with the context built from the same input. A FakeService
 * records every request so the tests can compare paths and exact body bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/gojson.h"
#include "quorvel/client.h"
#include "quorvel/execute_command.h"
#include "support/fake_service.h"

namespace {

using namespace quorvel;
using testsupport::Answer;
using testsupport::FakeService;

// The sentences of the scoping instruction.
const std::string kChange = "Treat this as a repository-grounded code change request. ";
const std::string kAnalysis = "Treat this as a repository-grounded analysis request. ";
const std::string kDirect =
    "Prefer answering directly from the current evidence once it is sufficient. ";
const std::string kDiff =
    "Prefer diff-local evidence, changed files, and immediate neighbors over broad repository "
    "scans. ";
const std::string kBounded =
    "Avoid broad exploration, repo-wide confirmation loops, and unnecessary pattern hunting "
    "unless the current evidence is clearly insufficient. ";
const std::string kBroad = "Run concrete code discovery and pattern lookup before answering. ";
const std::string kDisabled =
    "Do not expand into broad decomposition or discovery unless a concrete evidence gap blocks "
    "the answer. ";
const std::string kConditional =
    "Escalate exploration only when a concrete evidence gap remains after checking the most "
    "relevant files and direct dependencies. ";
// Unlike the other sentences, this one starts with a space and has no trailing space, because it
// always follows limits(), whose text ends without one.
const std::string kContract =
    " Minimum context contract: return concrete file paths, symbols, or snippets for repository "
    "implementation tasks; if no code refs are found, explicitly report "
    "discovery_status=no_code_refs instead of returning rules/persona only.";

// Opening sentence that names the three profile values; it ends in ". " so the next sentence can
// be appended directly.
std::string scope(const std::string& shape, const std::string& mode, const std::string& budget) {
  return "Automatic execution scope: task_shape=" + shape + ", exploration_mode=" + mode +
         ", budget_profile=" + budget + ". ";
}
// Closing sentences of every instruction; limits(2, 2) yields "...within 2 hop(s)..." and "...to 2
// strong example(s)." with no trailing space.
std::string limits(int hops, int analogs) {
  return "Keep cross-service tracing within " + std::to_string(hops) +
         " hop(s) unless the request explicitly asks for architecture-wide tracing. " +
         "Limit analogous-pattern lookup to " + std::to_string(analogs) + " strong example(s).";
}

// One expected classification. preferDirect and preferDiff say whether the matching context key
// exists at all, not what value it holds.
struct ClassificationCase {
  const char* input;
  const char* intent;
  const char* shape;
  std::string instruction;
  bool preferDirect;
  bool preferDiff;
};

TEST(ExecuteCommand, ClassificationAndAutomaticContext) {
  // Change requests (fix, implement) open with kChange; all others open with kAnalysis. In these
  // rows kContract is added only for targeted_bugfix, implementation_discovery and
  // implementation_multifile. Bounded rows add kDirect except implementation_multifile, and
  // architectural_analysis has nothing between kBroad and the limits. "implement caching" without
  // a slash, and the empty input, both fall back to explain/repository_explanation. The slash form
  // is trimmed and matched ignoring case.
  const ClassificationCase cases[] = {
      {"/fix login", "fix", "targeted_bugfix",
       kChange + scope("targeted_bugfix", "bounded", "small") + kDirect + kBounded + kDisabled +
           limits(2, 2) + kContract,
       true, false},
      {"review this PR", "analyze", "localized_pr_analysis",
       kAnalysis + scope("localized_pr_analysis", "bounded", "small") + kDirect + kDiff + kBounded +
           kDisabled + limits(1, 2),
       true, true},
      // "prefix" contains "fix".
      {"explain the prefix handling", "fix", "targeted_bugfix",
       kChange + scope("targeted_bugfix", "bounded", "small") + kDirect + kBounded + kDisabled +
           limits(2, 2) + kContract,
       true, false},
      // how is, queue, handler, wired: discovery although the intent is explain.
      {"how is the queue handler wired", "explain", "implementation_discovery",
       kAnalysis + scope("implementation_discovery", "broad", "wide") + kBroad + kConditional +
           limits(6, 6) + kContract,
       false, false},
      {"existing patterns", "explain", "implementation_discovery",
       kAnalysis + scope("implementation_discovery", "broad", "wide") + kBroad + kConditional +
           limits(6, 6) + kContract,
       false, false},
      {"which infra files", "explain", "implementation_discovery",
       kAnalysis + scope("implementation_discovery", "broad", "wide") + kBroad + kConditional +
           limits(6, 6) + kContract,
       false, false},
      {"pulumi", "explain", "repository_explanation",
       kAnalysis + scope("repository_explanation", "bounded", "balanced") + kDirect + kBounded +
           kDisabled + limits(2, 2),
       true, false},
      {"explain the architecture", "explain", "architectural_analysis",
       kAnalysis + scope("architectural_analysis", "broad", "wide") + kBroad + limits(6, 6), false,
       false},
      {"implement caching", "explain", "repository_explanation",
       kAnalysis + scope("repository_explanation", "bounded", "balanced") + kDirect + kBounded +
           kDisabled + limits(2, 2),
       true, false},
      {"", "explain", "repository_explanation",
       kAnalysis + scope("repository_explanation", "bounded", "balanced") + kDirect + kBounded +
           kDisabled + limits(2, 2),
       true, false},
      {"  /IMPLEMENT Retry  ", "implement", "implementation_multifile",
       kChange + scope("implementation_multifile", "bounded", "balanced") + kBounded +
           kConditional + limits(3, 3) + kContract,
       false, false},
      {"adicione um endpoint de pagamentos", "implement", "implementation_multifile",
       kChange + scope("implementation_multifile", "bounded", "balanced") + kBounded +
           kConditional + limits(3, 3) + kContract,
       false, false},
      {"corrija o erro no login", "fix", "targeted_bugfix",
       kChange + scope("targeted_bugfix", "bounded", "small") + kDirect + kBounded + kDisabled +
           limits(2, 2) + kContract,
       true, false},
      {"/analyze auth", "analyze", "targeted_analysis",
       kAnalysis + scope("targeted_analysis", "bounded", "balanced") + kDirect + kBounded +
           kConditional + limits(2, 3),
       true, false},
      {"/context payments", "context", "open_discovery",
       kAnalysis + scope("open_discovery", "broad", "wide") + kBroad + kConditional + limits(5, 5),
       false, false},
      {"o que falta nesse fluxo", "explain", "localized_pr_analysis",
       kAnalysis + scope("localized_pr_analysis", "bounded", "small") + kDirect + kDiff + kBounded +
           kDisabled + limits(1, 2),
       true, true},
      {"analisar a cadeia completa", "analyze", "architectural_analysis",
       kAnalysis + scope("architectural_analysis", "broad", "wide") + kBroad + limits(6, 6), false,
       false},
  };
  // Each row is checked three ways; streaming the input labels any failure with the command that
  // caused it.
  for (const auto& c : cases) {
    EXPECT_EQ(inferCommandIntent(c.input), c.intent) << c.input;
    // The shape is inferred from the input together with the intent; "how is the queue handler
    // wired" gets implementation_discovery although its intent is explain.
    EXPECT_EQ(inferCommandTaskShapeProfile(c.input, c.intent).TaskShape, c.shape) << c.input;

    const JSONObject context = buildAutomaticExecutionContext(c.input);
    const auto& ctx = context.json();
    EXPECT_EQ(ctx["request_intent"], c.intent) << c.input;
    EXPECT_EQ(ctx["task_shape"], c.shape) << c.input;
    EXPECT_EQ(ctx["request_intent_instruction"], c.instruction) << c.input;
    // A false expectation means the key is absent, not present with the value false.
    EXPECT_EQ(ctx.contains("prefer_direct_answer_from_available_evidence"), c.preferDirect)
        << c.input;
    EXPECT_EQ(ctx.contains("prefer_diff_or_changed_files"), c.preferDiff) << c.input;
  }
}

TEST(ExecuteCommand, ContextKeysSortedWithTheirTypes) {
  auto ctx = buildAutomaticExecutionContext("/fix login");
  // gojson::marshal writes keys in ascending order, integers as numbers and flags as true.
  // prefer_diff_or_changed_files is missing because this input is not diff-local.
  EXPECT_EQ(base::gojson::marshal(ctx.json()),
            R"({"budget_profile":"small","exploration_mode":"bounded","max_cross_service_hops":2,)"
            R"("max_pattern_analogs":2,"prefer_direct_answer_from_available_evidence":true,)"
            R"("request_intent":"fix","request_intent_instruction":")" +
                kChange + scope("targeted_bugfix", "bounded", "small") + kDirect + kBounded +
                kDisabled + limits(2, 2) + kContract +
                R"(","subagent_policy":"disabled","task_shape":"targeted_bugfix"})");
}

// "pulumi" alone is one weak phrase and fails; adding "queue" makes two. "where is" and "existing
// ... pattern" each pass on their own.
TEST(ExecuteCommand, DiscoveryNeedsTwoPhrasesOrOneStrongOne) {
  EXPECT_FALSE(looksLikeImplementationDiscovery(""));
  EXPECT_FALSE(looksLikeImplementationDiscovery("pulumi"));
  EXPECT_TRUE(looksLikeImplementationDiscovery("pulumi queue"));
  EXPECT_TRUE(looksLikeImplementationDiscovery("where is the scheduler"));
  EXPECT_TRUE(looksLikeImplementationDiscovery("the existing fan-out pattern"));
}

TEST(ExecuteCommand, UsageSummaryText) {
  // Fields in order: organization, plan, stored chunks, stored memories, 24h search requests,
  // ingestion requests, approximate tokens stored.
  UsageResult u{"org-1", "team", 120, 7, 31, 4, 56000};
  EXPECT_EQ(renderUsageSummary(&u), "--- Current Plan Usage ---\n"
                                    "Organization: org-1\n"
                                    "Plan: team\n"
                                    "Stored Chunks: 120\n"
                                    "Stored Memories: 7\n"
                                    "Search Requests (24h): 31\n"
                                    "Ingestion Requests: 4\n"
                                    "Approx Tokens Stored: 56000\n"
                                    "--------------------------");
  // A null result gives a single fallback line instead of the framed summary.
  EXPECT_EQ(renderUsageSummary(nullptr), "No usage data returned.");

  // The command must begin the trimmed text, with any case, and be a whole word. "usage" lacks the
  // slash, "show /usage" does not start with it, and "/usages" is a longer word.
  EXPECT_TRUE(isUsageCommand("/USAGE please"));
  EXPECT_TRUE(isUsageCommand("   /usage"));
  EXPECT_FALSE(isUsageCommand("usage"));
  EXPECT_FALSE(isUsageCommand("show /usage"));
  EXPECT_FALSE(isUsageCommand("/usages"));
}

TEST(ExecuteCommand, UsageIsAnsweredLocally) {
  FakeService svc;
  // Only the usage endpoint is registered, so any call to skill execution would not be answered as
  // configured.
  svc.on("GET", "/v1/usage",
         Answer::json(R"({"organization_id":"org-1","plan":"team","stored_chunks":1})"));
  auto client = NewClient(svc.url(), "k");
  auto out = client->ExecuteCommand(base::Context::background(), "  /USAGE please", "p", "n", {});
  ASSERT_TRUE(out) << out.error().message();
  // Exactly one request, the GET, proves the command was not sent to skill execution.
  EXPECT_EQ(svc.requestCount(), 1u);
  EXPECT_EQ(svc.requests().at(0).path, "/v1/usage");
  EXPECT_EQ(out->Intent, "usage");
  EXPECT_TRUE(out->Explicit);
  EXPECT_THAT(out->RenderedPrompt, ::testing::StartsWith("--- Current Plan Usage ---\n"
                                                         "Organization: org-1\nPlan: team\n"
                                                         "Stored Chunks: 1\n"));
  // The result is written in field declaration order, not sorted, with empty strings and zeros
  // kept and an empty context written as {}.
  EXPECT_EQ(
      encodeJSON(*out),
      R"({"skill_id":"","skill_key":"","skill_name":"","rendered_prompt":)" +
          base::gojson::marshal(nlohmann::ordered_json(out->RenderedPrompt)) +
          R"(,"model":"","context":{},"tokens_used":0,"estimated_tokens_without_quorvel":0,"tokens_saved_percentage":0,"latency_ms":0,"compression_pct":0,"intent":"usage","explicit":true})");

  // reset clears the registered answers and recorded requests; the same client keeps pointing at
  // the fake's address.
  svc.reset();
  svc.on("GET", "/v1/usage", Answer::json(R"({"error":"down"})", 502));
  auto failed = client->ExecuteCommand(base::Context::background(), "/usage", "", "", {});
  ASSERT_FALSE(failed);
  // A non-2xx answer becomes an error carrying the status and the body's "error" text.
  EXPECT_EQ(failed.error().message(), "API error (status 502): down");
}

TEST(ExecuteCommand, SendsInputContextAndOptions) {
  FakeService svc;
  svc.on(
      "POST", "/v1/skills/execute",
      Answer::json(
          R"({"skill_id":"s1","rendered_prompt":"P","intent":"analyze","explicit":false,"latency_ms":12})"));
  auto client = NewClient(svc.url(), "k");
  CommandExecuteOptions opts;
  opts.RepositoryUUID = "r";
  opts.OrganizationID = "o";
  opts.Agent = "claude-code";
  opts.AgentProfileSlug = "reviewer";
  opts.SessionID = "mcp-1";
  // The namespace argument is empty, so the body has no namespace key. The &, < and > in the input
  // check escaping.
  auto out =
      client->ExecuteCommand(base::Context::background(), "review this PR & <diff>", "p", "", opts);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->SkillID, "s1");
  EXPECT_EQ(out->LatencyMS, 12);

  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string context =
      base::gojson::marshal(buildAutomaticExecutionContext("review this PR & <diff>").json());
  EXPECT_EQ(reqs[0].body, R"({"agent":"claude-code","agent_profile_slug":"reviewer","context":)" +
                              context +
                              R"(,"input":"review this PR \u0026 \u003cdiff\u003e",)"
                              R"("organization_id":"o","project_id":"p","repository_uuid":"r",)"
                              R"("session_id":"mcp-1"})");

  // A 200 answer whose body is not JSON fails with a parse error instead of an empty result.
  svc.reset();
  svc.on("POST", "/v1/skills/execute", Answer::json("not json"));
  auto bad = client->ExecuteCommand(base::Context::background(), "hello", "", "", {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("failed to parse command execute response: "));
}

} // namespace
