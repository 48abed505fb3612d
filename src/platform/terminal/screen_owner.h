#pragma once
// Who has the terminal's modes and screen: the shell, or the program (raw mode and the
// alternate screen). Every path that gives the terminal away or takes it back (the program's
// start and end, work that needs the shell's terminal, a stop and a continue, an interruption's
// restore) changes the owner in one atomic step, which also writes the change. So a continue
// that lands while an interruption restores the terminal can never put raw mode back after the
// restore: it waits for the change under way and then finds the terminal given back for good.
//
// Async-signal-safe: the signal handlers use it. A handler may wait for a change that another
// thread is making, never for one its own thread was interrupted in: every change blocks the
// signals whose handlers change the owner while it is made, and those handlers block each other.
#include <atomic>
#include <csignal>

namespace platform::terminal {

enum class ScreenState : int {
  shell,   // the shell's modes: before the program took the terminal, or after it gave it back
  program, // raw mode and the alternate screen
  lent,    // the program's, lent to work that needs the shell's terminal meanwhile
  stopped, // the program's, given back to the shell for a stop (SIGTSTP)
  ended,   // given back for good by an interruption: never taken again
  changing // a change is being written
};

class ScreenOwner {
public:
  // What a change writes: into the program's modes and screen, and back to the shell's.
  struct Effects {
    void (*enter)();
    void (*leave)();
  };
  constexpr explicit ScreenOwner(Effects effects) : effects_(effects) {}

  ScreenState state() const { return static_cast<ScreenState>(state_.load()); }

  // The program's start: from the shell's (or an interruption's end) to the program's.
  bool take();
  // The program's end: the shell's again, from whatever state.
  void release();
  // Work that needs the shell's terminal: lent while it runs, then taken back unless an
  // interruption gave the terminal back for good meanwhile.
  bool lend();
  void takeBack();
  // SIGTSTP: given back before the stop (false when the program did not have it), and taken
  // back after the continue unless something else happened to it meanwhile.
  bool stopping();
  void resumed();
  // SIGCONT: the program's modes written again when the program has the terminal (a stop
  // the program did not see may have let the shell change them).
  void continued();
  // An interruption, or a crash: the shell's, for good.
  void end();

  // The signals whose handlers change the owner (blocked while a change is made).
  static void ownerSignals(sigset_t* set);

private:
  // From `from` to `to`, writing `effect` (when there is one) in between; false when the
  // state was not `from`.
  bool change(ScreenState from, ScreenState to, void (*effect)());
  // From whatever state to `to`, leaving the program's screen when it was on.
  void giveBack(ScreenState to);
  // The state once no change is under way.
  int settledState() const;

  std::atomic<int> state_{static_cast<int>(ScreenState::shell)};
  Effects effects_;
};

static_assert(std::atomic<int>::is_always_lock_free);

} // namespace platform::terminal
