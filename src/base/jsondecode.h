#pragma once
// The pieces of Go's encoding/json decoding: type-error texts, scalar readers and key lookup.
// Records are read with base/record.h, which matches keys as Go does; the field readers
// below match keys exactly and remain only for code not yet moved to it.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::jsondecode {

using Json = nlohmann::ordered_json;

// The word encoding/json names a JSON value by in a type error: "string", "bool", "array",
// "object" or "number".
const char* kindOf(const Json& v);

// "the JSON should be <what goType holds>, not <value>" ("an object, not a list")
Error valueError(std::string_view value, std::string_view goType);
// "field "<field>" should be <what goType holds>, not <value>" ("a whole number, not a string");
// `record` (the Go name of the record) is not shown.
Error fieldError(std::string_view value, std::string_view record, std::string_view field,
                 std::string_view goType);

// Scalars of a non-null value: the value, or what a type error calls the JSON value
// ("string", "number 1.5", ...).
std::expected<std::string, std::string> asString(const Json& v);
std::expected<int64_t, std::string> asInt64(const Json& v); // integers that fit only
std::expected<double, std::string> asFloat64(const Json& v);
std::expected<bool, std::string> asBool(const Json& v);

// The member `key` of an object, matched exactly; nullptr when it is absent or null.
const Json* member(const Json& obj, std::string_view key);

// Field readers for an object (keys matched exactly). An absent or null member leaves `out`
// as it is; a value of another type fails with fieldError(..., record, key, <Go type>).
Result<void> readString(const Json& obj, std::string_view record, std::string_view key,
                        std::string& out);
Result<void> readBool(const Json& obj, std::string_view record, std::string_view key, bool& out);
Result<void> readInt(const Json& obj, std::string_view record, std::string_view key,
                     std::optional<int64_t>& out); // Go type int64
// A []string field: `out` becomes the list (a null item gives ""); the error for a non-list
// names []string, for a non-string item string.
Result<void> readStringList(const Json& obj, std::string_view record, std::string_view key,
                            std::optional<std::vector<std::string>>& out);
// The member `key` when it is an array; nullptr when absent or null; another value fails with
// fieldError(..., record, key, goType).
Result<const Json*> readArray(const Json& obj, std::string_view record, std::string_view key,
                              std::string_view goType);

} // namespace base::jsondecode
