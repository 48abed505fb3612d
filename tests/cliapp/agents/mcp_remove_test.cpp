/*
 * Checks that removing the tool's MCP server entry from agent configuration files takes back only
 * what installation added. The fixture points HOME at a temporary home, gives CLINE_DIR no value,
 * sets QUORVEL_API_URL, fixes the MCP entrypoint and moves into a temporary repository; TearDown
 * undoes the directory change and the entrypoint. Project-level removal through runMcpRemove is
 * checked for the files it deletes, splices or leaves alone and for the count it prints.
 * User-level uninstall through runMcpUninstall is checked for byte-for-byte restoration and for a
 * second run that changes nothing. Unit tests cover the TOML table remover and the string-list
 * filters, and end-to-end tests run the built binary, including a removal that fails.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cliapp/agents/agent_registry.h"
#include "cliapp/agents/mcp_install.h"
#include "cliapp/agents/mcp_remove.h"
#include "support/cli_runner.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace cliapp;
using testsupport::ScopedEnv;

namespace {

// Members are built in declaration order, so home exists before homeEnv reads home.str(), and
// oldCwd captures the directory before SetUp moves into repo.
struct RemoveFixture : ::testing::Test {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  ScopedEnv homeEnv{"HOME", home.str()};
  // CLINE_DIR is held with no value for the fixture's life, so a setting from the outer
  // environment does not carry into these tests.
  ScopedEnv cline{"CLINE_DIR", std::nullopt};
  ScopedEnv url{"QUORVEL_API_URL", "http://api.test"};
  fs::path oldCwd = fs::current_path();

  // The entrypoint is fixed so every installForAgent call writes the same command. The move into
  // repo is needed because runMcpRemove works on the current repository.
  void SetUp() override {
    setMCPEntrypointForTesting("/opt/quorvel");
    fs::current_path(repo.path());
  }
  // The working directory is restored before the fixture's members, including repo, are destroyed,
  // so the process is not left inside a deleted folder.
  void TearDown() override {
    fs::current_path(oldCwd);
    setMCPEntrypointForTesting("");
  }
  // Joins the printed output with "ERR " and the message on failure, so one string comparison
  // checks both the text and the success.
  std::string remove() {
    std::ostringstream out;
    auto r = runMcpRemove(out);
    return out.str() + (r ? "" : "ERR " + r.error().message());
  }
};

} // namespace

// With nothing installed the command still succeeds (no "ERR" suffix) and reports 0 changed files.
TEST_F(RemoveFixture, EmptyFolderChangesNothing) {
  EXPECT_EQ(remove(), "Removing Quorvel MCP config from current repository...\n"
                      "Done: 0 file(s) changed.\n");
}

// The expected count of 6 covers only files that held the entry. The .gemini file, the bare
// mcp.json and .kimirc hold none, so they are not counted and must come back unchanged.
TEST_F(RemoveFixture, ProjectFiles) {
  // Ours alone: deleted with its folder.
  ASSERT_TRUE(installForAgent({"", (repo / ".cursor/mcp.json").string(), "cursor", ""},
                              "/opt/quorvel", {"mcp", "serve"}));
  // Another server beside ours, in the writer's layout: comes back byte for byte.
  const std::string other = "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n"
                            "    }\n  }\n}";
  // The user's server sits under "servers", the key this file uses, and the install adds its entry
  // beside it. After removal the exact bytes of this text are expected back.
  repo.write(".vscode/mcp.json", "{\n  \"servers\": {\n    \"other\": {\n      \"command\": \"x\"\n"
                                 "    }\n  }\n}");
  ASSERT_TRUE(installForAgent({"", (repo / ".vscode/mcp.json").string(), "vscode", ""},
                              "/opt/quorvel", {"mcp", "serve"}));
  // No install targets this file, so removal has nothing of its own to take out of it.
  repo.write(".gemini/settings.json", other);
  // Another tool's file without our entry is neither rewritten nor counted.
  const std::string foreign = R"({"mcpServers":{"x":{}},"b":1})";
  // Compact JSON without our entry; the byte comparison below shows it was not parsed and written
  // out again.
  repo.write("mcp.json", foreign);
  // Claude project: .mcp.json, created for the entry, goes with it; the local settings too.
  ASSERT_TRUE(installForAgent({"", (repo / ".mcp.json").string(), "claude-project", ""},
                              "/opt/quorvel", {"mcp", "serve"}));
  repo.write(".kimirc", "my own kimi settings\n");
  // The install appends its table after the user's line, and removal must leave exactly that one
  // line.
  repo.write(".rivez/config.toml", "model = \"m\"\n");
  ASSERT_TRUE(installForAgent({"", (repo / ".rivez/config.toml").string(), "rivez", ""},
                              "/opt/quorvel", {"mcp", "serve"}));
  // The install creates the YAML file and its folders. Removal deletes all of .continue because
  // nothing of the user's is in it.
  ASSERT_TRUE(
      installForAgent({"", (repo / ".continue/mcpServers/quorvel.yaml").string(), "continue", ""},
                      "/opt/quorvel", {"mcp", "serve"}));

  EXPECT_EQ(remove(), "Removing Quorvel MCP config from current repository...\n"
                      "Done: 6 file(s) changed.\n");
  // .cursor held only the entry, so both the file and the folder made for it are gone.
  EXPECT_FALSE(repo.exists(".cursor"));
  EXPECT_EQ(repo.read(".vscode/mcp.json"),
            "{\n  \"servers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}");
  EXPECT_EQ(repo.read(".gemini/settings.json"), other);
  EXPECT_EQ(repo.read("mcp.json"), foreign);
  EXPECT_FALSE(repo.exists(".mcp.json"));
  EXPECT_FALSE(repo.exists(".claude"));
  EXPECT_EQ(repo.read(".kimirc"), "my own kimi settings\n");
  EXPECT_EQ(repo.read(".rivez/config.toml"), "model = \"m\"\n");
  EXPECT_FALSE(repo.exists(".continue"));
  // Folders emptied by removal go, but the repository root itself stays.
  EXPECT_TRUE(fs::exists(repo.path()));
}

// These home folders are made so the install finds each agent and writes to it.
TEST_F(RemoveFixture, InstallThenUninstallRestoresEveryAgent) {
  for (const char* dir : {".cursor", ".codeium/windsurf", ".vscode", ".gemini", ".kiro", ".augment",
                          ".factory", ".roo", ".config/amp", ".cline"})
    home.mkdir(dir);
  // Existing files in the writer's layout with content of their own.
  const std::string cursor = "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"m\"\n"
                             "    }\n  },\n  \"z\": 1\n}";
  // A user file in the writer's two-space layout, with a server and a key of its own, must be
  // identical after the round trip.
  home.write(".cursor/mcp.json", cursor);
  const std::string claude = "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n"
                             "      \"Bash(ls)\"\n    ]\n  }\n}";
  home.write(".claude/settings.json", claude);
  const std::string rivez = "model = \"m\"\n\n[other]\nk = 1\n";
  home.write(".rivez/config.toml", rivez);
  const std::string goose = "# goose\nextensions:\n  dev:\n    enabled: true\nGOOSE_MODEL: x\n";
  home.write(".config/goose/config.yaml", goose);
  const std::string cont = "models:\n  - name: m\nmcpServers:\n  - name: other\n    command: o\n";
  home.write(".continue/config.yaml", cont);
  home.write(".config/opencode.json", "{\n  \"theme\": \"dark\"\n}");

  std::ostringstream out;
  ASSERT_TRUE(runMcpInstall(out, nullptr)) << out.str();
  std::ostringstream un;
  ASSERT_TRUE(runMcpUninstall(un));
  // The uninstall names each agent it took an entry from.
  EXPECT_NE(un.str().find("✓ Uninstalled from Claude Code\n"), std::string::npos);
  // A project row that held no entry is not named.
  EXPECT_EQ(un.str().find("Qodo (project)"), std::string::npos) << un.str();
  // After uninstall, no supported client still reports the entry as configured.
  for (auto c : getSupportedMCPClients())
    EXPECT_FALSE(isQuorvelConfigured(c)) << c.Name;
  EXPECT_EQ(home.read(".cursor/mcp.json"), cursor);
  EXPECT_EQ(home.read(".claude/settings.json"), claude);
  EXPECT_EQ(home.read(".rivez/config.toml"), rivez);
  EXPECT_EQ(home.read(".config/goose/config.yaml"), goose);
  EXPECT_EQ(home.read(".continue/config.yaml"), cont);
  // Files the install created stay, without the containers it made for the entry.
  EXPECT_EQ(home.read(".gemini/settings.json"), "{}");
  EXPECT_EQ(home.read(".config/amp/settings.json"), "{}");
  // A second uninstall changes nothing.
  const auto before = home.read(".gemini/settings.json");
  std::ostringstream again;
  ASSERT_TRUE(runMcpUninstall(again));
  EXPECT_EQ(home.read(".gemini/settings.json"), before);
  // ... and says so, claiming no agent.
  EXPECT_EQ(again.str(), "✓ Uninstalling Quorvel MCP server...\n\n"
                         "No quorvel entry found in any agent's configuration.\n");
}

// The document holds every allow rule for this repository plus the second rule built for
// /elsewhere, and a quorvel server entry. Uninstall drops this folder's rules and the entry. The
// expected text shows only the /elsewhere rule left, and mcpServers is gone because the entry left
// it empty.
TEST_F(RemoveFixture, ClaudeUserSettingsLoseOldRulesOfThisFolderOnly) {
  nlohmann::ordered_json doc;
  const auto here = claudeProjectPermissionAllowList(repo.path());
  const auto there = claudeProjectPermissionAllowList("/elsewhere");
  doc["permissions"]["allow"] = here;
  doc["permissions"]["allow"].push_back(there[1]);
  doc["mcpServers"]["quorvel"] = {{"command", "quorvel"}, {"args", {"mcp", "serve"}}};
  // dump() without indentation writes compact JSON; the expected result is compact too, showing
  // the user's layout is kept.
  home.write(".claude/settings.json", doc.dump());
  // The value true means the file was changed.
  ASSERT_TRUE(uninstallFromAgent({"", (home / ".claude/settings.json").string(), "claude-code", ""})
                  .value());
  // No record names the file: the container the entry leaves empty goes with it. The rest is
  // spliced, laid out as the user had it.
  EXPECT_EQ(home.read(".claude/settings.json"),
            R"j({"permissions":{"allow":["Bash(/elsewhere/internal/http/server.go:*)"]}})j");
}

// Each case gives the file's text, whether the cleanup should report a change, and the text left
// afterwards.
TEST_F(RemoveFixture, ClaudeLocalSettingsCleanup) {
  struct Case {
    std::string in;
    bool changed;
    std::optional<std::string> after; // nullopt: deleted
  };
  nlohmann::ordered_json rules;
  rules["permissions"]["allow"] = claudeProjectPermissionAllowList(repo.path());
  rules["enabledMcpjsonServers"] = {"quorvel"};
  rules["enableAllProjectMcpServers"] = true;
  // The rules document carries this repository's allow rules, the enabled quorvel entry and the
  // enableAll flag. Only the flag is left, written in two-space layout.
  const Case cases[] = {
      {R"({"enabledMcpjsonServers":["quorvel"]})", true, std::nullopt},
      // Taken out as text: the user's order and layout stay.
      {R"({"enabledMcpjsonServers":["quorvel","b","a"]})", true,
       R"({"enabledMcpjsonServers":["b","a"]})"},
      {rules.dump(), true, "{\n  \"enableAllProjectMcpServers\": true\n}"},
      {R"({"enabledMcpjsonServers":["x"], "k":1})", false,
       R"({"enabledMcpjsonServers":["x"], "k":1})"},
      {"{,", false, "{,"},
  };
  // The same file is rewritten for each case, so a case that deletes it does not affect the next
  // one.
  for (const auto& c : cases) {
    repo.write(".claude/settings.local.json", c.in);
    // Unparsable text ("{,") reports no change and is left as it was, not raised as an error.
    EXPECT_EQ(cleanupClaudeProjectLocalSettings(repo.path()).value(), c.changed) << c.in;
    EXPECT_EQ(repo.tryRead(".claude/settings.local.json"), c.after) << c.in;
  }
}

// The block is the marker comment plus the quorvel table, and the cases trace how much goes with
// it.
TEST(McpRemovers, RivezTableAndComment) {
  struct Case {
    std::string in, out;
  };
  const std::string block = "# Quorvel MCP server (added by quorvel mcp install)\n"
                            "[mcp_servers.quorvel]\ncommand = \"q\"\n";
  // Case 2: the blank line before the block goes with it, and the block ends at the next header
  // even when that header is indented. Case 3: the env subtable goes along with the main table.
  // Case 4: a file with no table comes back unchanged.
  const Case cases[] = {
      {block, ""},
      {"[a]\nx = 1\n\n" + block + "  [b]\ny = 2\n", "[a]\nx = 1\n  [b]\ny = 2\n"},
      {"[a]\n[mcp_servers.quorvel]\nk = 1\n[mcp_servers.quorvel.env]\nX = 1\n[c]\n", "[a]\n[c]\n"},
      {"model = 1\n", "model = 1\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(removeRivezMCPTable(c.in), c.out) << c.in;
}

// ["b", "", 3, "quorvel", "a", "b"] gives {"a","b","b"} once 3, the empty string and "quorvel" are
// dropped: the result is sorted and keeps duplicates.
TEST(McpRemovers, ListFilters) {
  const auto v = nlohmann::ordered_json::parse(R"(["b", "", 3, "quorvel", "a", "b"])");
  EXPECT_EQ(filterStringList(v, "quorvel"), (std::vector<std::string>{"a", "b", "b"}));
  // Removing {"a", " "} drops "a" and the empty string but keeps "quorvel". " " matches nothing
  // because values are not trimmed.
  EXPECT_EQ(removeStringListValues(v, {"a", " "}), (std::vector<std::string>{"b", "b", "quorvel"}));
  // A value that is not an array yields an empty list.
  EXPECT_TRUE(filterStringList(nlohmann::ordered_json("x"), "").empty());
}

// The built binary deletes a file that held only the entry, along with its folder, and counts 1.
TEST(McpRemoveE2E, CountsThroughTheBinary) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  repo.write(".cursor/mcp.json", R"({"mcpServers":{"quorvel":{}}})");
  const auto r = testsupport::CliRunner(home).cwd(repo.path()).run({"mcp", "remove"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Removing Quorvel MCP config from current repository...\n"
                   "Done: 1 file(s) changed.\n");
  EXPECT_FALSE(repo.exists(".cursor"));
  const auto help = testsupport::CliRunner(home).cwd(repo.path()).run({"mcp", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("MCP server commands"), std::string::npos);
  // The serve subcommand is not listed in the mcp group's help.
  EXPECT_EQ(help.out.find("  serve "), std::string::npos);
}

// A removal that fails is told and ends 1; agents that held no entry get no line. The tests may
// run as root, so the child runs without the right to override file modes.
TEST(McpRemoveE2E, UninstallTellsWhatItTookOut) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  home.mkdir(".cursor");
  home.mkdir(".gemini");
  testsupport::CliRunner cli(home);
  cli.cwd(repo.path()).env("QUORVEL_API_URL", "http://api.test");
  auto r = cli.run({"mcp", "install"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  home.write(".gemini/settings.json", "{}"); // Gemini holds no entry
  const std::string cursor = home.read(".cursor/mcp.json");
  ASSERT_NE(cursor.find("quorvel"), std::string::npos);
  // The file is made read-only and its folder read and execute only, so removal can neither
  // rewrite the file nor replace it in the folder.
  fs::permissions(home / ".cursor/mcp.json", fs::perms(0444));
  fs::permissions(home / ".cursor", fs::perms(0555));

  testsupport::CliRunner limited(home);
  limited.cwd(repo.path());
  std::vector<std::string> args = {"mcp", "uninstall"};
  // Root ignores file modes through the dac_override capability, so the child is started through
  // setpriv with that capability dropped from the inherited and bounding sets.
  if (::geteuid() == 0) {
    limited.binary("/usr/bin/setpriv");
    args.insert(args.begin(), {"--inh-caps=-dac_override", "--bounding-set=-dac_override",
                               testsupport::quorvelBinary()});
  }
  r = limited.run(args);
  // One failed agent makes the whole command end with status 1. The agent with an entry is still
  // uninstalled, and the file that could not be written keeps its bytes.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("✗ Failed to uninstall from Cursor: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Uninstalled from Claude Code\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Gemini"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("No quorvel entry"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("Error: failed to uninstall from 1 agent(s)\nUsage:\n")) << r.err;
  EXPECT_EQ(home.read(".cursor/mcp.json"), cursor);

  // With the folder writable again, a normal run takes the entry out and reports it.
  fs::permissions(home / ".cursor", fs::perms(0755));
  r = cli.run({"mcp", "uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("✓ Uninstalled from Cursor\n"), std::string::npos) << r.out;
  // A third run finds no entry anywhere and says so, with status 0.
  r = cli.run({"mcp", "uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Uninstalling Quorvel MCP server...\n\n"
                   "No quorvel entry found in any agent's configuration.\n");
}
