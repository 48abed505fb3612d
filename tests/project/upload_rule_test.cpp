// Which repository files may leave the machine, and which the watch settings select.
#include "project/upload_rule.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "project/folder_entries.h"
#include "support/git.h"
#include "support/temp_home.h"

namespace {

using project::LeftOut;
namespace fs = std::filesystem;

// A Python library as users keep one: a virtualenv git does not ignore, scratch notes git
// ignores, the folders that are never uploaded, committed and local environment files, and a
// watch.yaml that keeps an internal folder, YAML files and the instruction file out.
struct PythonLibrary : ::testing::Test {
  testsupport::TempDir repo;
  project::UploadSelection selection{{"**/*.*"}, {"internal/**", "**/*.yml", "AGENTS.md"}};

  void SetUp() override {
    testsupport::git(repo.path(), {"init", "-q", "."});
    repo.write(".gitignore", "tmp/\n*.log\n");
    for (const char* name :
         {"pyproject.toml", "src/lib/core.py", "internal/plan.md", "internal/algo.py",
          "ci/deploy.yml", "docs/AGENTS.md", "AGENTS.md", ".venv/lib/python3.11/site.py",
          "tmp/notes/postgres-password.md", "app.log", "node_modules/pkg/index.js", "Vendor/lib.py",
          ".gittrees/feature/src/lib/core.py", "nb/.ipynb_checkpoints/eda-checkpoint.ipynb", ".env",
          ".env.example", "config/.env.sample", ".aws/credentials", "Makefile"})
      repo.write(name, "x = 1\n");
    repo.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
    testsupport::git(repo.path(), {"add", ".env.example"});
  }

  project::UploadRule rule() {
    project::UploadRule r(repo.path(), selection);
    r.loadGitListing();
    EXPECT_EQ(r.gitFailure(), nullptr);
    return r;
  }
};

TEST_F(PythonLibrary, JudgesEveryPathByOneRule) {
  const project::UploadRule r = rule();
  struct Case {
    const char* path;
    LeftOut path_verdict;
    LeftOut may_leave; // the first question alone
  };
  const Case cases[] = {
      {"src/lib/core.py", LeftOut::None, LeftOut::None},
      {"pyproject.toml", LeftOut::None, LeftOut::None},
      {"internal/plan.md", LeftOut::Excluded, LeftOut::None},
      {"internal/algo.py", LeftOut::Excluded, LeftOut::None},
      {"ci/deploy.yml", LeftOut::Excluded, LeftOut::None},
      {"AGENTS.md", LeftOut::Excluded, LeftOut::None},
      {"docs/AGENTS.md", LeftOut::Excluded, LeftOut::None}, // a bare name, at any depth
      {"Makefile", LeftOut::NotIncluded, LeftOut::None},
      {".venv/lib/python3.11/site.py", LeftOut::Virtualenv, LeftOut::Virtualenv},
      {"tmp/notes/postgres-password.md", LeftOut::IgnoredByGit, LeftOut::IgnoredByGit},
      {"app.log", LeftOut::IgnoredByGit, LeftOut::IgnoredByGit},
      {"node_modules/pkg/index.js", LeftOut::FixedFolder, LeftOut::FixedFolder},
      {"Vendor/lib.py", LeftOut::FixedFolder, LeftOut::FixedFolder},
      {".gittrees/feature/src/lib/core.py", LeftOut::FixedFolder, LeftOut::FixedFolder},
      {"nb/.ipynb_checkpoints/eda-checkpoint.ipynb", LeftOut::FixedFolder, LeftOut::FixedFolder},
      {".env", LeftOut::Secret, LeftOut::Secret},
      {".env.example", LeftOut::None, LeftOut::None},           // tracked by git
      {"config/.env.sample", LeftOut::Secret, LeftOut::Secret}, // untracked
      {".aws/credentials", LeftOut::Secret, LeftOut::Secret},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.path(c.path), c.path_verdict) << c.path;
    EXPECT_EQ(r.mayLeave(c.path), c.may_leave) << c.path;
  }
}

