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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::stripTerminalControls(c.in), c.stripped) << c.in;
    EXPECT_EQ(base::escapeTerminalControls(c.in), c.escaped) << c.in;
  }
}

} // namespace
