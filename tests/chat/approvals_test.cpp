// The chat's approval of proposed actions and code edits: the risk levels, both dialogs, what
// each decision runs and reports, the continuation after a batch or a failed verification,
// and promotion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_fixture.h"
#include "cmd/chat/approvals.h"
#include "platform/terminal/width.h"

namespace {

using namespace chattest;
using nlohmann::json;
using testsupport::Answer;
using KT = term::KeyType;
namespace fs = std::filesystem;

const std::string kRunPath = "/v1/skills/execute";
const std::string kToolOutputs = "/v1/tool/outputs";

cmd::Action action(std::string type, std::string command, std::string description = "") {
  cmd::Action a;
  a.Type = std::move(type);
  a.Command = std::move(command);
  a.Description = std::move(description);
  return a;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

struct ChatApproval : ChatFixture {
  void SetUp() override {
    ChatFixture::SetUp();
    svc.on("POST", kToolOutputs, Answer::json("{}"));
    svc.on("POST", "/v1/knowledge/sync", Answer::json("{}"));
    svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"explain"})"));
    svc.on("POST", "/v1/context", Answer::json("{}"));
    svc.on("POST", kRunPath, Answer::json(R"({"generated_text":"Next.","response_id":"r2"})"));
    m->openAIResponseID = "r1";
  }

  // A batch put to the user, as a result that is not run automatically leaves it.
  void propose(std::vector<cmd::Action> actions) {
    m->pendingActions = std::move(actions);
    m->currentActionIdx = 0;
    m->approvalChoice = 0;
    m->actionObservations.clear();
    m->state = cmd::approvalAction;
  }

