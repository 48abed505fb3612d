// Every .gitignore line set-up writes names the one file a step writes there, so a file of that
// name elsewhere in the project stays visible to git; lines an earlier version wrote for a name
// anywhere give way to anchored ones. A repository renamed while its remote changed from https
// to ssh is still the one set up before, one cloned again in place continues its set-up, and one
// renamed after another clone dropped its record is known by set-up's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_commands/git_fixture.h"
#include "namespacefiles/setup_writer.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"

namespace anchoredlines {

namespace fs = std::filesystem;
using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;

struct Repo {
  testsupport::TempHome home;
  testsupport::TempDir outer;
  fs::path repo = outer.mkdir("r");
  testsupport::FakeService svc;

  Repo() {
    testsupport::serveSetUp(svc);
    for (const char* agent : {".gemini", ".cursor", ".config/opencode", ".config/goose"})
      home.mkdir(agent);
    chattest::git(repo, {"init", "-q", "-b", "main"});
    chattest::git(repo, {"remote", "add", "origin", "https://example.test/acme/app.git"});
    outer.write("r/src/app.py", "print('hi')\n");
    outer.write("r/apps/cli/main.py", "print('cli')\n");
    commit();
    EXPECT_EQ(run(repo, {"auth", "login", "--token", "K", "--api-url", svc.url()}).exitCode, 0);
  }

