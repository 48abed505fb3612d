// Git worktree tasks against real git in temporary repositories: the task lifecycle and its
// state file, status, the merge modes, clean with its failures, and the command words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "chat_commands/git_fixture.h"
#include "cmd/chat/gittree.h"

namespace {

using chattest::git;
using chattest::GitRepo;
namespace fs = std::filesystem;

constexpr std::string_view kID = "20260704-121358";

// Runs each command through runGitTreeCommand with a context built from a directory and the
// fixture's shared clock, so ids and timestamps move only when a test advances the clock.
struct GitTree : GitRepo {
  // Uses the repository path as the working folder; the overload below lets a test start from any
  // other folder.
  std::string run(std::string_view words) {
    return cmd::runGitTreeCommand(cmd::gitTreeContext{repo.path(), clock}, words);
  }
  std::string run(const fs::path& dir, std::string_view words) {
    return cmd::runGitTreeCommand(cmd::gitTreeContext{dir, clock}, words);
  }
  // The state is read from the canonical top directory's .git folder. That folder is a real
  // directory here because the fixture's repository is a plain clone, not a linked worktree.
  fs::path statePath() const { return top / ".git" / "quorvel-gittree.json"; }
  // Returns the raw bytes so tests can compare the exact JSON layout. A missing or unreadable file
  // yields a marker text that never equals an expected JSON document, so the comparison fails
  // instead of throwing.
  std::string stateFile() const {
    auto data = base::readFile(statePath());
    return data ? *data : "<unreadable>";
  }
  // Parses the state with the same loader the commands use. A load error fails the test and
  // returns an empty list, so the checks that follow fail on their own sizes rather than crashing.
  std::vector<cmd::gitTreeEntry> entries() const {
    auto e = cmd::loadGitTreeState(statePath());
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : std::vector<cmd::gitTreeEntry>{};
  }
  // `git branch --list <name>` prints nothing when no branch matches, so any output means the
  // branch exists.
  bool branchExists(const std::string& name) {
    return !git(repo.path(), {"branch", "--list", name}).empty();
  }
  // Strips the "gittree/" prefix and places the rest under top/.gittrees. For example,
  // "gittree/one-<id>" maps to top/.gittrees/one-<id>. The branch must start with that prefix; a
  // shorter string makes substr throw.
  std::string worktreeDir(std::string_view branch) const {
    return (top / ".gittrees" / std::string(branch.substr(std::string_view("gittree/").size())))
        .string();
  }
};

// The expected slugs show the rules. Text is lowercased, each run of other bytes becomes one
// hyphen, and the ends are trimmed. An empty result becomes "task", and the slug is cut at 40
// bytes. Non-ASCII bytes count as separators, so "Ünïcode" loses its leading letter and splits at
// the "ï" into "n-code".
TEST(GitTreeSlug, Table) {
  const std::string sixty(60, 'A');
  const struct {
    std::string task, slug;
  } cases[] = {
      {"Fix the Login bug!", "fix-the-login-bug"},
      {"  --Hello__World--  ", "hello-world"},
      {"?!* ... ###", "task"},
      {"", "task"},
      {sixty, std::string(40, 'a')},
      // The 40th byte is a hyphen: cut, then trimmed again.
      {std::string(39, 'b') + " tail that goes on", std::string(39, 'b')},
      {"Ünïcode wörds", "n-code-w-rds"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmd::gitTreeSlug(c.task), c.slug) << c.task;
}

TEST_F(GitTree, LifecycleWithStateFile) {
  // Two tasks with the same text in the same second: one id, the second branch gets "-1".
  const std::string b1 = "gittree/fix-login-logout-20260704-121358";
  const std::string b2 = b1 + "-1";
  const std::string d1 = worktreeDir(b1), d2 = worktreeDir(b2);

  // Spaces after the command word and at the end are dropped, but the task text keeps its inner
  // characters exactly.
  EXPECT_EQ(run("start   Fix <login> & logout  "),
            "Created worktree\n- id: 20260704-121358\n- task: Fix <login> & logout\n- branch: " +
                b1 + "\n- base: main\n- dir: " + d1);
  // The command word is matched regardless of case.
  EXPECT_EQ(run("START Fix <login> & logout"),
            "Created worktree\n- id: 20260704-121358\n- task: Fix <login> & logout\n- branch: " +
                b2 + "\n- base: main\n- dir: " + d2);
  EXPECT_TRUE(fs::is_directory(d1));
  EXPECT_TRUE(fs::is_directory(d2));
  // git() returns the raw output, so the branch name comes back with git's trailing newline.
  EXPECT_EQ(git(d1, {"rev-parse", "--abbrev-ref", "HEAD"}), b1 + "\n");

  auto entryJSON = [](const std::string& branch, const std::string& dir,
                      const std::string& merged) {
    return "    {\n      \"id\": \"20260704-121358\",\n"
           "      \"task\": \"Fix \\u003clogin\\u003e \\u0026 logout\",\n"
           "      \"branch\": \"" +
           branch + "\",\n      \"base_branch\": \"main\",\n      \"worktree_dir\": \"" + dir +
           "\",\n      \"created_at\": \"2026-07-04T12:13:58Z\"" +
           (merged.empty() ? "" : ",\n      \"merged_at\": \"" + merged + "\"") + "\n    }";
  };
  // The whole file is one object with an "entries" array in creation order, two-space indentation
  // and no trailing newline.
  EXPECT_EQ(stateFile(), "{\n  \"entries\": [\n" + entryJSON(b1, d1, "") + ",\n" +
                             entryJSON(b2, d2, "") + "\n  ]\n}");

  // Builds one expected status block. "ahead" is the count of commits on the task branch that its
  // base lacks, and "merged" reflects whether merged_at is set.
  auto statusBlock = [&](const std::string& branch, const std::string& dir, int ahead,
                         bool merged) {
    return "• 20260704-121358  [active]\n  task: Fix <login> & logout\n  branch: " + branch +
           " (base: main) ahead:" + std::to_string(ahead) + "\n  dir: " + dir +
           "\n  merged: " + (merged ? "yes" : "no") + "\n";
  };
  // Neither branch has commits of its own yet, hence ahead:0. The blocks sit between a header and
  // a dashed footer, with no newline after the footer.
  EXPECT_EQ(run("status"), "\n--- GitTree Status ---\n" + statusBlock(b1, d1, 0, false) +
                               statusBlock(b2, d2, 0, false) + "----------------------");

  // Work in the first task, then merge it by id: the first entry with that id is taken.
  std::ofstream(fs::path(d1) / "feature.txt") << "feature\n";
  commitAll(d1, "feature");
  // Moving the clock one minute makes merged_at differ from created_at, which proves the merge
  // time is taken from the clock at merge time.
  clock->advance(std::chrono::minutes(1));
  // Both entries share this id; only the first one is integrated and marked.
  EXPECT_EQ(run("merge 20260704-121358"), "Integrated " + b1 + " using merge.");
  EXPECT_TRUE(fs::exists(repo / "feature.txt"));
  // main has not moved since the task started, so git could have fast-forwarded. Exactly one merge
  // commit shows the default mode still records a merge.
  EXPECT_EQ(git(repo.path(), {"rev-list", "--merges", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(stateFile(), "{\n  \"entries\": [\n" + entryJSON(b1, d1, "2026-07-04T12:14:58Z") +
                             ",\n" + entryJSON(b2, d2, "") + "\n  ]\n}");
  // After the merge the branch's commit is reachable from main, so ahead is 0 again while merged
  // now reads yes.
  EXPECT_EQ(run("status"), "\n--- GitTree Status ---\n" + statusBlock(b1, d1, 0, true) +
                               statusBlock(b2, d2, 0, false) + "----------------------");

  // Clean by id removes every task with that id.
  EXPECT_EQ(run("clean 20260704-121358"),
            "Cleaned worktrees:\n- 20260704-121358 (" + b1 + ")\n- 20260704-121358 (" + b2 + ")");
  EXPECT_FALSE(fs::exists(d1));
  EXPECT_FALSE(fs::exists(d2));
  EXPECT_FALSE(branchExists(b1));
  EXPECT_FALSE(branchExists(b2));
  // An empty list is saved as null, not as an empty array.
  EXPECT_EQ(stateFile(), "{\n  \"entries\": null\n}");
  EXPECT_EQ(run("status"), "No tracked worktrees. Use `/gittree start <task>`.");
}

// The worktrees are never listed by git status (nor uploaded); .gitignore stays as it was.
TEST_F(GitTree, StartExcludesTheWorktreesFolderOnce) {
  // The exclusion goes into the repository's info/exclude rather than a tracked .gitignore.
  const fs::path exclude = top / ".git" / "info" / "exclude";
  // The existing file has no final newline, so the appended pattern must first end that last line.
  base::writeFile(exclude, "# mine\n*.bak", 0644).value();
  ASSERT_TRUE(run("start one").starts_with("Created worktree"));
  ASSERT_TRUE(run("start two").starts_with("Created worktree"));
  // A newline is added after "*.bak", and the pattern appears once although two tasks were
  // started.
  EXPECT_EQ(base::readFile(exclude).value(), "# mine\n*.bak\n/.gittrees/\n");
  EXPECT_FALSE(fs::exists(top / ".gitignore"));
  // Nothing is reported: the worktrees folder is excluded, and the state file lives inside .git.
  EXPECT_EQ(git(repo.path(), {"status", "--porcelain"}), "");
}

TEST_F(GitTree, WorkingFolderInsideTheRepository) {
  // Started from a subfolder: the worktree lives under the top directory and the state in the
  // top's git directory; the process's own working folder plays no part.
  const fs::path before = fs::current_path();
  // Creates the nested folder inside the repository and returns its path.
  const fs::path sub = repo.mkdir("pkg/inner");
  std::string reply = run(sub, "start inner task");
  ASSERT_TRUE(reply.starts_with("Created worktree")) << reply;
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  // The worktree sits under the top directory's .gittrees, not under pkg/inner.
  EXPECT_EQ(e[0].WorktreeDir, worktreeDir("gittree/inner-task-20260704-121358"));
  EXPECT_TRUE(fs::is_directory(e[0].WorktreeDir));
  // The process's working folder is unchanged, because git runs with its own directory option
  // instead of a chdir.
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(GitTree, CommandWords) {
  // Every no-match or help reply must equal this text exactly, including its column padding.
  const std::string usage =
      "Usage: /gittree <start|status|merge|clean>\n\nCommands:\n"
      "  /gittree start <task>                                 Create a new worktree + branch "
      "for the task\n"
      "  /gittree status                                       Show tracked worktrees and branch "
      "status\n"
      "  /gittree merge <id|branch> [--mode=merge|cherry-pick|rebase]\n"
      "                                                        Integrate task branch into the "
      "current branch\n"
      "  /gittree clean [all|<id|branch>] [--force]           Remove worktree(s) and delete "
      "branch(es)";
  // One task is created first, so the merge and clean cases below have an id and a branch to find.
  ASSERT_EQ(run("start one"), std::string("Created worktree\n- id: 20260704-121358\n- task: one"
                                          "\n- branch: gittree/one-20260704-121358\n- base: "
                                          "main\n- dir: ") +
                                  worktreeDir("gittree/one-20260704-121358"));
  // Empty, blank, "help" and unknown words all give the general usage. A bare "start" gives its
  // own usage. Mode values compare without regard to case, so "Cherry-Pick" passes the check and
  // reaches git, which finds no commits on the fresh branch.
  const struct {
    std::string words, reply;
  } cases[] = {
      {"", usage},
      {"   ", usage},
      {"help", usage},
      {"frobnicate x", usage},
      {"start", "Usage: /gittree start <task>"},
      {"Start   ", "Usage: /gittree start <task>"},
      {"merge", "Usage: /gittree merge <id|branch> [--mode=merge|cherry-pick|rebase]"},
      // An unknown key is reported before the mode is looked at.
      {"merge nope --mode=squash", "Worktree \"nope\" not found. Use `/gittree status`."},
      {"merge 20260704-121358 --mode=squash", "Invalid mode. Use --mode=merge|cherry-pick|rebase."},
      {"merge gittree/one-20260704-121358 --MODE=rebase --mode=Squash",
       "Invalid mode. Use --mode=merge|cherry-pick|rebase."},
      {"MERGE 20260704-121358 --mode=Cherry-Pick", "No commits to cherry-pick."},
      {"clean nope", "No worktree found for \"nope\"."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.words), c.reply) << c.words;
  // Nothing above touched the task.
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].MergedAt, "");
  EXPECT_TRUE(branchExists("gittree/one-20260704-121358"));
}

TEST_F(GitTree, OutsideARepositoryAndBrokenState) {
  testsupport::TempDir plain;
  // No words: the usage; any word, even "help": the repository is looked up first.
  EXPECT_TRUE(run(plain.path(), "").starts_with("Usage: /gittree"));
  // Any non-empty words, even "help", first require a repository. The error carries git's exit
  // status 128 and its message.
  for (std::string_view words : {"status", "help"}) {
    const std::string reply = run(plain.path(), words);
    EXPECT_TRUE(reply.starts_with("Error: not inside a git repository: exit status 128: fatal: "
                                  "not a git repository"))
        << reply;
  }

  // A state whose "entries" is a number fails to load. Status, start and clean all stop with the
  // load error instead of acting.
  base::writeFile(statePath(), "{\"entries\": 5}").value();
  for (std::string_view words : {"status", "start x", "clean"}) {
    const std::string r = run(words);
    EXPECT_TRUE(r.starts_with("Error loading gittree state: field \"entries\" should be "))
        << words << ": " << r;
  }
  // A state file holding only whitespace loads as an empty list.
  base::writeFile(statePath(), " \n\t").value();
  EXPECT_EQ(run("status"), "No tracked worktrees. Use `/gittree start <task>`.");
  // Cleaning an empty state still writes it, with a null list.
  EXPECT_EQ(run("clean"), "Nothing cleaned.");
  EXPECT_EQ(stateFile(), "{\n  \"entries\": null\n}");
}

TEST_F(GitTree, MergeModes) {
  // Each mode integrates a task that added one file; a conflicting merge stays unmarked.
  for (std::string mode : {"cherry-pick", "rebase", "merge"}) {
    SCOPED_TRACE(mode);
    // Each start gets its own second and therefore its own id. This matters for the conflict task,
    // which is merged by id, and merging by id takes the first entry with that id.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(run("start task " + mode).starts_with("Created worktree"));
    // New entries are appended, so back() is the task just started.
    const cmd::gitTreeEntry e = entries().back();
    // Each task adds a differently named file, so the three integrations cannot conflict with one
    // another.
    std::ofstream(fs::path(e.WorktreeDir) / (mode + ".txt")) << mode << "\n";
    commitAll(e.WorktreeDir, "add " + mode);
    EXPECT_EQ(run("merge " + e.Branch + " --mode=" + mode),
              "Integrated " + e.Branch + " using " + mode + ".");
    EXPECT_TRUE(fs::exists(repo / (mode + ".txt")));
    EXPECT_FALSE(entries().back().MergedAt.empty());
  }
  // Only the merge mode creates a merge commit. Cherry-pick and rebase add linear commits, so
  // after all three modes the count is 1.
  EXPECT_EQ(git(repo.path(), {"rev-list", "--merges", "--count", "HEAD"}), "1\n");

  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(run("start conflict").starts_with("Created worktree"));
  const cmd::gitTreeEntry e = entries().back();
  // Both sides change README.md differently after the task started, which forces a conflict.
  std::ofstream(fs::path(e.WorktreeDir) / "README.md") << "theirs\n";
  commitAll(e.WorktreeDir, "theirs");
  std::ofstream(repo / "README.md") << "ours\n";
  commitAll(repo.path(), "ours");
  const std::string reply = run("merge " + e.ID);
  // git's exit status and its CONFLICT output are passed back as the reply.
  EXPECT_TRUE(reply.starts_with("Merge failed: exit status 1: ")) << reply;
  EXPECT_NE(reply.find("CONFLICT"), std::string::npos) << reply;
  // A failed integration leaves merged_at unset.
  EXPECT_EQ(entries().back().MergedAt, "");
}

TEST_F(GitTree, CleanKeepsWhatItCouldNotRemove) {
  ASSERT_TRUE(run("start clean one").starts_with("Created worktree"));
  // The second task gets an id one second later than the first, so the two can be told apart in
  // the error lines.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(run("start dirty two").starts_with("Created worktree"));
  const auto before = entries();
  const cmd::gitTreeEntry& one = before[0];
  const cmd::gitTreeEntry& dirty = before[1];
  // An untracked file makes git refuse to remove the worktree without force.
  std::ofstream(fs::path(dirty.WorktreeDir) / "scratch.txt") << "uncommitted\n";

  // One target named: its removal fails, it stays.
  std::string reply = run("clean " + dirty.ID);
  // The error line names the task's id, the failed step, and git's exit status and output.
  EXPECT_TRUE(reply.starts_with("Errors:\n- 20260704-121359: remove worktree failed: exit "
                                "status 128: fatal: "))
      << reply;
  // Nothing was removed, so the state equals its earlier contents entry for entry.
  EXPECT_EQ(entries(), before);

  // Every target: the clean one goes, the failed one stays tracked with its worktree and branch.
  reply = run("clean all");
  // Successes are listed before errors. Only the task that was fully removed drops out of the
  // state.
  EXPECT_TRUE(reply.starts_with("Cleaned worktrees:\n- 20260704-121358 (" + one.Branch +
                                ")\nErrors:\n- 20260704-121359: remove worktree failed: "))
      << reply;
  EXPECT_EQ(entries(), std::vector<cmd::gitTreeEntry>{dirty});
  EXPECT_TRUE(fs::exists(dirty.WorktreeDir));
  EXPECT_TRUE(branchExists(dirty.Branch));
  EXPECT_FALSE(branchExists(one.Branch));

  // --force alone removes every worktree and deletes unmerged branches.
  std::ofstream(fs::path(dirty.WorktreeDir) / "scratch.txt") << "still here\n";
  // Committing the scratch file leaves the worktree clean but the branch unmerged, so only force
  // can delete the branch.
  commitAll(dirty.WorktreeDir, "unmerged work");
  // The option matches regardless of case, and with no target every task is cleaned.
  EXPECT_EQ(run("clean --FORCE"), "Cleaned worktrees:\n- 20260704-121359 (" + dirty.Branch + ")");
  EXPECT_FALSE(fs::exists(dirty.WorktreeDir));
  EXPECT_FALSE(branchExists(dirty.Branch));
  EXPECT_EQ(stateFile(), "{\n  \"entries\": null\n}");
}

TEST_F(GitTree, CleanKeepsAnUnmergedBranchWithoutForce) {
  ASSERT_TRUE(run("start unmerged").starts_with("Created worktree"));
  const cmd::gitTreeEntry e = entries().back();
  std::ofstream(fs::path(e.WorktreeDir) / "work.txt") << "work\n";
  commitAll(e.WorktreeDir, "work");
  const std::string reply = run("clean");
  // The worktree removal succeeds, but `git branch -d` refuses an unmerged branch with exit status
  // 1. That failure is reported and the entry is kept.
  EXPECT_TRUE(reply.starts_with("Errors:\n- 20260704-121358: branch delete failed: exit status 1: "
                                "error: The branch '" +
                                e.Branch + "' is not fully merged."))
      << reply;
  // Removal is not rolled back. The worktree is gone, yet the entry stays because its branch
  // remains.
  EXPECT_FALSE(fs::exists(e.WorktreeDir)); // the worktree is gone already
  EXPECT_EQ(entries().size(), 1u);
  // The task stays cleanable: with --force its branch goes too.
  EXPECT_EQ(run("clean --force"), "Cleaned worktrees:\n- 20260704-121358 (" + e.Branch + ")");
  EXPECT_FALSE(branchExists(e.Branch));
  EXPECT_TRUE(entries().empty());
}

TEST_F(GitTree, StatusOrderMissingWorktreeAndLostBase) {
  git(repo.path(), {"branch", "feature"});
  const std::string later = (top / ".gittrees" / "later").string();
  const std::string earlier = (top / ".gittrees" / "earlier").string();
  // Only the later task's worktree really exists; the earlier task's folder was never created.
  git(repo.path(), {"worktree", "add", "-q", "-b", "gittree/later", later, "main"});
  // Recorded out of order; the base of the earlier task no longer exists and its worktree was
  // removed by hand.
  const std::vector<cmd::gitTreeEntry> recorded{
      {"20260704-130000", "later", "gittree/later", "main", later, "2026-07-04T13:00:00Z", ""},
      {"20260704-120000", "earlier", "gittree/earlier", "gone", earlier, "2026-07-04T12:00:00Z",
       "2026-07-04T12:30:00Z"},
  };
  // Writes the state directly, bypassing start, so the entries can carry arbitrary times and
  // bases.
  ASSERT_TRUE(cmd::saveGitTreeState(statePath(), recorded));
  // Extra words after "status" are ignored. Blocks are ordered by created_at, earlier first,
  // whatever the file's order. A missing folder shows "[missing]". An unknown base leaves ahead
  // empty, which keeps a trailing space after the base.
  EXPECT_EQ(run("status extra words"), "\n--- GitTree Status ---\n"
                                       "• 20260704-120000  [missing]\n  task: earlier\n"
                                       "  branch: gittree/earlier (base: gone) \n  dir: " +
                                           earlier +
                                           "\n  merged: yes\n"
                                           "• 20260704-130000  [active]\n  task: later\n"
                                           "  branch: gittree/later (base: main) ahead:0\n  dir: " +
                                           later + "\n  merged: no\n----------------------");
  // The file still holds the entries in their recorded order.
  EXPECT_EQ(entries(), recorded); // status does not rewrite the file
}

} // namespace
