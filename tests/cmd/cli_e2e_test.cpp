// The built program, run as a child process with a temporary HOME.
#include <gtest/gtest.h>

#include "base/build_config.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::CliResult;
using testsupport::CliRunner;
using testsupport::TempHome;

// The refusal expected when a runtime context flag comes before a subcommand such as sync.
const char* const kRuntimeFlagsRefusal =
    "runtime context flags are supported only for direct prompts and 'quorvel chat'\n";

// With a start position of 0, rfind can only match at index 0, so this is a prefix test that does
// not scan the rest of the string.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Each test gets a fresh TempHome. run builds a new CliRunner for every call, with no service and
// no working directory set.
class CliE2E : public testing::Test {
protected:
  CliResult run(const std::vector<std::string>& args) { return CliRunner(home).run(args); }
  std::string rootHelp() {
    auto r = run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
  }
  TempHome home;
};

TEST_F(CliE2E, RootHelpRoutes) {
  const std::string help = rootHelp();
  ASSERT_TRUE(startsWith(help, "Quorvel CLI provides authentication and configuration")) << help;
  ASSERT_NE(help.find("Use \"quorvel [command] --help\" for more information about a command.\n"),
            std::string::npos);
  // An empty list, a lone flag, --help before init, -h before words, and the help word must all
  // print byte for byte the same root help with empty standard error. So "--help init" gives the
  // root help, unlike "init --help" below.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--context-telemetry"}, {"--help", "init"}, {"-h", "fix", "bug"}, {"help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(args);
    EXPECT_EQ(r.out, help) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
  }
  auto init = run({"init", "--help"});
  EXPECT_EQ(init.exitCode, 0);
  EXPECT_TRUE(startsWith(init.out, "Initialize Quorvel for the current project. This command:"));
  // No file is written by any of this.
  EXPECT_FALSE(home.exists(".quorvel"));
}

TEST_F(CliE2E, Table) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // exact when `outPrefix` is false
    std::string errPrefix; // standard error starts with this
    // When true, out only has to start the output, as in the "-h fix bug" row, which is checked
    // against the start of the root help.
    bool outPrefix = false;
  };
  // An empty kVersion is shown as "dev", the same fallback the version command test expects.
  const std::string version = base::build::kVersion[0] ? base::build::kVersion : "dev";
  // An errPrefix may stop short of the full message. For example, the telemetry row has no newline
  // at its end and the unknown-command row stops after "Usage:\n", so more text may follow.
  const std::vector<Case> cases = {
      {{"chat", "--help"}, 0, "Uso: quorvel chat\n", ""},
      {{"chat", "-h"}, 0, "Uso: quorvel chat\n", ""},
      {{"--help", "chat"}, 0, "Uso: quorvel chat\n", ""},
      {{"chat", "foo"}, 1, "", "unexpected arguments after 'chat': foo\n"},
      {{"--context-output-policy", "compact", "sync"}, 1, "", kRuntimeFlagsRefusal},
      {{"--context-telemetry=maybe", "fix"},
       1,
       "",
       "invalid boolean value \"maybe\" for -context-telemetry"},
      {{"--version"}, 0, "quorvel " + version + "\n", ""},
      {{"-v"}, 0, "quorvel " + version + "\n", ""},
      {{"update"}, 0, "\nNomes: Nome1, Nome2, Nome3\n\n", ""},
      {{"completion"}, 1, "", "Error: unknown command \"completion\" for \"quorvel\"\nUsage:\n"},
      // A direct prompt without a key stops before any request.
      {{"explain", "Version"},
       1,
       "",
       "Error: not authenticated — run 'quorvel auth login' first\n"},
      // A command word in another case is questioned, not sent.
      {{"Version"},
       1,
       "",
       "Error: \"Version\" is not a command; did you mean quorvel version? (to ask the agent, "
       "write more than this one word)\n"},
      {{"-h", "fix", "bug"}, 0, "Quorvel CLI provides", "", true},
      {{"auth", "set-token", "a", "b"},
       1,
       "",
       "Error: accepts at most 1 arg(s), received 2\nUsage:\n"
       "  quorvel auth set-token [token] [flags]\n"},
      {{"profile", "set"}, 1, "", "Error: accepts 1 arg(s), received 0\nUsage:\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    if (c.outPrefix) {
      EXPECT_TRUE(startsWith(r.out, c.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // An empty errPrefix matches any standard error, so the next check requires it to be exactly
    // empty in that case.
    EXPECT_TRUE(startsWith(r.err, c.errPrefix)) << r.err;
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// Neither a command word typed alone nor a prompt without a key reaches the service, and
// `quorvel logout` leaves the key where it is.
TEST_F(CliE2E, NothingIsSentForACommandWordOrWithoutAKey) {
  // The git repository with a Go file gives the prompt a project to work from; a request count of
  // zero shows the command stopped before any call.
  testsupport::FakeService svc;
  testsupport::TempDir repo;
  repo.initGit();
  repo.write("main.go", "package main\n");
  CliRunner cli(home);
  cli.service(svc).cwd(repo.path());
  auto r = cli.run({"explain", "how", "sync", "works"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: not authenticated — run 'quorvel auth login' first\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_FALSE(home.exists(".quorvel"));

  // The key is written only after the first run. The single word "logout" is refused as a command
  // word, and the key file still reads "K" afterwards.
  home.writeQuorvel("api_key", "K");
  r = cli.run({"logout"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: \"logout\" is not a command; did you mean \"quorvel auth logout\"? (to "
                   "ask the agent, write more than this one word)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_EQ(home.readQuorvel("api_key"), "K");
}

TEST_F(CliE2E, VersionCommandInABuildWithoutInformation) {
  // Skipped when any of the three build fields is non-empty; otherwise version prints "dev" and
  // "unknown" for the commit and the date.
  if (base::build::kVersion[0] || base::build::kCommit[0] || base::build::kBuildDate[0]) {
    GTEST_SKIP() << "this build carries build information";
  }
  auto r = run({"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "quorvel dev (commit: unknown, built: unknown)\n");
}

TEST_F(CliE2E, ChatFollowsTheBuildSwitch) {
  auto r = run({"chat"});
  EXPECT_EQ(r.exitCode, 1);
  // Only the exact string "true" takes the disabled branch; any other value expects the
  // no-terminal error. Both branches exit with 1.
  if (std::string_view(base::build::kChatDisabled) == "true") {
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(startsWith(r.err, "The 'quorvel chat' feature is currently under development"));
  } else {
    // Without a terminal the chat says so and draws nothing into the pipe.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: quorvel chat needs a terminal; to ask the agent without one, run: "
                     "quorvel <your question>\n");
  }
}

} // namespace
