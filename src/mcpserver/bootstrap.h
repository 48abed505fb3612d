#pragma once
// The session bootstrap that runs once before the MCP server accepts its first client.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcpserver/status.h"

namespace quorvel {
class Client;
}

namespace mcpserver {

// The repository watcher as the bootstrap sees it.
class watchStarter {
public:
  virtual ~watchStarter() = default;
  virtual void SetProject(std::string_view projectID, std::string_view namespaceID) = 0;
  virtual void SetRepository(std::string_view repositoryID) = 0;
  virtual base::Result<void> Start(std::string_view rootDir) = 0;
};

// The warning the bootstrap records while its prefetch steps are still to come.
inline constexpr std::string_view kBootstrapNotAvailableWarning =
    "session bootstrap not available yet";

// Builds the session status (times, agent and model identity, warnings and mode), records its
// metrics and writes the one-line summary to `summary` when given. Never fails. The status is
// returned, not stored.
bootstrapStatus bootstrapSession(const base::Context& ctx,
                                 const std::shared_ptr<quorvel::Client>& client,
                                 watchStarter* watcher, std::ostream* summary);

// "quorvel-mcp bootstrap: mode=... warnings=N\n"
std::string bootstrapSummaryLine(const bootstrapStatus& s);

} // namespace mcpserver
