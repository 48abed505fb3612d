// What the set-up record and the writer recognise as set-up's own, whatever a record says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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
  // The entry is JSON text. It counts as ours only when the command is the program itself, by bare
  // name or by a path ending in quorvel or quorvel.exe, with "mcp serve" as args or inside a
  // command array. Another subcommand, a launcher in front, a differently named binary, a URL
  // entry or text that is not JSON all count as not ours.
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
  // Agent folder patterns match with or without a package prefix. A bare file name such as
  // CLAUDE.md matches only when anchored with a leading slash, and comment lines never match.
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
    // The same file is overwritten for each case; the message names its path and the reason it
    // failed.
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
  // The record's location is derived from the home and the repository, and its folder is made here
  // before saving.
  const fs::path record = namespacefiles::setupRecordPath(home.path(), repo.path());
  fs::create_directories(record.parent_path());
  namespacefiles::SetupRecord r;
  r.base = repo.str();
  // packages/b is recorded as the folder last set up, and both packages as set-up folders.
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
    // The answer is the listed folder that contains the working folder, or the record's last
    // folder when none does.
    auto got = namespacefiles::setUpFolder(home.path(), repo / c.dir);
    ASSERT_TRUE(got) << c.dir;
    EXPECT_EQ(*got, repo / c.folder) << c.dir;
  }
}

// A record with every field set reads back from its text as itself; one whose text leaves
// something out, or holds bytes that are not UTF-8, is known not to.
TEST(SetupRecord, ItsTextReadsBackAsItselfWhereItCan) {
  using namespacefiles::RecordedEntry;
  using namespacefiles::SetupRecord;
  SetupRecord full;
  full.base = "/w/répo";
  full.folder = "packages/a";
  full.folders = {"packages/a", "tools"};
  full.gitignore = "/w/répo/.gitignore";
  full.gitignoreCreated = true;
  full.gitignoreFinalNewline = false;
  full.lines = {".claude/", "/QUORVEL.md"};
  full.emptyFolders = {".clinerules"};
  full.gitDirId = "2049:77";
  full.remote = "git@example.test:team/r.git";
  RecordedEntry entry("json", {"mcpServers"}, "quorvel");
  entry.containerAdded = true;
  entry.previous = R"({"command":"old"})";
  // Three files vary the positional fields; one has a path with a quote and angle brackets, which
  // must survive encoding and decoding.
  full.files = {
      {".mcp.json", false, std::string(64, 'a'), true, "mcp", {entry}, false, false},
      {"QUORVEL.md", true, std::string(64, 'b'), false, "init", {}, true, true},
      {"notes/a\"b<c>.md", true, "", false, "", {RecordedEntry("blocks")}, false, false},
  };
  // readsBackAsWritten predicts the round trip; the test checks that the prediction and the real
  // round trip agree.
  ASSERT_TRUE(namespacefiles::readsBackAsWritten(full));
  EXPECT_EQ(namespacefiles::decodeSetupRecord(namespacefiles::encodeSetupRecord(full), nullptr),
            full);

  const struct {
    const char* name;
    std::function<void(SetupRecord&)> change;
  } cases[] = {
      {"lines without the .gitignore's path", [](SetupRecord& r) { r.gitignore.clear(); }},
      {"a file without a path", [](SetupRecord& r) { r.files[1].path.clear(); }},
      {"a folder name that is not UTF-8", [](SetupRecord& r) { r.base = "/w/r\xe9po"; }},
      {"an entry's earlier text that is not UTF-8",
       [](SetupRecord& r) { r.files[0].entries[0].previous = "{\"a\":\"\xff\"}"; }},
  };
  // Each case breaks one thing on a copy of the full record; then both the prediction and the
  // actual round trip must say it no longer reads back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRecord r = full;
    c.change(r);
    EXPECT_FALSE(namespacefiles::readsBackAsWritten(r));
    EXPECT_NE(namespacefiles::decodeSetupRecord(namespacefiles::encodeSetupRecord(r), nullptr), r);
  }
}

// What another process records between two writes of this one is kept: the record is read as
// it stands, not as this process last left it.
TEST(SetupRecord, AnotherProcesssChangeBetweenTwoWritesIsKept) {
  testsupport::TempDir home;
  auto writer = namespacefiles::SetupWriter::forUser(home.path());
  // A write through the user writer records the file in the user's set-up record.
  auto wrote = writer.write(home / ".agent/a.md", namespacefiles::SetupWrite("a\n"), nullptr);
  ASSERT_TRUE(wrote && *wrote);
  auto theirs = namespacefiles::loadSetupRecord(writer.recordPath());
  ASSERT_TRUE(theirs && *theirs);
  namespacefiles::RecordedFile other;
  other.path = ".agent/b.md";
  other.created = true;
  (*theirs)->files.push_back(other);
  ASSERT_TRUE(namespacefiles::saveSetupRecord(writer.recordPath(), **theirs));
  wrote = writer.write(home / ".agent/c.md", namespacefiles::SetupWrite("c\n"), nullptr);
  ASSERT_TRUE(wrote && *wrote);
  auto after = namespacefiles::loadSetupRecord(writer.recordPath());
  ASSERT_TRUE(after && *after);
  std::vector<std::string> paths;
  for (const auto& f : (*after)->files)
    paths.push_back(f.path);
  // b.md survives the next write, so the writer reloads the record from disk before adding c.md
  // instead of reusing its own copy.
  EXPECT_EQ(paths, (std::vector<std::string>{".agent/a.md", ".agent/b.md", ".agent/c.md"}));
}

} // namespace
