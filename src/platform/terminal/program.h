#pragma once
// The model/update/view runtime. One model holds the screen's state; the program calls
// init() once, then update() with every message (keys, the window size, ticks, results of
// background commands) and draws view() after each round of messages. Commands run on
// background threads and report back with one message each.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/terminal/keys.h"

namespace platform::terminal {

using Msg = std::any;
// A command: run on a background thread; its message (when it has one) goes to update().
// An empty function is no command.
using Cmd = std::function<Msg()>;

struct KeyMsg {
  Key key;
  // When the key came, as far as the program can tell: the input was last seen without it at
  // this time, however late the key was read (the zero time when it was there at the first
  // look). Nothing when the input cannot tell (a key that did not come from the input). A
  // reading of the program clock's monotonicNow(), as every time the program hands the model.
  std::optional<base::Clock::time_point> cameAfter = std::nullopt;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
struct QuitMsg {};
struct BatchMsg {
  std::vector<Cmd> cmds;
};
// In place of the message of a command that threw: what it threw ("out of memory" for an
// allocation failure). The command ends there; the program goes on.
struct CommandFailedMsg {
  std::string error;
};
// Hands the terminal to `fn` for a while (see runInForeground).
struct ForegroundMsg {
  std::function<Msg()> fn;
};

Cmd quit();
// A command for work that needs the terminal to itself, such as a command-line dialogue: the
// program leaves the alternate screen and restores the terminal's modes, runs `fn` on its event
// loop (no key is read meanwhile, so `fn` may read standard input), then takes the terminal
// back, redraws the whole screen and passes fn's message, when it has one, to update().
Cmd runInForeground(std::function<Msg()> fn);
// Runs the commands concurrently; empty ones are dropped, and none left gives no command.
Cmd batch(std::vector<Cmd> cmds);

class Model {
public:
  virtual ~Model() = default;
  virtual Cmd init() = 0;
  virtual Cmd update(const Msg& msg) = 0;
  virtual std::string view() const = 0;
  // Called once the last view is on the screen, `at` just after it was written. What it
  // returns, when anything, is the moment the program is to look at the input again, so
  // that keys that come after it can be told from those that came before (the end of a
  // dialog's settle, for example).
  virtual std::optional<base::Clock::time_point> shown(base::Clock::time_point at) {
    (void)at;
    return std::nullopt;
  }
  // Called when what the program drew is no longer on the screen: the program was stopped and
  // continued (the shell had the screen meanwhile) or lent the terminal. The next view is
  // drawn whole, and shown() tells when it is on the screen again.
  virtual void screenLost() {}
};

struct ProgramOptions {
  int inputFd = 0;
  int outputFd = 1;
  // Raw mode, the alternate screen, hidden cursor, bracketed paste and the signal handlers
  // that restore them, and Ctrl+Z as the stop key; off for headless runs over pipes.
  bool manageTerminal = true;
  // The screen size when the output is no terminal.
  WindowSizeMsg size{80, 24};
  // How long the input must stay quiet before a lone ESC counts as the Esc key.
  std::chrono::milliseconds escDelay{50};
  // How long a paste whose end marker has not come may go without a byte before what came of it
  // is given, marked unfinished (the paste stays open until its end marker); also how long bytes
  // that may still become a paste's start marker wait before they are dropped. Generous: a
  // paste over a slow link comes in pieces.
  std::chrono::milliseconds pasteQuiet{5000};
  // The time of shown() and of the keys' arrival (its monotonicNow(), so a change of the wall
  // clock moves no key before or after a dialog); the system clock when null.
  std::shared_ptr<base::Clock> clock;
};

// Runs the program until a QuitMsg arrives (or the input ends, in a headless run). The
// terminal is restored on every way out. Before it returns, the program cancels
// commandContext() and waits a short while for the commands it started to end.
base::Result<void> runProgram(Model& model, const ProgramOptions& options = {});

// Inside a command: a context canceled when its program ends (background elsewhere). A
// command that waits passes it on, so the program's end need not wait for it.
base::Context commandContext();

// A command that waits `d` and then gives fn(now). The wait uses `clock` when one is given
// (tests pass a fake one), else real time; it ends at once, without a message, when the
// program ends.
Cmd tick(std::chrono::nanoseconds d, std::function<Msg(base::Clock::time_point)> fn,
         std::shared_ptr<base::Clock> clock = nullptr);

} // namespace platform::terminal
