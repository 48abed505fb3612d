#pragma once
// Per-workspace state under ~/.quorvel/workspaces/<id>/, the workspace root and its scope.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace workspacecfg {

// scope.yaml: which project, namespace and repository this working copy belongs to.
struct Scope {
  std::string RootDir;        // root_dir
  std::string Project;        // project (name)
  std::string Namespace;      // namespace (name)
  std::string ProjectUUID;    // project_uuid
  std::string NamespaceUUID;  // namespace_uuid
  std::string RepositoryUUID; // repository_uuid

  bool operator==(const Scope&) const = default;
};

// The nearest ancestor of `dir` (itself included) holding a `.git` entry (file or folder),
// else `dir` made absolute. A blank `dir` starts from the working directory. Empty only
// when no directory could be determined. Never fails.
std::string ResolveRoot(std::string_view dir);
// The root of the workspace that serves `dir`: ResolveRoot, or, when that repository has no
// workspace scope (a submodule or a clone inside another repository), the nearest repository
// holding it that has one. ResolveRoot's answer when none has.
std::string ResolveWorkspaceRoot(const std::filesystem::path& home, std::string_view dir);

// First 16 bytes of SHA-256 of the trimmed, lexically cleaned root, as 32 lower-case hex.
std::string WorkspaceID(std::string_view root);

// Lexical cleaning like Go's filepath.Clean ("" gives ".").
std::string cleanPath(std::string_view path);

// Pure path computations; none touches the disk.
std::filesystem::path RootPath(const std::filesystem::path& home); // home/.quorvel/workspaces
std::filesystem::path Dir(const std::filesystem::path& home, std::string_view root);
std::filesystem::path ScopePath(const std::filesystem::path& home, std::string_view root);
std::filesystem::path WatchPath(const std::filesystem::path& home, std::string_view root);
std::filesystem::path EffectiveRulesJSONPath(const std::filesystem::path& home,
                                             std::string_view root);
std::filesystem::path SyncCheckpointPath(const std::filesystem::path& home, std::string_view root);

// Creates the workspace directory and its parents (0755).
base::Result<void> EnsureDir(const std::filesystem::path& home, std::string_view root);

// A missing scope.yaml gives a scope naming only the cleaned root; a blank stored root_dir is
// filled in. Read errors are returned unwrapped; a file that does not decode gives an error
// that names it, tells how to replace it and is ErrDamagedScope() under is().
base::Result<Scope> LoadScope(const std::filesystem::path& home, std::string_view root);

// Sentinel of a scope.yaml that does not decode.
const base::Error& ErrDamagedScope();

// Keeps a damaged scope.yaml as scope.yaml.damaged (replacing an older copy), so that a new
// scope can be written; returns the copy's path.
base::Result<std::filesystem::path> SetAsideDamagedScope(const std::filesystem::path& home,
                                                         std::string_view root);

// Loads, merges the update (blank values keep stored ones, RootDir ignored), sets root_dir to
// the cleaned root and writes scope.yaml. A damaged scope.yaml is never overwritten.
base::Result<void> SaveScope(const std::filesystem::path& home, std::string_view root,
                             const Scope& update);

Scope mergeScope(const Scope& base, const Scope& update);

// The scope as YAML, keys in order, empty values left out.
std::string encodeYAML(const Scope& s);

} // namespace workspacecfg
