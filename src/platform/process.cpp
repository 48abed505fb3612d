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
#include <system_error>
#include <thread>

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
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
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

bool leftOut(std::string_view entry, const std::vector<std::string>& unset) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::ranges::any_of(unset, [name](std::string_view u) {
    return u.ends_with('*') ? name.starts_with(u.substr(0, u.size() - 1)) : name == u;
  });
}

std::vector<std::string>
mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& additions,
                  const std::vector<std::string>& unset = {}) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!leftOut(*e, unset))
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

// Reads and drops what comes through a pipe until its last writer closes it, on a thread of its
// own that takes no signal. Without a thread, the pipe is closed.
void dropUntilClosed(Fd pipe) {
  if (pipe.fd < 0)
    return;
  ::fcntl(pipe.fd, F_SETFL, ::fcntl(pipe.fd, F_GETFL) & ~O_NONBLOCK);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread([p = std::move(pipe)] {
      char buf[4096];
      ssize_t got;
      while ((got = ::read(p.fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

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

namespace {

// The working folder is checked before anything is set up: a missing one fails the start
// with Go's "chdir" text and costs no pipe.
base::Result<void> checkWorkingDirectory(const std::filesystem::path& dir) {
  if (dir.empty())
    return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::fail(base::pathError("chdir", dir, errno));
  if (!S_ISDIR(st.st_mode))
    return base::fail(base::pathError("chdir", dir, ENOTDIR));
  return {};
}

// The earlier of the context's deadline and the timeout's, counted from now.
std::optional<SteadyClock::time_point> deadlineOf(const ProcessOptions& options) {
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
  return deadline;
}

// A started child and our ends of its standard streams; `in` is open only while there is
// input to write, `err` only when standard error is kept apart.
struct Child {
  pid_t pid = -1;
  Fd in, out, err;
};

// How the child is set up by posix_spawn; released however the spawn ends.
class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Descriptors: exactly 0, 1 and 2, in `dir` when given. Every other descriptor stays ours,
  // including one another thread opened without close-on-exec (or is about to mark).
  // `inherit` become 3, 4, ...: they must lie above those numbers (see PassedFds).
  void streams(int in, int out, int err, const std::filesystem::path& dir,
               const std::vector<int>& inherit = {}) {
    posix_spawn_file_actions_adddup2(&actions_, in, 0);
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, err, 2);
    for (size_t i = 0; i < inherit.size(); ++i)
      posix_spawn_file_actions_adddup2(&actions_, inherit[i], static_cast<int>(3 + i));
    if (!dir.empty())
      posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions_, static_cast<int>(3 + inherit.size()));
  }

  // Signals: none blocked and the ones we handle back to their defaults; its own process
  // group, so that ending it reaches whatever it starts too, or its own session, which leads a
  // group of the same number.
  void ownGroupAndDefaultSignals(bool newSession) {
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &noSignals);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    // A session leader cannot change its group: the two are exclusive.
    const short group = newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr_, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // Starts the program and records its group for the interruption clean-up, both under the
  // spawn guard so a signal arriving meanwhile cannot miss it. Returns the spawn's errno.
  int spawn(const std::string& path, CStrings& args, CStrings& envp, pid_t& pid,
            void (*record)(pid_t) = interrupt::recordProcessGroup) {
    interrupt::SpawnGuard spawning;
    const int err = ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, args.data(), envp.data());
    if (err == 0)
      record(pid);
    return err;
  }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Copies of the descriptors a child inherits, numbered above the ones it gets them as, so no
// copy onto 3, 4, ... overwrites a later one's source.
struct PassedFds {
  std::vector<Fd> copies;
  std::vector<int> fds;
  bool open(const std::vector<int>& inherit) {
    for (int fd : inherit) {
      Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(3 + inherit.size())));
      if (copy.fd < 0)
        return false;
      fds.push_back(copy.fd);
      copies.push_back(std::move(copy));
    }
    return true;
  }
};

// The spawn step: pipes (close-on-exec, so no other child inherits them), the child's
// streams, group, signals and environment, then the start. The child's ends are closed here;
// ours come back non-blocking for the wait loop.
base::Result<Child> spawnChild(const std::string& path, const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  Pipe out, err, in;
  Fd devNull;
  if (!out.open() || (!options.combineOutput && !err.open()))
    return base::fail("pipe: " + base::errnoText(errno));
  if (options.stdinText) {
    if (!in.open())
      return base::fail("pipe: " + base::errnoText(errno));
  } else {
    devNull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull.fd < 0)
      return base::fail(base::pathError("open", "/dev/null", errno));
  }

  PassedFds passed;
  if (!passed.open(options.inherit))
    return base::fail("dup: " + base::errnoText(errno));
  SpawnSetup setup;
  setup.streams(options.stdinText ? in.read.fd : devNull.fd, out.write.fd,
                options.combineOutput ? out.write.fd : err.write.fd, options.dir, passed.fds);
  setup.ownGroupAndDefaultSignals(options.newSession);
  CStrings args(argv);
  CStrings envp(mergedEnvironment(options.env, options.unsetEnv));
  Child child;
  if (const int spawnErr = setup.spawn(path, args, envp, child.pid); spawnErr != 0)
    return base::fail("fork/exec " + path + ": " + base::errnoText(spawnErr));

  child.out.fd = std::exchange(out.read.fd, -1);
  child.err.fd = std::exchange(err.read.fd, -1);
  setNonBlocking(child.out.fd);
  if (child.err.fd >= 0)
    setNonBlocking(child.err.fd);
  // Empty input is written at once: the child sees the end of its input straight away.
  if (options.stdinText && !options.stdinText->empty()) {
    child.in.fd = std::exchange(in.write.fd, -1);
    setNonBlocking(child.in.fd);
  }
  return child;
}

// The reaping: the child's status once it ended; with WNOHANG only when it already has.
bool reap(pid_t pid, int flags, ProcessResult& result) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r != pid)
    return false;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(status);
  }
  return true;
}

