#pragma once
// The fixed catalogue of the 31 quorvel_* tools the MCP server offers, and their registration.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"

namespace quorvel {
class Client;
}

namespace mcpserver {

// How the handlers behave; the program always registers with toolRegistrationLocal.
using toolRegistrationMode = std::string_view;
inline constexpr toolRegistrationMode toolRegistrationLocal = "local";

// The tool definitions in registration order: name, description, input schema (type "object"
// with "properties" and "required", both always present) and the library's default hints.
std::vector<mcp::Tool> toolCatalogue();

inline constexpr int64_t kDefaultBudget = 24576;

// The answer budget in bytes of the tool `name` (exact name); kDefaultBudget for any other.
int64_t toolOutputBudget(std::string_view name);

// The "  - <tool>: <summary>" lines of the tools `mcp install` lists, in their order.
std::string mcpInstallToolLines();

// Registers the 31 tools on `server`, bound to the shared service client.
void registerTools(mcp::Server& server, const std::shared_ptr<quorvel::Client>& client,
                   toolRegistrationMode mode);

} // namespace mcpserver
