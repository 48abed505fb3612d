#include "mcp/http.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/text.h"
#include "base/url.h"
#include "mcp/jsonrpc.h"
#include "mcp/server_impl.h"
#include "mcp/signals.h"
#include "platform/http_server.h"
#include "platform/http_syntax.h"
#include "platform/net_address.h"

namespace mcp {

namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kProtocolHeader = "MCP-Protocol-Version";

bool isLoopbackOrigin(std::string_view origin) {
  auto url = base::parseURL(origin);
  // "null" and other opaque origins have no host.
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return false;
  return platform::isLoopbackHost(url->host);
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

ServerResponse answer(int status, std::string body, const char* type) {
  ServerResponse res;
  res.status = status;
  if (!body.empty())
    setContent(res, std::move(body), type);
  return res;
}

ServerResponse rpcError(int status, int code, std::string_view message) {
  return answer(status, jsonrpc::errorFrame(code, message), "application/json");
}

} // namespace

std::string HttpRequest::header(std::string_view name) const {
  return platform::httpsyntax::firstHeader(headers, name).value_or("");
}

std::string ListenAddress::hostPort() const {
  return platform::joinHostPort(host, std::to_string(port));
}

base::Result<ListenAddress> parseListenAddress(std::string_view addr) {
  TRY_ASSIGN(auto split, platform::splitHostPort(addr));
  const std::string& port = split.port;
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return base::fail("address " + std::string(addr) + ": invalid port");
  ListenAddress out;
  out.host = split.host.empty() ? "0.0.0.0" : split.host;
  out.port = p;
  out.loopback = platform::isLoopbackHost(out.host);
  return out;
}

// The live sessions with their last use, capped and expiring. Thread-safe.
class SessionTable {
public:
  SessionTable(std::size_t cap, std::chrono::seconds idle, std::shared_ptr<base::Clock> clock)
      : cap_(std::max<std::size_t>(cap, 1)), idle_(idle), clock_(std::move(clock)) {}

