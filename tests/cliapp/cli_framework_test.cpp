// The command framework on a small tree of its own: parsing, help layout, errors.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/cli.h"

namespace {

using platform::cli::Command;
using Args = std::vector<std::string>;

// The result of one execute call: success, both output streams, and the error message when it
// failed.
struct Run {
  bool ok = false;
  std::string out;
  std::string err;
  std::string errorMessage;
};

// A root with a persistent flag, one command with flags of every type, a hidden command, a
// group without handler and a command with an argument rule.
class Tree {
public:
  // The handlers capture this and the flags bind to pointers into this object, so a Tree must not
  // be copied or moved once it is built.
  Tree() : root("tool", "Tool short", "Tool long text.\n\n") {
    // The backquoted word in the usage text becomes the value name in help, shown as "--config
    // file".
    root.persistentFlags().stringFlag("config", "", "config `file` to read");
    auto& run = root.addCommand("run [target]", "Run something");
    run.flags().stringVar(&name, "name", "anon", "who runs", 'n');
    run.flags().boolVar(&fast, "fast", false, "go fast", 'f');
    run.flags().boolFlag("quiet", false, "less output", 'q');
    run.flags().intVar(&count, "count", 1, "how many times", 'c');
    run.flags().stringSliceVar(&tags, "tag", {}, "tags to attach");
    // Without an argument rule, a command refuses any positional word (see
    // WordsACommandDoesNotTakeAreRefused).
    run.setArgs(platform::cli::anyArgs());
    run.setRun([this](Command& cmd, const Args& args) -> base::Result<void> {
      seen = args;
      nameChanged = cmd.changed("name");
      config = cmd.getString("config");
      quiet = cmd.getBool("quiet");
      cmd.out() << "ran\n";
      return {};
    });
    root.addCommand("secret", "Hidden thing")
        .setHidden()
        .setRun([](Command& cmd, const Args&) -> base::Result<void> {
          cmd.out() << "secret ran\n";
          return {};
        });
    // Built when first needed, as the program's own groups are.
    root.addCommand("group", "A group").setChildren([this](Command& group) {
      ++groupBuilds;
      group.addCommand("one [x]", "Exactly one")
          .setArgs(platform::cli::exactArgs(1))
          .setRun([](Command&, const Args&) -> base::Result<void> { return {}; });
      group.addCommand("fail", "Fails").setRun([](Command&, const Args&) -> base::Result<void> {
        return base::fail("boom");
      });
      group.addCommand("told", "Reports its own failure")
          .setRun([](Command& cmd, const Args&) -> base::Result<void> {
            cmd.out() << "❌ told\n";
            // ErrReported marks a failure the command has already printed, so the framework adds
            // neither an error line nor usage.
            return base::fail(platform::cli::ErrReported());
          });
    });
    // serve both runs itself and has a subcommand, so a stray word under it is judged against its
    // children.
    auto& serve = root.addCommand("serve", "Runs, and has subcommands");
    serve.setRun([this](Command&, const Args&) -> base::Result<void> {
      served = true;
      return {};
    });
    serve.addCommand("stop", "Stops").setRun([](Command&, const Args&) -> base::Result<void> {
      return {};
    });
    // The version template prints the root's name and version for --version.
    root.setVersion("1.2.3", "{{.Name}} {{.Version}}\n");
  }

  Run exec(const Args& args) {
    std::ostringstream out, err;
    auto r = root.execute(args, out, err);
    Run res{static_cast<bool>(r), out.str(), err.str(), r ? "" : r.error().message()};
    return res;
  }

