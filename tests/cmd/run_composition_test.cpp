// The two small requests before a run, and the composition of its context against the fake
// service with a fixture repository as the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/run/client.h"
#include "cmd/run/composition.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using json = nlohmann::ordered_json;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;

// Built once on first call and shared by every test; returned by reference, so callers must not
// expect a fresh context per call.
const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

using testsupport::ScopedCwd;

// Members are constructed in declaration order: home first, then env reads home.str() to point
// HOME at it, then the fake service. Reordering home after env would hand ScopedEnv an
// unconstructed path.
struct Composition : ::testing::Test {
  TempHome home;
  ScopedEnv env{"HOME", home.str()};
  FakeService svc;

  // The default namespace is a single space on purpose: ClassifyIntent expects a blank namespace
  // to be dropped from the request body rather than sent.
  std::shared_ptr<cmd::Client> client(std::string policy = "adaptive", std::string project = "p1",
                                      std::string ns = " ") {
    cmd::Config c;
    c.APIURL = svc.url();
    c.APIKey = "k";
    c.Model = "auto";
    c.ContextPolicy = std::move(policy);
    c.ProjectUUID = std::move(project);
    c.NamespaceUUID = std::move(ns);
    return cmd::NewClient(c);
  }
};

// A success is rendered as "intent trigger source", and an error as "error: " plus its message.
// The rows show the answer lowercased with its trailing period dropped, "summarize" and a missing
// key both treated as empty, and a 201 status counted as an API error.
TEST_F(Composition, ClassifyIntent) {
  struct Case {
    Answer answer;
    std::string want; // intent, or "error: ..."
  };
  const std::vector<Case> cases = {
      {Answer::json(R"({"intent":"Implement."})"), "implement"},
      {Answer::json(R"({"intent":"summarize"})"), "error: empty intent"},
      {Answer::json(R"({"other":1})"), "error: empty intent"},
      {Answer::json(R"({"intent":"fix"})", 201), "error: intent API error (201)"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    // Resetting per case clears recorded requests and routes, so requests().at(0) is always this
    // iteration's call.
    svc.reset();
    svc.on("POST", "/v1/skills/classify-intent", tc.answer);
    auto r = c->classifyIntent(bg(), "  fix it");
    std::string got =
        r ? r->intent + " " + r->trigger + " " + r->source : "error: " + r.error().message();
    // Builds the expected success string from the bare intent, e.g. "implement" becomes "implement
    // /implement classifier".
    std::string want =
        tc.want.starts_with("error") ? tc.want : tc.want + " /" + tc.want + " classifier";
    EXPECT_EQ(got, want);
    // The prompt goes untrimmed; the blank namespace is left out.
    EXPECT_EQ(svc.requests().at(0).body, R"({"input":"  fix it","project_id":"p1"})");
    EXPECT_EQ(svc.requests().at(0).header("Authorization"), "Bearer k");
  }
}

// Three phases share one client and one service without reset, so recorded request indices
// accumulate across the phases.
TEST_F(Composition, FetchContextPayload) {
  auto c = client();
  // A blank project id yields success holding an empty payload, and no request reaches the
  // service.
  auto none = c->fetchContextPayload(bg(), " ", "n", "q", "go");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(svc.requestCount(), 0u);

  svc.on("POST", "/v1/context", Answer::json(R"({"files":[{"path":"a"}],"n":1})"));
  // The query is trimmed, the blank namespace and target language are omitted, and top_k 10 is
  // added, all in the key order shown in the body.
  auto got = c->fetchContextPayload(bg(), "p", " ", "  where is x ", " ");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["files"][0]["path"], "a");
  EXPECT_EQ(svc.requests().at(0).body, R"({"project_id":"p","query":"where is x","top_k":10})");

  // Registering the same route again replaces the earlier answer; the failing call is the second
  // recorded request, so it sits at index 1.
  svc.on("POST", "/v1/context", Answer::json("{}", 500));
  auto failed = c->fetchContextPayload(bg(), "p", "n", "q", "go");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "context API error (500)");
  EXPECT_EQ(
      svc.requests().at(1).body,
      R"({"namespace_id":"n","project_id":"p","query":"q","target_language":"go","top_k":10})");
}

