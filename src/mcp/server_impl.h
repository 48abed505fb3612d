#pragma once
// Internals shared by the server and its transports.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "mcp/jsonrpc.h"
#include "mcp/server.h"

namespace mcp {

struct Server::Impl {
  std::string name;
  std::string version;
  ServerOptions options;

  mutable std::shared_mutex mu;
  std::map<std::string, std::pair<Tool, ToolHandler>, std::less<>> tools;
  InitializedHook hook;

  void log(const std::string& line) const;
  std::optional<std::string> handle(const std::shared_ptr<Session>& session,
                                    const jsonrpc::Message& msg);
};

} // namespace mcp
