#pragma once
// What init changed in a repository beyond its own files: the lines it appended to the
// repository's .gitignore (kept in the workspace's state folder, so that `remove all` takes
// exactly those out again) and the files git tracks that it changed (told to the user).
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace cliapp {

// The .gitignore as it stood: nullopt when there was none.
std::optional<std::string> readGitignoreState(const std::filesystem::path& gitignore);

// Adds the lines `after` holds beyond `before` (trimmed, non-blank) to the record of the
// workspace `root`. The first record also notes whether init created the file and whether it
// ended with a line break.
base::Result<void> recordGitignoreAdditions(const std::filesystem::path& home,
                                            const std::string& root,
                                            const std::filesystem::path& gitignore,
                                            const std::optional<std::string>& before,
                                            const std::optional<std::string>& after);

// Takes the recorded lines out of the .gitignore where they still stand as written (a file
// init created and that holds nothing else goes); the record goes too. nullopt when there is no
// record (a set-up made before init kept one); else the number of lines removed.
base::Result<std::optional<int>> removeRecordedGitignoreLines(const std::filesystem::path& home,
                                                              const std::string& root);

// The tracked files of the work tree at `top` that differ from git's index, each with the
// SHA-256 of its content (empty for a deleted one). Empty outside a work tree.
std::vector<std::pair<std::string, std::string>>
modifiedTrackedFiles(const std::filesystem::path& top);

// The paths of `after` that are new there or whose content changed since `before`.
std::vector<std::string>
changedSince(const std::vector<std::pair<std::string, std::string>>& before,
             const std::vector<std::pair<std::string, std::string>>& after);

} // namespace cliapp
