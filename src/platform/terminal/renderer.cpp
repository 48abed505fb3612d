#include "platform/terminal/renderer.h"

#include <fmt/format.h>

#include "platform/terminal/width.h"

namespace platform::terminal {

void Renderer::invalidate() {
  repaint_ = true;
}

std::string Renderer::frame(std::string_view view, int width, int height) {
  std::vector<std::string> lines = splitLines(view);
  if (height > 0 && lines.size() > static_cast<size_t>(height))
    lines.erase(lines.begin(), lines.end() - height);
  if (width > 0)
    for (auto& l : lines)
      l = truncateToWidth(l, static_cast<size_t>(width));

  std::string out;
  if (repaint_) {
    out = "\x1b[H\x1b[2J";
    lines_.clear();
    repaint_ = false;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < lines_.size() && lines_[i] == lines[i])
      continue;
    // Each line starts from a plain state and erases what the old line left behind it.
    out += fmt::format("\x1b[{};1H\x1b[0m{}\x1b[0m\x1b[K", i + 1, lines[i]);
  }
  for (size_t i = lines.size(); i < lines_.size(); ++i)
    out += fmt::format("\x1b[{};1H\x1b[2K", i + 1);
  lines_ = std::move(lines);
  return out;
}

} // namespace platform::terminal
