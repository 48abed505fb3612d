/*
 * Works out which project, namespace and repository of the service a work folder belongs to during
 * init, filling an InitResolution with their names and identifiers. resolveInitProject drives one
 * InitResolver through fixed steps: choose names from flags, the git remote, the organization
 * cache and an earlier scope; take identifiers already known; fetch a fresh organization copy,
 * prompt, and create the project and namespace with consent while still unknown; report what is
 * missing; then find the repository or register it with consent. The free functions are the
 * lookups, prompts and HTTP calls those steps use.
 */
#include "cliapp/setup/project_resolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/jsondecode.h"
#include "base/record.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/git_helpers.h"
#include "platform/http_client.h"
#include "quorvel/answer_shape.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// The last element of a path as filepath.Base gives it.
std::string baseName(const fs::path& dir) {
  // Trailing slashes go first, so "/a/b/" gives "b"; "/" stays "/" and an empty path gives ".".
  // Only '/' counts as a separator.
  std::string s = dir.string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  if (s.empty())
    return ".";
  size_t slash = s.rfind('/');
  return slash == std::string::npos || s.size() == 1 ? s : s.substr(slash + 1);
}

// The remote match of the repository-id lookups: the normalised clone (else web) address, or
// the owner/repository name.
bool matchesRemote(const Repository& repo, const std::string& normalized) {
  // The web address is compared only when the clone address is empty; both comparisons ignore
  // case.
  std::string address =
      repo.clone_url.empty() ? normalizeGitURL(repo.html_url) : normalizeGitURL(repo.clone_url);
  if (!address.empty() && base::equalFold(address, normalized))
    return true;
  return !repo.full_name.empty() &&
         base::equalFold(repo.full_name, extractRepoFullName(normalized));
}

std::pair<std::string, std::string> projectAndNamespaceOf(const Repository& repo,
                                                          std::string project) {
  // The namespace is the trimmed name, else the trimmed identifier.
  std::string ns = base::trimSpace(repo.namespace_name);
  if (ns.empty())
    ns = base::trimSpace(repo.namespace_id);
  return {std::move(project), std::move(ns)};
}

// --- service answers ---

struct projectEntry {
  std::string ID;
  std::string Slug;
  std::string Name;
};
// The field table base::record::decode uses for one listed project: JSON keys "id", "slug" and
// "name".
base::record::Record describeRecord(const projectEntry*) {
  using base::record::field;
  return {"cliapp.projectEntry",
          {field("id", &projectEntry::ID), field("slug", &projectEntry::Slug),
           field("name", &projectEntry::Name)}};
}
struct projectList {
  base::List<projectEntry> Projects;
};
// The listing answer is an object whose "projects" member holds the entries.
base::record::Record describeRecord(const projectList*) {
  return {"cliapp.projectList", {base::record::field("projects", &projectList::Projects)}};
}
struct namespaceEntry {
  std::string ID;
  std::string Name;
};
base::record::Record describeRecord(const namespaceEntry*) {
  using base::record::field;
  return {"cliapp.namespaceEntry",
          {field("id", &namespaceEntry::ID), field("name", &namespaceEntry::Name)}};
}
struct namespaceList {
  base::List<namespaceEntry> Namespaces;
};
// The namespace listing answer is an object whose "namespaces" member holds the entries.
base::record::Record describeRecord(const namespaceList*) {
  return {"cliapp.namespaceList", {base::record::field("namespaces", &namespaceList::Namespaces)}};
}

using StringBody = std::vector<std::pair<std::string, std::string>>;

base::Result<platform::HttpResponse> serviceCall(std::string_view method, std::string_view apiURL,
                                                 const std::string& path, std::string_view apiKey,
                                                 const std::optional<StringBody>& body,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  platform::HttpRequest req;
  req.method = std::string(method);
  // Every call sends the API key as X-API-Key; a body is a flat object of string values marshalled
  // with sorted keys, and a call without a body sends no Content-Type.
  req.url = std::string(apiURL) + path;
  req.headers.emplace_back("X-API-Key", std::string(apiKey));
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *body)
      doc[key] = value;
    base::gojson::sortKeys(doc);
    req.body = base::gojson::marshal(doc);
  }
  req.timeout = timeout;
  // A background context means only `timeout` bounds the call.
  return platform::send(base::Context::background(), req);
}

// The answer's "id" when it is a non-empty string. An empty one is refused: it would pass as
// created and only fail later with a misleading message.
std::optional<std::string> answerID(std::string_view body) {
  // A body that is not JSON or not an object gives nullopt, not an error; createdID rejects such
  // bodies before asking for the id.
  auto doc = base::gojson::parse(body);
  if (!doc || !doc->is_object())
    return std::nullopt;
  auto it = doc->find("id");
  if (it == doc->end() || !it->is_string())
    return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty())
    return std::nullopt;
  return id;
}

// The identifier of a successful creation answer from `path` of the service at `address`;
// `failure` names the step for a status of 400 and above, `what` the missing identifier.
base::Result<std::string> createdID(const platform::HttpResponse& resp, std::string_view address,
                                    std::string_view path, std::string_view failure,
                                    std::string_view what);

// A listing after a 409: its failure says that the thing exists but could not be found.
base::Result<std::string> existingID(std::string_view what, std::string_view name,
                                     base::Result<std::string> found) {
  if (found)
    return found;
  return base::fail(base::wrap(
      fmt::format("{} {} already exists but could not be retrieved", what, base::goQuote(name)),
      found.error()));
}

