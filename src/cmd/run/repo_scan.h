#pragma once
// The local repository, seen without the service: a keyword scan of the working directory for
// a prompt, and the repository profile (markers, language, extensions, top-level directories).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cmd {

struct localContextMatch {
  std::string Path; // relative to the working directory, "/" separated
  std::string Content;
  int64_t Score = 0;
  bool operator==(const localContextMatch&) const = default;
};

struct repositoryProfile {
  std::string Root;
  std::string Language;
  std::vector<std::string> AllowedExtensions;
  std::vector<std::string> KnownDirectories;
  std::vector<std::string> RootMarkers;
  int64_t FileCount = 0;
  bool SmallRepo = false;
  bool operator==(const repositoryProfile&) const = default;
};

inline constexpr size_t kMaxLocalScanFileBytes = 262144;
inline constexpr int64_t kMaxProfileFiles = 2000;
// How far the search for an extension the capped profile walk did not reach goes.
inline constexpr int64_t kMaxExtensionSearchFiles = 200000;

std::vector<std::string> expandQueryTerms(std::string_view input);
// At most five matches under the working directory, best first.
std::vector<localContextMatch> collectLocalRepoMatches(std::string_view input);
std::vector<localContextMatch> collectLocalRepoMatchesIn(const std::filesystem::path& root,
                                                         std::string_view input);
bool isLocalContextCandidate(std::string_view path);
std::pair<int64_t, std::string> scoreLocalContextFile(const std::filesystem::path& root,
                                                      const std::filesystem::path& path,
                                                      std::string_view content,
                                                      const std::vector<std::string>& terms);
std::string firstNonEmptyLines(const std::vector<std::string>& lines, size_t n);
std::string buildRepositoryScopedInputFromMatches(std::string_view input,
                                                  const std::vector<localContextMatch>& matches);

// The profile of the working directory (cached per directory for the life of the process).
repositoryProfile detectLocalRepositoryProfile();
repositoryProfile detectLocalRepositoryProfileIn(const std::string& dir);
// Whether a file with `extension` (".vue") lies in the project below `root`, walked as the
// profile walks it but past its cap (up to kMaxExtensionSearchFiles files).
bool repositoryHoldsExtension(const std::filesystem::path& root, std::string_view extension);
std::string inferRepositoryLanguage(const std::map<std::string, int64_t>& extensionCounts,
                                    const std::vector<std::string>& markers);
std::vector<std::string>
allowedExtensionsForLanguage(std::string_view language,
                             const std::map<std::string, int64_t>& extensionCounts);
std::string buildRepositoryConstraints(const repositoryProfile& profile);

} // namespace cmd
