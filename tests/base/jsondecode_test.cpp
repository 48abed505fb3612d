#include "base/jsondecode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace {

using Json = nlohmann::ordered_json;
namespace jd = base::jsondecode;

std::string readError(const base::Result<void>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(JSONDecode, ScalarsNameTheValueLikeEncodingJSON) {
  struct Case {
    const char* json;
    std::string asString, asInt, asFloat, asBool; // the value read, or the error's value word
  };
  const Case cases[] = {
      {R"("x")", "x", "string", "string", "string"},
      {"7", "number", "7", "7", "number"},
      {"-7", "number", "-7", "-7", "number"},
      {"1.5", "number", "number 1.5", "1.5", "number"},
      {"18446744073709551615", "number", "number 18446744073709551615",
       base::formatFloat(18446744073709551615.0), "number"},
      {"true", "bool", "bool", "bool", "true"},
      {"[1]", "array", "array", "array", "array"},
      {"{}", "object", "object", "object", "object"},
  };
  auto show = [](const auto& got, auto text) -> std::string {
    return got ? text(*got) : got.error();
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(show(jd::asString(v), [](const std::string& s) { return s; }), c.asString) << c.json;
    EXPECT_EQ(show(jd::asInt64(v), [](int64_t n) { return std::to_string(n); }), c.asInt) << c.json;
    EXPECT_EQ(show(jd::asFloat64(v), [](double d) { return base::formatFloat(d); }), c.asFloat)
        << c.json;
    EXPECT_EQ(show(jd::asBool(v), [](bool b) { return std::string(b ? "true" : "false"); }),
              c.asBool)
        << c.json;
  }
}

TEST(JSONDecode, FieldReaders) {
  const Json obj =
      Json::parse(R"({"s":"v","n":null,"i":42,"b":true,"l":["a",null,"c"],"bad":1,"badl":[1]})");
  std::string s = "keep";
  EXPECT_EQ(readError(jd::readString(obj, "R", "s", s)), "ok");
  EXPECT_EQ(s, "v");
  for (const char* key : {"n", "missing"}) { // null and absence leave the field as it was
    std::string kept = "keep";
    EXPECT_EQ(readError(jd::readString(obj, "R", key, kept)), "ok");
    EXPECT_EQ(kept, "keep");
  }
  EXPECT_EQ(readError(jd::readString(obj, "R", "bad", s)),
            "field \"bad\" should be a string, not a number");

  std::optional<int64_t> i;
  EXPECT_EQ(readError(jd::readInt(obj, "R", "i", i)), "ok");
  EXPECT_EQ(i, 42);
  EXPECT_EQ(readError(jd::readInt(obj, "R", "s", i)),
            "field \"s\" should be a whole number, not a string");

  bool b = false;
  EXPECT_EQ(readError(jd::readBool(obj, "R", "b", b)), "ok");
  EXPECT_TRUE(b);
  EXPECT_EQ(readError(jd::readBool(obj, "R", "s", b)),
            "field \"s\" should be true or false, not a string");

  std::optional<std::vector<std::string>> list;
  EXPECT_EQ(readError(jd::readStringList(obj, "R", "missing", list)), "ok");
  EXPECT_FALSE(list.has_value());
  EXPECT_EQ(readError(jd::readStringList(obj, "R", "l", list)), "ok");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(readError(jd::readStringList(obj, "R", "s", list)),
            "field \"s\" should be a list, not a string");
  EXPECT_EQ(readError(jd::readStringList(obj, "R", "badl", list)),
            "field \"badl\" should be a string, not a number");

  auto arr = jd::readArray(obj, "R", "n", "[]T");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(*arr, nullptr);
  auto notArr = jd::readArray(obj, "R", "b", "[]T");
  ASSERT_FALSE(notArr.has_value());
  EXPECT_EQ(notArr.error().message(), "field \"b\" should be a list, not true or false");
  EXPECT_EQ(jd::valueError("array", "pkg.T").message(), "the JSON should be an object, not a list");
}

TEST(JSONDecode, MemberMatchesTheKeyExactly) {
  const Json folded = Json::parse(R"({"Skills":1,"SKILLS":3})");
  EXPECT_EQ(jd::member(folded, "skills"), nullptr);
}

} // namespace
