// Words a command does not take, through the built program: refused with status 1 before
// anything is changed or sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

// Every file below `dir` with its content, and every folder (as an empty text).
std::map<std::string, std::string> snapshot(const testsupport::TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string rel = e.path().lexically_relative(dir.path()).generic_string();
    files[rel] = e.is_regular_file() ? dir.read(rel) : "";
  }
  return files;
}

TEST(CommandWordsE2E, ExtraWordsAreRefusedAndChangeNothing) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  svc.on("GET", "/v1/agent-profiles",
         Answer::json(R"({"profiles":[{"slug":"default","is_default":true},{"slug":"qa"}]})"));
  home.writeQuorvel("api_key", "K");
  home.writeQuorvel("organization_id", "org-2");
  home.writeQuorvel("api_url", svc.url());
  home.writeQuorvel("config.yaml", "api_url: " + svc.url() + "\n");
  home.write(".cursor/mcp.json", R"({"mcpServers":{"quorvel":{"command":"quorvel"}}})");
  repo.initGit("git@github.com:acme/widgets.git");
  repo.write("QUORVEL.md", "# contract\n");
  repo.write(".mcp.json", R"({"mcpServers":{"quorvel":{"command":"quorvel"}}})");
  repo.write(".claude/skills/quorvel-fix/SKILL.md", "<!-- quorvel:generated-skill:v1 -->\n");
  repo.write("src/debug.log", "trace\n");

  struct Case {
    std::vector<std::string> args;
    std::string error; // the first line on standard error
  };
  const std::vector<Case> cases = {
      {{"remove", "all", "skills"},
       "Error: unknown argument \"skills\" for \"quorvel remove all\""},
      {{"remove", "all", "the", "debug", "logs"},
       "Error: unknown argument \"the\" for \"quorvel remove all\""},
      {{"remove", "skills", "now"},
       "Error: unknown argument \"now\" for \"quorvel remove skills\""},
      // sync has a subcommand (status): a word after it is taken for a mistyped one.
      {{"sync", "src/"}, "Error: unknown command \"src/\" for \"quorvel sync\""},
      {{"sync", "--force", "src/"}, "Error: unknown command \"src/\" for \"quorvel sync\""},
      {{"sync", "status", "now"}, "Error: unknown argument \"now\" for \"quorvel sync status\""},
      {{"resync", "now"}, "Error: unknown argument \"now\" for \"quorvel resync\""},
      {{"init", "web"}, "Error: unknown argument \"web\" for \"quorvel init\""},
      {{"mcp", "instal"}, "Error: unknown command \"instal\" for \"quorvel mcp\""},
      {{"mcp", "uninstall", "cursor"},
       "Error: unknown argument \"cursor\" for \"quorvel mcp uninstall\""},
      {{"skills", "remove", "all"},
       "Error: unknown argument \"all\" for \"quorvel skills remove\""},
      {{"rules", "remvoe"}, "Error: unknown command \"remvoe\" for \"quorvel rules\""},
      {{"rules", "remove", "."}, "Error: unknown argument \".\" for \"quorvel rules remove\""},
      {{"auth", "logout", "now"}, "Error: unknown argument \"now\" for \"quorvel auth logout\""},
      {{"profile", "qa", "extra"}, "Error: accepts at most 1 arg(s), received 2"},
      {{"doctor", "now"}, "Error: unknown argument \"now\" for \"quorvel doctor\""},
      {{"help", "nope"}, "Unknown help topic [`nope`]"},
      // A command word mistyped as the whole prompt is questioned, not sent to the agent.
      {{"snyc"},
       "Error: \"snyc\" is not a command; did you mean quorvel sync? (to ask the "
       "agent, write more than this one word)"},
      {{"Version"},
       "Error: \"Version\" is not a command; did you mean quorvel version? (to ask "
       "the agent, write more than this one word)"},
  };
  const auto homeBefore = snapshot(home);
  const auto repoBefore = snapshot(repo);
  for (const auto& c : cases) {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(repo.path());
    const auto r = cli.run(c.args);
    const std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, 1) << line << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_TRUE(svc.requests().empty()) << line;
    EXPECT_EQ(snapshot(home), homeBefore) << line;
    EXPECT_EQ(snapshot(repo), repoBefore) << line;
  }

  // An unknown subcommand names the one meant.
  {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(repo.path());
    const auto r = cli.run({"mcp", "instal"});
    EXPECT_NE(r.err.find("\n\nDid you mean this?\n\tinstall\n"), std::string::npos) << r.err;
  }

  // `profile <slug>` still switches the profile.
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path());
  auto r = cli.run({"profile", "qa"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Switched to 'qa' profile\n");
  EXPECT_EQ(home.readQuorvel("agent_profile"), "qa\n");
}

} // namespace
