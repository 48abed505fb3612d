#pragma once
// The workspace's watch.yaml as init writes it: include patterns by the project's language or
// from the repository's central settings on the service, the default excludes, debounce and
// batch size, and the repository identifier set in place once it is known.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "cliapp/setup/project_analysis.h"

namespace cliapp {

// The repository's central watch settings on the service.
struct WatchSettingsConfig {
  base::List<std::string> Patterns; // patterns
  base::List<std::string> Exclude;  // exclude
  std::string Debounce;             // debounce
  int64_t BatchSize = 0;            // batch_size
};
base::record::Record describeRecord(const WatchSettingsConfig*);

// The excludes every watch.yaml starts with, in the order written there. The Qodo command files
// are named one by one (under `prefix`, the folder init ran in relative to the repository root,
// "sub/" or ""): a whole agents/ folder is usually the project's own code.
std::vector<std::string> defaultWatchExcludes(std::string_view prefix = "");

// Include patterns and the excludes added after the defaults, by language.
struct LanguagePatterns {
  std::vector<std::string> patterns;
  std::vector<std::string> extraExcludes;
};
LanguagePatterns watchPatternsForLanguage(std::string_view language);
// The union over the project's languages, each pattern once in the order of first appearance;
// a language without a row of its own adds the generic patterns.
LanguagePatterns watchPatternsForLanguages(const std::vector<std::string>& languages);

// Writes the file whole (0644); its folder must exist. Fails with "project_uuid and
// namespace_uuid must be UUIDs" (writing nothing) unless both identifiers are UUIDs.
base::Result<void> createWatchConfig(const std::filesystem::path& path,
                                     const std::optional<WatchSettingsConfig>& settings,
                                     std::string_view projectUUID, std::string_view namespaceUUID,
                                     std::string_view repositoryUUID,
                                     const ProjectAnalysis& analysis,
                                     std::string_view generatedPrefix = "");

// GET <apiURL>/v1/repositories/<id>/watch-settings. nullopt when the repository has none;
// "status %d" for any answer but 200.
// The wait for the central settings: past it, sync and init go on with the local ones.
inline constexpr std::chrono::milliseconds kWatchSettingsTimeout{10000};
base::Result<std::optional<WatchSettingsConfig>>
fetchRepositoryWatchSettings(std::string_view apiURL, std::string_view apiKey,
                             std::string_view repositoryUUID);

// Sets repository_uuid in the workspace's existing watch.yaml, keeping every other line.
// "failed to read watch.yaml: %w" when the file cannot be read.
base::Result<void> updateRepositoryUUIDInWatchConfig(std::string_view root,
                                                     std::string_view repositoryUUID);

} // namespace cliapp
