// Every command that reads a service answer judges it the same way: an empty object is not an
// answer, a web page is named as one, an error body reaches the terminal stripped and cut, and
// a 404 is told apart from a busy service. One table of answers against the commands, through
// the built binary (exit status and message).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;

// ESC ]0;… BEL retitles the window, ESC [2J clears the screen.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J";

struct Reply {
  const char* name;
  Answer answer;
};

std::vector<Reply> replies() {
  Answer page = Answer::text("<!doctype html><html><body>Sign in</body></html>");
  page.contentType = "text/html; charset=utf-8";
  return {
      {"empty object", Answer::json("{}")},
      {"web page", page},
      {"500 with escapes", Answer::text("boom" + kHostile + std::string(5000, 'x'), 500)},
      {"404", Answer::json(R"({"error":"not found"})", 404)},
  };
}

struct Command {
  const char* name;
  std::vector<std::string> args;
  // The method and path the reply answers; the other routes answer as a sound service does.
  const char* method;
  const char* path;
};

// What each command says of each reply: {exit status, a line or part of one}.
struct Expected {
  int exitCode;
  std::string says;
};

TEST(ServiceAnswersE2E, EveryCommandJudgesTheAnswerItGets) {
  testsupport::TempHome home;
  home.writeQuorvel("api_key", "k\n");
  home.writeQuorvel("organization_id", "org-1\n");
  home.writeQuorvel("organization", R"({"id":"org-1","projects":[]})");
  const std::vector<Command> commands = {
      {"profile list", {"profile", "list"}, "GET", "/v1/agent-profiles"},
      {"profile set", {"profile", "set", "qa"}, "GET", "/v1/agent-profiles"},
      {"skills review show", {"skills", "review", "show", "s-1"}, "GET", "/v1/skills/s-1"},
      {"skills approve", {"skills", "approve", "s-1"}, "GET", "/v1/skills/s-1"},
      {"skills materialize", {"skills", "materialize", "--targets", "claude"}, "GET", "/v1/skills"},
      {"init",
       {"init", "--project", "web", "--namespace", "main", "--skip-mcp"},
       "POST",
       "/v1/projects"},
      {"prompt",
       {"explain", "how", "the", "sync", "command", "works"},
       "POST",
       "/v1/skills/execute"},
  };
  auto expected = [](const std::string& url, const std::string& command,
                     const std::string& reply) -> Expected {
    const std::string page =
        " with a web page (text/html; charset=utf-8): is " + url + " the service's API address?";
    const bool profile = command.starts_with("profile");
    const bool skill = command == "skills review show" || command == "skills approve";
    if (reply == "empty object") {
      if (profile)
        return {1, url + " answered /v1/agent-profiles without profiles"};
      if (skill)
        return {1, url + " answered /v1/skills/s-1 without id"};
      if (command == "skills materialize") // no list: no skills of the service
        return {0, "✓ Skills materialized"};
      if (command == "init")
        return {1, "invalid response: missing project id"};
      return {1, url + " answered /v1/skills/execute without generated_text"};
    }
    if (reply == "web page") {
      if (profile)
        return {1, url + " answered /v1/agent-profiles" + page};
      if (skill)
        return {1, url + " answered /v1/skills/s-1" + page};
      if (command == "skills materialize")
        return {1, url + " answered /v1/skills" + page};
      if (command == "init")
        return {1, url + " answered /v1/projects" + page};
      return {1, url + " answered /v1/skills/execute" + page};
    }
    if (reply == "500 with escapes") {
      if (profile)
        return {1, "API error (500): boom]0;owned[2J"};
      if (skill)
        return {1, "failed to fetch skill: status 500: boom]0;owned[2J"};
      if (command == "skills materialize")
        return {1, "failed to list skills from API: status 500"};
      if (command == "init")
        return {1, "failed to create project: status 500"};
      return {1, "API error (500): boom]0;owned[2J"};
    }
    if (profile)
      return {1, R"(API error (404): {"error":"not found"})"};
    if (skill)
      return {1, R"(failed to fetch skill: status 404: {"error":"not found"})"};
    if (command == "skills materialize")
      return {1, "failed to list skills from API: status 404"};
    if (command == "init")
      return {1, "failed to create project: status 404"};
    return {1, "API error (404): not found"};
  };

  for (const Reply& reply : replies()) {
    for (const Command& command : commands) {
      const std::string cell = std::string(command.name) + " / " + reply.name;
      testsupport::TempDir repo;
      repo.initGit();
      testsupport::FakeService svc;
      svc.on("GET", "/v1/projects", Answer::json(R"({"projects":[]})"));
      svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
      svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"explain"})"));
      svc.on("POST", "/v1/context", Answer::json("{}"));
      svc.on(command.method, command.path, reply.answer);
      testsupport::CliRunner cli(home);
      cli.service(svc).cwd(repo.path()).input("y\n");
      const auto r = cli.run(command.args);
      const Expected want = expected(svc.url(), command.name, reply.name);
      EXPECT_EQ(r.exitCode, want.exitCode) << cell << "\n" << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(want.says), std::string::npos)
          << cell << ": wanted " << want.says << "\n"
          << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << cell << "\n" << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find("parse error"), std::string::npos) << cell << "\n" << r.err;
      EXPECT_LT(r.out.size() + r.err.size(), 8u * 1024) << cell;
      if (command.name == std::string("skills review show")) {
        EXPECT_EQ(r.out.find("ID: s-1"), std::string::npos) << cell << ": not answered";
      }
      if (command.name == std::string("skills approve")) {
        EXPECT_TRUE(svc.requestsTo("PUT", "/v1/skills/s-1").empty()) << cell;
      }
    }
  }
}

// Only a busy or failing service is worth asking again; a 404 came from something that is not
// the API, and the address is what to look at.
TEST(ServiceAnswersE2E, DoctorSendsA404ToTheAddress) {
  testsupport::TempHome home;
  home.writeQuorvel("api_key", "k\n");
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("GET", "/health", Answer::json("{}"));
  svc.on("GET", "/v1/projects", Answer::json(R"({"error":"not found"})", 404));
  const auto r = testsupport::CliRunner(home).service(svc).cwd(repo.path()).run({"doctor"});
  EXPECT_NE(r.out.find("   ❌ API key verification failed (status 404)\n      Set the service "
                       "address with QUORVEL_API_URL"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("try again later"), std::string::npos) << r.out;
}

} // namespace
