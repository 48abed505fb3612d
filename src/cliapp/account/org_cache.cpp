/*
 * Builds, stores and reads the cached organization data. That data holds the projects fetched with
 * the API key, each with its namespaces and repositories. When a console token and an organization
 * ID are given, it also holds the organization's repositories, with URLs filled in from its GitHub
 * list. The describeRecord functions give each struct its JSON field names, and the record encoder
 * and decoder use them both for the cache file and for every service answer. fetchOrganizationData
 * drives the requests and then the merge helpers; saveOrganizationData writes the result to the
 * organization file, which loadOrganizationData parses back.
 */
#include "cliapp/account/org_cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/record.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/account/account_files.h"
#include "cliapp/service_get.h"
#include "quorvel/answer_shape.h"

namespace cliapp {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// --- the records ---------------------------------------------------------------------------

using base::record::field;
using base::record::omitempty;

base::record::Record describeRecord(const Namespace*) {
  return {"cliapp.Namespace", {field("id", &Namespace::id), field("name", &Namespace::name)}};
}

base::record::Record describeRecord(const Repository*) {
  using R = Repository;
  return {"cliapp.Repository",
          {
              field("id", &R::id),
              field("project_id", &R::project_id, omitempty),
              field("project_slug", &R::project_slug, omitempty),
              field("project_name", &R::project_name, omitempty),
              field("github_repo_id", &R::github_repo_id, omitempty, base::record::goType("int64")),
              field("name", &R::name),
              field("full_name", &R::full_name),
              field("clone_url", &R::clone_url),
              field("html_url", &R::html_url),
              field("default_branch", &R::default_branch),
              field("namespace_id", &R::namespace_id),
              field("namespace_name", &R::namespace_name, omitempty),
          }};
}

base::record::Record describeRecord(const Project*) {
  return {"cliapp.Project",
          {
              field("id", &Project::id),
              field("slug", &Project::slug),
              field("name", &Project::name),
              field("namespaces", &Project::namespaces),
              field("repositories", &Project::repositories),
          }};
}

base::record::Record describeRecord(const OrganizationData*) {
  return {"cliapp.OrganizationData",
          {
              field("id", &OrganizationData::id),
              field("projects", &OrganizationData::projects),
              field("repositories", &OrganizationData::repositories, omitempty),
          }};
}

// The GitHub list's own record: only the id, full name and the two URLs that hydrateRepositoryURLs
// copies into Repository.
base::record::Record describeRecord(const githubRepository*) {
  return {"cliapp.githubRepository",
          {
              field("id", &githubRepository::id, base::record::goType("int64")),
              field("full_name", &githubRepository::full_name),
              field("clone_url", &githubRepository::clone_url),
              field("html_url", &githubRepository::html_url),
          }};
}

namespace {

// The service's list answers: one list in an object.
struct projectsResponse {
  // Each answer is an object holding one list under a fixed key. The GitHub answer uses the same
  // "repositories" key as repositoriesResponse but holds githubRepository records.
  std::vector<Project> projects;
};
struct namespacesResponse {
  std::vector<Namespace> namespaces;
};
struct repositoriesResponse {
  std::vector<Repository> repositories;
};
struct githubRepositoriesResponse {
  std::vector<githubRepository> repositories;
};

base::record::Record describeRecord(const projectsResponse*) {
  return {"cliapp.projectsResponse", {field("projects", &projectsResponse::projects)}};
}
base::record::Record describeRecord(const namespacesResponse*) {
  return {"cliapp.namespacesResponse", {field("namespaces", &namespacesResponse::namespaces)}};
}
base::record::Record describeRecord(const repositoriesResponse*) {
  return {"cliapp.repositoriesResponse",
          {field("repositories", &repositoriesResponse::repositories)}};
}
base::record::Record describeRecord(const githubRepositoriesResponse*) {
  return {"cliapp.githubRepositoriesResponse",
          {field("repositories", &githubRepositoriesResponse::repositories)}};
}

} // namespace

// Decodes an already parsed JSON list rather than text; if any element fails to decode, the whole
// result fails through TRY.
base::Result<std::vector<Project>> projectsFromJSON(const ojson& list) {
  std::vector<Project> out;
  TRY(base::record::fromJSONInto(list, out, "cliAuthPollResponse", "projects"));
  return out;
}

// The encoder and decoder pair that saveOrganizationData and loadOrganizationData use, so the file
// round-trips through the same record descriptions.
std::string marshalOrganizationData(const OrganizationData& data) {
  return base::record::encodeIndent(data);
}

base::Result<OrganizationData> parseOrganizationData(std::string_view text) {
  return base::record::decode<OrganizationData>(text);
}

// --- the file -------------------------------------------------------------------------------

base::Result<void> saveOrganizationData(const OrganizationData& data) {
  // The directory is found or made before writing; the file name "organization" must match the one
  // loadOrganizationData reads.
  TRY_ASSIGN(auto dir, ensureAccountDir());
  TRY_WRAP("failed to write organization file",
           writeAccountFile(dir / "organization", marshalOrganizationData(data)));
  return {};
}

base::Result<OrganizationData> loadOrganizationData() {
  TRY_ASSIGN_WRAP(auto home, "failed to get home directory", base::homeDir());
  // The path is built from homeDir and accountDir rather than ensureAccountDir, so a missing file
  // surfaces as a read error.
  TRY_ASSIGN_WRAP(auto text, "failed to read organization file",
                  base::readRegularFileFollowingLinks(base::accountDir(home) / "organization"));
  TRY_ASSIGN_WRAP(auto data, "failed to parse organization file", parseOrganizationData(text));
  return data;
}

base::Result<std::string> getOrganizationID() {
  TRY_ASSIGN_WRAP(auto home, "failed to get home directory", base::homeDir());
  TRY_ASSIGN_WRAP(auto text, "failed to read organization ID",
                  base::readRegularFileFollowingLinks(base::accountDir(home) / "organization_id"));
  // The text is returned exactly as read, with no trimming.
  return text;
}

// --- the requests ---------------------------------------------------------------------------

namespace {

// Project endpoints authenticate with the API key in this header; console endpoints use the bearer
// form below.
platform::HttpHeaders apiKeyHeader(std::string_view apiKey) {
  return {{"X-API-Key", std::string(apiKey)}};
}

platform::HttpHeaders bearerHeader(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

// GET with its own time-out; a status other than 200 fails with "<what>: status %d".
base::Result<std::string> getOK(const std::string& url, const platform::HttpHeaders& headers,
                                std::chrono::milliseconds timeout, std::string_view what) {
  TRY_ASSIGN(auto answer, serviceGet(base::Context::background(), url, headers, timeout));
  // The HTTP status is kept as the error's code so callers can look it up. For example, a 404
  // gives "failed to fetch namespaces: status 404".
  if (answer.status != 200)
    return base::fail(
        base::Error(fmt::format("{}: status {}", what, answer.status), answer.status));
  return std::move(answer.body);
}

std::string projectPath(std::string_view apiURL, std::string_view projectID,
                        std::string_view tail) {
  // The project ID is path-escaped, so an ID holding "/" stays one path segment.
  return fmt::format("{}/v1/projects/{}/{}", apiURL, base::pathEscape(projectID), tail);
}

base::Result<std::vector<Repository>>
fetchOrganizationRepositories(std::string_view apiURL, std::string_view organizationID,
                              std::string_view projectID, std::string_view consoleToken,
                              const OrgFetchTimeouts& timeouts) {
  std::string url = fmt::format("{}/v1/console/clients/{}/repositories", apiURL,
                                base::pathEscape(organizationID));
  // The filter is trimmed. An empty filter asks for the whole organization's repositories, which
  // is what fetchOrganizationData does by passing "".
  std::string filter = base::trimSpace(projectID);
  if (!filter.empty())
    url += "?project_id=" + base::queryEscape(filter);
  TRY_ASSIGN(auto body, getOK(url, bearerHeader(consoleToken), timeouts.other,
                              "failed to fetch repositories"));
  TRY_ASSIGN(auto answer, base::record::decode<repositoriesResponse>(body));
  return std::move(answer.repositories);
}

} // namespace

bool isProjectList(std::string_view body) {
  // Parsing with exceptions off yields a discarded value on invalid JSON instead of throwing.
  // {"projects": []} and {"projects": null} pass; {"projects": {}}, a top-level array or an HTML
  // page do not.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return false;
  const auto projects = parsed.find("projects");
  return projects != parsed.end() && (projects->is_array() || projects->is_null());
}

base::Result<std::vector<Project>> fetchProjects(std::string_view apiURL, std::string_view apiKey,
                                                 const OrgFetchTimeouts& timeouts) {
  TRY_ASSIGN(auto answer,
             serviceGet(base::Context::background(), fmt::format("{}/v1/projects", apiURL),
                        apiKeyHeader(apiKey), timeouts.projectList));
  // The content type is read before the status check so that both failure paths can name what came
  // back.
  const std::string type = quorvel::contentTypeOf(answer);
  if (answer.status != 200) {
    // The error carries the status as its code, plus a detail such as "status 502 (text/html)"
    // that callers can show alone.
    return base::fail(base::Error(fmt::format("failed to fetch projects: status {}", answer.status),
                                  answer.status)
                          .withDetail(fmt::format("status {} ({})", answer.status, type)));
  }
  // The decoder's own text names this program's types; the user is told what came instead.
  auto decoded = isProjectList(answer.body)
                     ? base::record::decode<projectsResponse>(answer.body)
                     : base::Result<projectsResponse>(base::fail("not a project list"));
  if (!decoded) {
    // When the body is blank or has no content type, the status is shown in place of the type, as
    // in "<kind> (status 200)".
    const std::string what =
        base::trimSpace(answer.body).empty() || type == "no content type"
            ? fmt::format("{} (status 200)", quorvel::unexpectedAnswerKind(answer))
            : fmt::format("{} ({})", quorvel::unexpectedAnswerKind(answer), type);
    return base::fail(
        base::Error("failed to fetch projects: the service answered " + what).withDetail(what));
  }
  return std::move(decoded->projects);
}

base::Result<std::vector<Namespace>> fetchNamespaces(std::string_view apiURL,
                                                     std::string_view apiKey,
                                                     std::string_view projectID,
                                                     const OrgFetchTimeouts& timeouts) {
  TRY_ASSIGN(auto body, getOK(projectPath(apiURL, projectID, "namespaces"), apiKeyHeader(apiKey),
                              timeouts.other, "failed to fetch namespaces"));
  TRY_ASSIGN(auto answer, base::record::decode<namespacesResponse>(body));
  return std::move(answer.namespaces);
}

base::Result<std::vector<Repository>>
fetchRepositories(std::string_view apiURL, std::string_view apiKey, std::string_view organizationID,
                  std::string_view projectID, std::string_view consoleToken,
                  const OrgFetchTimeouts& timeouts) {
  // With both a project ID and an API key, the per-project endpoint wins. Otherwise the console
  // endpoint is used, filtered by this project. With neither, an empty list comes back as a
  // success, not as an error.
  if (!projectID.empty() && !apiKey.empty()) {
    TRY_ASSIGN(auto body,
               getOK(projectPath(apiURL, projectID, "repositories"), apiKeyHeader(apiKey),
                     timeouts.other, "failed to fetch repositories"));
    TRY_ASSIGN(auto answer, base::record::decode<repositoriesResponse>(body));
    return std::move(answer.repositories);
  }
  if (!consoleToken.empty() && !organizationID.empty()) {
    return fetchOrganizationRepositories(apiURL, organizationID, projectID, consoleToken, timeouts);
  }
  return std::vector<Repository>{};
}

base::Result<std::vector<githubRepository>>
fetchGitHubRepositoriesForOrganization(std::string_view apiURL, std::string_view organizationID,
                                       std::string_view consoleToken,
                                       const OrgFetchTimeouts& timeouts) {
  std::string url = fmt::format("{}/v1/console/clients/{}/github/repositories", apiURL,
                                base::pathEscape(organizationID));
  TRY_ASSIGN(auto body, getOK(url, bearerHeader(consoleToken), timeouts.other,
                              "failed to fetch github repositories"));
  TRY_ASSIGN(auto answer, base::record::decode<githubRepositoriesResponse>(body));
  return std::move(answer.repositories);
}

// --- the merge ------------------------------------------------------------------------------

void hydrateRepositoryURLs(std::vector<Repository>& repositories,
                           const std::map<int64_t, githubRepository>& byID,
                           const std::map<std::string, githubRepository>& byFullName) {
  // Repositories that already have both URLs are left alone, and only empty URL fields are filled.
  for (auto& repo : repositories) {
    if (!repo.clone_url.empty() && !repo.html_url.empty())
      continue;
    const githubRepository* found = nullptr;
    // When github_repo_id is set, only the ID is looked up: a repository whose ID is missing from
    // byID is not retried by full name.
    if (repo.github_repo_id) {
      auto it = byID.find(*repo.github_repo_id);
      if (it != byID.end())
        found = &it->second;
    } else if (!repo.full_name.empty()) {
      auto it = byFullName.find(repo.full_name);
      if (it != byFullName.end())
        found = &it->second;
    }
    if (!found)
      continue;
    if (repo.clone_url.empty())
      repo.clone_url = found->clone_url;
    if (repo.html_url.empty())
      repo.html_url = found->html_url;
  }
}

std::vector<Repository> filterRepositoriesByProjectID(const std::vector<Repository>& repositories,
                                                      std::string_view projectID) {
  std::vector<Repository> out;
  // Both sides are compared after trimming, so " 12 " matches "12". An empty projectID keeps only
  // repositories whose project_id is blank.
  std::string want = base::trimSpace(projectID);
  for (const auto& repo : repositories) {
    if (base::trimSpace(repo.project_id) == want)
      out.push_back(repo);
  }
  return out;
}

std::vector<Namespace> namespacesFromRepositories(std::string_view projectID,
                                                  const std::vector<Repository>& repositories) {
  std::vector<Namespace> out;
  std::set<std::string> seen;
  for (const auto& repo : repositories) {
    std::string repoProject = base::trimSpace(repo.project_id);
    // Repositories with a blank project_id are kept even when a projectID is given; only a
    // different, non-blank project excludes a repository.
    if (!projectID.empty() && !repoProject.empty() && repoProject != projectID)
      continue;
    Namespace ns{base::trimSpace(repo.namespace_id), base::trimSpace(repo.namespace_name)};
    if (ns.id.empty() && ns.name.empty())
      continue;
    // Duplicates are keyed on "id:name". For example, "7"/"core" seen twice yields one namespace,
    // but "7"/"" and "7"/"core" yield two.
    if (!seen.insert(ns.id + ":" + ns.name).second)
      continue;
    out.push_back(std::move(ns));
  }
  return out;
}

std::vector<Repository> collectRepositoriesFromProjects(const std::vector<Project>& projects) {
  std::vector<Repository> out;
  std::set<std::string> seen;
  for (const auto& project : projects) {
    for (const auto& repo : project.repositories) {
      // The dedupe key falls back from id, to full_name, to name|project_id|namespace_id. The
      // first occurrence across all projects wins.
      std::string key = base::trimSpace(repo.id);
      if (key.empty())
        key = base::trimSpace(repo.full_name);
      if (key.empty()) {
        key = base::trimSpace(repo.name) + "|" + base::trimSpace(repo.project_id) + "|" +
              base::trimSpace(repo.namespace_id);
      }
      if (!seen.insert(key).second)
        continue;
      out.push_back(repo);
    }
  }
  return out;
}

std::vector<Project> mergeProjectsWithRepositories(std::vector<Project> projects,
                                                   const std::vector<Repository>& repositories) {
  for (const auto& repo : repositories) {
    std::string projectID = base::trimSpace(repo.project_id);
    // Repositories without a project ID cannot be placed in a project and are skipped.
    if (projectID.empty())
      continue;
    Project* target = nullptr;
    for (auto& p : projects) {
      if (p.id == projectID) {
        target = &p;
        break;
      }
    }
    // A project ID missing from the list becomes a new project, appended with this one repository
    // and the namespace derived from it.
    if (!target) {
      Project p;
      p.id = projectID;
      p.slug = base::trimSpace(repo.project_slug);
      p.name = base::trimSpace(repo.project_name);
      p.namespaces = namespacesFromRepositories(projectID, {repo});
      p.repositories.push_back(repo);
      projects.push_back(std::move(p));
      continue;
    }
    // Only a blank slug or name is filled, so values from the project list take precedence.
    if (target->slug.empty())
      target->slug = base::trimSpace(repo.project_slug);
    if (target->name.empty())
      target->name = base::trimSpace(repo.project_name);
    // Repositories are matched by id. A repository already present is not replaced, so its earlier
    // fields stay.
    bool haveRepo = false;
    for (const auto& r : target->repositories) {
      if (r.id == repo.id) {
        haveRepo = true;
        break;
      }
    }
    if (!haveRepo)
      target->repositories.push_back(repo);
    std::string nsID = base::trimSpace(repo.namespace_id);
    std::string nsName = base::trimSpace(repo.namespace_name);
    if (nsID.empty() && nsName.empty())
      continue;
    bool haveNamespace = false;
    for (const auto& n : target->namespaces) {
      // A namespace counts as present when its ID matches, or, for an entry with no ID, when its
      // name matches.
      if (n.id == repo.namespace_id || (n.id.empty() && n.name == repo.namespace_name)) {
        haveNamespace = true;
        break;
      }
    }
    if (!haveNamespace)
      target->namespaces.push_back(Namespace{nsID, nsName});
  }
  return projects;
}

// --- the build ------------------------------------------------------------------------------

base::Result<OrganizationData> fetchOrganizationData(std::string_view apiURL,
                                                     std::string_view apiKey,
                                                     std::string_view organizationID,
                                                     std::string_view consoleToken,
                                                     const OrgFetchTimeouts& timeouts) {
  // The project list is the only request whose failure fails the whole build. Every later request
  // that fails only leaves its part empty or falls back.
  TRY_ASSIGN(auto projects, fetchProjects(apiURL, apiKey, timeouts));

  std::vector<Repository> orgRepos;
  std::map<int64_t, githubRepository> byID;
  std::map<std::string, githubRepository> byFullName;
  if (!consoleToken.empty() && !organizationID.empty()) {
    // A failed GitHub list leaves both maps empty; the repositories are then kept with whatever
    // URLs they came with.
    if (auto gh = fetchGitHubRepositoriesForOrganization(apiURL, organizationID, consoleToken,
                                                         timeouts)) {
      for (const auto& g : *gh) {
        byID[g.id] = g;
        if (!g.full_name.empty())
          byFullName[g.full_name] = g;
      }
    }
    if (auto repos =
            fetchOrganizationRepositories(apiURL, organizationID, "", consoleToken, timeouts)) {
      orgRepos = std::move(*repos);
      hydrateRepositoryURLs(orgRepos, byID, byFullName);
    }
  }

  for (auto& project : projects) {
    // When the namespace request fails, the namespaces from the project-list answer stay.
    if (auto ns = fetchNamespaces(apiURL, apiKey, project.id, timeouts)) {
      project.namespaces = std::move(*ns);
    }
    // Repositories come from, in order of preference: the per-project answer, then the
    // organization list filtered by this project, then nothing. Project-list repositories are
    // cleared when neither of the first two is available.
    if (auto repos =
            fetchRepositories(apiURL, apiKey, organizationID, project.id, consoleToken, timeouts)) {
      hydrateRepositoryURLs(*repos, byID, byFullName);
      project.repositories = std::move(*repos);
    } else if (!orgRepos.empty()) {
      project.repositories = filterRepositoriesByProjectID(orgRepos, project.id);
    } else {
      project.repositories.clear();
    }
    // Namespaces are derived from the repositories only when none came from the service.
    if (project.namespaces.empty() && !project.repositories.empty()) {
      project.namespaces = namespacesFromRepositories(project.id, project.repositories);
    }
  }

  // Without an organization list, for example in a token login with no console token, the
  // repositories are gathered from the projects so that data.repositories is still filled.
  if (orgRepos.empty())
    orgRepos = collectRepositoriesFromProjects(projects);

  OrganizationData data;
  // The ID is stored as passed; a login without an organization ID saves it as empty.
  data.id = std::string(organizationID);
  if (!orgRepos.empty()) {
    // The merge runs only when there are repositories. It adds projects named only by organization
    // repositories and fills blank slugs, names and namespaces.
    data.projects = mergeProjectsWithRepositories(std::move(projects), orgRepos);
  } else {
    data.projects = std::move(projects);
  }
  data.repositories = std::move(orgRepos);
  return data;
}

} // namespace cliapp