// A repository that is not small (13 top-level folders) and one that is.
void writeBigRepo(const TempDir& d) {
  // go.mod makes the detected repository language "go", which DecisionTable checks in the composed
  // context.
  d.write("go.mod", "module x\n");
  // Writes thirteen folders, d10 through d22, each holding one Go file; this count is what makes
  // the repository not small.
  for (int i = 0; i < 13; ++i)
    d.write("d" + std::to_string(10 + i) + "/x.go", "package x\n");
  // Both files contain the word "login" so the query " login " matches them locally; one sits at
  // the root and one under pkg/auth.
  d.write("login.go", "package x\n// login handler\n");
  d.write("pkg/auth/session.go", "package auth\n// login session\n");
}

// Each row fixes the policy, the intent triple, the repository size and the remote answer. It then
// expects a local decision, a policy label and whether local matches were merged in. Rows one and
// two differ only by the "functions" key in the remote answer.
TEST_F(Composition, DecisionTable) {
  struct Case {
    const char* name;
    std::string policy;
    cmd::intentTriple triple;
    bool small;
    // When this is empty no /v1/context route is registered, and the row also expects zero
    // requests, a nil context and a rewritten input.
    std::optional<Answer> remote; // nullopt: no request expected
    std::string decision, policyLabel;
    bool used;
  };
  const std::string twoFilesOneFunction =
      R"({"files":[{"path":"r1.go","content":"a"},{"path":"r2.go","content":"b"}],"functions":[1]})";
  const std::string twoFiles =
      R"({"files":[{"path":"r1.go","content":"a"},{"path":"r2.go","content":"b"}]})";
  const std::string oneFile = R"({"files":[{"path":"r1.go","content":"a"}]})";
  const std::vector<Case> cases = {
      {"remote sufficient",
       "adaptive",
       {"fix", "/fix", "classifier"},
       false,
       Answer::json(twoFilesOneFunction),
       "remote_sufficient",
       "adaptive",
       false},
      {"remote insufficient",
       "adaptive",
       {"fix", "/fix", "classifier"},
       false,
       Answer::json(twoFiles),
       "remote_insufficient",
       "adaptive",
       true},
      {"heuristic conservative",
       "adaptive",
       {"fix", "/fix", "heuristic"},
       false,
       Answer::json(oneFile),
       "heuristic_intent_conservative",
       "adaptive",
       true},
      {"weak small repository",
       "adaptive",
       {"implement", "/implement", "classifier"},
       true,
       Answer::json(oneFile),
       "adaptive_weak_auto_legacy",
       "adaptive_auto_legacy",
       true},
      {"legacy",
       "LEGACY",
       {"context", "/context", "classifier"},
       false,
       Answer::json(twoFilesOneFunction),
       "legacy_include",
       "legacy",
       true},
      {"failed context request",
       "adaptive",
       {"fix", "/fix", "classifier"},
       false,
       Answer::of(500),
       "remote_insufficient",
       "adaptive",
       true},
      {"explanation",
       "adaptive",
       {"explain", "/explain", "heuristic"},
       false,
       std::nullopt,
       "repository_scoped_input",
       "adaptive",
       false},
  };
  for (const auto& tc : cases) {
    // A fresh repository per row, and the working directory is switched before the client is built
    // and the context composed. ScopedCwd restores the directory at the end of each iteration.
    TempDir repo;
    if (tc.small) {
      repo.write("go.mod", "module x\n");
      repo.write("login.go", "package x\n// login handler\n");
    } else {
      writeBigRepo(repo);
    }
    ScopedCwd cwd(repo.path());
    svc.reset();
    if (tc.remote)
      svc.on("POST", "/v1/context", *tc.remote);
    auto c = client(tc.policy);
    // Arguments are project "p1", an empty namespace, the untrimmed input " login ", no history
    // and the row's intent triple.
    auto out = c->buildExecutionContext(bg(), "p1", "", " login ", {}, tc.triple);
    EXPECT_EQ(out.stats.LocalDecision, tc.decision) << tc.name;
    EXPECT_EQ(out.stats.Policy, tc.policyLabel) << tc.name;
    EXPECT_EQ(out.stats.UsedLocalMatches, tc.used) << tc.name;
    EXPECT_EQ(out.stats.RemoteRequested, tc.remote.has_value()) << tc.name;
    EXPECT_EQ(svc.requestCount(), tc.remote ? 1u : 0u) << tc.name;
    EXPECT_EQ(out.stats.RepoSmall, tc.small) << tc.name;
    // Without a remote request the context stays nil and the input is rewritten with a
    // repository-scoped instruction instead of being passed through.
    if (!tc.remote) {
      EXPECT_TRUE(out.context.isNil()) << tc.name;
      EXPECT_TRUE(out.input.starts_with("Answer using the current repository code")) << tc.name;
      continue;
    }
    const json& ctx = out.context.json();
    EXPECT_EQ(ctx["repository_language"], "go") << tc.name;
    // The local matched-paths key appears exactly when local matches were used, so rows that stop
    // at remote_sufficient carry none.
    EXPECT_EQ(ctx.contains("local_repo_matched_paths"), tc.used) << tc.name;
    // A small repository whose remote context has a file gets no structural keys.
    EXPECT_EQ(ctx.contains("repository_constraints"), !tc.small) << tc.name;
    // The stats count must agree with the helper run over the final context, keeping telemetry and
    // payload consistent.
    EXPECT_EQ(out.stats.StructuralKeysUsed, cmd::countStructuralContextKeys(ctx)) << tc.name;
    if (tc.used && !tc.small) {
      // Only pkg/auth is listed because login.go lives at the root, and root-level files
      // contribute no directory.
      EXPECT_EQ(ctx["local_repo_matched_dirs"], json::array({"pkg/auth"})) << tc.name;
      EXPECT_EQ(ctx["local_repo_matched_paths"], json::array({"login.go", "pkg/auth/session.go"}))
          << tc.name;
    }
    // Whenever remote context was fetched, the input is only trimmed, never rewritten.
    EXPECT_EQ(out.input, "login") << tc.name;
  }
}

