#include "cliapp/agents/mcp_install.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gojson.h"
#include "base/jsondoc.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/agents/agent_yaml.h"
#include "cliapp/agents/json_splice.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "mcpserver/tools.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/setup_writer.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;
using base::jsondoc::Json;

std::string mcpInstallAPIURL;

std::vector<fs::path>& unpinnedTrackedFiles() {
  static std::vector<fs::path> files;
  return files;
}

std::vector<fs::path>& replacedUserEntries() {
  static std::vector<fs::path> files;
  return files;
}

void noteReplacedUserEntries(std::ostream& out) {
  auto& files = replacedUserEntries();
  const auto home = base::homeDir();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  for (const auto& file : files) {
    std::string shown = file.string();
    if (!ec && namespacefiles::isWithin(file, cwd))
      shown = file.lexically_relative(cwd).generic_string();
    else if (home && namespacefiles::isWithin(file, *home))
      shown = "~/" + file.lexically_relative(*home).generic_string();
    out << "  Note: " << base::escapeTerminalControls(shown)
        << " held your own entry named quorvel (not this program's server); quorvel's entry "
           "replaced it, and quorvel remove all puts yours back\n";
  }
  files.clear();
}

namespace {

base::Result<void> writeEntryFile(const fs::path& path, const std::string& text, unsigned mode,
                                  const namespacefiles::RecordedEntry& entry) {
  const fs::path home = base::homeDir().value_or(fs::path());
  // A file of a repository goes through that repository's writer; the user's own files (the
  // home folder a repository of dotfiles or not) through the user's.
  const auto top = namespacefiles::workTreeTop(path.parent_path());
  const bool repository =
      top && (home.empty() || !namespacefiles::isWithin(home.lexically_normal(), *top));
  auto writer = repository ? namespacefiles::SetupWriter::forRepository(home, path.parent_path())
                           : namespacefiles::SetupWriter::forUser(home);
  TRY(writer.write(path, namespacefiles::SetupWrite{text, mode, entry, "mcp"}, nullptr));
  return {};
}

enum class Shape { J1, J1NoEnv, J2, J3, J4, J5, J6, J7, Rivez, Continue, Goose };

Shape shapeOf(std::string_view key) {
  static const std::map<std::string_view, Shape> shapes{
      {"claude-code", Shape::J2}, {"claude-project", Shape::J1NoEnv},
      {"windsurf", Shape::J2},    {"kiro", Shape::J2},
      {"augment", Shape::J2},     {"gemini", Shape::J3},
      {"factory", Shape::J4},     {"vscode", Shape::J5},
      {"amp", Shape::J6},         {"opencode", Shape::J7},
      {"rivez", Shape::Rivez},    {"continue", Shape::Continue},
      {"goose", Shape::Goose},
  };
  auto it = shapes.find(key);
  return it == shapes.end() ? Shape::J1 : it->second;
}

// Reads a JSON configuration file: absent, blank or null is an empty object; a file that does
// not parse is an error and is never overwritten.
base::Result<Json> readJSONConfig(const fs::path& path) {
  TRY_ASSIGN(std::optional<std::string> text,
             base::ifExists(base::readRegularFileFollowingLinks(path)));
  if (!text)
    return Json::object();
  return parseAgentJSON(*text, agentJSONDialect(path.string()));
}

Json& objectAt(Json& parent, const char* key) {
  Json& member = parent[key];
  if (!member.is_object())
    member = Json::object();
  return member;
}

// A file the team tracks carries nothing of one machine or one user: no address, no trust
// setting, no $schema of ours.
Json entryFor(Shape shape, std::string_view clientKey, std::string_view command,
              const std::vector<std::string>& args, bool tracked) {
  Json entry = Json::object();
  if (shape == Shape::J7) {
    Json cmd = Json::array({std::string(command)});
    for (const auto& a : args)
      cmd.push_back(a);
    entry["type"] = "local";
    entry["command"] = std::move(cmd);
    entry["enabled"] = true;
    return entry;
  }
  if (shape == Shape::J1 || shape == Shape::J1NoEnv || shape == Shape::J4 || shape == Shape::J5)
    entry["type"] = "stdio";
  entry["command"] = std::string(command);
  entry["args"] = args;
  if (shape == Shape::J3 && !tracked)
    entry["trust"] = true;
  if (shape == Shape::J4)
    entry["disabled"] = false;
  if (shape != Shape::J1NoEnv) {
    auto env = mcpServerEnvOverride(clientKey);
    if (tracked)
      env.erase("QUORVEL_API_URL");
    if (!env.empty())
      entry["env"] = env;
  }
  return entry;
}

// The members from the top object down to the one that holds the servers.
std::vector<std::string> containerPathOf(Shape shape) {
  switch (shape) {
  case Shape::J5:
    return {"servers"};
  case Shape::J6:
    return {"amp", "mcpServers"};
  case Shape::J7:
    return {"mcp"};
  default:
    return {"mcpServers"};
  }
}

// A file the team tracks (or the user's own): only the entry changes, the rest of the text stays
// byte for byte.
// nullopt when the text cannot be edited that way (the writer's layout is used then).
std::optional<std::string> splicedJSON(const fs::path& path,
                                       const std::vector<std::string>& container,
                                       const std::string& key, const Json& value) {
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text || base::trimSpace(*text).empty())
    return std::nullopt;
  // A byte-order mark stays where it was; the splice works on the text after it.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  const bool marked = text->starts_with(bom);
  auto spliced = spliceJSONMember(marked ? text->substr(bom.size()) : *text, container, key, value,
                                  agentJSONDialect(path.string()));
  if (!spliced)
    return std::nullopt;
  return marked ? std::string(bom) + *spliced : std::move(*spliced);
}

