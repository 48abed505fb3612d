#pragma once
// Line-based edits of .env, .properties, INI and TOML files: every line the edit does not touch
// is written back unchanged, so comments, blank lines and order survive. A TOML value over
// several lines is edited whole, and every TOML result is parsed before it is written. XML
// set/delete and the Go import verbs share the two argument parsers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace cmd {

// A structured edit's outcome: the old content (absent when the file did not exist) and the new.
struct runtimeEditResult {
  std::optional<std::string> oldContent;
  std::string newContent;
};

struct envSetCommand {
  std::string path; // cleaned, relative to the root
  std::string key;
  std::string value; // decoded; may be empty or hold line breaks
};
struct envDeleteCommand {
  std::string path;
  std::string key;
};

// "<path> <key> <value_base64>" of env_set_b64, properties_set_b64, ini_set_b64, toml_set_b64
// and xml_set_b64.
base::Result<envSetCommand> parseEnvSetCommand(std::string_view args);
// "<path> <key>" of env_delete, properties_delete, ini_delete, toml_delete, xml_delete and the
// Go import verbs.
base::Result<envDeleteCommand> parseEnvDeleteCommand(std::string_view args);

// Each routine edits `file` (already resolved beneath the root); `displayPath` is the path as
// the action named it, used in "not found" messages. On an error nothing has been written.
base::Result<runtimeEditResult> updateRuntimeEnvFile(const std::filesystem::path& file,
                                                     std::string_view displayPath,
                                                     std::string_view key, std::string_view value,
                                                     bool remove);
base::Result<runtimeEditResult> updateRuntimePropertiesFile(const std::filesystem::path& file,
                                                            std::string_view displayPath,
                                                            std::string_view key,
                                                            std::string_view value, bool remove);
base::Result<runtimeEditResult> updateRuntimeINIFile(const std::filesystem::path& file,
                                                     std::string_view displayPath,
                                                     std::string_view keyPath,
                                                     std::string_view value, bool remove);
base::Result<runtimeEditResult> updateRuntimeTOMLFile(const std::filesystem::path& file,
                                                      std::string_view displayPath,
                                                      std::string_view keyPath,
                                                      std::string_view value, bool remove);
// Sets every scalar of `object` (nested objects become dotted key paths) as a TOML key: a string
// as a TOML string, a number as a number. All keys are applied in memory and the result is
// parsed and written once, so a merge that fails leaves the file as it was.
base::Result<runtimeEditResult> mergeRuntimeTOML(const std::filesystem::path& file,
                                                 std::string_view displayPath,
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
std::string formatRuntimeTOMLValue(std::string_view value);
// Object → dotted key paths with the TOML text of their scalars, in sorted key order.
base::Result<std::vector<std::pair<std::string, std::string>>>
flattenRuntimeScalarObject(const nlohmann::json& object);

} // namespace cmd
