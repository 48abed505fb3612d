#include "cliapp/git_helpers.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

struct RemoteCase {
  const char* url;
  const char* normalized;
  const char* fullName;
};

TEST(GitHelpers, NormalizeAndFullName) {
  const RemoteCase cases[] = {
      {"", "", ""},
      {"git@github.com:Acme/Widgets.git", "github.com/acme/widgets", "acme/widgets"},
      {"https://github.com/acme/widgets.git", "github.com/acme/widgets", "acme/widgets"},
      {"https://github.com/acme/widgets", "github.com/acme/widgets", "acme/widgets"},
      {"http://gitlab.example:8443/group/sub/repo.git", "gitlab.example/8443/group/sub/repo",
       "sub/repo"},
      // Credentials never survive normalisation.
      {"https://user:s3cret@github.com/acme/widgets.git", "github.com/acme/widgets",
       "acme/widgets"},
      {"https://x-access-token:ghp_abc@github.com/acme/widgets", "github.com/acme/widgets",
       "acme/widgets"},
      {"github.com/acme", "github.com/acme", ""},
      {"widgets", "widgets", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cliapp::normalizeGitURL(c.url), c.normalized) << c.url;
    EXPECT_EQ(cliapp::extractRepoFullName(c.url), c.fullName) << c.url;
  }
}

TEST(GitHelpers, RemoteFromNearestRepository) {
  testsupport::TempDir dir;
  dir.initGit("git@github.com:acme/widgets.git");
  dir.mkdir("src/deep");
  EXPECT_EQ(cliapp::getGitRemote(dir.path()), "git@github.com:acme/widgets.git");
  EXPECT_EQ(cliapp::getGitRemote(dir / "src/deep"), "git@github.com:acme/widgets.git");
}

TEST(GitHelpers, RemoteSectionRules) {
  testsupport::TempDir dir;
  dir.write(".git/config",
            "[remote \"upstream\"]\n\turl = https://example.com/up/stream.git\n"
            "  [remote \"origin\"]\n\turl = https://example.com/indented/header.git\n"
            "[remote \"origin\"]\n\tfetch = x\n[branch \"main\"]\n\turl = https://wrong/after\n");
  // An indented header does not open the section; another "[" line closes it.
  EXPECT_EQ(cliapp::getGitRemote(dir.path()), "");

  dir.write(".git/config", "[remote \"origin\"]\r\n\turl = https://example.com/a/b.git\r\n");
  EXPECT_EQ(cliapp::getGitRemote(dir.path()), "https://example.com/a/b.git");
}

TEST(GitHelpers, NoRepositoryOrAGitFileThatLeadsNowhere) {
  testsupport::TempDir dir;
  EXPECT_EQ(cliapp::getGitRemote(dir.path()), "");
  // A .git file whose git folder has no config: empty, and no walk upward.
  testsupport::TempDir outer;
  outer.initGit("https://example.com/outer/repo.git");
  outer.write("inner/.git", "gitdir: /elsewhere\n");
  EXPECT_EQ(cliapp::getGitRemote(outer / "inner"), "");
  outer.write("inner/.git", "not a pointer\n");
  EXPECT_EQ(cliapp::getGitRemote(outer / "inner"), "");
}

// A worktree's .git file names its folder under the main repository's .git/worktrees, whose
// commondir leads back to the shared config; a submodule's names its own git folder. Relative
// paths are taken from the file that holds them.
TEST(GitHelpers, RemoteOfAWorktreeOrASubmodule) {
  testsupport::TempDir dir;
  dir.initGit("git@github.com:acme/widgets.git", "main");
  dir.write("main/.git/worktrees/feature/commondir", "../..\n");
  dir.write("feature/.git", "gitdir: ../main/.git/worktrees/feature\n");
  dir.mkdir("feature/src");
  EXPECT_EQ(cliapp::getGitRemote(dir / "feature/src"), "git@github.com:acme/widgets.git");

  // An absolute gitdir, and a commondir given as an absolute path.
  dir.write("other/.git", "gitdir: " + (dir / "main/.git/worktrees/feature").string() + "\r\n");
  EXPECT_EQ(cliapp::getGitRemote(dir / "other"), "git@github.com:acme/widgets.git");
  dir.write("main/.git/worktrees/feature/commondir", (dir / "main/.git").string() + "\n");
  EXPECT_EQ(cliapp::getGitRemote(dir / "feature"), "git@github.com:acme/widgets.git");

  // A submodule: no commondir, the git folder's own config.
  dir.write("main/.git/modules/lib/config",
            "[remote \"origin\"]\n\turl = https://example.com/acme/lib.git\n");
  dir.write("main/lib/.git", "gitdir: ../.git/modules/lib\n");
  EXPECT_EQ(cliapp::getGitRemote(dir / "main/lib"), "https://example.com/acme/lib.git");
}

} // namespace