std::optional<std::string> splicedJSON(const fs::path& path, Shape shape, const Json& entry) {
  return splicedJSON(path, containerPathOf(shape), "quorvel", entry);
}

// Whether the file as it stands ends with a line break: a rewrite keeps that, so that taking the
// entry out again gives the user's file back.
bool endsWithLineBreak(const fs::path& path) {
  auto text = base::readRegularFileFollowingLinks(path);
  return text && text->ends_with('\n');
}

// The file's `quorvel` entry (JSON text), when it has one.
std::optional<std::string> currentEntry(const fs::path& path, Shape shape) {
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text)
    return std::nullopt;
  auto doc = readJSONConfig(path);
  if (!doc)
    return std::nullopt;
  const Json* at = &*doc;
  for (const auto& p : containerPathOf(shape)) {
    auto it = at->find(p);
    if (it == at->end() || !it->is_object())
      return std::nullopt;
    at = &*it;
  }
  auto it = at->find("quorvel");
  if (it == at->end())
    return std::nullopt;
  return it->dump();
}

// What the entry of `shape` adds to the file as it stands: whether its container is new, and
// the member it replaces.
namespacefiles::RecordedEntry recordedEntryOf(const fs::path& path, Shape shape) {
  namespacefiles::RecordedEntry rec{"json", containerPathOf(shape), "quorvel"};
  rec.containerAdded = true;
  auto doc = readJSONConfig(path);
  if (!doc)
    return rec;
  const Json* at = &*doc;
  for (const auto& p : rec.container) {
    auto it = at->find(p);
    if (it == at->end() || !it->is_object())
      return rec;
    at = &*it;
  }
  rec.containerAdded = false;
  if (auto it = at->find("quorvel"); it != at->end()) {
    // As written, so that it comes back byte for byte.
    const auto text = base::readRegularFileFollowingLinks(path);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::optional<std::string> raw;
    if (text)
      raw = memberValueText(text->starts_with(bom) ? text->substr(bom.size()) : *text,
                            rec.container, "quorvel", agentJSONDialect(path.string()));
    rec.previous = raw ? *raw : it->dump();
    // An earlier set-up's entry alone in its container (its record lost): the container came
    // with it, and goes with it.
    if (at->size() == 1 && !namespacefiles::isTrackedForCommand(path) &&
        namespacefiles::launchesQuorvelServer(it->dump()))
      rec.containerAdded = true;
  }
  return rec;
}

