/*
 * Tests the organization cache in four parts. First, helpers that merge and de-duplicate
 * repositories into projects and fill in repository URLs. Second, the exact JSON file layout with
 * its save-and-load round trip. Third, a lenient parser. Fourth, fetchOrganizationData and
 * fetchRepositories against a fake service. The helpers repo, ids and nsPairs build repositories
 * and reduce results to short string lists, so that a whole ordering is compared in one assertion.
 * Fetch tests route each path to a canned Answer, then inspect the recorded requests for headers,
 * query strings and counts.
 */
#include "cliapp/account/org_cache.h"

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using cliapp::Namespace;
using cliapp::OrganizationData;
using cliapp::Project;
using cliapp::Repository;
using testsupport::Answer;

// The name is "name-" plus the id, so it can be predicted in the layout test. Fields that are not
// passed stay at their defaults.
Repository repo(std::string id, std::string projectID, std::string nsID = "",
                std::string nsName = "") {
  Repository r;
  r.id = std::move(id);
  r.project_id = std::move(projectID);
  r.namespace_id = std::move(nsID);
  r.namespace_name = std::move(nsName);
  r.name = "name-" + r.id;
  return r;
}

std::vector<std::string> ids(const std::vector<Repository>& repos) {
  std::vector<std::string> out;
  for (const auto& r : repos)
    out.push_back(r.id);
  return out;
}

// Renders each namespace as "id:name", so an id-less namespace reads ":docs" and a nameless one
// reads "n2:".
std::vector<std::string> nsPairs(const std::vector<Namespace>& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns)
    out.push_back(n.id + ":" + n.name);
  return out;
}

TEST(OrgCacheMerge, NamespacesFromRepositories) {
  std::vector<Repository> repos = {
      repo("r1", "p1", " n1 ", "main"), repo("r2", "p1", "n1", "main"),
      repo("r3", "other", "n9", "x"),   repo("r4", "", "", ""),
      repo("r5", "", "n2", ""),         repo("r6", " p1 ", "", "docs"),
  };
  // For p1, r1 and r2 share n1 once it is trimmed and give one entry. r3 belongs to another
  // project. r4 has neither id nor name and gives nothing. r5 has no project and r6 has a padded
  // p1, and both count. Entries keep their order of first appearance.
  EXPECT_EQ(nsPairs(cliapp::namespacesFromRepositories("p1", repos)),
            (std::vector<std::string>{"n1:main", "n2:", ":docs"}));
  // Without a project every repository counts.
  EXPECT_EQ(nsPairs(cliapp::namespacesFromRepositories("", repos)),
            (std::vector<std::string>{"n1:main", "n9:x", "n2:", ":docs"}));
}

// A repository with an id is keyed by its trimmed id, so " r1" repeats "r1". Without an id, the
// key ignores project_id (byName and byNameAgain differ only there) and trims namespace_id (noID
// and sameKey differ only by that padding).
TEST(OrgCacheMerge, CollectDropsRepeatsByKey) {
  Repository noID = repo("", "p1", "n1");
  noID.name = "alpha";
  Repository sameKey = noID;
  sameKey.namespace_id = " n1 ";
  Repository byName = repo("", "p2");
  byName.full_name = "acme/w";
  Repository byNameAgain = byName;
  byNameAgain.project_id = "p3";
  std::vector<Project> projects(2);
  projects[0].repositories = {repo("r1", "p1"), noID, byName};
  projects[1].repositories = {repo(" r1", "p2"), sameKey, byNameAgain, repo("r2", "p2")};
  auto all = cliapp::collectRepositoriesFromProjects(projects);
  // Six repositories in, four out: r1, alpha, acme/w and r2, in order of first appearance.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].project_id, "p1"); // the first with a key stays
  EXPECT_EQ(all[1].name, "alpha");
  EXPECT_EQ(all[2].full_name, "acme/w");
  EXPECT_EQ(all[3].id, "r2");
}

TEST(OrgCacheMerge, FilterByProject) {
  // Project ids on both sides are trimmed before comparing, so " p1" and "p1 " both match " p1 ".
  std::vector<Repository> repos = {repo("a", " p1"), repo("b", "p2"), repo("c", "p1 ")};
  EXPECT_EQ(ids(cliapp::filterRepositoriesByProjectID(repos, " p1 ")),
            (std::vector<std::string>{"a", "c"}));
}

