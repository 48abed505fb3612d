#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;

namespace {

// Children of this process that exited and were never waited for.
int zombieChildren() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, state;
    int ppid = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("State:"))
        state = line;
      if (line.starts_with("PPid:"))
        ppid = std::stoi(line.substr(5));
    }
    if (ppid == ::getpid() && state.find("zombie") != std::string::npos)
      ++zombies;
  }
  return zombies;
}

TEST(Process, CapturesOutputAndStatus) {
  auto r = platform::runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->success());
  ASSERT_TRUE(r->failure());
  EXPECT_EQ(r->failure()->message(), "exit status 3");

  auto ok = platform::runProcess({"echo", "hello", "world"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "hello world\n");
  EXPECT_TRUE(ok->success());
  EXPECT_FALSE(ok->failure());
}

TEST(Process, AnOutputLimitHoldsOnlyTheHead) {
  platform::ProcessOptions opts;
  opts.outputLimit = 16384;
  // 50 MB on standard output and a little on standard error.
  auto r = platform::runProcess(
      {"sh", "-c", "head -c 52428800 /dev/zero | tr '\\0' a; printf 'e%.0s' $(seq 1 10) >&2"},
      opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, std::string(16384, 'a'));
  EXPECT_TRUE(r->outLonger);
  // What is held is the head: the rest went through the fixed read buffer.
  EXPECT_LE(r->out.capacity(), 16384u + 65536u);
  EXPECT_EQ(r->err, "eeeeeeeeee");
  EXPECT_FALSE(r->errLonger);

  opts.outputLimit = 4;
  auto exact = platform::runProcess({"printf", "abcd"}, opts);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->out, "abcd");
  EXPECT_FALSE(exact->outLonger);
  auto blank = platform::runProcess({"printf", "abcd "}, opts); // a blank counts too
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->out, "abcd");
  EXPECT_TRUE(blank->outLonger);
}

