/*
 * Reads, writes and merges the user's YAML configuration file under the account directory. Read
 * decodes through a single table that binds each YAML key to a Config member, and keeps decoding
 * errors beside the values instead of failing; Load turns those errors into failures. encodeYAML
 * writes the keys in the same order as that table. EnsureDefaultFile and SaveGlobalPreferences use
 * it to write the file, creating its directory first. mergeScope holds the single merge rule.
 */
#include "userconfig/userconfig.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/build_config.h"
#include "base/files.h"
#include "base/text.h"
#include "base/yaml_scalar.h"
#include "userconfig/yaml_text.h"

namespace userconfig {
namespace fs = std::filesystem;

namespace {

// A home path that is empty or only whitespace counts as none; Read, EnsureDefaultFile and
// SaveGlobalPreferences return early on it without touching the disk.
bool blank(const fs::path& p) {
  return base::trimSpace(p.string()).empty();
}

// The table points into c, so it is valid only while c lives. context_telemetry alone fills the
// flag slot with a null text pointer, which makes it the one boolean key.
std::vector<YAMLField> fieldsOf(Config& c) {
  return {
      {"api_url", &c.APIURL},
      {"organization_id", &c.OrganizationID},
      {"project", &c.Project},
      {"namespace", &c.Namespace},
      {"project_uuid", &c.ProjectUUID},
      {"namespace_uuid", &c.NamespaceUUID},
      {"repository_uuid", &c.RepositoryUUID},
      {"model", &c.Model},
      {"agent_profile", &c.AgentProfileSlug},
      {"permissions", &c.Permissions},
      {"context_policy", &c.ContextPolicy},
      {"context_output_policy", &c.ContextOutputPolicy},
      {"context_telemetry", nullptr, &c.ContextTelemetry},
      {"context_telemetry_path", &c.ContextTelemetryPath},
  };
}

// The thirteen string fields, for merging.
std::vector<std::string Config::*> stringFields() {
  // ContextTelemetry is left out because mergeScope combines it separately, with a logical or.
  return {&Config::APIURL,
          &Config::OrganizationID,
          &Config::Project,
          &Config::Namespace,
          &Config::ProjectUUID,
          &Config::NamespaceUUID,
          &Config::RepositoryUUID,
          &Config::Model,
          &Config::AgentProfileSlug,
          &Config::Permissions,
          &Config::ContextPolicy,
          &Config::ContextOutputPolicy,
          &Config::ContextTelemetryPath};
}

} // namespace

std::string DefaultAPIURL() {
  return base::build::kDefaultAPIURL;
}

fs::path Path(const fs::path& home) {
  return base::accountDir(home) / "config.yaml";
}

// A linear search over the recorded keys; a key is recorded only when its value was non-null.
bool File::has(std::string_view key) const {
  return std::ranges::find(present, key) != present.end();
}

base::Result<File> Read(const fs::path& home) {
  File f;
  // A blank home is not an error: the File comes back empty, with no keys present and no error.
  if (blank(home))
    return f;
  // ifExists turns a missing file into an empty optional, while any other read failure is
  // returned.
  TRY_ASSIGN(std::optional<std::string> data,
             base::ifExists(base::readRegularFileFollowingLinks(Path(home))));
  if (!data)
    return f;
  // The table points into f.values, so decoding writes straight into the File that is returned.
  auto fields = fieldsOf(f.values);
  // A decoding failure is kept, not returned, and the values decoded around the bad key stay in
  // place.
  if (auto ok = decodeYAMLMapping(*data, fields, "userconfig.Config", &f.present); !ok)
    f.error = ok.error();
  return f;
}

base::Result<Config> Load(const fs::path& home) {
  TRY_ASSIGN(File f, Read(home));
  // Unlike Read, Load fails on any decoding error and discards the partial values.
  if (f.error)
    return base::fail(*f.error);
  return f.values;
}

base::Result<bool> EnsureDefaultFile(const fs::path& home, bool force, const std::string& apiURL) {
  if (blank(home))
    return false;
  const fs::path path = Path(home);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(base::pathError("stat", path, ec.value()));
  }
  // An existing file is kept unless force is set; with force it is overwritten.
  if (!ec && !force)
    return false;
  // The directory is created first, so the write does not fail on a fresh home.
  TRY(base::mkdirAll(path.parent_path(), 0755));
  TRY(base::writeFile(path, DefaultYAML(apiURL), 0644));
  return true;
}

