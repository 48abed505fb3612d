#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "cliapp/removal/remove_files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using cliapp::pruneEmptyParents;
using cliapp::removeFileIfExists;

TEST(RemoveFiles, RemovesFileAndEmptiedParentsButNeverTheBoundary) {
  testsupport::TempHome home;
  home.writeQuorvel("api_key", "k");
  auto removed = removeFileIfExists(home.quorvel("api_key"), home.path());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(home.exists(".quorvel")); // emptied, so it goes
  EXPECT_TRUE(fs::is_directory(home.path()));

  // Removing the last entry directly below the boundary leaves the boundary standing.
  home.write("only", "x");
  EXPECT_TRUE(removeFileIfExists(home / "only", home.path()).value());
  EXPECT_TRUE(fs::is_directory(home.path()));
}

TEST(RemoveFiles, StopsPruningAtAFolderWithEntries) {
  testsupport::TempDir repo;
  repo.write(".github/workflows/ci.yml", "on: push\n");
  repo.write(".github/copilot-instructions.md", "x");
  repo.write(".cursor/rules/quorvel.mdc", "x");
  EXPECT_TRUE(removeFileIfExists(repo / ".github/copilot-instructions.md", repo.path()).value());
  EXPECT_TRUE(repo.exists(".github/workflows/ci.yml"));
  EXPECT_TRUE(removeFileIfExists(repo / ".cursor/rules/quorvel.mdc", repo.path()).value());
  EXPECT_FALSE(repo.exists(".cursor"));
}

TEST(RemoveFiles, RemovesDirectoriesWholeAndReportsMissingPaths) {
  testsupport::TempDir repo;
  repo.write("gen/skills/a/SKILL.md", "a");
  repo.write("gen/skills/b/SKILL.md", "b");
  EXPECT_TRUE(removeFileIfExists(repo / "gen/skills", repo.path()).value());
  EXPECT_FALSE(repo.exists("gen"));
  auto missing = removeFileIfExists(repo / "nothing/here.md", repo.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST(RemoveFiles, RefusesPathsOutsideTheBoundary) {
  testsupport::TempDir outside;
  outside.write("dir/keep.md", "keep");
  testsupport::TempDir repo;
  fs::create_symlink(outside / "dir", repo / "linked");

  for (const fs::path& p :
       {repo / "linked/keep.md", repo.path(), repo / "..", outside / "dir/keep.md"}) {
    auto r = removeFileIfExists(p, repo.path());
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(base::hasPrefix(r.error().message(), "refusing to remove ")) << r.error().message();
  }
  EXPECT_EQ(outside.read("dir/keep.md"), "keep");
  EXPECT_TRUE(fs::is_directory(repo.path()));
}

TEST(RemoveFiles, ALinkIsRemovedAsALinkNeverItsTarget) {
  testsupport::TempDir outside;
  outside.write("dir/keep.md", "keep");
  testsupport::TempDir repo;
  repo.mkdir(".cursor");
  fs::create_symlink(outside / "dir", repo / ".cursor/rules");
  EXPECT_TRUE(removeFileIfExists(repo / ".cursor/rules", repo.path()).value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / ".cursor/rules")));
  EXPECT_FALSE(repo.exists(".cursor"));
  EXPECT_EQ(outside.read("dir/keep.md"), "keep");
}

TEST(RemoveFiles, PruneWithoutBoundaryRemovesNothing) {
  testsupport::TempDir repo;
  repo.mkdir("a/b");
  pruneEmptyParents(repo / "a/b", "");
  EXPECT_TRUE(repo.exists("a/b"));
  pruneEmptyParents(repo / "a/b", repo.path());
  EXPECT_FALSE(repo.exists("a"));
  EXPECT_TRUE(fs::is_directory(repo.path()));
}