// A decode failure of an answer that must be a JSON object, with the decoder's text.
base::Result<void> requireJSONObject(std::string_view body) {
  TRY_ASSIGN(auto doc, base::gojson::parse(body));
  // JSON null passes the shape check, then answerID finds no id and createdID fails with "invalid
  // response: missing <what> id".
  if (!doc.is_object() && !doc.is_null())
    return base::fail(
        base::jsondecode::valueError(base::jsondecode::kindOf(doc), "map[string]interface {}"));
  return {};
}

base::Result<std::string> createdID(const platform::HttpResponse& resp, std::string_view address,
                                    std::string_view path, std::string_view failure,
                                    std::string_view what) {
  // The checks go from least to most specific: a status of 400 or more is reported by its status
  // even when the body is a page, then a non-JSON answer by what answered, then a body that is not
  // an object, then a missing or empty id.
  if (resp.status >= 400)
    return base::fail(fmt::format("{}: status {}", failure, resp.status));
  // A page says what answered, not where a parser stopped reading it.
  if (auto page = quorvel::answerNotJSON(address, path, quorvel::contentTypeOf(resp), resp.body))
    return base::fail(*page);
  TRY(requireJSONObject(resp.body));
  if (auto id = answerID(resp.body))
    return *id;
  return base::fail(fmt::format("invalid response: missing {} id", what));
}

} // namespace

// --- names ------------------------------------------------------------------------------------

std::string sanitizeProjectID(std::string_view text) {
  // Lowercases, makes each byte outside a-z, 0-9, '-' and '_' a dash (non-ASCII bytes too),
  // collapses "--" pairs in one pass and trims dashes at both ends: "My Repo!!" gives "my-repo",
  // while "a---b" keeps "a--b". Empty or all-dash text gives "".
  std::string s = base::toLower(text);
  for (char& c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep)
      c = '-';
  }
  s = base::replaceAll(s, "--", "-");
  size_t start = s.find_first_not_of('-');
  if (start == std::string::npos)
    return "";
  size_t end = s.find_last_not_of('-');
  return s.substr(start, end - start + 1);
}

std::string detectProjectID(const fs::path& dir) {
  // Uses the last '/'-separated segment of the remote without ".git": a remote ending
  // "/team/My.Repo.git" gives "my-repo", and "git@host:repo.git", having no slash, gives
  // "git-host-repo". Without a remote the folder's name is used.
  std::string remote = getGitRemote(dir);
  if (!remote.empty()) {
    size_t slash = remote.rfind('/');
    std::string last = slash == std::string::npos ? remote : remote.substr(slash + 1);
    if (base::hasSuffix(last, ".git"))
      last.resize(last.size() - 4);
    return sanitizeProjectID(last);
  }
  return sanitizeProjectID(baseName(dir));
}

bool isUUID(std::string_view text) {
  // Surrounding whitespace is ignored, so " <uuid> " counts.
  return base::parseUUID(base::trimSpace(text)).has_value();
}

// --- cache lookups ------------------------------------------------------------------------------

std::pair<std::string, std::string> findProjectFromGitRemote(std::string_view remote,
                                                             const OrganizationData* cache) {
  if (remote.empty() || !cache)
    return {};
  const std::string n = normalizeGitURL(remote);
  const std::string fullName = extractRepoFullName(remote);
  // Unlike matchesRemote, clone and web addresses are both tried, compared exactly after
  // normalising; the owner/repository name is compared ignoring case.
  auto matches = [&](const Repository& repo) {
    return normalizeGitURL(repo.clone_url) == n || normalizeGitURL(repo.html_url) == n ||
           (!repo.full_name.empty() && base::equalFold(repo.full_name, fullName));
  };
  // Top-level cached repositories are searched first and give their own project slug, else their
  // project id; the first match wins.
  for (const auto& repo : cache->repositories) {
    if (!matches(repo))
      continue;
    std::string project = base::trimSpace(repo.project_slug);
    if (project.empty())
      project = base::trimSpace(repo.project_id);
    return projectAndNamespaceOf(repo, std::move(project));
  }
  // Then each project's own list, whose match takes that project's slug.
  for (const auto& project : cache->projects) {
    for (const auto& repo : project.repositories) {
      if (matches(repo))
        return projectAndNamespaceOf(repo, project.slug);
    }
  }
  return {};
}

std::string findRepositoryIDFromGitRemote(std::string_view remote, const OrganizationData* cache,
                                          std::string_view projectFilter) {
  if (remote.empty() || !cache)
    return "";
  const std::string n = normalizeGitURL(remote);
  // A remote that normalises to nothing matches no repository.
  if (n.empty())
    return "";
  for (const auto& repo : cache->repositories) {
    // With a filter, a top-level repository must name it by slug, identifier or name, ignoring
    // case; an empty filter takes every repository.
    if (!projectFilter.empty() &&
        !base::equalFold(base::trimSpace(repo.project_slug), projectFilter) &&
        !base::equalFold(base::trimSpace(repo.project_id), projectFilter) &&
        !base::equalFold(base::trimSpace(repo.project_name), projectFilter))
      continue;
    if (matchesRemote(repo, n))
      return repo.id;
  }
  for (const auto& project : cache->projects) {
    // A project's own list is searched only when that project's slug equals the filter exactly.
    if (!projectFilter.empty() && project.slug != projectFilter)
      continue;
    for (const auto& repo : project.repositories) {
      if (matchesRemote(repo, n))
        return repo.id;
    }
  }
  return "";
}

