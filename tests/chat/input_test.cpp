// The chat's handling of one submitted input, headless against the fake service: where each
// input goes, what is echoed, what is sent, and what comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_fixture.h"
#include "cmd/chat/run_lane.h"

namespace chattest {
namespace {

using KT = term::KeyType;
using testsupport::Answer;
namespace fs = std::filesystem;

// An answer of the streamed run and of the skill execution.
Answer done(const std::string& runResponse) {
  return Answer::stream(
      {"event: message\ndata: Hi\n\n", "event: done\ndata: " + runResponse + "\n\n"});
}

// What a posted message is, in one word (with the text of a command result).
std::string kindOf(const term::Msg& msg) {
  if (!msg.has_value())
    return "nothing";
  if (auto* r = std::any_cast<cmd::agentResultMsg>(&msg))
    return r->err ? "error: " + r->err->message() : "agent: " + r->text;
  if (auto* r = std::any_cast<cmd::commandResultMsg>(&msg))
    return "command: " + plain(r->output);
  if (std::any_cast<cmd::personaListMsg>(&msg))
    return "personas";
  if (auto* r = std::any_cast<cmd::compactConversationMsg>(&msg))
    return "compacted: " + r->output;
  if (std::any_cast<term::QuitMsg>(&msg))
    return "quit";
  if (std::any_cast<term::ForegroundMsg>(&msg))
    return "foreground";
  if (std::any_cast<term::BatchMsg>(&msg))
    return "batch";
  return "other";
}

std::string inputSent(const testsupport::RecordedRequest& r) {
  return nlohmann::json::parse(r.body).value("input", std::string("(none)"));
}

struct ChatInput : ChatFixture {
  void SetUp() override {
    ChatFixture::SetUp();
    answerRuns(R"({"generated_text":"Answered.","model":"m1","response_id":"r1","tokens_used":100,)"
               R"("estimated_tokens_without_quorvel":60,"tokens_saved_percentage":12.6})");
    svc.on("GET", "/v1/usage", Answer::json(R"({"organization_id":"o1","plan":"pro"})"));
    svc.on("GET", "/v1/agent-profiles",
           Answer::json(R"({"profiles":[{"slug":"dev","name":"Dev","is_default":true}]})"));
  }
  // Streamed runs get the answer as events, skill runs as one JSON body.
  void answerRuns(const std::string& runResponse) {
    svc.handle("POST", "/v1/skills/execute", [runResponse](const testsupport::RecordedRequest& r) {
      if (r.header("Accept") == "text/event-stream")
        return done(runResponse);
      return Answer::json(runResponse);
    });
  }
  // Registers a skill and a workflow as the service's catalogue would.
  void addCatalogue() {
    svc.on("GET", "/v1/skills",
           Answer::json(R"({"skills":[{"id":"s-1","name":"Review","trigger":"review"}]})"));
    svc.on("GET", "/v1/system-commands", Answer::json(R"({"commands":[]})"));
    svc.on("GET", "/v1/workflows",
           Answer::json(R"({"workflows":[{"name":"Ship","trigger":"ship"}]})"));
    for (term::Cmd& request : m->catalogueRequests())
      m->update(request());
  }
  // Submits the input as the user does, runs the command it returns and hands its message to
  // the chat; returns the message.
  term::Msg submit(const std::string& input) {
    term::Cmd c = m->handleInput(input);
    if (!c)
      return {};
    term::Msg msg = c();
    if (!std::any_cast<term::ForegroundMsg>(&msg) && !std::any_cast<term::QuitMsg>(&msg))
      send(msg);
    return msg;
  }
};

TEST_F(ChatInput, DispatchTable) {
  struct Case {
    std::string input;
    bool executing;   // while the command runs
    std::string hint; // the busy hint then ("" when not busy)
    cmd::approvalState state;
    std::string posted;  // kindOf the message ("nothing": no command)
    std::string request; // the service request it made ("" for none)
  };
  const Case cases[] = {
      {"what is this?", true, "fetching context and generating response", cmd::approvalNone,
       "agent: Answered.", "POST /v1/skills/execute"},
      // Lookup keeps case: capitals are a prompt.
      {"/USAGE", true, "fetching context and generating response", cmd::approvalNone,
       "agent: Answered.", "POST /v1/skills/execute"},
      // Not a built-in: a prompt.
      {"/model", true, "fetching context and generating response", cmd::approvalNone,
       "agent: Answered.", "POST /v1/skills/execute"},
      {"/usage", true, "running command /usage", cmd::approvalNone,
       "command: \n--- Current Plan Usage ---\nOrganization: o1\nPlan: pro\n"
       "--------------------------",
       "GET /v1/usage"},
      {"/models", false, "", cmd::approvalModel, "nothing", ""},
      {"/models   ", false, "", cmd::approvalModel, "nothing", ""},
      {"/models llama3", true, "running command /models", cmd::approvalNone,
       "command: Active model set to llama3", ""},
      {"/permissions", false, "", cmd::approvalPermissions, "nothing", ""},
      {"/permissions full", true, "running command /permissions", cmd::approvalNone,
       "command: Model permissions updated: full_access", ""},
      {"/personas", false, "", cmd::approvalNone, "personas", "GET /v1/agent-profiles"},
      {"/compact keep it short", true, "compacting persisted conversation", cmd::approvalNone,
       "command: Error compacting conversation: no persisted conversation available to compact",
       ""},
      {"/review main.go", true, "executing skill /review", cmd::approvalNone, "agent: Answered.",
       "POST /v1/skills/execute"},
      {"/ship", true, "running command /ship", cmd::approvalNone, "command: Command executed.", ""},
      {"/about", true, "running command /about", cmd::approvalNone, "command: Command executed.",
       ""},
      {"/auth", false, "", cmd::approvalNone, "foreground", ""},
      {"/exit", false, "", cmd::approvalNone, "quit", ""},
      {"/clear", false, "", cmd::approvalNone, "nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    SetUp();
    addCatalogue();
    client->clearConversationState();
    svc.clearRequests();
    term::Cmd cmdToRun = m->handleInput(c.input);
    EXPECT_EQ(m->executing, c.executing);
    EXPECT_EQ(m->execHint, c.hint);
    EXPECT_EQ(m->state, c.state);
    term::Msg msg = cmdToRun ? cmdToRun() : term::Msg{};
    EXPECT_EQ(kindOf(msg), c.posted);
    std::vector<std::string> made;
    for (auto& r : svc.requests())
      made.push_back(r.method + " " + r.path);
    if (c.request.empty())
      EXPECT_TRUE(made.empty()) << base::join(made, ", ");
    else
      EXPECT_NE(std::ranges::find(made, c.request), made.end()) << base::join(made, ", ");
  }
}

TEST_F(ChatInput, EchoShowsLongOrMultiLineInputUnderALabel) {
  struct Case {
    std::string input;
    std::string echoed;
  };
  const Case cases[] = {
      {std::string(200, 'a'), "❯ " + std::string(200, 'a')},
      {std::string(201, 'a'), "❯ [Pasted Text: 1 lines]\n\n" + std::string(201, 'a')},
      {"first\nsecond\nthird", "❯ [Pasted Text: 3 lines]\n\nfirst\nsecond\nthird"},
      {"/usage", "❯ /usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    m->content.clear();
    (void)m->handleInput(c.input);
    m->executing = false;
    EXPECT_EQ(plain(m->content), "\n" + c.echoed);
  }
  // The label is grey, the mark bold blue.
  (void)m->handleInput(std::string(201, 'b'));
  EXPECT_NE(m->content.find("\x1b[1;38;5;4m❯ "), std::string::npos) << m->content;
  EXPECT_NE(m->content.find("\x1b[38;5;242m[Pasted Text: 1 lines]"), std::string::npos)
      << m->content;
}

TEST_F(ChatInput, ModelDialogPreselectsTheConfiguredModel) {
  struct Case {
    std::string configured;
    int choice;
  };
  const Case cases[] = {{"", 0}, {"auto", 0}, {" GPT-4o ", 2}, {"llama3", 5}, {"other", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    m->state = cmd::approvalNone;
    m->config.Model = c.configured;
    EXPECT_FALSE(m->handleInput("/models"));
    EXPECT_EQ(m->state, cmd::approvalModel);
    EXPECT_EQ(m->modelOptions,
              (std::vector<std::string>{"auto", "gpt-4o-mini", "gpt-4o", "claude-3-haiku-20240307",
                                        "claude-3-5-sonnet-20240620", "llama3"}));
    EXPECT_EQ(m->modelChoice, c.choice);
  }
  m->state = cmd::approvalNone;
  m->config.Permissions = "Full_Access";
  EXPECT_FALSE(m->handleInput("/permissions"));
  EXPECT_EQ(m->permissionsChoice, 1);
}

TEST_F(ChatInput, TheMetricsCommentFollowsFromTheSecondPrompt) {
  addCatalogue();
  submit("first question");
  term::Cmd second = m->handleInput("second question");
  // The chat's own turn and the transcript hold the input as typed.
  EXPECT_EQ(m->conversation.back(), (cmd::ChatTurn{"user", "second question"}));
  send(second());
  // A skill's user turn is the slash word.
  term::Cmd skillRun = m->handleInput("/review");
  EXPECT_EQ(m->conversation.back(), (cmd::ChatTurn{"user", "/review"}));
  send(skillRun());
  EXPECT_EQ(plain(m->content).find("QUORVEL_METRICS"), std::string::npos);
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 3u);
  const std::string comment = "\n\n<!-- QUORVEL_METRICS: response_id=r1 tokens_used=100 "
                              "tokens_saved=0 efficiency=13% model=m1 -->";
  EXPECT_EQ(inputSent(reqs[0]).find("QUORVEL_METRICS"), std::string::npos) << inputSent(reqs[0]);
  EXPECT_NE(inputSent(reqs[1]).find("second question" + comment), std::string::npos)
      << inputSent(reqs[1]);
  // A skill without argument sends no input but the comment (trimmed by the client).
  auto skill = nlohmann::json::parse(reqs[2].body);
  EXPECT_EQ(skill.value("trigger", ""), "/review");
  EXPECT_EQ(skill.value("skill_id", ""), "s-1");
  EXPECT_EQ(skill.value("input", ""), base::trimSpace(comment));
}

// A prompt typed without a key gets the line in the transcript instead of a request.
TEST_F(ChatInput, APromptWithoutAKeyIsAnsweredWithoutARequest) {
  cmd::Config keyless = config();
  keyless.APIKey.clear();
  client = cmd::NewClient(keyless);
  m = std::make_unique<cmd::model>(client, registry, true, keyless, workspace.path());
  m->update(term::WindowSizeMsg{80, 40});
  term::Cmd c = m->handleInput("explain how sync works");
  EXPECT_FALSE(c);
  EXPECT_FALSE(m->executing);
  const std::string text = plain(m->content);
  EXPECT_NE(text.find("❯ explain how sync works"), std::string::npos) << text;
  EXPECT_NE(text.find("Error: not authenticated — run 'quorvel auth login' first"),
            std::string::npos)
      << text;
  EXPECT_TRUE(m->conversation.empty());
  EXPECT_EQ(svc.requestCount(), 0u);
}

// A prompt or a slash command's arguments holding a known key (the saved one, also beside an
// environment key), or a lone key-shaped word, is answered without a request and stays out of
// the conversation; a look-alike (a commit hash) still goes.
TEST_F(ChatInput, APromptHoldingAKeyIsNotSent) {
  addCatalogue();
  cmd::Config keyed = config();
  keyed.APIKey = "qv_live_51c0e9d2a7b34f8e6d1a";
  keyed.SavedAPIKey = "qv_live_8f3a9c2e7b1d4f60a5e2";
  client = cmd::NewClient(keyed);
  m = std::make_unique<cmd::model>(client, registry, true, keyed, workspace.path());
  m->update(term::WindowSizeMsg{80, 40});
  svc.clearRequests();
  struct Case {
    std::string input;
    std::string refusal;
  };
  const std::string saved = "Error: this prompt holds your saved key, so it was not sent.";
  const std::string envKey = "Error: this prompt holds your key (QUORVEL_API_KEY), so it was not";
  const std::string shaped = "Error: a word of this prompt is shaped like a key, so it was not";
  const Case cases[] = {
      {"why does qv_live_8f3a9c2e7b1d4f60a5e2 fail here", saved},
      {"ab12cd34ef56gh78ij90kl", shaped},
      {"/search qv_live_8f3a9c2e7b1d4f60a5e2", saved},
      {"/review qv_live_51c0e9d2a7b34f8e6d1a", envKey},
      {"/review aB3xK9mQ2pL7vN4rT8wZ", shaped},
      {"/compact keep qv_live_8f3a9c2e7b1d4f60a5e2 out of it", saved},
  };
  for (const Case& c : cases) {
    m->content.clear();
    term::Cmd cmd = m->handleInput(c.input);
    EXPECT_FALSE(cmd) << c.input;
    EXPECT_FALSE(m->executing) << c.input;
    const std::string text = plain(m->content);
    EXPECT_NE(text.find(c.refusal), std::string::npos) << c.input << "\n" << text;
  }
  EXPECT_TRUE(m->conversation.empty());
  EXPECT_EQ(svc.requestCount(), 0u);

  term::Cmd run = m->handleInput("/review a94a8fe5ccb19ba61c4c0873d391e987982fbbd3");
  ASSERT_TRUE(run);
  send(run());
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(inputSent(reqs[0]), "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3");
}

TEST_F(ChatInput, EachStreamedAnswerIsStoredOnce) {
  // No response identifier, so every run sends the conversation as history.
  int n = 0;
  svc.handle("POST", "/v1/skills/execute", [&n](const testsupport::RecordedRequest&) {
    return done(R"({"generated_text":"Answer )" + std::to_string(++n) + R"(."})");
  });
  submit("first question");
  submit("second question");
  std::vector<std::string> roles, answers;
  for (const cmd::ChatTurn& t : client->loadConversationState().Conversation) {
    roles.push_back(t.Role);
    if (t.Role == "assistant")
      answers.push_back(t.Content);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"Answer 1.", "Answer 2."}));

  submit("third question");
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> sent;
  const nlohmann::json third = nlohmann::json::parse(reqs[2].body);
  for (const auto& h : third["context"]["conversation_history"])
    if (h["role"] == "assistant")
      sent.push_back(h["content"]);
  EXPECT_EQ(sent, answers);
}

// Esc gives up the run being waited for: a new input need not wait for its answer, and that
// answer, however late, never replaces the newer run's response identifier.
TEST_F(ChatInput, AnInterruptedRunsLateAnswerLeavesTheResponseChainAlone) {
  std::atomic<int> runs{0};
  svc.handle("POST", "/v1/skills/execute", [&runs](const testsupport::RecordedRequest&) {
    const int n = ++runs;
    if (n == 1) // held until the newer run's request is in
      for (int i = 0; i < 400 && runs < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done(R"({"generated_text":"Answer )" + std::to_string(n) + R"(.","response_id":"r)" +
                std::to_string(n) + R"("})");
  });
  term::Cmd first = m->handleInput("first question");
  ASSERT_TRUE(first);
  term::Msg late;
  std::thread waiting([&] { late = first(); });
  for (int i = 0; i < 400 && runs < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(runs, 1);
  send(key(KT::Esc));
  EXPECT_FALSE(m->executing);

  term::Cmd second = m->handleInput("second question");
  ASSERT_TRUE(second);
  term::Msg answered = second();
  waiting.join();
  send(answered);
  send(late);
  EXPECT_EQ(m->openAIResponseID, "r2");
  EXPECT_FALSE(m->executing);
  EXPECT_EQ(plain(m->content).find("Answer 1."), std::string::npos) << plain(m->content);

  submit("third question");
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body).value("previous_response_id", ""), "r2")
      << reqs[2].body;
  for (size_t i = 1; i < reqs.size(); ++i)
    EXPECT_EQ(reqs[i].body.find("\"r1\""), std::string::npos) << reqs[i].body;
}