// The wait loop: the one owner of a started child's output, input, deadline and
// cancellation until the child is reaped (or, after a kill, given up on).
class WaitLoop {
public:
  WaitLoop(Child& child, const ProcessOptions& options,
           std::optional<SteadyClock::time_point> deadline)
      : child_(child), options_(options), deadline_(deadline), pidfd_(openPidfd(child.pid)) {
    if (options.stdinText)
      pendingInput_ = *options.stdinText;
  }

  ProcessResult run() {
    SigpipeGuard sigpipeGuard;
    while (child_.out.fd >= 0 || child_.err.fd >= 0 || !reaped_) {
      if (reaped_ && !killed_ && options_.readAfterExit && !leaveAt_)
        leaveAt_ = SteadyClock::now() + *options_.readAfterExit;
      if (leaveAt_ && SteadyClock::now() >= *leaveAt_)
        break;
      if (!killed_ && !leaveAt_)
        endWhenDue();
      hardKillWhenDue();
      if (killed_ && child_.out.fd < 0 && child_.err.fd < 0 && (reaped_ || !hardKillAt_))
        break;
      if (drainUntil_ && SteadyClock::now() >= *drainUntil_)
        break;
      if (!pollOnce())
        break;
    }
    child_.in.reset();
    if (leaveAt_) {
      // What the child left running keeps writing where it writes.
      dropUntilClosed(std::move(child_.out));
      dropUntilClosed(std::move(child_.err));
    }
    child_.out.reset();
    child_.err.reset();
    if (!reaped_) {
      // Nothing is read any more: the group is ended outright.
      ::kill(-child_.pid, SIGKILL);
      reaped_ = reap(child_.pid, 0, result_);
    }
    return std::move(result_);
  }

private:
  // The context ended or the deadline passed: the group is asked to end.
  void endWhenDue() {
    if (options_.ctx && options_.ctx->done()) {
      if (base::is(*options_.ctx->err(), base::ErrDeadlineExceeded()))
        result_.timedOut = true;
      else
        result_.canceled = true;
      endGroup();
    } else if (deadline_ && SteadyClock::now() >= *deadline_) {
      result_.timedOut = true;
      endGroup();
    }
  }

  // SIGTERM first so its tools can clean up, SIGKILL once the grace is over; what is still
  // in the pipes is read for a while longer.
  void endGroup() {
    ::kill(-child_.pid, SIGTERM);
    killed_ = true;
    hardKillAt_ = SteadyClock::now() + kEndGrace;
    drainUntil_ = *hardKillAt_ + kDrainAfterKill;
  }

  void hardKillWhenDue() {
    if (hardKillAt_ && SteadyClock::now() >= *hardKillAt_) {
      ::kill(-child_.pid, SIGKILL);
      hardKillAt_.reset();
    }
  }

