#pragma once
// Streamable HTTP transport: one endpoint path; POST carries one JSON-RPC message and gets
// its answer as application/json (or as one server-sent event when the client accepts only
// text/event-stream). `initialize` opens a session whose id comes back in Mcp-Session-Id;
// later requests must name it (missing: 400, unknown, expired or evicted: 404, which tells a
// client to initialize again). Notifications and responses get 202, GET gets 405 (nothing is
// pushed), DELETE ends the session. A foreign Origin gets 403, and on a loopback listen address
// so does a Host that is not loopback. The endpoint "/" serves every path; any other endpoint
// only its exact path (else 404). Path, middleware, Host, Origin and method are all decided on
// the request's head, before its body is read.
//
//   mcp::HttpServer http(server, {.path = "/mcp", .middleware = checkToken});
//   auto bound = http.listen("127.0.0.1:0");   // bound->port is the real port
//   http.serve();                               // until http.stop() from another thread
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "mcp/server.h"

namespace mcp {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What the middleware sees of a request (the body is not needed to decide).
struct HttpRequest {
  std::string method{};
  std::string path{};
  std::string remoteAddr{}; // "ip:port", "[ip]:port" for IPv6
  HttpHeaders headers{};
  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers{};
  std::string contentType = "text/plain; charset=utf-8";
  std::string body{};
};

// Runs for every request to the endpoint before the protocol does; an answer ends the
// request there, nothing lets it through.
using HttpMiddleware = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct HttpOptions {
  std::string path = "/mcp";
  HttpMiddleware middleware{};
  std::size_t threads = 32; // requests handled at once (each tool call holds one)
  std::size_t maxBodyBytes = 4u << 20;
  std::size_t maxConnections = 256;
  // Live sessions; a new one pushes out the longest unused session that has no call running.
  std::size_t maxSessions = 1000;
  // A session unused this long is forgotten.
  std::chrono::seconds sessionIdleTimeout{3600};
  std::shared_ptr<base::Clock> clock{}; // the system clock when empty
  // SIGINT and SIGTERM end serve() like stop() does (and SIGPIPE is ignored) while serving.
  bool handleSignals = false;
  // After a stop, how long requests in flight may still finish and be answered.
  std::chrono::milliseconds drainTimeout{10000};
};

struct ListenAddress {
  // As given; "0.0.0.0" for an empty host (every interface), which listen() binds as "::"
  // (IPv6 and IPv4) where the system has IPv6.
  std::string host{};
  int port = 0; // the bound port (the real one for port 0)
  bool loopback = false;
  std::string hostPort() const; // "127.0.0.1:8080", "[::1]:8080"
};

// Splits "host:port", ":port" or "[v6]:port"; the port must be 0 to 65535.
base::Result<ListenAddress> parseListenAddress(std::string_view addr);

class HttpServer {
public:
  HttpServer(Server& server, HttpOptions options = {});
  ~HttpServer(); // stops; the thread inside serve() must have returned before
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address; returns what was bound.
  base::Result<ListenAddress> listen(std::string_view addr);
  // Serves until stop() (or a signal, see HttpOptions); requests in flight finish first, for
  // at most drainTimeout. An error only when the listener fails.
  base::Result<void> serve();
  // Ends serve() (from any thread, also before serve() started); the sessions close once the
  // requests in flight have been answered.
  void stop();

  std::size_t sessionCount() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace mcp
