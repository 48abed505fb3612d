#pragma once
// Internals shared by the server and its transports.
#include <map>
#include <memory>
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
  // The tools/list result as written, made on first use after a change of the tools.
  mutable std::shared_ptr<const std::string> toolsList;

  // The tools/list result, marshalled once per change of the registry: it is asked for often
  // and every agent asks for the same.
  std::shared_ptr<const std::string> listTools() const;

  void log(const std::string& line) const;
  std::optional<std::string> handle(const std::shared_ptr<Session>& session,
                                    const jsonrpc::Message& msg);
};

} // namespace mcp
