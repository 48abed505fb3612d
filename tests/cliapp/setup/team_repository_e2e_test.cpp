// Set-up on repositories a team shares, through the built program: files the team tracks are
// changed only where the entry stands and named, .gitignore lines hide none of the team's files,
// a worktree takes the identifiers of its main checkout, doctor judges the repository's
// .gitignore from a package folder, and `remove all` gives the repository back as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_commands/git_fixture.h"
#include "cliapp/agents/json_splice.h"
#include "cliapp/skills/skills_files.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/setup_writer.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;
constexpr const char* kRemote = "git@github.com:acme/widgets.git";

// The team's .mcp.json as committed: its own key order and indentation.
const std::string kTeamMcp = "{\n"
                             "    \"mcpServers\": {\n"
                             "        \"team-db\": {\n"
                             "            \"command\": \"npx\",\n"
                             "            \"args\": [\"-y\", \"@acme/db-mcp\"]\n"
                             "        }\n"
                             "    }\n"
                             "}\n";

struct Team {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  const std::string registerPath = std::string("/v1/projects/") + kP + "/repositories";

  Team() {
    svc.on("GET", "/v1/projects",
           Answer::json(std::string(R"({"projects":[{"id":")") + kP +
                        R"(","slug":"web","name":"Web App"}]})"));
    svc.on("GET", std::string("/v1/projects/") + kP + "/namespaces",
           Answer::json(std::string(R"({"namespaces":[{"id":")") + kN + R"(","name":"main"}]})"));
    svc.on("GET", registerPath, Answer::json(R"({"repositories":[]})"));
    svc.on("POST", registerPath, Answer::json(std::string(R"({"id":")") + kR + "\"}"));
    svc.on("GET", std::string("/v1/repositories/") + kR + "/watch-settings",
           Answer::json(R"({"watch_settings":null})"));
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
    svc.on("GET", "/v1/rules/effective",
           Answer::json(R"({"merged_markdown":"- Keep functions small."})"));
    svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
    svc.on("GET", std::string("/v1/projects/") + kP + "/skills", Answer::json(R"({"skills":[]})"));
    svc.on("GET", "/health", Answer::json("{}"));

    home.mkdir(".gemini"); // Gemini CLI is installed
    chattest::git(repo.path(), {"init", "-q", "-b", "main"});
    chattest::git(repo.path(), {"remote", "add", "origin", kRemote});
  }

  void commit() {
    chattest::git(repo.path(), {"add", "-A"});
    chattest::git(repo.path(), {"commit", "-q", "-m", "team files"});
  }
  testsupport::CliResult run(const fs::path& cwd, const std::vector<std::string>& args,
                             std::string input = "") const {
    testsupport::CliRunner cli(home);
    // A removal over every agent's files takes a while on a loaded machine.
    cli.service(svc).cwd(cwd).input(std::move(input)).timeout(std::chrono::minutes(3));
    return cli.run(args);
  }
  testsupport::CliResult run(const std::vector<std::string>& args, std::string input = "") const {
    return run(repo.path(), args, std::move(input));
  }
  // init after a token login, answering yes to registering the repository.
  void init(const fs::path& cwd, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"init", "--skip-sync", "--project", "web", "--namespace", "main"};
    args.insert(args.end(), more.begin(), more.end());
    auto r = run(cwd, args, "y\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    lastOut = r.out;
  }
  std::string status(const fs::path& cwd) const {
    return chattest::git(cwd, {"status", "--porcelain", "--ignored", "--untracked-files=all"});
  }
  std::string lastOut;
};

// A repository that commits its own Gemini skills, GEMINI.md and a .mcp.json with a team server.
TEST(TeamRepositoryE2E, TrackedFilesChangeOnlyWhereTheEntryStandsAndNewTeamFilesStayVisible) {
  Team t;
  t.repo.write(".gitignore", "node_modules/\n");
  t.repo.write(".gemini/skills/x/SKILL.md", "# Team skill\n");
  t.repo.write("GEMINI.md", "# Team notes for Gemini\n");
  t.repo.write(".mcp.json", kTeamMcp);
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);

  t.init(t.repo.path());
  const std::string mcp = t.repo.read(".mcp.json");
  // The team's text stays byte for byte; only the entry is added, in the file's own layout.
  const std::string teamHead = kTeamMcp.substr(0, kTeamMcp.find("        }\n    }\n}") + 9);
  EXPECT_TRUE(mcp.starts_with(teamHead + ",\n        \"quorvel\": {\n            ")) << mcp;
  EXPECT_TRUE(mcp.ends_with("        }\n    }\n}\n")) << mcp;
  EXPECT_TRUE(base::contains(t.lastOut, "  Changed tracked file(s): ")) << t.lastOut;
  const std::string changedLine = t.lastOut.substr(t.lastOut.find("  Changed tracked file(s): "));
  EXPECT_TRUE(base::contains(changedLine, ".mcp.json")) << changedLine;
  EXPECT_TRUE(base::contains(changedLine, ".gitignore")) << changedLine;
  EXPECT_TRUE(changedLine.ends_with(" (review before committing)\n")) << changedLine;
  EXPECT_FALSE(base::contains(changedLine, "GEMINI.md")) << changedLine;

  const std::string gitignore = t.repo.read(".gitignore");
  for (const char* line : {"\n/.gemini/settings.json\n", "\n/.claude/settings.local.json\n"})
    EXPECT_TRUE(base::contains(gitignore, line)) << line << "\n" << gitignore;
  // The team's GEMINI.md is tracked: no line names it.
  for (const char* line : {"\n.gemini/\n", "\nGEMINI.md\n", "\n/GEMINI.md\n", "\n.mcp.json\n"})
    EXPECT_FALSE(base::contains(gitignore, line)) << line << "\n" << gitignore;

  // One MCP session: the team's GEMINI.md holds no quorvel block, so it stays as it is.
  auto session = t.run({"mcp", "serve"});
  EXPECT_TRUE(base::contains(session.err,
                             "[quorvel] left GEMINI.md unchanged: git tracks it and it holds "
                             "no quorvel block\n"))
      << session.err;
  EXPECT_EQ(t.repo.read("GEMINI.md"), "# Team notes for Gemini\n");

  // Files the team adds later are seen by git; the generated ones are not.
  t.repo.write(".gemini/skills/y/SKILL.md", "# Another team skill\n");
  t.repo.write(".gemini/commands/deploy.toml", "prompt = \"deploy\"\n");
  t.repo.write("packages/web/GEMINI.md", "# Web package notes\n");
  const std::string untracked =
      chattest::git(t.repo.path(), {"ls-files", "--others", "--exclude-standard"});
  for (const char* own :
       {".gemini/skills/y/SKILL.md", ".gemini/commands/deploy.toml", "packages/web/GEMINI.md"})
    EXPECT_TRUE(base::contains(untracked, std::string(own) + "\n")) << own << "\n" << untracked;
  for (const char* generated : {".gemini/settings.json", "QUORVEL.md", ".claude/rules/quorvel.md"})
    EXPECT_FALSE(base::contains(untracked, generated)) << generated << "\n" << untracked;

  auto doctor = t.run({"doctor"});
  EXPECT_TRUE(
      base::contains(doctor.out, "   ✅ All Quorvel-generated files are correctly ignored\n"))
      << doctor.out;
}

// init, one MCP session and `remove all` leave git's view of the repository as it was.
TEST(TeamRepositoryE2E, RemoveAllGivesTheRepositoryBack) {
  Team t;
  t.repo.write(".gitignore", "dist/\n*.log");
  t.repo.write("src/app.js", "export {};\n");
  t.repo.write("CLAUDE.md", "# House rules\n\nWrite tests.\n");
  t.commit();
  t.repo.write("dist/bundle.js", "built\n");
  t.repo.write("notes.txt", "my untracked notes\n");
  const std::string before = t.status(t.repo.path());
  ASSERT_TRUE(base::contains(before, "!! dist/bundle.js\n")) << before;

  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path());
  auto session = t.run({"mcp", "serve"});
  EXPECT_TRUE(t.repo.exists(".claude/rules/quorvel.md")) << session.err;
  EXPECT_NE(t.status(t.repo.path()), before);

  auto r = t.run({"remove", "all"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.out, " line(s) added by quorvel init removed\n")) << r.out;
  EXPECT_EQ(t.status(t.repo.path()), before);
  EXPECT_EQ(t.repo.read(".gitignore"), "dist/\n*.log");
  EXPECT_EQ(t.repo.read("CLAUDE.md"), "# House rules\n\nWrite tests.\n");
}

