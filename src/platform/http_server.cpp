#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/text_internal.h"
#include "platform/http_syntax.h"

namespace platform {

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 304:
    return "Not Modified";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 413:
    return "Payload Too Large";
  case 415:
    return "Unsupported Media Type";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 503:
    return "Service Unavailable";
  case 505:
    return "HTTP Version Not Supported";
  default:
    return status >= 500 ? "Error" : "Status";
  }
}

using httpsyntax::isToken;

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

using base::textinternal::hexDigitValue;

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
        hexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// True when a comma-separated header value lists `token`.
bool listsToken(std::string_view value, std::string_view token) {
  for (const auto& part : base::split(value, ",")) {
    if (base::equalFold(trimOws(part), token))
      return true;
  }
  return false;
}

std::string hostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

void peerAddress(int fd, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// What ended reading from a connection.
enum class Io { Ok, Closed, TimedOut, Stopped };

// A request that cannot be served; the connection closes after this answer.
struct Refusal {
  int status;
  std::string message;
};

} // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  return httpsyntax::firstHeader(headers, name);
}

void ServerResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

struct HttpServer::Impl {
  ServerHandler handler;
  HttpServerOptions options;
  int wake[2] = {-1, -1}; // readable once stop() ran; never drained

  std::mutex mu;
  std::condition_variable cv; // connection queue and serving state
  int listenFd = -1;
  bool stopping = false;
  bool serving = false;
  std::deque<int> pending; // accepted, waiting for a worker
  std::atomic<bool> stopFlag{false};

  Impl(ServerHandler h, HttpServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
      wake[0] = wake[1] = -1;
  }
  ~Impl() {
    for (int fd : wake) {
      if (fd >= 0)
        ::close(fd);
    }
  }

  void worker();
  void serveConnection(int fd);
};

namespace {

// One client connection: buffered reads that give up on stop(), time-outs and end of input.
class Connection {
public:
  Connection(int fd, int wakeFd, const HttpServerOptions& options)
      : fd_(fd), wakeFd_(wakeFd), options_(options) {}

  std::string buf;
  size_t pos = 0; // start of unconsumed bytes in buf

  size_t available() const { return buf.size() - pos; }
  std::string_view unread() const { return std::string_view(buf).substr(pos); }

  // Drops consumed bytes so the buffer does not grow across requests.
  void compact() {
    buf.erase(0, pos);
    pos = 0;
  }

  // Reads more bytes, waiting at most `timeout`.
  Io fill(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return Io::Closed;
      if (n == 0)
        return Io::TimedOut;
      if (fds[1].revents != 0)
        return Io::Stopped;
      break;
    }
    char chunk[16384];
    for (;;) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return Io::Closed;
      buf.append(chunk, static_cast<size_t>(got));
      return Io::Ok;
    }
  }

  // Until `n` unread bytes are buffered.
  Io need(size_t n) {
    while (available() < n) {
      if (Io r = fill(options_.ioTimeout); r != Io::Ok)
        return r;
    }
    return Io::Ok;
  }

  // The next line (without CRLF/LF); nullopt with `io` set when input ended, or when the
  // line grew beyond `limit` (then `io` stays Ok).
  std::optional<std::string_view> line(size_t limit, Io& io) {
    size_t scanned = pos;
    for (;;) {
      auto nl = buf.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string_view l(buf.data() + pos, nl - pos);
        pos = nl + 1;
        if (l.ends_with('\r'))
          l.remove_suffix(1);
        return l;
      }
      if (buf.size() - pos > limit) {
        io = Io::Ok;
        return std::nullopt;
      }
      scanned = buf.size();
      if ((io = fill(options_.ioTimeout)) != Io::Ok)
        return std::nullopt;
    }
  }

  bool writeAll(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    int idx = 0;
    int count = body.empty() ? 1 : 2;
    while (idx < count) {
      msghdr msg{};
      msg.msg_iov = iov + idx;
      msg.msg_iovlen = static_cast<size_t>(count - idx);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false; // includes the send time-out (EAGAIN)
      auto left = static_cast<size_t>(n);
      while (idx < count && left >= iov[idx].iov_len) {
        left -= iov[idx].iov_len;
        ++idx;
      }
      if (idx < count) {
        iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
        iov[idx].iov_len -= left;
      }
    }
    return true;
  }

private:
  int fd_;
  int wakeFd_;
  const HttpServerOptions& options_;
};

