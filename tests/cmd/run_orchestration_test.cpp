// Runs end to end against the fake service: the pipeline, the retry, the streamed run and the
// conversation history with its compaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "cmd/run/budgets.h"
#include "cmd/run/client.h"
#include "cmd/run/history.h"
#include "cmd/run/orchestration.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using json = nlohmann::ordered_json;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

const std::string kHistoryFile = "chat_history_p1_default.json";

struct Runs : ::testing::Test {
  TempHome home;
  ScopedEnv env{"HOME", home.str()};
  TempDir repo;
  std::filesystem::path oldCwd = std::filesystem::current_path();
  FakeService svc;

  void SetUp() override {
    repo.write("go.mod", "module x\n");
    std::filesystem::current_path(repo.path());
    svc.on("POST", "/v1/skills/classify-intent", Answer::of(503));
    svc.on("POST", "/v1/context", Answer::json("{}"));
  }
  void TearDown() override { std::filesystem::current_path(oldCwd); }

  std::shared_ptr<cmd::Client> client(std::string model = "auto") {
    cmd::Config c;
    c.APIURL = svc.url();
    c.APIKey = "k";
    c.Model = std::move(model);
    c.ProjectUUID = "p1";
    c.ContextPolicy = "adaptive";
    return cmd::NewClient(c);
  }
  void store(const std::string& content) { home.writeQuorvel(kHistoryFile, content); }
  std::vector<json> runBodies() {
    std::vector<json> out;
    for (const auto& r : svc.requestsTo("POST", "/v1/skills/execute"))
      out.push_back(json::parse(r.body));
    return out;
  }
  json storedFile() { return json::parse(home.readQuorvel(kHistoryFile)); }
};

const std::string kPlainAnswer =
    R"({"generated_text":"**done**","response_id":"r2","proposed_actions":[{"type":"shell"}]})";

TEST_F(Runs, NewTopicDropsHistory) {
  store(R"({"conversation":[{"role":"user","content":"old"},{"role":"assistant","content":"a"}],)"
        R"("last_openai_response_id":"r1","metrics_session_id":"s1"})");
  svc.on("POST", "/v1/skills/execute", Answer::json(kPlainAnswer));
  auto r = client("claude-3")->Run(bg(), " new topic: explain sync ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->GeneratedText, "done");
  auto body = runBodies().at(0);
  EXPECT_FALSE(body.contains("previous_response_id"));
  EXPECT_FALSE(body["context"].contains("conversation_history"));
  EXPECT_EQ(body["session_id"], "s1");
  EXPECT_EQ(storedFile(), json::parse(R"({"conversation":[{"role":"user","content":)"
                                      R"("new topic: explain sync"},{"role":"assistant",)"
                                      R"("content":"done"}],"last_openai_response_id":"r2",)"
                                      R"("metrics_session_id":"s1"})"));
}

TEST_F(Runs, ManagedStateAndHistory) {
  struct Case {
    std::string model;
    bool history;
  };
  for (const Case& tc : {Case{"auto", false}, Case{"claude-3-5", true}}) {
    svc.clearRequests();
    store(R"({"conversation":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}],)"
          R"("last_openai_response_id":" r1 ","metrics_session_id":"s1"})");
    svc.on("POST", "/v1/skills/execute", Answer::json(kPlainAnswer));
    ASSERT_TRUE(client(tc.model)->Run(bg(), "how does sync work"));
    auto body = runBodies().at(0);
    EXPECT_EQ(body["previous_response_id"], "r1") << tc.model;
    EXPECT_EQ(body["context"].contains("conversation_history"), tc.history) << tc.model;
    EXPECT_EQ(body["context"].contains("openai_previous_response_id"), !tc.history) << tc.model;
    EXPECT_EQ(body["model"], tc.model);
  }
}

TEST_F(Runs, KeepsTheLast40Turns) {
  json turns = json::array();
  for (int i = 0; i < 60; ++i)
    turns.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  store(json{{"conversation", turns}, {"metrics_session_id", "s"}}.dump());
  // A large window keeps the automatic compaction out of this test.
  svc.on("POST", "/v1/skills/execute", Answer::json(kPlainAnswer));
  ASSERT_TRUE(client("claude-x")->Run(bg(), "what is this"));
  auto saved = storedFile()["conversation"];
  ASSERT_EQ(saved.size(), 40u);
  EXPECT_EQ(saved[0]["content"], "22");
  EXPECT_EQ(saved[39]["content"], "done");
}

TEST_F(Runs, TriggerFromClassifierOrHeuristic) {
  svc.on("POST", "/v1/skills/execute", Answer::json(kPlainAnswer));
  ASSERT_TRUE(client()->Run(bg(), "/deploy staging"));
  EXPECT_FALSE(runBodies().at(0).contains("trigger"));
  svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"context"})"));
  ASSERT_TRUE(client()->Run(bg(), "/deploy staging"));
  EXPECT_EQ(runBodies().at(1)["trigger"], "/context");
  EXPECT_EQ(runBodies().at(1)["context"]["request_intent"], "context");
}

