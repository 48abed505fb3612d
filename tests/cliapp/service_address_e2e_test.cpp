// Which service every command talks to, through the built program: one rule for all of them,
// and an address that is checked before anything is sent.
#include <gtest/gtest.h>

#include <functional>

#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;

// A service that answers what the commands below ask for.
void answerEverything(testsupport::FakeService& svc) {
  svc.on("GET", "/health", Answer::json("{}"));
  svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  svc.on("GET", "/v1/knowledge/status",
         Answer::json(R"({"project_id":"p","namespace_id":"n","summary":{},"documents":[]})"));
  svc.onPrefix("GET", "/v1/repositories/", Answer::json(R"({"watch_settings":null})"));
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":[{"slug":"qa"}]})"));
}

// A repository with a file to sync and a workspace scope naming its project, namespace and
// repository.
struct Workspace {
  testsupport::TempHome home;
  testsupport::TempDir repo;

  Workspace() {
    repo.initGit();
    repo.write("README.md", "# widgets\n");
    workspacecfg::Scope scope;
    scope.ProjectUUID = kP;
    scope.NamespaceUUID = kN;
    scope.RepositoryUUID = kR;
    if (!workspacecfg::SaveScope(home.path(), repo.str(), scope))
      throw std::runtime_error("scope");
  }

  testsupport::CliRunner cli() const {
    testsupport::CliRunner c(home);
    c.cwd(repo.path()).timeout(std::chrono::seconds(60));
    return c;
  }
};

