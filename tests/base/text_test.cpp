#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

TEST(GoQuote, MatchesPercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""}, // printable kept
      {"\xC2\xA0|\xE2\x80\x8B|\xE2\x80\xA8", R"("\u00a0|\u200b|\u2028")"},  // not printable
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"bad\xFF\xC3", R"("bad\xff\xc3")"},   // invalid bytes
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"}, // surrogate half is invalid
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::goQuote(c.in), c.want) << c.want;
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1us, "1\xC2\xB5s"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {65s, "1m5s"},
      {90min, "1h30m0s"},
      {2h, "2h0m0s"},
      {-3s, "-3s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::formatDuration(c.d), c.want);
}

TEST(Duration, ParsesLikeGo) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
    const char* err; // nullptr when it parses
  };
  const Case cases[] = {
      {"0", 0ns, nullptr},
      {"-0", 0ns, nullptr},
      {"300ms", 300ms, nullptr},
      {"-1.5h", -90min, nullptr},
      {"2h45m", 165min, nullptr},
      {".5s", 500ms, nullptr},
      {"5.s", 5s, nullptr},
      {"1us", 1us, nullptr},
      {"1\xC2\xB5s", 1us, nullptr},
      {"1\xCE\xBCs", 1us, nullptr},
      {"1m1s1ms1us1ns", 61001001001ns, nullptr},
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()),
       nullptr},
      {"", 0ns, R"(time: invalid duration "")"},
      {"x", 0ns, R"(time: invalid duration "x")"},
      {".s", 0ns, R"(time: invalid duration ".s")"},
      {"5", 0ns, R"(time: missing unit in duration "5")"},
      {"5x", 0ns, R"(time: unknown unit "x" in duration "5x")"},
      {"1d", 0ns, R"(time: unknown unit "d" in duration "1d")"},
      {"1\xFFs", 0ns, R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", 0ns, R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", 0ns, R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = base::parseDuration(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Float, FormatsLikePercentV) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {3.14159, "3.14159"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-7, "2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::formatFloat(c.v), c.want) << c.want;
}

TEST(Float, FormatsFixedPrecision) {
  struct Case {
    double v;
    int prec;
    const char* want;
  };
  const Case cases[] = {
      {74.999, 2, "75.00"},
      {0.125, 2, "0.12"}, // exact halves round to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.05, 1, "0.1"}, // 0.05 is slightly above the half
      {-0.0, 2, "-0.00"},
      {1e20, 1, "100000000000000000000.0"},
      {std::nan(""), 2, "NaN"},
      {-std::numeric_limits<double>::infinity(), 2, "-Inf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::formatFixed(c.v, c.prec), c.want) << c.want;
}

TEST(Numbers, ParseLikeStrconv) {
  struct FloatCase {
    const char* in;
    std::optional<double> want;
  };
  const FloatCase floats[] = {
      {"75", 75},
      {"74.99", 74.99},
      {"1e3", 1000},
      {"-.5e-3", -0.0005},
      {"+Inf", INFINITY},
      {"0x1.8p1", 3},
      {"1e-400", 0},
      {"abc", std::nullopt},
      {" 75", std::nullopt},
      {"75 ", std::nullopt},
      {"", std::nullopt},
      {"1e400", std::nullopt},
      {"1_000", std::nullopt},
      {"0x1", std::nullopt},
      {"-nan", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : floats)
    EXPECT_EQ(base::parseFloat(c.in), c.want) << c.in;
  auto nan = base::parseFloat("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  struct IntCase {
    const char* in;
    std::optional<int64_t> want;
  };
  const IntCase ints[] = {
      {"0", 0},
      {"+5", 5},
      {"-42", -42},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : ints)
    EXPECT_EQ(base::parseInt(c.in), c.want) << c.in;

  struct BoolCase {
    const char* in;
    std::optional<bool> want;
  };
  const BoolCase bools[] = {
      {"1", true},           {"t", true},
      {"T", true},           {"TRUE", true},
      {"true", true},        {"True", true},
      {"0", false},          {"f", false},
      {"F", false},          {"FALSE", false},
      {"false", false},      {"False", false},
      {"yes", std::nullopt}, {"tRUE", std::nullopt},
      {"", std::nullopt},    {" true", std::nullopt},
  };
  for (const auto& c : bools)
    EXPECT_EQ(base::parseBool(c.in), c.want) << c.in;
}

TEST(Padding, CountsRunes) {
  EXPECT_EQ(base::runeCount("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(base::runeCount("\xFF\xFE"), 2u); // each invalid byte is one rune
  EXPECT_EQ(base::padRight("ol\xC3\xA1", 6), "ol\xC3\xA1   ");
  EXPECT_EQ(base::padLeft("ol\xC3\xA1", 6), "   ol\xC3\xA1");
  EXPECT_EQ(base::padRight("too long", 3), "too long");
}

TEST(RFC3339, FormatsInUTC) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{2023y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(base::formatRFC3339(t), "2023-01-02T03:04:05Z");
  EXPECT_EQ(base::formatRFC3339Nano(t), "2023-01-02T03:04:05Z");
  EXPECT_EQ(base::formatRFC3339(t + 123456789ns), "2023-01-02T03:04:05Z");
  EXPECT_EQ(base::formatRFC3339Nano(t + 123456789ns), "2023-01-02T03:04:05.123456789Z");
  EXPECT_EQ(base::formatRFC3339Nano(t + 120ms), "2023-01-02T03:04:05.12Z");
  EXPECT_EQ(base::formatRFC3339Nano(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59.5Z");
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* in;
    const char* wantNano; // formatRFC3339Nano of the result, or nullptr
    const char* err;
  };
  const Case cases[] = {
      {"2023-01-02T03:04:05Z", "2023-01-02T03:04:05Z", nullptr},
      {"2023-01-02T03:04:05.123456789Z", "2023-01-02T03:04:05.123456789Z", nullptr},
      {"2023-01-02T03:04:05.1234567891Z", "2023-01-02T03:04:05.123456789Z", nullptr},
      {"2023-01-02T03:04:05,5Z", "2023-01-02T03:04:05.5Z", nullptr},
      {"2023-01-02T03:04:05+02:00", "2023-01-02T01:04:05Z", nullptr},
      {"2023-01-02T03:04:05-07:30", "2023-01-02T10:34:05Z", nullptr},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", nullptr},
      {"x", nullptr,
       R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2023/01/02T03:04:05Z", nullptr,
       R"(parsing time "2023/01/02T03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/02T03:04:05Z" as "-")"},
      {"2023-01-02T03:04:05", nullptr,
       R"(parsing time "2023-01-02T03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2023-01-02 03:04:05Z", nullptr,
       R"(parsing time "2023-01-02 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")"},
      {"2023-13-02T03:04:05Z", nullptr,
       R"(parsing time "2023-13-02T03:04:05Z": month out of range)"},
      {"2023-02-29T00:00:00Z", nullptr, R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2023-01-02T24:00:00Z", nullptr,
       R"(parsing time "2023-01-02T24:00:00Z": hour out of range)"},
      {"2023-01-02T03:04:05ZX", nullptr,
       R"(parsing time "2023-01-02T03:04:05ZX": extra text: "X")"},
  };
  for (const auto& c : cases) {
    auto got = base::parseRFC3339(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(base::formatRFC3339Nano(*got), c.wantNano);
    }
  }
}

TEST(Strings, BehaveLikeGoStrings) {
  using V = std::vector<std::string>;
  // Unicode white space: NBSP, ideographic space, U+2028, NEL; not U+200B.
  EXPECT_EQ(base::trimSpace("\xC2\xA0\t x y \xE3\x80\x80\xE2\x80\xA8\xC2\x85\n"), "x y");
  EXPECT_EQ(base::trimSpace("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
  EXPECT_EQ(base::trimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(base::fields("  a \xC2\xA0"
                         "b\t\nc  "),
            (V{"a", "b", "c"}));
  EXPECT_EQ(base::fields(" \t "), V{});

  EXPECT_EQ(base::split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(base::split("", ","), (V{""}));
  EXPECT_EQ(base::split("abc", "abc"), (V{"", ""}));
  EXPECT_EQ(base::split("a\xC3\xA9", ""), (V{"a", "\xC3\xA9"}));
  EXPECT_EQ(base::split("", ""), V{});
  EXPECT_EQ(base::join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(base::join({}, ","), "");

  EXPECT_EQ(base::replaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(base::replaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(base::toLower("MiXed \xC3\x89"), "mixed \xC3\x89"); // ASCII only
  EXPECT_EQ(base::toUpper("MiXed"), "MIXED");
  EXPECT_TRUE(base::contains("haystack", "st"));
  EXPECT_TRUE(base::hasPrefix("haystack", "hay"));
  EXPECT_TRUE(base::hasSuffix("haystack", "ack"));
  EXPECT_FALSE(base::hasSuffix("ck", "ack"));

  struct FoldCase {
    const char* a;
    const char* b;
    bool want;
  };
  const FoldCase folds[] = {
      {"Go", "GO", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true}, // été / ÉTÉ
      {"k", "\xE2\x84\xAA", true},                      // Kelvin sign folds to k
      {"\xCF\x83", "\xCF\x82", true},                   // σ and final ς
      {"ss", "\xC3\x9F", false},                        // no full case folding
      {"a", "ab", false},
  };
  for (const auto& f : folds)
    EXPECT_EQ(base::equalFold(f.a, f.b), f.want) << f.a << " " << f.b;
}

// Lower case beyond ASCII that keeps every character's byte length.
TEST(Strings, LowerCaseBeyondASCII) {
  const std::pair<std::string, std::string> rows[] = {
      {"\u00c4RGER \u00c9COLE \u00dc\u00d8\u00de", "\u00e4rger \u00e9cole \u00fc\u00f8\u00fe"},
      {"\u0152\u0178\u017d\u01c5\u0218", "\u0153\u00ff\u017e\u01c6\u0219"}, // Latin Ext-A/B
      {"\u03a3\u039f\u03a6\u0399\u0391 \u0386", "\u03c3\u03bf\u03c6\u03b9\u03b1 \u03ac"}, // Greek
      {"\u041c\u041e\u0421\u041a\u0412\u0410 \u0401\u0462",
       "\u043c\u043e\u0441\u043a\u0432\u0430 \u0451\u0463"},
      {"\u0531\u10a0\u1e9e\u1ef8", "\u0561\u2d00\u1e9e\u1ef9"}, // Armenian, Georgian, Vietnamese
      {"\U00010400", "\U00010428"},                             // Deseret
      // Lower case of another length stays: dotted I, Kelvin sign; invalid bytes stay.
      {"\u0130\u212a\xff\xc3", "\u0130\u212a\xff\xc3"},
      {"\u00df\u00e9 \u4e2d\u6587 \U0001F600", "\u00df\u00e9 \u4e2d\u6587 \U0001F600"},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(base::toLowerUnicode(in), want) << in;
    EXPECT_EQ(base::toLowerUnicode(in).size(), in.size()) << in;
  }
}

TEST(Strings, UTF8Validity) {
  EXPECT_TRUE(base::validUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(base::validUTF8("\xC0\xAF"));         // overlong
  EXPECT_FALSE(base::validUTF8("\xED\xA0\x80"));     // surrogate
  EXPECT_FALSE(base::validUTF8("\xF4\x90\x80\x80")); // above U+10FFFF
  EXPECT_FALSE(base::validUTF8("\xE2\x82"));         // truncated
  EXPECT_EQ(base::toValidUTF8("a\xFF\xFE"
                              "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

} // namespace
