// The terminal's one owner: every path that takes the terminal or gives it back (the program's
// start and end, work lent the shell's terminal, the SIGTSTP and SIGCONT handlers, an
// interruption's restore) changes it in one step, so the terminal is given back once and never
// taken again after an interruption, whatever comes when.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/terminal/screen_owner.h"

namespace platform::terminal {
namespace {

using namespace std::chrono_literals;

std::mutex gLogMu;
std::vector<std::string> gLog;
std::atomic<bool> gLeaving{false};
std::atomic<int> gLeaveDelayMs{0};

void note(const char* what) {
  std::lock_guard lock(gLogMu);
  gLog.push_back(what);
}
void enter() {
  note("enter");
}
void leave() {
  gLeaving = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(gLeaveDelayMs.load()));
  note("leave");
}

std::vector<std::string> takeLog() {
  std::lock_guard lock(gLogMu);
  return std::exchange(gLog, {});
}

// The events: each the call that its path makes.
using Event = void (*)(ScreenOwner&);
namespace E {
const Event start = [](ScreenOwner& o) { o.take(); };          // the program starts
const Event end = [](ScreenOwner& o) { o.release(); };         // the program ends
const Event lend = [](ScreenOwner& o) { (void)o.lend(); };     // work needs the shell's
const Event takeBack = [](ScreenOwner& o) { o.takeBack(); };   // that work is done
const Event tstp = [](ScreenOwner& o) { (void)o.stopping(); }; // SIGTSTP, before the stop
const Event tstpResumed = [](ScreenOwner& o) { o.resumed(); }; // SIGTSTP, continued
const Event cont = [](ScreenOwner& o) { o.continued(); };      // SIGCONT
const Event interrupt = [](ScreenOwner& o) { o.end(); };       // the interruption's restore
} // namespace E

TEST(TerminalScreenOwner, TransitionsFromEveryPath) {
  using S = ScreenState;
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string effects; // what was written, in order
    ScreenState last;
  };
  const std::vector<Case> cases = {
      {"start and end", {E::start, E::end}, "enter,leave", S::shell},
      {"a continue re-applies the modes", {E::start, E::cont}, "enter,enter", S::program},
      {"a stop gives the terminal back, the continue takes it",
       {E::start, E::tstp, E::cont, E::tstpResumed},
       "enter,leave,enter",
       S::program},
      {"work lent the terminal", {E::start, E::lend, E::takeBack}, "enter,leave,enter", S::program},
      {"a stop while the terminal is lent leaves it to the work",
       {E::start, E::lend, E::tstp, E::cont, E::tstpResumed},
       "enter,leave",
       S::lent},
      {"an interruption restores once",
       {E::start, E::interrupt, E::interrupt},
       "enter,leave",
       S::ended},
      {"nothing takes it after an interruption",
       {E::start, E::interrupt, E::cont, E::takeBack, E::tstp, E::tstpResumed},
       "enter,leave",
       S::ended},
      {"an interruption during a stop",
       {E::start, E::tstp, E::interrupt, E::tstpResumed},
       "enter,leave",
       S::ended},
      {"an interruption while the terminal is lent",
       {E::start, E::lend, E::interrupt, E::takeBack},
       "enter,leave",
       S::ended},
      {"the end after an interruption", {E::start, E::interrupt, E::end}, "enter,leave", S::shell},
      {"signals before the start", {E::cont, E::tstp, E::tstpResumed, E::interrupt}, "", S::ended},
  };
  gLeaveDelayMs = 0;
  for (const Case& c : cases) {
    ScreenOwner owner({enter, leave});
    takeLog();
    for (Event e : c.events)
      e(owner);
    EXPECT_EQ(base::join(takeLog(), ","), c.effects) << c.name;
    EXPECT_EQ(owner.state(), c.last) << c.name;
  }
}

// A continue that lands while an interruption restores the terminal waits for the restore and
// then leaves the terminal alone: raw mode never comes back after it.
TEST(TerminalScreenOwner, AContinueDuringTheRestoreDoesNotTakeTheTerminalBack) {
  ScreenOwner owner({enter, leave});
  owner.take();
  takeLog();
  gLeaving = false;
  gLeaveDelayMs = 100;
  std::thread restore([&] { owner.end(); });
  while (!gLeaving)
    std::this_thread::yield();
  owner.continued();
  owner.resumed();
  restore.join();
  gLeaveDelayMs = 0;
  EXPECT_EQ(takeLog(), std::vector<std::string>{"leave"});
  EXPECT_EQ(owner.state(), ScreenState::ended);
}

} // namespace
} // namespace platform::terminal
