// The namespace root and the resolution of project, namespace and repository identifiers.
#include "mcpserver/namespace_scope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "workspace_fixture.h"

namespace mcpserver {
namespace {

using mcpservertest::Workspace;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

workspacecfg::Scope scopeOf(std::string project, std::string ns, std::string repo) {
  workspacecfg::Scope s;
  s.ProjectUUID = std::move(project);
  s.NamespaceUUID = std::move(ns);
  s.RepositoryUUID = std::move(repo);
  return s;
}

TEST(NamespaceScope, ArgumentsThenScopeThenUserConfig) {
  Workspace ws;
  ws.saveScope(scopeOf("p-scope", "n-scope", "r-scope"));

  struct resolveCase {
    const char* name;
    const char* args;
    resolvedScope want;
  };
  const std::vector<resolveCase> cases = {
      {"nothing given", "{}", {"p-scope", "n-scope", "r-scope"}},
      {"empty project_uuid beats project_id",
       R"({"project_uuid":"","project_id":"p-arg"})",
       {"p-scope", "n-scope", "r-scope"}},
      {"project_id when project_uuid is no text",
       R"({"project_uuid":5,"project_id":" p-arg "})",
       {"p-arg", "n-scope", "r-scope"}},
      {"only namespace_uuid", R"({"namespace_uuid":"n-arg"})", {"p-scope", "n-arg", "r-scope"}},
      {"namespace under its other name",
       R"({"namespace":"n-other"})",
       {"p-scope", "n-other", "r-scope"}},
      {"both given: nothing from the scope",
       R"({"project_uuid":"p","namespace_uuid":"n"})",
       {"p", "n", ""}},
      {"both given with repository_id",
       R"({"project_uuid":"p","namespace_uuid":"n",
        "repository_id":" r "})",
       {"p", "n", "r"}},
  };
  for (const auto& c : cases) {
    auto got = resolveProjectAndNamespace(ordered_json::parse(c.args));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->projectID, c.want.projectID) << c.name;
    EXPECT_EQ(got->namespaceID, c.want.namespaceID) << c.name;
    EXPECT_EQ(got->repositoryID, c.want.repositoryID) << c.name;
  }
}

TEST(NamespaceScope, BothIdentifiersGivenReadNoFile) {
  Workspace ws; // no scope.yaml at all
  ws.set("HOME", "/nonexistent-home");
  auto got = resolveProjectAndNamespace(
      ordered_json::parse(R"({"project_uuid":"p","namespace_uuid":"n"})"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->repositoryID, "");
}

TEST(NamespaceScope, ScopeErrors) {
  Workspace ws;
  auto missing = resolveProjectAndNamespace(ordered_json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "unable to resolve project from workspace scope: workspace scope not found for root \"" +
          ws.root + "\"");

  ws.saveScope(scopeOf("p", "", ""));
  auto partial = resolveProjectAndNamespace(ordered_json::object());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "unable to resolve project from workspace scope: "
                                       "project_uuid or namespace_uuid not found in workspace "
                                       "scope");

  // Each field falls back to the user configuration on its own.
  ws.home.writeQuorvel("config.yaml", "project_uuid: p-user\nnamespace_uuid: n-user\n");
  auto filled = loadQuorvelConfig(ws.root);
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(filled->ProjectUUID, "p");
  EXPECT_EQ(filled->NamespaceUUID, "n-user");
}

TEST(NamespaceScope, NamespaceRootCandidates) {
  Workspace ws;
  ws.repo.mkdir("src/deep");
  ws.set("QUORVEL_NAMESPACE_ROOT", (ws.repo / "src/deep").string());
  EXPECT_EQ(resolveNamespaceDir().value_or("?"), ws.root) << "a subfolder gives its repository";

  testsupport::TempDir other;
  other.initGit();
  ws.set("QUORVEL_NAMESPACE_ROOT", "/");
  {
    testsupport::ScopedCwd cwd(other.path());
    ws.set("PWD", other.str());
    EXPECT_EQ(resolveNamespaceDir().value_or("?"), fs::canonical(other.path()).string())
        << "a filesystem root without .git is passed over";
  }

  // A PWD inherited from elsewhere (an editor started from the desktop passes the home folder)
  // names no folder the server was started in: the working directory decides.
  ws.set("QUORVEL_NAMESPACE_ROOT", std::nullopt);
  testsupport::ScopedCwd cwd(ws.repo / "src/deep");
  for (const std::string& pwd : {other.str(), ws.home.str(), std::string("/no/such/dir")}) {
    ws.set("PWD", pwd);
    EXPECT_EQ(resolveNamespaceDir().value_or("?"), ws.root) << pwd;
  }

  EXPECT_TRUE(isFilesystemRoot("/"));
  EXPECT_TRUE(isFilesystemRoot(" //. "));
  EXPECT_FALSE(isFilesystemRoot("/tmp"));
  EXPECT_FALSE(isFilesystemRoot(" "));
  EXPECT_FALSE(isUsableNamespaceRoot(" "));
  EXPECT_TRUE(isUsableNamespaceRoot("/tmp"));
}

TEST(NamespaceScope, SymlinkedCheckoutResolvesToThePhysicalRoot) {
  Workspace ws;
  ws.saveScope(scopeOf("p-scope", "n-scope", ""));
  testsupport::TempDir links;
  fs::create_directory_symlink(ws.root, links / "checkout");
  ws.set("QUORVEL_NAMESPACE_ROOT", std::nullopt);
  testsupport::ScopedCwd cwd(links / "checkout");
  ws.set("PWD", (links / "checkout").string());
  EXPECT_EQ(resolveNamespaceDir().value_or("?"), ws.root);
  auto got = resolveProjectAndNamespace(ordered_json::object());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->projectID, "p-scope") << "same workspace identifier as the physical path";
}

TEST(NamespaceScope, RepositoryIdentifierChain) {
  Workspace ws;
  ws.saveScope(scopeOf("p", "n", "r-scope"));
  EXPECT_EQ(resolveRepositoryUUIDArg(nullptr), "r-scope");

  const auto effective = workspacecfg::EffectiveRulesJSONPath(ws.home.path(), ws.root);
  fs::create_directories(effective.parent_path());
  std::ofstream(effective) << R"({"organization_id":"o","repository_uuid":" r-rules "})";
  EXPECT_EQ(loadRepositoryUUIDFromEffectiveRulesSeed(ws.root), "r-rules");
  EXPECT_EQ(resolveRepositoryUUIDArg(nullptr), "r-rules");

  ws.set("QUORVEL_REPOSITORY_UUID", " r-env ");
  EXPECT_EQ(resolveRepositoryUUIDArg(nullptr), "r-env");
  const auto args = ordered_json::parse(R"({"repository_uuid":" r-arg "})");
  EXPECT_EQ(resolveRepositoryUUIDArg(&args), "r-arg");

  std::ofstream(effective) << "not json";
  EXPECT_EQ(loadRepositoryUUIDFromEffectiveRulesSeed(ws.root), "");
  std::ofstream(effective) << R"({"repository_uuid":7})";
  EXPECT_EQ(loadRepositoryUUIDFromEffectiveRulesSeed(ws.root), "") << "a wrong type reads nothing";
}

} // namespace
} // namespace mcpserver
