#pragma once
// The one exit of every tool answer: the text is cut to the tool's byte budget, measured in
// the metrics registry, added to the session's token totals, and the session's unsaved tool
// totals are stored on the service.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace quorvel {
class Client;
struct ContextResult;
} // namespace quorvel

namespace mcpserver {

inline constexpr std::string_view kNoOutputReturned = "No output returned.";
inline constexpr int64_t kFallbackJSONBytes = 12288;

// Budget in bytes by tool name (trimmed, case-sensitive); 24576 for any name not listed.
int64_t mcpOutputBudgetBytes(std::string_view toolName);

struct truncatedText {
  std::string text;
  bool truncated = false;
};
// The trimmed text cut to at most `limit` bytes on a character boundary, with the notice
// "\n\n[truncated <label>: showing first bytes only]" when it fits; a limit of 0 or less
// leaves the text whole.
truncatedText truncateTextForMCP(std::string_view text, int64_t limit, std::string_view label);

// Budget, cut, session token totals and output metrics of one answer; the text to send.
std::string finalizeMCPToolOutput(std::string_view toolName, std::string_view category,
                                  std::string_view output, int64_t structuralBytes,
                                  int64_t evidenceBytes);
// finalizeMCPToolOutput, then the store of the session's unsaved tool totals (none without a
// client). Project and namespace may be empty: the session status's are taken then.
std::string finalizeAndPersistMCPToolOutput(const base::Context& ctx, quorvel::Client* client,
                                            std::string_view toolName, std::string_view category,
                                            std::string_view output, int64_t structuralBytes,
                                            int64_t evidenceBytes, std::string_view projectID,
                                            std::string_view namespaceID);

// Structural and evidence byte sums of a context answer; (0, 0) for none.
std::pair<int64_t, int64_t> estimateContextResultBytes(const quorvel::ContextResult* result);

// The value as JSON indented by two spaces, cut to 12288 bytes ("tool response json").
std::string marshalFallbackForMCP(const nlohmann::ordered_json& value);

} // namespace mcpserver
