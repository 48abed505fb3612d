/*
 * Starts the quorvel binary as a child with piped standard streams and talks MCP to it over
 * standard input and output through a client. Its standard error is collected on a background
 * thread under a mutex. The destructor closes input first, then sends SIGTERM, and sends SIGKILL
 * if the child outlives a five-second wait; only after that does it join the reader and close the
 * remaining descriptors. wait caches the exit status so later calls skip reaping, and waitForErr
 * notices an exit without reaping it. freeLoopbackPort lets the kernel choose a port.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "support/child_process.h"
#include "support/paths.h"

namespace mcpservertest {

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::optional<std::filesystem::path>& cwd) {
  // Variables passed in override inherited ones of the same name.
  std::map<std::string, std::string> vars = testsupport::inheritedChildEnv();
  for (const auto& [k, v] : env)
    vars[k] = v;
  std::vector<std::string> argv = {testsupport::quorvelBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const testsupport::ChildPipes child = testsupport::spawnChild(argv, vars, cwd);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  errFd_ = child.err;
  client_ = std::make_unique<testsupport::McpStdioClient>(in_, out_);
  // Reading standard error without pause keeps the child from blocking on a full pipe. EINTR is
  // retried; end of file or any other error sets errClosed_ and ends the thread.
  errReader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        errClosed_ = true;
        return;
      }
      std::lock_guard lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
  });
}

ServerProcess::~ServerProcess() {
  // Closing input first lets the stdio transport finish on its own before any signal is sent.
  closeInput();
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(5)) < 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The reader stops only at end of standard error, so it is joined after the child has ended. Its
  // descriptor is closed only after the join, never under a running read.
  if (errReader_.joinable())
    errReader_.join();
  for (int fd : {out_, errFd_}) {
    if (fd >= 0)
      ::close(fd);
  }
}

void ServerProcess::closeInput() {
  if (in_ >= 0)
    ::close(in_);
  // Marking the descriptor as closed makes later calls, including the destructor's, do nothing.
  in_ = -1;
}

std::string ServerProcess::drainOutput(std::chrono::milliseconds timeout) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Every read shares one deadline, so the whole drain is bounded by the timeout. It stops as soon
  // as readFrame returns nothing.
  while (auto line = client_->readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    all += *line + "\n";
  }
  return all;
}

int ServerProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_)
    return status_;
  auto st = testsupport::waitChild(pid_, std::chrono::steady_clock::now() + timeout);
  // On a timeout exited_ stays false, so a later call or the destructor can still reap the child.
  if (!st)
    return -1;
  exited_ = true;
  // A child ended by a signal reports -1, the same value as a timeout.
  status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  return status_;
}

std::string ServerProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

long ServerProcess::peakMemoryKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  }
  return -1;
}

bool ServerProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos)
      return true;
    siginfo_t info{};
    // WNOWAIT detects the exit without reaping the child, so wait can still collect its status
    // afterwards.
    if (!exited_ &&
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      // The child is gone: once its standard error is read to the end, what it wrote is all
      // there will be.
      while (!errClosed_ && std::chrono::steady_clock::now() < deadline)
        ::usleep(5000);
      return err().find(text) != std::string::npos;
    }
    ::usleep(10000);
  }
  return false;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back.
  // The socket is closed before returning, so another process may take the port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

} // namespace mcpservertest
