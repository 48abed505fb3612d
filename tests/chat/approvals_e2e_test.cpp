// The action dialog of `quorvel chat` in a real terminal (a private tmux server) against the
// fake service: a shell command carrying an escape sequence is shown escaped inside the
// high-risk box, a session-wide approval of it is refused and it runs once, its result is
// reported and its change reaches the folder after the continuation.
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat_session.h"

namespace {

namespace fs = std::filesystem;
using chattest::readFile;
using testsupport::Answer;

TEST(ChatApprovalSession, ShellActionShownEscapedApprovedOnceAndPromoted) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  chat.repo.write("notes.txt", "notes\n");
  chat.svc.handle("POST", "/v1/skills/execute", [](const testsupport::RecordedRequest& r) {
    if (r.header("Accept") != "text/event-stream")
      return Answer::json(R"({"generated_text":"Report written.","intent":"implement"})");
    nlohmann::json answer = {{"generated_text", "I will write the report."},
                             {"response_id", "r1"},
                             {"intent", "implement"},
                             {"proposed_actions",
                              {{{"type", "shell"},
                                {"command", "echo ok > report.txt # \x1b[2J"},
                                {"description", "write the report"}}}}};
    return Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"});
  });

  chattest::ChatStart how;
  how.width = 100;
  how.height = 45;
  testsupport::Tmux& tmux = chat.start(how);
  ASSERT_TRUE(chattest::chatReady(tmux));