// Reads the request line and headers. nullopt with `io` set when the connection ended or
// went idle before a request began.
std::optional<ServerRequest> readHead(Connection& c, const HttpServerOptions& opt, Io& io,
                                      std::optional<Refusal>& refusal) {
  c.compact();
  // Waiting for the next request is the idle part of a keep-alive connection.
  while (c.available() == 0) {
    if ((io = c.fill(opt.idleTimeout)) != Io::Ok)
      return std::nullopt;
  }
  const size_t start = c.pos;
  auto used = [&] { return c.pos - start; };
  auto tooLarge = [&] {
    refusal = Refusal{431, "Request Header Fields Too Large"};
    return std::nullopt;
  };

  std::optional<std::string_view> first;
  // Blank lines before a request are tolerated.
  do {
    first = c.line(opt.maxHeaderBytes - std::min(used(), opt.maxHeaderBytes), io);
    if (!first) {
      if (io != Io::Ok)
        return std::nullopt;
      return tooLarge();
    }
  } while (first->empty());
  if (used() > opt.maxHeaderBytes)
    return tooLarge();

  ServerRequest req;
  {
    std::string_view l = *first;
    auto sp1 = l.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || l.find(' ', sp2 + 1) != std::string_view::npos) {
      refusal = Refusal{400, "Bad Request"};
      return std::nullopt;
    }
    req.method = std::string(l.substr(0, sp1));
    req.target = std::string(l.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(l.substr(sp2 + 1));
  }
  if (!isToken(req.method) || req.target.empty() || std::ranges::any_of(req.target, [](char ch) {
        return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f;
      })) {
    refusal = Refusal{400, "Bad Request"};
    return std::nullopt;
  }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    refusal = req.version.starts_with("HTTP/") && req.version.size() == 8
                  ? Refusal{505, "HTTP Version Not Supported"}
                  : Refusal{400, "Bad Request"};
    return std::nullopt;
  }
  req.path = percentDecode(std::string_view(req.target).substr(0, req.target.find('?')));

  for (;;) {
    auto l = c.line(opt.maxHeaderBytes - std::min(used(), opt.maxHeaderBytes), io);
    if (!l) {
      if (io != Io::Ok)
        return std::nullopt;
      return tooLarge();
    }
    if (used() > opt.maxHeaderBytes)
      return tooLarge();
    if (l->empty())
      break;
    auto colon = l->find(':');
    // No name, white space before the colon, or a folded continuation line.
    if (colon == std::string_view::npos || !isToken(l->substr(0, colon))) {
      refusal = Refusal{400, "Bad Request"};
      return std::nullopt;
    }
    std::string_view value = trimOws(l->substr(colon + 1));
    if (std::ranges::any_of(value,
                            [](char ch) { return ch == '\0' || ch == '\r' || ch == '\n'; })) {
      refusal = Refusal{400, "Bad Request"};
      return std::nullopt;
    }
    if (req.headers.size() >= opt.maxHeaderCount)
      return tooLarge();
    req.headers.emplace_back(std::string(l->substr(0, colon)), std::string(value));
  }
  return req;
}

std::optional<size_t> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 18 ||
      !std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  size_t n = 0;
  for (char ch : s)
    n = n * 10 + static_cast<size_t>(ch - '0');
  return n;
}

// Reads a chunked body into req.body; trailers are read and dropped.
Io readChunked(Connection& c, const HttpServerOptions& opt, ServerRequest& req,
               std::optional<Refusal>& refusal) {
  constexpr size_t kLineLimit = 4096;
  Io io = Io::Ok;
  for (;;) {
    auto l = c.line(kLineLimit, io);
    if (!l) {
      if (io == Io::Ok)
        refusal = Refusal{400, "Bad Request"};
      return io;
    }
    std::string_view size = trimOws(l->substr(0, l->find(';')));
    if (size.empty() || size.size() > 15) {
      refusal = Refusal{400, "Bad Request"};
      return io;
    }
    size_t n = 0;
    for (char ch : size) {
      int v = hexDigitValue(ch);
      if (v < 0) {
        refusal = Refusal{400, "Bad Request"};
        return io;
      }
      n = n * 16 + static_cast<size_t>(v);
    }
    if (n == 0)
      break;
    if (n > opt.maxBodyBytes || req.body.size() > opt.maxBodyBytes - n) {
      refusal = Refusal{413, "Payload Too Large"};
      return io;
    }
    if ((io = c.need(n + 2)) != Io::Ok)
      return io;
    std::string_view data = c.unread();
    req.body.append(data.substr(0, n));
    c.pos += n;
    // The chunk's own line end.
    auto end = c.line(2, io);
    if (!end || !end->empty()) {
      if (io == Io::Ok)
        refusal = Refusal{400, "Bad Request"};
      return io;
    }
  }
  size_t trailerBytes = 0;
  for (;;) {
    auto l = c.line(kLineLimit, io);
    if (!l) {
      if (io == Io::Ok)
        refusal = Refusal{431, "Request Header Fields Too Large"};
      return io;
    }
    if (l->empty())
      return Io::Ok;
    trailerBytes += l->size();
    if (trailerBytes > opt.maxHeaderBytes) {
      refusal = Refusal{431, "Request Header Fields Too Large"};
      return io;
    }
  }
}

