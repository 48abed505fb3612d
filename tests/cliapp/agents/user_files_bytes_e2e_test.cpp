// The user's own agent files come back byte for byte after `mcp install` and `mcp uninstall`, or
// `init` and `remove all`: set-up's entry and permission rules are spliced out, never the file
// written anew; an entry of the user's it replaced goes back where it stood, comment included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat_commands/git_fixture.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"

namespace userfilesbytes {

namespace fs = std::filesystem;
using testsupport::Answer;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;

// Each Machine has its own home, repository and fake service. The constructor serves the set-up
// endpoints, makes a git repository on main with one committed file, and logs in with token K
// against the fake service's URL.
struct Machine {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;

  Machine() {
    testsupport::serveSetUp(svc);
    chattest::git(repo.path(), {"init", "-q", "-b", "main"});
    repo.write("src/app.py", "print('hi')\n");
    chattest::git(repo.path(), {"add", "-A"});
    chattest::git(repo.path(), {"commit", "-q", "-m", "app"});
    EXPECT_EQ(run({"auth", "login", "--token", "K", "--api-url", svc.url()}).exitCode, 0);
  }
  // Each call builds a fresh runner against the same home and service. "y\n" on stdin answers one
  // confirmation prompt, and the three-minute timeout leaves room for init.
  testsupport::CliResult run(const std::vector<std::string>& args) const {
    testsupport::CliRunner cli(home);
    cli.service(svc).cwd(repo.path()).input("y\n").timeout(std::chrono::minutes(3));
    return cli.run(args);
  }
};

// ~/.claude/settings.json as the user laid it out, through both round trips.
TEST(UserFilesBytesE2E, ClaudeSettingsComeBackByteForByte) {
  // The layouts differ in indentation, key order, inline arrays and emptiness; each must survive
  // both round trips unchanged.
  const struct {
    const char* name;
    std::string text;
  } layouts[] = {
      {"2 spaces", "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n      "
                   "\"Bash(ls)\"\n    ]\n  }\n}\n"},
      {"4 spaces", "{\n    \"model\": \"opus\",\n    \"env\": {\n        \"A\": \"1\"\n    }\n}\n"},
      {"tabs, keys unsorted", "{\n\t\"zeta\": true,\n\t\"alpha\": {\n\t\t\"b\": 1,\n\t\t\"a\": "
                              "2\n\t}\n}\n"},
      {"an inline array", "{\n  \"permissions\": { \"allow\": [\"Bash(ls)\", \"Read(*)\"] }\n}"},
      {"empty object", "{}\n"},
  };
  for (const auto& layout : layouts) {
    for (const bool viaInit : {false, true}) {
      SCOPED_TRACE(std::string(layout.name) + (viaInit ? " / init, remove all" : " / mcp"));
      // A fresh Machine per combination keeps one run's home and record from reaching the next.
      Machine m;
      m.home.write(".claude/settings.json", layout.text);
      auto r = viaInit ? m.run({"init", "--skip-sync", "--project", "web", "--namespace", "main",
                                "--skills=false"})
                       : m.run({"mcp", "install"});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      // This proves set-up did change the file; otherwise the final equality would show nothing.
      ASSERT_NE(m.home.read(".claude/settings.json"), layout.text);
      r = viaInit ? m.run({"remove", "all"}) : m.run({"mcp", "uninstall"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(m.home.read(".claude/settings.json"), layout.text);
    }
  }
}

// The user's own hosted `quorvel` entry comes back where it stood, its comment with it.
TEST(UserFilesBytesE2E, TheUsersOwnQuorvelEntryGoesBackInPlace) {
  // The user's own hosted quorvel entry, kept in a plain JSON file and in a file with comments,
  // must be restored in its place, comments included.
  const struct {
    const char* path;
    const char* detect;
    std::string text;
  } files[] = {
      {".cursor/mcp.json", ".cursor",
       "{\n  \"mcpServers\": {\n    \"quorvel\": {\n      \"url\": "
       "\"https://q.example/mcp\"\n    },\n    \"other\": {\n      \"command\": \"x\"\n    "
       "}\n  }\n}\n"},
      {".gemini/settings.json", ".gemini",
       "{\n  // my servers\n  \"mcpServers\": {\n    \"quorvel\": {\"httpUrl\": "
       "\"https://q.example/mcp\"}, // hosted\n    \"other\": {\"command\": \"x\"}\n  },\n  "
       "\"theme\": \"dark\"\n}\n"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    Machine m;
    m.home.mkdir(f.detect);
    m.home.write(f.path, f.text);
    auto r =
        m.run({"init", "--skip-sync", "--project", "web", "--namespace", "main", "--skills=false"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Init replaced the user's entry, so the file differs until removal puts it back.
    ASSERT_NE(m.home.read(f.path), f.text);
    r = m.run({"remove", "all"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(m.home.read(f.path), f.text);
  }
}

// With ~/.quorvel deleted (no record left), removal still takes back only what set-up added: a
// container it made for its entry goes with it. One the user had stays where the record says so.
TEST(UserFilesBytesE2E, NoEmptyContainerOfSetupsIsLeftBehind) {
  // keepRecord leaves ~/.quorvel in place; deleteQuorvel deletes it before removal;
  // deleteQuorvelAndInitAgain deletes it and runs init again, so the second init finds its own
  // entry with no record behind it.
  enum class Then { keepRecord, deleteQuorvel, deleteQuorvelAndInitAgain };
  const struct {
    const char* name;
    const char* path;
    const char* detect;
    std::string text;
    Then then;
  } files[] = {
      {"Continue's YAML, ~/.quorvel deleted", ".continue/config.yaml", ".continue",
       "name: mine\nversion: 1.0.0\nmodels:\n  - name: local\n    provider: ollama\n",
       Then::deleteQuorvel},
      {"Continue's YAML with the user's empty list, init again", ".continue/config.yaml",
       ".continue", "name: mine\nmcpServers: []\n", Then::keepRecord},
      {"Amp, ~/.quorvel deleted and init again", ".config/amp/settings.json", ".config/amp",
       "{\n  \"amp.theme\": \"dark\"\n}\n", Then::deleteQuorvelAndInitAgain},
      {"Amp with the user's empty container, init again", ".config/amp/settings.json",
       ".config/amp",
       "{\n  \"amp.theme\": \"dark\",\n  \"amp\": {\n    \"mcpServers\": {}\n  }\n}\n",
       Then::keepRecord},
  };
  const std::vector<std::string> init = {"init",        "--skip-sync", "--project",     "web",
                                         "--namespace", "main",        "--skills=false"};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    Machine m;
    m.home.mkdir(f.detect);
    m.home.write(f.path, f.text);
    auto r = m.run(init);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_NE(m.home.read(f.path), f.text);
    // Deleting ~/.quorvel removes the record of what set-up added.
    if (f.then != Then::keepRecord)
      fs::remove_all(m.home.path() / ".quorvel");
    // Login runs again before the second init, since in one of these cases the record directory
    // has just been deleted.
    if (f.then != Then::deleteQuorvel) {
      ASSERT_EQ(m.run({"auth", "login", "--token", "K", "--api-url", m.svc.url()}).exitCode, 0);
      r = m.run(init);
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    r = m.run({"remove", "all"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Whatever happened to the record, removal must restore the user's original bytes.
    EXPECT_EQ(m.home.read(f.path), f.text);
  }
}

} // namespace userfilesbytes
