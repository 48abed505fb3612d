/*
 * Checks each endpoint method of the client against a fake HTTP service that returns one canned
 * JSON answer per case. runTable drives the table tests: it resets the service, runs one call on a
 * fresh client, and compares the single recorded request with the case. The comparison covers
 * method, path, raw query, exact body and four headers, and then the decoded result written back
 * as JSON. The later tests check skill and workflow ordering, effective-rules normalisation,
 * per-method parse-error wording, an HTTP failure, escaping of project identifiers in paths, and
 * buildPath on its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "quorvel/client.h"
#include "quorvel/endpoints.h"
#include "quorvel/records.h"
#include "support/fake_service.h"

namespace {

using namespace quorvel;
using testsupport::Answer;
using testsupport::FakeService;

// Builds one background context on first use and returns that same object every time after. The
// lambdas stored in the tables can then pass it by reference without owning a context themselves.
const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// The decoded record written back, or "error: ..." when the call failed.
template <class T> std::string enc(const base::Result<T>& r) {
  // A failed Result tests false. Its message gets the "error: " prefix so one want string can hold
  // either outcome, and the malformed-answer test matches on this prefix followed by the method's
  // own wording.
  if (!r)
    return "error: " + r.error().message();
  // A success is re-encoded with encodeJSON, so a want string shows how the decoded record writes
  // back. Most cases expect the answer byte for byte; the list and effective-rules cases expect a
  // changed form.
  return encodeJSON(*r);
}

// One call of an endpoint method against the fake service: what must reach the service and
// what must come back.
struct EndpointCase {
  // Label streamed into every assertion message so a failing row can be found in its table.
  const char* name;
  std::string method;
  std::string path;
  std::string query; // raw, as sent
  std::string body;  // exact bytes; "" for no body
  // JSON text the fake service returns for method and path. For list endpoints it is usually a
  // wrapper object such as {"memories":[...]}, while want is the bare list inside it.
  std::string answer;
  // Performs the call on the prepared client and returns enc's string. Capturing lambdas may use
  // request values built earlier in the test body.
  std::function<std::string(Client&)> call;
  std::string want; // the decoded result, written back
};

// Runs every case against one fake service, building a new client for each case with the same key,
// agent and model.
void runTable(const std::vector<EndpointCase>& cases) {
  FakeService svc;
  for (const auto& c : cases) {
    // Reset runs before each case, and the exactly-one-request assertion below relies on it
    // leaving no earlier request or answer behind.
    svc.reset();
    svc.on(c.method, c.path, Answer::json(c.answer));
    // The key and model are passed with surrounding blanks, and the header checks below expect
    // "key-1" and "model-x". Every row therefore also checks that these values are trimmed.
    auto client = NewClient(svc.url(), " key-1 ");
    client->WithAgent("claude-code").WithModel(" model-x ");

    std::string got = c.call(*client);

    auto reqs = svc.requests();
    // ASSERT rather than EXPECT, because reqs[0] below would be out of range with no request. It
    // ends the whole test at the first such case, so later rows are not run.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.query, c.query) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Content-Type is expected to be application/json even for GET cases that send no body.
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.header("X-API-Key"), "key-1") << c.name;
    EXPECT_EQ(r.header("X-Agent"), "claude-code") << c.name;
    EXPECT_EQ(r.header("X-Model"), "model-x") << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// One function record reused inside the graph, callers, organization search and impact answers.
// Because want equals the answer text there, the client must re-encode these fields in this order.
const std::string kGraphFunction =
    R"({"id":"f1","name":"Run","full_name":"svc.Run","file_path":"svc/run.go","line_start":3,"line_end":9,"parameters":[{"name":"ctx","type":"context.Context"}],"return_types":["error"],"is_exported":true,"is_method":false})";
// Has an empty source_path and a context with sorted keys. The first write case rebuilds both
// values, so the same text serves as the answer and the expected result.
const std::string kMemory =
    R"({"id":"m1","organization_id":"o","project_id":"p","namespace":"n","type":"decision","title":"Retries","content":"Use backoff","source_path":"","source_line_start":3,"source_line_end":9,"context":{"a":true,"b":1},"created_at":"2024-05-01T10:00:00Z"})";

TEST(Endpoints, KnowledgeUploadAndIndexing) {
  const std::string sync =
      R"({"results":[{"document_id":"d1","hash":"h1","status":"queued","skipped":false}]})";
  const std::string status =
      R"({"project_id":"p","namespace_id":"n","summary":{"queued_documents":1,"processing_documents":0,"indexed_documents":5,"partial_documents":0,"failed_documents":1,"pending_documents":1,"recent_documents":[{"document_id":"d1","project_id":"p","namespace_id":"n","source_path":"a.go","title":"a.go","status":"failed","total_chunks":3,"indexed_chunks":1,"last_error":"boom","updated_at":"2024-05-01T10:00:00Z"}]},"documents":[]})";
  const std::string usage =
      R"({"organization_id":"org","plan":"team","stored_chunks":120,"stored_memories":7,"search_requests_24h":31,"ingestion_requests":4,"approx_tokens_stored":56000})";
  runTable({
      {"sync sends all identifiers, also an empty one", "POST", "/v1/knowledge/sync", "",
       R"({"files":[{"source_path":"a.go","content":"package a \u0026\u0026 \u003cb\u003e"}],"namespace_id":"n","project_id":"p","repository_id":""})",
       sync,
       [](Client& c) {
         return enc(c.Sync(bg(), "p", "n", "", List<File>{{"a.go", "package a && <b>"}}));
       },
       sync},
      {"status without values has no query", "GET", "/v1/knowledge/status", "", "", status,
       [](Client& c) { return enc(c.Status(bg(), "", "", "")); }, status},
      {"status with only a project", "GET", "/v1/knowledge/status", "project_id=p", "", status,
       [](Client& c) { return enc(c.Status(bg(), "p", "", "")); }, status},
      {"status keys sorted and escaped", "GET", "/v1/knowledge/status",
       "namespace=my+ns&project_id=p&repository_id=r", "", status,
       [](Client& c) { return enc(c.Status(bg(), "p", "my ns", "r")); }, status},
      {"usage", "GET", "/v1/usage", "", "", usage, [](Client& c) { return enc(c.Usage(bg())); },
       usage},
  });
}

// Memory cases separate an unset optional (nullopt, left out) from a set empty one (sent). The
// list query keeps the order project_id, namespace_id, type, limit instead of sorting it, and a
// limit of 0 is dropped there. Search sends limit 0 all the same.
TEST(Endpoints, Memories) {
  // Keys are inserted b then a, yet the expected body has "a" first, so object keys are written
  // sorted whatever the insertion order.
  JSONObject context = JSONObject::empty();
  context.mutableJSON()["b"] = 1;
  context.mutableJSON()["a"] = true;
  // An answer of {"memories":null} decodes to a null list that writes back as "null", which
  // differs from the "[]" of an empty list in the search case.
  runTable({
      {"write with every optional value, an empty path included", "POST", "/v1/memories", "",
       R"({"content":"Use backoff","context":{"a":true,"b":1},"namespace_id":"n","project_id":"p","source_line_end":9,"source_line_start":3,"source_path":"","title":"Retries","type":"decision"})",
       kMemory,
       [&](Client& c) {
         // std::string() is an engaged but empty optional, so "source_path":"" appears in the
         // body. 3 and 9 become source_line_start and source_line_end.
         return enc(c.MemoryWrite(bg(), "p", "n", "decision", "Retries", "Use backoff",
                                  std::string(), 3, 9, context));
       },
       kMemory},
      {"write without optional values", "POST", "/v1/memories", "",
       R"({"content":"Use backoff","namespace_id":"n","project_id":"p","title":"Retries","type":"decision"})",
       kMemory,
       [](Client& c) {
         // A default-constructed JSONObject, unlike JSONObject::empty() above, leaves context out
         // of the body entirely.
         return enc(c.MemoryWrite(bg(), "p", "n", "decision", "Retries", "Use backoff",
                                  std::nullopt, std::nullopt, std::nullopt, JSONObject()));
       },
       kMemory},
      {"list: limit 0 is left out, a given empty type is sent", "GET", "/v1/memories",
       "project_id=p&namespace_id=n&type=", "", R"({"memories":[)" + kMemory + "]}",
       [](Client& c) { return enc(c.MemoryList(bg(), "p", "n", std::string(), 0)); },
       "[" + kMemory + "]"},
      {"list: no type, a limit", "GET", "/v1/memories", "project_id=p&namespace_id=n&limit=5", "",
       R"({"memories":null})",
       [](Client& c) { return enc(c.MemoryList(bg(), "p", "n", std::nullopt, 5)); }, "null"},
      {"search sends the limit always", "POST", "/v1/memories/search", "",
       R"({"limit":0,"namespace_id":"n","project_id":"p","query":"retry policy"})",
       R"({"memories":[]})",
       [](Client& c) { return enc(c.MemorySearch(bg(), "p", "n", "retry policy", 0)); }, "[]"},
  });
}

// Context requests are built field by field. Their bodies show sorted keys and show which unset or
// blank fields are dropped.
TEST(Endpoints, ContextRetrieval) {
  const std::string answer =
      R"({"query":"q","files":[{"path":"svc/run.go","score":0.91,"line_start":1,"line_end":20}],"summary":"one file","functions":[{"name":"Run","full_name":"svc.Run","file_path":"svc/run.go","line_start":3,"line_end":9,"is_exported":true,"is_method":false,"score":0.5}],"graph_summary":"g","memory_sync_details":{"synced":2}})";
  // Returns a call that differs only in top_k. In the first three rows a top_k of 0 or -3 is sent
  // as 10, and 25 is sent unchanged.
  auto withTopK = [](int64_t topK) {
    return [topK](Client& c) {
      ContextRequest req;
      req.ProjectID = "p";
      req.Query = "q";
      req.TopK = topK;
      return enc(c.Context(bg(), req));
    };
  };
  runTable({
      {"top_k 0 sends 10", "POST", "/v1/context", "",
       R"({"project_id":"p","query":"q","top_k":10})", answer, withTopK(0), answer},
      {"top_k -3 sends 10", "POST", "/v1/context", "",
       R"({"project_id":"p","query":"q","top_k":10})", answer, withTopK(-3), answer},
      {"top_k 25 has no upper bound here", "POST", "/v1/context", "",
       R"({"project_id":"p","query":"q","top_k":25})", answer, withTopK(25), answer},
      {"blank language and unset flags left out, a query of spaces still sent", "POST",
       "/v1/context", "", R"({"project_id":"p","query":"   ","top_k":5})", answer,
       [](Client& c) {
         // TargetLanguage of only blanks is left out because it is trimmed first. Query is sent
         // untouched even when blank, and the unset namespace and flags are omitted.
         ContextRequest req;
         req.ProjectID = "p";
         req.Query = "   ";
         req.TargetLanguage = "  ";
         req.TopK = 5;
         return enc(c.Context(bg(), req));
       },
       answer},
      {"every option", "POST", "/v1/context", "",
       R"({"agent_profile_slug":"reviewer","enrich":true,"namespace_id":"n","project_id":"p","query":"q","sync_relevant":true,"target_language":"go","task":"fix","top_k":5})",
       answer,
       [](Client& c) {
         // Aggregate initialisation in declaration order supplies project p, namespace n, query q,
         // language " go ", task fix, top_k 5, both flags and slug reviewer. The language is sent
         // trimmed as "go".
         ContextRequest req{"p", "n", "q", " go ", "fix", 5, true, true, "reviewer"};
         return enc(c.Context(bg(), req));
       },
       answer},
  });
}

TEST(Endpoints, CodeGraphAndChanges) {
  // The full graph answer nests interfaces with methods, types with fields, type relations and
  // schemas, and all of it has to re-encode exactly.
  const std::string graph =
      R"({"functions":[)" + kGraphFunction +
      R"(],"calls":[],"interfaces":[{"id":"i1","name":"Store","file_path":"store.go","methods":["Save"]}],"implementations":[],"types":[{"id":"t1","name":"Svc","file_path":"svc/run.go","type_kind":"struct","fields":[{"name":"db","type":"*DB"}]}],"type_relations":[{"source_type":"Svc","target_type":"Store","relation_type":"uses"}],"schemas":[{"id":"s1","table_name":"users"}]})";
  const std::string calls =
      R"([{"id":"c1","caller_name":"Run","callee_name":"Save","call_type":"direct"}])";
  const std::string impact =
      R"({"target_file":"svc/run.go","target_function":"Run","direct_callers":["main"],"risk_level":"medium","confidence":0.75})";
  const std::string changes =
      R"([{"id":"ch1","change_type":"modified","file_path":"a b\u0026c.go","affected_functions":["Run"],"summary":"s","created_at":"2024-05-01T10:00:00Z"}])";
  const std::string summary =
      R"({"change_id":"ch1","summary":"s","risk_level":"low","timestamp":"2024-05-01T10:00:00Z"})";
  // Graph queries sort their keys (function, namespace, project_id) and send "a b&c" as a+b%26c.
  // The change endpoints keep project_id and namespace_id first and append file, since or limit.
  // Recent changes turn limit 0 into 20, and change summary sends namespace_id even when empty,
  // while callees drops it.
  runTable({
      {"graph", "GET", "/v1/graph", "namespace=n&project_id=p", "", graph,
       [](Client& c) { return enc(c.GetGraph(bg(), "p", "n")); }, graph},
      {"callers: a function name with a blank and an ampersand", "GET", "/v1/graph/callers",
       "function=a+b%26c&namespace=n&project_id=p", "", "[" + kGraphFunction + "]",
       [](Client& c) { return enc(c.GetCallers(bg(), "p", "n", "a b&c")); },
       "[" + kGraphFunction + "]"},
      {"callees: empty values left out", "GET", "/v1/graph/callees", "function=Run&project_id=p",
       "", calls, [](Client& c) { return enc(c.GetCallees(bg(), "p", "", "Run")); }, calls},
      {"impact without a function", "POST", "/v1/graph/impact", "",
       R"({"file_path":"svc/run.go","namespace_id":"n","project_id":"p"})", impact,
       [](Client& c) { return enc(c.ImpactAnalysis(bg(), "p", "n", "svc/run.go", "")); }, impact},
      {"impact with a function", "POST", "/v1/graph/impact", "",
       R"({"file_path":"svc/run.go","function_name":"Run","namespace_id":"n","project_id":"p"})",
       impact, [](Client& c) { return enc(c.ImpactAnalysis(bg(), "p", "n", "svc/run.go", "Run")); },
       impact},
      {"recent changes: limit 0 sends 20", "GET", "/v1/changes",
       "project_id=p&namespace_id=n&limit=20", "", changes,
       [](Client& c) { return enc(c.GetRecentChanges(bg(), "p", "n", 0)); }, changes},
      {"changes by file: the file name intact", "GET", "/v1/changes/file",
       "project_id=p&namespace_id=n&file=a+b%26c&limit=5", "", changes,
       [](Client& c) { return enc(c.GetChangesByFile(bg(), "p", "n", "a b&c", 5)); }, changes},
      {"change summary without since", "GET", "/v1/changes/summary", "project_id=p&namespace_id=",
       "", summary, [](Client& c) { return enc(c.GetChangeSummary(bg(), "p", "", "")); }, summary},
      {"change summary since", "GET", "/v1/changes/summary",
       "project_id=p&namespace_id=n&since=2024-05-01T00%3A00%3A00Z", "", summary,
       [](Client& c) { return enc(c.GetChangeSummary(bg(), "p", "n", "2024-05-01T00:00:00Z")); },
       summary},
  });
}

// Organization-wide listings unwrap the endpoints, dependencies and results wrappers into bare
// lists. Search sends the query as q with a limit of 0 raised to 20.
TEST(Endpoints, OrganizationWide) {
  const std::string graph =
      R"({"projects":[{"project_id":"p","namespace":"n","language":"go","status":"ready"}],"functions":[)" +
      kGraphFunction + R"(],"calls":[],"interfaces":[],"types":[],"schemas":[],"module_count":3})";
  const std::string summary =
      R"({"total_projects":2,"total_functions":40,"total_calls":80,"total_interfaces":3,"total_types":9,"total_schemas":1,"total_endpoints":6,"exported_functions":12,"cross_repo_dependencies":2,"languages":{"go":1,"ts":1},"dependency_graph":{"p":["q"]}})";
  const std::string endpoint =
      R"({"method":"GET","path":"/health","handler":"health","project_id":"p","namespace":"n","file_path":"main.go","line_start":10})";
  const std::string dependency =
      R"({"source_project":"p","source_namespace":"n","target_project":"q","target_namespace":"m","function_name":"Run","call_count":2,"relation_type":"calls"})";
  // Nests the shared function record inside a match so that nested records are checked to
  // re-encode the same.
  const std::string match =
      R"({"function":)" + kGraphFunction +
      R"(,"project_id":"p","namespace":"n","score":0.8,"match_type":"exact"})";
  const std::string impact =
      R"({"function_name":"Run","occurrences":[{"function":)" + kGraphFunction +
      R"(,"project_id":"p"}],"affected_projects":["p","q"],"cross_repo_callers":[{"function":)" +
      kGraphFunction +
      R"(,"source_project":"q","source_namespace":"m","target_project":"p","target_namespace":"n"}],"risk_level":"high","summary":"s"})";
  runTable({
      {"graph", "GET", "/v1/console/org/graph", "", "", graph,
       [](Client& c) { return enc(c.GetOrganizationGraph(bg())); }, graph},
      {"summary", "GET", "/v1/console/org/summary", "", "", summary,
       [](Client& c) { return enc(c.GetOrganizationSummary(bg())); }, summary},
      {"endpoints", "GET", "/v1/console/org/endpoints", "", "",
       R"({"endpoints":[)" + endpoint + "]}",
       [](Client& c) { return enc(c.GetOrganizationEndpoints(bg())); }, "[" + endpoint + "]"},
      {"dependencies", "GET", "/v1/console/org/dependencies", "", "",
       R"({"dependencies":[)" + dependency + "]}",
       [](Client& c) { return enc(c.GetOrganizationDependencies(bg())); }, "[" + dependency + "]"},
      {"search: the query intact, limit 0 sends 20", "GET", "/v1/console/org/search",
       "q=a+b%26c&limit=20", "", R"({"results":[)" + match + "]}",
       [](Client& c) { return enc(c.SearchFunctions(bg(), "a b&c", 0)); }, "[" + match + "]"},
      {"impact", "POST", "/v1/console/org/impact", "", R"({"function_name":"Run"})", impact,
       [](Client& c) { return enc(c.AnalyzeOrgImpact(bg(), "Run")); }, impact},
  });
}

// Covers rules, skills, workflows, skill execution, efficiency metrics, agent profiles and system
// commands. A project identifier moves the skills listing under /v1/projects/<id>/skills.
TEST(Endpoints, RulesSkillsProfilesAndMetrics) {
  const std::string skill =
      R"({"id":"s1","key":"review","scope":"user","name":"Review","trigger":"/review","description":"d","aliases":["rv"]})";
  const std::string workflow = R"({"id":"w1","name":"Ship","trigger":"/ship","description":"d"})";
  const std::string result =
      R"({"skill_id":"s1","skill_key":"review","skill_name":"Review","rendered_prompt":"P","model":"m","context":{"k":"v"},"tokens_used":10,"estimated_tokens_without_quorvel":40,"tokens_saved_percentage":75,"latency_ms":12,"compression_pct":0.5,"intent":"explain","explicit":false})";
  const std::string metrics =
      R"({"session_id":"s","project_id":"p","namespace_id":"n","interactions":3,"model":"m","tokens_used":10,"tokens_saved":30,"estimated_tokens_without_quorvel":40,"tokens_saved_percentage":75,"latency_ms":12})";
  const std::string profile =
      R"({"id":"a1","slug":"default","name":"Default","description":"d","system_prompt":"sp","allowed_tools":["quorvel_context"],"is_default":true,"enabled":true})";
  // Efficiency metrics trim every value (" mcp-1\n" becomes mcp-1) yet still send a value trimmed
  // to nothing as namespace_id=. GetAgentProfile reads the whole listing and picks an exact slug,
  // so "Default" gives a not-found error instead of matching "default".
  const std::string command = R"({"id":"c1","name":"Usage","trigger":"/usage","description":"d"})";
  // With no layers in the answer the server's merged_markdown is kept, but precedence is replaced
  // by the fixed order user, repository, namespace, project, organization. The empty namespace
  // identifier is dropped from the query.
  runTable({
      {"organization rules", "GET", "/v1/organization/rules", "", "",
       R"({"rules_markdown":"# Rules"})",
       [](Client& c) { return enc(c.GetOrganizationRules(bg())); },
       R"({"rules_markdown":"# Rules"})"},
      {"effective rules without layers keep the merged text, precedence fixed", "GET",
       "/v1/rules/effective", "project_uuid=pu&repository_uuid=ru", "",
       R"({"organization_id":"o","precedence":["org"],"merged_markdown":"M"})",
       [](Client& c) { return enc(c.GetEffectiveRules(bg(), "pu", "", "ru")); },
       R"({"organization_id":"o","precedence":["user","repository","namespace","project","organization"],"merged_markdown":"M"})"},
      {"skills of the organization", "GET", "/v1/skills", "", "", R"({"skills":[)" + skill + "]}",
       [](Client& c) { return enc(c.ListSkills(bg(), "")); }, "[" + skill + "]"},
      {"skills of a project", "GET", "/v1/projects/proj-1/skills", "", "",
       R"({"skills":[)" + skill + "]}", [](Client& c) { return enc(c.ListSkills(bg(), "proj-1")); },
       "[" + skill + "]"},
      {"workflows", "GET", "/v1/workflows", "", "", R"({"workflows":[)" + workflow + "]}",
       [](Client& c) { return enc(c.ListWorkflows(bg())); }, "[" + workflow + "]"},
      {"execute skill sends the record in field order", "POST", "/v1/skills/execute", "",
       R"({"skill_id":"s1","input":"look \u003chere\u003e","context":{"a":1,"k":"v"}})", result,
       [](Client& c) {
         SkillExecuteRequest req;
         req.SkillID = "s1";
         req.Input = "look <here>";
         req.Context.mutableJSON()["k"] = "v";
         req.Context.mutableJSON()["a"] = 1;
         return enc(c.ExecuteSkill(bg(), req));
       },
       result},
      {"efficiency metrics: values trimmed, empty ones sent", "GET", "/v1/efficiency-metrics",
       "project_id=p&namespace_id=&session_id=mcp-1", "", metrics,
       [](Client& c) { return enc(c.GetEfficiencyMetrics(bg(), " p ", "  ", " mcp-1\n")); },
       metrics},
      {"agent profiles", "GET", "/v1/agent-profiles", "", "", R"({"profiles":[)" + profile + "]}",
       [](Client& c) { return enc(c.ListAgentProfiles(bg())); }, "[" + profile + "]"},
      {"agent profile by exact slug", "GET", "/v1/agent-profiles", "", "",
       R"({"profiles":[)" + profile + "]}",
       [](Client& c) { return enc(c.GetAgentProfile(bg(), "default")); }, profile},
      {"agent profile slugs are not case-folded", "GET", "/v1/agent-profiles", "", "",
       R"({"profiles":[)" + profile + "]}",
       [](Client& c) { return enc(c.GetAgentProfile(bg(), "Default")); },
       "error: agent profile 'Default' not found"},
      {"system commands", "GET", "/v1/skills/system", "", "", R"({"commands":[)" + command + "]}",
       [](Client& c) { return enc(c.ListSystemCommands(bg())); }, "[" + command + "]"},
  });
}

// Issues no request checks, only ordering: both listings are sorted by scope rank, then trigger,
// then name.
TEST(Endpoints, SkillsAndWorkflowsSortedByScopeTriggerName) {
  FakeService svc;
  // Scope is compared after trimming and lower-casing, so " USER " ranks as user and "Org" as org.
  // Ids 6 and 5 share scope and trigger, and their names x before y decide between them.
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[
           {"id":"1","scope":"Org","trigger":"a"},
           {"id":"2","scope":"user","trigger":"b"},
           {"id":"3","scope":"","trigger":"a"},
           {"id":"4","scope":"repo","trigger":"z"},
           {"id":"5","scope":" USER ","trigger":"a","name":"y"},
           {"id":"6","scope":"user","trigger":"a","name":"x"},
           {"id":"7","scope":"team","trigger":"0"}]})"));
  svc.on("GET", "/v1/workflows", Answer::json(R"({"workflows":[
           {"id":"1","scope":"org","trigger":"a"},
           {"id":"2","scope":"ns","trigger":"a"},
           {"id":"3","scope":"project","trigger":"a"},
           {"id":"4","trigger":"a"},
           {"id":"5","scope":"user","trigger":"a"}]})"));
  // A client without agent or model is enough here, since no headers are inspected.
  auto client = NewClient(svc.url(), "k");

  auto skills = client->ListSkills(bg(), "");
  ASSERT_TRUE(skills) << skills.error().message();
  std::vector<std::string> ids;
  for (const auto& s : *skills)
    ids.push_back(s.ID);
  // user (a/x, a/y, b), repo, Org, then the unknown scopes (team, empty) by trigger.
  EXPECT_THAT(ids, ::testing::ElementsAre("6", "5", "2", "4", "1", "7", "3"));

  auto workflows = client->ListWorkflows(bg());
  ASSERT_TRUE(workflows) << workflows.error().message();
  ids.clear();
  for (const auto& w : *workflows)
    ids.push_back(w.ID);
  // Every workflow has trigger a, so scope rank alone decides: user (5), ns (2), project (3), org
  // (1), and the workflow without a scope (4) last.
  EXPECT_THAT(ids, ::testing::ElementsAre("5", "2", "3", "1", "4"));
}

TEST(Endpoints, EffectiveRulesNormalised) {
  FakeService svc;
  // The server's precedence and merged text are discarded. Layers are reordered by scope rank,
  // with repo placed between user and organization. A layer whose text is blank after trimming
  // stays in Layers but is left out of the merged text.
  svc.on("GET", "/v1/rules/effective", Answer::json(R"({
      "organization_id":"o",
      "precedence":["organization","user"],
      "layers":[
        {"scope":"organization","rules_markdown":"  A\n"},
        {"scope":"user","rules_markdown":"   \n "},
        {"scope":"repo","rules_markdown":"B"}],
      "merged_markdown":"stale"})"));
  auto client = NewClient(svc.url(), "k");
  auto rules = client->GetEffectiveRules(bg(), "", "", "");
  ASSERT_TRUE(rules) << rules.error().message();
  // Three empty identifiers produce no query string at all.
  EXPECT_EQ(svc.requests().at(0).query, "");
  EXPECT_THAT(rules->Precedence,
              ::testing::ElementsAre("user", "repository", "namespace", "project", "organization"));
  ASSERT_EQ(rules->Layers.size(), 3u);
  EXPECT_EQ(rules->Layers[0].Scope, "user");
  EXPECT_EQ(rules->Layers[1].Scope, "repo") << "layers keep their own scope words";
  EXPECT_EQ(rules->Layers[2].Scope, "organization");
  // Sections are titled by rank, so repo gets "Repository rules". The text is trimmed ("  A\n"
  // becomes A), and the sections are joined by a blank line with no trailing newline.
  EXPECT_EQ(rules->MergedMarkdown, "## Repository rules\n\nB\n\n## Organization rules\n\nA");
}

TEST(Endpoints, EffectiveRulesEdgeLayers) {
  EffectiveRulesResponse resp;
  // Fields are positional with scope first and rules text seventh. "NS" folds to the namespace
  // rank, team has no known rank and is titled "Team", and a blank scope is titled "Unscoped". The
  // user layer has no text and produces no section.
  resp.Layers = List<EffectiveRuleLayer>{{"team", "", "", "", "", "", "T", ""},
                                         {"  ", "", "", "", "", "", "no scope", ""},
                                         {"NS", "", "", "", "", "", "N", ""},
                                         {"user", "", "", "", "", "", "", ""}};
  normalizeEffectiveRulesResponse(&resp);
  EXPECT_EQ(resp.MergedMarkdown,
            "## Namespace rules\n\nN\n\n## Team rules\n\nT\n\n## Unscoped rules\n\nno scope")
      << "a layer without a scope is titled as the cached rules document titles it";

  EffectiveRulesResponse blank;
  // When layers exist but every text is blank, a nonempty merged text is cleared. This differs
  // from the no-layers case, where the server's text is kept.
  blank.MergedMarkdown = "kept?";
  blank.Layers = List<EffectiveRuleLayer>{{"user", "", "", "", "", "", " ", ""}};
  normalizeEffectiveRulesResponse(&blank);
  EXPECT_EQ(blank.MergedMarkdown, "") << "layers without text give an empty merged text";
  // A null pointer must simply be accepted; this line only requires that the call returns.
  normalizeEffectiveRulesResponse(nullptr);
}

// Each method wraps decode failures with its own prefix, and methods without their own wording use
// "failed to parse response". Only the start is compared because the rest is the parser's wording.
// Two cases pin the whole reason: a wrong field type, and an object where a list is expected.
TEST(Endpoints, MalformedAnswersNameTheirMethod) {
  struct Case {
    const char* name;
    std::string method, path, answer;
    std::function<std::string(Client&)> call;
    std::string want;
  };
  // GetAgentProfile reports a malformed listing with the same message as ListAgentProfiles, since
  // it decodes that listing first.
  const std::vector<Case> cases = {
      {"skills", "GET", "/v1/skills", R"({"skills":"x"})",
       [](Client& c) { return enc(c.ListSkills(bg(), "")); },
       "error: failed to parse skills list: field \"skills\" should be a list, not a string"},
      {"workflows", "GET", "/v1/workflows", "{",
       [](Client& c) { return enc(c.ListWorkflows(bg())); },
       "error: failed to parse workflows list: "},
      {"execute skill", "POST", "/v1/skills/execute", "<html>",
       [](Client& c) { return enc(c.ExecuteSkill(bg(), SkillExecuteRequest{})); },
       "error: failed to parse skill execute response: "},
      {"efficiency metrics", "GET", "/v1/efficiency-metrics", R"({"interactions":"3"})",
       [](Client& c) { return enc(c.GetEfficiencyMetrics(bg(), "p", "n", "s")); },
       "error: failed to parse efficiency metrics response: "},
      {"agent profiles", "GET", "/v1/agent-profiles", "[]",
       [](Client& c) { return enc(c.ListAgentProfiles(bg())); },
       "error: failed to parse agent profiles: "},
      {"agent profile through the listing", "GET", "/v1/agent-profiles", "[]",
       [](Client& c) { return enc(c.GetAgentProfile(bg(), "default")); },
       "error: failed to parse agent profiles: "},
      {"system commands", "GET", "/v1/skills/system", "",
       [](Client& c) { return enc(c.ListSystemCommands(bg())); },
       "error: failed to parse system commands: "},
      {"bare list given an object", "GET", "/v1/graph/callees", R"({"calls":[]})",
       [](Client& c) { return enc(c.GetCallees(bg(), "p", "n", "f")); },
       "error: failed to parse response: the JSON should be a list, not an object"},
      {"every other method", "GET", "/v1/usage", R"({"plan":1})",
       [](Client& c) { return enc(c.Usage(bg())); },
       "error: failed to parse response: field \"plan\" should be a string, not a number"},
  };
  // One client serves every case, and reset before each case swaps in the next answer.
  FakeService svc;
  auto client = NewClient(svc.url(), "k");
  for (const auto& c : cases) {
    svc.reset();
    svc.on(c.method, c.path, Answer::json(c.answer));
    EXPECT_THAT(c.call(*client), ::testing::StartsWith(c.want)) << c.name;
  }
}

// A 500 answer surfaces as "API error (status 500): " followed by the body's error field. The
// request count of one shows this failure is not retried.
TEST(Endpoints, FailedRequestReturnsThePipelineError) {
  FakeService svc;
  svc.on("GET", "/v1/usage", Answer::json(R"({"error":"boom"})", 500));
  auto client = NewClient(svc.url(), "k");
  auto usage = client->Usage(bg());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "API error (status 500): boom");
  EXPECT_EQ(svc.requestCount(), 1u);
}

// onPrefix answers every GET path, so the test looks only at the path and query the service
// records. Each identifier must arrive whole between /v1/projects/ and /skills, and the query must
// stay empty.
TEST(Endpoints, ProjectIdentifierStaysOnePathSegment) {
  FakeService svc;
  svc.onPrefix("GET", "/", Answer::json(R"({"skills":[]})"));
  auto client = NewClient(svc.url(), "k");
  const std::pair<std::string, std::string> cases[] = {
      // Unescaped, the dot segments would climb out to /v1/usage/skills.
      {"../../v1/usage", "/v1/projects/../../v1/usage/skills"},
      // Unescaped, the rest would become a query.
      {"a?b=c", "/v1/projects/a?b=c/skills"},
      {"a b#c", "/v1/projects/a b#c/skills"},
  };
  for (const auto& [project, wantPath] : cases) {
    svc.clearRequests();
    auto skills = client->ListSkills(bg(), project);
    ASSERT_TRUE(skills) << project << ": " << skills.error().message();
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u) << project;
    EXPECT_EQ(reqs[0].path, wantPath) << project;
    EXPECT_EQ(reqs[0].query, "") << project;
  }
}

// Empty values are dropped and keys sorted, and if nothing is left no "?" is added. Values are
// form-encoded: é becomes its UTF-8 bytes %C3%A9, / becomes %2F, ? becomes %3F and a blank becomes
// +.
TEST(Endpoints, BuildPath) {
  EXPECT_EQ(buildPath("/v1/graph", {}), "/v1/graph");
  EXPECT_EQ(buildPath("/v1/graph", {{"project_id", ""}, {"namespace", ""}}), "/v1/graph");
  EXPECT_EQ(buildPath("/x", {{"b", "1 2"}, {"a", "é/?"}, {"c", ""}}), "/x?a=%C3%A9%2F%3F&b=1+2");
}

} // namespace