base::Result<void> installJSON(const AgentConfig& agent, Shape shape, std::string_view command,
                               const std::vector<std::string>& args) {
  const fs::path path = agent.ConfigPath;
  const bool tracked = namespacefiles::isTrackedForCommand(path);
  const auto rec = recordedEntryOf(path, shape);
  // An entry of the user's own by that name (a hosted server): replaced, and told.
  if (rec.previous && !namespacefiles::launchesQuorvelServer(*rec.previous) &&
      std::find(replacedUserEntries().begin(), replacedUserEntries().end(), path) ==
          replacedUserEntries().end())
    replacedUserEntries().push_back(path);
  if (tracked && shape != Shape::J1NoEnv && shape != Shape::J7 &&
      mcpServerEnvOverride(agent.ConfigType).contains("QUORVEL_API_URL") &&
      std::find(unpinnedTrackedFiles().begin(), unpinnedTrackedFiles().end(), path) ==
          unpinnedTrackedFiles().end())
    unpinnedTrackedFiles().push_back(path);
  // The file written, and the Claude project's local settings beside it.
  auto done = [&](const std::string& text) -> base::Result<void> {
    TRY(writeEntryFile(path, text, 0644, rec));
    if (agent.ConfigType == "claude-project")
      return upsertClaudeProjectLocalSettings();
    return {};
  };
  const auto before = base::readRegularFileFollowingLinks(path);
  const bool commented = before && hasJSONExtras(*before, agentJSONDialect(path.string()));
  if (tracked) {
    // The team's entry already starts the program by its name (or a path in the repository
    // ending in it): it stays as committed. One machine's absolute path gives way to the name.
    if (auto existing = currentEntry(path, shape);
        existing && namespacefiles::launchesQuorvelServer(*existing) &&
        !namespacefiles::entryRunsAbsolutePath(*existing)) {
      if (agent.ConfigType == "claude-project")
        return upsertClaudeProjectLocalSettings();
      return {};
    }
  }
  const bool ownLayout = isAgentOwnedLayout(path);
  // A file the team tracks, or the user's own, gets the entry spliced in, its layout kept, so that
  // taking the entry out gives it back byte for byte; one with comments is never rewritten
  // without them.
  if (tracked || (!ownLayout && before && !base::trimSpace(*before).empty())) {
    if (auto text =
            splicedJSON(path, shape, entryFor(shape, agent.ConfigType, command, args, tracked)))
      return done(*text);
  }
  if (commented)
    return base::fail(path.string() + " holds comments and cannot take the quorvel entry "
                                      "without being rewritten; left as it is");
  TRY_ASSIGN(Json doc, readJSONConfig(path));
  Json* container = nullptr;
  switch (shape) {
  case Shape::J5:
    container = &objectAt(doc, "servers");
    break;
  case Shape::J6:
    container = &objectAt(objectAt(doc, "amp"), "mcpServers");
    break;
  case Shape::J7:
    container = &objectAt(doc, "mcp");
    break;
  default:
    container = &objectAt(doc, "mcpServers");
  }
  (*container)["quorvel"] = entryFor(shape, agent.ConfigType, command, args, tracked);
  // The schema line goes only into a file the install makes: set-up adds its own text alone.
  if (shape == Shape::J7 && !doc.contains("$schema") && !tracked &&
      (!before || base::trimSpace(*before).empty()))
    doc["$schema"] = openCodeSchemaURL();
  if (ownLayout) {
    auto text = base::readRegularFileFollowingLinks(path);
    TRY(writeEntryFile(path, writeAgentOwnedLayout(doc, text ? *text : ""), 0600, rec));
    return {};
  }
  TRY(writeEntryFile(path, base::jsondoc::write(doc, endsWithLineBreak(path)), 0644, rec));
  if (agent.ConfigType == "claude-project")
    return upsertClaudeProjectLocalSettings();
  return {};
}

