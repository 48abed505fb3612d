// Set-up and sync through the built program on repositories as people have them: after a token
// login, in a Python project, with folders named agents/ and skills/ of their own, in a git
// worktree, with a damaged workspace scope, and with rule files of an earlier version.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_commands/git_fixture.h"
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
constexpr const char* kSyncPath = "/v1/knowledge/sync";

// A service that knows project "web" with namespace "main", registers repositories as kR and
// accepts uploads.
struct Service {
  testsupport::FakeService svc;
  const std::string registerPath = std::string("/v1/projects/") + kP + "/repositories";

  Service() {
    svc.on("GET", "/v1/projects",
           Answer::json(std::string(R"({"projects":[{"id":")") + kP +
                        R"(","slug":"web","name":"Web App"}]})"));
    svc.on("GET", std::string("/v1/projects/") + kP + "/namespaces",
           Answer::json(std::string(R"({"namespaces":[{"id":")") + kN + R"(","name":"main"}]})"));
    svc.on("GET", registerPath, Answer::json(R"({"repositories":[]})"));
    svc.on("POST", registerPath, Answer::json(std::string(R"({"id":")") + kR + "\"}"));
    svc.on("GET", std::string("/v1/repositories/") + kR + "/watch-settings",
           Answer::json(R"({"watch_settings":null})"));
    svc.on("POST", kSyncPath, Answer::json(R"({"results":[]})"));
    svc.on("GET", "/v1/rules/effective", Answer::json(R"({"merged_markdown":""})"));
    svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
    svc.on("GET", std::string("/v1/projects/") + kP + "/skills", Answer::json(R"({"skills":[]})"));
  }

  // The source paths of every upload, and whether one went without a repository.
  std::vector<std::string> uploadedPaths(bool* emptyRepository = nullptr) const {
    std::vector<std::string> paths;
    for (const auto& r : svc.requestsTo("POST", kSyncPath)) {
      auto body = nlohmann::json::parse(r.body);
      if (emptyRepository && body["repository_id"] == "")
        *emptyRepository = true;
      for (const auto& f : body["files"])
        paths.push_back(f["source_path"]);
    }
    return paths;
  }
};

// The service's record of the repository whose remote is kRemote.
std::string knownRepository() {
  return std::string(R"({"id":")") + kR + R"(","project_id":")" + kP +
         R"(","project_slug":"web","name":"widgets","full_name":"acme/widgets",)"
         R"("clone_url":"https://github.com/acme/widgets.git","html_url":"",)"
         R"("default_branch":"main","namespace_id":")" +
         kN + R"(","namespace_name":"main"})";
}

// A cache as a browser login leaves it: the repository of kRemote is known.
std::string knownRemoteCache() {
  return std::string(R"({"id":"org","projects":[{"id":")") + kP +
         R"(","slug":"web","name":"Web App","namespaces":[{"id":")" + kN +
         R"(","name":"main"}],"repositories":[)" + knownRepository() + "]}]}";
}

// A home, a repository and the service; `loggedIn` is the state a browser login and an earlier
// look at the organization leave: a key and a cache that knows kRemote.
struct Setting {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  Service s;

  // The service knows the repository too, so the cache stays the same when init refreshes it.
  void loggedIn() {
    home.writeQuorvel("api_key", "K");
    home.writeQuorvel("organization", knownRemoteCache());
    s.svc.on("GET", s.registerPath,
             Answer::json(R"({"repositories":[)" + knownRepository() + "]}"));
  }
  testsupport::CliResult run(const fs::path& cwd, const std::vector<std::string>& args,
                             std::string input = "") const {
    testsupport::CliRunner cli(home);
    cli.service(s.svc).cwd(cwd).input(std::move(input));
    return cli.run(args);
  }
  testsupport::CliResult run(const std::vector<std::string>& args, std::string input = "") const {
    return run(repo.path(), args, std::move(input));
  }
};

