#include "mcp/http.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/text.h"
#include "mcp/jsonrpc.h"
#include "mcp/server_impl.h"
#include "platform/http_server.h"

namespace mcp {

namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kProtocolHeader = "MCP-Protocol-Version";

bool isLoopbackHost(std::string_view host) {
  if (base::equalFold(host, "localhost"))
    return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The host of a "host", "host:port" or "[v6]:port" authority.
std::string_view authorityHost(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos)
    return authority.substr(0, colon);
  return authority;
}

bool isLoopbackOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos)
    return false; // "null" and other opaque origins
  std::string_view scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https")
    return false;
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  return isLoopbackHost(authorityHost(authority));
}

bool acceptsOnlyEventStream(const std::string& accept) {
  bool sse = false;
  bool json = false;
  for (const auto& part : base::split(accept, ",")) {
    std::string type = base::toLower(base::trimSpace(part.substr(0, part.find(';'))));
    if (type == "text/event-stream")
      sse = true;
    if (type == "application/json" || type == "application/*" || type == "*/*")
      json = true;
  }
  return sse && !json;
}

using platform::ServerRequest;
using platform::ServerResponse;

void setContent(ServerResponse& res, std::string body, std::string type) {
  res.setHeader("Content-Type", std::move(type));
  res.body = std::move(body);
}

void sendStatus(ServerResponse& res, int status, std::string body, const char* type) {
  res.status = status;
  if (!body.empty())
    setContent(res, std::move(body), type);
}

void sendRpcError(ServerResponse& res, int status, int code, std::string_view message) {
  sendStatus(res, status, jsonrpc::errorFrame(nullptr, code, message), "application/json");
}

} // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalFold(k, name))
      return v;
  }
  return {};
}

