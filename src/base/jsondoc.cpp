/*
 * Parses configuration text through gojson into a document whose top level is an object, and
 * writes it back in one layout. parseObject adds tolerance for blank text ahead of
 * parseObjectStrict. write sorts a copy, so the caller's member order is untouched. objectMember
 * gives nested objects only, on a mutable or a const document.
 */
#include "base/jsondoc.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsondecode.h"
#include "base/text.h"

namespace base::jsondoc {

Result<Json> parseObjectStrict(std::string_view text) {
  TRY_ASSIGN(Json doc, gojson::parse(text));
  // A literal null counts as an empty object, not a type error.
  if (doc.is_null())
    return Json::object();
  if (!doc.is_object()) {
    const std::string kind = jsondecode::kindOf(doc);
    return fail(jsondecode::valueError(kind, "map[string]interface {}"));
  }
  return doc;
}

Result<Json> parseObject(std::string_view text) {
  if (trimSpace(text).empty())
    return Json::object();
  return parseObjectStrict(text);
}

std::string write(const Json& doc, bool finalNewline) {
  // Sorting a copy keeps the caller's document in its own member order.
  Json sorted = doc;
  gojson::sortKeys(sorted);
  std::string out = gojson::marshalIndent(sorted);
  if (finalNewline)
    out += '\n';
  return out;
}

Json* objectMember(Json& obj, std::string_view key) {
  if (!obj.is_object())
    return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

const Json* objectMember(const Json& obj, std::string_view key) {
  if (!obj.is_object())
    return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

} // namespace base::jsondoc