std::string responseHead(const ServerResponse& res, size_t contentLength, bool close) {
  std::string head =
      "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (base::equalFold(k, "Content-Length") || base::equalFold(k, "Connection") ||
        base::equalFold(k, "Transfer-Encoding"))
      continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodyless)
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  if (close)
    head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

} // namespace

void HttpServer::Impl::serveConnection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.ioTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.ioTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string ip;
  int port = 0;
  peerAddress(fd, ip, port);
  Connection c(fd, wake[0], options);

  auto refuse = [&](const Refusal& r) {
    ServerResponse res;
    res.status = r.status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = r.message + "\n";
    if (!c.writeAll(responseHead(res, res.body.size(), true), res.body))
      return;
    // Closing with unread input would reset the connection and could destroy the answer
    // before the client reads it: read what the client still sends, for a short while.
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t drained = 0;
    while (drained < (1u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      c.compact();
      const size_t before = c.buf.size();
      if (c.fill(left) != Io::Ok)
        break;
      drained += c.buf.size() - before;
      c.buf.clear();
    }
  };

  for (;;) {
    Io io = Io::Ok;
    std::optional<Refusal> refusal;
    auto req = readHead(c, options, io, refusal);
    if (!req) {
      if (refusal)
        refuse(*refusal);
      break;
    }
    req->remoteIp = ip;
    req->remotePort = port;

    bool close = req->version == "HTTP/1.0";
    if (auto conn = req->header("Connection"); conn && listsToken(*conn, "close"))
      close = true;

    auto te = req->header("Transfer-Encoding");
    auto cl = req->header("Content-Length");
    if (te) {
      // Only chunked is spoken, and a length next to it would make the framing ambiguous.
      if (!base::equalFold(trimOws(*te), "chunked") || cl) {
        refuse(base::equalFold(trimOws(*te), "chunked") || cl ? Refusal{400, "Bad Request"}
                                                              : Refusal{501, "Not Implemented"});
        break;
      }
    }
    std::optional<size_t> length;
    if (cl) {
      // Repeated headers must agree.
      for (const auto& [k, v] : req->headers) {
        if (!base::equalFold(k, "Content-Length"))
          continue;
        auto n = parseLength(trimOws(v));
        if (!n || (length && *length != *n)) {
          refusal = Refusal{400, "Bad Request"};
          break;
        }
        length = n;
      }
      if (refusal) {
        refuse(*refusal);
        break;
      }
      if (*length > options.maxBodyBytes) {
        refuse({413, "Payload Too Large"});
        break;
      }
    }
    if ((te || (length && *length > 0)) && req->version == "HTTP/1.1") {
      if (auto expect = req->header("Expect"); expect && base::equalFold(*expect, "100-continue"))
        c.writeAll("HTTP/1.1 100 Continue\r\n\r\n", {});
    }
    if (te) {
      io = readChunked(c, options, *req, refusal);
      if (refusal) {
        refuse(*refusal);
        break;
      }
      if (io != Io::Ok)
        break;
    } else if (length && *length > 0) {
      if (c.need(*length) != Io::Ok)
        break;
      req->body.assign(c.unread().substr(0, *length));
      c.pos += *length;
    }

    ServerResponse res;
    try {
      handler(*req, res);
    } catch (...) {
      res = ServerResponse{};
      res.status = 500;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "Internal Server Error\n";
    }
    if (stopFlag.load())
      close = true;
    const bool head = req->method == "HEAD";
    const std::string headText = responseHead(res, res.body.size(), close);
    if (!c.writeAll(headText, head ? std::string_view{} : std::string_view(res.body)) || close)
      break;
  }
  ::close(fd);
}

