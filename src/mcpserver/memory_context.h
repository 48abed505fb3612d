#pragma once
// The structure the MCP server adds to a memory's context object: ticket identifiers, a coarse
// domain, the touched files and likely code symbols found in its title and content.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/records.h"

namespace mcpserver {

// The caller's object (may be null) with tickets, domain, files_touched and symbols when found,
// and structured_by "quorvel_mcp" always.
quorvel::JSONObject buildStructuredMemoryContext(const nlohmann::ordered_json* callerContext,
                                                 std::string_view title, std::string_view content,
                                                 const std::optional<std::string>& sourcePath,
                                                 const quorvel::List<quorvel::File>& files);

std::vector<std::string> extractTicketIDs(std::string_view text);
// "bulk provisioning", "billing", "auth", "retrieval" or empty.
std::string inferMemoryDomain(std::string_view text);
// At most 8 words that look like code symbols (a capital first and a capital later).
std::vector<std::string> extractLikelySymbols(std::string_view text);
// Trimmed, non-empty, each once ignoring case, in first order and first spelling.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& values);
// uniqueStrings sorted in byte order.
std::vector<std::string> sortedStringSet(const std::vector<std::string>& values);

} // namespace mcpserver