TEST_F(PythonLibrary, FoldersAWalkerMustNotEnter) {
  const project::UploadRule r = rule();
  struct Case {
    const char* folder;
    LeftOut verdict;
  };
  const Case cases[] = {
      {"src", LeftOut::None},
      {"src/lib", LeftOut::None},
      {".venv", LeftOut::Virtualenv},
      {"tmp", LeftOut::IgnoredByGit},
      {"internal", LeftOut::Excluded},
      {"node_modules", LeftOut::FixedFolder},
      {".gittrees", LeftOut::FixedFolder},
      {"nb/.ipynb_checkpoints", LeftOut::FixedFolder},
      {".aws", LeftOut::Secret},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.folder(c.folder), c.verdict) << c.folder;
}

TEST_F(PythonLibrary, GitIsToldNotToWalkTheFixedFolders) {
  // Nothing in .gitignore names node_modules: the listing has it because the rule gave it to
  // git as an exclude, and git then reports the folder once instead of walking it.
  const project::UploadRule r = rule();
  ASSERT_NE(r.gitListing(), nullptr);
  EXPECT_TRUE(r.gitListing()->ignored.ignored("node_modules/"));
  EXPECT_TRUE(r.gitListing()->ignored.ignored(".gittrees/"));
  EXPECT_TRUE(r.gitListing()->ignored.ignored("Vendor/")); // in any letter case
  EXPECT_FALSE(r.gitListing()->ignored.ignored("src/"));
}

// Repositories below the root, and checkouts git cannot answer for: each file is judged by the
// git of the repositories holding it, walked (loadGitListing) or asked about alone
// (judgeGitPaths), and nothing git might ignore leaves where it cannot tell.
struct Layout {
  const char* name;
  void (*build)(testsupport::TempDir& top);
  std::vector<std::pair<std::string, LeftOut>> verdicts;
  const char* failedFolder; // relative to the top; nullptr when git answers everywhere
};

void initRepo(const fs::path& dir, const std::string& gitignore) {
  fs::create_directories(dir);
  testsupport::git(dir, {"init", "-q", "."});
  std::ofstream(dir / ".gitignore") << gitignore;
}

void writeAll(testsupport::TempDir& top, std::initializer_list<const char*> names) {
  for (const char* name : names)
    top.write(name, "x = 1\n");
}

