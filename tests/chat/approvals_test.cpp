// The chat's approval of proposed actions and code edits: the risk levels, both dialogs, what
// each decision runs and reports, the continuation after a batch or a failed verification,
// and promotion.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/text.h"
#include "chat_fixture.h"
#include "chat_session.h"
#include "cmd/chat/approvals.h"
#include "cmd/runner/runner.h"
#include "platform/terminal/width.h"
#include "support/child_process.h"
#include "support/git.h"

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

// Waits (20 s at most) until the command writes its process id into `file`; 0 when it never
// does.
// The process group of the running command whose sleep is named `name` (`exec -a`): in the
// task's namespace the command knows only its pid inside.
pid_t startedCommand(const std::string& name) {
  return testsupport::groupOfProcessNamed(name, std::chrono::seconds(20)).value_or(0);
}

// Runs the local work `c` on a thread of its own, as the terminal program does, so that the
// test can press keys meanwhile.
std::future<term::Msg> inBackground(term::Cmd c) {
  return std::async(std::launch::async, [c = std::move(c)] { return c(); });
}

struct ChatApproval : ChatFixture {
  void SetUp() override {
    ChatFixture::SetUp();
    svc.on("POST", kToolOutputs, Answer::json("{}"));
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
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
  // The transcript with its lines joined by blanks: notices wrap at the window's width.
  std::string transcriptJoined() {
    std::string t = transcript();
    std::replace(t.begin(), t.end(), '\n', ' ');
    return t;
  }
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
    term::Cmd work = send(key(KT::Enter));
    ASSERT_TRUE(work);
    EXPECT_EQ(m->state, cmd::approvalNone) << "the dialog is closed while the action runs";
    EXPECT_FALSE(finishWork(std::move(work)));
    EXPECT_EQ(m->state, cmd::approvalAction);
    EXPECT_EQ(m->currentActionIdx, i + 1);
    EXPECT_EQ(bodies(kToolOutputs).size(), static_cast<size_t>(i + 1)) << "reported at once";
  }
  EXPECT_TRUE(contains(plain(m->renderApprovalPrompt()), "Command: stat a.txt"));
  term::Cmd next = finishWork(send(key(KT::Enter)));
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

TEST_F(ChatApproval, KeysPressedWhileAnActionRunsAnswerNothing) {
  propose({action("shell", "echo first"), action("shell", "rm -f a.txt")});
  term::Cmd work = send(key(KT::Enter));
  ASSERT_TRUE(work);
  EXPECT_EQ(m->state, cmd::approvalNone);
  std::string screen = plainTrimmed(m->view());
  EXPECT_TRUE(contains(screen, "Executing: echo first")) << screen;
  EXPECT_TRUE(contains(screen, "Running the approved action (00:00) • Esc to interrupt")) << screen;
  EXPECT_FALSE(contains(screen, "Action Required")) << screen;

  for (const term::KeyMsg& k : {key(KT::Enter), typed("1"), key(KT::Down), key(KT::Enter)})
    EXPECT_FALSE(send(k));
  EXPECT_EQ(m->textInput.value(), "");
  EXPECT_FALSE(finishWork(std::move(work)));
  // The second action waits for a key pressed while its dialog is on the screen.
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->currentActionIdx, 1);
  EXPECT_EQ(m->approvalChoice, 0);
  EXPECT_EQ(bodies(kToolOutputs).size(), 1u);
  EXPECT_EQ(sandboxFile("a.txt"), "one\n");
}

