/*
 * Knows where each supported coding agent keeps its MCP server settings, decides which of those
 * agents are present on this machine, checks whether their files already hold a quorvel entry, and
 * locates the quorvel executable that such entries should launch. Two constant tables drive it:
 * kUserRows for files under the home folder and kProjectRows for files under the working folder,
 * each turned into AgentConfig or MCPClient values with path, key and command name. Entry checks
 * read each file in its key's format: a substring match for Rivez, YAML for goose and Continue,
 * and JSON with a per-agent server container otherwise. findCLICommand searches candidate paths in
 * a fixed order, and a process-wide override guarded by a mutex replaces that search in tests.
 */
#include "cliapp/agents/agent_registry.h"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/jsondoc.h"
#include "base/text.h"
#include "cliapp/agents/json_splice.h"
#include "namespacefiles/setup_writer.h"
#include "platform/process.h"

namespace cliapp {
namespace fs = std::filesystem;
using base::jsondoc::Json;

namespace {

std::string joinPath(const fs::path& base, std::string_view rel) {
  return (base / fs::path(rel)).string();
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  // A dangling symlink counts as present because symlink_status still sees the link; errors are
  // swallowed, so an unreadable path reads as absent.
  return fs::exists(fs::status(p, ec)) || fs::is_symlink(fs::symlink_status(p, ec));
}

fs::path workingDirOrEmpty() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // An unreadable working folder yields an empty path, so project rows then become paths relative
  // to the process's folder.
  return ec ? fs::path() : cwd;
}

// The Cline and OpenCode rows carry empty file and detected strings; their paths come from
// userFile and detectAgentsWithProjectConfigs by key, not from these fields.
struct UserRow {
  const char* key;
  const char* name;
  const char* file;     // under the home folder (Cline and OpenCode are special)
  const char* detected; // under the home folder; nullptr: always
  const char* cli;
};

// The user-level rows in table order.
constexpr std::array<UserRow, 15> kUserRows{{
    {"claude-code", "Claude Code", ".claude/settings.json", nullptr, "claude"},
    {"cline", "Cline", "", "", "cline"},
    {"cursor", "Cursor", ".cursor/mcp.json", ".cursor", "cursor"},
    {"windsurf", "Windsurf", ".codeium/windsurf/mcp_config.json", ".codeium/windsurf", "windsurf"},
    {"rivez", "Rivez", ".rivez/config.toml", ".rivez", "rivez"},
    {"opencode", "OpenCode", "", "", "opencode"},
    {"vscode", "VS Code Copilot", ".vscode/mcp.json", ".vscode", "code"},
    {"gemini", "Gemini CLI", ".gemini/settings.json", ".gemini", "gemini"},
    {"kiro", "Kiro", ".kiro/settings/mcp.json", ".kiro", "kiro"},
    {"augment", "Augment CLI", ".augment/settings.json", ".augment", "auggie"},
    {"continue", "Continue", ".continue/config.yaml", ".continue", "continue"},
    {"factory", "Factory Droid", ".factory/mcp.json", ".factory", "droid"},
    {"goose", "goose", ".config/goose/config.yaml", ".config/goose", "goose"},
    {"roo", "Roo Code", ".roo/mcp_settings.json", ".roo", "roo"},
    {"amp", "Amp", ".config/amp/settings.json", ".config/amp", "amp"},
}};

// Project rows have no detection path: projectRows returns every requested row whether or not its
// file exists.
struct ProjectRow {
  const char* key;
  const char* name;
  const char* file;
  const char* cli;
};

// Detection order of the project rows; the last two exist for `mcp remove` only.
constexpr std::array<ProjectRow, 15> kProjectRows{{
    {"opencode", "OpenCode (project)", "opencode.json", "opencode"},
    {"claude-project", "Claude Code (project)", ".mcp.json", "claude"},
    {"cursor", "Cursor (project)", ".cursor/mcp.json", "cursor"},
    {"vscode", "VS Code Copilot (project)", ".vscode/mcp.json", "code"},
    {"rivez", "Rivez (project)", ".rivez/config.toml", "rivez"},
    {"gemini", "Gemini CLI (project)", ".gemini/settings.json", "gemini"},
    {"kiro", "Kiro (project)", ".kiro/settings/mcp.json", "kiro"},
    {"augment", "Augment CLI (project)", ".augment/settings.json", "auggie"},
    {"continue", "Continue (project)", ".continue/mcpServers/quorvel.yaml", "continue"},
    {"factory", "Factory Droid (project)", ".factory/mcp.json", "droid"},
    {"roo", "Roo Code (project)", ".roo/mcp.json", "roo"},
    {"amp", "Amp (project)", ".amp/settings.json", "amp"},
    {"qodo", "Qodo (project)", "mcp.json", "qodo"},
    {"windsurf", "Windsurf (legacy project)", ".windsurf/mcp_config.json", "windsurf"},
    {"kimi", "Kimi (project)", ".kimirc", "kimi"},
}};

// Takes the first count rows in table order, so count alone decides whether the two trailing rows
// are included.
std::vector<AgentConfig> projectRows(const fs::path& dir, size_t count) {
  std::vector<AgentConfig> rows;
  for (size_t i = 0; i < count; ++i) {
    const auto& r = kProjectRows[i];
    rows.push_back({r.name, joinPath(dir, r.file), r.key, r.cli});
  }
  return rows;
}

// The user-level file of a row; Cline and OpenCode have their own rules.
std::string userFile(const UserRow& row, const fs::path& home) {
  const std::string_view key = row.key;
  if (key == "cline")
    return (getClineConfigDir(home) / "data" / "settings" / "cline_mcp_settings.json").string();
  if (key == "opencode")
    return getOpenCodeUserConfigPath(home).string();
  return joinPath(home, row.file);
}

std::optional<fs::path> homeOrNone() {
  // An unresolved or empty home folder yields none, which makes the detection and client lists
  // empty instead of building paths from an empty base.
  auto home = base::homeDir();
  if (!home || home->empty())
    return std::nullopt;
  return *home;
}

// Read as the agent reads the file (its comments, where it allows them).
// The `quorvel` member of the file's server container, as JSON text.
std::optional<std::string> jsonEntry(const std::string& path, const std::string& text,
                                     std::string_view container, bool amp) {
  // Blank or whitespace-only files count as having no entry and are not parsed.
  if (base::trimSpace(text).empty())
    return std::nullopt;
  // The JSON dialect is picked from the file path before parsing; a parse failure counts as no
  // entry.
  auto doc = parseAgentJSON(text, agentJSONDialect(path));
  if (!doc)
    return std::nullopt;
  const Json* obj = &*doc;
  // For Amp the server container sits inside a top-level amp object, e.g. {"amp": {"mcpServers":
  // {"quorvel": ...}}}.
  if (amp) {
    obj = base::jsondoc::objectMember(*obj, "amp");
    if (!obj)
      return std::nullopt;
  }
  const Json* servers = base::jsondoc::objectMember(*obj, container);
  if (!servers)
    return std::nullopt;
  auto it = servers->find("quorvel");
  if (it == servers->end())
    return std::nullopt;
  // Returns the entry serialized back to JSON text, so holdsSetupEntry can inspect what it
  // launches.
  return it->dump();
}

bool jsonHasEntry(const std::string& path, const std::string& text, std::string_view container,
                  bool amp) {
  return jsonEntry(path, text, container, amp).has_value();
}

// goose keeps extensions as a mapping; Continue keeps mcpServers as a list of named items.
bool yamlHasEntry(const std::string& text, bool goose) {
  // Any YAML parse error is caught below and treated as no entry.
  try {
    const YAML::Node doc = YAML::Load(text);
    if (!doc.IsMap())
      return false;
    if (goose) {
      const YAML::Node ext = doc["extensions"];
      // For goose the extensions mapping must hold a quorvel key; a list or scalar there counts as
      // no entry.
      return ext && ext.IsMap() && ext["quorvel"].IsDefined();
    }
    const YAML::Node servers = doc["mcpServers"];
    if (!servers || !servers.IsSequence())
      return false;
    // For Continue any list item whose name scalar is exactly quorvel counts; the item's other
    // fields are not checked.
    for (const auto& item : servers) {
      if (item.IsMap() && item["name"] && item["name"].IsScalar() &&
          item["name"].Scalar() == "quorvel")
        return true;
    }
  } catch (const YAML::Exception&) {
  }
  return false;
}

// The override is shared by the whole process; the mutex orders setMCPEntrypointForTesting against
// findCLICommand.
std::mutex entrypointMu;
std::string entrypointOverride;

} // namespace

