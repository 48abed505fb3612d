/*
 * Tests the `mcp install` command end to end, along with its TOML and YAML writers. InstallFixture
 * gives each test a temporary HOME and working folder, unsets CLINE_DIR, sets QUORVEL_API_URL, and
 * pins the MCP entry point; TearDown restores the folder and the entry point. install() runs
 * runMcpInstall, returning its success and printed output, with any error appended after "ERR ".
 * Tests create agent folders under HOME so agents are detected, then compare each written config
 * with golden text. They also check that merging keeps other content, a bad file fails only its
 * agent, and URL flags are validated and pinned. Symlinks are written through and project
 * companions are created. The McpWriters tests call the upsert and remove helpers directly on
 * strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cliapp/agents/agent_registry.h"
#include "cliapp/agents/agent_yaml.h"
#include "cliapp/agents/mcp_install.h"
#include "support/cli_runner.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace cliapp;
using testsupport::ScopedEnv;

namespace {

// The backslash makes every writer show its escaping. kCmd is this path as a quoted string with
// the backslash doubled, the form expected in the JSON, TOML and YAML outputs alike.
constexpr const char* kExe = "/opt/q\\uorvel/bin/quorvel";

// A fresh HOME and working folder, a pinned entry point and API URL.
struct InstallFixture : ::testing::Test {
  // Members are built in declaration order before SetUp. Each ScopedEnv restores its variable when
  // the fixture is destroyed, after TearDown.
  testsupport::TempHome home;
  testsupport::TempDir repo;
  ScopedEnv homeEnv{"HOME", home.str()};
  // std::nullopt unsets the variable for the test's duration rather than setting it empty.
  ScopedEnv cline{"CLINE_DIR", std::nullopt};
  ScopedEnv url{"QUORVEL_API_URL", "http://api.test"};
  // Captured at construction, before SetUp changes into the temporary folder, so TearDown can
  // return there.
  fs::path oldCwd = fs::current_path();

  // The entry point is pinned before any install so the code does not search PATH for one.
  void SetUp() override {
    setMCPEntrypointForTesting(kExe);
    fs::current_path(repo.path());
  }
  // The working folder is restored in TearDown, which runs before the members are destroyed and
  // the temporary folders deleted.
  void TearDown() override {
    fs::current_path(oldCwd);
    setMCPEntrypointForTesting("");
  }
  // The error text follows the output with no separator; some tests match across that join.
  std::pair<bool, std::string> install() {
    std::ostringstream out;
    auto r = runMcpInstall(out, nullptr);
    return {r.has_value(), out.str() + (r ? "" : "ERR " + r.error().message())};
  }
};

// The args array as it prints inside an entry two levels deep. ind shifts it one level further for
// entries that sit deeper.
const std::string kArgs = "[\n      \"mcp\",\n      \"serve\"\n    ]";
const std::string kCmd = "\"/opt/q\\\\uorvel/bin/quorvel\"";

} // namespace

TEST_F(InstallFixture, GoldenFilesPerShape) {
  for (const char* dir :
       {".cursor", ".codeium/windsurf", ".rivez", ".vscode", ".gemini", ".kiro", ".augment",
        ".continue", ".factory", ".config/goose", ".roo", ".config/amp", ".cline"})
    home.mkdir(dir);
  // An empty file is enough for detection, and the install fills it with a whole document.
  home.write(".config/opencode.json", "");
  // A process-wide setting, cleared at the end of the test so later tests see none.
  mcpInstallAPIURL = "http://api.test"; // as given with --api-url
  auto [ok, out] = install();
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find("Detected 15 agent(s):\n  - Claude Code\n  - Cline\n"), std::string::npos);
  EXPECT_NE(out.find("✓ Configured Amp\n\nQuorvel MCP server installed successfully!\n"),
            std::string::npos);

  const std::string envBoth = "\"env\": {\n      \"QUORVEL_API_URL\": \"http://api.test\",\n"
                              "      \"QUORVEL_NAMESPACE_ROOT\": \"${workspaceFolder}\"\n    }";
  const std::string envURL = "\"env\": {\n      \"QUORVEL_API_URL\": \"http://api.test\"\n    }";
  // Builds the two-space, no-final-break document shared by most agents; only the entry's members
  // differ.
  auto j = [&](std::string members) {
    return "{\n  \"mcpServers\": {\n    \"quorvel\": {\n      " + members + "\n    }\n  }\n}";
  };
  // Adds two spaces after each line break, so a block that was printed at one depth matches the
  // golden text one level deeper.
  auto ind = [](std::string s) { // one level deeper than the entry itself
    std::string deeper;
    for (char c : s) {
      deeper += c;
      if (c == '\n')
        deeper += "  ";
    }
    return deeper;
  };
  const std::string args = "\"args\": " + ind(kArgs);
  const std::string cmd = "\"command\": " + kCmd;
  // Entry keys come out in alphabetical order, such as args, command, env and type, whatever shape
  // each agent uses.
  EXPECT_EQ(home.read(".claude/settings.json"),
            j(args + ",\n      " + cmd + ",\n      " + ind(envURL)));
  EXPECT_EQ(home.read(".cursor/mcp.json"), j(args + ",\n      " + cmd + ",\n      " + ind(envBoth) +
                                             ",\n      \"type\": \"stdio\""));
  EXPECT_EQ(home.read(".cline/data/settings/cline_mcp_settings.json"),
            home.read(".cursor/mcp.json"));
  EXPECT_EQ(home.read(".roo/mcp_settings.json"), home.read(".cursor/mcp.json"));
  EXPECT_EQ(home.read(".codeium/windsurf/mcp_config.json"),
            j(args + ",\n      " + cmd + ",\n      " + ind(envBoth)));
  EXPECT_EQ(home.read(".kiro/settings/mcp.json"), home.read(".claude/settings.json"));
  EXPECT_EQ(home.read(".augment/settings.json"), home.read(".claude/settings.json"));
  EXPECT_EQ(home.read(".gemini/settings.json"),
            j(args + ",\n      " + cmd + ",\n      " + ind(envURL) + ",\n      \"trust\": true"));
  EXPECT_EQ(home.read(".factory/mcp.json"),
            j(args + ",\n      " + cmd + ",\n      \"disabled\": false,\n      " + ind(envURL) +
              ",\n      \"type\": \"stdio\""));
  std::string vscode = home.read(".cursor/mcp.json");
  // The file equals the one with mcpServers except that the container key is servers; 10 is the
  // length of "mcpServers".
  vscode.replace(vscode.find("mcpServers"), 10, "servers");
  EXPECT_EQ(home.read(".vscode/mcp.json"), vscode);
  // This agent nests the container one level down, under amp.mcpServers, so every line gains two
  // spaces.
  EXPECT_EQ(home.read(".config/amp/settings.json"),
            "{\n  \"amp\": {\n    \"mcpServers\": {\n      \"quorvel\": {\n        \"args\": [\n"
            "          \"mcp\",\n          \"serve\"\n        ],\n        \"command\": " +
                kCmd +
                ",\n        \"env\": {\n          \"QUORVEL_API_URL\": \"http://api.test\",\n"
                "          \"QUORVEL_NAMESPACE_ROOT\": \"${workspaceFolder}\"\n        }\n      }\n"
                "    }\n  }\n}");
  // This shape merges the executable and args into one command array and adds a $schema member and
  // enabled: true.
  EXPECT_EQ(
      home.read(".config/opencode.json"),
      "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"quorvel\": "
      "{\n      \"command\": [\n        " +
          kCmd +
          ",\n        \"mcp\",\n        \"serve\"\n      ],\n      \"enabled\": true,\n"
          "      \"type\": \"local\"\n    }\n  }\n}");
  // The TOML writer adds a marker comment and an env table that pins QUORVEL_AGENT.
  EXPECT_EQ(home.read(".rivez/config.toml"),
            "# Quorvel MCP server (added by quorvel mcp install)\n[mcp_servers.quorvel]\n"
            "command = " +
                kCmd + "\nargs = [\"mcp\", \"serve\"]\nenv = { QUORVEL_AGENT = \"rivez\" }\n");
  EXPECT_EQ(home.read(".continue/config.yaml"),
            "name: Quorvel MCP\nversion: 0.0.1\nschema: v1\nmcpServers:\n  - name: quorvel\n"
            "    type: stdio\n    command: " +
                kCmd + "\n    args:\n      - \"mcp\"\n      - \"serve\"\n");
  EXPECT_EQ(home.read(".config/goose/config.yaml"),
            "extensions:\n  quorvel:\n    enabled: true\n    type: stdio\n    cmd: " + kCmd +
                "\n    args:\n      - \"mcp\"\n      - \"serve\"\n");
  // Project rows are skipped: the install writes only the user-level files in HOME.
  for (const auto& c : getSupportedMCPClients()) {
    if (c.Name.find("(project)") == std::string::npos) {
      EXPECT_TRUE(isQuorvelConfigured(c)) << c.Name;
    }
  }
  // The install leaves the setting as given.
  EXPECT_EQ(mcpInstallAPIURL, "http://api.test");
  mcpInstallAPIURL.clear();
}

TEST_F(InstallFixture, KeepsOtherContentAndReplacesTheEntryWhole) {
  home.mkdir(".cursor");
  // A member outside the container is present, and the file already holds a quorvel entry with an
  // extra key.
  home.write(".cursor/mcp.json",
             R"({"z":{"k":9007199254740993},"mcpServers":{"other":{"command":"x"},)"
             R"("quorvel":{"command":"old","custom":1}}})");
  ASSERT_TRUE(install().first);
  // Running twice checks that a repeated install rewrites one entry and does not duplicate it.
  ASSERT_TRUE(install().first);
  const std::string text = home.read(".cursor/mcp.json");
  // Spliced in the file's own layout: the other members stay byte for byte.
  EXPECT_NE(text.find(R"("other":{"command":"x"},"quorvel":{)"), std::string::npos) << text;
  // The old entry is replaced whole: its extra key and old command are gone.
  EXPECT_EQ(text.find("custom"), std::string::npos);
  // The large integer keeps its digits exactly, showing the other members are copied as text
  // rather than reformatted.
  EXPECT_TRUE(text.starts_with(R"({"z":{"k":9007199254740993},)")) << text;
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
}

TEST_F(InstallFixture, UnparsableFileFailsThatAgentOnly) {
  home.mkdir(".cursor");
  // A comment that this agent's file reading does not accept makes the whole file unreadable for
  // it.
  const std::string broken = "{ // mine\n  \"mcpServers\": {}\n}\n";
  home.write(".cursor/mcp.json", broken);
  home.mkdir(".gemini");
  auto [ok, out] = install();
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("✗ Failed to configure Cursor: "), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Configured Gemini CLI\n"), std::string::npos);
  // The run still succeeds overall, because at least one agent was configured; the summary counts
  // successes against detected agents.
  EXPECT_NE(out.find("⚠ Quorvel MCP server installed for 2 of 3 agent(s); see the failures "
                     "above.\n"),
            std::string::npos);
  // The failing agent's file is left exactly as it was.
  EXPECT_EQ(home.read(".cursor/mcp.json"), broken);
}

TEST_F(InstallFixture, NoAgentConfiguredIsAnError) {
  // The only detected agent's file holds an array, not an object, so it fails; zero successes
  // turns the run into an error that counts the failures.
  home.write(".claude/settings.json", "[]");
  auto [ok, out] = install();
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("✗ Quorvel MCP server was not configured for any agent.\n"
                     "ERR failed to configure any AI agent (1 failed)"),
            std::string::npos)
      << out;
}

TEST_F(InstallFixture, NoEntrypointWritesNothing) {
  setMCPEntrypointForTesting("");
  // The test binary is not a quorvel executable and PATH holds none.
  ScopedEnv path("PATH", repo.str());
  auto [ok, out] = install();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "✓ Installing Quorvel MCP server...\n\nERR failed to find quorvel MCP "
                 "entrypoint: quorvel not found in PATH or repository bin/\nEnsure the unified "
                 "'quorvel' CLI is installed and available in PATH");
  // No agent folder was created, proving the failure happens before writing.
  EXPECT_FALSE(home.exists(".claude"));
}

TEST_F(InstallFixture, ApiURLResolution) {
  // Surrounding spaces are trimmed when the URL is resolved and put into the override.
  mcpInstallAPIURL = "  http://init.test ";
  EXPECT_EQ(resolveMCPInstallAPIURL(nullptr).value(), "http://init.test");
  EXPECT_EQ(mcpServerEnvOverride("cursor").at("QUORVEL_API_URL"), "http://init.test");
  ASSERT_TRUE(install().first);
  EXPECT_NE(home.read(".claude/settings.json").find("http://init.test"), std::string::npos);
  // The install restores the global to its untrimmed value after using it.
  EXPECT_EQ(mcpInstallAPIURL, "  http://init.test "); // restored
  mcpInstallAPIURL.clear();
  // Nothing given on the command line: the address of the environment is not pinned, and the
  // entry rewritten loses the address pinned before.
  EXPECT_EQ(resolveMCPInstallAPIURL(nullptr).value(), "");
  ASSERT_TRUE(install().first);
  // With no URL given, the rewritten entry carries no address even though the environment has one.
  EXPECT_EQ(home.read(".claude/settings.json").find("QUORVEL_API_URL"), std::string::npos)
      << home.read(".claude/settings.json");
  // Some agent ids get no override at all. Ids are trimmed first: " roo " yields the single URL
  // key.
  EXPECT_TRUE(mcpServerEnvOverride("qodo").empty());
  EXPECT_TRUE(mcpServerEnvOverride(" claude-project ").empty());
  EXPECT_EQ(mcpServerEnvOverride(" roo ").size(), 1u);
}

// A user's dotfiles link is rewritten through: the link stays, its target gets the entry.
TEST_F(InstallFixture, LinkedUserSettingsAreWrittenThroughTheLink) {
  home.write("dotfiles/cursor/mcp.json", "{\"mcpServers\":{\"mine\":{\"command\":\"x\"}}}");
  home.mkdir(".cursor");
  // A relative link inside .cursor points to a file under dotfiles.
  fs::create_symlink("../dotfiles/cursor/mcp.json", home.path() / ".cursor" / "mcp.json");
  ASSERT_TRUE(install().first);
  EXPECT_TRUE(fs::is_symlink(home.path() / ".cursor" / "mcp.json"));
  const std::string target = home.read("dotfiles/cursor/mcp.json");
  EXPECT_NE(target.find("\"quorvel\""), std::string::npos) << target;
  EXPECT_NE(target.find("\"mine\""), std::string::npos) << target;
}

// The address of --api-url is checked before anything is written; a valid one is pinned and a
// later install without it takes the pin away again.
TEST_F(InstallFixture, ApiURLFlagIsCheckedAndPinnedOnlyWhenGiven) {
  home.mkdir(".cursor");
  testsupport::CliRunner cli(home);
  cli.cwd(repo.path()).env("QUORVEL_API_URL", "http://api.test");
  // A value with no scheme and one with a query are both rejected with exit code 1 before any file
  // exists.
  for (const char* bad : {"api.example.com", "https://api.example.com/?tenant=a"}) {
    auto r = cli.run({"mcp", "install", "--api-url", bad});
    EXPECT_EQ(r.exitCode, 1) << bad;
    EXPECT_NE(r.err.find("Error: invalid service address"), std::string::npos) << r.err;
    EXPECT_FALSE(home.exists(".cursor/mcp.json")) << bad;
    EXPECT_FALSE(home.exists(".claude/settings.json")) << bad;
  }
  // The trailing slash is dropped in the pinned value, as the next check shows.
  auto r = cli.run({"mcp", "install", "--api-url", "https://self.example/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(home.read(".cursor/mcp.json").find("\"QUORVEL_API_URL\": \"https://self.example\""),
            std::string::npos)
      << home.read(".cursor/mcp.json");
  // Running without the flag removes the earlier pin, even though QUORVEL_API_URL is still set in
  // the environment.
  r = cli.run({"mcp", "install"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(home.read(".cursor/mcp.json").find("QUORVEL_API_URL"), std::string::npos);
}

TEST_F(InstallFixture, ProjectCompanions) {
  for (const char* dir : {".cursor", ".cline", ".codeium/windsurf", ".config/goose"})
    home.mkdir(dir);
  // Of the four detected agents only two yield project rows, in a fixed order, with paths under
  // the repository; a blank repository path yields none.
  const auto rows = projectCompanionAgentsForInit(repo.str(), detectInstallAgents());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "Claude Code (project)");
  EXPECT_EQ(rows[1].ConfigPath, (repo / ".cursor/mcp.json").string());
  EXPECT_TRUE(projectCompanionAgentsForInit("  ", detectInstallAgents()).empty());

  std::ostringstream warnings;
  // The project entry carries no env block, unlike the user-level entries, and enables itself
  // through the enabledMcpjsonServers list in the local settings.
  ASSERT_TRUE(installProjectMCPCompanionsForInit(kExe, {"mcp", "serve"}, warnings));
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(repo.read(".mcp.json"),
            "{\n  \"mcpServers\": {\n    \"quorvel\": {\n      \"args\": [\n        \"mcp\",\n"
            "        \"serve\"\n      ],\n      \"command\": " +
                kCmd + ",\n      \"type\": \"stdio\"\n    }\n  }\n}");
  EXPECT_EQ(repo.read(".claude/settings.local.json"),
            "{\n  \"enabledMcpjsonServers\": [\n    \"quorvel\"\n  ]\n}");
  EXPECT_TRUE(repo.exists(".cursor/mcp.json"));
  // Agents without a project row get no folder in the repository.
  EXPECT_FALSE(repo.exists(".cline"));
}

TEST(McpWriters, RivezUpsert) {
  const std::string block = "# Quorvel MCP server (added by quorvel mcp install)\n"
                            "[mcp_servers.quorvel]\ncommand = \"q\"\nargs = [\"mcp\", \"serve\"]\n"
                            "env = { QUORVEL_AGENT = \"rivez\" }\n";
  struct Case {
    const char* in;
    std::string out;
  };
  // Cases: empty input gives the block alone; a missing final break gains one plus a blank line;
  // extra blank lines collapse to one. An existing section is replaced up to the next header,
  // indented or not, taking its comments and blanks with it. Repeated sections are all removed and
  // the block stays where the first one was.
  const Case cases[] = {
      {"", block},
      {"model = \"x\"", "model = \"x\"\n\n" + block},
      {"model = \"x\"\n\n\n", "model = \"x\"\n\n" + block},
      {"[a]\nk = 1\n[mcp_servers.quorvel]\ncommand = \"old\"\n# note\n\n  [b]\nz = 2\n",
       "[a]\nk = 1\n\n" + block + "  [b]\nz = 2\n"},
      {"# Quorvel MCP server (added by quorvel mcp install)\n[mcp_servers.quorvel]\ncommand = "
       "\"old\"\n",
       block},
      {"[mcp_servers.quorvel]\nx = 1\n[c]\n[mcp_servers.quorvel]\ny = 2\n", block + "[c]\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upsertRivezMCPConfig(c.in, "q", {"mcp", "serve"}), c.out) << c.in;
  // Backslash and double quote are each escaped with a backslash inside a double-quoted TOML
  // string.
  EXPECT_EQ(tomlStringLiteral("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // With no args the key is left out entirely.
  EXPECT_EQ(upsertRivezMCPConfig("", "q", {}).find("args"), std::string::npos);
}

TEST(McpWriters, GooseMergeKeepsTheRestOfTheFile) {
  const std::string ours = "  quorvel:\n    enabled: true\n    type: stdio\n    cmd: \"q\"\n"
                           "    args:\n      - \"mcp\"\n      - \"serve\"\n";
  struct Case {
    std::string in, out;
  };
  // Cases: a missing extensions map is appended at the end. A new member goes after the last
  // child, before the next top-level key. An old quorvel member is replaced whole, dropping its
  // extra key but keeping the blank line after it. An empty or flow-style {} map becomes block
  // style.
  const Case cases[] = {
      {"# my goose\nGOOSE_MODEL: x\n", "# my goose\nGOOSE_MODEL: x\nextensions:\n" + ours},
      {"extensions:\n  dev:\n    enabled: false # keep\nGOOSE_MODEL: x\n",
       "extensions:\n  dev:\n    enabled: false # keep\n" + ours + "GOOSE_MODEL: x\n"},
      {"extensions:\n  quorvel:\n    cmd: old\n    extra: 1\n\n  dev:\n    enabled: true\n",
       "extensions:\n" + ours + "\n  dev:\n    enabled: true\n"},
      {"extensions:\nk: v\n", "extensions:\n" + ours + "k: v\n"},
      {"extensions: {}\nk: v\n", "extensions:\n" + ours + "k: v\n"},
  };
  for (const auto& c : cases) {
    auto r = upsertGooseExtension(c.in, "q", {"mcp", "serve"});
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
    // Removal takes exactly our member out again.
    auto removed = removeGooseExtension(*r);
    ASSERT_TRUE(removed) << *r;
    EXPECT_EQ(removed->find("quorvel"), std::string::npos) << *removed;
  }
  // Only for this case does removal give the input back byte for byte; elsewhere the loop only
  // checks that quorvel is gone.
  EXPECT_EQ(*removeGooseExtension(*upsertGooseExtension(cases[1].in, "q", {"mcp", "serve"})),
            cases[1].in);
  // A non-map extensions value, unparsable YAML, and a removal with no quorvel member all return
  // an error.
  EXPECT_FALSE(upsertGooseExtension("extensions: [1]\n", "q", {}));
  EXPECT_FALSE(upsertGooseExtension("a: [\n", "q", {}));
  EXPECT_FALSE(removeGooseExtension("extensions:\n  dev: {}\n"));
}

TEST(McpWriters, ContinueMergeKeepsOtherServers) {
  const std::string ours = "  - name: quorvel\n    type: stdio\n    command: \"q\"\n";
  struct Case {
    std::string in, out;
  };
  // The new item follows the file's dash indent: unindented dashes in the third case keep our
  // lines unindented too. An existing quorvel item is replaced in place, and [] becomes a block
  // list.
  const Case cases[] = {
      {"models:\n  - name: m\n", "models:\n  - name: m\nmcpServers:\n" + ours},
      {"mcpServers:\n  - name: other\n    command: x\nmodels: []\n",
       "mcpServers:\n  - name: other\n    command: x\n" + ours + "models: []\n"},
      {"mcpServers:\n- name: quorvel\n  command: old\n- name: b\n",
       "mcpServers:\n- name: quorvel\n  type: stdio\n  command: \"q\"\n- name: b\n"},
      {"mcpServers: []\n", "mcpServers:\n" + ours},
  };
  for (const auto& c : cases) {
    // Empty args means the written item has no args key.
    auto r = upsertContinueServer(c.in, "q", {});
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
    auto removed = removeContinueServer(*r);
    ASSERT_TRUE(removed) << *r;
    EXPECT_EQ(removed->find("quorvel"), std::string::npos) << *removed;
  }
  // A document built by continueMCPDocument is recognised as the writer's own; a user file that
  // also lists other servers is not.
  EXPECT_TRUE(isContinueWriterDocument(continueMCPDocument("/x/quorvel", {"mcp", "serve"})));
  EXPECT_FALSE(isContinueWriterDocument(cases[1].out));
}