  tmux.type("write the report");
  ASSERT_TRUE(tmux.waitForText("Action Required")) << tmux.pane();
  std::string pane = tmux.pane();
  EXPECT_NE(pane.find("Command: echo ok > report.txt # \\x1b[2J"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Risk: high"), std::string::npos) << pane;
  EXPECT_NE(pane.find("╭"), std::string::npos) << pane;

  chattest::readTheDialog();
  tmux.keys("2");
  ASSERT_TRUE(tmux.waitForText("Report written.")) << tmux.pane();
  pane = tmux.pane();
  EXPECT_NE(pane.find("Session-wide approval skipped for high-risk action; using one-time "
                      "approval instead."),
            std::string::npos)
      << pane;
  EXPECT_NE(pane.find("Executing: echo ok > report.txt # \\x1b[2J"), std::string::npos) << pane;
  // Ctrl+C during the promotion only offers to stop it, so the test waits for its summary.
  ASSERT_TRUE(tmux.waitForText("Promoted sandbox changes:")) << tmux.pane();
  EXPECT_EQ(readFile(chat.repo.path() / "report.txt"), "ok\n");

  auto reports = chat.svc.requestsTo("POST", "/v1/tool/outputs");
  ASSERT_EQ(reports.size(), 1u);
  auto report = nlohmann::json::parse(reports[0].body);
  EXPECT_EQ(report["response_id"], "r1");
  EXPECT_EQ(report["tool_outputs"][0]["exit_code"], 0) << report;

  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

// A chat on an 80x24 screen whose answer proposes two actions, `read notes.txt` and then
// `rm -f notes.txt`, with the first dialog on the screen and read.
testsupport::Tmux& startTwoSteps(chattest::ChatSession& chat) {
  nlohmann::json answer = {
      {"generated_text", "Two steps."},
      {"response_id", "r1"},
      {"intent", "implement"},
      {"proposed_actions",
       {{{"type", "filesystem"}, {"command", "read notes.txt"}, {"description", "one"}},
        {{"type", "shell"}, {"command", "rm -f notes.txt"}, {"description", "two"}}}}};
  chat.repo.write("notes.txt", "keep\n");
  chat.svc.on("POST", "/v1/skills/execute",
              Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"}));
  chattest::ChatStart how;
  how.width = 80;
  how.height = 24;
  testsupport::Tmux& tmux = chat.start(how);
  EXPECT_TRUE(chattest::chatReady(tmux));
  tmux.type("do both");
  EXPECT_TRUE(tmux.waitForText("Command: read notes.txt")) << tmux.pane();
  chattest::readTheDialog();
  return tmux;
}

// Enter pressed twice 50 ms apart on an 80x24 screen approves the dialog that was read, never
// the one drawn between the two presses.
TEST(ChatApprovalSession, ADoubleEnterApprovesOneDialogOnly) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  testsupport::Tmux& tmux = startTwoSteps(chat);
  ASSERT_FALSE(::testing::Test::HasFailure());
  tmux.key("Enter");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitForText("Command: rm -f notes.txt")) << tmux.pane();
  // A key pressed now moves the highlight: every key before it has been dealt with.
  tmux.key("Down");
  ASSERT_TRUE(tmux.waitForText("❯ Allow for this session")) << tmux.pane();
  EXPECT_EQ(chat.svc.requestsTo("POST", "/v1/tool/outputs").size(), 1u);
  EXPECT_EQ(tmux.pane().find("Executing: rm -f notes.txt"), std::string::npos) << tmux.pane();

  tmux.key("Escape");
  ASSERT_TRUE(tmux.waitFor([&] {
    return tmux.pane().find("Action Required") == std::string::npos;
  })) << tmux.pane();
  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

// The child of `parent` (the chat a shell started), polling up to 10 s; 0 when none.
pid_t childOf(pid_t parent) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat))
        continue;
      size_t close = stat.rfind(')');
      char state = 0;
      long ppid = 0;
      if (close != std::string::npos &&
          std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
        return static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Dialog B of two comes up while the chat's main thread is stopped (as a starved processor or
// swap would stall it) before B settled; an Enter typed during the stop came before B settled,
// however late the chat reads it, so it does not approve B's `rm`.
TEST(ChatApprovalSession, AnEnterTypedWhileTheChatStalledDoesNotApproveTheNextDialog) {
  using namespace std::chrono_literals;
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  testsupport::Tmux& tmux = startTwoSteps(chat);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const pid_t shell = static_cast<pid_t>(std::stol(tmux.format("#{pane_pid}")));
  const pid_t chatPid = childOf(shell);
  ASSERT_GT(chatPid, 0);

  // Watches what the chat writes for B, so the stop begins well within B's settle. B comes up
  // only after the chat read the Enter that answers A, so the time before that Enter bounds how
  // long B has been up; the pane's copy of the output can lag behind the chat by any time.
  const fs::path written = chat.dir / "written";
  tmux.run({"pipe-pane", "-o", "-t", "chat", "cat >> '" + written.string() + "'"});
  const auto beforeB = std::chrono::steady_clock::now();
  tmux.key("Enter");
  const auto giveUp = beforeB + 20s;
  while (readFile(written).find("rm -f notes.txt") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << tmux.pane();
    std::this_thread::sleep_for(1ms);
  }
  // Only the main thread stops: the chat's other threads go on.
  if (::ptrace(PTRACE_SEIZE, chatPid, nullptr, nullptr) != 0)
    GTEST_SKIP() << "ptrace is not permitted here (" << std::strerror(errno)
                 << "): the stall is not reproduced";
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, chatPid, nullptr, nullptr), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(chatPid, &status, __WALL), chatPid);
  const auto stopped = std::chrono::steady_clock::now();
  tmux.key("Enter");
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(::ptrace(PTRACE_DETACH, chatPid, nullptr, nullptr), 0) << std::strerror(errno);
  const auto stopAfter = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - beforeB);
  ::testing::Test::RecordProperty("stop_after_ms", static_cast<int>(stopAfter.count()));
  if (stopAfter >= cmd::kDialogSettle - 50ms)
    GTEST_SKIP() << "the chat was stopped " << stopAfter.count()
                 << " ms after the Enter that brings B up: B's settle may have ended before";

  // A key pressed now moves the highlight: every key before it has been dealt with.
  tmux.key("Down");
  auto seen = [&](std::string_view text) { return tmux.pane().find(text) != std::string::npos; };
  ASSERT_TRUE(tmux.waitFor([&] {
    return seen("❯ Allow for this session") || seen("Executing: rm -f notes.txt");
  })) << tmux.pane();
  EXPECT_FALSE(seen("Executing: rm -f notes.txt")) << tmux.pane();
  EXPECT_EQ(chat.svc.requestsTo("POST", "/v1/tool/outputs").size(), 1u);
  EXPECT_EQ(readFile(chat.repo.path() / "notes.txt"), "keep\n");

  tmux.key("Escape");
  ASSERT_TRUE(tmux.waitFor([&] {
    return tmux.pane().find("Action Required") == std::string::npos;
  })) << tmux.pane();
  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

