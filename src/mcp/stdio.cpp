// Newline-delimited JSON-RPC over a pair of descriptors (standard input and output).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/files.h"
#include "mcp/server_impl.h"
#include "mcp/signals.h"
#include "platform/worker_pool.h"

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
    if (const int err = base::writeAll(fd_, line); err != 0) {
      failed_ = true;
      server.log(std::string("mcp: writing to standard output failed: ") + std::strerror(err));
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

// The answer to a line longer than the limit; the line itself is never parsed.
std::string tooLarge(size_t limit) {
  return jsonrpc::errorFrame(jsonrpc::kInvalidRequest, "Invalid Request: message larger than " +
                                                           std::to_string(limit) + " bytes");
}

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    line.remove_prefix(1);
  return line;
}

// Cuts the input into lines of at most `limit` bytes. A longer line is answered as soon as the
// limit is passed and the rest of it, up to its end, is dropped.
class lineSplitter {
public:
  lineSplitter(size_t limit, std::function<void(std::string_view)> onLine,
               std::function<void()> onTooLarge)
      : limit_(limit), onLine_(std::move(onLine)), onTooLarge_(std::move(onTooLarge)) {}

  void feed(std::string_view chunk) {
    // Each byte is looked at once: only the new bytes are searched for line ends.
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(nl + 1)) {
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (pending_.size() + nl > limit_) {
        onTooLarge_();
        pending_.clear();
        continue;
      }
      if (pending_.empty()) {
        onLine_(chunk.substr(0, nl));
      } else {
        pending_.append(chunk.substr(0, nl));
        onLine_(pending_);
        pending_.clear();
      }
    }
    if (skipping_)
      return;
    if (pending_.size() + chunk.size() > limit_) {
      // Answered now, so a client that never ends the line still hears why nothing comes.
      onTooLarge_();
      pending_.clear();
      skipping_ = true;
      return;
    }
    pending_.append(chunk);
  }

  // The end of the input: a last frame without its line end still counts.
  void finish() {
    if (!pending_.empty() && !skipping_)
      onLine_(pending_);
    pending_.clear();
  }

private:
  const size_t limit_;
  std::function<void(std::string_view)> onLine_;
  std::function<void()> onTooLarge_;
  std::string pending_;   // the start of a line whose end has not come yet
  bool skipping_ = false; // inside a line that went over the limit
};

enum class inputEnd { EndOfInput, Signal, Failed };

// Reads `fd` until its end, a stop signal or a read error, handing each chunk to `feed`.
inputEnd readInput(int fd, int signalFd, lineSplitter& lines, base::Result<void>& result) {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      result = base::fail(std::string("mcp: poll: ") + std::strerror(errno));
      return inputEnd::Failed;
    }
    if (fds[1].revents & POLLIN)
      return inputEnd::Signal; // SIGINT or SIGTERM
    if (fds[0].revents == 0)
      continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0)
      return inputEnd::EndOfInput;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      result = base::fail(std::string("mcp: reading standard input: ") + std::strerror(errno));
      return inputEnd::Failed;
    }
    lines.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

} // namespace

base::Result<void> Server::serveStdio(const StdioOptions& options) {
  auto impl = impl_;
  auto session = std::make_shared<Session>("stdio", "stdio");
  auto writer = std::make_shared<FrameWriter>(options.outFd);
  platform::WorkerPool pool(impl->options.toolWorkers);
  StopSignals signals(options.handleSignals);
  if (!signals.ok())
    return base::fail(std::string("mcp: pipe: ") + std::strerror(errno));

  auto onLine = [&](std::string_view raw) {
    std::string_view line = trimLine(raw);
    if (line.empty())
      return;
    jsonrpc::Message msg = jsonrpc::parse(line);
    if (msg.kind == jsonrpc::Kind::Request && msg.method == "tools/call") {
      // Calls run on the pool so that a slow one never holds up ping or the next message;
      // known from now on, so that one still waiting there can be cancelled too.
      impl->beginCall(session, msg.id);
      pool.submit([impl, session, writer, msg = std::move(msg)] {
        if (auto answer = impl->handle(session, msg))
          writer->send(*answer, *impl);
      });
      return;
    }
    if (auto answer = impl->handle(session, msg))
      writer->send(*answer, *impl);
  };
  const size_t limit = std::max<size_t>(options.maxLineBytes, 1);
  lineSplitter lines(limit, onLine, [&] { writer->send(tooLarge(limit), *impl); });

  base::Result<void> result;
  if (readInput(options.inFd, signals.fd(), lines, result) == inputEnd::EndOfInput)
    lines.finish();

  if (!pool.drain(options.drainTimeout)) {
    impl->log("mcp: tool calls still running after the input ended; not waiting for them");
  }
  // The writer closes first: a call canceled by the session's end may answer at once, and that
  // answer must not reach an output whose serving is over.
  writer->close();
  session->close();
  if (!result)
    impl->log(result.error().message());
  return result;
}

} // namespace mcp