  // Wakes up for the deadline, for a context that may be canceled at any time, and without
  // a pidfd to notice the child's exit once its pipes are closed; -1: no reason to.
  int pollTimeoutMs() const {
    std::optional<SteadyClock::duration> wait;
    const auto now = SteadyClock::now();
    if (deadline_)
      wait = std::max<SteadyClock::duration>(*deadline_ - now, 0ns);
    if (drainUntil_)
      wait = std::max<SteadyClock::duration>(*drainUntil_ - now, 0ns);
    if (leaveAt_)
      wait = std::max<SteadyClock::duration>(*leaveAt_ - now, 0ns);
    if (hardKillAt_) {
      auto untilKill = std::max<SteadyClock::duration>(*hardKillAt_ - now, 0ns);
      wait = wait ? std::min(*wait, untilKill) : untilKill;
    }
    if (options_.ctx)
      wait = wait ? std::min<SteadyClock::duration>(*wait, 20ms) : 20ms;
    if (pidfd_.fd < 0 && !reaped_)
      wait = wait ? std::min<SteadyClock::duration>(*wait, 10ms) : 10ms;
    if (!wait)
      return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count());
  }

  // One wait for whatever is ready; false when polling itself failed.
  bool pollOnce() {
    std::vector<pollfd> fds;
    if (child_.out.fd >= 0)
      fds.push_back({child_.out.fd, POLLIN, 0});
    if (child_.err.fd >= 0)
      fds.push_back({child_.err.fd, POLLIN, 0});
    if (child_.in.fd >= 0)
      fds.push_back({child_.in.fd, POLLOUT, 0});
    if (pidfd_.fd >= 0 && !reaped_)
      fds.push_back({pidfd_.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), pollTimeoutMs()) < 0 && errno != EINTR)
      return false;
    for (const auto& p : fds) {
      if (p.revents == 0)
        continue;
      if (p.fd == child_.out.fd)
        readFrom(child_.out, result_.out, result_.outLonger);
      else if (p.fd == child_.err.fd)
        readFrom(child_.err, result_.err, result_.errLonger);
      else if (p.fd == child_.in.fd)
        writeInput();
      else if (p.fd == pidfd_.fd && !reaped_)
        reaped_ = reap(child_.pid, WNOHANG, result_);
    }
    if (pidfd_.fd < 0 && !reaped_)
      reaped_ = reap(child_.pid, WNOHANG, result_);
    return true;
  }

  // With a limit, only the head is held; the rest passes through `buf_` and is dropped. The
  // sink grows as output comes: reserving the limit (64 MiB for a git listing) for every run
  // cost more than most answers.
  void readFrom(Fd& source, std::string& sink, bool& longer) {
    const ssize_t got = ::read(source.fd, buf_, sizeof buf_);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      source.reset();
      return;
    }
    if (got < 0)
      return;
    const std::string_view chunk(buf_, static_cast<size_t>(got));
    if (options_.onOutput && &sink == &result_.out)
      options_.onOutput(chunk);
    if (!options_.outputLimit) {
      sink.append(chunk);
      return;
    }
    const size_t room = *options_.outputLimit - std::min(*options_.outputLimit, sink.size());
    sink.append(chunk.substr(0, room));
    if (chunk.size() > room)
      longer = true;
  }

  void writeInput() {
    const ssize_t put = ::write(child_.in.fd, pendingInput_.data(), pendingInput_.size());
    if (put > 0)
      pendingInput_.remove_prefix(static_cast<size_t>(put));
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || pendingInput_.empty())
      child_.in.reset(); // all written, or the child stopped reading (EPIPE)
  }

  Child& child_;
  const ProcessOptions& options_;
  const std::optional<SteadyClock::time_point> deadline_;
  Fd pidfd_;
  ProcessResult result_;
  bool reaped_ = false;
  std::string_view pendingInput_;
  bool killed_ = false;
  std::optional<SteadyClock::time_point> hardKillAt_;
  std::optional<SteadyClock::time_point> drainUntil_;
  // The child ended with its pipes still open: they are left at this time.
  std::optional<SteadyClock::time_point> leaveAt_;
  char buf_[65536];
};

// Keeps the child's group in the interruption's table while we wait for it.
struct GroupRecord {
  pid_t pid;
  ~GroupRecord() { interrupt::forgetProcessGroup(pid); }
};

} // namespace

base::Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                       const ProcessOptions& options) {
  if (argv.empty())
    return base::fail("exec: no command");
  TRY_ASSIGN(const std::string path, lookPath(argv[0]));
  TRY(checkWorkingDirectory(options.dir));
  const auto deadline = deadlineOf(options);
  TRY_ASSIGN(Child child, spawnChild(path, argv, options));
  GroupRecord groupRecord{child.pid};
  ProcessResult result = WaitLoop(child, options, deadline).run();
  result.pid = child.pid;
  // A child killed because the program is ending: nothing after it may run.
  interrupt::stopIfInterrupted();
  return result;
}

base::Result<pid_t> startInBackground(const std::vector<std::string>& argv, int input,
                                      const std::vector<int>& inherit, void (*record)(pid_t)) {
  if (argv.empty())
    return base::fail("exec: no command");
  TRY_ASSIGN(const std::string path, lookPath(argv[0]));
  Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNull.fd < 0)
    return base::fail(base::pathError("open", "/dev/null", errno));
  PassedFds passed;
  if (!passed.open(inherit))
    return base::fail("dup: " + base::errnoText(errno));
  SpawnSetup setup;
  setup.streams(input, devNull.fd, devNull.fd, {}, passed.fds);
  setup.ownGroupAndDefaultSignals(true);
  CStrings args(argv);
  CStrings envp(mergedEnvironment({}));
  pid_t pid = -1;
  if (const int err = setup.spawn(path, args, envp, pid, record); err != 0)
    return base::fail("fork/exec " + path + ": " + base::errnoText(err));
  return pid;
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
