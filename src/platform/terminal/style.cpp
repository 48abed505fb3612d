/*
 * Renders text as a rectangular block. Tabs become four spaces. Lines are either wrapped to the
 * inner width (the width less paddings and border) or measured for the widest line. Each line is
 * then padded to one width and wrapped in the style's opening SGR sequence and a reset, with blank
 * rows added for vertical padding and border rows around the result. All widths come from
 * stringWidth, so escape sequences take no columns. wrapText, placeHorizontal and joinVertical
 * reuse the same line splitting, wrapping and padding helpers, and NO_COLOR is read again on each
 * render.
 */
#include "platform/terminal/style.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/terminal/width.h"

namespace platform::terminal {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string blanks(size_t n) {
  return std::string(n, ' ');
}

// Only whole copies are appended. A one-column piece at width 5 gives 5 copies, while a two-column
// piece gives 2 copies (4 columns). A zero-width piece counts as 1 so the loop ends.
std::string repeatToWidth(std::string_view piece, size_t width) {
  std::string out;
  size_t pw = std::max<size_t>(stringWidth(piece), 1);
  for (size_t w = 0; w + pw <= width; w += pw)
    out += piece;
  return out;
}

// With a negative colour, or when NO_COLOR asks for none, the text is returned unchanged.
std::string coloured(std::string_view text, int fg) {
  if (fg < 0 || noColour())
    return std::string(text);
  return fmt::format("\x1b[38;5;{}m{}{}", fg, text, kReset);
}

// Breaks one word that is wider than a line into pieces of at most `width` columns.
void breakWord(std::string_view word, size_t width, std::vector<std::string>& out,
               std::string& line, size_t& lineWidth) {
  while (!word.empty()) {
    // Escape sequences are copied whole and add no width.
    if (size_t n = escapeLength(word)) {
      line.append(word.substr(0, n));
      word.remove_prefix(n);
      continue;
    }
    auto [r, size] = base::decodeRune(word);
    size_t rw = runeWidth(r);
    // The lineWidth > 0 test puts a rune wider than the whole line alone on a line, instead of
    // pushing an empty line before it.
    if (lineWidth + rw > width && lineWidth > 0) {
      out.push_back(std::move(line));
      line.clear();
      lineWidth = 0;
    }
    line.append(word.substr(0, size));
    lineWidth += rw;
    word.remove_prefix(size);
  }
}

// The text is split at each single space, so two spaces in a row give an empty word. For example,
// width 10 and "aaa bbb cccc": "bbb" joins to make 7 columns, but "cccc" would make 12, so "aaa
// bbb" is pushed and "cccc" starts the next line. The last line stays open in `line` and may be
// added to by later words.
void wrapLine(std::string_view text, size_t width, std::vector<std::string>& out) {
  std::string line;
  size_t lineWidth = 0;
  bool first = true;
  size_t i = 0;
  // Using <= runs once more for the word after the last space, so an empty text still yields one
  // empty line.
  while (i <= text.size()) {
    size_t sp = text.find(' ', i);
    if (sp == std::string_view::npos)
      sp = text.size();
    std::string_view word = text.substr(i, sp - i);
    size_t ww = stringWidth(word);
    if (!first && lineWidth + 1 + ww <= width) {
      line += ' ';
      line.append(word);
      lineWidth += 1 + ww;
    } else {
      if (!first)
        out.push_back(std::exchange(line, {}));
      lineWidth = 0;
      if (ww <= width) {
        line.assign(word);
        lineWidth = ww;
      } else {
        // A word too wide for any line is cut rune by rune. The piece it leaves last stays in
        // `line` for the following words.
        breakWord(word, width, out, line, lineWidth);
      }
    }
    first = false;
    i = sp + 1;
  }
  // The last line is always pushed, even when it is empty.
  out.push_back(std::move(line));
}

} // namespace

bool noColour() {
  const char* v = std::getenv("NO_COLOR");
  return v && *v;
}

bool coloursFor(int fd) {
  return ::isatty(fd) == 1 && !noColour();
}

Border normalBorder() {
  return {"─", "─", "│", "│", "┌", "┐", "└", "┘"};
}
Border roundedBorder() {
  return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"};
}

Style& Style::foreground(int colour) {
  fg_ = colour;
  return *this;
}
Style& Style::background(int colour) {
  bg_ = colour;
  return *this;
}
Style& Style::bold(bool on) {
  bold_ = on;
  return *this;
}
Style& Style::padding(int vertical, int horizontal) {
  return padding(vertical, horizontal, vertical, horizontal);
}
Style& Style::padding(int top, int right, int bottom, int left) {
  // Negative paddings are clamped to 0.
  padTop_ = std::max(top, 0);
  padRight_ = std::max(right, 0);
  padBottom_ = std::max(bottom, 0);
  padLeft_ = std::max(left, 0);
  return *this;
}
Style& Style::width(int columns) {
  width_ = std::max(columns, 0);
  return *this;
}
Style& Style::border(Border b, int colour) {
  hasBorder_ = true;
  border_ = std::move(b);
  borderColour_ = colour;
  return *this;
}