std::optional<Repository> findRepositoryFromGitRemote(std::string_view remote,
                                                      const OrganizationData* cache,
                                                      std::string_view projectFilter) {
  const std::string id = findRepositoryIDFromGitRemote(remote, cache, projectFilter);
  if (id.empty())
    return std::nullopt;
  // The record search is not filtered by project: the first repository carrying the identifier
  // found is returned.
  for (const auto& repo : cache->repositories) {
    if (base::trimSpace(repo.id) == id)
      return repo;
  }
  for (const auto& project : cache->projects) {
    for (const auto& repo : project.repositories) {
      if (base::trimSpace(repo.id) != id)
        continue;
      // A repository from a project's list inherits that project's identifier, slug and name where
      // its own record leaves them empty, so inProject and fitsResolved can judge it.
      Repository out = repo;
      if (out.project_id.empty())
        out.project_id = project.id;
      if (out.project_slug.empty())
        out.project_slug = project.slug;
      if (out.project_name.empty())
        out.project_name = project.name;
      return out;
    }
  }
  return std::nullopt;
}

std::string findRepositoryIDByGitRemote(std::string_view remote,
                                        const std::vector<Repository>& repositories) {
  // The same remote match as the cache lookups, over a list the caller supplies; the first match
  // wins.
  if (remote.empty() || repositories.empty())
    return "";
  const std::string n = normalizeGitURL(remote);
  if (n.empty())
    return "";
  for (const auto& repo : repositories) {
    if (matchesRemote(repo, n))
      return repo.id;
  }
  return "";
}

std::pair<std::string, std::string> getProjectAndNamespace(const OrganizationData* cache,
                                                           std::string_view project,
                                                           std::string_view namespaceValue) {
  if (base::trimSpace(project).empty() || !cache)
    return {};
  auto foldEq = [](std::string_view field, std::string_view want) {
    return base::equalFold(field, want) || base::equalFold(base::trimSpace(field), want);
  };
  // The first top-level repository whose project identifier equals `project`, or whose slug or
  // name matches ignoring case and edge spaces, gives its project identifier; with a namespace
  // asked for, its namespace must also match or the search goes on.
  for (const auto& repo : cache->repositories) {
    const bool projectMatch = repo.project_id == project || foldEq(repo.project_slug, project) ||
                              foldEq(repo.project_name, project);
    if (!projectMatch)
      continue;
    if (namespaceValue.empty())
      return {repo.project_id, ""};
    if (repo.namespace_id == namespaceValue || foldEq(repo.namespace_name, namespaceValue))
      return {repo.project_id, repo.namespace_id};
  }
  // Then the first matching project gives its identifier with that of a namespace matching by name
  // or identifier, or an empty namespace when none matches.
  for (const auto& p : cache->projects) {
    const bool match = p.slug == project || p.id == project || base::equalFold(p.slug, project) ||
                       base::equalFold(p.name, project);
    if (!match)
      continue;
    for (const auto& ns : p.namespaces) {
      if (ns.name == namespaceValue || ns.id == namespaceValue ||
          base::equalFold(ns.name, namespaceValue))
        return {p.id, ns.id};
    }
    return {p.id, ""};
  }
  return {};
}

// --- scope --------------------------------------------------------------------------------------

ExistingScope readExistingConfigWithUUID(const fs::path& dir) {
  auto home = base::homeDir();
  if (!home || base::trimSpace(home->string()).empty())
    return {};
  // The scope is keyed by the workspace root resolved from `dir`; without a home folder or a
  // loadable scope every field stays empty, and every field returned is trimmed.
  auto scope = workspacecfg::LoadScope(*home, workspacecfg::ResolveRoot(dir.string()));
  if (!scope)
    return {};
  return {base::trimSpace(scope->Project), base::trimSpace(scope->Namespace),
          base::trimSpace(scope->ProjectUUID), base::trimSpace(scope->NamespaceUUID),
          base::trimSpace(scope->RepositoryUUID)};
}