  void commit() const {
    chattest::git(repo, {"add", "-A"});
    chattest::git(repo, {"commit", "-q", "-m", "files"});
  }
  testsupport::CliResult run(const fs::path& cwd, const std::vector<std::string>& args) const {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(cwd).input("y\n").timeout(std::chrono::minutes(3));
    return cli.run(args);
  }
  std::string init(const fs::path& cwd) const {
    auto r = run(
        cwd, {"init", "--skip-sync", "--project", "web", "--namespace", "main", "--skills=false"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.out;
  }
  // Whether git ignores the path (relative to the repository).
  bool ignored(const std::string& rel) const {
    const fs::path at = repo / rel;
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "{}\n";
    const std::string out = chattest::git(repo, {"status", "--porcelain", "--ignored", "--", rel});
    fs::remove(at);
    return base::contains(out, "!! ");
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& l : base::split(text, "\n")) {
    if (!base::trimSpace(l).empty())
      lines.push_back(base::trimSpace(l));
  }
  return lines;
}

// Committed after init at the top and in a package folder, the .gitignore hides only the files
// set-up writes: every line is anchored, and no line stands for a name no step writes.
TEST(AnchoredLinesE2E, EveryLineHidesTheOneFileAStepWrites) {
  Repo r;
  r.init(r.repo);
  r.init(r.repo / "apps/cli");
  r.commit();
  const std::string gitignore = r.outer.read("r/.gitignore");
  for (const auto& line : linesOf(gitignore)) {
    EXPECT_TRUE(line.starts_with("/")) << line;
    for (const char* never : {"mcp.json", "agent.toml", ".kimirc"})
      EXPECT_NE(line, std::string("/") + never) << gitignore;
  }
  EXPECT_TRUE(base::contains(gitignore, "\n/.mcp.json\n")) << gitignore;
  EXPECT_TRUE(base::contains(gitignore, "\n/apps/cli/.mcp.json\n")) << gitignore;
  for (const char* rel : {"examples/weather/mcp.json", "x/opencode.json", "x/.mcp.json",
                          "apps/cli/x/.mcp.json", "examples/x/.goosehints", "docs/QUORVEL.md"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(r.ignored(rel));
  }
  EXPECT_TRUE(r.ignored(".mcp.json"));
  EXPECT_TRUE(r.ignored("apps/cli/.mcp.json"));
}

// Unanchored lines an earlier version wrote and recorded are replaced by anchored ones; remove
// all then takes those out, and an unanchored line the commit holds stays the team's.
TEST(AnchoredLinesE2E, EarlierUnanchoredLinesBecomeAnchored) {
  Repo r;
  r.init(r.repo);
  const fs::path record = namespacefiles::setupRecordPath(r.home.path(), r.repo);
  // As an earlier version left it: bare names appended and recorded.
  std::ifstream in(record);
  auto json = nlohmann::ordered_json::parse(in);
  in.close();
  for (const char* bare : {".mcp.json", "mcp.json", ".cursor/"})
    json["gitignore"]["lines"].push_back(bare);
  std::ofstream(record) << json.dump(2) << "\n";
  r.outer.write("r/.gitignore", r.outer.read("r/.gitignore") + ".mcp.json\nmcp.json\n.cursor/\n");
  ASSERT_TRUE(r.ignored("examples/weather/mcp.json"));

  r.init(r.repo);
  const std::string gitignore = r.outer.read("r/.gitignore");
  for (const auto& line : linesOf(gitignore))
    EXPECT_TRUE(line.starts_with("/")) << gitignore;
  EXPECT_FALSE(r.ignored("examples/weather/mcp.json"));
  EXPECT_FALSE(r.ignored(".cursor/rules/mine.mdc"));
  EXPECT_TRUE(r.ignored(".cursor/mcp.json"));

  auto out = r.run(r.repo, {"remove", "all"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_FALSE(fs::exists(r.repo / ".gitignore")) << r.outer.read("r/.gitignore");
  EXPECT_EQ(chattest::git(r.repo, {"status", "--porcelain", "--ignored"}), "");
}

// `git remote set-url` from https to ssh and a rename: the set-up moved, it was not copied.
TEST(AnchoredLinesE2E, ARenamedRepositoryWithItsRemoteRewrittenIsSaidToHaveMoved) {
  Repo r;
  r.init(r.repo);
  const fs::path renamed = r.outer / "app";
  fs::rename(r.repo, renamed);
  chattest::git(renamed, {"remote", "set-url", "origin", "git@example.test:acme/app.git"});
  const std::string old = r.repo.string();
  r.repo = renamed;
  const std::string out = r.init(renamed);
  EXPECT_TRUE(base::contains(out, "✓ Continuing the set-up made at " + old +
                                      ": the repository moved here\n"))
      << out;
  EXPECT_FALSE(base::contains(out, "copied from")) << out;
  auto removed = r.run(renamed, {"remove", "all"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_EQ(chattest::git(renamed, {"status", "--porcelain", "--ignored"}), "");
}

// A command that changes the set-up record in a renamed folder (rules remove, after init ran twice)
// before init or remove all ran there moves the record here first: remove all then finds it and
// takes every line back, instead of calling this folder another repository's.
TEST(AnchoredLinesE2E, ARecordChangedInARenamedFolderMovesThereFirst) {
  Repo r;
  r.init(r.repo);
  r.init(r.repo);
  const fs::path renamed = r.outer / "app";
  fs::rename(r.repo, renamed);
  r.repo = renamed;
  auto rules = r.run(renamed, {"rules", "remove"});
  EXPECT_EQ(rules.exitCode, 0) << rules.out << rules.err;
  auto removed = r.run(renamed, {"remove", "all"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_FALSE(base::contains(removed.out, "other repositories")) << removed.out;
  EXPECT_EQ(chattest::git(renamed, {"status", "--porcelain", "--ignored"}), "") << removed.out;
}

// Cloned again in place after its set-up was committed: init there continues the same set-up
// (one record), and remove all keeps the committed lines as the team's without calling this
// folder another repository's.
TEST(AnchoredLinesE2E, ARepositoryClonedAgainInPlaceContinuesItsSetUp) {
  Repo r;
  r.init(r.repo);
  r.commit();
  const std::string committed = r.outer.read("r/.gitignore");
  const fs::path bare = r.outer / "bare.git";
  chattest::git(r.outer.path(), {"clone", "-q", "--bare", r.repo.string(), bare.string()});
  fs::remove_all(r.repo);
  chattest::git(r.outer.path(), {"clone", "-q", bare.string(), r.repo.string()});
  // The clone names the team's remote, as the first one did.
  chattest::git(r.repo, {"remote", "set-url", "origin", "https://example.test/acme/app.git"});
  const std::string again = r.init(r.repo);
  EXPECT_FALSE(base::contains(again, "copied from")) << again;
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(r.home.path() / ".quorvel/workspaces"))
    records += fs::exists(e.path() / "setup_record.json") ? 1 : 0;
  EXPECT_EQ(records, 1u);

  auto out = r.run(r.repo, {"remove", "all"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_FALSE(base::contains(out.out, "run quorvel remove all in each")) << out.out;
  EXPECT_TRUE(base::contains(out.out, " .gitignore line(s) the commit holds: the team's\n"))
      << out.out;
  EXPECT_EQ(r.outer.read("r/.gitignore"), committed);
  EXPECT_EQ(chattest::git(r.repo, {"status", "--porcelain", "--ignored"}), "");
}

// Without a record (lost, or a folder copied or moved to another disk), set-up takes back only
// the lines byte for byte as it writes them: the user's own uncommitted lines stay.
TEST(AnchoredLinesE2E, WithoutARecordTheUsersOwnLinesStay) {
  const std::string mine = "# my local agent files\n.mcp.json\n.claude/\n.vscode/mcp.json\n";
  for (const std::string way : {"workspaces deleted", "a copy beside its original", "a move"}) {
    SCOPED_TRACE(way);
    Repo r;
    r.outer.write("r/.gitignore", mine);
    r.init(r.repo);
    ASSERT_NE(r.outer.read("r/.gitignore"), mine);
    fs::path at = r.repo;
    if (way == "workspaces deleted") {
      fs::remove_all(r.home.path() / ".quorvel/workspaces");
    } else {
      at = r.outer / "r2";
      fs::copy(r.repo, at, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      if (way == "a move")
        fs::remove_all(r.repo);
    }
    const std::string again = r.init(at);
    EXPECT_TRUE(base::contains(again, "  Note: found ") ||
                base::contains(again, "continues the set-up"))
        << again;
    auto out = r.run(at, {"remove", "all"});
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    std::ifstream in(at / ".gitignore");
    const std::string left((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(left, mine) << out.out;
  }
}

// Clones a and b of one repository are set up and a is renamed; remove all in b drops a's record
// and, that being the last, ~/.quorvel with the API key. In the renamed folder remove all then
// knows set-up's part by its bytes alone: the service's skill and the lines that hide it go, the
// team's .gitignore comes back as committed. A skill the user edited is kept with its line.
TEST(AnchoredLinesE2E, ARenamedCloneWhoseRecordAnotherDroppedIsTakenBackWhole) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "the user's edit in a skill" : "as set-up left it");
    Repo r;
    r.svc.on("GET", "/v1/skills",
             Answer::json(R"({"skills":[{"name":"review","trigger":"/review",)"
                          R"("description":"Review the change"}]})"));
    r.outer.write("r/.gitignore", "node_modules/\n");
    r.commit();
    const fs::path a = r.outer / "a";
    const fs::path b = r.outer / "b";
    for (const fs::path& clone : {a, b}) {
      chattest::git(r.outer.path(), {"clone", "-q", r.repo.string(), clone.string()});
      auto out = r.run(clone, {"init", "--skip-sync", "--project", "web", "--namespace", "main"});
      ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    }
    ASSERT_TRUE(fs::exists(a / ".claude/skills/review/SKILL.md"));
    const fs::path renamed = r.outer / "a-renamed";
    fs::rename(a, renamed);
    const std::string skill = "a-renamed/.claude/skills/review/SKILL.md";
    if (edited)
      r.outer.write(skill, r.outer.read(skill) + "My own step.\n");

    auto inB = r.run(b, {"remove", "all"});
    EXPECT_EQ(inB.exitCode, 0) << inB.out << inB.err;
    EXPECT_TRUE(base::contains(inB.out, a.string() + ", which no longer exists\n")) << inB.out;
    ASSERT_FALSE(fs::exists(r.home.path() / ".quorvel")) << inB.out;

    // What stays of the edited case: the skill and the line that hides it, both named.
    const std::string keptSkill =
        "  Kept .claude/skills/review/SKILL.md: not as quorvel generated it\n";
    const std::string keptLine = "  Kept .gitignore line \"/.claude/skills/review/SKILL.md\": it "
                                 "hides .claude/skills/review/SKILL.md, kept above\n";
    const std::string gitignore =
        edited ? "node_modules/\n/.claude/skills/review/SKILL.md\n" : "node_modules/\n";
    for (const char* run : {"first", "second"}) {
      SCOPED_TRACE(run);
      auto out = r.run(renamed, {"remove", "all"});
      EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
      std::string rest = out.out;
      if (edited) {
        EXPECT_TRUE(base::contains(out.out, keptSkill)) << out.out;
        if (std::string(run) == "first") {
          EXPECT_TRUE(base::contains(out.out, keptLine)) << out.out;
        }
        rest = base::replaceAll(base::replaceAll(rest, keptSkill, ""), keptLine, "");
      }
      EXPECT_FALSE(base::contains(rest, "Kept")) << out.out;
      EXPECT_EQ(r.outer.read("a-renamed/.gitignore"), gitignore) << out.out;
      EXPECT_EQ(chattest::git(renamed, {"status", "--porcelain", "--ignored"}),
                edited ? " M .gitignore\n!! .claude/\n" : "")
          << out.out;
    }
    EXPECT_EQ(fs::exists(renamed / ".claude/skills/review/SKILL.md"), edited);
    if (edited) {
      EXPECT_TRUE(base::contains(r.outer.read(skill), "My own step.\n"));
    }
    EXPECT_FALSE(fs::exists(renamed / ".cursor/skills/review/SKILL.md"));
  }
}

} // namespace anchoredlines

// Set-up's own entry is recognised however its text is laid out: prettier's trailing commas,
// comments.
TEST(LaunchesQuorvelServer, ReadsTheEntryAsItsAgentDoes) {
  EXPECT_TRUE(namespacefiles::launchesQuorvelServer(
      "{\n  \"command\": \"quorvel\",\n  \"args\": [\"mcp\", \"serve\",],\n}"));
  EXPECT_TRUE(namespacefiles::launchesQuorvelServer(
      "{ // ours\n \"command\": \"/usr/bin/quorvel\", \"args\": [\"mcp\", \"serve\"], /* x */ }"));
  EXPECT_FALSE(namespacefiles::launchesQuorvelServer("{\"url\": \"https://q.example/mcp\",}"));
  EXPECT_FALSE(namespacefiles::launchesQuorvelServer(
      "{\"command\": \"quorvel\", \"args\": [\"mcp\", \"serve,]\"]}"));
  EXPECT_TRUE(namespacefiles::entryRunsAbsolutePath("{\"command\": \"/opt/quorvel\",}"));
}
