// The interruption path in a forked child per case, so no case depends on another's signals:
// the recorded process group is ended before the sandbox is removed, the steps run by stage,
// and the process ends with 128 + the signal; a second signal or a clean-up that hangs ends
// it through the last resort, which still kills the group and removes the sandbox.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/shell.h"
#include "platform/interrupt.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "process_groups.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace interrupt = platform::interrupt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::vector<int> signals; // sent in order, each once the one before is handled
  bool hangingStep;         // a clean-up step that never returns
  int status;               // the exit status
  std::chrono::milliseconds within;
};

// Child: a sandbox of `ws`, clean-up steps that log their stage to `log`, and an approved-style
// command in its own group (its pid, the group's, in `pgidFile`), run on the main thread.
[[noreturn]] void child(const fs::path& ws, const fs::path& log, const fs::path& pgidFile,
                        int reportFd, bool hangingStep) {
  interrupt::Installation installation;
  auto sandbox = cmd::createVerificationSandbox(ws);
  std::string dir = sandbox ? sandbox->dir().string() : std::string();
  (void)!::write(reportFd, dir.data(), dir.size());
  ::close(reportFd);
  auto note = [log](std::string what) {
    return [log, what] { std::ofstream(log, std::ios::app) << what << "\n"; };
  };
  // Registered out of order: they run by stage.
  interrupt::Step terminal(interrupt::Stage::restoreTerminal, note("terminal"));
  interrupt::Step save(interrupt::Stage::save, [note, dir] {
    note(fs::exists(dir) ? "save (sandbox still there)" : "save")();
  });
  interrupt::Step hang(interrupt::Stage::endProcesses, [hangingStep] {
    while (hangingStep)
      std::this_thread::sleep_for(1s);
  });
  (void)platform::runProcess({"sh", "-c", "echo $$ > '" + pgidFile.string() + "'; sleep 30"});
  ::_exit(99); // never reached while the command runs
}

// The sandbox folder the child names through `fd`, once it closed its end.
std::string sandboxOfChild(int fd) {
  std::string dir;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    dir.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return dir;
}

class Interruption : public ::testing::TestWithParam<Case> {};

TEST_P(Interruption, EndsTheGroupRemovesTheSandboxAndEndsWithTheStatus) {
  const Case& c = GetParam();
  testsupport::TempDir ws, scratch;
  ws.write("a.txt", "a");
  ws.write(".env", "SECRET=1\n");
  const fs::path log = scratch / "log";
  const fs::path pgidFile = scratch / "pgid";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child(ws.path(), log, pgidFile, fds[1], c.hangingStep);
  }
  ::close(fds[1]);
  const std::string dir = sandboxOfChild(fds[0]);
  ASSERT_FALSE(dir.empty());
  auto pgid = signaltest::waitForPid(pgidFile, 10s);
  ASSERT_TRUE(pgid);
  ASSERT_TRUE(fs::exists(dir));

  auto start = Clock::now();
  for (size_t i = 0; i < c.signals.size(); ++i) {
    // A later signal follows once the first is being handled (its first step ends the group):
    // pending together, the lower-numbered one would be taken first.
    if (i > 0) {
      ASSERT_TRUE(testsupport::processGroupGone(*pgid, 10s));
    }
    ::kill(pid, c.signals[i]);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto took = Clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  EXPECT_LT(took, c.within);
  EXPECT_TRUE(signaltest::groupEndsPromptly(*pgid));
  EXPECT_FALSE(fs::exists(dir));
  std::ifstream in(log);
  std::string steps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(steps, c.hangingStep ? "" : "save\nterminal\n");
}

// The commands are asked to end before they are killed: one that cleans up on SIGTERM (as a
// build removes its temporary folders) gets to do it.
TEST(InterruptionGrace, TheCommandCleansUpBeforeTheEnd) {
  testsupport::TempDir scratch;
  const fs::path pgidFile = scratch / "pgid";
  const fs::path cleaned = scratch / "cleaned";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    interrupt::Installation installation;
    (void)platform::runProcess({"sh", "-c",
                                "trap 'echo yes > \"" + cleaned.string() + "\"; exit 0' TERM; " +
                                    "echo $$ > '" + pgidFile.string() + "'; sleep 30 & wait"});
    ::_exit(99); // never reached while the command runs
  }
  auto pgid = signaltest::waitForPid(pgidFile, 10s);
  ASSERT_TRUE(pgid);
  const auto start = Clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(fs::exists(cleaned));
  EXPECT_TRUE(signaltest::groupEndsPromptly(*pgid));
}

// The first command of a program that has nothing else to clean up starts the watcher. A
// signal that comes while the watcher is slow to start, once the command runs, still ends
// the command with the program.
TEST(InterruptionWatcher, ASignalWhileTheWatcherStartsEndsTheCommandToo) {
  testsupport::TempDir scratch;
  const fs::path pgidFile = scratch / "pgid";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    interrupt::Installation installation;
    interrupt::holdWatcherStartForTest(1s);
    (void)platform::runProcess(
        {"sh", "-c", "echo $$ > '" + pgidFile.string() + "'; exec sleep 30"});
    ::_exit(99); // never reached while the command runs
  }
  auto pgid = signaltest::waitForPid(pgidFile, 10s);
  ASSERT_TRUE(pgid);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const bool ended = signaltest::groupEndsPromptly(*pgid);
  if (!ended)
    ::kill(-*pgid, SIGKILL);
  EXPECT_TRUE(ended) << "the command outlived the program";
}