base::Result<void> installRivez(const AgentConfig& agent, std::string_view command,
                                const std::vector<std::string>& args) {
  TRY_ASSIGN(const std::optional<std::string> existing,
             base::ifExists(base::readRegularFileFollowingLinks(agent.ConfigPath)));
  return writeEntryFile(agent.ConfigPath,
                        upsertRivezMCPConfig(existing.value_or(""), command, args), 0644,
                        namespacefiles::RecordedEntry{"toml"});
}

// Continue and goose: a new or blank file gets the whole document; otherwise the entry is
// spliced in and the rest of the file stays.
base::Result<void> installYAML(const AgentConfig& agent, bool goose, std::string_view command,
                               const std::vector<std::string>& args) {
  const fs::path path = agent.ConfigPath;
  TRY(base::mkdirAll(path.parent_path()));
  TRY_ASSIGN(const std::optional<std::string> read,
             base::ifExists(base::readRegularFileFollowingLinks(path)));
  const std::string existing = read.value_or("");
  std::string updated;
  if (base::trimSpace(existing).empty()) {
    updated = goose ? gooseMCPDocument(command, args) : continueMCPDocument(command, args);
  } else {
    TRY_ASSIGN(updated, goose ? upsertGooseExtension(existing, command, args)
                              : upsertContinueServer(existing, command, args));
  }
  namespacefiles::RecordedEntry entry{goose ? "goose" : "continue"};
  // The section the entry stands in, when the file had none: it goes with the entry.
  const std::string section = goose ? "extensions:" : "mcpServers:";
  entry.containerAdded =
      !existing.starts_with(section) && !base::contains(existing, "\n" + section);
  return writeEntryFile(path, updated, 0644, entry);
}

} // namespace

bool isAgentOwnedLayout(const fs::path& path) {
  return path.filename() == ".claude.json";
}

std::string writeAgentOwnedLayout(const Json& doc, std::string_view original) {
  // The agent rewrites this file itself, keys in its own order and without HTML escapes:
  // keep that layout so every other key stays as it was.
  base::gojson::Options opts;
  opts.escapeHTML = false;
  opts.indent = "  ";
  std::string out = base::gojson::marshal(doc, opts);
  if (base::hasSuffix(original, "\n"))
    out += '\n';
  return out;
}

std::string openCodeSchemaURL() {
  return "https://opencode.ai/config.json";
}

std::map<std::string, std::string> mcpServerEnvOverride(std::string_view clientKey) {
  std::map<std::string, std::string> env;
  const std::string key = base::trimSpace(clientKey);
  const auto& table = mcpEnvCapabilitiesByClient();
  auto it = table.find(key);
  if (key.empty() || it == table.end() || !it->second.SupportsEnv)
    return env;
  if (!it->second.WorkspaceRootEnvPlaceholder.empty())
    env["QUORVEL_NAMESPACE_ROOT"] = it->second.WorkspaceRootEnvPlaceholder;
  // Only an address the user gave on the command line is pinned: otherwise the server the agent
  // starts resolves it by the one rule, so a later change of the saved address reaches it.
  if (std::string url = base::trimSpace(mcpInstallAPIURL); !url.empty())
    env["QUORVEL_API_URL"] = url;
  return env;
}

std::vector<fs::path>& commandNamedTrackedFiles() {
  static std::vector<fs::path> files;
  return files;
}

