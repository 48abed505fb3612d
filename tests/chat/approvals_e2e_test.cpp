// The action dialog of `quorvel chat` in a real terminal (a private tmux server) against the
// fake service: a shell command carrying an escape sequence is shown escaped inside the
// high-risk box, a session-wide approval of it is refused and it runs once, its result is
// reported and its change reaches the folder after the continuation.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "chat_session.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace {

namespace fs = std::filesystem;
using chattest::readFile;
using testsupport::Answer;

TEST(ChatApprovalSession, ShellActionShownEscapedApprovedOnceAndPromoted) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  testsupport::TempHome home;
  testsupport::TempDir repo("quorvel-chat-repo-");
  repo.write("notes.txt", "notes\n");
  testsupport::FakeService svc;
  chattest::serveChatBasics(svc);
  svc.handle("POST", "/v1/skills/execute", [](const testsupport::RecordedRequest& r) {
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

  fs::path dir = home.path() / "tmux";
  fs::create_directories(dir);
  testsupport::Tmux tmux(
      dir, "chat", 100, 45,
      {"HOME=" + home.str(), "QUORVEL_API_URL=" + svc.url(), "QUORVEL_API_KEY=k"});
  tmux.type("cd '" + repo.str() + "' && '" + testsupport::quorvelBinary() + "' chat");
  ASSERT_TRUE(tmux.waitForText("Type what you want")) << tmux.pane();

  tmux.type("write the report");
  ASSERT_TRUE(tmux.waitForText("Action Required")) << tmux.pane();
  std::string pane = tmux.pane();
  EXPECT_NE(pane.find("Command: echo ok > report.txt # \\x1b[2J"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Risk: high"), std::string::npos) << pane;
  EXPECT_NE(pane.find("╭"), std::string::npos) << pane;

  tmux.keys("2");
  ASSERT_TRUE(tmux.waitForText("Report written.")) << tmux.pane();
  pane = tmux.pane();
  EXPECT_NE(pane.find("Session-wide approval skipped for high-risk action; using one-time "
                      "approval instead."),
            std::string::npos)
      << pane;
  EXPECT_NE(pane.find("Executing: echo ok > report.txt # \\x1b[2J"), std::string::npos) << pane;
  ASSERT_TRUE(tmux.waitFor([&] { return fs::exists(repo.path() / "report.txt"); })) << pane;
  EXPECT_EQ(readFile(repo.path() / "report.txt"), "ok\n");

  auto reports = svc.requestsTo("POST", "/v1/tool/outputs");
  ASSERT_EQ(reports.size(), 1u);
  auto report = nlohmann::json::parse(reports[0].body);
  EXPECT_EQ(report["response_id"], "r1");
  EXPECT_EQ(report["tool_outputs"][0]["exit_code"], 0) << report;

  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

// A long explanation and the dialog about it on a 120x40 screen: the header, the
// explanation's last line and the whole dialog are all in sight.
TEST(ChatApprovalSession, TheDialogLeavesTheReasonInSight) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  testsupport::TempHome home;
  testsupport::TempDir repo("quorvel-chat-repo-");
  testsupport::FakeService svc;
  chattest::serveChatBasics(svc);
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
  svc.on("POST", "/v1/skills/execute",
         Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"}));

  fs::path dir = home.path() / "tmux";
  fs::create_directories(dir);
  testsupport::Tmux tmux(
      dir, "chat", 120, 40,
      {"HOME=" + home.str(), "QUORVEL_API_URL=" + svc.url(), "QUORVEL_API_KEY=k"});
  tmux.type("cd '" + repo.str() + "' && '" + testsupport::quorvelBinary() + "' chat");
  ASSERT_TRUE(tmux.waitForText("Type what you want")) << tmux.pane();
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

} // namespace