TEST(OrgCacheMerge, MergeIntoProjects) {
  std::vector<Project> projects(1);
  projects[0].id = "p1";
  projects[0].namespaces = {{"n1", "main"}, {"", "docs"}};
  projects[0].repositories = {repo("r1", "p1", "n1", "main")};

  Repository r1again = repo("r1", "p1", "n1", "other-name");
  r1again.project_slug = " slug-1 ";
  r1again.project_name = "Project One";
  Repository docs = repo("r2", "p1", "", "docs"); // matches the id-less namespace by name
  Repository newNs = repo("r3", "p1", " n3 ", " extra ");
  Repository noProject = repo("r4", "  ");
  Repository elsewhere = repo("r5", " p9 ", "n9", "ns9");
  elsewhere.project_slug = " nine ";
  elsewhere.project_name = "Nine";
  Repository elsewhere2 = repo("r6", "p9", "n10", "");

  // r1 is already in p1 and stays once, but its trimmed slug and name fill the project's empty
  // ones. r2 has no namespace id and matches ":docs" by name. r3 adds the trimmed "n3:extra". r4
  // has a blank project and is dropped. r5 and r6 share p9 after trimming, so one project p9 is
  // appended, taking r5's trimmed slug and name.
  auto merged = cliapp::mergeProjectsWithRepositories(
      projects, {r1again, docs, newNs, noProject, elsewhere, elsewhere2});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].slug, "slug-1");
  EXPECT_EQ(merged[0].name, "Project One");
  EXPECT_EQ(ids(merged[0].repositories), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(nsPairs(merged[0].namespaces),
            (std::vector<std::string>{"n1:main", ":docs", "n3:extra"}));

  EXPECT_EQ(merged[1].id, "p9");
  EXPECT_EQ(merged[1].slug, "nine");
  EXPECT_EQ(merged[1].name, "Nine");
  EXPECT_EQ(ids(merged[1].repositories), (std::vector<std::string>{"r5", "r6"}));
  EXPECT_EQ(nsPairs(merged[1].namespaces), (std::vector<std::string>{"n9:ns9", "n10:"}));
}

// URLs are looked up by numeric id first, then by full name. byIdOnly gets a's URLs despite naming
// acme/b. cloneSet keeps its own clone_url and only gains html_url. complete keeps both of its
// values. unknownID has an id that is not in the map, and its name is then not tried. caseDiffers
// shows that the name lookup is case-sensitive.
TEST(OrgCacheMerge, HydrateURLs) {
  cliapp::githubRepository a{7, "acme/a", "https://clone/a.git", "https://html/a"};
  cliapp::githubRepository b{8, "acme/b", "https://clone/b.git", "https://html/b"};
  std::map<int64_t, cliapp::githubRepository> byID{{7, a}, {8, b}};
  std::map<std::string, cliapp::githubRepository> byName{{"acme/a", a}, {"acme/b", b}};

  Repository byIdOnly = repo("1", "p");
  byIdOnly.github_repo_id = 7;
  byIdOnly.full_name = "acme/b"; // the id wins over the name
  Repository cloneSet = repo("2", "p");
  cloneSet.full_name = "acme/b";
  cloneSet.clone_url = "git@mine:acme/b.git";
  Repository complete = repo("3", "p");
  complete.github_repo_id = 8;
  complete.clone_url = "x";
  complete.html_url = "y";
  Repository unknownID = repo("4", "p");
  unknownID.github_repo_id = 99;
  unknownID.full_name = "acme/a";
  Repository caseDiffers = repo("5", "p");
  caseDiffers.full_name = "Acme/A";

  std::vector<Repository> repos = {byIdOnly, cloneSet, complete, unknownID, caseDiffers};
  cliapp::hydrateRepositoryURLs(repos, byID, byName);
  EXPECT_EQ(repos[0].clone_url, "https://clone/a.git");
  EXPECT_EQ(repos[0].html_url, "https://html/a");
  EXPECT_EQ(repos[1].clone_url, "git@mine:acme/b.git");
  EXPECT_EQ(repos[1].html_url, "https://html/b");
  EXPECT_EQ(repos[2].clone_url, "x");
  EXPECT_EQ(repos[3].html_url, "");
  EXPECT_EQ(repos[4].html_url, "");
}

