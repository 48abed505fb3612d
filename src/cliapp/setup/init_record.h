#pragma once
// The files git tracks that init changed, told to the user at its end.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace cliapp {

// The tracked files of the work tree at `top` that differ from git's index, each with the
// SHA-256 of its content (empty for a deleted one). Empty outside a work tree.
std::vector<std::pair<std::string, std::string>>
modifiedTrackedFiles(const std::filesystem::path& top);

// The paths of `after` that are new there or whose content changed since `before`.
std::vector<std::string>
changedSince(const std::vector<std::pair<std::string, std::string>>& before,
             const std::vector<std::pair<std::string, std::string>>& after);

} // namespace cliapp
