#include "cliapp/setup/project_resolution.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;

TEST(ProjectResolutionNames, SanitizeProjectID) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a   b", "a--b"}, {"My_Repo!", "my_repo"}, {"--x--", "x"}, {"Ünï", "n"},
      {"", ""},          {"a.b/c", "a-b-c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cliapp::sanitizeProjectID(c.in), c.out) << c.in;
}

TEST(ProjectResolutionNames, IsUUID) {
  for (const char* yes :
       {kP, " 11111111-1111-4111-8111-111111111111 ",
        "urn:uuid:11111111-1111-4111-8111-111111111111", "{11111111-1111-4111-8111-111111111111}",
        "11111111111141118111111111111111"})
    EXPECT_TRUE(cliapp::isUUID(yes)) << yes;
  for (const char* no : {"", "p1", "11111111-1111-4111-8111-11111111111", "not-a-uuid"})
    EXPECT_FALSE(cliapp::isUUID(no)) << no;
}

TEST(ProjectResolutionQuestions, YesNo) {
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {{"y\n", true},  {" YES \n", true}, {"Yes", true}, {"ye\n", false},
               {"n\n", false}, {"\n", false},     {"", false},   {"yess\n", false}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto r = cliapp::readYesNo(in);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.yes) << c.input;
  }
  // One line per question; the rest stays for the next one.
  std::istringstream in(" first \nsecond");
  EXPECT_EQ(*cliapp::readPromptLine(in), "first");
  EXPECT_EQ(*cliapp::readPromptLine(in), "second");
  EXPECT_EQ(*cliapp::readPromptLine(in), "");
}

cliapp::Repository repo(std::string id, std::string clone, std::string fullName = "") {
  cliapp::Repository r;
  r.id = std::move(id);
  r.clone_url = std::move(clone);
  r.full_name = std::move(fullName);
  return r;
}

TEST(ProjectResolutionCache, RemoteFormsSelectTheSameRepository) {
  cliapp::OrganizationData cache;
  cache.id = "org";
  cliapp::Project p;
  p.id = kP;
  p.slug = "web";
  p.name = "Web";
  p.namespaces = {{kN, "main"}};
  cliapp::Repository r = repo(kR, "https://github.com/Acme/Widgets.git");
  r.namespace_id = kN;
  r.namespace_name = "main";
  p.repositories = {r};
  cache.projects = {p};

  for (const char* remote :
       {"git@github.com:acme/widgets.git", "https://github.com/ACME/widgets",
        "https://user:token@github.com/acme/widgets.git", "http://github.com/acme/Widgets.git"}) {
    auto found = cliapp::findRepositoryFromGitRemote(remote, &cache, "");
    ASSERT_TRUE(found) << remote;
    EXPECT_EQ(found->id, kR);
    EXPECT_EQ(found->project_id, kP); // filled from the project
    EXPECT_EQ(found->project_slug, "web");
    EXPECT_EQ(cliapp::findProjectFromGitRemote(remote, &cache),
              (std::pair<std::string, std::string>{"web", "main"}))
        << remote;
  }
  EXPECT_EQ(
      cliapp::findRepositoryIDFromGitRemote("git@github.com:acme/widgets.git", &cache, "other"),
      "");
  EXPECT_FALSE(cliapp::findRepositoryFromGitRemote("git@github.com:acme/other.git", &cache, ""));
  EXPECT_FALSE(cliapp::findRepositoryFromGitRemote("git@github.com:acme/widgets.git", nullptr, ""));
  // By owner/repository name when no address is known.
  EXPECT_EQ(cliapp::findRepositoryIDByGitRemote("git@github.com:acme/widgets.git",
                                                {repo("a", ""), repo("b", "", "ACME/widgets")}),
            "b");

  EXPECT_EQ(cliapp::getProjectAndNamespace(&cache, "WEB", "Main"),
            (std::pair<std::string, std::string>{kP, kN}));
  EXPECT_EQ(cliapp::getProjectAndNamespace(&cache, "web", "docs"),
            (std::pair<std::string, std::string>{kP, ""}));
  EXPECT_EQ(cliapp::getProjectAndNamespace(&cache, " ", "main"),
            (std::pair<std::string, std::string>{"", ""}));
}

// A workspace for the procedure: a temporary home and a repository folder.
struct Workspace {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
  testsupport::TempDir dir;
  testsupport::FakeService svc;
  std::ostringstream out, err;