// Built once on first call; clients without a row here, such as rivez, opencode, continue and
// goose, find nothing when looked up.
const std::map<std::string, mcpEnvCapabilities, std::less<>>& mcpEnvCapabilitiesByClient() {
  static const std::map<std::string, mcpEnvCapabilities, std::less<>> table{
      {"claude-code", {true, ""}},
      {"cline", {true, "${workspaceFolder}"}},
      {"cursor", {true, "${workspaceFolder}"}},
      {"windsurf", {true, "${workspaceFolder}"}},
      {"vscode", {true, "${workspaceFolder}"}},
      {"gemini", {true, ""}},
      {"kiro", {true, ""}},
      {"augment", {true, ""}},
      {"factory", {true, ""}},
      {"roo", {true, "${workspaceFolder}"}},
      {"amp", {true, "${workspaceFolder}"}},
  };
  return table;
}

fs::path getClineConfigDir(const fs::path& home) {
  // CLINE_DIR, trimmed, replaces ~/.cline whenever it is non-empty.
  const std::string dir = base::trimSpace(base::getEnv("CLINE_DIR").value_or(""));
  if (!dir.empty())
    return fs::path(dir);
  return home / ".cline";
}

fs::path getOpenCodeUserConfigPath(const fs::path& home) {
  const fs::path config = home / ".config" / "opencode.json";
  const fs::path legacy = home / "opencode.json";
  // The legacy ~/opencode.json is chosen only when ~/.config/opencode.json is absent and the
  // legacy file exists; with neither present the newer path is returned.
  if (!pathExists(config) && pathExists(legacy))
    return legacy;
  return config;
}