TEST(Process, CombinedOutputKeepsTheOrder) {
  platform::ProcessOptions opts;
  opts.combineOutput = true;
  auto r = platform::runProcess({"sh", "-c", "echo one; echo two >&2; echo three"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(Process, ArgumentsArePassedLiterally) {
  const std::string tricky = "$(touch pwned); `id` | rm -rf / && echo ';' \"quoted\" *";
  testsupport::TempDir dir;
  platform::ProcessOptions opts;
  opts.dir = dir.path();
  auto r = platform::runProcess({"printf", "%s", tricky}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, tricky);
  EXPECT_FALSE(dir.exists("pwned"));
}

TEST(Process, StdinDirectoryAndEnvironment) {
  testsupport::TempDir dir;
  platform::ProcessOptions opts;
  opts.dir = dir.path();
  opts.env = {{"QUORVEL_PROCESS_TEST", "a=b c"}, {"HOME", "/nowhere"}};
  opts.stdinText = "line one\nline two\n";
  auto r = platform::runProcess(
      {"sh", "-c", "pwd; printf '%s|%s\\n' \"$QUORVEL_PROCESS_TEST\" \"$HOME\"; wc -l"}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, dir.str() + "\na=b c|/nowhere\n2\n");

  // Without stdin text the child reads an empty input instead of ours.
  auto empty = platform::runProcess({"cat"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
}

TEST(Process, LargeStdinAndOutputDoNotDeadlock) {
  platform::ProcessOptions opts;
  opts.stdinText = std::string(1 << 20, 'x');
  opts.timeout = 20s;
  auto r = platform::runProcess({"cat"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), size_t{1} << 20);
  EXPECT_FALSE(r->timedOut);

  // A child that stops reading early must not kill us with SIGPIPE.
  auto early = platform::runProcess({"head", "-c", "1"}, opts);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->out, "x");
}

TEST(Process, DeadlineKillsTheWholeGroupFast) {
  testsupport::TempDir dir;
  platform::ProcessOptions opts;
  opts.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The grandchild writes its pid, then both sleep; the deadline must end both.
  auto r = platform::runProcess(
      {"sh", "-c", "sleep 10 & echo $! > " + (dir / "child.pid").string() + "; echo started; wait"},
      opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->failure()->message(), "signal: terminated");

  const pid_t sleeper = std::stoi(dir.read("child.pid"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string line;
    // Gone, or a zombie waiting for init to reap it.
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// With readAfterExit, a child that leaves a writer of its pipes running ends the run when it
// exits: its status and output are the result, nothing is killed, and what it left running can
// still write (its output is read and dropped, not met with a closed pipe).
TEST(Process, AChildLeftRunningDoesNotHoldTheRun) {
  testsupport::TempDir dir;
  platform::ProcessOptions opts;
  opts.timeout = 5s;
  opts.readAfterExit = 100ms;
  const std::string go = (dir / "go").string();
  const std::string marks = (dir / "marks").string();
  // The writer writes only once the run has ended and the test says so.
  auto r = platform::runProcess({"sh", "-c",
                                 "(trap '' PIPE; while [ ! -e " + go +
                                     " ]; do sleep 0.01; done; for i in $(seq 20); do "
                                     "echo tick || exit; echo $i > " +
                                     marks + "; done) & echo $! > " +
                                     (dir / "writer.pid").string() + "; echo done; exit 4"},
                                opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_EQ(r->out, "done\n");
  const pid_t writer = std::stoi(dir.read("writer.pid"));
  dir.write("go", "");
  for (int i = 0; i < 2000 && dir.read("marks") != "20\n"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dir.read("marks"), "20\n");
  ::kill(writer, SIGKILL);
}

// A group is asked to end (SIGTERM) before it is killed, so a tool can remove what it made;
// one that ignores the request is killed once the grace is over.
TEST(Process, TheGroupGetsAGraceBeforeItIsKilled) {
  testsupport::TempDir dir;
  const std::string cleaned = (dir / "cleaned").string();
  struct Case {
    const char* name;
    std::string script;
    int exitCode;
    int signal;
    bool cleans;
  } cases[] = {
      {"cleans up on SIGTERM",
       "trap 'echo done > " + cleaned + "; exit 3' TERM; echo started; sleep 10 & wait", 3, 0,
       true},
      {"ignores SIGTERM", "trap '' TERM; echo started; sleep 10", -1, SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cleaned);
    platform::ProcessOptions opts;
    opts.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = platform::runProcess({"sh", "-c", c.script}, opts);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->timedOut);
    EXPECT_EQ(r->out, "started\n");
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(std::filesystem::exists(cleaned), c.cleans);
    if (c.signal == SIGKILL) {
      EXPECT_GE(took, 300ms + platform::kEndGrace);
    }
    EXPECT_LT(took, 3s);
  }
}

// A group left behind by a command is ended the same way on request.
TEST(Process, EndProcessGroupAsksThenKills) {
  for (bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
    testsupport::TempDir dir;
    const auto pidFile = dir / "pgid";
    const std::string trap = ignoresTerm ? "trap '' TERM; " : "";
    ASSERT_TRUE(platform::startDetached({"sh", "-c",
                                         trap + "cut -d' ' -f5 /proc/$$/stat > " +
                                             pidFile.string() + ".tmp; mv " + pidFile.string() +
                                             ".tmp " + pidFile.string() + "; sleep 10"}));
    for (int i = 0; i < 300 && !std::filesystem::exists(pidFile); ++i)
      std::this_thread::sleep_for(10ms);
    std::ifstream in(pidFile);
    pid_t pgid = 0;
    ASSERT_TRUE(in >> pgid);
    const auto start = std::chrono::steady_clock::now();
    platform::endProcessGroup(pgid);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    if (!ignoresTerm) {
      EXPECT_LT(took, platform::kEndGrace);
    }
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = !platform::processGroupRunning(pgid);
      if (!gone)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
  }
}

// Only the standard streams reach a command, whatever else the program holds open.
TEST(Process, NoDescriptorOfOursReachesTheCommand) {
  testsupport::TempDir dir;
  dir.write("f", "x");
  const int inheritable = ::open((dir / "f").c_str(), O_RDONLY); // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  auto r = platform::runProcess({"sh", "-c", "ls /proc/$$/fd"});
  ::close(inheritable);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Process, ContextCancelAndDeadline) {
  auto parent = base::withCancel(base::Context::background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(100ms);
    parent.cancel();
  });
  platform::ProcessOptions opts;
  opts.ctx = parent;
  const auto start = std::chrono::steady_clock::now();
  auto r = platform::runProcess({"sleep", "10"}, opts);
  canceler.join();
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timedOut);

  platform::ProcessOptions timed;
  timed.ctx = base::withTimeout(base::Context::background(), 100ms);
  auto t = platform::runProcess({"sleep", "10"}, timed);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->timedOut);
}

TEST(Process, StartFailures) {
  auto missing = platform::runProcess({"quorvel-no-such-program-xyz"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"quorvel-no-such-program-xyz\": executable file not found in $PATH");

  auto slash = platform::runProcess({"./no/such/prog"});
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(),
            "exec: \"./no/such/prog\": stat ./no/such/prog: no such file or directory");

  platform::ProcessOptions opts;
  opts.dir = "/no/such/dir";
  auto badDir = platform::runProcess({"true"}, opts);
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().message(), "chdir /no/such/dir: no such file or directory");

  EXPECT_FALSE(platform::runProcess({}));
}

TEST(Process, LookPath) {
  auto sh = platform::lookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(std::filesystem::path(*sh).is_absolute());

  testsupport::TempDir dir;
  dir.write("bin/tool", "#!/bin/sh\necho tool\n", 0755);
  dir.write("bin/notexec", "data", 0644);
  dir.write("other/tool", "#!/bin/sh\necho other\n", 0755);
  testsupport::ScopedEnv path("PATH", dir.str() + "/bin:" + dir.str() + "/other");
  EXPECT_EQ(platform::lookPath("tool"), dir.str() + "/bin/tool");
  EXPECT_FALSE(platform::lookPath("notexec"));
  EXPECT_FALSE(platform::lookPath("bin"));
  {
    // Found only through a relative PATH entry: refused, as it depends on the working folder.
    dir.write("rel/rel-tool", "#!/bin/sh\n", 0755);
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    testsupport::ScopedEnv relative("PATH", "rel");
    auto rel = platform::lookPath("rel-tool");
    std::filesystem::current_path(oldCwd);
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().message(),
              "exec: \"rel-tool\": cannot run executable found relative to current directory");
  }
}

TEST(Process, StartDetachedLeavesNoZombie) {
  testsupport::TempDir dir;
  const auto marker = dir / "ran";
  ASSERT_TRUE(platform::startDetached({"sh", "-c", "touch '" + marker.string() + "'"}));
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Nothing is left for us to reap: the child was waited for, the grandchild belongs to init.
  EXPECT_EQ(zombieChildren(), 0);

  EXPECT_FALSE(platform::startDetached({"quorvel-no-such-program-xyz"}));
}

} // namespace
