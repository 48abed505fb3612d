#pragma once
// The organization cache ~/.quorvel/organization: the organization's projects with their
// namespaces and repositories, built from the service's listings after each login and by
// init/sync, and matched against the git remote to find identifiers without asking again.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace cliapp {

struct Namespace {
  std::string id;
  std::string name;
};

struct Repository {
  std::string id;
  std::string project_id;                // omitted from the file when empty
  std::string project_slug;              // omitted when empty
  std::string project_name;              // omitted when empty
  std::optional<int64_t> github_repo_id; // omitted when absent
  std::string name;
  std::string full_name;
  std::string clone_url;
  std::string html_url;
  std::string default_branch;
  std::string namespace_id;
  std::string namespace_name; // omitted when empty
};

struct Project {
  std::string id;
  std::string slug;
  std::string name;
  std::vector<Namespace> namespaces;
  std::vector<Repository> repositories;
};

struct OrganizationData {
  std::string id;
  std::vector<Project> projects;
  std::vector<Repository> repositories; // organization-wide list; omitted when empty
};

// One repository of the code-hosting service as the console lists it.
struct githubRepository {
  int64_t id = 0;
  std::string full_name;
  std::string clone_url;
  std::string html_url;
};

// The JSON forms of the records above (the cache file's, and the service's answers').
base::record::Record describeRecord(const Namespace*);
base::record::Record describeRecord(const Repository*);
base::record::Record describeRecord(const Project*);
base::record::Record describeRecord(const OrganizationData*);
base::record::Record describeRecord(const githubRepository*);

// Per-request time-outs of the cache build; tests shorten them.
struct OrgFetchTimeouts {
  std::chrono::milliseconds projectList{30000};
  std::chrono::milliseconds other{10000};
};

// --- the requests ---------------------------------------------------------------------------

// Builds the cache. Only a failure of the project list is an error; the other requests fall
// back as described at each step.
base::Result<OrganizationData> fetchOrganizationData(std::string_view apiURL,
                                                     std::string_view apiKey,
                                                     std::string_view organizationID,
                                                     std::string_view consoleToken,
                                                     const OrgFetchTimeouts& timeouts = {});
// An answer that is not a project list (another status, a web page, JSON of another shape)
// fails with "failed to fetch projects: ..." and, as its detail, what came instead for the
// user: "status 404 (text/plain)", "a web page (text/html)", "an empty body (status 200)".
base::Result<std::vector<Project>> fetchProjects(std::string_view apiURL, std::string_view apiKey,
                                                 const OrgFetchTimeouts& timeouts = {});
// The service's answer to the project listing: a JSON object with a "projects" list.
bool isProjectList(std::string_view body);
base::Result<std::vector<Namespace>> fetchNamespaces(std::string_view apiURL,
                                                     std::string_view apiKey,
                                                     std::string_view projectID,
                                                     const OrgFetchTimeouts& timeouts = {});
// The project's repositories with the API key when both are known, else the organization's
// (filtered by project) with the console token, else an empty list without a request.
base::Result<std::vector<Repository>>
fetchRepositories(std::string_view apiURL, std::string_view apiKey, std::string_view organizationID,
                  std::string_view projectID, std::string_view consoleToken,
                  const OrgFetchTimeouts& timeouts = {});
base::Result<std::vector<githubRepository>>
fetchGitHubRepositoriesForOrganization(std::string_view apiURL, std::string_view organizationID,
                                       std::string_view consoleToken,
                                       const OrgFetchTimeouts& timeouts = {});

// --- the merge ------------------------------------------------------------------------------

void hydrateRepositoryURLs(std::vector<Repository>& repositories,
                           const std::map<int64_t, githubRepository>& byID,
                           const std::map<std::string, githubRepository>& byFullName);
std::vector<Repository> filterRepositoriesByProjectID(const std::vector<Repository>& repositories,
                                                      std::string_view projectID);
std::vector<Namespace> namespacesFromRepositories(std::string_view projectID,
                                                  const std::vector<Repository>& repositories);
std::vector<Repository> collectRepositoriesFromProjects(const std::vector<Project>& projects);
std::vector<Project> mergeProjectsWithRepositories(std::vector<Project> projects,
                                                   const std::vector<Repository>& repositories);

// --- the file -------------------------------------------------------------------------------

// The file's bytes: two-space indent, no trailing newline.
std::string marshalOrganizationData(const OrganizationData& data);
base::Result<OrganizationData> parseOrganizationData(std::string_view text);
// Projects in the cache's project form, as the login poll answer carries them.
base::Result<std::vector<Project>> projectsFromJSON(const nlohmann::ordered_json& list);

base::Result<void> saveOrganizationData(const OrganizationData& data);
base::Result<OrganizationData> loadOrganizationData();
// The content of ~/.quorvel/organization_id unchanged (callers trim it).
base::Result<std::string> getOrganizationID();

} // namespace cliapp