TEST_F(ChatInput, AResetPhraseStartsTheConversationOver) {
  m->conversation = {{"user", "old"}, {"assistant", "old answer"}};
  m->openAIResponseID = "r0";
  client->setLastOpenAIResponseID("r0");
  client->saveConversationState(m->conversation, "r0", "");
  term::Cmd run = m->handleInput("ok, reset conversation and list files");
  EXPECT_EQ(m->conversation,
            (std::vector<cmd::ChatTurn>{{"user", "ok, reset conversation and list files"}}));
  EXPECT_EQ(m->openAIResponseID, "");
  EXPECT_EQ(client->lastOpenAIResponseID(), "");
  EXPECT_TRUE(client->loadConversationState().Conversation.empty());
  ASSERT_TRUE(run);
  send(run());
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(inputSent(reqs[0]).find("ok, reset conversation and list files"), std::string::npos);
}

TEST_F(ChatInput, ClearLeavesNothingAndNewLeavesTheNote) {
  submit("hello");
  ASSERT_FALSE(client->loadConversationState().Conversation.empty());
  std::string session = client->metricsSessionID();

  EXPECT_EQ(kindOf(submit("/clear")), "nothing");
  EXPECT_EQ(m->content, "");
  EXPECT_TRUE(m->conversation.empty());
  EXPECT_EQ(m->openAIResponseID, "");
  EXPECT_TRUE(client->loadConversationState().Conversation.empty());
  EXPECT_NE(client->metricsSessionID(), session);

  submit("hello again");
  EXPECT_EQ(kindOf(submit("/new")), "command: Started a new conversation session. Chat cleared.");
  EXPECT_EQ(plainTrimmed(m->content), "\n Started a new conversation session. Chat cleared.");
  EXPECT_TRUE(m->conversation.empty());
  EXPECT_TRUE(client->loadConversationState().Conversation.empty());
}