TEST(OrgCacheFile, LayoutIsExact) {
  OrganizationData data;
  data.id = "org-1";
  Project p;
  p.id = "p1";
  p.slug = "web";
  p.name = "Web <app>";
  Repository full = repo("r1", "p1", "n1", "main");
  full.project_slug = "web";
  full.project_name = "Web";
  full.github_repo_id = 9007199254740993; // beyond a double's exact range
  full.full_name = "acme/web";
  full.clone_url = "https://github.com/acme/web.git";
  full.html_url = "https://github.com/acme/web";
  full.default_branch = "main";
  p.repositories = {full};
  Project empty;
  empty.id = "p2";
  data.projects = {p, empty};

  const std::string want = R"({
  "id": "org-1",
  "projects": [
    {
      "id": "p1",
      "slug": "web",
      "name": "Web \u003capp\u003e",
      "namespaces": [],
      "repositories": [
        {
          "id": "r1",
          "project_id": "p1",
          "project_slug": "web",
          "project_name": "Web",
          "github_repo_id": 9007199254740993,
          "name": "name-r1",
          "full_name": "acme/web",
          "clone_url": "https://github.com/acme/web.git",
          "html_url": "https://github.com/acme/web",
          "default_branch": "main",
          "namespace_id": "n1",
          "namespace_name": "main"
        }
      ]
    },
    {
      "id": "p2",
      "slug": "",
      "name": "",
      "namespaces": [],
      "repositories": []
    }
  ]
})";
  EXPECT_EQ(cliapp::marshalOrganizationData(data), want);

  // A top-level repositories list appears after projects only once it is non-empty. For r2, the
  // empty project fields, the zero github_repo_id and the empty namespace_name are left out. name,
  // full_name, the URLs, default_branch and namespace_id are written even when empty.
  data.repositories = {repo("r2", "", "", "")};
  std::string withList = cliapp::marshalOrganizationData(data);
  EXPECT_NE(withList.find(R"(  "repositories": [
    {
      "id": "r2",
      "name": "name-r2",
      "full_name": "",
      "clone_url": "",
      "html_url": "",
      "default_branch": "",
      "namespace_id": ""
    }
  ]
})"),
            std::string::npos)
      << withList;
}

// Saving replaces a 0644 file with a 0600 one that holds exactly the marshalled text. Loading it
// back and marshalling again gives the same text.
TEST(OrgCacheFile, SaveLoadRoundTripWithMode0600) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env("HOME", home.str());
  home.writeQuorvel("organization", "old", 0644);
  OrganizationData data;
  data.id = "org";
  data.projects.resize(1);
  data.projects[0].id = "p";
  data.projects[0].repositories = {repo("r", "p", "n", "ns")};
  data.projects[0].repositories[0].github_repo_id = 5;
  ASSERT_TRUE(cliapp::saveOrganizationData(data));
  EXPECT_EQ(home.mode(".quorvel/organization"), 0600u);
  EXPECT_EQ(home.readQuorvel("organization"), cliapp::marshalOrganizationData(data));
  auto loaded = cliapp::loadOrganizationData();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(cliapp::marshalOrganizationData(*loaded), cliapp::marshalOrganizationData(data));

  // A malformed file and a missing file fail with different message prefixes.
  home.writeQuorvel("organization", "{nope");
  auto bad = cliapp::loadOrganizationData();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse organization file: "))
      << bad.error().message();
  home.remove(".quorvel/organization");
  bad = cliapp::loadOrganizationData();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to read organization file: "));
}

// Keys match ignoring case ("ID", "Id", "NAMESPACES", "Name"). An unknown key such as "extra" is
// skipped. A wrong type fails, naming the dotted field path without list indexes.
TEST(OrgCacheFile, ReadsAsGoWouldKeysIgnoringCaseAndTypeErrors) {
  auto data = cliapp::parseOrganizationData(
      R"({"ID":"o","Projects":[{"Id":"p","NAMESPACES":[{"id":"n","Name":"main"}],"extra":1}]})");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->id, "o");
  ASSERT_EQ(data->projects.size(), 1u);
  EXPECT_EQ(data->projects[0].id, "p");
  EXPECT_EQ(nsPairs(data->projects[0].namespaces), (std::vector<std::string>{"n:main"}));

  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"projects":[{"repositories":[{"github_repo_id":"9"}]}]})",
       "field \"projects.repositories.github_repo_id\" should be a whole number, not a string"},
      {R"({"projects":{}})", "field \"projects\" should be a list, not an object"},
      {R"([])", "the JSON should be an object, not a list"},
  };
  for (const auto& c : cases) {
    auto bad = cliapp::parseOrganizationData(c.in);
    ASSERT_FALSE(bad) << c.in;
    EXPECT_EQ(bad.error().message(), c.want);
  }
}

