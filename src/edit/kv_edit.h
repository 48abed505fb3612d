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

// Each routine takes the file's text (absent when the file does not exist: these edits create
// it) and answers the new text; `displayPath` is the path as the action named it, used in
// messages. Writing is the caller's.
base::Result<std::string> updateEnvFile(const std::optional<std::string>& text,
                                        std::string_view displayPath, std::string_view key,
                                        std::string_view value, bool remove);
base::Result<std::string> updatePropertiesFile(const std::optional<std::string>& text,
                                               std::string_view displayPath, std::string_view key,
                                               std::string_view value, bool remove);
base::Result<std::string> updateINIFile(const std::optional<std::string>& text,
                                        std::string_view displayPath, std::string_view keyPath,
                                        std::string_view value, bool remove);
base::Result<std::string> updateTOMLFile(const std::optional<std::string>& text,
                                         std::string_view displayPath, std::string_view keyPath,
                                         std::string_view value, bool remove);
// Sets every scalar of `object` (nested objects become dotted key paths) as a TOML key: a string
// as a TOML string, a number as a number. All keys are applied together and the result must
// parse, so a merge that fails changes nothing.
base::Result<std::string> mergeTOML(const std::optional<std::string>& text,
                                    std::string_view displayPath, const nlohmann::json& object);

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
