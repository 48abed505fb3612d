/*
 * Checks a tools/list answer against the catalogue JSON in the source tree. The expected file is
 * loaded, both sides are pinned to 31 entries, and each expected tool is looked up by name in the
 * actual array. For every tool it compares the description, the fixed hint annotations, the object
 * schema, each parameter's type and description, and a required list rebuilt from the expected
 * parameter flags. Two parameters get extra shape checks.
 */
#include "catalogue_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/paths.h"

namespace mcpservertest {

using nlohmann::ordered_json;

namespace {

// Reads the whole file into a string before parsing. If the file cannot be opened the string is
// empty, and nlohmann parse throws on empty input.
ordered_json loadExpected() {
  std::ifstream in(testsupport::sourceDir() + "/tests/mcpserver/tool_catalogue.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ordered_json::parse(ss.str());
}

} // namespace

void expectToolCatalogue(const ordered_json& tools) {
  ASSERT_TRUE(tools.is_array());
  ordered_json expected = loadExpected();
  // Both counts are fixed, so an added or dropped tool fails here before the per-tool checks run.
  ASSERT_EQ(tools.size(), 31u);
  ASSERT_EQ(expected.size(), 31u);

  std::vector<std::string> names;
  for (const auto& t : tools)
    names.push_back(t.at("name"));
  // The served list must already be sorted by name.
  EXPECT_TRUE(std::ranges::is_sorted(names));

  // Every tool is expected to carry these same four annotation values.
  const ordered_json hints = {{"readOnlyHint", false},
                              {"destructiveHint", true},
                              {"idempotentHint", false},
                              {"openWorldHint", true}};
  for (const auto& want : expected) {
    const std::string name = want["name"];
    // Lookup by name means the expected file's order need not match the served order.
    auto it = std::ranges::find_if(tools, [&](const ordered_json& t) { return t["name"] == name; });
    ASSERT_NE(it, tools.end()) << name;
    const ordered_json& got = *it;
    EXPECT_EQ(got["description"], want["description"]) << name;
    EXPECT_EQ(got["annotations"], hints) << name;

    const ordered_json& schema = got["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << name;
    ASSERT_TRUE(schema.contains("properties") && schema["properties"].is_object()) << name;
    ASSERT_TRUE(schema.contains("required") && schema["required"].is_array()) << name;
    EXPECT_EQ(schema["properties"].size(), want["params"].size()) << name;
    // The expected required list is rebuilt in parameter order and compared as an array at the
    // end, so both membership and order must match.
    ordered_json required = ordered_json::array();
    for (const auto& p : want["params"]) {
      const std::string pname = p["name"];
      ASSERT_TRUE(schema["properties"].contains(pname)) << name << "." << pname;
      const ordered_json& prop = schema["properties"][pname];
      EXPECT_EQ(prop["type"], p["type"]) << name << "." << pname;
      EXPECT_EQ(prop["description"], p["description"]) << name << "." << pname;
      if (p["required"] == true)
        required.push_back(pname);
      if (pname == "files") {
        // Compared without regard to key order.
        EXPECT_EQ(nlohmann::json::parse(prop["items"].dump()),
                  nlohmann::json::parse(R"({"type":"object","properties":{
            "source_path":{"type":"string"},"content":{"type":"string"},
            "source_line_start":{"type":"number"},"source_line_end":{"type":"number"}}})"))
            << name;
      }
      if (pname == "context") {
        EXPECT_FALSE(prop.contains("properties")) << "any object is accepted";
      }
    }
    EXPECT_EQ(schema["required"], required) << name;
  }
}

} // namespace mcpservertest
