// YAML edits: path traversal, merge, and the written layout (four-space indentation, natural
// key order, quoting where a reader would change a string, numbers readable as numbers).
#include "cmd/runtime/yaml_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

// Exercises the YAML editor through three entry points: updateRuntimeYAML for set and delete,
// mergeRuntimeYAML for a JSON object merged at the root, and executeRuntimeYAMLVerb for the
// command-word form with base64 values. Each case writes a file into a fresh temp directory and
// edits it by its relative name. It then checks the returned before and after texts and the text
// on disk. Values are written as JSON and decoded by val, so one literal can state a string, a
// number or a whole tree. A refused edit must leave the file exactly as written.
cmd::runtimeJSONValue val(std::string_view json) {
  auto v = cmd::decodeRuntimeJSONValue(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : cmd::runtimeJSONValue{};
}

// One row of the edit table: path is unused for merges and value is unused for deletes. want holds
// the expected file or, when wantError is set, the exact error message.
struct Case {
  std::string name;
  std::string file;
  char op; // 's' set, 'd' delete, 'm' merge
  std::string path;
  std::string value; // JSON
  std::string want;  // new file or error
  bool wantError = false;
};

TEST(YAMLEdit, EditTable) {
  // The rows show the written layout. Keys come out in natural order, so item2 precedes item10.
  // Keys a YAML 1.1 reader would take as numbers or booleans, such as 1 and n, are quoted.
  // Comments vanish, aliases become copies and only the first document survives. A trailing dot is
  // dropped by set but not by delete.
  const std::vector<Case> cases = {
      {"set creates mapping", "name: app\n", 's', "server.port", "8080",
       "name: app\nserver:\n    port: 8080\n"},
      {"set replaces item", "items: [a, b, c]\n", 's', "items.2", "\"z\"",
       "items:\n    - a\n    - b\n    - z\n"},
      {"set index past end", "items: [a, b, c]\n", 's', "items.3", "1",
       "yaml array index \"3\" is invalid", true},
      {"set on empty file", "", 's', "a", "1", "yaml path a traverses non-container value", true},
      {"set trailing dot", "b: 1\n", 's', "a.", "2", "a: 2\nb: 1\n"},
      {"delete trailing dot present", "a: 1\n", 'd', "a.", "", "yaml path is required", true},
      {"delete trailing dot missing", "b: 1\n", 'd', "a.", "", "yaml path a. not found", true},
      {"delete missing parent", "b: 1\n", 'd', "x.y", "", "yaml path x.y not found", true},
      {"sequence root set", "- name: a\n  v: 1\n", 's', "0.name", "\"b\"", "- name: b\n  v: 1\n"},
      {"sequence root merge", "- 1\n", 'm', "", "{}", "yaml root must be an object in c/x.yaml",
       true},
      {"merge object over string", "db: local\n", 'm', "", R"({"db":{"port":5432}})",
       "db:\n    port: 5432\n"},
      {"merge keeps null", "a: 1\nb: 2\n", 'm', "", R"({"a":null})", "a: null\nb: 2\n"},
      {"comments gone, alias copied", "# c\nbase: &b {x: 1}\ncopy: *b # c\n", 's', "n", "1",
       "base:\n    x: 1\ncopy:\n    x: 1\n\"n\": 1\n"},
      {"integer key quoted", "1: one\nitem10: a\nitem2: b\n", 's', "z", "true",
       "\"1\": one\nitem2: b\nitem10: a\nz: true\n"},
      {"first document only", "a: 1\n---\nb: 2\n", 's', "c", "3", "a: 1\nc: 3\n"},
      {"duplicate key refused", "a: 1\na: 2\n", 's', "c", "3", "invalid yaml file c/x.yaml", true},
      {"syntax error refused", "a: [\n", 's', "c", "3", "invalid yaml file c/x.yaml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.write("c/x.yaml", c.file);
    base::Result<cmd::runtimeFileEdit> got;
    // Deletes go through the same update call, with the flag set and an empty value in place of a
    // decoded one.
    if (c.op == 'm')
      got = cmd::mergeRuntimeYAML(file, "c/x.yaml", val(c.value));
    else
      got =
          cmd::updateRuntimeYAML(file, "c/x.yaml", c.path,
                                 c.op == 'd' ? cmd::runtimeJSONValue{} : val(c.value), c.op == 'd');
    if (c.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      // A refusal must not touch the file, so the read-back equals the input.
      EXPECT_EQ(dir.read("c/x.yaml"), c.file);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->before, c.file);
    EXPECT_EQ(got->after, c.want);
    EXPECT_EQ(dir.read("c/x.yaml"), c.want);
  }
}

// Written scalars must read back as the kind they were. Strings that look like booleans or numbers
// get quotes, 1e21 takes exponent form, and multi-line text becomes a literal block. Untouched
// keys keep their spellings, such as 0x1F and 1.50.
TEST(YAMLEdit, WrittenValuesReadBackAsTheSameKind) {
  TempDir dir;
  const auto file = dir.write("v.yaml", "big: 12345678901234567890\nhex: 0x1F\nf: 1.50\n");
  const auto got = cmd::updateRuntimeYAML(
      file, "v.yaml", "new",
      val(R"({"yes":"yes","no":"no","num":"8080","mil":1000000,"half":0.5,"big":1e21,)"
          R"("text":"line1\nline2\n","empty":"","list":[[1,2],{"k":"v","j":[]}]})"),
      false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->after, "big: 12345678901234567890\nf: 1.50\nhex: 0x1F\nnew:\n"
                        "    big: 1.0e+21\n    empty: \"\"\n    half: 0.5\n"
                        "    list:\n        - - 1\n          - 2\n        - j: []\n"
                        "          k: v\n    mil: 1000000\n    \"no\": \"no\"\n"
                        "    num: \"8080\"\n    text: |\n        line1\n        line2\n"
                        "    \"yes\": \"yes\"\n");
  // What was written decodes back to the same values.
  auto again = cmd::decodeRuntimeYAML(got->after);
  ASSERT_TRUE(again.has_value());
  const auto& added = again->members.at("new").members;
  EXPECT_EQ(added.at("yes").kind, cmd::runtimeJSONValue::Kind::String);
  // 8080 was a JSON string, so its quotes must bring it back as a string, while 1000000, written
  // bare, stays a number.
  EXPECT_EQ(added.at("num").kind, cmd::runtimeJSONValue::Kind::String);
  EXPECT_EQ(added.at("mil").kind, cmd::runtimeJSONValue::Kind::Number);
  EXPECT_EQ(added.at("text").text, "line1\nline2\n");
}

// The YAML verbs split their arguments like the JSON verbs. A leading blank is accepted, and a
// merge missing its base64 argument gets the JSON verb's usage text. yaml_delete takes only a
// path.
TEST(YAMLEdit, VerbsTakeTheJSONParsersArguments) {
  TempDir dir;
  dir.write("c/x.yaml", "a: 1\n");
  const auto root = std::filesystem::canonical(dir.path());
  auto set =
      cmd::executeRuntimeYAMLVerb("yaml_set_b64", " c/x.yaml b " + base::base64Encode("2"), root);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->substr(0, 29), "updated yaml path b in: c/x.y");
  auto merge = cmd::executeRuntimeYAMLVerb("yaml_merge_b64", "c/x.yaml", root);
  ASSERT_FALSE(merge.has_value());
  EXPECT_EQ(merge.error().message(),
            "json_merge_b64 requires: json_merge_b64 <path> <object_base64>");
  auto del = cmd::executeRuntimeYAMLVerb("yaml_delete", "c/x.yaml a", root);
  ASSERT_TRUE(del.has_value()) << del.error().message();
  // The set of b and the delete of a both reached disk, so only b remains.
  EXPECT_EQ(dir.read("c/x.yaml"), "b: 2\n");
}

} // namespace
