/*
 * Serves the loopback test server on a single background thread: the constructor binds an
 * ephemeral port and starts run(), which polls the listening socket and every open connection
 * together, gathers bytes per connection until a whole request (head plus Content-Length body) is
 * buffered, records its method and then answers or closes. Recorded methods and the accept count
 * are shared with the test thread under mu_; answered_ is touched only by the server thread. The
 * destructor raises stop_, and run() notices it on its next 20 ms poll.
 */
#include "support/dropping_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/text.h"

namespace testsupport {

namespace {

// The request's Content-Length (0 when absent) from its header block.
size_t contentLength(std::string_view head) {
  // Walks the head one CRLF-terminated line at a time; the first header whose name equals
  // Content-Length ignoring case and spaces decides, e.g. "content-length: 14" gives 14.
  for (std::string_view rest = head; !rest.empty();) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !base::equalFold(base::trimSpace(line.substr(0, colon)), "content-length"))
      continue;
    return static_cast<size_t>(std::stoul(base::trimSpace(line.substr(colon + 1))));
  }
  return 0;
}

} // namespace

DroppingService::DroppingService(size_t answered) : answered_(answered) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the kernel pick a free port; getsockname then reads back the one it
  // chose.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("dropping service: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  // Started last, so run() only ever sees a listening socket and a known port.
  thread_ = std::thread([this] { run(); });
}

DroppingService::~DroppingService() {
  stop_ = true;
  // Joined before the listening socket is closed, so the thread never polls a closed descriptor.
  thread_.join();
  ::close(listenFd_);
}

std::string DroppingService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

size_t DroppingService::received(std::string_view method) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count(methods_.begin(), methods_.end(), method));
}

size_t DroppingService::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

// One thread serves every connection, so an idle kept-alive one never holds up another.
void DroppingService::run() {
  std::map<int, std::string> conns; // socket → bytes read and not yet handled
  auto drop = [&conns](int fd) {
    ::close(fd);
    conns.erase(fd);
  };
  while (!stop_) {
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (const auto& [fd, buf] : conns)
      fds.push_back({fd, POLLIN, 0});
    // The 20 ms time-out bounds how long a raised stop_ goes unseen; a time-out or error just
    // rebuilds the poll set.
    if (::poll(fds.data(), fds.size(), 20) <= 0)
      continue;
    if (fds[0].revents & POLLIN) {
      if (int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        // An empty buffer entry is enough to put the new socket in the next round's poll set.
        conns[fd];
        std::lock_guard lk(mu_);
        ++connections_;
      }
    }
    // fds is a snapshot, so drop() erasing from conns does not disturb this loop.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      const int fd = fds[i].fd;
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        drop(fd);
        continue;
      }
      std::string& buf = conns[fd];
      buf.append(chunk, static_cast<size_t>(n));
      // One read may hold several pipelined requests, so this handles each complete one before
      // waiting for more.
      for (;;) {
        size_t headEnd = buf.find("\r\n\r\n");
        if (headEnd == std::string::npos)
          break;
        // E.g. a head ending at offset 100 with Content-Length 14 needs 100 + 4 + 14 = 118
        // buffered bytes.
        const size_t total = headEnd + 4 + contentLength(std::string_view(buf).substr(0, headEnd));
        if (buf.size() < total)
          break;
        const std::string method = buf.substr(0, buf.find(' '));
        buf.erase(0, total);
        {
          std::lock_guard lk(mu_);
          methods_.push_back(method);
        }
        const bool answer = method == "GET" || answered_ > 0;
        // The method is already recorded, so received() counts a dropped request too.
        if (!answer) {
          drop(fd);
          // drop() erased conns[fd], so buf must not be used again.
          break;
        }
        if (method != "GET")
          --answered_;
        const std::string_view kAnswer =
            method == "GET"
                ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
                : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                  "14\r\n\r\n{\"results\":[]}";
        if (::write(fd, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size())) {
          drop(fd);
          break;
        }
      }
    }
  }
  for (const auto& [fd, buf] : conns)
    ::close(fd);
}

} // namespace testsupport