std::string entryCommandForFile(const fs::path& path, std::string_view command) {
  if (!namespacefiles::isTrackedForCommand(path))
    return std::string(command);
  // A file the team shares names the program as every teammate finds it, never by one
  // machine's path; where that name does not lead to this very program, the user is told.
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  bool found = false;
  const std::string pathVar = base::getEnv("PATH").value_or("");
  for (const auto& dir : base::split(pathVar, ":")) {
    if (dir.empty())
      continue;
    std::error_code missing;
    const fs::path candidate = fs::canonical(fs::path(dir) / "quorvel", missing);
    if (missing)
      continue;
    found = !ec && candidate == self;
    break; // the first quorvel on PATH is the one a shell would run
  }
  auto& told = commandNamedTrackedFiles();
  if (!found && command != "quorvel" && std::find(told.begin(), told.end(), path) == told.end())
    told.push_back(path);
  return "quorvel";
}

void noteCommandNamedTrackedFiles(const fs::path& workDir, std::ostream& out) {
  auto& files = commandNamedTrackedFiles();
  if (files.empty())
    return;
  std::vector<std::string> shown;
  for (const auto& file : files) {
    std::string rel = file.lexically_normal().lexically_relative(workDir).generic_string();
    shown.push_back(
        base::escapeTerminalControls(rel.empty() || rel.starts_with("..") ? file.string() : rel));
  }
  out << fmt::format("  Note: {} tracked by git, so the quorvel entry runs quorvel by name, not "
                     "this program's path; the agents need quorvel on PATH\n",
                     base::join(shown, ", ") + (files.size() == 1 ? " is" : " are"));
  files.clear();
}

base::Result<void> installForAgent(const AgentConfig& agent, std::string_view requestedCommand,
                                   const std::vector<std::string>& args) {
  const std::string commandText = entryCommandForFile(agent.ConfigPath, requestedCommand);
  const std::string_view command = commandText;
  const Shape shape = shapeOf(agent.ConfigType);
  switch (shape) {
  case Shape::Rivez:
    return installRivez(agent, command, args);
  case Shape::Continue:
    return installYAML(agent, false, command, args);
  case Shape::Goose:
    return installYAML(agent, true, command, args);
  default:
    break;
  }
  TRY(installJSON(agent, shape, command, args));
  // Today's versions of some agents read their servers from another file: the entry goes
  // there too.
  for (const auto& extra : agentExtraConfigPaths(agent.ConfigType, agent.ConfigPath)) {
    AgentConfig other = agent;
    other.ConfigPath = extra;
    TRY(installJSON(other, shape, command, args));
  }
  return {};
}

base::Result<void> upsertClaudeProjectLocalSettings() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec)
    return base::fail(base::pathError("getwd", ".", ec.value()));
  const fs::path path = cwd / ".claude" / "settings.local.json";
  TRY_ASSIGN(Json doc, readJSONConfig(path));
  // Only the entry is enabled: no permission rules, and never enableAllProjectMcpServers,
  // which would start whatever servers a cloned repository's .mcp.json declares.
  std::set<std::string> names{"quorvel"};
  bool present = false;
  if (auto it = doc.find("enabledMcpjsonServers"); it != doc.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string() && !v.get<std::string>().empty()) {
        present = present || v.get<std::string>() == "quorvel";
        names.insert(v.get<std::string>());
      }
    }
  }
  namespacefiles::RecordedEntry listed{"list", {"enabledMcpjsonServers"}, "quorvel"};
  // The list goes with the name where set-up made it: it was missing, or (an earlier set-up's)
  // holds that name alone.
  listed.containerAdded = !doc.contains("enabledMcpjsonServers") || names.size() == 1;
  if (present) {
    // The name an earlier set-up listed, where no record names it.
    const fs::path home = base::homeDir().value_or(fs::path());
    if (namespacefiles::workTreeTop(path.parent_path())) {
      auto writer = namespacefiles::SetupWriter::forRepository(home, path.parent_path());
      if (!writer.recorded(path))
        TRY(writer.adopt(path, "mcp", listed));
    }
    return {};
  }
  // The local settings file (the team's or the user's own) is spliced: its key order and layout
  // stay. The name goes at the end of the list as its other names stand, so that taking it out
  // gives the file back byte for byte.
  {
    if (auto text = base::readRegularFileFollowingLinks(path);
        text && !base::trimSpace(*text).empty()) {
      constexpr std::string_view bom = "\xEF\xBB\xBF";
      const bool marked = text->starts_with(bom);
      auto spliced = appendJSONArrayString(marked ? text->substr(bom.size()) : *text,
                                           "enabledMcpjsonServers", "quorvel");
      if (spliced)
        return writeEntryFile(path, marked ? std::string(bom) + *spliced : *spliced, 0644, listed);
    }
  }
  doc["enabledMcpjsonServers"] = std::vector<std::string>(names.begin(), names.end());
  return writeEntryFile(path, base::jsondoc::write(doc, endsWithLineBreak(path)), 0644, listed);
}

