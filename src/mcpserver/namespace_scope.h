#pragma once
// The repository the MCP server serves (the namespace root) and the project, namespace and
// repository identifiers a tool works on: its arguments first, then the workspace scope of
// the namespace root, then the user configuration. Used by the tool handlers and by the
// session bootstrap. Every call reads the environment and the files afresh; nothing is kept.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcpserver/tool_args.h"

namespace mcpserver {

// The merged identifiers of one workspace: each the scope's trimmed value, else the user
// configuration's. ProjectUUID and NamespaceUUID are never empty in a returned record.
struct QuorvelConfig {
  std::string Project;
  std::string Namespace;
  std::string ProjectUUID;
  std::string NamespaceUUID;
  std::string RepositoryUUID;
};

// The repository root of QUORVEL_NAMESPACE_ROOT, else of the working directory (spelled as PWD
// when PWD names that same directory; a PWD naming another one is passed over); the first that
// is usable wins. Symbolic links are resolved first, so a symlinked checkout gets the same
// workspace identifier as the commands that read the working directory. "no workspace root
// found" when none is usable.
base::Result<std::string> resolveNamespaceDir();
// False for a blank path and for a filesystem root without a .git entry.
bool isUsableNamespaceRoot(std::string_view dir);
bool isFilesystemRoot(std::string_view path);

struct resolvedScope {
  std::string projectID;
  std::string namespaceID;
  std::string repositoryID;
};

// project_uuid|project_id, namespace_uuid|namespace and repository_uuid|repository_id from the
// arguments (a text under the first key wins even when empty); when the project or the
// namespace is missing, the empty ones are filled from loadQuorvelConfig of the namespace root.
// "unable to resolve project from workspace scope: <cause>" when that fails.
base::Result<resolvedScope> resolveProjectAndNamespace(const Args& args);

// The identifiers of the workspace whose root holds `dir`.
base::Result<QuorvelConfig> loadQuorvelConfig(std::string_view dir);
bool workspaceScopeExists(const std::filesystem::path& home, std::string_view root);

// repository_uuid of the arguments (none: skipped), else QUORVEL_REPOSITORY_UUID, else the
// cached effective rules document of the namespace root, else the merged scope; else empty.
std::string resolveRepositoryUUIDArg(const Args* args);
// repository_uuid of the workspace's effective_rules.json, trimmed; empty on any failure.
std::string loadRepositoryUUIDFromEffectiveRulesSeed(std::string_view namespaceRoot);

} // namespace mcpserver
