#pragma once
// The user configuration file ~/.quorvel/config.yaml.
#include <filesystem>
#include <string>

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

// A blank home or a missing file gives an empty Config and no error; other read errors and
// YAML errors are returned unwrapped. Unknown keys are ignored; values are not trimmed.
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
