#pragma once
// Taking the `quorvel` MCP entry out of the agents' configuration files again: `mcp uninstall`
// (every detected agent), `mcp remove` (the working folder's project files), the removers per
// shape and the clean-up of the Claude project settings. Files are rewritten only when
// something was actually removed.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cliapp/agents/agent_registry.h"
#include "cliapp/command.h"

namespace cliapp {

// Removes the entry from the row's file, by client key. True when the file was changed or
// deleted. Emptied parents of a deleted file are pruned up to `boundary` (nothing is pruned
// when the boundary is empty).
base::Result<bool> uninstallFromAgent(const AgentConfig& agent,
                                      const std::filesystem::path& boundary = {});

// Deletes a configuration file left with nothing but empty containers.
base::Result<bool> removeFileIfTriviallyEmpty(const std::filesystem::path& path,
                                              const std::filesystem::path& boundary);

// .claude/settings.local.json of `dir`: "quorvel" out of enabledMcpjsonServers and the
// permission rules earlier installs wrote out of permissions.allow.
base::Result<bool> cleanupClaudeProjectLocalSettings(const std::filesystem::path& dir);

// The project files of `dir`: the number of files changed or deleted.
base::Result<int> removeProjectMCPFiles(const std::filesystem::path& dir);

// A JSON document of nothing but empty objects (`schema` as OpenCode's $schema aside).
bool onlyEmptyContainers(std::string_view text, const std::string& schema);

// The list filters: an array's non-empty strings, without the dropped ones, sorted.
std::vector<std::string> filterStringList(const nlohmann::ordered_json& v, std::string_view drop);
std::vector<std::string> removeStringListValues(const nlohmann::ordered_json& v,
                                                const std::vector<std::string>& drop);
// True when a rule was removed.
bool removeClaudePermissionsAllowEntries(nlohmann::ordered_json& settings,
                                         const std::vector<std::string>& rules);

// The Rivez config without our table and the comment line above it.
std::string removeRivezMCPTable(std::string_view text);
// A goose (`extensions: {}`) or Continue (`mcpServers: []`) file without the emptied section the
// install added for the entry.
std::string dropEmptyYAMLSection(std::string_view text, bool goose);

base::Result<void> runMcpUninstall(std::ostream& out);
base::Result<void> runMcpRemove(std::ostream& out);

} // namespace cliapp
