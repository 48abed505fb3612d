// Readers of a tool call's arguments.
#include "mcpserver/tool_args.h"

#include <gtest/gtest.h>

#include "base/text.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace mcpserver {
namespace {

using nlohmann::ordered_json;

// Any arguments value that is not a JSON object (null, an array, a string or a number) reads
// through getArgs as an empty object. A real object comes back with its members, so callers can
// look up keys without checking the type first.
TEST(ToolArgs, NonObjectArgumentsActAsAnEmptyMap) {
  for (const char* raw : {"null", "[1,2]", "\"text\"", "3"}) {
    mcp::ToolRequest req;
    req.arguments = ordered_json::parse(raw);
    EXPECT_TRUE(getArgs(req).is_object()) << raw;
    EXPECT_TRUE(getArgs(req).empty()) << raw;
  }
  mcp::ToolRequest req;
  req.arguments = ordered_json{{"a", 1}};
  EXPECT_EQ(getArgs(req).size(), 1u);
}

// Each reader returns its default when the key is missing or holds another JSON type. getStringArg
// hands back strings untrimmed, and hasStringArg counts an empty string as present but a null as
// absent.
TEST(ToolArgs, Coercions) {
  const auto args = ordered_json::parse(R"({
    "s": "  text ", "empty": "", "n": 3.9, "ns": "3", "t": true, "f": false,
    "yes": " YES ", "no": "N", "one": "1", "zero": "0", "maybe": "maybe", "num1": 1,
    "obj": {"k": 1}, "arr": [1], "nul": null})");

  EXPECT_EQ(getStringArg(args, "s", "d"), "  text ");
  EXPECT_EQ(getStringArg(args, "empty", "d"), "");
  EXPECT_EQ(getStringArg(args, "n", "d"), "d");
  EXPECT_EQ(getStringArg(args, "missing", "d"), "d");
  EXPECT_TRUE(hasStringArg(args, "empty"));
  EXPECT_FALSE(hasStringArg(args, "nul"));

  // The table shows getBoolArg accepting real booleans and text such as " YES ", "N", "1" or "0",
  // trimmed and in any case. Unknown text, the number 1, null and a missing key all give the
  // default.
  struct boolCase {
    const char* key;
    bool def;
    bool want;
  };
  for (const auto& c : std::vector<boolCase>{{"t", false, true},
                                             {"f", true, false},
                                             {"yes", false, true},
                                             {"no", true, false},
                                             {"one", false, true},
                                             {"zero", true, false},
                                             {"maybe", true, true},
                                             {"maybe", false, false},
                                             {"num1", false, false},
                                             {"nul", true, true},
                                             {"missing", true, true}}) {
    EXPECT_EQ(getBoolArg(args, c.key, c.def), c.want) << c.key << " default " << c.def;
  }

  // Only JSON numbers are read. The text "3" and the boolean true both fall back to the default 7.
  EXPECT_DOUBLE_EQ(getFloatArg(args, "n", 7), 3.9);
  EXPECT_DOUBLE_EQ(getFloatArg(args, "num1", 7), 1);
  EXPECT_DOUBLE_EQ(getFloatArg(args, "ns", 7), 7) << "a number written as text is absent";
  EXPECT_DOUBLE_EQ(getFloatArg(args, "t", 7), 7);

  // getMapArg gives a pointer into args for an object value, and null for an array, a JSON null or
  // a missing key.
  ASSERT_NE(getMapArg(args, "obj"), nullptr);
  EXPECT_EQ(getMapArg(args, "obj")->at("k"), 1);
  EXPECT_EQ(getMapArg(args, "arr"), nullptr);
  EXPECT_EQ(getMapArg(args, "nul"), nullptr);
}

