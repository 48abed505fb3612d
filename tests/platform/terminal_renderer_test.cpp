#include <gtest/gtest.h>

#include "platform/terminal/renderer.h"

namespace platform::terminal {
namespace {

TEST(TerminalRenderer, RewritesOnlyChangedLines) {
  Renderer r;
  EXPECT_EQ(r.frame("a\nb\nc", 80, 24), "\x1b[H\x1b[2J"
                                        "\x1b[1;1H\x1b[0ma\x1b[0m\x1b[K"
                                        "\x1b[2;1H\x1b[0mb\x1b[0m\x1b[K"
                                        "\x1b[3;1H\x1b[0mc\x1b[0m\x1b[K");
  EXPECT_EQ(r.frame("a\nb\nc", 80, 24), "");
  EXPECT_EQ(r.frame("a\nB\nc", 80, 24), "\x1b[2;1H\x1b[0mB\x1b[0m\x1b[K");
  // A shorter view erases the rows it no longer uses.
  EXPECT_EQ(r.frame("a", 80, 24), "\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K");
  r.invalidate();
  EXPECT_EQ(r.frame("a", 80, 24), "\x1b[H\x1b[2J\x1b[1;1H\x1b[0ma\x1b[0m\x1b[K");
}

TEST(TerminalRenderer, FitsTheViewToTheScreen) {
  Renderer r;
  // Lines are cut to the width (so the terminal never wraps them) and only the last rows
  // that fit are drawn.
  EXPECT_EQ(r.frame("one\ntwo\nthree✅", 6, 2), "\x1b[H\x1b[2J"
                                               "\x1b[1;1H\x1b[0mtwo\x1b[0m\x1b[K"
                                               "\x1b[2;1H\x1b[0mthree\x1b[0m\x1b[K");
}

// A line as wide as the screen that ends in the soft-wrap mark runs on into the next row
// without a cursor move, so the terminal wraps it and both rows copy as one line; a change in
// either row rewrites both. A mark on a line of another width changes nothing.
TEST(TerminalRenderer, SoftWrappedRowsAreWrittenTogether) {
  const std::string mark(kSoftWrap);
  Renderer r;
  EXPECT_EQ(r.frame("top\nabcd" + mark + "\nefgh" + mark + "\nij\nend", 4, 10),
            "\x1b[H\x1b[2J"
            "\x1b[1;1H\x1b[0mtop\x1b[0m\x1b[K"
            "\x1b[2;1H\x1b[0mabcd\x1b[0m\x1b[0mefgh\x1b[0m\x1b[0mij\x1b[0m\x1b[K"
            "\x1b[5;1H\x1b[0mend\x1b[0m\x1b[K");
  EXPECT_EQ(r.frame("top\nabcd" + mark + "\nefgh" + mark + "\nIJ\nend", 4, 10),
            "\x1b[2;1H\x1b[0mabcd\x1b[0m\x1b[0mefgh\x1b[0m\x1b[0mIJ\x1b[0m\x1b[K");
  EXPECT_EQ(r.frame("ab" + mark + "\ncd", 4, 10),
            "\x1b[1;1H\x1b[0mab\x1b[0m\x1b[K"
            "\x1b[2;1H\x1b[0mcd\x1b[0m\x1b[K"
            "\x1b[3;1H\x1b[2K\x1b[4;1H\x1b[2K\x1b[5;1H\x1b[2K");
}

} // namespace
} // namespace platform::terminal
