// Drives the demo program in a real terminal: a private tmux server runs it in a shell, the
// test types into it, reads the pane back, suspends and resumes it, quits it, and checks that
// the terminal's modes, screen and cursor came back as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state letter of /proc/<pid>/stat ('T' when stopped).
char processState(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST(TerminalTmux, DemoRunsAndRestoresTheTerminal) {
  if (!testsupport::Tmux::available()) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
      FAIL() << "tmux is missing on CI (scripts/setup.sh installs it)";
    GTEST_SKIP() << "tmux is not installed";
  }
  // Declared before the server, so the server is killed before its socket folder goes.
  testsupport::TempDir tmp("quorvel-tmux-");
  const fs::path& dir = tmp.path();
  std::string d = dir.string();
  // An interactive shell with job control, as a user has: a suspended program is a stopped
  // job that "fg" continues. The quotes split the markers so the typed lines do not match.
  testsupport::Tmux tmux(dir, "demo", 100, 30);
  auto type = [&](const std::string& line) { tmux.type(line); };
  type("stty -g > '" + d + "/before'; echo MARK''ER-BEFORE");
  ASSERT_TRUE(tmux.waitForText("MARKER-BEFORE")) << tmux.pane();
  type("'" TERMINAL_DEMO "' '" + d + "/pid'");

  ASSERT_TRUE(tmux.waitForText("Type here")) << tmux.pane();
  std::string pane = tmux.pane();
  EXPECT_NE(pane.find("Demo ✅"), std::string::npos) << pane;
  EXPECT_NE(pane.find("╭"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("MARKER-BEFORE"), std::string::npos) << "not on the alternate screen";
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "0");

  tmux.type("hello ✅");
  ASSERT_TRUE(tmux.waitForText("you said: hello ✅")) << tmux.pane();

  // The title box (30 columns) is centred again after a resize.
  EXPECT_TRUE(tmux.pane().starts_with(std::string(35, ' ') + "╭")) << tmux.pane();
  tmux.run({"resize-window", "-t", "demo", "-x", "60", "-y", "20"});
  EXPECT_TRUE(tmux.waitFor([&] { return tmux.pane().starts_with(std::string(15, ' ') + "╭"); }))
      << tmux.pane();

  // Ctrl+Z stops it as the terminal's stop key stops any program: the shell's screen, modes and
  // cursor are back and its prompt takes commands; "fg" redraws, the typed text still there.
  int pid = std::atoi(readFile(dir / "pid").c_str());
  ASSERT_GT(pid, 0);
  tmux.keys("draft");
  ASSERT_TRUE(tmux.waitForText("draft")) << tmux.pane();
  tmux.key("C-z");
  EXPECT_TRUE(tmux.waitFor([&] { return processState(pid) == 'T'; }));
  EXPECT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  // (The screen cleared, so what the shell prints later stays in the pane.)
  type("stty -g > '" + d + "/stopped'; clear; echo MARK''ER-BEFORE STOP''PED-SHELL");
  ASSERT_TRUE(tmux.waitForText("STOPPED-SHELL")) << tmux.pane();
  EXPECT_EQ(readFile(dir / "stopped"), readFile(dir / "before"));
  type("fg");
  EXPECT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "1"; }));
  EXPECT_TRUE(tmux.waitForText("draft")) << tmux.pane();
  EXPECT_TRUE(tmux.waitForText("you said: hello ✅")) << tmux.pane();
  tmux.key("C-u");

  // Stopped from outside, the same: the shell's screen and modes are back; resumed, the
  // program redraws.
  ::kill(pid, SIGTSTP);
  EXPECT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  EXPECT_TRUE(tmux.waitForText("MARKER-BEFORE")) << tmux.pane();
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  // Continued before it has really stopped, the program would stop after its redraw.
  EXPECT_TRUE(tmux.waitFor([&] { return processState(pid) == 'T'; }));
  type("fg");
  EXPECT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "1"; }));
  EXPECT_TRUE(tmux.waitForText("you said: hello ✅")) << tmux.pane();

  tmux.key("C-c");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  type("stty -g > '" + d + "/after'; echo DEMO-EX''ITED");
  ASSERT_TRUE(tmux.waitForText("DEMO-EXITED")) << tmux.pane();
  pane = tmux.pane();
  EXPECT_NE(pane.find("MARKER-BEFORE"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("you said"), std::string::npos) << pane;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
  EXPECT_EQ(readFile(dir / "after"), readFile(dir / "before"));
  EXPECT_FALSE(readFile(dir / "before").empty());
}

// The colour parameters among the SGR sequences of `screen` (30-38, 40-48, 90-97, 100-107).
std::vector<std::string> colourParameters(const std::string& screen) {
  std::vector<std::string> found;
  for (size_t at = screen.find("\x1b["); at != std::string::npos;
       at = screen.find("\x1b[", at + 2)) {
    const size_t end = screen.find_first_not_of("0123456789;:", at + 2);
    if (end == std::string::npos || screen[end] != 'm')
      continue;
    std::stringstream params(screen.substr(at + 2, end - at - 2));
    for (std::string p; std::getline(params, p, ';');) {
      const int n = p.empty() ? 0 : std::atoi(p.c_str());
      if ((n >= 30 && n <= 38) || (n >= 40 && n <= 48) || (n >= 90 && n <= 97) ||
          (n >= 100 && n <= 107))
        found.push_back(p);
    }
  }
  return found;
}

// With NO_COLOR the same screen is drawn without a colour; bold stays.
TEST(TerminalTmux, NoColourDrawsTheScreenWithoutColours) {
  if (!testsupport::Tmux::available()) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
      FAIL() << "tmux is missing on CI (scripts/setup.sh installs it)";
    GTEST_SKIP() << "tmux is not installed";
  }
  testsupport::TempDir tmp("quorvel-tmux-");
  testsupport::Tmux tmux(tmp.path(), "demo", 100, 30);
  auto screen = [&] { return tmux.run({"capture-pane", "-p", "-e", "-t", "demo"}); };
  for (const std::string& noColor : {std::string("1"), std::string("")}) {
    tmux.type("NO_COLOR=" + noColor + " '" TERMINAL_DEMO "'");
    ASSERT_TRUE(tmux.waitForText("Type here")) << tmux.pane();
    ASSERT_TRUE(tmux.waitForText("working")) << tmux.pane();
    const std::string drawn = screen();
    if (noColor.empty()) {
      EXPECT_FALSE(colourParameters(drawn).empty()) << "coloured without NO_COLOR: " << drawn;
    } else {
      EXPECT_EQ(colourParameters(drawn), std::vector<std::string>{}) << drawn;
      EXPECT_NE(drawn.find("\x1b[1m"), std::string::npos) << "the title stays bold: " << drawn;
    }
    tmux.key("C-c");
    ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
  }
}

} // namespace
