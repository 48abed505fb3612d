/*
 * Tests how a directory maps to a workspace and how that workspace's scope file is kept.
 * ResolveRoot walks up to the nearest .git entry. ResolveWorkspaceRoot prefers the nearest
 * enclosing repository that already has a saved scope. WorkspaceID hashes the cleaned root, and
 * that ID names the per-workspace folder under home/.quorvel/workspaces. LoadScope and SaveScope
 * read and merge scope.yaml and refuse a damaged one until SetAsideDamagedScope moves it away.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace fs = std::filesystem;

namespace {

// Runs a block with another working directory and puts the old one back.
using testsupport::ScopedCwd;

TEST(WorkspaceRoot, ResolvesToTheNearestGitEntry) {
  testsupport::TempDir tree;
  // A .git file, as a worktree has, counts as a repository marker just like a .git directory. Its
  // gitdir target does not need to exist.
  tree.write("repo/.git", "gitdir: /elsewhere/.git/worktrees/repo\n"); // a worktree's file
  tree.mkdir("repo/a/b/c");
  tree.mkdir("plain/x");
  tree.initGit("", "outer");
  tree.initGit("", "outer/inner");
  tree.mkdir("outer/inner/src");
  const std::string base = tree.str();

  struct RootCase {
    std::string dir;
    std::string want;
  };
  // Inputs are trimmed and cleaned of trailing slashes, "." and ".." before the walk. With no .git
  // found above plain/x, the cleaned directory itself is returned.
  const RootCase cases[] = {
      {base + "/repo/a/b/c", base + "/repo"},
      {"  " + base + "/repo/a/b/c/  ", base + "/repo"},
      {base + "/repo/a/../a/./b", base + "/repo"},
      {base + "/outer/inner/src", base + "/outer/inner"},
      {base + "/plain/x", base + "/plain/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(workspacecfg::ResolveRoot(c.dir), c.want);
  }

  // An empty or relative argument resolves against the current directory. From repo/a, both "" and
  // "b/c" reach repo.
  ScopedCwd cwd(tree.path() / "repo/a");
  EXPECT_EQ(workspacecfg::ResolveRoot(""), base + "/repo");
  EXPECT_EQ(workspacecfg::ResolveRoot("b/c"), base + "/repo");
}

// From a submodule or nested clone: the workspace of the nearest repository holding it that
// was set up; the folder's own repository when none was.
TEST(WorkspaceRoot, ANestedRepositoryUsesTheWorkspaceHoldingIt) {
  testsupport::TempHome home;
  testsupport::TempDir tree;
  tree.initGit("", "outer");
  tree.initGit("", "outer/lib/sub");
  tree.initGit("", "outer/lib/sub/vendored");
  tree.mkdir("outer/lib/sub/vendored/src");
  tree.initGit("", "alone/sub");
  const std::string base = tree.str();
  workspacecfg::Scope scope;
  scope.ProjectUUID = "p";
  scope.NamespaceUUID = "n";
  // Only outer has a saved scope, so sub and vendored, though repositories themselves, resolve to
  // outer. alone/sub has no scoped ancestor and stays its own root.
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), base + "/outer", scope));
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {base + "/outer/lib/sub/vendored/src", base + "/outer"},
      {base + "/outer/lib/sub", base + "/outer"},
      {base + "/outer", base + "/outer"},
      {base + "/alone/sub", base + "/alone/sub"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workspacecfg::ResolveWorkspaceRoot(home.path(), c.dir), c.want) << c.dir;
  // Once sub has its own scope it is the nearest scoped repository, so it wins over outer for
  // paths inside it.
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), base + "/outer/lib/sub", scope));
  EXPECT_EQ(workspacecfg::ResolveWorkspaceRoot(home.path(), base + "/outer/lib/sub/vendored/src"),
            base + "/outer/lib/sub");
}

TEST(WorkspaceID, CleanedRootHashedToThirtyTwoHexDigits) {
  const std::string id = workspacecfg::WorkspaceID("/w/repo");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // First half of SHA-256("/w/repo").
  EXPECT_EQ(id, "7005185596c2e32bd0688ebe72725f92");
  // Every spelling that cleans to "/w/repo" gives the same ID. Case is not folded, so "/w/Repo"
  // differs.
  for (const char* same : {"/w/repo/", " /w/repo ", "/w//repo", "/w/./repo", "/w/x/../repo"}) {
    EXPECT_EQ(workspacecfg::WorkspaceID(same), id) << same;
  }
  EXPECT_NE(workspacecfg::WorkspaceID("/w/Repo"), id);
}

TEST(WorkspaceID, CleanPath) {
  // Cleaning is purely lexical. Empty or "./" becomes ".", repeated slashes collapse, and ".."
  // above "/" is dropped for absolute paths. For relative paths a leading ".." is kept, so
  // "a/../.." gives "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},      {"//a//b/", "/a/b"},
      {"a/./b/..", "a"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(workspacecfg::cleanPath(in), want) << in;
}

TEST(WorkspaceDir, PathsUnderHome) {
  // The path helpers only compute paths and touch no files. Dir cleans the root first, so
  // "/w/repo/" lands in the same folder as "/w/repo".
  const fs::path home = "/h";
  const std::string id = workspacecfg::WorkspaceID("/w/repo");
  const fs::path dir = fs::path("/h/.quorvel/workspaces") / id;
  EXPECT_EQ(workspacecfg::RootPath(home), "/h/.quorvel/workspaces");
  EXPECT_EQ(workspacecfg::Dir(home, "/w/repo/"), dir);
  EXPECT_EQ(workspacecfg::ScopePath(home, "/w/repo"), dir / "scope.yaml");
  EXPECT_EQ(workspacecfg::WatchPath(home, "/w/repo"), dir / "watch.yaml");
  EXPECT_EQ(workspacecfg::EffectiveRulesJSONPath(home, "/w/repo"), dir / "effective_rules.json");
  EXPECT_EQ(workspacecfg::SyncCheckpointPath(home, "/w/repo"), dir / "sync_checkpoint.json");
}

TEST(Scope, LoadFillsTheRoot) {
  testsupport::TempHome home;
  // A missing scope file is not an error. It yields a Scope holding only the cleaned RootDir.
  auto fresh = workspacecfg::LoadScope(home.path(), "/w/repo/");
  ASSERT_TRUE(fresh) << fresh.error().message();
  workspacecfg::Scope onlyRoot;
  onlyRoot.RootDir = "/w/repo";
  EXPECT_EQ(*fresh, onlyRoot);

  const fs::path scope = workspacecfg::ScopePath(home.path(), "/w/repo");
  // Unknown keys such as "extra" are ignored, and RootDir always comes from the argument, never
  // from the file.
  home.write(fs::relative(scope, home.path()), "project: app\nextra: [1]\nproject_uuid: p-1\n");
  auto loaded = workspacecfg::LoadScope(home.path(), "/w/repo");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->RootDir, "/w/repo");
  EXPECT_EQ(loaded->Project, "app");
  EXPECT_EQ(loaded->ProjectUUID, "p-1");
}

TEST(Scope, SaveMergesAndNeverClears) {
  testsupport::TempHome home;
  const std::string root = "/w/repo";
  const fs::path scope = workspacecfg::ScopePath(home.path(), root);
  home.write(fs::relative(scope, home.path()),
             "root_dir: /somewhere/else\nproject: app\nnamespace: core\nproject_uuid: p-1\n"
             "namespace_uuid: n-1\nrepository_uuid: r-1\n");

  // Merge rule: each field is trimmed, a blank result keeps the stored value, and anything else
  // replaces it. So Project stays "app", Namespace becomes "api" and RepositoryUUID becomes "r-2".
  // RootDir is always rewritten to the root argument, and keys are written in a fixed order.
  workspacecfg::Scope update;
  update.RootDir = "/ignored";
  update.Project = "  ";
  update.Namespace = "  api  ";
  update.ProjectUUID = "";
  update.RepositoryUUID = " r-2 ";
  auto ok = workspacecfg::SaveScope(home.path(), root, update);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(home.read(fs::relative(scope, home.path())), "root_dir: /w/repo\n"
                                                         "project: app\n"
                                                         "namespace: api\n"
                                                         "project_uuid: p-1\n"
                                                         "namespace_uuid: n-1\n"
                                                         "repository_uuid: r-2\n");
  EXPECT_EQ(home.mode(fs::relative(scope, home.path())), 0644u);
}

TEST(Scope, SaveCreatesTheWorkspaceDirectory) {
  testsupport::TempHome home;
  workspacecfg::Scope update;
  update.ProjectUUID = "p-1";
  // Since "true" would read back as a boolean, it is written quoted. Empty fields are left out of
  // the file entirely.
  update.Project = "true"; // must stay a string when read back
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), "/w/repo", update));
  const fs::path rel = fs::relative(workspacecfg::ScopePath(home.path(), "/w/repo"), home.path());
  EXPECT_EQ(home.read(rel), "root_dir: /w/repo\nproject: \"true\"\nproject_uuid: p-1\n");
  // Saving creates the missing workspace folder with mode 0755 and writes scope.yaml with 0644.
  EXPECT_EQ(home.mode(rel.parent_path()), 0755u);
  auto back = workspacecfg::LoadScope(home.path(), "/w/repo");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Project, "true");
}

TEST(Scope, InvalidFileFailsLoadAndSaveAndStaysAsItWas) {
  testsupport::TempHome home;
  const fs::path rel = fs::relative(workspacecfg::ScopePath(home.path(), "/w/repo"), home.path());
  const std::string broken = "project: [unclosed\n";
  home.write(rel, broken);

  auto loaded = workspacecfg::LoadScope(home.path(), "/w/repo");
  ASSERT_FALSE(loaded);
  // Every reader's error names the file and the way to replace it.
  const std::string named =
      "~/.quorvel/workspaces/" + workspacecfg::WorkspaceID("/w/repo") + "/scope.yaml is damaged (";
  EXPECT_TRUE(loaded.error().message().starts_with(named)) << loaded.error().message();
  EXPECT_TRUE(loaded.error().message().ends_with("); run 'quorvel init --overwrite' to replace it"))
      << loaded.error().message();
  // Both the load and the save errors match the ErrDamagedScope value via base::is, so callers can
  // tell damage apart from other failures.
  EXPECT_TRUE(base::is(loaded.error(), workspacecfg::ErrDamagedScope()));
  workspacecfg::Scope update;
  update.ProjectUUID = "p-1";
  auto saved = workspacecfg::SaveScope(home.path(), "/w/repo", update);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(base::is(saved.error(), workspacecfg::ErrDamagedScope()));
  // A failed save must not overwrite the damaged file.
  EXPECT_EQ(home.read(rel), broken);

  // Set aside, the file is kept whole beside a new scope.
  auto copy = workspacecfg::SetAsideDamagedScope(home.path(), "/w/repo");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->filename(), "scope.yaml.damaged");
  // With the damaged file moved aside, saving starts from an empty scope, so only ProjectUUID and
  // RootDir are set.
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), "/w/repo", update));
  EXPECT_EQ(home.read(fs::relative(*copy, home.path())), broken);
  EXPECT_EQ(workspacecfg::LoadScope(home.path(), "/w/repo")->ProjectUUID, "p-1");
}

} // namespace
