// Tool output budgets, the byte cutter and the finalisation's metrics.
#include "mcpserver/output_budget.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "metrics/registry.h"
#include "quorvel/records.h"

namespace mcpserver {
namespace {

using nlohmann::ordered_json;

// Each tool name maps to a fixed byte limit. The name is trimmed (" quorvel_rules " still gets
// 8192) but compared case-sensitively: "Quorvel_Context" falls to the 24576 that unknown names and
// the empty string get.
TEST(OutputBudget, BudgetByToolName) {
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"quorvel_context", 8192},
      {" quorvel_rules ", 8192},
      {"quorvel_usage", 8192},
      {"quorvel_status", 8192},
      {"quorvel_changes", 10240},
      {"quorvel_changes_file", 10240},
      {"quorvel_changes_summary", 10240},
      {"quorvel_memory_list", 10240},
      {"quorvel_memory_search", 10240},
      {"quorvel_graph", 12288},
      {"quorvel_org_graph", 12288},
      {"Quorvel_Context", 24576},
      {"quorvel_sync", 24576},
      {"", 24576},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(mcpOutputBudgetBytes(name), want) << '"' << name << '"';
}

TEST(OutputBudget, CutsOnCharacterBoundariesWithTheNotice) {
  // Text within the limit comes back trimmed of surrounding whitespace and is not marked
  // truncated.
  auto whole = truncateTextForMCP("  short  ", 100, "x");
  EXPECT_EQ(whole.text, "short");
  EXPECT_FALSE(whole.truncated);
  // A limit of 0 turns cutting off, so all 500 bytes stay whole.
  EXPECT_FALSE(truncateTextForMCP(std::string(500, 'a'), 0, "x").truncated);

  // 9000 bytes for the context tool: 8130 kept plus the 62-byte notice.
  auto cut = truncateTextForMCP(std::string(9000, 'a'), 8192, "quorvel_context output");
  EXPECT_TRUE(cut.truncated);
  // The notice is two newlines, "[truncated ", the label and ": showing first bytes only]". That
  // is 62 bytes here, so 8192 - 62 = 8130 bytes of text are kept and the result fills the limit
  // exactly.
  EXPECT_EQ(cut.text, std::string(8130, 'a') +
                          "\n\n[truncated quorvel_context output: showing first bytes only]");

  // Three-byte characters: never split.
  std::string euros;
  for (int i = 0; i < 100; ++i)
    euros += "€";
  // Each euro sign is three bytes, so the input is 300 bytes against a limit of 201. The 41-byte
  // notice for label "l" leaves 160, which holds 53 whole characters (159 bytes); a 54th would not
  // fit.
  auto multi = truncateTextForMCP(euros, 201, "l");
  ASSERT_TRUE(multi.truncated);
  const std::string notice = "\n\n[truncated l: showing first bytes only]";
  ASSERT_TRUE(multi.text.ends_with(notice)) << multi.text;
  // The notice is stripped off so the check sees only the kept text, which must end on a character
  // boundary.
  std::string kept = multi.text.substr(0, multi.text.size() - notice.size());
  EXPECT_TRUE(base::validUTF8(kept));
  EXPECT_EQ(kept.size(), 159u) << "201 - 41 = 160 bytes of budget hold 53 characters";

  // An invalid byte is written as U+FFFD and counts three bytes.
  auto invalid = truncateTextForMCP("ab\xff" + std::string(200, 'c'), 100, "l");
  // Only the start is checked: the replacement character sits where the bad byte was, and the
  // bytes after it follow unchanged.
  EXPECT_TRUE(invalid.text.starts_with("ab\xEF\xBF\xBD"
                                       "ccc"))
      << invalid.text;

  // A notice over half the limit: budget 100 - 160 < 0, so the whole limit and no notice.
  const std::string longLabel(60, 'L');
  // A 60-byte label makes a 100-byte notice, as large as the whole limit. The result is the plain
  // first 100 bytes with nothing added.
  auto noNotice = truncateTextForMCP(std::string(500, 'a'), 100, longLabel);
  EXPECT_TRUE(noNotice.truncated);
  EXPECT_EQ(noNotice.text, std::string(100, 'a'));
  // A 170-byte notice with a limit of 300: 140 kept bytes, and the second pass drops the notice.
  const std::string label170(170 - 41 + 1, 'L');
  // The label is 130 bytes, so with the 41-byte frame the notice is 171 bytes. The expected result
  // is 140 plain bytes, so the notice is left out entirely.
  auto second = truncateTextForMCP(std::string(1000, 'a'), 300, label170);
  EXPECT_TRUE(second.truncated);
  EXPECT_EQ(second.text, std::string(140, 'a'));
}

TEST(OutputBudget, FinaliseCountsAndMeasures) {
  // The registry is the process-wide default, so the counter is read first and the later checks
  // compare against that baseline rather than zero.
  auto& reg = metrics::DefaultRegistry();
  const std::string key = "agent=unknown,category=mixed,tool=quorvel_context,transport=unknown";
  const int64_t before =
      reg.counterValue("quorvel_mcp_tool_output_truncated_total", key).value_or(0);

  std::string out =
      finalizeMCPToolOutput("quorvel_context", "mixed", std::string(9000, 'z'), 2000, 30000);
  EXPECT_LE(out.size(), 8192u);
  EXPECT_TRUE(out.ends_with("[truncated quorvel_context output: showing first bytes only]"));
  EXPECT_EQ(reg.counterValue("quorvel_mcp_tool_output_truncated_total", key).value_or(0),
            before + 1);
  // The bytes gauge holds the 9000 raw bytes, while the rendered gauge holds the 8192 actually
  // returned.
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_tool_output_bytes", key), 9000);
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_tool_output_rendered_bytes", key), 8192);
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_tool_output_structural_bytes", key), 2000);
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_tool_output_evidence_bytes", key), 30000);

  // Output that is only whitespace is replaced by a placeholder, and its 19 bytes, not the blank
  // input, become the bytes gauge. Nothing is cut, so the truncation counter stays where it was.
  EXPECT_EQ(finalizeMCPToolOutput("quorvel_context", "mixed", " \n\t ", 0, 0),
            "No output returned.");
  EXPECT_EQ(reg.gaugeValue("quorvel_mcp_tool_output_bytes", key), 19);
  EXPECT_EQ(reg.counterValue("quorvel_mcp_tool_output_truncated_total", key).value_or(0),
            before + 1);
}

TEST(OutputBudget, ContextAnswerSizes) {
  // A null result measures zero for both halves of the pair, which is structural bytes first and
  // evidence bytes second.
  EXPECT_EQ(estimateContextResultBytes(nullptr), (std::pair<int64_t, int64_t>{0, 0}));

  auto onlyFiles = quorvel::decodeJSON<quorvel::ContextResult>(
      R"({"files":[{"path":"a.go","content":"12345","relevance":"rr"},{"path":"b","score":1}]})");
  ASSERT_TRUE(onlyFiles);
  // Only the file strings count, all as evidence: a.go (4) + content (5) + rr (2) + b (1) = 12.
  // The numeric score adds nothing.
  EXPECT_EQ(estimateContextResultBytes(&*onlyFiles),
            (std::pair<int64_t, int64_t>{0, 4 + 5 + 2 + 1}));

  auto mixed = quorvel::decodeJSON<quorvel::ContextResult>(R"({
    "query":"qq","task":"t","summary":"sss","graph_summary":"g","memory_sync":"ms",
    "memory_sync_details":{"n":12,"s":"abc"},
    "architecture":{"language":"go","frameworks":["gin","x"],"architecture":"mono"},
    "memories":[{"type":"bug","title":"ti","content":"c"}],
    "functions":[{"name":"F","full_name":"p.F","file_path":"f.go","receiver":"r",
                  "return_types":["int","error"]}],
    "types":[{"name":"T","file_path":"t.go","type_kind":"struct",
              "fields":[{"name":"A","type":"int"}],"embeds":["E"],"methods":["M"]}],
    "calls":[{"caller_name":"a","callee_name":"b","callee_file":"c","call_type":"d"}]})");
  ASSERT_TRUE(mixed) << mixed.error().message();
  // String lengths are summed: the query, task, summary, graph summary and memory sync text
  // (2+1+3+1+2), each key and value of memory_sync_details ("n" with "12", "s" with "abc"), the
  // architecture strings mono, go, gin and x, and the memory's type, title and content.
  const int64_t structural = 2 + 1 + 3 + 1 + 2 + (1 + 2) + (1 + 3) + (4 + 2 + 3 + 1) + (3 + 2 + 1);
  // Evidence sums the function's name, full name, file, receiver and two return types, then the
  // type's name, file, kind, field name, field type, embed and method, and finally the four call
  // strings.
  const int64_t evidence = (1 + 3 + 4 + 1 + 3 + 5) + (1 + 4 + 6 + 1 + 3 + 1 + 1) + 4;
  EXPECT_EQ(estimateContextResultBytes(&*mixed),
            (std::pair<int64_t, int64_t>{structural, evidence}));
}

TEST(OutputBudget, JSONFallbackIsCut) {
  ordered_json big = {{"rendered_prompt", ""}, {"blob", std::string(20000, 'x')}};
  // The fallback pretty-prints with a two-space indent and keeps both key order and the empty
  // string. It then cuts to the 12288-byte limit with a notice labelled "tool response json".
  std::string out = marshalFallbackForMCP(big);
  EXPECT_LE(out.size(), 12288u);
  EXPECT_TRUE(out.starts_with("{\n  \"rendered_prompt\": \"\",\n  \"blob\": \"xxx"))
      << out.substr(0, 60);
  EXPECT_TRUE(out.ends_with("[truncated tool response json: showing first bytes only]"));
}

} // namespace
} // namespace mcpserver
