#include <gtest/gtest.h>

#include "platform/terminal/width.h"

namespace platform::terminal {
namespace {

TEST(TerminalWidth, DisplayWidths) {
  struct Case {
    const char* text;
    size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"✅", 2},                                    // emoji presentation
      {"📊", 2},                                    // astral emoji
      {"❯", 1},                                    // dingbat, narrow
      {"⣾ ⣽", 3},                                  // braille
      {"╭─╮│", 4},                                 // box drawing
      {"日本語", 6},                               // CJK
      {"e\u0301", 1},                              // combining acute accent
      {"✅\uFE0F", 2},                              // variation selector takes no column
      {"\x1b[1;38;5;12mhi\x1b[0m", 2},             // colours take no room
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\a", 4}, // hyperlink sequence
      {"a\tb", 2},                                 // control characters take none
  };
  for (const auto& c : cases)
    EXPECT_EQ(stringWidth(c.text), c.width) << c.text;
}

TEST(TerminalWidth, TruncateKeepsEscapesAndWholeRunes) {
  EXPECT_EQ(truncateToWidth("hello", 3), "hel");
  // A wide rune that would straddle the edge is dropped, and nothing narrower sneaks in
  // after it.
  EXPECT_EQ(truncateToWidth("ab✅c", 3), "ab");
  EXPECT_EQ(truncateToWidth("\x1b[1mbold\x1b[0m", 2), "\x1b[1mbo\x1b[0m");
  EXPECT_EQ(blockWidth("ab\n日本語\n"), 6u);
}

} // namespace
} // namespace platform::terminal
