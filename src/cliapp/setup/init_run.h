#pragma once
// The pieces of `init` that tests reach directly.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cliapp/account/org_cache.h"
#include "cliapp/command.h"

namespace cliapp {

// The `init` handler.
base::Result<void> runInit(Command& cmd, const Args& args);

// Fails when `workDir`, or the workspace root it resolves to, is the home folder or holds it:
// "<command> would set up <folder>, which is your home folder; run <command> in a project folder".
base::Result<void> refuseHomeFolder(const std::filesystem::path& workDir, std::string_view command);

// The skill targets of the agents found under the home folder, joined by ","; "all" when none.
std::string resolveDetectedSkillTargets();

// Uploads QUORVEL.md of `dir` alone. "failed to read QUORVEL.md: ..." when it cannot be read;
// "sync failed: status %d" for an answer of 400 and above.
base::Result<void> runInitialSync(std::string_view apiURL, std::string_view apiKey,
                                  std::string_view projectUUID, std::string_view namespaceUUID,
                                  std::string_view repositoryUUID,
                                  const std::filesystem::path& dir);

// config.yaml gets the API URL (and loses its project keys); the workspace scope gets the names
// and identifiers (blank ones keep what it held).
base::Result<void>
persistInitUserScope(std::string_view root, std::string_view apiURL, std::string_view projectValue,
                     std::string_view namespaceValue, std::string_view projectUUID,
                     std::string_view namespaceUUID, std::string_view repositoryUUID);

// The names the summary shows for the project and namespace values (the values themselves when
// the cache knows no better).
std::string lookupProjectName(const OrganizationData* cache, std::string_view project);
std::string lookupNamespaceName(const OrganizationData* cache, std::string_view project,
                                std::string_view namespaceValue);

} // namespace cliapp