// The child's status once it ended, waiting at most `limit`; nullopt (and the child killed)
// when it hangs.
std::optional<int> statusWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// Sends `sig` to the child, which must end within `bound` with 128 + the first signal it got
// (`first`, when an earlier one was sent).
void endsBy(pid_t pid, int sig, std::chrono::milliseconds bound, int first = 0) {
  const auto start = Clock::now();
  ::kill(pid, sig);
  auto status = statusWithin(pid, 15s);
  ASSERT_TRUE(status) << "the process hung";
  EXPECT_LT(Clock::now() - start, bound);
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 128 + (first != 0 ? first : sig));
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat))
    return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The C library's own allocator, which the sanitizer build replaces for malloc: its locks are
// the ones a handler must not wait for.
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* block);

// The last resort runs inside a signal handler, here on a thread that is allocating all the
// time while the clean-up waits for a write guard that is never given back: it still removes
// the recorded folder and ends the process within the bound.
TEST(LastResort, EndsWhileAThreadAllocates) {
  testsupport::TempDir scratch;
  const fs::path folder = scratch / "sandbox";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub/file") << "x";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only the allocating thread takes the bound's alarm.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    interrupt::Installation installation;
    interrupt::recordFolder(folder.string());
    std::thread allocating([alarm] {
      ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
      for (size_t i = 0;; ++i)
        __libc_free(__libc_malloc(4096 + i % 60000)); // past the per-thread cache: the lock
    });
    interrupt::WriteGuard held;
    (void)!::write(ready[1], "r", 1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The bound, and the time the last resort takes to remove the folder.
  endsBy(pid, SIGINT, 4500ms);
  EXPECT_FALSE(fs::exists(folder));
}

// An interrupt during a later action ends what an earlier one left running (a server, and one
// that left its session where the namespace is in force), as the task's end would; so does a
// second signal close behind the first, which cuts the clean-up short.
struct LaterCase {
  const char* name;
  std::vector<int> signals; // 30 ms apart
};

class InterruptedLaterAction : public ::testing::TestWithParam<LaterCase> {};

TEST_P(InterruptedLaterAction, EndsWhatEarlierActionsLeftRunning) {
  testsupport::TempHome home;
  testsupport::ScopedEnv quiet("HOME", home.str());
  testsupport::TempDir ws;
  ws.write("index.html", "hello\n");
  // The processes are found by name: in the namespace a command knows only its pid inside.
  const std::string name = "quorvel-left-" + ws.path().filename().string();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    interrupt::Installation installation;
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    std::string dir = sandbox ? sandbox->dir().string() : std::string();
    (void)!::write(fds[1], dir.data(), dir.size());
    ::close(fds[1]);
    auto run = [&](const std::string& command) {
      auto parsed = cmd::parseShellRuntimeCommand(command);
      if (parsed)
        (void)cmd::executeShellActionInExistingRoot(*parsed, dir, ws.path(), "off");
    };
    run("(exec -a " + name +
        "-server python3 -m http.server 0 --bind 127.0.0.1 > /dev/null 2>&1 &); "
        // It ignores SIGTERM, so the polite end waits for it and the second signal comes
        // while the clean-up still runs.
        "setsid bash -c 'trap \"\" TERM; exec -a " +
        name + "-loose sleep 300' > /dev/null 2>&1 < /dev/null &");
    run("echo $$ > later.pid; sleep 30");
    ::_exit(99); // never reached while the command runs
  }
  ::close(fds[1]);
  const std::string dir = sandboxOfChild(fds[0]);
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(signaltest::waitForPid(fs::path(dir) / "later.pid", 20s));
  auto server = testsupport::processNamed(name + "-server", 5s);
  auto loose = testsupport::processNamed(name + "-loose", 5s);
  ASSERT_TRUE(server && loose);
  ASSERT_TRUE(alive(*server));
  ASSERT_TRUE(alive(*loose));

  const std::vector<int>& signals = GetParam().signals;
  for (size_t i = 1; i < signals.size(); ++i) {
    ::kill(pid, signals[i - 1]);
    std::this_thread::sleep_for(30ms);
  }
  // The bound, and the time the last resort takes when a loaded machine makes the clean-up
  // run into it.
  endsBy(pid, signals.back(), 4500ms, signals.front());
  // Killed processes are gone once the kernel has delivered the signal.
  for (int i = 0; i < 100 && (alive(*server) || alive(*loose)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(*server));
  // Without the namespace only the command's session is known.
  EXPECT_EQ(alive(*loose), !platform::isolation::availability().available);
  if (alive(*loose))
    ::kill(*loose, SIGKILL);
  EXPECT_FALSE(fs::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedLaterAction,
                         ::testing::Values(LaterCase{"SIGINT", {SIGINT}},
                                           LaterCase{"SIGHUP", {SIGHUP}},
                                           LaterCase{"TwoSigints", {SIGINT, SIGINT}}),
                         [](const auto& p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(Signals, Interruption,
                         ::testing::Values(Case{"SIGINT", {SIGINT}, false, 130, 2s},
                                           Case{"SIGTERM", {SIGTERM}, false, 143, 2s},
                                           Case{"SIGHUP", {SIGHUP}, false, 129, 2s},
                                           // The status is the first signal's.
                                           Case{"SecondSignal", {SIGTERM, SIGINT}, true, 143, 2s},
                                           Case{"Bound", {SIGHUP}, true, 129, 6s}),
                         [](const auto& p) { return p.param.name; });

} // namespace