// A token login: no organization, no console token. The listing comes from the project list
// and the per-project requests alone.
TEST(OrgCacheFetch, TokenLoginBuildsFromProjects) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[
      {"id":"p1","slug":"web","name":"Web","namespaces":[{"id":"old","name":"old"}]},
      {"id":"p?2","slug":"api","name":"API"}]})"));
  svc.on("GET", "/v1/projects/p1/namespaces", Answer::json(R"({"namespaces":[]})"));
  svc.on("GET", "/v1/projects/p1/repositories",
         Answer::json(R"({"repositories":[{"id":"r1","project_id":"p1","name":"web"}]})"));
  svc.on("GET", "/v1/projects/p?2/namespaces", Answer::of(500, "boom"));
  svc.on("GET", "/v1/projects/p?2/repositories", Answer::json(R"({"repositories":[
           {"id":"r2","project_id":"p?2","namespace_id":"n2","namespace_name":"core"},
           {"id":"r1","project_id":"p?2"}]})"));

  // Five requests are made: the project list, then namespaces and repositories for each of the two
  // projects. p1's empty namespace answer replaces the listed "old". p?2's namespace request fails
  // with 500, yet the fetch succeeds and p?2 takes its namespaces from its repositories. r1
  // appears under both projects but once in the top-level list.
  auto data = cliapp::fetchOrganizationData(svc.url(), "key-1", "", "");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->id, "");
  ASSERT_EQ(data->projects.size(), 2u);
  EXPECT_TRUE(data->projects[0].namespaces.empty()); // an empty answer replaces the list
  EXPECT_EQ(nsPairs(data->projects[1].namespaces), (std::vector<std::string>{"n2:core"}));
  EXPECT_EQ(ids(data->repositories), (std::vector<std::string>{"r1", "r2"}));
  for (const auto& r : svc.requests()) {
    EXPECT_EQ(r.header("X-API-Key"), "key-1") << r.path;
    EXPECT_FALSE(r.hasHeader("Authorization")) << r.path;
  }
  // The identifier is one escaped path segment: "?" stays in the path.
  EXPECT_EQ(svc.requestsTo("GET", "/v1/projects/p?2/repositories").size(), 1u);
  EXPECT_EQ(svc.requests().size(), 5u);
}

