#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace demo {

struct Person {
  std::string Name;
  std::optional<int64_t> UID;
};

struct Repo {
  std::string ID;
  std::string Name;
  std::string Description;
  int64_t Stars = 0;
  double Score = 0;
  bool Private = false;
  std::optional<Person> Owner;
  base::List<std::string> Topics;
  std::vector<std::string> Labels;
  base::Map<int64_t> Languages;
  base::JSONObject Extra;
  base::List<Person> Maintainers;
};

base::record::Record describeRecord(const Person*) {
  using base::record::field;
  return {"demo.Person",
          {
              field("name", &Person::Name),
              field("uid", &Person::UID, base::record::goType("int64")),
          }};
}

base::record::Record describeRecord(const Repo*) {
  using base::record::field;
  using base::record::omitempty;
  return {"demo.Repo",
          {
              field("id", &Repo::ID),
              field("name", &Repo::Name),
              field("Name", &Repo::Description, omitempty), // differs only in case
              field("stars", &Repo::Stars, omitempty),
              field("score", &Repo::Score, omitempty),
              field("private", &Repo::Private, omitempty),
              field("owner", &Repo::Owner, omitempty),
              field("topics", &Repo::Topics),
              field("labels", &Repo::Labels, omitempty),
              field("languages", &Repo::Languages, omitempty),
              field("extra", &Repo::Extra, omitempty),
              field("maintainers", &Repo::Maintainers),
          }};
}

} // namespace demo

namespace {

using demo::Repo;
namespace rec = base::record;

std::string roundTrip(std::string_view in) {
  auto r = rec::decode<Repo>(in);
  if (!r)
    return "error: " + r.error().message();
  return rec::encode(*r);
}

TEST(Record, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* in;
    const char* id;
    const char* name;
    const char* description;
  };
  const Case cases[] = {
      {R"({"id":"a"})", "a", "", ""},
      {R"({"ID":"a"})", "a", "", ""},
      {R"({"iD":"a","Id":"b"})", "b", "", ""},      // several folded keys: the last wins
      {R"({"id":"a","ID":"b"})", "b", "", ""},      // both fill the same field, in order
      {R"({"name":"n"})", "", "n", ""},             // exact match of the first field
      {R"({"Name":"d"})", "", "", "d"},             // exact match of the second
      {R"({"NAME":"x"})", "", "x", ""},             // folded: the first field in order
      {R"({"name":"n","Name":"d"})", "", "n", "d"}, // each exact key to its own field
      {R"({"nAmE":"x","Name":"d"})", "", "x", "d"}, // folded and exact side by side
      {R"({"i d":"a","ids":"b"})", "", "", ""},     // near misses are unknown keys
      {"{\"\xC4\xB1\x64\":\"a\"}", "", "", ""},     // dotless i is not i
      {"{\"\xC4\xB0\x64\":\"a\"}", "", "", ""},     // nor is dotted I
  };
  for (const auto& c : cases) {
    auto r = rec::decode<Repo>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->ID, c.id) << c.in;
    EXPECT_EQ(r->Name, c.name) << c.in;
    EXPECT_EQ(r->Description, c.description) << c.in;
  }
}

