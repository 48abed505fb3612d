// Load driver for bench/mcp.sh: starts `quorvel mcp serve` (stdio, then HTTP), measures
// sequential round trips of `ping` and `tools/list` with the server's CPU time per request, and
// the resident memory of an idle server; 64 keep-alive HTTP clients doing `tools/list`, next to
// a minimal Node.js server answering the same body to the same clients when its script is
// given; then a `quorvel_graph` call over stdio against a local stand-in of the service that
// answers at once, next to that stand-in's own round trip.
//
//   mcp_driver QUORVEL_BINARY [PING_COUNT] [LIST_COUNT] [NODE_SERVER_SCRIPT]
//
// HOME and QUORVEL_API_URL come from the environment (the script sets up a throwaway home with
// a key). Output: one line per figure, "name value unit".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every failure ends the driver with status 1. No figures are printed after it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_driver: %s\n", what.c_str());
  std::exit(1);
}

// This writes the whole string, retrying short writes and writes cut off by a signal. Any other
// error, or a write of zero bytes, ends the run.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      die("write failed");
    off += static_cast<size_t>(n);
  }
}

// A spawned process. in and out are the parent's ends of its standard input and output, and stay
// -1 when no pipes were asked for.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// With pipes the child's stdin and stdout become the pipes. Without them the child inherits the
// driver's. Its stderr always goes to /dev/null so server logs do not mix with the figures.
Child spawn(const std::vector<std::string>& argv, bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps these pipe ends out of later children, so a closed stdin here really reaches
  // end of file in the child.
  if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0))
    die("pipe");
  // The argument array is built before fork, so the child only calls dup2, open and exec.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    die("fork");
  if (pid == 0) {
    if (pipes) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
    }
    // /dev/null is opened write-only, because only stderr is redirected to it.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent closes the child's ends. Otherwise reads from out would never see end of file when
  // the child exits.
  Child c;
  c.pid = pid;
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  return c;
}

// Closing stdin first gives a stdio server end of input before SIGTERM. waitpid reaps the child.
// The output pipe is closed only after the child is gone.
void stop(Child& c) {
  if (c.in >= 0)
    ::close(c.in);
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  if (c.out >= 0)
    ::close(c.out);
}

// VmRSS is read from /proc in KiB. The result is -1 when the line or the file is missing, for
// example after the process has exited.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// CPU time (user and system, every thread) the process has used so far, to the nanosecond.
double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
    die("cannot read the CPU time of process " + std::to_string(pid));
  // Seconds and nanoseconds are combined into one floating count of seconds.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The server's CPU time per request over a stretch of the run.
class CpuMeter {
public:
  // The start reading is taken on construction. Create the meter just before the stretch to be
  // measured, so setup is left out.
  explicit CpuMeter(pid_t pid) : pid_(pid), start_(cpuSeconds(pid)) {}
  // This is the server's CPU used since construction, in microseconds, divided by the number of
  // requests. For example, 0.4 s over 2,000 requests gives 200 us.
  double microsPer(double requests) const { return (cpuSeconds(pid_) - start_) * 1e6 / requests; }

private:
  pid_t pid_;
  double start_;
};

// A JSON-RPC request with no params. The id lets each answer match its own request.
std::string request(int id, const char* method) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) + R"(,"method":")" + method +
         "\"}";
}

// The handshake request. It has id 0, so the ids of measured requests start at 1.
const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
// A notification with no id. On stdio the server sends it no answer line.
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// ---- stdio