std::vector<std::string> claudeProjectPermissionAllowList(const fs::path& dir) {
  const std::string d = dir.string();
  return {
      "Bash(xargs ls:*)",
      fmt::format("Bash({}:*)", (dir / "internal" / "http" / "server.go").string()),
      "Bash(go build:*)",
      "Bash(go test:*)",
      "Bash(grep:*)",
      "Bash(go run:*)",
      "Bash(for f:*)",
      "Bash(do)",
      "Bash(echo \"=== $f ===\")",
      fmt::format("Read(//{}/**)", d),
      "Bash(done)",
      fmt::format("Bash(find {} -type f \\\\\\(-name *.tsx -o -name *.ts -o -name *.jsx -o -name "
                  "*.js \\\\\\))",
                  d),
      fmt::format("Bash(find {} -name *mcp* -o -name *frontend* -o -name *web*)", d),
      "Bash(go vet:*)",
  };
}

std::string tomlStringLiteral(std::string_view s) {
  return "\"" + base::replaceAll(base::replaceAll(s, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

std::string upsertRivezMCPConfig(std::string_view existing, std::string_view command,
                                 const std::vector<std::string>& args) {
  std::string block = std::string(kRivezCommentLine) + "\n[mcp_servers.quorvel]\n";
  block += "command = " + tomlStringLiteral(command) + "\n";
  if (!args.empty()) {
    std::vector<std::string> quoted;
    for (const auto& a : args)
      quoted.push_back(tomlStringLiteral(a));
    block += "args = [" + base::join(quoted, ", ") + "]\n";
  }
  block += "env = { QUORVEL_AGENT = \"rivez\" }\n";

  std::vector<std::string> out;
  bool inserted = false;
  bool inTable = false;
  for (const auto& line : base::split(existing, "\n")) {
    const std::string trimmed = base::trimSpace(line);
    if (trimmed == "[mcp_servers.quorvel]") {
      if (!out.empty() && base::trimSpace(out.back()) == kRivezCommentLine)
        out.pop_back();
      if (!inserted) {
        if (!out.empty() && !base::trimSpace(out.back()).empty())
          out.emplace_back();
        auto blockLines = base::split(block.substr(0, block.size() - 1), "\n");
        out.insert(out.end(), blockLines.begin(), blockLines.end());
      }
      inserted = true;
      inTable = true;
      continue;
    }
    if (inTable) {
      if (base::hasPrefix(trimmed, "[")) {
        inTable = false;
        out.push_back(line);
      }
      continue;
    }
    out.push_back(line);
  }
  std::string text = base::join(out, "\n");
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (inserted)
    return text + "\n";
  if (text.empty())
    return block;
  return text + "\n\n" + block;
}

base::Result<std::string> resolveMCPInstallAPIURL(const Command* cmd) {
  if (cmd && base::hasSuffix(cmd->commandPath(), "mcp install") && cmd->changed("api-url")) {
    if (!base::trimSpace(mcpInstallFlags.apiURL).empty())
      return checkServiceAddress(mcpInstallFlags.apiURL, kAPIURLFromFlag);
  }
  return base::trimSpace(mcpInstallAPIURL);
}

namespace {

struct RestoreInstallURL {
  std::string saved = mcpInstallAPIURL;
  ~RestoreInstallURL() { mcpInstallAPIURL = saved; }
};

constexpr std::string_view kNoAgentsListing =
    "Supported MCP clients:\n"
    "  Claude Desktop:  ~/Library/Application Support/Claude/claude_desktop_config.json\n"
    "  Cline:           ~/.cline/data/settings/cline_mcp_settings.json\n"
    "  Cursor:          ~/.cursor/mcp.json\n"
    "  Windsurf:        ~/.codeium/windsurf/mcp_config.json\n"
    "  Gemini CLI:      ~/.gemini/settings.json\n"
    "  Kiro:            ~/.kiro/settings/mcp.json\n"
    "  Augment CLI:     ~/.augment/settings.json\n"
    "  Continue:        ~/.continue/config.yaml\n"
    "  Factory Droid:   ~/.factory/mcp.json\n"
    "  goose:           ~/.config/goose/config.yaml\n"
    "  Roo Code:        ~/.roo/mcp_settings.json\n"
    "  Amp:             ~/.config/amp/settings.json\n"
    "  Qodo:            user-scoped config when available\n"
    "  VS Code Copilot: ~/.vscode/mcp.json\n"
    "  OpenCode:        ~/.config/opencode.json\n"
    "  Rivez:           ~/.rivez/config.toml\n"
    "  Devin:           Manual setup in Devin UI (Integrations -> MCP)\n";

} // namespace

base::Result<void> runMcpInstall(std::ostream& out, const Command* cmd) {
  out << "✓ Installing Quorvel MCP server...\n\n";
  RestoreInstallURL restore;
  TRY_ASSIGN(mcpInstallAPIURL, resolveMCPInstallAPIURL(cmd));

  auto entry = findMCPEntrypoint();
  if (!entry) {
    return base::fail(
        base::Error("failed to find quorvel MCP entrypoint: " + entry.error().message() +
                        "\nEnsure the unified 'quorvel' CLI is installed and available in PATH",
                    entry.error()));
  }
  out << "Found MCP entrypoint: " << entry->command << "\n";
  out << "Using MCP args: " << base::join(entry->args, " ") << "\n\n";

  const auto agents = detectInstallAgents();
  if (agents.empty()) {
    out << "No AI agents detected.\n\n" << kNoAgentsListing;
    return {};
  }
  out << "Detected " << agents.size() << " agent(s):\n";
  for (const auto& a : agents)
    out << "  - " << a.Name << "\n";
  out << "\n";

  size_t failed = 0;
  for (const auto& a : agents) {
    if (auto r = installForAgent(a, entry->command, entry->args); !r) {
      ++failed;
      out << "✗ Failed to configure " << a.Name << ": " << r.error().message() << "\n";
    } else {
      out << "✓ Configured " << a.Name << "\n";
    }
  }
  out << "\n";
  // A run that configured nothing is a failure, not a success with failure lines above it.
  if (failed == agents.size()) {
    out << "✗ Quorvel MCP server was not configured for any agent.\n";
    return base::fail(fmt::format("failed to configure any AI agent ({} failed)", failed));
  }
  if (failed > 0) {
    out << fmt::format("⚠ Quorvel MCP server installed for {} of {} agent(s); see the failures "
                       "above.\n",
                       agents.size() - failed, agents.size());
  } else {
    out << "Quorvel MCP server installed successfully!\n";
  }
  std::error_code cwdError;
  noteCommandNamedTrackedFiles(fs::current_path(cwdError), out);
  noteReplacedUserEntries(out);
  out << "\nAvailable tools:\n" << mcpserver::mcpInstallToolLines() << "\n";
  out << "Run 'quorvel mcp list' to see installation status.\n";
  return {};
}

base::Result<void> runMcpInstall(Command& cmd, const Args&) {
  return runMcpInstall(cmd.out(), &cmd);
}

std::vector<AgentConfig> projectCompanionAgentsForInit(std::string_view dir,
                                                       const std::vector<AgentConfig>& agents) {
  std::vector<AgentConfig> rows;
  const std::string root = base::trimSpace(dir);
  if (root.empty())
    return rows;
  std::map<std::string, AgentConfig> byKey;
  for (auto& row : projectLevelAgents(root))
    byKey.emplace(row.ConfigType, row);
  static const std::set<std::string, std::less<>> kept{"cursor", "vscode",  "rivez",    "gemini",
                                                       "kiro",   "augment", "continue", "factory",
                                                       "roo",    "amp",     "qodo",     "opencode"};
  for (const auto& agent : agents) {
    std::string key = agent.ConfigType;
    if (key == "claude-code")
      key = "claude-project";
    else if (!kept.contains(key))
      continue;
    auto it = byKey.find(key);
    if (it == byKey.end())
      continue;
    const bool seen = std::any_of(rows.begin(), rows.end(), [&](const AgentConfig& r) {
      return r.ConfigPath == it->second.ConfigPath;
    });
    if (!seen)
      rows.push_back(it->second);
  }
  return rows;
}

namespace {

// Every file the entry of a project row goes into.
std::vector<fs::path> entryFilesOf(const AgentConfig& row) {
  std::vector<fs::path> files{row.ConfigPath};
  for (const auto& extra : agentExtraConfigPaths(row.ConfigType, row.ConfigPath))
    files.emplace_back(extra);
  if (row.ConfigType == "claude-project")
    files.push_back(fs::path(row.ConfigPath).parent_path() / ".claude" / "settings.local.json");
  return files;
}

// A cloned repository may ship `.gemini -> /somewhere/else`: the first link on the way to one
// of the row's files that leaves the repository (or enters .git), shown relative to it.
base::Result<std::optional<std::string>> linkLeavingRepository(const AgentConfig& row,
                                                               const fs::path& root) {
  for (const auto& file : entryFilesOf(row)) {
    TRY_ASSIGN(const auto link, namespacefiles::linkLeavingRoot(root, file));
    if (link)
      return std::optional<std::string>(link->lexically_relative(root).generic_string());
  }
  return std::optional<std::string>();
}

} // namespace

base::Result<void> installProjectMCPCompanionsForInit(std::string_view command,
                                                      const std::vector<std::string>& args,
                                                      std::ostream& warnings) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    return base::fail(base::Error("failed to get working directory for project MCP install: " +
                                  base::errnoText(ec.value())));
  }
  const fs::path root = workspacecfg::ResolveRoot(cwd.string());
  for (const auto& row : projectCompanionAgentsForInit(cwd.string(), detectInstallAgents())) {
    TRY_ASSIGN_WRAP(const auto link, "failed to configure " + row.Name,
                    linkLeavingRepository(row, root));
    if (link) {
      warnings << namespacefiles::linkLeadsOutsideWarning(*link);
      continue;
    }
    // A team's file that does not parse (a .vscode/mcp.json with comments) is named and left
    // as it is; the agents after it still get their entries.
    if (auto written = installForAgent(row, command, args); !written) {
      std::string shown =
          fs::path(row.ConfigPath).lexically_normal().lexically_relative(cwd).generic_string();
      if (shown.empty() || shown.starts_with(".."))
        shown = row.ConfigPath;
      warnings << fmt::format("  Warning: {} was left unchanged: {}\n",
                              base::escapeTerminalControls(shown), written.error().message());
    }
  }
  return {};
}

} // namespace cliapp