// A worktree of a repository set up before asks nothing and registers nothing.
TEST(TeamRepositoryE2E, WorktreeTakesTheIdentifiersOfTheMainCheckout) {
  Team t;
  testsupport::TempDir elsewhere;
  t.repo.write("README.md", "# widgets\n");
  t.commit();
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path(), {"--skip-mcp", "--skills=false"});
  ASSERT_EQ(t.svc.requestsTo("POST", t.registerPath).size(), 1u);
  const fs::path tree = elsewhere / "feature";
  chattest::git(t.repo.path(), {"worktree", "add", "-q", "-b", "feature", tree.string()});

  // Standard input closed: any question would abort.
  auto r = t.run(tree, {"init", "--skip-sync", "--skip-mcp", "--skills=false"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(base::contains(r.out, "No project could be detected")) << r.out;
  EXPECT_EQ(t.svc.requestsTo("POST", t.registerPath).size(), 1u);
  EXPECT_TRUE(t.svc.requestsTo("POST", "/v1/projects").empty());
  auto scope = workspacecfg::LoadScope(t.home.path(), tree.string());
  ASSERT_TRUE(scope) << scope.error().message();
  EXPECT_EQ(scope->ProjectUUID, kP);
  EXPECT_EQ(scope->NamespaceUUID, kN);
  EXPECT_EQ(scope->RepositoryUUID, kR);
}

// From a package folder of a healthy monorepo, doctor judges the repository's .gitignore, and
// neither doctor nor mcp doctor writes a file.
TEST(TeamRepositoryE2E, DoctorFromAPackageFolderJudgesTheRootAndChangesNothing) {
  Team t;
  t.repo.write(".gitignore", "node_modules/\n");
  t.repo.write("packages/web/package.json", "{\"name\":\"web\"}\n");
  t.commit();
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path(), {"--skip-mcp", "--skills=false"});
  const fs::path package = t.repo.path() / "packages" / "web";
  const std::string before = t.status(t.repo.path());

  auto doctor = t.run(package, {"doctor"});
  EXPECT_TRUE(
      base::contains(doctor.out, "   ✅ All Quorvel-generated files are correctly ignored\n"))
      << doctor.out;
  EXPECT_FALSE(base::contains(doctor.out, ".gitignore not found")) << doctor.out;
  t.run(package, {"mcp", "doctor"});
  EXPECT_EQ(t.status(t.repo.path()), before);
  EXPECT_FALSE(fs::exists(package / ".claude"));
}

} // namespace

namespace {

// A team server entry as committed, in the team's own layout.
const std::string kTeamServers =
    "{\n"
    "    \"mcpServers\": {\n"
    "        \"team-db\": { \"command\": \"npx\", \"args\": [\"db\"] }\n"
    "    }\n"
    "}\n";

const std::string kTeamClaudeSettings =
    "{\n"
    "    \"permissions\": {\n"
    "        \"allow\": [\"Bash(npm test:*)\", \"Read(docs/**)\"]\n"
    "    },\n"
    "    \"model\": \"opus\"\n"
    "}\n";

struct TeamLayout {
  const char* name;
  std::map<std::string, std::string> committed;
  std::string folder; // where init, the session and `remove all` run
  std::vector<std::string> initArgs;
  bool initFails = false;
};

} // namespace

// init, one session and `remove all`, where people run them, leave git's view as it was; a
// failed init writes nothing at all.
TEST(TeamRepositoryE2E, RoundTripLeavesTheRepositoryAsItWasInEveryLayout) {
  const TeamLayout layouts[] = {
      {"monorepo package folder",
       {{"package.json", "{\"workspaces\":[\"packages/*\"]}\n"},
        {"packages/mcp-core/package.json", "{\"name\":\"mcp-core\"}\n"},
        {"packages/mcp-core/src/index.ts", "export {};\n"}},
       "packages/mcp-core",
       {}},
      {"tracked agent files",
       {{".claude/settings.json", kTeamClaudeSettings},
        {".claude/commands/review.md", "Review the change.\n"},
        {".cursor/mcp.json", kTeamServers},
        {".vscode/mcp.json", "{\n  \"servers\": {}\n}\n"},
        {".gemini/settings.json", "{\n  \"theme\": \"dark\"\n}\n"},
        {".gemini/commands/deploy.toml", "prompt = \"deploy\"\n"},
        {"src/app.ts", "export {};\n"}},
       "",
       {}},
      {"init with --api-url",
       {{".cursor/mcp.json", kTeamServers}, {"src/app.ts", "export {};\n"}},
       "",
       {"--api-url", "SERVICE"}},
      {"failed init", {{"src/app.ts", "export {};\n"}}, "", {"--skills-targets", "nope"}, true},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Team t;
    t.home.mkdir(".cursor");
    t.home.mkdir(".vscode");
    t.repo.write(".gitignore", "dist/\n");
    for (const auto& [path, content] : layout.committed)
      t.repo.write(path, content);
    t.commit();
    t.repo.write("dist/bundle.js", "built\n");
    t.repo.write("notes.txt", "my untracked notes\n");
    const std::string before = t.status(t.repo.path());
    ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);

    const fs::path cwd = t.repo.path() / layout.folder;
    std::vector<std::string> args{"init", "--skip-sync", "--project", "web", "--namespace", "main"};
    for (const auto& a : layout.initArgs)
      args.push_back(a == "SERVICE" ? t.svc.url() : a);
    auto init = t.run(cwd, args, "y\n");
    if (layout.initFails) {
      EXPECT_EQ(init.exitCode, 1) << init.out << init.err;
      EXPECT_EQ(t.status(t.repo.path()), before);
      continue;
    }
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
    auto session = t.run(cwd, {"mcp", "serve"});
    // The rule files are where init set up, never at the top of a package's repository.
    EXPECT_TRUE(fs::exists(cwd / ".claude/rules/quorvel.md")) << session.err;
    if (!layout.folder.empty()) {
      EXPECT_FALSE(t.repo.exists(".claude/rules/quorvel.md"));
    }
    // Nothing generated is left for `git add -A`.
    const std::string untracked =
        chattest::git(t.repo.path(), {"ls-files", "--others", "--exclude-standard"});
    EXPECT_EQ(untracked, "notes.txt\n");

    auto r = t.run(cwd, {"remove", "all"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(t.status(t.repo.path()), before) << r.out << r.err;
    for (const auto& [path, content] : layout.committed)
      EXPECT_EQ(t.repo.read(path), content) << path;
  }
}

// The team's .claude/settings.json keeps every byte: the hook goes into the local settings,
// spliced like an entry, and new team files under .claude/ stay visible to git.
TEST(TeamRepositoryE2E, TrackedClaudeSettingsAreNotTouched) {
  Team t;
  t.repo.write(".gitignore", "dist/\n");
  t.repo.write(".claude/settings.json", kTeamClaudeSettings);
  t.repo.write(".claude/commands/review.md", "Review the change.\n");
  t.commit();
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path());

  EXPECT_EQ(t.repo.read(".claude/settings.json"), kTeamClaudeSettings);
  const std::string local = t.repo.read(".claude/settings.local.json");
  EXPECT_TRUE(base::contains(local, "require-quorvel-context.sh user-prompt-submit")) << local;
  t.repo.write(".claude/commands/ship.md", "Ship it.\n");
  t.repo.write(".claude/agents/reviewer.md", "A reviewer.\n");
  const std::string untracked =
      chattest::git(t.repo.path(), {"ls-files", "--others", "--exclude-standard"});
  EXPECT_EQ(untracked, ".claude/agents/reviewer.md\n.claude/commands/ship.md\n");
  const std::string gitignore = t.repo.read(".gitignore");
  EXPECT_FALSE(base::contains(gitignore, "\n.claude/\n") || gitignore.starts_with(".claude/\n"))
      << gitignore;
  EXPECT_TRUE(base::contains(gitignore, "/.claude/settings.local.json\n")) << gitignore;
}

// With --api-url, a tracked entry file names no address (the user is told which one applies);
// an untracked one pins it.
TEST(TeamRepositoryE2E, TrackedEntryDoesNotPinTheAddressGivenToInit) {
  Team t;
  t.home.mkdir(".cursor");
  t.repo.write(".cursor/mcp.json", kTeamServers);
  t.commit();
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path(), {"--api-url", t.svc.url()});

  const auto cursor = nlohmann::json::parse(t.repo.read(".cursor/mcp.json"));
  ASSERT_TRUE(cursor["mcpServers"].contains("quorvel")) << cursor.dump();
  EXPECT_FALSE(cursor["mcpServers"]["quorvel"].contains("env") &&
               cursor["mcpServers"]["quorvel"]["env"].contains("QUORVEL_API_URL"))
      << cursor.dump();
  const std::string url = t.svc.url();
  EXPECT_TRUE(
      base::contains(t.lastOut, "  Note: .cursor/mcp.json is tracked by git, so its quorvel entry "
                                "does not pin " +
                                    url +
                                    "; agents started from it use the address rule (on this "
                                    "machine: " +
                                    url + ", from QUORVEL_API_URL).\n"))
      << t.lastOut;
  // The rule already gives that address: no login is asked for.
  EXPECT_FALSE(base::contains(t.lastOut, "run quorvel auth login --api-url")) << t.lastOut;
  const auto gemini = nlohmann::json::parse(t.repo.read(".gemini/settings.json"));
  EXPECT_EQ(gemini["mcpServers"]["quorvel"]["env"]["QUORVEL_API_URL"], url) << gemini.dump();
}