namespace {

// The main checkout of a linked worktree: its .git file names the worktree's git folder, whose
// commondir names the repository's own .git folder.
std::optional<fs::path> mainCheckoutOf(const fs::path& root) {
  constexpr uintmax_t kSmall = 4096;
  // Reads are capped at 4096 bytes. Example: a .git file "gitdir: /repo/.git/worktrees/wt" whose
  // commondir says "../.." resolves to /repo/.git/worktrees/wt/../.., normalised to "/repo/.git/",
  // giving /repo.
  auto dotGit = base::readRegularFile(root / ".git", kSmall);
  if (!dotGit || !base::hasPrefix(*dotGit, "gitdir:"))
    return std::nullopt;
  fs::path gitDir = base::trimSpace(std::string_view(*dotGit).substr(7));
  if (gitDir.is_relative())
    gitDir = root / gitDir;
  auto common = base::readRegularFileFollowingLinks(gitDir / "commondir", kSmall);
  if (!common)
    return std::nullopt;
  fs::path commonDir = base::trimSpace(*common);
  if (commonDir.is_relative())
    commonDir = gitDir / commonDir;
  commonDir = commonDir.lexically_normal();
  // lexically_normal leaves a trailing separator after "..", so the empty last element is dropped
  // before the name check.
  if (!commonDir.has_filename())
    commonDir = commonDir.parent_path();
  // A common folder not named .git, as in a bare repository, gives no main checkout.
  if (commonDir.filename() != ".git")
    return std::nullopt;
  return commonDir.parent_path();
}

std::optional<ExistingScope> usableScope(const fs::path& home, const std::string& root) {
  auto scope = workspacecfg::LoadScope(home, root);
  // Usable means both project and namespace identifiers parse as UUIDs; the repository identifier
  // is taken as it stands, trimmed.
  if (!scope || !isUUID(scope->ProjectUUID) || !isUUID(scope->NamespaceUUID))
    return std::nullopt;
  return ExistingScope{base::trimSpace(scope->Project), base::trimSpace(scope->Namespace),
                       base::trimSpace(scope->ProjectUUID), base::trimSpace(scope->NamespaceUUID),
                       base::trimSpace(scope->RepositoryUUID)};
}

// The root_dir line of a scope.yaml, read without knowing the root it belongs to.
std::string scopeRootDir(const fs::path& scopeFile) {
  // Reads at most 64 KiB; only the first root_dir line counts, and one pair of matching single or
  // double quotes around the value is removed.
  auto text = base::readRegularFile(scopeFile, 1 << 16);
  if (!text)
    return "";
  for (const auto& line : base::split(*text, "\n")) {
    if (!base::hasPrefix(line, "root_dir:"))
      continue;
    std::string v = base::trimSpace(std::string_view(line).substr(9));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

} // namespace

std::optional<std::string> siblingWorkspaceRoot(const fs::path& dir) {
  auto home = base::homeDir();
  if (!home || base::trimSpace(home->string()).empty())
    return std::nullopt;
  const std::string root = workspacecfg::ResolveRoot(dir.string());
  // The main checkout of a linked worktree comes first, when it is another root and its workspace
  // has a usable scope.
  if (auto main = mainCheckoutOf(root); main && main->string() != root) {
    const std::string mainRoot = workspacecfg::ResolveRoot(main->string());
    if (usableScope(*home, mainRoot))
      return mainRoot;
  }
  const std::string remote = normalizeGitURL(getGitRemote(root));
  if (remote.empty())
    return std::nullopt;
  std::error_code ec;
  std::vector<fs::path> scopes;
  // A listing error ends the loop quietly; every entry, folder or not, is tried as a place for a
  // scope.yaml.
  for (fs::directory_iterator it(workspacecfg::RootPath(*home), ec), end; !ec && it != end;
       it.increment(ec))
    scopes.push_back(it->path() / "scope.yaml");
  // Sorted paths make the pick stable when several workspaces share the remote.
  std::sort(scopes.begin(), scopes.end());
  for (const auto& file : scopes) {
    const std::string other = scopeRootDir(file);
    // A scope file is believed only when the folder it sits in is the one workspacecfg::Dir gives
    // for its own root_dir; other roots, empty ones and this root are skipped.
    if (other.empty() || other == root || workspacecfg::Dir(*home, other) != file.parent_path())
      continue;
    if (normalizeGitURL(getGitRemote(other)) != remote)
      continue;
    if (usableScope(*home, other))
      return other;
  }
  return std::nullopt;
}

std::optional<ExistingScope> borrowedWorkspaceScope(const fs::path& dir) {
  auto home = base::homeDir();
  if (!home || base::trimSpace(home->string()).empty())
    return std::nullopt;
  const std::string root = workspacecfg::ResolveRoot(dir.string());
  // Nothing is borrowed while the workspace's own scope is usable.
  if (usableScope(*home, root))
    return std::nullopt;
  // The workspace's own watch.yaml holds the identifiers a damaged scope.yaml lost.
  if (auto text = base::readRegularFileFollowingLinks(workspacecfg::WatchPath(*home, root))) {
    if (auto watch = workspacecfg::parseWatchYAML(*text);
        watch && isUUID(watch->ProjectUUID) && isUUID(watch->NamespaceUUID)) {
      // watch.yaml holds only identifiers, so they also stand in for the project and namespace
      // names; a repository identifier that is not a UUID is dropped.
      return ExistingScope{
          base::trimSpace(watch->ProjectUUID), base::trimSpace(watch->NamespaceUUID),
          base::trimSpace(watch->ProjectUUID), base::trimSpace(watch->NamespaceUUID),
          isUUID(watch->RepositoryUUID) ? base::trimSpace(watch->RepositoryUUID) : ""};
    }
  }
  if (auto sibling = siblingWorkspaceRoot(dir))
    return usableScope(*home, *sibling);
  return std::nullopt;
}

bool canReuseExistingUUID(std::string_view existingName, std::string_view wantedName,
                          std::string_view existingUUID) {
  // Emptiness is checked before trimming; the names then compare ignoring case and edge spaces, so
  // "Web" and " web " allow reuse.
  if (existingName.empty() || wantedName.empty() || existingUUID.empty())
    return false;
  return base::equalFold(base::trimSpace(existingName), base::trimSpace(wantedName));
}

// --- questions ----------------------------------------------------------------------------------

base::Result<std::string> readPromptLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Only a stream error fails; at end of input failbit is cleared but eofbit kept, so what was
  // read counts and later reads give "".
  if (in.bad())
    return base::fail("failed to read input");
  if (in.fail())
    in.clear(in.rdstate() & ~std::ios::failbit); // end of input: what was read counts
  return base::trimSpace(line);
}

base::Result<bool> readYesNo(std::istream& in) {
  TRY_ASSIGN(std::string answer, readPromptLine(in));
  answer = base::toLower(answer);
  // Any other answer, blank or end of input included, means no.
  return answer == "y" || answer == "yes";
}

base::Result<std::string> promptForInitProjectSlug(std::ostream& out, std::istream& in) {
  out << "\nNo project could be detected for this repository. Enter a project slug to create or "
         "associate (leave blank to abort): "
      << std::flush;
  // A blank answer comes back as "", which ensureProject takes as no project.
  return readPromptLine(in);
}

base::Result<std::string> promptForInitNamespace(std::ostream& out, std::istream& in,
                                                 std::string_view project) {
  if (!base::trimSpace(project).empty()) {
    out << "\nNo namespace was detected for project " << base::goQuote(project)
        << ". Enter a namespace name to create or associate (leave blank to abort): ";
  } else {
    out << "\nNo namespace was detected. Enter a namespace name to create or associate (leave "
           "blank to abort): ";
  }
  out << std::flush;
  return readPromptLine(in);
}

// --- service calls ------------------------------------------------------------------------------

base::Result<std::string> createProject(std::string_view apiURL, std::string_view apiKey,
                                        std::string_view slug, std::string_view name) {
  TRY_ASSIGN(auto resp,
             serviceCall("POST", apiURL, "/v1/projects", apiKey,
                         StringBody{{"name", std::string(name)}, {"slug", std::string(slug)}},
                         kCreationTimeout));
  // A 409 means the slug is taken: an id in the conflict answer is used as is, else the project is
  // found by listing, and a listing failure is wrapped to say it exists but could not be
  // retrieved.
  if (resp.status == 409) {
    if (auto id = answerID(resp.body))
      return *id;
    return existingID("project", slug, lookupProjectBySlug(apiURL, apiKey, slug));
  }
  return createdID(resp, apiURL, "/v1/projects", "failed to create project", "project");
}

base::Result<std::string> lookupProjectBySlug(std::string_view apiURL, std::string_view apiKey,
                                              std::string_view slug) {
  TRY_ASSIGN(auto resp, serviceCall("GET", apiURL, "/v1/projects", apiKey, std::nullopt,
                                    kProjectLookupTimeout));
  // Only 200 is accepted.
  if (resp.status != 200)
    return base::fail(fmt::format("failed to list projects: status {}", resp.status));
  TRY_ASSIGN(auto list, base::record::decode<projectList>(resp.body));
  for (const auto& p : list.Projects) {
    // The first listed project whose slug matches, exactly or ignoring case, or whose name matches
    // ignoring case, wins.
    if (p.Slug == slug || base::equalFold(p.Slug, slug) || base::equalFold(p.Name, slug))
      return p.ID;
  }
  return base::fail(fmt::format("project {} not found after listing", base::goQuote(slug)));
}

base::Result<std::string> createNamespace(std::string_view apiURL, std::string_view apiKey,
                                          std::string_view projectUUID, std::string_view name) {
  // The project identifier is path-escaped into the address.
  const std::string path = fmt::format("/v1/projects/{}/namespaces", base::pathEscape(projectUUID));
  TRY_ASSIGN(auto resp, serviceCall("POST", apiURL, path, apiKey,
                                    StringBody{{"name", std::string(name)}}, kCreationTimeout));
  // Unlike createProject, a namespace conflict always lists; an id in the conflict answer is not
  // used.
  if (resp.status == 409)
    return existingID("namespace", name, lookupNamespaceByName(apiURL, apiKey, projectUUID, name));
  return createdID(resp, apiURL, path, "failed to create namespace", "namespace");
}

base::Result<std::string> lookupNamespaceByName(std::string_view apiURL, std::string_view apiKey,
                                                std::string_view projectUUID,
                                                std::string_view name) {
  TRY_ASSIGN(auto resp,
             serviceCall("GET", apiURL,
                         fmt::format("/v1/projects/{}/namespaces", base::pathEscape(projectUUID)),
                         apiKey, std::nullopt, kProjectLookupTimeout));
  if (resp.status != 200)
    return base::fail(fmt::format("failed to list namespaces: status {}", resp.status));
  TRY_ASSIGN(auto list, base::record::decode<namespaceList>(resp.body));
  for (const auto& ns : list.Namespaces) {
    if (ns.Name == name || base::equalFold(ns.Name, name))
      return ns.ID;
  }
  return base::fail(fmt::format("namespace {} not found after listing", base::goQuote(name)));
}

base::Result<std::string> registerRepository(std::string_view apiURL, std::string_view apiKey,
                                             std::string_view projectUUID,
                                             std::string_view namespaceUUID, std::string_view name,
                                             std::string_view cloneURL) {
  // The clone address goes through base::withoutUserInfo before sending; the folder name given
  // serves as both name and full_name.
  StringBody body = {{"clone_url", base::withoutUserInfo(cloneURL)},
                     {"full_name", std::string(name)},
                     {"name", std::string(name)},
                     {"namespace_id", std::string(namespaceUUID)}};
  const std::string path =
      fmt::format("/v1/projects/{}/repositories", base::pathEscape(projectUUID));
  TRY_ASSIGN(auto resp, serviceCall("POST", apiURL, path, apiKey, body, kProjectLookupTimeout));
  return createdID(resp, apiURL, path, "failed to register repository", "repository");
}

// --- the organization cache ------------------------------------------------------------------

CacheRefresh refreshOrganizationCache(std::string_view apiURL, std::string_view apiKey,
                                      std::optional<OrganizationData> cache) {
  // A cache always comes back on success, the fresh one, and on failure what was given, beside the
  // error, so a failed refresh still leaves usable data; only a missing input gives none.
  if (!cache)
    return {std::nullopt, base::Error("organization data is nil")};
  std::string orgID = base::trimSpace(cache->id);
  if (orgID.empty()) {
    // Without an identifier in the cache, the stored organization identifier is used.
    auto stored = getOrganizationID();
    // A token login saves no organization: there is nothing to refresh, and nothing to say.
    if (!stored && base::is(stored.error(), base::ErrNotExist()))
      return {std::move(cache), std::nullopt};
    if (!stored)
      return {std::move(cache),
              base::wrap("failed to determine organization id for cache refresh", stored.error())};
    orgID = base::trimSpace(*stored);
    if (orgID.empty())
      return {std::move(cache), base::Error("organization id is empty")};
  }
  auto fresh = fetchOrganizationData(apiURL, apiKey, orgID, "");
  if (!fresh)
    return {std::move(cache), fresh.error()};
  // A fresh copy that cannot be saved is still returned, together with the save error.
  if (auto saved = saveOrganizationData(*fresh); !saved)
    return {std::move(*fresh),
            base::wrap("failed to save refreshed organization cache", saved.error())};
  return {std::move(*fresh), std::nullopt};
}

// --- the procedure ------------------------------------------------------------------------------

namespace {

// One resolution: what it has read, what it has decided so far, and where it talks.
struct InitResolver {
  const InitResolutionInput& input;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  // The result being built; its cache starts as the input's and freshLookup may replace it with a
  // fresh copy.
  InitResolution r;
  // What an earlier init stored for this workspace, or borrowed from a worktree's main checkout or
  // a checkout sharing the remote.
  ExistingScope scope;
  std::optional<Repository> found; // the cache's repository for the git remote
  bool noRemote = false;
  // The remote is missing or the organization cache does not know it (always so after a token
  // login, whose cache cannot be refreshed): what an earlier init stored in the scope stands.
  bool scopeStands = false;
  // Collected rather than returned at once, so a missing project and a missing namespace are both
  // reported before init fails.
  std::vector<std::string> problems;

