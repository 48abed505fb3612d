/*
 * Finds the repository the server serves and the identifiers a tool works on. resolveNamespaceDir
 * tries QUORVEL_NAMESPACE_ROOT, then PWD when it names the working directory, then the working
 * directory itself, resolving links around workspacecfg::ResolveRoot and taking the first usable
 * root. loadQuorvelConfig merges that root's workspace scope with the user configuration.
 * resolveProjectAndNamespace and resolveRepositoryUUIDArg read the arguments first and turn to the
 * filesystem only when a value is still empty.
 */
#include "mcpserver/namespace_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/record.h"
#include "base/text.h"
#include "userconfig/userconfig.h"
#include "workspacecfg/workspacecfg.h"

namespace fs = std::filesystem;

namespace mcpserver {

namespace {

// An unset variable gives an empty string, the same as a blank one.
std::string envTrimmed(const char* name) {
  return base::trimSpace(base::getEnv(name).value_or(""));
}

// filepath.Dir of a cleaned path.
std::string parentOf(const std::string& cleaned) {
  // For example, "a/b" gives "a", "file" gives "." and "/x" gives "/"; "/" gives itself, which
  // isFilesystemRoot relies on.
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return workspacecfg::cleanPath(cleaned.substr(0, slash));
}

bool hasGitEntry(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so any entry named .git counts: directory, file or link, even a
  // dangling one.
  return ::lstat((dir + "/.git").c_str(), &st) == 0;
}

// Whether both paths lead to the same existing directory.
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // Same device and inode means the same directory even when the two spellings differ, such as a
  // path through a symbolic link.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The path with every symbolic link resolved, when it exists; otherwise as given.
std::string physicalPath(const std::string& path) {
  // realpath allocates the result when given nullptr; the unique_ptr frees it. A missing path
  // makes realpath fail, so the text comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// The one key of the cached effective rules document the server reads.
struct effectiveRulesSeed {
  std::string RepositoryUUID;
};

base::record::Record describeRecord(const effectiveRulesSeed*) {
  // Maps the document key "repository_uuid" to RepositoryUUID for base::record::decode.
  return {"mcpserver.effectiveRulesSeed",
          {base::record::field("repository_uuid", &effectiveRulesSeed::RepositoryUUID)}};
}

} // namespace

bool isFilesystemRoot(std::string_view path) {
  std::string t = base::trimSpace(path);
  if (t.empty())
    return false;
  std::string cleaned = workspacecfg::cleanPath(t);
  // A root is a path that is its own parent: "/" gives "/", while "/home" gives "/" and is not a
  // root.
  return parentOf(cleaned) == cleaned;
}

bool isUsableNamespaceRoot(std::string_view dir) {
  std::string t = base::trimSpace(dir);
  if (t.empty())
    return false;
  std::string cleaned = workspacecfg::cleanPath(t);
  // Any directory other than a filesystem root is usable without a look at the disk; a root only
  // when it has a .git entry.
  if (!isFilesystemRoot(cleaned))
    return true;
  return hasGitEntry(cleaned);
}

base::Result<std::string> resolveNamespaceDir() {
  // The variable goes in even when empty; the loop skips empty candidates.
  std::vector<std::string> candidates = {envTrimmed("QUORVEL_NAMESPACE_ROOT")};
  // PWD is only another spelling of the working directory (the one the user sees through a
  // link); inherited from elsewhere, it names a folder the server was not started in.
  if (std::string pwd = envTrimmed("PWD"); !pwd.empty() && sameDirectory(pwd, "."))
    candidates.push_back(std::move(pwd));
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  // When the working directory cannot be read, it is simply left out.
  if (!ec)
    candidates.push_back(wd.string());

  std::vector<std::string> seen;
  for (const auto& candidate : candidates) {
    // Duplicates are skipped by exact text; PWD and the working directory often have the same
    // spelling when no link is involved.
    if (candidate.empty() || std::find(seen.begin(), seen.end(), candidate) != seen.end())
      continue;
    seen.push_back(candidate);
    // Links are resolved both before and after ResolveRoot, so the root returned is a physical
    // path.
    std::string root = physicalPath(workspacecfg::ResolveRoot(physicalPath(candidate)));
    if (isUsableNamespaceRoot(root))
      return root;
  }
  return base::fail("no workspace root found");
}

bool workspaceScopeExists(const fs::path& home, std::string_view root) {
  // A blank home or root is false without touching the disk; the error_code overload of exists
  // turns an unreadable path into false instead of an exception.
  if (base::trimSpace(home.string()).empty() || base::trimSpace(root).empty())
    return false;
  std::error_code ec;
  return fs::exists(workspacecfg::ScopePath(home, root), ec);
}

base::Result<QuorvelConfig> loadQuorvelConfig(std::string_view dir) {
  const std::string root = workspacecfg::ResolveRoot(dir);
  // Failing to find the home directory is returned as the error.
  TRY_ASSIGN(const fs::path home, base::homeDir());
  if (!workspaceScopeExists(home, root))
    return base::fail("workspace scope not found for root " + base::goQuote(root));
  TRY_ASSIGN(const workspacecfg::Scope scope, workspacecfg::LoadScope(home, root));
  // A user configuration that fails to load is treated as empty, so only the workspace scope is
  // required.
  userconfig::Config user = userconfig::Load(home).value_or(userconfig::Config{});

  QuorvelConfig cfg;
  // The scope wins and the user configuration fills gaps: an empty scope Project and a user
  // Project "web" give "web".
  cfg.Project = firstNonEmpty({scope.Project, user.Project});
  cfg.Namespace = firstNonEmpty({scope.Namespace, user.Namespace});
  cfg.ProjectUUID = firstNonEmpty({scope.ProjectUUID, user.ProjectUUID});
  cfg.NamespaceUUID = firstNonEmpty({scope.NamespaceUUID, user.NamespaceUUID});
  cfg.RepositoryUUID = firstNonEmpty({scope.RepositoryUUID, user.RepositoryUUID});
  // Only the two UUIDs are required; names and the repository may stay empty.
  if (cfg.ProjectUUID.empty() || cfg.NamespaceUUID.empty())
    return base::fail("project_uuid or namespace_uuid not found in workspace scope");
  return cfg;
}

base::Result<resolvedScope> resolveProjectAndNamespace(const Args& args) {
  auto firstText = [&](std::string_view key, std::string_view fallbackKey) {
    // A string under the first key wins even when blank: project_uuid "" with project_id "p1"
    // gives an empty project, which is then filled from the workspace scope.
    if (hasStringArg(args, key))
      return base::trimSpace(getStringArg(args, key));
    return base::trimSpace(getStringArg(args, fallbackKey));
  };
  resolvedScope out;
  out.projectID = firstText("project_uuid", "project_id");
  out.namespaceID = firstText("namespace_uuid", "namespace");
  out.repositoryID = firstText("repository_uuid", "repository_id");
  // With both project and namespace given, the filesystem is never read and the repository may
  // stay empty.
  if (!out.projectID.empty() && !out.namespaceID.empty())
    return out;

  TRY_ASSIGN_WRAP(const std::string root, "unable to resolve project from workspace scope",
                  resolveNamespaceDir());
  TRY_ASSIGN_WRAP(const QuorvelConfig cfg, "unable to resolve project from workspace scope",
                  loadQuorvelConfig(root));
  // Only empty values are filled; a value from the arguments is kept even when the scope says
  // otherwise.
  if (out.projectID.empty())
    out.projectID = cfg.ProjectUUID;
  if (out.namespaceID.empty())
    out.namespaceID = cfg.NamespaceUUID;
  if (out.repositoryID.empty())
    out.repositoryID = cfg.RepositoryUUID;
  return out;
}

std::string resolveRepositoryUUIDArg(const Args* args) {
  if (args != nullptr) {
    std::string fromArgs = base::trimSpace(getStringArg(*args, "repository_uuid"));
    if (!fromArgs.empty())
      return fromArgs;
  }
  std::string fromEnv = envTrimmed("QUORVEL_REPOSITORY_UUID");
  if (!fromEnv.empty())
    return fromEnv;
  // Without a namespace root the answer is empty; neither the rules document nor the scope is
  // tried.
  auto root = resolveNamespaceDir();
  if (!root)
    return {};
  std::string seeded = loadRepositoryUUIDFromEffectiveRulesSeed(*root);
  if (!seeded.empty())
    return seeded;
  auto cfg = loadQuorvelConfig(*root);
  return cfg ? cfg->RepositoryUUID : std::string();
}

std::string loadRepositoryUUIDFromEffectiveRulesSeed(std::string_view namespaceRoot) {
  auto home = base::homeDir();
  if (!home)
    return {};
  // A missing home directory, an unreadable file or an undecodable document each yield an empty
  // string.
  auto data = base::readFile(workspacecfg::EffectiveRulesJSONPath(*home, namespaceRoot));
  if (!data)
    return {};
  auto seed = base::record::decode<effectiveRulesSeed>(*data);
  return seed ? base::trimSpace(seed->RepositoryUUID) : std::string();
}

} // namespace mcpserver
