/*
 * Exercises the token login and logout commands against a fake service inside a temporary home
 * folder. Each test builds a HomeFixture, which points HOME at a fresh folder and starts a fake
 * service, then calls runAuthSetToken, loginWithToken, runAuthLogout or runRemoveAuth. It then
 * checks the files left in the hidden settings folder and their modes, the text written to the
 * output and error streams, and the requests the service received.
 */
#include "cliapp/account/auth_token.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cliapp/account/auth_logout.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;

// Members are built in declaration order, so home exists before envHome reads its path and HOME is
// set before anything else runs.
struct HomeFixture {
  testsupport::TempHome home;
  testsupport::ScopedEnv envHome{"HOME", home.str()};
  testsupport::FakeService svc;
  std::ostringstream out;
};

// A refused key, or an address that answers no project list, is saved all the same, but the
// login fails naming the answer; a verification that could not be made only warns.
TEST(AuthToken, SavesKeyAndAddressAndSaysWhatTheServiceAnswered) {
  // cause has one of three forms: the status text placed inside the generic refusal message; a
  // whole expected message with {url} placeholders; or the warning text for a login that still
  // succeeds.
  struct Case {
    Answer answer;
    bool refused;
    std::string cause; // refused: the status or the whole error; else the warning's cause
  };
  // 401 and 403 count as refusals. 500 only warns and the login succeeds. A 404, an oversized body
  // (20 << 20 bytes of spaces, above the 16 MiB the message names) and an endless redirect all
  // fail with a message that questions the address.
  const std::vector<Case> cases = {
      {Answer::of(401, R"({"error":"bad key"})"), true, "401"},
      {Answer::of(403), true, "403"},
      {Answer::of(500), false, "failed to fetch projects: status 500"},
      {Answer::of(404), true,
       "Key saved, but {url} answered status 404 (application/json): is {url} "
       "the service's API address?"},
      // Answers all the same, though nothing could be read from them.
      {Answer::json(std::string(20 << 20, ' ')), true,
       "Key saved, but {url} answered with more than 16 MiB: is {url} the service's API "
       "address?"},
      {Answer::of(302).header("Location", "/v1/projects"), true,
       "Key saved, but {url} answered with redirects that never ended: is {url} the service's "
       "API address?"},
  };
  // A fresh fixture per case keeps one case's files and recorded requests out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    HomeFixture f;
    std::ostringstream err;
    // The older key is written with mode 0644 to show that the new key overwrites it and the mode
    // is tightened to 0600.
    f.home.writeQuorvel("api_key", "older", 0644);
    f.svc.on("GET", "/v1/projects", c.answer);
    // The first argument is empty, so the key comes from the argument list. The padded address and
    // key show that both are trimmed before they are saved and sent.
    auto r = cliapp::runAuthSetToken("", " " + f.svc.url() + " ", {" K1 "}, f.out, err);
    // The key is written under both file names, each with mode 0600.
    for (const char* name : {"api_key", "apikey"}) {
      EXPECT_EQ(f.home.readQuorvel(name), "K1") << name;
      EXPECT_EQ(f.home.mode(std::filesystem::path(".quorvel") / name), 0600u) << name;
    }
    EXPECT_EQ(f.home.readQuorvel("api_url"), f.svc.url());
    EXPECT_EQ(f.home.mode(".quorvel/api_url"), 0600u);
    // No organization file of either name is written in any of these cases.
    EXPECT_FALSE(f.home.exists(".quorvel/organization_id"));
    EXPECT_FALSE(f.home.exists(".quorvel/organization"));
    const std::string saved = "API key saved to ~/.quorvel/api_key\n"
                              "API URL saved to ~/.quorvel/api_url: " +
                              f.svc.url() + "\n";
    if (c.refused) {
      ASSERT_FALSE(r);
      std::string want = "Key saved, but the service at " + f.svc.url() + " refused it (" +
                         c.cause + "): check the key";
      // Messages starting with "Key saved" are taken whole. Each {url} is swapped for the address,
      // and the loop searches again from the start until none is left.
      if (c.cause.starts_with("Key saved")) {
        want = c.cause;
        for (size_t at; (at = want.find("{url}")) != std::string::npos;)
          want.replace(at, 5, f.svc.url());
      }
      EXPECT_EQ(r.error().message(), want);
      // Even on refusal both "saved" lines are printed and nothing reaches the error stream,
      // because the key is saved before it is checked.
      EXPECT_EQ(f.out.str(), saved);
      EXPECT_EQ(err.str(), "");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(f.out.str(), "✓ Authentication successful!\n" + saved);
      EXPECT_EQ(err.str(),
                "Warning: failed to verify token against " + f.svc.url() + ": " + c.cause + "\n");
    }
    // The key sent in X-API-Key is the trimmed one, not the padded argument.
    EXPECT_EQ(f.svc.requestsTo("GET", "/v1/projects").at(0).header("X-API-Key"), "K1");
  }
}

