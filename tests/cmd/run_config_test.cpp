// The run configuration: its sources in order, the runtime options on top, the savers.
#include <gtest/gtest.h>

#include <map>

#include "base/build_config.h"
#include "cmd/run/config.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

using testsupport::TempDir;
using testsupport::TempHome;
using Env = std::map<std::string, std::string>;

// The lambda captures the map by value, so it stays valid after the caller's map is gone. Unset
// names return nullopt, which keeps "unset" distinct from "set to empty" (the telemetry rows
// depend on that difference).
cmd::ConfigSources sources(const std::string& home, const std::string& workDir, const Env& env) {
  cmd::ConfigSources s;
  s.home = home;
  s.workDir = workDir;
  s.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end())
      return std::nullopt;
    return it->second;
  };
  return s;
}

// With no home, telemetry is switched on by the environment, but its path stays empty because
// there is no home to derive the default from.
TEST(RunConfig, WithoutHomeOnlyEnvironmentAndDefaults) {
  auto cfg = cmd::loadConfigFrom(sources("", "", {{"QUORVEL_CONTEXT_TELEMETRY", "1"}}));
  EXPECT_EQ(cfg.Permissions, "default");
  EXPECT_EQ(cfg.Model, "auto");
  EXPECT_EQ(cfg.ContextPolicy, "adaptive");
  EXPECT_EQ(cfg.ContextOutputPolicy, "compact");
  EXPECT_TRUE(cfg.ContextTelemetry);
  EXPECT_EQ(cfg.ContextTelemetryPath, "");
  EXPECT_EQ(cfg.APIURL, base::build::kDefaultAPIURL);
  EXPECT_EQ(cfg.APIKey, "");
}

