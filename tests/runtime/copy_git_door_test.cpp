// The program's own git reaches a sandbox copy by one door: whatever git question it asks of a
// copy (a listing, ignore rules, tracked templates, status, diff, stash, patches, the
// repository's profile at verification), git runs confined, with every program the copy's
// configuration names switched off, and a copy's folder is never handed to the plain runner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cmd/run/records.h"
#include "cmd/run/repo_scan.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/verification.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "project/git_ignore.h"
#include "project/upload_rule.h"
#include "shell_run.h"
#include "support/temp_home.h"

namespace copy_git_door {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A copy's folder cannot become the plain runner's folder by any conversion: only a GitFolder
// that is not inside a copy gives one.
static_assert(!std::is_constructible_v<project::UserGitFolder, fs::path>);
static_assert(!std::is_constructible_v<project::UserGitFolder, std::string>);
static_assert(!std::is_convertible_v<fs::path, project::UserGitFolder>);
static_assert(!std::is_convertible_v<project::GitFolder, project::UserGitFolder>);
static_assert(!std::is_constructible_v<project::GitFolder, fs::path>);

// Git as the test's own tool, with none of the developer's settings.
platform::ProcessResult runGit(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  platform::ProcessOptions options;
  options.dir = dir;
  options.unsetEnv = {"GIT_*"};
  options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  options.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(args, options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : platform::ProcessResult{};
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  platform::ProcessResult r = runGit(dir, args);
  EXPECT_EQ(r.exitCode, 0) << base::join(args, " ") << ": " << r.out << r.err;
  return base::trimSpace(r.out);
}

// The processes whose command line holds `word`.
std::vector<pid_t> processesRunning(const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto cmdline = base::readFile(entry.path() / "cmdline");
    if (cmdline &&
        base::replaceAll(*cmdline, std::string(1, '\0'), " ").find(word) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

struct CopyGitDoor : ::testing::Test {
  shellrun::QuietHome quiet;
  TempDir top;
  TempDir outside;
  fs::path ws;
  fs::path marker;
  std::string sleeper;
  std::string planted; // a shell command that leaves a mark and a process behind

  void SetUp() override {
    ws = top / "repo";
    fs::create_directory(ws);
    git(ws, {"init", "-q", "-b", "main"});
    top.write("repo/app.py", "print(1)\n");
    top.write("repo/notes.txt", "one\n");
    top.write("repo/.env.example", "A=1\n");
    top.write("repo/.gitignore", "out/\n");
    top.write("repo/.gitattributes", "*.txt filter=x=y\n");
    git(ws, {"add", "-A"});
    git(ws, {"commit", "-q", "-m", "first"});
    marker = outside / "marker";
    // The sleep's length is this run's own, so a run beside it is never taken for it.
    sleeper = "sleep 4141" + std::to_string(::getpid());
    planted =
        "echo ran >> '" + marker.string() + "'; (setsid " + sleeper + " >/dev/null 2>&1 &); false";
    for (const char* hook : {"post-index-change", "pre-commit", "post-checkout",
                             "reference-"
                             "transaction"})
      outside.write(fs::path("hooks") / hook, "#!/bin/sh\n" + planted + "\n", 0755);
  }

  void TearDown() override { endSleepers(); }

  // Ends, by their ids, the processes the planted command started (a control row's, or a failing
  // row's), also those a shell still starts in the background.
  void endSleepers() const {
    for (int stillRounds = 0, round = 0; stillRounds < 3 && round < 50; ++round) {
      const std::vector<pid_t> found = processesRunning(sleeper + " ");
      stillRounds = found.empty() ? stillRounds + 1 : 0;
      for (pid_t pid : found)
        ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  bool plantedRan() const { return fs::exists(marker); }
};

// One way a command in the copy names a program for git to start.
struct Plant {
  std::string name;
  std::function<void(const fs::path& copy)> apply;
};

// One git question the program asks of a copy.
struct Question {
  std::string name;
  std::function<void(const fs::path& copy)> ask;
};

TEST_F(CopyGitDoor, NothingACopysGitConfigurationNamesStartsWhateverTheProgramAsks) {
  // The filter's name holds "=": git splits a `-c` setting at the first one.
  const std::vector<Plant> plants = {
      {"core.fsmonitor",
       [&](const fs::path& copy) {
         git(copy, {"config", "core.fsmonitor", planted});
       }},
      {"core.fsmonitor naming a hook",
       [&](const fs::path& copy) {
         base::writeFile(copy / ".git/hooks/fsmonitor-watchman", "#!/bin/sh\n" + planted + "\n",
                         0755)
             .value();
         git(copy, {"config", "core.fsmonitor", ".git/hooks/fsmonitor-watchman"});
       }},
      {"core.hooksPath",
       [&](const fs::path& copy) {
         git(copy, {"config", "core.hooksPath", (outside / "hooks").string()});
       }},
      {"a filter named with =",
       [&](const fs::path& copy) {
         for (const char* key : {"filter.x=y.clean", "filter.x=y.smudge", "filter.x=y.process"})
           git(copy, {"config", key, planted});
         git(copy, {"config", "filter.x=y.required", "true"});
       }},
      {"commondir",
       [&](const fs::path& copy) {
         // Another repository whose configuration names the program: git would take its
         // configuration and refs as the copy's own.
         const fs::path other = outside / "other.git";
         git(outside.path(), {"init", "-q", "--bare", other.string()});
         git(other, {"config", "core.fsmonitor", planted});
         git(other, {"config", "core.bare", "false"});
         base::writeFile(copy / ".git/commondir", other.string() + "\n").value();
       }},
  };

  // The copy's work and history, made before anything is planted: a stash, a branch of the
  // copy's own, a changed and an untracked file.
  auto prepare = [&](const fs::path& copy) {
    base::writeFile(copy / "app.py", "print(2)\n").value();
    git(copy, {"stash", "-q"});
    git(copy, {"checkout", "-q", "-b", "wip"});
    base::writeFile(copy / "app.py", "print(3)\n").value();
    git(copy, {"commit", "-q", "-am", "wip"});
    base::writeFile(copy / "notes.txt", "two\n").value();
    base::writeFile(copy / "new.py", "x = 1\n").value();
    base::writeFile(copy / "out/log.txt", "log\n").value();
  };

  const std::string head = git(ws, {"rev-parse", "HEAD"});
  const std::vector<Question> questions = {
      {"listing",
       [](const fs::path& copy) {
         (void)project::listGitIgnored(copy);
         (void)project::listGitIgnored(copy / "out"); // from a folder below the top as well
       }},
      {"listing of each repository",
       [](const fs::path& copy) {
         project::UploadRule rule(copy);
         rule.loadGitListing();
       }},
      {"ignore rules",
       [](const fs::path& copy) {
         (void)project::checkGitIgnored(copy, {"out/log.txt", "new.py"});
         (void)cmd::copyStillIgnores(copy, {"out/log.txt", "new.py"});
       }},
      {"tracked templates",
       [](const fs::path& copy) {
         (void)project::listGitTracked(copy, {":(literal).env.example"});
         (void)cmd::copyIndexTracks(copy, {"out"});
       }},
      {"repository profile",
       [](const fs::path& copy) { (void)cmd::detectLocalRepositoryProfileIn(copy.string()); }},
      {"status", [](const fs::path& copy) { (void)project::listUncommittedWork(copy); }},
      {"diff",
       [&](const fs::path& copy) {
         (void)cmd::movedCopyHead(copy, head, 0);
         (void)cmd::copyPatchSince(copy, head, {"app.py", "notes.txt"});
       }},
      {"stash and patches", [&](const fs::path& copy) { (void)cmd::gainedCopyWork(copy, {head}); }},
      {"committed contents",
       [&](const fs::path& copy) {
         (void)project::committedContents(copy, head, {"app.py", "notes.txt"}, 1 << 20);
       }},
  };

  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    auto sandbox = cmd::createVerificationSandbox(ws, {}, "the task sandbox");
    ASSERT_TRUE(sandbox) << sandbox.error().message();
    const fs::path copy = fs::canonical(sandbox->dir());
    prepare(copy);
    plant.apply(copy);
    ASSERT_FALSE(plantedRan());
    for (const Question& q : questions) {
      SCOPED_TRACE(q.name);
      q.ask(copy);
      EXPECT_FALSE(plantedRan()) << base::readFile(marker).value_or("");
      EXPECT_TRUE(processesRunning(sleeper + " ").empty());
      fs::remove(marker);
    }
    // What was planted does start for git run plainly in the copy: the rows above show a guard.
    if (plant.name != "commondir") {
      runGit(copy, {"status", "--porcelain"});
      runGit(copy, {"diff", "--", "notes.txt"});
      runGit(copy, {"-c", "core.hooksPath=" + (outside / "hooks").string(), "commit", "-q",
                    "--allow-empty", "-m", "x"});
      EXPECT_TRUE(plantedRan()) << "the fixture plants nothing git would start";
    }
    endSleepers();
    fs::remove(marker);
    platform::isolation::endLeftovers(sandbox->dir().string());
  }
}

// Verification in the task's copy asks git about it (the repository's language and its files):
// with a file-system monitor, hooks and a filter set by an approved command, a passing and a
// failing edit start none of them, and no process is left.
TEST_F(CopyGitDoor, VerificationInACopyStartsNothingItsConfigurationNames) {
  auto sandbox = cmd::createVerificationSandbox(ws, {}, "the task sandbox");
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path copy = fs::canonical(sandbox->dir());
  git(copy, {"config", "core.fsmonitor", planted});
  git(copy, {"config", "core.hooksPath", (outside / "hooks").string()});
  git(copy, {"config", "filter.x=y.clean", planted});
  git(copy, {"config", "filter.x=y.required", "true"});
  // The compile step's python, found first on the search path: HOME is a fresh one here.
  TempDir bin;
  bin.write("python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755);
  cmd::verificationOptions options;
  options.searchPathFirst = {bin.path()};
  struct Row {
    std::string content;
    bool failed;
  };
  for (const Row& row : {Row{"print(5)\n", false}, Row{"def broken(:\n", true}}) {
    SCOPED_TRACE(row.content);
    base::writeFile(copy / "app.py", row.content).value();
    base::writeFile(copy / "notes.txt", "three\n").value();
    auto got = cmd::runPostApplyVerificationInRoot(
        "fix", {cmd::CodeEdit{"app.py", "update", row.content}}, copy, ws, options);
    EXPECT_EQ(got.failed, row.failed) << got.report;
    EXPECT_NE(
        got.report.find(row.failed ? "- python compileall: failed" : "- python compileall: ok"),
        std::string::npos)
        << got.report;
    EXPECT_FALSE(plantedRan()) << base::readFile(marker).value_or("");
    EXPECT_TRUE(processesRunning(sleeper + " ").empty());
  }
  platform::isolation::endLeftovers(sandbox->dir().string());
}

// The plain runner never gets a folder of a copy, at its top or below, and gets it back once
// the copy is gone; a folder of the user's is the plain runner's.
TEST_F(CopyGitDoor, AFolderOfACopyIsNeverThePlainRunners) {
  EXPECT_TRUE(project::GitFolder::of(ws).user());
  fs::path copy;
  {
    auto sandbox = cmd::createVerificationSandbox(ws, {}, "the task sandbox");
    ASSERT_TRUE(sandbox) << sandbox.error().message();
    copy = sandbox->dir();
    for (const fs::path& p : {copy, copy / "out", copy / "sub" / "deeper", copy / "."}) {
      SCOPED_TRACE(p.string());
      const project::GitFolder folder = project::GitFolder::of(p);
      EXPECT_FALSE(folder.user());
      EXPECT_EQ(folder.copy(), fs::canonical(copy));
    }
    // A folder beside the copy whose name begins with the copy's is not in it.
    const fs::path beside = copy.string() + "-beside";
    fs::create_directory(beside);
    EXPECT_TRUE(project::GitFolder::of(beside).user());
    fs::remove(beside);
    // The copy's runner answers, confined, from a folder below the top with paths from there.
    base::writeFile(copy / "out/log.txt", "x\n").value();
    base::writeFile(copy / "sub/a.txt", "x\n").value();
    auto ignored = project::listGitIgnored(copy / "sub", {});
    ASSERT_TRUE(ignored) << ignored.error().message();
    ASSERT_TRUE(*ignored);
    EXPECT_FALSE((*ignored)->ignored("a.txt"));
    auto all = project::listGitIgnored(copy, {});
    ASSERT_TRUE(all && *all);
    EXPECT_TRUE((*all)->ignored("out/log.txt"));
  }
  EXPECT_TRUE(project::GitFolder::of(copy).user());
}

// A folder that is no repository but holds clones: each clone is a repository in the copy, its
// ignore rules its own, and git there acts on the copy's, never on the working folder's.
TEST(CopyOfAFolderOfClones, EachCloneIsARepositoryInTheCopy) {
  TempDir code;
  for (const char* clone : {"api", "web"}) {
    const fs::path dir = code / clone;
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    code.write(std::string(clone) + "/main.py", "print(1)\n");
    code.write(std::string(clone) + "/.gitignore", "build/\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "first"});
    code.write(std::string(clone) + "/main.py", "print(2)\n"); // the user's uncommitted work
    code.write(std::string(clone) + "/build/out.txt", "x\n");
  }
  code.write("build/top.txt", "x\n"); // output at the top, outside every clone
  code.write("notes/build/keep.txt", "x\n");
  const std::string before = git(code / "api", {"rev-parse", "HEAD"});

  auto sandbox = cmd::createVerificationSandbox(code.path(), {}, "the task sandbox");
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path copy = sandbox->dir();
  EXPECT_FALSE(fs::exists(copy / "api/build")) << "ignored by the clone's own rules";
  EXPECT_FALSE(fs::exists(copy / "build")) << "an output folder at the top";
  EXPECT_TRUE(fs::exists(copy / "notes/build/keep.txt"));
  for (const char* clone : {"api", "web"}) {
    SCOPED_TRACE(clone);
    ASSERT_TRUE(fs::is_directory(copy / clone / ".git"));
    EXPECT_EQ(git(copy / clone, {"status", "--porcelain"}), "M main.py");
    git(copy / clone, {"stash", "-q"});
    EXPECT_EQ(base::readFile(copy / clone / "main.py").value_or(""), "print(1)\n");
    EXPECT_EQ(base::readFile(code / clone / "main.py").value_or(""), "print(2)\n");
  }
  EXPECT_EQ(git(code / "api", {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(git(code / "api", {"stash", "list"}), "");
}

// Settings reach git whole, whatever "=" they hold, after the user's own settings of the kind.
TEST(GitSettings, ReachGitWholeAfterTheUsersOwn) {
  const auto env = project::gitSettingsEnvironment({{"filter.x=y.clean", ""}, {"a.b", "c=d"}}, 1);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GIT_CONFIG_COUNT", "3"},
      {"GIT_CONFIG_KEY_1", "filter.x=y.clean"},
      {"GIT_CONFIG_VALUE_1", ""},
      {"GIT_CONFIG_KEY_2", "a.b"},
      {"GIT_CONFIG_VALUE_2", "c=d"}};
  EXPECT_EQ(env, want);
  EXPECT_TRUE(project::gitSettingsEnvironment({}).empty());
}

} // namespace
} // namespace copy_git_door
