/*
 * Builds the per-target skill scaffolds and the claude hook files, writes them into a repository
 * or the rivez home folder, and recognizes and removes them again. The build functions return path
 * and content pairs. materializeSkillScaffoldsWithDefinitions passes each pair to
 * writeScaffoldFile, which goes through a SetupWriter and replaces an existing file only when it
 * can show the file is generated; validateGeneratedScaffolds then checks the hook script. Settings
 * JSON is edited as text by splicing members, so adding or removing the hook leaves the user's
 * other keys and layout alone. Recognition rests on markers in the generated text or on rebuilding
 * a file byte for byte.
 */
#include "cliapp/skills/skills_files.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/jsondoc.h"
#include "base/text.h"
#include "cliapp/agents/json_splice.h"
#include "cliapp/removal/remove_files.h"
#include "cliapp/setup/init_files.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/setup_writer.h"

namespace cliapp {
namespace fs = std::filesystem;
using base::jsondoc::Json;

namespace {

// A skill whose tool is this one gets slug wording in its call lines and its no-argument sentence,
// and a generated file without an input line is read back as this skill.
constexpr std::string_view kPersonaTool = "quorvel_persona";

// skillExtraGuidanceByDefinition appends this only to a definition whose trigger matches the
// builtin quorvel-persona, and kMaterializeGuidance likewise only for quorvel-materialize.
constexpr std::string_view kPersonaGuidance =
    "\nPersona management contract:\n"
    "- Use the `quorvel_persona` MCP tool directly (not `quorvel_execute_command`).\n"
    "- With slug argument: sets the active persona for the current session.\n"
    "- Without arguments: lists all available personas with their slugs and descriptions.\n"
    "- Persona changes take effect immediately and persist for the current MCP session.\n";

constexpr std::string_view kMaterializeGuidance =
    "\nSlash command validation and normalization contract:\n"
    "- Trigger must start with \"/\".\n"
    "- Reserved triggers (cannot be created/updated): /clear, /new, /compact, /diff, /implement, "
    "/usage, /models, /permissions, /history, /exit, /auth, /feedback, /skills, /run, /search, "
    "/memory, /gittree, /metrics, /quorvel-metrics.\n"
    "- Normalization removes `quorvel_` and `quorvel-` prefixes from intent tokens:\n"
    "  - `/quorvel_explain` -> `/explain`\n"
    "  - `/quorvel-explain` -> `/explain`\n"
    "- MCP command execution uses POST `/v1/skills/execute` through ExecuteCommand.\n"
    "- Engine-intercepted system commands: /new, /compact, /models, /model, /permissions, "
    "/usage, /feedback, /bug, /diff, /metrics, /quorvel-metrics.\n";

// True when the text holds a character that a YAML block scalar cannot carry as it is.
bool hasControl(std::string_view s) {
  // Walks code points rather than bytes, checking the same set that yamlInlineString escapes,
  // apart from newline and tab. Each step is at least one byte, so the loop always advances.
  for (size_t i = 0; i < s.size();) {
    const auto [r, size] = base::decodeRune(s.substr(i));
    if ((r < 0x20 && r != '\n' && r != '\t') || r == 0x7F || r == 0x85 || r == 0x2028 ||
        r == 0x2029 || r == 0xFEFF)
      return true;
    i += std::max<size_t>(size, 1);
  }
  return false;
}

fs::path joinRel(std::string_view root, std::string_view rel) {
  return fs::path(std::string(root)) / fs::path(std::string(rel));
}

// One group holding one command entry with timeout 10. This is the shape written into
// UserPromptSubmit; the presence check and removal match on the command alone.
Json hookGroup() {
  Json entry = Json::object();
  entry["type"] = "command";
  entry["command"] = std::string(kClaudeHookCommand);
  entry["timeout"] = 10;
  Json group = Json::object();
  group["hooks"] = Json::array({entry});
  return group;
}

// Looks through every event, not only UserPromptSubmit, so a hook moved to another event still
// counts and is not added a second time; entries of any other shape are passed over.
bool claudeSettingsHasQuorvelHook(const Json& hooks) {
  for (const auto& [event, groups] : hooks.items()) {
    if (!groups.is_array())
      continue;
    for (const auto& group : groups) {
      if (!group.is_object())
        continue;
      auto it = group.find("hooks");
      if (it == group.end() || !it->is_array())
        continue;
      for (const auto& entry : *it) {
        if (!entry.is_object())
          continue;
        auto cmd = entry.find("command");
        if (cmd != entry.end() && cmd->is_string() && *cmd == kClaudeHookCommand)
          return true;
      }
    }
  }
  return false;
}

std::string marshalClaudeSettings(const Json& doc) {
  return base::jsondoc::write(doc, true);
}

// Whether the file in place is one the program generated: the record says it wrote it (and it
// still holds that), or it carries the generated-skill marker, or it is the hook script as
// generated. A team's own file of the same name is never replaced.
bool generatedInPlace(const namespacefiles::SetupWriter& writer, const fs::path& at,
                      const fs::path& abs, std::string_view rel) {
  // An unreadable file, or one larger than kMaxRewrittenFileSize, is treated as the user's.
  auto text = base::readRegularFile(at, base::kMaxRewrittenFileSize);
  if (!text)
    return false;
  if (base::contains(*text, kGeneratedSkillMarker))
    return true;
  if (rel == kClaudeHookScript && *text == buildClaudeRequireQuorvelContextHook())
    return true;
  // Last, the writer's record decides; with no record, value_or supplies a default-constructed
  // entry.
  return writer.recorded(abs).value_or(namespacefiles::RecordedFile{}).created;
}

// Without overwrite an existing file is skipped, with it only a generated one is replaced;
// the Claude hook is always spliced into the settings file (the local one where git tracks
// .claude/settings.json).
base::Result<bool> writeScaffoldFile(namespacefiles::SetupWriter& writer, std::string_view root,
                                     std::string_view rel, std::string_view content,
                                     bool overwrite) {
  // Paths are relative to root. The settings path takes its own route, in which overwrite and the
  // given content play no part, because only the hook entry is merged in.
  const fs::path abs = joinRel(root, rel);
  if (rel == ".claude/settings.json") {
    fs::path settings = abs;
    // Where git tracks settings.json, the hook goes into settings.local.json beside it, and
    // nothing is written when that file is tracked as well.
    if (writer.isTracked(abs)) {
      settings = abs.parent_path() / "settings.local.json";
      // A local settings file the team tracks is shared too: the hook runs a script git
      // ignores, which a teammate does not have.
      if (writer.isTracked(settings))
        return false;
    }
    // An empty target means the writer declines this path, which counts as not written.
    TRY_ASSIGN(const auto at, writer.target(settings, nullptr));
    if (!at)
      return false;
    return writeClaudeHookEntry(writer, settings, nullptr);
  }
  std::error_code ec;
  // symlink_status is used so that a link counts as existing in itself; a stat failure other than
  // absence stops the whole run.
  const auto st = fs::symlink_status(abs, ec);
  const bool exists = st.type() != fs::file_type::not_found;
  if (exists && ec)
    return base::fail(base::pathError("stat", abs, ec.value()));
  // Without overwrite nothing is written, but an unrecorded file that reads as generated is
  // adopted so that later removal knows it.
  if (exists && !overwrite) {
    // An earlier set-up's file that no record names is taken into this one.
    if (!writer.recorded(abs)) {
      TRY_ASSIGN(const auto at, writer.target(abs, nullptr));
      if (at && generatedInPlace(writer, *at, abs, rel))
        TRY(writer.adopt(abs, "skill"));
    }
    return false;
  }
  TRY_ASSIGN(const auto at, writer.target(abs, nullptr));
  // With overwrite, or when the file is absent, a file in place is replaced only if
  // generatedInPlace shows it is ours.
  if (!at || (exists && !generatedInPlace(writer, *at, abs, rel)))
    return false;
  // The mode comes from the extension, so the .sh hook script is written executable.
  return writer.write(
      abs, namespacefiles::SetupWrite{std::string(content), scaffoldFileMode(rel), {}, "skill"},
      nullptr);
}

// Paths of the older command-style files, one per default definition, named with or without the
// quorvel- prefix and preceded by an optional companion file. Content stays empty because these
// entries only name paths. For example, dir .claude/commands with fullName false and ext .md turns
// quorvel-persona into .claude/commands/persona.md.
std::vector<scaffoldFile> legacyFiles(std::string_view dir, bool fullName, std::string_view ext,
                                      std::string_view companion = {}) {
  std::vector<scaffoldFile> out;
  if (!companion.empty())
    out.push_back({std::string(companion), ""});
  for (const auto& def : defaultMaterializedSkillDefinitions()) {
    std::string name = def.Name;
    if (!fullName && name.starts_with("quorvel-"))
      name.erase(0, 8);
    out.push_back({std::string(dir) + "/" + name + std::string(ext), ""});
  }
  return out;
}

void append(std::vector<scaffoldFile>& to, std::vector<scaffoldFile> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

} // namespace

// The skills directory of a target; empty when it has none.
std::string_view skillsDirOf(std::string_view target) {
  // rivez, goose and amp share .agents/skills. opencode, gemini, continue, qodo, devin and kimi
  // are absent, so they get no SKILL.md scaffolds. Lookup is a linear scan over thirteen rows.
  static const std::vector<std::pair<std::string_view, std::string_view>> dirs{
      {"claude", ".claude/skills"},   {"cline", ".cline/skills"},
      {"cursor", ".cursor/skills"},   {"rivez", ".agents/skills"},
      {"goose", ".agents/skills"},    {"amp", ".agents/skills"},
      {"copilot", ".github/skills"},  {"windsurf", ".windsurf/skills"},
      {"kiro", ".kiro/skills"},       {"augment", ".augment/skills"},
      {"factory", ".factory/skills"}, {"roo", ".roo/skills"},
      {"skillmd", "skills"},
  };
  for (const auto& [t, d] : dirs) {
    if (t == target)
      return d;
  }
  return {};
}

// Returns a double-quoted YAML scalar. Backslash, quote, newline and tab get short escapes; other
// C0 controls and DEL become a two-digit hex escape; the four further code points that hasControl
// rejects become a four-digit one. All other bytes, invalid UTF-8 included, are copied unchanged;
// for example, a tab inside the text comes out as backslash followed by t.
std::string yamlInlineString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto [r, size] = base::decodeRune(text.substr(i));
    const size_t n = std::max<size_t>(size, 1);
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '"') {
      out += "\\\"";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
    } else if (r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

std::string yamlDescriptionField(std::string_view text) {
  // CRLF becomes LF and outer whitespace is trimmed before any choice is made. A single line, or
  // text with controls, is written quoted; several clean lines go into a |- literal block indented
  // two spaces, so a then b on two lines gives description: |- followed by the lines a and b, each
  // indented two spaces. isSkillAsQuorvelWritesIt rebuilds files through this function, so its
  // output must read back to the same description.
  const std::string clean = base::trimSpace(base::replaceAll(text, "\r\n", "\n"));
  if (clean.empty())
    return "description: \"\"";
  // Control characters cannot stand in a block scalar: such a text goes quoted and escaped.
  if (clean.find('\n') == std::string::npos || hasControl(clean))
    return "description: " + yamlInlineString(clean);
  std::string out = "description: |-";
  for (const auto& line : base::split(clean, "\n"))
    out += "\n  " + line;
  return out;
}

std::string mcpCallLines(std::string_view tool, std::string_view trigger, std::string_view args) {
  // An empty tool means quorvel_execute_command. The persona tool takes the arguments as a slug;
  // every other tool gets one input string of trigger and arguments, which is the line
  // isSkillAsQuorvelWritesIt later searches for.
  const std::string name = tool.empty() ? "quorvel_execute_command" : std::string(tool);
  if (tool == kPersonaTool) {
    return fmt::format("Call the MCP tool {} with:\n- slug: \"{}\" to switch to the named persona, "
                       "or no arguments to list all available personas.",
                       name, args);
  }
  return fmt::format("Call the MCP tool {} with:\n- input: \"{} {}\"", name, trigger, args);
}

std::string skillExtraGuidanceByDefinition(const materializedSkillDef& def) {
  // The trigger is matched, trimmed and case-insensitively, against the builtin definitions. The
  // first match decides, and a match other than persona or materialize adds nothing.
  const std::string trigger = base::trimSpace(def.Trigger);
  for (const auto& builtin : defaultMaterializedSkillDefinitions()) {
    if (!base::equalFold(base::trimSpace(builtin.Trigger), trigger))
      continue;
    if (builtin.Name == "quorvel-persona")
      return std::string(kPersonaGuidance);
    if (builtin.Name == "quorvel-materialize")
      return std::string(kMaterializeGuidance);
    return "";
  }
  return "";
}

std::string buildSkillFileContent(const materializedSkillDef& d) {
  // The no-argument sentence depends on the tool, and $ARGUMENTS is passed as literal argument
  // text. Any change to this layout stops existing files from matching isSkillAsQuorvelWritesIt,
  // which compares them against a fresh build.
  const std::string noArgs = d.MCPTool == kPersonaTool
                                 ? "If no arguments are provided, list all available personas."
                                 : "If no arguments are provided, use a concise default request "
                                   "aligned with this command.";
  return fmt::format("---\nname: {}\n{}\n---\n{}\n\nUse Quorvel command routing for this "
                     "workflow.\n\nWhen invoked, {}\n\n{}\nReturn only the final answer.\n{}\n",
                     yamlInlineString(d.Name), yamlDescriptionField(d.Description),
                     kGeneratedSkillMarker, mcpCallLines(d.MCPTool, d.Trigger, "$ARGUMENTS"),
                     noArgs, skillExtraGuidanceByDefinition(d));
}

std::vector<scaffoldFile>
buildAgentSkillScaffoldsForDefinitions(std::string_view base,
                                       const std::vector<materializedSkillDef>& defs) {
  std::vector<scaffoldFile> out;
  // Definitions are normalized first and skipped when the trigger ends up empty; each one gives
  // base/<directory name>/SKILL.md.
  for (const auto& def : defs) {
    const auto n = normalizeMaterializedSkillDef(def);
    if (n.Trigger.empty())
      continue;
    out.push_back(
        {std::string(base) + "/" + skillDirectoryName(n) + "/SKILL.md", buildSkillFileContent(n)});
  }
  return out;
}

bool isSkillAsQuorvelWritesIt(std::string_view text, std::string_view dirName) {
  // The definition is read back from the file: its front matter's name and description, and
  // the trigger of its command line; the file is quorvel's when writing that definition gives
  // it byte for byte.
  if (!text.starts_with("---\n"))
    return false;
  // The front matter runs from after the opening --- line to the next line that is exactly ---. It
  // must hold a map with name and description, and any YAML error means the file is not ours.
  const size_t end = text.find("\n---\n", 3);
  if (end == std::string_view::npos)
    return false;
  materializedSkillDef def;
  try {
    const YAML::Node front = YAML::Load(std::string(text.substr(4, end - 4)));
    if (!front.IsMap() || !front["name"] || !front["description"])
      return false;
    def.Name = front["name"].as<std::string>();
    def.Description = front["description"].as<std::string>();
  } catch (const YAML::Exception&) {
    return false;
  }
  constexpr std::string_view input = "- input: \"";
  constexpr std::string_view args = " $ARGUMENTS\"";
  // The trigger lies between the input prefix and the closing $ARGUMENTS text. With no input line
  // at all, the file is taken for the persona skill, whose call lines have none.
  if (const size_t at = text.find(input); at != std::string_view::npos) {
    const size_t from = at + input.size();
    const size_t to = text.find(args, from);
    if (to == std::string_view::npos)
      return false;
    def.Trigger = std::string(text.substr(from, to - from));
  } else {
    def.MCPTool = std::string(kPersonaTool);
    def.Trigger = "/quorvel_persona";
  }
  const auto n = normalizeMaterializedSkillDef(def);
  // Both the directory name and a full rebuild must match, so an edited or moved file reads as the
  // user's.
  return skillDirectoryName(n) == dirName && buildSkillFileContent(n) == text;
}

std::vector<scaffoldFile> buildAgentSkillScaffolds(std::string_view base) {
  return buildAgentSkillScaffoldsForDefinitions(base, defaultMaterializedSkillDefinitions());
}

// Exits 0 whatever its argument and prints nothing. isKnownGeneratedHookScaffold recognizes it by
// a phrase in its comments, while generatedInPlace and validateGeneratedScaffolds need exact
// equality, so rewording it leaves existing copies unrecognized by the latter two.
std::string buildClaudeRequireQuorvelContextHook() {
  return "#!/bin/sh\n"
         "set -eu\n"
         "\n"
         "# This hook is intentionally non-interfering.\n"
         "# It must not print to stdout/stderr, create state, block tools,\n"
         "# or call Quorvel, because hook output can alter Claude context and token use.\n"
         "# Quorvel usage guidance lives in project rules and generated skills/commands.\n"
         "\n"
         "case \"${1:-}\" in\n"
         "  user-prompt-submit)\n"
         "    exit 0\n"
         "    ;;\n"
         "  *)\n"
         "    exit 0\n"
         "    ;;\n"
         "esac\n";
}

std::vector<scaffoldFile> buildClaudeHookScaffolds() {
  // The script comes before the settings so that materializeSkillScaffoldsWithDefinitions learns
  // whether the script is ours when it reaches it, and can use that for the settings entry that
  // follows.
  return {{std::string(kClaudeHookScript), buildClaudeRequireQuorvelContextHook()},
          {".claude/settings.json", buildClaudeSettingsJSONScaffold()}};
}

std::vector<scaffoldFile>
buildTargetSkillScaffoldsWithDefinitions(std::string_view target,
                                         const std::vector<materializedSkillDef>& defs) {
  std::vector<scaffoldFile> out;
  // A target with no skills directory gets nothing, hook included; claude gets the hook pair ahead
  // of its skills.
  const std::string_view dir = skillsDirOf(target);
  if (dir.empty())
    return out;
  if (target == "claude")
    out = buildClaudeHookScaffolds();
  append(out, buildAgentSkillScaffoldsForDefinitions(dir, defs));
  return out;
}

std::vector<scaffoldFile> buildTargetScaffolds(std::string_view target) {
  // The fuller list: legacy command files per target, the hook pair for claude, SKILL.md files
  // where a skills directory exists, and the rules file for rivez. Branches that return early are
  // for targets without a skills directory; the others fall through to the appends.
  std::vector<scaffoldFile> out;
  const std::string_view skills = skillsDirOf(target);
  if (target == "claude") {
    out = legacyFiles(".claude/commands", false, ".md");
    append(out, buildClaudeHookScaffolds());
  } else if (target == "cline") {
    out = legacyFiles(".clinerules/workflows", false, ".md");
  } else if (target == "cursor") {
    out = legacyFiles(".cursor/commands", false, ".md");
  } else if (target == "kiro") {
    out = legacyFiles(".kiro/steering", false, ".md");
  } else if (target == "augment") {
    out = legacyFiles(".augment/commands", false, ".md");
  } else if (target == "factory") {
    out = legacyFiles(".factory/commands", false, ".md");
  } else if (target == "roo") {
    out = legacyFiles(".roo/commands", false, ".md", ".roo/commands/README.md");
  } else if (target == "windsurf") {
    out = legacyFiles(".windsurf/workflows", false, ".md");
  } else if (target == "goose") {
    out = legacyFiles(".goose/recipes", false, ".yaml");
  } else if (target == "amp") {
    out = legacyFiles(".agents/commands", false, ".md");
  } else if (target == "opencode") {
    return legacyFiles(".opencode/commands", true, ".md");
  } else if (target == "gemini") {
    return legacyFiles(".gemini/commands", false, ".toml");
  } else if (target == "continue") {
    return legacyFiles(".continue/prompts", false, ".prompt");
  } else if (target == "qodo") {
    return legacyFiles("agents", false, ".toml", "agent.toml");
  } else if (target == "devin") {
    return legacyFiles(".devin/slash-commands", true, ".md", ".devin/slash-commands/README.md");
  } else if (target == "kimi") {
    return legacyFiles(".kimi/prompts", false, ".md", ".kimirc");
  }
  if (!skills.empty())
    append(out, buildAgentSkillScaffolds(skills));
  if (target == "rivez")
    out.push_back({".rivez/rules/quorvel.rules", ""});
  return out;
}

unsigned scaffoldFileMode(std::string_view relPath) {
  // Backslashes are normalized first, so a Windows-style path ending in .sh also gets 0755.
  const std::string p = base::replaceAll(base::trimSpace(relPath), "\\", "/");
  return base::hasSuffix(p, ".sh") ? 0755 : 0644;
}

std::string anchoredGitignoreEntry(std::string_view prefix, std::string_view relPath) {
  return namespacefiles::anchoredGitignoreLine(prefix, relPath);
}

// The legacy qodo command files under agents/, without the agent.toml companion;
// defaultWatchExcludes names each one so that a whole agents/ folder is not excluded.
std::vector<std::string> qodoAgentFiles() {
  std::vector<std::string> out;
  for (auto& f : buildTargetScaffolds("qodo")) {
    if (f.path.starts_with("agents/"))
      out.push_back(std::move(f.path));
  }
  return out;
}

base::Result<void> validateGeneratedScaffolds(const fs::path& root,
                                              const std::vector<std::string>& targets) {
  // Runs only for the claude target, and only when the settings file in place contains the
  // generated hook command; the script it points to must then exist and must not be a directory.
  if (!containsTarget(targets, "claude"))
    return {};
  // A linked settings file that the writer left alone (and told of) is not read either.
  TRY_ASSIGN(const auto guarded,
             namespacefiles::guardRepositoryWrite(root, root / ".claude" / "settings.json"));
  if (guarded.leave)
    return {};
  // A missing settings file ends the check.
  TRY_ASSIGN(std::optional<std::string> settings, base::ifExists(base::readFile(guarded.at)));
  if (!settings)
    return {};
  if (!isKnownGeneratedHookScaffold(".claude/settings.json", *settings))
    return {};
  const fs::path hook = root / fs::path(std::string(kClaudeHookScript));
  std::error_code ec;
  const auto st = fs::symlink_status(hook, ec);
  if (st.type() == fs::file_type::not_found) {
    return base::fail(fmt::format(
        "generated Claude settings reference {} but the hook file is missing", hook.string()));
  }
  if (ec)
    return base::fail(base::pathError("stat", hook, ec.value()));
  if (st.type() == fs::file_type::directory)
    return base::fail(fmt::format("generated Claude hook path {} is a directory", hook.string()));
  // Only our own script is made executable; a file someone else put there stays as it is.
  if (st.type() != fs::file_type::regular)
    return {};
  // The script's permissions are restored only when it is a regular file holding exactly the
  // generated text.
  auto content = base::readFile(hook);
  if (!content || *content != buildClaudeRequireQuorvelContextHook())
    return {};
  const auto want = static_cast<fs::perms>(scaffoldFileMode(kClaudeHookScript));
  // Compares all permission bits, so a script that is executable but has other bits set is put
  // back to 0755 exactly.
  if ((st.permissions() & fs::perms::mask) != want) {
    fs::permissions(hook, want, fs::perm_options::replace, ec);
    if (ec) {
      return base::fail(base::wrap("failed to restore executable permissions on " + hook.string(),
                                   base::pathError("chmod", hook, ec.value())));
    }
  }
  return {};
}

base::Result<ScaffoldCounts>
materializeSkillScaffoldsWithDefinitions(std::string_view root,
                                         const std::vector<std::string>& targets, bool overwrite,
                                         const std::vector<materializedSkillDef>& defs) {
  // Targets that share .agents/skills list the same paths, so those paths are handled once per
  // target and each pass is counted.
  std::vector<scaffoldFile> files;
  for (const auto& t : targets)
    append(files, buildTargetSkillScaffoldsWithDefinitions(t, defs));
  const fs::path rootPath{std::string(root)};
  // Each file the writer creates gets the .gitignore line that covers it.
  auto writer = repositoryWriter(rootPath);

  ScaffoldCounts counts;
  // The hook is registered only when the script in place is ours: a repository could ship a
  // script of its own under that name for Claude Code to run on every prompt.
  bool hookIsOurs = true;
  // hookIsOurs starts true so that a newly written script allows the settings entry; because the
  // script is listed first, this is settled before the settings file comes up.
  for (const auto& f : files) {
    if (f.path == ".claude/settings.json" && !hookIsOurs) {
      base::writeStderr(fmt::format("  Warning: {} differs from the generated hook; not "
                                    "registering it in .claude/settings.json\n",
                                    kClaudeHookScript));
      ++counts.skipped;
      continue;
    }
    TRY_ASSIGN(const bool written, writeScaffoldFile(writer, root, f.path, f.content, overwrite));
    // When the script was not written, the file in place counts as ours only if the writer would
    // target it and its text equals the generated script; an unreadable file counts as not ours.
    if (f.path == kClaudeHookScript && !written) {
      // Read only where a write could have gone: a link elsewhere is not our script.
      hookIsOurs = false;
      auto at = writer.target(joinRel(root, f.path), nullptr);
      if (at && *at) {
        auto existing = base::readFile(**at);
        hookIsOurs = existing && *existing == f.content;
      }
    }
    ++(written ? counts.written : counts.skipped);
  }
  // Runs after every write, so the hook script's mode is checked on the files as they now stand.
  TRY(validateGeneratedScaffolds(rootPath, targets));
  return counts;
}

std::string buildClaudeSettingsJSONScaffold() {
  // The settings for a repository that has none: one hooks object whose UserPromptSubmit holds
  // hookGroup.
  Json doc = Json::object();
  doc["hooks"]["UserPromptSubmit"] = Json::array({hookGroup()});
  return marshalClaudeSettings(doc);
}

base::Result<MergedSettings> mergeClaudeSettingsJSON(std::string_view bytes) {
  // Whitespace-only input is treated as no file and answered with a fresh scaffold. A null hooks
  // counts as absent, and a hook found anywhere returns the bytes unchanged with changed false. An
  // existing UserPromptSubmit array gets the group appended; otherwise the member is spliced in as
  // a one-group array.
  if (base::trimSpace(bytes).empty())
    return MergedSettings{buildClaudeSettingsJSONScaffold(), true};
  // Parse errors fail the merge, and writeClaudeHookEntry then leaves the file alone.
  TRY_ASSIGN(Json doc, base::jsondoc::parseObjectStrict(bytes));
  auto hooks = doc.find("hooks");
  bool listed = false;
  if (hooks != doc.end() && !hooks->is_null()) {
    if (!hooks->is_object())
      return base::fail("claude settings hooks must be an object");
    if (claudeSettingsHasQuorvelHook(*hooks))
      return MergedSettings{std::string(bytes), false};
    if (auto it = hooks->find("UserPromptSubmit"); it != hooks->end() && !it->is_null()) {
      if (!it->is_array())
        return base::fail("claude settings hooks.UserPromptSubmit must be an array");
      listed = true;
    }
  }
  // Only the hook goes in: the rest of the file keeps its keys, order and layout, the list its
  // own layout too.
  if (listed) {
    TRY_ASSIGN(std::string text,
               appendJSONArrayValue(bytes, {"hooks"}, "UserPromptSubmit", hookGroup()));
    return MergedSettings{std::move(text), true};
  }
  TRY_ASSIGN(std::string text,
             spliceJSONMember(bytes, {"hooks"}, "UserPromptSubmit", Json::array({hookGroup()})));
  return MergedSettings{std::move(text), true};
}

base::Result<bool> writeClaudeSettingsScaffold(const fs::path& path, bool overwrite) {
  (void)overwrite; // a file that cannot be merged is never replaced, overwrite or not
  // The writer is rooted at the settings file's folder.
  auto writer = repositoryWriter(path.parent_path());
  TRY_ASSIGN(const auto written, writeClaudeHookEntry(writer, path, nullptr));
  return written;
}

base::Result<bool> writeClaudeHookEntry(namespacefiles::SetupWriter& writer, const fs::path& path,
                                        std::ostream* warnings) {
  // A missing file is merged as empty and so gets the full scaffold; any other read error fails.
  TRY_ASSIGN(const std::optional<std::string> text,
             base::ifExists(base::readRegularFileFollowingLinks(path)));
  const std::string before = text.value_or("");
  auto merged = mergeClaudeSettingsJSON(before);
  // A file that cannot be merged is never replaced: it gets a warning on stderr, and the result is
  // false.
  if (!merged) {
    base::writeStderr("  Warning: " + path.string() + " could not be merged (" +
                      merged.error().message() + "); left unchanged\n");
    return false;
  }
  namespacefiles::RecordedEntry entry{"hook", {"hooks"}, "UserPromptSubmit"};
  // The hook is already present. An earlier set-up's hook with no record is adopted, with the
  // container noted as added, so removal treats it as ours; nothing is written.
  if (!merged->changed) {
    // The hook an earlier set-up wrote, where no record names it.
    if (text && !writer.recorded(path)) {
      entry.containerAdded = true;
      TRY(writer.adopt(path, "skill", entry));
    }
    return false;
  }
  auto doc = base::jsondoc::parseObject(before);
  // Computed from the text before merging: the hooks object counts as new when that text yields no
  // document or has no hooks key.
  entry.containerAdded = !doc || !doc->contains("hooks");
  return writer.write(path, namespacefiles::SetupWrite{merged->text, 0644, entry, "skill"},
                      warnings);
}

base::Result<RemovedHook> removeClaudeSettingsHookJSON(std::string_view bytes,
                                                       bool dropEmptyContainers) {
  // Strict parsing fails on malformed JSON; a document without an object under hooks comes back
  // unchanged.
  TRY_ASSIGN(Json doc, base::jsondoc::parseObjectStrict(bytes));
  RemovedHook out{std::string(bytes), false, false};
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object())
    return out;
  std::string text(bytes);
  for (auto& [event, groups] : hooks->items()) {
    if (!groups.is_array())
      continue;
    bool changed = false;
    bool rewritten = false;            // a group kept with fewer entries
    std::vector<size_t> droppedGroups; // groups that held nothing but the hook
    Json kept = Json::array();
    // Groups that are not objects with a hooks array are kept as they are. In the rest, entries
    // whose command is the hook are dropped, and a group left empty is dropped whole.
    for (size_t index = 0; index < groups.size(); ++index) {
      auto& group = groups[index];
      auto inner = group.is_object() ? group.find("hooks") : group.end();
      if (!group.is_object() || inner == group.end() || !inner->is_array()) {
        kept.push_back(group);
        continue;
      }
      Json entries = Json::array();
      for (auto& entry : *inner) {
        auto cmd = entry.is_object() ? entry.find("command") : entry.end();
        if (entry.is_object() && cmd != entry.end() && *cmd == kClaudeHookCommand) {
          changed = true;
          continue;
        }
        entries.push_back(entry);
      }
      if (entries.empty()) {
        changed = true;
        droppedGroups.push_back(index);
        continue;
      }
      if (entries.size() != inner->size())
        rewritten = true;
      Json g = group;
      g["hooks"] = std::move(entries);
      kept.push_back(std::move(g));
    }
    // An event is edited when the hook was found in it, or when its array is empty and empty
    // containers are to be dropped.
    if (!changed && !(kept.empty() && dropEmptyContainers))
      continue;
    // Only the hook goes out: the rest of the file keeps its keys, order and layout, the list
    // its own layout too where whole groups go.
    if (kept.empty()) {
      // Three text edits keep the layout. The whole member is removed when nothing is kept; whole
      // groups are deleted by index when no kept group shrank; otherwise the array is replaced
      // with the rewritten one.
      TRY_ASSIGN(auto removed, removeJSONMember(text, {"hooks"}, event, dropEmptyContainers));
      if (removed)
        text = std::move(*removed);
    } else if (!rewritten) {
      // Indexes are removed from last to first, so each removal leaves the earlier indexes valid;
      // for example, dropped groups 0 and 2 remove 2 first, then 0.
      for (auto it = droppedGroups.rbegin(); it != droppedGroups.rend(); ++it) {
        TRY_ASSIGN(text, removeJSONArrayElement(text, {"hooks"}, event, *it, false));
      }
    } else {
      TRY_ASSIGN(text, spliceJSONMember(text, {"hooks"}, event, kept));
    }
    out.changed = true;
  }
  if (!out.changed)
    return out;
  // A file left as an empty object is reported for deletion, with empty text.
  auto left = base::jsondoc::parseObjectStrict(text);
  if (left && left->empty())
    return RemovedHook{"", true, true};
  out.text = std::move(text);
  return out;
}

bool isClaudeSettingsPath(std::string_view path) {
  // The local settings too: the hook goes there where git tracks settings.json.
  const std::string p = base::replaceAll(path, "\\", "/");
  // Backslashes are normalized, and both settings.json and settings.local.json under .claude
  // match.
  return base::hasSuffix(p, ".claude/settings.json") ||
         base::hasSuffix(p, ".claude/settings.local.json");
}

// Recognition is by substring only: settings by the hook's command text, the script by a phrase
// from its comments. Any other path is never recognized.
bool isKnownGeneratedHookScaffold(std::string_view path, std::string_view content) {
  const std::string p = base::replaceAll(path, "\\", "/");
  if (isClaudeSettingsPath(p))
    return base::contains(content, "require-quorvel-context.sh user-prompt-submit");
  if (base::hasSuffix(p, ".claude/hooks/require-quorvel-context.sh"))
    return base::contains(content, "intentionally non-interfering");
  return false;
}

base::Result<bool> removeGeneratedSkillFileIfExists(const fs::path& path,
                                                    const fs::path& boundary) {
  std::error_code ec;
  // Absent paths and directories are not removed; a stat failure other than absence is an error.
  const auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found)
    return false;
  if (ec)
    return base::fail(base::pathError("lstat", path, ec.value()));
  if (st.type() == fs::file_type::directory)
    return false;
  TRY_ASSIGN(const std::string text, base::readRegularFileFollowingLinks(path));
  // A file the team committed (a generated skill added with -f, a settings file) reads as
  // committed afterwards and is never deleted.
  auto takeOut = [&](const std::string& t) -> std::string {
    // takeOut gives what a committed file should hold without our parts: settings lose only the
    // hook, a generated file becomes empty, and anything else stays.
    if (isClaudeSettingsPath(path.string())) {
      auto r = removeClaudeSettingsHookJSON(t);
      return r && r->changed ? (r->deleteFile ? "" : r->text) : t;
    }
    const bool generated = isKnownGeneratedHookScaffold(path.string(), t) ||
                           (base::contains(t, "Quorvel") && base::contains(t, "quorvel"));
    return generated ? "" : t;
  };
  // When committedTakeBack handles the file, it is rewritten rather than deleted, and only if the
  // content changed.
  if (auto kept = namespacefiles::committedTakeBack(
          path, text, takeOut, namespacefiles::commandTrackedFiles(path.parent_path()))) {
    if (*kept == text)
      return false;
    TRY(base::writeFile(path, *kept, 0644));
    return true;
  }
  // Claude settings hold the user's own settings beside our hook: only the hook entries go,
  // through the JSON document, and the file only when nothing else is left in it.
  if (isClaudeSettingsPath(path.string())) {
    // The quick substring test comes before the JSON parse, so settings without the hook text are
    // never parsed.
    if (!isKnownGeneratedHookScaffold(path.string(), text))
      return false;
    TRY_ASSIGN(const RemovedHook r, removeClaudeSettingsHookJSON(text));
    if (!r.changed)
      return false;
    if (r.deleteFile)
      return removeFileIfExists(path, boundary);
    TRY(base::writeFile(path, r.text, 0644));
    return true;
  }
  // Any other file is removed when it is a known hook scaffold or contains both spellings checked
  // here; boundary limits what removeFileIfExists may remove.
  if (isKnownGeneratedHookScaffold(path.string(), text) ||
      (base::contains(text, "Quorvel") && base::contains(text, "quorvel")))
    return removeFileIfExists(path, boundary);
  return false;
}

