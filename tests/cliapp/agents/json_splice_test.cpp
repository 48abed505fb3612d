/*
 * Tests the text-preserving JSON editors. spliceJSONMember puts a named member into the object
 * reached by a key path, and removeJSONMember takes it out; appendJSONArrayString and
 * removeJSONArrayString do the same for a string in a top-level list. Each case compares the exact
 * output text, then removes the addition and expects the input back byte for byte, so indentation,
 * line endings, key order, final line breaks and comments must all survive both edits. Calls that
 * take a JSONDialect accept comments and trailing commas. parseAgentJSON and blankJSONExtras check
 * the edited text, and agentJSONDialect maps a config path to its dialect.
 */
#include "cliapp/agents/json_splice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using cliapp::removeJSONMember;
using cliapp::spliceJSONMember;
using Json = nlohmann::ordered_json;

namespace {

// Parsed as ordered_json so the keys stay in the order command, args, which is the order
// kTeamWithEntry expects in the spliced text.
const Json kEntry = Json::parse(R"({"command":"quorvel","args":["mcp","serve"]})");

// A team's .mcp.json as committed: its own key order, four-space indentation, a final line
// break.
const std::string kTeam = "{\n"
                          "    \"mcpServers\": {\n"
                          "        \"zeta-db\": {\n"
                          "            \"command\": \"npx\",\n"
                          "            \"args\": [\"-y\", \"zeta\"]\n"
                          "        },\n"
                          "        \"alpha\": { \"url\": \"https://alpha.example/mcp\" }\n"
                          "    },\n"
                          "    \"$comment\": \"shared by the team\"\n"
                          "}\n";

// Expected splice result. The new member goes after the last one at the container's eight-space
// member indent, and the previous member gains a comma. The value is pretty-printed in the file's
// four-space steps, and every other byte stays the same.
const std::string kTeamWithEntry =
    "{\n"
    "    \"mcpServers\": {\n"
    "        \"zeta-db\": {\n"
    "            \"command\": \"npx\",\n"
    "            \"args\": [\"-y\", \"zeta\"]\n"
    "        },\n"
    "        \"alpha\": { \"url\": \"https://alpha.example/mcp\" },\n"
    "        \"quorvel\": {\n"
    "            \"command\": \"quorvel\",\n"
    "            \"args\": [\n"
    "                \"mcp\",\n"
    "                \"serve\"\n"
    "            ]\n"
    "        }\n"
    "    },\n"
    "    \"$comment\": \"shared by the team\"\n"
    "}\n";

} // namespace

TEST(JsonSplice, AddsTheEntryAndKeepsEveryOtherByte) {
  // The vector is the chain of object keys from the root to the container. "quorvel" is the member
  // name inside it.
  auto added = spliceJSONMember(kTeam, {"mcpServers"}, "quorvel", kEntry);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, kTeamWithEntry);

  // Set again with other values: replaced in place; removed: the team's text comes back.
  Json other = kEntry;
  // A third arg makes the replacement visible in the text.
  other["args"] = Json::array({"mcp", "serve", "--x"});
  auto replaced = spliceJSONMember(*added, {"mcpServers"}, "quorvel", other);
  ASSERT_TRUE(replaced);
  // The new last arg closes the array at the same indents as the first insert, and the member is
  // still last before "},". So the member was rewritten where it stood, not added a second time.
  EXPECT_NE(replaced->find("\"--x\"\n            ]\n        }\n    },"), std::string::npos)
      << *replaced;
  // The result nests two layers: the outer one reports success, and the inner one holds text only
  // when something was removed. The container still has other members, so only the entry goes
  // despite the true flag.
  auto removed = removeJSONMember(*replaced, {"mcpServers"}, "quorvel", true);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(**removed, kTeam);
  // Removing a member that is not there succeeds with an empty inner value instead of failing.
  auto absent = removeJSONMember(kTeam, {"mcpServers"}, "quorvel", true);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(JsonSplice, LayoutsAndMissingContainers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> path;
    std::string want;
  };
  // A one-member value keeps each expected layout short.
  const Json e = Json::object({{"command", "q"}});
  // The cases check that each splice picks up the surrounding style. Tabs and CRLF are copied, and
  // no final break is added. An empty object falls back to two spaces and "\n". In a one-line file
  // the created containers are joined with ", " and printed compactly. A container's own indent
  // step wins over the outer one: six spaces against two.
  const std::vector<Case> cases = {
      {"tabs and CRLF, no final break",
       "{\r\n\t\"theme\": \"dark\"\r\n}",
       {"mcpServers"},
       "{\r\n\t\"theme\": \"dark\",\r\n\t\"mcpServers\": {\r\n\t\t\"quorvel\": {\r\n\t\t\t"
       "\"command\": \"q\"\r\n\t\t}\r\n\t}\r\n}"},
      {"empty object",
       "{}\n",
       {"mcpServers"},
       "{\n  \"mcpServers\": {\n    \"quorvel\": {\n      \"command\": \"q\"\n    }\n  }\n}\n"},
      {"one line",
       R"({"a": 1})",
       {"amp", "mcpServers"},
       R"({"a": 1, "amp": {"mcpServers":{"quorvel":{"command":"q"}}}})"},
      {"empty container",
       "{\n  \"servers\": {}\n}\n",
       {"servers"},
       "{\n  \"servers\": {\n    \"quorvel\": {\n      \"command\": \"q\"\n    }\n  }\n}\n"},
      {"mixed indentation: the container's own step",
       "{\n  \"mcpServers\": {\n      \"team\": {\n          \"command\": \"t\"\n      }\n  }\n}\n",
       {"mcpServers"},
       "{\n  \"mcpServers\": {\n      \"team\": {\n          \"command\": \"t\"\n      },\n"
       "      \"quorvel\": {\n          \"command\": \"q\"\n      }\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    auto got = spliceJSONMember(c.text, c.path, "quorvel", e);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Taking the entry out again gives the text back, the container it created going with it.
    auto back = removeJSONMember(*got, c.path, "quorvel", true);
    ASSERT_TRUE(back && *back) << c.name;
    // Only this case skips the byte comparison: its container was already in the input but empty,
    // while the removal is told by true that the splice added it.
    if (std::string(c.name) != "empty container") {
      EXPECT_EQ(**back, c.text) << c.name;
    }
  }
  // A member of another kind in the way is not replaced silently.
  EXPECT_FALSE(spliceJSONMember(R"({"mcpServers": []})", {"mcpServers"}, "quorvel", e));
  // A root that is not an object fails the same way.
  EXPECT_FALSE(spliceJSONMember("[1]", {"mcpServers"}, "quorvel", e));
}