TEST_F(ChatApproval, EscOrCtrlCStopsTheRunningCommandAndTheBatch) {
  for (const term::KeyMsg& stop : {key(KT::Esc), ctrl('c')}) {
    SetUp();
    svc.clearRequests();
    testsupport::TempDir marks{"quorvel-chat-marks-"};
    const std::string name = "quorvel-wait-" + marks.path().filename().string();
    propose({action("shell", "exec -a " + name + " sleep 30"), action("shell", "touch second")});
    std::future<term::Msg> running = inBackground(send(key(KT::Enter)));
    const pid_t group = startedCommand(name);
    ASSERT_GT(group, 0);
    EXPECT_FALSE(send(stop));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(testsupport::processGroupGone(group)) << "the command's process group is gone";

    EXPECT_FALSE(send(running.get())) << "no continuation after an interruption";
    EXPECT_FALSE(m->localJob);
    EXPECT_FALSE(m->executing);
    EXPECT_EQ(m->state, cmd::approvalNone);
    EXPECT_TRUE(m->pendingActions.empty());
    std::string text = transcript();
    EXPECT_TRUE(text.ends_with("! Interrupted by user")) << text;
    EXPECT_FALSE(contains(text, "Execution error")) << text;
    EXPECT_FALSE(contains(text, "touch second")) << text;
    EXPECT_FALSE(fs::exists(fs::path(m->sandbox.taskSandboxDir) / "second"));
    auto reports = bodies(kToolOutputs);
    ASSERT_EQ(reports.size(), 1u);
    json reported = reports[0]["tool_outputs"][0];
    EXPECT_EQ(reported["error"], "interrupted by user") << reported;
    EXPECT_EQ(reported["exit_code"], -1) << reported;
    EXPECT_FALSE(reported.value("timed_out", false)) << reported;
    EXPECT_TRUE(bodies(kRunPath).empty());

    // The chat takes input again.
    type("next");
    EXPECT_EQ(m->textInput.value(), "next");
  }
}

TEST_F(ChatApproval, ALongCommandIsCutToAThirdOfTheWindow) {
  std::string script = "python3 - <<'EOF'\nimport sqlite3\n";
  for (int i = 1; i <= 40; ++i)
    script += "db.execute('UPDATE accounts SET plan = ? WHERE id = ?', ('pro', " +
              std::to_string(i) + "))\n";
  script += "EOF";
  propose({action("shell", script,
                  "Move the first forty accounts to the pro plan, as the billing team asked in "
                  "the ticket, so that their invoices of next month already show the new plan "
                  "and its limits.")});
  for (int rows : {20, 24, 40}) {
    send(term::WindowSizeMsg{80, rows});
    const std::vector<std::string> lines = term::splitLines(plainTrimmed(m->view()));
    EXPECT_LE(lines.size(), static_cast<size_t>(rows));
    const std::string text = base::join(lines, "\n");
    for (std::string_view part : {"Action Required", "Command: python3 - <<'EOF'\\nimport",
                                  "Description: Move the first forty", "1. ❯ Allow once",
                                  "2.   Allow for this session", "3.   Deny", "Session-wide"})
      EXPECT_TRUE(contains(text, part)) << rows << ": " << part << "\n" << text;
    size_t first = 0, cut = 0, last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (contains(lines[i], "Command: "))
        first = i;
      if (cut == 0 && contains(lines[i], "more lines (v to view all)"))
        cut = i;
      if (contains(lines[i], "\\nEOF"))
        last = i;
    }
    // As many rows of the head as of the tail, the command's end among them.
    ASSERT_GT(cut, first) << text;
    EXPECT_EQ(last - cut, cut - first) << text;
    EXPECT_LE(last - first + 1, std::max<size_t>(3, rows / 3)) << "a third of the rows\n" << text;
    EXPECT_TRUE(
        std::regex_search(lines[cut], std::regex("│ +… [0-9]+ more lines \\(v to view all\\) +│")))
        << lines[cut];
  }
}