TEST_F(Runs, ExplicitTriggers) {
  svc.on("POST", "/v1/skills/execute", Answer::json(kPlainAnswer));
  auto c = client();
  ASSERT_TRUE(c->ExecuteSkillWithConversation(bg(), " /explain ", " sk1 ", "", {}));
  ASSERT_TRUE(c->ExecuteSkillWithConversation(bg(), "/Explain", "", "", {}));
  auto bodies = runBodies();
  EXPECT_EQ(bodies[0]["input"], "/explain");
  EXPECT_EQ(bodies[0]["trigger"], "/explain");
  EXPECT_EQ(bodies[0]["skill_id"], "sk1");
  EXPECT_EQ(bodies[0]["context"]["request_intent"], "explain");
  EXPECT_EQ(bodies[1]["trigger"], "/Explain");
  EXPECT_FALSE(bodies[1]["context"].contains("request_intent"));
  // The classifier is not asked on the skill path.
  EXPECT_EQ(svc.requestsTo("POST", "/v1/skills/classify-intent").size(), 0u);
}

TEST_F(Runs, RetryTable) {
  struct Case {
    const char* name;
    std::string intent; // from the classifier
    Answer first;
    size_t requests;
    std::string reason; // "" when no retry; "error: ..." for the returned error
  };
  const std::string onlyProse = R"({"generated_text":"do it yourself","response_id":"f1"})";
  const std::vector<Case> cases = {
      {"prose for fix", "fix", Answer::json(onlyProse), 2,
       "The previous result only explained what to change and did not return concrete "
       "code_edits or local tool actions."},
      {"prose for analyze", "analyze", Answer::json(onlyProse), 1, ""},
      {"documentation only", "implement",
       Answer::json(R"({"code_edits":[{"path":"docs/a.go","action":"update"}],)"
                    R"("proposed_actions":[{"type":"shell"}]})"),
       2, "The previous result proposed documentation-only edits."},
      {"real edits", "fix",
       Answer::json(R"({"code_edits":[{"path":"main.go","action":"update"}]})"), 1, ""},
      {"retryable 400", "fix",
       Answer::json(R"({"error":"bad","reason":"","retryable":true,"message":"x"})", 400), 2,
       "bad"},
      {"400 not retryable", "fix", Answer::json(R"({"error":"bad","retryable":false})", 400), 1,
       "error: API error (400): bad"},
      {"500 retryable", "fix", Answer::json(R"({"error":"down","retryable":true})", 500), 1,
       "error: API error (500): down"},
  };
  for (const auto& tc : cases) {
    svc.reset();
    svc.on("POST", "/v1/context", Answer::json("{}"));
    svc.on("POST", "/v1/skills/classify-intent", Answer::json(json{{"intent", tc.intent}}.dump()));
    svc.on("POST", "/v1/skills/execute", {tc.first, Answer::json(kPlainAnswer)});
    auto r = client()->RunWithConversation(bg(), "change the parser", {});
    EXPECT_EQ(runBodies().size(), tc.requests) << tc.name;
    if (tc.reason.starts_with("error: ")) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ("error: " + r.error().message(), tc.reason) << tc.name;
      continue;
    }
    ASSERT_TRUE(r) << tc.name;
    if (tc.requests < 2)
      continue;
    auto first = runBodies()[0], retry = runBodies()[1];
    EXPECT_EQ(retry["context"]["retry_after_invalid_code_edits"], true) << tc.name;
    EXPECT_EQ(retry["context"]["request_intent"], tc.intent) << tc.name;
    std::string instruction = retry["context"]["request_intent_instruction"];
    std::string expectPrefix = first["context"]["request_intent_instruction"].get<std::string>() +
                               " Retry because the previous result produced invalid repository "
                               "edits. " +
                               tc.reason + " Produce concrete";
    EXPECT_TRUE(instruction.starts_with(expectPrefix)) << tc.name << "\n" << instruction;
  }
}

