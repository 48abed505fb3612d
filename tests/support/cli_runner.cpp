#include "support/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace testsupport {

namespace {

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

CliRunner::CliRunner() : binary_(quorvelBinary()) {
  for (auto& [name, value] : inheritedChildEnv())
    env_[name] = std::move(value);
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
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : env_) {
    if (v)
      env[k] = *v;
  }
  std::vector<std::string> argv{binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildPipes child = spawnChild(argv, env, cwd_);
  const pid_t pid = child.pid;

  CliResult res;
  int inFd = child.in;
  size_t written = 0;
  if (input_.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    setNonBlocking(inFd);
  }
  int outFd = child.out, errFd = child.err;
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
  std::optional<int> ended = waitChild(pid, deadline);
  if (!ended) {
    res.timedOut = true;
    ::kill(-pid, SIGKILL);
    ended = waitChild(pid, std::chrono::steady_clock::time_point::max());
  }
  const int status = *ended;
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
