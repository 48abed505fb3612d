// The one rule of the service address, and its check.
#include <gtest/gtest.h>

#include <optional>

#include "base/build_config.h"
#include "cliapp/api_url.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempHome;

// The built-in address, which the resolver returns when no source gives one.
const std::string kBuilt = base::build::kDefaultAPIURL;

TEST(ServiceAddress, SourcesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> flag;
    std::optional<std::string> env;
    std::optional<std::string> savedFile;
    std::optional<std::string> configYAML;
    std::string url;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"the flag first", " https://flag/ ", "http://env", "http://saved", "api_url: http://yaml\n",
       "https://flag", "--api-url"},
      {"a blank flag counts as not given", "  ", "  http://env/v2/  ", "http://saved", std::nullopt,
       "http://env/v2", "QUORVEL_API_URL"},
      {"blank env falls through", std::nullopt, "   ", "  https://saved//\n",
       "api_url: http://yaml\n", "https://saved", "~/.quorvel/api_url"},
      {"blank saved file falls through to config.yaml", std::nullopt, std::nullopt, " \n",
       "api_url: '  http://yaml '\n", "http://yaml", "~/.quorvel/config.yaml"},
      {"config.yaml not valid YAML", std::nullopt, std::nullopt, std::nullopt, "api_url: [oops\n",
       kBuilt, "the built-in address"},
      {"api_url kept when another key of config.yaml does not decode", std::nullopt, std::nullopt,
       std::nullopt, "api_url: http://yaml\ncontext_telemetry: maybe\n", "http://yaml",
       "~/.quorvel/config.yaml"},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, kBuilt,
       "the built-in address"},
  };
  // Each case gets a fresh home, so files from one case are not seen by the next.
  for (const auto& c : cases) {
    TempHome home;
    if (c.savedFile)
      home.writeQuorvel("api_url", *c.savedFile);
    if (c.configYAML)
      home.writeQuorvel("config.yaml", *c.configYAML, 0644);
    // The request carries the flag, the environment value and the home path; an empty path means
    // no files are read.
    auto got = cliapp::resolveServiceAddress({c.flag, c.env, home.str()});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->url, c.url) << c.name;
    EXPECT_EQ(got->source, c.source) << c.name;
  }
}

// With no home, the saved file and config.yaml cannot be read, so only the built-in address is
// left.
TEST(ServiceAddress, WithoutAHomeOnlyTheFlagAndTheEnvironmentCount) {
  auto got = cliapp::resolveServiceAddress({std::nullopt, std::nullopt, ""});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->url, kBuilt);
}

// Each value comes through the environment field, so errors name QUORVEL_API_URL as the source.
TEST(ServiceAddress, BadAddressesAreRefusedNamingTheirSource) {
  struct Case {
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"api.example.com",
       R"(invalid service address "api.example.com" from QUORVEL_API_URL: it must start with )"
       R"(http:// or https://)"},
      {"ftp://api.example.com", "it must start with http:// or https://"},
      {"https://", "it has no host"},
      {"https:///v1", "it has no host"},
      {"https://api.example.com:0", "the port must be a number from 1 to 65535"},
      {"https://api.example.com:65536", "the port must be a number from 1 to 65535"},
      {"https://api.example.com:8o", "invalid port"},
      {"https://api.example.com\x1b]0;x\x07",
       R"(invalid service address "https://api.example.com\x1b]0;x\a" from QUORVEL_API_URL: it )"
       R"(contains control characters)"},
      {"https://api.example.com\u202e/moc", "it contains control characters"},
      {"https://api.example.com/v1?tenant=a", "it must not have a query or fragment"},
      {"https://api.example.com#x", "it must not have a query or fragment"},
      {"https://api.example.com/?", "it must not have a query or fragment"},
  };
  // A bad address is an error, not a reason to fall through to the next source.
  for (const auto& c : cases) {
    auto got = cliapp::resolveServiceAddress({std::nullopt, c.value, ""});
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << c.value << " -> " << got.error().message();
    // The raw ESC byte must not reach the message; the expected text shows it escaped.
    EXPECT_EQ(got.error().message().find('\x1b'), std::string::npos);
  }
  // The source named is the one the value came from.
  TempHome home;
  home.writeQuorvel("config.yaml", "api_url: localhost:9000\n", 0644);
  auto fromYAML = cliapp::resolveServiceAddress({std::nullopt, std::nullopt, home.str()});
  ASSERT_FALSE(fromYAML.has_value());
  EXPECT_EQ(fromYAML.error().message(),
            R"(invalid service address "localhost:9000" from ~/.quorvel/config.yaml: it must )"
            R"(start with http:// or https://)");
  // An invalid flag fails even though the environment holds a valid address.
  auto fromFlag = cliapp::resolveServiceAddress({"example.com", "http://ok", ""});
  ASSERT_FALSE(fromFlag.has_value());
  EXPECT_NE(fromFlag.error().message().find("from --api-url:"), std::string::npos);
}

// Scheme and host keep their case, trailing slashes are dropped, bracketed IPv6 hosts pass and
// 65535 is accepted as the top port.
TEST(ServiceAddress, GoodAddressesKeepTheirPath) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"HTTPS://Api.Example.com:8443/base/", "HTTPS://Api.Example.com:8443/base"},
           {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
           {"http://[::1]:8080//", "http://[::1]:8080"},
       }) {
    auto got = cliapp::checkServiceAddress(in, "QUORVEL_API_URL");
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().message();
    EXPECT_EQ(*got, out);
  }
}

// loadConfigValue trims surrounding whitespace and newlines. A missing key or an empty home gives
// "", and a blank YAML text gives "" too.
TEST(APIURL, LoadConfigValue) {
  TempHome home;
  home.writeQuorvel("organization_id", "  org-1\n\n");
  EXPECT_EQ(cliapp::loadConfigValue(home.str(), "organization_id"), "org-1");
  EXPECT_EQ(cliapp::loadConfigValue(home.str(), "missing"), "");
  EXPECT_EQ(cliapp::loadConfigValue("", "organization_id"), "");
  EXPECT_EQ(cliapp::loadAPIURLFromConfigYAML("  "), "");
}

} // namespace
