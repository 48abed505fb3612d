// The HTTP/1.1 server through real sockets on the loopback interface.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// How many `/slow` requests reached the handler, so a test can wait for one to be in flight.
std::atomic<int> g_slowStarted{0};

// Echoes what it received: "<method> <path> <body>", and headers X-Echo-* back.
void echo(const platform::ServerRequest& req, platform::ServerResponse& res) {
  // The "/throw" path makes the handler throw, so the test table can check that the exception
  // becomes a 500 answer and the connection stays usable.
  if (req.path == "/throw")
    throw std::runtime_error("boom");
  // The counter is raised before the 300 ms sleep, so a test that sees it change knows this
  // request is now inside the handler.
  if (req.path == "/slow") {
    ++g_slowStarted;
    std::this_thread::sleep_for(300ms);
  }
  res.setHeader("Content-Type", "text/plain");
  // The path arrives without its query, so "POST /a?q=1" with body "hello" echoes as "POST /a
  // hello"; a bodiless GET ends in a trailing space, as in "GET /c ".
  res.body = req.method + " " + req.path + " " + req.body;
  // The lower-case lookup still finds a field sent as "X-Echo", which the keep-alive test relies
  // on.
  if (auto v = req.header("x-echo"))
    res.setHeader("X-Echo", *v);
}

// A server on 127.0.0.1 with an ephemeral port, serving on its own thread.
struct Running {
  // Port 0 lets the kernel pick a free port, so tests never clash on a fixed number; the default
  // handler is the echo above.
  explicit Running(platform::HttpServerOptions opts = {}, platform::ServerHandler handler = echo)
      : http(std::move(handler), opts) {
    auto p = http.listen("127.0.0.1", 0);
    EXPECT_TRUE(p) << p.error().message();
    // If listen failed, the port stays 0, and later connects fail instead of reaching some other
    // server.
    port = p.value_or(0);
    // serve() blocks on this separate thread until stop(); the lambda captures this, so the
    // Running object must stay where it is while serving.
    served = std::async(std::launch::async, [this] { return http.serve(); });
  }
  ~Running() {
    // stop() has to come first; otherwise waiting on the serve thread would block for good.
    http.stop();
    served.wait();
  }
  platform::HttpServer http;
  int port = 0;
  std::future<base::Result<void>> served;
};

// A raw client connection.
class Client {
public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Blocking connect on loopback; a refused connection leaves connected_ false, which tests use
    // to prove the listener is closed.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed the connection (or stopped reading for `timeout`).
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = 5s) {
    // send may accept only part of the bytes, so the loop repeats until every byte has gone out.
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      // A poll timeout here means the server stopped reading and the socket buffers are full; a
      // poll error also ends the write.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test process; MSG_DONTWAIT keeps poll as the only place that waits.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      // A zero or a hard error such as EPIPE or ECONNRESET means the server closed the connection.
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Reply {
    int status = 0; // 0: nothing (closed or timed out)
    std::string head;
    std::string body;
  };

  // Reads one answer framed by its Content-Length.
  Reply read(std::chrono::milliseconds timeout = 5s) {
    Reply r;
    size_t end;
    // The head ends at the first blank line; bytes keep arriving until it shows up or fill gives
    // up.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout))
        return r;
    }
    // The head keeps the CRLF of its last field, so searches like "X-Echo: v\r\n" also match the
    // final field; erasing end + 4 also drops the blank line.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // "HTTP/1.1 " is nine characters, so for "HTTP/1.1 413 Payload..." atoi reads 413.
    r.status = std::atoi(r.head.c_str() + 9);
    size_t length = 0;
    // Only this exact spelling of the field is recognised; without it the body length is zero,
    // which is how a bare "100 Continue" interim answer is read as a reply of its own.
    if (auto at = r.head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(r.head.substr(at + 16));
    // If the connection ends partway through the body, the whole reply is dropped and status 0 is
    // returned, even though the head arrived.
    while (buf_.size() < length) {
      if (!fill(timeout))
        return Reply{};
    }
    r.body = buf_.substr(0, length);
    // Bytes past this body stay in buf_, so pipelined answers that arrived in one recv are
    // returned by later reads.
    buf_.erase(0, length);
    return r;
  }

  // True when the server closed the connection within the time.
  bool closedByServer(std::chrono::milliseconds timeout = 2s) {
    // Any bytes still arriving are appended and ignored; a timeout leaves eof_ false, so only a
    // real close by the peer gives true.
    while (fill(timeout)) {
    }
    return eof_;
  }

private:
  // One poll and one recv. It returns false both on a timeout and on end of stream, and only end
  // of stream (or a recv error) sets eof_.
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Received bytes not yet consumed by read().
  std::string buf_;
};

