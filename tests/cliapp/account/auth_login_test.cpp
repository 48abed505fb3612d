#include "cliapp/account/auth_login.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/build_config.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using namespace std::chrono_literals;

constexpr const char* kPollPath = "/v1/public/auth/cli/poll";

// Runs the test inside a folder and goes back afterwards.
using testsupport::ScopedCwd;

// A login against the fake service with a fake clock: a temp HOME, a repository as the
// working folder and a browser opener that records what it was given.
struct LoginFixture {
  testsupport::TempHome home;
  testsupport::ScopedEnv envHome{"HOME", home.str()};
  testsupport::TempDir repo;
  std::optional<ScopedCwd> cwd;
  testsupport::FakeService svc;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::vector<std::string> opened;
  bool browserFails = false;
  std::ostringstream out;

  LoginFixture() {
    repo.initGit("https://bot:tok3n@github.com/Acme/Widgets.git", "widgets");
    cwd.emplace(repo / "widgets");
  }

  cliapp::AuthLoginDeps deps(std::chrono::seconds deadline = 300s) {
    cliapp::AuthLoginDeps d;
    d.clock = clock;
    d.deadline = deadline;
    d.requestTimeout = 2000ms;
    d.openBrowser = [this](const std::string& url) -> base::Result<void> {
      opened.push_back(url);
      if (browserFails)
        return base::fail("exec: \"xdg-open\": executable file not found");
      return {};
    };
    return d;
  }

  base::Result<void> login(cliapp::AuthLoginOptions opts, std::chrono::seconds deadline = 300s) {
    if (opts.apiURL.empty())
      opts.apiURL = svc.url();
    return cliapp::runAuthLogin(opts, out, deps(deadline));
  }

  size_t polls() const { return svc.requestsTo("GET", kPollPath).size(); }
};

const char* kKeyAnswer =
    R"({"api_key":"K-secret-1","organization_id":"org-9","console_token":"ct"})";

struct PollCase {
  const char* name;
  Answer first;
  const char* error; // nullptr: polling goes on and the key of the second answer wins
};

TEST(AuthLoginPoll, AnswerTable) {
  const std::string longJSON = R"({"error":")" + std::string(450, 'x') + R"("})";
  const PollCase cases[] = {
      {"200 without key", Answer::json(R"({"organization_id":"o"})"), nullptr},
      {"200 empty key", Answer::json(R"({"api_key":""})"), nullptr},
      {"200 not json", Answer::text("<html>"), nullptr},
      {"200 key of wrong type", Answer::json(R"({"api_key":5})"), nullptr},
      {"404 empty", Answer::of(404, "  \n"), nullptr},
      {"404 error", Answer::of(404, R"({"error":"session expired"})"),
       "authentication failed: session expired"},
      {"404 error key in capitals", Answer::of(404, R"({"ERROR":"session expired"})"),
       "authentication failed: session expired"},
      {"401 plain", Answer::of(401, "unauthorized"), "authentication failed"},
      {"400 blank error", Answer::of(400, R"({"error":"  "})"), "authentication failed"},
      {"403 long body cut", Answer::of(403, longJSON), "authentication failed"},
      {"409", Answer::of(409, R"({"error":"other"})"),
       "authentication failed: the CLI API key is already being used on another device, and the "
       "device limit for this user has already been reached"},
      {"429", Answer::of(429, R"({"error":"slow down"})"), nullptr},
      {"503", Answer::of(503, R"({"error":"down"})"), nullptr},
      {"3xx", Answer::of(304, "moved"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFixture f;
    f.svc.on("GET", kPollPath, {c.first, Answer::json(kKeyAnswer)});
    auto r = f.login({});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(f.polls(), 1u);
      EXPECT_FALSE(f.home.exists(".quorvel/api_key"));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(f.polls(), 2u);
      EXPECT_EQ(f.home.readQuorvel("api_key"), "K-secret-1");
      EXPECT_EQ(f.clock->slept(), 4s); // two ticks of two seconds
    }
  }
}

TEST(AuthLoginPoll, DeadlineEndsTheLogin) {
  LoginFixture f;
  f.svc.on("GET", kPollPath, Answer::json("{}"));
  cliapp::AuthLoginOptions opts;
  opts.debug = true;
  auto r = f.login(opts, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication timed out. Please try again");
  EXPECT_EQ(f.polls(), 4u); // at 2, 4, 6 and 8 seconds
  EXPECT_EQ(f.clock->slept(), 10s);
  EXPECT_NE(f.out.str().find("[DEBUG] Context done: authentication timed out\n"),
            std::string::npos);
  EXPECT_FALSE(f.home.exists(".quorvel"));
}

TEST(AuthLoginPoll, SlowAnswerDropsMissedTicks) {
  LoginFixture f;
  // The first poll costs 7 fake seconds: one tick kept during it fires at once, the other
  // missed ticks are gone, and polling goes back to the two-second rhythm.
  std::vector<base::Clock::time_point> at;
  auto clock = f.clock;
  f.svc.handle("GET", kPollPath, [&at, clock](const testsupport::RecordedRequest&) {
    at.push_back(clock->now());
    if (at.size() == 1)
      clock->advance(7s);
    return at.size() < 4 ? Answer::json("{}") : Answer::json(kKeyAnswer);
  });
  auto start = f.clock->now();
  ASSERT_TRUE(f.login({}));
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0] - start, 2s);
  EXPECT_EQ(at[1] - start, 9s);
  EXPECT_EQ(at[2] - start, 10s);
  EXPECT_EQ(at[3] - start, 12s);
}

