#include "cliapp/setup/init_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "cliapp/setup/init_run.h"
#include "cliapp/skills/skills_files.h"
#include "namespacefiles/blocks.h"
#include "support/fake_service.h"
#include "support/temp_home.h"

namespace {

using testsupport::Answer;

std::string allEntries() {
  std::string s;
  for (const auto& e : cliapp::initGeneratedGitignoreEntries())
    s += e + "\n";
  return s;
}

TEST(InitFiles, GitignoreAppends) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  std::string shuffled = "  /QUORVEL.md  \n";
  for (const auto& e : cliapp::initGeneratedGitignoreEntries())
    if (e != "/QUORVEL.md")
      shuffled = e + "\n" + shuffled;
  const Case cases[] = {
      {"missing file", "", allEntries()},
      {"no final line break", "dist", "dist\n" + allEntries()},
      {"everything present in any order", shuffled, shuffled},
      {"letter case counts", ".Agents/\n", ".Agents/\n" + allEntries()},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.initGit();
    if (!c.before.empty())
      dir.write(".gitignore", c.before);
    std::ostringstream out;
    ASSERT_TRUE(cliapp::ensureGitignoreForInitGeneratedFiles(dir.path(), out)) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_EQ(dir.read(".gitignore"), c.after) << c.name;
  }
  // The rule files every session writes and QUORVEL.md, each anchored; no name no step wrote.
  EXPECT_EQ(cliapp::initGeneratedGitignoreEntries().size(), 13u);
}

// The Qodo command files get one anchored line each where a step wrote them, never a bare
// "agents/" or "agent.toml", which would hide every file of that name; from a subfolder the lines
// name the files there. Names no step wrote get none.
TEST(InitFiles, GeneratedFilesInCommonFolderNamesAreListedOneByOne) {
  const auto entries = cliapp::initGeneratedGitignoreEntries();
  for (const char* never : {"agents/", "agent.toml", "mcp.json", "/mcp.json", ".kimirc"})
    EXPECT_EQ(std::count(entries.begin(), entries.end(), never), 0) << never;
  for (const auto& e : entries)
    EXPECT_TRUE(e.starts_with("/")) << e;

  testsupport::TempDir repo;
  repo.initGit();
  auto sub = repo.mkdir("services/api");
  // Files standing there that no record names are the user's: no line hides them.
  repo.write("services/api/agents/explain.toml", "mine\n");
  std::ostringstream out;
  ASSERT_TRUE(cliapp::ensureGitignoreForInitGeneratedFiles(sub, out));
  const std::string text = repo.read(".gitignore");
  EXPECT_NE(text.find("\n/services/api/.claude/rules/quorvel.md\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("agents/explain.toml"), std::string::npos) << text;
  EXPECT_EQ(text.find("agent.toml"), std::string::npos) << text;
  EXPECT_EQ(text.find("mcp.json"), std::string::npos) << text;
  EXPECT_EQ(cliapp::gitignorePrefix(repo.path(), sub), "services/api/");
  EXPECT_EQ(cliapp::gitignorePrefix(repo.path(), repo.path()), "");
}

// A bare line an earlier init wrote stays, and what it hides of the user's own files is told.
TEST(InitFiles, AnOldBareLineIsKeptAndItsHiddenFilesAreCounted) {
  testsupport::TempDir repo;
  repo.initGit();
  repo.write(".gitignore", "node_modules/\nagents/\n  skills/  \n");
  repo.write("agents/planner.py", "def plan(): ...\n");
  repo.write("agents/explain.toml", "generated\n"); // the Qodo file: not counted
  repo.write("src/x/agents/tools/search.py", "x\n");
  repo.write("node_modules/pkg/agents/index.js", "x\n"); // never looked at
  repo.write("skills/review/SKILL.md",
             std::string("---\n") + std::string(cliapp::kGeneratedSkillMarker) + "\n");
  repo.write("skills/mine/SKILL.md", "my own skill\n");
  repo.write("skills/mine/notes.md", "notes\n");

  const auto notes = cliapp::bareGeneratedFolderNotes(repo.path(), repo.read(".gitignore"));
  // No set-up record names the lines: who wrote them is not known.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Note: .gitignore line \"agents/\" hides 2 file(s) that quorvel did not "
                       "generate; if an earlier quorvel init wrote it, remove the line to track "
                       "them",
                       "Note: .gitignore line \"skills/\" hides 2 file(s) that quorvel did not "
                       "generate; if an earlier quorvel init wrote it, remove the line to track "
                       "them"}));

  std::ostringstream out;
  ASSERT_TRUE(cliapp::ensureGitignoreForInitGeneratedFiles(repo.path(), out));
  EXPECT_EQ(out.str(), "  " + notes[0] + "\n  " + notes[1] + "\n");
  EXPECT_TRUE(
      repo.read(".gitignore")
          .starts_with("node_modules/\nagents/\n  skills/  \n/.agents/checks/quorvel.md\n"));

  // Without files of the user's own below them, the lines are not mentioned.
  repo.remove("agents/planner.py");
  repo.remove("src");
  repo.remove("skills/mine");
  EXPECT_TRUE(cliapp::bareGeneratedFolderNotes(repo.path(), repo.read(".gitignore")).empty());
}