// Resident memory of this process.
long rssKiB() {
  // VmRSS in /proc/self/status is given in kB; -1 comes back if the line is missing.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 is a starts-with test; strtol skips the spaces after the colon.
    if (line.rfind("VmRSS:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// done is tried before the deadline is checked, so a condition that already holds returns true at
// once; otherwise it is polled every 5 ms.
template <class F> bool eventually(F done, std::chrono::milliseconds timeout = 2s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HttpServer, AnswersRequestsByTheirFraming) {
  // A body cap of 100 bytes, so a Content-Length of 101 is refused with 413.
  Running s({.maxBodyBytes = 100});
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body; // expected answer body; empty: not checked
    bool closes;
  };
  // Chunk sizes are hexadecimal: "3" plus "A" gives 3 + 10 = 13 bytes "abc0123456789", and the
  // over-cap case sends 0x40 + 0x40 = 128 bytes, which is more than the 100 allowed.
  const Case cases[] = {
      {"content-length body", "POST /a?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       200, "POST /a hello", false},
      {"chunked body with extension and trailer",
       "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "POST /b abc0123456789", false},
      {"no body, percent-decoded path", "GET /a%20b HTTP/1.1\r\n\r\n", 200, "GET /a b ", false},
      {"header names any case", "GET /h HTTP/1.1\r\nX-ECHO: v\r\n\r\n", 200, "GET /h ", false},
      {"handler exception", "GET /throw HTTP/1.1\r\n\r\n", 500, "", false},
      {"Connection: close", "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n", 200, "GET /c ", true},
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", 200, "GET /old ", true},
      {"length over the cap", "POST /big HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413, "", true},
      {"chunks over the cap",
       "POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
           "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n",
       413, "", true},
      {"garbage request line", "HELLO\r\n\r\n", 400, "", true},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, "", true},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, "", true},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400, "", true},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "", true},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "",
       true},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 505, "", true},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 400, "", true},
      {"bare LF after a header", "GET / HTTP/1.1\r\nHost: x\n\r\n", 400, "", true},
      {"blank line before the request", "\r\nGET / HTTP/1.1\r\n\r\n", 400, "", true},
      {"two Transfer-Encoding fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400, "", true},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", true},
      {"coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "",
       true},
      {"blank after chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", 400, "",
       true},
      {"blank before chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n", 400, "",
       true},
      {"malformed escape in the path", "GET /a%zz HTTP/1.1\r\n\r\n", 400, "", true},
      {"too many header fields",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             // 101 distinct fields, a count the table expects the server to refuse with 431.
             for (int i = 0; i < 101; ++i)
               h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       431, "", true},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431, "",
       true},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, so a case that ends in a close cannot affect the next one.
    Client cl(s.port);
    ASSERT_TRUE(cl.connected());
    // The write result is ignored, because the server may answer and close before a refused
    // request has been fully sent.
    cl.write(c.request);
    auto r = cl.read();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // For keep-alive cases, a second request on the same socket proves the server kept its framing
    // state in line after the first one.
    if (c.closes) {
      EXPECT_TRUE(cl.closedByServer()) << c.name;
    } else {
      // Still open: a second request on it is answered.
      cl.write("GET /again HTTP/1.1\r\n\r\n");
      EXPECT_EQ(cl.read().body, "GET /again ") << c.name;
    }
  }
}