TEST_F(Runs, ManagedRetryUsesTheFailedAnswer) {
  store(R"({"conversation":[{"role":"user","content":"q"}],"last_openai_response_id":"r0",)"
        R"("metrics_session_id":"s"})");
  svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"fix"})"));
  svc.on(
      "POST", "/v1/skills/execute",
      {Answer::json(R"({"generated_text":"x","response_id":"f1"})"), Answer::json(kPlainAnswer)});
  ASSERT_TRUE(client("claude-x")->Run(bg(), "fix the bug"));
  auto retry = runBodies().at(1);
  EXPECT_EQ(retry["previous_response_id"], "r0");
  // claude keeps its history: the retry's managed-state keys apply only to managed models.
  EXPECT_TRUE(retry["context"].contains("conversation_history"));

  svc.clearRequests();
  svc.on(
      "POST", "/v1/skills/execute",
      {Answer::json(R"({"generated_text":"x","response_id":"f1"})"), Answer::json(kPlainAnswer)});
  ASSERT_TRUE(client("auto")->RunWithConversation(bg(), "fix the bug", {{"user", "q"}}));
  retry = runBodies().at(1);
  EXPECT_EQ(retry["context"]["openai_previous_response_id"], "f1");
  EXPECT_FALSE(retry["context"].contains("conversation_history"));
}

TEST(RetryHelpers, PathsHeadersAndInstructions) {
  struct PathCase {
    std::string path;
    bool docs;
  };
  for (const auto& tc : std::vector<PathCase>{{"DOCS\\Guide\\x.go", true},
                                              {"README", true},
                                              {"notes/CHANGES.TXT", true},
                                              {"a/b.adoc", true},
                                              {"pkg/readme.go", false},
                                              {"docsite/x.go", false}})
    EXPECT_EQ(cmd::localDocumentationPath(tc.path), tc.docs) << tc.path;
  EXPECT_FALSE(cmd::localDocsOnlyEditSet({}));

  EXPECT_EQ(cmd::buildRuntimeContinuationHeader("tool execution results", 0, 0),
            "Runtime continuation: tool execution results. Iteration 1 of 4.\nStop repeating "
            "failed actions. Prefer the smallest next step that can unblock the task.\n\n");
  EXPECT_EQ(cmd::buildRuntimeContinuationHeader("x", 0, 6).substr(0, 43),
            "Runtime continuation: x. Iteration 1 of 6.\n");
  for (auto [step, budget] : {std::pair{3, 4}, std::pair{5, 4}})
    EXPECT_TRUE(
        cmd::buildRuntimeContinuationHeader("v", step, budget).find("Budget pressure is high.") !=
        std::string::npos);

  EXPECT_EQ(cmd::extractInvalidTopLevelDir(R"(edit under unknown top-level directory "web" x)"),
            "web");
  EXPECT_EQ(cmd::extractInvalidTopLevelDir(R"(unknown top-level directory "")"), "");
  std::string instruction = cmd::buildRetryIntentInstruction(
      {{"repository_known_directories", {"pkg", "cmd"}}}, R"(unknown top-level directory "web")");
  EXPECT_TRUE(instruction.starts_with("Retry because"));
  EXPECT_TRUE(instruction.ends_with(" Allowed top-level directories: cmd, pkg. Do not use the "
                                    "invalid top-level directory web."));
  json ctx = nullptr;
  cmd::applyRuntimeContinuationState(ctx, " tool_execution ", 2, 0);
  EXPECT_EQ(ctx, json({{"runtime_phase", "tool_execution"}, {"runtime_step", 2}}));
}

