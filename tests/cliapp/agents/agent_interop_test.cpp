// The coding agents' own programs read the entries `mcp install` writes: each lists the
// `quorvel` server as connected, and no longer lists it after `mcp uninstall`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cliapp/agents/mcp_install.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// The pinned agents of tests/cliapp/agents/agent_interop (scripts/setup.sh installs them).
std::optional<fs::path> agentBin() {
  const char* env = std::getenv("QUORVEL_AGENT_MODULES");
  const char* home = std::getenv("HOME");
  const fs::path cache =
      env && *env ? fs::path(env) : fs::path(home ? home : "") / ".cache/quorvel-test-agents";
  const fs::path bin = cache / "node_modules/.bin";
  if (fs::exists(bin / "claude") && fs::exists(bin / "gemini") && fs::exists(bin / "opencode"))
    return bin;
  return std::nullopt;
}

struct Agent {
  const char* name;
  std::vector<std::string> listArgs;
};

const Agent kAgents[] = {
    {"claude", {"mcp", "list"}},
    {"gemini", {"mcp", "list"}},
    {"opencode", {"mcp", "list"}},
};

} // namespace

TEST(AgentInterop, AgentsSeeTheInstalledServerAndNotTheUninstalledOne) {
  const auto bin = agentBin();
  if (!bin) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true")
      FAIL() << "the pinned coding agents are not installed (scripts/setup.sh)";
    GTEST_SKIP() << "the pinned coding agents are not installed (scripts/setup.sh)";
  }
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  home.writeQuorvel("api_key", "k-interop\n");
  home.mkdir(".gemini");
  home.mkdir(".config/opencode");
  // The agents only start servers in folders the user trusts.
  nlohmann::ordered_json gemini;
  gemini[repo.str()] = "TRUST_FOLDER";
  home.write(".gemini/trustedFolders.json", gemini.dump());
  nlohmann::ordered_json claude;
  claude["zeta"] = 1;
  claude["projects"][repo.str()]["hasTrustDialogAccepted"] = true;
  claude["alpha"] = "<&>";
  home.write(".claude.json", claude.dump(2) + "\n");

  testsupport::CliRunner quorvel(home);
  quorvel.cwd(repo.path()).service(svc);
  auto r = quorvel.run({"mcp", "install"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // Claude Code's own file keeps its keys, their order and its layout.
  const std::string claudeJSON = home.read(".claude.json");
  EXPECT_LT(claudeJSON.find("\"zeta\": 1"), claudeJSON.find("\"projects\"")) << claudeJSON;
  EXPECT_NE(claudeJSON.find("\"alpha\": \"<&>\""), std::string::npos) << claudeJSON;
  EXPECT_TRUE(claudeJSON.ends_with("}\n"));

  auto list = [&](const Agent& a) {
    testsupport::CliRunner run(home);
    run.binary((*bin / a.name).string()).cwd(repo.path()).timeout(std::chrono::seconds(120));
    return run.run(a.listArgs);
  };
  for (const auto& a : kAgents) {
    const auto out = list(a);
    const std::string text = out.out + out.err;
    EXPECT_NE(text.find("quorvel"), std::string::npos) << a.name << ":\n" << text;
    EXPECT_NE(text.find("onnected"), std::string::npos) << a.name << ":\n" << text;
    EXPECT_EQ(text.find("isconnected"), std::string::npos) << a.name << ":\n" << text;
  }

  r = quorvel.run({"mcp", "uninstall"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const auto& a : kAgents) {
    const auto out = list(a);
    const std::string text = out.out + out.err;
    EXPECT_EQ(text.find("quorvel"), std::string::npos) << a.name << ":\n" << text;
  }
  EXPECT_NE(home.read(".claude.json").find("\"zeta\": 1"), std::string::npos);
}