// A long explanation and the dialog about it on a 120x40 screen: the header, the
// explanation's last line and the whole dialog are all in sight.
TEST(ChatApprovalSession, TheDialogLeavesTheReasonInSight) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  std::string explanation;
  for (int i = 1; i <= 30; ++i)
    explanation += "Finding " + std::to_string(i) + ".\n";
  explanation += "So the report is stale and must be written again.";
  nlohmann::json answer = {{"generated_text", explanation},
                           {"response_id", "r1"},
                           {"intent", "implement"},
                           {"proposed_actions",
                            {{{"type", "shell"},
                              {"command", "echo ok > report.txt"},
                              {"description", "write the report"}}}}};
  chat.svc.on("POST", "/v1/skills/execute",
              Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"}));

  testsupport::Tmux& tmux = chat.start();
  ASSERT_TRUE(chattest::chatReady(tmux));
  tmux.type("write the report");
  ASSERT_TRUE(tmux.waitForText("Action Required")) << tmux.pane();
  ASSERT_TRUE(tmux.waitForText("higher-risk actions.")) << tmux.pane();
  const std::string pane = tmux.pane();
  EXPECT_NE(pane.find("Quorvel Control Plane"), std::string::npos) << pane;
  EXPECT_NE(pane.find("So the report is stale and must be written again."), std::string::npos)
      << pane;
  EXPECT_NE(pane.find("Finding 30."), std::string::npos) << pane;
  EXPECT_NE(pane.find("╰"), std::string::npos) << pane;
  tmux.key("Escape");
  ASSERT_TRUE(tmux.waitFor([&] {
    return tmux.pane().find("Action Required") == std::string::npos;
  })) << tmux.pane();
  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

// The chat runs read-only actions without asking. A search and a read of .env proposed by the
// service are run, and no line of .env reaches the service.
TEST(ChatApprovalSession, AutoRunReadsNeverSendSecretFiles) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  chat.repo.write(".env", "DB_PASSWORD=hunter2\n");
  chat.repo.write("src/db.py", "password = env('DB_PASSWORD')\n");
  chat.svc.handle("POST", "/v1/skills/execute", [](const testsupport::RecordedRequest& r) {
    if (r.header("Accept") != "text/event-stream")
      return Answer::json(R"({"generated_text":"Looked around.","intent":"explain"})");
    nlohmann::json look = {{"type", "filesystem"}, {"description", "look"}};
    nlohmann::json answer = {{"generated_text", "Let me look."},
                             {"response_id", "r1"},
                             {"intent", "explain"},
                             {"proposed_actions", nlohmann::json::array()}};
    for (const char* command : {"search PASSWORD", "read .env"}) {
      look["command"] = command;
      answer["proposed_actions"].push_back(look);
    }
    return Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"});
  });

  testsupport::Tmux& tmux = chat.start({});
  ASSERT_TRUE(chattest::chatReady(tmux));
  tmux.type("where is the password set");
  ASSERT_TRUE(tmux.waitForText("Looked around.")) << tmux.pane();
  EXPECT_NE(tmux.pane().find("Auto-running safe read-only local actions."), std::string::npos)
      << tmux.pane();

  const auto reports = chat.svc.requestsTo("POST", "/v1/tool/outputs");
  ASSERT_FALSE(reports.empty());
  std::string all;
  for (const auto& r : reports)
    all += r.body;
  EXPECT_NE(all.find("src/db.py:1:"), std::string::npos) << all;
  EXPECT_NE(all.find(".env may hold secrets; its content is not sent"), std::string::npos) << all;
  for (const auto& r : chat.svc.requests())
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.path;

  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

} // namespace