  // Null when there is no cache; every lookup then finds nothing.
  const OrganizationData* cache() const { return r.cache ? &*r.cache : nullptr; }

  // What the scope, the git remote and the cache say, and the values they give.
  void chooseValues() {
    // Project priority: --project, then the remote's project in the cache, then the scope's name
    // when the scope stands, then, only without a remote, a name derived from the folder. A remote
    // the cache does not know, with no stored project name, leaves the value empty so
    // ensureProject prompts.
    scope = readExistingConfigWithUUID(input.workDir);
    // A worktree or a second checkout of a repository set up before is no stranger.
    if (!isUUID(scope.ProjectUUID)) {
      if (auto borrowed = borrowedWorkspaceScope(input.workDir))
        scope = std::move(*borrowed);
    }
    r.gitRemote = getGitRemote(input.workDir);
    noRemote = r.gitRemote.empty();
    auto [remoteProject, remoteNamespace] = findProjectFromGitRemote(r.gitRemote, cache());
    found = findRepositoryFromGitRemote(r.gitRemote, cache(), "");
    scopeStands = remoteProject.empty() && !found;
    // A named project the cache knows the remote under another project of: the remote's
    // namespace is that other project's and is not taken.
    if (!input.projectFlag.empty() && !(found && inProject(*found, input.projectFlag)))
      remoteNamespace.clear();

    if (!input.projectFlag.empty()) {
      r.projectValue = input.projectFlag;
    } else if (!remoteProject.empty()) {
      r.projectValue = remoteProject;
      // The name comes from the service, so terminal controls are escaped before printing.
      out << "✓ Detected project from git remote: " << base::escapeTerminalControls(remoteProject)
          << "\n";
    } else if (!scope.Project.empty() && scopeStands) {
      r.projectValue = scope.Project;
    } else if (noRemote) {
      r.projectValue = detectProjectID(input.workDir);
    }
    if (!input.namespaceFlag.empty())
      r.namespaceValue = input.namespaceFlag;
    else if (!remoteNamespace.empty())
      r.namespaceValue = remoteNamespace;
    else if (scopeStands)
      r.namespaceValue = scope.Namespace;
  }