// A command that does not fit is allowed only once all of it was on the screen: the tail of a
// long line of A's hides a second command.
TEST_F(ChatApproval, APartlyShownCommandIsViewedWholeBeforeItIsAllowed) {
  const std::string command = "echo " + std::string(2975, 'A') + " ; rm -rf ~/precious";
  ASSERT_EQ(command.size(), 3000u);
  propose({action("shell", command)});
  send(term::WindowSizeMsg{80, 24});
  std::string screen = plainTrimmed(m->view());
  EXPECT_TRUE(contains(screen, "Command: echo")) << screen;
  EXPECT_TRUE(contains(screen, "more lines (v to view all)")) << screen;
  EXPECT_TRUE(contains(screen, "; rm -rf ~/precious")) << "the tail is in sight\n" << screen;

  for (const term::KeyMsg& allow : {key(KT::Enter), typed("1"), typed("2")}) {
    EXPECT_FALSE(send(allow));
    EXPECT_EQ(m->state, cmd::approvalAction);
  }
  screen = plainTrimmed(m->view());
  EXPECT_TRUE(contains(screen, "View the whole command (v) before allowing it")) << screen;
  EXPECT_FALSE(contains(transcript(), "Executing")) << transcript();

  // The view of the whole command, scrolled to its end; keys that answer do nothing there.
  send(typed("v"));
  screen = plainTrimmed(m->view());
  EXPECT_TRUE(contains(screen, "The whole command (lines 1-")) << screen;
  EXPECT_LE(term::splitLines(screen).size(), 24u) << screen;
  EXPECT_FALSE(send(key(KT::Enter)));
  for (int i = 0; i < 100 && !contains(plainTrimmed(m->view()), "rm -rf ~/precious"); ++i)
    send(key(KT::PgDown));
  screen = plainTrimmed(m->view());
  EXPECT_TRUE(contains(screen, "rm -rf ~/precious")) << screen;
  send(typed("v"));
  screen = plainTrimmed(m->view());
  EXPECT_TRUE(contains(screen, "Action Required")) << screen;
  EXPECT_FALSE(contains(screen, "View the whole command")) << screen;

  term::Cmd work = send(key(KT::Enter));
  ASSERT_TRUE(work);
  EXPECT_EQ(m->state, cmd::approvalNone);
  finishWork(std::move(work));
  EXPECT_TRUE(contains(transcriptJoined(), "Executing: echo AAAA")) << transcript();
  EXPECT_EQ(bodies(kToolOutputs).size(), 1u);
}

// Deny needs no view: it acts on whatever the dialog showed.
TEST_F(ChatApproval, APartlyShownCommandCanBeDeniedAtOnce) {
  propose({action("shell", "echo " + std::string(2975, 'A') + " ; rm -rf ~/precious")});
  send(term::WindowSizeMsg{80, 24});
  send(typed("3"));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(contains(transcriptJoined(), "Action denied: echo AAAA")) << transcript();
}

// A dialog takes Enter and the digits only once it has been on the screen for a moment, and a
// moment after the last of them: a key pressed for the screen before, or a held Enter, never
// answers it.
TEST_F(ChatApproval, ANewDialogIgnoresEnterAndDigitsForAMoment) {
  using namespace std::chrono_literals;
  propose({action("shell", "echo first"), action("shell", "echo second")});
  auto draw = [&] {
    (void)m->view();
    (void)m->shown(clock->now());
  };
  auto press = [&](const term::KeyMsg& k, std::chrono::milliseconds after) {
    clock->advance(after);
    draw();
    return m->update(k);
  };
  // Drawn now: an Enter 50 ms later, and one every 100 ms after it (a held key), do nothing.
  draw();
  EXPECT_FALSE(press(key(KT::Enter), 50ms));
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(press(key(KT::Enter), 100ms));
  EXPECT_FALSE(press(typed("1"), 250ms));
  EXPECT_EQ(m->state, cmd::approvalAction);
  // Other keys still move the highlight.
  EXPECT_FALSE(press(key(KT::Down), 10ms));
  EXPECT_EQ(m->approvalChoice, 1);
  EXPECT_FALSE(press(key(KT::Up), 10ms));
  // 300 ms after the last Enter or digit it acts.
  term::Cmd work = press(key(KT::Enter), 300ms);
  ASSERT_TRUE(work);
  EXPECT_FALSE(finishWork(std::move(work)));
  ASSERT_EQ(m->state, cmd::approvalAction);
  ASSERT_EQ(m->currentActionIdx, 1);
  // The next dialog is new: an Enter right after it was drawn does nothing.
  draw();
  EXPECT_FALSE(press(key(KT::Enter), 50ms));
  EXPECT_EQ(m->currentActionIdx, 1);
  EXPECT_TRUE(contains(transcript(), "Executing: echo first")) << transcript();
  EXPECT_FALSE(contains(transcript(), "Executing: echo second")) << transcript();
}