std::vector<AgentConfig> projectLevelAgents(const fs::path& dir) {
  // Thirteen rows: every project row except the Windsurf legacy and Kimi rows, which the table
  // comment reserves for removal.
  return projectRows(dir, 13);
}

std::vector<AgentConfig> projectMCPAgents(const fs::path& dir) {
  return projectRows(dir, kProjectRows.size());
}

std::vector<AgentConfig> detectAgentsWithProjectConfigs(bool withProjectConfigs) {
  std::vector<AgentConfig> agents;
  const auto home = homeOrNone();
  if (!home)
    return agents;
  for (const auto& row : kUserRows) {
    const std::string_view key = row.key;
    bool detected = false;
    // Claude Code has a null detected path and is always listed, even without a .claude folder.
    if (row.detected == nullptr) {
      detected = true;
    } else if (key == "cline") {
      detected = pathExists(getClineConfigDir(*home));
    } else if (key == "opencode") {
      // Today's OpenCode keeps its settings in a folder of its own; that counts too.
      detected = pathExists(*home / ".config" / "opencode.json") ||
                 pathExists(*home / "opencode.json") ||
                 pathExists(openCodeConfigDirPath(*home).parent_path());
    } else {
      detected = pathExists(*home / row.detected);
    }
    if (detected)
      agents.push_back({row.name, userFile(row, *home), row.key, row.cli});
  }
  // Project rows are appended after the user rows and are not filtered by existence; only
  // detectAgents asks for them.
  if (withProjectConfigs) {
    for (auto& row : projectLevelAgents(workingDirOrEmpty()))
      agents.push_back(std::move(row));
  }
  return agents;
}

std::vector<AgentConfig> detectInstallAgents() {
  return detectAgentsWithProjectConfigs(false);
}

std::vector<AgentConfig> detectAgents() {
  return detectAgentsWithProjectConfigs(true);
}