  // Whether a cached repository belongs to the project value (its identifier, slug or name).
  static bool inProject(const Repository& repo, std::string_view project) {
    const std::string want = base::trimSpace(project);
    // Trimmed throughout; the identifier compares exactly, slug and name ignoring case, and an
    // empty value matches nothing.
    return !want.empty() && (base::trimSpace(repo.project_id) == want ||
                             base::equalFold(base::trimSpace(repo.project_slug), want) ||
                             base::equalFold(base::trimSpace(repo.project_name), want));
  }
  static bool inNamespace(const Repository& repo, std::string_view namespaceValue) {
    const std::string want = base::trimSpace(namespaceValue);
    return !want.empty() && (base::trimSpace(repo.namespace_id) == want ||
                             base::equalFold(base::trimSpace(repo.namespace_name), want));
  }
  // A repository may give its identifier only to the project and namespace resolved: one
  // project's repository never stands for another's. What the record does not say does not
  // count against it.
  bool fitsResolved(const Repository& repo) const {
    const std::string project = base::trimSpace(repo.project_id);
    const std::string ns = base::trimSpace(repo.namespace_id);
    // Example: a record with no project identifier but slug "web" fits only when the project value
    // is "web", and one with no identifier, slug or name fits any project; a record with an
    // identifier must equal the resolved UUID.
    const bool projectFits = project.empty() ? (base::trimSpace(repo.project_slug).empty() &&
                                                base::trimSpace(repo.project_name).empty()) ||
                                                   inProject(repo, r.projectValue)
                                             : project == r.projectUUID;
    const bool namespaceFits = ns.empty() ? base::trimSpace(repo.namespace_name).empty() ||
                                                inNamespace(repo, r.namespaceValue)
                                          : ns == r.namespaceUUID;
    return projectFits && namespaceFits;
  }