// What counts is when a key came, not when the chat handled it. Dialog A is answered; two
// more Enters come before dialog B's frame is written, and the chat, stalled, handles them a
// second after B is on the screen: B stays open. An Enter that comes after B settled answers it.
TEST_F(ChatApproval, AKeyThatCameBeforeTheDialogWasOnTheScreenNeverAnswersIt) {
  using namespace std::chrono_literals;
  workspace.write("notes.txt", "keep\n");
  propose({action("filesystem", "read notes.txt"), action("shell", "rm -f notes.txt")});
  auto came = [](term::KeyType t, base::Clock::time_point at) {
    term::KeyMsg k = key(t);
    k.cameAfter = at;
    return k;
  };
  (void)m->view();
  const auto shownA = clock->now();
  EXPECT_EQ(m->shown(shownA), shownA + cmd::kDialogSettle);
  clock->advance(500ms);
  term::Cmd work = m->update(came(KT::Enter, shownA + 450ms));
  ASSERT_TRUE(work) << "an Enter that came after A settled answers it";
  EXPECT_FALSE(finishWork(std::move(work)));
  ASSERT_EQ(m->state, cmd::approvalAction);
  ASSERT_EQ(m->currentActionIdx, 1);

  const std::vector<term::KeyMsg> queued = {came(KT::Enter, clock->now() + 40ms),
                                            came(KT::Enter, clock->now() + 80ms)};
  clock->advance(100ms);
  (void)m->view();
  const auto shownB = clock->now();
  EXPECT_EQ(m->shown(shownB), shownB + cmd::kDialogSettle);
  clock->advance(1s);
  for (const term::KeyMsg& k : queued)
    EXPECT_FALSE(m->update(k));
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->currentActionIdx, 1);
  EXPECT_FALSE(contains(transcript(), "Executing: rm -f notes.txt")) << transcript();

  clock->advance(400ms);
  (void)m->view();
  (void)m->shown(clock->now());
  work = m->update(came(KT::Enter, clock->now() - 50ms));
  ASSERT_TRUE(work) << "an Enter that came after B settled answers it";
  (void)finishWork(std::move(work)); // the batch's end asks the service to go on
  EXPECT_TRUE(contains(transcript(), "Executing: rm -f notes.txt")) << transcript();
}

// Local work that throws (memory running out in the middle of an action) ends with the error;
// the sandbox comes back and the chat goes on.
TEST_F(ChatApproval, LocalWorkThatThrowsEndsWithItsErrorAndTheChatGoesOn) {
  propose({action("shell", "echo x")});
  m->state = cmd::approvalNone;
  term::Cmd work = m->startLocalWork("Running the approved action", true,
                                     [](std::shared_ptr<cmd::taskSandbox>,
                                        base::Context) -> term::Msg { throw std::bad_alloc(); });
  EXPECT_FALSE(finishWork(std::move(work)));
  EXPECT_FALSE(m->localJob);
  EXPECT_TRUE(m->pendingActions.empty());
  EXPECT_TRUE(contains(transcript(), "Error: out of memory")) << transcript();
  type("next");
  EXPECT_EQ(m->textInput.value(), "next");
}

TEST_F(ChatApproval, SessionApprovalIsRememberedForLowAndMediumRiskOnly) {
  workspace.write("b.txt", "bee\n");
  propose({action("filesystem", "read a.txt"), action("filesystem", "read b.txt"),
           action("shell", "read x")});
  finishWork(send(typed("2")));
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
  finishWork(send(later));
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->currentActionIdx, 1);
  EXPECT_EQ(bodies(kToolOutputs).size(), 1u);

  // High and critical actions are run once and never remembered.
  for (std::string command : {"delete a.txt", "mkdir d"}) {
    SetUp();
    propose({action("filesystem", command)});
    term::Cmd next = finishWork(send(typed("2")));
    EXPECT_TRUE(m->approvedSession.empty()) << command;
    EXPECT_TRUE(contains(transcriptJoined(), "Session-wide approval skipped for high-risk "
                                             "action; using one-time approval instead."))
        << transcript();
    EXPECT_TRUE(contains(transcript(), "Executing: " + command)) << transcript();
    EXPECT_TRUE(next) << command;
    EXPECT_TRUE(m->sandbox.taskSandboxDirty) << command;
  }
}