// Each case builds a home (files under ~/.quorvel), an environment and optionally a workspace
// scope, and checks the fields it is about.
TEST(RunConfig, SourceOrder) {
  // files are written under the temporary home's .quorvel directory, scope, when present, is saved
  // for the repository root, and check receives the home path so expected paths can be built from
  // it.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files; // under ~/.quorvel
    Env env;
    std::optional<workspacecfg::Scope> scope;
    std::function<void(const cmd::Config&, const std::string& home)> check;
  };
  const std::vector<Case> cases = {
      {"unrecognised output policy in config.yaml is off",
       {{"config.yaml", "context_output_policy: verbose\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.ContextOutputPolicy, "off"); }},
      {"output policy and context policy from the environment win, normalised",
       {{"config.yaml", "context_output_policy: off\ncontext_policy: legacy\n"}},
       {{"QUORVEL_CONTEXT_OUTPUT_POLICY", " COMPACT "}, {"QUORVEL_CONTEXT_POLICY", "other"}},
       {},
       [](const cmd::Config& c, const std::string&) {
         // The environment value is trimmed and lowercased. An unrecognised context policy
         // normalises to adaptive instead of falling back to config.yaml's legacy, so the
         // environment still wins.
         EXPECT_EQ(c.ContextOutputPolicy, "compact");
         EXPECT_EQ(c.ContextPolicy, "adaptive");
       }},
      {"blank policy variables are ignored",
       {{"config.yaml", "context_policy: LEGACY\n"}},
       {{"QUORVEL_CONTEXT_POLICY", "  "}},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.ContextPolicy, "legacy"); }},
      {"empty telemetry variable switches telemetry off",
       {{"config.yaml", "context_telemetry: true\n"}},
       {{"QUORVEL_CONTEXT_TELEMETRY", ""}},
       {},
       [](const cmd::Config& c, const std::string&) {
         // A variable that is set but empty overrides config.yaml's true and switches telemetry
         // off, and no path is derived.
         EXPECT_FALSE(c.ContextTelemetry);
         EXPECT_EQ(c.ContextTelemetryPath, "");
       }},
      {"unrecognised telemetry variable switches telemetry off",
       {{"config.yaml", "context_telemetry: true\n"}},
       {{"QUORVEL_CONTEXT_TELEMETRY", "maybe"}},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_FALSE(c.ContextTelemetry); }},
      {"YES switches telemetry on with the default path",
       {},
       {{"QUORVEL_CONTEXT_TELEMETRY", "YES"}},
       {},
       [](const cmd::Config& c, const std::string& home) {
         EXPECT_TRUE(c.ContextTelemetry);
         // Without config.yaml the default telemetry path is derived from the home directory.
         EXPECT_EQ(c.ContextTelemetryPath, home + "/.quorvel/context_telemetry.jsonl");
       }},
      {"telemetry from config.yaml with its own path",
       {{"config.yaml", "context_telemetry: yes\ncontext_telemetry_path: ' /t/x.jsonl '\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) {
         EXPECT_TRUE(c.ContextTelemetry);
         // The configured path is trimmed of its surrounding spaces.
         EXPECT_EQ(c.ContextTelemetryPath, "/t/x.jsonl");
       }},
      {"model_permissions in capitals",
       {{"model_permissions", "FULL_ACCESS\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.Permissions, "full_access"); }},
      {"model_permissions with another word",
       {{"model_permissions", "admin\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.Permissions, "default"); }},
      {"blank api_key file",
       {{"api_key", "   \n"}, {"apikey", "legacy-key"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.APIKey, ""); }},
      {"key: environment over the file",
       {{"api_key", " file-key\n"}},
       {{"QUORVEL_API_KEY", " env-key "}},
       {},
       [](const cmd::Config& c, const std::string&) {
         EXPECT_EQ(c.APIKey, "env-key");
         EXPECT_EQ(c.SavedAPIKey, "file-key") << "the saved key stays known to the prompt guard";
       }},
      {"model: environment over config.yaml over the model file",
       {{"config.yaml", "model: yaml-model\n"}, {"model", "file-model\n"}},
       {{"QUORVEL_MODEL", "env-model"}},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.Model, "env-model"); }},
      {"model: config.yaml over the model file",
       {{"config.yaml", "model: yaml-model\n"}, {"model", "file-model\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.Model, "yaml-model"); }},
      {"model: the model file fills an empty value",
       {{"model", " file-model\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.Model, "file-model"); }},
      {"organization: config.yaml over the file; address and profile",
       {{"config.yaml", "organization_id: org-yaml\napi_url: http://yaml\nagent_profile: rev\n"},
        {"organization_id", "org-file"}},
       {{"QUORVEL_API_URL", " http://env "}},
       {},
       [](const cmd::Config& c, const std::string&) {
         // The trimmed environment address wins over config.yaml, while organisation and profile
         // come from config.yaml.
         EXPECT_EQ(c.OrganizationID, "org-yaml");
         EXPECT_EQ(c.APIURL, "http://env");
         EXPECT_EQ(c.AgentProfileSlug, "rev");
       }},
      {"address: the saved api_url over config.yaml, as for every command",
       {{"config.yaml", "api_url: http://yaml\n"}, {"api_url", " https://saved/\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.APIURL, "https://saved"); }},
      {"address: a refused one is left empty, so nothing can be sent to it",
       {{"api_url", "https://saved\n"}},
       {{"QUORVEL_API_URL", "api.example.com"}},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.APIURL, ""); }},
      {"organization file when config.yaml has none",
       {{"organization_id", " org-file\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) { EXPECT_EQ(c.OrganizationID, "org-file"); }},
      {"a config.yaml that does not decode is ignored as a whole",
       {{"config.yaml", "model: yaml-model\ncontext_telemetry: maybe\n"}},
       {},
       {},
       [](const cmd::Config& c, const std::string&) {
         // One undecodable value drops the whole file, so the model falls back to "auto" even
         // though it decoded fine.
         EXPECT_EQ(c.Model, "auto");
         EXPECT_FALSE(c.ContextTelemetry);
       }},
      {"project fields come from the scope only",
       {{"config.yaml", "project_uuid: yaml-p\nnamespace: yaml-ns\n"}},
       {{"QUORVEL_REPOSITORY_UUID", "env-repo"}},
       workspacecfg::Scope{"", "proj", "ns", "scope-p", "scope-n", "scope-r"},
       [](const cmd::Config& c, const std::string&) {
         // Scope values win, and the environment repository id is ignored once a scope exists.
         EXPECT_EQ(c.Project, "proj");
         EXPECT_EQ(c.Namespace, "ns");
         EXPECT_EQ(c.ProjectUUID, "scope-p");
         EXPECT_EQ(c.NamespaceUUID, "scope-n");
         EXPECT_EQ(c.RepositoryUUID, "scope-r");
       }},
      {"no scope file: project fields stay empty, repository from the environment",
       {{"config.yaml", "project_uuid: yaml-p\nrepository_uuid: yaml-r\n"}},
       {{"QUORVEL_REPOSITORY_UUID", " env-repo "}},
       {},
       [](const cmd::Config& c, const std::string&) {
         // Without a scope, config.yaml's project and repository ids are not read; only the
         // trimmed environment repository id fills in.
         EXPECT_EQ(c.ProjectUUID, "");
         EXPECT_EQ(c.Project, "");
         EXPECT_EQ(c.RepositoryUUID, "env-repo");
       }},
  };
  // The work directory is a subdirectory of a fresh git repository, so loading must resolve the
  // same root that SaveScope keyed the scope under.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempDir repo;
    repo.initGit();
    repo.mkdir("sub/dir");
    for (const auto& [name, content] : c.files)
      home.writeQuorvel(name, content, 0644);
    if (c.scope) {
      auto root = workspacecfg::ResolveRoot(repo.str());
      ASSERT_TRUE(workspacecfg::SaveScope(home.path(), root, *c.scope));
    }
    auto cfg = cmd::loadConfigFrom(sources(home.str(), (repo / "sub/dir").string(), c.env));
    c.check(cfg, home.str());
  }
}

TEST(RunConfig, RuntimeOverrides) {
  cmd::Config base;
  base.ContextPolicy = "adaptive";
  base.ContextOutputPolicy = "compact";
  base.Model = "auto";

  EXPECT_EQ(cmd::applyRuntimeOverrides(base, {}, "/h"), base);

  // Override fields in order: context policy, output policy, optional telemetry switch, telemetry
  // path. An empty override set leaves the config equal to the base.
  auto legacy = cmd::applyRuntimeOverrides(base, {"legacy", "off", {}, ""}, "/h");
  EXPECT_EQ(legacy.ContextPolicy, "legacy");
  EXPECT_EQ(legacy.ContextOutputPolicy, "off");

  // Turning telemetry on with no path anywhere derives the default under the given home.
  auto on = cmd::applyRuntimeOverrides(base, {"", "", true, ""}, "/h");
  EXPECT_TRUE(on.ContextTelemetry);
  EXPECT_EQ(on.ContextTelemetryPath, "/h/.quorvel/context_telemetry.jsonl");

  cmd::Config withPath = base;
  withPath.ContextTelemetryPath = "/kept.jsonl";
  // An already configured path is kept when telemetry is switched on.
  EXPECT_EQ(cmd::applyRuntimeOverrides(withPath, {"", "", true, ""}, "/h").ContextTelemetryPath,
            "/kept.jsonl");

  auto explicitPath = cmd::applyRuntimeOverrides(base, {"", "", true, " /x.jsonl "}, "/h");
  EXPECT_EQ(explicitPath.ContextTelemetryPath, "/x.jsonl");

  // A path alone sets the path but does not switch telemetry on.
  auto pathOnly = cmd::applyRuntimeOverrides(base, {"", "", {}, "/p.jsonl"}, "/h");
  EXPECT_FALSE(pathOnly.ContextTelemetry);
  EXPECT_EQ(pathOnly.ContextTelemetryPath, "/p.jsonl");

  cmd::Config tele = base;
  tele.ContextTelemetry = true;
  // An explicit false switches off telemetry the base had on.
  EXPECT_FALSE(cmd::applyRuntimeOverrides(tele, {"", "", false, ""}, "/h").ContextTelemetry);
}

TEST(RunConfig, Normalisers) {
  EXPECT_EQ(cmd::normalizeContextOutputPolicy(" Compact "), "compact");
  EXPECT_EQ(cmd::normalizeContextOutputPolicy(""), "off");
  EXPECT_EQ(cmd::normalizeContextOutputPolicy("verbose"), "off");
  EXPECT_EQ(cmd::normalizeContextPolicy("LEGACY"), "legacy");
  EXPECT_EQ(cmd::normalizeContextPolicy(""), "adaptive");
  EXPECT_TRUE(cmd::contextOutputCompactionEnabled("COMPACT"));
  EXPECT_FALSE(cmd::contextOutputCompactionEnabled("off"));
  // A blank home gives an empty telemetry path rather than one relative to the current directory.
  EXPECT_EQ(cmd::defaultContextTelemetryPath("  "), "");
  // Empty and unset values return the supplied default, as does an unrecognised word like "maybe";
  // " On " is trimmed and read case-insensitively.
  EXPECT_FALSE(cmd::envBoolValue(std::string(""), false));
  EXPECT_TRUE(cmd::envBoolValue(std::string(""), true));
  EXPECT_TRUE(cmd::envBoolValue(std::string(" On "), false));
  EXPECT_TRUE(cmd::envBoolValue(std::string("maybe"), true));
  EXPECT_FALSE(cmd::envBoolValue(std::nullopt, false));
}

TEST(RunConfig, Savers) {
  TempHome home;
  // The saved value is trimmed, lowercased and written with a newline at mode 0644. An
  // unrecognised value is saved as "default".
  ASSERT_TRUE(cmd::savePermissionsIn(home.str(), " Full_Access "));
  EXPECT_EQ(home.readQuorvel("model_permissions"), "full_access\n");
  EXPECT_EQ(home.mode(".quorvel/model_permissions"), 0644u);
  EXPECT_EQ(cmd::loadPermissions(home.str()), "full_access");
  ASSERT_TRUE(cmd::savePermissionsIn(home.str(), "admin"));
  EXPECT_EQ(home.readQuorvel("model_permissions"), "default\n");

  ASSERT_TRUE(cmd::saveDefaultModelIn(home.str(), "  gpt-x "));
  EXPECT_EQ(home.readQuorvel("model"), "gpt-x\n");
  // A blank model is saved as a lone newline, and loading then falls back to "auto".
  ASSERT_TRUE(cmd::saveDefaultModelIn(home.str(), "  "));
  EXPECT_EQ(home.readQuorvel("model"), "\n");
  EXPECT_EQ(cmd::loadConfigFrom(sources(home.str(), "", {})).Model, "auto");

  // A blank or all-space home still reports success.
  EXPECT_TRUE(cmd::savePermissionsIn("", "full_access"));
  EXPECT_TRUE(cmd::saveDefaultModelIn(" ", "m"));
}

// Reads process-wide state, so it expects no earlier test to have changed it. The final call
// restores "compact" for any test that runs later.
TEST(RunConfig, ProcessWideOutputPolicy) {
  EXPECT_EQ(cmd::currentRuntimeContextOutputPolicy(), "compact");
  cmd::setRuntimeContextOutputPolicy("off");
  EXPECT_EQ(cmd::currentRuntimeContextOutputPolicy(), "off");
  cmd::setRuntimeContextOutputPolicy("compact");
}

} // namespace
