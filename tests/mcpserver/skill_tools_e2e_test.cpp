// The skill, workflow and command execution tools end to end.
#include "tools_e2e.h"

namespace mcpservertest {
namespace {

class SkillToolsE2E : public ToolsE2E {
protected:
  // Each test starts from these two canned answers: every skill execution renders "Do the thing."
  // and usage reports organization o1 on plan pro. A test that needs another answer calls svc.on
  // again for the same route, and that later answer is the one served.
  SkillToolsE2E() {
    svc.on("POST", "/v1/skills/execute",
           Answer::json(R"({"rendered_prompt":"Do the thing.","tokens_used":100,
                            "estimated_tokens_without_quorvel":400,"latency_ms":1500})"));
    svc.on("GET", "/v1/usage", Answer::json(R"({"organization_id":"o1","plan":"pro"})"));
  }
};

// This is the reply expected for the usage command. Only the organization and plan come from the
// canned answer; every count reads 0 because the canned usage JSON has none of those fields.
const char* kUsageSummary = "--- Current Plan Usage ---\nOrganization: o1\nPlan: pro\n"
                            "Stored Chunks: 0\nStored Memories: 0\nSearch Requests (24h): 0\n"
                            "Ingestion Requests: 0\nApprox Tokens Stored: 0\n"
                            "--------------------------";

// Metrics and usage commands are answered by the server itself and never reach skill execution.
// Only a slash command at the very start of the input is recognised.
TEST_F(SkillToolsE2E, MetricsAndUsageAreAnsweredLocally) {
  // With a 503 from the backend, the metrics reply falls back to unverified session totals, which
  // are all zero because nothing has run yet.
  svc.on("GET", "/v1/efficiency-metrics", Answer::of(503));
  // These inputs show that matching ignores case and any words after the command, and that
  // /quorvel_metrics is accepted as an alias.
  for (const char* input : {"/metrics", "/METRICS x", "/quorvel_metrics"}) {
    auto reply = call("quorvel_execute_command", {{"input", input}});
    EXPECT_FALSE(reply.isError) << input;
    EXPECT_EQ(reply.text, "### Quorvel Efficiency Metrics\n\nCurrent MCP session totals.\n\n"
                          "- Tokens Used: 0\n- Tokens Saved: 0\n- Efficiency: 0.0%\n"
                          "- Latency: 0s\n\nNo session savings recorded yet. Run at least one "
                          "Quorvel execution first.")
        << input;
  }
  // Even though the reply is built locally, each of the three calls still asks the backend once.
  EXPECT_EQ(svc.requestsTo("GET", "/v1/efficiency-metrics").size(), 3u);

  // The leading blanks in "  /usage" are tolerated.
  for (const char* input : {"/USAGE please", "  /usage"}) {
    auto reply = call("quorvel_execute_command", {{"input", input}});
    EXPECT_EQ(reply.text, kUsageSummary) << input;
  }
  // None of the five commands so far produced a skill execution.
  EXPECT_TRUE(svc.requestsTo("POST", "/v1/skills/execute").empty());

  // Plain "usage", or a slash command that is not at the start, is treated as a task for skill
  // execution and returns the rendered prompt.
  for (const char* input : {"usage", "show /usage", "show /metrics"}) {
    auto reply = call("quorvel_execute_command", {{"input", input}});
    EXPECT_EQ(reply.text, "Do the thing.") << input;
  }
  EXPECT_EQ(svc.requestsTo("POST", "/v1/skills/execute").size(), 3u);
}

// Once the backend metrics answer succeeds, the reply says "verified" and adds the interaction and
// model lines. Efficiency is saved / (used + saved), so 300 / (100 + 300) gives 75.0%.
TEST_F(SkillToolsE2E, VerifiedReportCountsTheExecutions) {
  svc.on("GET", "/v1/efficiency-metrics",
         Answer::json(R"({"tokens_used":100,"tokens_saved":300,"interactions":1,"model":"m1"})"));
  // One execution runs first, so the session has recorded work and the explanation section
  // replaces the "No session savings recorded yet" text.
  call("quorvel_skill_execute", {{"input", "go"}, {"trigger", "/implement"}});
  auto reply = call("quorvel_execute_command", {{"input", "/metrics"}});
  EXPECT_EQ(reply.text, "### Quorvel Efficiency Metrics\n\nCurrent MCP session totals verified "
                        "by the backend.\n\n- Tokens Used: 100\n- Tokens Saved: 300\n"
                        "- Efficiency: 75.0%\n- Latency: 0s\n- Interactions: 1\n- Model: m1\n\n"
                        "Why these savings happened:\n- Reduced blind exploration by narrowing "
                        "the starting context.\n- Fewer unproductive loops before reaching the "
                        "relevant files.\n- Structural compression kept irrelevant code out of "
                        "the prompt.");
  EXPECT_TRUE(svc.requestsTo("POST", "/v1/memories").empty())
      << "executions never count as tool answers";
}

// Argument checks run in order: input presence first, then skill_id or trigger. The test also pins
// the exact JSON body sent to the backend.
TEST_F(SkillToolsE2E, SkillExecuteRequestAndChecks) {
  // With an empty client name no agent is known, so the body carries agent "unknown" and no
  // X-Agent header is sent.
  clientName = "";
  EXPECT_EQ(call("quorvel_skill_execute", {{"skill_id", "s1"}}).text, "input is required");
  // Blank input passes the presence check, so the error reported is the missing skill_id or
  // trigger.
  EXPECT_EQ(call("quorvel_skill_execute", {{"input", "  "}}).text,
            "one of skill_id or trigger is required");

  auto reply = call("quorvel_skill_execute", {{"input", "fix <it>"}, {"skill_id", "s1"}});
  EXPECT_EQ(reply.text, "Do the thing.");
  // Explicit workspace ids replace the fixture's p1, n1 and r1 defaults, and the repository uuid
  // is trimmed.
  call("quorvel_skill_execute", {{"input", "x"},
                                 {"trigger", "/explain"},
                                 {"project_uuid", "p9"},
                                 {"namespace_uuid", "n9"},
                                 {"repository_uuid", " r9 "}});
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 2u);
  // The session id is generated with an mcp- prefix, and the second request reuses the same id.
  const std::string session = bodyOf(reqs[0])["session_id"];
  EXPECT_TRUE(session.starts_with("mcp-")) << session;
  // Key order is fixed: workspace ids, then skill_id or trigger, then input, agent and session_id.
  EXPECT_EQ(reqs[0].body, R"({"project_id":"p1","namespace_id":"n1","repository_uuid":"r1",)"
                          R"("skill_id":"s1","input":"fix \u003cit\u003e","agent":"unknown",)"
                          R"("session_id":")" +
                              session + R"("})");
  EXPECT_FALSE(reqs[0].hasHeader("X-Agent")) << "no agent is known";
  EXPECT_EQ(reqs[1].body, R"({"project_id":"p9","namespace_id":"n9","repository_uuid":"r9",)"
                          R"("trigger":"/explain","input":"x","agent":"unknown","session_id":")" +
                              session + R"("})");
}