TEST_F(ChatInput, EveryInputDropsTheEarlierTasksSandbox) {
  auto dir = m->sandbox.ensureTaskSandbox();
  ASSERT_TRUE(dir) << dir.error().message();
  std::ofstream(fs::path(*dir) / "a.txt") << "never promoted\n";
  m->runtimeStep = 3;
  term::Cmd c = m->handleInput("/usage");
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_TRUE(m->sandbox.taskSandboxDir.empty());
  EXPECT_EQ(m->runtimeStep, 0);
  EXPECT_EQ(workspace.read("a.txt"), "one\n");
}

// A promotion that left a path unwritten keeps the sandbox: the next input goes on in it, so the
// end of that task writes the path once it can be written.
TEST_F(ChatInput, ASandboxWhosePromotionLeftAPathUnwrittenIsKept) {
  auto dir = m->sandbox.ensureTaskSandbox();
  ASSERT_TRUE(dir) << dir.error().message();
  // Its temporary twin beside it would be longer than a file name may be.
  const fs::path unwritable = fs::path(*dir) / std::string(245, 'n');
  std::ofstream(fs::path(*dir) / "a.txt") << "promoted\n";
  std::ofstream(unwritable) << "not yet\n";
  m->sandbox.taskSandboxDirty = true;
  auto first = m->sandbox.promoteTaskSandbox(base::Context::background());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->failed);
  EXPECT_EQ(workspace.read("a.txt"), "promoted\n");

  m->handleInput("/usage");
  EXPECT_EQ(m->sandbox.taskSandboxDir, *dir);
  fs::remove(unwritable);
  auto again = m->sandbox.promoteTaskSandbox(base::Context::background());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->failed);
  EXPECT_TRUE(m->sandbox.taskSandboxDir.empty());
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(ChatInput, RunResultsOfEditsAndActions) {
  struct Case {
    std::string answer;
    std::string posted;
    size_t actions;
    size_t edits;
  };
  const std::string edit = R"("code_edits":[{"path":"a.txt","action":"update","content":"x\n"}])";
  const std::string action = R"("proposed_actions":[{"type":"shell","command":"ls"}])";
  const Case cases[] = {
      {R"({"generated_text":"t","intent":"explain",)" + edit + "}",
       "error: resposta com code_edits recebida para intent não executável: explain", 0, 0},
      {R"({"generated_text":"t","intent":"implement",)" + action + "," + edit + "}", "agent: t", 0,
       1},
      {R"({"generated_text":"t","intent":"explain",)" + action + "}", "agent: t", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answerRuns(c.answer);
    term::Msg msg = m->handleInput("change a.txt")();
    m->executing = false;
    EXPECT_EQ(kindOf(msg), c.posted);
    auto* r = std::any_cast<cmd::agentResultMsg>(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actions.size(), c.actions);
    EXPECT_EQ(r->edits.size(), c.edits);
  }
  svc.on("POST", "/v1/skills/execute", Answer::json(R"({"error":"down"})", 503));
  term::Msg failed = m->handleInput("again")();
  EXPECT_EQ(kindOf(failed), "error: API error (503): down");
}

TEST_F(ChatInput, APersonaListFailureIsAnAgentError) {
  svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"error":"nope"})", 500));
  term::Msg msg = m->handleInput("/personas")();
  auto* r = std::any_cast<cmd::agentResultMsg>(&msg);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->err);
  EXPECT_FALSE(m->executing);
}

