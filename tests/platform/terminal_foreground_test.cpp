// Work that needs the terminal to itself: the program gives the terminal back to the shell's
// modes and screen, runs the work on its event loop without reading keys, then takes the
// terminal back and redraws.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "base/text.h"
#include "platform/process.h"
#include "platform/terminal/program.h"
#include "support/tmux.h"

namespace platform::terminal {
namespace {

namespace fs = std::filesystem;

// Carries the byte the foreground step read back to update as an ordinary message.
struct AnswerMsg {
  std::string text;
};

// "f" runs a foreground step that reads one byte of the program's own input itself.
class ForegroundModel : public Model {
public:
  // inputFd is the same pipe end the program reads keys from, and writing to inputWriteFd puts
  // bytes on it as if typed.
  int inputFd = -1;
  int inputWriteFd = -1;
  // Set on every update call and inside the step, so the test can compare the two threads
  // afterwards.
  std::thread::id loopThread;
  std::thread::id stepThread;
  std::vector<std::string> log;

  Cmd init() override { return {}; }
  // Flow: key "f" returns the foreground step, and the step writes and reads "x" itself. Its
  // AnswerMsg is logged and then writes "q", which the loop reads as a key and quits on, giving
  // the log f, answer x, q.
  Cmd update(const Msg& msg) override {
    loopThread = std::this_thread::get_id();
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      log.push_back(k->key.toString());
      if (k->key.runes == "q")
        return quit();
      if (k->key.runes == "f") {
        return runInForeground([this] {
          stepThread = std::this_thread::get_id();
          // Typed while the step runs: the step reads it, the program does not.
          EXPECT_EQ(::write(inputWriteFd, "x", 1), 1);
          char c = 0;
          // Nothing else is written before this read, so if the program's key reader had taken "x"
          // this would block and the run would hang.
          EXPECT_EQ(::read(inputFd, &c, 1), 1);
          return Msg(AnswerMsg{std::string(1, c)});
        });
      }
    } else if (auto* a = std::any_cast<AnswerMsg>(&msg)) {
      log.push_back("answer " + a->text);
      // Written only once the answer arrives, so "q" proves key reading resumed after the step.
      EXPECT_EQ(::write(inputWriteFd, "q", 1), 1);
    }
    return {};
  }
  std::string view() const override { return base::join(log, ","); }
};

// A pipe for input, a temporary file for output and manageTerminal off let the loop run without a
// terminal.
TEST(TerminalForeground, TheStepRunsOnTheLoopAndItsInputIsNotReadAsKeys) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  FILE* out = std::tmpfile();
  ForegroundModel m;
  m.inputFd = in[0];
  m.inputWriteFd = in[1];
  ProgramOptions o;
  o.inputFd = in[0];
  o.outputFd = fileno(out);
  o.manageTerminal = false;
  // Queued before the run starts, so the first key the loop reads is "f".
  ASSERT_EQ(::write(in[1], "f", 1), 1);
  ASSERT_TRUE(runProgram(m, o));
  EXPECT_EQ(m.log, (std::vector<std::string>{"f", "answer x", "q"}));
  EXPECT_EQ(m.stepThread, m.loopThread);
  EXPECT_FALSE(runInForeground(nullptr)) << "no work is no command";
  ::close(in[0]);
  ::close(in[1]);
  std::fclose(out);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// On failure a fixed text is returned, so a comparison with real modes fails and shows why.
std::string sttyOf(const std::string& tty) {
  auto r = platform::runProcess({"stty", "-g", "-F", tty});
  return r ? base::trimSpace(r->out) : std::string("(stty failed)");
}

TEST(TerminalForeground, AQuestionOnTheShellsScreenThenTheProgramAgain) {
  // Without tmux the test is skipped locally but fails when CI is "true".
  if (!testsupport::Tmux::available()) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
      FAIL() << "tmux is missing on CI (scripts/setup.sh installs it)";
    GTEST_SKIP() << "tmux is not installed";
  }
  // The process id and a steady-clock count keep folders of concurrent runs apart.
  fs::path dir = fs::temp_directory_path() /
                 ("quorvel-fg-" + std::to_string(::getpid()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  {
    testsupport::Tmux tmux(dir, "demo", 100, 30);
    // The modes a command of the shell runs with (at its prompt the shell's line editor has
    // its own).
    std::string d = dir.string();
    // The quotes in MARK''ER make the echoed command line differ from its output, so the wait
    // matches only after the command has run.
    tmux.type("stty -g > '" + d + "/before'; echo MARK''ER-BEFORE");
    ASSERT_TRUE(tmux.waitForText("MARKER-BEFORE")) << tmux.pane();
    std::string tty = tmux.format("#{pane_tty}");
    std::string shellModes = base::trimSpace(readFile(dir / "before"));
    ASSERT_FALSE(shellModes.empty());
    tmux.type("'" TERMINAL_DEMO "'");
    ASSERT_TRUE(tmux.waitForText("Type here")) << tmux.pane();
    tmux.type("hello");
    ASSERT_TRUE(tmux.waitForText("you said: hello")) << tmux.pane();
    EXPECT_NE(sttyOf(tty), shellModes) << "raw mode while the program runs";

    // While the question is asked the primary screen is shown, with the cursor visible, the
    // earlier shell output still there and the shell's modes in force.
    tmux.type("!ask");
    ASSERT_TRUE(tmux.waitForText("Your name?")) << tmux.pane();
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
    EXPECT_NE(tmux.pane().find("MARKER-BEFORE"), std::string::npos) << tmux.pane();
    EXPECT_EQ(sttyOf(tty), shellModes) << "the shell's modes while the question is asked";

    // After the answer the program is back on the alternate screen with the cursor hidden. It is
    // redrawn whole: the transcript and title are there, the question is gone.
    tmux.type("Ada");
    ASSERT_TRUE(tmux.waitForText("foreground said: Ada")) << tmux.pane();
    EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "0");
    std::string pane = tmux.pane();
    EXPECT_NE(pane.find("you said: hello"), std::string::npos) << "redrawn whole: " << pane;
    EXPECT_NE(pane.find("Demo ✅"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("Your name?"), std::string::npos) << pane;

    // Keys work as before.
    tmux.type("again");
    ASSERT_TRUE(tmux.waitForText("you said: again")) << tmux.pane();
    // Ctrl+C leaves the alternate screen; $? then shows the demo's exit status, and the modes must
    // equal the shell's again.
    tmux.key("C-c");
    ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
    tmux.type("stty -g > '" + d + "/after'; echo EXI''TED $?");
    ASSERT_TRUE(tmux.waitForText("EXITED 0")) << tmux.pane();
    EXPECT_EQ(base::trimSpace(readFile(dir / "after")), shellModes);
  }
  fs::remove_all(dir);
}

} // namespace
} // namespace platform::terminal
