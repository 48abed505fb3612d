// Which repository files may leave the machine, and which the watch settings select.
#include "project/upload_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/git.h"
#include "support/temp_home.h"

namespace {

using project::LeftOut;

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
    EXPECT_EQ(r.loadGitListing(), std::nullopt);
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
  EXPECT_FALSE(r.gitListing()->ignored.ignored("src/"));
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
  auto ignored = later.askGitIgnored({"tmp/new.md", "src/new.py"});
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_EQ(*ignored, std::set<std::string>{"tmp/new.md"});
}

TEST(UploadRule, OutsideGitNothingIsIgnoredAndNoTemplateIsTracked) {
  testsupport::TempDir dir;
  dir.write("notes.log", "x\n");
  dir.write(".env.example", "KEY=\n");
  project::UploadRule r(dir.path());
  EXPECT_EQ(r.loadGitListing(), std::nullopt);
  EXPECT_EQ(r.gitListing(), nullptr);
  EXPECT_EQ(r.path("notes.log"), LeftOut::None);
  EXPECT_EQ(r.path(".env.example"), LeftOut::Secret);
}

constexpr std::string_view kKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n";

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

} // namespace
