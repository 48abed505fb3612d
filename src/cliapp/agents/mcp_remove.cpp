#include "cliapp/agents/mcp_remove.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/jsondoc.h"
#include "base/text.h"
#include "cliapp/agents/agent_yaml.h"
#include "cliapp/agents/json_splice.h"
#include "cliapp/agents/mcp_install.h"
#include "cliapp/removal/remove_files.h"
#include "cliapp/removal/setup_undo.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "platform/process.h"

namespace cliapp {
namespace fs = std::filesystem;
using base::jsondoc::Json;

namespace {

// The text of a file, or nullopt when it cannot be read (nothing to do then).
std::optional<std::string> readIfPossible(const fs::path& path) {
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// A tracked file whose content is the committed one (git diff says nothing of it).
bool unchangedSinceCommit(const fs::path& path) {
  const auto top = namespacefiles::workTreeTop(path.parent_path());
  if (!top)
    return false;
  platform::ProcessOptions options;
  options.dir = *top;
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  options.timeout = std::chrono::seconds(30);
  auto r = platform::runProcess(
      {"git", "diff", "--quiet", "HEAD", "--", path.lexically_relative(*top).generic_string()},
      options);
  return r && r->success();
}

std::optional<fs::path> workingDirIfKnown() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec)
    return std::nullopt;
  return cwd;
}

// The text without this program's entry and, for Claude Code's user settings, without the
// permission rules earlier installs wrote, each spliced out (an emptied list and permissions
// object go with them); nullopt when nothing of set-up's stands there.
base::Result<std::optional<std::string>>
claudeSettingsSpliced(std::string_view original, const Json& doc, const std::string& key,
                      const std::vector<std::string>& containerPath, bool dropContainer,
                      JSONDialect dialect) {
  std::string text(original);
  bool changed = false;
  const Json* holder = &doc;
  for (const auto& c : containerPath)
    holder = holder ? base::jsondoc::objectMember(*holder, c) : nullptr;
  const auto entry = holder ? holder->find("quorvel") : Json::const_iterator{};
  // Claude Code's settings keep an entry of the user's own by that name.
  if (holder && entry != holder->end() &&
      (key != "claude-code" || namespacefiles::launchesQuorvelServer(entry->dump()))) {
    TRY_ASSIGN(auto spliced,
               removeJSONMember(text, containerPath, "quorvel", dropContainer, dialect));
    if (spliced) {
      text = std::move(*spliced);
      changed = true;
    }
  }
  if (key == "claude-code") {
    if (auto cwd = workingDirIfKnown()) {
      for (const auto& rule : claudeProjectPermissionAllowList(*cwd)) {
        TRY_ASSIGN(const Json now, parseAgentJSON(text, dialect));
        const Json* permissions = base::jsondoc::objectMember(now, "permissions");
        auto allow = permissions ? permissions->find("allow") : Json::const_iterator{};
        if (!permissions || allow == permissions->end() || !allow->is_array())
          break;
        const auto at = std::find(allow->begin(), allow->end(), Json(rule));
        if (at == allow->end())
          continue;
        TRY_ASSIGN(text,
                   removeJSONArrayElement(text, {"permissions"}, "allow",
                                          static_cast<size_t>(at - allow->begin()), true, dialect));
        changed = true;
        TRY_ASSIGN(const Json left, parseAgentJSON(text, dialect));
        if (const Json* p = base::jsondoc::objectMember(left, "permissions"); p && p->empty()) {
          TRY_ASSIGN(auto spliced, removeJSONMember(text, {}, "permissions", false, dialect));
          if (spliced)
            text = std::move(*spliced);
        }
      }
    }
  }
  if (!changed)
    return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

// Removes `quorvel` from the container; for Claude Code user settings also an emptied
// mcpServers and the permission rules earlier installs wrote.
base::Result<bool> uninstallJSON(const AgentConfig& agent) {
  const fs::path path = agent.ConfigPath;
  const auto text = readIfPossible(path);
  if (!text || base::trimSpace(*text).empty())
    return false;
  // Read as the agent reads it: comments, where it allows them, are the user's and stay.
  const JSONDialect dialect = agentJSONDialect(path.string());
  auto parsed = parseAgentJSON(*text, dialect);
  if (!parsed)
    return false;
  Json doc = std::move(*parsed);
  const std::string& key = agent.ConfigType;
  // A container goes with the entry only when set-up added it: one the user had stays. Without
  // a record, an untracked file's container that the entry leaves empty goes with it.
  const bool dropContainer =
      recordedContainerAdded(path).value_or(!namespacefiles::isTrackedForCommand(path));
  // The team's committed entry, in a file this machine never changed, is the team's.
  if (namespacefiles::isTrackedForCommand(path) && unchangedSinceCommit(path))
    return false;
  const std::vector<std::string> containerPath = agentServerContainer(key);
  // An entry of that name that does not start this program's server is the user's own.
  {
    const Json* holder = &doc;
    for (const auto& c : containerPath)
      holder = holder ? base::jsondoc::objectMember(*holder, c) : nullptr;
    if (holder) {
      auto it = holder->find("quorvel");
      if (it != holder->end() && !namespacefiles::launchesQuorvelServer(it->dump()) &&
          key != "claude-code")
        return false;
    }
  }
  const bool commented = hasJSONExtras(*text, dialect);
  // The user's own file: the entry (and, in Claude Code's settings, the permission rules earlier
  // installs wrote) is taken out as text, every comment and other byte kept: its indentation,
  // key order, inline arrays and final line break. A byte-order mark stays in front.
  if (!namespacefiles::isTrackedForCommand(path) && (commented || !isAgentOwnedLayout(path))) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    const bool marked = text->starts_with(bom);
    auto spliced = claudeSettingsSpliced(marked ? text->substr(bom.size()) : *text, doc, key,
                                         containerPath, dropContainer, dialect);
    if (spliced && *spliced) {
      TRY(base::writeFile(path, (marked ? std::string(bom) : std::string()) + **spliced, 0644));
      return true;
    }
    if (spliced)
      return false;
    if (commented)
      return base::fail(fmt::format("the quorvel entry of {} could not be taken out without "
                                    "rewriting the file ({}); take it out by hand",
                                    path.string(), spliced.error().message()));
  }
  if (namespacefiles::isTrackedForCommand(path) && key != "claude-code") {
    // A file the team shares loses the entry (and a container it leaves empty), nothing else.
    // A container the commit does not hold came with the entry (a record may be missing).
    bool committedContainer = true;
    if (auto committed = namespacefiles::committedContent(
            path, namespacefiles::commandTrackedFiles(path.parent_path()))) {
      const Json* at = nullptr;
      auto c = parseAgentJSON(*committed, dialect);
      if (c) {
        at = &*c;
        for (const auto& k : containerPath)
          at = at ? base::jsondoc::objectMember(*at, k) : nullptr;
      }
      committedContainer = at != nullptr;
    }
    // What the team committed of it stays, byte for byte.
    auto take = [&](const std::string& t) {
      auto r = removeJSONMember(t, containerPath, "quorvel", dropContainer || !committedContainer,
                                dialect);
      return r && *r ? **r : t;
    };
    auto giveBack = [&](const std::string& t, const std::string& committed) {
      auto held = keepCommittedJSONMember(t, committed, containerPath, "quorvel", dialect);
      return held ? *held : take(t);
    };
    if (auto kept = namespacefiles::committedTakeBack(
            path, *text, take, namespacefiles::commandTrackedFiles(path.parent_path()), giveBack)) {
      if (*kept == *text)
        return false;
      TRY(base::writeFile(path, *kept, 0644));
      return true;
    }
    auto spliced = removeJSONMember(*text, containerPath, "quorvel", dropContainer, dialect);
    if (spliced && !*spliced)
      return false;
    if (spliced) {
      TRY(base::writeFile(path, **spliced, 0644));
      return true;
    }
  }
  const Json* holder = &doc;
  for (const auto& c : containerPath)
    holder = holder ? base::jsondoc::objectMember(*holder, c) : nullptr;
  if (holder && holder->contains("quorvel") && commented)
    return base::fail(fmt::format("the quorvel entry of {} could not be taken out without "
                                  "rewriting the file; take it out by hand",
                                  path.string()));
  Json* container = nullptr;
  if (key == "amp") {
    if (Json* amp = base::jsondoc::objectMember(doc, "amp"))
      container = base::jsondoc::objectMember(*amp, "mcpServers");
  } else {
    container = base::jsondoc::objectMember(doc, key == "vscode"     ? "servers"
                                                 : key == "opencode" ? "mcp"
                                                                     : "mcpServers");
  }
  bool changed = false;
  // An entry of that name that does not start this program's server stays (the user's own).
  if (container && container->contains("quorvel") &&
      namespacefiles::launchesQuorvelServer((*container)["quorvel"].dump())) {
    container->erase("quorvel");
    changed = true;
    // The container the install created for the entry goes with it.
    if (container->empty() && dropContainer) {
      if (key == "amp") {
        Json* amp = base::jsondoc::objectMember(doc, "amp");
        amp->erase("mcpServers");
        if (amp->empty())
          doc.erase("amp");
      } else {
        doc.erase(key == "vscode" ? "servers" : key == "opencode" ? "mcp" : "mcpServers");
      }
    }
  }
  if (key == "claude-code") {
    if (auto cwd = workingDirIfKnown())
      changed = removeClaudePermissionsAllowEntries(doc, claudeProjectPermissionAllowList(*cwd)) ||
                changed;
  }
  if (!changed)
    return false;
  if (isAgentOwnedLayout(path)) {
    TRY(base::writeFile(path, writeAgentOwnedLayout(doc, *text), 0600));
    return true;
  }
  TRY(base::writeFile(path, base::jsondoc::write(doc), 0644));
  return true;
}

// The row's file, then the other files today's versions of the agent read.
base::Result<bool> uninstallJSONEverywhere(const AgentConfig& agent) {
  TRY_ASSIGN(bool changed, uninstallJSON(agent));
  for (const auto& extra : agentExtraConfigPaths(agent.ConfigType, agent.ConfigPath)) {
    AgentConfig other = agent;
    other.ConfigPath = extra;
    // The Claude Code permission rules live in settings.json only.
    if (other.ConfigType == "claude-code")
      other.ConfigType = "claude-user-config";
    TRY_ASSIGN(const bool r, uninstallJSON(other));
    changed = changed || r;
  }
  return changed;
}

// What a file the team tracks keeps once set-up's part is taken out (`take`): what the commit
// holds stays byte for byte, and the file is never deleted. nullopt for a file git does not track.
std::optional<std::string>
trackedTakeBack(const fs::path& path, const std::string& text,
                const std::function<std::string(const std::string&)>& take) {
  if (!namespacefiles::isTrackedForCommand(path))
    return std::nullopt;
  if (auto kept = namespacefiles::committedTakeBack(
          path, text, take, namespacefiles::commandTrackedFiles(path.parent_path())))
    return kept;
  return take(text);
}

// Writes what is left of the file; false when nothing changed.
base::Result<bool> writeIfChanged(const fs::path& path, const std::string& before,
                                  const std::string& after) {
  if (after == before)
    return false;
  TRY(base::writeFile(path, after, 0644));
  return true;
}

base::Result<bool> uninstallRivez(const AgentConfig& agent) {
  const auto text = readIfPossible(agent.ConfigPath);
  if (!text)
    return false;
  auto take = [](const std::string& t) { return removeRivezMCPTable(t); };
  if (auto kept = trackedTakeBack(agent.ConfigPath, *text, take))
    return writeIfChanged(agent.ConfigPath, *text, *kept);
  return writeIfChanged(agent.ConfigPath, *text, take(*text));
}

// What is left of a file once the entry is out: without the section the install added for it,
// and nothing at all for a file it created that holds nothing else (the file then goes).
base::Result<bool> writeYAMLRest(const fs::path& path, const std::string& text, std::string rest,
                                 bool goose, const fs::path& boundary) {
  if (rest == text)
    return false;
  // Without a record, the section left empty in the user's file is the one set-up added.
  if (recordedContainerAdded(path).value_or(!namespacefiles::isTrackedForCommand(path)))
    rest = dropEmptyYAMLSection(rest, goose);
  if (base::trimSpace(rest).empty() && recordedAsCreated(path))
    return removeFileIfExists(path, boundary);
  return writeIfChanged(path, text, rest);
}

base::Result<bool> uninstallGoose(const AgentConfig& agent, const fs::path& boundary) {
  const auto text = readIfPossible(agent.ConfigPath);
  if (!text)
    return false;
  auto take = [](const std::string& t) { return removeGooseExtension(t).value_or(t); };
  if (auto kept = trackedTakeBack(agent.ConfigPath, *text, take))
    return writeIfChanged(agent.ConfigPath, *text, *kept);
  return writeYAMLRest(agent.ConfigPath, *text, take(*text), true, boundary);
}

// Continue and Kimi: a file that is nothing but ours goes; Continue's other files lose only
// our server item.
base::Result<bool> removeFileOnly(const AgentConfig& agent, const fs::path& boundary) {
  const fs::path path = agent.ConfigPath;
  const auto text = readIfPossible(path);
  if (!text)
    return false;
  if (agent.ConfigType == "kimi") {
    if (!base::contains(*text, "Quorvel") || !base::contains(*text, "quorvel"))
      return false;
    return removeFileIfExists(path, boundary);
  }
  auto take = [](const std::string& t) {
    return isContinueWriterDocument(t) ? std::string() : removeContinueServer(t).value_or(t);
  };
  if (auto kept = trackedTakeBack(path, *text, take))
    return writeIfChanged(path, *text, *kept);
  if (isContinueWriterDocument(*text))
    return removeFileIfExists(path, boundary);
  return writeYAMLRest(path, *text, take(*text), false, boundary);
}

bool hasStringList(const Json& v) {
  return v.is_array();
}

std::vector<std::string> sortedStrings(const Json& v, const std::set<std::string>& drop) {
  std::vector<std::string> out;
  if (!hasStringList(v))
    return out;
  for (const auto& item : v) {
    if (item.is_string() && !item.get<std::string>().empty() &&
        !drop.contains(item.get<std::string>()))
      out.push_back(item.get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

std::string dropEmptyYAMLSection(std::string_view text, bool goose) {
  const std::string_view line = goose ? "extensions: {}" : "mcpServers: []";
  auto lines = base::split(text, "\n");
  std::erase_if(lines, [&](const std::string& l) {
    return l == line || (l.ends_with('\r') && std::string_view(l).substr(0, l.size() - 1) == line);
  });
  std::string out = base::join(lines, "\n");
  return base::trimSpace(out).empty() ? std::string() : out;
}

// A JSON document of nothing but empty objects (an OpenCode $schema aside): what is left of a
// file the install created once its entry is gone.
bool onlyEmptyContainers(std::string_view text, const std::string& schema) {
  auto doc = base::jsondoc::parseObjectStrict(text);
  if (!doc)
    return false;
  std::function<bool(const Json&)> empty = [&](const Json& v) {
    if (!v.is_object())
      return false;
    for (const auto& [k, member] : v.items()) {
      if (k == "$schema" && member.is_string() && member.get<std::string>() == schema)
        continue;
      if (!empty(member))
        return false;
    }
    return true;
  };
  return empty(*doc);
}

std::vector<std::string> filterStringList(const Json& v, std::string_view drop) {
  return sortedStrings(v, {std::string(drop)});
}

std::vector<std::string> removeStringListValues(const Json& v,
                                                const std::vector<std::string>& drop) {
  std::set<std::string> set;
  for (const auto& d : drop) {
    if (!base::trimSpace(d).empty())
      set.insert(d);
  }
  return sortedStrings(v, set);
}

bool removeClaudePermissionsAllowEntries(Json& settings, const std::vector<std::string>& rules) {
  Json* permissions = base::jsondoc::objectMember(settings, "permissions");
  if (!permissions)
    return false;
  auto allow = permissions->find("allow");
  if (allow == permissions->end() || !allow->is_array())
    return false;
  const std::set<std::string> drop(rules.begin(), rules.end());
  const bool any = std::any_of(allow->begin(), allow->end(), [&](const Json& item) {
    return item.is_string() && drop.contains(item.get<std::string>());
  });
  // Only a file that held one of our rules is touched; the rest of the list stays as it was.
  if (!any)
    return false;
  Json kept = Json::array();
  for (const auto& item : *allow) {
    if (!(item.is_string() && drop.contains(item.get<std::string>())))
      kept.push_back(item);
  }
  if (kept.empty())
    permissions->erase("allow");
  else
    *allow = std::move(kept);
  if (permissions->empty())
    settings.erase("permissions");
  return true;
}

std::string removeRivezMCPTable(std::string_view text) {
  std::vector<std::string> out;
  bool inTable = false;
  for (const auto& line : base::split(text, "\n")) {
    const std::string trimmed = base::trimSpace(line);
    if (trimmed == "[mcp_servers.quorvel]") {
      // Our comment line goes with the table, and so does the blank line the writer put
      // before it.
      if (!out.empty() && base::trimSpace(out.back()) == kRivezCommentLine) {
        out.pop_back();
        if (!out.empty() && base::trimSpace(out.back()).empty())
          out.pop_back();
      }
      inTable = true;
      continue;
    }
    if (inTable) {
      // Sub-tables of our entry go with it: left alone they would recreate the table.
      if (base::hasPrefix(trimmed, "[") && !base::hasPrefix(trimmed, "[mcp_servers.quorvel]") &&
          !base::hasPrefix(trimmed, "[mcp_servers.quorvel.")) {
        inTable = false;
        out.push_back(line);
      }
      continue;
    }
    out.push_back(line);
  }
  std::string result = base::join(out, "\n");
  // A file that held nothing but our block is left empty.
  if (base::trimSpace(result).empty())
    return "";
  if (!base::hasSuffix(result, "\n") && base::hasSuffix(text, "\n"))
    result += "\n";
  return result;
}

base::Result<bool> uninstallFromAgent(const AgentConfig& agent, const fs::path& boundary) {
  const std::string& key = agent.ConfigType;
  if (key == "rivez")
    return uninstallRivez(agent);
  if (key == "goose")
    return uninstallGoose(agent, boundary);
  if (key == "continue" || key == "kimi")
    return removeFileOnly(agent, boundary);
  return uninstallJSONEverywhere(agent);
}

base::Result<bool> removeFileIfTriviallyEmpty(const fs::path& path, const fs::path& boundary) {
  // A user's link is never deleted.
  std::error_code linkError;
  if (fs::is_symlink(fs::symlink_status(path, linkError)))
    return false;
  TRY_ASSIGN(std::optional<std::string> text,
             base::ifExists(base::readRegularFileFollowingLinks(path)));
  if (!text)
    return false;
  const std::string content = base::trimSpace(*text);
  const std::string name = path.filename().string();
  const std::string schema = openCodeSchemaURL();
  std::vector<std::string> forms;
  if (name == "mcp.json") {
    forms = {"{}", "{\n  \"mcpServers\": {}\n}", "{\n  \"servers\": {}\n}"};
  } else if (name == "config.toml") {
    forms = {""};
  } else if (name == "opencode.json") {
    forms = {"{}", "{\"$schema\":\"" + schema + "\"}", "{\n  \"$schema\": \"" + schema + "\"\n}",
             "{\n  \"$schema\": \"" + schema + "\",\n  \"mcp\": {}\n}"};
  } else if (name == "settings.json") {
    forms = {"{}", "{\n  \"mcpServers\": {}\n}", "{\n  \"amp\": {\n    \"mcpServers\": {}\n  }\n}"};
  } else if (name == "mcp_config.json") {
    forms = {"{}", "{\n  \"mcpServers\": {}\n}"};
  }
  if (std::find(forms.begin(), forms.end(), content) == forms.end() &&
      !(path.extension() == ".json" && onlyEmptyContainers(content, schema)))
    return false;
  // A file the team shares stays, however little it holds.
  if (namespacefiles::isTrackedForCommand(path))
    return false;
  return removeFileIfExists(path, boundary);
}

base::Result<bool> cleanupClaudeProjectLocalSettings(const fs::path& dir) {
  const fs::path path = dir / ".claude" / "settings.local.json";
  TRY_ASSIGN(std::optional<std::string> text,
             base::ifExists(base::readRegularFileFollowingLinks(path)));
  if (!text)
    return false;
  auto parsed = base::jsondoc::parseObjectStrict(*text);
  if (!parsed)
    return false;
  // A settings file the team tracks loses only the name, spliced out; what the commit holds of
  // it stays.
  auto take = [](const std::string& t) {
    auto removed = removeJSONArrayString(t, "enabledMcpjsonServers", "quorvel", false);
    return removed && *removed ? **removed : t;
  };
  if (auto kept = namespacefiles::committedTakeBack(path, *text, take,
                                                    namespacefiles::commandTrackedFiles(dir))) {
    if (*kept == *text)
      return false;
    TRY(base::writeFile(path, *kept, 0644));
    return true;
  }
  // The user's own file loses the name as text too: its key order and layout stay.
  {
    const bool dropList = recordedContainerAdded(path).value_or(true);
    auto removed = removeJSONArrayString(*text, "enabledMcpjsonServers", "quorvel", dropList);
    Json rest = *parsed;
    if (removed && *removed &&
        !removeClaudePermissionsAllowEntries(rest, claudeProjectPermissionAllowList(dir))) {
      const std::string& left = **removed;
      auto now = base::jsondoc::parseObjectStrict(left);
      if (now && now->empty())
        return removeFileIfExists(path, dir);
      TRY(base::writeFile(path, left, 0644));
      return true;
    }
  }
  Json doc = std::move(*parsed);
  bool changed = false;
  if (auto it = doc.find("enabledMcpjsonServers"); it != doc.end()) {
    const bool listed = it->is_array() && std::any_of(it->begin(), it->end(), [](const Json& v) {
                          return v.is_string() && v.get<std::string>() == "quorvel";
                        });
    if (listed) {
      auto rest = filterStringList(*it, "quorvel");
      if (rest.empty())
        doc.erase("enabledMcpjsonServers");
      else
        *it = rest;
      changed = true;
    }
  }
  // enableAllProjectMcpServers is the user's own: the install no longer sets it.
  changed =
      removeClaudePermissionsAllowEntries(doc, claudeProjectPermissionAllowList(dir)) || changed;
  if (!changed)
    return false;
  if (doc.empty())
    return removeFileIfExists(path, dir);
  TRY(base::writeFile(path, base::jsondoc::write(doc), 0644));
  return true;
}

base::Result<int> removeProjectMCPFiles(const fs::path& dir) {
  int count = 0;
  for (const auto& row : projectMCPAgents(dir)) {
    // A project file a link leads out of the folder is not ours to edit.
    if (!namespacefiles::resolveInsideRoot(dir, row.ConfigPath))
      continue;
    auto changed = uninstallFromAgent(row, dir);
    if (!changed) {
      return base::fail(
          base::wrap("failed to remove MCP config from " + row.ConfigPath, changed.error()));
    }
    TRY_ASSIGN(const bool removed, removeFileIfTriviallyEmpty(row.ConfigPath, dir));
    if (*changed || removed)
      ++count;
  }
  TRY_ASSIGN(const bool local, cleanupClaudeProjectLocalSettings(dir));
  if (local)
    ++count;
  return count;
}

base::Result<void> runMcpUninstall(std::ostream& out) {
  out << "✓ Uninstalling Quorvel MCP server...\n\n";
  const auto agents = detectAgents();
  if (agents.empty()) {
    out << "No AI agents detected.\n";
    return {};
  }
  const auto cwd = workingDirIfKnown();
  int removed = 0;
  int failed = 0;
  for (const auto& agent : agents) {
    // Emptied folders are pruned up to the working folder for project files; user files keep
    // their agent's folder.
    fs::path boundary = fs::path(agent.ConfigPath).parent_path();
    if (cwd) {
      auto real = namespacefiles::resolvePath(agent.ConfigPath);
      auto root = namespacefiles::resolvePath(*cwd);
      if (real && root && namespacefiles::isWithin(*real, *root))
        boundary = *cwd;
    }
    auto r = uninstallFromAgent(agent, boundary);
    if (!r) {
      out << "✗ Failed to uninstall from " << agent.Name << ": " << r.error().message() << "\n";
      ++failed;
    } else if (*r) {
      // Only where an entry was taken out: an agent that held none was not changed.
      out << "✓ Uninstalled from " << agent.Name << "\n";
      ++removed;
    }
  }
  if (removed == 0 && failed == 0)
    out << "No quorvel entry found in any agent's configuration.\n";
  if (failed > 0)
    return base::fail(fmt::format("failed to uninstall from {} agent(s)", failed));
  return {};
}

base::Result<void> runMcpRemove(std::ostream& out) {
  const auto cwd = workingDirIfKnown();
  if (!cwd)
    return base::fail("failed to get working directory: getwd failed");
  out << "Removing Quorvel MCP config from current repository...\n";
  // The repository's record names the entries set-up wrote, from any folder of it.
  std::optional<UndoResult> undone;
  if (auto home = base::homeDir()) {
    TRY_ASSIGN(undone, undoRepositorySetup(*home, *cwd, UndoPart::MCP, out));
  }
  int count = 0;
  if (undone) {
    TRY_ASSIGN(const int local, cleanupClaudeProjectLocalSettings(undone->folder));
    count = undone->files + (local ? 1 : 0);
  } else {
    TRY_ASSIGN(count, removeProjectMCPFiles(*cwd));
  }
  out << "Done: " << count << " file(s) changed.\n";
  return {};
}

} // namespace cliapp
