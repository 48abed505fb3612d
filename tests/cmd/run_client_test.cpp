// The run client: requests, answers and errors of runs, the quota warning, the text shown to
// the user, the conversation file and the service endpoints.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "base/terminal_text.h"
#include "cmd/run/client.h"
#include "cmd/run/generated_text.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using testsupport::FakeService;
using testsupport::ScopedEnv;
using testsupport::TempHome;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

cmd::Config baseConfig(const std::string& url) {
  cmd::Config c;
  c.APIURL = url;
  c.APIKey = "key-1";
  c.Model = "auto";
  return c;
}

// A client with its own HOME, so the conversation file lands in a temporary folder, working in
// that folder, so no repository around the test run lends the requests a language.
struct ClientFixture : ::testing::Test {
  TempHome home;
  ScopedEnv env{"HOME", home.str()};
  testsupport::ScopedCwd cwd{home.path()};
  FakeService svc;
  std::string warnings;

  std::shared_ptr<cmd::Client> client(cmd::Config cfg) {
    auto c = cmd::NewClient(std::move(cfg));
    c->setWarningWriter([this](std::string_view s) { warnings += s; });
    return c;
  }
  std::shared_ptr<cmd::Client> client() { return client(baseConfig(svc.url())); }
};

// ---- runs ----

using RunClient = ClientFixture;

// Checks that the answer's markdown is turned into plain text, that the configured address loses
// its trailing slash, and which headers the run request carries.
TEST_F(RunClient, RunRequestHeadersAndCleanedAnswer) {
  svc.on(
      "POST", "/v1/skills/execute",
      Answer::json(R"j({"generated_text":"# Title\n**bold** [a](b)","response_id":"r1",)j"
                   R"j("proposed_actions":[{"type":"shell","command":"ls"}],"tokens_used":7})j"));
  // The address is given with a trailing slash; the check on the next line expects the stored
  // address without it.
  auto cfg = baseConfig(svc.url() + "/");
  auto c = client(cfg);
  EXPECT_EQ(c->config().APIURL, svc.url());
  auto r = c->doRun(bg(), "/v1/skills/execute", R"({"input":"hi"})");
  ASSERT_TRUE(r) << r.error().message();
  // "# Title\n**bold** [a](b)" becomes "Title\nbold a (b)": the heading mark and emphasis go, and
  // a link is written as its text followed by its target in parentheses.
  EXPECT_EQ(r->GeneratedText, "Title\nbold a (b)");
  EXPECT_EQ(r->ResponseID, "r1");
  ASSERT_EQ(r->ProposedActions.size(), 1u);
  EXPECT_EQ(r->ProposedActions[0].Command, "ls");
  EXPECT_EQ(r->TokensUsed, 7);
  // requestsTo keeps only the recorded requests with this method and path; at(0) throws if none
  // arrived.
  auto req = svc.requestsTo("POST", "/v1/skills/execute").at(0);
  EXPECT_EQ(req.body, R"({"input":"hi"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer key-1");
  // The key travels only as a bearer token in Authorization; none of these other headers are sent.
  EXPECT_FALSE(req.hasHeader("X-API-Key"));
  EXPECT_FALSE(req.hasHeader("X-Agent"));
  EXPECT_FALSE(req.hasHeader("X-Model"));
}

TEST_F(RunClient, TwoTrailingSlashesKeepOne) {
  auto c = client(baseConfig("http://h//"));
  EXPECT_EQ(c->config().APIURL, "http://h/");
}

// An empty key drops the Authorization header entirely rather than sending a bare "Bearer".
TEST_F(RunClient, NoKeyNoAuthorizationHeader) {
  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"generated_text":""})"));
  auto cfg = baseConfig(svc.url());
  cfg.APIKey = "";
  ASSERT_TRUE(client(cfg)->doRun(bg(), "/v1/skills/execute", "{}"));
  EXPECT_FALSE(svc.requests().at(0).hasHeader("Authorization"));
}

