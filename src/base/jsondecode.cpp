/*
 * Turns nlohmann JSON values into program values and reports type mismatches in the wording of
 * Go's encoding/json. The as* converters answer either the value or a short word for what the JSON
 * held ("string", "number 1.5"). valueError and fieldError turn that word and a Go type name into
 * a sentence, through expectedKind and foundKind. member is the lookup shared by every read*
 * function: it treats an absent key and a null value alike, so in both cases the output is left as
 * it was. readStringList checks the container through readArray before converting items.
 */
#include "base/jsondecode.h"

#include <climits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base::jsondecode {

// Every type not named here, null included, reports as "number"; the readers in this document keep
// null from reaching the as* converters.
const char* kindOf(const Json& v) {
  switch (v.type()) {
  case Json::value_t::string:
    return "string";
  case Json::value_t::boolean:
    return "bool";
  case Json::value_t::array:
    return "array";
  case Json::value_t::object:
    return "object";
  default:
    return "number";
  }
}

namespace {

// What a value of a Go type is, in words a reader of the message knows: "a number", "a list".
std::string expectedKind(std::string_view goType) {
  // Pointer stars are stripped, so "*int64" reads as "int64" and gives "a whole number".
  while (goType.starts_with('*'))
    goType.remove_prefix(1);
  if (goType == "string")
    return "a string";
  if (goType == "bool")
    return "true or false";
  // Prefix matching covers sized variants: "uint16" and "int64" both give "a whole number".
  if (goType.starts_with("int") || goType.starts_with("uint"))
    return "a whole number";
  if (goType.starts_with("float"))
    return "a number";
  // Any slice gives "a list", whatever its element type.
  if (goType.starts_with("[]"))
    return "a list";
  if (goType == "interface {}")
    return "a value";
  return "an object"; // a map or a record
}

// What came instead: "a string", "a list", or the number itself when it was not whole.
std::string foundKind(std::string_view value) {
  if (value == "string")
    return "a string";
  if (value == "bool")
    return "true or false";
  if (value == "array")
    return "a list";
  if (value == "object")
    return "an object";
  // The 7 is the length of "number ": "number 1.5", as built by asInt64, gives "1.5", so the
  // message quotes the rejected number itself.
  if (value.starts_with("number "))
    return std::string(value.substr(7));
  // A bare "number" from kindOf falls here.
  return "a number";
}

} // namespace

// The record's Go name is the program's own business: the message names the field as the JSON
// spells it and says what it should have been.
Error valueError(std::string_view value, std::string_view goType) {
  // Example: value "array" with goType "map[string]interface {}" gives "the JSON should be an
  // object, not a list".
  return Error(
      fmt::format("the JSON should be {}, not {}", expectedKind(goType), foundKind(value)));
}

Error fieldError(std::string_view value, std::string_view, std::string_view field,
                 std::string_view goType) {
  // Leading dots are dropped so the message shows a plain path: ".opts.name" becomes "opts.name".
  std::string_view path = field;
  while (path.starts_with('.'))
    path.remove_prefix(1);
  // Example: value "string", field "retries", goType "int64" gives: field "retries" should be a
  // whole number, not a string.
  return Error(fmt::format("field \"{}\" should be {}, not {}", path, expectedKind(goType),
                           foundKind(value)));
}

std::expected<std::string, std::string> asString(const Json& v) {
  if (!v.is_string())
    return std::unexpected(kindOf(v));
  return v.get<std::string>();
}

std::expected<int64_t, std::string> asInt64(const Json& v) {
  // Unsigned is checked first because nlohmann stores non-negative integers as unsigned;
  // 9223372036854775808 fails as "number 9223372036854775808" instead of wrapping negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return std::unexpected("number " + std::to_string(u));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer())
    return v.get<int64_t>();
  // A float fails even when it holds a whole value, and its text goes into the error.
  if (v.is_number_float())
    return std::unexpected("number " + formatFloat(v.get<double>()));
  return std::unexpected(kindOf(v));
}

std::expected<double, std::string> asFloat64(const Json& v) {
  // Integers are accepted and converted to double; above 2^53 that conversion can round.
  if (!v.is_number())
    return std::unexpected(kindOf(v));
  return v.get<double>();
}

std::expected<bool, std::string> asBool(const Json& v) {
  if (!v.is_boolean())
    return std::unexpected(kindOf(v));
  return v.get<bool>();
}

const Json* member(const Json& obj, std::string_view key) {
  // A non-object gives nullptr, so callers may pass any value without checking it first.
  if (!obj.is_object())
    return nullptr;
  const auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null())
    return nullptr;
  return &*it;
}

namespace {

// Reads one scalar member through `as`, naming it `goType` when it has another type.
template <class T, class As>
Result<void> readScalar(const Json& obj, std::string_view record, std::string_view key,
                        std::string_view goType, As as, T& out) {
  const Json* v = member(obj, key);
  // An absent or null member succeeds without touching `out`.
  if (!v)
    return {};
  auto got = as(*v);
  if (!got)
    return fail(fieldError(got.error(), record, key, goType));
  // `out` is assigned only after a successful conversion; a failure leaves its earlier value.
  out = std::move(*got);
  return {};
}

} // namespace

Result<void> readString(const Json& obj, std::string_view record, std::string_view key,
                        std::string& out) {
  return readScalar(obj, record, key, "string", asString, out);
}

Result<void> readBool(const Json& obj, std::string_view record, std::string_view key, bool& out) {
  return readScalar(obj, record, key, "bool", asBool, out);
}

Result<void> readInt(const Json& obj, std::string_view record, std::string_view key,
                     std::optional<int64_t>& out) {
  // The optional lets the caller tell a present value from an absent one; passing "int64" makes
  // the message say "a whole number".
  return readScalar(obj, record, key, "int64", asInt64, out);
}

Result<void> readStringList(const Json& obj, std::string_view record, std::string_view key,
                            std::optional<std::vector<std::string>>& out) {
  TRY_ASSIGN(const Json* list, readArray(obj, record, key, "[]string"));
  // nullptr here means the member was absent or null; a non-list has already failed, naming
  // []string.
  if (!list)
    return {};
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const auto& item : *list) {
    // A null item becomes an empty string instead of failing.
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    auto s = asString(item);
    if (!s)
      return fail(fieldError(s.error(), record, key, "string"));
    items.push_back(std::move(*s));
  }
  // `out` is replaced only after every item converted, so a failure midway leaves it unchanged.
  out = std::move(items);
  return {};
}

Result<const Json*> readArray(const Json& obj, std::string_view record, std::string_view key,
                              std::string_view goType) {
  const Json* v = member(obj, key);
  if (v && !v->is_array())
    return fail(fieldError(kindOf(*v), record, key, goType));
  // v may be nullptr here, which callers read as absent.
  return v;
}

} // namespace base::jsondecode