TEST_F(ChatApproval, DenialStopsTheBatchAndContinuesWithWhatWasDecided) {
  propose({action("filesystem", "read a.txt"), action("shell", "echo hi"),
           action("shell", "touch marker")});
  finishWork(send(key(KT::Enter)));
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
  finishWork(send(typed("1")));
  EXPECT_EQ(sandboxFile("a.txt"), "changed\n");
  EXPECT_EQ(workspace.read("a.txt"), "one\n");
  EXPECT_TRUE(m->sandbox.taskSandboxDirty);
  finishWork(send(typed("1")));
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
  EXPECT_FALSE(finishWork(send(key(KT::Enter))));
  EXPECT_TRUE(contains(transcript(), "Sandbox error: ")) << transcript();
  EXPECT_EQ(m->state, cmd::approvalAction);
  EXPECT_EQ(m->currentActionIdx, 0);
  EXPECT_EQ(m->pendingActions.size(), 1u);
  EXPECT_TRUE(bodies(kToolOutputs).empty());

  m->sandbox.workspaceRoot = real;
  EXPECT_TRUE(finishWork(send(key(KT::Enter))));
  EXPECT_EQ(bodies(kToolOutputs).size(), 1u);

  // An automatic batch stops there instead.
  SetUp();
  m->sandbox.workspaceRoot = real / "missing";
  cmd::agentResultMsg r;
  r.actions = {action("filesystem", "read a.txt")};
  EXPECT_FALSE(finishWork(send(r)));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->pendingActions.empty());
  EXPECT_FALSE(m->executing);
}

// The service's step may not hold the count back and its budget is taken from the first answer
// only, at most 20: an answer that keeps saying "step 1" with a huge budget ends after 20.
TEST_F(ChatApproval, ContinuationsAreCountedLocallyUpToTheCeiling) {
  svc.on("POST", kRunPath, Answer::json(R"({"generated_text":"Again.","response_id":"r2",
            "proposed_actions":[{"type":"filesystem","command":"read a.txt","description":"d"}],
            "runtime_state":{"step":1,"budget":100000}})"));
  cmd::agentResultMsg first;
  first.actions = {action("filesystem", "read a.txt")};
  first.runtimeState = cmd::runtimeState{};
  first.runtimeState->Step = 1;
  first.runtimeState->Budget = 100000;
  // Reads run without asking: each answer's read runs, is reported, and the task continues.
  term::Cmd c = send(first);
  for (int i = 0; i < 200 && c; ++i) {
    c = finishWork(std::move(c));
    if (c)
      c = send(c());
  }
  EXPECT_EQ(m->runtimeBudget, cmd::kMaxRuntimeBudget);
  EXPECT_EQ(bodies(kRunPath).size(), 19u) << "steps 2 to 20 after the first answer's step 1";
  EXPECT_TRUE(contains(transcript(), "Runtime continuation budget exhausted after tool execution."))
      << transcript();
}

TEST_F(ChatApproval, SpentBudgetEndsTheBatchIdle) {
  m->runtimeStep = 4;
  m->runtimeBudget = 4;
  propose({action("filesystem", "read a.txt")});
  EXPECT_FALSE(finishWork(send(key(KT::Enter))));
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
    finishWork(send(r));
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
  EXPECT_FALSE(finishWork(send(key(KT::Enter))));
  EXPECT_EQ(workspace.read("config.json"), "{}\n");
  EXPECT_TRUE(m->sandbox.taskSandboxDir.empty());
  EXPECT_FALSE(m->editsFailedVerification);
  EXPECT_FALSE(m->executing);
  EXPECT_TRUE(bodies(kRunPath).empty());
  EXPECT_TRUE(contains(transcript(), "- create config.json")) << transcript();
  EXPECT_EQ(bodies("/v1/knowledge/sync").size(), 1u);
}