std::vector<MCPClient> getSupportedMCPClients() {
  std::vector<MCPClient> clients;
  const auto home = homeOrNone();
  if (!home)
    return clients;
  // Unlike detection, every user row is listed here whether or not the agent is installed.
  for (const auto& row : kUserRows)
    clients.push_back({row.name, userFile(row, *home), row.key});
  for (const auto& row : projectLevelAgents(workingDirOrEmpty()))
    clients.push_back({row.Name, row.ConfigPath, row.ConfigType});
  return clients;
}

namespace {

bool fileHasEntry(const std::string& path, const std::string& key) {
  // Bounded: a settings file linked to a device or grown huge costs nothing.
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text)
    return false;
  // Rivez's TOML file is matched by substring rather than parsed.
  if (key == "rivez")
    return base::contains(*text, "mcp_servers.quorvel");
  if (key == "goose")
    return yamlHasEntry(*text, true);
  if (key == "continue")
    return yamlHasEntry(*text, false);
  if (key == "vscode")
    return jsonHasEntry(path, *text, "servers", false);
  if (key == "opencode")
    return jsonHasEntry(path, *text, "mcp", false);
  if (key == "amp")
    return jsonHasEntry(path, *text, "mcpServers", true);
  // All remaining keys, including project-only ones such as claude-project, qodo and kimi, are
  // read as JSON with an mcpServers container.
  return jsonHasEntry(path, *text, "mcpServers", false);
}

} // namespace

// Returns the key path leading to the server map: the last element names the map, and a
// two-element path means it is nested in an amp object, as holdsSetupEntry relies on.
std::vector<std::string> agentServerContainer(std::string_view clientKey) {
  if (clientKey == "vscode")
    return {"servers"};
  if (clientKey == "opencode")
    return {"mcp"};
  if (clientKey == "amp")
    return {"amp", "mcpServers"};
  return {"mcpServers"};
}

// Unlike isQuorvelConfigured, the JSON formats require the quorvel entry to launch the quorvel
// server rather than merely exist; the TOML and YAML formats fall back to the presence check.
bool holdsSetupEntry(const std::string& path, const std::string& clientKey) {
  if (clientKey == "rivez" || clientKey == "goose" || clientKey == "continue")
    return fileHasEntry(path, clientKey);
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text)
    return false;
  const auto container = agentServerContainer(clientKey);
  const auto entry = jsonEntry(path, *text, container.back(), container.size() > 1);
  return entry && namespacefiles::launchesQuorvelServer(*entry);
}

bool isQuorvelConfigured(const MCPClient& client) {
  if (fileHasEntry(client.ConfigPath, client.ConfigType))
    return true;
  // Extra files are checked with the same client key, so they are read in the same format as the
  // main file.
  for (const auto& extra : agentExtraConfigPaths(client.ConfigType, client.ConfigPath)) {
    if (fileHasEntry(extra, client.ConfigType))
      return true;
  }
  return false;
}

fs::path claudeUserConfigPath(const fs::path& home) {
  const std::string dir = base::trimSpace(base::getEnv("CLAUDE_CONFIG_DIR").value_or(""));
  // CLAUDE_CONFIG_DIR replaces only the folder holding .claude.json; e.g. /x gives
  // /x/.claude.json.
  if (!dir.empty())
    return fs::path(dir) / ".claude.json";
  return home / ".claude.json";
}

fs::path openCodeConfigDirPath(const fs::path& home) {
  const std::string xdg = base::trimSpace(base::getEnv("XDG_CONFIG_HOME").value_or(""));
  // A relative XDG_CONFIG_HOME is ignored and the home default is used instead.
  if (!xdg.empty() && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "opencode" / "opencode.json";
  return home / ".config" / "opencode" / "opencode.json";
}

std::vector<std::string> agentExtraConfigPaths(std::string_view clientKey,
                                               std::string_view configPath) {
  const auto home = homeOrNone();
  if (!home)
    return {};
  if (clientKey == "claude-code")
    return {claudeUserConfigPath(*home).string()};
  // Only the user-level OpenCode row: a project's opencode.json is read where it is.
  if (clientKey == "opencode" && configPath == getOpenCodeUserConfigPath(*home).string())
    return {openCodeConfigDirPath(*home).string()};
  return {};
}

base::Result<bool> fileExists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // not_found is tested before the error code because a missing path also sets ec; any other error
  // becomes a stat error naming the path, and a dangling link counts as existing.
  if (st.type() == fs::file_type::not_found)
    return false;
  if (ec)
    return base::fail(base::pathError("stat", path, ec.value()));
  return true;
}

