#include "cliapp/org_cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/gojson.h"
#include "base/jsondecode.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/account_files.h"
#include "cliapp/service_get.h"

namespace cliapp {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
namespace jd = base::jsondecode;

// --- decoding -------------------------------------------------------------------------------

namespace {

// A list field; a value that is not a list is named "array" in the error.
template <class T, class F>
base::Result<std::vector<T>> readList(const ojson& obj, const char* key, std::string_view record,
                                      F decodeOne) {
  std::vector<T> out;
  auto list = jd::readArray(obj, record, key, "array");
  if (!list)
    return base::fail(list.error());
  if (!*list)
    return out;
  for (const auto& item : **list) {
    auto one = decodeOne(item);
    if (!one)
      return base::fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

base::Result<void> requireObject(const ojson& v, std::string_view record) {
  if (v.is_object() || v.is_null())
    return {};
  return base::fail(jd::valueError(jd::kindOf(v), record));
}

#define Q_TRY(expr)                                                                                \
  do {                                                                                             \
    if (auto _r = (expr); !_r)                                                                     \
      return base::fail(_r.error());                                                               \
  } while (0)

base::Result<Namespace> decodeNamespace(const ojson& v) {
  Namespace n;
  Q_TRY(requireObject(v, "cliapp.Namespace"));
  if (v.is_null())
    return n;
  Q_TRY(jd::readString(v, "Namespace", "id", n.id));
  Q_TRY(jd::readString(v, "Namespace", "name", n.name));
  return n;
}

base::Result<Repository> decodeRepository(const ojson& v) {
  Repository r;
  Q_TRY(requireObject(v, "cliapp.Repository"));
  if (v.is_null())
    return r;
  constexpr std::string_view rec = "Repository";
  Q_TRY(jd::readString(v, rec, "id", r.id));
  Q_TRY(jd::readString(v, rec, "project_id", r.project_id));
  Q_TRY(jd::readString(v, rec, "project_slug", r.project_slug));
  Q_TRY(jd::readString(v, rec, "project_name", r.project_name));
  Q_TRY(jd::readInt(v, rec, "github_repo_id", r.github_repo_id));
  Q_TRY(jd::readString(v, rec, "name", r.name));
  Q_TRY(jd::readString(v, rec, "full_name", r.full_name));
  Q_TRY(jd::readString(v, rec, "clone_url", r.clone_url));
  Q_TRY(jd::readString(v, rec, "html_url", r.html_url));
  Q_TRY(jd::readString(v, rec, "default_branch", r.default_branch));
  Q_TRY(jd::readString(v, rec, "namespace_id", r.namespace_id));
  Q_TRY(jd::readString(v, rec, "namespace_name", r.namespace_name));
  return r;
}

base::Result<githubRepository> decodeGitHubRepository(const ojson& v) {
  githubRepository g;
  Q_TRY(requireObject(v, "cliapp.githubRepository"));
  if (v.is_null())
    return g;
  std::optional<int64_t> id;
  Q_TRY(jd::readInt(v, "githubRepository", "id", id));
  g.id = id.value_or(0);
  Q_TRY(jd::readString(v, "githubRepository", "full_name", g.full_name));
  Q_TRY(jd::readString(v, "githubRepository", "clone_url", g.clone_url));
  Q_TRY(jd::readString(v, "githubRepository", "html_url", g.html_url));
  return g;
}

base::Result<Project> decodeProject(const ojson& v) {
  Project p;
  Q_TRY(requireObject(v, "cliapp.Project"));
  if (v.is_null())
    return p;
  Q_TRY(jd::readString(v, "Project", "id", p.id));
  Q_TRY(jd::readString(v, "Project", "slug", p.slug));
  Q_TRY(jd::readString(v, "Project", "name", p.name));
  auto ns = readList<Namespace>(v, "namespaces", "Project", decodeNamespace);
  if (!ns)
    return base::fail(ns.error());
  p.namespaces = std::move(*ns);
  auto repos = readList<Repository>(v, "repositories", "Project", decodeRepository);
  if (!repos)
    return base::fail(repos.error());
  p.repositories = std::move(*repos);
  return p;
}

// Parses an answer object and hands back the list under `key`.
template <class T, class F>
base::Result<std::vector<T>> decodeListAnswer(std::string_view body, const char* key,
                                              std::string_view record, F decodeOne) {
  auto doc = base::gojson::parse(body);
  if (!doc)
    return base::fail(doc.error());
  Q_TRY(requireObject(*doc, record));
  if (doc->is_null())
    return std::vector<T>{};
  return readList<T>(*doc, key, record, decodeOne);
}

// --- encoding -------------------------------------------------------------------------------

ojson encodeNamespace(const Namespace& n) {
  ojson o = ojson::object();
  o["id"] = n.id;
  o["name"] = n.name;
  return o;
}

ojson encodeRepository(const Repository& r) {
  ojson o = ojson::object();
  o["id"] = r.id;
  if (!r.project_id.empty())
    o["project_id"] = r.project_id;
  if (!r.project_slug.empty())
    o["project_slug"] = r.project_slug;
  if (!r.project_name.empty())
    o["project_name"] = r.project_name;
  if (r.github_repo_id)
    o["github_repo_id"] = *r.github_repo_id;
  o["name"] = r.name;
  o["full_name"] = r.full_name;
  o["clone_url"] = r.clone_url;
  o["html_url"] = r.html_url;
  o["default_branch"] = r.default_branch;
  o["namespace_id"] = r.namespace_id;
  if (!r.namespace_name.empty())
    o["namespace_name"] = r.namespace_name;
  return o;
}

ojson encodeProject(const Project& p) {
  ojson o = ojson::object();
  o["id"] = p.id;
  o["slug"] = p.slug;
  o["name"] = p.name;
  o["namespaces"] = ojson::array();
  for (const auto& n : p.namespaces)
    o["namespaces"].push_back(encodeNamespace(n));
  o["repositories"] = ojson::array();
  for (const auto& r : p.repositories)
    o["repositories"].push_back(encodeRepository(r));
  return o;
}

std::string trimmed(std::string_view s) {
  return base::trimSpace(s);
}

} // namespace

base::Result<std::vector<Project>> projectsFromJSON(const ojson& list) {
  ojson holder = ojson::object();
  holder["projects"] = list;
  return readList<Project>(holder, "projects", "pollResponse", decodeProject);
}

std::string marshalOrganizationData(const OrganizationData& data) {
  ojson o = ojson::object();
  o["id"] = data.id;
  o["projects"] = ojson::array();
  for (const auto& p : data.projects)
    o["projects"].push_back(encodeProject(p));
  if (!data.repositories.empty()) {
    o["repositories"] = ojson::array();
    for (const auto& r : data.repositories)
      o["repositories"].push_back(encodeRepository(r));
  }
  return base::gojson::marshalIndent(o);
}

base::Result<OrganizationData> parseOrganizationData(std::string_view text) {
  auto doc = base::gojson::parse(text);
  if (!doc)
    return base::fail(doc.error());
  OrganizationData data;
  Q_TRY(requireObject(*doc, "cliapp.OrganizationData"));
  if (doc->is_null())
    return data;
  Q_TRY(jd::readString(*doc, "OrganizationData", "id", data.id));
  auto projects = readList<Project>(*doc, "projects", "OrganizationData", decodeProject);
  if (!projects)
    return base::fail(projects.error());
  data.projects = std::move(*projects);
  auto repos = readList<Repository>(*doc, "repositories", "OrganizationData", decodeRepository);
  if (!repos)
    return base::fail(repos.error());
  data.repositories = std::move(*repos);
  return data;
}

// --- the file -------------------------------------------------------------------------------

base::Result<void> saveOrganizationData(const OrganizationData& data) {
  auto dir = ensureAccountDir();
  if (!dir)
    return base::fail(dir.error());
  std::string bytes = marshalOrganizationData(data);
  if (auto w = writeAccountFile(*dir / "organization", bytes); !w) {
    return base::fail(base::wrap("failed to write organization file", w.error()));
  }
  return {};
}

base::Result<OrganizationData> loadOrganizationData() {
  auto home = base::homeDir();
  if (!home)
    return base::fail(base::wrap("failed to get home directory", home.error()));
  auto text = base::readFile(*home / ".quorvel" / "organization");
  if (!text)
    return base::fail(base::wrap("failed to read organization file", text.error()));
  auto data = parseOrganizationData(*text);
  if (!data)
    return base::fail(base::wrap("failed to parse organization file", data.error()));
  return data;
}

base::Result<std::string> getOrganizationID() {
  auto home = base::homeDir();
  if (!home)
    return base::fail(base::wrap("failed to get home directory", home.error()));
  auto text = base::readFile(*home / ".quorvel" / "organization_id");
  if (!text)
    return base::fail(base::wrap("failed to read organization ID", text.error()));
  return *text;
}

// --- the requests ---------------------------------------------------------------------------

namespace {

platform::HttpHeaders apiKeyHeader(std::string_view apiKey) {
  return {{"X-API-Key", std::string(apiKey)}};
}

platform::HttpHeaders bearerHeader(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

// GET with its own time-out; a status other than 200 fails with "<what>: status %d".
base::Result<std::string> getOK(const std::string& url, const platform::HttpHeaders& headers,
                                std::chrono::milliseconds timeout, std::string_view what) {
  auto answer = serviceGet(base::Context::background(), url, headers, timeout);
  if (!answer)
    return base::fail(answer.error());
  if (answer->status != 200) {
    return base::fail(
        base::Error(fmt::format("{}: status {}", what, answer->status), answer->status));
  }
  return std::move(answer->body);
}

std::string projectPath(std::string_view apiURL, std::string_view projectID,
                        std::string_view tail) {
  return fmt::format("{}/v1/projects/{}/{}", apiURL, base::pathEscape(projectID), tail);
}

base::Result<std::vector<Repository>>
fetchOrganizationRepositories(std::string_view apiURL, std::string_view organizationID,
                              std::string_view projectID, std::string_view consoleToken,
                              const OrgFetchTimeouts& timeouts) {
  std::string url = fmt::format("{}/v1/console/clients/{}/repositories", apiURL,
                                base::pathEscape(organizationID));
  std::string filter = trimmed(projectID);
  if (!filter.empty())
    url += "?project_id=" + base::queryEscape(filter);
  auto body =
      getOK(url, bearerHeader(consoleToken), timeouts.other, "failed to fetch repositories");
  if (!body)
    return base::fail(body.error());
  return decodeListAnswer<Repository>(*body, "repositories", "cliapp.repositoriesResponse",
                                      decodeRepository);
}

} // namespace

base::Result<std::vector<Project>> fetchProjects(std::string_view apiURL, std::string_view apiKey,
                                                 const OrgFetchTimeouts& timeouts) {
  auto body = getOK(fmt::format("{}/v1/projects", apiURL), apiKeyHeader(apiKey),
                    timeouts.projectList, "failed to fetch projects");
  if (!body)
    return base::fail(body.error());
  return decodeListAnswer<Project>(*body, "projects", "cliapp.projectsResponse", decodeProject);
}

base::Result<std::vector<Namespace>> fetchNamespaces(std::string_view apiURL,
                                                     std::string_view apiKey,
                                                     std::string_view projectID,
                                                     const OrgFetchTimeouts& timeouts) {
  auto body = getOK(projectPath(apiURL, projectID, "namespaces"), apiKeyHeader(apiKey),
                    timeouts.other, "failed to fetch namespaces");
  if (!body)
    return base::fail(body.error());
  return decodeListAnswer<Namespace>(*body, "namespaces", "cliapp.namespacesResponse",
                                     decodeNamespace);
}

base::Result<std::vector<Repository>>
fetchRepositories(std::string_view apiURL, std::string_view apiKey, std::string_view organizationID,
                  std::string_view projectID, std::string_view consoleToken,
                  const OrgFetchTimeouts& timeouts) {
  if (!projectID.empty() && !apiKey.empty()) {
    auto body = getOK(projectPath(apiURL, projectID, "repositories"), apiKeyHeader(apiKey),
                      timeouts.other, "failed to fetch repositories");
    if (!body)
      return base::fail(body.error());
    return decodeListAnswer<Repository>(*body, "repositories", "cliapp.repositoriesResponse",
                                        decodeRepository);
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
  auto body =
      getOK(url, bearerHeader(consoleToken), timeouts.other, "failed to fetch github repositories");
  if (!body)
    return base::fail(body.error());
  return decodeListAnswer<githubRepository>(
      *body, "repositories", "cliapp.githubRepositoriesResponse", decodeGitHubRepository);
}

// --- the merge ------------------------------------------------------------------------------

void hydrateRepositoryURLs(std::vector<Repository>& repositories,
                           const std::map<int64_t, githubRepository>& byID,
                           const std::map<std::string, githubRepository>& byFullName) {
  for (auto& repo : repositories) {
    if (!repo.clone_url.empty() && !repo.html_url.empty())
      continue;
    const githubRepository* found = nullptr;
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
  std::string want = trimmed(projectID);
  for (const auto& repo : repositories) {
    if (trimmed(repo.project_id) == want)
      out.push_back(repo);
  }
  return out;
}

std::vector<Namespace> namespacesFromRepositories(std::string_view projectID,
                                                  const std::vector<Repository>& repositories) {
  std::vector<Namespace> out;
  std::set<std::string> seen;
  for (const auto& repo : repositories) {
    std::string repoProject = trimmed(repo.project_id);
    if (!projectID.empty() && !repoProject.empty() && repoProject != projectID)
      continue;
    Namespace ns{trimmed(repo.namespace_id), trimmed(repo.namespace_name)};
    if (ns.id.empty() && ns.name.empty())
      continue;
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
      std::string key = trimmed(repo.id);
      if (key.empty())
        key = trimmed(repo.full_name);
      if (key.empty()) {
        key =
            trimmed(repo.name) + "|" + trimmed(repo.project_id) + "|" + trimmed(repo.namespace_id);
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
    std::string projectID = trimmed(repo.project_id);
    if (projectID.empty())
      continue;
    Project* target = nullptr;
    for (auto& p : projects) {
      if (p.id == projectID) {
        target = &p;
        break;
      }
    }
    if (!target) {
      Project p;
      p.id = projectID;
      p.slug = trimmed(repo.project_slug);
      p.name = trimmed(repo.project_name);
      p.namespaces = namespacesFromRepositories(projectID, {repo});
      p.repositories.push_back(repo);
      projects.push_back(std::move(p));
      continue;
    }
    if (target->slug.empty())
      target->slug = trimmed(repo.project_slug);
    if (target->name.empty())
      target->name = trimmed(repo.project_name);
    bool haveRepo = false;
    for (const auto& r : target->repositories) {
      if (r.id == repo.id) {
        haveRepo = true;
        break;
      }
    }
    if (!haveRepo)
      target->repositories.push_back(repo);
    std::string nsID = trimmed(repo.namespace_id);
    std::string nsName = trimmed(repo.namespace_name);
    if (nsID.empty() && nsName.empty())
      continue;
    bool haveNamespace = false;
    for (const auto& n : target->namespaces) {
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
  auto projects = fetchProjects(apiURL, apiKey, timeouts);
  if (!projects)
    return base::fail(projects.error());

  std::vector<Repository> orgRepos;
  std::map<int64_t, githubRepository> byID;
  std::map<std::string, githubRepository> byFullName;
  if (!consoleToken.empty() && !organizationID.empty()) {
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

  for (auto& project : *projects) {
    if (auto ns = fetchNamespaces(apiURL, apiKey, project.id, timeouts)) {
      project.namespaces = std::move(*ns);
    }
    if (auto repos =
            fetchRepositories(apiURL, apiKey, organizationID, project.id, consoleToken, timeouts)) {
      hydrateRepositoryURLs(*repos, byID, byFullName);
      project.repositories = std::move(*repos);
    } else if (!orgRepos.empty()) {
      project.repositories = filterRepositoriesByProjectID(orgRepos, project.id);
    } else {
      project.repositories.clear();
    }
    if (project.namespaces.empty() && !project.repositories.empty()) {
      project.namespaces = namespacesFromRepositories(project.id, project.repositories);
    }
  }

  if (orgRepos.empty())
    orgRepos = collectRepositoriesFromProjects(*projects);

  OrganizationData data;
  data.id = std::string(organizationID);
  if (!orgRepos.empty()) {
    data.projects = mergeProjectsWithRepositories(std::move(*projects), orgRepos);
  } else {
    data.projects = std::move(*projects);
  }
  data.repositories = std::move(orgRepos);
  return data;
}

} // namespace cliapp
