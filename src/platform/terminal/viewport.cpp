/*
 * Shows a window of lines from a text. The text is split into lines once, and yOffset_, the first
 * line shown, is kept in [0, maxOffset()] by every setter and scroll method. view() draws height_
 * lines starting at yOffset_, cutting each one to the width when the width is positive and leaving
 * blank lines past the end of the text.
 */
#include "platform/terminal/viewport.h"

#include <algorithm>

#include "base/text.h"
#include "platform/terminal/width.h"

namespace platform::terminal {

// A negative height becomes 0, so maxOffset and view never see one.
Viewport::Viewport(int width, int height) : width_(width), height_(std::max(height, 0)) {}

void Viewport::setContent(std::string_view text) {
  // CRLF is normalised so no carriage return is left at the end of a line.
  lines_ = splitLines(base::replaceAll(text, "\r\n", "\n"));
  // A shorter text keeps the window inside it.
  yOffset_ = std::min(yOffset_, maxOffset());
}

void Viewport::setSize(int width, int height) {
  width_ = width;
  height_ = std::max(height, 0);
  yOffset_ = std::min(yOffset_, maxOffset());
}

// With 100 lines and height 20 the offset can reach 80. A text shorter than the window gives 0.
int Viewport::maxOffset() const {
  return std::max(static_cast<int>(lines_.size()) - height_, 0);
}

void Viewport::lineUp(int n) {
  yOffset_ = std::max(yOffset_ - n, 0);
}
void Viewport::lineDown(int n) {
  yOffset_ = std::min(yOffset_ + n, maxOffset());
}

Cmd Viewport::update(const Msg& msg) {
  auto* k = std::any_cast<KeyMsg>(&msg);
  if (!k)
    return {};
  switch (k->key.type) {
  case KeyType::Up:
    lineUp(1);
    break;
  case KeyType::Down:
    lineDown(1);
    break;
  case KeyType::PgUp:
    // A page is height_ lines.
    lineUp(height_);
    break;
  case KeyType::PgDown:
    lineDown(height_);
    break;
  default:
    break;
  }
  return {};
}

std::string Viewport::view() const {
  std::vector<std::string> out;
  for (int i = 0; i < height_; ++i) {
    size_t idx = static_cast<size_t>(yOffset_ + i);
    std::string line = idx < lines_.size() ? lines_[idx] : std::string();
    // A width of 0 or less leaves lines uncut.
    out.push_back(width_ > 0 ? truncateToWidth(line, static_cast<size_t>(width_)) : line);
  }
  return base::join(out, "\n");
}

} // namespace platform::terminal
