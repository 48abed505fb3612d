/*
 * Builds the run configuration by layering sources in a fixed order: config.yaml, the saved key
 * and organization files, QUORVEL_* environment variables, the workspace scope, then per-field
 * fallbacks from account files and built-in defaults, and finally the service address. Each layer
 * overwrites a field only with a non-blank trimmed value, so a blank source never erases an
 * earlier one. applyRuntimeOverrides lays command-line options on top of a loaded Config. Helpers
 * save the permission mode and model as single-value account files, read switch-like variables,
 * and hold a process-wide output policy in a function-local static.
 */
#include "cmd/run/config.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "cliapp/api_url.h"
#include "workspacecfg/workspacecfg.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

// The file named `name` inside the account directory of `home`.
fs::path accountPath(std::string_view home, std::string_view name) {
  return base::accountDir(std::string(home)) / std::string(name);
}

std::optional<std::string> processGetenv(const char* name) {
  return base::getEnv(name);
}

// A blank home writes nothing and succeeds; otherwise the account directory is created (0755)
// before the value is written as one line (0644).
base::Result<void> writeAccountValue(std::string_view home, std::string_view name,
                                     const std::string& value) {
  if (base::trimSpace(home).empty())
    return {};
  TRY(base::mkdirAll(base::accountDir(std::string(home)), 0755));
  return base::writeFile(accountPath(home, name), value + "\n", 0644);
}

// Returns "" when the home directory is unknown, which the save functions treat as nothing to
// write.
std::string homeOrEmpty() {
  auto home = base::homeDir();
  return home ? home->string() : std::string();
}

// The static is created on the first call, so every reader and writer shares the one string, which
// starts as "compact".
std::string& runtimeContextOutputPolicy() {
  static std::string policy = "compact";
  return policy;
}

} // namespace

// A file that was read but reports a decode error counts as absent, so none of its keys are taken.
std::optional<userconfig::File> loadUserConfig(std::string_view home) {
  if (home.empty())
    return std::nullopt;
  auto file = userconfig::Read(std::string(home));
  if (!file || file->error)
    return std::nullopt;
  return std::move(*file);
}

std::string loadOrganizationID(std::string_view home) {
  return cliapp::loadConfigValue(home, "organization_id");
}

std::string loadPermissions(std::string_view home) {
  // Any other value is dropped: "FULL_ACCESS" gives "full_access", while "admin" gives "".
  std::string v = base::toLower(cliapp::loadConfigValue(home, "model_permissions"));
  return (v == "default" || v == "full_access") ? v : std::string();
}

std::string loadDefaultModel(std::string_view home) {
  return cliapp::loadConfigValue(home, "model");
}

base::Result<void> savePermissionsIn(std::string_view home, std::string_view mode) {
  // Anything not "full_access" is stored as "default": " Full_Access " becomes "full_access",
  // "admin" becomes "default".
  std::string v = base::toLower(base::trimSpace(mode));
  if (v != "full_access")
    v = "default";
  return writeAccountValue(home, "model_permissions", v);
}

base::Result<void> saveDefaultModelIn(std::string_view home, std::string_view model) {
  return writeAccountValue(home, "model", base::trimSpace(model));
}

base::Result<void> savePermissions(std::string_view mode) {
  return savePermissionsIn(homeOrEmpty(), mode);
}

base::Result<void> saveDefaultModel(std::string_view model) {
  return saveDefaultModelIn(homeOrEmpty(), model);
}

// " Yes " gives true and "OFF" gives false; "2", or "  " which trims to empty, gives the fallback.
bool envBoolValue(const std::optional<std::string>& raw, bool fallback) {
  if (!raw || raw->empty())
    return fallback;
  std::string v = base::toLower(base::trimSpace(*raw));
  if (v == "1" || v == "true" || v == "yes" || v == "on")
    return true;
  if (v == "0" || v == "false" || v == "no" || v == "off")
    return false;
  return fallback;
}

bool envBool(const char* name, bool fallback) {
  return envBoolValue(base::getEnv(name), fallback);
}

std::string normalizeContextPolicy(std::string_view value) {
  // Any other text, a typo included, becomes "adaptive".
  return base::toLower(base::trimSpace(value)) == "legacy" ? "legacy" : "adaptive";
}

