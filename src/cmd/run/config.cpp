#include "cmd/run/config.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/build_config.h"
#include "base/files.h"
#include "base/text.h"
#include "cliapp/api_url.h"
#include "userconfig/yaml_text.h"
#include "workspacecfg/workspacecfg.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

fs::path accountPath(std::string_view home, std::string_view name) {
  return fs::path(std::string(home)) / ".quorvel" / std::string(name);
}

std::optional<std::string> processGetenv(const char* name) {
  return base::getEnv(name);
}

base::Result<void> writeAccountValue(std::string_view home, std::string_view name,
                                     const std::string& value) {
  if (base::trimSpace(home).empty())
    return {};
  fs::path dir = fs::path(std::string(home)) / ".quorvel";
  if (auto r = base::mkdirAll(dir, 0755); !r)
    return r;
  return base::writeFile(dir / std::string(name), value + "\n", 0644);
}

std::string homeOrEmpty() {
  auto home = base::homeDir();
  return home ? home->string() : std::string();
}

std::string& runtimeContextOutputPolicy() {
  static std::string policy = "compact";
  return policy;
}

} // namespace

std::optional<userConfigYAML> loadUserConfig(std::string_view home) {
  if (home.empty())
    return std::nullopt;
  auto content = base::readFile(accountPath(home, "config.yaml"));
  if (!content)
    return std::nullopt;
  userConfigYAML cfg;
  bool telemetry = false;
  std::vector<userconfig::YAMLField> fields = {
      {"api_url", &cfg.api_url},
      {"organization_id", &cfg.organization_id},
      {"project", &cfg.project},
      {"namespace", &cfg.namespace_},
      {"project_uuid", &cfg.project_uuid},
      {"namespace_uuid", &cfg.namespace_uuid},
      {"repository_uuid", &cfg.repository_uuid},
      {"model", &cfg.model},
      {"agent_profile", &cfg.agent_profile},
      {"permissions", &cfg.permissions},
      {"context_policy", &cfg.context_policy},
      {"context_output_policy", &cfg.context_output_policy},
      {"context_telemetry", nullptr, &telemetry},
      {"context_telemetry_path", &cfg.context_telemetry_path},
  };
  if (!userconfig::decodeYAMLMapping(*content, fields, "cmd.userConfigYAML"))
    return std::nullopt;
  // The switch counts only when the key holds a value: absent (or null) differs from false.
  std::string telemetryText;
  if (!userconfig::decodeYAMLMapping(*content, {{"context_telemetry", &telemetryText}},
                                     "cmd.userConfigYAML")) {
    return std::nullopt;
  }
  if (!telemetryText.empty())
    cfg.context_telemetry = telemetry;
  return cfg;
}

std::string loadOrganizationID(std::string_view home) {
  return cliapp::loadConfigValue(home, "organization_id");
}

std::string loadPermissions(std::string_view home) {
  std::string v = base::toLower(cliapp::loadConfigValue(home, "model_permissions"));
  return (v == "default" || v == "full_access") ? v : std::string();
}

std::string loadDefaultModel(std::string_view home) {
  return cliapp::loadConfigValue(home, "model");
}

base::Result<void> savePermissionsIn(std::string_view home, std::string_view mode) {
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
  return base::toLower(base::trimSpace(value)) == "legacy" ? "legacy" : "adaptive";
}