  std::vector<json> bodies(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : svc.requestsTo("POST", path))
      out.push_back(json::parse(r.body));
    return out;
  }

  std::string sandboxFile(const std::string& rel) {
    std::ifstream in(fs::path(m->sandbox.taskSandboxDir) / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string transcript() { return plainTrimmed(m->content); }
};

// A line of a box without its side borders and blanks.
std::string insideBorder(std::string_view line) {
  std::string l = base::trimSpace(line);
  if (l.starts_with("│"))
    l.erase(0, std::string_view("│").size());
  if (l.ends_with("│"))
    l.erase(l.size() - std::string_view("│").size());
  return base::trimSpace(l);
}

// ---- risk ----

TEST(ChatActionRisk, LevelsLabelsColoursAndGuidance) {
  struct Case {
    std::string type, command;
    cmd::actionRisk risk;
  };
  const Case cases[] = {
      {"filesystem", "cat a.txt", cmd::actionRisk::low},
      {" FileSystem ", "READ a.txt", cmd::actionRisk::low},
      {"filesystem", "read_range a.txt 1 2", cmd::actionRisk::low},
      {"filesystem", "pwd", cmd::actionRisk::low},
      {"filesystem", "tree .", cmd::actionRisk::medium},
      {"filesystem", "search foo .", cmd::actionRisk::medium},
      {"filesystem", "delete a.txt", cmd::actionRisk::critical},
      {"filesystem", "write_b64 a.txt eA==", cmd::actionRisk::high},
      {"filesystem", "   ", cmd::actionRisk::high},
      {"shell", "cat a.txt", cmd::actionRisk::high},
      {"", "ls", cmd::actionRisk::high},
      {"scm", "status", cmd::actionRisk::high},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmd::classifyActionRisk(action(c.type, c.command)), c.risk) << c.command;

  struct Row {
    cmd::actionRisk risk;
    std::string label;
    int colour;
    std::string guidance;
  };
  const Row rows[] = {
      {cmd::actionRisk::low, "low", 10, "Read-only local inspection."},
      {cmd::actionRisk::medium, "medium", 11,
       "Exploratory local inspection; low side effects, but can widen context."},
      {cmd::actionRisk::high, "high", 208,
       "Can modify files or execute commands. Session-wide approval is disabled for "
       "higher-risk actions."},
      {cmd::actionRisk::critical, "critical", 9,
       "Deletes or destructive changes. Session-wide approval is disabled."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cmd::actionRiskLabel(r.risk), r.label);
    EXPECT_EQ(cmd::approvalRiskColor(r.risk), r.colour);
    EXPECT_EQ(cmd::approvalRiskGuidance(r.risk), r.guidance);
  }
}

TEST(ChatActionRisk, WhatMayChangeFiles) {
  EXPECT_TRUE(cmd::runtimeActionMutatesFilesystem(action("shell", "ls")));
  EXPECT_TRUE(cmd::runtimeActionMutatesFilesystem(action("", "ls")));
  EXPECT_TRUE(cmd::runtimeActionMutatesFilesystem(action("scm", "status")));
  EXPECT_TRUE(cmd::runtimeActionMutatesFilesystem(action("filesystem", "mkdir x")));
  EXPECT_FALSE(cmd::runtimeActionMutatesFilesystem(action("filesystem", "read a.txt")));
}

// ---- the action dialog ----

TEST_F(ChatApproval, DialogShowsTheActionInABoxOfItsRiskColour) {
  propose({action("filesystem", "read a.txt", "look at a")});
  m->approvalChoice = 1;
  std::string prompt = m->renderApprovalPrompt();
  std::vector<std::string> lines = term::splitLines(plainTrimmed(prompt));
  std::vector<std::string> body;
  for (const std::string& l : lines)
    body.push_back(insideBorder(l));
  const std::vector<std::string> want = {
      "╭──────────────────────────────────────────────────────────╮",
      "",
      "Action Required",
      "",
      "Type: filesystem",
      "Risk: low",
      "Command: read a.txt",
      "Description: look at a",
      "",
      "1.   Allow once",
      "2. ❯ Allow for this session",
      "3.   Deny",
      "",
      "Read-only local inspection.",
      "",
      "╰──────────────────────────────────────────────────────────╯"};
  EXPECT_EQ(body, want) << plainTrimmed(prompt);
  // 60 columns wide, centred in 80, border in the level's colour, the choice highlighted.
  for (const std::string& l : term::splitLines(prompt)) {
    if (base::trimSpace(plain(l)).empty())
      continue;
    EXPECT_EQ(term::stringWidth(base::trimSpace(plain(l))), 60u) << l;
    EXPECT_TRUE(plain(l).starts_with(std::string(10, ' '))) << l;
  }
  EXPECT_TRUE(contains(prompt, "\x1b[38;5;10m╭")) << prompt;
  for (const std::string& l : term::splitLines(prompt))
    EXPECT_EQ(contains(l, "48;5;12"), contains(l, "Allow for this session")) << l;

  propose({action("filesystem", "delete a.txt")});
  EXPECT_TRUE(contains(m->renderApprovalPrompt(), "\x1b[38;5;9m╭"));
  EXPECT_TRUE(contains(plain(m->renderApprovalPrompt()), "Risk: critical"));
}

TEST_F(ChatApproval, OutsideTextInTheDialogCannotDriveTheTerminal) {
  propose({action("shell\x1b[2J", "echo ok\x1b[8m; rm -rf ~\nls", "tidy\x1b]0;x\x07 up")});
  std::string prompt = m->renderApprovalPrompt();
  std::string text = plain(prompt);
  EXPECT_TRUE(contains(text, "Command: echo ok\\x1b[8m; rm -rf ~\\nls")) << text;
  EXPECT_TRUE(contains(text, "Type: shell[2J")) << text;
  EXPECT_TRUE(contains(text, "Description: tidy]0;x up")) << text;
  EXPECT_FALSE(contains(prompt, "\x1b[2J"));
  EXPECT_FALSE(contains(prompt, "\x1b[8m"));
  EXPECT_FALSE(contains(prompt, "\x07"));

  send(typed("3"));
  EXPECT_TRUE(contains(transcript(), "Action denied: echo ok\\x1b[8m; rm -rf ~\\nls"))
      << transcript();
  EXPECT_FALSE(contains(m->content, "\x1b[8m"));
}

TEST_F(ChatApproval, BidiAndZeroWidthCharactersAreShownEscaped) {
  // Shown as they are, both would read "rm -rf ./txt.sh" and "safe".
  propose({action("shell", "rm -rf ./\u202ehs.txt", "sa\u200bfe\u2066")});
  std::string text = plain(m->renderApprovalPrompt());
  EXPECT_TRUE(contains(text, "Command: rm -rf ./\\u202ehs.txt")) << text;
  EXPECT_TRUE(contains(text, "Description: sa\\u200bfe\\u2066")) << text;
  EXPECT_FALSE(contains(text, "\u202e")) << text;

  m->state = cmd::approvalEdit;
  m->pendingEdits = {{"a.txt", "update", "x"}};
  m->pendingEditPreview = "a.txt\n+ if (admin\u2067) {";
  text = plain(m->renderEditApprovalPrompt());
  EXPECT_TRUE(contains(text, "+ if (admin\\u2067) {")) << text;
}

TEST_F(ChatApproval, AllowOnceRunsEachActionReportsItAndContinuesOnce) {
  workspace.write("b.txt", "bee\n");
  propose({action("filesystem", "read a.txt"), action("filesystem", "read b.txt"),
           action("filesystem", "stat a.txt")});
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(send(key(KT::Enter)));
    EXPECT_EQ(m->state, cmd::approvalAction);
    EXPECT_EQ(m->currentActionIdx, i + 1);
    EXPECT_EQ(bodies(kToolOutputs).size(), static_cast<size_t>(i + 1)) << "reported at once";
  }
  EXPECT_TRUE(contains(plain(m->renderApprovalPrompt()), "Command: stat a.txt"));
  term::Cmd next = send(key(KT::Enter));
  ASSERT_TRUE(next);
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->pendingActions.empty());
  EXPECT_TRUE(m->actionObservations.empty());
  EXPECT_TRUE(m->executing);
  EXPECT_EQ(m->execHint, "continuing after tool execution (1/4)");
  EXPECT_FALSE(m->sandbox.taskSandboxDirty) << "reads change nothing";

  auto reports = bodies(kToolOutputs);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]["response_id"], "r1");
  EXPECT_TRUE(contains(reports[1]["tool_outputs"][0]["output"], "bee")) << reports[1];
  std::string text = transcript();
  EXPECT_TRUE(contains(text, "Executing: read a.txt")) << text;
  EXPECT_TRUE(contains(text, "bee")) << text;

  EXPECT_TRUE(bodies(kRunPath).empty()) << "the continuation runs in the background";
  send(next());
  auto runs = bodies(kRunPath);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["context"]["runtime_phase"], "tool_execution");
  std::string input = runs[0]["input"];
  EXPECT_TRUE(contains(input, "1. type=filesystem command=read a.txt")) << input;
  EXPECT_TRUE(contains(input, "3. type=filesystem command=stat a.txt")) << input;
  EXPECT_FALSE(m->executing);
  EXPECT_TRUE(contains(transcript(), "Next.")) << transcript();
}

