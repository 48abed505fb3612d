#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/terminal/program.h"

namespace platform::terminal {
namespace {

struct DoneMsg {
  int n;
};

// Logs what reaches update(); "q" or Esc quits.
class LogModel : public Model {
public:
  Cmd initCmd;
  std::vector<std::string> log;
  int ticks = 0;
  bool sawOther = false;
  std::shared_ptr<base::Clock> clock;

  Cmd init() override { return initCmd; }
  Cmd update(const Msg& msg) override {
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      log.push_back(k->key.toString());
      if (k->key.runes == "q" || k->key.type == KeyType::Esc)
        return quit();
    } else if (auto* s = std::any_cast<WindowSizeMsg>(&msg)) {
      log.push_back("size " + std::to_string(s->width) + "x" + std::to_string(s->height));
    } else if (auto* d = std::any_cast<DoneMsg>(&msg)) {
      log.push_back("done " + std::to_string(d->n));
      if (d->n == 0 && ++ticks < 3)
        return nextTick();
      sawOther = sawOther || d->n != 0;
      if (ticks == 3 && sawOther)
        return quit();
    }
    return {};
  }
  std::string view() const override { return "log: " + base::join(log, ","); }
  Cmd nextTick() {
    return tick(
        std::chrono::milliseconds(100), [](auto) { return Msg(DoneMsg{0}); }, clock);
  }
};

struct Pipes {
  int in[2];
  FILE* out = std::tmpfile();
  Pipes() { EXPECT_EQ(::pipe(in), 0); }
  ~Pipes() {
    ::close(in[0]);
    if (in[1] >= 0)
      ::close(in[1]);
    std::fclose(out);
  }
  ProgramOptions options() {
    ProgramOptions o;
    o.inputFd = in[0];
    o.outputFd = fileno(out);
    o.manageTerminal = false;
    o.size = {100, 30};
    o.escDelay = std::chrono::milliseconds(10);
    return o;
  }
  std::string output() {
    std::string s;
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
      s.append(buf, n);
    return s;
  }
};

TEST(TerminalProgram, KeysAfterTheWindowSizeAndQuit) {
  Pipes p;
  LogModel m;
  base::writeAll(p.in[1], "a\x1b[1;2Aq");
  ASSERT_TRUE(runProgram(m, p.options()));
  EXPECT_EQ(m.log, (std::vector<std::string>{"size 100x30", "a", "shift+up", "q"}));
  std::string out = p.output();
  EXPECT_NE(out.find("log: size 100x30,a,shift+up,q"), std::string::npos) << out;
  // No screen set-up in a headless run.
  EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos);
}

TEST(TerminalProgram, LoneEscAfterQuietInput) {
  Pipes p;
  LogModel m;
  base::writeAll(p.in[1], "\x1b");
  ASSERT_TRUE(runProgram(m, p.options()));
  EXPECT_EQ(m.log, (std::vector<std::string>{"size 100x30", "esc"}));
}

// Results arriving every few milliseconds wake the loop far more often than the Esc delay;
// a lone ESC still counts once the delay has passed since it arrived.
TEST(TerminalProgram, LoneEscWhileResultsArriveFasterThanTheDelay) {
  struct Busy : Model {
    int ticks = 0;
    bool sawEsc = false;
    Cmd next() {
      return [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Msg(DoneMsg{1});
      };
    }
    Cmd init() override { return next(); }
    Cmd update(const Msg& msg) override {
      if (auto* k = std::any_cast<KeyMsg>(&msg); k && k->key.type == KeyType::Esc) {
        sawEsc = true;
        return quit();
      }
      if (std::any_cast<DoneMsg>(&msg))
        return ++ticks < 400 ? next() : quit(); // about 2 s: the bound of the test
      return {};
    }
    std::string view() const override { return ""; }
  };
  Pipes p;
  Busy m;
  ProgramOptions o = p.options();
  o.escDelay = std::chrono::milliseconds(50);
  base::writeAll(p.in[1], "\x1b");
  ASSERT_TRUE(runProgram(m, o));
  EXPECT_TRUE(m.sawEsc);
  EXPECT_LT(m.ticks, 100);
}

