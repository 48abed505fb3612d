/*
 * Tests the JSON reading and writing of the service's record types. Decoding followed by encoding
 * must keep field declaration order, drop omitted empties, and keep null apart from an empty list
 * or object. It also sorts free objects and map keys, matches keys ignoring case and escapes HTML
 * characters. Failed decodes must name the offending field. Further tests cover lists wrapped
 * under a key, JSONObject copy behaviour, and the knowledge sync payload, whose streamed bytes
 * must equal marshal of the built value for every layout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/gojson.h"
#include "quorvel/knowledge_sync.h"
#include "quorvel/records.h"

namespace {

using namespace quorvel;

// Decodes with T and writes the record back; "error: ..." when the decode fails.
template <class T> std::string roundTrip(std::string_view in) {
  auto r = decodeJSON<T>(in);
  if (!r)
    return "error: " + r.error().message();
  return encodeJSON(*r);
}

// run holds one instantiation of roundTrip, so rows in the same table can test different record
// types.
struct RoundTripCase {
  const char* name;
  std::function<std::string(std::string_view)> run;
  const char* in;
  const char* want;
};

TEST(Records, RoundTripKeepsFieldOrderOmitRulesAndNulls) {
  // Rows show that an empty "modules" is omitted while an empty "files" stays [], and a null
  // architecture is omitted. Absent nullable fields are written as null, but an explicitly empty
  // string or object stays. Map keys sort bytewise, so "Go" precedes "go". Free-object numbers
  // pass through doubles: 12345678901234567890 is written as 12345678901234567000. The typed
  // latency_ms keeps 9007199254740993 (2^53+1) exactly, a value no double can hold.
  const RoundTripCase cases[] = {
      {"context result: field order, omitted empties, [] kept, unknown keys dropped, free object "
       "sorted",
       roundTrip<ContextResult>,
       R"({"summary":"s","extra":1,"files":[],"query":"q","modules":[],"architecture":null,
           "memory_sync_details":{"b":1,"a":{"d":2.50,"c":3}},"task":""})",
       R"({"query":"q","files":[],"summary":"s","memory_sync_details":{"a":{"c":3,"d":2.5},"b":1}})"},
      {"context result: absent files are null, a present architecture is written",
       roundTrip<ContextResult>, R"({"query":"q","architecture":{"frameworks":[]}})",
       R"({"query":"q","files":null,"architecture":{},"summary":""})"},
      {"memory: nullable fields and a missing context", roundTrip<Memory>,
       R"({"id":"m1","source_path":null,"source_line_start":3,"title":"<a> & b"})",
       R"({"id":"m1","organization_id":"","project_id":"","namespace":"","type":"","title":"\u003ca\u003e \u0026 b","content":"","source_path":null,"source_line_start":3,"source_line_end":null,"context":null,"created_at":""})"},
      {"memory: a given empty path stays a string", roundTrip<Memory>,
       R"({"source_path":"","context":{}})",
       R"({"id":"","organization_id":"","project_id":"","namespace":"","type":"","title":"","content":"","source_path":"","source_line_start":null,"source_line_end":null,"context":{},"created_at":""})"},
      {"skill: absent aliases are null", roundTrip<Skill>, R"({"id":"s","scope":"user"})",
       R"({"id":"s","key":"","scope":"user","name":"","trigger":"","description":"","aliases":null})"},
      {"skill: empty aliases are [] and keys match ignoring case", roundTrip<Skill>,
       R"({"ID":"s","Trigger":"/t","aliases":[]})",
       R"({"id":"s","key":"","name":"","trigger":"/t","description":"","aliases":[]})"},
      {"effective rules: an empty precedence is omitted", roundTrip<EffectiveRulesResponse>,
       R"({"merged_markdown":"m","precedence":[],"layers":[{"scope":"org","rules_markdown":"A"}]})",
       R"({"organization_id":"","layers":[{"scope":"org","rules_markdown":"A"}],"merged_markdown":"m"})"},
      {"organization summary: typed maps sorted, null and empty kept apart",
       roundTrip<OrganizationSummary>,
       R"({"languages":{"go":3,"Go":1},"dependency_graph":{"b":null,"a":[]}})",
       R"({"total_projects":0,"total_functions":0,"total_calls":0,"total_interfaces":0,"total_types":0,"total_schemas":0,"total_endpoints":0,"exported_functions":0,"cross_repo_dependencies":0,"languages":{"Go":1,"go":3},"dependency_graph":{"a":[],"b":null}})"},
      {"skill execute result: numbers of a free object are read as doubles",
       roundTrip<SkillExecuteResult>,
       R"({"context":{"n":12345678901234567890,"k":[1,2.0]},"latency_ms":9007199254740993})",
       R"({"skill_id":"","skill_key":"","skill_name":"","rendered_prompt":"","model":"","context":{"k":[1,2],"n":12345678901234567000},"tokens_used":0,"estimated_tokens_without_quorvel":0,"tokens_saved_percentage":0,"latency_ms":9007199254740993,"compression_pct":0,"intent":"","explicit":false})"},
      {"bare list of records", roundTrip<List<GraphCall>>, R"([{"id":"c","call_type":"direct"}])",
       R"([{"id":"c","caller_name":"","callee_name":"","call_type":"direct"}])"},
      {"a null answer is an absent list", roundTrip<List<GraphCall>>, "null", "null"},
  };
  // The row name labels any mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(c.in), c.want) << c.name;
  }
}

// Each message names the field by its dotted path ("files.score", without an array index) and the
// JSON kind found instead. No partial record is returned.
TEST(Records, WrongValueTypeFailsTheWholeDecode) {
  const RoundTripCase cases[] = {
      {"string field", roundTrip<Memory>, R"({"id":"m","title":5})",
       "error: field \"title\" should be a string, not a number"},
      {"nested field", roundTrip<ContextResult>, R"({"files":[{"path":"a","score":"high"}]})",
       "error: field \"files.score\" should be a number, not a string"},
      {"fraction into an integer", roundTrip<UsageResult>, R"({"stored_chunks":1.5})",
       "error: field \"stored_chunks\" should be a whole number, not 1.5"},
      {"free object", roundTrip<SkillExecuteResult>, R"({"context":[]})",
       "error: field \"context\" should be an object, not a list"},
      {"top-level value", roundTrip<UsageResult>, "[]",
       "error: the JSON should be an object, not a list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(c.in), c.want) << c.name;
  }
  // Empty input and truncated JSON also fail.
  EXPECT_FALSE(decodeJSON<UsageResult>("").has_value());
  EXPECT_FALSE(decodeJSON<UsageResult>(R"({"plan":"pro")").has_value());
}

// Only the named key is read; "total" and any other keys are ignored.
TEST(Records, WrappedListTakesItsKey) {
  auto skills =
      decodeWrappedList<Skill>(R"({"total":2,"skills":[{"id":"a"},{"id":"b"}]})", "skills");
  ASSERT_TRUE(skills) << skills.error().message();
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[1].ID, "b");

  // Every key naming the list fills it in turn, as encoding/json does: the last one wins.
  auto folded = decodeWrappedList<Skill>(
      R"({"SKILLS":[{"id":"a"}],"skills":[{"id":"b"}],"Skills":[{"id":"c"}]})", "skills");
  // All three spellings match "skills" ignoring case, and each fills the list in turn, so the last
  // one, "Skills", wins.
  ASSERT_TRUE(folded) << folded.error().message();
  ASSERT_EQ(folded->size(), 1u);
  EXPECT_EQ((*folded)[0].ID, "c");

  // A missing key gives a nil list, not an error.
  auto missing = decodeWrappedList<Skill>(R"({"other":[]})", "skills");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->isNil());

  // The key's value must be a list; an object under it fails with the field's name.
  auto wrong = decodeWrappedList<Skill>(R"({"skills":{"id":"a"}})", "skills");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "field \"skills\" should be a list, not an object");
}

TEST(Records, EncodingValuesBuiltInCode) {
  SkillExecuteRequest req;
  req.Input = "run <x>";
  EXPECT_EQ(encodeJSON(req), R"({"input":"run \u003cx\u003e"})");
  // An empty context object counts as empty and is omitted like an unset one.
  req.Context = JSONObject::empty();
  EXPECT_EQ(encodeJSON(req), R"({"input":"run \u003cx\u003e"})") << "an empty object is omitted";
  // Keys are set as b then a but are written sorted, and fields keep declaration order around
  // them.
  req.Context.mutableJSON()["b"] = 1;
  req.Context.mutableJSON()["a"] = "x";
  req.SessionID = "s";
  EXPECT_EQ(encodeJSON(req),
            R"({"input":"run \u003cx\u003e","context":{"a":"x","b":1},"session_id":"s"})");

  ContextFile f;
  f.Path = "a.go";
  f.Score = 0.5;
  EXPECT_EQ(encodeJSON(f), R"({"path":"a.go","score":0.5})");

  ImpactResult impact;
  // For these fields, an empty non-nil list is omitted the same way as a nil one.
  impact.DirectCallers = List<std::string>::nonNil(); // empty: omitted all the same
  EXPECT_EQ(encodeJSON(impact), R"({"target_file":"","risk_level":"","confidence":0})");

  GraphResult graph;
  // Graph lists are never omitted: the one empty non-nil list is written [], and the nil ones are
  // written null.
  graph.Calls = List<GraphCall>::nonNil();
  EXPECT_EQ(
      encodeJSON(graph),
      R"({"functions":null,"calls":[],"interfaces":null,"implementations":null,"types":null,"type_relations":null,"schemas":null})");
}

TEST(Records, JSONObjectCopiesAreIndependent) {
  JSONObject a = JSONObject::empty();
  a.mutableJSON()["k"] = 1;
  // The copy owns its own JSON value, so changing b leaves a's "k" at 1.
  JSONObject b = a;
  b.mutableJSON()["k"] = 2;
  EXPECT_EQ(a.json()["k"], 1);
  EXPECT_EQ(b.json()["k"], 2);
  // A default JSONObject is nil, and so is one made from a value that is not an object.
  EXPECT_TRUE(JSONObject().isNil());
  EXPECT_TRUE(JSONObject::from(nlohmann::json::array()).isNil());
}

// The request fields are project, namespace, repository and files; each layout option changes only
// key order or the presence of repository_id.
TEST(KnowledgeSync, OneShapeForEveryUploader) {
  KnowledgeSyncRequest req{"p", "n", "", List<File>{{"a<b>.go", "x && y"}}};
  // The service client's Sync: keys ascending, file entries in record order.
  EXPECT_EQ(
      buildKnowledgeSyncPayload(req),
      R"({"files":[{"source_path":"a\u003cb\u003e.go","content":"x \u0026\u0026 y"}],"namespace_id":"n","project_id":"p","repository_id":""})");
  // init's upload builds maps throughout.
  EXPECT_EQ(
      buildKnowledgeSyncPayload(req, {.sortedFileKeys = true}),
      R"({"files":[{"content":"x \u0026\u0026 y","source_path":"a\u003cb\u003e.go"}],"namespace_id":"n","project_id":"p","repository_id":""})");
  // Without sorting, the top-level keys follow project, namespace, files, and repository_id is
  // dropped entirely.
  EXPECT_EQ(
      buildKnowledgeSyncPayload(req, {.sortedKeys = false, .withRepositoryID = false}),
      R"({"project_id":"p","namespace_id":"n","files":[{"source_path":"a\u003cb\u003e.go","content":"x \u0026\u0026 y"}]})");
  // A default request writes files as null and keeps every empty id string.
  EXPECT_EQ(buildKnowledgeSyncPayload(KnowledgeSyncRequest{}),
            R"({"files":null,"namespace_id":"","project_id":"","repository_id":""})");
}

// The payload is written without building the JSON value; it is the value's bytes for every
// layout and every kind of character a file holds.
TEST(KnowledgeSync, ThePayloadIsTheBodysBytes) {
  // Mixes escapes, HTML characters, a control byte, invalid and truncated UTF-8 and multi-byte
  // characters, so the streamed escaping must agree with marshal on each kind.
  const std::string odd = "tab\tquote\" back\\slash <html> & \x01 \xff\xfe caf\xc3\xa9 "
                          "\xe2\x80\xa8 \xf0\x9f\x98\x80 \xe2\x82";
  // Covers a full request with odd and empty files, ids needing escapes with an empty non-nil
  // list, and a default request with a nil list.
  const KnowledgeSyncRequest requests[] = {
      {"p", "n", "r", List<File>{{"a.go", "package a\n"}, {odd, odd}, {"", ""}}},
      {"p<", "n&", "r>", List<File>::nonNil()},
      {},
  };
  const KnowledgeSyncLayout layouts[] = {
      {}, {.sortedFileKeys = true}, {.sortedKeys = false}, {.withRepositoryID = false}};
  // Every request is checked under every layout, twelve pairs, against the bytes of the value
  // knowledgeSyncBody builds.
  for (const auto& req : requests) {
    for (const auto& layout : layouts)
      EXPECT_EQ(buildKnowledgeSyncPayload(req, layout),
                base::gojson::marshal(knowledgeSyncBody(req, layout)));
  }
}

} // namespace
