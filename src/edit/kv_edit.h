#pragma once
// Line-based edits of .env, .properties, INI and TOML files: every line the edit does not touch
// is written back unchanged, so comments, blank lines and order survive. A TOML value over
// several lines is edited whole, and every TOML result is parsed before it is written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace edit {

// A structured edit's outcome: the old content (absent when the file did not exist) and the new.
struct editResult {
  std::optional<std::string> oldContent;
  std::string newContent;
};

// Each routine edits `file` (already resolved beneath the root); `displayPath` is the path as
// the action named it, used in "not found" messages. On an error nothing has been written.
base::Result<editResult> updateEnvFile(const std::filesystem::path& file,
                                       std::string_view displayPath, std::string_view key,
                                       std::string_view value, bool remove);
base::Result<editResult> updatePropertiesFile(const std::filesystem::path& file,
                                              std::string_view displayPath, std::string_view key,
                                              std::string_view value, bool remove);
base::Result<editResult> updateINIFile(const std::filesystem::path& file,
                                       std::string_view displayPath, std::string_view keyPath,
                                       std::string_view value, bool remove);
base::Result<editResult> updateTOMLFile(const std::filesystem::path& file,
                                        std::string_view displayPath, std::string_view keyPath,
                                        std::string_view value, bool remove);
// Sets every scalar of `object` (nested objects become dotted key paths) as a TOML key: a string
// as a TOML string, a number as a number. All keys are applied in memory and the result is
// parsed and written once, so a merge that fails leaves the file as it was.
base::Result<editResult> mergeTOML(const std::filesystem::path& file, std::string_view displayPath,
                                   const nlohmann::json& object);

// key path → (section, key), split at the last ".".
std::pair<std::string, std::string> splitINIKeyPath(std::string_view keyPath);
bool iniLineMatchesKey(std::string_view line, std::string_view currentSection,
                       std::string_view wantedSection, std::string_view key);
bool tomlLineMatchesKey(std::string_view line, std::string_view currentSection,
                        std::string_view wantedSection, std::string_view key);
bool hasINISection(const std::vector<std::string>& lines, std::string_view section);
// The TOML text of a value: a complete TOML string, boolean, integer, float, array or inline
// table bare, anything else a basic string.
std::string formatTOMLValue(std::string_view value);
// Object → dotted key paths with the TOML text of their scalars, in sorted key order.
base::Result<std::vector<std::pair<std::string, std::string>>>
flattenScalarObject(const nlohmann::json& object);

} // namespace edit
