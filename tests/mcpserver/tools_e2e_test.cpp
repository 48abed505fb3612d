// The read-only tools end to end.
#include <functional>
#include <tuple>

#include "tools_e2e.h"

namespace mcpservertest {
namespace {

// One row holds the tool and its arguments, the method and path the service must see, the canned
// answer, an optional check of the recorded request, and the expected reply. An empty reply text
// means only that the reply must parse as a JSON object.
struct serviceCase {
  std::string tool;
  ordered_json args;
  std::string method;
  std::string path;
  std::string answer;
  std::function<void(const RecordedRequest&)> check;
  std::string text;
};

TEST_F(ToolsE2E, ReadOnlyToolsSendTheirRequestsAndAnswerIndentedJSON) {
  const std::vector<serviceCase> cases = {
      {"quorvel_graph", ordered_json::object(), "GET", "/v1/graph",
       R"({"functions":[{"id":"f1","name":"a<b","is_exported":true}],"calls":[]})",
       [](const RecordedRequest& r) { EXPECT_EQ(r.query, "namespace=n1&project_id=p1"); },
       "{\n  \"functions\": [\n    {\n      \"id\": \"f1\",\n      \"name\": \"a\\u003cb\",\n"
       "      \"full_name\": \"\",\n      \"file_path\": \"\",\n      \"line_start\": 0,\n"
       "      \"line_end\": 0,\n      \"is_exported\": true,\n      \"is_method\": false\n    }\n"
       "  ],\n  \"calls\": [],\n  \"interfaces\": null,\n  \"implementations\": null,\n"
       "  \"types\": null,\n  \"type_relations\": null,\n  \"schemas\": null\n}"},
      {"quorvel_callers",
       {{"function", "  "}, {"project_uuid", "p9"}},
       "GET",
       "/v1/graph/callers",
       "[]",
       [](const RecordedRequest& r) {
         // The project_uuid argument replaces the scope's p1, while namespace still comes from the
         // scope.
         EXPECT_EQ(r.param("function"), "  ") << "blanks are sent as they are";
         EXPECT_EQ(r.param("project_id"), "p9");
         EXPECT_EQ(r.param("namespace"), "n1");
       },
       "[]"},
      {"quorvel_callees",
       {{"function", "Run"}},
       "GET",
       "/v1/graph/callees",
       "null",
       [](const RecordedRequest& r) { EXPECT_EQ(r.param("function"), "Run"); },
       "null"},
      {"quorvel_impact",
       {{"file_path", "a.go"}},
       "POST",
       "/v1/graph/impact",
       R"({"target_file":"a.go","risk_level":"low","confidence":0.5})",
       [](const RecordedRequest& r) {
         // Body keys are sorted, and namespace_id and project_id come from the scope.
         EXPECT_EQ(r.body, R"({"file_path":"a.go","namespace_id":"n1","project_id":"p1"})");
       },
       "{\n  \"target_file\": \"a.go\",\n  \"risk_level\": \"low\",\n  \"confidence\": 0.5\n}"},
      {"quorvel_changes",
       {{"limit", 7.9}},
       "GET",
       "/v1/changes",
       "[]",
       [](const RecordedRequest& r) {
         // The limit 7.9 is truncated to 7.
         EXPECT_EQ(r.query, "project_id=p1&namespace_id=n1&limit=7");
       },
       "[]"},
      {"quorvel_changes_file",
       {{"file", "a.go"}, {"limit", "5"}},
       "GET",
       "/v1/changes/file",
       "[]",
       [](const RecordedRequest& r) {
         // The text "5" is not a number, so the limit falls back to 20.
         EXPECT_EQ(r.query, "project_id=p1&namespace_id=n1&file=a.go&limit=20");
       },
       "[]"},
      {"quorvel_changes_summary", ordered_json::object(), "GET", "/v1/changes/summary",
       R"({"change_id":"c","summary":"s & t"})",
       [](const RecordedRequest& r) { EXPECT_FALSE(r.param("since")); },
       "{\n  \"change_id\": \"c\",\n  \"summary\": \"s \\u0026 t\",\n  \"risk_level\": \"\",\n"
       "  \"timestamp\": \"\"\n}"},
      {"quorvel_org_summary", ordered_json::object(), "GET", "/v1/console/org/summary",
       R"({"total_projects":2})", nullptr, ""},
      {"quorvel_org_graph", ordered_json::object(), "GET", "/v1/console/org/graph",
       R"({"module_count":3})", nullptr, ""},
      {"quorvel_org_endpoints", ordered_json::object(), "GET", "/v1/console/org/endpoints", "{}",
       nullptr, "null"},
      {"quorvel_org_dependencies", ordered_json::object(), "GET", "/v1/console/org/dependencies",
       R"({"dependencies":[]})", nullptr, "[]"},
      {"quorvel_org_search",
       {{"query", "Parse"}, {"limit", 0}},
       "GET",
       "/v1/console/org/search",
       R"({"results":[]})",
       [](const RecordedRequest& r) {
         // A limit of 0 also falls back to 20.
         EXPECT_EQ(r.param("q"), "Parse");
         EXPECT_EQ(r.param("limit"), "20");
       },
       "[]"},
      {"quorvel_org_impact",
       {{"function_name", "Parse"}},
       "POST",
       "/v1/console/org/impact",
       R"({"function_name":"Parse"})",
       [](const RecordedRequest& r) { EXPECT_EQ(bodyOf(r)["function_name"], "Parse"); },
       ""},
  };
  // Each row registers its answer before calling. Every path is distinct, so exactly one request
  // per row is expected, carrying the key "k" from the fixture's home.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    svc.on(c.method, c.path, Answer::json(c.answer));
    auto reply = call(c.tool, c.args);
    EXPECT_FALSE(reply.isError) << reply.text;
    if (!c.text.empty())
      EXPECT_EQ(reply.text, c.text);
    else
      EXPECT_TRUE(ordered_json::parse(reply.text, nullptr, false).is_object()) << reply.text;
    auto reqs = svc.requestsTo(c.method, c.path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("X-API-Key"), "k");
    if (c.check)
      c.check(reqs[0]);
  }
}

TEST_F(ToolsE2E, FailuresNameTheStep) {
  svc.on("GET", "/v1/graph", Answer::json(R"({"error":"boom"})", 500));
  svc.on("POST", "/v1/context", Answer::json(R"({"error":"nope"})", 400));
  svc.on("GET", "/v1/console/org/search", Answer::json("{not json"));

  // A missing argument, a non-string one (file 3) and an empty string are all reported as
  // required. Blanks, by contrast, were sent as they are in the callers row.
  const std::vector<std::tuple<std::string, ordered_json, std::string>> cases = {
      {"quorvel_graph", ordered_json::object(),
       "Failed to get graph: API error (status 500): boom"},
      {"quorvel_context", {{"query", "q"}}, "Failed to get context: API error (status 400): nope"},
      {"quorvel_callers", ordered_json::object(), "function is required"},
      {"quorvel_changes_file", {{"file", 3}}, "file is required"},
      {"quorvel_impact", {{"file_path", ""}}, "file_path is required"},
      {"quorvel_context", {{"query", ""}}, "query is required"},
      {"quorvel_org_search", ordered_json::object(), "query is required"},
      {"quorvel_org_impact", ordered_json::object(), "function_name is required"},
  };
  for (const auto& [tool, args, want] : cases) {
    auto reply = call(tool, args);
    EXPECT_TRUE(reply.isError) << tool;
    EXPECT_EQ(reply.text, want) << tool;
  }
  // A successful answer that is not JSON is reported as a parse failure under the tool's step
  // name.
  auto bad = call("quorvel_org_search", {{"query", "x"}});
  EXPECT_TRUE(bad.isError);
  EXPECT_TRUE(bad.text.starts_with("Failed to search functions: failed to parse response: "))
      << bad.text;
}

// With no saved scope for the root, a project-bound tool reports the scope error before its own
// missing file_path. quorvel_org_impact still checks its argument.
TEST_F(ToolsE2E, WithoutScopeTheScopeErrorComesFirst) {
  testsupport::TempDir bare;
  // Started here so the override takes effect, since server() starts the process only once.
  server({{"QUORVEL_NAMESPACE_ROOT", bare.str()}});
  const std::string scopeError = "unable to resolve project from workspace scope: workspace "
                                 "scope not found for root \"" +
                                 std::filesystem::canonical(bare.path()).string() + "\"";
  auto impact = call("quorvel_impact", ordered_json::object());
  EXPECT_TRUE(impact.isError);
  EXPECT_EQ(impact.text, scopeError);
  auto org = call("quorvel_org_impact", ordered_json::object());
  EXPECT_EQ(org.text, "function_name is required");
  // Both identifiers given: no scope needed.
  svc.on("GET", "/v1/graph", Answer::json("{}"));
  auto graph = call("quorvel_graph", {{"project_uuid", "p"}, {"namespace_uuid", "n"}});
  EXPECT_FALSE(graph.isError) << graph.text;
}

// Starting the server writes rule files. The rules block must not reach git's config through the
// link, and it must still be written to GEMINI.md.
TEST_F(ToolsE2E, SessionStartLeavesARuleFileLinkedIntoGitAlone) {
  // A cloned CLAUDE.md -> .git/config: the rules block must not land in git's configuration.
  svc.on("GET", "/v1/rules/effective",
         Answer::json(R"({"organization_id":"o","merged_markdown":"Be kind."})"));
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  const std::string config = repo.read(".git/config");
  std::filesystem::create_symlink(".git/config", repo / "CLAUDE.md");
  auto& p = server();
  EXPECT_TRUE(p.waitForErr("  Warning: CLAUDE.md is a symbolic link that does not lead to a "
                           "regular file of the repository; left unchanged\n"))
      << p.err();
  // Closing input ends the session. Output is drained before waiting for the exit code.
  p.closeInput();
  p.drainOutput();
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(repo.read(".git/config"), config);
  EXPECT_TRUE(std::filesystem::is_symlink(repo / "CLAUDE.md"));
  EXPECT_NE(repo.read("GEMINI.md").find("Be kind."), std::string::npos) << "the others are written";
}

// Counts cover each kind, and file refs are numbered ctx_file_N as path:start-end :: relevance.
TEST_F(ToolsE2E, ContextToolRendersCompactText) {
  svc.on("POST", "/v1/context",
         Answer::json(R"({"query":"auth flow","summary":"Login goes through a<b.",
           "files":[{"path":"src/login.go","line_start":10,"line_end":12,"relevance":"handler"}]})"));
  auto reply = call("quorvel_context", {{"query", "auth flow"},
                                        {"top_k", 100},
                                        {"sync_relevant", "Yes"},
                                        {"namespace", "n7"},
                                        {"task", "t"},
                                        {"target_language", " go "}});
  EXPECT_FALSE(reply.isError) << reply.text;
  EXPECT_EQ(reply.text, "Query: auth flow\n\nSummary:\nLogin goes through a<b.\n\nCounts: files=1 "
                        "modules=0 endpoints=0 functions=0 types=0 interfaces=0 calls=0 "
                        "implementations=0 memories=0\n\nTop file refs:\n- ctx_file_1: "
                        "src/login.go:10-12 :: handler");
  auto reqs = svc.requestsTo("POST", "/v1/context");
  ASSERT_EQ(reqs.size(), 1u);
  // The namespace argument becomes namespace_id n7, "Yes" becomes true, target_language is
  // trimmed, and top_k 100 is capped at 8.
  EXPECT_EQ(reqs[0].body, R"({"namespace_id":"n7","project_id":"p1","query":"auth flow",)"
                          R"("sync_relevant":true,"target_language":"go","task":"t","top_k":8})");

  struct topKCase {
    ordered_json topK;
    int want;
  };
  // A top_k of 0, -3 or text gives 5, and 3.7 gives 3. A sync_relevant of 1 is left out of the
  // body entirely.
  for (const auto& c : std::vector<topKCase>{{0, 5}, {-3, 5}, {3.7, 3}, {"3", 5}}) {
    svc.clearRequests();
    call("quorvel_context", {{"query", "q"}, {"top_k", c.topK}, {"sync_relevant", 1}});
    auto r = svc.requestsTo("POST", "/v1/context");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(bodyOf(r[0])["top_k"], c.want) << c.topK.dump();
    EXPECT_FALSE(bodyOf(r[0]).contains("sync_relevant"));
  }
}

} // namespace
} // namespace mcpservertest
