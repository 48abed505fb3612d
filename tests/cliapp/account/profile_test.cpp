/*
 * Tests the agent profile commands: listing profiles from the service, choosing one, and how both
 * read the account files. ProfileFixture writes a key, an organization id and an address, padded
 * or ending in a line break, and routes the profile list to a canned answer. Each test then
 * changes a file or a route and checks the output, the errors, the saved agent_profile file and
 * the recorded requests.
 */
#include "cliapp/account/profile_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using namespace std::chrono_literals;

// Two profiles are marked default, and the third slug is longer than the padding column.
constexpr const char* kProfiles = R"({"profiles":[
  {"id":"1","slug":"default","name":"Default","is_default":true,"enabled":true,"allowed_tools":["a"]},
  {"id":"2","slug":"reviewer","is_default":false},
  {"id":"3","slug":"a-very-long-profile-slug-here","is_default":true}]})";

struct ProfileFixture {
  testsupport::TempHome home;
  testsupport::ScopedEnv envHome{"HOME", home.str()};
  // QUORVEL_API_URL is unset, so the saved api_url decides the address until a test sets the
  // variable.
  testsupport::ScopedEnv envURL{"QUORVEL_API_URL", std::nullopt};
  testsupport::FakeService svc;
  std::ostringstream out;

  ProfileFixture() {
    home.writeQuorvel("api_key", "K\n");
    home.writeQuorvel("organization_id", " org-7 \n");
    home.writeQuorvel("api_url", svc.url() + "\n");
    svc.on("GET", "/v1/agent-profiles", Answer::json(kProfiles));
  }
};

TEST(Profile, ListMarksActiveOverDefault) {
  ProfileFixture f;
  f.home.writeQuorvel("agent_profile", "default\n", 0644);
  ASSERT_TRUE(cliapp::runProfileList(f.out));
  // "default" plus 16 spaces and "reviewer" plus 15 both reach 23 characters. The 29-character
  // slug gets no padding, only one space before its tag. The saved profile shows ACTIVE instead of
  // DEFAULT, and the title uses the trimmed organization id.
  EXPECT_EQ(f.out.str(), "\nAvailable Agent Profiles (org-7):\n\n"
                         "  default" +
                             std::string(16, ' ') +
                             " [ACTIVE]\n"
                             "  reviewer" +
                             std::string(15, ' ') +
                             "\n"
                             "  a-very-long-profile-slug-here [DEFAULT]\n"
                             "\n");
  auto req = f.svc.requestsTo("GET", "/v1/agent-profiles").at(0);
  // The trimmed key is sent as a bearer token, not in X-API-Key.
  EXPECT_EQ(req.header("Authorization"), "Bearer K");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.hasHeader("X-API-Key"));
}

// An empty list prints a message and succeeds. A failing status shows the status and the body. A
// wrong shape fails as a parse error. An answer slower than the given bound fails as a fetch
// error.
TEST(Profile, EmptyListAndServiceErrors) {
  ProfileFixture f;
  f.svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":[]})"));
  ASSERT_TRUE(cliapp::runProfileList(f.out));
  EXPECT_EQ(f.out.str(), "No agent profiles available\n");

  f.svc.on("GET", "/v1/agent-profiles", Answer::of(502, "gateway down"));
  auto r = cliapp::runProfileList(f.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error (502): gateway down");

  f.svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":{}})"));
  r = cliapp::runProfileList(f.out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to parse response: ")) << r.error().message();

  f.svc.on("GET", "/v1/agent-profiles", Answer::json(kProfiles).after(500ms));
  auto slow = cliapp::listAgentProfilesAPI(f.svc.url(), "K", 100ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("failed to fetch profiles: "));
}

