#pragma once
// JSON output byte-compatible with Go's encoding/json. Build values as
// nlohmann::ordered_json (records in field order; call sortKeys for free maps) and write them
// here. Parse with nlohmann directly (in .cpp files only; it is heavy to compile).
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::gojson {

struct Options {
  bool escapeHTML = true; // < > & as \u003c \u003e \u0026 (json.Marshal default)
  std::string prefix;     // MarshalIndent prefix
  std::string indent;     // empty: compact; "  ": two-space indent
};

// json.Marshal / json.MarshalIndent. Invalid UTF-8 becomes U+FFFD, U+2028/U+2029 are
// escaped, floats use Go's shortest form, integers are written exactly, -0 stays "-0".
std::string marshal(const nlohmann::ordered_json& v, const Options& opts = {});
// Appends a string as marshal writes it (quoted, escaped, invalid UTF-8 as U+FFFD): for a
// writer of a large document that does not build it as a value first.
void appendString(std::string& out, std::string_view s, bool escapeHTML = true);
inline std::string marshalIndent(const nlohmann::ordered_json& v, std::string indent = "  ") {
  Options o;
  o.indent = std::move(indent);
  return marshal(v, o);
}

// Sorts the keys of every object in `v` (recursively), as Go does for map[string]any.
void sortKeys(nlohmann::ordered_json& v);

// Go's %v of a decoded JSON value (any): texts as they are, numbers in their shortest form,
// lists as "[a b]", objects as "map[k:v ...]" with sorted keys, null as "<nil>".
std::string valueText(const nlohmann::ordered_json& v);

// Parses text into ordered_json; the error reads like the parser's message. A \u escape of a
// surrogate that is not half of a pair reads as U+FFFD, as in Go.
Result<nlohmann::ordered_json> parse(std::string_view text);

} // namespace base::gojson
