#pragma once
// The session's token totals: what each tool answer cost and saved, and their store on the
// service.
#include <cstdint>
#include <string_view>

#include "base/context.h"

namespace quorvel {
class Client;
}

namespace mcpserver {

// Adds one tool answer (sizes in bytes) to the session's tool totals.
void recordSessionToolMetrics(std::string_view toolName, int64_t uncutBytes, int64_t sentBytes,
                              int64_t structuralBytes, int64_t evidenceBytes);
// Stores the tool totals not yet stored on the service; silent on every failure.
void persistDirectMCPToolMetrics(const base::Context& ctx, quorvel::Client* client,
                                 std::string_view projectID, std::string_view namespaceID);

} // namespace mcpserver