const Layout kLayouts[] = {
    {"submodule with its own .gitignore",
     [](testsupport::TempDir& top) {
       initRepo(top.path(), "*.log\n");
       fs::create_directories(top / "lib");
       fs::create_directories(top / ".git/modules");
       // A submodule's checkout: ".git" is a file naming its folder inside the outer one.
       testsupport::git(top / "lib", {"init", "-q", "--separate-git-dir",
                                      (top / ".git/modules/lib").string(), "."});
       std::ofstream(top / "lib/.gitignore") << "scratch/\n";
       writeAll(top, {"lib/scratch/generated_config.py", "lib/src/core.py", "main.py", "app.log"});
     },
     {{"lib/scratch/generated_config.py", LeftOut::IgnoredByGit},
      {"lib/src/core.py", LeftOut::None},
      {"main.py", LeftOut::None},
      {"app.log", LeftOut::IgnoredByGit}},
     nullptr},
    {"nested clone",
     [](testsupport::TempDir& top) {
       initRepo(top.path(), "");
       initRepo(top / "tools/clone", "tmp/\n*.sqlite\n");
       writeAll(top, {"tools/clone/tmp/dump.md", "tools/clone/db.sqlite", "tools/clone/README.md",
                      "README.md"});
     },
     {{"tools/clone/tmp/dump.md", LeftOut::IgnoredByGit},
      {"tools/clone/db.sqlite", LeftOut::IgnoredByGit},
      {"tools/clone/README.md", LeftOut::None},
      {"README.md", LeftOut::None}},
     nullptr},
    {"projects folder of clones",
     [](testsupport::TempDir& top) {
       initRepo(top / "api", "tmp/\n");
       initRepo(top / "web", "dist/\n");
       writeAll(top, {"api/tmp/postgres-password.md", "api/main.py", "web/dist/app.md",
                      "web/index.md", "notes.md"});
     },
     {{"api/tmp/postgres-password.md", LeftOut::IgnoredByGit},
      {"api/main.py", LeftOut::None},
      {"web/dist/app.md", LeftOut::IgnoredByGit},
      {"web/index.md", LeftOut::None},
      {"notes.md", LeftOut::None}},
     nullptr},
    // A submodule's folder copied with `cp -r`: its `.git` file names a repository that is not
    // there, and git lists the folder as plain content of the repository around it.
    {"folder whose .git file leads nowhere",
     [](testsupport::TempDir& top) {
       initRepo(top.path(), "*.log\n");
       top.write("libs/copied/.git", "gitdir: ../../.git/modules/copied\n");
       writeAll(top, {"libs/copied/lib.py", "libs/copied/debug.log", "main.py"});
     },
     {{"libs/copied/lib.py", LeftOut::None},
      {"libs/copied/debug.log", LeftOut::IgnoredByGit},
      {"main.py", LeftOut::None}},
     nullptr},
    {"empty .git folder",
     [](testsupport::TempDir& top) {
       initRepo(top.path(), "*.log\n");
       fs::create_directories(top / "pkg/.git");
       writeAll(top, {"pkg/mod.py", "pkg/run.log"});
     },
     {{"pkg/mod.py", LeftOut::None}, {"pkg/run.log", LeftOut::IgnoredByGit}},
     nullptr},
    {"nested clone with a damaged index",
     [](testsupport::TempDir& top) {
       initRepo(top.path(), "");
       initRepo(top / "tools/clone", "tmp/\n");
       writeAll(top, {"tools/clone/tmp/dump.md", "tools/clone/README.md", "README.md"});
       top.write("tools/clone/.git/index", "damaged");
     },
     {{"tools/clone/tmp/dump.md", LeftOut::GitUnavailable},
      {"tools/clone/README.md", LeftOut::GitUnavailable},
      {"README.md", LeftOut::None}},
     "tools/clone"},
};

// A walker that lists each repository as it meets it: the files it reached, with the rule's
// verdict on each (a file below a folder it did not enter is not reached).
void walkBelow(project::UploadRule& r, int fd, const project::FolderEntries& entries,
               const std::string& rel, std::map<std::string, LeftOut>& reached) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = (rel.empty() ? "" : rel + "/") + std::string(entries.name(i));
    if (entries.type(i) == DT_REG) {
      reached[path] = r.file(path);
      continue;
    }
    if (entries.type(i) != DT_DIR)
      continue;
    const LeftOut named = r.folderNamed(path);
    if (named != LeftOut::None)
      continue;
    const int child = ::openat(fd, entries.cName(i), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(child, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(child, &st), 0);
    project::FolderEntries inside;
    inside.read(child);
    if (r.folderHolding(path, child, inside, st, named) == LeftOut::None)
      walkBelow(r, child, inside, path, reached);
    ::close(child);
  }
}