// Under NO_COLOR only bold survives. Bold with foreground 212 gives "\x1b[1;38;5;212m".
std::string Style::sgr() const {
  std::string codes;
  auto add = [&](const std::string& c) {
    if (!codes.empty())
      codes += ';';
    codes += c;
  };
  if (bold_)
    add("1");
  const bool colour = !noColour();
  if (fg_ >= 0 && colour)
    add(fmt::format("38;5;{}", fg_));
  if (bg_ >= 0 && colour)
    add(fmt::format("48;5;{}", bg_));
  return codes.empty() ? std::string() : "\x1b[" + codes + "m";
}

std::string Style::render(std::string_view text) const {
  std::string tabless = base::replaceAll(text, "\t", "    ");
  std::vector<std::string> lines;
  size_t inner = 0; // columns of the text between the paddings
  if (width_ > 0) {
    // For width 20, padding 1 on each side and a border: frame is 4 and inner is 16. When the
    // frame eats the whole width, inner is still 1.
    int frame = padLeft_ + padRight_ + (hasBorder_ ? 2 : 0);
    inner = static_cast<size_t>(std::max(width_ - frame, 1));
    for (const auto& l : splitLines(tabless))
      wrapLine(l, inner, lines);
  } else {
    // Without a fixed width, the text is not wrapped and inner is its widest line.
    lines = splitLines(tabless);
    for (const auto& l : lines)
      inner = std::max(inner, stringWidth(l));
  }

  const std::string open = sgr();
  // The border's two columns are added outside this width.
  const size_t boxWidth = inner + padLeft_ + padRight_;
  auto styled = [&](std::string body) {
    // The reset is appended only when a style was opened, so a plain style adds no escape
    // sequences.
    return open.empty() ? body : open + body + std::string(kReset);
  };
  std::vector<std::string> block;
  for (int i = 0; i < padTop_; ++i)
    block.push_back(styled(blanks(boxWidth)));
  for (const auto& l : lines) {
    // Text styles start again after resets inside the line, so an inner styled part does
    // not strip the rest of the line.
    std::string body = open.empty() ? l : base::replaceAll(l, kReset, std::string(kReset) + open);
    // Each row is left padding, the text, blanks up to inner columns, then right padding, so every
    // row is boxWidth wide.
    block.push_back(
        styled(blanks(padLeft_) + body + blanks(inner - stringWidth(l)) + blanks(padRight_)));
  }
  for (int i = 0; i < padBottom_; ++i)
    block.push_back(styled(blanks(boxWidth)));

  // Border pieces get their own colour and sit outside the text style's reset, so the text's
  // background does not spill onto the border.
  if (hasBorder_) {
    std::string top = coloured(
        border_.topLeft + repeatToWidth(border_.top, boxWidth) + border_.topRight, borderColour_);
    std::string bottom =
        coloured(border_.bottomLeft + repeatToWidth(border_.bottom, boxWidth) + border_.bottomRight,
                 borderColour_);
    std::string left = coloured(border_.left, borderColour_);
    std::string right = coloured(border_.right, borderColour_);
    for (auto& l : block)
      l = left + l + right;
    block.insert(block.begin(), top);
    block.push_back(bottom);
  }
  return base::join(block, "\n");
}

std::string wrapText(std::string_view text, size_t width) {
  std::vector<std::string> out;
  for (const auto& l : splitLines(text))
    wrapLine(l, std::max<size_t>(width, 1), out);
  return base::join(out, "\n");
}

namespace {

// A line already at or past `width` is returned unchanged. Centre puts the odd column on the
// right: a gap of 5 gives 2 blanks on the left and 3 on the right.
std::string padLine(const std::string& line, size_t width, Position pos) {
  size_t w = stringWidth(line);
  if (w >= width)
    return line;
  size_t gap = width - w;
  switch (pos) {
  case Position::Left:
    return line + blanks(gap);
  case Position::Right:
    return blanks(gap) + line;
  case Position::Center:
    break;
  }
  size_t left = gap / 2;
  return blanks(left) + line + blanks(gap - left);
}

} // namespace

std::string placeHorizontal(size_t width, Position pos, std::string_view block) {
  std::vector<std::string> lines = splitLines(block);
  size_t bw = 0;
  for (const auto& l : lines)
    bw = std::max(bw, stringWidth(l));
  if (bw >= width)
    return std::string(block);
  // The block keeps its own shape: every line moves by the same offset.
  size_t gap = width - bw;
  // For width 10, a block 4 columns wide and Center: the gap is 6, so left is 3. Each line is then
  // right-padded out to the full width.
  size_t left = pos == Position::Left ? 0 : pos == Position::Right ? gap : gap / 2;
  for (auto& l : lines)
    l = blanks(left) + l + blanks(width - left - stringWidth(l));
  return base::join(lines, "\n");
}

std::string joinVertical(Position pos, std::initializer_list<std::string_view> blocks) {
  std::vector<std::string> lines;
  for (auto b : blocks)
    for (auto& l : splitLines(b))
      lines.push_back(std::move(l));
  // The target width is the widest line across all the blocks together.
  size_t width = 0;
  for (const auto& l : lines)
    width = std::max(width, stringWidth(l));
  for (auto& l : lines)
    l = padLine(l, width, pos);
  return base::join(lines, "\n");
}

} // namespace platform::terminal
