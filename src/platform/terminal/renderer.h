#pragma once
// Turns successive views into the output that updates the screen: only lines that changed
// since the last frame are rewritten, so a view that changes one line a tick (a spinner)
// does not flicker.
#include <string>
#include <string_view>
#include <vector>

namespace platform::terminal {

// At the end of a line exactly as wide as the screen: the text goes on in the next line, and
// the terminal wraps it there itself, so both rows copy as one line (a long address). A line
// of any other width ignores it.
inline constexpr std::string_view kSoftWrap = "\x1b]quorvel-soft-wrap\x07";

class Renderer {
public:
  // The bytes that change the screen from the last frame to `view`, drawn from the top left
  // corner in a `width` by `height` screen: lines are cut to the width, and only the last
  // `height` lines are kept. Empty when nothing changed. Lines joined by kSoftWrap are
  // written in one go, the terminal wrapping from one row into the next.
  std::string frame(std::string_view view, int width, int height);
  // The next frame clears the screen and draws every line (after a resize or a resume).
  void invalidate();

private:
  std::vector<std::string> lines_;
  bool repaint_ = true;
};

} // namespace platform::terminal