TEST_F(ChatApproval, SessionApprovalIsRememberedForLowAndMediumRiskOnly) {
  workspace.write("b.txt", "bee\n");
  propose({action("filesystem", "read a.txt"), action("filesystem", "read b.txt"),
           action("shell", "read x")});
  send(typed("2"));
  EXPECT_EQ(m->approvedSession, (std::set<std::string>{"read"}));
  // The second read ran without asking; the shell command with the same first word is asked.
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->currentActionIdx, 2);
  EXPECT_EQ(bodies(kToolOutputs).size(), 2u);
  EXPECT_EQ(m->approvalChoice, 1) << "the highlight stays on the last choice";
  send(key(KT::Esc));

  // A later batch starting with a remembered read runs it at once.
  svc.clearRequests();
  cmd::agentResultMsg later;
  later.actions = {action("filesystem", "read b.txt"), action("shell", "echo hi")};
  send(later);
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->currentActionIdx, 1);
  EXPECT_EQ(bodies(kToolOutputs).size(), 1u);

  // High and critical actions are run once and never remembered.
  for (std::string command : {"delete a.txt", "mkdir d"}) {
    SetUp();
    propose({action("filesystem", command)});
    term::Cmd next = send(typed("2"));
    EXPECT_TRUE(m->approvedSession.empty()) << command;
    EXPECT_TRUE(contains(transcript(), "Session-wide approval skipped for high-risk action; "
                                       "using one-time approval instead."))
        << transcript();
    EXPECT_TRUE(contains(transcript(), "Executing: " + command)) << transcript();
    EXPECT_TRUE(next) << command;
    EXPECT_TRUE(m->sandbox.taskSandboxDirty) << command;
  }
}

