// The account commands through the built program: the browser login with a recording
// stand-in for the system's URL handler, the token login, logout and the profile commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;
using namespace std::chrono_literals;

constexpr const char* kPollPath = "/v1/public/auth/cli/poll";

// A folder with an `xdg-open` that writes its argument count and arguments to `record`.
struct FakeOpener {
  testsupport::TempDir bin{"quorvel-bin-"};
  std::filesystem::path record = bin / "opened.txt";

  FakeOpener() {
    bin.write("xdg-open",
              "#!/bin/sh\n"
              "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                  record.string() +
                  ".tmp'\n"
                  "mv '" +
                  record.string() + ".tmp' '" + record.string() + "'\n",
              0755);
  }

  std::string path() const {
    const char* inherited = std::getenv("PATH");
    return bin.str() + ":" + (inherited ? inherited : "/usr/bin:/bin");
  }

  // The recorded lines, once the opener (started detached) has written them.
  std::vector<std::string> lines() const {
    for (int i = 0; i < 400 && !bin.exists("opened.txt"); ++i)
      std::this_thread::sleep_for(50ms);
    std::vector<std::string> out;
    std::string text = bin.read("opened.txt");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
};

TEST(AuthE2E, BrowserLoginWithRealTick) {
  testsupport::TempHome home;
  testsupport::TempDir work;
  // A working folder and a web address full of shell syntax: nothing may run.
  const std::string folder = "w;touch INJECTED_DIR&x";
  work.initGit("https://github.com/acme/w$(touch INJECTED_REMOTE).git", folder);
  FakeOpener opener;
  testsupport::FakeService svc;
  svc.on("GET", kPollPath,
         {Answer::of(404, ""), Answer::json(R"({"api_key":"KEY-e2e","organization_id":"org-1"})")});
  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[{"id":"p1","slug":"web"}]})"));

  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(work / folder).env("PATH", opener.path());
  const std::string webURL = "https://web.example/$(touch INJECTED_WEB);`id`";
  auto r = cli.run({"auth", "login", "--debug", "--web-url", webURL});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  auto lines = opener.lines();
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "1"); // one argument: the address
  EXPECT_TRUE(lines[1].starts_with(webURL + "/auth/cli?session=")) << lines[1];
  EXPECT_NE(r.out.find("Opening browser: " + lines[1] + "\n"), std::string::npos) << r.out;
  for (const char* marker : {"INJECTED_DIR", "INJECTED_REMOTE", "INJECTED_WEB"}) {
    EXPECT_FALSE(work.exists(marker)) << marker;
    EXPECT_FALSE(work.exists(std::filesystem::path(folder) / marker)) << marker;
  }

  auto polls = svc.requestsTo("GET", kPollPath);
  ASSERT_EQ(polls.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[1], m, std::regex("session=([0-9a-f-]{36})")));
  EXPECT_EQ(polls[0].param("session"), m[1].str());
  EXPECT_EQ(polls[0].param("repo_name"), folder);

  EXPECT_EQ(home.readQuorvel("api_key"), "KEY-e2e");
  EXPECT_EQ(home.mode(".quorvel/api_key"), 0600u);
  EXPECT_EQ(home.readQuorvel("organization_id"), "org-1");
  EXPECT_EQ(r.out.find("KEY-e2e"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("KEY-e2e"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n✓ Authentication successful!\n"
                              "API key saved to ~/.quorvel/api_key\n"
                              "API URL saved to ~/.quorvel/api_url: " +
                              svc.url() +
                              "\n"
                              "Organization: org-1\n"
                              "Projects: 1\n"))
      << r.out;
  EXPECT_EQ(home.readQuorvel("api_url"), svc.url());
}

