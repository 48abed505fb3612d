#pragma once
// The fixed catalogue of the 31 quorvel_* tools the MCP server offers, and their registration.
#include <chrono>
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

// The longest a tool call waits for the service. Agents commonly give up on a tool request of
// their own after 60 seconds with a bare time-out; this ends first, with a message that says
// what happened, and still leaves a slow service (a cold on-premises model) time to answer.
inline constexpr std::chrono::seconds kToolCallDeadline{50};

// `handler` with a deadline on its request's context: a call that reaches it without an
// answer ends as an error naming the wait, "No answer from the service within 50s; the tool
// call was given up".
mcp::ToolHandler withToolDeadline(mcp::ToolHandler handler,
                                  std::chrono::milliseconds deadline = kToolCallDeadline);

// Registers the 31 tools on `server`, bound to the shared service client, each with the
// deadline of withToolDeadline.
void registerTools(mcp::Server& server, const std::shared_ptr<quorvel::Client>& client,
                   toolRegistrationMode mode);

} // namespace mcpserver
