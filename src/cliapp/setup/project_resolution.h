#pragma once
// Turning what the user gave (--project, --namespace), what the repository shows (git remote,
// folder name) and what the machine remembers (organization cache, workspace scope) into the
// service's project, namespace and repository identifiers; creating or registering what is
// missing once the user agrees.
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cliapp/account/org_cache.h"

namespace cliapp {

// --- names ----------------------------------------------------------------------------------

// A project slug from the origin remote's last path element (without ".git"), else from the
// folder's name; sanitised.
std::string detectProjectID(const std::filesystem::path& dir);
// Lower case; bytes other than a-z 0-9 - _ become "-"; "--" becomes "-" in one pass; no "-" at
// either end.
std::string sanitizeProjectID(std::string_view text);
// The trimmed text parses as a UUID (36-character, urn:uuid:, braced or 32 hex digits).
bool isUUID(std::string_view text);

// --- organization cache lookups (a miss gives empty results; nullptr is "no cache") ---------

std::pair<std::string, std::string> findProjectFromGitRemote(std::string_view remote,
                                                             const OrganizationData* cache);
std::string findRepositoryIDFromGitRemote(std::string_view remote, const OrganizationData* cache,
                                          std::string_view projectFilter);
std::optional<Repository> findRepositoryFromGitRemote(std::string_view remote,
                                                      const OrganizationData* cache,
                                                      std::string_view projectFilter);
std::string findRepositoryIDByGitRemote(std::string_view remote,
                                        const std::vector<Repository>& repositories);
// (project UUID, namespace UUID); never fails.
std::pair<std::string, std::string> getProjectAndNamespace(const OrganizationData* cache,
                                                           std::string_view project,
                                                           std::string_view namespaceValue);

// --- the workspace scope --------------------------------------------------------------------

struct ExistingScope {
  std::string Project, Namespace, ProjectUUID, NamespaceUUID, RepositoryUUID;
};
// The trimmed scope of the folder's workspace; all empty when it cannot be loaded. `init` takes
// it as it is; the skills listing completes it from the user configuration.
ExistingScope readExistingConfigWithUUID(const std::filesystem::path& dir);
// For a workspace whose scope does not know its project: the identifiers another workspace of
// the same repository has. In order: the workspace's own watch.yaml (a damaged scope.yaml lost
// them), for a worktree the main checkout's workspace (through git's commondir), else a
// workspace whose root_dir has the same git remote. nullopt when the scope knows the project
// or nothing is found. Names are the identifiers when only watch.yaml gave them.
std::optional<ExistingScope> borrowedWorkspaceScope(const std::filesystem::path& dir);
// The root of another workspace of the same repository whose scope knows its project and
// namespace: for a linked worktree its main checkout, else the first workspace whose root has
// the same git remote. Its identifiers and watch settings are the ones `dir` borrows.
std::optional<std::string> siblingWorkspaceRoot(const std::filesystem::path& dir);
bool canReuseExistingUUID(std::string_view existingName, std::string_view wantedName,
                          std::string_view existingUUID);

// --- questions --------------------------------------------------------------------------------

// One line, trimmed; end of input counts as what was read so far.
base::Result<std::string> readPromptLine(std::istream& in);
// "y" or "yes" in any case; anything else (end of input too) is no.
base::Result<bool> readYesNo(std::istream& in);
base::Result<std::string> promptForInitProjectSlug(std::ostream& out, std::istream& in);
base::Result<std::string> promptForInitNamespace(std::ostream& out, std::istream& in,
                                                 std::string_view project);

// --- service calls ------------------------------------------------------------------------------

// Time limit of the listings and of the repository registration, and of a creation.
inline constexpr std::chrono::milliseconds kProjectLookupTimeout{15000};
inline constexpr std::chrono::milliseconds kCreationTimeout{30000};

base::Result<std::string> createProject(std::string_view apiURL, std::string_view apiKey,
                                        std::string_view slug, std::string_view name);
base::Result<std::string> lookupProjectBySlug(std::string_view apiURL, std::string_view apiKey,
                                              std::string_view slug);
base::Result<std::string> createNamespace(std::string_view apiURL, std::string_view apiKey,
                                          std::string_view projectUUID, std::string_view name);
base::Result<std::string> lookupNamespaceByName(std::string_view apiURL, std::string_view apiKey,
                                                std::string_view projectUUID,
                                                std::string_view name);
// The clone URL is sent without any credentials it carries.
base::Result<std::string> registerRepository(std::string_view apiURL, std::string_view apiKey,
                                             std::string_view projectUUID,
                                             std::string_view namespaceUUID, std::string_view name,
                                             std::string_view cloneURL);

// --- the organization cache ------------------------------------------------------------------

struct CacheRefresh {
  std::optional<OrganizationData> cache; // the one to go on with, also after a failure
  std::optional<base::Error> error;
};
// Fetches the organization afresh and saves it as the cache. A failed fetch keeps the given
// cache; a failed save goes on with the fresh data.
CacheRefresh refreshOrganizationCache(std::string_view apiURL, std::string_view apiKey,
                                      std::optional<OrganizationData> cache);

// --- the procedure of init ----------------------------------------------------------------------

struct InitResolutionInput {
  std::string apiURL;
  std::string apiKey;
  std::string projectFlag;   // --project
  std::string namespaceFlag; // --namespace
  std::filesystem::path workDir;
  std::optional<OrganizationData> cache;
};

struct InitResolution {
  std::string projectValue;
  std::string namespaceValue;
  std::string projectUUID;
  std::string namespaceUUID;
  std::string repositoryUUID; // may be empty
  std::string gitRemote;      // may be empty
  std::optional<OrganizationData> cache;
};

// Lines to `out`, the noted errors to `err` as "Error: ..." lines, answers from `in`.
base::Result<InitResolution> resolveInitProject(const InitResolutionInput& input, std::ostream& out,
                                                std::ostream& err, std::istream& in);

} // namespace cliapp
