#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cliapp/agents/agent_registry.h"
#include "support/cli_runner.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace cliapp;
using testsupport::ScopedEnv;

namespace {

std::vector<std::string> names(const std::vector<AgentConfig>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.Name);
  return out;
}

// Runs in a fresh HOME with no CLINE_DIR.
struct FakeHome {
  testsupport::TempHome home;
  ScopedEnv homeEnv{"HOME", home.str()};
  ScopedEnv cline{"CLINE_DIR", std::nullopt};
};

} // namespace

TEST(AgentRegistry, NoAgentFoldersGivesClaudeCodeOnly) {
  FakeHome h;
  const auto agents = detectInstallAgents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].Name, "Claude Code");
  EXPECT_EQ(agents[0].ConfigType, "claude-code");
  EXPECT_EQ(agents[0].ConfigPath, (h.home / ".claude/settings.json").string());
}

TEST(AgentRegistry, EachFolderAddsItsRowInTableOrder) {
  FakeHome h;
  for (const char* dir :
       {".cursor", ".codeium/windsurf", ".rivez", ".vscode", ".gemini", ".kiro", ".augment",
        ".continue", ".factory", ".config/goose", ".roo", ".config/amp", ".cline"})
    h.home.mkdir(dir);
  h.home.write(".config/opencode.json", "{}");
  const std::vector<std::string> want{
      "Claude Code", "Cline",           "Cursor",     "Windsurf", "Rivez",
      "OpenCode",    "VS Code Copilot", "Gemini CLI", "Kiro",     "Augment CLI",
      "Continue",    "Factory Droid",   "goose",      "Roo Code", "Amp"};
  EXPECT_EQ(names(detectInstallAgents()), want);
  const auto cursor = detectInstallAgents()[2];
  EXPECT_EQ(cursor.ConfigPath, (h.home / ".cursor/mcp.json").string()); // the file need not exist
}

TEST(AgentRegistry, ClineDirAndOpenCodeChoice) {
  FakeHome h;
  testsupport::TempDir cline;
  {
    ScopedEnv env("CLINE_DIR", "  " + cline.str() + "  ");
    const auto agents = detectInstallAgents();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[1].ConfigPath, (cline / "data/settings/cline_mcp_settings.json").string());
  }
  {
    ScopedEnv env("CLINE_DIR", (cline / "missing").string());
    EXPECT_EQ(detectInstallAgents().size(), 1u);
  }
  h.home.write("opencode.json", "{}");
  auto agents = detectInstallAgents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[1].ConfigPath, (h.home / "opencode.json").string());
  h.home.write(".config/opencode.json", "{}");
  agents = detectInstallAgents();
  EXPECT_EQ(agents[1].ConfigPath, (h.home / ".config/opencode.json").string());
}

TEST(AgentRegistry, SupportedClientsAndProjectRows) {
  FakeHome h;
  const auto clients = getSupportedMCPClients();
  ASSERT_EQ(clients.size(), 28u);
  EXPECT_EQ(clients[0].Name, "Claude Code");
  EXPECT_EQ(clients[14].Name, "Amp");
  EXPECT_EQ(clients[15].Name, "OpenCode (project)");
  EXPECT_EQ(clients[27].Name, "Qodo (project)");
  const auto all = detectAgents();
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[1].Name, "OpenCode (project)");
  const auto remove = projectMCPAgents("/repo");
  ASSERT_EQ(remove.size(), 15u);
  EXPECT_EQ(remove[13].ConfigPath, "/repo/.windsurf/mcp_config.json");
  EXPECT_EQ(remove[14].ConfigPath, "/repo/.kimirc");
}

