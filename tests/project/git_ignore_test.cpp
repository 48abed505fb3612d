// What git ignores, asked of git itself: one listing for a tree, one check for a batch.
#include "project/git_ignore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include <filesystem>
#include <set>

#include "support/git.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

struct GitRepo : ::testing::Test {
  testsupport::TempDir repo;
  void SetUp() override {
    testsupport::git(repo.path(), {"init", "-q", "."});
    repo.write(".gitignore", "*.log\n!keep.log\nbuild/\n");
    repo.write("docs/.gitignore", "draft.md\n");
    repo.write(".git/info/exclude", "mine.txt\n");
    for (const char* name : {"app.log", "keep.log", "build/out.js", "build/kept.js",
                             "docs/draft.md", "docs/guide.md", "mine.txt", "src/main.go"})
      repo.write(name, "x\n");
    testsupport::git(repo.path(), {"add", "-f", "build/kept.js"});
  }
};

TEST_F(GitRepo, ListingAndCheckAgree) {
  auto listed = project::listGitIgnored(repo.path());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->has_value());
  const project::GitIgnoredPaths& paths = **listed;
  const std::vector<std::string> all = {"app.log",       "keep.log",      "build/out.js",
                                        "build/kept.js", "docs/draft.md", "docs/guide.md",
                                        "mine.txt",      "src/main.go"};
  const std::set<std::string> ignored = {"app.log", "build/out.js", "docs/draft.md", "mine.txt"};
  for (const auto& p : all)
    EXPECT_EQ(paths.ignored(p), ignored.contains(p)) << p;
  EXPECT_FALSE(paths.ignored("build/")) << "a folder holding a tracked file is walked";

  auto checked = project::checkGitIgnored(repo.path(), all);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, ignored);
}

// A folder below the work tree's top (a service of a monorepo) is answered for too, with paths
// relative to it, under the rules of the folders above.
TEST_F(GitRepo, AFolderBelowTheTopIsAnsweredFor) {
  const fs::path docs = repo / "docs";
  auto listed = project::listGitIgnored(docs);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->has_value());
  EXPECT_TRUE((*listed)->ignored("draft.md"));
  EXPECT_FALSE((*listed)->ignored("guide.md"));
  repo.write("docs/notes.log", "x\n");
  auto checked = project::checkGitIgnored(docs, {"draft.md", "guide.md", "notes.log"});
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, (std::set<std::string>{"draft.md", "notes.log"}));
}

// Paths git would refuse the whole batch for are never put to it.
TEST_F(GitRepo, PathsGitCannotJudgeAreLeftAlone) {
  fs::create_directories(repo / "nested");
  testsupport::git(repo / "nested", {"init", "-q", "."});
  repo.write("nested/a.log", "x\n");
  testsupport::TempDir outside;
  outside.write("b.log", "x\n");
  fs::create_directory_symlink(outside.path(), repo / "linked");
  auto checked = project::checkGitIgnored(repo.path(), {"nested/a.log", "linked/b.log", "../x.log",
                                                        "/etc/x.log", "a/../b.log", "", "app.log"});
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, std::set<std::string>{"app.log"});
}

TEST_F(GitRepo, FailuresNameTheCause) {
  repo.write(".git/index", "damaged");
  auto listed = project::listGitIgnored(repo.path());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("fatal: ")) << listed.error().message();
  auto checked = project::checkGitIgnored(repo.path(), {"app.log"});
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("fatal: ")) << checked.error().message();
}

// Asking what the user's uncommitted work is never writes the repository: git's refresh of the
// stat data of a touched file goes to a copy of the index, and the touched file is no work.
TEST_F(GitRepo, UncommittedWorkIsAskedWithoutWritingTheIndex) {
  testsupport::git(repo.path(), {"add", "docs/guide.md", "src/main.go"});
  testsupport::git(repo.path(), {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
                                 "-q", "-m", "first"});
  repo.write("src/main.go", "changed\n");
  // A later time than the index holds for the file, its content the same.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo / "docs/guide.md").c_str(), later, 0), 0);
  const std::string index = repo.read(".git/index");
  struct stat before {};
  ASSERT_EQ(::stat((repo / ".git/index").c_str(), &before), 0);

  auto work = project::listUncommittedWork(repo.path());
  ASSERT_TRUE(work) << work.error().message();
  ASSERT_TRUE(work->has_value());
  EXPECT_TRUE((*work)->paths.contains("src/main.go"));
  EXPECT_FALSE((*work)->paths.contains("docs/guide.md")) << "touched, not changed";

  struct stat after {};
  ASSERT_EQ(::stat((repo / ".git/index").c_str(), &after), 0);
  EXPECT_EQ(repo.read(".git/index"), index);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(GitIgnore, OutsideAGitWorkTreeGitIsNotAsked) {
  testsupport::TempDir plain;
  plain.write("a.log", "x\n");
  testsupport::ScopedEnv noGit("PATH", "/nonexistent");
  auto listed = project::listGitIgnored(plain.path());
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->has_value());
  auto checked = project::checkGitIgnored(plain.path(), {"a.log"});
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->empty());

  plain.mkdir(".git");
  auto missing = project::listGitIgnored(plain.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "git was not found on PATH");
}

} // namespace
