#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "cliapp/agents/agent_registry.h"
#include "cliapp/agents/mcp_install.h"
#include "cliapp/removal/remove_commands.h"
#include "cliapp/skills/skills_files.h"
#include "namespacefiles/blocks.h"
#include "support/cli_runner.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace fs = std::filesystem;
using namespace cliapp;
using testsupport::ScopedEnv;

namespace {

// Every file below `dir`, relative, with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir))
    return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      files[fs::relative(e.path(), dir).string()] = base::readFile(e.path()).value_or("?");
  }
  return files;
}

} // namespace

TEST(RemoveCommands, RemoveAllTakesOutExactlyWhatWasGenerated) {
  testsupport::TempDir outer;
  const fs::path home = outer.mkdir("home");
  const fs::path repo = outer.mkdir("work/repo");
  outer.write("work/keep.txt", "above the repository\n");
  ScopedEnv homeEnv("HOME", home.string());
  ScopedEnv cline("CLINE_DIR", std::nullopt);
  ScopedEnv rivezHome("RIVEZ_HOME", std::nullopt);
  ScopedEnv url("QUORVEL_API_URL", "http://api.test");
  const fs::path oldCwd = fs::current_path();
  fs::current_path(repo);
  setMCPEntrypointForTesting("/opt/quorvel");

  // The user's own files, some of which the program then writes into.
  outer.write("work/repo/src/main.go", "package main\n");
  outer.write("work/repo/.cursor/rules/mine.md", "my cursor rule\n");
  outer.write("work/repo/AGENTS.md", "# Team notes\n");
  outer.write("work/repo/CLAUDE.md", "claude notes\n");
  outer.write("work/repo/.claude/settings.json",
              R"({"model":"opus","permissions":{"deny":["x"]}})");
  outer.write("work/repo/.gemini/settings.json", R"({"theme":"dark"})");
  outer.write("work/repo/.github/skills/mine/SKILL.md", "my own skill\n");
  outer.write("home/.cursor/mcp.json", R"({"mcpServers":{"other":{"command":"o"}}})");
  outer.write("home/.config/goose/config.yaml", "extensions:\n  dev:\n    enabled: true\n");
  outer.write("home/.gemini/other.json", "{}");

  // What init would generate, kept in the repository's set-up record as init keeps it.
  ASSERT_TRUE(workspacecfg::EnsureDir(home, repo.string()));
  auto counts = materializeSkillScaffoldsWithDefinitions(repo.string(), allCommandTargets(), false,
                                                         defaultMaterializedSkillDefinitions());
  ASSERT_TRUE(counts) << counts.error().message();
  ASSERT_TRUE(
      materializeRivezHomeSkillsWithDefinitions(false, defaultMaterializedSkillDefinitions()));
  std::ostringstream installOut;
  ASSERT_TRUE(runMcpInstall(installOut, nullptr)) << installOut.str();
  std::ostringstream warnings;
  ASSERT_TRUE(installProjectMCPCompanionsForInit("/opt/quorvel", {"mcp", "serve"}, warnings));
  outer.write("work/repo/QUORVEL.md", "# QUORVEL\n");
  outer.write("work/repo/AGENTS.md",
              namespacefiles::InjectBootstrapBlock(base::readFile(repo / "AGENTS.md").value()));
  const std::string claudeMD = namespacefiles::InjectBootstrapBlock("claude notes\n");
  outer.write("work/repo/CLAUDE.md", claudeMD);
  outer.write("home/.quorvel/api_key", "k\n");
  ASSERT_TRUE(fs::exists(repo / ".claude/hooks/require-quorvel-context.sh"));

  std::ostringstream out;
  auto r = runRemoveAll(out);
  fs::current_path(oldCwd);
  setMCPEntrypointForTesting("");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(out.str().find("✓ Removed ~/.quorvel\n"), std::string::npos) << out.str();

  const std::map<std::string, std::string> wantRepo{
      {"src/main.go", "package main\n"},
      {".cursor/rules/mine.md", "my cursor rule\n"},
      {"AGENTS.md", "# Team notes\n"},
      {"CLAUDE.md", "claude notes\n"},
      {".claude/settings.json", R"({"model":"opus","permissions":{"deny":["x"]}})"},
      // Written by hand here, not through the set-up writer: never deleted by its name.
      {"QUORVEL.md", "# QUORVEL\n"},
      // The user's own files come back byte for byte.
      {".gemini/settings.json", R"({"theme":"dark"})"},
      {".github/skills/mine/SKILL.md", "my own skill\n"},
  };
  EXPECT_EQ(snapshot(repo), wantRepo);
  const auto homeFiles = snapshot(home);
  EXPECT_EQ(homeFiles.at(".cursor/mcp.json"), R"({"mcpServers":{"other":{"command":"o"}}})");
  EXPECT_EQ(homeFiles.at(".config/goose/config.yaml"), "extensions:\n  dev:\n    enabled: true\n");
  EXPECT_EQ(homeFiles.at(".gemini/other.json"), "{}");
  EXPECT_FALSE(fs::exists(home / ".quorvel"));
  EXPECT_FALSE(fs::exists(home / ".rivez/skills"));
  for (const auto& [path, content] : homeFiles)
    EXPECT_EQ(content.find("quorvel\""), std::string::npos) << path << ": " << content;
  EXPECT_EQ(outer.read("work/keep.txt"), "above the repository\n");

  // A second run finds no home folder.
  fs::current_path(repo);
  std::ostringstream again;
  ASSERT_TRUE(runRemoveAll(again));
  fs::current_path(oldCwd);
  EXPECT_TRUE(again.str().ends_with("No ~/.quorvel directory found.\n")) << again.str();
}