// Each case checks both the error's text and, through asAPIRunError, the structured error. A
// structured error appears only when the body is JSON with an "error" text. Even a 2xx status such
// as 201 gives an error when that text is present or the body is empty.
TEST_F(RunClient, RunErrors) {
  struct Case {
    const char* name;
    Answer answer;
    std::string text;
    std::optional<cmd::apiRunError> structured;
  };
  // apiRunError is built positionally as {StatusCode, Message, RequestID, Reason, Code,
  // Retryable}; the 400 case maps "request_id":"q" to the third slot and "reason":"r" to the
  // fourth. Messages are trimmed. A body that is not JSON becomes the message as it is. JSON with
  // no "error" text is quoted whole. ESC and CR are dropped while the "[2J" text and the newline
  // stay.
  const std::vector<Case> cases = {
      {"201 with an error text", Answer::json(R"({"error":"made"})", 201), "API error (201): made",
       cmd::apiRunError{201, "made", "", "", "", false}},
      {"201 with an empty body", Answer::of(201, ""), "API error (201): ", std::nullopt},
      {"400 trimmed, reason, retryable",
       Answer::json(R"({"error":"  bad edits  ","reason":"r","request_id":"q","code":"c",)"
                    R"("retryable":true})",
                    400),
       "API error (400): bad edits", cmd::apiRunError{400, "bad edits", "q", "r", "c", true}},
      {"500 not JSON", Answer::text("upstream down", 500), "API error (500): upstream down",
       std::nullopt},
      {"error body without error text", Answer::json(R"({"reason":"x"})", 502),
       R"(API error (502): {"reason":"x"})", std::nullopt},
      {"control characters removed", Answer::text("boom\x1b[2J\r\n", 500),
       "API error (500): boom[2J\n", std::nullopt},
  };
  // Each iteration registers its case's answer on the same route and makes the call with a fresh
  // client.
  for (const auto& tc : cases) {
    svc.on("POST", "/v1/skills/execute", tc.answer);
    auto r = client()->doRun(bg(), "/v1/skills/execute", "{}");
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.text) << tc.name;
    // Wrapping the error in an "outer" layer first checks that asAPIRunError finds the structured
    // error beneath a wrap.
    auto got = cmd::asAPIRunError(base::wrap("outer", r.error()));
    ASSERT_EQ(got.has_value(), tc.structured.has_value()) << tc.name;
    if (got) {
      EXPECT_EQ(got->StatusCode, tc.structured->StatusCode) << tc.name;
      EXPECT_EQ(got->Message, tc.structured->Message) << tc.name;
      EXPECT_EQ(got->Reason, tc.structured->Reason) << tc.name;
      EXPECT_EQ(got->RequestID, tc.structured->RequestID) << tc.name;
      EXPECT_EQ(got->Code, tc.structured->Code) << tc.name;
      EXPECT_EQ(got->Retryable, tc.structured->Retryable) << tc.name;
    }
  }
}

// A 200 that is not a run's answer is an error saying what came, never an empty answer.
TEST_F(RunClient, AnAnswerThatIsNotARunIsAnError) {
  // A sign-in page served as HTML with a charset; the expected message below repeats that content
  // type verbatim and asks whether the address is the API's.
  Answer page = Answer::text("<html><body>Sign in</body></html>");
  page.contentType = "text/html; charset=utf-8";
  // The message for JSON that lacks generated_text; it also applies to a JSON array and to an
  // object carrying other run-unrelated fields such as status and tokens_used.
  const std::string without = svc.url() + " answered /v1/skills/execute without generated_text";
  const std::vector<std::pair<Answer, std::string>> cases = {
      {Answer::json("{}"), without},
      {Answer::json(R"({"status":"ok","tokens_used":3})"), without},
      {Answer::json("[1]"), without},
      {page, svc.url() +
                 " answered /v1/skills/execute with a web page (text/html; "
                 "charset=utf-8): is " +
                 svc.url() + " the service's API address?"},
  };
  for (const auto& [answer, text] : cases) {
    svc.on("POST", "/v1/skills/execute", answer);
    auto r = client()->doRun(bg(), "/v1/skills/execute", "{}");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
  }
  // Any one of the fields a run is read for makes an answer.
  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"code_edits":[]})"));
  EXPECT_TRUE(client()->doRun(bg(), "/v1/skills/execute", "{}"));
}

// A service that never answers: the prompt ends naming the bound that ended the wait, the
// request's own or the turn's, and where it waited (both bounds lowered from 120 s and 150 s).
TEST_F(RunClient, AStalledRunSaysWhichBoundEndedTheWait) {
  using namespace std::chrono_literals;
  // Every route a run may touch answers at once except execute, so the only wait is the one under
  // test.
  svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"explain"})"));
  // The delay of 20 s is far past every bound used below, so each case ends on a bound and never
  // on the answer.
  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"generated_text":"late"})").after(20s));
  svc.on("POST", "/v1/context", Answer::json("{}"));
  struct Case {
    std::chrono::milliseconds request, turn;
    const char* within;
    bool stream;
  };
  // The shorter bound wins and is named: request 200 ms beats turn 20 s and reads "0.2 s"; turn
  // 300 ms beats request 20 s and reads "0.3 s"; the streaming path with a 250 ms turn reads "0.25
  // s". Seconds are printed without trailing zeros.
  for (const Case& c : {Case{200ms, 20s, "0.2 s", false}, Case{20s, 300ms, "0.3 s", false},
                        Case{20s, 250ms, "0.25 s", true}}) {
    auto cl = client();
    cl->setRequestTimeout(c.request);
    const base::Context turn = base::withTimeout(bg(), c.turn);
    auto r = c.stream ? cl->StreamRun(turn, "hello", nullptr) : cl->Run(turn, "hello");
    ASSERT_FALSE(r) << c.within;
    EXPECT_EQ(r.error().message(), std::string("no answer from the service within ") + c.within +
                                       " (" + svc.url() + ", /v1/skills/execute)");
    // The friendlier message still matches ErrDeadlineExceeded through base::is, so callers can
    // test the kind of failure.
    EXPECT_TRUE(base::is(r.error(), base::ErrDeadlineExceeded()));
  }
}