TEST(UploadRule, EachRepositoryIsJudgedByItsOwnGit) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    testsupport::TempDir top;
    layout.build(top);
    project::UploadRule walked(top.path());
    walked.loadGitListing();
    std::vector<std::string> paths;
    for (const auto& [path, verdict] : layout.verdicts)
      paths.push_back(path);
    project::UploadRule single(top.path());
    single.judgeGitPaths(paths);
    // Listed as a walk meets each repository: the same verdicts on every file it reaches, and
    // the files it does not reach lie in a folder the listing of the whole tree leaves out.
    project::UploadRule met(top.path());
    met.loadGitListingForWalk();
    std::map<std::string, LeftOut> reached;
    const int fd = ::open(top.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    project::FolderEntries entries;
    entries.read(fd);
    walkBelow(met, fd, entries, "", reached);
    ::close(fd);
    for (const auto& [path, verdict] : layout.verdicts) {
      EXPECT_EQ(walked.path(path), verdict) << path;
      EXPECT_EQ(single.path(path), verdict) << path;
      if (reached.contains(path))
        EXPECT_EQ(reached[path], verdict) << path;
      else
        EXPECT_NE(verdict, LeftOut::None) << path;
    }
    for (const project::UploadRule* r : {&walked, &single, &met}) {
      // A repository below the root that git cannot answer for leaves out its folder alone: the
      // run goes on.
      EXPECT_EQ(r->gitFailure(), nullptr);
      const std::vector<const project::GitRepository*> failed = r->nestedGitFailures();
      if (!layout.failedFolder) {
        EXPECT_TRUE(failed.empty());
        continue;
      }
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]->folder, fs::canonical(top.path()) / layout.failedFolder);
      EXPECT_TRUE(project::gitUnavailableLeftOut(*failed[0])
                      .starts_with("git could not tell which files it ignores in " +
                                   (fs::canonical(top.path()) / layout.failedFolder).string() +
                                   ": fatal: "))
          << project::gitUnavailableLeftOut(*failed[0]);
      EXPECT_TRUE(
          project::gitUnavailableLeftOut(*failed[0]).ends_with("; nothing from it is uploaded"));
    }
  }
}

// A folder whose `.git` git does not accept is judged as git lists it: what leaves is what git
// lists as tracked or untracked and not ignored, path for path.
TEST(UploadRule, AGitEntryGitDoesNotAcceptIsPlainContentAsGitListsIt) {
  for (const Layout& layout : kLayouts) {
    const std::string name = layout.name;
    if (name != "folder whose .git file leads nowhere" && name != "empty .git folder")
      continue;
    SCOPED_TRACE(name);
    testsupport::TempDir top;
    layout.build(top);
    std::set<std::string> listed;
    for (const std::string& p :
         base::split(testsupport::git(top.path(), {"ls-files", "--cached", "--others",
                                                   "--exclude-standard", "-z"}),
                     std::string_view("\0", 1)))
      if (!p.empty())
        listed.insert(p);
    project::UploadRule r(top.path());
    r.loadGitListing();
    EXPECT_EQ(r.gitFailure(), nullptr);
    EXPECT_TRUE(r.nestedGitFailures().empty());
    std::set<std::string> leaving;
    for (auto it = fs::recursive_directory_iterator(top.path());
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(top.path()).generic_string();
      if (it->is_regular_file() && r.path(rel) == LeftOut::None)
        leaving.insert(rel);
    }
    EXPECT_EQ(leaving, listed);
  }
}

// Git missing, or refusing a checkout as another user's: nothing of the repository leaves, and
// the error says why; outside any repository nothing changes.
TEST(UploadRule, NothingLeavesWhereGitCannotAnswer) {
  testsupport::TempDir top;
  initRepo(top.path(), "");
  writeAll(top, {"README.md"});
  const std::string folder = fs::canonical(top.path()).string();
  struct Case {
    const char* variable;
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      {"PATH", "/nonexistent",
       "git could not tell which files it ignores in " + folder +
           ": git was not found on PATH; nothing was sent"},
      {"GIT_TEST_ASSUME_DIFFERENT_OWNER", "1",
       "git could not tell which files it ignores in " + folder +
           ": fatal: detected dubious ownership in repository at '" + folder +
           "'; nothing was sent\n  Run: git config --global --add safe.directory " + folder},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv env(c.variable, c.value);
    project::UploadRule r(fs::canonical(top.path()));
    r.loadGitListing();
    ASSERT_NE(r.gitFailure(), nullptr) << c.variable;
    EXPECT_EQ(project::gitUnavailableError(*r.gitFailure()), c.error);
    EXPECT_EQ(r.path("README.md"), LeftOut::GitUnavailable);
    EXPECT_EQ(r.folder("src"), LeftOut::GitUnavailable);
  }
  testsupport::TempDir plain;
  writeAll(plain, {"a.log"});
  testsupport::ScopedEnv noGit("PATH", "/nonexistent");
  project::UploadRule outside(plain.path());
  outside.loadGitListing();
  EXPECT_EQ(outside.gitFailure(), nullptr);
  EXPECT_EQ(outside.path("a.log"), LeftOut::None);
}

