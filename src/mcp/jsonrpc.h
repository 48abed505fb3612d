#pragma once
// JSON-RPC 2.0 framing: classifying one incoming message and writing answers.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "mcp/server.h"

namespace mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

enum class Kind { Request, Notification, Response, Invalid };

struct Message {
  Kind kind = Kind::Invalid;
  JsonValue id; // requests (and invalid ones whose id could be read)
  std::string method;
  JsonValue params; // null when absent
  // For Kind::Invalid: the error to answer with.
  int errorCode = 0;
  std::string errorMessage;
};

// Arrays and objects nested deeper than this are refused before any tree is built.
inline constexpr int kMaxDepth = 128;

// Parses one frame. Batches (arrays) are not supported and count as invalid requests; a frame
// nested deeper than kMaxDepth is a parse error.
Message parse(std::string_view frame);

std::string resultFrame(const nlohmann::ordered_json& id, const nlohmann::ordered_json& result);
// What comes before a result that is already marshalled JSON: the result and "}" follow.
std::string resultFrameHead(const nlohmann::ordered_json& id);
std::string errorFrame(const nlohmann::ordered_json& id, int code, std::string_view message);
// An error answer with a null id (to a message whose id could not be read).
std::string errorFrame(int code, std::string_view message);
// The answer to an invalid message.
std::string errorFrame(const Message& invalid);

} // namespace mcp::jsonrpc