// A tokens_used sent as a string fails the whole decode with the field named; it is not read as
// zero.
TEST_F(RunClient, UndecodableSuccessFails) {
  svc.on("POST", "/v1/skills/execute",
         Answer::json(R"({"generated_text":"","tokens_used":"many"})"));
  auto r = client()->doRun(bg(), "/v1/skills/execute", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "field \"tokens_used\" should be a whole number, not a string");
}

// A sender that cut a text inside an emoji leaves half a surrogate pair: the answer is still
// read, that half as U+FFFD.
TEST_F(RunClient, UnpairedSurrogateEscapeReadsAsReplacementCharacter) {
  // The lone high half in generated_text and the lone low half in response_id each decode to
  // U+FFFD, written in UTF-8 as EF BF BD.
  svc.on("POST", "/v1/skills/execute",
         Answer::json(R"({"generated_text":"done \ud83d","response_id":"r\ude00"})"));
  auto r = client()->doRun(bg(), "/v1/skills/execute", "{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->GeneratedText, "done \xEF\xBF\xBD");
  EXPECT_EQ(r->ResponseID, "r\xEF\xBF\xBD");
}

// The usage header is parsed as a percentage. A value of 75 or more writes one warning line with
// two decimals, so 91.256 prints as 91.26. A value below 75, or one that is not a number, writes
// nothing.
TEST_F(RunClient, QuotaWarning) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"75", "[WARNING] Quorvel SCU quota usage is at 75.00%\n"},
      {"91.256", "[WARNING] Quorvel SCU quota usage is at 91.26%\n"},
      {"74.99", ""},
      {"lots", ""},
  };
  for (const auto& tc : cases) {
    svc.on("POST", "/v1/skills/execute",
           Answer::json(R"({"generated_text":""})").header("X-Quorvel-SCU-Used-Pct", tc.value));
    // The warning string belongs to the fixture and gathers output across clients, so it is
    // emptied before each case.
    warnings.clear();
    ASSERT_TRUE(client()->doRun(bg(), "/v1/skills/execute", "{}"));
    // Coloured or not by where this process's standard error goes (a terminal or not).
    EXPECT_EQ(base::stripTerminalControls(warnings), tc.want) << tc.value;
  }
}

// handleResponse works on a bare response without sending anything. A status below 400, such as
// 399, returns the body unchanged. Otherwise "message" is preferred over "error", and
// "public_message" is also read. A body that is not JSON is used as it is. An empty body leaves
// the text after the colon blank.
TEST_F(RunClient, HandleResponse) {
  struct Case {
    int status;
    std::string body;
    std::string want; // "" for success
  };
  const std::vector<Case> cases = {
      {422, R"({"error":"e","message":"m"})", "API error (422): m"},
      {422, R"({"public_message":"p"})", "API error (422): p"},
      {404, "", "API error (404): "},
      {409, "plain", "API error (409): plain"},
      {399, "ok", ""},
  };
  auto c = client();
  for (const auto& tc : cases) {
    platform::HttpResponse resp;
    resp.status = tc.status;
    resp.body = tc.body;
    auto r = c->handleResponse(resp);
    if (tc.want.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, tc.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }
}

// SetModel trims the name; a name that is blank after trimming falls back to "auto".
TEST_F(RunClient, SetModel) {
  auto c = client();
  c->SetModel("  claude-x ");
  EXPECT_EQ(c->config().Model, "claude-x");
  c->SetModel("   ");
  EXPECT_EQ(c->config().Model, "auto");
}

// ---- text shown to the user ----

TEST(GeneratedText, Markdown) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"heading", "## Plan", "Plan"},
      {"emphasis and code", "**a** __b__ `c`", "a b c"},
      {"items", "* one\n+ two\n-  three", "- one\n- two\n- three"},
      {"link", "see [docs](http://x/y)", "see docs (http://x/y)"},
      {"divider", "a\n---\nb", "a\nb"},
      {"divider with blanks", "a\n- - -\nb", "a\nb"},
      {"empty lines shrink", "a\n\n\n\nb", "a\n\nb"},
      {"fenced block", "x\n```go\n    fmt.Println()\n\n  y\n```\nz", "x\nfmt.Println()\ny\nz"},
      {"quote", "> quoted **text**", "quoted text"},
      {"blank stays as is", "  \n ", "  \n "},
      {"trailing blanks and outer lines", "\n\n  hi  \t\n\n", "hi"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(cmd::markdownToPlainText(tc.in), tc.want) << tc.name;
}

