#pragma once
// The run configuration: everything the run client needs to know, assembled once per process
// from ~/.quorvel/config.yaml, the single-value account files, the environment, the workspace
// scope and built-in defaults, with the runtime context options of the command line on top.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "userconfig/userconfig.h"

namespace cmd {

// The runtime context options as the program entry parsed them; an empty text or an absent
// boolean means the option was not given.
struct RuntimeCLIOverrides {
  std::string ContextPolicy;       // "", "adaptive" or "legacy"
  std::string ContextOutputPolicy; // "", "off" or "compact"
  std::optional<bool> ContextTelemetry;
  std::string ContextTelemetryPath; // trimmed

  bool operator==(const RuntimeCLIOverrides&) const = default;
};

struct Config {
  std::string APIURL;
  std::string APIKey; // QUORVEL_API_KEY when set, else the saved key
  // The key saved in the account folder, also when QUORVEL_API_KEY is in use: a prompt may
  // carry neither.
  std::string SavedAPIKey;
  std::string OrganizationID;
  std::string Project;
  std::string Namespace;
  std::string ProjectUUID;
  std::string NamespaceUUID;
  std::string RepositoryUUID;
  std::string Permissions; // "default" or "full_access"
  std::string Model;       // "auto" by default
  std::string AgentProfileSlug;
  std::string ContextPolicy;       // "adaptive" or "legacy"
  std::string ContextOutputPolicy; // "compact" or "off"
  bool ContextTelemetry = false;
  std::string ContextTelemetryPath;

  // A copy with the given options laid over it; options not given change nothing.
  Config ApplyRuntimeOverrides(const RuntimeCLIOverrides& overrides) const;

  bool operator==(const Config&) const = default;
};

// The line a prompt gets, in the terminal or the chat's transcript, when the configuration has
// no key: nothing is sent without one.
inline constexpr std::string_view kNotAuthenticated =
    "Error: not authenticated — run 'quorvel auth login' first";

// Never fails: every source that cannot be read is skipped.
Config LoadConfig();

// What LoadConfig reads from the process, so tests can give their own.
struct ConfigSources {
  std::string home;    // "" when the home directory is unknown
  std::string workDir; // "" when the working directory is unknown
  std::function<std::optional<std::string>(const char* name)> getenv;
};
ConfigSources processConfigSources();
Config loadConfigFrom(const ConfigSources& src);
Config applyRuntimeOverrides(Config cfg, const RuntimeCLIOverrides& overrides,
                             std::string_view home);

// config.yaml as the run configuration takes it: absent when home is empty, the file cannot
// be read or does not decode as a whole.
std::optional<userconfig::File> loadUserConfig(std::string_view home);
// Trimmed content of organization_id; "" when unreadable.
std::string loadOrganizationID(std::string_view home);
// model_permissions trimmed and lower-cased when "default" or "full_access", else "".
std::string loadPermissions(std::string_view home);
// Trimmed content of model; "" when unreadable.
std::string loadDefaultModel(std::string_view home);

// Store the permission mode ("full_access", anything else as "default") and the default model
// in ~/.quorvel; without a home directory they write nothing and succeed.
base::Result<void> savePermissions(std::string_view mode);
base::Result<void> saveDefaultModel(std::string_view model);
base::Result<void> savePermissionsIn(std::string_view home, std::string_view mode);
base::Result<void> saveDefaultModelIn(std::string_view home, std::string_view model);

// The variable's value as a switch: unset or empty gives the fallback; 1/true/yes/on and
// 0/false/no/off (any case, surrounding blanks ignored); anything else the fallback.
bool envBool(const char* name, bool fallback);
bool envBoolValue(const std::optional<std::string>& raw, bool fallback);

std::string normalizeContextPolicy(std::string_view value);       // "legacy" or "adaptive"
std::string normalizeContextOutputPolicy(std::string_view value); // "compact" or "off"
bool contextOutputCompactionEnabled(std::string_view policy);
// home/.quorvel/context_telemetry.jsonl; "" for a blank home.
std::string defaultContextTelemetryPath(std::string_view home);

// The process-wide context output policy, "compact" until the program entry stores the one
// of the run configuration (before any reader runs).
void setRuntimeContextOutputPolicy(std::string policy);
std::string currentRuntimeContextOutputPolicy();

} // namespace cmd