  base::Result<cliapp::InitResolution> resolve(cliapp::InitResolutionInput input,
                                               const std::string& answers) {
    input.apiURL = svc.url();
    input.apiKey = "key";
    if (input.workDir.empty())
      input.workDir = dir.path();
    std::istringstream in(answers);
    return cliapp::resolveInitProject(input, out, err, in);
  }
};

cliapp::OrganizationData cacheWithRemote(const std::string& clone) {
  cliapp::OrganizationData cache;
  cache.id = "org";
  cliapp::Repository r = repo(kR, clone);
  r.project_id = kP;
  r.project_slug = "web";
  r.namespace_id = kN;
  r.namespace_name = "main";
  cache.repositories = {r};
  return cache;
}

TEST(ProjectResolution, CacheHitAsksNothing) {
  Workspace w;
  w.dir.initGit("git@github.com:acme/widgets.git");
  cliapp::InitResolutionInput in;
  in.cache = cacheWithRemote("https://github.com/acme/widgets.git");
  auto r = w.resolve(in, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(w.out.str(), "✓ Detected project from git remote: web\n");
  EXPECT_EQ(r->projectValue, "web");
  EXPECT_EQ(r->namespaceValue, "main");
  EXPECT_EQ(r->projectUUID, kP);
  EXPECT_EQ(r->namespaceUUID, kN);
  EXPECT_EQ(r->repositoryUUID, kR);
  EXPECT_EQ(w.svc.requestCount(), 0u);
}

// A remote the cache does not know, with what an earlier init stored in the scope (always the
// case after a token login): the scope's values stand, nothing is asked or sent.
TEST(ProjectResolution, UnknownRemoteTakesTheScope) {
  constexpr const char* kScopeR = "44444444-4444-4444-8444-444444444444";
  Workspace w;
  w.dir.initGit("git@github.com:acme/unknown.git");
  workspacecfg::Scope scope;
  scope.Project = "legacy";
  scope.Namespace = "core";
  scope.ProjectUUID = kP;
  scope.NamespaceUUID = kN;
  scope.RepositoryUUID = kScopeR;
  ASSERT_TRUE(workspacecfg::SaveScope(w.home.path(), w.dir.str(), scope));
  cliapp::InitResolutionInput in;
  in.cache = cacheWithRemote("https://github.com/acme/widgets.git");
  auto r = w.resolve(in, "");
  ASSERT_TRUE(r) << r.error().message() << w.err.str();
  EXPECT_EQ(w.out.str(), "");
  EXPECT_EQ(r->projectValue, "legacy");
  EXPECT_EQ(r->namespaceValue, "core");
  EXPECT_EQ(r->projectUUID, kP);
  EXPECT_EQ(r->namespaceUUID, kN);
  EXPECT_EQ(r->repositoryUUID, kScopeR);
  EXPECT_EQ(w.svc.requestCount(), 0u);
}

TEST(ProjectResolution, UnknownRemoteWithoutAScopeAsksForTheSlugAndBlankAborts) {
  for (bool withNamespace : {false, true}) {
    Workspace w;
    w.dir.initGit("git@github.com:acme/unknown.git");
    cliapp::InitResolutionInput in;
    in.cache = cacheWithRemote("https://github.com/acme/widgets.git");
    if (withNamespace)
      in.namespaceFlag = "main";
    auto r = w.resolve(in, "\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "initialization aborted — resolve the errors above and retry");
    EXPECT_EQ(w.out.str(), "\nNo project could be detected for this repository. Enter a project "
                           "slug to create or associate (leave blank to abort): ");
    EXPECT_EQ(w.err.str(),
              "Error: no project specified; provide one via --project or ensure your git remote "
              "is linked to a repository in Quorvel\n"
              "Error: no namespace specified; provide one via --namespace or ensure your git "
              "remote is linked to a repository in Quorvel\n");
    EXPECT_EQ(w.svc.requestCount(), 0u); // a blank project is never looked up
  }
}

TEST(ProjectResolution, NoRemoteReusesTheScopesNamespaceOnlyForItsProject) {
  // The scope names project Widgets and its namespace Main; the namespace's identifier is taken
  // again only while the project is the scope's.
  constexpr const char* kOtherP = "44444444-4444-4444-8444-444444444444";
  constexpr const char* kOtherN = "55555555-5555-4555-8555-555555555555";
  struct Case {
    std::string name, projectFlag, answers;
    std::string projectUUID, namespaceUUID, out;
  };
  const Case cases[] = {
      {"same project", "widgets", "", kP, kN, ""}, // the name equal ignoring case
      {"other project", "gadgets", "y\n", kOtherP, kOtherN,
       "\nNamespace \"Main\" was not found in your local config. Would you like to create it or "
       "associate an existing one? [y/N]: ✓ Namespace \"Main\" created\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    workspacecfg::Scope scope;
    scope.Project = "Widgets";
    scope.Namespace = "Main";
    scope.ProjectUUID = kP;
    scope.NamespaceUUID = kN;
    scope.RepositoryUUID = kR;
    ASSERT_TRUE(workspacecfg::SaveScope(w.home.path(), w.dir.str(), scope));
    w.svc.on("POST", std::string("/v1/projects/") + kOtherP + "/namespaces",
             Answer::json(std::string(R"({"id":")") + kOtherN + "\"}", 201));
    cliapp::InitResolutionInput in;
    in.projectFlag = c.projectFlag;
    in.cache = cliapp::OrganizationData{"org", {{kOtherP, "gadgets", "Gadgets", {}, {}}}, {}};
    auto r = w.resolve(in, c.answers);
    ASSERT_TRUE(r) << r.error().message() << w.out.str();
    EXPECT_EQ(r->projectValue, c.projectFlag);
    EXPECT_EQ(r->namespaceValue, "Main");
    EXPECT_EQ(r->projectUUID, c.projectUUID);
    EXPECT_EQ(r->namespaceUUID, c.namespaceUUID);
    EXPECT_EQ(w.out.str(), c.out);
  }
}

TEST(ProjectResolution, NoRemoteCreatesAndRegistersFromTheFolderName) {
  Workspace w;
  auto work = w.dir.mkdir("My_Repo!");
  w.svc.on("GET", "/v1/projects", Answer::of(500, "{}")); // the fresh lookups fail silently
  w.svc.on("POST", "/v1/projects", Answer::json(std::string(R"({"id":")") + kP + "\"}", 201));
  w.svc.on("POST", std::string("/v1/projects/") + kP + "/namespaces",
           Answer::json(std::string(R"({"id":")") + kN + "\"}", 201));
  w.svc.on("POST", std::string("/v1/projects/") + kP + "/repositories",
           Answer::json(std::string(R"({"id":")") + kR + "\"}", 201));
  cliapp::InitResolutionInput in;
  in.workDir = work;
  auto r = w.resolve(in, "y\ndocs\nYES\ny\n");
  ASSERT_TRUE(r) << r.error().message() << w.out.str();
  EXPECT_EQ(r->projectValue, "my_repo");
  EXPECT_EQ(r->namespaceValue, "docs");
  EXPECT_EQ(r->projectUUID, kP);
  EXPECT_EQ(r->namespaceUUID, kN);
  EXPECT_EQ(r->repositoryUUID, kR);
  EXPECT_EQ(w.out.str(),
            "\nProject \"my_repo\" was not found in your local config. Would you like to create "
            "it or associate an existing one? [y/N]: ✓ Project \"my_repo\" created\n"
            "\nNo namespace was detected for project \"my_repo\". Enter a namespace name to "
            "create or associate (leave blank to abort): "
            "\nNamespace \"docs\" was not found in your local config. Would you like to create "
            "it or associate an existing one? [y/N]: ✓ Namespace \"docs\" created\n"
            "\nNo repository found in Quorvel for this project.\n"
            "Would you like to register this repository in Quorvel? [y/N]: "
            "✓ Repository \"My_Repo!\" registered in Quorvel\n");
  auto posts = w.svc.requestsTo("POST", "/v1/projects");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"name":"my_repo","slug":"my_repo"})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  auto reg = w.svc.requestsTo("POST", std::string("/v1/projects/") + kP + "/repositories");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].body,
            std::string(R"({"clone_url":"","full_name":"My_Repo!","name":"My_Repo!",)") +
                R"("namespace_id":")" + kN + "\"}");
}