// From inside an ignored folder git answers "./" for all of it.
TEST_F(PythonLibrary, InsideAnIgnoredFolderNothingLeaves) {
  project::UploadRule r(repo / "tmp/notes");
  r.loadGitListing();
  EXPECT_EQ(r.file("postgres-password.md"), LeftOut::IgnoredByGit);
  project::UploadRule single(repo / "tmp/notes");
  single.judgeGitPaths({"postgres-password.md"});
  EXPECT_EQ(single.path("postgres-password.md"), LeftOut::IgnoredByGit);
}

TEST_F(PythonLibrary, ListingIsReusedAndMissingBeforeItIsMade) {
  const project::UploadRule first = rule();
  project::UploadRule later(repo.path(), selection);
  EXPECT_EQ(later.path("tmp/notes/postgres-password.md"), LeftOut::None); // git not asked yet
  EXPECT_EQ(later.path(".env.example"), LeftOut::Secret);
  later.setGitListing(first.gitListing());
  EXPECT_EQ(later.path("tmp/notes/postgres-password.md"), LeftOut::IgnoredByGit);
  EXPECT_EQ(later.path(".env.example"), LeftOut::None);

  // A file created after the listing is put to git directly.
  repo.write("tmp/new.md", "x\n");
  auto answer = later.askGit({"tmp/new.md", "src/new.py"});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ignored.ignored("tmp/new.md"));
  EXPECT_FALSE(answer->ignored.ignored("src/new.py"));
}

TEST(UploadRule, OutsideGitNothingIsIgnoredAndNoTemplateIsTracked) {
  testsupport::TempDir dir;
  dir.write("notes.log", "x\n");
  dir.write(".env.example", "KEY=\n");
  project::UploadRule r(dir.path());
  r.loadGitListing();
  EXPECT_EQ(r.gitListing(), nullptr);
  EXPECT_EQ(r.path("notes.log"), LeftOut::None);
  EXPECT_EQ(r.path(".env.example"), LeftOut::Secret);
}

constexpr std::string_view kKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n";

std::string utf16(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (const char c : text)
    out += std::string{c, '\0'};
  return out;
}

TEST(UploadRule, ContentBounds) {
  struct Case {
    std::string content;
    LeftOut verdict;
  };
  std::string nulAt8191(9000, 'a');
  nulAt8191[8191] = '\0';
  std::string nulAt8192(9000, 'a');
  nulAt8192[8192] = '\0';
  const Case cases[] = {
      {std::string(project::kMaxUploadFileSize, 'a'), LeftOut::None},
      {std::string(project::kMaxUploadFileSize + 1, 'a'), LeftOut::TooLarge},
      {nulAt8191, LeftOut::Binary},
      {nulAt8192, LeftOut::None},
      {std::string(kKey), LeftOut::Secret},
      {std::string(20000, 'a') + "\n" + std::string(kKey), LeftOut::Secret}, // judged whole
      {utf16(kKey), LeftOut::Binary}, // as PowerShell's `>` saves it: binary, not uploaded
      {"", LeftOut::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(project::UploadRule::content(c.content), c.verdict) << c.content.substr(0, 40);
}

TEST(UploadRule, ReadsOnlyBoundedRegularFiles) {
  testsupport::TempDir dir;
  dir.write("ok.md", "# ok\n");
  dir.write("big.txt", std::string(project::kMaxUploadFileSize + 1, 'a'));
  dir.write("runbook.md", std::string(300000, 'a') + "\n" + std::string(kKey));
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0644), 0);
  project::UploadRule r(dir.path());
  auto ok = r.read("ok.md");
  EXPECT_EQ(ok.verdict, LeftOut::None);
  EXPECT_EQ(ok.content, "# ok\n");
  EXPECT_EQ(r.read("big.txt").verdict, LeftOut::TooLarge);
  // A listing that keeps no content still judges all of it.
  EXPECT_EQ(r.read("runbook.md", false).verdict, LeftOut::Secret);
  auto listed = r.read("ok.md", false);
  EXPECT_EQ(listed.verdict, LeftOut::None);
  EXPECT_EQ(listed.content, "");
  EXPECT_EQ(r.read("pipe.md").verdict, LeftOut::Unreadable); // never waits on the pipe
  EXPECT_EQ(r.read("missing.md").verdict, LeftOut::Unreadable);
}