// ---- streamed runs ----

TEST_F(Runs, StreamTable) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want; // the generated text, or "error: ..."
    std::vector<std::string> chunks;
  };
  const std::string done = R"({"generated_text":"hi","response_id":"r9"})";
  const std::vector<Case> cases = {
      {"message then done",
       Answer::stream({"event: message\ndata:  Hello \n\n", "event: done\ndata: " + done + "\n\n"}),
       "hi",
       {"Hello"}},
      {"data without blank taken whole",
       Answer::stream({"event: message\ndata:x\n\nevent: done\ndata: " + done + "\n"}),
       "hi",
       {"data:x"}},
      {"second data line skipped",
       Answer::stream({"event: message\ndata: a\ndata: b\nevent: done\ndata: " + done + "\n"}),
       "hi",
       {"a"}},
      {"reasoning prefix",
       Answer::stream({"event: reasoning\ndata: think\nevent: done\ndata: " + done + "\n"}),
       "hi",
       {"REASONING: think"}},
      {"two done events merge",
       Answer::stream({"event: done\ndata: {\"generated_text\":\"first\",\"model\":\"m\"}\n",
                       "event: done\ndata: {\"generated_text\":\"second\"}\n"}),
       "second",
       {}},
      {"error event",
       Answer::stream({"event: error\ndata:  quota exceeded \n"}),
       "error: quota exceeded",
       {}},
      {"Done in another case is ignored",
       Answer::stream({"event: Done\ndata: " + done + "\n"}),
       "error: stream ended before the run completed",
       {}},
      {"no data line",
       Answer::stream({"event: done\n"}),
       "error: stream ended before the data of event \"done\"",
       {}},
      {"data line without its line feed",
       Answer::stream({"event: done\ndata: " + done}),
       "error: stream ended before the data of event \"done\"",
       {}},
      {"undecodable done", Answer::stream({"event: done\ndata: {nope\n"}), "error: ", {}},
      {"done without the run's fields",
       Answer::stream({"event: done\ndata: {\"status\":\"ok\"}\n"}),
       "error: " + svc.url() + " answered /v1/skills/execute without generated_text",
       {}},
      {"a web page",
       [] {
         Answer page = Answer::text("<!doctype html>\n<html><body>Sign in</body></html>\n");
         page.contentType = "text/html";
         return page;
       }(),
       "error: " + svc.url() + " answered /v1/skills/execute with a web page (text/html): is " +
           svc.url() + " the service's API address?",
       {}},
      {"status 500 with message",
       Answer::json(R"({"message":"down","error":"e"})", 500),
       "error: API error (500): down",
       {}},
      {"status 502 plain",
       Answer::text("bad gateway", 502),
       "error: API error (502): bad gateway",
       {}},
      {"an answer without end",
       [] {
         Answer endless = Answer::stream({": " + std::string(64 << 10, 'x') + "\n"});
         endless.endless = true;
         return endless;
       }(),
       "error: service answer too large (over 16 MiB)",
       {}},
  };
  for (const auto& tc : cases) {
    home.remove(".quorvel/" + kHistoryFile);
    svc.on("POST", "/v1/skills/execute", tc.answer);
    auto c = client();
    std::string before = home.readQuorvel(kHistoryFile);
    std::vector<std::string> chunks;
    auto r = c->StreamRun(bg(), "explain the stream",
                          [&](std::string_view s) { chunks.emplace_back(s); });
    EXPECT_EQ(chunks, tc.chunks) << tc.name;
    if (tc.want.starts_with("error: ")) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_TRUE(("error: " + r.error().message()).starts_with(tc.want))
          << tc.name << ": " << r.error().message();
      EXPECT_EQ(home.readQuorvel(kHistoryFile), before) << tc.name << ": nothing saved";
      continue;
    }
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->GeneratedText, tc.want) << tc.name;
    auto saved = storedFile();
    EXPECT_EQ(saved["conversation"].back()["content"], tc.want) << tc.name;
  }
  auto req = svc.requestsTo("POST", "/v1/skills/execute").at(0);
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
}

