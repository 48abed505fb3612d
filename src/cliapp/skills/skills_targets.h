#pragma once
// Skill targets (one per coding agent, plus the portable `skillmd`), the skill definitions to
// write as agent files (the eight built-ins merged with the service's skills), and the
// workspace scope the service listing is filtered by.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cliapp/setup/project_resolution.h"

namespace cliapp {

struct materializedSkillDef {
  std::string Name;
  std::string Description;
  std::string Trigger; // "/quorvel_explain" once normalised
  std::string MCPTool; // empty: quorvel_execute_command
};

// The 18 agent targets that "all" stands for, in order.
const std::vector<std::string>& allCommandTargets();

// The ordered, duplicate-free targets an option names ("", "all" and "a,b" forms). Error:
// "invalid skills target %q (valid: all, claude, ..., skillmd)".
base::Result<std::vector<std::string>> parseCommandTargets(std::string_view raw);

// Whether some entry equals the target, both trimmed, ignoring case.
bool containsTarget(const std::vector<std::string>& targets, std::string_view target);

std::vector<materializedSkillDef> defaultMaterializedSkillDefinitions();
materializedSkillDef normalizeMaterializedSkillDef(materializedSkillDef def);
// "/quorvel_explain" → quorvel-explain; "skill" when nothing is left.
std::string skillDirectoryName(const materializedSkillDef& def);
// Both lists normalised and merged; the first record of a trigger (case-insensitive) wins.
std::vector<materializedSkillDef>
mergeMaterializedSkillDefinitions(const std::vector<materializedSkillDef>& first,
                                  const std::vector<materializedSkillDef>& second);

// Whether a trigger from the service (normalised) is one we write into files and commands.
bool isAcceptableServiceTrigger(std::string_view trigger);

// The built-ins merged with the service's skills for the workspace of `dir` (or for `scope`,
// when given: init asks before it saves the scope), listed by the service at `apiURL`.
base::Result<std::vector<materializedSkillDef>>
resolvedMaterializationSkillDefinitions(std::string_view dir, std::string_view apiURL,
                                        const ExistingScope* scope = nullptr);
base::Result<std::vector<materializedSkillDef>>
fetchResolvedSkillsForMaterialization(std::string_view dir, std::string_view apiURL,
                                      const ExistingScope* scope = nullptr);

// GET `url`, an address of the service at `apiURL`, with the API key; 30 s for the whole
// exchange. On failure the error comes with the status in `status` (when it is not null).
base::Result<std::vector<materializedSkillDef>> fetchSkillsList(std::string_view apiURL,
                                                                std::string_view url,
                                                                std::string_view apiKey,
                                                                int* status = nullptr);

// The workspace scope of `dir`, completed from the user configuration; never fails.
ExistingScope readExistingScopeWithUUID(std::string_view dir);
// The service's skill listing for a scope: `apiURL` and "/v1/skills", with project_id,
// namespace_id and repository_uuid as query filters, each only when not blank.
std::string skillsListURL(std::string_view apiURL, const ExistingScope& scope);

// The working directory, the root of every skills command ("failed to get working directory").
base::Result<std::string> skillsWorkingDir();

} // namespace cliapp