// A file judged while settled is read again, to be sent, only while it is still the version
// judged: any change since (in place, by a rename over it, or into a pipe) gives nothing, and the
// caller judges it anew.
TEST(UploadRule, AJudgedFileIsReadAgainOnlyAsItWasJudged) {
  struct Case {
    const char* name;
    std::function<void(testsupport::TempDir&)> change;
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](testsupport::TempDir&) {}, true},
      {"rewritten, same size", [](testsupport::TempDir& d) { d.write("a.md", "bye\n"); }, false},
      {"grew", [](testsupport::TempDir& d) { d.write("a.md", "hey\nmore\n"); }, false},
      {"shrank", [](testsupport::TempDir& d) { d.write("a.md", "h"); }, false},
      {"renamed over",
       [](testsupport::TempDir& d) {
         d.write("b.md", "hey\n");
         fs::rename(d / "b.md", d / "a.md");
       },
       false},
      {"removed", [](testsupport::TempDir& d) { fs::remove(d / "a.md"); }, false},
      {"now a pipe",
       [](testsupport::TempDir& d) {
         fs::remove(d / "a.md");
         ASSERT_EQ(::mkfifo((d / "a.md").c_str(), 0644), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.write("a.md", "hey\n");
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Read until the read is settled: the file is older than the look by the change clock's step.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto judged = project::UploadRule::readAt(fd, "a.md", false, true);
    while (!judged.settled && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      judged = project::UploadRule::readAt(fd, "a.md", false, true);
    }
    ::close(fd);
    ASSERT_EQ(judged.verdict, LeftOut::None);
    ASSERT_TRUE(judged.settled);
    c.change(dir);
    const auto again = project::UploadRule::readUnchanged(dir / "a.md", judged.version);
    if (c.same)
      EXPECT_EQ(again, std::optional<std::string>("hey\n"));
    else
      EXPECT_EQ(again, std::nullopt);
  }
}

} // namespace

// A status shows every later change only when its change time lies before the look by the file
// system's time resolution; a time without a sub-second part is one of whole seconds.
TEST(UploadRule, AChangeTimeIsSettledOnlyBeforeTheLookByItsResolution) {
  constexpr int64_t s = 1000000000;
  struct Case {
    int64_t ctime, look;
    bool settled;
  } cases[] = {
      {100 * s + 5, 100 * s + 6, true},     // sub-second: any earlier time
      {100 * s + 5, 100 * s + 5, false},    // the look's own time
      {100 * s + 7, 100 * s + 5, false},    // after the look
      {100 * s, 100 * s + s / 2, false},    // whole seconds: the look's own second
      {100 * s, 101 * s - 1, false},        //   to its last nanosecond
      {100 * s, 101 * s, true},             //   a whole second before
      {100 * s + s / 2, 100 * s + s, true}, // sub-second stays sub-second
  };
  for (const auto& c : cases)
    EXPECT_EQ(project::UploadRule::settledBefore(c.ctime, c.look), c.settled)
        << c.ctime << " " << c.look;
}
