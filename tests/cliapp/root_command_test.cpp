// The command tree of the program, run in-process.
#include <gtest/gtest.h>

#include <sstream>

#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/root_command.h"
#include "platform/cli.h"

namespace {

// Outcome of one in-process run: ok is the command's result read through its bool conversion, and
// out and err are what it wrote to the two streams.
struct Run {
  bool ok = false;
  std::string out;
  std::string err;
};

// The root help without the lines of the agent integrations' commands, which are registered
// through their own hook and tested with them.
std::string withoutIntegrationCommands(const std::string& help) {
  std::string out;
  size_t pos = 0;
  // Walks the help one line at a time, keeping each line's own newline, so the kept lines join
  // back into the same layout.
  while (pos < help.size()) {
    size_t end = help.find('\n', pos);
    // With no newline left, end is set to the last character so the final line is still taken
    // whole. For "a\nb" (size 3), the second pass has pos 2 and end 2, so the line is "b", and pos
    // 3 ends the loop.
    if (end == std::string::npos)
      end = help.size() - 1;
    std::string line = help.substr(pos, end - pos + 1);
    bool skip = false;
    // rfind(w, 0) == 0 is a starts-with test. Only listing lines that begin with two spaces, the
    // name and a space are dropped, so a line that merely mentions "mcp" later on stays.
    for (const char* w : {"  mcp ", "  doctor ", "  skills ", "  remove "}) {
      skip = skip || line.rfind(w, 0) == 0;
    }
    if (!skip)
      out += line;
    pos = end + 1;
  }
  return out;
}

// Runs the real root command with fresh string streams, so each call sees only its own output.
Run exec(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto r = cliapp::ExecuteWithArgs(args, out, err);
  return {static_cast<bool>(r), out.str(), err.str()};
}

// The expected root help after the integration lines are cut. It is compared byte for byte, so any
// change to a command's short text, order or spacing must be made here too.
const char* const kRootHelp =
    "Quorvel CLI provides authentication and configuration for AI agent memory management.\n"
    "\n"
    "Quick Start:\n"
    "  1. quorvel auth login\n"
    "  2. quorvel init   (in your project's folder: cd <your project> && quorvel init)\n"
    "  3. quorvel sync\n"
    "  4. Open your preferred agent (Claude, Cursor, Windsurf, etc) and start using!\n"
    "\n"
    "Anything else you type after quorvel is sent to the agent as a prompt, e.g. quorvel "
    "explain how sync works\n"
    "\n"
    "Usage:\n"
    "  quorvel [command]\n"
    "\n"
    "Available Commands:\n"
    "  auth        Authentication commands\n"
    "  chat        Start interactive chat mode\n"
    "  help        Help about any command\n"
    "  init        Initialize Quorvel for the current project\n"
    "  profile     Manage agent profiles\n"
    "  resync      Force a full repository resync and graph rebuild\n"
    "  rules       Manage effective namespace rules\n"
    "  sync        Sync all repository files with Quorvel\n"
    "  update      Update the CLI\n"
    "  version     Print Quorvel CLI version information\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for quorvel\n"
    "  -v, --version   version for quorvel\n"
    "\n"
    "Use \"quorvel [command] --help\" for more information about a command.\n";

TEST(RootCommand, HelpWithoutWordsAndThroughHelp) {
  // No words, the help word, --help and -h must all print the same help and write nothing to err.
  for (auto args : {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}}) {
    auto r = exec(args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(withoutIntegrationCommands(r.out), kRootHelp) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
}

TEST(RootCommand, VersionUpdateAndBuildInformation) {
  // Empty build info gives the fallbacks "dev" and "unknown". The version command adds commit and
  // build time, while --version prints the version alone.
  cliapp::SetBuildInfo("", "", "");
  EXPECT_EQ(cliapp::BuildVersionString(), "quorvel dev (commit: unknown, built: unknown)");
  EXPECT_EQ(exec({"version"}).out, "quorvel dev (commit: unknown, built: unknown)\n");
  EXPECT_EQ(exec({"--version"}).out, "quorvel dev\n");
  EXPECT_EQ(exec({"update"}).out, "\nNomes: Nome1, Nome2, Nome3\n\n");
  // version takes no arguments. The first extra word is named and usage follows, and only the
  // start of err is checked.
  auto extra = exec({"version", "extra", "words"});
  EXPECT_FALSE(extra.ok);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(
      extra.err.rfind("Error: unknown argument \"extra\" for \"quorvel version\"\nUsage:\n", 0), 0u)
      << extra.err;

  cliapp::SetBuildInfo("1.4.0", "abc123", "2025-01-02T03:04:05Z");
  EXPECT_EQ(exec({"version"}).out, "quorvel 1.4.0 (commit: abc123, built: 2025-01-02T03:04:05Z)\n");
  EXPECT_EQ(exec({"-v"}).out, "quorvel 1.4.0\n");
  EXPECT_EQ(cliapp::buildVersion(), "1.4.0");
  // Build info is global to the process, so it is put back to empty for the tests that run after
  // this one.
  cliapp::SetBuildInfo("", "", "");
}

TEST(RootCommand, CommandsWithTheirShortTextsAndFlags) {
  struct Case {
    std::vector<std::string> path;
    std::string shortText;
    std::vector<std::pair<std::string, std::string>> flags; // name, default as shown
  };
  // --api-url has no default of its own: its help names the order of the one rule.
  const std::string api = "";
  // The table must hold every flag a command declares itself, since the count below fails when a
  // flag is added or removed without updating it.
  const std::vector<Case> cases = {
      {{"auth"}, "Authentication commands", {}},
      {{"auth", "login"},
       "Authenticate with Quorvel",
       {{"api-url", api},
        {"web-url", "https://app.quorvel.example"},
        {"token", ""},
        {"debug", "false"}}},
      {{"auth", "logout"}, "Remove the saved Quorvel API key from the current user", {}},
      {{"auth", "set-token"},
       "Save a local Quorvel API token without browser authentication",
       {{"api-url", api}, {"token", ""}}},
      {{"chat"}, "Start interactive chat mode", {}},
      {{"init"},
       "Initialize Quorvel for the current project",
       {{"project", ""},
        {"namespace", ""},
        {"skip-sync", "false"},
        {"skip-mcp", "false"},
        {"api-url", api},
        {"overwrite", "false"},
        {"skills", "true"},
        {"skills-targets", "detected"},
        {"no-git", "false"}}},
      {{"profile"}, "Manage agent profiles", {}},
      {{"profile", "list"}, "List available agent profiles", {}},
      {{"profile", "set"}, "Set active agent profile", {}},
      {{"rules"}, "Manage effective namespace rules", {}},
      {{"rules", "remove"},
       "Remove materialized effective rules from agent files in the current repository",
       {}},
      {{"sync"},
       "Sync all repository files with Quorvel",
       {{"api-url", api}, {"all", "false"}, {"force", "false"}}},
      {{"sync", "status"},
       "Show sync/indexing status for the current local repository",
       {{"api-url", api}}},
      {{"resync"}, "Force a full repository resync and graph rebuild", {{"api-url", api}}},
      {{"update"}, "Update the CLI", {}},
      {{"version"}, "Print Quorvel CLI version information", {}},
  };
  for (const auto& c : cases) {
    // Each case starts at the root and descends one word at a time through findChild. A missing
    // child stops that case at once, before cmd would be dereferenced as null.
    platform::cli::Command* cmd = &cliapp::RootCommand();
    for (const auto& word : c.path) {
      cmd = cmd->findChild(word);
      ASSERT_NE(cmd, nullptr) << testing::PrintToString(c.path);
    }
    EXPECT_EQ(cmd->shortText(), c.shortText);
    EXPECT_FALSE(cmd->hidden());
    // Flags marked autoAdded, such as help, are left out of the count, so only the command's own
    // flags are compared with the table.
    size_t own = 0;
    for (const auto& f : cmd->flags().all())
      own += f->autoAdded ? 0 : 1;
    ASSERT_EQ(own, c.flags.size()) << testing::PrintToString(c.path);
    for (const auto& [name, def] : c.flags) {
      auto* f = cmd->flags().lookup(name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->defValue, def) << name;
      // No flag listed here may have a one-letter shorthand.
      EXPECT_EQ(f->shorthand, 0) << name;
      // Every api-url flag must carry the one shared usage text, whatever command it sits on.
      if (name == "api-url") {
        EXPECT_EQ(f->usage, cliapp::kAPIURLFlagUsage);
      }
    }
  }
}

TEST(RootCommand, ArgumentRules) {
  // set-token accepts at most one argument and profile set exactly one. Both errors are followed
  // by usage, and set-token's usage line is checked too.
  auto setToken = exec({"auth", "set-token", "a", "b"});
  EXPECT_FALSE(setToken.ok);
  EXPECT_EQ(setToken.out, "");
  EXPECT_EQ(setToken.err.rfind("Error: accepts at most 1 arg(s), received 2\nUsage:\n"
                               "  quorvel auth set-token [token] [flags]\n",
                               0),
            0u)
      << setToken.err;

  auto profileSet = exec({"profile", "set"});
  EXPECT_FALSE(profileSet.ok);
  EXPECT_EQ(profileSet.err.rfind("Error: accepts 1 arg(s), received 0\nUsage:\n", 0), 0u)
      << profileSet.err;
}

TEST(RootCommand, IntegrationGroupsPrintTheirHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string helpStart;
  };
  const std::vector<Case> cases = {
      {{"skills"},
       "Manage Quorvel-generated skill scaffolds\n\nUsage:\n  quorvel skills [command]\n"},
      {{"skills", "review"},
       "Manage reviewed skills\n\nUsage:\n  quorvel skills review [command]\n"},
      {{"remove"}, "Remove local Quorvel artifacts\n\nUsage:\n  quorvel remove [flags]\n"},
  };
  // Group commands given no subcommand succeed and print their help, and only the start of that
  // help is checked.
  for (const auto& c : cases) {
    auto r = exec(c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out.rfind(c.helpStart, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The deprecated alias stays out of the listing.
  auto remove = exec({"remove"});
  // The listing must still show the all subcommand while no line mentions "generated".
  EXPECT_NE(remove.out.find("\n  all "), std::string::npos) << remove.out;
  EXPECT_EQ(remove.out.find("generated"), std::string::npos) << remove.out;
}

TEST(RootCommand, GroupsAndChatPrintTheirHelp) {
  auto profile = exec({"profile"});
  // profile's help begins with its long text, and its usage shows both the bare form and the
  // subcommand form.
  EXPECT_TRUE(profile.ok);
  EXPECT_EQ(profile.out.rfind("Manage the agent profile that is active for command execution.", 0),
            0u);
  EXPECT_NE(profile.out.find("  quorvel profile [flags]\n  quorvel profile [command]\n"),
            std::string::npos)
      << profile.out;

  auto rules = exec({"rules"});
  EXPECT_TRUE(rules.ok);
  EXPECT_EQ(
      rules.out.rfind("Manage effective namespace rules\n\nUsage:\n  quorvel rules [command]\n", 0),
      0u)
      << rules.out;

  auto chat = exec({"help", "chat"});
  EXPECT_TRUE(chat.ok);
  EXPECT_NE(chat.out.find("Usage:\n  quorvel chat [flags]\n"), std::string::npos) << chat.out;
  EXPECT_NE(chat.out.find("/skills"), std::string::npos);
  EXPECT_NE(chat.out.find("Type /exit or press Ctrl+C to leave."), std::string::npos);
  // Running chat with no input here prints exactly what help chat prints.
  EXPECT_EQ(exec({"chat"}).out, chat.out);
}

TEST(RootCommand, UnknownWordsFail) {
  // completion is not a registered command, so the root reports it as unknown and fails.
  auto r = exec({"completion"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err.rfind("Error: unknown command \"completion\" for \"quorvel\"\nUsage:\n", 0), 0u)
      << r.err;
  auto flag = exec({"sync", "--bogus"});
  EXPECT_FALSE(flag.ok);
  // An unknown flag fails parsing, and err begins with that flag's name.
  EXPECT_EQ(flag.err.rfind("Error: unknown flag: --bogus\n", 0), 0u);
}

TEST(RootCommand, FlagsAreBoundToTheCommandVariables) {
  // Handlers (and helpers such as init's address resolution) read the bound variables.
  // With --help the flags are read but init does not run.
  exec({"init", "--project", "p1", "--skills=false", "--skills-targets", "claude", "--help"});
  // exec returns without running init because of --help, yet the parsed values are already in the
  // shared initFlags.
  EXPECT_EQ(cliapp::initFlags.project, "p1");
  EXPECT_FALSE(cliapp::initFlags.skills);
  EXPECT_EQ(cliapp::initFlags.skillsTargets, "claude");
  exec({"init", "--help"});
  // A second parse without those flags finds the defaults again, so values from an earlier run do
  // not carry over into the next one.
  EXPECT_EQ(cliapp::initFlags.project, "");
  EXPECT_TRUE(cliapp::initFlags.skills);
  EXPECT_EQ(cliapp::initFlags.skillsTargets, "detected");
}

} // namespace