// JSON objects carrying proposed_actions or runtime_state are hidden as "". For "items", the entry
// whose trimmed file is LAST_ASSISTANT_ANSWER wins; otherwise the first non-empty summary is used,
// skipping entries that are not objects. The chosen summary then goes through the markdown
// cleanup. Objects with no usable items, arrays and broken JSON are treated as markdown. ESC, BEL,
// CR and the two-byte control are removed, while tab and newline are kept.
TEST(GeneratedText, Sanitize) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"structured payload", R"( {"proposed_actions":[],"x":1} )", ""},
      {"runtime state payload", R"({"runtime_state":null})", ""},
      {"last answer preferred",
       R"({"items":[{"summary":"first"},{"file":" LAST_ASSISTANT_ANSWER ","summary":"**second**"}]})",
       "second"},
      {"first summary", R"({"items":[{"summary":""},1,{"summary":" # one "}]})", "one"},
      {"object without usable items", R"({"items":[]})", R"({"items":[]})"},
      {"a list is markdown", R"(["**a**"])", R"(["a"])"},
      {"invalid JSON is markdown", "{**x**", "{x"},
      {"terminal controls removed",
       "a\x1b]0;title\x07"
       "b\tc\r\nd\xc2\x9b",
       "a]0;titleb\tc\nd"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(cmd::sanitizeGeneratedText(tc.in), tc.want) << tc.name;
}

// ---- conversation file ----

using Conversation = ClientFixture;

// After trimming, slashes, backslashes, colons and spaces become "_", and a blank token becomes
// "default". Reset phrases match anywhere in the text, in any letter case and in more than one
// language: "Reset Conversationally" counts, but "new  topic" with two spaces does not.
TEST(ConversationNames, PathTokenAndResetPhrases) {
  EXPECT_EQ(cmd::sanitizePathToken(" a/b\\c:d e "), "a_b_c_d_e");
  EXPECT_EQ(cmd::sanitizePathToken("  "), "default");
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ok, NEW TOPIC: the parser", true},
      {"vamos mudar de assunto", true},
      {"Reset Conversationally", true},
      {"ignorar contexto anterior", true},
      {"   ", false},
      {"new  topic", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(cmd::shouldResetConversation(tc.text), tc.want) << tc.text;
}

// The file name is chat_history_<project UUID token>_<namespace token>.json inside the tool's
// folder under HOME. The project name plays no part. "p/1: x" becomes "p_1__x", and missing values
// become "default".
TEST_F(Conversation, FileNameFromProjectAndNamespace) {
  auto cfg = baseConfig(svc.url());
  cfg.Project = "name";
  cfg.ProjectUUID = "p/1: x";
  auto c = client(cfg);
  EXPECT_EQ(c->conversationStatePath(), home.quorvel("chat_history_p_1__x_default.json").string());
  auto plain = client(baseConfig(svc.url()));
  EXPECT_EQ(plain->conversationStatePath(),
            home.quorvel("chat_history_default_default.json").string());
}

// A stored file without a session ID gets a new 36-character ID on NewClient. The ID is written
// back after the existing fields, which keep their order.
TEST_F(Conversation, NewClientWritesSessionWhenAbsentAndAdoptsStored) {
  home.writeQuorvel("chat_history_default_default.json",
                    R"({"conversation":[{"role":"user","content":"hi"}],)"
                    R"("last_openai_response_id":"r9"})",
                    0644);
  auto c = client();
  EXPECT_EQ(c->metricsSessionID().size(), 36u);
  EXPECT_EQ(home.readQuorvel("chat_history_default_default.json"),
            R"({"conversation":[{"role":"user","content":"hi"}],"last_openai_response_id":"r9",)"
            R"("metrics_session_id":")" +
                c->metricsSessionID() + R"("})");
  // Secrets may sit in a history: owner-only, also for a file written before with 0644.
  EXPECT_EQ(home.mode(".quorvel/chat_history_default_default.json"), 0600u);

  // A stored session ID is trimmed and adopted, and a null conversation is accepted alongside it.
  home.writeQuorvel("chat_history_default_default.json",
                    R"({"conversation":null,"metrics_session_id":"  s-1 "})");
  EXPECT_EQ(client()->metricsSessionID(), "s-1");
}

// An unreadable file is not an error: loading yields an empty conversation and an empty session
// ID.
TEST_F(Conversation, MissingOrBrokenFileReadsEmpty) {
  auto c = client();
  home.writeQuorvel("chat_history_default_default.json", "{not json");
  auto state = c->loadConversationState();
  EXPECT_TRUE(state.Conversation.empty());
  EXPECT_EQ(state.MetricsSessionID, "");
}

