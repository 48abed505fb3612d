#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/paths.h"

namespace mcpservertest {

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> vars;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name))
      vars[name] = v;
  }
  for (const auto& [k, v] : env)
    vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars)
    envStrings.push_back(k + "=" + v);
  std::vector<std::string> argvStrings = {testsupport::quorvelBinary()};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argvStrings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errFd_ = err[0];
  client_ = std::make_unique<testsupport::McpStdioClient>(in_, out_);
  errReader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      std::lock_guard lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
  });
}

ServerProcess::~ServerProcess() {
  closeInput();
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(5)) < 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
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
  in_ = -1;
}

std::string ServerProcess::drainOutput(std::chrono::milliseconds timeout) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = client_->readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    all += *line + "\n";
  }
  return all;
}

int ServerProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_)
    return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return -1;
    ::usleep(10000);
  }
}

std::string ServerProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ServerProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos)
      return true;
    siginfo_t info{};
    if (!exited_ &&
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      // The child is gone; what it wrote is all there will be.
      ::usleep(50000);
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
