// An interrupted program ends every process group and removes every folder it recorded, however
// many there are and however long a folder's path: more than the tables first hold, through the
// clean-up and through the last resort a second signal brings. Each case runs in a forked child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "support/child_process.h"
#include "support/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace interrupt = platform::interrupt;
using namespace std::chrono_literals;

// More than either table starts with.
constexpr int kGroups = 70;
constexpr int kFolders = 20;

struct Case {
  std::string name;
  std::vector<int> signals; // sent in order, a later one once the groups are ended
  bool hangingStep;         // a clean-up step that never returns: only the last resort is left
  int status;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Child: `kGroups` sleeping commands, each in its own recorded group, and the recorded folders;
// the groups' ids go to `reportFd`, whose end tells the parent that all is recorded.
[[noreturn]] void child(const std::vector<fs::path>& folders, int reportFd, bool hangingStep) {
  interrupt::Installation installation;
  interrupt::Step hang(interrupt::Stage::endProcesses, [hangingStep] {
    while (hangingStep)
      std::this_thread::sleep_for(1s);
  });
  for (const auto& dir : folders)
    interrupt::recordFolder(dir.string());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::string ids;
  for (int i = 0; i < kGroups; ++i) {
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "sleep", nullptr, &attr, const_cast<char* const*>(argv), environ) != 0)
      ::_exit(98);
    interrupt::recordProcessGroup(pid);
    ids += std::to_string(pid) + "\n";
  }
  (void)!::write(reportFd, ids.data(), ids.size());
  ::close(reportFd);
  for (;;)
    ::pause();
}

class InterruptTables : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptTables, EveryRecordedGroupAndFolderIsEnded) {
  const Case& c = GetParam();
  testsupport::TempDir scratch;
  std::vector<fs::path> folders;
  for (int i = 0; i < kFolders - 1; ++i)
    folders.push_back(scratch.mkdir("sandbox-" + std::to_string(i)));
  // A sandbox deep in a long working folder: a path of about 900 bytes.
  fs::path deep = "deep";
  for (int i = 0; i < 9; ++i)
    deep /= std::string(95, static_cast<char>('a' + i));
  folders.push_back(scratch.mkdir(deep));
  scratch.write(deep / "notes.txt", "draft\n");
  ASSERT_GT(folders.back().string().size(), 800u);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); // the commands must not hold the report open
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child(folders, fds[1], c.hangingStep);
  }
  ::close(fds[1]);
  std::string ids;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    ids.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  std::vector<pid_t> groups;
  for (size_t at = 0, nl; (nl = ids.find('\n', at)) != std::string::npos; at = nl + 1)
    groups.push_back(static_cast<pid_t>(std::stol(ids.substr(at, nl - at))));
  ASSERT_EQ(groups.size(), static_cast<size_t>(kGroups));

  for (size_t i = 0; i < c.signals.size(); ++i) {
    // Pending together, the lower-numbered signal would be taken first.
    if (i > 0) {
      ASSERT_TRUE(testsupport::processGroupsGone(groups, 10s));
    }
    ::kill(pid, c.signals[i]);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  EXPECT_TRUE(testsupport::processGroupsGone(groups))
      << testsupport::liveProcessGroups(groups).size() << " groups still run";
  for (const auto& dir : folders)
    EXPECT_FALSE(fs::exists(dir)) << dir;
}

INSTANTIATE_TEST_SUITE_P(Interrupted, InterruptTables,
                         ::testing::Values(Case{"CleanUp", {SIGTERM}, false, 143},
                                           Case{"LastResort", {SIGTERM, SIGINT}, true, 143}),
                         [](const auto& p) { return p.param.name; });

} // namespace