class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}
  // This returns the next line without its newline, reading 64 KiB chunks as needed. The end of
  // the server's output ends the run.
  std::string next() {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        // Consumed text is dropped only after more than 1 MiB of it. This avoids shifting the
        // buffer after every line while keeping memory bounded.
        if (pos_ > (1u << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        die("server output ended");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// ---- HTTP over one keep-alive connection (reopened only when the server closes it)

class HttpConn {
public:
  // The token is sent as a bearer token on every request.
  HttpConn(int port, std::string token) : port_(port), token_(std::move(token)) {}
  ~HttpConn() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int connections() const { return connections_; }

  // Each call sends one POST and waits for its answer before returning, so one connection never
  // has more than one request in flight. The socket is opened on first use, or again after the
  // server asked to close.
  std::string post(const std::string& body) {
    if (fd_ < 0)
      open();
    std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + token_ +
                      "\r\nContent-Type: application/json\r\nAccept: application/json, "
                      "text/event-stream\r\n";
    // The session id the server gave in an earlier answer is sent back on every later request.
    if (!session_.empty())
      req += "Mcp-Session-Id: " + session_ + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    writeAll(fd_, req);
    return readResponse();
  }

private:
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The server may not be listening yet right after spawn. The driver retries every 10 ms, about
    // 5 s in all, with a fresh socket each time, since a socket whose connect failed is not
    // reused.
    for (int i = 0; ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
      if (i > 500)
        die("connect failed");
      ::close(fd_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // connections_ counts each open. main reads it to show whether keep-alive held during a run.
    ++connections_;
    // Bytes left from a closed connection must not be read as part of the new one's answers.
    buf_.clear();
  }

  // This appends whatever one read returns. It returns false on end of file or error, and the
  // caller decides what that means.
  bool fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // This reads the head up to the blank line and takes Content-Length from it, zero when absent.
  // It then waits for exactly that many body bytes. Anything after them stays in buf_ for the next
  // answer.
  std::string readResponse() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill())
        die("connection closed before the answer");
    }
    std::string head = buf_.substr(0, end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t length = 0;
    // Headers are matched in a lowercased copy, so any capitalisation works. 15 is the length of
    // "content-length:", and the value is read from the original head.
    if (auto p = lower.find("content-length:"); p != std::string::npos)
      length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    // The session id is kept as sent, with leading spaces skipped and cut at the end of its line.
    if (auto p = lower.find("mcp-session-id:"); p != std::string::npos) {
      size_t v = head.find_first_not_of(' ', p + 15);
      session_ = head.substr(v, head.find("\r\n", v) - v);
    }
    // The driver closes its socket after this answer only when the server says Connection: close.
    const bool close = lower.find("connection: close") != std::string::npos;
    while (buf_.size() < end + 4 + length) {
      if (!fill())
        die("connection closed inside the answer");
    }
    std::string body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    // Only 200 and 202 pass. 202 covers the answer to a notification, which has no body.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.1 202") != 0)
      die("unexpected answer: " + head.substr(0, head.find("\r\n")));
    if (close) {
      ::close(fd_);
      fd_ = -1;
    }
    return body;
  }

  int port_;
  std::string token_;
  std::string session_;
  int fd_ = -1;
  int connections_ = 0;
  std::string buf_;
};

// The figures of one sequential run. The rate counts round trips, and the latencies are per round
// trip in microseconds.
struct Figures {
  double perSecond;
  double medianMicros;
  double p99Micros;
  double cpuMicros = -1; // the server's, per request; negative when not measured
};

// Each round trip is timed on its own. The rate is count over the whole wall time. The server's
// CPU is metered only when a pid is passed.
template <class F> Figures measure(int count, F roundTrip, pid_t server = -1) {
  std::optional<CpuMeter> cpu;
  if (server > 0)
    cpu.emplace(server);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    roundTrip(i);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  // Indexes into the sorted times. With 2,000 round trips the median is element 1,000 and p99 is
  // element 1,980.
  return {count / seconds, micros[micros.size() / 2], micros[micros.size() * 99 / 100],
          cpu ? cpu->microsPer(count) : -1};
}

void print(const char* name, const Figures& f) {
  std::printf("%-22s %10.0f round trips/s   median %8.1f us   p99 %8.1f us", name, f.perSecond,
              f.medianMicros, f.p99Micros);
  // A negative value means the CPU was not measured, and that column is left out.
  if (f.cpuMicros >= 0)
    std::printf("   server cpu %6.1f us/request", f.cpuMicros);
  std::printf("\n");
}

// Concurrent keep-alive clients, each with its own session, doing tools/list for `seconds`;
// `slowSockets` connections meanwhile send a request head one byte at a time and never end it.
void concurrentRun(const char* name, pid_t server, int port, const std::string& token, int clients,
                   int seconds, int slowSockets) {
  // The slow sockets live on their own thread for the whole client run and are closed only after
  // it.
  std::atomic<bool> stopSlow{false};
  std::thread slow([&] {
    std::vector<int> fds;
    for (int i = 0; i < slowSockets; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("slow socket: connect failed");
      // A head that never reaches its blank line. The server has to keep these connections waiting
      // without holding up the real clients.
      const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    // One byte per socket about every second. Sleeping in 100 ms steps lets the thread notice
    // stopSlow within about 100 ms.
    while (!stopSlow) {
      for (int fd : fds)
        (void)!::send(fd, "a", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stopSlow; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds)
      ::close(fd);
  });
  // This gives the slow sockets time to connect before the real clients start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<std::vector<double>> micros(static_cast<size_t>(clients));
  std::vector<std::unique_ptr<HttpConn>> conns;
  // Each client runs the handshake on its own connection, so each gets its own session. This
  // happens before timing starts.
  for (int c = 0; c < clients; ++c) {
    conns.push_back(std::make_unique<HttpConn>(port, token));
    conns.back()->post(kInitialize);
    conns.back()->post(kInitialized);
  }
  // The threads spin on go. go is set only after end and the CPU meter are ready, so every thread
  // reads a valid end and none starts early.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::optional<CpuMeter> cpu;
  const auto until = [&] { return Clock::now() + std::chrono::seconds(seconds); };
  Clock::time_point end;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!go)
        std::this_thread::yield();
      auto& out = micros[static_cast<size_t>(c)];
      // The ids start at 1 and keep going until the shared deadline. The request in flight at the
      // deadline still finishes and is counted.
      for (int i = 1; Clock::now() < end; ++i) {
        const auto t0 = Clock::now();
        conns[static_cast<size_t>(c)]->post(request(i, "tools/list"));
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  // The meter starts after all handshakes, so their CPU is not counted.
  cpu.emplace(server);
  const auto start = Clock::now();
  end = until();
  go = true;
  for (auto& t : threads)
    t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  size_t done = 0;
  for (auto& m : micros)
    done += m.size();
  // With no completed requests the CPU figure stays 0. The run is then ended just below.
  const double cpuMicros = done > 0 ? cpu->microsPer(static_cast<double>(done)) : 0;
  stopSlow = true;
  slow.join();

  std::vector<double> all;
  for (auto& m : micros)
    all.insert(all.end(), m.begin(), m.end());
  std::sort(all.begin(), all.end());
  if (all.empty())
    die("no requests completed");
  // The rate uses the wall time of the whole run. The percentiles use all clients' times pooled
  // and sorted.
  std::printf("%-22s %10.0f requests/s   p50 %8.1f us   p99 %8.1f us   max %9.1f us   "
              "server cpu %6.1f us/request\n",
              name, static_cast<double>(all.size()) / elapsed, all[all.size() / 2],
              all[all.size() * 99 / 100], all.back(), cpuMicros);
}

// Binding port 0 lets the kernel choose a port. The port is read back and the socket closed, so
// the server spawned next can bind it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no free port");
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// ---- a stand-in for the service: every request is answered at once with "{}", on
// keep-alive connections

class FakeService {
public:
  // Port 0 on loopback gives an ephemeral port. The accept thread is detached and runs until the
  // driver exits.
  FakeService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("fake service: no port");
    port_ = ntohs(a.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }
  long requests() const { return requests_.load(); }

private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is simply retried.
      if (c < 0)
        continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  // This serves requests one after another on one connection. It reads a head and its
  // Content-Length body, discards both and answers "{}". Bytes already read past the body stay in
  // buf for the next request. End of file closes the connection.
  void serve(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string lower = buf.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      size_t length = 0;
      if (auto p = lower.find("content-length:"); p != std::string::npos)
        length = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4 + length);
      // The count rises before the answer is written. When a client has read its answer,
      // requests() already includes that request.
      ++requests_;
      writeAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                  "2\r\n\r\n{}");
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<long> requests_{0};
};

// One keep-alive GET to the stand-in, as the service client would send it.
class DirectConn {
public:
  explicit DirectConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      die("fake service: connect failed");
  }
  ~DirectConn() { ::close(fd_); }
  void get() {
    writeAll(fd_, "GET /v1/graph?namespace=n&project_id=p HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "X-API-Key: bench-key\r\n\r\n");
    std::string got;
    char chunk[4096];
    while (got.find("{}") == std::string::npos) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0)
        die("fake service: answer ended");
      got.append(chunk, static_cast<size_t>(n));
    }
  }

private:
  int fd_ = -1;
};

std::string graphCall(int id) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"quorvel_graph","arguments":)"
         R"({"project_uuid":"p","namespace_uuid":"n"}}})";
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    die("usage: mcp_driver QUORVEL_BINARY [PING_COUNT] [LIST_COUNT] [NODE_SERVER_SCRIPT]");
  const std::string bin = argv[1];
  // The default counts. HTTP runs a quarter of PING_COUNT, and the tool call runs half of
  // LIST_COUNT.
  const int pings = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int lists = argc > 3 ? std::atoi(argv[3]) : 2000;
  const std::string nodeScript = argc > 4 ? argv[4] : "";
  ::signal(SIGPIPE, SIG_IGN);

  // stdio
  {
    // A stdio server. Requests go in as lines on its stdin, and answers come back as lines on its
    // stdout.
    Child c = spawn({bin, "mcp", "serve"}, true);
    LineReader reader(c.out);
    // Both handshake messages are sent at once. Only initialize has an id, so one answer line is
    // read.
    writeAll(c.in, std::string(kInitialize) + "\n" + kInitialized + "\n");
    reader.next();
    // The one-second pause lets startup work settle before the idle memory is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("%-22s %10ld KiB\n", "idle RSS (stdio)", rssKiB(c.pid));
    for (int i = 0; i < 1000; ++i) { // warm-up
      writeAll(c.in, request(i + 1, "ping") + "\n");
      reader.next();
    }
    // No pid is passed here, so stdio runs report no server CPU.
    print("stdio ping", measure(pings, [&](int i) {
            writeAll(c.in, request(i + 1, "ping") + "\n");
            reader.next();
          }));
    print("stdio tools/list", measure(lists, [&](int i) {
            writeAll(c.in, request(i + 1, "tools/list") + "\n");
            reader.next();
          }));
    std::printf("%-22s %10ld KiB\n", "RSS after load (stdio)", rssKiB(c.pid));
    stop(c);
  }

  // HTTP
  {
    const int port = freePort();
    // pipes is false, so the HTTP server's stdout is the driver's own. Its stderr goes to
    // /dev/null.
    Child c = spawn({bin, "mcp", "serve", "--transport", "http", "--addr",
                     "127.0.0.1:" + std::to_string(port), "--bearer-token", "bench-token"},
                    false);
    // The first post retries the connect until the new server listens.
    HttpConn conn(port, "bench-token");
    // initialize gives the session id this connection sends from now on.
    conn.post(kInitialize);
    conn.post(kInitialized);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("%-22s %10ld KiB\n", "idle RSS (http)", rssKiB(c.pid));
    for (int i = 0; i < 500; ++i)
      conn.post(request(i + 1, "ping"));
    // The count before the measured runs. The difference printed below is 0 when the server kept
    // the connection open throughout.
    const int before = conn.connections();
    print("http ping", measure(
                           pings / 4, [&](int i) { conn.post(request(i + 1, "ping")); }, c.pid));
    print("http tools/list",
          measure(
              lists, [&](int i) { conn.post(request(i + 1, "tools/list")); }, c.pid));
    std::printf("%-22s %10d\n", "http connections used", conn.connections() - before);
    // This tools/list answer is the body the Node.js server is given to send.
    const std::string listBody = conn.post(request(1, "tools/list"));
    // The same 64 clients for 10 s, first alone and then beside 64 slow sockets.
    concurrentRun("http 64 clients", c.pid, port, "bench-token", 64, 10, 0);
    concurrentRun("http 64 + 64 slow", c.pid, port, "bench-token", 64, 10, 64);
    std::printf("%-22s %10ld KiB\n", "RSS after load (http)", rssKiB(c.pid));
    stop(c);

    // The same clients against a minimal Node.js server answering the same body.
    if (!nodeScript.empty()) {
      // mkstemp replaces the X's and creates the file. The file is removed once the Node.js run is
      // over.
      char bodyFile[] = "/tmp/mcp-bench-body-XXXXXX";
      int fd = ::mkstemp(bodyFile);
      if (fd < 0)
        die("mkstemp");
      writeAll(fd, listBody);
      ::close(fd);
      const int nodePort = freePort();
      Child node = spawn({"node", nodeScript, std::to_string(nodePort), bodyFile}, false);
      concurrentRun("node 64 clients", node.pid, nodePort, "bench-token", 64, 10, 0);
      stop(node);
      ::unlink(bodyFile);
    }
  }

  // A tool call over stdio against the stand-in (the answer's session totals are stored on
  // the service too, so one call may take more than one request).
  {
    // The URL is set before the spawn, so the stdio server started next inherits it.
    FakeService fake;
    const std::string url = "http://127.0.0.1:" + std::to_string(fake.port());
    ::setenv("QUORVEL_API_URL", url.c_str(), 1);
    Child c = spawn({bin, "mcp", "serve"}, true);
    LineReader reader(c.out);
    writeAll(c.in, std::string(kInitialize) + "\n" + kInitialized + "\n");
    reader.next();
    // At least one call, so the per-call division below has no zero.
    const int calls = std::max(1, lists / 2);
    for (int i = 0; i < 200; ++i) { // warm-up
      writeAll(c.in, graphCall(i + 1) + "\n");
      reader.next();
    }
    // The count is taken after the warm-up, so the 200 warm-up calls are left out of requests per
    // call.
    const long before = fake.requests();
    Figures graph = measure(calls, [&](int i) {
      writeAll(c.in, graphCall(i + 1) + "\n");
      reader.next();
    });
    const double perCall = static_cast<double>(fake.requests() - before) / calls;
    stop(c);
    DirectConn direct(fake.port());
    for (int i = 0; i < 200; ++i)
      direct.get();
    Figures service = measure(calls, [&](int) { direct.get(); });
    print("stdio quorvel_graph", graph);
    print("service alone", service);
    std::printf("%-22s %10.1f\n", "requests per call", perCall);
    // The tool's own cost is its median minus the service time it waited for. For example, 300 us
    // per call with 2 requests per call and a 50 us service median gives 200 us.
    std::printf("%-22s %10.1f us (median, above the service's own time)\n", "tool overhead",
                graph.medianMicros - perCall * service.medianMicros);
  }
  return 0;
}