void HttpServer::Impl::worker() {
  for (;;) {
    int fd = -1;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !pending.empty(); });
      if (pending.empty())
        return;
      fd = pending.front();
      pending.pop_front();
    }
    if (stopFlag.load()) {
      ::close(fd);
      continue;
    }
    serveConnection(fd);
  }
}

HttpServer::HttpServer(ServerHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
  if (impl_->listenFd >= 0) {
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
  }
}

base::Result<int> HttpServer::listen(std::string_view host, int port) {
  const std::string label = "listen tcp " + hostPort(host, port);
  auto bindFailure = [&](int err) {
    return base::fail(base::wrap(label, base::Error(std::string("bind: ") + std::strerror(err))));
  };
  std::lock_guard lock(impl_->mu);
  if (impl_->listenFd >= 0)
    return base::fail(label + ": already listening");
  if (impl_->wake[0] < 0)
    return base::fail(label + ": cannot create wake-up pipe");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string hostStr(host);
  const std::string portStr = std::to_string(port);
  int rc =
      ::getaddrinfo(hostStr.empty() ? nullptr : hostStr.c_str(), portStr.c_str(), &hints, &res);
  if (rc != 0)
    return base::fail(label + ": " + ::gai_strerror(rc));

  int lastErr = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // Address reuse only: port sharing would let a second server bind a port in use.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6) {
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0)
      break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0)
    return bindFailure(lastErr);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int bound = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  impl_->listenFd = fd;
  return bound;
}

base::Result<void> HttpServer::serve() {
  auto* impl = impl_.get();
  int lfd = -1;
  {
    std::lock_guard lock(impl->mu);
    if (impl->listenFd < 0 && !impl->stopping)
      return base::fail("http: serve called before listen");
    if (impl->stopping || impl->serving)
      return {};
    impl->serving = true;
    lfd = impl->listenFd;
  }

  std::vector<std::thread> workers;
  const size_t n = std::max<size_t>(impl->options.threads, 1);
  workers.reserve(n);
  for (size_t i = 0; i < n; ++i)
    workers.emplace_back([impl] { impl->worker(); });

  std::optional<base::Error> failure;
  pollfd fds[2] = {{lfd, POLLIN, 0}, {impl->wake[0], POLLIN, 0}};
  while (!impl->stopFlag.load()) {
    fds[0].revents = fds[1].revents = 0;
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      failure = base::Error(std::string("http: poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0)
      break;
    if (fds[0].revents == 0)
      continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Transient: the peer gave up, or descriptors ran out for a moment.
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO || err == EMFILE ||
          err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      failure = base::Error(std::string("http: accept: ") + std::strerror(err));
      break;
    }
    {
      std::lock_guard lock(impl->mu);
      impl->pending.push_back(fd);
    }
    impl->cv.notify_one();
  }

  {
    std::lock_guard lock(impl->mu);
    impl->stopping = true;
    impl->stopFlag = true;
    if (impl->listenFd >= 0) {
      ::close(impl->listenFd);
      impl->listenFd = -1;
    }
  }
  // Idle connections see the wake-up pipe; make sure it is readable on a listener failure too.
  if (impl->wake[1] >= 0) {
    [[maybe_unused]] auto w = ::write(impl->wake[1], "x", 1);
  }
  impl->cv.notify_all();
  for (auto& t : workers)
    t.join();
  {
    std::lock_guard lock(impl->mu);
    for (int fd : impl->pending)
      ::close(fd);
    impl->pending.clear();
    impl->serving = false;
  }
  impl->cv.notify_all();
  if (failure)
    return std::unexpected(*failure);
  return {};
}

void HttpServer::stop() {
  auto* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopping)
      return;
    impl->stopping = true;
    impl->stopFlag = true;
    // Nobody accepts on it: close it here. A running accept loop closes it itself.
    if (!impl->serving && impl->listenFd >= 0) {
      ::close(impl->listenFd);
      impl->listenFd = -1;
    }
  }
  if (impl->wake[1] >= 0) {
    [[maybe_unused]] auto w = ::write(impl->wake[1], "x", 1);
  }
  impl->cv.notify_all();
}

} // namespace platform