std::string ListenAddress::hostPort() const {
  if (host.find(':') != std::string::npos)
    return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<ListenAddress> parseListenAddress(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail("address " + std::string(addr) + ": missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::fail("address " + std::string(addr) + ": too many colons in address");
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return base::fail("address " + std::string(addr) + ": invalid port");
  ListenAddress out;
  out.host = host.empty() ? "0.0.0.0" : std::string(host);
  out.port = p;
  out.loopback = isLoopbackHost(out.host);
  return out;
}

struct HttpServer::Impl {
  std::shared_ptr<Server::Impl> server;
  HttpOptions options;
  platform::HttpServer listener;
  std::optional<ListenAddress> bound;
  std::atomic<bool> stopRequested{false};

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;

  Impl(std::shared_ptr<Server::Impl> s, HttpOptions o)
      : server(std::move(s)), options(std::move(o)),
        listener([this](const ServerRequest& req, ServerResponse& res) { handle(req, res); },
                 {.threads = std::max<size_t>(options.threads, 2),
                  .maxBodyBytes = options.maxBodyBytes}) {}

  void handle(const ServerRequest& req, ServerResponse& res);
  void handlePost(const ServerRequest& req, ServerResponse& res);
  void handleDelete(const ServerRequest& req, ServerResponse& res);
  // The session named by the request; answers 400 or 404 itself when there is none.
  std::shared_ptr<Session> requireSession(const ServerRequest& req, ServerResponse& res);
  void closeAll();
};

void HttpServer::Impl::handle(const ServerRequest& req, ServerResponse& res) {
  if (options.path != "/" && req.path != options.path) {
    sendStatus(res, 404, "404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (options.middleware) {
    HttpRequest view;
    view.method = req.method;
    view.path = req.path;
    view.remoteAddr = req.remoteIp.find(':') != std::string::npos
                          ? "[" + req.remoteIp + "]:" + std::to_string(req.remotePort)
                          : req.remoteIp + ":" + std::to_string(req.remotePort);
    view.headers = req.headers;
    if (auto answer = options.middleware(view)) {
      res.status = answer->status;
      res.headers.insert(res.headers.end(), answer->headers.begin(), answer->headers.end());
      if (!answer->body.empty())
        setContent(res, answer->body, answer->contentType);
      return;
    }
  }
  // DNS-rebinding protection: a web page must not reach a local server through a name that
  // resolves to it, nor post to it from its own origin.
  if (bound && bound->loopback && !isLoopbackHost(authorityHost(req.header("Host").value_or("")))) {
    sendRpcError(res, 403, -32000, "Forbidden: invalid Host header");
    return;
  }
  if (req.hasHeader("Origin") && !isLoopbackOrigin(*req.header("Origin"))) {
    sendRpcError(res, 403, -32000, "Forbidden: invalid Origin header");
    return;
  }
  if (req.method == "POST") {
    handlePost(req, res);
  } else if (req.method == "DELETE") {
    handleDelete(req, res);
  } else {
    res.setHeader("Allow", "POST, DELETE");
    sendRpcError(res, 405, -32000, "Method not allowed");
  }
}

std::shared_ptr<Session> HttpServer::Impl::requireSession(const ServerRequest& req,
                                                          ServerResponse& res) {
  auto id = req.header(kSessionHeader);
  if (!id) {
    sendRpcError(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(*id);
    if (it != sessions.end())
      return it->second;
  }
  sendRpcError(res, 404, -32001, "Session not found");
  return nullptr;
}

void HttpServer::Impl::handlePost(const ServerRequest& req, ServerResponse& res) {
  jsonrpc::Message msg = jsonrpc::parse(req.body);
  if (msg.kind == jsonrpc::Kind::Invalid) {
    sendStatus(res, 400, jsonrpc::errorFrame(msg), "application/json");
    return;
  }

  std::shared_ptr<Session> session;
  const bool opening = msg.kind == jsonrpc::Kind::Request && msg.method == "initialize";
  if (opening) {
    session = std::make_shared<Session>(base::newUUIDv4(), "http");
  } else {
    if (auto version = req.header(kProtocolHeader)) {
      const auto& known = supportedProtocolVersions();
      if (std::ranges::find(known, *version) == known.end()) {
        sendRpcError(res, 400, -32000, "Bad Request: Unsupported protocol version");
        return;
      }
    }
    session = requireSession(req, res);
    if (!session)
      return;
  }

  auto answer = server->handle(session, msg);
  if (!answer) {
    res.status = 202;
    return;
  }
  if (opening && session->initialized()) {
    {
      std::lock_guard lock(mu);
      sessions.emplace(session->id(), session);
    }
    res.setHeader(kSessionHeader, session->id());
  }
  res.status = 200;
  if (acceptsOnlyEventStream(req.header("Accept").value_or(""))) {
    res.setHeader("Cache-Control", "no-cache");
    setContent(res, "event: message\ndata: " + *answer + "\n\n", "text/event-stream");
  } else {
    setContent(res, std::move(*answer), "application/json");
  }
}

void HttpServer::Impl::handleDelete(const ServerRequest& req, ServerResponse& res) {
  auto session = requireSession(req, res);
  if (!session)
    return;
  {
    std::lock_guard lock(mu);
    sessions.erase(session->id());
  }
  session->close();
  res.status = 200;
}

void HttpServer::Impl::closeAll() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> all;
  {
    std::lock_guard lock(mu);
    all.swap(sessions);
  }
  for (auto& [id, s] : all)
    s->close();
}

HttpServer::HttpServer(Server& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server.impl_, std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
}

base::Result<ListenAddress> HttpServer::listen(std::string_view addr) {
  auto parsed = parseListenAddress(addr);
  if (!parsed)
    return base::fail(base::wrap("listen tcp", parsed.error()));
  if (impl_->bound)
    return base::fail("listen tcp " + std::string(addr) + ": already listening");
  std::optional<base::Error> failure;
  auto bindOn = [&](const std::string& host) {
    auto port = impl_->listener.listen(host, parsed->port);
    if (!port) {
      failure = port.error();
      return -1;
    }
    return *port;
  };
  int port = -1;
  if (addr.starts_with(':')) {
    // Every interface means IPv6 too: the announced http://localhost:<port> may resolve to ::1.
    // The IPv6 wildcard also takes IPv4 here; without IPv6 the IPv4 wildcard has to do.
    port = bindOn("::");
    if (port >= 0)
      parsed->host = "::";
  }
  if (port < 0)
    port = bindOn(parsed->host);
  if (port < 0) {
    // The address as given, with the cause ("bind: ...").
    auto cause = failure->cause();
    return base::fail("listen tcp " + std::string(addr) + ": " +
                      (cause ? cause->message() : failure->message()));
  }
  parsed->port = port;
  impl_->bound = *parsed;
  return *parsed;
}

base::Result<void> HttpServer::serve() {
  if (!impl_->bound)
    return base::fail("mcp: serve called before listen");
  base::Result<void> served;
  if (!impl_->stopRequested)
    served = impl_->listener.serve();
  impl_->closeAll();
  if (!served && !impl_->stopRequested)
    return base::fail(base::wrap("mcp: http listener failed", served.error()));
  return {};
}

void HttpServer::stop() {
  impl_->stopRequested = true;
  // Ends the accept loop whether or not it has started yet.
  impl_->listener.stop();
  impl_->closeAll();
}

std::size_t HttpServer::sessionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

} // namespace mcp