std::string normalizeContextOutputPolicy(std::string_view value) {
  // Any other text becomes "off", even though an unset policy later defaults to "compact".
  return base::toLower(base::trimSpace(value)) == "compact" ? "compact" : "off";
}

bool contextOutputCompactionEnabled(std::string_view policy) {
  return normalizeContextOutputPolicy(policy) == "compact";
}

std::string defaultContextTelemetryPath(std::string_view home) {
  if (base::trimSpace(home).empty())
    return {};
  return accountPath(home, "context_telemetry.jsonl").string();
}

void setRuntimeContextOutputPolicy(std::string policy) {
  runtimeContextOutputPolicy() = std::move(policy);
}

std::string currentRuntimeContextOutputPolicy() {
  return runtimeContextOutputPolicy();
}

ConfigSources processConfigSources() {
  ConfigSources src;
  src.home = homeOrEmpty();
  std::error_code ec;
  // An error leaves workDir empty, which makes loadConfigFrom skip the workspace scope.
  fs::path wd = fs::current_path(ec);
  if (!ec)
    src.workDir = wd.string();
  src.getenv = processGetenv;
  return src;
}

Config LoadConfig() {
  return loadConfigFrom(processConfigSources());
}

Config loadConfigFrom(const ConfigSources& src) {
  Config cfg;
  const std::string& home = src.home;
  // Without a getenv function every variable reads as unset.
  auto env = [&](const char* name) -> std::optional<std::string> {
    return src.getenv ? src.getenv(name) : std::nullopt;
  };
  // Sets the field from a trimmed, non-blank text.
  auto takeTrimmed = [](std::string& field, std::string_view value) {
    std::string t = base::trimSpace(value);
    if (!t.empty())
      field = std::move(t);
  };

  // The project keys of config.yaml are not taken: those come from the workspace scope alone.
  if (auto file = loadUserConfig(home)) {
    const userconfig::Config& user = file->values;
    takeTrimmed(cfg.OrganizationID, user.OrganizationID);
    takeTrimmed(cfg.Model, user.Model);
    takeTrimmed(cfg.AgentProfileSlug, user.AgentProfileSlug);
    takeTrimmed(cfg.Permissions, user.Permissions);
    if (!base::trimSpace(user.ContextPolicy).empty()) {
      cfg.ContextPolicy = normalizeContextPolicy(user.ContextPolicy);
    }
    if (!base::trimSpace(user.ContextOutputPolicy).empty()) {
      cfg.ContextOutputPolicy = normalizeContextOutputPolicy(user.ContextOutputPolicy);
    }
    // Present, the switch counts whether true or false; absent, it leaves the default.
    if (file->has("context_telemetry"))
      cfg.ContextTelemetry = user.ContextTelemetry;
    takeTrimmed(cfg.ContextTelemetryPath, user.ContextTelemetryPath);
  }

  // The saved key is read even when QUORVEL_API_KEY will replace it below, so SavedAPIKey stays
  // available.
  if (!home.empty())
    cfg.SavedAPIKey = cliapp::loadConfigValue(home, "api_key");
  if (cfg.APIKey.empty())
    cfg.APIKey = cfg.SavedAPIKey;
  // No environment variable covers the organization, so config.yaml and then the organization_id
  // file are its only sources.
  if (cfg.OrganizationID.empty())
    cfg.OrganizationID = loadOrganizationID(home);

  auto fromEnv = [&](std::string& field, const char* name) {
    if (auto v = env(name))
      takeTrimmed(field, *v);
  };
  // For these fields a non-blank variable wins over config.yaml; a blank one leaves the earlier
  // value.
  fromEnv(cfg.APIKey, "QUORVEL_API_KEY");
  fromEnv(cfg.Model, "QUORVEL_MODEL");
  fromEnv(cfg.AgentProfileSlug, "QUORVEL_AGENT_PROFILE");
  if (auto v = env("QUORVEL_CONTEXT_POLICY"); v && !base::trimSpace(*v).empty()) {
    cfg.ContextPolicy = normalizeContextPolicy(*v);
  }
  if (auto v = env("QUORVEL_CONTEXT_OUTPUT_POLICY"); v && !base::trimSpace(*v).empty()) {
    cfg.ContextOutputPolicy = normalizeContextOutputPolicy(*v);
  }
  // Any value that is set but not a true word, empty included, turns telemetry off even if
  // config.yaml turned it on.
  if (auto v = env("QUORVEL_CONTEXT_TELEMETRY"))
    cfg.ContextTelemetry = envBoolValue(*v, false);
  fromEnv(cfg.ContextTelemetryPath, "QUORVEL_CONTEXT_TELEMETRY_PATH");

  // The scope is read only when both the home and the working directory are known.
  if (!home.empty() && !base::trimSpace(src.workDir).empty()) {
    // From a submodule or nested clone, the workspace of the repository holding it.
    std::string root = workspacecfg::ResolveWorkspaceRoot(home, src.workDir);
    if (auto scope = workspacecfg::LoadScope(home, root)) {
      takeTrimmed(cfg.Project, scope->Project);
      takeTrimmed(cfg.Namespace, scope->Namespace);
      takeTrimmed(cfg.ProjectUUID, scope->ProjectUUID);
      takeTrimmed(cfg.NamespaceUUID, scope->NamespaceUUID);
      takeTrimmed(cfg.RepositoryUUID, scope->RepositoryUUID);
    }
  }

  // Here the scope wins: the environment supplies the repository only when the scope gave none.
  if (cfg.RepositoryUUID.empty())
    fromEnv(cfg.RepositoryUUID, "QUORVEL_REPOSITORY_UUID");
  // Fallbacks run only for fields still empty after config.yaml and the environment, first from
  // account files, then from fixed defaults.
  if (cfg.Permissions.empty())
    cfg.Permissions = loadPermissions(home);
  if (cfg.Permissions.empty())
    cfg.Permissions = "default";
  if (cfg.Model.empty())
    cfg.Model = loadDefaultModel(home);
  if (cfg.Model.empty())
    cfg.Model = "auto";
  if (cfg.ContextPolicy.empty())
    cfg.ContextPolicy = "adaptive";
  if (cfg.ContextOutputPolicy.empty())
    cfg.ContextOutputPolicy = "compact";
  // A telemetry path is filled in only when telemetry is on and no source named a path.
  if (cfg.ContextTelemetryPath.empty() && cfg.ContextTelemetry) {
    cfg.ContextTelemetryPath = defaultContextTelemetryPath(home);
  }
  // The one rule of every command; an address it refuses is left empty, so nothing can be sent
  // to it (the program entry refuses to run then).
  cliapp::ServiceAddressSources sources;
  sources.env = env("QUORVEL_API_URL");
  sources.home = home;
  if (auto address = cliapp::resolveServiceAddress(sources))
    cfg.APIURL = std::move(address->url);
  return cfg;
}

