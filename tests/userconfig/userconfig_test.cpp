/*
 * Tests the userconfig module through a temporary HOME. It covers the default file
 * EnsureDefaultFile writes, Load's decoding and errors, SaveGlobalPreferences merging into an
 * existing file, and mergeScope. It also checks how yamlScalar quotes values so that they load
 * back unchanged. Each test builds its own TempHome, so files never carry over between cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/build_config.h"
#include "base/yaml_scalar.h"
#include "support/temp_home.h"
#include "userconfig/userconfig.h"
#include "userconfig/yaml_text.h"

namespace {

// Evaluated once at static initialization, and the written files are compared against it.
const std::string kDefault = userconfig::DefaultAPIURL();

TEST(UserConfig, DefaultFileHasSevenPinnedLines) {
  testsupport::TempHome home;
  // The spaces around the address are trimmed before it is written.
  auto wrote = userconfig::EnsureDefaultFile(home.path(), false, "  https://api.test.local  ");
  ASSERT_TRUE(wrote) << wrote.error().message();
  // The value says whether a file was written.
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(home.readQuorvel("config.yaml"), "api_url: https://api.test.local\n"
                                             "model: auto\n"
                                             "agent_profile: default\n"
                                             "permissions: default\n"
                                             "context_policy: adaptive\n"
                                             "context_output_policy: compact\n"
                                             "context_telemetry: false\n");
  // The file is 0644 and the folder 0755 as created, not the 0600 that writeQuorvel would use.
  EXPECT_EQ(home.mode(".quorvel/config.yaml"), 0644u);
  EXPECT_EQ(home.mode(".quorvel"), 0755u);
  EXPECT_EQ(userconfig::Path(home.path()), home.path() / ".quorvel" / "config.yaml");
}

TEST(UserConfig, DefaultAddressIsTheBuiltInOneWhenBlank) {
  EXPECT_FALSE(kDefault.empty());
  // The build's one address: the hosted API over HTTPS, else (test and development builds) the
  // local development address.
  if (base::build::kBuildAPIURL[0] != '\0')
    EXPECT_TRUE(kDefault.starts_with("https://"));
  else
    EXPECT_EQ(kDefault, "http://localhost:8080");
  // A blank address given to defaultConfig or DefaultYAML falls back to the built-in one.
  EXPECT_EQ(userconfig::defaultConfig(" ").APIURL, kDefault);
  EXPECT_TRUE(userconfig::DefaultYAML("").starts_with("api_url: " + kDefault + "\n"));
}

TEST(UserConfig, EnsureDefaultFileKeepsAnExistingFileUnlessForced) {
  testsupport::TempHome home;
  home.writeQuorvel("config.yaml", "model: gpt\n", 0644);

  auto kept = userconfig::EnsureDefaultFile(home.path(), false, "https://a.test");
  ASSERT_TRUE(kept);
  // false means the existing file was left byte for byte.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(home.readQuorvel("config.yaml"), "model: gpt\n");

  auto forced = userconfig::EnsureDefaultFile(home.path(), true, "https://a.test");
  ASSERT_TRUE(forced);
  EXPECT_TRUE(*forced);
  EXPECT_EQ(home.readQuorvel("config.yaml"), userconfig::DefaultYAML("https://a.test"));

  // A blank home is not an error, but nothing is written.
  auto blankHome = userconfig::EnsureDefaultFile(" ", true, "https://a.test");
  ASSERT_TRUE(blankHome);
  EXPECT_FALSE(*blankHome);
}

struct LoadCase {
  const char* name;
  const char* content; // nullptr: no file
  bool wantError;
  // Compared whole with operator== when loading succeeds, and ignored when an error is wanted.
  userconfig::Config want;
};

TEST(UserConfig, Load) {
  userconfig::Config full;
  full.APIURL = "https://api.x";
  full.Project = "app";
  // Quoted in the YAML, so the spaces survive, and Load does not trim them.
  full.Model = "  spaced  ";
  full.AgentProfileSlug = "reviewer";
  full.ContextTelemetry = true;
  full.ContextTelemetryPath = "/tmp/t.jsonl";

  userconfig::Config onlyModel;
  onlyModel.Model = "gpt";

  // Unknown keys and nulls are tolerated. Broken YAML, a document that is not a mapping, or a
  // value of the wrong type make Load fail.
  const LoadCase cases[] = {
      {"missing file", nullptr, false, {}},
      {"empty file", "", false, {}},
      {"all kinds of values",
       "api_url: https://api.x\nproject: app\nmodel: '  spaced  '\nagent_profile: reviewer\n"
       "context_telemetry: true\ncontext_telemetry_path: /tmp/t.jsonl\n",
       false, full},
      {"unknown key is ignored", "model: gpt\nshiny_new_key: [1, 2]\n", false, onlyModel},
      {"null value is empty", "model: gpt\nproject: ~\n", false, onlyModel},
      {"not YAML", "model: [unclosed\n", true, {}},
      {"not a mapping", "- a\n- b\n", true, {}},
      {"list where a string belongs", "model:\n  - a\n", true, {}},
      {"telemetry not a boolean", "context_telemetry: maybe\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    if (c.content)
      home.writeQuorvel("config.yaml", c.content, 0644);
    auto cfg = userconfig::Load(home.path());
    if (c.wantError) {
      EXPECT_FALSE(cfg);
    } else {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(*cfg, c.want);
    }
  }

  // An empty home gives the default-constructed Config, not an error.
  auto blank = userconfig::Load("");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, userconfig::Config{});
}

TEST(UserConfig, LoadErrorTextComesFromTheDecoder) {
  testsupport::TempHome home;
  home.writeQuorvel("config.yaml", "model:\n  - a\n", 0644);
  auto cfg = userconfig::Load(home.path());
  ASSERT_FALSE(cfg);
  // The decoder's message is passed through unchanged, including the line number and the YAML tag.
  EXPECT_EQ(cfg.error().message(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");
}

TEST(UserConfig, SaveGlobalPreferencesDropsProjectKeysAndNeverClears) {
  testsupport::TempHome home;
  home.writeQuorvel("config.yaml", "project: app\nmodel: gpt\n", 0644);

  userconfig::Config update;
  // A blank Model does not clear the saved gpt, and Permissions is trimmed. Project and
  // RepositoryUUID are not written, and the existing project: app line is dropped.
  update.Model = "  ";
  update.Permissions = " full_access ";
  update.Project = "ignored";
  update.RepositoryUUID = "ignored-too";
  const userconfig::Config before = update;
  auto ok = userconfig::SaveGlobalPreferences(home.path(), update);
  ASSERT_TRUE(ok) << ok.error().message();
  // The update passed in is not modified.
  EXPECT_EQ(update, before);
  // The rewritten file adds the default api_url and context_telemetry: false, in a fixed key
  // order.
  EXPECT_EQ(home.readQuorvel("config.yaml"), "api_url: " + kDefault +
                                                 "\n"
                                                 "model: gpt\n"
                                                 "permissions: full_access\n"
                                                 "context_telemetry: false\n");
}

TEST(UserConfig, SaveKeepsTelemetryOn) {
  testsupport::TempHome home;
  home.writeQuorvel("config.yaml", "api_url: https://mine\ncontext_telemetry: true\n", 0644);
  // An empty update neither resets api_url nor turns telemetry off.
  ASSERT_TRUE(userconfig::SaveGlobalPreferences(home.path(), userconfig::Config{}));
  EXPECT_EQ(home.readQuorvel("config.yaml"), "api_url: https://mine\ncontext_telemetry: true\n");
}

TEST(UserConfig, SaveLeavesAnInvalidFileAlone) {
  testsupport::TempHome home;
  const std::string broken = "model: [unclosed\n";
  home.writeQuorvel("config.yaml", broken, 0644);
  userconfig::Config update;
  update.Model = "gpt";
  // Refuses to save over content that does not parse, and leaves that content unchanged.
  EXPECT_FALSE(userconfig::SaveGlobalPreferences(home.path(), update));
  EXPECT_EQ(home.readQuorvel("config.yaml"), broken);

  // A blank home succeeds without writing anything.
  EXPECT_TRUE(userconfig::SaveGlobalPreferences("", update));
}

TEST(UserConfig, MergeScope) {
  userconfig::Config base;
  base.Model = "gpt";
  base.Permissions = "default";
  base.ContextTelemetry = true;
  userconfig::Config update;
  update.Model = " claude ";
  update.Permissions = "";
  update.OrganizationID = "org-1";
  // Non-blank update fields win after trimming, and blank ones keep the base value. A false
  // ContextTelemetry in the update does not turn the base's true off.
  auto merged = userconfig::mergeScope(base, update);
  EXPECT_EQ(merged.Model, "claude");
  EXPECT_EQ(merged.Permissions, "default");
  EXPECT_EQ(merged.OrganizationID, "org-1");
  EXPECT_TRUE(merged.ContextTelemetry);
}

// Every value must read back as the same string, quoted only where YAML needs it.
TEST(YAMLText, ScalarsRoundTrip) {
  struct ScalarCase {
    std::string value;
    std::string written;
  };
  // A value stays plain when YAML would read it back as the same string. It is double-quoted when
  // it would read as a boolean, null, number, date or sexagesimal value, or when it holds control
  // characters or a BOM. It is single-quoted when it starts with an indicator or a space, or
  // contains ": " or " #", with inner single quotes doubled. 1.2.3 and 0x are not numbers, so they
  // stay plain.
  const ScalarCase cases[] = {
      {"gpt-4o", "gpt-4o"},
      {"https://api.example/v1", "https://api.example/v1"},
      {"550e8400-e29b-41d4-a716-446655440000", "550e8400-e29b-41d4-a716-446655440000"},
      {"my project", "my project"},
      {"true", "\"true\""},
      {"no", "\"no\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"0b101", "\"0b101\""},
      {"1_000", "\"1_000\""},
      {"-1.5", "\"-1.5\""},
      {"_1", "_1"},
      {"1.2.3", "1.2.3"},
      {"0x", "0x"},
      {"1:20", "\"1:20\""},
      {"2024-01-02", "\"2024-01-02\""},
      {".inf", "\".inf\""},
      {"- item", "'- item'"},
      {"a: b", "'a: b'"},
      {"key #tag", "'key #tag'"},
      {"#x", "'#x'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {" padded", "' padded'"},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      {"café", "café"},
      {"c1\u0086control", "\"c1\u0086control\""},
      {"\uFEFFbom", "\"\uFEFFbom\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Checks the encoder's exact output first, then a full write and Load to prove the value comes
    // back unchanged.
    EXPECT_EQ(base::yamlScalar(c.value), c.written);

    testsupport::TempHome home;
    userconfig::Config cfg;
    cfg.Model = c.value;
    home.writeQuorvel("config.yaml", userconfig::encodeYAML(cfg), 0644);
    auto back = userconfig::Load(home.path());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Model, c.value);
  }
}

} // namespace