  // The identifiers the cache, its repository for the remote and the scope know.
  void knownUUIDs() {
    // The cache's answer for the chosen names comes first; the remote's repository then fills only
    // what is still blank.
    std::tie(r.projectUUID, r.namespaceUUID) =
        getProjectAndNamespace(cache(), r.projectValue, r.namespaceValue);
    // The remote's repository speaks only for its own project and namespace: a --project or
    // --namespace that names others is looked up by itself.
    const bool foundProject = found && inProject(*found, r.projectValue);
    const bool foundNamespace = foundProject && (base::trimSpace(r.namespaceValue).empty() ||
                                                 inNamespace(*found, r.namespaceValue));
    if (r.projectUUID.empty() && foundProject && isUUID(found->project_id))
      r.projectUUID = base::trimSpace(found->project_id);
    // Its namespace is taken only when its project is the one resolved, so a namespace identifier
    // never crosses projects.
    if (r.namespaceUUID.empty() && foundNamespace && isUUID(found->namespace_id) &&
        base::trimSpace(found->project_id) == r.projectUUID)
      r.namespaceUUID = base::trimSpace(found->namespace_id);
    // The scope's identifiers count only when the scope stands; when the cache knows the remote,
    // they are not consulted.
    if (!scopeStands)
      return;
    // Example: the scope stored project "web" with its UUID and the value is "Web", so the UUID is
    // reused.
    if (r.projectUUID.empty() &&
        canReuseExistingUUID(scope.Project, r.projectValue, scope.ProjectUUID))
      r.projectUUID = scope.ProjectUUID;
    // The scope's namespace belongs to the scope's project: another project never takes it.
    if (r.namespaceUUID.empty() && !r.projectUUID.empty() && r.projectUUID == scope.ProjectUUID &&
        canReuseExistingUUID(scope.Namespace, r.namespaceValue, scope.NamespaceUUID))
      r.namespaceUUID = scope.NamespaceUUID;
  }

  // A fresh copy of the organization may know what the snapshot does not; failures are silent.
  void freshLookup(bool replaceCache) {
    auto fresh =
        fetchOrganizationData(input.apiURL, input.apiKey, input.cache ? input.cache->id : "", "");
    if (!fresh)
      return;
    auto [p, n] = getProjectAndNamespace(&*fresh, r.projectValue, r.namespaceValue);
    // With replaceCache the fresh copy replaces the cache only when it knows the project, so later
    // repository lookups see it; otherwise only a namespace identifier is taken and the cache
    // stays.
    if (replaceCache) {
      if (!isUUID(p))
        return;
      r.projectUUID = p;
      if (isUUID(n))
        r.namespaceUUID = n;
      r.cache = std::move(*fresh);
    } else if (isUUID(n)) {
      r.namespaceUUID = n;
    }
  }

  // Asks before creating what was named but is unknown; "<what> %q not found; aborting init"
  // when the user declines.
  base::Result<std::string>
  createAfterConsent(std::string_view what, std::string_view name,
                     const std::function<base::Result<std::string>()>& create) {
    out << "\n"
        << what << " " << base::goQuote(name)
        << " was not found in your local config. Would you like to create it or associate an "
           "existing one? [y/N]: "
        << std::flush;
    // Only "y" or "yes" in any case goes on; a blank answer or end of input declines and aborts
    // init.
    TRY_ASSIGN(bool yes, readYesNo(in));
    const std::string lower = base::toLower(what);
    if (!yes)
      return base::fail(fmt::format("{} {} not found; aborting init", lower, base::goQuote(name)));
    // A failure is wrapped with the lowercased kind and quoted name, as in "failed to create
    // project \"web\"".
    auto id = create();
    if (!id)
      return base::fail(base::wrap(
          fmt::format("failed to create {} {}", lower, base::goQuote(name)), id.error()));
    out << "✓ " << what << " " << base::goQuote(name) << " created\n";
    return id;
  }

  base::Result<void> ensureProject() {
    // A name without an identifier first tries a fresh organization copy before any prompt.
    if (!isUUID(r.projectUUID) && !base::trimSpace(r.projectValue).empty())
      freshLookup(true);
    if (isUUID(r.projectUUID))
      return {};
    if (base::trimSpace(r.projectValue).empty()) {
      TRY_ASSIGN(r.projectValue, promptForInitProjectSlug(out, in));
      // A typed slug is looked up as --project is before a new project is offered.
      if (!base::trimSpace(r.projectValue).empty()) {
        std::tie(r.projectUUID, r.namespaceUUID) =
            getProjectAndNamespace(cache(), r.projectValue, r.namespaceValue);
        if (!isUUID(r.projectUUID))
          freshLookup(true);
        if (isUUID(r.projectUUID))
          return {};
      }
    }
    // A blank prompt answer only records a problem, so ensureNamespace can add its own before
    // reportProblems fails.
    if (base::trimSpace(r.projectValue).empty()) {
      problems.push_back("no project specified; provide one via --project or ensure your git "
                         "remote is linked to a repository in Quorvel");
      return {};
    }
    // The project value serves as both slug and name; a taken slug resolves to the existing
    // project through createProject's 409 path.
    TRY_ASSIGN(r.projectUUID, createAfterConsent("Project", r.projectValue, [this] {
                 return createProject(input.apiURL, input.apiKey, r.projectValue, r.projectValue);
               }));
    return {};
  }