TEST_F(ChatInput, CompactionReplacesTheConversation) {
  client->saveConversationState({{"user", "a"}, {"assistant", "b"}, {"user", "c"}}, "r", "");
  answerRuns(R"({"generated_text":"the summary","model":"m"})");
  term::Msg msg = submit("/compact");
  auto* r = std::any_cast<cmd::compactConversationMsg>(&msg);
  ASSERT_TRUE(r) << kindOf(msg);
  EXPECT_EQ(r->output, "Conversation compacted. Persisted summary plus " +
                           std::to_string(r->conversation.size() - 1) + " recent turns.");
  EXPECT_EQ(m->conversation, r->conversation);
  EXPECT_FALSE(m->executing);
}

// After the user stops waiting for a run, the next input's run waits for the old one.
TEST_F(ChatInput, OneRequestAtATimeUsesTheRunClient) {
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<std::string> order;
  svc.handle("POST", "/v1/skills/execute", [&](const testsupport::RecordedRequest& req) {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(mu);
      // The composed input may wrap the prompt with local evidence of the test's working
      // folder: "Question: <prompt>\n\nLocal repository evidence: ...".
      std::string input = inputSent(req);
      if (size_t q = input.find("Question: "); q != std::string::npos)
        input = input.substr(q + 10, input.find('\n', q) - q - 10);
      order.push_back(input);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(order.size() == 1 ? 300 : 10));
    --inFlight;
    return done(R"({"generated_text":"ok","response_id":"r"})");
  });
  term::Cmd first = m->handleInput("first");
  send(key(KT::Esc)); // gives the run up before it has sent anything
  ASSERT_FALSE(m->executing);
  term::Cmd second = m->handleInput("second");
  term::Cmd clear = m->handleInput("/clear"); // resets in its turn, after both runs
  ASSERT_TRUE(clear) << "the reset waits for the client";
  // Started last first: the turns follow the order of the inputs, not of the threads.
  std::thread c([&] { clear(); });
  std::thread b([&] { second(); });
  std::thread a([&] { first(); });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"second"}));
  EXPECT_TRUE(client->loadConversationState().Conversation.empty()) << "the reset came last";
}