TEST(AuthLogin, SuccessSavesFilesAndReports) {
  LoginFixture f;
  f.home.writeQuorvel("api_key", "old", 0644); // a wider mode is narrowed again
  f.svc.on("GET", kPollPath, Answer::json(kKeyAnswer));
  f.svc.on("GET", "/v1/projects",
           Answer::json(R"({"projects":[{"id":"p1","slug":"web","name":"Web"}]})"));
  cliapp::AuthLoginOptions opts;
  opts.webURL = "https://web.example/";
  auto r = f.login(opts);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(f.home.readQuorvel("api_key"), "K-secret-1");
  EXPECT_EQ(f.home.readQuorvel("apikey"), "K-secret-1");
  EXPECT_EQ(f.home.readQuorvel("organization_id"), "org-9");
  for (const char* name : {"api_key", "apikey", "api_url", "organization_id", "organization"}) {
    EXPECT_EQ(f.home.mode(std::filesystem::path(".quorvel") / name), 0600u) << name;
  }

  ASSERT_EQ(f.opened.size(), 1u);
  const std::string& url = f.opened[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      url, m,
      std::regex(
          R"(https://web\.example/auth/cli\?session=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})&(.*))")))
      << url;
  const std::string session = m[1];
  // The remote's credentials never reach the address.
  EXPECT_EQ(m[2].str(),
            "clone_url=https%3A%2F%2Fgithub.com%2FAcme%2FWidgets.git&repo_full_name=acme%2Fwidgets"
            "&repo_name=widgets");

  auto poll = f.svc.requestsTo("GET", kPollPath).at(0);
  EXPECT_EQ(poll.param("session"), session);
  EXPECT_EQ(poll.param("repo_name"), "widgets");
  EXPECT_EQ(poll.param("clone_url"), "https://github.com/Acme/Widgets.git");
  EXPECT_EQ(poll.param("device"), cliapp::buildDeviceInfo());
  EXPECT_FALSE(poll.hasHeader("Authorization"));
  EXPECT_FALSE(poll.hasHeader("X-API-Key"));

  // The key from the poll answer lists the projects; the console token the console lists.
  EXPECT_EQ(f.svc.requestsTo("GET", "/v1/projects").at(0).header("X-API-Key"), "K-secret-1");
  EXPECT_EQ(f.svc.requestsTo("GET", "/v1/console/clients/org-9/repositories")
                .at(0)
                .header("Authorization"),
            "Bearer ct");

  EXPECT_EQ(f.out.str(), "✓ Starting Quorvel authentication...\n\n"
                         "Opening browser: " +
                             url +
                             "\n"
                             "\nWaiting for authentication...\n"
                             "\n✓ Authentication successful!\n"
                             "API key saved to ~/.quorvel/api_key\n"
                             "API URL saved to ~/.quorvel/api_url: " +
                             f.svc.url() +
                             "\n"
                             "Organization: org-9\n"
                             "Projects: 1\n");
  EXPECT_EQ(f.out.str().find("K-secret-1"), std::string::npos);
  // Every later command talks to the service logged in to.
  EXPECT_EQ(f.home.readQuorvel("api_url"), f.svc.url());
}

