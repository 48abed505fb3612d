#pragma once
// Internals shared by the server and its transports.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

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
  // The tools/list result as written and the frame's closing brace, made on first use after a
  // change of the tools.
  mutable std::shared_ptr<const std::string> toolsList;

  // The tools/list result and "}", marshalled once per change of the registry: it is asked for
  // often and every agent asks for the same.
  std::shared_ptr<const std::string> listTools() const;

  // An answer frame: `head`, then `shared` when there is one, a part that many answers share
  // (the tools/list result) and that a transport can send without copying it.
  struct Frame {
    std::string head;
    std::shared_ptr<const std::string> shared{};
    std::string str() &&;
  };

  // A tools/call in progress, known by its session and request id, so that the client's
  // notifications/cancelled can end it.
  struct Call {
    base::Context ctx;
    // When the call was first recorded: its deadline counts from here, not from when a worker
    // took it.
    base::Context::Clock::time_point arrived = base::Context::Clock::now();
    bool cancelled = false; // guarded by callsMu
  };
  std::mutex callsMu;
  std::map<std::pair<const Session*, std::string>, std::shared_ptr<Call>> calls;
  // Records the call with `id` (once: a transport may record it on arrival, before it runs).
  std::shared_ptr<Call> beginCall(const std::shared_ptr<Session>& session, const JsonValue& id);
  void endCall(const std::shared_ptr<Session>& session, const JsonValue& id);
  // Whether the client cancelled the call.
  bool cancelled(const Call& call);
  // A notifications/cancelled: the call it names, if running or waiting, is cancelled.
  void cancelCall(const std::shared_ptr<Session>& session, const JsonValue& params);

  void log(const std::string& line) const;
  // The answer to a message; nothing for notifications and responses.
  std::optional<Frame> answer(const std::shared_ptr<Session>& session, const jsonrpc::Message& msg);
  std::optional<std::string> handle(const std::shared_ptr<Session>& session,
                                    const jsonrpc::Message& msg);
};

} // namespace mcp
