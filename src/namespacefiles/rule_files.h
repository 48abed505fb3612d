#pragma once
// The coding agents' rule files: one file per agent, kept in step with the effective rules
// and the active persona through the managed blocks.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace namespacefiles {

class SetupWriter;

struct materializationTarget {
  std::string Name; // the agent's display name, used in messages
  std::string Path; // relative to the root, "/" as separator
  bool CreateIfMissing = false;
};

// The fixed 14 targets, in processing order; the last (AGENTS.md) takes the bootstrap block
// only and is never created.
std::span<const materializationTarget> materializationTargets();
bool targetIsBootstrapOnly(const materializationTarget& target);

// The root joined with each target's path, in table order. Touches no file.
std::vector<std::filesystem::path> MaterializationTargetPaths(const std::filesystem::path& root);

// New-file contents: optional front matter, the header line, the maintained-by line and the
// rules block.
std::string RenderClaudeRules(std::string_view rulesMarkdown);
std::string RenderClineRules(std::string_view rulesMarkdown);
std::string RenderCursorRules(std::string_view rulesMarkdown);
std::string RenderWindsurfRules(std::string_view rulesMarkdown);
std::string RenderGeminiRules(std::string_view rulesMarkdown);
std::string RenderKiroRules(std::string_view rulesMarkdown);
std::string RenderContinueRules(std::string_view rulesMarkdown);
std::string RenderGooseHints(std::string_view rulesMarkdown);
std::string RenderRooRules(std::string_view rulesMarkdown);
std::string RenderAmpChecks(std::string_view rulesMarkdown);
std::string RenderCopilotInstructions(std::string_view rulesMarkdown);
std::string RenderKimiRules(std::string_view rulesMarkdown);

// The text with the maintained-by line that earlier versions wrote replaced by the current one.
std::string upgradeMaintainedByLine(std::string_view text);

// The content a missing target file starts from, chosen by the target's path; empty for
// CLAUDE.md, AGENTS.md and unknown paths.
std::string bootstrapFileContent(const materializationTarget& target,
                                 std::string_view rulesMarkdown);

// Brings one rule file up to date; true when it was written. When `root` is given, the file's
// links follow guardRepositoryWrite: a link left alone is told on `warnings` (standard error
// when null) and reported as not written; a linked folder that leads out of the root is an
// error. With a writer, the file is written through it (and kept in its record).
base::Result<bool> MaterializeToFile(const std::filesystem::path& filePath,
                                     std::string_view rulesMarkdown, std::string_view personaText,
                                     bool force, const materializationTarget& target,
                                     const std::filesystem::path& root = {},
                                     std::ostream* warnings = nullptr,
                                     SetupWriter* writer = nullptr);

struct MaterializeCounts {
  int written = 0;
  int unchanged = 0;
};

// Writes every target under `root`. A failing target is reported as one line
// "[quorvel] materialize error for <Name> (<Path>): <error>" on `errors` (standard error by
// default) and counted in neither count; a link left alone is told there too and counts as
// unchanged; the others go on. Runs over the same root never
// overlap: a second caller waits for the first to finish.
MaterializeCounts MaterializeEffectiveRules(const std::filesystem::path& root,
                                            std::string_view rulesMarkdown,
                                            std::string_view personaText, bool force);
MaterializeCounts MaterializeEffectiveRules(const std::filesystem::path& root,
                                            std::string_view rulesMarkdown,
                                            std::string_view personaText, bool force,
                                            std::ostream& errors);
// A running session's write: `held` is asked before each file, so a removal that starts while
// the files are written stops the rest.
MaterializeCounts MaterializeEffectiveRules(const std::filesystem::path& root,
                                            std::string_view rulesMarkdown,
                                            std::string_view personaText, bool force,
                                            std::ostream& errors,
                                            const std::function<bool()>& held);

// `rules remove` notes in the workspace's state folder that the user took the rules out: a
// running session's refresh then writes none back until the next init or session start.
void markRulesRemoved(const std::filesystem::path& workspaceStateDir);
bool rulesRemoved(const std::filesystem::path& workspaceStateDir);
void clearRulesRemoved(const std::filesystem::path& workspaceStateDir);

} // namespace namespacefiles