  Command root;
  std::string name;
  bool fast = false;
  int count = 0;
  std::vector<std::string> tags;
  Args seen;
  bool nameChanged = false;
  std::string config;
  bool quiet = false;
  bool served = false;
  int groupBuilds = 0;
};

// A run of one command builds no other command's subcommands; a run below a group builds them
// once, and help, which lists them, reads the same tree.
TEST(CliFramework, SubcommandsAreBuiltWhenFirstNeeded) {
  // All runs share one Tree. run and --version leave the count at 0, and one, fail and --help on
  // the group build it only once.
  Tree t;
  ASSERT_TRUE(t.exec({"run", "x"}).ok);
  ASSERT_TRUE(t.exec({"--version"}).ok);
  EXPECT_EQ(t.groupBuilds, 0);
  ASSERT_TRUE(t.exec({"group", "one", "x"}).ok);
  EXPECT_FALSE(t.exec({"group", "fail"}).ok);
  const auto help = t.exec({"group", "--help"});
  EXPECT_NE(help.out.find("  fail        Fails\n"), std::string::npos) << help.out;
  EXPECT_EQ(t.groupBuilds, 1);
}

// Worked cases: "-fc 3" bundles shorthands, 0x10 is read as 16 and 010 as 8, "--fast false" leaves
// "false" as a positional word, comma-separated tags split and repeats append, "--" ends flags,
// and "-" alone is a positional word.
TEST(CliFramework, FlagsAnywhereAfterTheCommandWords) {
  struct Case {
    Args args;
    std::string name;
    bool fast;
    int count;
    std::vector<std::string> tags;
    Args positional;
  };
  const std::vector<Case> cases = {
      {{"run"}, "anon", false, 1, {}, {}},
      {{"run", "--name=bo", "x"}, "bo", false, 1, {}, {"x"}},
      {{"run", "x", "--name", "bo"}, "bo", false, 1, {}, {"x"}},
      {{"run", "-n", "bo"}, "bo", false, 1, {}, {}},
      {{"run", "-nbo"}, "bo", false, 1, {}, {}},
      {{"run", "-n=bo"}, "bo", false, 1, {}, {}},
      {{"run", "-fc", "3"}, "anon", true, 3, {}, {}},
      {{"run", "--fast=false", "--count=0x10"}, "anon", false, 16, {}, {}},
      {{"run", "--fast", "false", "-c", "010"}, "anon", true, 8, {}, {"false"}},
      {{"--config", "c.yaml", "run", "a"}, "anon", false, 1, {}, {"a"}},
      {{"run", "--tag", "a,b", "--tag=c"}, "anon", false, 1, {"a", "b", "c"}, {}},
      {{"run", "--", "--name", "-f"}, "anon", false, 1, {}, {"--name", "-f"}},
      {{"run", "-", "x"}, "anon", false, 1, {}, {"-", "x"}},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.exec(c.args);
    ASSERT_TRUE(r.ok) << testing::PrintToString(c.args) << ": " << r.err;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(t.name, c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(t.fast, c.fast) << testing::PrintToString(c.args);
    EXPECT_EQ(t.count, c.count) << testing::PrintToString(c.args);
    EXPECT_EQ(t.tags, c.tags) << testing::PrintToString(c.args);
    EXPECT_EQ(t.seen, c.positional) << testing::PrintToString(c.args);
  }
}

// Messages follow the strconv wording for bad numbers and booleans. In "-fz" the valid f is
// skipped and z is reported.
TEST(CliFramework, FlagErrorsAreReportedWithTheUsage) {
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"run", "-fz"}, "unknown shorthand flag: 'z' in -z"},
      {{"run", "--name"}, "flag needs an argument: --name"},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "--count", "many"},
       "invalid argument \"many\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"many\": "
       "invalid syntax"},
      {{"run", "--fast=maybe"},
       "invalid argument \"maybe\" for \"-f, --fast\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"group", "one"}, "accepts 1 arg(s), received 0"},
      {{"group", "one", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"group", "fail"}, "boom"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.exec(c.args);
    EXPECT_FALSE(r.ok) << testing::PrintToString(c.args);
    EXPECT_EQ(r.errorMessage, c.message);
    EXPECT_EQ(r.out, "");
    // Failures print "Error:" and the message, then the usage, then a blank line, all on the error
    // stream.
    ASSERT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n") << "usage is followed by an empty line";
  }
}

// Flags are sorted by long name and aligned. Defaults are shown unless they are false or empty.
// Persistent flags from the root appear under Global Flags.
TEST(CliFramework, UsageOfAFailedCommandIsExact) {
  Tree t;
  auto r = t.exec({"run", "--nope"});
  EXPECT_EQ(r.err, "Error: unknown flag: --nope\n"
                   "Usage:\n"
                   "  tool run [target] [flags]\n"
                   "\n"
                   "Flags:\n"
                   "  -c, --count int     how many times (default 1)\n"
                   "  -f, --fast          go fast\n"
                   "  -h, --help          help for run\n"
                   "  -n, --name string   who runs (default \"anon\")\n"
                   "  -q, --quiet         less output\n"
                   "      --tag strings   tags to attach\n"
                   "\n"
                   "Global Flags:\n"
                   "      --config file   config file to read\n"
                   "\n");
}