// A window of at least 20 rows shows the dialog's title and choices, then as much of the
// preview as fits: every file's header line first, then snippet lines, then how many lines
// are not shown.
TEST_F(ChatEditApproval, ASmallWindowKeepsTheTitleTheChoicesAndEveryFileName) {
  const auto [before, after, util] = chattest::twoFileEdit();
  workspace.write("app.py", before);
  propose({{"app.py", "update", after}, {"lib/util.py", "create", util}});
  size_t total = 0;
  for (const std::string& l : term::splitLines(m->pendingEditPreview))
    total += base::trimSpace(l).empty() ? 0 : 1;

  for (int rows : {20, 24, 30}) {
    send(term::WindowSizeMsg{80, rows});
    const std::vector<std::string> lines = term::splitLines(plainTrimmed(m->view()));
    EXPECT_LE(lines.size(), static_cast<size_t>(rows));
    std::vector<std::string> inside;
    for (const std::string& l : lines)
      inside.push_back(insideBorder(l));
    auto at = [&](std::string_view part) {
      auto it =
          std::ranges::find_if(inside, [&](const std::string& l) { return l.starts_with(part); });
      return it == inside.end() ? std::string::npos : static_cast<size_t>(it - inside.begin());
    };
    const size_t title = at("Code Changes Proposed"), allow = at("1. ❯ Allow once"),
                 deny = at("2.   Deny"), app = at("UPDATE app.py"), lib = at("CREATE lib/util.py"),
                 cut = at("… "), review = at("Review the snippet(s)");
    ASSERT_NE(review, std::string::npos) << rows << "\n" << base::join(lines, "\n");
    EXPECT_LT(title, allow);
    EXPECT_LT(allow, deny);
    EXPECT_LT(deny, app);
    EXPECT_LT(app, lib);
    EXPECT_LT(lib, cut);
    EXPECT_LT(cut, review);
    // The preview lines on the screen and the ones the last line counts make the whole preview.
    size_t shown = 0;
    for (size_t i = app; i < cut; ++i)
      shown += inside[i].empty() ? 0 : 1;
    std::smatch n;
    ASSERT_TRUE(std::regex_match(inside[cut], n, std::regex("… ([0-9]+) more lines not shown")))
        << inside[cut];
    EXPECT_EQ(shown + std::stoul(n[1]), total) << rows << "\n" << base::join(lines, "\n");
  }
  // A window with room for everything shows the preview whole under the usual screen.
  send(term::WindowSizeMsg{80, 90});
  const std::string text = plainTrimmed(m->view());
  EXPECT_TRUE(contains(text, "Quorvel Control Plane")) << text;
  EXPECT_FALSE(contains(text, "more lines not shown")) << text;
}

// Twelve edited files in a small window: the first and the last names are shown around the line
// that says how to see them all, and the edits are allowed only once every name was on screen.
TEST_F(ChatEditApproval, EditsAreAllowedOnlyOnceEveryFileNameWasShown) {
  std::vector<cmd::CodeEdit> edits;
  for (int i = 1; i <= 12; ++i)
    edits.push_back({"src/module_" + std::to_string(i) + ".py", "create", "x = 1\n"});
  propose(edits);
  send(term::WindowSizeMsg{80, 24});
  std::string screen = plainTrimmed(m->view());
  EXPECT_LE(term::splitLines(screen).size(), 24u) << screen;
  EXPECT_TRUE(contains(screen, "CREATE src/module_1.py")) << screen;
  EXPECT_TRUE(contains(screen, "- CREATE src/module_12.py")) << screen;
  EXPECT_TRUE(contains(screen, "more lines (v to view all)")) << screen;

  EXPECT_FALSE(send(key(KT::Enter)));
  EXPECT_FALSE(send(typed("1")));
  EXPECT_EQ(m->state, cmd::approvalEdit);
  screen = plainTrimmed(m->view());
  EXPECT_TRUE(contains(screen, "View every file (v) before allowing them")) << screen;

  send(typed("v"));
  std::string seen;
  for (int i = 0; i < 100 && !contains(seen, "module_12.py"); ++i) {
    seen += plainTrimmed(m->view());
    send(key(KT::Down));
  }
  for (int i = 1; i <= 12; ++i)
    EXPECT_TRUE(contains(seen, "src/module_" + std::to_string(i) + ".py")) << i << "\n" << seen;
  send(key(KT::Esc)); // leaves the view, not the dialog
  EXPECT_EQ(m->state, cmd::approvalEdit);
  term::Cmd work = send(key(KT::Enter));
  ASSERT_TRUE(work);
  EXPECT_EQ(m->state, cmd::approvalNone);
  finishWork(std::move(work));
}