base::Result<fs::path> resolveRivezHomeDir() {
  // A non-blank RIVEZ_HOME, trimmed, wins; otherwise .rivez under the home folder is used.
  const std::string env = base::trimSpace(base::getEnv("RIVEZ_HOME").value_or(""));
  if (!env.empty())
    return fs::path(env);
  TRY_ASSIGN(const fs::path home, base::homeDir());
  return home / ".rivez";
}

base::Result<ScaffoldCounts>
materializeRivezHomeSkillsWithDefinitions(bool overwrite,
                                          const std::vector<materializedSkillDef>& defs) {
  TRY_ASSIGN(const fs::path home, resolveRivezHomeDir());
  ScaffoldCounts counts;
  const std::string base = (home / "skills").generic_string();
  // Files are written directly, not through a SetupWriter. Without overwrite, an existing path,
  // link included, is skipped; with overwrite, or when the stat fails, it is written whatever it
  // holds.
  for (const auto& f : buildAgentSkillScaffoldsForDefinitions(base, defs)) {
    const fs::path path(f.path);
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (overwrite || ec || st.type() == fs::file_type::not_found) {
      TRY(base::writeFile(path, f.content, 0644));
      ++counts.written;
    } else {
      ++counts.skipped;
    }
  }
  return counts;
}

base::Result<int> removeRivezHomeSkills() {
  TRY_ASSIGN(const fs::path home, resolveRivezHomeDir());
  int removed = 0;
  // Built from the default definitions, so only files byte-identical to a current default scaffold
  // are removed. Missing files are passed over, and the home folder bounds each removal.
  for (const auto& f : buildAgentSkillScaffolds((home / "skills").generic_string())) {
    // Only while it reads as generated: an edited skill is the user's.
    TRY_ASSIGN(const auto text,
               base::ifExists(base::readRegularFile(f.path, base::kMaxRewrittenFileSize)));
    if (!text || *text != f.content)
      continue;
    TRY_ASSIGN(const bool r, removeGeneratedSkillFileIfExists(fs::path(f.path), home));
    removed += r ? 1 : 0;
  }
  return removed;
}

} // namespace cliapp