TEST(RemoveCommands, HomeRemovalInUseAndFailure) {
  testsupport::TempHome home;
  ScopedEnv homeEnv("HOME", home.str());
  home.writeQuorvel("bin/quorvel.exe", "exe");
  home.writeQuorvel("bin/other", "x");
  home.writeQuorvel("api_key", "k");
  int calls = 0;
  auto inUse = [&](const fs::path& p) -> base::Result<void> {
    if (calls++ == 0)
      return base::fail("remove " + p.string() + ": Access is denied.");
    return removeTree(p);
  };
  auto r = removeQuorvelHomeDir(inUse);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->removed);
  const std::string exe = (home.quorvelDir() / "bin/quorvel.exe").string();
  EXPECT_EQ(r->note, "Windows note: the running CLI binary could not be removed because it is in "
                     "use.\nClose all terminals using Quorvel, then remove it manually:\n"
                     "  Remove-Item \"" +
                         exe +
                         "\" -Force\nIf you want to remove the remaining directory too, "
                         "run:\n  Remove-Item \"" +
                         home.quorvelDir().string() + "\" -Recurse -Force");
  EXPECT_FALSE(home.exists(".quorvel/api_key"));
  EXPECT_FALSE(home.exists(".quorvel/bin/other"));

  home.writeQuorvel("api_key", "k");
  testsupport::TempDir repo;
  const fs::path oldCwd = fs::current_path();
  fs::current_path(repo.path());
  std::ostringstream out;
  auto failed = runRemoveAll(out, [](const fs::path&) -> base::Result<void> {
    return base::fail("unlinkat x: read-only file system");
  });
  fs::current_path(oldCwd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unlinkat x: read-only file system");
  EXPECT_EQ(out.str(), "Removing all local Quorvel artifacts...\n");
}

TEST(RemoveCommands, AgentsBootstrapAndSkillsCommand) {
  testsupport::TempDir repo;
  repo.write("AGENTS.md", namespacefiles::InjectBootstrapBlock("") + "\n  \n");
  EXPECT_TRUE(removeGeneratedAgentsBootstrap(repo.path()).value());
  EXPECT_FALSE(repo.exists("AGENTS.md"));
  repo.write("AGENTS.md", "no block\n");
  EXPECT_FALSE(removeGeneratedAgentsBootstrap(repo.path()).value());

  testsupport::TempHome home;
  auto r = testsupport::CliRunner(home).cwd(repo.path()).run({"remove", "skills"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Removing local Quorvel skills and workflow scaffolds...\n"
                   "✓ Skill scaffold cleanup: 0 item(s) removed\n");
  // A marked SKILL.md goes while it reads as generated; one changed since, or one quorvel does
  // not generate there, stays and is named; an unmarked one stays.
  std::string generated;
  for (const auto& f : buildTargetScaffolds("cursor")) {
    if (f.path.ends_with("/SKILL.md") && generated.empty()) {
      repo.write(f.path, f.content);
      generated = f.path;
    }
  }
  ASSERT_FALSE(generated.empty());
  const std::string custom = std::string("x\n") + std::string(kGeneratedSkillMarker) + "\n";
  repo.write(".cursor/skills/custom/deep/SKILL.md", custom);
  repo.write(".cursor/skills/mine/SKILL.md", "mine\n");
  r = testsupport::CliRunner(home)
          .cwd(repo.path())
          .run({"skills", "remove", "--targets", "cursor"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "  Kept .cursor/skills/custom/deep/SKILL.md: not as quorvel generated it\n"
                   "✓ Skill scaffold cleanup: 1 item(s) removed\n");
  EXPECT_FALSE(repo.exists(generated));
  EXPECT_EQ(repo.read(".cursor/skills/custom/deep/SKILL.md"), custom);
  EXPECT_TRUE(repo.exists(".cursor/skills/mine/SKILL.md"));
  repo.remove(".cursor/skills/custom");
  // An unparsable Claude settings file that holds the hook stops the command untouched.
  const std::string broken = std::string("{\"x\": \"") + std::string(kClaudeHookCommand) + "\",";
  repo.write(".claude/settings.json", broken);
  r = testsupport::CliRunner(home).cwd(repo.path()).run({"remove", "generated"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Removing local Quorvel skills and workflow scaffolds...\n");
  EXPECT_EQ(repo.read(".claude/settings.json"), broken);
}