const std::vector<std::string> kQuietInit = {"init", "--skip-mcp", "--skills=false"};

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// After `auth login --token` the cache cannot be refreshed and does not know the remote: the
// repository registered once is kept, so sync neither asks again nor re-sends, and a second
// plain init finds the project and namespace in the workspace scope.
TEST(RealRepositoryE2E, TokenLoginThenInitAndSyncUseTheKnownRepository) {
  Setting t;
  t.repo.initGit(kRemote);
  t.repo.write("src/app.go", "package app\n");
  t.repo.write("README.md", "# widgets\n");

  auto r = t.run({"auth", "login", "--token", "K", "--api-url", t.s.svc.url()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = t.run(with(kQuietInit, {"--project", "web", "--namespace", "main"}), "y\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(t.s.svc.requestsTo("POST", t.s.registerPath).size(), 1u);

  for (int i = 0; i < 2; ++i) {
    r = t.run({"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(base::contains(r.out, "register this repository")) << r.out;
  }
  EXPECT_TRUE(base::contains(r.out, "✓ Sync complete — everything is up to date\n")) << r.out;
  bool emptyRepository = false;
  EXPECT_EQ(t.s.uploadedPaths(&emptyRepository),
            (std::vector<std::string>{"QUORVEL.md", ".gitignore", "README.md", "src/app.go"}));
  EXPECT_FALSE(emptyRepository);

  // A second plain init, with standard input closed, asks nothing and registers nothing.
  r = t.run(kQuietInit);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.out, "✓ Project slug: web\n  Namespace slug: main\n")) << r.out;
  EXPECT_FALSE(base::contains(r.out, "No repository found")) << r.out;
  EXPECT_EQ(t.s.svc.requestsTo("POST", t.s.registerPath).size(), 1u);
  auto scope = workspacecfg::LoadScope(t.home.path(), t.repo.str());
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->RepositoryUUID, kR);
}

// A project known only by pyproject.toml gets the Python patterns; neither its virtualenv nor
// its caches are uploaded.
TEST(RealRepositoryE2E, PyprojectOnlyProjectIsPython) {
  Setting t;
  t.loggedIn();
  t.repo.initGit(kRemote);
  t.repo.write("pyproject.toml", "[project]\nname = \"widgets\"\nrequires-python = \">=3.11\"\n");
  t.repo.write("widgets/__init__.py", "");
  t.repo.write("widgets/cli.py", "def main():\n    pass\n");
  t.repo.write(".venv/lib/python3.11/site-packages/six.py", "# vendored\n");
  t.repo.write("widgets/__pycache__/cli.cpython-311.pyc.py", "x\n");

  auto r = t.run(kQuietInit);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.out, "  Language: python\n")) << r.out;
  r = t.run({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(t.s.uploadedPaths(),
            (std::vector<std::string>{"QUORVEL.md", "pyproject.toml", "widgets/__init__.py",
                                      "widgets/cli.py"}));
}

// The project's own agents/ folders stay tracked by git and are uploaded; the generated
// skill files of skillmd are ignored one by one.
TEST(RealRepositoryE2E, OwnAgentsAndSkillsFoldersStayTracked) {
  Setting t;
  t.loggedIn();
  chattest::git(t.repo.path(), {"init", "-q", "-b", "main"});
  chattest::git(t.repo.path(), {"remote", "add", "origin", kRemote});
  t.repo.write("agents/planner.py", "def plan(goal):\n    return [goal]\n");
  t.repo.write("src/x/agents/search.py", "def search(q):\n    return q\n");
  t.repo.write("skills/mine/notes.md", "# my skill notes\n");

  auto r = t.run({"init", "--skip-mcp", "--skip-sync", "--skills-targets", "skillmd"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(base::contains(r.out, "Note: .gitignore line")) << r.out;
  const std::string gitignore = t.repo.read(".gitignore");
  // Qodo's command file gets its line only where a step wrote it.
  EXPECT_EQ(base::contains(gitignore, "\n/agents/explain.toml\n"),
            t.repo.exists("agents/explain.toml"))
      << gitignore;
  EXPECT_TRUE(base::contains(gitignore, "\n/skills/quorvel-explain/SKILL.md\n")) << gitignore;

  const std::string untracked =
      chattest::git(t.repo.path(), {"ls-files", "--others", "--exclude-standard"});
  for (const char* own : {"agents/planner.py", "src/x/agents/search.py", "skills/mine/notes.md"})
    EXPECT_TRUE(base::contains(untracked, std::string(own) + "\n")) << own << "\n" << untracked;
  EXPECT_FALSE(base::contains(untracked, "skills/quorvel-explain/SKILL.md")) << untracked;

  r = t.run({"sync", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto paths = t.s.uploadedPaths();
  for (const char* own : {"agents/planner.py", "src/x/agents/search.py", "skills/mine/notes.md"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), own), paths.end()) << own;
}

// A bare "agents/" line from an earlier init stays, and init says what it hides.
TEST(RealRepositoryE2E, AnOldBareAgentsLineIsReported) {
  Setting t;
  t.loggedIn();
  t.repo.initGit(kRemote);
  t.repo.write(".gitignore", "dist/\nagents/\n");
  t.repo.write("agents/planner.py", "def plan(goal):\n    return [goal]\n");
  t.repo.write("src/x/agents/search.py", "def search(q):\n    return q\n");

  auto r = t.run(kQuietInit);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // No set-up record names the line: who wrote it is not known.
  EXPECT_TRUE(base::contains(
      r.out, "  Note: .gitignore line \"agents/\" hides 2 file(s) that quorvel did not "
             "generate; if an earlier quorvel init wrote it, remove the line to track "
             "them\n"))
      << r.out;
  EXPECT_TRUE(
      t.repo.read(".gitignore").starts_with("dist/\nagents/\n/.agents/checks/quorvel.md\n"));
}

// In a worktree, .git is a file naming the git folder; the remote is the main checkout's.
TEST(RealRepositoryE2E, WorktreeSeesTheRemoteOfItsRepository) {
  Setting t;
  testsupport::TempDir elsewhere;
  t.loggedIn();
  chattest::git(t.repo.path(), {"init", "-q", "-b", "main"});
  chattest::git(t.repo.path(), {"remote", "add", "origin", kRemote});
  t.repo.write("README.md", "# widgets\n");
  chattest::git(t.repo.path(), {"add", "-A"});
  chattest::git(t.repo.path(), {"commit", "-q", "-m", "initial"});
  const fs::path tree = elsewhere / "feature";
  chattest::git(t.repo.path(), {"worktree", "add", "-q", "-b", "feature", tree.string()});
  ASSERT_TRUE(fs::is_regular_file(tree / ".git"));

  auto r = t.run(tree, kQuietInit);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.out, "✓ Detected project from git remote: web\n")) << r.out;
  EXPECT_FALSE(base::contains(r.out, "No project could be detected")) << r.out;
  EXPECT_TRUE(t.s.svc.requestsTo("POST", t.s.registerPath).empty());

  r = t.run(tree, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  bool emptyRepository = false;
  t.s.uploadedPaths(&emptyRepository);
  EXPECT_FALSE(emptyRepository);
}

// A damaged scope.yaml is named by every command that reads it; init --overwrite keeps a copy
// and writes a new scope.
TEST(RealRepositoryE2E, DamagedScopeIsNamedAndReplacedByInitOverwrite) {
  Setting t;
  t.loggedIn();
  t.repo.initGit(kRemote);
  const fs::path scopePath = workspacecfg::ScopePath(t.home.path(), t.repo.str());
  const std::string damaged = "project: [web\nnamespace: main\n";
  t.home.write(scopePath.lexically_relative(t.home.path()), damaged);
  const std::string named = "~/.quorvel/workspaces/" + workspacecfg::WorkspaceID(t.repo.str()) +
                            "/scope.yaml is damaged (";
  const std::string wayOut = "; run 'quorvel init --overwrite' to replace it";

  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"}, kQuietInit}) {
    auto r = t.run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_TRUE(base::contains(r.err, named)) << r.err;
    EXPECT_TRUE(base::contains(r.err, wayOut + "\n")) << r.err;
    // The error line blames the scope (the usage after it names config.yaml in a flag's help).
    const std::string errorLine = r.err.substr(0, r.err.find('\n'));
    EXPECT_FALSE(base::contains(errorLine, "config.yaml")) << r.err;
  }
  auto doctor = t.run({"doctor"});
  EXPECT_TRUE(base::contains(doctor.out, "   ❌ Could not load workspace scope: " + named))
      << doctor.out;
  EXPECT_TRUE(t.s.svc.requestsTo("POST", kSyncPath).empty());
  EXPECT_EQ(t.home.read(scopePath.lexically_relative(t.home.path())), damaged);

  auto r = t.run(with(kQuietInit, {"--overwrite"}));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  fs::path copy = scopePath;
  copy += ".damaged";
  EXPECT_EQ(t.home.read(copy.lexically_relative(t.home.path())), damaged);
  auto scope = workspacecfg::LoadScope(t.home.path(), t.repo.str());
  ASSERT_TRUE(scope) << scope.error().message();
  EXPECT_EQ(scope->ProjectUUID, kP);
  EXPECT_EQ(scope->RepositoryUUID, kR);
  r = t.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A rule file of an earlier version, with the line naming a command that does not exist, is
// taken out by rules remove like a current one.
TEST(RealRepositoryE2E, RulesRemoveDeletesRuleFilesOfAnEarlierVersion) {
  Setting t;
  t.repo.write(".cursor/rules/quorvel.mdc",
               "---\ndescription: Quorvel managed namespace rules\nalwaysApply: true\n---\n\n"
               "# Quorvel Cursor Rule\n\nThis rule is maintained by Quorvel. Edit via `quorvel "
               "rules materialize`.\n\n<!-- quorvel:rules:v1 start -->\n- Use tabs.\n"
               "<!-- quorvel:rules:v1 end -->\n");
  auto r = t.run({"rules", "remove"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Removing materialized effective rules...\nDone: 1 file(s) changed.\n");
  EXPECT_FALSE(t.repo.exists(".cursor"));
}

} // namespace