TEST(ToolArgs, FirstNonEmptyAndWholeNumbers) {
  // Each candidate is trimmed, and the first non-blank one is returned trimmed. If every candidate
  // is blank, the result is "".
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  // Truncates toward zero (7.9 gives 7, -3.7 gives -3), clamps values beyond int64 to its limits,
  // and maps NaN to 0.
  EXPECT_EQ(wholeNumber(7.9), 7);
  EXPECT_EQ(wholeNumber(-3.7), -3);
  EXPECT_EQ(wholeNumber(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(wholeNumber(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(wholeNumber(std::numeric_limits<double>::quiet_NaN()), 0);
}

// A long argument is cut wherever the error quotes it: whole or trimmed, nested, more than
// once; a multi-byte character at the cut is left out whole; shorter ones stay.
TEST(ToolArgs, ErrorsQuoteLongArgumentsCut) {
  // A cut keeps the first 200 bytes and appends "…(N bytes)" with the full byte length. 300 'a's
  // become 200 'a's followed by "…(300 bytes)".
  const std::string a300(300, 'a');
  // The value is 199 'x's, then the two bytes of é, then "yz": 203 bytes. Cutting at 200 bytes
  // would split é, so cutE keeps only the 199 'x's.
  const std::string e201 = std::string(199, 'x') + "\xC3\xA9" + "yz"; // é spans bytes 200-201
  const std::string cutA = std::string(200, 'a') + "…(300 bytes)";
  const std::string cutE = std::string(199, 'x') + "…(203 bytes)";
  const std::string short200(200, 's');
  struct Case {
    ordered_json args;
    std::string text;
    std::string want;
  };
  // Rows in order: a value quoted twice is cut both times; a value with surrounding whitespace is
  // found by its trimmed form; a value nested in an array of objects is found; a 200-byte value
  // and a number stay as they are; and a 301-byte value that contains another long argument gets
  // its own tail, while the inner one is still cut.
  const std::vector<Case> cases = {
      {{{"slug", a300}},
       "failed '" + a300 + "': '" + a300 + "' not found",
       "failed '" + cutA + "': '" + cutA + "' not found"},
      {{{"slug", "  " + a300 + "\n"}}, "x '" + a300 + "'", "x '" + cutA + "'"},
      {{{"files", {{{"path", e201}}}}}, "no " + e201, "no " + cutE},
      {{{"q", short200}, {"n", 3}}, "bad " + short200, "bad " + short200},
      {{{"long", a300 + "b"}, {"inner", a300}},
       a300 + "b|" + a300,
       std::string(200, 'a') + "…(301 bytes)|" + cutA},
  };
  // Only the first 80 characters of the arguments go into the failure message.
  for (const auto& c : cases)
    EXPECT_EQ(cutQuotedArguments(c.text, c.args), c.want) << c.args.dump().substr(0, 80);
}

// An argument with line breaks, tabs and quotes is cut where a message quotes it escaped too.
TEST(ToolArgs, ErrorsQuoteEscapedArgumentsCut) {
  // Builds more than 300000 bytes of tabs, quotes and line breaks, so the Go-quoted and
  // JSON-quoted forms differ from the raw text.
  std::string big;
  while (big.size() < 300000)
    big += "key\t= \"v\"\n";
  big += "end";
  const std::string head = big.substr(0, 200);
  // The tail counts raw bytes, not the length of the escaped form.
  const std::string tail = "…(" + std::to_string(big.size()) + " bytes)";
  const std::string goQuoted = base::goQuote(big);
  const std::string jsonQuoted = ordered_json(big).dump();
  const std::string cutGo = base::goQuote(head);
  const std::string cutJSON = ordered_json(head).dump();
  const ordered_json args = {{"content", big}};
  // The cut quoted form is the quote of the first 200 raw bytes without its closing quote, then
  // the tail, then a closing quote.
  EXPECT_EQ(cutQuotedArguments("source_path " + goQuoted + " is bad", args),
            "source_path " + cutGo.substr(0, cutGo.size() - 1) + tail + "\" is bad");
  EXPECT_EQ(cutQuotedArguments("service: {\"content\":" + jsonQuoted + "}", args),
            "service: {\"content\":" + cutJSON.substr(0, cutJSON.size() - 1) + tail + "\"}");
}

} // namespace
} // namespace mcpserver
