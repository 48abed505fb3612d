// `quorvel chat` as a user starts it: in a real terminal (a private tmux server) the boot
// screen, then the chat screen, a suggestion while typing, Ctrl+C back to the shell with the
// terminal as it was; without a terminal the error and status 1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/text.h"
#include "chat_fixture.h"
#include "chat_session.h"
#include "cmd/chat/launch.h"
#include "platform/terminal/width.h"
#include "support/cli_runner.h"
#include "support/paths.h"
#include "support/tmux.h"

namespace {

namespace fs = std::filesystem;
using chattest::readFile;
using testsupport::Answer;

TEST(ChatLaunch, BootScreenThenChatScreenThenBackToTheShell) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  testsupport::TempHome home;
  testsupport::TempDir repo("quorvel-chat-repo-");
  testsupport::FakeService svc;
  svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":[]})"));
  const fs::path dir = home.path() / "tmux";
  const std::string d = dir.string();
  chattest::ChatStart how;
  how.apiKey.clear();
  how.before = "stty -g > '" + d + "/before'";
  auto terminal = chattest::startChat(dir, home, repo.path(), svc, how);
  testsupport::Tmux& tmux = *terminal;

  ASSERT_TRUE(chattest::chatReady(tmux));
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
  std::string pane = tmux.pane();
  EXPECT_NE(pane.find("Quorvel Control Plane • Run agents with governed context and memory"),
            std::string::npos)
      << pane;
  EXPECT_NE(pane.find("org: none • proj: "), std::string::npos) << pane;
  EXPECT_NE(pane.find("┌"), std::string::npos) << pane;

  tmux.keys("/mo");
  ASSERT_TRUE(tmux.waitForText("models       Choose active model")) << tmux.pane();

  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  // Leaving the chat shows again what it took over from: the boot screen.
  pane = tmux.pane();
  EXPECT_NE(pane.find("⠋ Initializing Quorvel..."), std::string::npos) << pane;
  EXPECT_NE(pane.find("⠼ Ready."), std::string::npos) << pane;
  EXPECT_NE(pane.find("██████"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("MARKER"), std::string::npos) << "the screen was cleared first";
  tmux.type("stty -g > '" + d + "/after'; echo EXI''TED $?");
  ASSERT_TRUE(tmux.waitForText("EXITED 0")) << tmux.pane();
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  EXPECT_EQ(readFile(dir / "after"), readFile(dir / "before"));
  EXPECT_FALSE(readFile(dir / "before").empty());
}

// Into a pipe the chat would write its boot screen and escape sequences: it says it needs a
// terminal instead, and asks the service nothing.
TEST(ChatLaunch, WithoutATerminalTheChatSaysSoAndDrawsNothing) {
  testsupport::TempHome home;
  testsupport::FakeService svc;
  testsupport::CliRunner cli(home);
  cli.service(svc);
  auto r = cli.run({"chat"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: quorvel chat needs a terminal; to ask the agent without one, run: "
                   "quorvel <your question>\n");
  EXPECT_EQ(svc.requestCount(), 0u);
}

TEST(ChatBoot, FiveCentredLinesAfterTheBannerInHalfASecond) {
  std::ostringstream out;
  base::FakeClock clock;
  cmd::showPremiumBoot(out, clock);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(500));
  auto lines = platform::terminal::splitLines(out.str());
  // "", six banner rows, the banner's blank row, "", five status lines, "", "".
  ASSERT_EQ(lines.size(), 16u) << out.str();
  EXPECT_EQ(lines[0], "");
  for (size_t i = 1; i <= 7; ++i)
    EXPECT_EQ(platform::terminal::stringWidth(lines[i]), 120u) << i;
  const char* want[] = {"⠋ Initializing Quorvel...", "⠙ Loading context engine...",
                        "⠹ Connecting control plane...", "⠸ Starting agent runtime...", "⠼ Ready."};
  for (size_t i = 0; i < 5; ++i) {
    const std::string& line = lines[9 + i];
    std::string text = chattest::plain(line);
    EXPECT_EQ(base::trimSpace(text), want[i]);
    EXPECT_EQ(platform::terminal::stringWidth(line), 120u);
    // Centred: the blanks on the left and right differ by at most one.
    size_t left = text.find_first_not_of(' ');
    size_t right = text.size() - text.find_last_not_of(' ') - 1;
    EXPECT_LE(right - left, 1u) << text;
  }
  // Only the word "Ready." is written unstyled.
  EXPECT_NE(lines[13].find("⠼\x1b[0m Ready."), std::string::npos) << lines[13];
  EXPECT_NE(lines[12].find("\x1b[38;5;242m"), std::string::npos) << lines[12];
  EXPECT_EQ(lines[14], "");
}

TEST(ChatBoot, ClearTerminalMovesHomeThenErases) {
  std::ostringstream out;
  cmd::clearTerminal(out);
  EXPECT_EQ(out.str(), "\x1b[H\x1b[2J");
}

} // namespace
