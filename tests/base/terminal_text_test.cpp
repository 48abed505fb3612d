#include "base/terminal_text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string in, stripped, escaped;
};

TEST(TerminalText, ControlsAreDroppedOrShown) {
  const Case cases[] = {
      {"plain ação\tok\n", "plain ação\tok\n", "plain ação\tok\n"},
      {"rm -rf /\x1b[2K\rls", "rm -rf /[2Kls", "rm -rf /\\x1b[2K\\x0dls"},
      {"a\x07"
       "b\x7f"
       "c",
       "abc", "a\\x07b\\x7fc"},
      {"x\xC2\x9B"
       "31m",
       "x31m", "x\\u009b31m"}, // C1 CSI in UTF-8
      {"lone\x9b"
       "byte",
       "lone\xEF\xBF\xBD"
       "byte",
       "lone\\x9bbyte"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\\xe2\\x82"},
      {"emoji 🚀", "emoji 🚀", "emoji 🚀"},
      // Bidirectional controls and zero-width characters stay in plain text but are shown
      // where a command is.
      {"rm -rf \u202e/ \u202a\u2066\u2069x", "rm -rf \u202e/ \u202a\u2066\u2069x",
       "rm -rf \\u202e/ \\u202a\\u2066\\u2069x"},
      {"a\u200bb\u200fc\ufeff\u2010", "a\u200bb\u200fc\ufeff\u2010",
       "a\\u200bb\\u200fc\\ufeff\u2010"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::stripTerminalControls(c.in), c.stripped) << c.in;
    EXPECT_EQ(base::escapeTerminalControls(c.in), c.escaped) << c.in;
  }
}

// A service's error body is shown without controls and, past the bound, cut at a character
// with the count of what was left out.
TEST(TerminalText, JudgedTextIsCleanAndBounded) {
  EXPECT_EQ(base::judgedText("\x1b]0;owned\x07"
                             "boom\x1b[2J"),
            "]0;ownedboom[2J");
  EXPECT_EQ(base::judgedText("rm \u202e/"), "rm \\u202e/");
  EXPECT_EQ(base::judgedText(std::string(2048, 'a')), std::string(2048, 'a'));
  const std::string page = "<html>" + std::string(1 << 20, 'x');
  EXPECT_EQ(base::judgedText(page), "<html>" + std::string(2042, 'x') + "… (" +
                                        std::to_string(page.size() - 2048) +
                                        " more bytes not shown)");
  // "é" is two bytes: the cut never splits it.
  EXPECT_EQ(base::judgedText("abé", 3), "ab… (2 more bytes not shown)");
}

TEST(TerminalText, LineBreaksAreShownSoTextStaysOnOneLine) {
  EXPECT_EQ(base::escapeLineBreaks("notes\n- delete go.mod"), "notes\\n- delete go.mod");
  EXPECT_EQ(base::escapeLineBreaks("a\r\nb\x1b[2J\u202e\n"), "a\\r\\nb\\x1b[2J\\u202e\\n");
  EXPECT_EQ(base::escapeLineBreaks("plain\tpath.txt"), "plain\tpath.txt");
}

TEST(TerminalText, InvisibleFormattingIsShownAndStylingKept) {
  EXPECT_EQ(base::escapeInvisibleFormatting("\x1b[1mrm \u202e\u200dx\x1b[0m \xff ação"),
            "\x1b[1mrm \\u202e\\u200dx\x1b[0m \xff ação");
}

} // namespace
