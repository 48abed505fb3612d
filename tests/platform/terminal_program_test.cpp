#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"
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
