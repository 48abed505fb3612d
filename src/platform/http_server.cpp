#include "platform/http_server.h"

#include <fcntl.h>

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

// Beast's texts as std::string_view, like the rest of the program.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "platform/http_syntax.h"
#include "platform/net_address.h"
#include "platform/worker_pool.h"

namespace platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  return httpsyntax::firstHeader(headers, name);
}

void ServerResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

namespace {

class Conn;

// Descriptors must not leak into the processes that tool handlers start.
void closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0)
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

ServerResponse plainAnswer(int status, std::string_view text) {
  ServerResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
  return res;
}

bool isTransientAcceptError(const beast::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::try_again || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory || ec.value() == EPROTO ||
         ec.value() == ENFILE;
}

} // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerHandler handler;
  HttpServerOptions options;
  WorkerPool pool;

  mutable std::mutex mu;
  std::condition_variable cv; // serving ended
  std::unordered_set<Conn*> conns;
  bool stopping = false;
  bool serving = false;
  bool served = false;
  bool destroying = false;
  std::optional<base::Error> failure;

  // Destroyed in reverse order: the timers and the acceptor before the context, whose pending
  // handlers (and the connections they hold) go before the set above.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work; // under mu
  tcp::acceptor acceptor;
  net::steady_timer drainTimer;
  net::steady_timer retryTimer;

  Impl(ServerHandler h, HttpServerOptions o)
      : handler(std::move(h)), options(std::move(o)), pool(std::max<size_t>(options.threads, 1)),
        ioc(static_cast<int>(std::max<size_t>(options.ioThreads, 1))), acceptor(serialExecutor()),
        drainTimer(acceptor.get_executor()), retryTimer(acceptor.get_executor()) {}
  ~Impl() {
    std::lock_guard lock(mu);
    destroying = true;
    work.reset();
  }

  // An executor whose handlers never run at once: with one I/O thread that holds by itself,
  // with more a strand sees to it (at a cost on every completion).
  net::any_io_executor serialExecutor() {
    if (options.ioThreads > 1)
      return net::make_strand(ioc);
    return ioc.get_executor();
  }

  bool isStopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  // The connection to drop for a new one when the cap is reached: the oldest that has not
  // completed a request (reading, or idle since it was accepted: what a flood of peers without
  // a token leaves), else the longest idle keep-alive one; never one being answered, nor a
  // served client sending its next request. None when nothing qualifies. Under mu.
  std::shared_ptr<Conn> victimLocked();
  void stop();
  // Called with mu held once stopping and the last connection has gone.
  void finishLocked();
  void forceCloseAll();
  void unregister(Conn* c);
};

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kReadChunk = 16384;
constexpr size_t kLingerBytes = 1u << 20;

// One client connection. Everything but the atomics runs on the connection's strand.
class Conn : public std::enable_shared_from_this<Conn> {
public:
  enum class Phase { Idle, Reading, Handling, Writing, Closing };

  Conn(HttpServer::Impl& s, tcp::socket socket)
      : s_(s), stream_(std::move(socket)),
        // Head, chunk lines and trailers all pass through this buffer: its cap bounds them.
        buffer_(s.options.maxHeaderBytes + kReadChunk) {
    std::lock_guard lock(s_.mu);
    s_.conns.insert(this);
  }
  ~Conn() { s_.unregister(this); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  net::any_io_executor executor() { return stream_.get_executor(); }
  Phase phase() const { return phase_.load(); }
  int64_t since() const { return since_.load(); }
  int64_t accepted() const { return accepted_; }
  bool completed() const { return completed_.load(); }
  std::atomic<bool> evicted{false};

  void start() {
    beast::error_code ec;
    auto& sock = stream_.socket();
    sock.set_option(tcp::no_delay(true), ec);
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = addr.to_v6().to_v4();
      remoteIp_ = addr.to_string();
      remotePort_ = ep.port();
    }
    waitRequest();
  }

  // stop(): a connection that is not being answered ends now, the others after their answer.
  void onStop() {
    if (phase_ == Phase::Idle || phase_ == Phase::Reading)
      close();
  }

  // Dropped for a new connection at the cap, unless it has since become one that is not
  // dropped (an answer under way, a served client sending its next request).
  void evict() {
    if (phase_ == Phase::Idle || (phase_ == Phase::Reading && !completed_))
      return close();
    evicted = false;
  }

