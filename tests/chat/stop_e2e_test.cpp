// Ctrl+Z in `quorvel chat` run from an interactive shell (a private tmux server): the chat stops
// as any terminal program does, with text typed or a dialog open. The shell gets its screen,
// modes and cursor back and its prompt takes commands; "fg" redraws the whole chat, and an Enter
// pressed at once does not answer the redrawn dialog.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_session.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

// The state letter of /proc/<pid>/stat ('T' when stopped); '?' when there is none.
char processState(const std::string& pid) {
  std::string stat = chattest::readFile("/proc/" + base::trimSpace(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST(ChatStop, CtrlZStopsTheChatAndFgRedrawsItWithTheSettleHeld) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  chat.home.serveWorkspace(chat.repo.path());
  chat.svc.handle("POST", "/v1/skills/execute", [](const testsupport::RecordedRequest& r) {
    if (r.header("Accept") != "text/event-stream")
      return Answer::json(R"({"generated_text":"All done.","intent":"implement"})");
    const bool slow = base::contains(nlohmann::json::parse(r.body).value("input", ""), "slow");
    const std::string command =
        slow ? "bash -c 'exec -a qv-detached-sleep sleep 2'; echo RAN-WHILE-STOPPED"
             : "echo made > made.txt";
    nlohmann::json answer = {
        {"generated_text", "I will run it."},
        {"response_id", "r1"},
        {"intent", "implement"},
        {"proposed_actions",
         {{{"type", "shell"}, {"command", command}, {"description", "run a command"}}}}};
    return Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"});
  });
  const fs::path& dir = chat.dir;
  const std::string d = dir.string();
  chattest::ChatStart how;
  how.width = 80;
  how.height = 24;
  how.before = "stty -g > '" + d + "/before'";
  // The chat's process id, for its state.
  how.line = "exec_chat() { " + chattest::chatCommand() + " & echo $! > '" + d +
             "/pid'; fg %1; }; exec_chat";
  testsupport::Tmux& tmux = chat.start(how);
  ASSERT_TRUE(chattest::chatReady(tmux));
  const std::string pid = chattest::readFile(dir / "pid");

  // With text typed: stopped, the shell's terminal as it was, the text there again after fg.
  tmux.keys("half a thought");
  ASSERT_TRUE(tmux.waitForText("half a thought")) << tmux.pane();
  tmux.key("C-z");
  ASSERT_TRUE(tmux.waitFor([&] { return processState(pid) == 'T'; })) << tmux.pane();
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  tmux.type("stty -g > '" + d + "/stopped'; clear; echo STOP''PED");
  ASSERT_TRUE(tmux.waitForText("STOPPED")) << tmux.pane();
  EXPECT_EQ(chattest::readFile(dir / "stopped"), chattest::readFile(dir / "before"));
  tmux.type("fg");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "1"; }));
  ASSERT_TRUE(tmux.waitForText("half a thought")) << tmux.pane();
  tmux.key("C-u");

  // With a dialog open: stopped the same; after fg an Enter at once finds the dialog settling
  // anew and is dropped; only a key after the settle answers it.
  tmux.type("make a file");
  ASSERT_TRUE(tmux.waitForText("Allow once")) << tmux.pane();
  tmux.key("C-z");
  ASSERT_TRUE(tmux.waitFor([&] { return processState(pid) == 'T'; })) << tmux.pane();
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  tmux.type("fg");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "1"; }));
  ASSERT_TRUE(tmux.waitForText("Allow once")) << tmux.pane();
  chattest::readTheDialog();
  EXPECT_NE(tmux.pane().find("Allow once"), std::string::npos) << tmux.pane();
  EXPECT_TRUE(chat.svc.requestsTo("POST", "/v1/tool/outputs").empty());
  EXPECT_FALSE(fs::exists(chat.repo.path() / "made.txt"));
  tmux.keys("1");
  ASSERT_TRUE(tmux.waitForText("All done.")) << tmux.pane();
  ASSERT_TRUE(tmux.waitFor([&] { return fs::exists(chat.repo.path() / "made.txt"); }))
      << tmux.pane();

  // With an approved command running: the command goes on, detached from the terminal, while
  // the chat is stopped; its output is reported once the chat runs again.
  // (Keys typed while the task still ends are not taken.)
  ASSERT_TRUE(tmux.waitForText("Knowledge sync: ok")) << tmux.pane();
  tmux.type("run the slow one");
  ASSERT_TRUE(tmux.waitFor([&] {
    return base::contains(tmux.pane(), "Allow once") &&
           base::contains(tmux.pane(), "qv-detached-sleep");
  })) << tmux.pane();
  chattest::readTheDialog();
  tmux.keys("1");
  const auto running = testsupport::processNamed("qv-detached-sleep", std::chrono::seconds(10));
  ASSERT_TRUE(running) << tmux.pane();
  tmux.key("C-z");
  ASSERT_TRUE(tmux.waitFor([&] { return processState(pid) == 'T'; })) << tmux.pane();
  EXPECT_NE(processState(std::to_string(*running)), 'T');
  // It ends while the chat is still stopped.
  ASSERT_TRUE(tmux.waitFor([&] { return processState(std::to_string(*running)) == '?'; }));
  EXPECT_EQ(processState(pid), 'T');
  tmux.type("fg");
  ASSERT_TRUE(tmux.waitFor([&] {
    for (const auto& report : chat.svc.requestsTo("POST", "/v1/tool/outputs"))
      if (base::contains(report.body, "RAN-WHILE-STOPPED"))
        return true;
    return false;
  })) << tmux.pane();
}

} // namespace