// A listing that never comes says how long it was waited for, and where.
TEST(Profile, AStalledListingSaysItsBound) {
  ProfileFixture f;
  f.svc.on("GET", "/v1/agent-profiles", Answer::json(kProfiles).after(5s));
  auto slow = cliapp::listAgentProfilesAPI(f.svc.url(), "K", 150ms);
  ASSERT_FALSE(slow);
  // The bound is given in seconds, so 150 ms reads "0.15 s", followed by the address and the path.
  EXPECT_EQ(slow.error().message(), "failed to fetch profiles: no answer from the service within "
                                    "0.15 s (" +
                                        f.svc.url() + ", /v1/agent-profiles)");
}

TEST(Profile, AnswerIsReadAsGoReadsIt) {
  ProfileFixture f;
  // Keys match ignoring case, and a null inside the tools list is read as an empty string.
  f.svc.on("GET", "/v1/agent-profiles",
           Answer::json(R"({"Profiles":[{"SLUG":"x","Is_Default":true,"allowed_tools":[null]}]})"));
  auto list = cliapp::listAgentProfilesAPI(f.svc.url(), "K");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].slug, "x");
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_EQ((*list)[0].allowed_tools, std::vector<std::string>{""});

  f.svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":[{"enabled":"yes"}]})"));
  list = cliapp::listAgentProfilesAPI(f.svc.url(), "K");
  ASSERT_FALSE(list);
  // A wrong type fails with the dotted field path, as in the organization cache parser.
  EXPECT_EQ(
      list.error().message(),
      "failed to parse response: field \"profiles.enabled\" should be true or false, not a string");
}

TEST(Profile, MissingAccountFiles) {
  ProfileFixture f;
  // Without an organization id file, listing fails. A blank key makes setting fail. Neither sends
  // a request.
  f.home.remove(".quorvel/organization_id");
  auto r = cliapp::runProfileList(f.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "organization not configured - run 'quorvel auth login' first");
  f.home.writeQuorvel("api_key", "  \n");
  r = cliapp::runProfileSet({"default"}, f.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not authenticated - run 'quorvel auth login' first");
  EXPECT_EQ(f.svc.requestCount(), 0u);
}

TEST(Profile, SetMatchesSlugExactly) {
  ProfileFixture f;
  // Slugs match case-sensitively. Only the first argument is used, trimmed, and a blank one fails
  // even when a second argument follows. The saved file ends in a line break and has mode 0644.
  auto r = cliapp::runProfileSet({"Reviewer"}, f.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "profile 'Reviewer' not found in organization 'org-7'");
  EXPECT_FALSE(f.home.exists(".quorvel/agent_profile"));

  r = cliapp::runProfileSet({"  ", "x"}, f.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "profile slug cannot be empty");

  ASSERT_TRUE(cliapp::runProfileSet({" reviewer ", "extra"}, f.out));
  EXPECT_EQ(f.out.str(), "✓ Switched to 'reviewer' profile\n");
  EXPECT_EQ(f.home.readQuorvel("agent_profile"), "reviewer\n");
  EXPECT_EQ(f.home.mode(".quorvel/agent_profile"), 0644u);
}

TEST(Profile, TheAddressFollowsTheRuleOfEveryCommand) {
  ProfileFixture f;
  // A trailing "/" is dropped before the path is joined.
  f.home.writeQuorvel("api_url", f.svc.url() + "/");
  ASSERT_TRUE(cliapp::runProfileSet({"default"}, f.out));
  EXPECT_EQ(f.svc.requestsTo("GET", "/v1/agent-profiles").size(), 1u);
  // QUORVEL_API_URL comes before the saved file.
  testsupport::FakeService other;
  other.on("GET", "/v1/agent-profiles", Answer::json(kProfiles));
  testsupport::ScopedEnv url("QUORVEL_API_URL", other.url());
  ASSERT_TRUE(cliapp::runProfileList(f.out));
  EXPECT_EQ(other.requestsTo("GET", "/v1/agent-profiles").size(), 1u);
  // f.svc still has only the one request from the set call, so the list went to the other service
  // alone.
  EXPECT_EQ(f.svc.requestCount(), 1u);
}

} // namespace