TEST_F(Runs, StreamCutMidway) {
  Answer cut = Answer::stream({"event: message\ndata: partial\n", "event: done\n"});
  cut.breakOff = true;
  svc.on("POST", "/v1/skills/execute", cut);
  auto r = client()->StreamRun(bg(), "explain", nullptr);
  ASSERT_FALSE(r);
}

// ---- history and compaction ----

TEST(History, Entries) {
  std::string long3000(3000, 'z');
  auto ctx = cmd::mergeConversationContext(
      nullptr, {{"USER", " q "}, {"system", "s"}, {"assistant", "  "}, {"assistant", long3000}},
      "next", false);
  ASSERT_EQ(ctx["conversation_history"].size(), 2u);
  EXPECT_EQ(ctx["conversation_history"][0], json({{"role", "user"}, {"content", "q"}}));
  EXPECT_EQ(ctx["conversation_history"][1]["content"], std::string(2385, 'z') + "\n...[truncated]");
  EXPECT_TRUE(cmd::mergeConversationContext(nullptr, {{"tool", "x"}}, "x", false).is_object());
  EXPECT_TRUE(cmd::mergeConversationContext(nullptr, {{"tool", "x"}}, "x", false).empty());
  EXPECT_TRUE(cmd::mergeConversationContext(nullptr, {}, "x", false).is_null());
  auto followup = cmd::mergeConversationContext(nullptr, {{"assistant", "Olá"}}, " English ", true);
  EXPECT_FALSE(followup.contains("conversation_history"));
  EXPECT_EQ(followup["target_language"], "en");
  EXPECT_EQ(followup["last_assistant_answer"], "Olá");
}

TEST(History, CompactedTurns) {
  std::vector<cmd::ChatTurn> twenty;
  for (int i = 0; i < 20; ++i)
    twenty.push_back({i % 2 ? "assistant" : "user", std::to_string(i)});
  auto seven = cmd::compactConversationTurns(" sum ", twenty);
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven[0].Content, "Conversation summary for continuity:\nsum");
  EXPECT_EQ(seven[1].Content, "14");
  std::vector<cmd::ChatTurn> three = {{"assistant", "Conversation summary for continuity:\nold"},
                                      {"user", "a"},
                                      {"ASSISTANT", "b"},
                                      {"user", "c"}};
  auto four = cmd::compactConversationTurns("new", three);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[2].Role, "assistant");
  EXPECT_EQ(cmd::compactConversationTurns(" ", three).size(), 3u);
}

TEST(History, AutoCompactionThresholds) {
  struct Case {
    std::string model;
    int64_t window;
  };
  for (const auto& tc : std::vector<Case>{{"claude-3", 200000},
                                          {"auto", 128000},
                                          {"", 128000},
                                          {"gpt-4o-mini", 128000},
                                          {"gpt-4.1", 64000},
                                          {"Qwen2", 32000},
                                          {"other", 64000}})
    EXPECT_EQ(cmd::estimatedModelContextWindow(tc.model), tc.window) << tc.model;
  EXPECT_EQ(cmd::estimateStringTokens("  "), 0);
  EXPECT_EQ(cmd::estimateStringTokens(" abcde "), 2);
  // 38400 tokens is 30% of the auto window: about 153600 bytes in all.
  std::vector<cmd::ChatTurn> eight(8, {"user", "x"});
  std::string input(153600, 'i');
  EXPECT_TRUE(cmd::shouldAutoCompactConversation("auto", input, eight, nullptr));
  EXPECT_FALSE(cmd::shouldAutoCompactConversation("claude", input, eight, nullptr));
  EXPECT_TRUE(
      cmd::shouldAutoCompactConversation("claude", std::string(240000, 'i'), eight, nullptr));
}