TEST(ProjectResolution, AnswersThatAbort) {
  struct Case {
    const char* answers;
    const char* message;
  } cases[] = {
      {"n\n", "project \"widgets\" not found; aborting init"},
      {"", "project \"widgets\" not found; aborting init"},
  };
  for (const auto& c : cases) {
    Workspace w;
    cliapp::InitResolutionInput in;
    in.projectFlag = "widgets";
    auto r = w.resolve(in, c.answers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Declining the namespace.
  Workspace w;
  w.svc.on("POST", "/v1/projects", Answer::json(std::string(R"({"id":")") + kP + "\"}"));
  cliapp::InitResolutionInput in;
  in.projectFlag = "widgets";
  in.namespaceFlag = "docs";
  auto r = w.resolve(in, "y\nno\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "namespace \"docs\" not found; aborting init");
}

TEST(ProjectResolutionService, Conflicts) {
  testsupport::FakeService svc;
  // A 409 with an id needs no listing.
  svc.on("POST", "/v1/projects", Answer::json(R"({"id":"p-409"})", 409));
  auto p = cliapp::createProject(svc.url(), "k", "web", "web");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "p-409");
  EXPECT_TRUE(svc.requestsTo("GET", "/v1/projects").empty());

  // Without one the projects are listed.
  svc.on("POST", "/v1/projects", Answer::json(R"({"error":"exists"})", 409));
  svc.on(
      "GET", "/v1/projects",
      Answer::json(R"({"projects":[{"id":"a","slug":"x","name":"Web"},{"id":"b","slug":"web"}]})"));
  p = cliapp::createProject(svc.url(), "k", "WEB", "WEB");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "a"); // the name matches ignoring case first
  auto missing = cliapp::createProject(svc.url(), "k", "nope", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project \"nope\" already exists but could not be "
                                       "retrieved: project \"nope\" not found after listing");

  // A namespace 409 always lists, whatever the answer holds.
  svc.on("POST", "/v1/projects/pp/namespaces", Answer::json(R"({"id":"ignored"})", 409));
  svc.on("GET", "/v1/projects/pp/namespaces",
         Answer::json(R"({"namespaces":[{"id":"n1","name":"Docs"}]})"));
  auto n = cliapp::createNamespace(svc.url(), "k", "pp", "docs");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "n1");
  EXPECT_EQ(svc.requestsTo("GET", "/v1/projects/pp/namespaces").size(), 1u);
}