std::string normalizeContextOutputPolicy(std::string_view value) {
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
  auto env = [&](const char* name) -> std::optional<std::string> {
    return src.getenv ? src.getenv(name) : std::nullopt;
  };
  // Sets the field from a trimmed, non-blank text.
  auto takeTrimmed = [](std::string& field, std::string_view value) {
    std::string t = base::trimSpace(value);
    if (!t.empty())
      field = std::move(t);
  };

  if (auto user = loadUserConfig(home)) {
    takeTrimmed(cfg.APIURL, user->api_url);
    takeTrimmed(cfg.OrganizationID, user->organization_id);
    takeTrimmed(cfg.Model, user->model);
    takeTrimmed(cfg.AgentProfileSlug, user->agent_profile);
    takeTrimmed(cfg.Permissions, user->permissions);
    if (!base::trimSpace(user->context_policy).empty()) {
      cfg.ContextPolicy = normalizeContextPolicy(user->context_policy);
    }
    if (!base::trimSpace(user->context_output_policy).empty()) {
      cfg.ContextOutputPolicy = normalizeContextOutputPolicy(user->context_output_policy);
    }
    if (user->context_telemetry)
      cfg.ContextTelemetry = *user->context_telemetry;
    takeTrimmed(cfg.ContextTelemetryPath, user->context_telemetry_path);
  }

  if (cfg.APIKey.empty() && !home.empty())
    cfg.APIKey = cliapp::loadConfigValue(home, "api_key");
  if (cfg.OrganizationID.empty())
    cfg.OrganizationID = loadOrganizationID(home);

  auto fromEnv = [&](std::string& field, const char* name) {
    if (auto v = env(name))
      takeTrimmed(field, *v);
  };
  fromEnv(cfg.APIURL, "QUORVEL_API_URL");
  fromEnv(cfg.APIKey, "QUORVEL_API_KEY");
  fromEnv(cfg.Model, "QUORVEL_MODEL");
  fromEnv(cfg.AgentProfileSlug, "QUORVEL_AGENT_PROFILE");
  if (auto v = env("QUORVEL_CONTEXT_POLICY"); v && !base::trimSpace(*v).empty()) {
    cfg.ContextPolicy = normalizeContextPolicy(*v);
  }
  if (auto v = env("QUORVEL_CONTEXT_OUTPUT_POLICY"); v && !base::trimSpace(*v).empty()) {
    cfg.ContextOutputPolicy = normalizeContextOutputPolicy(*v);
  }
  if (auto v = env("QUORVEL_CONTEXT_TELEMETRY"))
    cfg.ContextTelemetry = envBoolValue(*v, false);
  fromEnv(cfg.ContextTelemetryPath, "QUORVEL_CONTEXT_TELEMETRY_PATH");

  if (!home.empty() && !base::trimSpace(src.workDir).empty()) {
    std::string root = workspacecfg::ResolveRoot(src.workDir);
    if (auto scope = workspacecfg::LoadScope(home, root)) {
      takeTrimmed(cfg.Project, scope->Project);
      takeTrimmed(cfg.Namespace, scope->Namespace);
      takeTrimmed(cfg.ProjectUUID, scope->ProjectUUID);
      takeTrimmed(cfg.NamespaceUUID, scope->NamespaceUUID);
      takeTrimmed(cfg.RepositoryUUID, scope->RepositoryUUID);
    }
  }

  if (cfg.RepositoryUUID.empty())
    fromEnv(cfg.RepositoryUUID, "QUORVEL_REPOSITORY_UUID");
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
  if (cfg.ContextTelemetryPath.empty() && cfg.ContextTelemetry) {
    cfg.ContextTelemetryPath = defaultContextTelemetryPath(home);
  }
  if (cfg.APIURL.empty())
    cfg.APIURL = base::build::kDefaultAPIURL;
  return cfg;
}

Config applyRuntimeOverrides(Config cfg, const RuntimeCLIOverrides& o, std::string_view home) {
  if (!base::trimSpace(o.ContextPolicy).empty()) {
    cfg.ContextPolicy = normalizeContextPolicy(o.ContextPolicy);
  }
  if (!base::trimSpace(o.ContextOutputPolicy).empty()) {
    cfg.ContextOutputPolicy = normalizeContextOutputPolicy(o.ContextOutputPolicy);
  }
  if (o.ContextTelemetry) {
    cfg.ContextTelemetry = *o.ContextTelemetry;
    if (cfg.ContextTelemetry && base::trimSpace(cfg.ContextTelemetryPath).empty()) {
      cfg.ContextTelemetryPath = defaultContextTelemetryPath(home);
    }
  }
  if (std::string path = base::trimSpace(o.ContextTelemetryPath); !path.empty()) {
    cfg.ContextTelemetryPath = std::move(path);
  }
  return cfg;
}

Config Config::ApplyRuntimeOverrides(const RuntimeCLIOverrides& overrides) const {
  return applyRuntimeOverrides(*this, overrides, homeOrEmpty());
}

} // namespace cmd
