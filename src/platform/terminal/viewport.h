#pragma once
// A scrolling window onto a text: `height` lines of it from a top line, cut to `width`.
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/program.h"

namespace platform::terminal {

class Viewport {
public:
  Viewport(int width, int height);

  void setContent(std::string_view text);
  void setSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int yOffset() const { return yOffset_; }
  bool atTop() const { return yOffset_ <= 0; }
  bool atBottom() const { return yOffset_ >= maxOffset(); }

  void lineUp(int n);
  void lineDown(int n);
  void halfPageUp() { lineUp(height_ / 2); }
  void halfPageDown() { lineDown(height_ / 2); }
  void gotoTop() { yOffset_ = 0; }
  void gotoBottom() { yOffset_ = maxOffset(); }

  // Up/Down scroll a line, PgUp/PgDown a page; other messages change nothing.
  Cmd update(const Msg& msg);
  // Always `height` lines, the missing ones empty.
  std::string view() const;

private:
  int maxOffset() const;
  std::vector<std::string> lines_;
  int width_, height_;
  int yOffset_ = 0;
};

} // namespace platform::terminal