  void close() {
    if (closed_)
      return;
    closed_ = true;
    setPhase(Phase::Closing);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

private:
  void setPhase(Phase p) {
    phase_ = p;
    since_ = SteadyClock::now().time_since_epoch().count();
  }

  // Waiting for the first byte of the next request is the idle part of a keep-alive
  // connection; the request's own deadline starts with that byte.
  void waitRequest() {
    if (closed_ || s_.isStopping())
      return close();
    setPhase(Phase::Idle);
    if (buffer_.size() > 0)
      return readHead();
    stream_.expires_after(s_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec || n == 0)
                                return self->close();
                              self->readHead();
                            });
  }

  void readHead() {
    setPhase(Phase::Reading);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(s_.options.maxHeaderBytes));
    parser_->body_limit(static_cast<std::uint64_t>(s_.options.maxBodyBytes));
    stream_.expires_after(s_.options.requestTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(const beast::error_code& ec) {
    if (ec)
      return readFailed(ec, true);
    const auto& msg = parser_->get();
    size_t count = 0;
    int te = 0;
    int host = 0;
    for (const auto& f : msg) {
      ++count;
      te += f.name() == http::field::transfer_encoding;
      host += f.name() == http::field::host;
    }
    if (count > s_.options.maxHeaderCount)
      return refuse(431, "Request Header Fields Too Large");
    // A second field could hide a request behind the one a proxy in front saw.
    if (te > 1 || host > 1)
      return refuse(400, "Bad Request");
    if (te == 1 && !base::equalFold(msg[http::field::transfer_encoding], "chunked"))
      return refuse(501, "Not Implemented");

    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    auto path =
        httpsyntax::pathUnescape(std::string_view(req.target).substr(0, req.target.find('?')));
    if (!path)
      return refuse(400, "Bad Request");
    req.path = std::move(*path);
    req.headers.reserve(count);
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.remoteIp = remoteIp_;
    req.remotePort = remotePort_;
    keepAlive_ = msg.keep_alive();

    if (s_.options.headCheck) {
      std::optional<ServerResponse> answer;
      try {
        answer = s_.options.headCheck(req);
      } catch (...) {
        answer = plainAnswer(500, "Internal Server Error");
      }
      if (answer)
        return respond(std::move(*answer), req.method == "HEAD", true);
    }
    req_ = std::move(req);
    if (parser_->is_done())
      return handle();
    const bool expectContinue =
        msg.version() == 11 && base::equalFold(msg[http::field::expect], "100-continue");
    if (!expectContinue)
      return readBody();
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code wec, size_t) {
                       if (wec)
                         return self->close();
                       self->readBody();
                     });
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec)
                         return self->readFailed(ec, false);
                       self->handle();
                     });
  }

  // The status for a start line Beast refused over its version: 505 for a well-formed
  // "HTTP/x.y" other than 1.0 and 1.1, 400 for anything else (a bare LF included).
  int versionStatus() const {
    auto data = static_cast<const char*>(buffer_.data().data());
    std::string_view in(data, buffer_.size());
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos || in.substr(0, eol).find('\n') != std::string_view::npos)
      return 400;
    std::string_view line = in.substr(0, eol);
    auto sp = line.rfind(' ');
    if (sp == std::string_view::npos)
      return 400;
    std::string_view v = line.substr(sp + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7])
               ? 505
               : 400;
  }

  void readFailed(const beast::error_code& ec, bool inHead) {
    if (closed_)
      return;
    if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::short_read)
      return close(); // gone, timed out or stopped: nobody to answer
    if (ec == http::error::header_limit)
      return refuse(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit)
      return refuse(413, "Payload Too Large");
    if (ec == http::error::buffer_overflow)
      return inHead ? refuse(431, "Request Header Fields Too Large") : refuse(400, "Bad Request");
    if (ec == http::error::bad_version)
      return versionStatus() == 505 ? refuse(505, "HTTP Version Not Supported")
                                    : refuse(400, "Bad Request");
    refuse(400, "Bad Request");
  }

  void handle() {
    setPhase(Phase::Handling);
    stream_.expires_never();
    req_->body = std::move(parser_->get().body());
    parser_.reset();
    if (s_.options.inlineHandler) {
      std::optional<ServerResponse> answer;
      try {
        answer = s_.options.inlineHandler(*req_);
      } catch (...) {
        answer = plainAnswer(500, "Internal Server Error");
      }
      if (answer) {
        const bool head = req_->method == "HEAD";
        req_.reset();
        return respond(std::move(*answer), head, false);
      }
    }
    auto impl = s_.shared_from_this();
    s_.pool.submit([impl, self = shared_from_this(), req = std::move(*req_)]() mutable {
      ServerResponse res;
      try {
        impl->handler(req, res);
      } catch (...) {
        res = plainAnswer(500, "Internal Server Error");
      }
      const bool head = req.method == "HEAD";
      net::post(self->executor(), [self, head, res = std::move(res)]() mutable {
        self->respond(std::move(res), head, false);
      });
      // The connection refers to the server: let it go first.
      self.reset();
    });
    req_.reset();
  }

  void refuse(int status, std::string_view text) {
    respond(plainAnswer(status, text), false, true);
  }

  // Writes an answer. `refusal`: the request was not read to its end, so the connection closes
  // after the answer and what the client still sends is read and dropped for a moment, as
  // closing with unread input would reset the connection and could destroy the answer.
  void respond(ServerResponse res, bool head, bool refusal) {
    if (closed_)
      return;
    const bool close = refusal || !keepAlive_ || s_.isStopping() ||
                       ++served_ >= s_.options.maxRequestsPerConnection;
    const unsigned status =
        res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 500u;
    // The head is written here, not by Beast's serializer: an answer is then one gather write of
    // head, body and shared body, and nothing is copied or allocated per header.
    std::string& h = outHead_;
    h.clear();
    h.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
    h.append(http::obsolete_reason(static_cast<http::status>(status))).append("\r\n");
    for (auto& [k, v] : res.headers) {
      if (base::equalFold(k, "Content-Length") || base::equalFold(k, "Connection") ||
          base::equalFold(k, "Transfer-Encoding") || !httpsyntax::isToken(k) ||
          v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        continue;
      h.append(k).append(": ").append(v).append("\r\n");
    }
    const bool bodyless = status < 200 || status == 204 || status == 304;
    if (!bodyless) {
      const size_t length = res.body.size() + (res.sharedBody ? res.sharedBody->size() : 0);
      h.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
      if (!head) {
        outBody_ = std::move(res.body);
        outShared_ = std::move(res.sharedBody);
      }
    }
    if (close)
      h.append("Connection: close\r\n");
    h.append("\r\n");
    const std::array<net::const_buffer, 3> buffers = {net::buffer(outHead_), net::buffer(outBody_),
                                                      outShared_ ? net::buffer(*outShared_)
                                                                 : net::const_buffer()};
    setPhase(Phase::Writing);
    stream_.expires_after(s_.options.ioTimeout);
    net::async_write(stream_, buffers,
                     [self = shared_from_this(), close, refusal](beast::error_code ec, size_t) {
                       self->outBody_ = std::string();
                       self->outShared_.reset();
                       if (ec)
                         return self->close();
                       if (refusal)
                         return self->linger();
                       self->completed_ = true;
                       if (close)
                         return self->close();
                       self->waitRequest();
                     });
  }

  void linger() {
    setPhase(Phase::Closing);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    buffer_.consume(buffer_.size());
    lingerRead();
  }

  void lingerRead() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || n == 0 || self->lingered_ > kLingerBytes)
                                return self->close();
                              self->lingerRead();
                            });
  }

  HttpServer::Impl& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<ServerRequest> req_;
  // The answer being written.
  std::string outHead_;
  std::string outBody_;
  std::shared_ptr<const std::string> outShared_;
  std::string remoteIp_;
  int remotePort_ = 0;
  bool keepAlive_ = true;
  bool closed_ = false;
  size_t served_ = 0;
  size_t lingered_ = 0;
  const int64_t accepted_ = SteadyClock::now().time_since_epoch().count();
  std::atomic<Phase> phase_{Phase::Idle};
  std::atomic<int64_t> since_{0};
  std::atomic<bool> completed_{false}; // an answer to a whole request has been written
};

} // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(serialExecutor(), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec) {
    if (ec == net::error::operation_aborted || isStopping())
      return;
    if (isTransientAcceptError(ec)) {
      // The peer gave up, or descriptors ran out for a moment.
      retryTimer.expires_after(std::chrono::milliseconds(10));
      retryTimer.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    {
      std::lock_guard lock(mu);
      failure = base::Error("http: accept: " + ec.message());
    }
    stop();
    return;
  }
  closeOnExec(socket.native_handle());
  std::shared_ptr<Conn> victim;
  bool refuse = false;
  {
    std::lock_guard lock(mu);
    if (stopping)
      return; // the socket closes as it goes
    size_t live = 0;
    for (Conn* c : conns)
      live += !c->evicted.load();
    if (live >= options.maxConnections) {
      victim = victimLocked();
      refuse = !victim;
    }
  }
  if (victim)
    net::post(victim->executor(), [victim] { victim->evict(); });
  if (!refuse) {
    auto c = std::make_shared<Conn>(*this, std::move(socket));
    net::dispatch(c->executor(), [c] { c->start(); });
  }
  accept();
}