// When rendered_prompt is empty, the whole answer comes back as indented JSON. A 20000-byte field
// forces that JSON to be cut, with a marker added.
TEST_F(SkillToolsE2E, AnAnswerWithoutPromptComesBackAsCutJSON) {
  svc.on("POST", "/v1/skills/execute",
         Answer::json(R"({"skill_id":"s","rendered_prompt":"","model":")" +
                      std::string(20000, 'x') + R"("})"));
  auto reply = call("quorvel_execute_command", {{"input", "explain the parser"}});
  EXPECT_FALSE(reply.isError);
  // skill_key appears in the reply even though the answer lacks it. The reply is re-serialised
  // with every field present, not echoed verbatim.
  EXPECT_TRUE(reply.text.starts_with("{\n  \"skill_id\": \"s\",\n  \"skill_key\": \"\",\n"))
      << reply.text.substr(0, 200);
  EXPECT_NE(reply.text.find("[truncated tool response json: showing first bytes only]"),
            std::string::npos);
  // The cut reply, marker included, stays within 20 bytes of 12288.
  EXPECT_LE(reply.text.size(), 12288u + 20);
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 1u);
  // The fixture's default client name "probe" becomes both the X-Agent header and the body's agent
  // field.
  EXPECT_EQ(reqs[0].header("X-Agent"), "probe");
  EXPECT_EQ(bodyOf(reqs[0])["agent"], "probe");

  // A prompt made only of whitespace counts as no output and is not dumped as JSON.
  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"rendered_prompt":"  \n "})"));
  EXPECT_EQ(call("quorvel_execute_command", {{"input", "x"}}).text, "No output returned.");
  // The backend's error text is kept, and each tool adds its own prefix to it.
  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"error":"no skill"})", 404));
  auto failed = call("quorvel_execute_command", {{"input", "x"}});
  EXPECT_TRUE(failed.isError);
  EXPECT_EQ(failed.text, "Command execution failed: API error (status 404): no skill");
  failed = call("quorvel_skill_execute", {{"input", "x"}, {"skill_id", "s"}});
  EXPECT_EQ(failed.text, "Skill execution failed: API error (status 404): no skill");
}

TEST_F(SkillToolsE2E, SkillsAndWorkflowsLists) {
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/v1/projects/p7/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/v1/workflows", Answer::json(R"({"workflows":null})"));
  EXPECT_EQ(call("quorvel_skills_list", ordered_json::object()).text, "[]");
  // Clearing the log drops the bootstrap's own fetch of /v1/skills, so the counts below reflect
  // only the tool calls.
  svc.clearRequests(); // the session bootstrap fetched the skills too
  EXPECT_EQ(call("quorvel_skills_list", ordered_json::object()).text, "[]");
  // A project scope adds the project's skill list and still fetches the organization's list, one
  // request each.
  call("quorvel_skills_list", {{"project_uuid", "p7"}});
  EXPECT_EQ(svc.requestsTo("GET", "/v1/skills").size(), 1u)
      << "the organization's skills even with a workspace scope";
  EXPECT_EQ(svc.requestsTo("GET", "/v1/projects/p7/skills").size(), 1u);
  // A null workflows field is passed through as the text "null", not turned into an empty list.
  EXPECT_EQ(call("quorvel_workflows_list", ordered_json::object()).text, "null");
  // A failure without a body gives only the status code after the prefix.
  svc.on("GET", "/v1/workflows", Answer::of(500));
  EXPECT_EQ(call("quorvel_workflows_list", ordered_json::object()).text,
            "Failed to list workflows: API error (status 500)");
}

} // namespace
} // namespace mcpservertest