TEST(HttpServer, KeepAliveServesManyRequestsOnOneConnection) {
  Running s;
  Client cl(s.port);
  for (int i = 0; i < 20; ++i) {
    const std::string body = "n" + std::to_string(i);
    // Content-Length follows the body, so for "n12" it is 3.
    cl.write("POST /k HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nX-Echo: " + body + "\r\n\r\n" + body);
    auto r = cl.read();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "POST /k " + body);
    EXPECT_NE(r.head.find("X-Echo: " + body + "\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("Connection: close"), std::string::npos);
  }
  // Pipelined: two requests in one write, two answers in order.
  cl.write("GET /p1 HTTP/1.1\r\n\r\nGET /p2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(cl.read().body, "GET /p1 ");
  EXPECT_EQ(cl.read().body, "GET /p2 ");
  // Expect: 100-continue gets its interim answer before the body is sent.
  cl.write("POST /e HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(cl.read().status, 100);
  cl.write("ok");
  EXPECT_EQ(cl.read().body, "POST /e ok");
}

TEST(HttpServer, IdleConnectionIsClosedAfterTheTimeout) {
  // A short idle timeout, so the close is expected well before the 2 s bound below.
  Running s({.idleTimeout = 200ms});
  Client cl(s.port);
  cl.write("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(cl.read().status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl.closedByServer(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpServer, ServesClientsConcurrently) {
  // Eight 300 ms requests would take about 2400 ms one after another; with eight workers they
  // should finish within 1500 ms.
  Running s({.threads = 8});
  std::vector<std::future<int>> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    // Each client runs on its own thread so that all eight requests are open at once.
    clients.push_back(std::async(std::launch::async, [&s] {
      Client cl(s.port);
      cl.write("GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n");
      return cl.read().status;
    }));
  }
  for (auto& c : clients)
    EXPECT_EQ(c.get(), 200);
  // Eight 300 ms requests at once, not one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(HttpServer, RemoteAddressIsTheClients) {
  std::promise<std::string> seen;
  Running s({}, [&](const platform::ServerRequest& req, platform::ServerResponse&) {
    // remotePort > 0 prints as "1"; set_value runs once, since the test sends a single request.
    seen.set_value(req.remoteIp + " " + std::to_string(req.remotePort > 0));
  });
  Client cl(s.port);
  cl.write("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(cl.read().status, 200);
  EXPECT_EQ(seen.get_future().get(), "127.0.0.1 1");
}

TEST(HttpServer, StopEndsIdleConnectionsAndWaitsForRequestsInFlight) {
  // Held by pointer so the test can take the serve result itself and then make the destructor's
  // wait harmless.
  auto s = std::make_unique<Running>();
  Client idle(s->port);
  idle.write("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(idle.read().status, 200);
  Client busy(s->port);
  // Reading the counter before sending lets the wait below detect the handler start of this
  // request, not an earlier one.
  const int slowBefore = g_slowStarted;
  busy.write("GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return g_slowStarted > slowBefore; }));

  const auto start = std::chrono::steady_clock::now();
  s->http.stop();
  auto served = s->served.get();
  EXPECT_TRUE(served) << served.error().message();
  // The slow handler is still sleeping when stop() is called; serve must return after that
  // request, well under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The request in flight got its answer, and the connection closes after it.
  auto r = busy.read(1s);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.closedByServer(1s));
  // The listener is gone.
  EXPECT_FALSE(Client(s->port).connected());
  // get() left served without shared state, and waiting on such a future is undefined, so a ready
  // deferred future is put in its place before ~Running calls wait().
  s->served = std::async(std::launch::deferred, [] { return base::Result<void>{}; });
}

TEST(HttpServer, ListenFailuresAndStopBeforeServe) {
  Running s;
  platform::HttpServer second(echo);
  // The port is already bound by s, so bind fails and the error wraps the bind cause in a "listen
  // tcp host:port" message.
  auto again = second.listen("127.0.0.1", s.port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(s.port) + ": bind: Address already in use");
  ASSERT_TRUE(again.error().cause());
  EXPECT_EQ(again.error().cause()->message(), "bind: Address already in use");

  platform::HttpServer early(echo);
  auto port = early.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
  // A stop() before serve() makes serve() return success at once and releases the listening
  // socket.
  early.stop();
  EXPECT_TRUE(early.serve());
  EXPECT_FALSE(Client(*port).connected());

  platform::HttpServer unbound(echo);
  // serve() without a prior listen() reports failure.
  EXPECT_FALSE(unbound.serve());
}

TEST(HttpServer, SlowAndIdleSocketsHoldNoWorker) {
  // Two workers and a 400 ms request timeout against 108 open sockets.
  Running s({.threads = 2, .requestTimeout = 400ms});
  // More slow senders and idle sockets than workers.
  std::vector<std::unique_ptr<Client>> slow;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(s.port));
    // An unfinished head keeps each of these connections in the middle of reading.
    slow.back()->write("POST /slow HTTP/1.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 100; ++i)
    idle.push_back(std::make_unique<Client>(s.port));
  // 8 slow plus 100 idle sockets; the wait makes sure all of them are registered before the real
  // request is timed.
  ASSERT_TRUE(eventually([&] { return s.http.connectionCount() == 108; }, 10s));

  const auto start = std::chrono::steady_clock::now();
  Client real(s.port);
  real.write("GET /real HTTP/1.1\r\n\r\n");
  EXPECT_EQ(real.read(1s).body, "GET /real ");
  // The answer must come promptly even though open sockets far outnumber the workers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);

  // Bytes that keep trickling in do not stretch the request's deadline.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(100ms);
    for (auto& c : slow)
      c->write("a");
  }
  for (auto& c : slow)
    EXPECT_TRUE(c->closedByServer(1s));
}

TEST(HttpServer, ConnectionCapDropsWhatHoldsNoServedRequest) {
  std::promise<void> release;
  // A shared_future can be copied, so the handler lambda that captures it stays copyable.
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  Running s({.maxConnections = 5}, [released, &holding](const platform::ServerRequest& req,
                                                        platform::ServerResponse& res) {
    if (req.path == "/hold") {
      holding = true;
      released.wait();
    }
    res.body = req.path;
  });
  // Waiting for the count to grow fixes the acceptance order the cap rules depend on.
  auto open = [&](std::vector<std::unique_ptr<Client>>& into) {
    const size_t before = s.http.connectionCount();
    into.push_back(std::make_unique<Client>(s.port));
    EXPECT_TRUE(eventually([&] { return s.http.connectionCount() == before + 1; }));
    return into.back().get();
  };
  auto served = [&](Client* c) {
    c->write("GET /ok HTTP/1.1\r\n\r\n");
    return c->read(1s).body == "/ok";
  };
  std::vector<std::unique_ptr<Client>> all;
  // Oldest first: two served keep-alive clients, one being answered, then two peers that never
  // complete a request (one silent since it connected, one sending a head slowly).
  Client* keptA = open(all);
  ASSERT_TRUE(served(keptA));
  Client* keptB = open(all);
  ASSERT_TRUE(served(keptB));
  Client* answering = open(all);
  answering->write("GET /hold HTTP/1.1\r\n\r\n");
  Client* silent = open(all);
  Client* reading = open(all);
  reading->write("GET / HTTP/1.1\r\nX-Slow: ");
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // Serving keptA again makes its idle time the newest, which leaves keptB as the longest idle.
  ASSERT_TRUE(served(keptA)); // now keptB has been idle the longest

  // Each newcomer at the cap ends one connection, in this order; a newcomer that completes a
  // request becomes a served client itself.
  const struct {
    const char* name;
    Client* dropped;
  } order[] = {{"silent since accepted", silent},
               {"still reading its first request", reading},
               {"longest idle keep-alive", keptB},
               {"other idle keep-alive", keptA}};
  // Each newcomer is a sixth connection, so the server must end exactly one existing connection,
  // the next one in this list.
  for (const auto& step : order) {
    all.push_back(std::make_unique<Client>(s.port));
    EXPECT_TRUE(served(all.back().get())) << step.name;
    EXPECT_TRUE(step.dropped->closedByServer(1s)) << step.name;
  }
  // The oldest connection without a completed request was being answered all along.
  release.set_value();
  EXPECT_EQ(answering->read(1s).body, "/hold");
  // Four newcomers replaced four dropped peers, and with answering that makes the cap of 5 again.
  EXPECT_EQ(s.http.connectionCount(), 5u);
}

TEST(HttpServer, FloodsAreCutOffWithMemoryBounded) {
  Running s;
  // 16 MiB of filler, shared by three cases.
  const std::string filler(16u << 20, 'a');
  const std::string blank = [] {
    std::string b;
    // 8 Mi CRLF pairs, which is also 16 MiB.
    for (int i = 0; i < (8 << 20); ++i)
      b += "\r\n";
    return b;
  }();
  struct Case {
    const char* name;
    std::string head;
    // A reference, so each case does not copy 16 MiB.
    const std::string& flood;
  };
  const Case cases[] = {
      {"blank lines before the request", "", blank},
      {"one header line", "GET / HTTP/1.1\r\nX-Long: ", filler},
      {"chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", filler},
      {"trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", filler},
  };
  for (const auto& c : cases) {
    const long before = rssKiB();
    Client cl(s.port);
    // The server must close before all 16 MiB are accepted, so one of the writes fails.
    EXPECT_FALSE(cl.write(c.head) && cl.write(c.flood)) << c.name << ": all 16 MiB were taken";
    // RSS is in KiB, so growth must stay under 8 MiB, half the flood.
    EXPECT_LT(rssKiB() - before, 8 * 1024) << c.name;
  }
}

TEST(HttpServer, RefusalsComeBeforeTheBody) {
  std::atomic<int> handled{0};
  platform::HttpServerOptions opts;
  opts.maxBodyBytes = 1024;
  opts.headCheck =
      [](const platform::ServerRequest& req) -> std::optional<platform::ServerResponse> {
    // header() yields an optional; a missing field compares unequal to "ok" and is refused.
    if (req.header("Authorization") == "ok")
      return std::nullopt;
    platform::ServerResponse res;
    res.status = 401;
    res.body = "unauthorized\n";
    return res;
  };
  Running s(opts, [&](const platform::ServerRequest& req, platform::ServerResponse& res) {
    ++handled;
    res.body = req.body;
  });

  // Refused by the check: no 100 Continue, no body read, the handler never runs.
  Client refused(s.port);
  refused.write("POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto r = refused.read(1s);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unauthorized\n");
  // The refusal closes the connection, since the unread body would otherwise be taken as the next
  // request.
  EXPECT_TRUE(refused.closedByServer());

  // Over the body limit: refused on its length alone, before the check.
  Client large(s.port);
  // A declared length of 100000000 is over the 1024 cap, so it gets 413 even with valid
  // authorization.
  large.write("POST / HTTP/1.1\r\nAuthorization: ok\r\nContent-Length: 100000000\r\n"
              "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(large.read(1s).status, 413);
  EXPECT_TRUE(large.closedByServer());

  Client ok(s.port);
  ok.write("POST / HTTP/1.1\r\nAuthorization: ok\r\nContent-Length: 5\r\n"
           "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(ok.read(1s).status, 100);
  ok.write("hello");
  EXPECT_EQ(ok.read(1s).body, "hello");
  // Only the authorized request reached the handler.
  EXPECT_EQ(handled, 1);
}

TEST(HttpServer, RequestsPerConnectionAreCapped) {
  Running s({.maxRequestsPerConnection = 3});
  Client cl(s.port);
  for (int i = 1; i <= 3; ++i) {
    cl.write("GET / HTTP/1.1\r\n\r\n");
    auto r = cl.read(1s);
    ASSERT_EQ(r.status, 200);
    // Only the third answer announces the close, since it uses up the per-connection cap.
    EXPECT_EQ(r.head.find("Connection: close") != std::string::npos, i == 3) << i;
  }
  EXPECT_TRUE(cl.closedByServer());
}

TEST(HttpServer, StopGivesUpOnAnswersAfterTheDrainTime) {
  // The 100 ms drain time is shorter than the 300 ms slow handler, so stop stops waiting for that
  // answer.
  auto s = std::make_unique<Running>(platform::HttpServerOptions{.drainTimeout = 100ms});
  Client busy(s->port);
  const int slowBefore = g_slowStarted;
  busy.write("GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return g_slowStarted > slowBefore; }));
  const auto start = std::chrono::steady_clock::now();
  s->http.stop();
  EXPECT_TRUE(s->served.get());
  // Well under the handler's 300 ms sleep, so stop did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(busy.closedByServer(1s));
  // As above, the consumed future is replaced so the destructor's wait is valid.
  s->served = std::async(std::launch::deferred, [] { return base::Result<void>{}; });
}

} // namespace
