/*
 * Runs globMatch and globMatchAcrossSlash over one table. globMatch follows Go's path.Match, where
 * '*' and '?' stop at '/'; the across-slash form lets them take '/', and the two agree on every
 * row without a slash to cross. A malformed pattern is an error matching ErrBadPattern in both,
 * even where the text fails to match before the bad part is reached.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace {

TEST(Glob, PathMatchGrammar) {
  enum R { No, Yes, Bad };
  // Each row states the expected outcome for both functions; Bad means a syntax error is expected
  // instead of a result.
  struct Case {
    const char* pattern;
    const char* text;
    R match;       // path.Match
    R acrossSlash; // '*' and '?' also take '/'
  };
  const Case cases[] = {
      {"", "", Yes, Yes},           {"", "a", No, No},
      {"*.go", "a.go", Yes, Yes},   {"*.go", "dir/a.go", No, Yes},
      {"*", "a/b", No, Yes},        {"**", "a/b", No, Yes},
      {"a/*/c", "a/b/c", Yes, Yes}, {"a/*/c", "a/b/x/c", No, Yes},
      {"*x", "abx", Yes, Yes},      {"a*b*c", "axxbyyc", Yes, Yes},
      {"*.md", ".md", Yes, Yes},    {"?", "/", No, Yes},
      {"a?c", "abc", Yes, Yes},     {"?", "\xC3\xA9", Yes, Yes}, // one rune, two bytes
      {"[a-c]x", "bx", Yes, Yes},   {"[^a-c]x", "bx", No, No},
      {"[^a-c]x", "dx", Yes, Yes},  {"[!a-c]x", "!x", Yes, Yes}, // "!" is no negation
      {"[!a-c]x", "dx", No, No},    {"[\xC3\xA9-\xC3\xBC]", "\xC3\xB6", Yes, Yes},
      {"[\\]]", "]", Yes, Yes},     {"\\*", "*", Yes, Yes},
      {"\\*", "a", No, No},         {"[", "a", Bad, Bad},
      {"[a-", "a", Bad, Bad},       {"a\\", "a", Bad, Bad},
      {"[]a]", "a", Bad, Bad},      {"x[", "y", Bad, Bad}, // malformed even after a mismatch
      {"a*[", "b", Bad, Bad},       {"[a-]", "a", Bad, Bad},
  };
  for (const auto& c : cases) {
    // Both functions run on every row, each result paired with its own expected outcome.
    const std::pair<R, base::Result<bool>> results[] = {
        {c.match, base::globMatch(c.pattern, c.text)},
        {c.acrossSlash, base::globMatchAcrossSlash(c.pattern, c.text)},
    };
    for (const auto& [want, got] : results) {
      if (want == Bad) {
        ASSERT_FALSE(got) << c.pattern;
        EXPECT_EQ(got.error().message(), "syntax error in pattern");
        EXPECT_TRUE(base::is(got.error(), base::ErrBadPattern()));
      } else {
        ASSERT_TRUE(got) << c.pattern << ": " << got.error().message();
        EXPECT_EQ(*got, want == Yes) << c.pattern << " vs " << c.text;
      }
    }
  }
}

} // namespace
