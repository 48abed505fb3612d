// What the set-up record and the writer recognise as set-up's own, whatever a record says.
#include <gtest/gtest.h>

#include <string>

#include "namespacefiles/setup_writer.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

namespace fs = std::filesystem;
using namespacefiles::isSetupGitignoreLine;
using namespacefiles::launchesQuorvelServer;

TEST(SetupRecord, EntriesThatStartThisProgramsServer) {
  const struct {
    const char* entry;
    bool ours;
  } cases[] = {
      {R"({"command":"quorvel","args":["mcp","serve"]})", true},
      {R"({"type":"stdio","command":"/home/u/.quorvel/bin/quorvel","args":["mcp","serve"]})", true},
      {R"({"command":"C:\\Tools\\quorvel.exe","args":["mcp","serve"]})", true},
      {R"({"type":"local","command":["quorvel","mcp","serve"],"enabled":true})", true},
      {R"({"command":"quorvel","args":["mcp","doctor"]})", false},
      {R"({"command":"npx","args":["-y","quorvel","mcp","serve"]})", false},
      {R"({"command":"/opt/quorvel-dev","args":["mcp","serve"]})", false},
      {R"({"url":"https://example.test/mcp"})", false},
      {"not json", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launchesQuorvelServer(c.entry), c.ours) << c.entry;
}

TEST(SetupRecord, GitignoreLinesSetUpWrites) {
  const struct {
    const char* line;
    bool ours;
  } cases[] = {
      {".claude/", true},
      {"packages/x/.claude/", true},
      {"/.gemini/settings.json", true},
      {"/packages/x/CLAUDE.md", true},
      {"/skills/review/SKILL.md", true},
      {"/agents/explain.toml", true},
      {".vscode/mcp.json", true},
      {"QUORVEL.md", true},
      {"node_modules/", false},
      {".vscode/", false},
      {"CLAUDE.md", false}, // unanchored: a team's own choice
      {"/src/agents.rs", false},
      {"# .claude/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSetupGitignoreLine(c.line), c.ours) << c.line;
}

TEST(SetupRecord, DamagedRecordIsNamedWithItsReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "it is empty"},
      {"{\"base\": \"/r\", \"files\": [", "it is not a JSON object"},
      {"[1, 2]", "it is not a JSON object"},
      {"{\"files\": []}", "it names no repository"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir.write("setup_record.json", c.text);
    auto loaded = namespacefiles::loadSetupRecord(path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().message(),
              "set-up record " + path.string() + " cannot be read: " + c.reason);
  }
}

// Two package folders set up: each working folder gets the one that holds it.
TEST(SetupRecord, SetUpFolderIsTheOneHoldingTheWorkingFolder) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  repo.mkdir(".git");
  for (const char* f : {"packages/a/src", "packages/b", "tools"})
    repo.mkdir(f);
  const fs::path record = namespacefiles::setupRecordPath(home.path(), repo.path());
  fs::create_directories(record.parent_path());
  namespacefiles::SetupRecord r;
  r.base = repo.str();
  r.folder = "packages/b";
  r.folders = {"packages/a", "packages/b"};
  ASSERT_TRUE(namespacefiles::saveSetupRecord(record, r));
  const struct {
    const char* dir;
    const char* folder;
  } cases[] = {
      {"packages/a/src", "packages/a"},
      {"packages/a", "packages/a"},
      {"packages/b", "packages/b"},
      {"tools", "packages/b"}, // held by none: the last one set up
  };
  for (const auto& c : cases) {
    auto got = namespacefiles::setUpFolder(home.path(), repo / c.dir);
    ASSERT_TRUE(got) << c.dir;
    EXPECT_EQ(*got, repo / c.folder) << c.dir;
  }
}

} // namespace