TEST(Record, WritesFieldOrderOmitRulesAndPresence) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"zero value", "{}", R"({"id":"","name":"","topics":null,"maintainers":null})"},
      {"empty present values are omitted, [] and null kept apart",
       R"({"topics":[],"labels":[],"languages":{},"extra":{},"maintainers":null,"stars":0})",
       R"({"id":"","name":"","topics":[],"maintainers":null})"},
      {"field order, not input order; maps and free objects sorted; unknown keys dropped",
       R"({"extra":{"b":1,"a":2},"languages":{"go":2,"c":1},"other":true,"score":1.5,
           "private":true,"stars":3,"name":"n","labels":["x"],"owner":{"name":"o","uid":7}})",
       R"({"id":"","name":"n","stars":3,"score":1.5,"private":true,"owner":{"name":"o","uid":7},"topics":null,"labels":["x"],"languages":{"c":1,"go":2},"extra":{"a":2,"b":1},"maintainers":null})"},
      {"a present record is written even when empty", R"({"owner":{}})",
       R"({"id":"","name":"","owner":{"name":"","uid":null},"topics":null,"maintainers":null})"},
      {"null leaves scalars and records as they are", R"({"id":null,"owner":null,"stars":null})",
       R"({"id":"","name":"","topics":null,"maintainers":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roundTrip(c.in), c.want) << c.name;

  Repo r;
  r.Name = "<n>";
  base::gojson::Options raw;
  raw.escapeHTML = false;
  EXPECT_EQ(rec::encode(r, raw), R"({"id":"","name":"<n>","topics":null,"maintainers":null})");
  EXPECT_EQ(rec::encodeIndent(r, " "),
            "{\n \"id\": \"\",\n \"name\": \"\\u003cn\\u003e\",\n \"topics\": null,\n"
            " \"maintainers\": null\n}");
  EXPECT_EQ(rec::toJSON(r)["name"], "<n>");
}

TEST(Record, NullMakesReferenceValuesAbsentAndKeepsTheRest) {
  Repo r;
  r.ID = "kept";
  r.Topics = base::List<std::string>({"t"});
  r.Languages = base::Map<int64_t>({{"go", 1}});
  r.Extra = base::JSONObject::empty();
  r.Owner = demo::Person{"o", 1};
  auto j = nlohmann::ordered_json::parse(
      R"({"id":null,"topics":null,"languages":null,"extra":null,"owner":null})");
  ASSERT_TRUE(rec::fromJSONInto(j, r));
  EXPECT_EQ(r.ID, "kept");
  EXPECT_TRUE(r.Topics.isNil());
  EXPECT_TRUE(r.Languages.isNil());
  EXPECT_TRUE(r.Extra.isNil());
  EXPECT_FALSE(r.Owner.has_value());
}

TEST(Record, TypeErrorsSayWhatTheFieldShouldHaveBeen) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"[]", "the JSON should be an object, not a list"},
      {R"({"id":1})", "field \"id\" should be a string, not a number"},
      {R"({"ID":true})", "field \"id\" should be a string, not true or false"},
      {R"({"stars":1.5})", "field \"stars\" should be a whole number, not 1.5"},
      {R"({"score":"x"})", "field \"score\" should be a number, not a string"},
      {R"({"topics":{}})", "field \"topics\" should be a list, not an object"},
      {R"({"topics":[1]})", "field \"topics\" should be a string, not a number"},
      {R"({"languages":{"go":"x"}})", "field \"languages\" should be a whole number, not a string"},
      {R"({"extra":[]})", "field \"extra\" should be an object, not a list"},
      {R"({"owner":"o"})", "field \"owner\" should be an object, not a string"},
      {R"({"owner":{"uid":"7"}})", "field \"owner.uid\" should be a whole number, not a string"},
      {R"({"maintainers":[{"name":2}]})",
       "field \"maintainers.name\" should be a string, not a number"},
      {R"({"maintainers":[3]})", "field \"maintainers\" should be an object, not a number"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roundTrip(c.in), std::string("error: ") + c.want) << c.in;
  EXPECT_FALSE(rec::decode<Repo>("{").has_value());
  EXPECT_EQ(rec::goTypeName<base::List<demo::Person>>(), "[]demo.Person");
  EXPECT_EQ(rec::goTypeName<base::Map<base::List<std::string>>>(), "map[string][]string");
}

TEST(Record, DecodesIntoAFieldOfAnAnonymousStruct) {
  base::List<std::string> out;
  auto err = rec::fromJSONInto(nlohmann::ordered_json(5), out, "", "items");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "field \"items\" should be a list, not a number");
}

} // namespace