  base::Result<void> ensureNamespace() {
    // Lookups and the prompt need a project identifier; without one the step falls through to
    // record a problem.
    if (!isUUID(r.namespaceUUID) && !base::trimSpace(r.namespaceValue).empty() &&
        isUUID(r.projectUUID))
      freshLookup(false);
    if (!isUUID(r.namespaceUUID) && isUUID(r.projectUUID) &&
        base::trimSpace(r.namespaceValue).empty()) {
      TRY_ASSIGN(r.namespaceValue, promptForInitNamespace(out, in, r.projectValue));
      if (!base::trimSpace(r.namespaceValue).empty())
        freshLookup(false);
    }
    if (isUUID(r.namespaceUUID))
      return {};
    if (base::trimSpace(r.namespaceValue).empty() || !isUUID(r.projectUUID)) {
      problems.push_back("no namespace specified; provide one via --namespace or ensure your git "
                         "remote is linked to a repository in Quorvel");
      return {};
    }
    TRY_ASSIGN(r.namespaceUUID, createAfterConsent("Namespace", r.namespaceValue, [this] {
                 return createNamespace(input.apiURL, input.apiKey, r.projectUUID,
                                        r.namespaceValue);
               }));
    return {};
  }

  base::Result<void> reportProblems() {
    if (problems.empty())
      return {};
    // Every problem goes to the error stream, then one generic failure stops resolution before any
    // repository work.
    for (const auto& p : problems)
      err << "Error: " << p << "\n";
    err << std::flush;
    return base::fail("initialization aborted — resolve the errors above and retry");
  }

  // The repository the cache, the scope or the folder's name points at, if any.
  void findKnownRepository() {
    // Order: the remote's repository when it fits, then a remote match within the project value,
    // then the scope's repository when the scope stands, then a folder-name match in the cache.
    if (found && fitsResolved(*found))
      r.repositoryUUID = base::trimSpace(found->id);
    if (r.repositoryUUID.empty()) {
      if (auto inProjectRepo = findRepositoryFromGitRemote(r.gitRemote, cache(), r.projectValue);
          inProjectRepo && fitsResolved(*inProjectRepo))
        r.repositoryUUID = base::trimSpace(inProjectRepo->id);
    }
    if (r.repositoryUUID.empty() && scopeStands)
      r.repositoryUUID = scope.RepositoryUUID;
    if (!r.repositoryUUID.empty() || !r.cache)
      return;
    // The folder name is compared ignoring case with a repository's name or the last segment of
    // its full name; the project slug must equal the project value exactly, and a repository with
    // a namespace must be in the resolved one.
    const std::string dirName = baseName(input.workDir);
    for (const auto& project : r.cache->projects) {
      if (!r.projectValue.empty() && project.slug != r.projectValue)
        continue;
      for (const auto& repo : project.repositories) {
        std::string fullLast = repo.full_name;
        if (size_t slash = fullLast.rfind('/'); slash != std::string::npos)
          fullLast = fullLast.substr(slash + 1);
        if (!base::equalFold(repo.name, dirName) && !base::equalFold(fullLast, dirName))
          continue;
        if (!base::trimSpace(repo.namespace_id).empty() &&
            base::trimSpace(repo.namespace_id) != r.namespaceUUID)
          continue;
        out << "✓ Detected repository from directory name: "
            << base::escapeTerminalControls(repo.name) << "\n";
        r.repositoryUUID = repo.id;
        return;
      }
    }
  }

  // The service's list of the project's repositories, then a registration the user agrees to.
  base::Result<void> lookUpOrRegisterRepository() {
    // Needs a cache, whose organization identifier the listing takes; a listing failure is printed
    // as a note and falls through to the registration offer.
    if (r.repositoryUUID.empty() && r.cache) {
      auto repos = fetchRepositories(input.apiURL, input.apiKey, r.cache->id, r.projectUUID, "");
      if (!repos)
        out << "  Note: Failed to list project repositories for repository detection: "
            << repos.error().message() << "\n";
      else {
        // Other projects' and namespaces' records are removed first, so the remote match cannot
        // take their identifiers.
        std::erase_if(*repos, [this](const Repository& repo) { return !fitsResolved(repo); });
        r.repositoryUUID = findRepositoryIDByGitRemote(r.gitRemote, *repos);
      }
    }
    if (!r.repositoryUUID.empty())
      return {};
    out << "\nNo repository found in Quorvel for this project.\n"
        << "Would you like to register this repository in Quorvel? [y/N]: " << std::flush;
    TRY_ASSIGN(bool yes, readYesNo(in));
    // Declining leaves the repository identifier empty without failing init.
    if (!yes)
      return {};
    const std::string dirName = baseName(input.workDir);
    auto id = registerRepository(input.apiURL, input.apiKey, r.projectUUID, r.namespaceUUID,
                                 dirName, r.gitRemote);
    // A failed registration is only a warning; init goes on without a repository identifier.
    if (!id) {
      out << "  Warning: Failed to register repository: " << id.error().message() << "\n";
      return {};
    }
    out << "✓ Repository " << base::goQuote(dirName) << " registered in Quorvel\n";
    r.repositoryUUID = *id;
    return {};
  }
};

} // namespace

base::Result<InitResolution> resolveInitProject(const InitResolutionInput& input, std::ostream& out,
                                                std::ostream& err, std::istream& in) {
  // The resolution starts empty; the cache is copied in on the next line.
  InitResolver resolver{input, out, err, in, {}, {}, {}, false, false, {}};
  resolver.r.cache = input.cache;
  // The order is required: names come before the identifiers found from them, the project before
  // the namespace whose lookup and creation need its UUID, and problems are reported before the
  // repository steps, since fitsResolved compares against the resolved identifiers.
  resolver.chooseValues();
  resolver.knownUUIDs();
  TRY(resolver.ensureProject());
  TRY(resolver.ensureNamespace());
  TRY(resolver.reportProblems());
  resolver.findKnownRepository();
  TRY(resolver.lookUpOrRegisterRepository());
  return std::move(resolver.r);
}

} // namespace cliapp
