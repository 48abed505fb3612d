/*
 * Checks the marker-delimited blocks written into agent instruction files: the fixed bootstrap
 * block, rules and persona blocks built from trimmed text, and front-matter detection. Injection
 * and removal keep the user's text around a block and leave one blank line between the block and
 * that text. The golden cases cover blank input, front matter (closed, unclosed, empty or CRLF),
 * stale content, and markers in the wrong order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "namespacefiles/blocks.h"

using namespace namespacefiles;

namespace {

const std::string BN = bootstrapBlockText();       // as init writes it
// The block text ends in exactly one newline, and dropping it gives the form that injection
// surrounds with its own blank lines.
const std::string B = BN.substr(0, BN.size() - 1); // as the injection places it
// Shorthand for the built rules block, which always ends with a newline after its end marker.
std::string R(const std::string& rules) {
  return buildRulesBlock(rules);
}
std::string P(const std::string& persona) {
  return buildPersonaBlock(persona);
}
const std::string kRS(kRulesStart), kRE(kRulesEnd), kPS(kPersonaStart), kPE(kPersonaEnd);
const std::string kBS(kBootstrapStart), kBE(kBootstrapEnd);

struct Case {
  std::string name;
  std::string input;
  std::string want;
};

} // namespace

TEST(BootstrapBlock, HasTwentyLinesWithFixedMarkersHeadingAndCall) {
  // B has no final newline, so splitting it gives exactly 20 lines, with the markers first and
  // last.
  const auto lines = base::split(B, "\n");
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], kBS);
  EXPECT_EQ(lines[1], "# Quorvel Bootstrap");
  EXPECT_EQ(lines[3],
            "> \u26A0\uFE0F **MANDATORY \u2014 Read before acting on code or project tasks.**");
  EXPECT_EQ(lines[11], "```");
  EXPECT_EQ(lines[12], "quorvel_context(query: \"<task description>\")");
  EXPECT_EQ(lines[13], "```");
  EXPECT_EQ(lines[19], kBE);
  // The paragraphs' wording is free; the emphasis, code spans and tool names they carry are not.
  struct Part {
    size_t line;
    std::string text;
  };
  // Only these substrings are fixed on their lines; the rest of each paragraph may change.
  for (const auto& [line, text] : std::vector<Part>{
           {5, "**very first action**"},
           {5, "MUST"},
           {5, "`quorvel_context`"},
           {7, "**do not**"},
           {9, "NOT grep, glob, view or read local files"},
           {9, "NOT assume"},
           {17, "`QUORVEL.md`"},
           {18, "quorvel_sync or quorvel_memory_write MCP tools"},
       }) {
    EXPECT_TRUE(base::contains(lines[line], text)) << line << ": " << text;
  }
  EXPECT_FALSE(base::contains(lines[18], "`")); // plain tool names, no code spans
  // The paragraphs are separated by empty lines at these indexes.
  for (int empty : {2, 4, 6, 8, 10, 14, 16})
    EXPECT_EQ(lines[empty], "") << empty;
}

// Returns the offset just past the closing "---" line, or 0 when there is no front matter.
// Example: "---\n" (4) + "title: x\n" (9) + "---\n" (4) = 17; with no newline after the closing
// line it is 16.
TEST(FrontMatter, EndOffset) {
  struct FM {
    std::string text;
    size_t want;
  };
  const std::vector<FM> cases = {
      {"", 0},
      {"---", 0},
      {"---\n", 0},
      {"---\ntitle: x\n---\nbody", 17},
      {"---\ntitle: x\n---", 16},          // the closing line ends the text
      {"---\n\n---\nbody", 9},             // one empty line between is still front matter
      {"---\n---\nbody", 0},               // nothing between the lines
      {"---\r\ntitle: x\n---\r\nbody", 0}, // CRLF does not open front matter
      {"---\nno close\nbody\n", 0},
      {"---\nx\n---y\n", 0},
      {"text\n---\nx\n---\n", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frontMatterEnd(c.text), c.want) << base::goQuote(c.text);
}

TEST(BuildBlock, TrimsContentAndKeepsMarkersForBlank) {
  // Blank content still gives both marker lines, each followed by a newline.
  EXPECT_EQ(R(""), kRS + "\n" + kRE + "\n");
  EXPECT_EQ(R(" \n\t\n"), kRS + "\n" + kRE + "\n");
  // The whole content is trimmed, including the first line's indent, while the inner "  - b" keeps
  // its indent.
  EXPECT_EQ(R("\n  - a\n  - b  \n\n"), kRS + "\n- a\n  - b\n" + kRE + "\n");
  EXPECT_EQ(P("be brief"), kPS + "\nbe brief\n" + kPE + "\n");
}

TEST(InjectBootstrapBlock, GoldenTexts) {
  // With no front matter the block goes on top. With closed front matter it goes just after it. An
  // existing block is rewritten with the current text where it stands. An end marker before the
  // start marker is not a block, so a new one is put on top and those markers stay as text.
  const std::vector<Case> cases = {
      {"empty", "", BN},
      {"blank", " \n\t\n", BN},
      {"front matter", "---\ntitle: x\n---\nbody\n", "---\ntitle: x\n---\n\n" + B + "\n\nbody\n"},
      {"front matter ending the text", "---\na: b\n---", "---\na: b\n---\n\n" + B + "\n\n"},
      {"unclosed front matter", "---\nno close\nbody\n", B + "\n\n---\nno close\nbody\n"},
      {"CRLF front matter", "---\r\na\n---\r\nbody", B + "\n\n---\r\na\n---\r\nbody"},
      {"empty front matter", "---\n---\nbody\n", B + "\n\n---\n---\nbody\n"},
      {"plain text", "\n\nuser text\n", B + "\n\nuser text\n"},
      {"present, tight spacing", "intro\n" + B + "\nafter\n", "intro\n\n" + B + "\n\nafter\n"},
      {"present, blank before", " \n" + B + "\n\n\nafter", B + "\n\nafter"},
      {"present, stale content", kBS + "\nold\n" + kBE + "\n", B + "\n\n"},
      {"end marker first", kBE + "\nx\n" + kBS + "\n", B + "\n\n" + kBE + "\nx\n" + kBS + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InjectBootstrapBlock(c.input), c.want) << c.name;
}

TEST(InjectBootstrapBlock, IdempotentApartFromTheOneTimeFinalNewline) {
  // A fresh AGENTS.md (one final newline) gains a second newline once, then stays.
  EXPECT_EQ(InjectBootstrapBlock(BN), B + "\n\n");
  EXPECT_EQ(InjectBootstrapBlock(B + "\n\n"), B + "\n\n");
  for (const std::string& input :
       {std::string("---\ntitle: x\n---\nbody\n"), std::string("user text\n"),
        std::string("a\n") + B + "\nb", std::string("---\na: b\n---")}) {
    const std::string once = InjectBootstrapBlock(input);
    EXPECT_EQ(InjectBootstrapBlock(once), once) << base::goQuote(input);
  }
}

// A block counts only when both of its own markers are present, in either order; markers of
// another kind do not count.
TEST(HasBlock, BothMarkersInAnyOrder) {
  EXPECT_TRUE(HasBootstrapBlock(BN));
  EXPECT_TRUE(HasBootstrapBlock(kBE + " then " + kBS));
  EXPECT_FALSE(HasBootstrapBlock(kBS + " only"));
  EXPECT_TRUE(HasRulesBlock("x" + kRE + kRS));
  EXPECT_FALSE(HasRulesBlock(kRS));
  EXPECT_FALSE(HasRulesBlock(B));
}

TEST(RemoveBlock, GoldenTexts) {
  const std::string r = R("rule");
  // Removal also drops the newlines next to the block but not spaces. Text on both sides is joined
  // with one blank line, and reversed markers are left in place.
  const std::vector<Case> rules = {
      {"only content", "\n\n" + r + "\n\n", ""},
      {"ends the text", "before\n\n" + r, "before\n"},
      {"starts the text", r + "\n\nafter\n", "after\n"},
      {"in the middle", "a\n\n" + r + "\nb\n", "a\n\nb\n"},
      {"spaces are not newlines", "a  \n" + r + "  \nb", "a  \n\n  \nb"},
      {"absent", "just text\n", "just text\n"},
      {"end marker first", kRE + "\n" + kRS + "\n", kRE + "\n" + kRS + "\n"},
  };
  for (const auto& c : rules)
    EXPECT_EQ(RemoveRulesBlock(c.input), c.want) << c.name;
  EXPECT_EQ(RemovePersonaBlock("top\n" + P("p") + "rest\n"), "top\n\nrest\n");
  EXPECT_EQ(RemoveBootstrapBlock(B + "\n\nuser\n"), "user\n");
  // Each removal touches its own kind only.
  EXPECT_EQ(RemoveRulesBlock(P("p")), P("p"));
}

TEST(InjectRulesAndPersonaBlocks, GoldenTexts) {
  struct RP {
    std::string name, text, rules, persona, want;
  };
  // The rules block is replaced in place or appended after the text, with trailing newlines
  // trimmed down to one blank line. Blank rules still write the marker lines. A blank persona
  // removes any persona block. A new persona goes after front matter or on top, or replaces the
  // old one in place. Reversed rules markers are not a block, so a new rules block is appended.
  const std::vector<RP> cases = {
      {"empty text", "", "r", "", "\n\n" + R("r")},
      {"blank rules keep the marker lines", "user\n", " ", "", "user\n\n" + R("")},
      {"rules appended after trimmed newlines", "user\n\n\n", "r", "", "user\n\n" + R("r")},
      {"blank persona removes the block", P("old") + "\n\nuser\n", "r", " \n", "user\n\n" + R("r")},
      {"blank persona, none present", "user\n", "r", "", "user\n\n" + R("r")},
      {"new persona after front matter", "---\na: b\n---\nbody\n", "r", "p",
       "---\na: b\n---\n\n" + P("p") + "\n\nbody\n\n" + R("r")},
      {"new persona on top", "user\n", "r", "p", P("p") + "\n\nuser\n\n" + R("r")},
      {"new persona in blank text", "\n", "r", "p",
       P("p").substr(0, P("p").size() - 1) + "\n\n" + R("r")},
      {"persona at the very start", P("old") + "user\n", "r", "new",
       P("new") + "\n\nuser\n\n" + R("r")},
      {"persona replaced in place", "a\n" + P("old") + "\n\nb\n", "r", "new",
       "a\n\n" + P("new") + "\n\nb\n\n" + R("r")},
      {"rules at the very start", R("old") + "tail\n", "new", "", R("new") + "\n\ntail\n"},
      {"rules replaced in place", "a\n\n" + R("old") + "\nb\n", "new", "",
       "a\n\n" + R("new") + "\n\nb\n"},
      {"rules end marker first", kRE + "\n" + kRS + "\n", "r", "",
       kRE + "\n" + kRS + "\n\n" + R("r")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InjectRulesAndPersonaBlocks(c.text, c.rules, c.persona), c.want) << c.name;
  }
}
