/*
 * Pins base::gojson to the text Go's encoding/json produces: marshal and marshalIndent output,
 * sortKeys order, valueText as the %v form, and parse. Values are nlohmann ordered_json, so
 * objects keep insertion order and tests can state the expected key order. Parse is checked to
 * keep order and large integers exactly, to turn an unpaired UTF-16 surrogate into U+FFFD, to give
 * the same document as nlohmann's own parser, duplicate keys included, and to report errors
 * without echoing the input.
 */
#include "base/gojson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

TEST(GoJSON, MarshalMatchesEncodingJSON) {
  // A null member marshals as null and an empty array as [], so the two stay distinct.
  Json absentAndEmpty = Json::object();
  absentAndEmpty["absent"] = nullptr;
  absentAndEmpty["empty"] = Json::array();

  struct Case {
    const char* name;
    Json value;
    bool escapeHTML;
    std::string want;
  };
  // HTML characters are escaped only with escapeHTML, U+2028 and U+2029 always; each invalid UTF-8
  // byte becomes its own U+FFFD; 0x7f passes unescaped; floats use plain decimals from 1e-6 up to
  // below 1e21 and exponent form outside, as 1e-7 and 1e+21 show.
  const Case cases[] = {
      {"html escaped", "<a href=\"x\">&</a>", true,
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"html kept", "<a href=\"x\">&</a>", false, R"("<a href=\"x\">&</a>")"},
      {"line separators always escaped",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       false, R"("a\u2028b\u2029")"},
      {"control characters", std::string("\x00\x01\b\f\n\r\t\x1f\x7f", 9), true,
       "\"\\u0000\\u0001\\u0008\\u000c\\n\\r\\t\\u001f\x7f\""},
      {"invalid UTF-8 per byte",
       "a\xFF\xFE"
       "b\xC3",
       true, R"("a\ufffd\ufffdb\ufffd")"},
      {"valid multibyte kept", "ol\xC3\xA1 \xF0\x9F\x98\x80", true,
       "\"ol\xC3\xA1 \xF0\x9F\x98\x80\""},
      {"float 1", 1.0, true, "1"},
      {"float 1e-7", 1e-7, true, "1e-7"},
      {"float 1e-6", 1e-6, true, "0.000001"},
      {"float 1e20", 1e20, true, "100000000000000000000"},
      {"float 1e21", 1e21, true, "1e+21"},
      {"float 0.5", 0.5, true, "0.5"},
      {"float -0", -0.0, true, "-0"},
      {"float shortest", 0.1 + 0.2, true, "0.30000000000000004"},
      {"float max", 1.7976931348623157e308, true, "1.7976931348623157e+308"},
      {"int above 2^53", int64_t{9007199254740993}, true, "9007199254740993"},
      {"int64 min", INT64_MIN, true, "-9223372036854775808"},
      {"uint64 max", UINT64_MAX, true, "18446744073709551615"},
      {"absent list null, empty list []", absentAndEmpty, true, R"({"absent":null,"empty":[]})"},
      {"literals", Json::array({true, false, nullptr}), true, "[true,false,null]"},
      {"key escaping", Json::object({{"a<b", 1}}), true, R"({"a\u003cb":1})"},
  };
  for (const auto& c : cases) {
    base::gojson::Options o;
    // Only escapeHTML varies per row; the other options keep their defaults.
    o.escapeHTML = c.escapeHTML;
    EXPECT_EQ(base::gojson::marshal(c.value, o), c.want) << c.name;
  }
}

TEST(GoJSON, IndentMatchesMarshalIndent) {
  // Keys in insertion order; Go gets the same from a struct with these fields.
  auto v = Json::parse(R"({"a":{"y":[{"k":true}],"z":1.5},"b":[1,{},[],null,"x"],"c":{}})");
  // Two-space indent per level; empty objects and arrays stay on one line as {} and [].
  EXPECT_EQ(base::gojson::marshalIndent(v), R"({
  "a": {
    "y": [
      {
        "k": true
      }
    ],
    "z": 1.5
  },
  "b": [
    1,
    {},
    [],
    null,
    "x"
  ],
  "c": {}
})");
  EXPECT_EQ(base::gojson::marshalIndent(Json::object()), "{}");
  EXPECT_EQ(base::gojson::marshalIndent(Json::array()), "[]");

  // The prefix starts every line but the first.
  base::gojson::Options o;
  // With a prefix of ">" and a tab indent, each line after the first begins with ">" and then one
  // tab per level.
  o.prefix = ">";
  o.indent = "\t";
  EXPECT_EQ(base::gojson::marshal(Json::parse(R"({"a":[1]})"), o),
            "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
}

TEST(GoJSON, SortKeysRecursivelyInByteOrder) {
  auto v = Json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2},"B":0,"\u00e9":3,"z":4})");
  base::gojson::sortKeys(v);
  EXPECT_EQ(base::gojson::marshal(v),
            "{\"B\":0,\"a\":{\"c\":2,\"d\":[{\"y\":2,\"z\":1}]},\"b\":1,\"z\":4,\"\xC3\xA9\":3}");
}

