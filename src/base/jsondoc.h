#pragma once
// Other programs' JSON configuration files as generic documents: a strict reader (no comments,
// no trailing commas) that keeps every member, integers exact, and the one writer layout used
// whenever such a file is rewritten (keys sorted at every depth, two-blank indentation).
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::jsondoc {

using Json = nlohmann::ordered_json;

// Parses a document whose top level must be an object. Empty text, white space only or the
// literal null give an empty object. Anything else that is not an object fails as a JSON
// value of the wrong type ("the JSON should be an object, not a list"). Integers stay 64-bit
// integers, so they are written back exactly.
Result<Json> parseObject(std::string_view text);

// Same, but blank text is an error too (a file that has to hold a document).
Result<Json> parseObjectStrict(std::string_view text);

// The writer layout: every object's keys in byte order, two blanks per level, {} and [] for
// empty containers, < > & U+2028 U+2029 escaped, Go's number forms; a final line feed only
// when asked for.
std::string write(const Json& doc, bool finalNewline = false);

// The object member `key` when it is an object; nullptr otherwise.
Json* objectMember(Json& obj, std::string_view key);
const Json* objectMember(const Json& obj, std::string_view key);

} // namespace base::jsondoc