// Where only the blank lines between the files have to go, nothing says lines are missing.
TEST_F(ChatEditApproval, NoLineIsSaidMissingWhenOnlyBlankLinesGo) {
  std::string body;
  for (int i = 1; i <= 8; ++i)
    body += "VALUE_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  propose({{"a.py", "create", body}, {"b.py", "create", body}, {"c.py", "create", body}});
  bool cut = false;
  for (int rows = 20; rows <= 90; ++rows) {
    send(term::WindowSizeMsg{80, rows});
    const std::string text = plainTrimmed(m->view());
    cut = cut || contains(text, "more lines not shown");
    EXPECT_FALSE(contains(text, "… 0 more lines")) << rows << "\n" << text;
  }
  EXPECT_TRUE(cut) << "some window cuts the preview";
}

struct ChatVerification : ChatEditApproval {
  testsupport::TempDir tools{"quorvel-chat-tools-"};
  void SetUp() override {
    ChatEditApproval::SetUp();
    // A stand-in python whose compile step fails with a message on the edited file (and passes
    // on the file as it was, so the failure counts against the edit).
    tools.write("python", "#!/bin/sh\ngrep -q 'x = 2' tool.py || exit 0\n"
                          "echo 'SyntaxError: bad'\nexit 1\n");
    fs::permissions(tools.path() / "python", fs::perms::owner_all);
    m->verification.searchPathFirst = {tools.path()};
    workspace.write("tool.py", "x = 1\n");
  }
  // Makes the workspace a repository holding its files as they are.
  void commitWorkspace() {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"init", "-q", "."}, {"add", "-A"}, {"commit", "-q", "-m", "first"}}) {
      args.insert(args.begin(), {"-c", "user.name=t", "-c", "user.email=t@example.com"});
      testsupport::git(workspace.path(), std::move(args));
    }
  }
};