// The help command is added to the listing, the hidden command is left out, and -v/--version
// appear on the root only.
TEST(CliFramework, RootHelpListsVisibleCommandsSorted) {
  Tree t;
  auto r = t.exec({"--help"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Tool long text.\n"
                   "\n"
                   "Usage:\n"
                   "  tool [command]\n"
                   "\n"
                   "Available Commands:\n"
                   "  group       A group\n"
                   "  help        Help about any command\n"
                   "  run         Run something\n"
                   "  serve       Runs, and has subcommands\n"
                   "\n"
                   "Flags:\n"
                   "      --config file   config file to read\n"
                   "  -h, --help          help for tool\n"
                   "  -v, --version       version for tool\n"
                   "\n"
                   "Use \"tool [command] --help\" for more information about a command.\n");
  // The same text without any word, through `help`, and for a group without handler.
  EXPECT_EQ(t.exec({}).out, r.out);
  // An empty argument list, "help" and "--help" all print the same root help.
  EXPECT_EQ(t.exec({"help"}).out, r.out);
  EXPECT_NE(t.exec({"group"}).out.find("Available Commands:\n  fail        Fails\n"),
            std::string::npos);
}

// Help printed through the help command matches --help and -h placed anywhere after the command
// words.
TEST(CliFramework, HelpCommandAndHelpFlagShowTheCommandsHelp) {
  Tree t;
  auto viaFlag = t.exec({"run", "-h", "--nope-is-not-reached"});
  // A flag error comes before help, as in the library this mimics.
  EXPECT_FALSE(viaFlag.ok);
  auto help = t.exec({"help", "run"});
  ASSERT_TRUE(help.ok);
  EXPECT_EQ(help.out.rfind("Run something\n\nUsage:\n  tool run [target] [flags]\n", 0), 0u)
      << help.out;
  EXPECT_EQ(t.exec({"run", "--help"}).out, help.out);
  EXPECT_EQ(t.exec({"run", "x", "-h"}).out, help.out);
  EXPECT_TRUE(t.seen.empty()) << "help must not run the handler";

  // An unknown topic, or words after a command that takes none, fail (status 1) with the
  // topic line and the root's usage only.
  for (const Args& topic : {Args{"nope"}, Args{"group", "nope"}, Args{"group", "fail", "x"}}) {
    // Each topic is placed after "help" to build the argument list.
    auto unknown = t.exec([&] {
      Args a{"help"};
      a.insert(a.end(), topic.begin(), topic.end());
      return a;
    }());
    EXPECT_FALSE(unknown.ok) << testing::PrintToString(topic);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("Unknown help topic [`" + topic[0] + "`", 0), 0u) << unknown.err;
    EXPECT_NE(unknown.err.find("]\nUsage:\n  tool [command]\n"), std::string::npos) << unknown.err;
    EXPECT_EQ(unknown.err.find("Error:"), std::string::npos) << unknown.err;
  }
}

// A command without an argument rule takes no words; one with subcommands reports a word that
// names none of them as an unknown command, whether it runs itself or only shows its help.
TEST(CliFramework, WordsACommandDoesNotTakeAreRefused) {
  // Words after commands without an argument rule are refused, and a close misspelling under a
  // group or a runnable parent gets a suggestion. None of these runs serve's handler.
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"group", "fail", "now"}, "unknown argument \"now\" for \"tool group fail\""},
      {{"secret", "--config", "c", "x", "y"}, "unknown argument \"x\" for \"tool secret\""},
      {{"group", "oen", "a"},
       "unknown command \"oen\" for \"tool group\"\n\nDid you mean "
       "this?\n\tone\n"},
      {{"serve", "stpo"},
       "unknown command \"stpo\" for \"tool serve\"\n\nDid you mean "
       "this?\n\tstop\n"},
      {{"serve", "stop", "now"}, "unknown argument \"now\" for \"tool serve stop\""},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.exec(c.args);
    EXPECT_FALSE(r.ok) << testing::PrintToString(c.args);
    EXPECT_EQ(r.errorMessage, c.message) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:\n", 0), 0u) << r.err;
    EXPECT_FALSE(t.served);
  }
  Tree t;
  ASSERT_TRUE(t.exec({"serve"}).ok);
  EXPECT_TRUE(t.served);
}

