/*
 * Classifies one incoming JSON-RPC frame into a Message and writes the answer frames. parse
 * refuses over-deep nesting with a linear scan before any tree is built. It then parses the frame
 * and checks, in turn, the object shape, the "2.0" version, the method and the id. Each failure
 * yields a Kind::Invalid Message carrying its error code. The writers marshal through
 * base::gojson: errorFrame(Message) turns an invalid Message into its answer, and resultFrameHead
 * lets a caller append a result that is already marshalled.
 */
#include "mcp/jsonrpc.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/json_scan.h"

namespace mcp::jsonrpc {

using nlohmann::ordered_json;

namespace {

// Builds a Kind::Invalid message. The id defaults to JSON null, which is what the answer carries
// when no usable id was read.
Message invalid(int code, std::string text, const ordered_json& id = nullptr) {
  Message m;
  m.kind = Kind::Invalid;
  m.errorCode = code;
  m.errorMessage = std::move(text);
  m.id = id;
  return m;
}

// Only strings and numbers count as ids; null, booleans, arrays and objects do not.
bool validId(const ordered_json& id) {
  return id.is_string() || id.is_number();
}

// True when arrays and objects nest at most `limit` deep. Linear, and brackets inside strings
// do not count; whether the text is valid JSON is left to the parser.
bool withinDepth(std::string_view text, int limit) {
  int depth = 0;
  return base::eachOutsideJsonStrings(text, [&](size_t i) {
    // Returning false on the opening bracket that passes the limit makes the check fail. With a
    // limit of 128, the 129th nested level fails.
    if (text[i] == '[' || text[i] == '{')
      return ++depth <= limit;
    if (text[i] == ']' || text[i] == '}')
      --depth;
    return true;
  });
}

} // namespace

Message parse(std::string_view frame) {
  if (!withinDepth(frame, kMaxDepth))
    return invalid(kParseError,
                   "Parse error: nested deeper than " + std::to_string(kMaxDepth) + " levels");
  auto parsed = base::gojson::parse(frame);
  if (!parsed)
    return invalid(kParseError, "Parse error");
  ordered_json doc = std::move(*parsed);
  if (!doc.is_object())
    return invalid(kInvalidRequest, "Invalid Request");

  const auto idIt = doc.find("id");
  const bool hasId = idIt != doc.end();
  // This is the id echoed in error answers. An id of any other type is replaced by null, so
  // {"id":true,...} is answered with "id":null.
  const ordered_json id = hasId && validId(*idIt) ? *idIt : ordered_json(nullptr);

  const auto version = doc.find("jsonrpc");
  if (version == doc.end() || *version != "2.0")
    return invalid(kInvalidRequest, "Invalid Request", id);

  const auto method = doc.find("method");
  if (method == doc.end()) {
    // A response to something we asked; the server asks nothing, so it is only acknowledged.
    if (hasId && (doc.contains("result") || doc.contains("error"))) {
      Message m;
      m.kind = Kind::Response;
      m.id = id;
      return m;
    }
    return invalid(kInvalidRequest, "Invalid Request", id);
  }
  if (!method->is_string())
    return invalid(kInvalidRequest, "Invalid Request", id);
  // A message whose id is present but is not a string or number, such as "id":null, is refused
  // rather than treated as a notification.
  if (hasId && !validId(*idIt))
    return invalid(kInvalidRequest, "Invalid Request");

  Message m;
  m.kind = hasId ? Kind::Request : Kind::Notification;
  m.method = method->get<std::string>();
  if (hasId)
    m.id = *idIt;
  if (const auto p = doc.find("params"); p != doc.end()) {
    if (p->is_object() || p->is_array()) {
      m.params = std::move(*p);
    } else if (!p->is_null() && hasId) {
      return invalid(kInvalidRequest, "Invalid Request", id);
    }
    // A notification is never answered, so bad params there are simply dropped.
  }
  return m;
}

std::string resultFrame(const ordered_json& id, const ordered_json& result) {
  ordered_json out = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
  return base::gojson::marshal(out);
}

std::string resultFrameHead(const ordered_json& id) {
  return R"({"jsonrpc":"2.0","id":)" + base::gojson::marshal(id) + R"(,"result":)";
}

std::string errorFrame(const ordered_json& id, int code, std::string_view message) {
  ordered_json out = {{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", {{"code", code}, {"message", std::string(message)}}}};
  return base::gojson::marshal(out);
}

std::string errorFrame(int code, std::string_view message) {
  return errorFrame(nullptr, code, message);
}

std::string errorFrame(const Message& m) {
  return errorFrame(*m.id, m.errorCode, m.errorMessage);
}

} // namespace mcp::jsonrpc