TEST_F(ChatVerification, FailureContinuesWithTheReportAndIsNotPromoted) {
  m->runtimeStep = 1;
  propose({{"tool.py", "update", "x = 2\n"}});
  term::Cmd next = finishWork(send(key(KT::Enter)));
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

// The steps run once more on the tree the working folder gets: an edit that breaks with the user's
// kept file fails verification, and the report the service is asked to fix names that file.
TEST_F(ChatVerification, AnEditThatBreaksWithTheUsersKeptFileFails) {
  // compileall's stand-in: every function route.py calls is defined in some module.
  tools.write("python",
              "#!/bin/sh\nfor n in $(grep -ho '[A-Za-z_][A-Za-z_0-9]*(' route.py | tr -d '(' | "
              "sort -u); do\n  grep -q \"def $n(\" *.py || { echo \"route.py:5: NameError: name "
              "'$n' is not defined\"; exit 1; }\ndone\n");
  fs::permissions(tools.path() / "python", fs::perms::owner_all);
  const std::string mux = "def cleanPath(p):\n    return p\n";
  const std::string usersMux = "def cleanURLPath(p):\n    return p\n";
  workspace.write("mux.py", mux);
  workspace.write("route.py", "from mux import *\n");
  commitWorkspace();
  workspace.write("mux.py", usersMux);

  m->runtimeStep = 1;
  ChatApproval::propose({action("shell", "git stash -q")});
  finishWork(send(typed("1")));
  ASSERT_EQ(sandboxFile("mux.py"), mux) << transcript();
  propose(
      {{"route.py", "update", "from mux import *\n\n\ndef route():\n    return cleanPath('/')\n"}});
  term::Cmd next = finishWork(send(key(KT::Enter)));
  ASSERT_TRUE(next) << transcript();
  EXPECT_TRUE(m->editsFailedVerification);
  EXPECT_TRUE(contains(transcriptJoined(),
                       "With the user's uncommitted work the working folder keeps (mux.py)"))
      << transcript();
  send(next());
  auto runs = bodies(kRunPath);
  ASSERT_FALSE(runs.empty());
  const std::string input = runs.back()["input"];
  EXPECT_TRUE(contains(input, "NameError: name 'cleanPath' is not defined")) << input;
  EXPECT_TRUE(contains(input, "- kept mux.py: your uncommitted work")) << input;
  EXPECT_EQ(workspace.read("mux.py"), usersMux);
  EXPECT_EQ(workspace.read("route.py"), "from mux import *\n");
}

// Where no step can run on the tree the working folder gets, the promotion says so.
TEST_F(ChatVerification, KeptWorkNoStepCanJudgeIsNamedAsNotVerified) {
  workspace.write("b.cfg", "b=1\n");
  commitWorkspace();
  workspace.write("a.txt", "mine\n");
  ChatApproval::propose({action("shell", "git stash -q")});
  finishWork(send(typed("1")));
  ASSERT_EQ(sandboxFile("a.txt"), "one\n") << transcript();
  propose({{"b.cfg", "update", "b=2\n"}});
  EXPECT_FALSE(finishWork(send(key(KT::Enter))));
  EXPECT_FALSE(m->editsFailedVerification);
  EXPECT_TRUE(contains(transcript(), "- kept a.txt: your uncommitted work")) << transcript();
  EXPECT_TRUE(contains(transcript(), "- not verified with your kept work: a.txt")) << transcript();
  EXPECT_EQ(workspace.read("a.txt"), "mine\n");
  EXPECT_EQ(workspace.read("b.cfg"), "b=2\n");
}

TEST_F(ChatVerification, AnInterruptedVerificationPromotesNothing) {
  testsupport::TempDir marks{"quorvel-chat-marks-"};
  const std::string name = "quorvel-step-" + marks.path().filename().string();
  tools.write("python", "#!/bin/sh\nexec bash -c 'exec -a " + name + " sleep 30'\n");
  fs::permissions(tools.path() / "python", fs::perms::owner_all);
  propose({{"tool.py", "update", "x = 2\n"}});
  term::Cmd work = send(key(KT::Enter));
  ASSERT_TRUE(work);
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(contains(plainTrimmed(m->view()), "Applying and verifying the code edits"));
  std::future<term::Msg> running = inBackground(std::move(work));
  const pid_t group = startedCommand(name);
  ASSERT_GT(group, 0);
  send(key(KT::Esc));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(testsupport::processGroupGone(group));

  EXPECT_FALSE(send(running.get()));
  EXPECT_TRUE(transcript().ends_with("! Interrupted by user")) << transcript();
  EXPECT_TRUE(m->sandbox.taskSandboxDir.empty()) << "the sandbox changes are discarded";
  EXPECT_EQ(workspace.read("tool.py"), "x = 1\n");
  EXPECT_FALSE(m->executing);
  EXPECT_TRUE(bodies(kRunPath).empty());
  EXPECT_TRUE(bodies("/v1/knowledge/sync").empty());
}

TEST_F(ChatVerification, SpentBudgetLeavesTheEditsUnpromoted) {
  m->runtimeStep = 4;
  propose({{"tool.py", "update", "x = 2\n"}});
  EXPECT_FALSE(finishWork(send(key(KT::Enter))));
  EXPECT_TRUE(
      contains(transcript(), "Runtime continuation budget exhausted after verification failure."))
      << transcript();
  EXPECT_FALSE(m->executing);
  EXPECT_EQ(sandboxFile("tool.py"), "x = 2\n");
  EXPECT_EQ(workspace.read("tool.py"), "x = 1\n");
  EXPECT_TRUE(bodies(kRunPath).empty());
}

} // namespace
