#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "platform/interrupt.h"

extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return false;
    read.fd = fds[0];
    write.fd = fds[1];
    return true;
  }
};

// Argument and environment arrays prepared before the child starts, so nothing between fork
// and exec allocates.
struct CStrings {
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string> v) : owned(std::move(v)) {
    for (auto& s : owned)
      ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** data() { return ptrs.data(); }
};

std::vector<std::string>
mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  for (const auto& [key, value] : additions) {
    const std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// Go's findExecutable: an existing non-directory the caller may execute.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno;
  if (S_ISDIR(st.st_mode))
    return EISDIR;
  if (::eaccess(path.c_str(), X_OK) != 0)
    return errno;
  return 0;
}

std::string execPrefix(std::string_view name) {
  return "exec: " + base::goQuote(name) + ": ";
}

// SIGPIPE stays blocked on this thread while we write the child's standard input, so a child
// that exits early cannot kill us; a SIGPIPE raised meanwhile is consumed before unblocking.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

private:
  sigset_t pipeSet_{}, old_{};
  bool wasPending_ = false;
};

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// After the group was killed, output still buffered in the pipes is collected for at most
// this long (a process that left the group could otherwise keep them open for ever).
constexpr auto kDrainAfterKill = 2s;

} // namespace

bool processGroupRunning(pid_t pgid) {
  if (pgid <= 0 || (::kill(-pgid, 0) != 0 && errno == ESRCH))
    return false;
  // Members that have ended but wait for their parent to reap them still count for kill():
  // look at each one's state.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return true;
  bool running = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
      continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    char buf[512];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
      continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid && state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

void endProcessGroup(pid_t pgid, std::chrono::milliseconds grace) {
  if (pgid <= 0 || ::kill(-pgid, SIGTERM) != 0)
    return;
  const auto until = SteadyClock::now() + grace;
  while (SteadyClock::now() < until) {
    if (!processGroupRunning(pgid))
      return;
    ::usleep(5000);
  }
  ::kill(-pgid, SIGKILL);
}

std::optional<base::Error> ProcessResult::failure() const {
  if (signal != 0) {
    const char* descr = ::sigdescr_np(signal);
    std::string text = descr != nullptr ? descr : "signal " + std::to_string(signal);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return base::Error("signal: " + text);
  }
  if (exitCode != 0)
    return base::Error("exit status " + std::to_string(exitCode));
  return std::nullopt;
}

base::Result<std::string> lookPath(std::string_view name) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    int err = checkExecutable(file);
    if (err == 0)
      return file;
    if (err == ENOENT || err == ENOTDIR) {
      return base::fail(execPrefix(name) + base::pathError("stat", file, err).message());
    }
    return base::fail(execPrefix(name) + base::errnoText(err));
  }
  const std::string pathEnv = base::getEnv("PATH").value_or("");
  for (const auto& entry : base::split(pathEnv, ":")) {
    const std::string dir = entry.empty() ? "." : entry;
    const std::string candidate = dir + "/" + file;
    if (checkExecutable(candidate) != 0)
      continue;
    if (!candidate.starts_with('/')) {
      // A program found through a relative PATH entry would depend on the working directory.
      return base::fail(execPrefix(name) +
                        "cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return base::fail(execPrefix(name) + "executable file not found in $PATH");
}

base::Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                       const ProcessOptions& options) {
  if (argv.empty())
    return base::fail("exec: no command");
  TRY_ASSIGN(const std::string path, lookPath(argv[0]));

  if (!options.dir.empty()) {
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0) {
      return base::fail(base::pathError("chdir", options.dir, errno));
    }
    if (!S_ISDIR(st.st_mode))
      return base::fail(base::pathError("chdir", options.dir, ENOTDIR));
  }

  // The deadline is the earlier of the context's and the timeout's.
  std::optional<SteadyClock::time_point> deadline;
  if (options.timeout) {
    // A time-out beyond what the clock can hold is no deadline rather than one in the past.
    const auto now = SteadyClock::now();
    if (*options.timeout < SteadyClock::time_point::max() - now)
      deadline = now + std::chrono::duration_cast<SteadyClock::duration>(*options.timeout);
  }
  if (options.ctx) {
    if (auto d = options.ctx->deadline(); d && (!deadline || *d < *deadline))
      deadline = d;
  }

  Pipe out, err, in;
  Fd devNull;
  if (!out.open() || (!options.combineOutput && !err.open())) {
    return base::fail("pipe: " + base::errnoText(errno));
  }
  if (options.stdinText) {
    if (!in.open())
      return base::fail("pipe: " + base::errnoText(errno));
  } else {
    devNull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull.fd < 0)
      return base::fail(base::pathError("open", "/dev/null", errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, options.stdinText ? in.read.fd : devNull.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, options.combineOutput ? out.write.fd : err.write.fd,
                                   2);
  if (!options.dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  // Only the three standard streams reach the command: a descriptor another thread opened
  // without close-on-exec (or is about to mark) stays ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0); // its own group, so a kill reaches its children too
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  CStrings args(argv);
  CStrings envp(mergedEnvironment(options.env));
  pid_t pid = -1;
  int spawnErr = 0;
  {
    interrupt::SpawnGuard spawning;
    spawnErr = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp.data());
    if (spawnErr == 0)
      interrupt::recordProcessGroup(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnErr != 0)
    return base::fail("fork/exec " + path + ": " + base::errnoText(spawnErr));

  out.write.reset();
  err.write.reset();
  in.read.reset();
  devNull.reset();
  struct GroupRecord {
    pid_t pid;
    ~GroupRecord() { interrupt::forgetProcessGroup(pid); }
  } groupRecord{pid};

  SigpipeGuard sigpipeGuard;
  ProcessResult result;
  Fd pidfd(openPidfd(pid));
  bool reaped = false;
  auto reap = [&](int flags) {
    if (reaped)
      return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r != pid)
      return;
    reaped = true;
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exitCode = -1;
      result.signal = WTERMSIG(status);
    }
  };

  std::string_view pendingInput;
  if (options.stdinText) {
    pendingInput = *options.stdinText;
    if (pendingInput.empty())
      in.write.reset();
    else
      setNonBlocking(in.write.fd);
  }
  setNonBlocking(out.read.fd);
  if (err.read.fd >= 0)
    setNonBlocking(err.read.fd);

  // Ending the group: SIGTERM first so its tools can clean up, SIGKILL once the grace is over.
  bool killed = false;
  std::optional<SteadyClock::time_point> hardKillAt;
  std::optional<SteadyClock::time_point> drainUntil;
  auto killGroup = [&] {
    ::kill(-pid, SIGTERM);
    killed = true;
    hardKillAt = SteadyClock::now() + kEndGrace;
    drainUntil = *hardKillAt + kDrainAfterKill;
  };
  auto hardKillWhenDue = [&] {
    if (hardKillAt && SteadyClock::now() >= *hardKillAt) {
      ::kill(-pid, SIGKILL);
      hardKillAt.reset();
    }
  };

  // With a limit, only the head is held; the rest passes through `buf` and is dropped.
  auto keep = [&](std::string& sink, bool& longer, std::string_view chunk) {
    if (!options.outputLimit) {
      sink.append(chunk);
      return;
    }
    const size_t room = *options.outputLimit - std::min(*options.outputLimit, sink.size());
    sink.append(chunk.substr(0, room));
    if (chunk.size() > room)
      longer = true;
  };
  if (options.outputLimit) {
    result.out.reserve(*options.outputLimit);
    if (err.read.fd >= 0)
      result.err.reserve(*options.outputLimit);
  }
  char buf[65536];
  while (out.read.fd >= 0 || err.read.fd >= 0 || !reaped) {
    if (!killed) {
      if (options.ctx && options.ctx->done()) {
        if (base::is(*options.ctx->err(), base::ErrDeadlineExceeded()))
          result.timedOut = true;
        else
          result.canceled = true;
        killGroup();
      } else if (deadline && SteadyClock::now() >= *deadline) {
        result.timedOut = true;
        killGroup();
      }
    }
    hardKillWhenDue();
    if (killed && out.read.fd < 0 && err.read.fd < 0 && (reaped || !hardKillAt))
      break;
    if (drainUntil && SteadyClock::now() >= *drainUntil)
      break;

    std::vector<pollfd> fds;
    if (out.read.fd >= 0)
      fds.push_back({out.read.fd, POLLIN, 0});
    if (err.read.fd >= 0)
      fds.push_back({err.read.fd, POLLIN, 0});
    if (in.write.fd >= 0)
      fds.push_back({in.write.fd, POLLOUT, 0});
    if (pidfd.fd >= 0 && !reaped)
      fds.push_back({pidfd.fd, POLLIN, 0});

    // Wake up for the deadline, for a context that may be canceled at any time, and without
    // a pidfd to notice the child's exit once its pipes are closed.
    std::optional<SteadyClock::duration> wait;
    if (deadline)
      wait = std::max<SteadyClock::duration>(*deadline - SteadyClock::now(), 0ns);
    if (drainUntil)
      wait = std::max<SteadyClock::duration>(*drainUntil - SteadyClock::now(), 0ns);
    if (hardKillAt) {
      auto untilKill = std::max<SteadyClock::duration>(*hardKillAt - SteadyClock::now(), 0ns);
      wait = wait ? std::min(*wait, untilKill) : untilKill;
    }
    if (options.ctx)
      wait = wait ? std::min<SteadyClock::duration>(*wait, 20ms) : 20ms;
    if (pidfd.fd < 0 && !reaped)
      wait = wait ? std::min<SteadyClock::duration>(*wait, 10ms) : 10ms;
    int timeoutMs = -1;
    if (wait) {
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count());
    }
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR)
      break;

    for (const auto& p : fds) {
      if (p.revents == 0)
        continue;
      if (p.fd == out.read.fd || p.fd == err.read.fd) {
        Fd& source = p.fd == out.read.fd ? out.read : err.read;
        std::string& sink = p.fd == out.read.fd ? result.out : result.err;
        bool& longer = p.fd == out.read.fd ? result.outLonger : result.errLonger;
        ssize_t got = ::read(source.fd, buf, sizeof buf);
        if (got > 0)
          keep(sink, longer, std::string_view(buf, static_cast<size_t>(got)));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
          source.reset();
      } else if (p.fd == in.write.fd) {
        ssize_t put = ::write(in.write.fd, pendingInput.data(), pendingInput.size());
        if (put > 0)
          pendingInput.remove_prefix(static_cast<size_t>(put));
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) {
          in.write.reset(); // all written, or the child stopped reading (EPIPE)
        }
      } else if (p.fd == pidfd.fd) {
        reap(WNOHANG);
      }
    }
    if (pidfd.fd < 0)
      reap(WNOHANG);
  }
  in.write.reset();
  out.read.reset();
  err.read.reset();
  if (!reaped) {
    // Nothing is read any more: the group is ended outright.
    ::kill(-pid, SIGKILL);
    reap(0);
  }
  // A child killed because the program is ending: nothing after it may run.
  interrupt::stopIfInterrupted();
  return result;
}

