#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/jsondoc.h"

using base::jsondoc::Json;

TEST(JsonDoc, WriterLayout) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"d":[],"c":{}}})",
       "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}"},
      {R"({"s":"<a&b>\u2028\u2029"})", "{\n  \"s\": \"\\u003ca\\u0026b\\u003e\\u2028\\u2029\"\n}"},
      {R"({"n":[1.0,1e21,1e-7,0.000001,-2.5]})",
       "{\n  \"n\": [\n    1,\n    1e+21,\n    1e-7,\n    0.000001,\n    -2.5\n  ]\n}"},
      // Integers beyond 2^53 survive exactly.
      {R"({"big":9007199254740993,"neg":-9223372036854775808,"u":18446744073709551615})",
       "{\n  \"big\": 9007199254740993,\n  \"neg\": -9223372036854775808,\n  \"u\": "
       "18446744073709551615\n}"},
      {R"({"z":[{"y":1,"x":2}]})",
       "{\n  \"z\": [\n    {\n      \"x\": 2,\n      \"y\": 1\n    }\n  ]\n}"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto doc = base::jsondoc::parseObject(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().message();
    EXPECT_EQ(base::jsondoc::write(*doc), c.out) << c.in;
  }
  EXPECT_EQ(base::jsondoc::write(Json::object(), true), "{}\n");
}

TEST(JsonDoc, ParserCases) {
  struct Case {
    const char* in;
    bool ok;
    const char* written; // when ok
  };
  const Case cases[] = {
      {"", true, "{}"},
      {"  \n\t", true, "{}"},
      {"null", true, "{}"},
      {" null \n", true, "{}"},
      {R"({"a":1,"a":2})", true, "{\n  \"a\": 2\n}"}, // the last duplicate wins
      {"{\"a\": 1, // note\n}", false, ""},
      {"/* c */ {}", false, ""},
      {R"({"a":1,})", false, ""},
      {R"({"a":[1,2,]})", false, ""},
      {"[1]", false, ""},
      {"\"text\"", false, ""},
      {"{", false, ""},
  };
  for (const auto& c : cases) {
    auto doc = base::jsondoc::parseObject(c.in);
    EXPECT_EQ(doc.has_value(), c.ok) << c.in;
    if (doc && c.ok) {
      EXPECT_EQ(base::jsondoc::write(*doc), c.written) << c.in;
    }
  }
  EXPECT_EQ(base::jsondoc::parseObject("[1]").error().message(),
            "the JSON should be an object, not a list");
  EXPECT_FALSE(base::jsondoc::parseObjectStrict(""));
}