bool isQuorvelBinaryPath(const fs::path& path) {
  // Case-insensitive file-name match, so /usr/bin/QUORVEL.EXE qualifies but quorvel-dev does not.
  const std::string name = base::toLower(path.filename().string());
  return name == "quorvel" || name == "quorvel.exe";
}

CLILookup currentCLILookup() {
  CLILookup lookup;
  std::error_code ec;
  // Reads the link that /proc exposes for the running executable; where it cannot be read, selfExe
  // stays empty and later steps skip it.
  lookup.selfExe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    lookup.selfExe.clear();
  // argv[0] is the first NUL-terminated item of the command line.
  if (auto cmdline = base::readFile("/proc/self/cmdline"))
    lookup.argv0 = cmdline->substr(0, cmdline->find('\0'));
  lookup.workingDir = workingDirOrEmpty();
  return lookup;
}

base::Result<std::string> findCLICommand(const CLILookup& lookup) {
  // The running executable first: nothing outside the program can substitute for it.
  if (!lookup.selfExe.empty() && isQuorvelBinaryPath(lookup.selfExe) && pathExists(lookup.selfExe))
    return lookup.selfExe.string();

  // Only an argv[0] containing a slash is treated as a path here; a bare name is skipped.
  if (lookup.argv0.find('/') != std::string::npos) {
    std::error_code ec;
    // A relative argv[0] is resolved against the current folder; if that fails the raw text is
    // tried as it is.
    fs::path candidate = fs::absolute(lookup.argv0, ec);
    if (ec)
      candidate = lookup.argv0;
    if (isQuorvelBinaryPath(candidate) && pathExists(candidate))
      return candidate.string();
  }

  // Both names are tried in order, and the first one platform::lookPath resolves is returned.
  if (lookup.useSearchPath) {
    for (const char* name : {"quorvel", "quorvel.exe"}) {
      if (auto found = platform::lookPath(name))
        return *found;
    }
  }

  // A bin/quorvel of the working folder or an ancestor is taken only when it is the running
  // executable itself; a cloned repository could otherwise plant one for every agent to run.
  if (!lookup.workingDir.empty() && !lookup.selfExe.empty()) {
    fs::path dir = lookup.workingDir;
    // Walks upward and stops before the root; e.g. from /a/b it tries /a/b/bin/quorvel and then
    // /a/bin/quorvel.
    while (!dir.empty() && dir != "/") {
      for (const char* name : {"bin/quorvel", "bin/quorvel.exe"}) {
        std::error_code ec;
        const fs::path candidate = dir / name;
        // fs::equivalent compares file identity, so a copy or a different binary at the same name
        // is rejected, and so is any comparison error.
        if (pathExists(candidate) && fs::equivalent(candidate, lookup.selfExe, ec) && !ec)
          return candidate.string();
      }
      // Stops where parent_path returns the same path, so a root other than "/" cannot loop
      // forever.
      if (dir.parent_path() == dir)
        break;
      dir = dir.parent_path();
    }
  }
  return base::fail("quorvel not found in PATH or repository bin/");
}

base::Result<std::string> findCLICommand() {
  {
    std::lock_guard lock(entrypointMu);
    // A non-empty override returns before any /proc or PATH lookup, and the lock is released
    // before the search starts.
    if (!entrypointOverride.empty())
      return entrypointOverride;
  }
  return findCLICommand(currentCLILookup());
}

base::Result<MCPEntrypoint> findMCPEntrypoint() {
  TRY_ASSIGN(std::string command, findCLICommand());
  // Entries launch the found executable with the arguments mcp serve.
  return MCPEntrypoint{std::move(command), {"mcp", "serve"}};
}

void setMCPEntrypointForTesting(std::string command) {
  std::lock_guard lock(entrypointMu);
  // Setting an empty string turns the override off again, restoring the normal search.
  entrypointOverride = std::move(command);
}

} // namespace cliapp
