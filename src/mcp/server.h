#pragma once
// The MCP protocol layer: JSON-RPC 2.0 messages, a tool registry and the two transports
// (newline-delimited JSON over a pair of file descriptors, and streamable HTTP in http.h).
// It knows nothing of the tools it serves.
//
//   mcp::Server server("name", "1.2.3");
//   server.addTool({"echo", "Echoes its text.", schema /* ordered_json */}, echoHandler);
//   server.setInitializedHook([](const mcp::InitializeInfo& info, mcp::Session& s) { ... });
//   server.serveStdio();                        // until end of input or SIGINT/SIGTERM
//
// A handler takes a ToolRequest (tool name, the raw `arguments` value, the calling Session
// and a Context that ends when the session or the serving ends) and returns a ToolResult:
// a text, or a text flagged as an error. Handlers may run concurrently (a bounded pool on
// standard input and output, one HTTP worker per request), so whatever they share needs its
// own lock. A handler should not throw; an exception becomes a JSON-RPC internal error.
//
// The initialize hook runs once per accepted `initialize`, before its answer is sent, so
// every later call of that client sees what it did. It gets the client's information, the
// raw params and the Session, whose value slots carry state from the hook to the calls.
//
// Unknown tools are answered with an error result ("Tool <name> not found"), as the
// reference TypeScript server does; tools/list is sorted by name; the tools capability
// announces listChanged.
#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mcp {

// Protocol versions this server speaks, newest first. An `initialize` naming one of them is
// answered with it; any other version is answered with the newest.
const std::vector<std::string>& supportedProtocolVersions();
std::string_view latestProtocolVersion();

// An immutable JSON value shared by reference, so headers need only json_fwd. Converts
// implicitly from nlohmann::ordered_json; an empty JsonValue reads as null.
class JsonValue {
public:
  JsonValue() = default;
  JsonValue(const nlohmann::ordered_json& v); // NOLINT(google-explicit-constructor)
  JsonValue(nlohmann::ordered_json&& v);      // NOLINT(google-explicit-constructor)
  const nlohmann::ordered_json& get() const;
  const nlohmann::ordered_json& operator*() const { return get(); }
  const nlohmann::ordered_json* operator->() const { return &get(); }
  bool isNull() const;

private:
  std::shared_ptr<const nlohmann::ordered_json> v_;
};

// A tool as tools/list shows it. `inputSchema` is a JSON Schema object; `annotations` is
// listed only when not null.
struct Tool {
  std::string name{};
  std::string description{};
  JsonValue inputSchema{};
  JsonValue annotations{};
};

// The `clientInfo` of an initialize request; absent members are empty.
struct ClientInfo {
  std::string name{};
  std::string version{};
  std::string title{};
  std::string description{};
  std::string websiteUrl{};
};

struct InitializeInfo {
  ClientInfo client{};
  std::string requestedVersion{}; // the client's protocolVersion
  std::string protocolVersion{};  // the version the server answered with
  JsonValue params{}; // the whole params object as sent; the hook's only, not kept by Session
};

// One client: the stdio stream, or one HTTP session (Mcp-Session-Id). Thread-safe.
class Session {
public:
  Session(std::string id, std::string transport,
          base::Context parent = base::Context::background());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  const std::string& transport() const { return transport_; } // "stdio" or "http"
  // Ends when the session is closed (HTTP DELETE) or the serving ends.
  const base::Context& context() const { return ctx_; }

  // Set when the server accepts an initialize (without its params); empty before.
  bool initialized() const;
  ClientInfo clientInfo() const;
  std::optional<InitializeInfo> initializeInfo() const;
  void setInitializeInfo(InitializeInfo info);

  // Free slots for the layer above (e.g. the hook stores what later calls read).
  void setValue(const std::string& key, std::any value);
  std::any value(const std::string& key) const;

  void close() const { ctx_.cancel(); }

private:
  const std::string id_;
  const std::string transport_;
  const base::Context ctx_;
  mutable std::mutex mu_;
  std::optional<InitializeInfo> init_;
  std::map<std::string, std::any, std::less<>> values_;
};

struct ToolRequest {
  std::string name{};
  JsonValue arguments{}; // params.arguments exactly as sent (null when absent)
  std::shared_ptr<Session> session{};
  base::Context ctx = base::Context::background();
  // When the call arrived (a call may wait for a free worker): a deadline counts from here.
  std::optional<base::Context::Clock::time_point> arrived{};
};

struct ToolResult {
  std::string text{};
  bool isError = false;

  static ToolResult ok(std::string text) { return {std::move(text), false}; }
  static ToolResult error(std::string text) { return {std::move(text), true}; }
};

class HttpServer;

using ToolHandler = std::function<ToolResult(const ToolRequest&)>;
using InitializedHook = std::function<void(const InitializeInfo&, Session&)>;

struct ServerOptions {
  // Tool calls running at once on standard input and output; more wait in a queue.
  std::size_t toolWorkers = 16;
  // Where transport problems are reported (one whole line each); default: standard error.
  std::function<void(const std::string&)> log{};
};

struct StdioOptions {
  int inFd = 0;
  int outFd = 1;
  // Install SIGINT/SIGTERM handlers that end the serving, and ignore SIGPIPE, while serving.
  bool handleSignals = true;
  // How long in-flight calls may still finish (and answer) once the input has ended.
  std::chrono::milliseconds drainTimeout{3000};
  // A longer line is answered with an error, not read, and the serving goes on.
  std::size_t maxLineBytes = 4u << 20;
};

class Server {
public:
  Server(std::string name, std::string version, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& name() const;
  const std::string& version() const;

  // Registers (or replaces) a tool.
  void addTool(Tool tool, ToolHandler handler);
  // The registered tools sorted by name.
  std::vector<Tool> tools() const;
  void setInitializedHook(InitializedHook hook);

  // Handles one JSON-RPC frame of `session` synchronously; returns the answer frame, or
  // nothing for notifications and responses. Transports and tests build on this.
  std::optional<std::string> handle(const std::shared_ptr<Session>& session,
                                    std::string_view frame);

  // Serves newline-delimited JSON-RPC on options.inFd/outFd until end of input or a signal.
  // Standard output carries frames only, each written whole.
  base::Result<void> serveStdio(const StdioOptions& options = {});

  struct Impl;

private:
  friend class HttpServer;
  std::shared_ptr<Impl> impl_;
};

} // namespace mcp
