// Newline-delimited JSON-RPC over a pair of descriptors (standard input and output).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "mcp/server_impl.h"
#include "mcp/worker_pool.h"

namespace mcp {

namespace {

// Answers from concurrent calls: one write per frame under one lock, so frames never
// interleave. After the serving ends, late answers are dropped (the descriptor may be gone).
class FrameWriter {
public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  void send(const std::string& frame, const Server::Impl& server) {
    std::string line = frame;
    line.push_back('\n');
    std::lock_guard lock(mu_);
    if (closed_ || failed_)
      return;
    if (!writeWhole(fd_, line)) {
      failed_ = true;
      server.log(std::string("mcp: writing to standard output failed: ") + std::strerror(errno));
    }
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

private:
  const int fd_;
  std::mutex mu_;
  bool closed_ = false;
  bool failed_ = false;
};

// One pipe for the whole process, made on first use and never closed, so the signal handler
// can never write to a descriptor that is being closed or reused.
int g_signalPipe[2] = {-1, -1};

bool signalPipe() {
  static const bool ok = ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
  return ok;
}

void drainSignalPipe() {
  char buf[64];
  while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
}

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// SIGINT and SIGTERM end the serving, and SIGPIPE is ignored (a reader that went away shows
// as a failed write), until the previous dispositions come back at the end.
class SignalScope {
public:
  explicit SignalScope(bool enabled) : enabled_(enabled) {
    if (!enabled_)
      return;
    drainSignalPipe();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &oldPipe_);
  }
  ~SignalScope() {
    if (!enabled_)
      return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGPIPE, &oldPipe_, nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

private:
  bool enabled_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldPipe_ {};
};

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    line.remove_prefix(1);
  return line;
}

} // namespace

base::Result<void> Server::serveStdio(const StdioOptions& options) {
  auto impl = impl_;
  auto session = std::make_shared<Session>("stdio", "stdio");
  auto writer = std::make_shared<FrameWriter>(options.outFd);
  WorkerPool pool(impl->options.toolWorkers);
  if (options.handleSignals && !signalPipe())
    return base::fail(std::string("mcp: pipe: ") + std::strerror(errno));
  SignalScope signals(options.handleSignals);
  const int signalFd = options.handleSignals ? g_signalPipe[0] : -1; // poll skips -1

  auto onLine = [&](std::string_view raw) {
    std::string_view line = trimLine(raw);
    if (line.empty())
      return;
    jsonrpc::Message msg = jsonrpc::parse(line);
    if (msg.kind == jsonrpc::Kind::Request && msg.method == "tools/call") {
      // Calls run on the pool so that a slow one never holds up ping or the next message.
      pool.submit([impl, session, writer, msg = std::move(msg)] {
        if (auto answer = impl->handle(session, msg))
          writer->send(*answer, *impl);
      });
      return;
    }
    if (auto answer = impl->handle(session, msg))
      writer->send(*answer, *impl);
  };

  base::Result<void> result;
  bool endOfInput = false;
  std::string pending;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{options.inFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR)
        continue;
      result = base::fail(std::string("mcp: poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN)
      break; // SIGINT or SIGTERM
    if (fds[0].revents == 0)
      continue;
    ssize_t n = ::read(options.inFd, buf, sizeof buf);
    if (n == 0) {
      endOfInput = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      result = base::fail(std::string("mcp: reading standard input: ") + std::strerror(errno));
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      onLine(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (endOfInput && !pending.empty())
    onLine(pending); // a last frame without its line end

  if (!pool.drain(options.drainTimeout)) {
    impl->log("mcp: tool calls still running after the input ended; not waiting for them");
  }
  session->close();
  writer->close();
  if (!result)
    impl->log(result.error().message());
  return result;
}

} // namespace mcp
