// The one reader of config.yaml: what it reports, for callers with different error policies.
#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "userconfig/userconfig.h"

namespace {

// Each case writes a config.yaml (or none) and checks three things: which keys Read saw, the one
// decoded value, and the decode error it reports without failing.
TEST(UserConfig, ReadReportsThePresentKeysAndKeepsWhatDecoded) {
  struct Case {
    const char* name;
    const char* content; // nullptr: no file
    std::vector<std::string> present;
    std::string apiURL;
    const char* error; // nullptr: decoded cleanly
  };
  // In "false and null apart", context_telemetry: false counts as present, while project: ~ does
  // not, and the unknown key extra is not listed.
  const Case cases[] = {
      {"missing file", nullptr, {}, "", nullptr},
      {"false and null apart",
       "context_telemetry: false\nproject: ~\nextra: 1\nmodel: gpt\n",
       {"context_telemetry", "model"},
       "",
       nullptr},
      {"a key that does not decode leaves the others",
       "api_url: http://a\ncontext_telemetry: maybe\n",
       {"api_url", "context_telemetry"},
       "http://a",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"a repeated key keeps the first value",
       "api_url: http://a\napi_url: http://b\n",
       {"api_url"},
       "http://a",
       "yaml: unmarshal errors:\n  line 2: mapping key \"api_url\" already defined at line 1"},
      {"not a mapping",
       "- a\n",
       {},
       "",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal "
       "!!seq into userconfig.Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    if (c.content)
      home.writeQuorvel("config.yaml", c.content, 0644);
    auto file = userconfig::Read(home.path());
    // Read succeeds even for content that does not decode. The problem comes back in file->error
    // instead.
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->present, c.present);
    EXPECT_EQ(file->values.APIURL, c.apiURL);
    if (c.error) {
      ASSERT_TRUE(file->error.has_value());
      EXPECT_EQ(file->error->message(), c.error);
      // The same content makes Load fail, so Read and Load agree on what is invalid.
      EXPECT_FALSE(userconfig::Load(home.path())) << "Load refuses what Read reports";
    } else {
      EXPECT_FALSE(file->error.has_value()) << file->error->message();
    }
  }
  // A blank home reads as no file, not as an error.
  EXPECT_TRUE(userconfig::Read("  ").value().present.empty());
}

TEST(UserConfig, ReadFailsOnlyWhenTheFileCannotBeRead) {
  testsupport::TempHome home;
  // Writing config.yaml/inside makes config.yaml a folder, so the path exists but cannot be read
  // as a file.
  home.writeQuorvel("config.yaml/inside", "a folder where the file belongs", 0644);
  auto file = userconfig::Read(home.path());
  ASSERT_FALSE(file);
  EXPECT_FALSE(userconfig::Load(home.path()));
}

} // namespace