std::shared_ptr<Conn> HttpServer::Impl::victimLocked() {
  // Lower ranks go first: (0, accepted) for a connection without a completed request, (1, idle
  // since) for an idle keep-alive one.
  std::shared_ptr<Conn> best;
  std::pair<int, int64_t> bestKey;
  for (Conn* c : conns) {
    const auto p = c->phase();
    if (c->evicted.load() || (p != Conn::Phase::Idle && p != Conn::Phase::Reading))
      continue;
    std::pair<int, int64_t> key;
    if (!c->completed()) {
      key = {0, c->accepted()};
    } else if (p == Conn::Phase::Idle) {
      key = {1, c->since()};
    } else {
      continue;
    }
    if (best && bestKey <= key)
      continue;
    if (auto live = c->weak_from_this().lock()) {
      best = std::move(live);
      bestKey = key;
    }
  }
  if (best)
    best->evicted = true;
  return best;
}

void HttpServer::Impl::unregister(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  if (stopping && conns.empty() && !destroying)
    finishLocked();
}

void HttpServer::Impl::finishLocked() {
  work.reset();
  net::post(drainTimer.get_executor(), [this] {
    std::lock_guard lock(mu);
    if (!destroying)
      drainTimer.cancel();
  });
}

void HttpServer::Impl::forceCloseAll() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    for (Conn* c : conns) {
      if (auto p = c->weak_from_this().lock())
        live.push_back(std::move(p));
    }
    // Answers still being computed are abandoned: serving may end without them.
    work.reset();
  }
  for (auto& c : live)
    net::post(c->executor(), [c] { c->close(); });
}