// A name added to a list stands as the list's other names do, and taking it out gives the text
// back byte for byte.
TEST(JsonSplice, ListNamesAddedAndTakenOutInPlace) {
  // Each case keeps the list's own layout. An inline list gets ", \"quorvel\"", a
  // one-name-per-line list gets a new CRLF line at the same indent, and an empty list gets the
  // bare name.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"one line", "{\n  \"enabledMcpjsonServers\": [\"sentry\"]\n}\n",
       "{\n  \"enabledMcpjsonServers\": [\"sentry\", \"quorvel\"]\n}\n"},
      {"a name a line", "{\r\n  \"enabledMcpjsonServers\": [\r\n    \"sentry\"\r\n  ]\r\n}",
       "{\r\n  \"enabledMcpjsonServers\": [\r\n    \"sentry\",\r\n    \"quorvel\"\r\n  ]\r\n}"},
      {"empty list", "{\"enabledMcpjsonServers\": [], \"model\": \"opus\"}",
       "{\"enabledMcpjsonServers\": [\"quorvel\"], \"model\": \"opus\"}"},
  };
  for (const auto& c : cases) {
    auto got = cliapp::appendJSONArrayString(c.text, "enabledMcpjsonServers", "quorvel");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // false keeps the list even once it is empty, so the "empty list" case comes back as [] and
    // matches its input.
    auto back = cliapp::removeJSONArrayString(*got, "enabledMcpjsonServers", "quorvel", false);
    ASSERT_TRUE(back && *back) << c.name;
    EXPECT_EQ(**back, c.text) << c.name;
  }
  // A list the name made goes with it; a name that is not there changes nothing.
  auto made = cliapp::appendJSONArrayString("{\n  \"model\": \"opus\"\n}\n",
                                            "enabledMcpjsonServers", "quorvel");
  ASSERT_TRUE(made);
  // true lets the removal drop the list key that the append created, giving back the original
  // two-line object exactly.
  auto gone = cliapp::removeJSONArrayString(*made, "enabledMcpjsonServers", "quorvel", true);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(**gone, "{\n  \"model\": \"opus\"\n}\n");
  // The list exists but lacks the name: success, with an empty inner value and no edit.
  auto none = cliapp::removeJSONArrayString(R"({"enabledMcpjsonServers": ["a"]})",
                                            "enabledMcpjsonServers", "quorvel", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Files whose agents accept comments (and trailing commas): the entry goes in and out as text,
// every comment and other byte kept, and the round trip gives the file back byte for byte.
TEST(JsonSplice, CommentedFilesKeepEveryCommentThroughARoundTrip) {
  using cliapp::JSONDialect;
  // containerAdded is true when the input lacks the container, so the removal must drop it too. It
  // is false where the container was already present.
  struct Case {
    const char* name;
    std::string text;
    JSONDialect dialect;
    std::vector<std::string> container;
    bool containerAdded = true;
  };
  const Case cases[] = {
      {"a comment line above the members",
       "{\n  // my theme\n  \"theme\": \"dark\"\n}\n",
       JSONDialect::Comments,
       {"mcpServers"}},
      {"a comment after the last member",
       "{\n  \"theme\": \"dark\" // not light\n}\n",
       JSONDialect::Comments,
       {"mcpServers"}},
      {"a block comment and an existing container",
       "{\n  /* servers\n     of mine */\n  \"mcpServers\": {\n    \"db\": {\"command\": \"db\"}\n "
       " "
       "}\n}\n",
       JSONDialect::Comments,
       {"mcpServers"},
       false},
      {"an empty container holding a comment",
       "{\n  \"servers\": {\n    // none yet\n  }\n}\n",
       JSONDialect::CommentsAndTrailingCommas,
       {"servers"},
       false},
      {"trailing commas",
       "{\n  \"servers\": {\n    \"db\": {\"command\": \"db\"},\n  },\n}\n",
       JSONDialect::CommentsAndTrailingCommas,
       {"servers"},
       false},
      {"a trailing comma and a comment after the last member",
       "{\n  \"servers\": {\n    \"db\": {\"command\": \"db\"}, // local\n  }\n}\n",
       JSONDialect::CommentsAndTrailingCommas,
       {"servers"},
       false},
      {"a trailing comma and a comment after the last top member",
       "{\n  \"theme\": \"dark\", // mine\n}\n",
       JSONDialect::CommentsAndTrailingCommas,
       {"servers"}},
      {"a comment line after the last member's trailing comma",
       "{\n  \"servers\": {\n    \"db\": {\"command\": \"db\"},\n    // more later\n  }\n}\n",
       JSONDialect::CommentsAndTrailingCommas,
       {"servers"},
       false},
      {"a string holding comment marks",
       "{\n  // c\n  \"url\": \"http://x/*y*/\"\n}\n",
       JSONDialect::Comments,
       {"mcpServers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = spliceJSONMember(c.text, c.container, "quorvel", kEntry, c.dialect);
    ASSERT_TRUE(in) << in.error().message();
    // Reading the spliced text back as data shows the entry landed at the path with exactly
    // kEntry's value, comments or not.
    auto doc = cliapp::parseAgentJSON(*in, c.dialect);
    ASSERT_TRUE(doc) << *in;
    const Json* at = &*doc;
    // Walks down the container path one key at a time to reach the object that should hold the
    // entry.
    for (const auto& k : c.container)
      at = &(*at)[k];
    EXPECT_EQ((*at)["quorvel"], kEntry) << *in;
    EXPECT_EQ(cliapp::blankJSONExtras(*in, c.dialect).size(), in->size());
    auto out = removeJSONMember(*in, c.container, "quorvel", c.containerAdded, c.dialect);
    ASSERT_TRUE(out && *out) << *in;
    EXPECT_EQ(**out, c.text) << *in;
  }
  // Read as plain JSON, a comment makes the file unreadable: nothing is edited.
  EXPECT_FALSE(spliceJSONMember(cases[0].text, {"mcpServers"}, "quorvel", kEntry));
  // An entry sharing its line with a comment cannot be taken out alone.
  const std::string shared =
      "{\"mcpServers\": {\"db\": {}, /* mine */ \"quorvel\": {\"command\": \"quorvel\"}}}\n";
  // The call must fail here rather than report success: the entry and the comment share one line.
  EXPECT_FALSE(removeJSONMember(shared, {"mcpServers"}, "quorvel", false, JSONDialect::Comments));
}

TEST(JsonSplice, EachAgentFileIsReadInItsDialect) {
  using cliapp::agentJSONDialect;
  using cliapp::JSONDialect;
  // The same file name maps by folder: settings.json is Comments under .gemini,
  // CommentsAndTrailingCommas under .config/amp and Strict under .claude. Absolute and relative
  // paths give the same answer.
  EXPECT_EQ(agentJSONDialect("/home/u/.gemini/settings.json"), JSONDialect::Comments);
  EXPECT_EQ(agentJSONDialect(".gemini/settings.json"), JSONDialect::Comments);
  EXPECT_EQ(agentJSONDialect("/r/.vscode/mcp.json"), JSONDialect::CommentsAndTrailingCommas);
  EXPECT_EQ(agentJSONDialect("opencode.json"), JSONDialect::CommentsAndTrailingCommas);
  EXPECT_EQ(agentJSONDialect("/home/u/.config/amp/settings.json"),
            JSONDialect::CommentsAndTrailingCommas);
  EXPECT_EQ(agentJSONDialect("/home/u/.claude/settings.json"), JSONDialect::Strict);
  EXPECT_EQ(agentJSONDialect("/r/.mcp.json"), JSONDialect::Strict);
  EXPECT_EQ(agentJSONDialect("/r/.kiro/settings/mcp.json"), JSONDialect::Strict);
}