TEST(ProjectResolutionService, FailuresAndMissingIdentifiers) {
  testsupport::FakeService svc;
  svc.on("POST", "/v1/projects", Answer::json(R"({"id":""})", 201));
  svc.on("POST", "/v1/projects/p/namespaces", Answer::json(R"({"id":7})"));
  svc.on("POST", "/v1/projects/p/repositories", Answer::of(422, "{}"));
  svc.on("POST", "/v1/projects/q/repositories", Answer::json("{}"));
  svc.on("POST", "/v1/projects/q/namespaces", Answer::of(500));
  svc.on("GET", "/v1/projects/q/namespaces", Answer::of(403));

  EXPECT_EQ(cliapp::createProject(svc.url(), "k", "s", "s").error().message(),
            "invalid response: missing project id");
  EXPECT_EQ(cliapp::createNamespace(svc.url(), "k", "p", "n").error().message(),
            "invalid response: missing namespace id");
  EXPECT_EQ(cliapp::createNamespace(svc.url(), "k", "q", "n").error().message(),
            "failed to create namespace: status 500");
  EXPECT_EQ(cliapp::lookupNamespaceByName(svc.url(), "k", "q", "n").error().message(),
            "failed to list namespaces: status 403");
  EXPECT_EQ(cliapp::registerRepository(svc.url(), "k", "p", "n", "r", "").error().message(),
            "failed to register repository: status 422");
  EXPECT_EQ(cliapp::registerRepository(svc.url(), "k", "q", "n", "r", "").error().message(),
            "invalid response: missing repository id");
}

TEST(ProjectResolutionService, IdentifiersAreOnePathSegmentAndCredentialsStayHome) {
  testsupport::FakeService svc;
  svc.on("POST", "/v1/projects/a?b/repositories", Answer::json(R"({"id":"r"})"));
  auto r = cliapp::registerRepository(svc.url(), "k", "a?b", "n", "w",
                                      "https://bob:secret@github.com/acme/w.git");
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "k");
  EXPECT_EQ(reqs[0].body, R"({"clone_url":"https://github.com/acme/w.git","full_name":"w",)"
                          R"("name":"w","namespace_id":"n"})");
}

} // namespace
