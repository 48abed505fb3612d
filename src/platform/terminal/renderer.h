#pragma once
// Turns successive views into the output that updates the screen: only lines that changed
// since the last frame are rewritten, so a view that changes one line a tick (a spinner)
// does not flicker.
#include <string>
#include <string_view>
#include <vector>

namespace platform::terminal {

class Renderer {
public:
  // The bytes that change the screen from the last frame to `view`, drawn from the top left
  // corner in a `width` by `height` screen: lines are cut to the width, and only the last
  // `height` lines are kept. Empty when nothing changed.
  std::string frame(std::string_view view, int width, int height);
  // The next frame clears the screen and draws every line (after a resize or a resume).
  void invalidate();

private:
  std::vector<std::string> lines_;
  bool repaint_ = true;
};

} // namespace platform::terminal