TEST(ServiceAddressE2E, AfterATokenLoginEveryCommandTalksToThatService) {
  // config.yaml names a second service: the address saved by the login comes first.
  Workspace w;
  testsupport::FakeService first, second;
  answerEverything(first);
  answerEverything(second);
  w.home.writeQuorvel("config.yaml", "api_url: " + second.url() + "\n", 0644);
  auto cli = w.cli();

  auto r = cli.run({"auth", "login", "--token", "K", "--api-url", first.url()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(w.home.readQuorvel("api_url"), first.url());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync"}, {"sync", "status"}, {"skills", "review", "list"}}) {
    r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0) << args.front() << ": " << r.out << r.err;
  }
  EXPECT_EQ(first.requestsTo("POST", "/v1/knowledge/sync").size(), 1u);
  EXPECT_EQ(first.requestsTo("GET", "/v1/knowledge/status").size(), 1u);
  EXPECT_EQ(first.requestsTo("GET", "/v1/skills").size(), 1u);

  // Its other checks fail here (no init), so only what it says of the address counts.
  r = cli.run({"doctor"});
  EXPECT_NE(r.out.find("🌐 Checking API Connectivity (" + first.url() +
                       ", from ~/.quorvel/api_url)...\n   ✅ API is reachable\n"),
            std::string::npos)
      << r.out;

  // A direct prompt before any init: the key, the prompt and the code go to the same service.
  const size_t before = first.requestCount();
  // (The stand-in has no answer for the run itself: the prompt fails after its requests.)
  r = cli.run({"explain", "the", "readme"});
  EXPECT_EQ(r.err.find("invalid service address"), std::string::npos) << r.err;
  EXPECT_GT(first.requestCount(), before);

  // Rotating the key without --api-url keeps the saved address.
  r = cli.run({"auth", "set-token", "K2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(w.home.readQuorvel("api_url"), first.url());
  EXPECT_EQ(second.requestCount(), 0u);
}

TEST(ServiceAddressE2E, AfterABrowserLoginTheProfileCommandsTalkToThatService) {
  Workspace w;
  testsupport::FakeService first, second;
  answerEverything(first);
  first.on("GET", "/v1/public/auth/cli/poll",
           Answer::json(R"({"api_key":"K","organization_id":"org-1"})"));
  w.home.writeQuorvel("config.yaml", "api_url: " + second.url() + "\n", 0644);
  // A URL handler that opens nothing.
  testsupport::TempDir bin("quorvel-bin-");
  bin.write("xdg-open", "#!/bin/sh\nexit 0\n", 0755);
  auto cli = w.cli();
  cli.env("PATH", bin.str() + ":/usr/bin:/bin");

  auto r = cli.run({"auth", "login", "--api-url", first.url()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("API URL saved to ~/.quorvel/api_url: " + first.url() + "\n"),
            std::string::npos)
      << r.out;
  r = cli.run({"profile", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  qa"), std::string::npos) << r.out;
  EXPECT_EQ(first.requestsTo("GET", "/v1/agent-profiles").size(), 1u);
  EXPECT_EQ(second.requestCount(), 0u);
}

TEST(ServiceAddressE2E, BadAddressesAreRefusedBeforeAnyRequest) {
  // Each bad value stands in one source while a good address (the fake service) waits in a
  // lower one: nothing may fall through to it, and nothing may be sent at all.
  struct Source {
    std::string name;
    std::function<void(Workspace&, testsupport::CliRunner&, std::vector<std::string>&,
                       const std::string& bad, const std::string& good)>
        set;
  };
  const std::vector<Source> sources = {
      {"--api-url",
       [](Workspace&, testsupport::CliRunner& cli, std::vector<std::string>& args,
          const std::string& bad, const std::string& good) {
         cli.env("QUORVEL_API_URL", good);
         args.insert(args.end(), {"--api-url", bad});
       }},
      {"QUORVEL_API_URL",
       [](Workspace& w, testsupport::CliRunner& cli, std::vector<std::string>&,
          const std::string& bad, const std::string& good) {
         cli.env("QUORVEL_API_URL", bad);
         w.home.writeQuorvel("api_url", good);
       }},
      {"~/.quorvel/api_url",
       [](Workspace& w, testsupport::CliRunner&, std::vector<std::string>&, const std::string& bad,
          const std::string& good) {
         w.home.writeQuorvel("api_url", bad);
         w.home.writeQuorvel("config.yaml", "api_url: " + good + "\n", 0644);
       }},
      {"~/.quorvel/config.yaml",
       [](Workspace& w, testsupport::CliRunner&, std::vector<std::string>&, const std::string& bad,
          const std::string&) {
         w.home.writeQuorvel("config.yaml", "api_url: \"" + bad + "\"\n", 0644);
       }},
  };
  struct Bad {
    std::string value, shown, reason;
  };
  const std::vector<Bad> bads = {
      {"api.example.com", "api.example.com", "it must start with http:// or https://"},
      {"https://:8443", "https://:8443", "it has no host"},
      {"https://api.example.com:70000", "https://api.example.com:70000",
       "the port must be a number from 1 to 65535"},
      {"https://api.example.com/\\x1b[2J", "https://api.example.com/\\x1b[2J",
       "it contains control characters"},
  };
  // Two commands take turns, so each source and each kind of bad value meets both.
  const std::vector<std::vector<std::string>> commands = {{"sync", "status"},
                                                          {"auth", "set-token", "K"}};
  size_t turn = 0;
  for (const auto& source : sources) {
    ++turn;
    for (const auto& bad : bads) {
      // YAML spells the escape itself; elsewhere the byte is real.
      const std::string value =
          source.name == "~/.quorvel/config.yaml"
              ? bad.value
              : (bad.value.find("\\x1b") != std::string::npos ? "https://api.example.com/\x1b[2J"
                                                              : bad.value);
      {
        const auto& command = commands[turn++ % commands.size()];
        SCOPED_TRACE(source.name + " / " + bad.value + " / " + command.front());
        Workspace w;
        w.home.writeQuorvel("api_key", "K");
        testsupport::FakeService svc;
        answerEverything(svc);
        auto cli = w.cli();
        std::vector<std::string> args = command;
        source.set(w, cli, args, value, svc.url());
        auto r = cli.run(args);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_TRUE(r.err.starts_with("Error: invalid service address \"" + bad.shown + "\" from " +
                                      source.name + ": " + bad.reason + "\n"))
            << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(svc.requestCount(), 0u);
      }
    }
  }
}

TEST(ServiceAddressE2E, EveryCommandRefusesABadAddress) {
  // One bad address, each command that talks to the service: status 1 (doctor reports it as a
  // failed check and goes on), and nothing is sent.
  Workspace w;
  w.home.writeQuorvel("api_key", "K");
  w.home.writeQuorvel("organization_id", "org-1");
  w.home.writeQuorvel("organization", R"({"id":"org-1","projects":[]})");
  auto cli = w.cli();
  cli.env("QUORVEL_API_URL", "api.example.com").input("n\n");
  const std::string error = "invalid service address \"api.example.com\" from QUORVEL_API_URL: "
                            "it must start with http:// or https://";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "--project", "web", "--namespace", "main"},
        {"sync"},
        {"resync"},
        {"skills", "materialize"},
        {"skills", "review", "list"},
        {"profile", "list"},
        {"auth", "login", "--token", "K"}}) {
    auto r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << args.front() << ": " << r.out;
    EXPECT_NE(r.err.find("Error: " + error + "\n"), std::string::npos) << args.front() << r.err;
  }
  auto prompt = cli.run({"explain", "the", "readme"});
  EXPECT_EQ(prompt.exitCode, 1);
  EXPECT_EQ(prompt.err, error + "\n");
  EXPECT_EQ(prompt.out, "");

  auto doctor = cli.run({"doctor"});
  EXPECT_EQ(doctor.exitCode, 1) << doctor.err; // a failed check
  EXPECT_NE(doctor.out.find("🌐 Checking API Connectivity...\n   ❌ " + error + "\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("   ✅ API key found\n   ❌ Error verifying API key: " + error + "\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_TRUE(doctor.out.ends_with("🩺 Doctor check finished.\n"));

  auto mcpDoctor = cli.run({"mcp", "doctor"});
  EXPECT_EQ(mcpDoctor.exitCode, 1) << mcpDoctor.err; // it printed a ❌ line
  EXPECT_NE(mcpDoctor.out.find("   ❌ Effective API URL: " + error + "\n"), std::string::npos)
      << mcpDoctor.out;
  EXPECT_NE(
      mcpDoctor.out.find("   ⚠️  Skipping context probe: the service address was refused"),
      std::string::npos)
      << mcpDoctor.out;
}

TEST(ServiceAddressE2E, TrailingSlashesNeverDoubleTheSeparator) {
  Workspace w;
  testsupport::FakeService svc;
  answerEverything(svc);
  w.home.writeQuorvel("api_key", "K");
  w.home.writeQuorvel("organization_id", "org-1");
  auto cli = w.cli();
  cli.env("QUORVEL_API_URL", svc.url() + "//");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"},
                                               {"sync", "status"},
                                               {"skills", "review", "list"},
                                               {"profile", "list"}}) {
    auto r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0) << args.front() << ": " << r.out << r.err;
  }
  auto doctor = cli.run({"doctor"}); // its other checks fail here (no init)
  EXPECT_NE(doctor.out.find("   ✅ API is reachable\n"), std::string::npos) << doctor.out;
  EXPECT_EQ(svc.requestsTo("GET", "/v1/knowledge/status").size(), 1u);
  for (const auto& req : svc.requests())
    EXPECT_EQ(req.target.find("//"), std::string::npos) << req.method << " " << req.target;
  EXPECT_GE(svc.requestCount(), 5u);
}

// A service that sends every request on to another address (another port here): no command
// follows it, so nothing of any request (key, prompt, files) reaches the other listener, and
// each ends saying where it was sent.
TEST(ServiceAddressE2E, RedirectsToAnotherAddressAreNeverFollowed) {
  testsupport::FakeService elsewhere;
  answerEverything(elsewhere);
  elsewhere.on("POST", "/v1/skills/execute", Answer::json(R"({"generated_text":"hijacked"})"));
  const std::vector<std::vector<std::string>> commands = {{"auth", "set-token", "K"},
                                                          {"sync", "--force"},
                                                          {"profile", "list"},
                                                          {"doctor"},
                                                          {"explain", "the", "readme"}};
  for (const int status : {302, 307}) {
    Workspace w;
    testsupport::FakeService svc;
    svc.handleMatch([](const testsupport::RecordedRequest&) { return true; },
                    [&](const testsupport::RecordedRequest& r) {
                      return Answer::of(status).header("Location", elsewhere.url() + r.target);
                    });
    w.home.writeQuorvel("api_key", "K");
    w.home.writeQuorvel("organization_id", "org-1");
    auto cli = w.cli();
    cli.service(svc);
    const std::string refusal = "Error: the service at " + svc.url() + " redirected to " +
                                elsewhere.url() + "; not following it (set the service address " +
                                "to " + elsewhere.url() + " if you trust it)\n";
    for (const auto& args : commands) {
      SCOPED_TRACE(std::to_string(status) + " " + args.front());
      auto r = cli.run(args);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.out << r.err;
      for (const char* success :
           {"✓ Authentication successful!", "✅ API key is valid", "✓ Sync complete", "hijacked"})
        EXPECT_EQ((r.out + r.err).find(success), std::string::npos) << r.out << r.err;
    }
    EXPECT_GT(svc.requestCount(), 0u);
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

// A key the service refuses ends init and sync saying how to get a new one.
TEST(ServiceAddressE2E, ARefusedKeyEndsInitAndSyncWithTheLoginToRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "--skip-mcp", "--project", "web", "--namespace", "main"},
        std::vector<std::string>{"sync"}}) {
    SCOPED_TRACE(args.front());
    Workspace w;
    testsupport::FakeService svc;
    svc.onMatch([](const testsupport::RecordedRequest&) { return true; },
                Answer::json(R"({"error":"invalid api key"})", 401));
    w.home.writeQuorvel("api_key", "K");
    w.home.writeQuorvel("organization_id", "org-1");
    w.home.writeQuorvel("organization", R"({"id":"org-1","projects":[]})");
    auto cli = w.cli();
    cli.service(svc).input("n\n");
    auto r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1);
    const size_t usage = r.err.find("\nUsage:");
    ASSERT_NE(usage, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.substr(0, usage).ends_with("run quorvel auth login")) << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
}

} // namespace