TEST_F(Runs, ExplicitCompaction) {
  json turns = json::array();
  for (int i = 0; i < 20; ++i)
    turns.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  std::string file =
      json{{"conversation", turns}, {"last_openai_response_id", "r"}, {"metrics_session_id", "s1"}}
          .dump();
  store(file);
  auto c = client();
  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"generated_text":"  "})"));
  auto failed = c->CompactConversationState(bg(), "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "conversation compaction returned an empty summary");
  EXPECT_EQ(home.readQuorvel(kHistoryFile), file);

  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"generated_text":"## Goal\nship"})"));
  auto r = c->CompactConversationState(bg(), " keep names ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, "Goal\nship");
  EXPECT_EQ(r->first.Conversation.size(), 7u);
  auto body = runBodies().back();
  EXPECT_EQ(body["trigger"], "/explain");
  EXPECT_EQ(body["session_id"], "s1");
  EXPECT_FALSE(body.contains("previous_response_id"));
  EXPECT_TRUE(
      body["input"].get<std::string>().ends_with("Additional operator instruction: keep names"));
  EXPECT_EQ(body["context"]["conversation_instruction"],
            "Summarize this conversation for future continuity after compaction.");
  auto saved = storedFile();
  EXPECT_FALSE(saved.contains("last_openai_response_id"));
  EXPECT_EQ(saved["conversation"].size(), 7u);

  home.writeQuorvel(kHistoryFile, R"({"conversation":null})");
  auto none = c->CompactConversationState(bg(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no persisted conversation available to compact");
}

// A direct prompt that compacted the conversation saves the compacted turns, so the next
// prompts go on from them instead of compacting the same history again.
TEST_F(Runs, DirectPromptsKeepTheCompaction) {
  json turns = json::array();
  // Each turn counts with its first 2400 characters: 20 of them pass 30% of a 32,000-token
  // window, the 6 kept after the compaction do not.
  for (int i = 0; i < 20; ++i)
    turns.push_back({{"role", i % 2 ? "assistant" : "user"},
                     {"content", std::to_string(i) + std::string(3000, 'x')}});
  store(json{{"conversation", turns}, {"metrics_session_id", "s1"}}.dump());
  svc.on("POST", "/v1/skills/execute", Answer::json(kPlainAnswer));
  auto compactions = [this] {
    size_t n = 0;
    for (const auto& body : runBodies())
      n += body["input"].get<std::string>().starts_with("Compact the persisted conversation");
    return n;
  };
  auto c = client("qwen2");
  const size_t wantTurns[] = {9, 11, 13}; // summary, the last 6, then each prompt's two turns
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Run(bg(), "what next " + std::to_string(i)));
    const json saved = storedFile()["conversation"];
    EXPECT_EQ(saved.size(), wantTurns[i]) << "prompt " << i;
    EXPECT_TRUE(saved[0]["content"].get<std::string>().starts_with(
        "Conversation summary for continuity:\n"))
        << "prompt " << i;
    EXPECT_EQ(compactions(), 1u) << "prompt " << i;
  }
  EXPECT_EQ(runBodies().size(), 4u);
}

TEST_F(Runs, AutoCompactionNeedsEightTurns) {
  auto c = client();
  std::vector<cmd::ChatTurn> seven(7, {"user", std::string(100000, 'x')});
  auto r = c->AutoCompactConversationIfNeeded(bg(), seven, "q", nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(svc.requestCount(), 0u);
}

} // namespace
