#pragma once
// An animated glyph: frames shown in turn, one per interval, driven by its own tick messages.
#include <chrono>
#include <string>
#include <vector>

#include "platform/terminal/program.h"
#include "platform/terminal/style.h"

namespace platform::terminal {

struct SpinnerTickMsg {
  base::Clock::time_point time;
  int id = 0;
  int tag = 0;
};

class Spinner {
public:
  // The braille dot spinner: "⣾ " "⣽ " "⣻ " "⢿ " "⡿ " "⣟ " "⣯ " "⣷ ", 100 ms a frame.
  static Spinner dot();
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);

  Spinner& style(Style s);
  Spinner& clock(std::shared_ptr<base::Clock> c);
  // The command of the first tick.
  Cmd tick() const;
  // Advances on its own ticks (another spinner's, or a stale one, is ignored) and returns the
  // next tick; other messages change nothing.
  Cmd update(const Msg& msg);
  std::string view() const;
  int frame() const { return frame_; }

private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  Style style_;
  std::shared_ptr<base::Clock> clock_;
  int id_;
  int frame_ = 0;
  int tag_ = 0;
};

} // namespace platform::terminal