TEST(TerminalProgram, BatchedBackgroundCommandsAndTicks) {
  Pipes p;
  LogModel m;
  m.clock = std::make_shared<base::FakeClock>();
  m.initCmd = batch({[] { return Msg(DoneMsg{7}); }, Cmd{}, m.nextTick()});
  ASSERT_TRUE(runProgram(m, p.options()));
  // Three ticks (each re-armed by update) and the other command, in any order.
  std::sort(m.log.begin(), m.log.end());
  EXPECT_EQ(m.log,
            (std::vector<std::string>{"done 0", "done 0", "done 0", "done 7", "size 100x30"}));
}

// A command that throws ends with a message that says what it threw; the program goes on.
TEST(TerminalProgram, ACommandThatThrowsEndsWithItsError) {
  struct FailingModel : Model {
    std::vector<std::string> errors;
    Cmd init() override {
      return batch({[]() -> Msg { throw std::runtime_error("boom"); },
                    []() -> Msg { throw std::bad_alloc(); }});
    }
    Cmd update(const Msg& msg) override {
      if (auto* f = std::any_cast<CommandFailedMsg>(&msg)) {
        errors.push_back(f->error);
        if (errors.size() == 2)
          return quit();
      }
      return {};
    }
    std::string view() const override { return ""; }
  };
  Pipes p;
  FailingModel m;
  ASSERT_TRUE(runProgram(m, p.options()));
  std::sort(m.errors.begin(), m.errors.end());
  EXPECT_EQ(m.errors, (std::vector<std::string>{"boom", "out of memory"}));
}

// A key carries when it came: after the last look at the input that did not find it. The
// program looks when a frame is on the screen and when the model asks, so a key typed while
// the loop stalls right after a frame counts as come before the end of that stall, however
// late it is read, and one typed after the moment the model named counts as come after it.
TEST(TerminalProgram, KeysTellWhenTheyCameNotWhenTheyWereRead) {
  using namespace std::chrono_literals;
  struct ArrivalModel : Model {
    int typeFd = -1;
    std::vector<std::pair<std::string, std::optional<base::Clock::time_point>>> keys;
    bool stallNextFrame = false;
    std::optional<base::Clock::time_point> stalledFrame;
    Cmd init() override { return {}; }
    Cmd update(const Msg& msg) override {
      auto* k = std::any_cast<KeyMsg>(&msg);
      if (!k)
        return {};
      keys.emplace_back(k->key.toString(), k->cameAfter);
      if (k->key.runes == "s")
        stallNextFrame = true;
      if (k->key.runes == "x") {
        // Typed a while after the moment the stalled frame asked for, with no frame between.
        return [fd = typeFd]() -> Msg {
          std::this_thread::sleep_for(600ms);
          base::writeAll(fd, "yq");
          return {};
        };
      }
      return k->key.runes == "q" ? quit() : Cmd{};
    }
    std::string view() const override { return std::to_string(keys.size()) + " keys"; }
    std::optional<base::Clock::time_point> shown(base::Clock::time_point at) override {
      if (!stallNextFrame)
        return std::nullopt;
      stallNextFrame = false;
      stalledFrame = at;
      // The loop stalls once the frame is written; meanwhile "x" is typed.
      base::writeAll(typeFd, "x");
      std::this_thread::sleep_for(200ms);
      return at + 300ms;
    }
  };
  Pipes p;
  ArrivalModel m;
  m.typeFd = p.in[1];
  base::writeAll(p.in[1], "s");
  ASSERT_TRUE(runProgram(m, p.options()));
  ASSERT_EQ(m.keys.size(), 4u);
  ASSERT_TRUE(m.stalledFrame);
  EXPECT_EQ(m.keys[0].first, "s");
  EXPECT_EQ(m.keys[0].second, base::Clock::time_point{}) << "there before the first look";
  EXPECT_EQ(m.keys[1].first, "x");
  EXPECT_EQ(m.keys[1].second, *m.stalledFrame) << "typed during the stall after that frame";
  EXPECT_EQ(m.keys[2].first, "y");
  ASSERT_TRUE(m.keys[2].second);
  EXPECT_GE(*m.keys[2].second, *m.stalledFrame + 300ms) << "typed after the asked-for look";
}