TEST_F(ChatApproval, DenialStopsTheBatchAndContinuesWithWhatWasDecided) {
  propose({action("filesystem", "read a.txt"), action("shell", "echo hi"),
           action("shell", "touch marker")});
  send(key(KT::Enter));
  term::Cmd next = send(typed("3"));
  ASSERT_TRUE(next);
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(contains(transcript(), "Action denied: echo hi")) << transcript();
  auto reports = bodies(kToolOutputs);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["tool_outputs"][0],
            json::parse(R"({"error":"denied by user","exit_code":-1})"));
  EXPECT_FALSE(fs::exists(fs::path(m->sandbox.taskSandboxDir) / "marker"));
  EXPECT_FALSE(contains(transcript(), "touch marker")) << transcript();

  send(next());
  auto runs = bodies(kRunPath);
  ASSERT_EQ(runs.size(), 1u);
  std::string input = runs[0]["input"];
  EXPECT_TRUE(contains(input, "2. type=shell command=echo hi")) << input;
  EXPECT_FALSE(contains(input, "3. type=")) << input;
}

TEST_F(ChatApproval, ActionsRunInTheSandboxAndFailuresAreReported) {
  propose({action("shell", "echo changed > a.txt"), action("shell", "echo oops; exit 3")});
  send(typed("1"));
  EXPECT_EQ(sandboxFile("a.txt"), "changed\n");
  EXPECT_EQ(workspace.read("a.txt"), "one\n");
  EXPECT_TRUE(m->sandbox.taskSandboxDirty);
  send(typed("1"));
  auto reports = bodies(kToolOutputs);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["tool_outputs"][0]["exit_code"], 3) << reports[1];
  EXPECT_TRUE(contains(reports[1]["tool_outputs"][0]["output"], "oops")) << reports[1];
  EXPECT_TRUE(contains(transcript(), "Execution error: ")) << transcript();
}

TEST_F(ChatApproval, ASandboxFailureKeepsTheDialogAndChoosingAgainRetries) {
  fs::path real = m->sandbox.workspaceRoot;
  m->sandbox.workspaceRoot = real / "missing";
  propose({action("filesystem", "read a.txt")});
  EXPECT_FALSE(send(key(KT::Enter)));
  EXPECT_TRUE(contains(transcript(), "Sandbox error: ")) << transcript();
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->currentActionIdx, 0);
  EXPECT_EQ(m->pendingActions.size(), 1u);
  EXPECT_TRUE(bodies(kToolOutputs).empty());

  m->sandbox.workspaceRoot = real;
  EXPECT_TRUE(send(key(KT::Enter)));
  EXPECT_EQ(bodies(kToolOutputs).size(), 1u);

  // An automatic batch stops there instead.
  SetUp();
  m->sandbox.workspaceRoot = real / "missing";
  cmd::agentResultMsg r;
  r.actions = {action("filesystem", "read a.txt")};
  EXPECT_FALSE(send(r));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->pendingActions.empty());
  EXPECT_FALSE(m->executing);
}