TEST(AgentRegistry, PresenceTest) {
  testsupport::TempDir dir;
  struct Case {
    const char* key;
    const char* content;
    bool configured;
  };
  const Case cases[] = {
      {"cursor", R"({"mcpServers":{"quorvel":{}}})", true},
      {"cursor", R"({"mcpServers":{"other":{}}})", false},
      {"cursor", R"({"mcpServers":["quorvel"]})", false},
      {"cursor", "{\"mcpServers\":{\"quorvel\":{}},}", false},
      {"cursor", "[]", false},
      {"vscode", R"({"servers":{"quorvel":{}}})", true},
      {"vscode", R"({"mcpServers":{"quorvel":{}}})", false},
      {"opencode", R"({"mcp":{"quorvel":{}}})", true},
      {"amp", R"({"amp":{"mcpServers":{"quorvel":{}}}})", true},
      {"amp", R"({"amp.mcpServers":{"quorvel":{}}})", false},
      {"rivez", "[mcp_servers.quorvel_extra]\n", true},
      {"rivez", "[mcp_servers.other]\n", false},
      {"goose", "extensions:\n  quorvel:\n    enabled: true\n", true},
      // Substrings of another extension do not count.
      {"goose", "extensions:\n  other:\n    enabled: true\n    type: stdio\n", false},
      {"goose", "extensions: [\n", false},
      {"continue", "mcpServers:\n  - name: quorvel\n    type: stdio\n", true},
      {"continue", "name: Quorvel MCP\nmcpServers:\n  - name: other\n", false},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("config", c.content);
    EXPECT_EQ(isQuorvelConfigured({"x", path.string(), c.key}), c.configured)
        << c.key << ": " << c.content;
  }
  EXPECT_FALSE(isQuorvelConfigured({"x", (dir / "missing").string(), "cursor"}));
}

TEST(AgentRegistry, FileExists) {
  testsupport::TempDir dir;
  dir.write("f", "");
  EXPECT_TRUE(fileExists(dir / "f").value());
  EXPECT_FALSE(fileExists(dir / "g").value());
}

TEST(AgentRegistry, FindCLICommand) {
  testsupport::TempDir dir;
  const auto self = dir.write("real/quorvel", "#!/bin/sh\n", 0755);
  const auto other = dir.write("tool/other", "", 0755);
  const auto planted = dir.write("repo/bin/quorvel", "#!/bin/sh\n", 0755);
  dir.mkdir("repo/src/deep");

  CLILookup lookup;
  lookup.useSearchPath = false;
  lookup.selfExe = self;
  EXPECT_EQ(findCLICommand(lookup).value(), self.string());

  // A running executable of another name: the invocation path decides when it is quorvel.
  lookup.selfExe = other;
  lookup.argv0 = self.string();
  EXPECT_EQ(findCLICommand(lookup).value(), self.string());
  lookup.argv0 = other.string();
  lookup.workingDir = dir / "repo/src/deep";
  // A repository's bin/quorvel that is not the running program is never taken.
  auto r = findCLICommand(lookup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "quorvel not found in PATH or repository bin/");
  lookup.selfExe = planted;
  lookup.argv0 = "quorvel";
  EXPECT_EQ(findCLICommand(lookup).value(), planted.string());
  EXPECT_TRUE(isQuorvelBinaryPath("/x/QUORVEL.EXE"));
  EXPECT_FALSE(isQuorvelBinaryPath("/quorvel/x"));
}

TEST(McpListE2E, NoFilesListsAllRowsNotFound) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::CliRunner cli(home);
  const auto r = cli.cwd(repo.path()).run({"mcp", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string head =
      "Quorvel MCP Server - Supported Clients\n"
      "========================================\n\n"
      "✓ MCP entrypoint found: " +
      fs::canonical(testsupport::quorvelBinary()).string() +
      "\n  MCP args: mcp serve\n\nMCP Clients Status:\n--------------------\n\n"
      "○ Claude Code\n  Config: " +
      (home / ".claude/settings.json").string() + " (not found)\n\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  size_t rows = 0;
  for (size_t at = 0; (at = r.out.find(" (not found)\n", at)) != std::string::npos; ++at)
    ++rows;
  EXPECT_EQ(rows, 28u);
  EXPECT_NE(r.out.find("Configuration Formats:\n--------------------\n\n  Claude Code:      "),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  quorvel mcp list        List supported clients and status\n"));
}

TEST(McpListE2E, ConfiguredAndUnconfiguredRows) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  home.write(".cursor/mcp.json", R"({"mcpServers":{"quorvel":{"command":"q"}}})");
  home.write(".gemini/settings.json", "{}");
  repo.write(".mcp.json", R"({"mcpServers":{"quorvel":{}}})");
  const auto r = testsupport::CliRunner(home).cwd(repo.path()).run({"mcp", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("● Cursor (Quorvel configured)\n  Config: " +
                       (home / ".cursor/mcp.json").string() + "\n\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("○ Gemini CLI (not configured)\n"), std::string::npos);
  EXPECT_NE(r.out.find("● Claude Code (project) (Quorvel configured)\n"), std::string::npos);
}
