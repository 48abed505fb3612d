#pragma once
// The user configuration file ~/.quorvel/config.yaml, and the one reader of it: Read gives
// what the file held with the keys it named and its decoding error, and each caller picks its
// own error policy (Load refuses a file that does not decode; the address lookup takes the
// api_url that decoded; the run configuration ignores a file that does not decode).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace userconfig {

struct Config {
  std::string APIURL;               // api_url
  std::string OrganizationID;       // organization_id
  std::string Project;              // project         (per-project)
  std::string Namespace;            // namespace       (per-project)
  std::string ProjectUUID;          // project_uuid    (per-project)
  std::string NamespaceUUID;        // namespace_uuid  (per-project)
  std::string RepositoryUUID;       // repository_uuid (per-project)
  std::string Model;                // model
  std::string AgentProfileSlug;     // agent_profile
  std::string Permissions;          // permissions
  std::string ContextPolicy;        // context_policy
  std::string ContextOutputPolicy;  // context_output_policy
  bool ContextTelemetry = false;    // context_telemetry (always written)
  std::string ContextTelemetryPath; // context_telemetry_path

  bool operator==(const Config&) const = default;
};

// The service's built-in default API address (a setting of the build).
std::string DefaultAPIURL();

// home/.quorvel/config.yaml
std::filesystem::path Path(const std::filesystem::path& home);

// config.yaml as read, before any error policy.
struct File {
  // The keys that decoded; a key whose value did not decode keeps its zero value. Unknown
  // keys are ignored; values are not trimmed.
  Config values;
  // The record's keys that the file gives a value, in the file's order (null counts as
  // absent), so a caller can tell an absent key from a zero value.
  std::vector<std::string> present;
  // The decoding error of the file as a whole (YAML syntax, a top level that is no mapping, a
  // value that does not fit its key, a repeated key); unset when it decoded cleanly.
  std::optional<base::Error> error;

  bool has(std::string_view key) const;
};

// A blank home or a missing file gives an empty File; a file that exists but cannot be read is
// the error. Decoding errors are reported in File::error, not here.
base::Result<File> Read(const std::filesystem::path& home);

// Read, refusing a file that does not decode: a blank home or a missing file gives an empty
// Config and no error; other read errors and YAML errors are returned unwrapped.
base::Result<Config> Load(const std::filesystem::path& home);

// Writes DefaultYAML(apiURL) unless the file exists and `force` is false. Returns whether it
// wrote. A blank home writes nothing.
base::Result<bool> EnsureDefaultFile(const std::filesystem::path& home, bool force,
                                     const std::string& apiURL);

// Rewrites config.yaml with the stored global preferences merged with the update's (blank
// update values keep the stored ones); the per-project keys are dropped. A load error writes
// nothing. A blank home writes nothing.
base::Result<void> SaveGlobalPreferences(const std::filesystem::path& home, const Config& update);

// The seven-line default file for an API address (the built-in one when blank).
std::string DefaultYAML(const std::string& apiURL);
Config defaultConfig(const std::string& apiURL);

// The config as YAML, keys in the file's order, empty strings left out.
std::string encodeYAML(const Config& c);

// Trimmed non-blank update strings replace the base's; telemetry is on when either has it.
Config mergeScope(const Config& base, const Config& update);

} // namespace userconfig