// Works on a copy, so the loaded Config is untouched; blank options and an absent telemetry switch
// change nothing.
Config applyRuntimeOverrides(Config cfg, const RuntimeCLIOverrides& o, std::string_view home) {
  if (!base::trimSpace(o.ContextPolicy).empty()) {
    cfg.ContextPolicy = normalizeContextPolicy(o.ContextPolicy);
  }
  if (!base::trimSpace(o.ContextOutputPolicy).empty()) {
    cfg.ContextOutputPolicy = normalizeContextOutputPolicy(o.ContextOutputPolicy);
  }
  if (o.ContextTelemetry) {
    cfg.ContextTelemetry = *o.ContextTelemetry;
    // Turning telemetry on without any path gives the default path; turning it off keeps whatever
    // path was set.
    if (cfg.ContextTelemetry && base::trimSpace(cfg.ContextTelemetryPath).empty()) {
      cfg.ContextTelemetryPath = defaultContextTelemetryPath(home);
    }
  }
  // Applied after the switch, so an explicit path replaces a default filled in just above.
  if (std::string path = base::trimSpace(o.ContextTelemetryPath); !path.empty()) {
    cfg.ContextTelemetryPath = std::move(path);
  }
  return cfg;
}

Config Config::ApplyRuntimeOverrides(const RuntimeCLIOverrides& overrides) const {
  return applyRuntimeOverrides(*this, overrides, homeOrEmpty());
}

} // namespace cmd