// The same input "english" with an explain intent is a language follow-up only when there is prior
// conversation. Then no request is made and the context stays nil. Without history it falls back
// to repository_scoped_input.
TEST_F(Composition, LanguageFollowup) {
  TempDir repo;
  writeBigRepo(repo);
  ScopedCwd cwd(repo.path());
  auto c = client();
  auto out =
      c->buildExecutionContext(bg(), "p1", "", "english", {{"user", "q"}, {"assistant", "a"}},
                               {"explain", "/explain", "heuristic"});
  EXPECT_EQ(out.stats.LocalDecision, "language_followup");
  EXPECT_TRUE(out.context.isNil());
  EXPECT_EQ(svc.requestCount(), 0u);
  auto first =
      c->buildExecutionContext(bg(), "p1", "", "english", {}, {"explain", "/explain", "heuristic"});
  EXPECT_EQ(first.stats.LocalDecision, "repository_scoped_input");
}

// Each local match is (path, content, score). In the three rows, one path overlaps the remote
// file, which is counted once by path. Under "implement" the 100-character local content replaces
// a 400-character remote but not a 50-character one, and the "context" intent keeps the remote
// regardless.
TEST(ContextMerge, PreferenceAndDuplicates) {
  std::string local100(100, 'l');
  json remote = json::array({{{"path", "a/x.go"}, {"content", std::string(400, 'r')}}});
  struct Case {
    const char* name;
    std::string intent;
    json remote;
    std::string localContent;
    std::string wantFirstContentPrefix;
    int64_t byPath;
  };
  const std::vector<Case> cases = {
      {"local replaces a longer remote", "implement", remote, local100, "LOCAL REPOSITORY MATCH",
       1},
      {"shorter remote stays", "implement",
       json::array({{{"path", "a/x.go"}, {"content", std::string(50, 'r')}}}), local100, "rrr", 1},
      {"context intent keeps remote", "context", remote, local100, "rrr", 1},
  };
  for (const auto& tc : cases) {
    json merged;
    auto r = cmd::mergeContextFiles(tc.remote, {{"a/x.go", tc.localContent, 3}}, tc.intent, merged);
    ASSERT_EQ(merged.size(), 1u) << tc.name;
    EXPECT_TRUE(merged[0]["content"].get<std::string>().starts_with(tc.wantFirstContentPrefix))
        << tc.name;
    EXPECT_EQ(r.overlapByPath, tc.byPath) << tc.name;
  }

  // Same base name and nearly the same words (the local marker's words included).
  json similar = json::array(
      {{{"path", "a/util.go"}, {"content", "LOCAL REPOSITORY MATCH\nfunc helper parses tokens"}}});
  json merged;
  auto r = cmd::mergeContextFiles(similar,
                                  {{"b/util.go", "func helper parses tokens", 1},
                                   {"c/other.go", "func helper parses tokens", 1}},
                                  "fix", merged);
  EXPECT_EQ(r.overlapSemantic, 1);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["path"], "b/util.go");
  EXPECT_EQ(merged[1]["path"], "c/other.go");
  EXPECT_TRUE(r.changed);

  // Two blank snippets count as identical. In the second check the parentheses are ignored:
  // {alpha} is shared out of {alpha, beta, gamma}, giving 1/3.
  EXPECT_DOUBLE_EQ(cmd::snippetSimilarity("", "  "), 1.0);
  EXPECT_DOUBLE_EQ(cmd::snippetSimilarity("alpha beta", "(alpha) gamma"), 1.0 / 3.0);
  EXPECT_EQ(cmd::buildMatchedDirList({{"x.go", "", 1}, {"pkg/y.go", "", 1}}),
            std::vector<std::string>{"pkg"});
}

