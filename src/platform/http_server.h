#pragma once
// A small HTTP/1.1 server: what a local protocol endpoint needs and nothing more (no TLS, no
// compression, no routing). Sockets are served asynchronously by one or a few I/O threads, so
// a slow or idle client holds no thread; handlers run on a bounded worker pool, so a slow
// handler never holds up I/O. Every request is bounded: header bytes and fields, body bytes, one
// deadline for its head and body together, and requests per keep-alive connection; the number
// of connections is capped. Framing is strict (CRLF only, one Transfer-Encoding that is
// chunked, one Host, no white space in chunk sizes). Answers always carry a Content-Length.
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
  std::string body{};     // decoded when it came chunked; empty in the head check
  std::string remoteIp{}; // "127.0.0.1", "::1" (IPv4-mapped IPv6 shown as IPv4)
  int remotePort = 0;

  // The first value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

struct ServerResponse {
  int status = 200;
  // Content-Length is added; Connection and Transfer-Encoding are the server's own, and a
  // header with a malformed name or a line break in its value is left out.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Sent after `body` from where it lies, not copied: a large answer many requests share.
  std::shared_ptr<const std::string> sharedBody{};

  // Replaces every header of that name (case-insensitive) with this one.
  void setHeader(std::string_view name, std::string value);
};

// Runs on a worker thread; an exception it throws becomes a 500.
using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;
// Runs on an I/O thread once a request has arrived whole, before it is handed to a worker: an
// answer is sent from there and the handler never sees the request; nothing hands it on. For
// answers that neither wait nor do I/O, which cost less than the hand-off. Must not block.
using ServerInlineHandler = std::function<std::optional<ServerResponse>(const ServerRequest&)>;
// Runs on an I/O thread once a request's head has arrived, before any byte of its body is read
// (and before "100 Continue"): an answer refuses the request there and the connection closes;
// nothing lets it through. Must be quick and must not block.
using ServerHeadCheck = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

struct HttpServerOptions {
  std::size_t threads = 8;   // handlers running at once; more requests wait in order
  std::size_t ioThreads = 1; // threads reading and writing sockets
  // At the cap a new connection pushes out one that holds no request of a served client: the
  // oldest that has not completed a request, else the longest idle keep-alive connection.
  std::size_t maxConnections = 256;
  std::size_t maxBodyBytes = 4u << 20;
  std::size_t maxHeaderBytes = 64u << 10; // request line and headers together
  std::size_t maxHeaderCount = 100;
  std::size_t maxRequestsPerConnection = 1000;
  // A keep-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idleTimeout{5000};
  // From the first byte of a request to the last byte of its body.
  std::chrono::milliseconds requestTimeout{30000};
  // Writing one answer; a client that stops reading loses the connection.
  std::chrono::milliseconds ioTimeout{5000};
  // After stop(), how long requests in flight may still finish and be answered.
  std::chrono::milliseconds drainTimeout{10000};
  ServerHeadCheck headCheck{};
  ServerInlineHandler inlineHandler{};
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
  // handled finish first, for at most drainTimeout). An error only when the listener fails or
  // nothing was bound.
  base::Result<void> serve();
  // From any thread, also before serve() started: closes the listener, ends connections that
  // are not being answered and makes serve() return once the others are. Does not wait.
  void stop();

  // Connections open right now.
  std::size_t connectionCount() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace platform
