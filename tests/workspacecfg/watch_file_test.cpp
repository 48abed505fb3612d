/*
 * Tests the watch-file helpers: how watchScalar decides between a plain and a double-quoted YAML
 * scalar, how watchListBlock builds the indented patterns list, and whether renderWatchYAML output
 * reads back unchanged through both yaml-cpp and parseWatchYAML. It also checks parseWatchYAML's
 * handling of empty input, bad input and null values, and the line-based edit
 * setRepositoryUUIDLine makes.
 */
#include "workspacecfg/watch_file.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace {

using workspacecfg::watchScalar;

// Each case is an item and the exact text expected. Items that start with a YAML indicator, hold
// ':', '{', " #" or a control character, or read as "~" or "null" come back double-quoted with
// backslash escapes, as in "a\tb". Path-like items such as ".clinerules/" stay plain.
TEST(WatchFile, ScalarForms) {
  struct Case {
    std::string item, written;
  } cases[] = {
      // The layout's own forms.
      {"**/*.go", R"("**/*.go")"},
      {".clinerules/", ".clinerules/"},
      {"requirements*.txt", "requirements*.txt"},
      {".quorvel/**", ".quorvel/**"},
      {"AGENTS.md", "AGENTS.md"},
      {"a:b", R"("a:b")"},
      {"x{y}", R"("x{y}")"},
      {"say \"hi\"!", R"("say \"hi\"!")"},
      // Plain would change what a reader sees.
      {"- item", R"("- item")"},
      {"?x", R"("?x")"},
      {"#x", R"("#x")"},
      {"'q'", R"("'q'")"},
      {"\"q\"", R"("\"q\"")"},
      {",x", R"(",x")"},
      {"a #b", R"("a #b")"},
      {"a\nb", R"("a\nb")"},
      {"a\tb", R"("a\tb")"},
      {"~", R"("~")"},
      {"null", R"("null")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watchScalar(c.item), c.written) << c.item;
}

TEST(WatchFile, ListBlock) {
  // Items are trimmed (" go.mod " becomes "go.mod") and blank ones dropped. Each kept item becomes
  // a two-space-indented "- " line, joined with no trailing newline. When nothing is left, the
  // result is the flow form "  []".
  EXPECT_EQ(workspacecfg::watchListBlock({" go.mod ", "", "**/*.go"}),
            "  - go.mod\n  - \"**/*.go\"");
  EXPECT_EQ(workspacecfg::watchListBlock({"  ", ""}), "  []");
  EXPECT_EQ(workspacecfg::watchListBlock({}), "  []");
}

// Whatever an item holds, the written file reads back with the same items.
TEST(WatchFile, HostileItemsReadBack) {
  workspacecfg::WatchFileContent c;
  c.ProjectUUID = "11111111-1111-4111-8111-111111111111";
  c.NamespaceUUID = "22222222-2222-4222-8222-222222222222";
  c.RepositoryUUID = "repo\nbatch_size: 1";
  c.Patterns = {"- a", "b #c",  "x\ny: z", "#hash", "'quote",  "\"dq",    ",comma",
                "?q",  "ok/**", "~",       "null",  "tab\tin", "ünïcode", "\x01"};
  c.Exclude = {"*.log", "[x]"};
  const std::string text = workspacecfg::renderWatchYAML(c);

  // Parsing with yaml-cpp checks the rendered text on its own, apart from the module's parser
  // below.
  YAML::Node doc = YAML::Load(text);
  ASSERT_TRUE(doc["patterns"].IsSequence()) << text;
  std::vector<std::string> patterns;
  for (const auto& n : doc["patterns"])
    patterns.push_back(n.as<std::string>());
  EXPECT_EQ(patterns, c.Patterns) << text;
  EXPECT_EQ(doc["repository_uuid"].as<std::string>(), c.RepositoryUUID);
  EXPECT_EQ(doc["batch_size"].as<int>(), 50);

  auto parsed = workspacecfg::parseWatchYAML(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Patterns, c.Patterns);
  EXPECT_EQ(parsed->Exclude, c.Exclude);
  EXPECT_EQ(parsed->BatchSize, 50);
}

TEST(WatchFile, ParseErrorsAndEmpty) {
  // Empty text is not an error; it yields a default-constructed watchYAML.
  auto empty = workspacecfg::parseWatchYAML("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, workspacecfg::watchYAML{});
  // Each input must fail: an unclosed flow list, a scalar where a list belongs, a non-integer
  // batch size, a top-level sequence, and a list where a string belongs.
  for (const char* bad : {"patterns: [unclosed\n", "patterns: just-a-string\n",
                          "batch_size: many\n", "- a list\n", "project_uuid: [1]\n"}) {
    EXPECT_FALSE(workspacecfg::parseWatchYAML(bad)) << bad;
  }
  // Keys with null values read as empty (an empty string and an empty list) instead of failing,
  // and the other keys still parse.
  auto nulls = workspacecfg::parseWatchYAML("repository_uuid:\npatterns:\nbatch_size: 7\n");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->RepositoryUUID, "");
  EXPECT_TRUE(nulls->Patterns.empty());
  EXPECT_EQ(nulls->BatchSize, 7);
}

TEST(WatchFile, SetRepositoryUUIDLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Replaced whole (indentation lost), only the first.
      {"a: 1\n  repository_uuid: old\nrepository_uuid: x\n",
       "a: 1\nrepository_uuid: R\nrepository_uuid: x\n"},
      // Inserted above the first patterns:/exclude: line.
      {"# c\nproject_uuid: p\n\npatterns:\n  - a\nexclude:\n",
       "# c\nproject_uuid: p\n\nrepository_uuid: R\npatterns:\n  - a\nexclude:\n"},
      {"exclude:\n  []\n", "repository_uuid: R\nexclude:\n  []\n"},
      // No anchor: after the last line (after the final empty line of a text ending in \n).
      {"debounce: 5s\n", "debounce: 5s\n\nrepository_uuid: R"},
      {"", "\nrepository_uuid: R"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workspacecfg::setRepositoryUUIDLine(c.in, "R"), c.out) << c.in;
}

} // namespace