// With the big profile, null and empty payloads are insufficient and weak. Two files plus types
// satisfy "fix", and a summary with key points satisfies "implement". A summary alone satisfies
// "implement" but looks weak. One file with a blank summary fails "analyze", a summary alone
// satisfies "context", and evidence alone does not.
TEST(ContextMerge, Sufficiency) {
  cmd::repositoryProfile big, small;
  small.SmallRepo = true;
  struct Case {
    json remote;
    std::string intent;
    bool sufficient, weak;
  };
  const std::vector<Case> cases = {
      {nullptr, "fix", false, true},
      {json::object(), "explain", false, true},
      {{{"files", {1, 2}}, {"types", {1}}}, "fix", true, false},
      {{{"files", {1, 2}}, {"summary", "s"}, {"key_points", {1}}}, "implement", true, false},
      {{{"files", {1, 2}}, {"summary", "s"}}, "implement", true, true},
      {{{"files", {1}}, {"summary", " "}}, "analyze", false, false},
      {{{"summary", "s"}}, "context", true, false},
      {{{"evidence", {1}}}, "context", false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(cmd::remoteContextSufficient(tc.remote, tc.intent, big), tc.sufficient)
        << tc.remote.dump() << " " << tc.intent;
    EXPECT_EQ(cmd::adaptiveContextLooksWeak(tc.remote, tc.intent), tc.weak)
        << tc.remote.dump() << " " << tc.intent;
  }
  // The small-repository profile lets a summary alone satisfy "fix", which the big profile would
  // not.
  EXPECT_TRUE(cmd::remoteContextSufficient({{"summary", "s"}}, "fix", small));
}

} // namespace