// Reset rewrites the file to hold only a null conversation, clears the last response ID and issues
// a fresh 36-character session ID.
TEST_F(Conversation, ResetLeavesOnlyNullConversation) {
  auto c = client();
  c->setLastOpenAIResponseID("r1");
  c->saveConversationState({{"user", "a"}, {"assistant", "b"}}, "r1", c->metricsSessionID());
  std::string before = c->metricsSessionID();
  c->ResetOpenAIConversationState();
  EXPECT_EQ(home.readQuorvel("chat_history_default_default.json"), R"({"conversation":null})");
  EXPECT_EQ(c->lastOpenAIResponseID(), "");
  EXPECT_NE(c->metricsSessionID(), before);
  EXPECT_EQ(c->metricsSessionID().size(), 36u);
}

// Managed state is chosen for "auto" and for GPT names regardless of case and surrounding blanks;
// names such as "claude-3" or "o3" are refused.
TEST_F(Conversation, ManagedStateModels) {
  auto c = client();
  for (auto [model, want] : std::vector<std::pair<std::string, bool>>{
           {"auto", true}, {" GPT-5 ", true}, {"", true}, {"claude-3", false}, {"o3", false}}) {
    c->SetModel(model);
    if (model.empty()) // SetModel turns blank into "auto"; the test is on the stored name
      c->SetModel("auto");
    EXPECT_EQ(c->shouldUseOpenAIManagedState(), want) << model;
  }
}

// ---- service endpoints ----

using Endpoints = ClientFixture;

// One row per endpoint: the route the fake service answers, the answer it gives, a call that
// renders the client's result as text, and what the single request must carry.
struct EndpointCase {
  const char* name;
  std::string method, path;
  Answer answer;
  std::function<std::string(cmd::Client&)> call;
  std::string query; // raw query that must arrive
  std::string body;  // exact body that must arrive ("" for none)
  bool contentType;  // whether Content-Type is sent
  std::string want;  // the result, or "error: <text>"
};

// Errors render as "error: " plus the message, strings as they are, and JSON dumped. Any other
// type goes through record::encode, which writes every field, including empty defaults, as the
// expectations show.
template <class T> std::string show(const base::Result<T>& r) {
  if (!r)
    return "error: " + r.error().message();
  if constexpr (std::is_same_v<T, std::string>)
    return *r;
  else if constexpr (std::is_same_v<T, nlohmann::ordered_json>)
    return r->dump();
  else
    return base::record::encode(*r);
}
// Results with no value render as "ok".
std::string show(const base::Result<void>& r) {
  return r ? "ok" : "error: " + r.error().message();
}

