#pragma once
// The coding agents the program registers its MCP server with: one row per configuration file
// (display name, file, client key, the agent's own program), detection of the installed
// agents, the test whether a file already holds the `quorvel` entry, and the lookup of the
// program's own executable that every entry launches with `mcp serve`.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace cliapp {

struct AgentConfig {
  std::string Name;       // "Claude Code", "Cursor (project)"
  std::string ConfigPath; // the configuration file
  std::string ConfigType; // the client key: selects writer, remover and env capability
  std::string CliCommand; // the agent's own program name
};

struct MCPClient {
  std::string Name;
  std::string ConfigPath;
  std::string ConfigType;
  bool Installed = false;
  bool Configured = false;
};

struct mcpEnvCapabilities {
  bool SupportsEnv = false;
  std::string WorkspaceRootEnvPlaceholder;
};

// Client key → capability; keys without a row take no env object.
const std::map<std::string, mcpEnvCapabilities, std::less<>>& mcpEnvCapabilitiesByClient();

// The user-level rows when their agent is installed (Claude Code always, first), then, when
// `withProjectConfigs`, the 13 project-level rows of the working folder. Empty when the home
// folder is unknown.
std::vector<AgentConfig> detectAgentsWithProjectConfigs(bool withProjectConfigs);
std::vector<AgentConfig> detectInstallAgents(); // user-level rows only
std::vector<AgentConfig> detectAgents();        // user-level and project rows

// The 13 project-level rows of `dir` in detection order (OpenCode first, Qodo last).
std::vector<AgentConfig> projectLevelAgents(const std::filesystem::path& dir);
// `mcp remove`'s 15 rows: the 13 above, then Windsurf (legacy project) and Kimi (project).
std::vector<AgentConfig> projectMCPAgents(const std::filesystem::path& dir);

// The 28 rows of `mcp list`: 15 user-level, then 13 project-level; none without a home.
std::vector<MCPClient> getSupportedMCPClients();

// Whether the client's file holds the `quorvel` entry (JSON and YAML are parsed; Rivez by the
// table name), or, for agents that read their servers elsewhere today, that other file does.
bool isQuorvelConfigured(const MCPClient& client);
// Whether the file holds a `quorvel` entry of the shape set-up writes (one that starts this
// program's server); an entry of that name that does not (the user's hosted server) is the
// user's.
bool holdsSetupEntry(const std::string& path, const std::string& clientKey);
// The members from the top object down to the one holding the agent's servers.
std::vector<std::string> agentServerContainer(std::string_view clientKey);

// The files today's versions of an agent read their user-level servers from, when that is not
// the row's own file: Claude Code's ~/.claude.json, OpenCode's ~/.config/opencode/opencode.json.
// Install writes the entry there too; uninstall takes it out again.
std::vector<std::string> agentExtraConfigPaths(std::string_view clientKey,
                                               std::string_view configPath);
// CLAUDE_CONFIG_DIR/.claude.json when that is set, else home/.claude.json.
std::filesystem::path claudeUserConfigPath(const std::filesystem::path& home);
// XDG_CONFIG_HOME/opencode/opencode.json when that is an absolute path, else
// home/.config/opencode/opencode.json.
std::filesystem::path openCodeConfigDirPath(const std::filesystem::path& home);

// CLINE_DIR (trimmed) when set, else home/.cline.
std::filesystem::path getClineConfigDir(const std::filesystem::path& home);
// home/.config/opencode.json, unless only home/opencode.json exists.
std::filesystem::path getOpenCodeUserConfigPath(const std::filesystem::path& home);

// True when the path exists; false without error when it does not.
base::Result<bool> fileExists(const std::filesystem::path& path);

// The last element, lower-cased, is quorvel or quorvel.exe.
bool isQuorvelBinaryPath(const std::filesystem::path& path);

// Where to look for the program's executable; filled from the running process by default.
struct CLILookup {
  std::filesystem::path selfExe;    // the running executable (/proc/self/exe)
  std::string argv0;                // the process's first argument
  std::filesystem::path workingDir; // for the repository bin/ walk
  bool useSearchPath = true;        // look quorvel up on PATH
};
CLILookup currentCLILookup();

// The program's executable: the running executable when it is a quorvel binary, else the
// invocation path, else PATH, else a bin/quorvel in the working folder or an ancestor, but only
// when it is the running executable itself (a cloned repository cannot plant one). Error:
// "quorvel not found in PATH or repository bin/".
base::Result<std::string> findCLICommand(const CLILookup& lookup);
base::Result<std::string> findCLICommand();

struct MCPEntrypoint {
  std::string command;
  std::vector<std::string> args; // {"mcp", "serve"}
};
// findCLICommand's path and the arguments mcp serve; its error unchanged.
base::Result<MCPEntrypoint> findMCPEntrypoint();

// Tests may pin the entry point (an empty command restores the lookup).
void setMCPEntrypointForTesting(std::string command);

} // namespace cliapp
