#include "platform/terminal/renderer.h"

#include <fmt/format.h>

#include <vector>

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

  // Whether each line goes on in the next row; the marker itself is never written.
  std::vector<bool> continues(lines.size(), false);
  std::vector<std::string> shown = lines;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (!shown[i].ends_with(kSoftWrap))
      continue;
    shown[i].resize(shown[i].size() - kSoftWrap.size());
    continues[i] =
        width > 0 && i + 1 < shown.size() && stringWidth(shown[i]) == static_cast<size_t>(width);
  }

  std::string out;
  if (repaint_) {
    out = "\x1b[H\x1b[2J";
    lines_.clear();
    repaint_ = false;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    // Rows that wrap into each other are written together, or the terminal would not join
    // them.
    size_t last = i;
    while (continues[last])
      ++last;
    bool same = true;
    for (size_t k = i; k <= last; ++k)
      same = same && k < lines_.size() && lines_[k] == lines[k];
    if (!same) {
      // Each line starts from a plain state and erases what the old line left behind it.
      out += fmt::format("\x1b[{};1H", i + 1);
      for (size_t k = i; k <= last; ++k)
        out += fmt::format("\x1b[0m{}\x1b[0m", shown[k]);
      out += "\x1b[K";
    }
    i = last;
  }
  for (size_t i = lines.size(); i < lines_.size(); ++i)
    out += fmt::format("\x1b[{};1H\x1b[2K", i + 1);
  lines_ = std::move(lines);
  return out;
}

} // namespace platform::terminal