TEST(AuthLogin, DebugNeverShowsTheKey) {
  LoginFixture f;
  // A cut-off answer: the parser's message must not quote the key it stopped in.
  f.svc.on("GET", kPollPath,
           {Answer::of(429, "pending"), Answer::json(R"({"api_key":"K-cut-off)"),
            Answer::json(R"({"api_key":"K-cut-off"x)"), Answer::json(kKeyAnswer)});
  cliapp::AuthLoginOptions opts;
  opts.debug = true;
  auto r = f.login(opts);
  ASSERT_TRUE(r) << r.error().message() << "\n" << f.out.str();
  const std::string out = f.out.str();
  EXPECT_EQ(out.find("K-secret-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("K-cut-off"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] Response status: 200\n[DEBUG] Failed to decode response: parse "
                     "error at line 1, column 22: syntax error while parsing value - invalid "
                     "string: missing closing quote\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("invalid literal; expected '}'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] Polling: " + f.svc.url() + kPollPath + "?"), std::string::npos);
  EXPECT_NE(out.find("[DEBUG] Response status: 429\n[DEBUG] Response body: pending\n"),
            std::string::npos);
  EXPECT_NE(out.find("[DEBUG] Response status: 200\n[DEBUG] Received API key: true\n"),
            std::string::npos);
}

TEST(AuthLogin, DebugLinesCarryNoTerminalControlsFromTheService) {
  LoginFixture f;
  f.svc.on("GET", kPollPath,
           {Answer::of(429, "\x1b]0;pwned\x07\x1b[31mred\x1b[0m\r"),
            Answer::of(404, R"({"error":"gone \u001b[2J\u009b"})")});
  cliapp::AuthLoginOptions opts;
  opts.debug = true;
  ASSERT_FALSE(f.login(opts));
  const std::string out = f.out.str();
  EXPECT_NE(out.find("[DEBUG] Response body: ]0;pwned[31mred[0m\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] Terminal error: authentication failed: gone [2J\n"),
            std::string::npos)
      << out;
  for (const char* control : {"\x1b", "\x07", "\r", "\xc2\x9b"})
    EXPECT_EQ(out.find(control), std::string::npos) << out;
}

TEST(AuthLogin, UnusableAddressIsReportedPerTick) {
  LoginFixture f;
  cliapp::AuthLoginOptions opts;
  opts.apiURL = "http://bad host";
  opts.debug = true;
  auto r = f.login(opts, 6s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication timed out. Please try again");
  const std::string out = f.out.str();
  const std::string line = "[DEBUG] Failed to create request: parse \"http://bad "
                           "host/v1/public/auth/cli/poll?";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("\": invalid character \" \" in host name\n", first), std::string::npos);
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << out; // again at the next tick
  EXPECT_EQ(out.find("[DEBUG] HTTP request error"), std::string::npos) << out;
}

TEST(AuthLogin, FallbackCacheAndAutoOnboarding) {
  LoginFixture f;
  f.svc.on("GET", kPollPath, Answer::json(R"({"api_key":"K","organization_id":"org-1",
      "auto_onboarded":true,"projects":[{"id":"p1","slug":"starter","name":"Starter",
      "namespaces":[{"id":"n1","name":"default"}],
      "repositories":[{"id":"r1","name":"widgets"}]}]})"));
  f.svc.on("GET", "/v1/projects", Answer::of(500));
  cliapp::AuthLoginOptions opts;
  opts.webURL = base::build::kWebURL;
  ASSERT_TRUE(f.login(opts));
  const std::string out = f.out.str();
  EXPECT_NE(out.find("Warning: failed to fetch organization data: failed to fetch projects: "
                     "status 500\n\n✓ Authentication successful!\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n✓ Standalone auto-onboarding completed:\n"
                            "  - Organization created: org-1\n"
                            "  - Project created: Starter (starter)\n"
                            "  - Namespace created: default\n"
                            "  - Local repository associated: widgets\n"
                            "\n"
                            "You can manage your organization at: " +
                            std::string(base::build::kWebURL) + "\n"))
      << out;
  // The cache falls back to the answer's projects, without an organization-wide list.
  auto cache = f.home.readQuorvel("organization");
  EXPECT_NE(cache.find(R"("id": "org-1")"), std::string::npos);
  EXPECT_NE(cache.find(R"("slug": "starter")"), std::string::npos);
  EXPECT_EQ(cache.find("\n  \"repositories\""), std::string::npos) << cache;
}

TEST(AuthLogin, NoCacheWithoutProjects) {
  LoginFixture f;
  f.browserFails = true;
  f.svc.on("GET", kPollPath, Answer::json(R"({"api_key":"K"})"));
  f.svc.on("GET", "/v1/projects", Answer::of(500));
  ASSERT_TRUE(f.login({}));
  EXPECT_NE(f.out.str().find("Please open this URL manualmente: " + f.opened.at(0) + "\n"),
            std::string::npos);
  EXPECT_FALSE(f.home.exists(".quorvel/organization"));
  EXPECT_FALSE(f.home.exists(".quorvel/organization_id"));
  EXPECT_TRUE(f.out.str().ends_with("API key saved to ~/.quorvel/api_key\nAPI URL saved to "
                                    "~/.quorvel/api_url: " +
                                    f.svc.url() + "\n"));
}

TEST(AuthLogin, SaysOnceWhenTheServiceCannotBeReached) {
  LoginFixture f;
  // Nothing listens on port 1 of the loopback host.
  cliapp::AuthLoginOptions opts;
  opts.apiURL = "http://127.0.0.1:1";
  auto r = f.login(opts, 7s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication timed out. Please try again");
  const std::string out = f.out.str();
  const std::string line = "Cannot reach the Quorvel API at http://127.0.0.1:1: ";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(" (still waiting)\n", first), std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  EXPECT_FALSE(f.home.exists(".quorvel/api_url"));
}

TEST(AuthLogin, TokenOptionSkipsTheBrowser) {
  LoginFixture f;
  f.svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
  cliapp::AuthLoginOptions opts;
  opts.token = "  T1 ";
  ASSERT_TRUE(f.login(opts));
  EXPECT_TRUE(f.opened.empty());
  EXPECT_EQ(f.home.readQuorvel("api_key"), "T1");
  EXPECT_EQ(f.polls(), 0u);
}

TEST(AuthLoginAddresses, WebAddressChoice) {
  const std::string def = base::build::kWebURL;
  struct Case {
    std::string web, api, want;
  } cases[] = {
      {"", "http://localhost:8080", "http://localhost:8080"},
      {def, " http://127.0.0.2:9000/ ", "http://127.0.0.2:9000/"},
      {def, "http://[::1]:8080", "http://[::1]:8080"},
      {def, "http://LOCALHOST", "http://LOCALHOST"},
      {def, "https://api.example", def},
      {"", "https://api.example", ""},
      {"https://mine.example", "http://localhost:8080", "https://mine.example"},
      {def, "localhost:8080", def},
      {def, "http://127.example", def},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cliapp::effectiveCLIWebURL(c.web, c.api), c.want) << c.web << " | " << c.api;
  }
}

TEST(AuthLoginAddresses, Builders) {
  cliapp::RepoAuthMetadata none;
  EXPECT_EQ(cliapp::buildCLIAuthURLWithMetadata(" https://w.example// ", "S", none),
            "https://w.example/auth/cli?session=S");
  cliapp::RepoAuthMetadata meta{"my repo", "a/b", "git@h:a/b.git"};
  EXPECT_EQ(cliapp::buildCLIAuthURLWithMetadata("https://w.example", "S", meta),
            "https://w.example/auth/cli?session=S&clone_url=git%40h%3Aa%2Fb.git&"
            "repo_full_name=a%2Fb&repo_name=my+repo");
  // The device text arrives escaped once and is escaped again with the query.
  EXPECT_EQ(cliapp::buildCLIPollURLWithMetadata("http://api/ ", "S", "h+1_linux", none),
            "http://api/v1/public/auth/cli/poll?device=h%2B1_linux&session=S");
  EXPECT_EQ(cliapp::buildCLIPollURLWithMetadata("http://api", "S", "", {"r", "", ""}),
            "http://api/v1/public/auth/cli/poll?device=&repo_name=r&session=S");
}

TEST(AuthLoginAddresses, DeviceDescription) {
  EXPECT_EQ(cliapp::sanitizeDeviceInfo(" my/host\\..\x01x\x7f/linux "), "my_host__x_linux");
  EXPECT_EQ(cliapp::sanitizeDeviceInfo("a...b"), "a_.b");
  std::string device = cliapp::buildDeviceInfo();
  EXPECT_TRUE(device.ends_with("_linux_amd64") || device.ends_with("_linux_arm64")) << device;
  EXPECT_EQ(device.find('/'), std::string::npos);
}

} // namespace

namespace {

// When the poll gets no answer, the line that says so names the address without its user.
TEST(AuthLogin, TheUnreachableLineShowsNoPassword) {
  LoginFixture f;
  cliapp::AuthLoginOptions opts;
  opts.apiURL = "http://alice:Sup3rS3cretPw@127.0.0.1:1";
  auto r = f.login(opts, 7s);
  ASSERT_FALSE(r);
  const std::string out = f.out.str();
  EXPECT_NE(out.find("Cannot reach the Quorvel API at http://127.0.0.1:1: "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Sup3rS3cretPw"), std::string::npos) << out;
}

} // namespace
