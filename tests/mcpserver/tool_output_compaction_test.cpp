// Compaction of the execution tools' output.
#include "mcpserver/tool_output_compaction.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/temp_home.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;
using testsupport::ScopedEnv;

// Tool name used for the structured-context cases. Another name such as "quorvel_graph" leaves the
// context untouched.
constexpr const char* kSkill = "quorvel_skill_execute";

// Builds lines line(1) through line(n), each ending in a newline, so the output always ends with
// one.
std::string numberedLines(int n, const std::function<std::string(int)>& line) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += line(i) + "\n";
  return out;
}

// Matches none of the interesting-line rules, so outputs made only of these lines take the plain
// head and tail path.
std::string plainLine(int i) {
  return fmt::format("step {} of the build went along as planned", i);
}

// With the policy variable unset, the JSON after the marker becomes a digest. A blank line is
// added before the marker, and whitespace runs in the summaries collapse to single spaces. Six of
// the eight items become refs and the other two are counted as additional_items. An implement
// intent with no file refs adds discovery_status and a warning, and truncated true becomes
// context_truncated.
TEST(Compaction, PlanWithStructuredContextDigest) {
  ScopedEnv policy("QUORVEL_CONTEXT_OUTPUT_POLICY", std::nullopt);
  ordered_json items = ordered_json::array();
  for (int i = 1; i <= 8; ++i)
    items.push_back({{"summary", fmt::format("summary  {}\nmore", i)}});
  const ordered_json ctx = {{"request_intent", "implement"}, {"items", items}, {"truncated", true}};
  const std::string output = "Plan:\nCompressed Context:\n" + ctx.dump(2);
  EXPECT_EQ(compactMCPToolOutput(kSkill, "implement login", output),
            "Plan:\n\nCompressed Context:\n- request_intent: implement\n- items: 8\n"
            "- ref :: summary 1 more\n- ref :: summary 2 more\n- ref :: summary 3 more\n"
            "- ref :: summary 4 more\n- ref :: summary 5 more\n- ref :: summary 6 more\n"
            "- additional_items: 2\n- discovery_status: no_code_refs\n"
            "- context_warning: implementation context contained no concrete file, symbol, or "
            "snippet refs; do not treat rules/persona-only output as repository discovery\n"
            "- context_truncated: true");
}

// Fields come out in a fixed order: strings trimmed, null skipped, numbers printed. All three
// items are counted but only two ref lines appear, and only the item with "file" names a file. The
// instruction becomes execution_contract, the rules are flattened to one line, and the string
// "true" for truncated is not reported.
TEST(Compaction, DigestDetails) {
  auto digest = compactStructuredContextJSON(R"({"task_shape":" bugfix ","budget_profile":null,
      "items":[{"file":" a.go ","summary":"s"},7,{"path":"b.go"}],"followup_mode":3,
      "request_intent":"fix","request_intent_instruction":"do it","effective_rules_markdown":
      "# Rules\n\n- one","truncated":"true"})");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "- request_intent: fix\n- task_shape: bugfix\n- followup_mode: 3\n"
                     "- items: 3\n- ref: a.go :: s\n- ref\n- execution_contract: do it\n"
                     "- effective_rules: # Rules - one");
  // No digest for a non-object, an object without any known key, or JSON followed by trailing
  // text.
  EXPECT_FALSE(compactStructuredContextJSON("[1]"));
  EXPECT_FALSE(compactStructuredContextJSON(R"({"other":1})"));
  EXPECT_FALSE(compactStructuredContextJSON(R"({"request_intent":"x"} trailing)"));

  // Not an object, or the marker on the very first line: the output stays as it was.
  const std::string notJSON = "Head\nCompressed Context:\nnot json at all";
  // Unparseable context, the marker on the first line, or another tool name each leave the output
  // byte for byte as given.
  EXPECT_EQ(compactStructuredPromptContext(kSkill, notJSON), notJSON);
  const std::string first = "Compressed Context:\n{\"request_intent\":\"x\"}";
  EXPECT_EQ(compactStructuredPromptContext(kSkill, first), first);
  const std::string other = "a\nCompressed Context:\n{\"request_intent\":\"x\"}";
  EXPECT_EQ(compactStructuredPromptContext("quorvel_graph", other), other);
}