// The command's own line is the only output; the error stream stays empty.
TEST(CliFramework, AFailureTheCommandReportedItselfIsNotPrintedAgain) {
  Tree t;
  auto r = t.exec({"group", "told"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "❌ told\n");
  EXPECT_EQ(r.err, "");
}

// "rum" is close to "run" and gets a suggestion; "completion" is close to nothing and gets none.
TEST(CliFramework, UnknownCommandSuggestsCloseNames) {
  Tree t;
  auto r = t.exec({"rum"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorMessage, "unknown command \"rum\" for \"tool\"\n\nDid you mean this?\n\trun\n");
  auto far = t.exec({"completion"});
  EXPECT_EQ(far.errorMessage, "unknown command \"completion\" for \"tool\"");
  EXPECT_EQ(far.err.rfind("Error: unknown command \"completion\" for \"tool\"\nUsage:\n", 0), 0u);
  // A word that only looks like a flag value is not taken for a command.
  auto value = t.exec({"--config", "run"});
  EXPECT_TRUE(value.ok);
  EXPECT_EQ(value.out.rfind("Tool long text.", 0), 0u) << value.out;
}

// A hidden command runs, stays out of help, and is not offered as a suggestion even for "secreet".
TEST(CliFramework, HiddenCommandsRunButAreNotListed) {
  Tree t;
  EXPECT_EQ(t.exec({"secret"}).out, "secret ran\n");
  EXPECT_EQ(t.exec({"--help"}).out.find("secret"), std::string::npos);
  EXPECT_EQ(t.exec({"secreet"}).errorMessage, "unknown command \"secreet\" for \"tool\"");
}

// --version exists only on the root; under run it is an unknown flag.
TEST(CliFramework, VersionFlagOnTheRootOnly) {
  Tree t;
  EXPECT_EQ(t.exec({"--version"}).out, "tool 1.2.3\n");
  EXPECT_EQ(t.exec({"-v"}).out, "tool 1.2.3\n");
  EXPECT_EQ(t.exec({"run", "--version"}).errorMessage, "unknown flag: --version");
}

// Every flag, its changed mark and bound variables return to their defaults before the next
// execute on the same Tree.
TEST(CliFramework, FlagsGoBackToTheirDefaultsBetweenRuns) {
  Tree t;
  ASSERT_TRUE(t.exec({"run", "--name", "bo", "--tag", "a", "-q"}).ok);
  EXPECT_TRUE(t.nameChanged);
  EXPECT_TRUE(t.quiet);
  ASSERT_TRUE(t.exec({"run"}).ok);
  EXPECT_EQ(t.name, "anon");
  EXPECT_TRUE(t.tags.empty());
  EXPECT_FALSE(t.nameChanged);
  EXPECT_FALSE(t.quiet);
}

// setFlag marks only the flag it sets as changed, and fails for a value that does not parse or a
// flag that does not exist.
TEST(CliFramework, SetFlagMarksChangedAndRefusesBadValues) {
  Tree t;
  Command* run = t.root.findChild("run");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->setFlag("name", "set"));
  EXPECT_EQ(t.name, "set");
  EXPECT_TRUE(run->changed("name"));
  EXPECT_FALSE(run->changed("fast"));
  EXPECT_FALSE(run->changed("no-such-flag"));
  EXPECT_FALSE(run->setFlag("count", "x"));
  EXPECT_FALSE(run->setFlag("nope", "x"));
}

TEST(CliFramework, HiddenDefaultIsNotShown) {
  Command root("tool", "short");
  auto& serve = root.addCommand("serve", "Serve");
  serve.setRun([](Command&, const Args&) -> base::Result<void> { return {}; });
  // Clearing defValue after the flag is created keeps the real default out of help, though the
  // flag still has it.
  serve.flags().stringFlag("token", "from-env-secret", "Bearer token").defValue = "";
  std::ostringstream out, err;
  ASSERT_TRUE(root.execute({"serve", "--help"}, out, err));
  EXPECT_EQ(out.str().find("from-env-secret"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("      --token string   Bearer token\n"), std::string::npos)
      << out.str();
}

} // namespace
