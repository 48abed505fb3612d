// A file set-up created that now holds the user's text (notes under its blocks, a server beside
// its entry) keeps that text whatever wrote the file after the user: a session, a second init.
// Removal takes out set-up's parts and names the file; it deletes only what is set-up's alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_commands/git_fixture.h"
#include "namespacefiles/setup_writer.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"

namespace userstext {

namespace fs = std::filesystem;
using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;

struct Repo {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;

  Repo() {
    testsupport::serveSetUp(svc, "- Keep functions small.");
    home.mkdir(".gemini");
    home.mkdir(".cursor");
    home.mkdir(".config/opencode");
    chattest::git(repo.path(), {"init", "-q", "-b", "main"});
    chattest::git(repo.path(), {"remote", "add", "origin", "git@example.test:acme/app.git"});
    repo.write("src/app.cs", "class App {}\n");
    chattest::git(repo.path(), {"add", "-A"});
    chattest::git(repo.path(), {"commit", "-q", "-m", "app"});
    EXPECT_EQ(run({"auth", "login", "--token", "K", "--api-url", svc.url()}).exitCode, 0);
  }

  testsupport::CliResult run(const std::vector<std::string>& args, std::string input = "") const {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(repo.path()).input(std::move(input)).timeout(std::chrono::minutes(3));
    return cli.run(args);
  }
  void init(std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"init",        "--skip-sync", "--project",     "web",
                                  "--namespace", "main",        "--skills=false"};
    args.insert(args.end(), more.begin(), more.end());
    auto r = run(args, "y\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  void session() const {
    auto r = run({"mcp", "serve"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
};

// Rule files: the user's notes after set-up's blocks × what ran after × the removal.
TEST(UsersTextE2E, RuleFilesKeepTheUsersNotesWhateverRanAfter) {
  const std::vector<std::string> files = {"CLAUDE.md", "AGENTS.md", "GEMINI.md",
                                          ".cursor/rules/quorvel.mdc"};
  const std::vector<std::string> afters = {"nothing", "an agent run", "init again"};
  const std::vector<std::vector<std::string>> removals = {{"remove", "all"}, {"rules", "remove"}};
  for (const auto& file : files) {
    for (const auto& after : afters) {
      for (const auto& removal : removals) {
        // AGENTS.md is init's bootstrap file: `rules remove` leaves it to `remove all`.
        if (file == "AGENTS.md" && removal[0] == "rules")
          continue;
        SCOPED_TRACE(file + " / " + after + " / " + removal[0] + " " + removal[1]);
        Repo r;
        r.init({"--skip-mcp"});
        r.session();
        ASSERT_TRUE(r.repo.exists(file));
        const std::string notes = "\n## My notes\n\nBuild with make.\n";
        r.repo.write(file, r.repo.read(file) + notes);
        if (after == "an agent run")
          r.session();
        else if (after == "init again")
          r.init({"--skip-mcp"});
        auto out = r.run(removal);
        EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
        ASSERT_TRUE(r.repo.exists(file)) << out.out;
        const std::string text = r.repo.read(file);
        EXPECT_TRUE(base::contains(text, "## My notes\n\nBuild with make.\n")) << text;
        EXPECT_FALSE(base::contains(text, "<!-- quorvel:rules:v1 start -->")) << text;
        EXPECT_TRUE(
            base::contains(out.out, "  Kept " + file + ": changed since quorvel wrote it\n"))
            << out.out;
      }
    }
  }
}

// A created file whose blocks are all that stands there after a session goes as before.
TEST(UsersTextE2E, RuleFileOfSetUpsAloneGoesAfterEverySession) {
  Repo r;
  r.init({"--skip-mcp"});
  r.session();
  r.session();
  ASSERT_TRUE(r.repo.exists("CLAUDE.md"));
  auto out = r.run({"remove", "all"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_FALSE(r.repo.exists("CLAUDE.md"));
  EXPECT_FALSE(base::contains(out.out, "Kept CLAUDE.md")) << out.out;
}

// Project MCP files init created: the user's server beside set-up's entry × what ran after.
TEST(UsersTextE2E, McpFilesKeepTheUsersServerWhateverRanAfter) {
  struct File {
    std::string path;
    std::vector<std::string> container;
    nlohmann::ordered_json server;
  };
  const std::vector<File> files = {
      {".mcp.json", {"mcpServers"}, {{"command", "mine-mcp"}, {"args", nlohmann::json::array()}}},
      {".cursor/mcp.json", {"mcpServers"}, {{"command", "mine-mcp"}}},
      {".gemini/settings.json", {"mcpServers"}, {{"command", "mine-mcp"}}},
      {"opencode.json", {"mcp"}, {{"type", "local"}, {"command", {"mine-mcp"}}}},
  };
  const std::vector<std::string> afters = {"nothing", "an agent run", "init again"};
  for (const auto& file : files) {
    for (const auto& after : afters) {
      SCOPED_TRACE(file.path + " / " + after);
      Repo r;
      r.init();
      if (!r.repo.exists(file.path)) {
        ADD_FAILURE() << "init wrote no " << file.path;
        continue;
      }
      auto doc = nlohmann::ordered_json::parse(r.repo.read(file.path));
      nlohmann::ordered_json* at = &doc;
      for (const auto& key : file.container)
        at = &(*at)[key];
      (*at)["mine"] = file.server;
      r.repo.write(file.path, doc.dump(2) + "\n");
      if (after == "an agent run")
        r.session();
      else if (after == "init again")
        r.init();
      auto out = r.run({"remove", "all"});
      EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
      ASSERT_TRUE(r.repo.exists(file.path)) << out.out;
      const auto left = nlohmann::json::parse(r.repo.read(file.path));
      const nlohmann::json* in = &left;
      for (const auto& key : file.container)
        in = &(*in)[key];
      EXPECT_TRUE(in->contains("mine")) << left.dump();
      EXPECT_FALSE(in->contains("quorvel")) << left.dump();
      EXPECT_TRUE(
          base::contains(out.out, "  Kept " + file.path + ": changed since quorvel wrote it\n"))
          << out.out;
    }
  }
}

// A record an earlier version wrote names a created file whole, with its digest, after a
// session took the user's notes in: only set-up's blocks are read as set-up's.
TEST(UsersTextE2E, EarlierRecordOfACreatedFileGivesBackOnlyItsBlocks) {
  Repo r;
  r.init({"--skip-mcp"});
  r.session();
  r.repo.write("CLAUDE.md", r.repo.read("CLAUDE.md") + "\n## My notes\n");
  r.session();
  // The record as the earlier version wrote it: no word of whose text the file holds.
  const fs::path record = namespacefiles::setupRecordPath(r.home.path(), r.repo.path());
  std::ifstream in(record);
  auto json = nlohmann::ordered_json::parse(in);
  in.close();
  for (auto& f : json["files"])
    f.erase("whole");
  std::ofstream(record) << json.dump(2) << "\n";
  auto out = r.run({"remove", "all"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  ASSERT_TRUE(r.repo.exists("CLAUDE.md"));
  EXPECT_EQ(r.repo.read("CLAUDE.md"), "## My notes\n");
  EXPECT_TRUE(base::contains(out.out, "  Kept CLAUDE.md: changed since quorvel wrote it\n"))
      << out.out;
}

// A created file the user rewrote wholly keeps their text and its .gitignore line, both named.
TEST(UsersTextE2E, CreatedFileTheUserRewroteIsKeptWithItsLine) {
  Repo r;
  r.init({"--skip-mcp"});
  r.session();
  r.repo.write(".cursor/rules/quorvel.mdc", "my own rule\n");
  auto out = r.run({"remove", "all"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_EQ(r.repo.read(".cursor/rules/quorvel.mdc"), "my own rule\n");
  EXPECT_TRUE(
      base::contains(out.out, "  Kept .cursor/rules/quorvel.mdc: changed since quorvel wrote it\n"))
      << out.out;
  EXPECT_TRUE(base::contains(out.out, "it hides .cursor/rules/quorvel.mdc, kept above\n"))
      << out.out;
  // The .gitignore set-up made stays for that line.
  EXPECT_EQ(r.repo.read(".gitignore"), "/.cursor/rules/quorvel.mdc\n");
  EXPECT_EQ(chattest::git(r.repo.path(), {"status", "--porcelain"}), "?? .gitignore\n");
}

} // namespace userstext
