#pragma once
// Start-up of the MCP server: checks the API address and key, builds the one service client
// of the process, runs the session bootstrap, registers the tools and serves them over
// standard input and output or over streamable HTTP behind a bearer token. Also the hook that
// names the agent and the model once a client has initialized.
//
//   mcpserver::Run(buildVersion(), effectiveAPIURL());                       // stdio
//   mcpserver::RunHTTP("dev", apiURL, ":8080", "/mcp", token);                 // HTTP
//
// Neither returns while serving; the result is the command's result.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/http.h"
#include "mcp/server.h"

namespace quorvel {
class Client;
}

namespace mcpserver {

base::Result<void> Run(std::string_view version, std::string_view apiURL);
base::Result<void> RunHTTP(std::string_view version, std::string_view apiURL, std::string_view addr,
                           std::string_view path, std::string_view token);
// The start-up steps in order; `transport` "http" (any case, blanks around) serves HTTP,
// anything else standard input and output.
base::Result<void> run(std::string_view version, std::string_view apiURL,
                       std::string_view transport, std::string_view addr, std::string_view path,
                       std::string_view token);

// The API address trimmed; "mcp api url is empty" when blank.
base::Result<std::string> requireAPIURL(std::string_view apiURL);
std::shared_ptr<quorvel::Client> newMCPClient(std::string_view apiURL, std::string_view apiKey);
// The MCP server named "quorvel" with `version`, the identity hook bound to `client` and the
// tools registered.
std::unique_ptr<mcp::Server> newMCPServer(std::string_view version,
                                          const std::shared_ptr<quorvel::Client>& client);

// ---- HTTP transport

// The trimmed bearer token the HTTP transport needs, or the refusal that names the settings.
base::Result<std::string> requireBearerToken(std::string_view token);

// Serves `server` on addr/path behind the token; returns only with an error.
base::Result<void> serveHTTP(mcp::Server& server, std::string_view addr, std::string_view path,
                             std::string_view token);

struct httpServeOptions {
  // Called once the address is bound, before serving starts (tests read the port and keep
  // the handle to stop the server).
  std::function<void(const mcp::ListenAddress&, mcp::HttpServer&)> onListening{};
  // Called when serving has ended, while the handle given to onListening is still alive: a
  // holder of that handle drops it here, so a stop from another thread never meets a
  // destroyed server.
  std::function<void()> onStopped{};
  // Where the transport's lines go; standard error when empty.
  std::function<void(const std::string&)> log{};
};
base::Result<void> serveHTTP(mcp::Server& server, std::string_view addr, std::string_view path,
                             std::string_view token, const httpServeOptions& options);

// The HTTP transport bound to its address and not serving yet, so a busy or invalid address
// fails before the session asks the service anything or writes a file. Connections that come
// before serve() wait in the listener's queue.
class httpListener;
// Checks the token and binds the address; the listening line waits for serve().
base::Result<std::unique_ptr<httpListener>> listenHTTP(mcp::Server& server, std::string_view addr,
                                                       std::string_view path,
                                                       std::string_view token,
                                                       const httpServeOptions& options = {});
class httpListener {
public:
  // Prints the listening line, then serves as serveHTTP does.
  base::Result<void> serve();

private:
  httpListener() = default;
  friend base::Result<std::unique_ptr<httpListener>> listenHTTP(mcp::Server&, std::string_view,
                                                                std::string_view, std::string_view,
                                                                const httpServeOptions&);
  std::unique_ptr<mcp::HttpServer> http_;
  mcp::ListenAddress bound_;
  std::string line_;
  httpServeOptions options_;
};

// The endpoint path: "" -> "/mcp", " mcp/ " and "//mcp//" -> "/mcp", "a/b" -> "/a/b", "/" -> "/".
std::string normalizeHTTPPath(std::string_view path);
// The listen address: trimmed, ":8080" when empty.
std::string httpListenAddress(std::string_view addr);
// "[quorvel-mcp] HTTP transport listening on http://<addr><path> (transport=http)\n", with
// "localhost" in front of an address that starts with ":".
std::string httpListeningLine(std::string_view listenAddr, std::string_view endpointPath);

// Lets a request through only when its Authorization header is "Bearer " and the token
// (both sides trimmed); otherwise 401 with WWW-Authenticate, a failure counter increment and
// one line on `log` (standard error when empty) that never contains the token.
mcp::HttpMiddleware bearerTokenMiddleware(std::string token,
                                          std::function<void(const std::string&)> log = {});

// ---- agent and model identity

struct identity {
  std::string value;
  std::string source;
};

// The after-initialize hook: names the agent from the client's information and the model from
// QUORVEL_MODEL, and tells both to the service client and the bootstrap status.
mcp::InitializedHook newInitializeIdentityHooks(std::shared_ptr<quorvel::Client> client);

// The agent type of name, title and description together, with "initialize:clientInfo" as
// its source; both empty when nothing is left.
identity detectAgentFromClientInfo(const mcp::ClientInfo& info);
// The agent type of the client that made this call, else the session status's agent type.
std::string currentMCPAgentTypeForContext(const mcp::ToolRequest& request);
// A known agent word found in the text, else the trimmed, lowered text itself.
std::string normalizeAgentType(std::string_view text);
// QUORVEL_MODEL trimmed with source "env:QUORVEL_MODEL", else empty with "fallback".
identity detectSessionModelIdentity();

} // namespace mcpserver
