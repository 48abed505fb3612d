#pragma once
// A small HTTP/1.1 server: what a local protocol endpoint needs and nothing more (no TLS, no
// compression, no routing). Each connection is served by one of a fixed number of worker
// threads; keep-alive connections stay with their worker until they close or sit idle for
// `idleTimeout`. Request bodies come with Content-Length or chunked; answers always carry a
// Content-Length.
//
//   platform::HttpServer http([](const platform::ServerRequest& req,
//                                platform::ServerResponse& res) { res.body = "hi"; });
//   auto port = http.listen("127.0.0.1", 0); // *port is the bound port
//   http.serve();                             // until http.stop() from another thread
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

struct ServerRequest {
  std::string method{};
  std::string target{};  // as sent: "/mcp?x=1"
  std::string path{};    // target without the query, percent-decoded
  std::string version{}; // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers{}; // in order received
  std::string body{};                                         // decoded when it came chunked
  std::string remoteIp{}; // "127.0.0.1", "::1" (IPv4-mapped IPv6 shown as IPv4)
  int remotePort = 0;

  // The first value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{}; // Content-Length is added
  std::string body{};

  // Replaces every header of that name (case-insensitive) with this one.
  void setHeader(std::string_view name, std::string value);
};

// Runs on a worker thread; an exception it throws becomes a 500.
using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct HttpServerOptions {
  std::size_t threads = 8; // connections served at once
  std::size_t maxBodyBytes = 64u << 20;
  std::size_t maxHeaderBytes = 64u << 10; // request line and headers together
  std::size_t maxHeaderCount = 100;
  // A keep-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idleTimeout{5000};
  // A request that stops arriving, or an answer the client stops reading, ends the connection.
  std::chrono::milliseconds ioTimeout{5000};
};

class HttpServer {
public:
  explicit HttpServer(ServerHandler handler, HttpServerOptions options = {});
  // Stops and waits for a running serve() to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the first address `host` resolves to that can be bound ("::" also
  // takes IPv4 where the system allows it). Port 0 picks a free port; returns the bound port.
  // Failure: "listen tcp <host:port>: bind: Address already in use", the cause holding the
  // part after the address.
  base::Result<int> listen(std::string_view host, int port);
  // Accepts and serves until stop(); returns once every connection has ended (requests being
  // handled finish first). An error only when the listener fails or nothing was bound.
  base::Result<void> serve();
  // From any thread, also before serve() started: closes the listener, ends idle connections
  // and makes serve() return. Does not wait.
  void stop();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace platform