TEST(InitFiles, OptionalBootstrapFilesAndTheGitignoreRoot) {
  testsupport::TempDir repo;
  repo.initGit();
  auto sub = repo.mkdir("a/b");
  repo.write("a/b/AGENTS.md", "x");
  EXPECT_EQ(cliapp::resolveGitignoreRoot(sub), repo.path());
  ASSERT_TRUE(cliapp::ensureGitignoreForOptionalBootstrapFiles(sub));
  EXPECT_EQ(repo.read(".gitignore"), "/a/b/CLAUDE.md\n");
  repo.write("a/b/CLAUDE.md", "y");
  repo.remove(".gitignore");
  ASSERT_TRUE(cliapp::ensureGitignoreForOptionalBootstrapFiles(sub));
  EXPECT_FALSE(repo.exists(".gitignore")); // nothing wanted: not even read

  testsupport::TempDir plain; // outside any repository: the folder itself
  EXPECT_EQ(cliapp::resolveGitignoreRoot(plain.path()), plain.path());
}

TEST(InitFiles, BootstrapBlocks) {
  testsupport::TempDir dir;
  const std::string block = namespacefiles::bootstrapBlockText();
  dir.write("CLAUDE.md", namespacefiles::InjectBootstrapBlock("# Notes\n"));
  const std::string claude = dir.read("CLAUDE.md");
  std::ostringstream out;
  ASSERT_TRUE(cliapp::materializeInitBootstrapFiles(dir.path(), out));
  EXPECT_EQ(out.str(), "✓ Created AGENTS.md\n  CLAUDE.md already has Quorvel bootstrap\n");
  EXPECT_EQ(dir.read("AGENTS.md"), block);
  EXPECT_EQ(dir.read("CLAUDE.md"), claude);
  EXPECT_EQ(dir.mode("AGENTS.md"), 0644u);

  dir.remove("CLAUDE.md");
  dir.write("AGENTS.md", "# Mine\n");
  out.str("");
  ASSERT_TRUE(cliapp::materializeInitBootstrapFiles(dir.path(), out));
  EXPECT_EQ(out.str(), "✓ Updated AGENTS.md with Quorvel bootstrap\n");
  EXPECT_NE(dir.read("AGENTS.md").find("# Mine\n"), std::string::npos);
  EXPECT_FALSE(dir.exists("CLAUDE.md"));

  // An unreadable file stops the step.
  dir.mkdir("CLAUDE.md");
  auto r = cliapp::materializeInitBootstrapFiles(dir.path(), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to check CLAUDE.md: "))
      << r.error().message();
}

TEST(InitFiles, InitialSync) {
  testsupport::TempDir dir;
  testsupport::FakeService svc;
  svc.on("POST", "/v1/knowledge/sync", Answer::of(401));
  // A QUORVEL.md that cannot be read is a failure, and nothing is sent.
  auto missing = cliapp::runInitialSync(svc.url(), "k", "p", "n", "", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read QUORVEL.md: open " +
                                           (dir / "QUORVEL.md").string() +
                                           ": no such file or directory");
  EXPECT_EQ(svc.requestCount(), 0u);

  // Read like every file that leaves the machine: no link followed, a regular file within the
  // upload limit only.
  testsupport::TempDir outside;
  outside.write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  struct refusal {
    std::function<void()> make;
    std::string error;
  };
  const std::vector<refusal> refusals = {
      {[&] { std::filesystem::create_symlink(outside / "id_ed25519", dir / "QUORVEL.md"); },
       "QUORVEL.md is a symbolic link; not uploaded"},
      {[&] { ASSERT_EQ(::mkfifo((dir / "QUORVEL.md").c_str(), 0644), 0); },
       "QUORVEL.md is not a regular file; not uploaded"},
      {[&] { dir.mkdir("QUORVEL.md"); }, "QUORVEL.md is not a regular file; not uploaded"},
      {[&] { dir.write("QUORVEL.md", std::string(524289, 'a')); },
       "QUORVEL.md is larger than 524288 bytes; not uploaded"},
  };
  for (const auto& r : refusals) {
    dir.remove("QUORVEL.md");
    r.make();
    auto refused = cliapp::runInitialSync(svc.url(), "k", "p", "n", "", dir.path());
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error().message(), r.error);
  }
  EXPECT_EQ(svc.requestCount(), 0u);
  dir.remove("QUORVEL.md");

  dir.write("QUORVEL.md", "<contract> & more");
  auto denied = cliapp::runInitialSync(svc.url(), "k", "p", "n", "", dir.path());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "sync failed: status 401");
  EXPECT_EQ(
      svc.requests().at(0).body,
      R"({"files":[{"content":"\u003ccontract\u003e \u0026 more","source_path":"QUORVEL.md"}],)"
      R"("namespace_id":"n","project_id":"p","repository_id":""})");

  // A web page answered with 200 accepted nothing; one attempt only.
  svc.clearRequests();
  Answer page = Answer::of(200, "<html><body>Sign in to the network</body></html>");
  page.contentType = "text/html";
  svc.on("POST", "/v1/knowledge/sync", page);
  auto portal = cliapp::runInitialSync(svc.url(), "k", "p", "n", "", dir.path());
  ASSERT_FALSE(portal);
  EXPECT_EQ(portal.error().message(),
            "service answer to /v1/knowledge/sync is not a sync result (200, text/html); is " +
                svc.url() + " the service's API address?");
  EXPECT_EQ(svc.requestCount(), 1u);
}

} // namespace