TEST(OrgCacheFetch, ConsoleListsMergeAndHydrate) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/projects",
         Answer::json(R"({"projects":[{"id":"p1","slug":"web","name":"Web"}]})"));
  svc.on("GET", "/v1/console/clients/org-1/github/repositories", Answer::json(R"({"repositories":[
           {"id":11,"full_name":"acme/web","clone_url":"https://gh/acme/web.git","html_url":"https://gh/acme/web"},
           {"id":12,"full_name":"acme/new","clone_url":"https://gh/acme/new.git","html_url":"https://gh/acme/new"}]})"));
  svc.on("GET", "/v1/console/clients/org-1/repositories", Answer::json(R"({"repositories":[
           {"id":"r1","project_id":"p1","github_repo_id":11,"clone_url":"git@gh:acme/web.git","namespace_id":"n1","namespace_name":"main"},
           {"id":"r2","project_id":"p2","project_slug":"new","project_name":"New","full_name":"acme/new","namespace_id":"n2"}]})"));
  svc.on("GET", "/v1/projects/p1/namespaces", Answer::of(503));
  svc.on("GET", "/v1/projects/p1/repositories", Answer::of(500));

  // Two console lists are fetched. The provider's list is keyed by numeric id and full name, and
  // the organization's list is merged into the projects. r1 joins p1, keeps its own clone_url and
  // gains html_url through id 11. r2 names p2, which is not in the project list, so p2 is appended
  // with r2's slug and gets its URLs by full name. p1's own 503 and 500 answers do not fail the
  // fetch, and p1's namespaces come from r1.
  auto data = cliapp::fetchOrganizationData(svc.url(), "key", "org-1", "console-tok");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->id, "org-1");
  ASSERT_EQ(data->projects.size(), 2u);
  const Project& p1 = data->projects[0];
  ASSERT_EQ(ids(p1.repositories), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(p1.repositories[0].clone_url, "git@gh:acme/web.git");
  EXPECT_EQ(p1.repositories[0].html_url, "https://gh/acme/web");
  EXPECT_EQ(nsPairs(p1.namespaces), (std::vector<std::string>{"n1:main"}));
  const Project& p2 = data->projects[1];
  EXPECT_EQ(p2.id, "p2");
  EXPECT_EQ(p2.slug, "new");
  EXPECT_EQ(p2.repositories[0].clone_url, "https://gh/acme/new.git");
  EXPECT_EQ(ids(data->repositories), (std::vector<std::string>{"r1", "r2"}));

  // Console requests carry only the bearer console token and no query string. Every other request
  // carries the API key.
  for (const auto& r : svc.requests()) {
    if (r.path.starts_with("/v1/console/")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer console-tok") << r.path;
      EXPECT_FALSE(r.hasHeader("X-API-Key")) << r.path;
      EXPECT_EQ(r.query, "") << r.path;
    } else {
      EXPECT_EQ(r.header("X-API-Key"), "key") << r.path;
    }
  }
}

// Only a failing or malformed project list fails the fetch. An empty list still succeeds, even
// when the console routes are not set up.
TEST(OrgCacheFetch, OnlyTheProjectListFails) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/projects", Answer::of(401, "no"));
  auto data = cliapp::fetchOrganizationData(svc.url(), "key", "", "");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "failed to fetch projects: status 401");

  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":{}})"));
  data = cliapp::fetchOrganizationData(svc.url(), "key", "", "");
  ASSERT_FALSE(data);

  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
  data = cliapp::fetchOrganizationData(svc.url(), "key", "org", "tok");
  ASSERT_TRUE(data) << data.error().message(); // the console lists fail quietly (404)
  EXPECT_TRUE(data->projects.empty());
}

TEST(OrgCacheFetch, RepositoriesPicksItsRequest) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/console/clients/org/repositories", Answer::json(R"({"repositories":[]})"));
  // Without a key the organization list is asked, filtered by the trimmed project.
  auto r = cliapp::fetchRepositories(svc.url(), "", "org", " p 1 ", "tok");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(svc.requests().size(), 1u);
  // The trimmed project goes into the query form-encoded, so the inner space becomes "+".
  EXPECT_EQ(svc.requests()[0].query, "project_id=p+1");
  // Neither a key with a project nor a console token: no request at all.
  svc.clearRequests();
  r = cliapp::fetchRepositories(svc.url(), "key", "org", "", "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(svc.requests().size(), 0u);
}

// The first duration bounds the project list and the second bounds each per-project request. A 400
// ms namespace answer against 100 ms is dropped and leaves the namespaces empty. A 400 ms project
// list against 100 ms fails the whole fetch.
TEST(OrgCacheFetch, EachRequestHasItsOwnTimeout) {
  testsupport::FakeService svc;
  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[{"id":"p"}]})"));
  svc.on("GET", "/v1/projects/p/namespaces",
         Answer::json(R"({"namespaces":[{"id":"late"}]})").after(std::chrono::milliseconds(400)));
  svc.on("GET", "/v1/projects/p/repositories", Answer::json(R"({"repositories":[]})"));
  cliapp::OrgFetchTimeouts t{std::chrono::milliseconds(2000), std::chrono::milliseconds(100)};
  auto data = cliapp::fetchOrganizationData(svc.url(), "k", "", "", t);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_TRUE(data->projects[0].namespaces.empty()); // the slow answer was given up on

  svc.on("GET", "/v1/projects",
         Answer::json(R"({"projects":[]})").after(std::chrono::milliseconds(400)));
  t.projectList = std::chrono::milliseconds(100);
  EXPECT_FALSE(cliapp::fetchOrganizationData(svc.url(), "k", "", "", t));
}

} // namespace
