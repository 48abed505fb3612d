#pragma once
// `mcp install` and the entry writers: the `quorvel` MCP server entry in every agent's own
// JSON, TOML or YAML shape, and init's project-level companions.
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cliapp/agents/agent_registry.h"
#include "cliapp/command.h"

namespace cliapp {

// The API URL the entries of a running install carry: only an address given with --api-url on
// the command line; empty otherwise (the agent's server then resolves it by the one rule).
// runMcpInstall sets it for its own duration, init around its calls.
extern std::string mcpInstallAPIURL;

// The tracked files whose entry left out the address given with --api-url (filled by the
// writers; init tells of them and clears the list).
std::vector<std::filesystem::path>& unpinnedTrackedFiles();
// The files whose own entry named quorvel (one that does not start this program's server) an
// install replaced; noteReplacedUserEntries tells of them and clears the list.
std::vector<std::filesystem::path>& replacedUserEntries();
void noteReplacedUserEntries(std::ostream& out);

// The env object of a client key: QUORVEL_NAMESPACE_ROOT (the agent's workspace variable, when
// it has one) and QUORVEL_API_URL (mcpInstallAPIURL, else the effective address). Empty for
// keys without the capability. No QUORVEL_API_URL when mcpInstallAPIURL is empty.
std::map<std::string, std::string> mcpServerEnvOverride(std::string_view clientKey);

// The command an entry in `path` names: "quorvel" in a file git tracks (where that name on PATH
// is not the running program, the file is listed for noteCommandNamedTrackedFiles), else
// `command`.
std::string entryCommandForFile(const std::filesystem::path& path, std::string_view command);
// Tells that the tracked files listed run quorvel by name, which the agents need on PATH, and
// clears the list.
void noteCommandNamedTrackedFiles(const std::filesystem::path& workDir, std::ostream& out);

// Writes the entry into the row's file, by its client key. Prints nothing. In a file git
// tracks, only the entry changes (key order, indentation and final line break stay).
base::Result<void> installForAgent(const AgentConfig& agent, std::string_view command,
                                   const std::vector<std::string>& args);

// .claude/settings.local.json of the working folder: "quorvel" in enabledMcpjsonServers.
base::Result<void> upsertClaudeProjectLocalSettings();

// The permission rules earlier installs put into Claude settings, bound to `dir`. No install
// writes them any more; the removers still take them out.
std::vector<std::string> claudeProjectPermissionAllowList(const std::filesystem::path& dir);

// Rivez: the text of config.toml with the program's table in place of any earlier one.
std::string upsertRivezMCPConfig(std::string_view existing, std::string_view command,
                                 const std::vector<std::string>& args);
std::string tomlStringLiteral(std::string_view s);
// The comment line written directly above the Rivez table.
inline constexpr std::string_view kRivezCommentLine =
    "# Quorvel MCP server (added by quorvel mcp install)";

// Files whose agent writes them itself (Claude Code's ~/.claude.json): rewritten in the
// agent's key order and layout rather than the sorted writer layout.
bool isAgentOwnedLayout(const std::filesystem::path& path);
std::string writeAgentOwnedLayout(const nlohmann::ordered_json& doc, std::string_view original);

// The address written as OpenCode's $schema.
std::string openCodeSchemaURL();

// --api-url of `mcp install` when set on its command line and not blank, checked as every
// address is; else mcpInstallAPIURL (trimmed; empty when nothing was given).
base::Result<std::string> resolveMCPInstallAPIURL(const Command* cmd);

// The `mcp install` handler; init calls it with its own command.
base::Result<void> runMcpInstall(Command& cmd, const Args& args);
base::Result<void> runMcpInstall(std::ostream& out, const Command* cmd);

// The project-level rows of `dir` for the detected agents (Claude Code → .mcp.json first).
std::vector<AgentConfig> projectCompanionAgentsForInit(std::string_view dir,
                                                       const std::vector<AgentConfig>& agents);
// Writes init's project-level entries in the working folder. A row whose file a symbolic link
// leads out of the repository (or into .git), or whose file cannot be parsed, is left alone,
// with a warning on `warnings`, and the other rows are still written.
base::Result<void> installProjectMCPCompanionsForInit(std::string_view command,
                                                      const std::vector<std::string>& args,
                                                      std::ostream& warnings);

} // namespace cliapp