TEST_F(Endpoints, Table) {
  auto cfg = baseConfig(svc.url());
  cfg.ProjectUUID = "p&x y";
  cfg.Namespace = "ns";
  cfg.RepositoryUUID = " repo ";
  std::string url = svc.url();
  const std::vector<EndpointCase> cases = {
      {"skills", "GET", "/v1/skills",
       Answer::json(R"({"skills":[{"id":"1","trigger":"/t","extra":1}]})"),
       [](cmd::Client& c) { return show(c.ListSkills(bg())); },
       "project_id=p%26x+y&namespace_id=ns&repository_uuid=repo", "", true,
       R"([{"id":"1","key":"","name":"","trigger":"/t","description":""}])"},
      {"skills failure", "GET", "/v1/skills", Answer::text("nope", 503),
       [](cmd::Client& c) { return show(c.ListSkills(bg())); },
       "project_id=p%26x+y&namespace_id=ns&repository_uuid=repo", "", true,
       "error: API error (503): nope (URL: " + url +
           "/v1/skills?project_id=p%26x+y&namespace_id=ns&repository_uuid=repo)"},
      {"system skills without list", "GET", "/v1/skills/system", Answer::json("{}"),
       [](cmd::Client& c) { return show(c.ListSystemSkills(bg())); }, "", "", true,
       "error: " + url + " answered /v1/skills/system without skills"},
      {"system commands", "GET", "/v1/system-commands",
       Answer::json(R"({"commands":[{"name":"n"}]})"),
       [](cmd::Client& c) { return show(c.ListSystemCommands(bg())); }, "", "", true,
       R"([{"id":"","name":"n","trigger":"","description":""}])"},
      {"workflows", "GET", "/v1/workflows", Answer::json(R"({"workflows":[{"id":"w"}]})"),
       [](cmd::Client& c) { return show(c.ListWorkflows(bg())); }, "", "", true,
       R"([{"id":"w","name":"","trigger":"","description":""}])"},
      {"agent profiles", "GET", "/v1/agent-profiles",
       Answer::json(R"({"profiles":[{"slug":"rev","allowed_tools":["a"],"is_default":true}]})"),
       [](cmd::Client& c) { return show(c.ListAgentProfiles(bg())); }, "", "", true,
       R"([{"id":"","slug":"rev","name":"","description":"","system_prompt":"",)"
       R"("allowed_tools":["a"],"is_default":true,"enabled":false}])"},
      {"memories", "GET", "/v1/memories",
       Answer::json(R"({"memories":[{"id":"m","created_at":"2025-01-02T03:04:05Z"}]})"),
       [](cmd::Client& c) { return show(c.ListMemories(bg())); }, "project_id=p%26x+y&namespace=ns",
       "", false,
       R"([{"id":"m","type":"","title":"","content":"","created_at":"2025-01-02T03:04:05Z"}])"},
      {"memory with a bad time", "GET", "/v1/memories",
       Answer::json(R"({"memories":[{"id":"m","created_at":"yesterday"}]})"),
       [](cmd::Client& c) { return show(c.ListMemories(bg())).substr(0, 7); },
       "project_id=p%26x+y&namespace=ns", "", false, "error: "},
      {"import needs 201", "POST", "/v1/skills/import", Answer::json(R"({"id":"s"})", 200),
       [](cmd::Client& c) {
         // With no project in the request, the config's project, namespace and trimmed repository
         // fill the body, replacing the NamespaceID set here. A 200 still fails because this
         // endpoint only accepts 201.
         cmd::SkillImportRequest r;
         r.Content = "# s";
         r.NamespaceID = "ignored";
         return show(c.ImportSkillMarkdown(bg(), r));
       },
       "",
       R"({"content":"# s","project_id":"p\u0026x y","namespace_id":"ns",)"
       R"("repository_uuid":"repo"})",
       true, "error: API error (200): {\"id\":\"s\"} (URL: " + url + "/v1/skills/import)"},
      {"import", "POST", "/v1/skills/import", Answer::json(R"({"id":"s","key":"k"})", 201),
       [](cmd::Client& c) {
         // A request naming its own project and repository keeps them, and no namespace_id is
         // sent. enabled appears only because it is set here.
         cmd::SkillImportRequest r;
         r.Content = "c";
         r.ProjectID = "own";
         r.RepositoryUUID = "r2";
         r.Enabled = false;
         return show(c.ImportSkillMarkdown(bg(), r));
       },
       "", R"({"content":"c","project_id":"own","repository_uuid":"r2","enabled":false})", true,
       R"({"id":"s","key":"k","name":"","trigger":"","description":""})"},
      {"scm", "POST", "/v1/scm/execute", Answer::json(R"({"output":"done"})"),
       [](cmd::Client& c) { return show(c.ExecuteSCM(bg(), "open pr")); }, "",
       R"({"project_id":"p\u0026x y","repository_uuid":" repo ","command":"open pr"})", true,
       "done"},
      {"scm failure", "POST", "/v1/scm/execute", Answer::text("denied", 403),
       [](cmd::Client& c) { return show(c.ExecuteSCM(bg(), "x")); }, "",
       R"({"project_id":"p\u0026x y","repository_uuid":" repo ","command":"x"})", true,
       "error: SCM API error (403): denied"},
      {"search", "POST", "/v1/knowledge/search", Answer::json(R"({"results":[1]})"),
       [](cmd::Client& c) { return show(c.Search(bg(), " q ")); }, "",
       R"({"project_id":"p\u0026x y","namespace_id":"ns","query":" q ","top_k":5})", true,
       R"({"results":[1]})"},
      {"usage", "GET", "/v1/usage", Answer::json(R"({"plan":"pro","scu":{"consumed":3}})"),
       [](cmd::Client& c) { return show(c.GetUsage(bg())); }, "", "", false,
       R"({"organization_id":"","plan":"pro","scu":{"consumed":3},"summary":null})"},
      {"usage failure", "GET", "/v1/usage", Answer::text("x", 500),
       [](cmd::Client& c) { return show(c.GetUsage(bg())); }, "", "", false,
       "error: API error (500): x"},
      {"efficiency", "GET", "/v1/efficiency-metrics",
       Answer::json(R"({"interactions":2,"latency_ms":9})"),
       [](cmd::Client& c) {
         // The query is not compared in the table because it carries the session ID;
         // QueriesWithoutValues checks it.
         auto r = c.GetEfficiencyMetrics(bg());
         return r ? std::to_string(r->Interactions) + "/" + std::to_string(r->LatencyMS) : "error";
       },
       "(checked below)", "", false, "2/9"},
      {"sync", "POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"),
       [](cmd::Client& c) {
         // Paths under node_modules or VENDOR, matched regardless of case, are left out. Only
         // source_path and content are sent for each remaining file.
         return show(c.SyncFiles(bg(), {{"node_modules/a.js", "", "x"},
                                        {"src/a.go", "", "package a"},
                                        {"VENDOR/x.go", "", "v"}}));
       },
       "",
       R"({"project_id":"p\u0026x y","namespace_id":"ns",)"
       R"("files":[{"source_path":"src/a.go","content":"package a"}]})",
       true, "ok"},
      {"sync failure", "POST", "/v1/knowledge/sync", Answer::json(R"({"message":"too big"})", 413),
       [](cmd::Client& c) {
         // The error text comes from the answer's "message" field.
         return show(c.SyncFiles(bg(), {{"a", "", "b"}}));
       },
       "",
       R"({"project_id":"p\u0026x y","namespace_id":"ns",)"
       R"("files":[{"source_path":"a","content":"b"}]})",
       true, "error: API error (413): too big"},
      {"tool outputs", "POST", "/v1/tool/outputs", Answer::json("{}", 204),
       [](cmd::Client& c) {
         // A 204 counts as success. Empty output fields are omitted, exit_code is always sent, and
         // timed_out appears only when true.
         return show(c.SubmitToolOutputs(
             bg(), "resp-1",
             {{"out", "", "", 0, false}, {"", "full", "denied by user", -1, true}}));
       },
       "",
       R"({"response_id":"resp-1","tool_outputs":[{"output":"out","exit_code":0},)"
       R"({"context_output":"full","error":"denied by user","exit_code":-1,"timed_out":true}],)"
       R"("project_id":"p\u0026x y","namespace_id":"ns"})",
       true, "ok"},
      {"tool outputs at 300", "POST", "/v1/tool/outputs", Answer::text("moved", 300),
       [](cmd::Client& c) { return show(c.SubmitToolOutputs(bg(), "r", {{}})); }, "",
       R"({"response_id":"r","tool_outputs":[{"exit_code":0}],"project_id":"p\u0026x y",)"
       R"("namespace_id":"ns"})",
       true, "error: tool outputs submission failed (300): moved"},
      {"media 201", "POST", "/v1/media", Answer::json(R"({"path":"m/1.png"})", 201),
       [](cmd::Client& c) { return show(c.CreateMedia(bg(), "t", "c")); }, "",
       R"({"project_id":"p\u0026x y","namespace_id":"ns","repository_uuid":" repo ",)"
       R"("title":"t","content":"c"})",
       true, "m/1.png"},
      {"media failure", "POST", "/v1/media", Answer::text("no", 400),
       [](cmd::Client& c) { return show(c.CreateMedia(bg(), "t", "c")); }, "",
       R"({"project_id":"p\u0026x y","namespace_id":"ns","repository_uuid":" repo ",)"
       R"("title":"t","content":"c"})",
       true, "error: Media API error (400): no"},
  };
  // A single client serves every row; reset drops the previous row's route and recorded requests,
  // so exactly one request is expected.
  auto c = client(cfg);
  for (const auto& tc : cases) {
    svc.reset();
    svc.on(tc.method, tc.path, tc.answer);
    EXPECT_EQ(tc.call(*c), tc.want) << tc.name;
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u) << tc.name;
    EXPECT_EQ(reqs[0].method, tc.method) << tc.name;
    EXPECT_EQ(reqs[0].path, tc.path) << tc.name;
    // The sentinel query skips the query check for the efficiency row.
    if (tc.query != "(checked below)") {
      EXPECT_EQ(reqs[0].query, tc.query) << tc.name;
    }
    EXPECT_EQ(reqs[0].body, tc.body) << tc.name;
    // Content-Type counts as sent only when it is application/json; some GET endpoints send it and
    // others do not.
    EXPECT_EQ(reqs[0].hasHeader("Content-Type") &&
                  reqs[0].header("Content-Type") == "application/json",
              tc.contentType)
        << tc.name;
    // Every endpoint carries the bearer key.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer key-1") << tc.name;
  }
}