// A pseudo-terminal whose output is read away, so no write of the program waits on a full
// terminal.
struct Pty {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  int tty = -1;
  std::thread drain;
  Pty() {
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      return;
    tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    drain = std::thread([fd = master] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Pty() {
    if (tty >= 0)
      ::close(tty);
    if (master >= 0)
      ::close(master);
    if (drain.joinable())
      drain.join();
  }
  ProgramOptions options() const {
    ProgramOptions o;
    o.inputFd = tty;
    o.outputFd = tty;
    return o;
  }
};

// A continue (after a stop the program may not have seen) means the shell had the screen
// meanwhile: the model hears that the screen was lost, and then, from shown(), when the frame
// drawn whole again is on it. Run on a pseudo-terminal, with a real SIGCONT.
TEST(TerminalProgram, AContinueTellsTheModelTheScreenWasLostBeforeItIsRedrawn) {
  Pty pty;
  ASSERT_GE(pty.tty, 0);
  const int master = pty.master;
  struct ContinueModel : Model {
    int keyboard = -1;
    std::vector<std::string> log;
    bool asked = false;
    Cmd init() override {
      return [fd = keyboard] {
        ::kill(::getpid(), SIGCONT);
        // A program that never hears of the loss still ends, and the test fails.
        if (!commandContext().sleep(std::chrono::seconds(5)))
          base::writeAll(fd, "q");
        return Msg{};
      };
    }
    Cmd update(const Msg& msg) override {
      auto* k = std::any_cast<KeyMsg>(&msg);
      return k && k->key.runes == "q" ? quit() : Cmd{};
    }
    std::string view() const override { return "frame"; }
    std::optional<base::Clock::time_point> shown(base::Clock::time_point) override {
      log.push_back("shown");
      // Once the frame after the loss is on the screen, a key ends the program.
      if (!asked && log.size() >= 2 && log[log.size() - 2] == "lost") {
        asked = true;
        base::writeAll(keyboard, "q");
      }
      return std::nullopt;
    }
    void screenLost() override { log.push_back("lost"); }
  };
  ContinueModel m;
  m.keyboard = master;
  ASSERT_TRUE(runProgram(m, pty.options()));
  ASSERT_TRUE(m.asked) << base::join(m.log, ",");
  EXPECT_EQ(m.log.front(), "shown") << "the first frame";
}

// Switching the terminal's modes (a stop, a continue, a lent terminal) discards what was typed
// and not read yet, maybe between the wait that saw it and the read: the program must not then
// wait in the read, deaf to its own messages, until the next key.
TEST(TerminalProgram, TypedBytesDiscardedBeforeTheReadDoNotStopTheProgram) {
  Pty pty;
  ASSERT_GE(pty.tty, 0);
  struct FlushModel : Model {
    int keyboard = -1;
    int tty = -1;
    bool finished = false;
    Cmd init() override {
      return [keyboard = keyboard, tty = tty] {
        for (int i = 0; i < 3000; ++i) {
          base::writeAll(keyboard, "a");
          ::tcflush(tty, TCIFLUSH);
        }
        return Msg(DoneMsg{1});
      };
    }
    Cmd update(const Msg& msg) override {
      if (std::any_cast<DoneMsg>(&msg)) {
        finished = true;
        return quit();
      }
      auto* k = std::any_cast<KeyMsg>(&msg);
      return k && k->key.runes == "q" ? quit() : Cmd{};
    }
    std::string view() const override { return "frame"; }
  };
  FlushModel m;
  m.keyboard = pty.master;
  m.tty = pty.tty;
  // A program stuck in its read is set free by a key after a while, and the test fails.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool rescued = false;
  std::thread rescue([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended; })) {
      rescued = true;
      base::writeAll(pty.master, "q");
    }
  });
  ASSERT_TRUE(runProgram(m, pty.options()));
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_one();
  rescue.join();
  EXPECT_TRUE(m.finished);
  EXPECT_FALSE(rescued) << "the program waited in its read for a key";
}

