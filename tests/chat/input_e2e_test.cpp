// `quorvel chat` used end to end in a real terminal (a private tmux server) against the fake
// service: a streamed answer, an action approved and run with its change brought into the
// folder, the login on the shell's screen, "/clear", "/exit", and the terminal as it was before.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_session.h"
#include "cmd/chat/system_commands.h"

namespace {

namespace fs = std::filesystem;
using chattest::readFile;
using testsupport::Answer;

TEST(ChatSession, StreamedAnswerApprovedActionClearAndExit) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  testsupport::TempHome& home = chat.home;
  testsupport::FakeService& svc = chat.svc;
  chat.repo.write("notes.txt", "notes\n");
  home.serveWorkspace(chat.repo.path());
  // Prompts stream; the continuation after the action is a plain answer.
  svc.handle("POST", "/v1/skills/execute", [](const testsupport::RecordedRequest& r) {
    if (r.header("Accept") != "text/event-stream")
      return Answer::json(R"({"generated_text":"All done.","intent":"implement"})");
    std::string input = nlohmann::json::parse(r.body).value("input", "");
    nlohmann::json answer = {{"generated_text", "Hello from the service."},
                             {"model", "m1"},
                             {"response_id", "r1"},
                             {"intent", "implement"}};
    if (input.find("make a file") != std::string::npos) {
      answer["generated_text"] = "I will make it.";
      answer["response_id"] = "r2";
      answer["proposed_actions"] = {
          {{"type", "shell"}, {"command", "echo made > made.txt"}, {"description", "make a file"}}};
    }
    return Answer::stream(
        {"event: message\ndata: Hel\n\n", "event: done\ndata: " + answer.dump() + "\n\n"},
        std::chrono::milliseconds(20));
  });

  // The login is answered at its second poll, so its screen can be looked at meanwhile.
  svc.on(
      "GET", "/v1/public/auth/cli/poll",
      {Answer::of(404, ""), Answer::json(R"({"api_key":"KEY-chat","organization_id":"org-1"})")});
  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
  // A browser opener that opens nothing.
  testsupport::TempDir bin("quorvel-bin-");
  bin.write("xdg-open", "#!/bin/sh\nexit 0\n", 0755);
  const char* inherited = std::getenv("PATH");

  const fs::path& dir = chat.dir;
  chattest::ChatStart how;
  how.env = {"PATH=" + bin.str() + ":" + (inherited ? inherited : "/usr/bin:/bin")};
  how.before = "stty -g > '" + dir.string() + "/before'";
  testsupport::Tmux& tmux = chat.start(how);
  ASSERT_TRUE(chattest::chatReady(tmux));

  tmux.type("say hello");
  ASSERT_TRUE(tmux.waitForText("Hello from the service.")) << tmux.pane();
  EXPECT_NE(tmux.pane().find("❯ say hello"), std::string::npos) << tmux.pane();

  tmux.type("make a file");
  ASSERT_TRUE(tmux.waitForText("Allow once")) << tmux.pane();
  EXPECT_NE(tmux.pane().find("echo made > made.txt"), std::string::npos) << tmux.pane();
  chattest::readTheDialog();
  tmux.keys("1");
  ASSERT_TRUE(tmux.waitForText("All done.")) << tmux.pane();
  ASSERT_TRUE(tmux.waitFor([&] { return fs::exists(chat.repo.path() / "made.txt"); }))
      << tmux.pane();
  EXPECT_EQ(readFile(chat.repo.path() / "made.txt"), "made\n");
  EXPECT_EQ(svc.requestsTo("POST", "/v1/tool/outputs").size(), 1u);
  ASSERT_TRUE(tmux.waitForText("Knowledge sync: ok")) << tmux.pane();

  // The login has the terminal to itself: the shell's screen, then the chat again. The first
  // Enter completes the highlighted suggestion, the second submits.
  // Keys typed while the chat still ends the task (a loaded machine) are not taken: type again.
  bool typed = false;
  for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
    tmux.keys("/auth");
    typed = tmux.waitForText("/auth");
  }
  ASSERT_TRUE(typed) << tmux.pane();
  tmux.key("Enter");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitForText("Waiting for authentication...")) << tmux.pane();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  EXPECT_NE(tmux.pane().find("Ready."), std::string::npos) << "the screen the chat took over";
  ASSERT_TRUE(tmux.waitForText("Auth sequence finished.")) << tmux.pane();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
  EXPECT_NE(tmux.pane().find("All done."), std::string::npos) << tmux.pane();
  EXPECT_EQ(home.readQuorvel("api_key"), "KEY-chat");

  tmux.type("/clear");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitFor([&] {
    std::string pane = tmux.pane();
    return pane.find("All done.") == std::string::npos &&
           pane.find("Auth sequence finished.") == std::string::npos;
  })) << tmux.pane();
  EXPECT_EQ(tmux.pane().find("❯ /clear"), std::string::npos) << tmux.pane();
  EXPECT_NE(tmux.pane().find("Type what you want"), std::string::npos) << tmux.pane();

  tmux.type("/exit");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  tmux.type("stty -g > '" + dir.string() + "/after'; echo EXI''TED $?");
  ASSERT_TRUE(tmux.waitForText("EXITED 0")) << tmux.pane();
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  EXPECT_EQ(readFile(dir / "after"), readFile(dir / "before"));
  EXPECT_FALSE(readFile(dir / "before").empty());
}

// With no browser to open it, the feedback page's address, longer than the window is wide, is
// printed unbroken: the terminal wraps it, so it is one line to copy.
TEST(ChatSession, AnAddressToOpenByHandIsOneLine) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  testsupport::TempDir noPrograms("quorvel-bin-"); // so no browser opener is found
  chattest::ChatStart how;
  how.width = 80;
  how.height = 30;
  how.line = "PATH='" + noPrograms.str() + "' " + chattest::chatCommand();
  testsupport::Tmux& tmux = chat.start(how);
  ASSERT_TRUE(chattest::chatReady(tmux));

  const std::string feedback = "the address of this page is much longer than the window";
  const std::string address = cmd::resolveFeedbackURL(feedback);
  ASSERT_GT(address.size(), 80u);
  tmux.type("/feedback " + feedback);
  ASSERT_TRUE(tmux.waitForText("Open manually:")) << tmux.pane();
  const std::string joined = tmux.run({"capture-pane", "-p", "-J", "-t", "chat"});
  bool whole = false;
  for (const std::string& line : base::split(joined, "\n"))
    whole = whole || base::trimSpace(line) == "Open manually: " + address;
  EXPECT_TRUE(whole) << joined;
  EXPECT_EQ(tmux.pane().find(address), std::string::npos) << "the window is narrower";

  tmux.type("/exit"); // the first Enter completes the suggestion
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

} // namespace
