#include "support/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/fake_service.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace testsupport {

namespace {

const char* const kPassThrough[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                    "TSAN_OPTIONS"};

std::string findInPath(const std::string& prog, const std::string& pathVar) {
  if (prog.find('/') != std::string::npos)
    return prog;
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos)
      end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return prog;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void ignoreSigpipeOnce() {
  // Writing to a child that stopped reading must not kill the test process.
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

} // namespace

CliRunner::CliRunner() : binary_(quorvelBinary()) {
  for (const char* name : kPassThrough) {
    if (const char* v = std::getenv(name))
      env_[name] = v;
  }
  if (!env_.count("PATH"))
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
}

CliRunner::CliRunner(const TempHome& h) : CliRunner() {
  home(h.path());
}

CliRunner& CliRunner::home(const std::filesystem::path& dir) {
  env_["HOME"] = dir.string();
  return *this;
}
CliRunner& CliRunner::cwd(const std::filesystem::path& dir) {
  cwd_ = dir;
  return *this;
}
CliRunner& CliRunner::env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  return *this;
}
CliRunner& CliRunner::unsetEnv(const std::string& name) {
  env_[name] = std::nullopt;
  return *this;
}
CliRunner& CliRunner::service(const FakeService& svc) {
  return env("QUORVEL_API_URL", svc.url());
}
CliRunner& CliRunner::input(std::string stdinText) {
  input_ = std::move(stdinText);
  return *this;
}
CliRunner& CliRunner::timeout(std::chrono::milliseconds t) {
  timeout_ = t;
  return *this;
}
CliRunner& CliRunner::binary(std::string path) {
  binary_ = std::move(path);
  return *this;
}

CliResult CliRunner::run(const std::vector<std::string>& args) const {
  ignoreSigpipeOnce();

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> envStrings;
  std::string pathVar;
  for (const auto& [k, v] : env_) {
    if (!v)
      continue;
    envStrings.push_back(k + "=" + *v);
    if (k == "PATH")
      pathVar = *v;
  }
  std::string prog = findInPath(binary_, pathVar);
  std::vector<std::string> argStrings{binary_};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argStrings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string dir = cwd_ ? cwd_->string() : std::string();

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }

  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      const char msg[] = "cli runner: chdir failed\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::execve(prog.c_str(), argv.data(), envp.data());
    const char msg[] = "cli runner: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  CliResult res;
  int inFd = in[1];
  size_t written = 0;
  if (input_.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    setNonBlocking(inFd);
  }
  int outFd = out[0], errFd = err[0];
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !res.timedOut) {
      res.timedOut = true;
      ::kill(-pid, SIGKILL);
      // Give the pipes a moment to reach end-of-file now that the group is gone.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      continue;
    }
    if (left.count() <= 0)
      break;
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outFd >= 0)
      fds[iOut = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0)
      fds[iErr = n++] = {errFd, POLLIN, 0};
    if (inFd >= 0)
      fds[iIn = n++] = {inFd, POLLOUT, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR)
      break;
    if (rc <= 0)
      continue;
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
        return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(iOut, outFd, res.out);
    drain(iErr, errFd, res.err);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, input_.data() + written, input_.size() - written);
      if (w > 0)
        written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input_.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0)
      ::close(fd);
  }
  // The pipes can close before the program ends (it may close them itself): keep the
  // time-out while waiting for it too.
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR))
      break;
    if (!res.timedOut && std::chrono::steady_clock::now() >= deadline) {
      res.timedOut = true;
      ::kill(-pid, SIGKILL);
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

CliResult runCli(const std::vector<std::string>& args, const std::filesystem::path& home,
                 const std::filesystem::path& cwd, std::string_view stdinText,
                 const std::map<std::string, std::string>& extraEnv,
                 std::chrono::milliseconds timeout) {
  CliRunner r;
  r.home(home).cwd(cwd).input(std::string(stdinText)).timeout(timeout);
  for (const auto& [k, v] : extraEnv)
    r.env(k, v);
  return r.run(args);
}

} // namespace testsupport