  // The session for a request, counted as busy until release(); null when unknown or expired.
  std::shared_ptr<Session> acquire(const std::string& id) {
    std::shared_ptr<Session> expired;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end())
        return nullptr;
      const auto now = clock_->now();
      if (expiredLocked(it->second, now)) {
        expired = std::move(it->second.session);
        entries_.erase(it);
      } else {
        ++it->second.busy;
        it->second.lastUsed = now;
        return it->second.session;
      }
    }
    expired->close();
    return nullptr;
  }

  void release(const std::string& id) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      --it->second.busy;
      it->second.lastUsed = clock_->now();
    }
  }

  // Room for one more session: drops the expired ones and, at the cap, the longest unused one
  // without a call running. False when every session is busy.
  bool makeRoom() {
    std::vector<std::shared_ptr<Session>> dropped;
    bool ok = true;
    {
      std::lock_guard lock(mu_);
      const auto now = clock_->now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (expiredLocked(it->second, now)) {
          dropped.push_back(std::move(it->second.session));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      if (entries_.size() >= cap_) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second.busy == 0 &&
              (victim == entries_.end() || it->second.lastUsed < victim->second.lastUsed))
            victim = it;
        }
        if (victim == entries_.end()) {
          ok = false;
        } else {
          dropped.push_back(std::move(victim->second.session));
          entries_.erase(victim);
        }
      }
    }
    for (auto& s : dropped)
      s->close();
    return ok;
  }

  void add(std::shared_ptr<Session> session) {
    std::lock_guard lock(mu_);
    entries_[session->id()] = Entry{session, clock_->now(), 0};
  }

  // Removes a session; false when it was not there.
  bool remove(const std::string& id) {
    std::shared_ptr<Session> gone;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end())
        return false;
      gone = std::move(it->second.session);
      entries_.erase(it);
    }
    gone->close();
    return true;
  }

  void closeAll() {
    std::map<std::string, Entry, std::less<>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    for (auto& [id, e] : all)
      e.session->close();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

private:
  struct Entry {
    std::shared_ptr<Session> session;
    base::Clock::time_point lastUsed;
    int busy = 0;
  };

  bool expiredLocked(const Entry& e, base::Clock::time_point now) const {
    return e.busy == 0 && now - e.lastUsed >= idle_;
  }

  const std::size_t cap_;
  const std::chrono::seconds idle_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

namespace {

// Only bodies up to this size are parsed on the I/O thread to see whether they need a worker:
// ping, tools/list and notifications are far smaller, and a large tool call costs it nothing.
constexpr std::size_t kInlineBodyBytes = 8192;

// Methods that may wait or do I/O, answered on a worker: the initialize hook may wait for the
// session bootstrap, and tools reach the network and the disk.
bool needsWorker(const jsonrpc::Message& msg) {
  return msg.kind == jsonrpc::Kind::Request &&
         (msg.method == "initialize" || msg.method == "tools/call");
}

// What answering requests uses. The listener's handlers share it, so a call still running when
// serving has ended (past the drain time) returns into live sessions, not freed ones.
struct Endpoint {
  std::shared_ptr<Server::Impl> server;
  HttpOptions options;
  SessionTable sessions;
  std::optional<ListenAddress> bound; // set by listen(), before serving starts

  Endpoint(std::shared_ptr<Server::Impl> s, HttpOptions o)
      : server(std::move(s)), options(std::move(o)),
        sessions(options.maxSessions, options.sessionIdleTimeout,
                 options.clock ? options.clock : base::systemClock()) {}

  std::optional<ServerResponse> checkHead(const ServerRequest& req) const;
  // The answer when it needs no worker (on the I/O thread); nothing otherwise.
  std::optional<ServerResponse> answerInline(const ServerRequest& req);
  void handle(const ServerRequest& req, ServerResponse& res);
  void handlePost(const ServerRequest& req, const jsonrpc::Message& msg, ServerResponse& res);
  void handleDelete(const ServerRequest& req, ServerResponse& res);
  // Runs `body` with the session the request names, held busy meanwhile; answers 400 or 404
  // itself when there is none.
  template <class F> void withSession(const ServerRequest& req, ServerResponse& res, F body);
};

std::optional<ServerResponse> Endpoint::checkHead(const ServerRequest& req) const {
  if (options.path != "/" && req.path != options.path)
    return answer(404, "404 page not found\n", "text/plain; charset=utf-8");
  if (options.middleware) {
    HttpRequest view;
    view.method = req.method;
    view.path = req.path;
    view.remoteAddr = platform::joinHostPort(req.remoteIp, std::to_string(req.remotePort));
    view.headers = req.headers;
    if (auto refused = options.middleware(view)) {
      ServerResponse res = answer(refused->status, {}, "");
      res.headers = refused->headers;
      if (!refused->body.empty())
        setContent(res, refused->body, refused->contentType);
      return res;
    }
  }
  // DNS-rebinding protection: a web page must not reach a local server through a name that
  // resolves to it, nor post to it from its own origin.
  if (bound && bound->loopback &&
      !platform::isLoopbackHost(platform::authorityHost(req.header("Host").value_or(""))))
    return rpcError(403, -32000, "Forbidden: invalid Host header");
  if (auto origin = req.header("Origin"); origin && !isLoopbackOrigin(*origin))
    return rpcError(403, -32000, "Forbidden: invalid Origin header");
  if (req.method != "POST" && req.method != "DELETE") {
    auto res = rpcError(405, -32000, "Method not allowed");
    res.setHeader("Allow", "POST, DELETE");
    return res;
  }
  return std::nullopt;
}

std::optional<ServerResponse> Endpoint::answerInline(const ServerRequest& req) {
  if (req.method != "POST" || req.body.size() > kInlineBodyBytes)
    return std::nullopt;
  jsonrpc::Message msg = jsonrpc::parse(req.body);
  if (needsWorker(msg))
    return std::nullopt;
  ServerResponse res;
  handlePost(req, msg, res);
  return res;
}

void Endpoint::handle(const ServerRequest& req, ServerResponse& res) {
  if (req.method == "POST") {
    handlePost(req, jsonrpc::parse(req.body), res);
  } else {
    handleDelete(req, res);
  }
}

template <class F>
void Endpoint::withSession(const ServerRequest& req, ServerResponse& res, F body) {
  auto id = req.header(kSessionHeader);
  if (!id) {
    res = rpcError(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    return;
  }
  auto session = sessions.acquire(*id);
  if (!session) {
    res = rpcError(404, -32001, "Session not found");
    return;
  }
  struct Release {
    SessionTable& table;
    const std::string& id;
    ~Release() { table.release(id); }
  } release{sessions, *id};
  body(session);
}

void Endpoint::handlePost(const ServerRequest& req, const jsonrpc::Message& msg,
                          ServerResponse& res) {
  if (msg.kind == jsonrpc::Kind::Invalid) {
    res = answer(400, jsonrpc::errorFrame(msg), "application/json");
    return;
  }
  auto reply = [&](std::optional<Server::Impl::Frame> frame) {
    if (!frame) {
      res.status = 202;
      return;
    }
    res.status = 200;
    if (acceptsOnlyEventStream(req.header("Accept").value_or(""))) {
      res.setHeader("Cache-Control", "no-cache");
      setContent(res, "event: message\ndata: " + std::move(*frame).str() + "\n\n",
                 "text/event-stream");
    } else {
      setContent(res, std::move(frame->head), "application/json");
      res.sharedBody = std::move(frame->shared);
    }
  };

  if (msg.kind == jsonrpc::Kind::Request && msg.method == "initialize") {
    if (!sessions.makeRoom()) {
      res = rpcError(503, -32000, "Service Unavailable: too many sessions");
      return;
    }
    auto session = std::make_shared<Session>(base::newUUIDv4(), "http");
    auto frame = server->answer(session, msg);
    if (session->initialized()) {
      sessions.add(session);
      res.setHeader(kSessionHeader, session->id());
    }
    reply(std::move(frame));
    return;
  }
  if (auto version = req.header(kProtocolHeader)) {
    const auto& known = supportedProtocolVersions();
    if (std::ranges::find(known, *version) == known.end()) {
      res = rpcError(400, -32000, "Bad Request: Unsupported protocol version");
      return;
    }
  }
  withSession(req, res, [&](const std::shared_ptr<Session>& session) {
    reply(server->answer(session, msg));
  });
}

void Endpoint::handleDelete(const ServerRequest& req, ServerResponse& res) {
  auto id = req.header(kSessionHeader);
  if (!id) {
    res = rpcError(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    return;
  }
  // An expired session is as gone as a deleted one.
  if (!sessions.acquire(*id)) {
    res = rpcError(404, -32001, "Session not found");
    return;
  }
  sessions.remove(*id);
  res.status = 200;
}

} // namespace

struct HttpServer::Impl {
  std::shared_ptr<Endpoint> endpoint;
  std::unique_ptr<platform::HttpServer> listener;
  std::atomic<bool> stopRequested{false};

  Impl(std::shared_ptr<Server::Impl> s, HttpOptions o)
      : endpoint(std::make_shared<Endpoint>(std::move(s), std::move(o))) {
    const HttpOptions& options = endpoint->options;
    platform::HttpServerOptions http;
    http.threads = std::max<size_t>(options.threads, 2);
    http.maxBodyBytes = options.maxBodyBytes;
    http.maxConnections = options.maxConnections;
    http.drainTimeout = options.drainTimeout;
    http.headCheck = [e = endpoint](const ServerRequest& req) { return e->checkHead(req); };
    http.inlineHandler = [e = endpoint](const ServerRequest& req) { return e->answerInline(req); };
    listener = std::make_unique<platform::HttpServer>(
        [e = endpoint](const ServerRequest& req, ServerResponse& res) { e->handle(req, res); },
        http);
  }
};

HttpServer::HttpServer(Server& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server.impl_, std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
}

base::Result<ListenAddress> HttpServer::listen(std::string_view addr) {
  TRY_ASSIGN_WRAP(ListenAddress parsed, "listen tcp", parseListenAddress(addr));
  if (impl_->endpoint->bound)
    return base::fail("listen tcp " + std::string(addr) + ": already listening");
  std::optional<base::Error> failure;
  auto bindOn = [&](const std::string& host) {
    auto port = impl_->listener->listen(host, parsed.port);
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
      parsed.host = "::";
  }
  if (port < 0)
    port = bindOn(parsed.host);
  if (port < 0) {
    // The address as given, with the cause ("bind: ...").
    auto cause = failure->cause();
    return base::fail("listen tcp " + std::string(addr) + ": " +
                      (cause ? cause->message() : failure->message()));
  }
  parsed.port = port;
  impl_->endpoint->bound = parsed;
  return parsed;
}

base::Result<void> HttpServer::serve() {
  if (!impl_->endpoint->bound)
    return base::fail("mcp: serve called before listen");
  StopSignals signals(impl_->endpoint->options.handleSignals);
  // Watches for a stop signal until serving ends (the pipe's write end closes then).
  int done[2] = {-1, -1};
  std::thread watcher;
  if (signals.fd() >= 0 && ::pipe2(done, O_CLOEXEC) == 0) {
    watcher = std::thread([this, sig = signals.fd(), end = done[0]] {
      pollfd fds[2] = {{sig, POLLIN, 0}, {end, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents & POLLIN)
        stop();
    });
  }
  base::Result<void> served;
  if (!impl_->stopRequested)
    served = impl_->listener->serve();
  if (watcher.joinable()) {
    ::close(done[1]);
    watcher.join();
    ::close(done[0]);
  }
  impl_->endpoint->sessions.closeAll();
  if (!served && !impl_->stopRequested)
    return base::fail(base::wrap("mcp: http listener failed", served.error()));
  return {};
}

void HttpServer::stop() {
  impl_->stopRequested = true;
  // Ends the accept loop whether or not it has started yet.
  impl_->listener->stop();
}

std::size_t HttpServer::sessionCount() const {
  return impl_->endpoint->sessions.size();
}

} // namespace mcp