// A non-empty first argument wins, so "ignored" is never read. With no organization id, the cache
// is still built, and its id is the empty string. Output and error share f.out, so finding no
// "Warning" there covers both.
TEST(AuthToken, BuildsCacheWithoutOrganization) {
  HomeFixture f;
  f.svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[{"id":"p1","slug":"web"}]})"));
  f.svc.on("GET", "/v1/projects/p1/repositories",
           Answer::json(R"({"repositories":[{"id":"r1","project_id":"p1","namespace_id":"n1"}]})"));
  ASSERT_TRUE(cliapp::runAuthSetToken("K2", f.svc.url(), {"ignored"}, f.out, f.out));
  EXPECT_EQ(f.home.readQuorvel("api_key"), "K2");
  auto cache = f.home.readQuorvel("organization");
  EXPECT_TRUE(cache.starts_with("{\n  \"id\": \"\",\n  \"projects\": [")) << cache;
  EXPECT_EQ(f.home.mode(".quorvel/organization"), 0600u);
  EXPECT_EQ(f.out.str().find("Warning"), std::string::npos) << f.out.str();
}

// No request can carry a key with a line break: it is refused before anything is saved or sent.
TEST(AuthToken, KeyWithALineBreakIsRefused) {
  HomeFixture f;
  std::ostringstream err;
  // The cases are a bare line feed, a CR LF that would start a second header, and the control byte
  // \x01.
  for (const char* key : {"K1\nK2", "K1\r\nX-Other: 1", "K\x01"}) {
    auto r = cliapp::runAuthSetToken(key, f.svc.url(), {}, f.out, err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the key holds a line break or another control character, "
                                   "which no request can carry: check the key");
  }
  // The key is refused before any output, file or request.
  EXPECT_EQ(f.out.str() + err.str(), "");
  EXPECT_FALSE(f.home.exists(".quorvel"));
  EXPECT_EQ(f.svc.requestCount(), 0u);
}

TEST(AuthToken, TokenRequired) {
  HomeFixture f;
  // A key of blanks counts as missing whether it is given first or in the list. An empty first
  // argument with an empty list fails too.
  auto r = cliapp::runAuthSetToken("  ", f.svc.url(), {" "}, f.out, f.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token is required");
  EXPECT_FALSE(cliapp::runAuthSetToken("", f.svc.url(), {}, f.out, f.out));
  EXPECT_FALSE(f.home.exists(".quorvel"));
  // A blank address saves no api_url.
  f.svc.on("GET", "/v1/projects", Answer::json("{}"));
  // A blank address does not stop the login from succeeding.
  ASSERT_TRUE(cliapp::loginWithToken("K", "  ", f.out, f.out));
  EXPECT_FALSE(f.home.exists(".quorvel/api_url"));
}

// Both key file names are removed with one message, and the settings folder goes when it is left
// empty. A second logout finds nothing and still succeeds.
TEST(AuthLogout, RemovesKeyFilesAndEmptyFolder) {
  HomeFixture f;
  f.home.writeQuorvel("api_key", "k");
  f.home.writeQuorvel("apikey", "k");
  ASSERT_TRUE(cliapp::runAuthLogout(f.out));
  EXPECT_EQ(f.out.str(), "✓ API key removed from ~/.quorvel\n");
  EXPECT_FALSE(f.home.exists(".quorvel"));                   // left empty, so it went too
  EXPECT_TRUE(std::filesystem::is_directory(f.home.path())); // HOME never goes

  // str("") clears the stream so that only the second run's output is compared.
  f.out.str("");
  ASSERT_TRUE(cliapp::runAuthLogout(f.out));
  EXPECT_EQ(f.out.str(), "No saved API key found.\n");
}

// runRemoveAuth removes the four auth files, reports that count, and leaves config.yaml, so the
// folder stays. A second run finds nothing and still succeeds.
TEST(AuthLogout, RemoveAuthCountsAndKeepsOtherFiles) {
  HomeFixture f;
  for (const char* name : {"api_key", "organization", "agent_profile", "api_url"}) {
    f.home.writeQuorvel(name, "x");
  }
  f.home.writeQuorvel("config.yaml", "model: auto\n");
  ASSERT_TRUE(cliapp::runRemoveAuth(f.out));
  EXPECT_EQ(f.out.str(), "✓ Auth cleanup: 4 item(s) removed from ~/.quorvel\n");
  EXPECT_TRUE(f.home.exists(".quorvel/config.yaml"));
  f.out.str("");
  ASSERT_TRUE(cliapp::runRemoveAuth(f.out));
  EXPECT_EQ(f.out.str(), "No local auth settings found in ~/.quorvel.\n");
}

} // namespace