TEST(AuthE2E, LoopbackAPIOpensTheAPIAddressAndTerminalAnswerFails) {
  testsupport::TempHome home;
  testsupport::TempDir work;
  FakeOpener opener;
  testsupport::FakeService svc;
  svc.on("GET", kPollPath, Answer::of(404, R"({"error":"session unknown"})"));
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(work.path()).env("PATH", opener.path());
  auto r = cli.run({"auth", "login"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: authentication failed: session unknown\n"), std::string::npos)
      << r.err;
  auto lines = opener.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with(svc.url() + "/auth/cli?session=")) << lines[1];
  EXPECT_FALSE(home.exists(".quorvel"));
}

TEST(AuthE2E, SetTokenWithRefusedKey) {
  testsupport::TempHome home;
  testsupport::FakeService svc;
  svc.on("GET", "/v1/projects", Answer::of(401, R"({"error":"invalid key"})"));
  testsupport::CliRunner cli(home);
  auto r = cli.run({"auth", "set-token", "--token", "K", "--api-url", svc.url()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "API key saved to ~/.quorvel/api_key\n"
                   "API URL saved to ~/.quorvel/api_url: " +
                       svc.url() + "\n");
  EXPECT_TRUE(r.err.starts_with("Error: Key saved, but the service at " + svc.url() +
                                " refused it (401): check the key\nUsage:\n"))
      << r.err;
  for (const char* name : {"api_key", "apikey"}) {
    EXPECT_EQ(home.readQuorvel(name), "K");
    EXPECT_EQ(home.mode(std::filesystem::path(".quorvel") / name), 0600u);
  }
  EXPECT_EQ(home.readQuorvel("api_url"), svc.url());
  EXPECT_EQ(home.mode(".quorvel/api_url"), 0600u);
  EXPECT_FALSE(home.exists(".quorvel/organization_id"));

  // The profile commands then stop at the missing organization.
  r = cli.run({"profile", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: organization not configured - run 'quorvel auth login' first\n"))
      << r.err;
}

// Both token logins say what the service answered: a refusal ends 1 with the key kept, a
// failed verification warns on standard error and ends 0.
TEST(AuthE2E, TokenLoginsReportTheAnswer) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"auth", "set-token"}, std::vector<std::string>{"auth", "login"}}) {
    for (const int status : {403, 503}) {
      SCOPED_TRACE(command[1] + " " + std::to_string(status));
      testsupport::TempHome home;
      testsupport::FakeService svc;
      svc.on("GET", "/v1/projects", Answer::of(status));
      testsupport::CliRunner cli(home);
      auto args = command;
      args.insert(args.end(), {"--token", "K", "--api-url", svc.url()});
      auto r = cli.run(args);
      const std::string saved = "API key saved to ~/.quorvel/api_key\n"
                                "API URL saved to ~/.quorvel/api_url: " +
                                svc.url() + "\n";
      if (status == 403) {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, saved);
        EXPECT_TRUE(r.err.starts_with("Error: Key saved, but the service at " + svc.url() +
                                      " refused it (403): check the key\nUsage:\n"))
            << r.err;
      } else {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "✓ Authentication successful!\n" + saved);
        EXPECT_EQ(r.err, "Warning: failed to verify token against " + svc.url() +
                             ": failed to fetch projects: status 503\n");
      }
      EXPECT_EQ(home.readQuorvel("api_key"), "K");
      EXPECT_EQ(home.readQuorvel("api_url"), svc.url());
    }
  }
}

// A token login succeeds only on a project list: any other answer ends 1 with the key kept and
// the address questioned; only a service that could not answer now gets the warning.
TEST(AuthE2E, ATokenLoginBelievesOnlyAProjectList) {
  struct Case {
    std::string name;
    std::optional<Answer> answer; // nullopt: nothing listens
    std::string error;            // "": success with a warning
  };
  Answer page = Answer::text("<html><body>Sign in</body></html>");
  page.contentType = "text/html";
  const std::vector<Case> cases = {
      {"html", page, "a web page (text/html)"},
      {"empty", Answer::json(""), "an empty body (status 200)"},
      {"array", Answer::json("[1]"), "JSON of another shape (application/json)"},
      {"projects of another type", Answer::json(R"({"projects":"x"})"),
       "JSON of another shape (application/json)"},
      {"404", Answer::json(R"({"error":"not found"})", 404), "status 404 (application/json)"},
      {"500", Answer::of(500), ""},
      {"no listener", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    auto svc = std::make_unique<testsupport::FakeService>();
    const std::string url = svc->url();
    if (c.answer)
      svc->on("GET", "/v1/projects", *c.answer);
    else
      svc.reset();
    testsupport::CliRunner cli(home);
    auto r = cli.run({"auth", "set-token", "K", "--api-url", url});
    const std::string saved =
        "API key saved to ~/.quorvel/api_key\nAPI URL saved to ~/.quorvel/api_url: " + url + "\n";
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "✓ Authentication successful!\n" + saved);
      EXPECT_TRUE(r.err.starts_with("Warning: failed to verify token against " + url + ": "))
          << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, saved);
      EXPECT_TRUE(r.err.starts_with("Error: Key saved, but " + url + " answered " + c.error +
                                    ": is " + url + " the service's API address?\nUsage:\n"))
          << r.err;
    }
    // Never the decoder's words for this program's types.
    EXPECT_EQ(r.err.find("Go struct"), std::string::npos) << r.err;
    EXPECT_EQ(home.readQuorvel("api_key"), "K");
    EXPECT_EQ(home.readQuorvel("api_url"), url);
  }
}