// The program's end cancels the commands' context and waits for the commands: a long tick
// ends at once without its message, and a command at work is done when runProgram returns.
TEST(TerminalProgram, TheEndWaitsForTheCommandsItStarted) {
  using namespace std::chrono_literals;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  LogModel m;
  m.initCmd = batch({tick(1h, [](auto) { return Msg(DoneMsg{1}); }),
                     [finished]() -> Msg {
                       std::this_thread::sleep_for(200ms);
                       finished->store(true);
                       return {};
                     },
                     [sawCancel]() -> Msg {
                       sawCancel->store(commandContext().sleep(1h).has_value());
                       return {};
                     },
                     quit()});
  Pipes p;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runProgram(m, p.options()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(sawCancel->load());
  EXPECT_EQ(m.log, std::vector<std::string>{"size 100x30"});
}

// A program whose commands still tick when it quits (20 spinners, one tick a millisecond each,
// quitting after 300 ticks) exits cleanly: no tick runs into the process's exit, where the
// sanitizer build would report what it reached after it was destroyed.
TEST(TerminalProgram, NoTickRunsIntoTheProcessExit) {
  platform::ProcessOptions o;
  // A report at the exit can hang the sanitizer's own exit.
  o.timeout = std::chrono::seconds(30);
  for (int run = 0; run < 5; ++run) {
    auto r = platform::runProcess({TERMINAL_DEMO, "--spinners"}, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timedOut) << r->err;
    EXPECT_TRUE(r->success()) << "run " << run << ": " << r->exitCode << "\n" << r->err;
    EXPECT_EQ(r->err.find("Sanitizer"), std::string::npos) << r->err;
    if (!r->success())
      break;
  }
}

// A paste arriving in pieces with pauses far longer than the Esc delay (as over a slow link) is
// one key; a lone Esc after it still counts after the Esc delay. A paste whose end never comes
// is shown only after the paste's own, longer silence, marked unfinished.
TEST(TerminalProgram, APasteInPiecesIsOneKeyAndOnlyALongSilenceEndsItUnfinished) {
  struct PasteModel : Model {
    std::vector<Key> keys;
    Cmd init() override { return {}; }
    Cmd update(const Msg& msg) override {
      if (auto* k = std::any_cast<KeyMsg>(&msg)) {
        keys.push_back(k->key);
        if (k->key.type == KeyType::Esc || k->key.pasteUnfinished)
          return quit();
      }
      return {};
    }
    std::string view() const override { return ""; }
  };
  const std::string pieces[] = {"\x1b[200~line 1\r\nline 2\n", "line 3\r", "\nline 4\x1b[2",
                                "01~\x1b"};
  {
    Pipes p;
    PasteModel m;
    auto o = p.options(); // Esc delay 10 ms
    std::thread writer([&] {
      for (const std::string& piece : pieces) {
        base::writeAll(p.in[1], piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(80)); // the link's pace
      }
    });
    ASSERT_TRUE(runProgram(m, o));
    writer.join();
    ASSERT_EQ(m.keys.size(), 2u);
    EXPECT_EQ(m.keys[0].runes, "line 1\r\nline 2\nline 3\r\nline 4");
    EXPECT_TRUE(m.keys[0].paste);
    EXPECT_FALSE(m.keys[0].pasteUnfinished);
    EXPECT_EQ(m.keys[1].type, KeyType::Esc);
  }
  {
    Pipes p;
    PasteModel m;
    auto o = p.options();
    o.pasteQuiet = std::chrono::milliseconds(300);
    base::writeAll(p.in[1], "\x1b[200~half a line");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runProgram(m, o));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_EQ(m.keys.size(), 1u);
    EXPECT_EQ(m.keys[0].runes, "half a line");
    EXPECT_TRUE(m.keys[0].pasteUnfinished);
  }
}