// `remove all` from a subfolder takes back the whole set-up; another repository's `remove all`
// keeps this one's record, so its own later `remove all` gives it back too.
TEST(TeamRepositoryE2E, RemoveAllFromASubfolderAfterAnotherRepositorysRemoveAll) {
  Team t;
  testsupport::TempDir other;
  chattest::git(other.path(), {"init", "-q", "-b", "main"});
  t.repo.write(".gitignore", "dist/\n");
  t.repo.write("src/deep/app.ts", "export {};\n");
  t.commit();
  other.write("README.md", "# other\n");
  chattest::git(other.path(), {"add", "-A"});
  chattest::git(other.path(), {"commit", "-q", "-m", "other"});
  const std::string before = t.status(t.repo.path());
  const std::string otherBefore = t.status(other.path());
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path());
  t.init(other.path());

  auto first = t.run(other.path(), {"remove", "all"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_TRUE(base::contains(first.out, "✓ Removed ~/.quorvel except the set-up records of 1 other "
                                        "repositories (run quorvel remove all in each: " +
                                            t.repo.str() + ")\n"))
      << first.out;
  EXPECT_EQ(t.status(other.path()), otherBefore);

  auto second = t.run(t.repo.path() / "src/deep", {"remove", "all"});
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_TRUE(base::contains(second.out, "✓ Removed ~/.quorvel\n")) << second.out;
  EXPECT_EQ(t.status(t.repo.path()), before) << second.out << second.err;
  EXPECT_FALSE(t.home.exists(".quorvel"));
}

// A tracked link into the team's own skills folder is not written through.
TEST(TeamRepositoryE2E, ALinkIntoATrackedFolderIsNotWrittenThrough) {
  Team t;
  t.repo.write(".gitignore", "dist/\n");
  t.repo.write(".agents/skills/team-review/SKILL.md", "# Team review\n");
  t.repo.mkdir(".claude");
  fs::create_symlink("../.agents/skills", t.repo / ".claude/skills");
  t.commit();
  const std::string before = t.status(t.repo.path());
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  auto r = t.run({"init", "--skip-sync", "--project", "web", "--namespace", "main",
                  "--skills-targets", "claude"},
                 "y\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.err,
                             "  Warning: .claude/skills is a symbolic link into .agents/skills, a "
                             "folder git tracks; quorvel writes nothing through it\n"))
      << r.err;
  EXPECT_FALSE(t.repo.exists(".agents/skills/quorvel-explain"));
  EXPECT_TRUE(t.repo.exists(".claude/hooks/require-quorvel-context.sh"));
  ASSERT_EQ(t.run({"remove", "all"}).exitCode, 0);
  EXPECT_EQ(t.status(t.repo.path()), before);
}

// A team's project file that its agent cannot read (a comment where the agent reads plain JSON)
// is named and left as it is; the agents after it still get their entries, and a file whose
// agent reads comments (VS Code's) gets the entry with its comments kept.
TEST(TeamRepositoryE2E, AnUnparseableProjectFileDoesNotStopTheAgentsAfterIt) {
  Team t;
  t.home.mkdir(".vscode");
  t.home.mkdir(".cursor");
  const std::string cursor = "{\n  // the team's servers\n  \"mcpServers\": {}\n}\n";
  const std::string vscode = "{\n  // the team's servers\n  \"servers\": {}\n}\n";
  t.repo.write(".cursor/mcp.json", cursor);
  t.repo.write(".vscode/mcp.json", vscode);
  t.commit();
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path());
  EXPECT_TRUE(base::contains(t.lastOut, "  Warning: .cursor/mcp.json was left unchanged: "))
      << t.lastOut;
  EXPECT_EQ(t.repo.read(".cursor/mcp.json"), cursor);
  const std::string spliced = t.repo.read(".vscode/mcp.json");
  EXPECT_TRUE(spliced.starts_with("{\n  // the team's servers\n  \"servers\": {\n    \"quorvel\""))
      << spliced;
  const auto gemini = nlohmann::json::parse(t.repo.read(".gemini/settings.json"));
  EXPECT_TRUE(gemini["mcpServers"].contains("quorvel")) << gemini.dump();
  ASSERT_EQ(t.run({"remove", "all"}).exitCode, 0);
  EXPECT_EQ(t.repo.read(".vscode/mcp.json"), vscode);
}

// remove skills, rules remove and mcp remove act on the record from any folder of the
// repository; a generated file changed since is kept and named.
TEST(TeamRepositoryE2E, PartialRemovalsWorkFromASubfolder) {
  Team t;
  t.repo.write(".gitignore", "dist/\n");
  t.repo.write("src/deep/app.ts", "export {};\n");
  t.commit();
  const std::string before = t.status(t.repo.path());
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
  t.init(t.repo.path(), {"--skills-targets", "claude"});
  ASSERT_EQ(t.run({"mcp", "serve"}).exitCode, 0);
  ASSERT_TRUE(t.repo.exists(".claude/rules/quorvel.md"));
  t.repo.write("QUORVEL.md", "# Our own notes now\n");
  const fs::path deep = t.repo.path() / "src/deep";

  ASSERT_EQ(t.run(deep, {"remove", "skills"}).exitCode, 0);
  EXPECT_FALSE(t.repo.exists(".claude/skills"));
  EXPECT_FALSE(t.repo.exists(".claude/hooks"));
  ASSERT_EQ(t.run(deep, {"rules", "remove"}).exitCode, 0);
  EXPECT_FALSE(t.repo.exists(".claude/rules"));
  ASSERT_EQ(t.run(deep, {"mcp", "remove"}).exitCode, 0);
  EXPECT_FALSE(t.repo.exists(".gemini/settings.json"));
  EXPECT_FALSE(t.repo.exists(".mcp.json"));

  auto r = t.run(deep, {"remove", "all"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.out, "  Kept QUORVEL.md: changed since quorvel wrote it\n"))
      << r.out;
  // The kept file stays hidden as it was, by its line, both named.
  EXPECT_TRUE(base::contains(
      r.out, "  Kept .gitignore line \"/QUORVEL.md\": it hides QUORVEL.md, kept above\n"))
      << r.out;
  EXPECT_EQ(t.repo.read(".gitignore"), "dist/\n/QUORVEL.md\n");
  t.repo.remove("QUORVEL.md");
  t.repo.write(".gitignore", "dist/\n");
  EXPECT_EQ(t.status(t.repo.path()), before);
}

namespace {

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below the repository but .git: a file's bytes, a link's target.
std::map<std::string, std::string> files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = readBytes(it->path());
  }
  return out;
}

// The paths whose bytes differ, are new or are gone.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string diff;
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    if (it == after.end())
      diff += "gone: " + path + "\n";
    else if (it->second != content)
      diff += "changed: " + path + "\n--- was\n" + content + "\n--- is\n" + it->second + "\n";
  }
  for (const auto& [path, content] : after) {
    if (!before.contains(path))
      diff += "new: " + path + "\n";
  }
  return diff;
}

void login(Team& t) {
  ASSERT_EQ(t.run({"auth", "login", "--token", "K", "--api-url", t.svc.url()}).exitCode, 0);
}

fs::path recordOf(const Team& t) {
  return namespacefiles::setupRecordPath(t.home.path(), t.repo.path());
}

const std::string kBareQuorvelMcp = "{\n"
                                    "  \"mcpServers\": {\n"
                                    "    \"team-db\": {\"command\": \"npx\", \"args\": [\"db\"]},\n"
                                    "    \"quorvel\": {\"command\": \"quorvel\", \"args\": "
                                    "[\"mcp\", \"serve\"]}\n"
                                    "  }\n"
                                    "}\n";

struct RoundTrip {
  std::string name;
  std::function<void(Team&)> prepare;                // the team's commit (and what it needs before)
  std::function<void(Team&)> setUp;                  // this machine's set-up, after the snapshot
  std::function<void(Team&)> afterSetUp;             // checks of what set-up wrote
  std::function<void(Team&)> afterRemoval = nullptr; // what the file map does not show
};

void initAndSession(Team& t) {
  t.init(t.repo.path());
  auto session = t.run({"mcp", "serve"});
  EXPECT_EQ(session.exitCode, 0) << session.err;
}

// A set-up whose record went missing, then set up again.
void loseRecordAndInitAgain(Team& t) {
  initAndSession(t);
  fs::remove(recordOf(t));
  t.init(t.repo.path());
}

// The first machine's whole set-up, committed with `git add -A -f`; then this machine, with no
// record of it.
void commitWholeSetUp(Team& t) {
  t.home.mkdir(".rivez");
  t.home.mkdir(".continue");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  login(t);
  initAndSession(t);
  chattest::git(t.repo.path(), {"add", "-A", "-f"});
  chattest::git(t.repo.path(), {"commit", "-q", "-m", "set up"});
  fs::remove_all(t.home.quorvelDir());
  login(t);
}

void expectNothingChanged(Team& t) {
  EXPECT_EQ(chattest::git(t.repo.path(), {"status", "--porcelain"}), "")
      << "the committed set-up was changed:\n"
      << chattest::git(t.repo.path(), {"diff"});
}

// The committed entries that name the first machine's binary by its path run `quorvel` by name
// now, with nothing of that machine.
void expectOnlyTheCommandNamed(Team& t) {
  const std::string diff = chattest::git(t.repo.path(), {"diff", "-U0"});
  for (const auto& line : base::split(diff, "\n")) {
    if (line.starts_with("+") && !line.starts_with("+++")) {
      EXPECT_FALSE(base::contains(line, "/quorvel")) << line;
    }
  }
  EXPECT_TRUE(base::contains(t.lastOut, "the agents need quorvel on PATH")) << t.lastOut;
}