TEST(ChatRunLane, ADroppedCommandGivesItsTurnUp) {
  cmd::runLane lane;
  EXPECT_TRUE(lane.idle());
  std::vector<int> ran;
  {
    term::Cmd dropped = lane.command([&] {
      ran.push_back(1);
      return term::Msg{};
    });
  }
  term::Cmd next = lane.command([&] {
    ran.push_back(2);
    return term::Msg{};
  });
  EXPECT_FALSE(lane.idle());
  next();
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_TRUE(lane.idle());
}

} // namespace
} // namespace chattest

namespace chattest {
namespace {

// A CI log of about `bytes` bytes, `lines` lines of it, each ending in a line break but the last.
std::string ciLog(size_t bytes) {
  std::string out;
  for (int i = 1; out.size() < bytes; ++i)
    out += "[build " + std::to_string(i) + "] tests/test_api.py::test_case_" + std::to_string(i) +
           " PASSED\n";
  out.resize(bytes);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// An input longer than a request holds, typed or pasted: the request holds its first 23,985
// code points and the marker; the echo shows that part and how many lines did not go; the line
// under it gives the figures as the request holds them. A paste says beforehand how much will
// be sent. Within the budget nothing is said.
TEST_F(ChatInput, ACutInputSaysHowMuchOfItWasSent) {
  struct Size {
    std::string name;
    std::string text;
  };
  const Size sizes[] = {{"23,999", std::string(23999, 'a')},
                        {"24,001", std::string(24001, 'a')},
                        {"64 KB", ciLog(64 << 10)},
                        {"648 KB", ciLog(648 << 10)},
                        {"1.5 MB", ciLog(3 << 19)}};
  // A working folder that gives the request no files of its own to put around the input.
  testsupport::TempDir empty{"quorvel-chat-cut-"};
  testsupport::ScopedCwd cwd(empty.path());
  for (const Size& size : sizes) {
    for (bool pasted : {false, true}) {
      SCOPED_TRACE(size.name + (pasted ? " pasted" : " typed"));
      SetUp();
      svc.clearRequests();
      if (pasted) {
        term::Key k{KT::Runes, size.text};
        k.paste = true;
        send(term::KeyMsg{k});
      } else {
        m->textInput.setValue(size.text);
      }
      // What the input holds (the input area keeps at most its limit).
      const std::string held = m->textInput.value();
      ASSERT_EQ(base::runeCount(held), std::min(size.text.size(), cmd::kChatInputLimit));
      const bool cut = held.size() > cmd::kMaxRunInputRunes;
      const std::string warned = "! Only the first 23,985 characters of the input will be sent:";
      EXPECT_EQ(base::contains(plain(m->content), warned), pasted && cut) << plain(m->content);
      term::Cmd run = send(key(KT::Enter));
      ASSERT_TRUE(run);
      send(run());
      auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
      ASSERT_EQ(reqs.size(), 1u);
      const std::string input = inputSent(reqs[0]);
      const std::string text = plain(m->content);
      const std::string line = "! Sent the first 23,985 of " +
                               cmd::groupThousands(base::runeCount(held)) +
                               " characters: the rest did not reach the agent";
      if (!cut) {
        EXPECT_EQ(input, held);
        EXPECT_FALSE(base::contains(text, "! Sent the first")) << text;
        continue;
      }
      EXPECT_EQ(input, held.substr(0, 23985) + "\n...[truncated]");
      // The line right under the echo, the answer after it.
      const size_t notSent = static_cast<size_t>(std::ranges::count(held.substr(23985), '\n'));
      const std::string echoEnd =
          notSent == 0 ? "[the rest of this line was not sent]"
                       : "[" + std::to_string(notSent) + " more lines were not sent]";
      EXPECT_NE(text.find(held.substr(23900, 85) + "\n" + echoEnd + "\n" + line + "\n"),
                std::string::npos)
          << text.substr(text.size() > 400 ? text.size() - 400 : 0);
      if (notSent > 0) { // the log's last line, past the cut, is not echoed
        EXPECT_FALSE(base::contains(text, held.substr(held.rfind('\n') + 1))) << held.size();
      }
      EXPECT_LT(text.find(line), text.find("Answered."));
    }
  }
}

// When the request puts words of its own before the input (the repository's evidence for an
// explanation), the echo is drawn again to show the part of the input that went, and the line
// gives the request's own figures.
TEST_F(ChatInput, TheEchoOfACutInputShowsWhatTheRequestHeld) {
  testsupport::TempDir repo{"quorvel-chat-cut-"};
  repo.write("docs/api.md", "# API tests\nThe build runs tests/test_api.py, test_case_1 first.\n");
  testsupport::ScopedCwd cwd(repo.path());
  svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"explain"})"));
  const std::string held = "explain this: " + ciLog(64 << 10);
  m->textInput.setValue(held);
  term::Cmd run = send(key(KT::Enter));
  ASSERT_TRUE(run);
  send(run());
  auto reqs = svc.requestsTo("POST", "/v1/skills/execute");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string input = inputSent(reqs[0]);
  const size_t at = input.find(held.substr(0, 200));
  ASSERT_NE(at, std::string::npos);
  ASSERT_GT(at, 0u) << "the request holds the input as it is";
  EXPECT_EQ(input.substr(at), held.substr(0, 23985 - at) + "\n...[truncated]");
  const std::string text = plain(m->content);
  const size_t notSent = static_cast<size_t>(std::ranges::count(held.substr(23985 - at), '\n'));
  EXPECT_NE(text.find(held.substr(23985 - at - 60, 60) + "\n[" + std::to_string(notSent) +
                      " more lines were not sent]\n! Sent the first 23,985 of "),
            std::string::npos)
      << text.substr(text.size() > 600 ? text.size() - 600 : 0);
}

} // namespace
} // namespace chattest