TEST_F(ChatApproval, SpentBudgetEndsTheBatchIdle) {
  m->runtimeStep = 4;
  m->runtimeBudget = 4;
  propose({action("filesystem", "read a.txt")});
  EXPECT_FALSE(send(key(KT::Enter)));
  EXPECT_TRUE(contains(transcript(), "Runtime continuation budget exhausted after tool execution."))
      << transcript();
  EXPECT_FALSE(m->executing);
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_EQ(bodies(kToolOutputs).size(), 1u);
}

// ---- the code-edit dialog ----

struct ChatEditApproval : ChatApproval {
  void propose(std::vector<cmd::CodeEdit> edits, std::string intent = "fix") {
    cmd::agentResultMsg r;
    r.intent = std::move(intent);
    r.edits = std::move(edits);
    send(r);
    ASSERT_EQ(m->state, cmd::approvalEdit);
  }
};

TEST_F(ChatEditApproval, TwoDeniesWithoutTouchingAnything) {
  propose({{"a.txt", "update", "two\n"}});
  send(key(KT::Tab));
  send(key(KT::Tab));
  EXPECT_EQ(m->approvalChoice, 0);
  svc.clearRequests();
  EXPECT_FALSE(send(typed("2")));
  EXPECT_TRUE(contains(transcript(), "Code changes denied by user")) << transcript();
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->pendingEdits.empty());
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_EQ(sandboxFile("a.txt"), "one\n");
  EXPECT_EQ(workspace.read("a.txt"), "one\n");
}

TEST_F(ChatEditApproval, BoxWidthFollowsTheTerminalAndEveryEditedPathIsNamed) {
  std::vector<cmd::CodeEdit> edits;
  for (std::string p : {"a.txt", "b.txt", "c.txt", "d.txt", "scripts/build.sh"})
    edits.push_back({p, p == "a.txt" ? "update" : "create", "x\n"});
  propose(edits);
  struct Case {
    int columns;
    size_t box;
  };
  for (Case c : {Case{80, 76}, Case{200, 110}}) {
    send(term::WindowSizeMsg{c.columns, 40});
    std::string prompt = m->renderEditApprovalPrompt();
    std::string text = plain(prompt);
    size_t left = text.find("╭");
    ASSERT_NE(left, std::string::npos) << text;
    for (const std::string& l : term::splitLines(prompt)) {
      std::string p = plain(l);
      EXPECT_EQ(term::stringWidth(base::trimSpace(p)), c.box) << p;
      EXPECT_LE(term::stringWidth(p), static_cast<size_t>(c.columns)) << p;
    }
  }
  // Narrow or unknown widths still give a whole box.
  for (int columns : {0, 3}) {
    m->width = columns;
    EXPECT_TRUE(contains(m->renderEditApprovalPrompt(), "╰")) << columns;
  }
  m->width = 80;
  std::string text = plainTrimmed(m->renderEditApprovalPrompt());
  for (std::string_view part :
       {"Code Changes Proposed", "Intent: fix", "Edits: 5", "1. ❯ Allow once", "2.   Deny",
        "...and 2 more edit(s)", "d.txt", "scripts/build.sh",
        "Review the snippet(s) above before allowing these repository changes."})
    EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
  EXPECT_LT(text.find("2.   Deny"), text.find("a.txt")) << "options above the preview";
  EXPECT_TRUE(contains(m->renderEditApprovalPrompt(), "\x1b[38;5;208m╭"));
}