base::Result<void> SaveGlobalPreferences(const fs::path& home, const Config& update) {
  if (blank(home))
    return {};
  // A file that does not decode makes Load fail, so nothing is written over it.
  TRY_ASSIGN(Config stored, Load(home));
  // The per-project keys are cleared from the stored copy so they drop out of the rewritten file.
  stored.Project.clear();
  stored.Namespace.clear();
  stored.ProjectUUID.clear();
  stored.NamespaceUUID.clear();
  stored.RepositoryUUID.clear();

  Config prefs = update;
  // They are cleared from the update too, because mergeScope would otherwise copy any non-blank
  // one back in.
  prefs.Project.clear();
  prefs.Namespace.clear();
  prefs.ProjectUUID.clear();
  prefs.NamespaceUUID.clear();
  prefs.RepositoryUUID.clear();

  // Example: a stored model m1 with an update model of spaces keeps m1, since the trimmed update
  // is blank; an update model m2 replaces it.
  Config merged = mergeScope(stored, prefs);
  // A stored file without api_url still gets the built-in address, so the rewritten file always
  // names one.
  if (base::trimSpace(merged.APIURL).empty())
    merged.APIURL = DefaultAPIURL();

  const fs::path path = Path(home);
  TRY(base::mkdirAll(path.parent_path(), 0755));
  return base::writeFile(path, encodeYAML(merged), 0644);
}

Config defaultConfig(const std::string& apiURL) {
  Config c;
  // Example: an apiURL of only spaces trims to empty and falls back to DefaultAPIURL.
  c.APIURL = base::trimSpace(apiURL);
  if (c.APIURL.empty())
    c.APIURL = DefaultAPIURL();
  // These five strings, the api_url and the always-written telemetry flag give the seven lines of
  // the default file.
  c.Model = "auto";
  c.AgentProfileSlug = "default";
  c.Permissions = "default";
  c.ContextPolicy = "adaptive";
  c.ContextOutputPolicy = "compact";
  c.ContextTelemetry = false;
  return c;
}

std::string DefaultYAML(const std::string& apiURL) {
  return encodeYAML(defaultConfig(apiURL));
}

std::string encodeYAML(const Config& c) {
  std::string out;
  // Empty strings are skipped, so an unset value leaves its key out of the file; base::yamlScalar
  // decides how each value is written as a scalar.
  auto line = [&out](std::string_view key, const std::string& value) {
    if (value.empty())
      return;
    out.append(key).append(": ").append(base::yamlScalar(value)).append("\n");
  };
  line("api_url", c.APIURL);
  line("organization_id", c.OrganizationID);
  line("project", c.Project);
  line("namespace", c.Namespace);
  line("project_uuid", c.ProjectUUID);
  line("namespace_uuid", c.NamespaceUUID);
  line("repository_uuid", c.RepositoryUUID);
  line("model", c.Model);
  line("agent_profile", c.AgentProfileSlug);
  line("permissions", c.Permissions);
  line("context_policy", c.ContextPolicy);
  line("context_output_policy", c.ContextOutputPolicy);
  // The flag has no empty state, so it is written as true or false every time.
  out.append("context_telemetry: ").append(c.ContextTelemetry ? "true" : "false").append("\n");
  line("context_telemetry_path", c.ContextTelemetryPath);
  return out;
}

Config mergeScope(const Config& base, const Config& update) {
  Config out = base;
  for (auto field : stringFields()) {
    // Update values are trimmed before the test and stored trimmed; base values are copied as they
    // are.
    std::string v = base::trimSpace(update.*field);
    if (!v.empty())
      out.*field = std::move(v);
  }
  // Because of the or, an update with false never turns telemetry off once base has it on.
  out.ContextTelemetry = base.ContextTelemetry || update.ContextTelemetry;
  return out;
}

} // namespace userconfig