TEST(GoJSON, ValueTextIsPercentVOfADecodedValue) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("a b")", "a b"},
      {"12", "12"},
      {"1.5e-7", "1.5e-07"},
      {"true", "true"},
      {"null", "<nil>"},
      {R"([1,"x",[]])", "[1 x []]"},
      {R"({"b":1,"a":{"c":null}})", "map[a:map[c:<nil>] b:1]"},
  };
  // As in %v, floats take a two-digit exponent ("1.5e-7" gives "1.5e-07"), null prints as <nil>,
  // and map keys come out sorted, a before b.
  for (const auto& c : cases)
    EXPECT_EQ(base::gojson::valueText(Json::parse(c.json)), c.want) << c.json;
}

TEST(GoJSON, ParseKeepsOrderAndReportsErrors) {
  auto ok = base::gojson::parse(R"({"z":1,"a":[2,3.5],"m":"x"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(base::gojson::marshal(*ok), R"({"z":1,"a":[2,3.5],"m":"x"})");

  // Integers beyond 2^53, INT64_MIN and UINT64_MAX must come back digit for digit.
  auto big = base::gojson::parse("[9007199254740993,-9223372036854775808,18446744073709551615]");
  ASSERT_TRUE(big);
  EXPECT_EQ(base::gojson::marshal(*big),
            "[9007199254740993,-9223372036854775808,18446744073709551615]");

  // Each bad input gives a message containing "parse error" but not the library's
  // "[json.exception" prefix.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x"}) {
    auto r = base::gojson::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  }
  // The input is never echoed: a body cut off inside a secret must not show it.
  auto cut = base::gojson::parse(R"({"api_key":"K-secret-123)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().find("K-secret"), std::string::npos) << cut.error().message();
  EXPECT_NE(cut.error().message().find("parse error"), std::string::npos);
}

// Half of a surrogate pair reads as U+FFFD, as Go's decoder reads it; pairs, other escapes and
// an escaped backslash before `u` are read as they are.
TEST(GoJSON, ParseReadsAnUnpairedSurrogateAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* json;
    std::string want;
  };
  // Rows cover a lone high half, a lone low half, a high half followed by a full pair, a high half
  // followed by a plain escape, a proper pair, and backslashes escaped before "u".
  const Case cases[] = {
      {R"("\ud83d")", fffd},
      {R"("cut \uD83D")", "cut " + fffd},
      {R"("\ude00 x")", fffd + " x"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\\\ud83d")", "\\" + fffd},
  };
  for (const auto& c : cases) {
    auto got = base::gojson::parse(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().message();
    EXPECT_EQ(got->get<std::string>(), c.want) << c.json;
  }
  // Keys and array elements get the same replacement as plain strings.
  auto keyed = base::gojson::parse(R"({"k\udbff":["\udfff"]})");
  ASSERT_TRUE(keyed) << keyed.error().message();
  EXPECT_EQ(base::gojson::marshal(*keyed), "{\"k" + fffd + "\":[\"" + fffd + "\"]}");
  // A string with no closing quote is still an error.
  EXPECT_FALSE(base::gojson::parse(R"("\ud83d)"));
}

// The document and the errors are those of the library's own builder, repeated keys included
// (first place, last value), in small objects and in ones large enough to be indexed.
TEST(GoJSON, ParseGivesTheLibrarysResult) {
  // Forty members, then a repeated "k3" twice and a repeated "k25", so the result must keep each
  // key at its first place with its last value.
  std::string large = "{";
  for (int i = 0; i < 40; ++i)
    large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += R"("k3":{"x":[1,{"y":2,"y":3}]},"k25":"again","k3":[true],"k39":null,"k40":1})";
  const std::vector<std::string> docs = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"b":1},"c":2,"a":{"d":[4]}})",
      R"([{"x":1,"x":{"y":1,"y":2}},{}])",
      R"("text")",
      "  12345678901234567890 ",
      large,
      "[" + large + "," + large + "]",
  };
  for (const auto& doc : docs) {
    auto got = base::gojson::parse(doc);
    ASSERT_TRUE(got) << doc;
    // Both results go through the same marshal, so key order and values must agree exactly.
    EXPECT_EQ(base::gojson::marshal(*got), base::gojson::marshal(Json::parse(doc))) << doc;
  }
  // A key without a value, a second document, a comment and an unknown escape are each rejected.
  for (const char* bad : {"{\"a\":1,\"a\"}", "[1] [2]", "{\"a\":1 /* c */}", "\"\\x\""}) {
    auto got = base::gojson::parse(bad);
    ASSERT_FALSE(got) << bad;
    std::string want;
    try {
      const Json ignored = Json::parse(bad);
      (void)ignored;
    } catch (const Json::exception& e) {
      want = e.what();
    }
    // Only the first 40 characters of gojson's message need appear within the library's what()
    // text.
    EXPECT_NE(want.find(got.error().message().substr(0, 40)), std::string::npos)
        << got.error().message() << " / " << want;
  }
}

} // namespace
