// The compiled and the effective service address.
#include <gtest/gtest.h>

#include <optional>

#include "base/build_config.h"
#include "cliapp/api_url.h"
#include "support/temp_home.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempHome;

std::string builtAddress() {
  return base::build::kBuildAPIURL[0] ? base::build::kBuildAPIURL : "http://localhost:8080";
}

TEST(APIURL, SourcesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> savedFile;
    std::optional<std::string> configYAML;
    std::string effective;
    std::string compiled;
  };
  const std::vector<Case> cases = {
      {"env trimmed only for the effective address", "  http://env/  ", "http://saved",
       "api_url: http://yaml\n", "http://env/", "  http://env/  "},
      {"blank env falls through to the compiled address, blanks kept", "   ", std::nullopt,
       std::nullopt, "   ", "   "},
      {"saved file wins over config.yaml", std::nullopt, "  http://saved/\n",
       "api_url: http://yaml\n", "http://saved/", builtAddress()},
      {"blank saved file falls through", std::nullopt, " \n", "api_url: '  http://yaml '\n",
       "http://yaml", builtAddress()},
      {"config.yaml not valid YAML", std::nullopt, std::nullopt, "api_url: [oops\n", builtAddress(),
       builtAddress()},
      {"config.yaml that is not a mapping", std::nullopt, std::nullopt, "- a\n- b\n",
       builtAddress(), builtAddress()},
      {"api_url kept when another key of config.yaml does not decode", std::nullopt, std::nullopt,
       "api_url: http://yaml\ncontext_telemetry: maybe\n", "http://yaml", builtAddress()},
      {"config.yaml with null api_url and other keys", std::nullopt, std::nullopt,
       "model: auto\napi_url: ~\ncontext_telemetry: maybe\n", builtAddress(), builtAddress()},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, builtAddress(),
       builtAddress()},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.savedFile)
      home.writeQuorvel("api_url", *c.savedFile);
    if (c.configYAML)
      home.writeQuorvel("config.yaml", *c.configYAML, 0644);
    ScopedEnv h("HOME", home.str());
    ScopedEnv e("QUORVEL_API_URL", c.env);
    EXPECT_EQ(cliapp::effectiveAPIURL(), c.effective) << c.name;
    EXPECT_EQ(cliapp::compiledAPIURL(), c.compiled) << c.name;
  }
}

TEST(APIURL, LoadConfigValue) {
  TempHome home;
  home.writeQuorvel("organization_id", "  org-1\n\n");
  EXPECT_EQ(cliapp::loadConfigValue(home.str(), "organization_id"), "org-1");
  EXPECT_EQ(cliapp::loadConfigValue(home.str(), "missing"), "");
  EXPECT_EQ(cliapp::loadConfigValue("", "organization_id"), "");
  EXPECT_EQ(cliapp::loadAPIURLFromConfigYAML("  "), "");
}

} // namespace