TEST(Compaction, LineSelection) {
  ScopedEnv policy("QUORVEL_CONTEXT_OUTPUT_POLICY", std::nullopt);
  const std::string marker = "...[truncated]";

  // No interesting line: head 4, marker, tail 4, marker.
  const std::string plain = numberedLines(70, plainLine);
  std::string want;
  for (int i : {1, 2, 3, 4})
    want += plainLine(i) + "\n";
  want += marker + "\n";
  for (int i : {67, 68, 69, 70})
    want += plainLine(i) + "\n";
  want += marker;
  EXPECT_EQ(compactMCPToolOutput(kSkill, "explain", plain), want);

  // One "coverage" line: three lines out of seventy is too little, the raw text comes back.
  auto withLine = [](const std::string& special) {
    return numberedLines(70, [&](int i) { return i == 35 ? special : plainLine(i); });
  };
  const std::string coverage = withLine("coverage went down");
  EXPECT_EQ(compactMCPToolOutput(kSkill, "explain", coverage), base::trimSpace(coverage));
  // An "error:" line is a strong signal: the three lines and the marker stay.
  EXPECT_EQ(compactMCPToolOutput(kSkill, "explain", withLine("error: it broke")),
            plainLine(34) + "\nerror: it broke\n" + plainLine(36) + "\n" + marker);

  // Every line interesting: the whole output and the marker twice.
  const std::string bullets = numberedLines(70, [](int i) { return fmt::format("- item {}", i); });
  // Every line kept means no gap at either end, yet the two markers are still appended.
  EXPECT_EQ(compactMCPToolOutput(kSkill, "explain", bullets),
            base::trimSpace(bullets) + "\n" + marker + "\n" + marker);

  // Three short lines come back as they are.
  EXPECT_EQ(compactMCPToolOutput("quorvel_execute_command", "explain", "a\nb\nc\n"), "a\nb\nc");
}

// The policy value is matched after trimming and in any case. When it is off, output is only
// trimmed, and whitespace-only output becomes empty.
TEST(Compaction, PolicyOffOnlyTrims) {
  ScopedEnv policy("QUORVEL_CONTEXT_OUTPUT_POLICY", " OFF ");
  EXPECT_FALSE(contextOutputCompactionEnabled());
  const std::string plain = numberedLines(70, plainLine);
  EXPECT_EQ(compactMCPToolOutput(kSkill, "x", "  " + plain), base::trimSpace(plain));
  EXPECT_EQ(compactMCPToolOutput(kSkill, "x", " \n "), "");
}

// Rules shown: headings and "* " bullets count, "-dash" without a space does not. "Path:" counts.
// file:line with or without a column counts, but file:x does not. PASS counts, and a go test "ok"
// line counts only when the input mentions tests.
TEST(Compaction, LineRules) {
  struct lineCase {
    const char* input;
    const char* line;
    bool want;
  };
  const std::vector<lineCase> cases = {
      {"", "  ", false},
      {"", "# Title", true},
      {"", "* star", true},
      {"", "-dash", false},
      {"", "Path: src/a.go", true},
      {"", "src/a.go:12:3 unused variable", true},
      {"", "src/a.go:12", true},
      {"", "src/a.go:x", false},
      {"", "all tests PASS", true},
      {"", "ok  pkg/a 0.1s", false},
      {"run the tests", "ok  pkg/a 0.1s", true},
      {"", "nothing special here", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isInterestingMCPOutputLine(c.input, c.line), c.want) << c.line;

  // Neighbours are compared trimmed and the first spelling is kept. A repeat that is not adjacent
  // stays.
  EXPECT_EQ(base::dropConsecutiveDuplicateLines({"a", " a ", "b", "a"}),
            (std::vector<std::string>{"a", "b", "a"}));
  // A trailing newline yields no empty last line. Asking for more head and tail lines than exist
  // returns all of them once. Blank lines and the marker are not counted as meaningful.
  EXPECT_EQ(splitMCPOutputLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(headTailMCPOutputLines({"1", "2", "3"}, 4, 4),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(countMeaningfulMCPOutputLines({"a", " ", "...[truncated]", "b"}), 2u);
}

// A small error output from an unlisted tool stays raw, while quorvel_execute_command compacts on
// an error line or a test-related input. 10241 bytes is compacted for any tool.
TEST(Compaction, Decisions) {
  EXPECT_FALSE(shouldCompactMCPToolOutput("quorvel_x", "q", "error: small"));
  EXPECT_TRUE(shouldCompactMCPToolOutput("quorvel_execute_command", "q", "error: small"));
  EXPECT_TRUE(shouldCompactMCPToolOutput("quorvel_execute_command", "run tests", "short"));
  EXPECT_FALSE(shouldCompactMCPToolOutput("quorvel_execute_command", "explain", "short"));
  EXPECT_TRUE(shouldCompactMCPToolOutput("quorvel_x", "q", std::string(10241, 'a')));

  // A "Sandbox_changes:" line is strong for any tool. A test-related input is strong for
  // quorvel_execute_command but not for quorvel_skill.
  EXPECT_TRUE(hasStrongMCPOutputSignals("x", "", "Sandbox_changes: 3"));
  EXPECT_TRUE(hasStrongMCPOutputSignals("quorvel_execute_command", "test it", "all ok here"));
  EXPECT_FALSE(hasStrongMCPOutputSignals("quorvel_skill", "test it", "all ok here"));
}

} // namespace
} // namespace mcpserver
