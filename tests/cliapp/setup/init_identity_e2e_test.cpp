// What `init` takes for a repository, through the built program: a named or typed project is
// that project, never another one the cache knows the remote under, and a worktree of a
// repository set up before selects its files as the main checkout does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cliapp/setup/web_project.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/git.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

using testsupport::kN;                                              // web's main
using testsupport::kP;                                              // web
constexpr const char* kD = "44444444-4444-4444-8444-444444444444";  // demo
constexpr const char* kDN = "55555555-5555-4555-8555-555555555555"; // demo's core
constexpr const char* kDR = "66666666-6666-4666-8666-666666666666"; // demo's widgets
constexpr const char* kRemote = "git@github.com:acme/widgets.git";

// Two projects on the service: demo, which holds the repository of kRemote, and web.
struct TwoProjects {
  testsupport::TempHome home;
  testsupport::FakeService svc;

  TwoProjects() {
    home.writeQuorvel("api_key", "key\n");
    home.writeQuorvel("organization", R"({"id":"org","projects":[]})");
    initfixture::serveWebProject(svc, std::string(R"({"id":")") + kD +
                                          R"(","slug":"demo","name":"Demo"},)");
    svc.on("GET", std::string("/v1/projects/") + kD + "/namespaces",
           Answer::json(std::string(R"({"namespaces":[{"id":")") + kDN + R"(","name":"core"}]})"));
    svc.on("GET", std::string("/v1/projects/") + kD + "/repositories",
           Answer::json(std::string(R"({"repositories":[{"id":")") + kDR +
                        R"(","name":"widgets","clone_url":")" + kRemote + R"(","project_id":")" +
                        kD + R"(","namespace_id":")" + kDN + R"("}]})"));
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
    svc.on("GET", "/v1/rules/effective", Answer::json(R"({"merged_markdown":"Be kind."})"));
  }

  testsupport::CliResult run(const fs::path& cwd, std::vector<std::string> args,
                             std::string input) const {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(cwd).input(std::move(input));
    return cli.run(args);
  }
};

// --project web in a repository the cache knows under demo: web, its namespace and no
// repository of demo; a slug typed at the question is looked up the same way.
TEST(InitIdentityE2E, TheNamedProjectIsTheOneUsed) {
  struct Case {
    std::string name;
    std::string remote;
    std::vector<std::string> flags;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"--project and --namespace", kRemote, {"--project", "web", "--namespace", "main"}, "n\n"},
      {"--project, namespace asked", kRemote, {"--project", "web"}, "main\nn\n"},
      {"slug typed", "git@github.com:acme/unknown.git", {}, "web\nmain\nn\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoProjects t;
    testsupport::TempDir repo;
    repo.initGit(c.remote);
    std::vector<std::string> args{"init", "--skip-mcp", "--skills=false"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = t.run(repo.path(), args, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(base::contains(r.out, std::string("  Project:      Web App (UUID: ") + kP + ")\n"))
        << r.out;
    EXPECT_TRUE(base::contains(r.out, std::string("  Namespace:    main (UUID: ") + kN + ")\n"))
        << r.out;
    EXPECT_FALSE(base::contains(r.out, "Detected project from git remote")) << r.out;
    EXPECT_FALSE(base::contains(r.out, "was not found in your local config")) << r.out;
    EXPECT_TRUE(base::contains(r.out, "No repository found in Quorvel for this project.")) << r.out;
    EXPECT_TRUE(t.svc.requestsTo("POST", "/v1/projects").empty());

    auto scope = workspacecfg::LoadScope(t.home.path(), fs::canonical(repo.path()).string());
    ASSERT_TRUE(scope) << scope.error().message();
    EXPECT_EQ(scope->Project, "web");
    EXPECT_EQ(scope->ProjectUUID, kP);
    EXPECT_EQ(scope->NamespaceUUID, kN);
    EXPECT_EQ(scope->RepositoryUUID, "");
    const auto uploads = t.svc.requestsTo("POST", "/v1/knowledge/sync");
    ASSERT_EQ(uploads.size(), 1u);
    const auto body = nlohmann::json::parse(uploads[0].body);
    EXPECT_EQ(body["project_id"], kP);
    EXPECT_EQ(body["namespace_id"], kN);
    EXPECT_EQ(body["repository_id"], "");
  }
}

std::vector<std::string> uploadedPaths(const testsupport::FakeService& svc) {
  std::vector<std::string> paths;
  for (const auto& req : svc.requestsTo("POST", "/v1/knowledge/sync")) {
    const auto body = nlohmann::json::parse(req.body);
    for (const auto& file : body["files"])
      paths.push_back(file["source_path"]);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The user's own watch.yaml in the main checkout holds for a worktree: its sync before any
// init, and the watch.yaml its init writes.
TEST(InitIdentityE2E, AWorktreeSelectsFilesAsTheMainCheckout) {
  TwoProjects t;
  testsupport::TempDir repo;
  testsupport::TempDir elsewhere;
  testsupport::git(repo.path(), {"init", "-q", "-b", "main"});
  testsupport::git(repo.path(), {"remote", "add", "origin", "git@github.com:acme/gadgets.git"});
  repo.write("main.go", "package main\n");
  repo.write("internal/keys.go", "package internal\n");
  repo.write("docs/notes.go", "package docs\n");
  testsupport::git(repo.path(), {"add", "-A"});
  testsupport::git(repo.path(),
                   {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "files"});
  auto r = t.run(repo.path(),
                 {"init", "--project", "web", "--namespace", "main", "--skip-mcp", "--skills=false",
                  "--skip-sync"},
                 "n\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const fs::path mainWatch =
      workspacecfg::WatchPath(t.home.path(), fs::canonical(repo.path()).string());
  const std::string edited = std::string("project_uuid: ") + kP + "\nnamespace_uuid: " + kN +
                             "\n# mine\npatterns:\n  - \"**/*.go\"\nexclude:\n  - \"internal/**\"\n"
                             "  - \"docs/**\"\ndebounce: 7s\nbatch_size: 20\n";
  std::ofstream(mainWatch) << edited;
  const fs::path tree = elsewhere / "feature";
  testsupport::git(repo.path(), {"worktree", "add", "-q", "-b", "feature", tree.string()});

  // sync before any init of the worktree.
  t.svc.clearRequests();
  r = t.run(tree, {"sync"}, "n\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(uploadedPaths(t.svc), std::vector<std::string>{"main.go"}) << r.out;

  // init writes the main checkout's settings; sync then keeps to them.
  r = t.run(tree, {"init", "--skip-mcp", "--skills=false", "--skip-sync"}, "n\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(base::contains(r.out, "✓ Created workspace watch.yaml with the watch settings of " +
                                        fs::canonical(repo.path()).string() + "\n"))
      << r.out;
  std::ifstream in(workspacecfg::WatchPath(t.home.path(), fs::canonical(tree).string()));
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, edited);
  t.svc.clearRequests();
  r = t.run(tree, {"sync", "--force"}, "n\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(uploadedPaths(t.svc), std::vector<std::string>{"main.go"}) << r.out;
}

} // namespace
