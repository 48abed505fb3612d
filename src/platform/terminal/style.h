#pragma once
// Styling and layout of text blocks with ANSI escape sequences: 256-colour foreground and
// background, bold, padding, a fixed width with word wrapping, borders, horizontal placement
// and vertical joining. A rendered block is a text of lines that all have the same width.
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::terminal {

struct Border {
  std::string top, bottom, left, right;
  std::string topLeft, topRight, bottomLeft, bottomRight;
};
// ┌─┐ │ └─┘
Border normalBorder();
// ╭─╮ │ ╰─╯
Border roundedBorder();

enum class Position { Left, Center, Right };

// NO_COLOR set to any text but the empty one asks for no colour at all: every style then
// renders without its colours (foreground, background, border), keeping bold, reverse video
// and the layout. Read at each use, so it holds for every styled output of the process.
bool noColour();
// Whether text written to `fd` may carry colours: it is a terminal and NO_COLOR does not ask
// for none. A file or a pipe (a log, `2>err.txt`) gets the plain text.
bool coloursFor(int fd);

class Style {
public:
  // Colours are codes of the 256-colour palette; -1 leaves the terminal's own (as does
  // every colour under NO_COLOR).
  Style& foreground(int colour);
  Style& background(int colour);
  Style& bold(bool on = true);
  Style& padding(int vertical, int horizontal);
  Style& padding(int top, int right, int bottom, int left);
  // The whole width of the block in columns, border included; text wraps at word
  // boundaries (long words are broken) to fit. 0: as wide as the widest line.
  Style& width(int columns);
  Style& border(Border border, int colour = -1);

  std::string render(std::string_view text) const;

private:
  std::string sgr() const; // the opening escape sequence of the text style, "" when plain
  int fg_ = -1, bg_ = -1;
  bool bold_ = false;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int width_ = 0;
  bool hasBorder_ = false;
  Border border_;
  int borderColour_ = -1;
};

// Wraps each line of `text` to at most `width` columns, breaking at blanks and, for words
// longer than a line, inside the word.
std::string wrapText(std::string_view text, size_t width);
// Places a block in a field `width` columns wide; a wider block is returned unchanged.
std::string placeHorizontal(size_t width, Position pos, std::string_view block);
// Stacks blocks one below the other; shorter lines are padded to the widest as `pos` says.
std::string joinVertical(Position pos, std::initializer_list<std::string_view> blocks);

} // namespace platform::terminal
