#pragma once
// Skill files per agent target: SKILL.md per definition, the Claude prompt-submit hook script
// and its entry in .claude/settings.json, the .gitignore entries of the generated folders, the
// Rivez home copies, the catalogue of legacy per-agent command files, and the recognition and
// removal of one generated file.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cliapp/skills/skills_targets.h"

namespace namespacefiles {
class SetupWriter;
}

namespace cliapp {

struct scaffoldFile {
  std::string path; // relative, "/" separators
  std::string content;
};

struct ScaffoldCounts {
  int written = 0;
  int skipped = 0;
};

inline constexpr std::string_view kGeneratedSkillMarker = "<!-- quorvel:generated-skill:v1 -->";
inline constexpr std::string_view kClaudeHookScript = ".claude/hooks/require-quorvel-context.sh";
inline constexpr std::string_view kClaudeHookCommand =
    "$CLAUDE_PROJECT_DIR/.claude/hooks/require-quorvel-context.sh user-prompt-submit";

// ---- building
std::string yamlInlineString(std::string_view text);
std::string yamlDescriptionField(std::string_view text);
std::string mcpCallLines(std::string_view tool, std::string_view trigger, std::string_view args);
std::string skillExtraGuidanceByDefinition(const materializedSkillDef& def);
std::string buildSkillFileContent(const materializedSkillDef& normalized);
std::vector<scaffoldFile>
buildAgentSkillScaffoldsForDefinitions(std::string_view base,
                                       const std::vector<materializedSkillDef>& defs);
std::vector<scaffoldFile> buildAgentSkillScaffolds(std::string_view base);
// Whether a SKILL.md in the folder `dirName` reads byte for byte as quorvel writes the skill its
// own front matter and command line name.
bool isSkillAsQuorvelWritesIt(std::string_view text, std::string_view dirName);
std::string buildClaudeRequireQuorvelContextHook();
std::vector<scaffoldFile> buildClaudeHookScaffolds();
std::vector<scaffoldFile>
buildTargetSkillScaffoldsWithDefinitions(std::string_view target,
                                         const std::vector<materializedSkillDef>& defs);
// Every file the program may have generated for a target (legacy command files included),
// for removal.
std::vector<scaffoldFile> buildTargetScaffolds(std::string_view target);

unsigned scaffoldFileMode(std::string_view relPath);
// "/" + prefix + relPath: a .gitignore line that matches that one file only.
std::string anchoredGitignoreEntry(std::string_view prefix, std::string_view relPath);
// The command files the qodo target generated (agents/<name>.toml), relative to the folder they
// were generated in.
std::vector<std::string> qodoAgentFiles();

// ---- writing
// Writes the skill files of the targets under `root` through the repository's set-up writer
// (each file it creates gets its .gitignore line), then checks the hook.
base::Result<ScaffoldCounts>
materializeSkillScaffoldsWithDefinitions(std::string_view root,
                                         const std::vector<std::string>& targets, bool overwrite,
                                         const std::vector<materializedSkillDef>& defs);
base::Result<void> validateGeneratedScaffolds(const std::filesystem::path& root,
                                              const std::vector<std::string>& targets);

// ---- Claude settings hook entry
std::string buildClaudeSettingsJSONScaffold();
struct MergedSettings {
  std::string text;
  bool changed = false;
};
base::Result<MergedSettings> mergeClaudeSettingsJSON(std::string_view bytes);
struct RemovedHook {
  std::string text;
  bool changed = false;
  bool deleteFile = false;
};
// The hook entries taken out of the text; with `dropEmptyContainers`, a hooks list (and a hooks
// object) left empty goes too.
base::Result<RemovedHook> removeClaudeSettingsHookJSON(std::string_view bytes,
                                                       bool dropEmptyContainers = true);
// Splices the hook into the settings file at `path` through the writer (recorded as a hook
// entry); false when it was there already or the file cannot be merged (a warning then).
base::Result<bool> writeClaudeHookEntry(namespacefiles::SetupWriter& writer,
                                        const std::filesystem::path& path, std::ostream* warnings);
// Adds the hook entry to the settings file. A file that cannot be merged is left alone (not
// written, with a warning on standard error), with or without overwrite.
base::Result<bool> writeClaudeSettingsScaffold(const std::filesystem::path& path, bool overwrite);

// ---- recognition and removal
bool isClaudeSettingsPath(std::string_view path);
bool isKnownGeneratedHookScaffold(std::string_view path, std::string_view content);
// Removes one file when it is recognisably generated; from a Claude settings file only the
// hook entries are taken out (the file goes when nothing else is left; a file that does not
// parse is an error and stays). Empty parents are pruned up to `boundary`.
base::Result<bool> removeGeneratedSkillFileIfExists(const std::filesystem::path& path,
                                                    const std::filesystem::path& boundary);

// ---- Rivez home
base::Result<std::filesystem::path> resolveRivezHomeDir();
base::Result<ScaffoldCounts>
materializeRivezHomeSkillsWithDefinitions(bool overwrite,
                                          const std::vector<materializedSkillDef>& defs);
base::Result<int> removeRivezHomeSkills();

// The skills folder of a coding agent's target below the repository (".claude/skills"); empty
// when the target has none.
std::string_view skillsDirOf(std::string_view target);

} // namespace cliapp