TEST(AuthE2E, ADeviceStandingForTheKeyFileIsNeverReplaced) {
  // A device (made by a link: creating one needs root) or a pipe where the key goes: the login
  // fails naming it, and it stays what it was.
  for (const char* kind : {"device", "fifo"}) {
    SCOPED_TRACE(kind);
    testsupport::TempHome home;
    testsupport::FakeService svc;
    home.mkdir(".quorvel");
    const auto keyFile = home.quorvel("api_key");
    if (std::string(kind) == "device")
      std::filesystem::create_symlink("/dev/null", keyFile);
    else
      ASSERT_EQ(::mkfifo(keyFile.c_str(), 0600), 0);
    testsupport::CliRunner cli(home);
    cli.timeout(20s);
    auto r = cli.run({"auth", "login", "--token", "K", "--api-url", svc.url()});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        r.err.starts_with("Error: failed to save API key: failed to write API key file: open " +
                          keyFile.string() + ": not a regular file\n"))
        << r.err;
    EXPECT_EQ(std::filesystem::is_symlink(keyFile), std::string(kind) == "device");
    EXPECT_NE(std::filesystem::status(keyFile).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(svc.requestCount(), 0u);
  }
}

TEST(AuthE2E, ProfileSwitchListAndRemoveAuth) {
  testsupport::TempHome home;
  testsupport::FakeService svc;
  svc.on("GET", "/v1/agent-profiles",
         Answer::json(R"({"profiles":[{"slug":"default","is_default":true},{"slug":"qa"}]})"));
  home.writeQuorvel("api_key", "K");
  home.writeQuorvel("organization_id", "org-2");
  home.writeQuorvel("api_url", svc.url());
  testsupport::CliRunner cli(home);

  auto r = cli.run({"profile", "qa"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Switched to 'qa' profile\n");
  r = cli.run({"profile", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\nAvailable Agent Profiles (org-2):\n\n"
                   "  default" +
                       std::string(16, ' ') +
                       " [DEFAULT]\n"
                       "  qa" +
                       std::string(21, ' ') + " [ACTIVE]\n\n");

  r = cli.run({"auth", "logout"});
  EXPECT_EQ(r.out, "✓ API key removed from ~/.quorvel\n");
  r = cli.run({"remove", "auth"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Auth cleanup: 3 item(s) removed from ~/.quorvel\n");
  EXPECT_FALSE(home.exists(".quorvel"));
  EXPECT_TRUE(std::filesystem::is_directory(home.path()));
  r = cli.run({"remove", "auth"});
  EXPECT_EQ(r.out, "No local auth settings found in ~/.quorvel.\n");
}

} // namespace

namespace {

// An address with a user and a password (QUORVEL_API_URL=http://alice:Sup3rS3cretPw@…): no line
// of any login path shows them, while the requests and the browser get the address as it is.
TEST(AuthE2E, NoPrintedAddressShowsItsPassword) {
  const std::string secret = "Sup3rS3cretPw";
  auto withUser = [&](const testsupport::FakeService& svc) {
    std::string url = svc.url();
    return url.insert(url.find("://") + 3, "alice:" + secret + "@");
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int projectsStatus; // the answer to the key's check
    int exitCode;
    std::string shown; // a line that names the address without the user
  };
  const Case cases[] = {
      {"browser", {"auth", "login"}, 200, 0, "Opening browser: "},
      {"token 401", {"auth", "login", "--token", "K"}, 401, 1, "refused it (401)"},
      {"token 403", {"auth", "login", "--token", "K"}, 403, 1, "refused it (403)"},
      {"set-token 401", {"auth", "set-token", "--token", "K"}, 401, 1, "refused it (401)"},
      {"init", {"init"}, 200, -1, "Opening browser: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    testsupport::TempDir work;
    work.initGit("https://github.com/acme/w.git", "w");
    FakeOpener opener;
    testsupport::FakeService svc;
    svc.on("GET", kPollPath, Answer::json(R"({"api_key":"KEY-e2e","organization_id":"org-1"})"));
    svc.on("GET", "/v1/projects",
           c.projectsStatus == 200 ? Answer::json(R"({"projects":[{"id":"p1","slug":"web"}]})")
                                   : Answer::of(c.projectsStatus, R"({"error":"no"})"));
    testsupport::CliRunner cli(home);
    cli.env("QUORVEL_API_URL", withUser(svc)).cwd(work / "w").env("PATH", opener.path());
    cli.timeout(std::chrono::seconds(60));
    auto r = cli.run(c.args);
    if (c.exitCode >= 0) {
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    }
    const std::string printed = r.out + r.err;
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    EXPECT_NE(printed.find(c.shown), std::string::npos) << printed;
    EXPECT_NE(printed.find(svc.url()), std::string::npos) << printed;
    // What is sent is unchanged: the browser gets the whole address.
    if (c.shown == "Opening browser: ") {
      auto lines = opener.lines();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[1].starts_with(withUser(svc) + "/auth/cli?session=")) << lines[1];
    }
  }
}

} // namespace