base::Result<void> startDetached(const std::vector<std::string>& argv) {
  if (argv.empty())
    return base::fail("exec: no command");
  TRY_ASSIGN(const std::string path, lookPath(argv[0]));

  CStrings args(argv);
  CStrings envp(mergedEnvironment({}));
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.fd < 0)
    return base::fail(base::pathError("open", "/dev/null", errno));
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  Pipe report;
  if (!report.open())
    return base::fail("pipe: " + base::errnoText(errno));

  const pid_t child = ::fork();
  if (child < 0)
    return base::fail("fork: " + base::errnoText(errno));
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0)
      ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::dup2(devNull.fd, 0);
    ::dup2(devNull.fd, 1);
    ::dup2(devNull.fd, 2);
    // Every other descriptor stays ours, except the close-on-exec report pipe.
    const auto reportFd = static_cast<unsigned>(report.write.fd);
    if (reportFd > 3)
      ::close_range(3, reportFd - 1, 0);
    ::close_range(reportFd + 1, ~0U, 0);
    ::execve(path.c_str(), args.data(), envp.data());
    int e = errno;
    (void)!::write(report.write.fd, &e, sizeof e);
    ::_exit(127);
  }
  report.write.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::fail("fork: resource temporarily unavailable");
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(report.read.fd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    return base::fail("fork/exec " + path + ": " + base::errnoText(execErr));
  }
  return {};
}

} // namespace platform