// init and a session, then the folder renamed (or moved below another folder), init, a session
// and `remove all` there; the folder goes back where it was for the table's own `remove all`.
void moveThenInitAndRemove(Team& t, bool otherParent) {
  initAndSession(t);
  const fs::path from = t.repo.path();
  fs::path to = from.string() + "-renamed";
  if (otherParent) {
    fs::create_directories(from.string() + "-elsewhere");
    to = fs::path(from.string() + "-elsewhere") / "widgets";
  }
  fs::rename(from, to);
  t.init(to);
  EXPECT_TRUE(base::contains(t.lastOut, "✓ Continuing the set-up made at " + from.string() +
                                            ": the repository moved here\n"))
      << t.lastOut;
  for (const char* said : {"did not generate", "of an earlier set-up", "your own file"})
    EXPECT_FALSE(base::contains(t.lastOut, said)) << said << "\n" << t.lastOut;
  EXPECT_EQ(t.run(to, {"mcp", "serve"}).exitCode, 0);
  auto r = t.run(to, {"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(chattest::git(to, {"status", "--porcelain", "--ignored"}), "") << r.out;
  fs::rename(to, from);
  if (otherParent)
    fs::remove_all(from.string() + "-elsewhere");
}

// init and a session, `cp -a` of the folder (the original kept or deleted), init, a session and
// `remove all` in the copy, which comes back as it was before set-up. A copy whose original is
// gone takes the original's place for the table's own `remove all`.
void copyThenInitAndRemove(Team& t, bool keepOriginal) {
  const auto original = files(t.repo.path());
  initAndSession(t);
  const fs::path copy = t.repo.path().string() + "-copy";
  chattest::git(t.repo.path(), {"status"}); // the index is fresh before the copy
  ASSERT_EQ(std::system(("cp -a '" + t.repo.str() + "' '" + copy.string() + "'").c_str()), 0);
  if (!keepOriginal)
    fs::remove_all(t.repo.path());
  t.init(copy);
  EXPECT_TRUE(base::contains(t.lastOut, "  Note: this folder continues the set-up copied from " +
                                            t.repo.str() + ": "))
      << t.lastOut;
  for (const char* said : {"did not generate", "your own file"})
    EXPECT_FALSE(base::contains(t.lastOut, said)) << said << "\n" << t.lastOut;
  EXPECT_EQ(t.run(copy, {"mcp", "serve"}).exitCode, 0);
  auto r = t.run(copy, {"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(differences(original, files(copy)), "") << r.out;
  EXPECT_EQ(chattest::git(copy, {"status", "--porcelain", "--ignored"}), "") << r.out;
  if (keepOriginal)
    fs::remove_all(copy);
  else
    fs::rename(copy, t.repo.path());
}

void commitApp(Team& t) {
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  login(t);
}

// Every file below HOME but ~/.quorvel: its bytes.
std::map<std::string, std::string> homeFiles(const Team& t) {
  auto all = files(t.home.path());
  std::erase_if(all, [](const auto& f) { return f.first.starts_with(".quorvel"); });
  return all;
}

// The longest tables run in parts, each part a test of its own, so that the suite's shards share
// their rows.
class TeamRepositoryRows : public ::testing::TestWithParam<int> {
public:
  static constexpr int kParts = 4;

protected:
  bool mine(size_t row) const { return static_cast<int>(row % kParts) == GetParam(); }
};

// init, a session and `remove all` give every file back byte for byte: what the team committed
// (set-up's own content included) stays, and what this machine's set-up wrote goes, also where
// its record went missing.
TEST_P(TeamRepositoryRows, RemoveAllGivesEveryFileBackByteForByte) {
  const std::string bom = "\xEF\xBB\xBF";
  const RoundTrip cases[] = {
      {"a teammate's machine: the first machine's whole set-up is committed", commitWholeSetUp,
       initAndSession, expectOnlyTheCommandNamed},
      {"a teammate's machine runs mcp uninstall over the committed set-up", commitWholeSetUp,
       [](Team& t) {
         initAndSession(t);
         auto r = t.run({"mcp", "uninstall"});
         EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
       },
       expectNothingChanged},
      {"a committed AGENTS.md holding only the current bootstrap block",
       [](Team& t) {
         t.repo.write("AGENTS.md", namespacefiles::InjectBootstrapBlock(""));
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         EXPECT_EQ(t.repo.read("AGENTS.md"), namespacefiles::InjectBootstrapBlock(""));
       }},
      {"a committed entry that runs quorvel by name",
       [](Team& t) {
         t.repo.write(".mcp.json", kBareQuorvelMcp);
         t.commit();
         login(t);
       },
       initAndSession, [](Team& t) { EXPECT_EQ(t.repo.read(".mcp.json"), kBareQuorvelMcp); }},
      {"tracked settings.local.json beside a tracked settings.json",
       [](Team& t) {
         t.repo.write(".claude/settings.json", "{\n  \"permissions\": {\"allow\": []}\n}\n");
         t.repo.write(".claude/settings.local.json", "{\n    \"model\": \"opus\"\n}");
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         const std::string local = t.repo.read(".claude/settings.local.json");
         EXPECT_FALSE(base::contains(local, "require-quorvel-context")) << local;
         EXPECT_TRUE(local.starts_with("{\n    \"model\": \"opus\",\n    ")) << local;
       }},
      {"a tracked settings file with a byte-order mark",
       [bom](Team& t) {
         t.repo.write(".gemini/settings.json", bom + "{\n  \"theme\": \"dark\"\n}");
         t.commit();
         login(t);
       },
       initAndSession,
       [bom](Team& t) {
         const std::string text = t.repo.read(".gemini/settings.json");
         EXPECT_TRUE(text.starts_with(bom + "{\n  \"theme\": \"dark\",\n  \"mcpServers\"")) << text;
       }},
      {"a CRLF .gitignore",
       [](Team& t) {
         t.repo.write(".gitignore", "node_modules/\r\n");
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         const std::string text = t.repo.read(".gitignore");
         EXPECT_TRUE(base::contains(text, "\r\n/.claude/settings.local.json\r\n")) << text;
         EXPECT_FALSE(base::contains(text, "/\n")) << text;
       }},
      {"a .gitignore that is a link",
       [](Team& t) {
         t.repo.write("config/ignore", "node_modules/\n");
         fs::create_symlink("config/ignore", t.repo / ".gitignore");
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         EXPECT_EQ(t.repo.read("config/ignore"), "node_modules/\n");
         EXPECT_TRUE(
             base::contains(t.repo.read(".git/info/exclude"), "\n/.claude/settings.local.json\n"));
         EXPECT_TRUE(base::contains(t.lastOut,
                                    "  Note: .gitignore is a symbolic link, which git does not "
                                    "read; the lines for quorvel's generated files go to "))
             << t.lastOut;
       }},
      {"a set-up whose record was lost",
       [](Team& t) {
         t.repo.write("src/app.js", "export {};\n");
         t.commit();
         login(t);
       },
       loseRecordAndInitAgain,
       [](Team& t) {
         EXPECT_TRUE(base::contains(t.lastOut, "  Note: found ")) << t.lastOut;
         EXPECT_TRUE(
             base::contains(t.lastOut, " of an earlier set-up that its record did not name"))
             << t.lastOut;
       }},
      {"a lost record with tracked project MCP files",
       [](Team& t) {
         t.home.mkdir(".gemini");
         t.repo.write(".mcp.json", "{\n  \"mcpServers\": {\n    \"team-db\": {\"command\": "
                                   "\"npx\"}\n  }\n}\n");
         t.repo.write(".gemini/settings.json", "{\n  \"theme\": \"Dracula\"\n}");
         t.commit();
         login(t);
       },
       loseRecordAndInitAgain,
       [](Team& t) {
         EXPECT_TRUE(base::contains(t.repo.read(".gemini/settings.json"), "\"quorvel\""));
       }},
      {"a set-up whose record was lost, and no init after it",
       [](Team& t) {
         t.repo.write("src/app.js", "export {};\n");
         t.commit();
         login(t);
       },
       [](Team& t) {
         initAndSession(t);
         fs::remove(recordOf(t));
       },
       [](Team& t) { EXPECT_TRUE(t.repo.exists(".gitignore")); }},
      {"a CRLF .gitignore without a final line break",
       [](Team& t) {
         t.repo.write(".gitignore", "node_modules/\r\ndist/");
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         const std::string text = t.repo.read(".gitignore");
         EXPECT_TRUE(text.starts_with("node_modules/\r\ndist/\r\n")) << text;
         EXPECT_TRUE(base::contains(text, "\r\n/.claude/settings.local.json\r\n")) << text;
       }},
      {"the user's own ignore lines, no set-up ever",
       [](Team& t) {
         t.repo.write("src/app.js", "export {};\n");
         t.commit();
         t.repo.write(".gitignore", "node_modules/\n.claude/\n.mcp.json\nQUORVEL.md\n");
         login(t);
       },
       [](Team&) {}, [](Team&) {}},
      {"the user's own ignore lines, a first init",
       [](Team& t) {
         t.repo.write(".gitignore", "node_modules/\n");
         t.commit();
         t.repo.write(".gitignore", "node_modules/\n.claude/\n.mcp.json\n");
         login(t);
       },
       initAndSession,
       [](Team& t) {
         EXPECT_FALSE(base::contains(t.lastOut, "of an earlier set-up")) << t.lastOut;
       }},
      {"run by its absolute path with quorvel not on PATH",
       [](Team& t) {
         t.repo.write(".mcp.json", "{\n  \"mcpServers\": {}\n}\n");
         t.repo.write(".cursor/mcp.json", kTeamMcp);
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         for (const char* file : {".mcp.json", ".cursor/mcp.json"}) {
           auto doc = nlohmann::json::parse(t.repo.read(file));
           EXPECT_EQ(doc["mcpServers"]["quorvel"]["command"], "quorvel") << file;
         }
         EXPECT_TRUE(base::contains(t.lastOut,
                                    "  Note: .mcp.json, .cursor/mcp.json are tracked by git, so "
                                    "the quorvel entry runs quorvel by name, not this program's "
                                    "path; the agents need quorvel on PATH\n"))
             << t.lastOut;
       }},
      {"a tracked file replaced by a named pipe",
       [](Team& t) {
         t.repo.write(".mcp.json", kTeamMcp);
         t.commit();
         t.repo.remove(".mcp.json");
         ASSERT_EQ(::mkfifo((t.repo / ".mcp.json").c_str(), 0644), 0);
         login(t);
       },
       initAndSession,
       [](Team& t) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(t.repo / ".mcp.json"))); }},
      {"a tracked file replaced by a link to a device",
       [](Team& t) {
         t.repo.write(".cursor/mcp.json", kTeamMcp);
         t.commit();
         t.repo.remove(".cursor/mcp.json");
         fs::create_symlink("/dev/zero", t.repo / ".cursor/mcp.json");
         login(t);
       },
       initAndSession, [](Team&) {}},
      {"a tracked settings.local.json alone",
       [](Team& t) {
         t.repo.write(".claude/settings.local.json",
                      "{\n  \"enabledMcpjsonServers\": [\"sentry\"]\n}\n");
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         EXPECT_EQ(t.repo.read(".claude/settings.local.json"),
                   "{\n  \"enabledMcpjsonServers\": [\"sentry\", \"quorvel\"]\n}\n");
       }},
      {"the user's own uncommitted rule files before init",
       [](Team& t) {
         t.repo.write("src/app.js", "export {};\n");
         t.commit();
         for (const char* own : {"GEMINI.md", ".goosehints", ".github/copilot-instructions.md",
                                 ".clinerules/mine.md", ".continue/rules/mine.md"})
           t.repo.write(own, "# mine\n\nKeep it short.\n");
         login(t);
       },
       initAndSession,
       [](Team& t) {
         // Git still sees every one of them.
         const std::string untracked =
             chattest::git(t.repo.path(), {"ls-files", "--others", "--exclude-standard"});
         for (const char* own : {"GEMINI.md", ".goosehints", ".github/copilot-instructions.md",
                                 ".clinerules/mine.md", ".continue/rules/mine.md"})
           EXPECT_TRUE(base::contains(untracked, std::string(own) + "\n")) << own << "\n"
                                                                           << untracked;
         for (const char* generated : {".clinerules/quorvel.md", ".continue/rules/quorvel.md"})
           EXPECT_FALSE(base::contains(untracked, generated)) << generated << "\n" << untracked;
         EXPECT_TRUE(base::contains(t.lastOut,
                                    "  Note: .github/copilot-instructions.md, .goosehints, "
                                    "GEMINI.md are your own files"))
             << t.lastOut;
         EXPECT_FALSE(base::contains(t.lastOut, "earlier quorvel init")) << t.lastOut;
       }},
      {"the user's own empty folders and Kiro's own settings file",
       [](Team& t) {
         t.repo.write("src/app.js", "export {};\n");
         t.commit();
         t.repo.mkdir(".clinerules");
         t.repo.mkdir(".windsurf/rules");
         t.home.write(".kiro/settings/mcp.json", "{\"mcpServers\": {}}");
         login(t);
       },
       initAndSession,
       [](Team& t) {
         EXPECT_TRUE(base::contains(t.home.read(".kiro/settings/mcp.json"), "quorvel"));
       },
       [](Team& t) {
         EXPECT_TRUE(fs::is_directory(t.repo / ".clinerules"));
         EXPECT_TRUE(fs::is_directory(t.repo / ".windsurf/rules"));
         EXPECT_TRUE(t.home.exists(".kiro/settings/mcp.json"));
         EXPECT_FALSE(base::contains(t.home.read(".kiro/settings/mcp.json"), "quorvel"));
       }},
      {"the user's own untracked settings.local.json",
       [](Team& t) {
         t.repo.write("src/app.js", "export {};\n");
         t.commit();
         t.repo.write(
             ".claude/settings.local.json",
             "{\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n  \"model\": \"opus\"\n}\n");
         login(t);
       },
       initAndSession,
       [](Team& t) {
         const std::string local = t.repo.read(".claude/settings.local.json");
         EXPECT_TRUE(local.starts_with("{\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n  "
                                       "\"model\": \"opus\""))
             << local;
         EXPECT_TRUE(base::contains(local, "\"quorvel\"")) << local;
       }},
      {"a pattern line that already ignores the local settings",
       [](Team& t) {
         t.repo.write(".gitignore", "*.local.json\n");
         t.repo.write(".claude/settings.json", kTeamClaudeSettings);
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         EXPECT_TRUE(
             base::contains(t.repo.read(".claude/settings.local.json"), "require-quorvel-context"));
         EXPECT_FALSE(base::contains(t.repo.read(".gitignore"), "settings.local.json"))
             << t.repo.read(".gitignore");
       }},
      {"a removal stopped before it pruned the skill's folder",
       [](Team& t) {
         t.repo.write("src/app.js", "export {};\n");
         t.commit();
         login(t);
       },
       [](Team& t) {
         initAndSession(t);
         t.repo.remove(".claude/skills/quorvel-fix/SKILL.md");
       },
       [](Team& t) { EXPECT_TRUE(fs::is_directory(t.repo / ".claude/skills/quorvel-fix")); },
       [](Team& t) { EXPECT_FALSE(t.repo.exists(".claude")); }},
      {"the folder renamed, set up again there and removed twice", commitApp,
       [](Team& t) { moveThenInitAndRemove(t, false); }, [](Team&) {}},
      {"the folder moved below another folder, set up again there and removed twice", commitApp,
       [](Team& t) { moveThenInitAndRemove(t, true); }, [](Team&) {}},
      {"~/.quorvel/workspaces deleted, then init", commitApp,
       [](Team& t) {
         initAndSession(t);
         fs::remove_all(workspacecfg::RootPath(t.home.path()));
         t.init(t.repo.path());
       },
       [](Team& t) {
         EXPECT_TRUE(
             base::contains(t.lastOut, " of an earlier set-up that its record did not name"))
             << t.lastOut;
         for (const char* said : {"did not generate", "your own file"})
           EXPECT_FALSE(base::contains(t.lastOut, said)) << said << "\n" << t.lastOut;
       }},
      {"a copy set up and removed, the original kept", commitApp,
       [](Team& t) { copyThenInitAndRemove(t, true); }, [](Team&) {}},
      {"a copy set up and removed, the original deleted", commitApp,
       [](Team& t) { copyThenInitAndRemove(t, false); }, [](Team&) {}},
      {"the user's own GEMINI.md and .goosehints through init, a session and doctor",
       [](Team& t) {
         commitApp(t);
         t.repo.write("GEMINI.md", "# mine\n");
         t.repo.write(".goosehints", "Keep it short.\n");
       },
       [](Team& t) {
         t.init(t.repo.path());
         auto session = t.run({"mcp", "serve"});
         EXPECT_TRUE(
             base::contains(session.err, "[quorvel] left GEMINI.md unchanged: it is your own file"))
             << session.err;
         auto doctor = t.run({"doctor"});
         EXPECT_TRUE(
             base::contains(doctor.out, "   ✅ All Quorvel-generated files are correctly ignored\n"))
             << doctor.out;
       },
       [](Team& t) {
         EXPECT_EQ(t.repo.read("GEMINI.md"), "# mine\n");
         EXPECT_EQ(t.repo.read(".goosehints"), "Keep it short.\n");
       }},
      {"the user's own quorvel entry, a hosted server by URL",
       [](Team& t) {
         commitApp(t);
         t.home.write(".cursor/mcp.json",
                      "{\n  \"mcpServers\": {\n    \"quorvel\": {\"url\": "
                      "\"https://mcp.example.com\", \"headers\": {\"X-Key\": \"k\"}}\n  }\n}\n");
       },
       initAndSession,
       [](Team& t) {
         EXPECT_TRUE(base::contains(t.lastOut,
                                    "  Note: ~/.cursor/mcp.json held your own entry named quorvel "
                                    "(not this program's server); quorvel's entry replaced it"))
             << t.lastOut;
       }},
      {"JSONC: a trailing comma and a comment after the last member",
       [](Team& t) {
         t.repo.write(".vscode/mcp.json",
                      "{\n  \"servers\": {\n    \"db\": {\"command\": \"db\"}, // local\n  "
                      "}\n}\n");
         commitApp(t);
         t.home.mkdir(".vscode");
         t.home.write(".vscode/mcp.json", t.repo.read(".vscode/mcp.json"));
       },
       initAndSession, [](Team&) {}},
      {"JSONC: a hand-compacted hook list in the user's settings.local.json",
       [](Team& t) {
         t.repo.write(".claude/settings.json", kTeamClaudeSettings);
         commitApp(t);
         t.repo.write(".claude/settings.local.json",
                      "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [{ \"hooks\": [{ "
                      "\"type\": \"command\", \"command\": \"echo hi\" }] }]\n  }\n}\n");
       },
       initAndSession,
       [](Team& t) {
         EXPECT_TRUE(base::contains(t.repo.read(".claude/settings.local.json"),
                                    "require-quorvel-context.sh"));
       }},
      {"JSONC: opencode.json without a $schema",
       [](Team& t) {
         commitApp(t);
         t.home.write(".config/opencode/opencode.json",
                      "{\n  // mine\n  \"theme\": \"dark\",\n}\n");
       },
       initAndSession,
       [](Team& t) {
         const std::string text = t.home.read(".config/opencode/opencode.json");
         EXPECT_TRUE(base::contains(text, "\"quorvel\"")) << text;
         EXPECT_FALSE(base::contains(text, "$schema")) << text;
       }},
      {"JSONC: a byte-order mark and a comment, then mcp uninstall",
       [](Team& t) {
         commitApp(t);
         t.home.write(".gemini/settings.json",
                      "\xEF\xBB\xBF{\n  // mine\n  \"theme\": \"dark\"\n}\n");
       },
       [](Team& t) {
         initAndSession(t);
         auto r = t.run({"mcp", "uninstall"});
         EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
         EXPECT_TRUE(base::contains(r.out, "✓ Uninstalled from Gemini CLI\n")) << r.out;
       },
       [](Team&) {}},
      {"a tracked settings.local.json beside a tracked settings.json",
       [](Team& t) {
         t.repo.write(".claude/settings.json", "{\n  \"permissions\": {\"allow\": []}\n}\n");
         t.repo.write(".claude/settings.local.json",
                      "{\n  \"enabledMcpjsonServers\": [\n    \"sentry\"\n  ]\n}");
         t.commit();
         login(t);
       },
       initAndSession,
       [](Team& t) {
         EXPECT_EQ(t.repo.read(".claude/settings.local.json"),
                   "{\n  \"enabledMcpjsonServers\": [\n    \"sentry\",\n    \"quorvel\"\n  ]\n}");
       }},
  };
  for (size_t row = 0; row < std::size(cases); ++row) {
    if (!mine(row))
      continue;
    const RoundTrip& c = cases[row];
    SCOPED_TRACE(c.name);
    Team t;
    t.home.mkdir(".cursor");
    c.prepare(t);
    const auto before = files(t.repo.path());
    const auto homeBefore = homeFiles(t);
    const std::string statusBefore =
        chattest::git(t.repo.path(), {"status", "--porcelain", "--ignored"});
    const std::string exclude = t.repo.read(".git/info/exclude");
    c.setUp(t);
    c.afterSetUp(t);
    auto r = t.run({"remove", "all"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(differences(before, files(t.repo.path())), "");
    // HOME as it was, where no machine had set anything up in it before.
    if (std::none_of(homeBefore.begin(), homeBefore.end(),
                     [](const auto& f) { return base::contains(f.second, "quorvel"); })) {
      EXPECT_EQ(differences(homeBefore, homeFiles(t)), "");
    }
    EXPECT_EQ(chattest::git(t.repo.path(), {"status", "--porcelain", "--ignored"}), statusBefore);
    EXPECT_EQ(t.repo.read(".git/info/exclude"), exclude);
    if (c.afterRemoval)
      c.afterRemoval(t);
  }
}

} // namespace

// A record that cannot be read is never replaced: init stops before it writes anything, and
// remove all takes out what it recognises, then names the record and the way on.
TEST(TeamRepositoryE2E, DamagedRecordIsNamedNeverReplaced) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"truncated", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
      {"damaged", [](const std::string&) { return std::string("\x01\x02garbage"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team t;
    t.repo.write(".gitignore", "node_modules/\n");
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    const auto original = files(t.repo.path());
    login(t);
    t.init(t.repo.path());
    const fs::path record = recordOf(t);
    const std::string damaged = c.damage(readBytes(record));
    t.home.write(record.lexically_relative(t.home.path()), damaged);
    const auto setUp = files(t.repo.path());

    auto again = t.run({"init", "--skip-sync", "--project", "web", "--namespace", "main"}, "y\n");
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(
        base::contains(again.err, "Error: set-up record " + record.string() + " cannot be read: "))
        << again.err;
    EXPECT_TRUE(base::contains(again.err, "Run quorvel remove all")) << again.err;
    EXPECT_EQ(differences(setUp, files(t.repo.path())), "");

    auto removed = t.run({"remove", "all"});
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_TRUE(base::contains(removed.err, "then delete " + record.string() +
                                                " and run quorvel remove all again"))
        << removed.err;
    EXPECT_EQ(readBytes(record), damaged);
    EXPECT_EQ(t.repo.read(".gitignore"), "node_modules/\n");
    EXPECT_FALSE(t.repo.exists("QUORVEL.md"));
  }
}

// init stopped by kill -9 just before each of its renames leaves nothing that remove all does not
// take back, temporary files included.
TEST(TeamRepositoryE2E, InitKilledAtAnyRenameIsTakenBack) {
  Team t;
  t.repo.write(".gitignore", "node_modules/\n");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  const auto original = files(t.repo.path());
  bool completed = false;
  for (int n = 1; !completed && n < 400; n += (n < 6 ? 1 : n / 2)) {
    SCOPED_TRACE("killed before rename " + std::to_string(n));
    login(t);
    testsupport::CliRunner cli(t.home);
    cli.service(t.svc).cwd(t.repo.path()).input("y\n");
    cli.env("QUORVEL_TEST_KILL_AT_RENAME", std::to_string(n));
    auto init = cli.run({"init", "--skip-sync", "--project", "web", "--namespace", "main"});
    completed = init.signal == 0;
    auto r = t.run({"remove", "all"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(differences(original, files(t.repo.path())), "");
  }
  EXPECT_TRUE(completed) << "init was never let to finish";
}

// Five inits at once in one repository: each line any of them appended is recorded, and remove
// all takes every one back.
TEST(TeamRepositoryE2E, FiveInitsAtOnceLoseNoRecordedLine) {
  Team t;
  t.repo.write(".gitignore", "node_modules/\n");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  const auto original = files(t.repo.path());
  login(t);
  std::vector<std::thread> inits;
  std::vector<testsupport::CliResult> results(5);
  for (size_t i = 0; i < results.size(); ++i) {
    inits.emplace_back([&, i] {
      // Five at once on a loaded machine: a generous bound.
      testsupport::CliRunner cli(t.home);
      cli.service(t.svc).cwd(t.repo.path()).input("y\n").timeout(std::chrono::minutes(5));
      results[i] = cli.run({"init", "--skip-sync", "--project", "web", "--namespace", "main"});
    });
  }
  for (auto& th : inits)
    th.join();
  for (const auto& r : results)
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto record = namespacefiles::loadSetupRecord(recordOf(t));
  ASSERT_TRUE(record && *record);
  for (const auto& line : base::split(t.repo.read(".gitignore"), "\n")) {
    if (line.empty() || line == "node_modules/")
      continue;
    EXPECT_NE(std::find((*record)->lines.begin(), (*record)->lines.end(), line),
              (*record)->lines.end())
        << line;
  }
  auto r = t.run({"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(differences(original, files(t.repo.path())), "");
}

namespace {

// A change of the user's own: the file, and what it does to a text.
struct UserEdit {
  std::string file;
  std::function<std::string(const std::string&)> edit;
};

std::string appendLine(const std::string& text) {
  return text + "My own note.\n";
}

// The quorvel entry taken out by hand, as a user drops it for the team.
std::string withoutEntry(const std::string& text) {
  auto r = cliapp::removeJSONMember(text, {"mcpServers"}, "quorvel", false);
  return r && *r ? **r : text;
}

std::string addOwnServer(const std::string& text) {
  const std::string at = "\"mcpServers\": {";
  const size_t pos = text.find(at);
  if (pos == std::string::npos)
    return text;
  return text.substr(0, pos + at.size()) + "\n    \"mine\": {\"command\": \"mine\"}," +
         text.substr(pos + at.size());
}

struct KeptCase {
  std::string name;
  std::function<void(Team&)> prepare; // the team's commit and this machine's set-up
  std::vector<UserEdit> edits;
  std::vector<std::vector<std::string>> commands; // each run on a fresh copy of the case
  std::string said;                               // a line every command prints
};

// What the user changed and what the team committed stay under every removal command: an edited
// generated skill is kept and named, and a teammate's uncommitted edit keeps the team's entries
// and blocks beside it. A tracked file reads as its commit with the user's edit; an untracked one
// as the user left it.
TEST_P(TeamRepositoryRows, WhatTheUserAndTheTeamWroteStays) {
  const auto firstMachine = [](Team& t) {
    t.home.mkdir(".cursor");
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    login(t);
    initAndSession(t);
  };
  const auto teammate = [](Team& t) {
    t.home.mkdir(".cursor");
    t.home.mkdir(".kiro");
    commitWholeSetUp(t);
    initAndSession(t);
  };
  // The machine that set up commits its whole set-up and keeps its record.
  const auto committingMachine = [](Team& t) {
    t.home.mkdir(".kiro");
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    login(t);
    initAndSession(t);
    chattest::git(t.repo.path(), {"add", "-A", "-f"});
    chattest::git(t.repo.path(), {"commit", "-q", "-m", "set up"});
  };
  const std::vector<UserEdit> entriesTakenOut = {{".mcp.json", withoutEntry},
                                                 {".gemini/settings.json", withoutEntry},
                                                 {".kiro/settings/mcp.json", withoutEntry}};
  const std::vector<std::vector<std::string>> entryCommands = {
      {"remove", "all"}, {"mcp", "uninstall"}, {"mcp", "remove"}};
  const std::string skill = ".claude/skills/quorvel-fix/SKILL.md";
  const std::vector<std::vector<std::string>> skillCommands = {
      {"remove", "all"}, {"remove", "skills"}, {"skills", "remove", "--targets", "claude"}};
  const KeptCase cases[] = {
      {"an edited skill on the first machine",
       firstMachine,
       {{skill, appendLine}},
       skillCommands,
       "  Kept " + skill + ": "},
      {"an edited skill the team committed",
       teammate,
       {{skill, appendLine}},
       skillCommands,
       "  Kept " + skill + ": "},
      {"a teammate's own line in AGENTS.md",
       teammate,
       {{"AGENTS.md", appendLine}},
       {{"remove", "all"}, {"rules", "remove"}},
       ""},
      {"a teammate's own server in .cursor/mcp.json",
       teammate,
       {{".cursor/mcp.json", addOwnServer}},
       {{"remove", "all"}, {"mcp", "uninstall"}, {"mcp", "remove"}},
       ""},
      // A file whose only change is the entry the user took out stays so.
      {"entries taken out by hand on the machine that set up", committingMachine, entriesTakenOut,
       entryCommands, ""},
      {"entries taken out by hand on a teammate's machine", teammate, entriesTakenOut,
       entryCommands, ""},
  };
  size_t row = 0;
  for (const auto& c : cases) {
    for (const auto& command : c.commands) {
      if (!mine(row++))
        continue;
      SCOPED_TRACE(c.name + ": " + base::join(command, " "));
      Team t;
      c.prepare(t);
      std::map<std::string, std::string> expected;
      for (const auto& e : c.edits) {
        const std::string now = t.repo.read(e.file);
        // A tracked file comes back as its commit with the user's edit.
        const std::string committed =
            chattest::git(t.repo.path(), {"ls-files", e.file}).empty()
                ? now
                : chattest::git(t.repo.path(), {"show", "HEAD:" + e.file});
        ASSERT_NE(e.edit(now), now) << e.file << "\n" << now;
        t.repo.write(e.file, e.edit(now));
        expected[e.file] = e.edit(committed);
      }
      auto r = t.run(command);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(base::contains(r.out, c.said)) << r.out;
      for (const auto& [file, content] : expected)
        EXPECT_EQ(t.repo.read(file), content) << file;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TeamRepositoryE2E, TeamRepositoryRows,
                         ::testing::Range(0, TeamRepositoryRows::kParts));

} // namespace

namespace {

// Every file below `dir`, as a path relative to it.
std::set<std::string> entriesBelow(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    out.insert(it->path().lexically_relative(dir).generic_string());
  return out;
}

} // namespace

// A truncated user-level record holds up nothing else: the repository is given back, the record
// is named with what to do, and nothing new is left in ~/.quorvel.
TEST(TeamRepositoryE2E, DamagedUserRecordDoesNotBlockTheRest) {
  Team t;
  t.home.mkdir(".cursor");
  t.repo.write(".gitignore", "node_modules/\n");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  const auto original = files(t.repo.path());
  login(t);
  initAndSession(t);
  const fs::path record = namespacefiles::userSetupRecordPath(t.home.path());
  const std::string text = readBytes(record);
  ASSERT_FALSE(text.empty());
  t.home.write(record.lexically_relative(t.home.path()), text.substr(0, text.size() / 2));
  const auto kept = entriesBelow(t.home.quorvelDir());

  auto r = t.run({"remove", "all"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(
      base::contains(r.err, "Error: set-up record " + record.string() + " cannot be read: "))
      << r.err;
  EXPECT_TRUE(
      base::contains(r.err, "then delete " + record.string() + " and run quorvel remove all again"))
      << r.err;
  EXPECT_EQ(differences(original, files(t.repo.path())), "");
  for (const auto& entry : entriesBelow(t.home.quorvelDir()))
    EXPECT_TRUE(kept.contains(entry)) << "new in ~/.quorvel: " << entry;
  // The way on it names works.
  fs::remove(record);
  auto again = t.run({"remove", "all"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_FALSE(fs::exists(t.home.quorvelDir()));
}

// A worktree's removal leaves the lines of the shared info/exclude that its main checkout's
// set-up still records; the main checkout's removal then gives the file back.
TEST(TeamRepositoryE2E, LinesAnotherSetUpFolderRecordsStay) {
  Team t;
  testsupport::TempDir elsewhere;
  t.repo.write("config/ignore", "node_modules/\n");
  fs::create_symlink("config/ignore", t.repo / ".gitignore");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  const std::string exclude = t.repo.read(".git/info/exclude");
  login(t);
  t.init(t.repo.path());
  const std::string mainLines = t.repo.read(".git/info/exclude");
  ASSERT_TRUE(base::contains(mainLines, "\n/.claude/settings.local.json\n")) << mainLines;
  const fs::path tree = elsewhere / "feature";
  chattest::git(t.repo.path(), {"worktree", "add", "-q", "-b", "feature", tree.string()});
  t.init(tree);
  auto r = t.run(tree, {"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(t.repo.read(".git/info/exclude"), mainLines);
  r = t.run({"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(t.repo.read(".git/info/exclude"), exclude);
}

// The user's own agent files come back byte for byte: Continue's configuration without the
// section the install added, and a goose file the install created gone.
TEST(TeamRepositoryE2E, UserLevelAgentFilesComeBackByteForByte) {
  Team t;
  const std::string continueConfig = "name: mine\nversion: 1.0.0\nmodels: []\n";
  t.home.write(".continue/config.yaml", continueConfig);
  t.home.mkdir(".config/goose");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  login(t);
  initAndSession(t);
  ASSERT_TRUE(base::contains(t.home.read(".continue/config.yaml"), "quorvel"));
  ASSERT_TRUE(t.home.exists(".config/goose/config.yaml"));
  auto r = t.run({"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(t.home.read(".continue/config.yaml"), continueConfig);
  EXPECT_FALSE(t.home.exists(".config/goose/config.yaml"));
  EXPECT_TRUE(t.home.exists(".config/goose"));
}

// A record edited by hand names less than set-up wrote: the Claude hook it does not name is
// still taken out, as generated.
TEST(TeamRepositoryE2E, HookAHandEditedRecordDoesNotNameGoesToo) {
  Team t;
  t.repo.write(".gitignore", "node_modules/\n");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  const auto original = files(t.repo.path());
  login(t);
  initAndSession(t);
  ASSERT_TRUE(t.repo.exists(".claude/hooks/require-quorvel-context.sh"));
  auto record = namespacefiles::loadSetupRecord(recordOf(t));
  ASSERT_TRUE(record && *record);
  std::erase_if((*record)->files, [](const namespacefiles::RecordedFile& f) {
    return f.path.starts_with(".claude/hooks/") || f.path == ".claude/settings.json";
  });
  ASSERT_TRUE(namespacefiles::saveSetupRecord(recordOf(t), **record));
  auto r = t.run({"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(differences(original, files(t.repo.path())), "");
}

// Once the team's commit holds set-up's .gitignore lines, they are the team's: `remove all` keeps
// them and says so, on the machine that committed them, after a pull of a teammate's identical
// set-up, and in a folder cloned again in place.
TEST(TeamRepositoryE2E, IgnoreLinesTheCommitHoldsStay) {
  const struct {
    const char* name;
    std::function<void(Team&)> commitSetUp;
  } cases[] = {
      {"committed on this machine",
       [](Team& t) {
         chattest::git(t.repo.path(), {"commit", "-q", "-a", "-m", "set up"});
       }},
      {"pulled from a teammate",
       [](Team& t) {
         testsupport::TempDir other;
         const fs::path clone = other / "clone";
         chattest::git(other.path(), {"clone", "-q", t.repo.str(), clone.string()});
         std::ofstream(clone / ".gitignore", std::ios::binary) << t.repo.read(".gitignore");
         chattest::git(clone, {"commit", "-q", "-a", "-m", "teammate's set-up"});
         chattest::git(t.repo.path(), {"checkout", "--", ".gitignore"});
         chattest::git(t.repo.path(), {"pull", "-q", "--ff-only", clone.string(), "main"});
       }},
      {"cloned again in place",
       [](Team& t) {
         chattest::git(t.repo.path(), {"commit", "-q", "-a", "-m", "set up"});
         testsupport::TempDir other;
         const fs::path bare = other / "bare.git";
         chattest::git(other.path(), {"clone", "-q", "--bare", t.repo.str(), bare.string()});
         fs::remove_all(t.repo.path());
         chattest::git(other.path(), {"clone", "-q", bare.string(), t.repo.str()});
         t.repo.write("dist/bundle.js", "built\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team t;
    t.repo.write(".gitignore", "dist/\n");
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    t.repo.write("dist/bundle.js", "built\n");
    login(t);
    initAndSession(t);
    c.commitSetUp(t);
    const std::string committed = chattest::git(t.repo.path(), {"show", "HEAD:.gitignore"});
    ASSERT_TRUE(base::contains(committed, "\n/.claude/settings.local.json\n")) << committed;
    auto r = t.run({"remove", "all"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(t.repo.read(".gitignore"), committed);
    EXPECT_TRUE(base::contains(r.out, " .gitignore line(s) the commit holds: the team's\n"))
        << r.out;
    // Nothing of set-up's is left, and nothing new is visible to git.
    EXPECT_EQ(t.status(t.repo.path()), "!! dist/bundle.js\n") << r.out;
  }
}

// The user's own ~/.gemini/settings.json with a comment (Gemini CLI reads comments): the install
// keeps it, `mcp list` sees the entry, removal takes it out as text; where that cannot be done
// the file is named as left behind.
TEST(TeamRepositoryE2E, CommentedUserSettingsAreReadAsTheirAgentReadsThem) {
  const std::string mine = "{\n  // the theme I like\n  \"theme\": \"dark\"\n}\n";
  {
    SCOPED_TRACE("a round trip");
    Team t;
    t.home.write(".gemini/settings.json", mine);
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    login(t);
    t.init(t.repo.path());
    const std::string installed = t.home.read(".gemini/settings.json");
    EXPECT_TRUE(installed.starts_with("{\n  // the theme I like\n  \"theme\": \"dark\",\n"))
        << installed;
    EXPECT_TRUE(base::contains(installed, "\"quorvel\"")) << installed;
    auto list = t.run({"mcp", "list"});
    EXPECT_TRUE(base::contains(list.out, "● Gemini CLI (Quorvel configured)\n")) << list.out;
    auto r = t.run({"remove", "all"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(t.home.read(".gemini/settings.json"), mine);
  }
  {
    SCOPED_TRACE("a comment added after the install");
    Team t;
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    login(t);
    t.init(t.repo.path());
    std::string installed = t.home.read(".gemini/settings.json");
    installed.insert(installed.find('\n') + 1, "  // added by hand\n");
    t.home.write(".gemini/settings.json", installed);
    auto r = t.run({"mcp", "uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(base::contains(r.out, "✓ Uninstalled from Gemini CLI\n")) << r.out;
    const std::string after = t.home.read(".gemini/settings.json");
    EXPECT_TRUE(base::contains(after, "  // added by hand\n")) << after;
    EXPECT_FALSE(base::contains(after, "quorvel")) << after;
    auto list = t.run({"mcp", "list"});
    EXPECT_TRUE(base::contains(list.out, "○ Gemini CLI (not configured)\n")) << list.out;
  }
  {
    SCOPED_TRACE("an entry that shares its line with a comment");
    Team t;
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    login(t);
    t.init(t.repo.path());
    const std::string installed =
        "{\n  \"mcpServers\": {\"db\": {\"command\": \"db\"}, /* ours */ \"quorvel\": "
        "{\"command\": \"quorvel\", \"args\": [\"mcp\", \"serve\"]}}\n}\n";
    t.home.write(".gemini/settings.json", installed);
    auto r = t.run({"remove", "all"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(base::contains(r.out, "✗ Left behind: ") &&
                base::contains(r.out, "~/.gemini/settings.json"))
        << r.out;
    EXPECT_EQ(t.home.read(".gemini/settings.json"), installed);
  }
}

// With the record lost (the project folder renamed, or ~/.quorvel/workspaces deleted), removal
// still takes back the hook in the local settings with its script, the service's skills and the
// ignore lines, keeping a tracked .gitignore without its final line break as it was.
TEST(TeamRepositoryE2E, RemovalWithTheRecordLostLeavesNothingBehind) {
  const struct {
    const char* name;
    bool rename;
  } cases[] = {{"the project folder renamed", true}, {"~/.quorvel/workspaces deleted", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team t;
    t.svc.on("GET", "/v1/skills",
             Answer::json(R"({"skills":[{"name":"review","trigger":"/review",)"
                          R"("description":"Review the change"}]})"));
    t.repo.write(".gitignore", "dist/");
    t.repo.write(".claude/settings.json", kTeamClaudeSettings);
    t.repo.write("src/app.js", "export {};\n");
    t.commit();
    const auto before = files(t.repo.path());
    login(t);
    initAndSession(t);
    ASSERT_TRUE(t.repo.exists(".claude/skills/review/SKILL.md"));
    ASSERT_TRUE(
        base::contains(t.repo.read(".claude/settings.local.json"), "require-quorvel-context"));
    fs::path at = t.repo.path();
    if (c.rename) {
      at = t.repo.path().string() + "-renamed";
      fs::rename(t.repo.path(), at);
    } else {
      fs::remove_all(workspacecfg::RootPath(t.home.path()));
    }
    auto r = t.run(at, {"remove", "all"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(differences(before, files(at)), "") << r.out << r.err;
    EXPECT_EQ(chattest::git(at, {"status", "--porcelain", "--ignored"}), "") << r.out;
    if (c.rename)
      fs::rename(at, t.repo.path());
  }
}

// A skill quorvel writes that no record names and the service does not serve is kept and named
// truly; one changed since is named as not quorvel's.
TEST(TeamRepositoryE2E, KeptServiceSkillsAreNamedTruly) {
  Team t;
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  login(t);
  const auto n =
      cliapp::normalizeMaterializedSkillDef({"review", "Review the change", "/review", ""});
  const std::string asWritten = cliapp::buildSkillFileContent(n);
  t.repo.write(".claude/skills/review/SKILL.md", asWritten);
  t.repo.write(".claude/skills/ship/SKILL.md",
               base::replaceAll(asWritten, "review", "ship") + "My own step.\n");
  auto r = t.run({"remove", "all"});
  EXPECT_TRUE(base::contains(r.out, "  Kept .claude/skills/review/SKILL.md: no record names it\n"))
      << r.out;
  EXPECT_TRUE(
      base::contains(r.out, "  Kept .claude/skills/ship/SKILL.md: not as quorvel generated it\n"))
      << r.out;
  EXPECT_EQ(t.repo.read(".claude/skills/review/SKILL.md"), asWritten);
}

// With ~/.quorvel deleted, `remove all` takes back what it recognises: the service's skill goes
// with the lines that hide it, and the user-level files the install created go with their
// containers.
TEST(TeamRepositoryE2E, RemovalWithoutAnyRecordKeepsOnlyWhatItNames) {
  Team t;
  t.svc.on("GET", "/v1/skills",
           Answer::json(R"({"skills":[{"name":"review","trigger":"/review",)"
                        R"("description":"Review the change"}]})"));
  t.home.mkdir(".cursor");
  t.home.mkdir(".kiro");
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  login(t);
  const auto homeBefore = homeFiles(t);
  initAndSession(t);
  ASSERT_TRUE(t.repo.exists(".claude/skills/review/SKILL.md"));
  fs::remove_all(t.home.quorvelDir());

  auto r = t.run({"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The API key went with ~/.quorvel, so the service cannot say it serves the skill; the skill is
  // still set-up's because writing again what it declares gives it byte for byte (a skill the
  // user edited would fail that and be kept). It goes, and so do the lines that hid it.
  EXPECT_FALSE(base::contains(r.out, "  Kept ")) << r.out;
  EXPECT_FALSE(t.repo.exists(".claude/skills/review/SKILL.md"));
  EXPECT_FALSE(t.repo.exists(".gitignore")) << t.repo.read(".gitignore");
  EXPECT_EQ(t.status(t.repo.path()), "") << r.out;
  EXPECT_EQ(differences(homeBefore, homeFiles(t)), "") << r.out;
}

// A session start asks git about the exact paths set-up writes: no walk of every folder of a
// name, so an un-ignored node_modules is not read.
TEST(TeamRepositoryE2E, SessionStartAsksGitAboutExactPathsOnly) {
  Team t;
  testsupport::TempDir trace;
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  for (int i = 0; i < 50; ++i)
    t.repo.write("node_modules/pkg" + std::to_string(i) + "/index.js", "module.exports = 1;\n");
  login(t);
  t.init(t.repo.path());
  for (const char* step : {"init", "session"}) {
    SCOPED_TRACE(step);
    testsupport::CliRunner cli(t.home);
    cli.service(t.svc).cwd(t.repo.path()).input("y\n").timeout(std::chrono::minutes(3));
    const fs::path log = trace / (std::string(step) + ".log");
    cli.env("GIT_TRACE", log.string());
    auto r = std::string(step) == "init"
                 ? cli.run({"init", "--skip-sync", "--project", "web", "--namespace", "main"})
                 : cli.run({"mcp", "serve"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Set-up's questions of what git shows name a path; none reaches every folder of a name.
    int questions = 0;
    for (const auto& line : base::split(trace.read(std::string(step) + ".log"), "\n")) {
      if (!base::contains(line, " ls-files") || !base::contains(line, "--others") ||
          !base::contains(line, " -- "))
        continue;
      ++questions;
      EXPECT_FALSE(base::contains(line, "**")) << line;
      EXPECT_FALSE(base::contains(line, "node_modules")) << line;
    }
    RecordProperty(std::string(step) + "_untracked_questions", questions);
  }
}

// A CLAUDE.md the session generated that the user then wrote notes into is named by doctor and
// init (a line of set-up's hides it from git), and removal keeps it with that line.
TEST(TeamRepositoryE2E, GeneratedFileWithTheUsersNotesIsNamed) {
  Team t;
  t.repo.write("src/app.js", "export {};\n");
  t.commit();
  login(t);
  t.init(t.repo.path(), {"--skip-mcp", "--skills=false"});
  ASSERT_EQ(t.run({"mcp", "serve"}).exitCode, 0);
  ASSERT_TRUE(t.repo.exists("CLAUDE.md"));
  t.repo.write("CLAUDE.md", t.repo.read("CLAUDE.md") + "\nMy own notes.\n");
  const std::string named =
      "CLAUDE.md was generated by quorvel and now holds your own text, which git does not see";
  auto doctor = t.run({"doctor"});
  EXPECT_TRUE(base::contains(doctor.out, "   ⚠️  " + named)) << doctor.out;
  t.init(t.repo.path(), {"--skip-mcp", "--skills=false"});
  EXPECT_TRUE(base::contains(t.lastOut, "  Note: " + named)) << t.lastOut;
  auto r = t.run({"remove", "all"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.out, "  Kept CLAUDE.md: changed since quorvel wrote it\n")) << r.out;
  EXPECT_TRUE(base::contains(t.repo.read("CLAUDE.md"), "My own notes."))
      << t.repo.read("CLAUDE.md");
  EXPECT_TRUE(base::contains(r.out, "\": it hides CLAUDE.md, kept above\n")) << r.out;
}
