/*
 * Checks how Style turns text into terminal output: each set attribute becomes one SGR sequence
 * before the text and a reset after it, NO_COLOR removes only the colour parameters, and borders
 * and padding count towards a set width. Layout helpers (wrapText, placeHorizontal, joinVertical)
 * are checked by display width rather than bytes, so a two-column ✅ and invisible escape sequences
 * are measured as a terminal would show them.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
#include "platform/terminal/style.h"
#include "platform/terminal/textarea.h"
#include "platform/terminal/width.h"
#include "support/temp_home.h"

namespace platform::terminal {
namespace {

// An empty style emits the text bare; padding(0, 1) adds one blank on each side inside the
// coloured span, so the blanks take the background too.
TEST(TerminalStyle, TextAttributes) {
  struct Case {
    Style style;
    std::string want;
  };
  const Case cases[] = {
      {Style(), "x"},
      {Style().foreground(242), "\x1b[38;5;242mx\x1b[0m"},
      {Style().foreground(15).background(238).bold(), "\x1b[1;38;5;15;48;5;238mx\x1b[0m"},
      {Style().foreground(15).background(238).padding(0, 1), "\x1b[38;5;15;48;5;238m x \x1b[0m"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.style.render("x"), c.want);
}

// NO_COLOR (any text but the empty one) takes every colour away and keeps the rest.
TEST(TerminalStyle, NoColourKeepsOnlyTheAttributes) {
  struct Case {
    std::optional<std::string> noColor;
    Style style;
    std::string want;
  };
  // "1" and "yes" both take colour away, while an empty value and an unset variable (std::nullopt,
  // printed as "(unset)") keep it; a border without colour is still drawn.
  const Case cases[] = {
      {"1", Style().foreground(242), "x"},
      {"1", Style().foreground(15).background(238).bold(), "\x1b[1mx\x1b[0m"},
      {"yes", Style().foreground(4).padding(0, 1), " x "},
      {"1", Style().border(normalBorder(), 240), "┌─┐\n│x│\n└─┘"},
      {"", Style().foreground(242), "\x1b[38;5;242mx\x1b[0m"},
      {std::nullopt, Style().foreground(242), "\x1b[38;5;242mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("NO_COLOR", c.noColor);
    EXPECT_EQ(c.style.render("x"), c.want) << c.noColor.value_or("(unset)");
  }
  // The cursor colour set below must give no 256-colour foreground ("38;5") under NO_COLOR, yet
  // reverse video keeps the cursor seen.
  testsupport::ScopedEnv env("NO_COLOR", "1");
  TextArea input;
  input.focus();
  input.setCursorColour(12);
  EXPECT_EQ(input.view().find("38;5"), std::string::npos) << input.view();
  EXPECT_NE(input.view().find("\x1b[7m"), std::string::npos) << "the cursor stays visible";
}

TEST(TerminalStyle, BordersAndPadding) {
  // The box is as wide as the widest line (5) plus two border columns; the shorter line is filled
  // with blanks.
  EXPECT_EQ(Style().border(normalBorder()).render("hi\nthere"), "┌─────┐\n"
                                                                "│hi   │\n"
                                                                "│there│\n"
                                                                "└─────┘");
  // "✅ ok" is 5 columns because ✅ takes two; two blanks of padding on each side make 9 inner
  // columns, and vertical padding 1 adds a blank row above and below.
  EXPECT_EQ(Style().border(roundedBorder()).padding(1, 2).render("✅ ok"), "╭─────────╮\n"
                                                                          "│         │\n"
                                                                          "│  ✅ ok  │\n"
                                                                          "│         │\n"
                                                                          "╰─────────╯");
  // Each run of border characters gets its own colour and reset, so the content between them stays
  // uncoloured.
  EXPECT_EQ(Style().border(normalBorder(), 240).render("a"), "\x1b[38;5;240m┌─┐\x1b[0m\n"
                                                             "\x1b[38;5;240m│\x1b[0ma"
                                                             "\x1b[38;5;240m│\x1b[0m\n"
                                                             "\x1b[38;5;240m└─┘\x1b[0m");
}

TEST(TerminalStyle, WidthWrapsWords) {
  // Lines break at word boundaries and each is padded to the width; a word longer than the width,
  // as on the next line, is cut into width-sized pieces with the last one padded.
  EXPECT_EQ(Style().width(10).render("the quick brown fox"), "the quick \nbrown fox ");
  EXPECT_EQ(Style().width(4).render("abcdefghij"), "abcd\nefgh\nij  ");
  // Padding and border are part of the width.
  EXPECT_EQ(Style().width(8).padding(0, 1).border(normalBorder()).render("aa bb cc"),
            "┌──────┐\n│ aa   │\n│ bb   │\n│ cc   │\n└──────┘");
  // Unlike a Style width, wrapText pads nothing.
  EXPECT_EQ(wrapText("one two three", 7), "one two\nthree");
}

TEST(TerminalStyle, RoundedBoxCentredInTheTerminal) {
  // The box is 60 columns wide with its border, so centred in 100 it gets 20 blanks on each side
  // and 58 bars between its corners.
  std::string box = Style().width(60).padding(1, 2).border(roundedBorder(), 12).render("Action");
  std::string placed = placeHorizontal(100, Position::Center, box);
  auto lines = splitLines(placed);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) {
    EXPECT_EQ(stringWidth(l), 100u);
    // The blanks come before the colour sequence, so the margin is never coloured.
    EXPECT_TRUE(l.starts_with(std::string(20, ' ') + "\x1b[38;5;12m")) << l;
  }
  EXPECT_EQ(lines[0], std::string(20, ' ') + "\x1b[38;5;12m╭" +
                          base::replaceAll(std::string(58, '-'), "-", "─") + "╮\x1b[0m" +
                          std::string(20, ' '));
  EXPECT_NE(lines[2].find("│\x1b[0m  Action "), std::string::npos);
  // An odd gap puts the extra blank on the right; a wider block stays as it is.
  EXPECT_EQ(placeHorizontal(5, Position::Center, "ab"), " ab  ");
  EXPECT_EQ(placeHorizontal(1, Position::Center, "ab"), "ab");
}

TEST(TerminalStyle, JoinVertical) {
  // Every line is padded to the widest block (3 here); centring "✅" (2 columns) in 4 leaves one
  // blank on each side.
  EXPECT_EQ(joinVertical(Position::Left, {"abc", "d\ne"}), "abc\nd  \ne  ");
  EXPECT_EQ(joinVertical(Position::Center, {"abcd", "✅"}), "abcd\n ✅ ");
  // An empty block still takes a line.
  EXPECT_EQ(joinVertical(Position::Left, {"ab", "", "c"}), "ab\n  \nc ");
}

} // namespace
} // namespace platform::terminal