// On a pseudo-terminal, as a slow link delivers it: a paste that stalls longer than its bound
// (shown, marked unfinished) stays open, and what comes later up to its end marker is paste text,
// line breaks included: the only keys are those typed after it. Esc alone after the stall ends the
// paste. A start marker split after `ESC[2`, `ESC[20` or `ESC[200` waits for its rest, and is
// dropped, never typed, when the rest does not come within the bound.
TEST(TerminalProgram, APasteThatStallsStaysTextUntilItsEndMarker) {
  using namespace std::chrono_literals;
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause;
  };
  struct Case {
    std::string name;
    std::chrono::milliseconds bound; // the paste's stall bound
    std::vector<Step> steps;
    std::vector<std::string> keys;
  };
  auto lines = [](int from, int to, std::string_view eol) {
    std::string out;
    for (int i = from; i <= to; ++i)
      out += "line " + std::to_string(i) + std::string(eol);
    return out;
  };
  std::vector<Case> cases;
  for (std::string_view eol : {"\n", "\r\n"}) {
    for (auto stall : {420ms, 1200ms}) {
      const std::string name = std::string(eol.size() == 1 ? "LF" : "CRLF") + " stall " +
                               std::to_string(stall.count()) + "ms";
      cases.push_back(
          {name,
           300ms,
           {{"\x1b[200~" + lines(1, 21, eol), stall},
            {lines(22, 40, eol) + "\x1b[201~", 100ms},
            {"\r", 0ms}},
           {"[" + lines(1, 21, eol) + "|stalled]", "[" + lines(22, 40, eol) + "]", "enter"}});
    }
  }
  cases.push_back({"no end marker, Esc ends it",
                   300ms,
                   {{"\x1b[200~" + lines(1, 3, "\n"), 500ms}, {"\x1b", 200ms}, {"\r", 0ms}},
                   {"[" + lines(1, 3, "\n") + "|stalled]", "[|closed]", "enter"}});
  for (std::string_view head : {"\x1b[2", "\x1b[20", "\x1b[200"}) {
    for (auto gap : {100ms, 1000ms}) {
      cases.push_back(
          {"start split after " + std::string(head.substr(1)) + " " + std::to_string(gap.count()) +
               "ms",
           1500ms,
           {{"a" + std::string(head), gap},
            {std::string("\x1b[200~").substr(head.size()) + "line one\nline two\x1b[201~", 50ms},
            {"\r", 0ms}},
           {"a", "[line one\nline two]", "enter"}});
    }
  }
  cases.push_back({"start cut short beyond the bound",
                   300ms,
                   {{"\x1b[20", 500ms}, {"x\r", 0ms}},
                   {"x", "enter"}});
  cases.push_back({"a lone Esc",
                   300ms,
                   {{"ab", 50ms}, {"\x1b", 200ms}, {"\r", 0ms}},
                   {"a", "b", "esc", "enter"}});

  struct KeysModel : Model {
    std::vector<std::string> keys;
    Cmd init() override { return {}; }
    Cmd update(const Msg& msg) override {
      auto* k = std::any_cast<KeyMsg>(&msg);
      if (!k)
        return {};
      if (k->key.isCtrl('d'))
        return quit();
      if (!k->key.paste)
        keys.push_back(k->key.toString());
      else
        keys.push_back("[" + k->key.runes + (k->key.pasteUnfinished ? "|stalled" : "") +
                       (k->key.pasteClosed ? "|closed" : "") + "]");
      return {};
    }
    std::string view() const override { return ""; }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_GE(pty.tty, 0);
    KeysModel m;
    auto o = pty.options();
    o.pasteQuiet = c.bound;
    std::thread writer([&] {
      std::this_thread::sleep_for(100ms); // the program has the terminal in raw mode
      for (const Step& step : c.steps) {
        base::writeAll(pty.master, step.bytes);
        std::this_thread::sleep_for(step.pause);
      }
      std::this_thread::sleep_for(100ms);
      base::writeAll(pty.master, "\x04");
    });
    ASSERT_TRUE(runProgram(m, o));
    writer.join();
    EXPECT_EQ(m.keys, c.keys);
  }
}

TEST(TerminalProgram, EndOfInputEndsAHeadlessRun) {
  Pipes p;
  LogModel m;
  ::close(p.in[1]);
  p.in[1] = -1;
  ASSERT_TRUE(runProgram(m, p.options()));
  EXPECT_EQ(m.log, std::vector<std::string>{"size 100x30"});
}

TEST(TerminalProgram, NoTerminalIsAnError) {
  Pipes p;
  LogModel m;
  auto o = p.options();
  o.manageTerminal = true;
  auto r = runProgram(m, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not open a new TTY: Inappropriate ioctl for device");
}

} // namespace
} // namespace platform::terminal
