// The chat's update loop: keys, suggestions, history, window sizes, dialogs' Esc, and the
// handling of run results (counters, conversation, dialogs, auto-approval, end of task).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "chat_fixture.h"
#include "cmd/runner/runner.h"
#include "cmd/runtime/runtime.h"
#include "platform/process.h"

namespace {

using namespace chattest;
using testsupport::Answer;
using KT = term::KeyType;

// Builds the metrics of one run as a shared, read-only RunResponse for an agentResultMsg. The
// model defaults to "m1" and the response id is empty. For example, response(100, 160, 37.5, 250)
// is a run that used 100 tokens against an estimate of 160 without the product, so 60 were saved.
std::shared_ptr<const cmd::RunResponse> response(int64_t used, int64_t without, double pct,
                                                 int64_t latency, std::string model = "m1",
                                                 std::string responseID = "") {
  auto r = std::make_shared<cmd::RunResponse>();
  r->TokensUsed = used;
  r->EstimatedTokensWithoutQuorvel = without;
  r->TokensSavedPercentage = pct;
  r->LatencyMS = latency;
  r->Model = std::move(model);
  r->ResponseID = std::move(responseID);
  return r;
}

// Only the output is set, so a test can fill in fields such as model or permissions afterwards and
// check what the chat takes from them.
cmd::commandResultMsg commandResult(std::string output) {
  cmd::commandResultMsg msg;
  msg.output = std::move(output);
  return msg;
}

// An action with only its type and command set; the chat's auto-run and dialog choices in these
// tests depend on those two fields.
cmd::Action makeAction(std::string type, std::string command) {
  cmd::Action a;
  a.Type = std::move(type);
  a.Command = std::move(command);
  return a;
}

using ChatModel = ChatFixture;

// "/mo" matches one command. Tab fills it in with a trailing blank and closes the list, so
// selectedIndex goes back to -1.
TEST_F(ChatModel, SlashSuggestionCompletesWithTabAndThenSubmits) {
  type("/mo");
  ASSERT_EQ(m->suggestions.size(), 1u);
  EXPECT_EQ(m->suggestions[0].Name, "/models");
  EXPECT_EQ(m->selectedIndex, 0);

  send(key(KT::Tab));
  EXPECT_EQ(m->textInput.value(), "/models ");
  EXPECT_TRUE(m->suggestions.empty());
  EXPECT_EQ(m->selectedIndex, -1);

  // The history entry is "/models" without the blank Tab added, so submitted input is stored
  // trimmed.
  send(key(KT::Enter));
  EXPECT_EQ(m->state, cmd::approvalModel) << "the input is handed on";
  EXPECT_EQ(m->history, std::vector<std::string>{"/models"});
  EXPECT_EQ(m->textInput.value(), "");
}

// Down moves the highlight from 0 to 1 of the two matches for "/me".
TEST_F(ChatModel, EnterOnAHighlightedSuggestionCompletesWithoutSubmitting) {
  type("/me");
  ASSERT_EQ(m->suggestions.size(), 2u);
  send(key(KT::Down));
  EXPECT_EQ(m->selectedIndex, 1);
  // The falsy command shows that nothing was started: Enter on a highlighted match only completes
  // it.
  EXPECT_FALSE(send(key(KT::Enter)));
  EXPECT_EQ(m->textInput.value(), "/metrics ");
  EXPECT_TRUE(m->history.empty());
  EXPECT_FALSE(m->executing);
}

// Up from 0 wraps to the last index, 2 of 3; Down from 2 wraps to 0; two more Ups go 0 → 2 → 1.
TEST_F(ChatModel, SuggestionHighlightWrapsAndStaysInsideAShorterList) {
  type("/m");
  ASSERT_EQ(m->suggestions.size(), 3u);
  send(key(KT::Up));
  EXPECT_EQ(m->selectedIndex, 2);
  send(key(KT::Down));
  EXPECT_EQ(m->selectedIndex, 0);
  send(key(KT::Up));
  send(key(KT::Up));
  EXPECT_EQ(m->selectedIndex, 1);
  // The highlight was 1, which is past the end of a one-entry list, so it is pulled back to 0.
  type("o"); // "/mo": one entry left
  EXPECT_EQ(m->selectedIndex, 0);
  type(" x"); // a blank ends the suggestions
  EXPECT_TRUE(m->suggestions.empty());
  EXPECT_EQ(m->selectedIndex, -1);
}

// Two identical submissions leave one history entry, and pushInputHistory trims blanks before
// storing.
TEST_F(ChatModel, HistoryStoresRepeatsOnceAndRestoresTheDraft) {
  for (int i = 0; i < 2; ++i) {
    type("hello");
    send(key(KT::Enter));
    // Enter starts a run, so executing is cleared here to let the second Enter submit the same way
    // as the first.
    m->executing = false;
  }
  EXPECT_EQ(m->history, std::vector<std::string>{"hello"});
  m->pushInputHistory("  second ");
  EXPECT_EQ(m->history.back(), "second");

  // The text typed before browsing is kept and comes back after Shift+Down walks past the newest
  // entry, leaving historyIndex at -1, which means not browsing.
  type("draft");
  send(key(KT::ShiftUp));
  EXPECT_EQ(m->textInput.value(), "second");
  send(key(KT::ShiftUp));
  EXPECT_EQ(m->textInput.value(), "hello");
  send(key(KT::ShiftUp)); // stays on the oldest
  EXPECT_EQ(m->textInput.value(), "hello");
  send(key(KT::ShiftDown));
  EXPECT_EQ(m->textInput.value(), "second");
  send(key(KT::ShiftDown));
  EXPECT_EQ(m->textInput.value(), "draft");
  EXPECT_EQ(m->historyIndex, -1);
}

// While a run is busy or the action dialog is open, Ctrl+C returns no command and does not quit.
// Esc first writes its note and drops pending actions; after that, Ctrl+C returns the quit command
// and the view is empty.
TEST_F(ChatModel, CtrlCIsIgnoredWhileBusyOrApprovingAndQuitsAfterEsc) {
  struct Case {
    const char* name;
    std::function<void(cmd::model&)> setup;
    const char* escNote;
  };
  const Case cases[] = {
      {"executing", [](cmd::model& x) { x.executing = true; }, "! Interrupted by user"},
      {"action dialog",
       [](cmd::model& x) {
         x.state = cmd::approvalAction;
         x.pendingActions = {makeAction("shell", "ls")};
       },
       "! Approval cancelled"},
  };
  for (const Case& c : cases) {
    // The fixture is rebuilt for each case, because the previous case ended with a quitting model.
    SetUp();
    c.setup(*m);
    EXPECT_FALSE(send(ctrl('c'))) << c.name;
    EXPECT_FALSE(m->quitting) << c.name;
    send(key(KT::Esc));
    EXPECT_NE(plain(m->content).find(c.escNote), std::string::npos) << c.name;
    EXPECT_TRUE(m->pendingActions.empty()) << c.name;
    EXPECT_TRUE(send(ctrl('c'))) << c.name;
    EXPECT_TRUE(m->quitting) << c.name;
    EXPECT_EQ(m->view(), "") << c.name;
  }
}

// Every dialog field is filled before each Esc, so a case's predicate proves that Esc resets the
// fields of that dialog. The state returns to approvalNone and the transcript ends with the
// dialog's own note on a new line.
TEST_F(ChatModel, EscClosesEachDialogWithItsNote) {
  struct Case {
    cmd::approvalState state;
    const char* note;
    std::function<bool(const cmd::model&)> cleared;
  };
  const Case cases[] = {
      {cmd::approvalEdit, "! Code edit review cancelled",
       [](const cmd::model& x) { return x.pendingEdits.empty() && x.pendingEditIntent.empty(); }},
      {cmd::approvalModel, "! Model selection cancelled",
       [](const cmd::model& x) { return x.modelOptions.empty() && x.modelChoice == 0; }},
      {cmd::approvalPermissions, "! Permissions update cancelled",
       [](const cmd::model& x) { return x.permissionsChoice == 0; }},
      {cmd::approvalPersona, "! Persona selection cancelled",
       [](const cmd::model& x) { return x.personaOptions.empty() && x.personaChoice == 0; }},
      {cmd::approvalFollowup, "! Follow-up actions skipped",
       [](const cmd::model& x) { return x.pendingActions.empty(); }},
  };
  for (const Case& c : cases) {
    // The loop does not call SetUp, so every field is refilled here to undo what the previous
    // case's Esc cleared.
    m->state = c.state;
    m->pendingEdits = {cmd::CodeEdit{"a.go", "update", "x"}};
    m->pendingEditIntent = "fix";
    m->modelOptions = {"auto", "llama3"};
    m->modelChoice = 1;
    m->permissionsChoice = 1;
    m->personaOptions = {cmd::AgentProfile{}, cmd::AgentProfile{}};
    m->personaChoice = 1;
    m->pendingActions = {makeAction("scm_proposal", "create_issue")};
    EXPECT_FALSE(send(key(KT::Esc)));
    EXPECT_EQ(m->state, cmd::approvalNone) << c.note;
    EXPECT_TRUE(c.cleared(*m)) << c.note;
    EXPECT_TRUE(plain(m->content).ends_with(std::string("\n") + c.note)) << c.note;
  }
}

// The action dialog has three choices, indexes 0 to 2. Up from 0 wraps to 2, Tab from 2 wraps to
// 0, and Down goes to 1.
TEST_F(ChatModel, ApprovalKeysMoveAndWrap) {
  m->state = cmd::approvalAction;
  m->pendingActions = {makeAction("shell", "ls")};
  send(key(KT::Up));
  EXPECT_EQ(m->approvalChoice, 2);
  send(key(KT::Tab));
  EXPECT_EQ(m->approvalChoice, 0);
  send(key(KT::Down));
  EXPECT_EQ(m->approvalChoice, 1);
  // A letter is not a choice and leaves the highlight where it is.
  send(typed("x"));
  EXPECT_EQ(m->approvalChoice, 1);
  send(typed("3")); // chosen and confirmed at once
  EXPECT_EQ(m->approvalChoice, 2);
}

// In these cases 40 rows leave 24 for the transcript, while 18 and 10 both give 3. The viewport
// width always follows the window width.
TEST_F(ChatModel, WindowSizeSetsTranscriptAndInputSizes) {
  struct Case {
    int h, rows;
  };
  for (Case c : {Case{18, 3}, Case{40, 24}, Case{10, 3}}) {
    send(term::WindowSizeMsg{100, c.h});
    EXPECT_EQ(m->viewport.height(), c.rows) << c.h;
    EXPECT_EQ(m->viewport.width(), 100);
  }
  EXPECT_EQ(m->width, 100);
}

// The viewport starts with only the welcome line, and the first appended text takes its place
// instead of following it.
TEST_F(ChatModel, FirstAppendReplacesTheWelcomeLine) {
  EXPECT_EQ(base::trimSpace(m->viewport.view()), cmd::kWelcomeLine);
  m->appendContent("\nfirst");
  EXPECT_EQ(plain(m->viewport.view()).find("Welcome"), std::string::npos);
  EXPECT_NE(m->viewport.view().find("first"), std::string::npos);
}

// Totals add up over results: tokens 100+50=150 and latency 250+10=260. Savings are 160-100=60 for
// the first result, and the second's 20-50 is negative, so it adds nothing. 37.5% is shown as 38%.
// The response id " resp-1 " is trimmed and kept when the next result has none, and it is also
// handed to the client.
TEST_F(ChatModel, ResultCountsTokensAndShowsMetrics) {
  m->executing = true;
  cmd::agentResultMsg r;
  r.text = "  Hello there  ";
  r.metrics = response(100, 160, 37.5, 250, "gpt-x", " resp-1 ");
  send(r);
  cmd::agentResultMsg again;
  // This result has no text, so it adds only its metrics line and no conversation turn.
  again.metrics = response(50, 20, 0, 10, "");
  send(again);

  EXPECT_FALSE(m->executing);
  EXPECT_EQ(m->totalTokensUsed, 150);
  EXPECT_EQ(m->totalTokensSaved, 60) << "a negative saving adds nothing";
  EXPECT_EQ(m->totalLatencyMS, 260);
  EXPECT_EQ(m->lastModel, "") << "the last result's model, even when empty";
  EXPECT_EQ(m->openAIResponseID, "resp-1");
  EXPECT_EQ(client->lastOpenAIResponseID(), "resp-1");
  std::string text = plainTrimmed(m->content);
  EXPECT_NE(text.find("Hello there"), std::string::npos) << text;
  EXPECT_NE(text.find("\n---\nTokens: 100 (↓ 60, 38%) • Latency: 250ms"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Tokens: 50 (↓ 0, 0%) • Latency: 10ms"), std::string::npos) << text;
  ASSERT_EQ(m->conversation.size(), 1u);
  EXPECT_EQ(m->conversation[0], (cmd::ChatTurn{"assistant", "Hello there"}));
}

// Text that is only structured JSON is left out of the transcript when the result carries actions.
// The metrics line is still shown, the actions open the dialog, and the result's conversation
// replaces the chat's and is saved through the client.
TEST_F(ChatModel, BareJSONWithActionsIsHiddenButTheConversationIsSaved) {
  cmd::agentResultMsg r;
  r.text = R"({"actions":[]})";
  r.actions = {makeAction("shell", "make test")};
  r.conversation = std::vector<cmd::ChatTurn>{{"user", "go"}};
  r.metrics = response(1, 1, 0, 5);
  send(r);
  std::string text = plain(m->content);
  EXPECT_EQ(text.find("actions"), std::string::npos) << text;
  EXPECT_NE(text.find("Tokens: 1"), std::string::npos) << text;
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->conversation, (std::vector<cmd::ChatTurn>{{"user", "go"}}));
  auto saved = client->loadConversationState();
  ASSERT_EQ(saved.Conversation.size(), 1u);
  EXPECT_EQ(saved.Conversation[0].Content, "go");

  // The helper is also checked on its own: an array is hidden with the last flag set, an empty
  // object is shown with both flags clear, and unparseable text is shown even with the first flag
  // set.
  EXPECT_TRUE(cmd::shouldSuppressStructuredAgentText("[1]", false, true));
  EXPECT_FALSE(cmd::shouldSuppressStructuredAgentText("{}", false, false));
  EXPECT_FALSE(cmd::shouldSuppressStructuredAgentText("{ x", true, false));
}

// 30 incoming turns plus the answer make 31. The oldest, "t0", is dropped so that exactly 30
// remain, ending with the assistant's answer.
TEST_F(ChatModel, ConversationKeepsTheNewestThirtyTurns) {
  std::vector<cmd::ChatTurn> turns;
  for (int i = 0; i < 30; ++i)
    turns.push_back({"user", "t" + std::to_string(i)});
  cmd::agentResultMsg r;
  r.text = "answer";
  r.conversation = turns;
  send(r);
  ASSERT_EQ(m->conversation.size(), 30u);
  EXPECT_EQ(m->conversation.front().Content, "t1");
  EXPECT_EQ(m->conversation.back().Content, "answer");
}

// The read alone would auto-run, but the scm_proposal in the same batch sends the whole batch to
// the follow-up dialog, and no auto-run note is written.
TEST_F(ChatModel, FollowUpTakesPrecedenceOverApprovalAndAutoRun) {
  cmd::agentResultMsg r;
  r.actions = {makeAction("filesystem", "read a.txt"), makeAction("scm_proposal", "create_issue")};
  send(r);
  EXPECT_EQ(m->state, cmd::approvalFollowup);
  EXPECT_EQ(m->pendingActions.size(), 2u);
  EXPECT_EQ(plain(m->content).find("Auto-running"), std::string::npos);
}

// Permissions are compared after trimming and ignoring case, since " FULL_ACCESS " counts as full
// access. Under the default, a shell command opens the dialog, and the hint is built from the
// runtime's next phase.
TEST_F(ChatModel, AutoApprovalSaysWhatRuns) {
  struct Case {
    std::string permissions;
    std::vector<cmd::Action> actions;
    std::string line; // "" when the dialog opens instead
  };
  const Case cases[] = {
      {"default",
       {makeAction("filesystem", "read a.txt")},
       "Auto-running safe read-only local actions."},
      {" FULL_ACCESS ",
       {makeAction("shell", "rm -rf build")},
       "Auto-running all proposed actions (full access)."},
      {"default", {makeAction("shell", "rm -rf build")}, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    m->config.Permissions = c.permissions;
    cmd::agentResultMsg r;
    r.actions = c.actions;
    cmd::runtimeState rs;
    // A next phase of tool_execution is what makes the result's actions due for running or
    // approval here.
    rs.NextPhase = "tool_execution";
    r.runtimeState = rs;
    send(r);
    std::string text = plain(m->content);
    if (c.line.empty()) {
      EXPECT_EQ(m->state, cmd::approvalAction) << c.permissions;
      EXPECT_EQ(text.find("Auto-running"), std::string::npos) << text;
      EXPECT_EQ(m->execHint, "awaiting tool_execution");
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      // Each auto-run line must not contain the other mode's wording, so the two notes stay
      // distinct.
      EXPECT_EQ(text.find(c.line == "Auto-running safe read-only local actions." ? "full access"
                                                                                 : "read-only"),
                std::string::npos)
          << text;
    }
  }
}

// A batch that reads a file git ignores is put to the user like a write, also when reads were
// allowed for the session; reads of the repository's own files still run by themselves.
TEST_F(ChatModel, ReadingAGitIgnoredFileIsAskedAbout) {
  // Each case is run both without and with the read verbs approved for the session, and asked must
  // hold either way.
  struct Case {
    std::vector<cmd::Action> actions;
    bool asked;
  };
  const Case cases[] = {
      {{makeAction("filesystem", "read src/db.go")}, false},
      {{makeAction("filesystem", "cat scratch/todo.md"),
        makeAction("filesystem", "read src/db.go")},
       true},
      {{makeAction("filesystem", "read_range app.log 1 5")}, true},
      {{makeAction("filesystem", "search password")}, false},
  };
  for (const Case& c : cases) {
    for (bool allowedForSession : {false, true}) {
      SetUp();
      platform::ProcessOptions o;
      o.dir = workspace.path();
      // The workspace has to be a real git repository for the .gitignore written next to decide
      // which reads count as ignored.
      auto init = platform::runProcess({"git", "init", "-q", "."}, o);
      ASSERT_TRUE(init && init->success());
      workspace.write(".gitignore", "scratch/\n*.log\n");
      workspace.write("scratch/todo.md", "rotate the password\n");
      workspace.write("app.log", "password accepted\n");
      workspace.write("src/db.go", "package db\n");
      if (allowedForSession)
        m->approvedSession = {"read", "cat", "read_range"};
      cmd::agentResultMsg r;
      r.actions = c.actions;
      cmd::runtimeState rs;
      rs.NextPhase = "tool_execution";
      r.runtimeState = rs;
      send(r);
      // Failures are labelled with the batch's first command.
      const std::string shown = c.actions.front().Command;
      EXPECT_EQ(m->state == cmd::approvalAction, c.asked) << shown;
      EXPECT_EQ(plain(m->content).find("Auto-running") == std::string::npos, c.asked) << shown;
    }
  }
}

// An error result writes its message as the last line but leaves the pending actions and the
// dialog in place. The runtime's budget, step and trimmed next phase are still taken, which gives
// the hint "next phase: verification".
TEST_F(ChatModel, ErrorResultKeepsPendingWorkAndRuntimeFieldsStillApply) {
  m->pendingActions = {makeAction("shell", "ls")};
  m->state = cmd::approvalAction;
  cmd::agentResultMsg r;
  r.err = base::Error("boom");
  cmd::runtimeState rs;
  rs.Budget = 6;
  rs.Step = 2;
  rs.NextPhase = " verification ";
  r.runtimeState = rs;
  send(r);
  EXPECT_TRUE(plain(m->content).ends_with("\nError: boom"));
  EXPECT_EQ(m->pendingActions.size(), 1u);
  EXPECT_EQ(m->runtimeBudget, 6);
  EXPECT_EQ(m->runtimeStep, 2);
  EXPECT_EQ(m->execHint, "next phase: verification");
}

TEST_F(ChatModel, ResultAfterAnInterruptIsStillShown) {
  m->startBusy("working", {});
  // Esc interrupts the busy state at once, before any result has come back.
  send(key(KT::Esc));
  EXPECT_FALSE(m->executing);
  cmd::agentResultMsg r;
  r.text = "late answer";
  r.actions = {makeAction("shell", "ls")};
  // The result that arrives after the interrupt is not dropped: its text is shown and its actions
  // open the dialog.
  send(r);
  EXPECT_NE(plain(m->content).find("late answer"), std::string::npos);
  EXPECT_EQ(m->state, cmd::approvalAction);
}

// Escape sequences from the agent's text, from command output and from an error message are
// removed before they reach content. These include screen clearing, the window-title OSC and the
// single-byte 0x9b introducer.
TEST_F(ChatModel, OutsideTextCannotDriveTheTerminal) {
  cmd::agentResultMsg r;
  r.text = "clean\x1b[2J\x1b]0;title\x07 end";
  r.err = std::nullopt;
  send(r);
  send(commandResult("out\x1b[H"));
  send(cmd::createIssueErrorMsg{"bad\x9b"});
  EXPECT_EQ(m->content.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(m->content.find("\x1b]0"), std::string::npos);
  EXPECT_EQ(m->content.find("\x1b[H"), std::string::npos);
  EXPECT_EQ(m->content.find("\x9b"), std::string::npos);
}

TEST_F(ChatModel, PersonaListsSetTheDefaultAndOpenTheDialogOnRequest) {
  cmd::AgentProfile a, b;
  a.Slug = "alpha";
  b.Slug = "beta";
  // Sent with its flag true and no default profile, the list sets nothing and opens no dialog.
  send(cmd::personaListMsg{{a, b}, true});
  EXPECT_EQ(m->orgDefaultPersona, "");
  EXPECT_EQ(m->state, cmd::approvalNone);

  b.IsDefault = true;
  // Once a profile is marked default, its slug becomes the org default. With the flag false, the
  // list opens the persona dialog on its first entry.
  send(cmd::personaListMsg{{a, b}, false});
  EXPECT_EQ(m->orgDefaultPersona, "beta");
  EXPECT_EQ(m->state, cmd::approvalPersona);
  EXPECT_EQ(m->personaOptions.size(), 2u);
  EXPECT_EQ(m->personaChoice, 0);
}

// init returns one batch of six commands, and the second one fetches personas. Its message sets
// the org default without opening a dialog.
TEST_F(ChatModel, InitFetchesPersonasQuietly) {
  svc.on("GET", "/v1/agent-profiles",
         Answer::json(R"({"profiles":[{"slug":"x"},{"slug":"org","is_default":true}]})"));
  term::Cmd c = m->init();
  ASSERT_TRUE(c);
  // The spinner, the personas, the catalogue's three lists and its deadline.
  auto batch = std::any_cast<term::BatchMsg>(c());
  ASSERT_EQ(batch.cmds.size(), 6u);
  term::Msg persona = batch.cmds[1]();
  send(persona);
  EXPECT_EQ(m->orgDefaultPersona, "org");
  EXPECT_EQ(m->state, cmd::approvalNone);

  // With the fetch answered by a server error, that command yields an empty message instead of one
  // that reports the failure.
  svc.on("GET", "/v1/agent-profiles", Answer::of(500));
  EXPECT_FALSE(std::any_cast<term::BatchMsg>(m->init()()).cmds[1]().has_value())
      << "a failed fetch posts nothing";
}

// A command result and a compaction each end the wait. Compaction also clears the stored response
// id and replaces the conversation with its summary turns.
TEST_F(ChatModel, CommandAndCompactionResultsEndTheWait) {
  m->executing = true;
  send(commandResult("Command executed."));
  EXPECT_FALSE(m->executing);
  m->executing = true;
  m->openAIResponseID = "r";
  send(cmd::compactConversationMsg{"Compacted.", {{"assistant", "summary"}}});
  EXPECT_FALSE(m->executing);
  EXPECT_EQ(m->openAIResponseID, "");
  EXPECT_EQ(m->conversation, (std::vector<cmd::ChatTurn>{{"assistant", "summary"}}));
  std::string text = plain(m->content);
  EXPECT_NE(text.find("Command executed."), std::string::npos);
  EXPECT_NE(text.find("Compacted."), std::string::npos);
}

// Settings carried by a command result are copied both into the client's config and into the
// chat's own config.
TEST_F(ChatModel, CommandResultsCarrySavedSettingsToTheChat) {
  cmd::commandResultMsg r = commandResult("Active model set to llama3");
  r.model = "llama3";
  r.permissions = "full_access";
  send(r);
  EXPECT_EQ(client->config().Model, "llama3");
  EXPECT_EQ(m->config.Model, "llama3");
  EXPECT_EQ(m->config.Permissions, "full_access");
}

// The fake service streams a message event and then a done event. Enter returns the run command
// and marks the chat busy with the thinking line.
TEST_F(ChatModel, EnterSendsAPromptAndShowsTheStreamedAnswer) {
  svc.on("POST", "/v1/skills/execute",
         Answer::stream({"event: message\ndata: Hi\n\n",
                         "event: done\ndata: {\"generated_text\":\"Hello, human.\",\"model\":"
                         "\"m2\",\"response_id\":\"r7\",\"tokens_used\":3}\n\n"}));
  type("say hello");
  term::Cmd run = send(key(KT::Enter));
  ASSERT_TRUE(run);
  EXPECT_TRUE(m->executing);
  EXPECT_NE(plain(m->view()).find("Quorvel is thinking..."), std::string::npos);
  // Running the command here and sending its message stands in for the event loop. The model,
  // response id and final text come from the done event.
  send(run());
  EXPECT_FALSE(m->executing);
  std::string text = plainTrimmed(m->content);
  EXPECT_NE(text.find("❯ say hello"), std::string::npos) << text;
  EXPECT_NE(text.find("Hello, human."), std::string::npos) << text;
  EXPECT_EQ(m->lastModel, "m2");
  EXPECT_EQ(m->openAIResponseID, "r7");
  ASSERT_FALSE(m->conversation.empty());
  EXPECT_EQ(m->conversation.back(), (cmd::ChatTurn{"assistant", "Hello, human."}));
}

// From step 3 of a budget of 4, one more continuation is allowed; the next call is refused while
// still reporting 4.
TEST_F(ChatModel, ContinuationCounters) {
  m->runtimeBudget = 4;
  m->runtimeStep = 3;
  using stepResult = std::pair<int64_t, bool>;
  EXPECT_EQ(m->advanceRuntimeContinuation(), stepResult(4, true));
  EXPECT_EQ(m->advanceRuntimeContinuation(), stepResult(4, false));
  // A new task starts from the default; its first answer sets the budget.
  m->runtimeBudget = 7;
  // A reset sets the step to 0 and the budget to the default, whatever budget the last task set.
  m->resetRuntimeContinuation();
  EXPECT_EQ(m->runtimeStep, 0);
  EXPECT_EQ(m->runtimeBudget, cmd::kDefaultRuntimeBudget);
}

// ---- the end of a task ----

struct ChatTask : ChatFixture {
  // The knowledge sync answers with an empty result list, so by default a promotion's upload
  // succeeds.
  void SetUp() override {
    ChatFixture::SetUp();
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  }
  // A sandbox whose copy of a.txt was changed, as an approved action or applied edit would.
  void changeInSandbox() {
    // The task sandbox is created on demand and its path returned. The change is written inside it
    // so the workspace keeps its own copy of a.txt.
    auto dir = m->sandbox.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    std::ofstream(std::filesystem::path(*dir) / "a.txt") << "two\n";
    // Only a sandbox marked dirty is promoted or discarded when the task ends.
    m->sandbox.taskSandboxDirty = true;
  }
};

// A result with only text ends the task. finishWork runs the returned promotion, which writes
// a.txt into the workspace, lists the update and clears the sandbox path.
TEST_F(ChatTask, TextOnlyResultPromotesActionChanges) {
  changeInSandbox();
  cmd::agentResultMsg r;
  r.text = "done";
  finishWork(send(r));
  EXPECT_EQ(workspace.read("a.txt"), "two\n");
  EXPECT_TRUE(m->sandbox.taskSandboxDir.empty());
  std::string text = plain(m->content);
  EXPECT_NE(text.find("Promoted sandbox changes:"), std::string::npos) << text;
  EXPECT_NE(text.find("- update a.txt"), std::string::npos) << text;
}

// Only the upload failed: the chat says what was written, then that the sync failed.
TEST_F(ChatTask, AFailedUploadFollowsTheWrittenFiles) {
  // A failed sync reports the service's status and message after the list of written files, and
  // the files stay written.
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"message":"busy"})", 503));
  changeInSandbox();
  cmd::agentResultMsg r;
  r.text = "done";
  finishWork(send(r));
  EXPECT_EQ(workspace.read("a.txt"), "two\n") << "written all the same";
  EXPECT_NE(plainTrimmed(m->content)
                .find("Promoted sandbox changes:\n- update a.txt\nKnowledge sync failed: API error "
                      "(503): busy (the files were written locally)"),
            std::string::npos)
      << plainTrimmed(m->content);
}

// What an action left running ends with the task; the transcript says so after the promotion.
TEST_F(ChatTask, WhatTheActionsLeftRunningEndsWithThePromotion) {
  changeInSandbox();
  // The shell action leaves a background sleep running inside the sandbox. Ending the task stops
  // it, and the note saying so comes after the promotion lines.
  auto started = cmd::executeShellActionDetailedInRoot("sleep 300 > /dev/null 2>&1 &",
                                                       m->sandbox.taskSandboxDir, "off");
  ASSERT_FALSE(started.error.has_value()) << started.error->message();
  cmd::agentResultMsg r;
  r.text = "done";
  finishWork(send(r));
  const std::string text = plainTrimmed(m->content);
  const size_t promoted = text.find("Promoted sandbox changes:\n- update a.txt");
  const size_t ended =
      text.find("(ended 1 background process(es) the task's commands left running)");
  ASSERT_NE(promoted, std::string::npos) << text;
  EXPECT_NE(ended, std::string::npos) << text;
  EXPECT_LT(promoted, ended) << text;
}

// Esc or Ctrl+C while the sandbox is promoted says how far it got; only a Ctrl+C within three
// seconds of that stops it, and the chat stays open with the files written so far.
TEST_F(ChatTask, ASecondCtrlCStopsThePromotion) {
  // send returns the promotion command without running it, so the Esc and Ctrl+C below arrive
  // while the job is marked as in progress.
  changeInSandbox();
  cmd::agentResultMsg r;
  r.text = "done";
  term::Cmd promotion = send(r);
  ASSERT_TRUE(promotion);
  ASSERT_TRUE(m->localJob && m->localJob->promotion);
  // planned and written are set by hand so the offer can show "1 of 3".
  m->localJob->promotion->planned = 3; // as the running promotion publishes it
  m->localJob->promotion->written = 1;
  const std::string offer =
      "Promotion in progress: 1 of 3 files written; press Ctrl+C again to stop it";
  // Counts how many times the offer appears in the transcript, restarting each search one
  // character past the last match.
  auto offers = [&] {
    size_t n = 0;
    const std::string text = plain(m->content);
    for (size_t at = text.find(offer); at != std::string::npos; at = text.find(offer, at + 1))
      ++n;
    return n;
  };

  send(key(term::KeyType::Esc));
  send(key(term::KeyType::Esc));
  EXPECT_EQ(offers(), 2u) << "Esc asks, it never stops";
  // At 3.1 s the Esc's offer has run out, so this Ctrl+C only makes a new offer.
  clock->advance(std::chrono::milliseconds(3100));
  EXPECT_FALSE(send(ctrl('c')));
  EXPECT_EQ(offers(), 3u) << "too late for the Esc's offer: asks again";
  EXPECT_FALSE(m->localJob->interrupted);
  // Two seconds after the third offer is within its three seconds, so this Ctrl+C marks the job
  // interrupted without quitting.
  clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(send(ctrl('c')));
  EXPECT_EQ(offers(), 3u);
  EXPECT_TRUE(m->localJob->interrupted);

  // The promotion now runs, sees the interrupt before planning anything, and writes nothing. The
  // workspace keeps "one\n" and the sandbox is kept.
  finishWork(promotion);
  EXPECT_FALSE(m->quitting);
  EXPECT_EQ(workspace.read("a.txt"), "one\n");
  EXPECT_FALSE(m->sandbox.taskSandboxDir.empty()) << "kept for the next promotion";
  const std::string text = plainTrimmed(m->content);
  // The job ran after the second Ctrl+C: it stopped before its snapshot had planned anything.
  EXPECT_TRUE(text.ends_with("Promotion interrupted: 0 of 0 files written.")) << text;
}

// When the last edits failed verification, ending the task removes the sandbox directory instead
// of promoting it, clears the flag and writes the discard note. This happens within the update,
// without running a command.
TEST_F(ChatTask, EditsThatFailedVerificationAreDiscardedNotPromoted) {
  changeInSandbox();
  m->editsFailedVerification = true;
  std::string dir = m->sandbox.taskSandboxDir;
  cmd::agentResultMsg r;
  r.text = "I could not fix it";
  send(r);
  EXPECT_EQ(workspace.read("a.txt"), "one\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(m->editsFailedVerification);
  std::string text = plain(m->content);
  EXPECT_NE(text.find("Sandbox changes discarded: the last code changes failed verification."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Promoted"), std::string::npos) << text;
}

// Edits open the review dialog with the intent trimmed. A sandbox is prepared, but the workspace
// file is left as it was.
TEST_F(ChatTask, EditsOpenTheReviewInTheSandbox) {
  cmd::agentResultMsg r;
  r.intent = " fix ";
  r.edits = {cmd::CodeEdit{"a.txt", "update", "three\n"}};
  finishWork(send(r));
  EXPECT_EQ(m->state, cmd::approvalEdit);
  EXPECT_EQ(m->pendingEditIntent, "fix");
  EXPECT_EQ(m->pendingEdits.size(), 1u);
  EXPECT_FALSE(m->sandbox.taskSandboxDir.empty());
  EXPECT_EQ(workspace.read("a.txt"), "one\n");
}

TEST_F(ChatTask, RunResultsBecomeMessages) {
  cmd::RunResponse withEdits;
  withEdits.Intent = "explain";
  withEdits.CodeEdits = std::vector<cmd::CodeEdit>{{"a.txt", "update", "x"}};
  // Code edits are refused for the "explain" intent, and the error carries the message shown.
  auto refused = cmd::agentResultFromRun(*client, withEdits);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->message(),
            "resposta com code_edits recebida para intent não executável: explain");

  // With an intent that allows edits, the edits are kept and proposed actions dropped, and the
  // conversation and metrics are filled in.
  withEdits.Intent = "implement";
  withEdits.ProposedActions = std::vector<cmd::Action>{makeAction("shell", "ls")};
  auto kept = cmd::agentResultFromRun(*client, withEdits);
  EXPECT_FALSE(kept.err);
  EXPECT_TRUE(kept.actions.empty()) << "edits win over actions";
  EXPECT_EQ(kept.edits.size(), 1u);
  EXPECT_TRUE(kept.conversation.has_value());
  ASSERT_TRUE(kept.metrics);

  // A failed run is passed on as its error, with no metrics.
  auto failed = cmd::agentResultFromRun(*client, base::fail("offline"));
  EXPECT_EQ(failed.err->message(), "offline");
  EXPECT_FALSE(failed.metrics);
}

} // namespace