void HttpServer::Impl::stop() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    if (stopping)
      return;
    stopping = true;
    for (Conn* c : conns) {
      if (auto p = c->weak_from_this().lock())
        live.push_back(std::move(p));
    }
    if (!serving)
      return; // serve() sees the flag, or has already ended
  }
  net::post(acceptor.get_executor(), [this] {
    beast::error_code ec;
    acceptor.close(ec);
    retryTimer.cancel();
    std::lock_guard lock(mu);
    if (conns.empty()) {
      finishLocked();
      return;
    }
    drainTimer.expires_after(options.drainTimeout);
    drainTimer.async_wait([this](beast::error_code ec2) {
      if (!ec2)
        forceCloseAll();
    });
  });
  for (auto& c : live)
    net::post(c->executor(), [c] { c->onStop(); });
}

HttpServer::HttpServer(ServerHandler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

base::Result<int> HttpServer::listen(std::string_view host, int port) {
  const std::string label = "listen tcp " + joinHostPort(host, std::to_string(port));
  auto& impl = *impl_;
  std::lock_guard lock(impl.mu);
  if (impl.acceptor.is_open())
    return base::fail(label + ": already listening");
  if (impl.stopping || impl.served)
    return base::fail(label + ": server stopped");

  beast::error_code ec;
  tcp::resolver resolver(impl.ioc);
  auto results = resolver.resolve(std::string(host), std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec)
    return base::fail(label + ": " + ec.message());
  beast::error_code last =
      boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    impl.acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    closeOnExec(impl.acceptor.native_handle());
    // Address reuse only: port sharing would let a second server bind a port in use.
    impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6())
      impl.acceptor.set_option(net::ip::v6_only(false), ec);
    impl.acceptor.bind(endpoint, ec);
    if (!ec)
      impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec)
      break;
    last = ec;
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  }
  if (!impl.acceptor.is_open())
    return base::fail(base::wrap(label, base::Error("bind: " + last.message())));
  return static_cast<int>(impl.acceptor.local_endpoint().port());
}

base::Result<void> HttpServer::serve() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (!impl.acceptor.is_open() && !impl.stopping)
      return base::fail("http: serve called before listen");
    if (impl.stopping || impl.serving || impl.served) {
      beast::error_code ec;
      impl.acceptor.close(ec);
      return {};
    }
    impl.serving = true;
    impl.work.emplace(impl.ioc.get_executor());
  }
  net::post(impl.acceptor.get_executor(), [&impl] { impl.accept(); });

  auto run = [&impl] {
    for (;;) {
      try {
        impl.ioc.run();
        return;
      } catch (...) {
        // A handler threw (out of memory, say): that connection is lost, serving goes on.
      }
    }
  };
  std::vector<std::thread> extra;
  for (size_t i = 1; i < std::max<size_t>(impl.options.ioThreads, 1); ++i)
    extra.emplace_back(run);
  run();
  for (auto& t : extra)
    t.join();
  // Answers still being computed after the drain time go on without us.
  impl.pool.drain(std::chrono::milliseconds(0));

  std::optional<base::Error> failure;
  {
    std::lock_guard lock(impl.mu);
    impl.serving = false;
    impl.served = true;
    failure = impl.failure;
  }
  impl.cv.notify_all();
  if (failure)
    return std::unexpected(*failure);
  return {};
}

void HttpServer::stop() {
  impl_->stop();
}

std::size_t HttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

} // namespace platform