// Every listing, the usage, the search and the import judge a success answer before they
// believe it: a web page or an empty body is named as what it is, with the address; JSON without
// the field the reader uses names that field.
TEST_F(Endpoints, SuccessAnswersAreJudgedBeforeTheyAreBelieved) {
  // field is the name the "without" message must give; status is the one the endpoint treats as
  // success, 201 for import.
  struct Path {
    std::string method, path, field;
    int status;
    std::function<std::string(cmd::Client&)> call;
  };
  const Path paths[] = {
      {"GET", "/v1/skills", "skills", 200, [](cmd::Client& c) { return show(c.ListSkills(bg())); }},
      {"GET", "/v1/system-commands", "commands", 200,
       [](cmd::Client& c) { return show(c.ListSystemCommands(bg())); }},
      {"GET", "/v1/workflows", "workflows", 200,
       [](cmd::Client& c) { return show(c.ListWorkflows(bg())); }},
      {"GET", "/v1/agent-profiles", "profiles", 200,
       [](cmd::Client& c) { return show(c.ListAgentProfiles(bg())); }},
      {"GET", "/v1/memories", "memories", 200,
       [](cmd::Client& c) { return show(c.ListMemories(bg())); }},
      {"GET", "/v1/usage", "plan", 200, [](cmd::Client& c) { return show(c.GetUsage(bg())); }},
      {"POST", "/v1/knowledge/search", "results", 200,
       [](cmd::Client& c) { return show(c.Search(bg(), "q")); }},
      {"POST", "/v1/skills/import", "id", 201,
       [](cmd::Client& c) { return show(c.ImportSkillMarkdown(bg(), {})); }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.path);
    const std::string url = svc.url();
    Answer page = Answer::text("<!doctype html><html><body>Sign in</body></html>", p.status);
    page.contentType = "text/html";
    // Three bad answers at the success status: JSON without the field, an HTML page and an empty
    // body.
    const std::pair<Answer, std::string> answers[] = {
        {Answer::json("{}", p.status), url + " answered " + p.path + " without " + p.field},
        {page, url + " answered " + p.path + " with a web page (text/html): is " + url +
                   " the service's API address?"},
        {Answer::of(p.status), url + " answered " + p.path + " with an empty body"},
    };
    for (const auto& [answer, want] : answers) {
      svc.reset();
      svc.on(p.method, p.path, answer);
      // A fresh client for each answer; only the start of the message is compared because some
      // endpoints append the URL after it.
      const std::string got = p.call(*client());
      EXPECT_TRUE(got.starts_with("error: " + want)) << got;
    }
  }
}

