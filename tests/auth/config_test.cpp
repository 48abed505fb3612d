/*
 * Checks where auth::GetAPIKey finds the API key and in what order: the QUORVEL_API_KEY variable
 * first, then ~/.quorvel/api_key, then ~/.quorvel/apikey. Each case runs in its own temporary
 * home, with HOME and the variable set through scoped guards, so cases share no files and none
 * sees the real environment. Surrounding whitespace is trimmed from every source. An api_key file
 * that exists but is blank stops the search with kEmpty instead of falling back, while an api_key
 * that cannot be read at all does fall back to apikey.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/config.h"
#include "support/temp_home.h"

namespace {

constexpr const char* kNotFound =
    "API key not found. Run 'quorvel auth login' or set QUORVEL_API_KEY environment variable";
constexpr const char* kEmpty =
    "API key file is empty. Run 'quorvel auth login' or set QUORVEL_API_KEY environment variable";

// One table row: an absent optional leaves the variable unset or the file unwritten, and an empty
// wantError means success is expected.
struct KeyCase {
  const char* name;
  std::optional<std::string> env;
  std::optional<std::string> apiKey; // ~/.quorvel/api_key
  std::optional<std::string> apikey; // ~/.quorvel/apikey
  std::string wantKey;
  std::string wantError;
};

TEST(GetAPIKey, Sources) {
  const KeyCase cases[] = {
      {"env wins", "  env-key \n", "file-key", "old-key", "env-key", ""},
      {"blank env is ignored", " \t ", "file-key\n", std::nullopt, "file-key", ""},
      {"api_key newline trimmed", std::nullopt, "file-key\n", std::nullopt, "file-key", ""},
      {"apikey when api_key missing", std::nullopt, std::nullopt, " old-key\n", "old-key", ""},
      {"blank api_key does not fall back", std::nullopt, "  \n", "old-key", "", kEmpty},
      {"blank apikey", std::nullopt, std::nullopt, "\n", "", kEmpty},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, "", kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    testsupport::ScopedEnv envHome("HOME", home.str());
    // With std::nullopt the variable is unset for the case; "nothing anywhere" reaches kNotFound
    // only if a key in the runner's own environment cannot leak in.
    testsupport::ScopedEnv envKey("QUORVEL_API_KEY", c.env);
    if (c.apiKey)
      home.writeQuorvel("api_key", *c.apiKey);
    if (c.apikey)
      home.writeQuorvel("apikey", *c.apikey);

    auto key = auth::GetAPIKey();
    if (c.wantError.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, c.wantKey);
    } else {
      // On an unexpected success the failure message shows the key that was returned.
      ASSERT_FALSE(key) << *key;
      EXPECT_EQ(key.error().message(), c.wantError);
    }
  }
}

TEST(GetAPIKey, UnreadableApiKeyFallsBackToApikey) {
  testsupport::TempHome home;
  testsupport::ScopedEnv envHome("HOME", home.str());
  testsupport::ScopedEnv envKey("QUORVEL_API_KEY", std::nullopt);
  home.mkdir(".quorvel/api_key"); // a folder cannot be read as a file
  home.writeQuorvel("apikey", "old-key");
  auto key = auth::GetAPIKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "old-key");
}

} // namespace
