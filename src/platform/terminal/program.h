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
#include "base/error.h"
#include "platform/terminal/keys.h"

namespace platform::terminal {

using Msg = std::any;
// A command: run on a background thread; its message (when it has one) goes to update().
// An empty function is no command.
using Cmd = std::function<Msg()>;

struct KeyMsg {
  Key key;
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
};

struct ProgramOptions {
  int inputFd = 0;
  int outputFd = 1;
  // Raw mode, the alternate screen, hidden cursor, bracketed paste and the signal handlers
  // that restore them; off for headless runs over pipes.
  bool manageTerminal = true;
  // The screen size when the output is no terminal.
  WindowSizeMsg size{80, 24};
  // How long the input must stay quiet before a lone ESC counts as the Esc key.
  std::chrono::milliseconds escDelay{50};
};

// Runs the program until a QuitMsg arrives (or the input ends, in a headless run). The
// terminal is restored on every way out.
base::Result<void> runProgram(Model& model, const ProgramOptions& options = {});

// A command that waits `d` and then gives fn(now). The wait uses `clock` when one is given
// (tests pass a fake one), else real time; a program that ended drops its message.
Cmd tick(std::chrono::nanoseconds d, std::function<Msg(base::Clock::time_point)> fn,
         std::shared_ptr<base::Clock> clock = nullptr);

} // namespace platform::terminal