// Empty values are left out of the skills query, so a config with only a repository sends just
// repository_uuid. The efficiency query always carries project_id and namespace_id, even when
// empty, followed by session_id.
TEST_F(Endpoints, QueriesWithoutValues) {
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/v1/efficiency-metrics", Answer::json("{}"));
  auto c = client();
  ASSERT_TRUE(c->ListSkills(bg()));
  ASSERT_TRUE(c->GetEfficiencyMetrics(bg()));
  auto cfg = baseConfig(svc.url());
  cfg.RepositoryUUID = "r";
  ASSERT_TRUE(client(cfg)->ListSkills(bg()));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[1].query, "project_id=&namespace_id=&session_id=" + c->metricsSessionID());
  EXPECT_EQ(reqs[2].query, "repository_uuid=r");

  auto escaped = baseConfig(svc.url());
  escaped.ProjectUUID = "p&x y";
  auto e = client(escaped);
  // clearRequests drops the recorded requests but keeps the routes, so the efficiency route still
  // answers.
  svc.clearRequests();
  ASSERT_TRUE(e->GetEfficiencyMetrics(bg()));
  EXPECT_EQ(svc.requests().at(0).query,
            "project_id=p%26x+y&namespace_id=&session_id=" + e->metricsSessionID());
}

// Calls with nothing left to send succeed without a request: files that are all skipped paths, no
// files at all, an empty response ID, or no outputs.
TEST_F(Endpoints, NothingToSendSendsNothing) {
  auto c = client();
  EXPECT_TRUE(c->SyncFiles(bg(), {{".git/config", "", "x"}, {"a/node_modules/b", "", "y"}}));
  EXPECT_TRUE(c->SyncFiles(bg(), {}));
  EXPECT_TRUE(c->SubmitToolOutputs(bg(), "", {{"o", "", "", 0, false}}));
  EXPECT_TRUE(c->SubmitToolOutputs(bg(), "r", {}));
  EXPECT_EQ(svc.requestCount(), 0u);
}

// The probe's answer is trimmed and sent as target_language; a JSON array is accepted as a search
// result.
TEST_F(Endpoints, SearchSendsTheRepositoryLanguage) {
  svc.on("POST", "/v1/knowledge/search", Answer::json("[]"));
  auto c = client();
  c->setRepositoryLanguageProbe([] { return " go "; });
  auto r = c->Search(bg(), "q");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_array());
  EXPECT_EQ(svc.requests().at(0).body,
            R"({"project_id":"","namespace_id":"","query":"q","top_k":5,"target_language":"go"})");
}

// Nothing answers at this address, so the connection fails and the transport error comes back
// under the "do tool outputs request: " prefix.
TEST_F(Endpoints, ToolOutputTransportFailureIsWrapped) {
  auto cfg = baseConfig("http://127.0.0.1:1");
  auto r = client(cfg)->SubmitToolOutputs(bg(), "r", {{}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("do tool outputs request: ")) << r.error().message();
}

} // namespace
