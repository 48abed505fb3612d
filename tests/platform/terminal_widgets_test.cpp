/*
 * Drives TextArea, Viewport and Spinner through update() with key messages decoded from raw
 * terminal bytes, then checks value, cursor, view and frame. The spinners share one fake clock, so
 * the time each tick command sleeps adds up and can be checked.
 */
#include <gtest/gtest.h>

#include "platform/terminal/spinner.h"
#include "platform/terminal/textarea.h"
#include "platform/terminal/viewport.h"

namespace platform::terminal {
namespace {

// flush hands over whatever feed has not yet turned into keys; each byte string here must decode
// to exactly one key.
Msg keyMsg(std::string_view bytes) {
  KeyDecoder d;
  auto keys = d.feed(bytes);
  auto rest = d.flush();
  keys.insert(keys.end(), rest.begin(), rest.end());
  EXPECT_EQ(keys.size(), 1u) << bytes;
  return KeyMsg{keys.front()};
}

TEST(TerminalTextArea, EditingKeys) {
  struct Case {
    std::string start;
    std::vector<std::string> keys;
    std::string want;
    size_t cursor;
  };
  // The cursor counts characters, not bytes ("ab✅" puts it at 3). Text between the bracketed-paste
  // markers goes in whole, with its CR LF turned into one newline.
  const Case cases[] = {
      {"", {"a", "b", "✅"}, "ab✅", 3},
      {"abc", {"\x7f"}, "ab", 2},
      {"abc", {"\x1b[D", "\x1b[D", "\x7f"}, "bc", 0},
      {"abc", {"\x1b[H", "\x1b[3~"}, "bc", 0},
      {"abc", {"\x01", "x", "\x05", "y"}, "xabcy", 5},
      {"hello big world", {"\x17"}, "hello big ", 10},
      {"hello big world", {"\x1b\x7f", "\x1b\x7f"}, "hello ", 6},
      {"abcdef", {"\x1b[D", "\x1b[D", "\x0b"}, "abcd", 4},
      {"abcdef", {"\x1b[D", "\x1b[D", "\x15"}, "ef", 0},
      {"", {"\x1b[200~one\r\ntwo\x1b[201~"}, "one\ntwo", 7},
  };
  for (const auto& c : cases) {
    TextArea t;
    t.focus();
    t.setValue(c.start);
    for (const auto& k : c.keys)
      t.update(keyMsg(k));
    EXPECT_EQ(t.value(), c.want) << c.start;
    EXPECT_EQ(t.cursor(), c.cursor) << c.start;
  }
}

// The limit also cuts a value set by setValue, a typed key past it is dropped, and a blurred area
// ignores keys.
TEST(TerminalTextArea, CharLimitAndBlur) {
  TextArea t;
  t.setCharLimit(5);
  t.focus();
  t.setValue("abcdefgh");
  EXPECT_EQ(t.value(), "abcde");
  t.update(keyMsg("x"));
  EXPECT_EQ(t.value(), "abcde");
  t.blur();
  t.update(keyMsg("\x7f"));
  EXPECT_EQ(t.value(), "abcde");
}

TEST(TerminalTextArea, OneRowThatScrollsWithTheCursor) {
  TextArea t;
  t.setPrompt("> ");
  t.setWidth(8);
  t.setCursorColour(12);
  t.setPlaceholder("Type");
  t.setPlaceholderStyle(Style().foreground(242));
  t.focus();
  // Width 8 holds the prompt (2) and 6 columns; the placeholder's first character takes the
  // cursor's style and two blanks fill the row.
  EXPECT_EQ(t.view(), "> \x1b[7;38;5;12mT\x1b[0m\x1b[38;5;242mype\x1b[0m  ");
  t.setValue("abcdefghij");
  // Five columns of text before the cursor, which sits after the end.
  EXPECT_EQ(t.view(), "> fghij\x1b[7;38;5;12m \x1b[0m");
  for (int i = 0; i < 10; ++i)
    t.update(keyMsg("\x1b[D"));
  // After ten left moves the cursor is at 0 and the window has scrolled back to the start.
  EXPECT_EQ(t.view(), "> \x1b[7;38;5;12ma\x1b[0mbcdef");
}

TEST(TerminalViewport, ScrollsWithinItsContent) {
  // Width 3 and height 2, so lines are cut to three columns.
  Viewport v(3, 2);
  v.setContent("one\ntwo\nthree\nfour");
  EXPECT_EQ(v.view(), "one\ntwo");
  v.update(keyMsg("\x1b[B"));
  EXPECT_EQ(v.view(), "two\nthr");
  // Page down stops at offset 2: four lines less two rows.
  v.update(keyMsg("\x1b[6~"));
  EXPECT_TRUE(v.atBottom());
  EXPECT_EQ(v.view(), "thr\nfou");
  // Half of a two-row page is one row, giving offset 1.
  v.halfPageUp();
  EXPECT_EQ(v.yOffset(), 1);
  v.gotoTop();
  EXPECT_TRUE(v.atTop());
  // A short text leaves empty rows, and the window moves back inside a shrunk text.
  v.gotoBottom();
  // The offset is pulled back to 0 for the one-line text, and the second row stays empty.
  v.setContent("x");
  EXPECT_EQ(v.view(), "x\n");
}

TEST(TerminalSpinner, AdvancesOnItsOwnTicksOnly) {
  auto clock = std::make_shared<base::FakeClock>();
  Spinner s = Spinner::dot();
  s.clock(clock).style(Style().foreground(4));
  Spinner other = Spinner::dot();
  other.clock(clock);
  EXPECT_EQ(s.view(), "\x1b[38;5;4m⣾ \x1b[0m");
  // Calling the tick command sleeps on the clock and yields this spinner's tick message.
  Msg first = s.tick()();
  EXPECT_FALSE(s.update(other.tick()())); // another spinner's tick
  Cmd next = s.update(first);
  ASSERT_TRUE(next);
  EXPECT_EQ(s.frame(), 1);
  EXPECT_FALSE(s.update(first)); // a stale tick would double the speed
  // Seven more ticks take frame 1 round to 0, so the dot spinner has eight frames.
  for (int i = 0; i < 7; ++i)
    next = s.update(next());
  EXPECT_EQ(s.frame(), 0);
  // Nine waits of 100 ms, one of them the other spinner's.
  EXPECT_EQ(clock->slept(), std::chrono::milliseconds(900));
}

} // namespace
} // namespace platform::terminal