TEST_F(ChatEditApproval, EmptyPreviewAndOutsideText) {
  m->state = cmd::approvalEdit;
  m->pendingEdits = {{"a.txt", "update", "x"}};
  m->pendingEditIntent = "fix\x1b[2J";
  EXPECT_TRUE(contains(plain(m->renderEditApprovalPrompt()), "No preview available."));
  m->pendingEditPreview = "a.txt\n\x1b]0;owned\x07+ x";
  std::string prompt = m->renderEditApprovalPrompt();
  EXPECT_FALSE(contains(prompt, "\x1b[2J"));
  EXPECT_FALSE(contains(prompt, "\x1b]0;"));
  EXPECT_FALSE(contains(prompt, "\x07"));
}

TEST_F(ChatEditApproval, PassingOrSilentVerificationPromotesAtOnce) {
  // Nothing verifies a JSON file here, so there is no report.
  propose({{"config.json", "create", "{}\n"}});
  EXPECT_FALSE(send(key(KT::Enter)));
  EXPECT_EQ(workspace.read("config.json"), "{}\n");
  EXPECT_TRUE(m->sandbox.taskSandboxDir.empty());
  EXPECT_FALSE(m->editsFailedVerification);
  EXPECT_FALSE(m->executing);
  EXPECT_TRUE(bodies(kRunPath).empty());
  EXPECT_TRUE(contains(transcript(), "- create config.json")) << transcript();
  EXPECT_EQ(bodies("/v1/knowledge/sync").size(), 1u);
}

struct ChatVerification : ChatEditApproval {
  testsupport::TempDir tools{"quorvel-chat-tools-"};
  void SetUp() override {
    ChatEditApproval::SetUp();
    // A stand-in python whose compile step always fails with a message.
    tools.write("python", "#!/bin/sh\necho 'SyntaxError: bad'\nexit 1\n");
    fs::permissions(tools.path() / "python", fs::perms::owner_all);
    m->verification.searchPathFirst = {tools.path()};
    workspace.write("tool.py", "x = 1\n");
  }
};

TEST_F(ChatVerification, FailureContinuesWithTheReportAndIsNotPromoted) {
  m->runtimeStep = 1;
  propose({{"tool.py", "update", "x = 2\n"}});
  term::Cmd next = send(key(KT::Enter));
  ASSERT_TRUE(next) << transcript();
  EXPECT_TRUE(m->executing);
  EXPECT_EQ(m->execHint, "continuing after verification failure (2/4)");
  EXPECT_EQ(m->currentExecHint(), "analyzing verification failure");
  EXPECT_TRUE(m->editsFailedVerification);
  EXPECT_EQ(workspace.read("tool.py"), "x = 1\n");
  EXPECT_EQ(sandboxFile("tool.py"), "x = 2\n");
  EXPECT_TRUE(contains(transcript(), "- python compileall: failed")) << transcript();

  send(next());
  auto runs = bodies(kRunPath);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["context"]["runtime_phase"], "verification_failure");
  EXPECT_EQ(runs[0]["context"]["runtime_step"], 2);
  EXPECT_TRUE(contains(runs[0]["input"], "SyntaxError: bad")) << runs[0]["input"];
  // The answer ends the task: the failed edits are discarded, not promoted.
  EXPECT_EQ(workspace.read("tool.py"), "x = 1\n");
}

TEST_F(ChatVerification, SpentBudgetLeavesTheEditsUnpromoted) {
  m->runtimeStep = 4;
  propose({{"tool.py", "update", "x = 2\n"}});
  EXPECT_FALSE(send(key(KT::Enter)));
  EXPECT_TRUE(
      contains(transcript(), "Runtime continuation budget exhausted after verification failure."))
      << transcript();
  EXPECT_FALSE(m->executing);
  EXPECT_EQ(sandboxFile("tool.py"), "x = 2\n");
  EXPECT_EQ(workspace.read("tool.py"), "x = 1\n");
  EXPECT_TRUE(bodies(kRunPath).empty());
}

} // namespace
