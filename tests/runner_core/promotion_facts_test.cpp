// The promotion decides from facts: the user's work recorded when the task began, the renames the
// task made, the copy's final files and the files its edits were made on. Whatever git the
// task's commands run in the copy, the user's renamed, changed and untracked files survive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/task_sandbox.h"
#include "cmd/runner/work_record.h"
#include "cmd/runtime/runtime.h"
#include "platform/process.h"
#include "runner_core/sandbox_fixtures.h"
#include "support/git.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using sandboxtest::bg;
using sandboxtest::editInCopy;
using sandboxtest::gitAs;
using sandboxtest::kGit;
using testsupport::TempDir;

// A command of the user's, run in `dir`.
void sh(const fs::path& dir, const std::string& command) {
  platform::ProcessOptions options;
  options.dir = dir;
  options.combineOutput = true;
  auto ran = platform::runProcess({"bash", "-c", command}, options);
  ASSERT_TRUE(ran && ran->success()) << command << ": " << (ran ? ran->out : "");
}

void commitAll(const fs::path& dir, const std::string& message = "first") {
  gitAs(dir, {"add", "-A"});
  gitAs(dir, {"commit", "-q", "-m", message});
}

// Runs a command in the copy, failing the test when it could not start.
void inCopy(const cmd::taskSandbox& t, const std::string& command) {
  auto ran = cmd::executeShellActionDetailedInRoot(command, t.taskSandboxDir, "off");
  ASSERT_TRUE(ran.result) << command;
}

std::string promoted(cmd::taskSandbox& t) {
  t.taskSandboxDirty = true;
  auto done = t.promoteTaskSandbox(bg());
  EXPECT_TRUE(done) << done.error().message();
  // Every line ends with a line feed, the last one too.
  return done ? done->summary + "\n" : "<error>";
}

// The file a summary line names after `marker` (" is saved to ", " saved to ").
std::string savedAfter(const std::string& summary, const std::string& marker) {
  const size_t at = summary.find(marker);
  if (at == std::string::npos)
    return "";
  const size_t from = at + marker.size();
  const size_t end = summary.find_first_of(" \n", from);
  return summary.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

struct PromotionFacts : ::testing::Test {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
};

// The files every repository of the fixtures commits.
void committedFiles(const TempDir& dir, const std::string& prefix = "") {
  dir.write(prefix + "doc.go", "package lru\n\n// Package lru caches.\n");
  dir.write(prefix + "route.go", "package lru\n\nfunc Route() {}\n");
  dir.write(prefix + "benchmark/run.py", "import time\n\nprint(time.time())\n");
}

// A repository at `place` of the working folder: its top, a submodule, a nested clone or a
// linked worktree. Returns its folder with a trailing "/" ("" for the top).
std::string repositoryAt(const TempDir& ws, const TempDir& origin, const std::string& place) {
  gitAs(ws.path(), {"init", "-q", "-b", "main", "."});
  if (place == "top" || place == "worktree") {
    committedFiles(ws);
    commitAll(ws.path());
    if (place == "top")
      return "";
    gitAs(ws.path(), {"worktree", "add", "-q", "-b", "feature", "wt/feature"});
    return "wt/feature/";
  }
  gitAs(origin.path(), {"init", "-q", "-b", "main", "."});
  committedFiles(origin);
  commitAll(origin.path());
  ws.write("app.py", "x = 1\n");
  if (place == "submodule") {
    gitAs(ws.path(), {"submodule", "add", "-q", origin.str(), "crate"});
    commitAll(ws.path());
    return "crate/";
  }
  commitAll(ws.path());
  gitAs(ws.path(), {"clone", "-q", origin.str(), "deps/lru"});
  return "deps/lru/";
}

// A file the user renamed keeps both halves of the rename whatever git a command runs: the old
// name stays absent and the new one holds the user's content, byte for byte, in every kind of
// repository; the task's edit of another file is written. A formatter that keeps the user's
// lines is written as it stands.
TEST_F(PromotionFacts, ARenameOfTheUsersKeepsBothHalves) {
  struct Rename {
    std::string name;
    std::string command; // run by the user in the repository
    std::string from, to;
  };
  const std::vector<Rename> renames = {
      {"git mv", "git mv doc.go docs.go && echo '// mine' >> docs.go", "doc.go", "docs.go"},
      {"mv", "mv doc.go docs.go && echo '// mine' >> docs.go", "doc.go", "docs.go"},
      {"a folder", "git mv benchmark bench && echo '# mine' >> bench/run.py", "benchmark/run.py",
       "bench/run.py"},
  };
  const std::vector<std::string> commands = {
      "git stash -q",
      "git stash -u -q",
      "git reset -q --hard",
      "git reset -q --hard && git clean -fdq",
      "git checkout -q -- .",
      // A formatter that keeps the user's lines.
      "sed -i 's/caches\\./caches things./; s/^import time$/import time  # fmt/' docs.go "
      "bench/run.py 2>/dev/null; true",
  };
  struct Case {
    std::string place;
    const Rename* rename;
    std::string command;
  };
  // Every command on a `git mv` at the top; the others where they differ from it.
  std::vector<Case> cases;
  for (const std::string& c : commands)
    cases.push_back({"top", &renames[0], c});
  for (size_t i : {1, 4})
    cases.push_back({"top", &renames[1], commands[i]});
  for (size_t i : {0, 5})
    cases.push_back({"top", &renames[2], commands[i]});
  cases.push_back({"submodule", &renames[1], commands[3]});
  cases.push_back({"clone", &renames[0], commands[1]});
  cases.push_back({"worktree", &renames[0], commands[1]});
  for (const Case& c : cases) {
    const std::string name = c.place + ", " + c.rename->name + ", " + c.command;
    TempDir ws, origin;
    const std::string repo = repositoryAt(ws, origin, c.place);
    sh(ws / repo, c.rename->command);
    const std::string users = ws.read(repo + c.rename->to);
    ASSERT_NE(users.find("mine"), std::string::npos) << name;
    cmd::taskSandbox t(nullptr, ws.path());
    ASSERT_TRUE(t.ensureTaskSandbox()) << name;
    inCopy(t, "cd " + (repo.empty() ? std::string(".") : repo) + " && " + c.command);
    editInCopy(t, repo + "route.go", "package lru\n\nfunc Route() { _ = 1 }\n");
    const std::string summary = promoted(t);
    EXPECT_NE(summary.find("- update " + repo + "route.go\n"), std::string::npos)
        << name << ": " << summary;
    EXPECT_FALSE(ws.exists(repo + c.rename->from)) << name << ": " << summary;
    const bool formatted = c.command.starts_with("sed");
    const std::string expected =
        formatted ? base::replaceAll(base::replaceAll(users, "caches.", "caches things."),
                                     "import time\n", "import time  # fmt\n")
                  : users;
    EXPECT_EQ(base::sha256Hex(ws.read(repo + c.rename->to)), base::sha256Hex(expected))
        << name << ": " << summary << "\n"
        << ws.read(repo + c.rename->to);
    EXPECT_EQ(summary.find("- delete"), std::string::npos) << name << ": " << summary;
    EXPECT_EQ(summary.find("- moved"), std::string::npos) << name << ": " << summary;
  }
}

// An edit made on the user's change is written as it stands: after a stash and its pop (as two
// approved commands, or three), an edit next to the user's line keeps both, and one removing it
// removes it, as previewed. An edit made on the committed content (a stash without its pop) is
// joined with the user's file.
TEST_F(PromotionFacts, AnEditMadeOnTheUsersChangeIsWrittenAsItStands) {
  const std::string committed = "def f():\n    x = 1\n    return x\n";
  const std::string users = "def f():\n    x = 1\n    print('debug')  # mine\n    return x\n";
  const std::string below =
      "def f():\n    x = 1\n    print('debug')  # mine\n    y = 2\n    return x\n";
  const std::string onCommitted = "def f():\n    x = 1\n    return x\n\n\ndef g():\n    pass\n";
  struct Row {
    std::string name;
    std::vector<std::string> commands;
    std::string edit;
    std::string line;
    std::string result;
  };
  const std::vector<std::string> two = {kGit + "stash -q", kGit + "stash pop -q"};
  const std::vector<std::string> three = {kGit + "stash -q", "true", kGit + "stash pop -q"};
  const std::vector<Row> rows = {
      {"stash, pop; a line below the user's", two, below, "- update app.py\n", below},
      {"stash, tests, pop; a line below the user's", three, below, "- update app.py\n", below},
      {"stash, pop; the user's line removed", two, committed + "# done\n", "- update app.py\n",
       committed + "# done\n"},
      {"stash, tests, pop; the user's line removed", three, committed + "# done\n",
       "- update app.py\n", committed + "# done\n"},
      {"stash, no pop; an edit on the committed text",
       {kGit + "stash -q"},
       onCommitted,
       "- merged app.py: your uncommitted work and the task's change\n",
       "def f():\n    x = 1\n    print('debug')  # mine\n    return x\n\n\ndef g():\n    pass\n"},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    ws.write("app.py", committed);
    commitAll(ws.path());
    ws.write("app.py", users);
    cmd::taskSandbox t(nullptr, ws.path());
    ASSERT_TRUE(t.ensureTaskSandbox()) << row.name;
    for (const std::string& command : row.commands)
      inCopy(t, command);
    editInCopy(t, "app.py", row.edit);
    const std::string summary = promoted(t);
    EXPECT_NE(summary.find(row.line), std::string::npos) << row.name << ": " << summary;
    EXPECT_EQ(ws.read("app.py"), row.result) << row.name << ": " << summary;
    EXPECT_EQ(summary.find("- kept app.py"), std::string::npos) << row.name << ": " << summary;
  }
}

// A move is only a rename the task made: staged in the copy's index, or a new file byte for byte
// an old one; never a likeness, never an empty file. A move of the user's file carries the
// user's change, joined into the new name where a command took it out first; where it does not
// join, the user's file stays and the task's is saved.
TEST_F(PromotionFacts, AMoveIsARenameTheTaskMadeAndCarriesTheUsersWork) {
  const std::string lru = "def get(k):\n    return 1\n\n\ndef put(k, v):\n    pass\n";
  const std::string usersLru = "def get(k):\n    return 2  # mine\n\n\ndef put(k, v):\n    pass\n";
  struct Row {
    std::string name;
    std::map<std::string, std::string> users; // written after the commit (untracked or changed)
    std::string command;
    std::string moveLine;                     // "" when no move may be told
    std::map<std::string, std::string> after; // working folder files afterwards
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {"an empty __init__.py",
       {{"src/pkg/_ext/__init__.py", ""}, {"src/pkg/_ext/core.py", "X = 1\n"}},
       "git clean -fdxq -e .venv && mkdir -p tests/support && touch tests/support/__init__.py",
       "",
       {{"src/pkg/_ext/__init__.py", ""},
        {"src/pkg/_ext/core.py", "X = 1\n"},
        {"tests/support/__init__.py", ""}},
       {}},
      {"an empty py.typed",
       {{"src/pkg/py.typed", ""}},
       "git clean -fdq && mkdir -p typed && touch typed/py.typed",
       "",
       {{"src/pkg/py.typed", ""}, {"typed/py.typed", ""}},
       {}},
      {"small files sharing lines",
       {{"a.py", "import os\nimport sys\n\nA = 1\n"}},
       "git clean -fdq && printf 'import os\\nimport sys\\n\\nB = 2\\n' > b.py",
       "",
       {{"a.py", "import os\nimport sys\n\nA = 1\n"}, {"b.py", "import os\nimport sys\n\nB = 2\n"}},
       {}},
      {"checkout -- ., then git mv",
       {{"lru.py", usersLru}},
       "git checkout -q -- . && git mv lru.py cache.py",
       "- moved lru.py -> cache.py: your uncommitted work moved with it\n",
       {{"cache.py", usersLru}},
       {"lru.py"}},
      {"reset --hard, then git mv",
       {{"lru.py", usersLru}},
       "git reset -q --hard && git mv lru.py cache.py",
       "- moved lru.py -> cache.py: your uncommitted work moved with it\n",
       {{"cache.py", usersLru}},
       {"lru.py"}},
      {"stash, then git mv",
       {{"lru.py", usersLru}},
       kGit + "stash -q && git mv lru.py cache.py",
       "- moved lru.py -> cache.py: your uncommitted work moved with it\n",
       {{"cache.py", usersLru}},
       {"lru.py"}},
      {"stash, git mv, a change of the moved file",
       {{"lru.py", usersLru}},
       kGit + "stash -q && git mv lru.py cache.py && sed -i 's/pass/return v/' cache.py",
       "- moved lru.py -> cache.py: your uncommitted work moved with it\n",
       {{"cache.py", base::replaceAll(usersLru, "pass", "return v")}},
       {"lru.py"}},
      {"a plain mv of the user's changed file",
       {{"lru.py", usersLru}},
       "mv lru.py cache.py",
       "- moved lru.py -> cache.py: your uncommitted work moved with it\n",
       {{"cache.py", usersLru}},
       {"lru.py"}},
      {"git mv alone",
       {{"lru.py", usersLru}},
       "git mv lru.py cache.py",
       "- moved lru.py -> cache.py: your uncommitted work moved with it\n",
       {{"cache.py", usersLru}},
       {"lru.py"}},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    ws.write("lru.py", lru);
    ws.write(".gitignore", ".venv/\n");
    commitAll(ws.path());
    for (const auto& [path, text] : row.users)
      ws.write(path, text);
    cmd::taskSandbox t(nullptr, ws.path());
    ASSERT_TRUE(t.ensureTaskSandbox()) << row.name;
    inCopy(t, row.command);
    editInCopy(t, "app.py", "print(1)\n");
    const std::string summary = promoted(t);
    if (row.moveLine.empty())
      EXPECT_EQ(summary.find("- moved"), std::string::npos) << row.name << ": " << summary;
    else
      EXPECT_NE(summary.find(row.moveLine), std::string::npos) << row.name << ": " << summary;
    for (const auto& [path, text] : row.after) {
      ASSERT_TRUE(ws.exists(path)) << row.name << ": " << path << "\n" << summary;
      EXPECT_EQ(ws.read(path), text) << row.name << ": " << path << "\n" << summary;
    }
    for (const std::string& path : row.absent)
      EXPECT_FALSE(ws.exists(path)) << row.name << ": " << path << "\n" << summary;
  }
}

// Where the user's change does not join the moved file, no move is made: the user's file stays,
// and the task's is saved, both named.
TEST_F(PromotionFacts, AMoveWhoseFileDoesNotJoinTheUsersWorkIsNotMade) {
  TempDir ws;
  gitAs(ws.path(), {"init", "-q", "."});
  ws.write("lru.py", "def get(k):\n    return 1\n");
  commitAll(ws.path());
  ws.write("lru.py", "def get(k):\n    return 2  # mine\n");
  cmd::taskSandbox t(nullptr, ws.path());
  ASSERT_TRUE(t.ensureTaskSandbox());
  inCopy(t, kGit + "stash -q && git mv lru.py cache.py && sed -i 's/return 1/return 3/' cache.py");
  const std::string summary = promoted(t);
  EXPECT_NE(summary.find("- not moved lru.py -> cache.py: your uncommitted work does not join the "
                         "task's file; lru.py stays with your uncommitted work, and the task's "
                         "cache.py is saved to "),
            std::string::npos)
      << summary;
  EXPECT_EQ(ws.read("lru.py"), "def get(k):\n    return 2  # mine\n");
  EXPECT_FALSE(ws.exists("cache.py"));
  const std::string saved = savedAfter(summary, " is saved to ");
  EXPECT_TRUE(saved.starts_with(home.str())) << summary;
  EXPECT_EQ(base::readFile(saved).value_or(""), "def get(k):\n    return 3\n");
}

// The user's untracked file is never written over by a file the task creates, also when the
// user's file is past the reading bound: it stays, and the task's file is saved and named.
TEST_F(PromotionFacts, TheUsersUntrackedFileIsNeverWrittenOver) {
  const std::string big(size_t{17} << 20, 'n');
  struct Row {
    std::string command;
    std::string path;
    std::string users;
  };
  const std::vector<Row> rows = {
      {"git clean -fdq", "notes.py", "my notes\n"},
      {kGit + "stash -u -q", "notes.py", "my notes\n"},
      {"git clean -fdq", "big.txt", big},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    ws.write("app.py", "x = 1\n");
    commitAll(ws.path());
    ws.write(row.path, row.users);
    cmd::taskSandbox t(nullptr, ws.path());
    ASSERT_TRUE(t.ensureTaskSandbox()) << row.command;
    inCopy(t, row.command);
    editInCopy(t, row.path, "print('task')\n");
    const std::string summary = promoted(t);
    EXPECT_NE(summary.find("- kept " + row.path), std::string::npos) << row.command << summary;
    EXPECT_NE(summary.find("the task's file is saved to "), std::string::npos)
        << row.command << ": " << summary;
    EXPECT_EQ(summary.find("- update " + row.path), std::string::npos) << summary;
    EXPECT_EQ(base::sha256Hex(ws.read(row.path)), base::sha256Hex(row.users)) << row.command;
    EXPECT_EQ(base::readFile(savedAfter(summary, "the task's file is saved to ")).value_or(""),
              "print('task')\n")
        << summary;
  }
}

// A folder that is no repository but holds clones: each clone is a repository in the copy, and
// the user's work in one is kept from git a command runs there as under a top repository.
TEST_F(PromotionFacts, TheUsersWorkInAFolderOfClonesIsKept) {
  TempDir ws, api, web;
  for (const TempDir* origin : {&api, &web}) {
    gitAs(origin->path(), {"init", "-q", "-b", "main", "."});
    committedFiles(*origin);
    commitAll(origin->path());
  }
  gitAs(ws.path(), {"clone", "-q", api.str(), "api"});
  gitAs(ws.path(), {"clone", "-q", web.str(), "web"});
  const std::string users = "package lru\n\n// Package lru caches, mine.\n";
  ws.write("api/doc.go", users);
  cmd::taskSandbox t(nullptr, ws.path());
  ASSERT_TRUE(t.ensureTaskSandbox());
  inCopy(t, "cd api && " + kGit + "stash -q");
  ASSERT_EQ(base::readFile(fs::path(t.taskSandboxDir) / "api/doc.go").value_or(""),
            "package lru\n\n// Package lru caches.\n")
      << "the stash ran in the clone's own repository";
  editInCopy(t, "web/route.go", "package lru\n\nfunc Route() { _ = 1 }\n");
  const std::string summary = promoted(t);
  EXPECT_NE(summary.find("- kept api/doc.go: your uncommitted work"), std::string::npos) << summary;
  EXPECT_NE(summary.find("- update web/route.go\n"), std::string::npos) << summary;
  EXPECT_EQ(ws.read("api/doc.go"), users);
  EXPECT_EQ(ws.read("web/route.go"), "package lru\n\nfunc Route() { _ = 1 }\n");
  EXPECT_EQ(testsupport::git(ws / "api", {"stash", "list"}), "");
}

// A plan that merges the user's work holds the merged bytes until it is carried out: a plan that
// cannot be carried out leaves the copy as the commands left it.
TEST_F(PromotionFacts, ARefusedPlanLeavesTheCopyAsTheCommandsLeftIt) {
  TempDir ws;
  gitAs(ws.path(), {"init", "-q", "."});
  const std::string committed = "a = 1\n\n\n\nb = 2\n";
  ws.write("f.py", committed);
  commitAll(ws.path());
  ws.write("f.py", "a = 1  # mine\n\n\n\nb = 2\n");
  cmd::taskSandbox t(nullptr, ws.path());
  ASSERT_TRUE(t.ensureTaskSandbox());
  inCopy(t, kGit + "stash -q && sed -i 's/b = 2/b = 3/' f.py");
  const std::string left = base::readFile(fs::path(t.taskSandboxDir) / "f.py").value_or("");
  ASSERT_EQ(left, "a = 1\n\n\n\nb = 3\n");
  t.freeSpace = [](const fs::path&) { return std::optional<uintmax_t>(0); };
  t.taskSandboxDirty = true;
  ASSERT_TRUE(base::writeFile(fs::path(t.taskSandboxDir) / "big.txt", std::string(8192, 'x')));
  auto refused = t.promoteTaskSandbox(bg());
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::readFile(fs::path(t.taskSandboxDir) / "f.py").value_or(""), left);
  t.freeSpace = cmd::availableSpace;
  const std::string summary = promoted(t);
  EXPECT_NE(summary.find("- merged f.py"), std::string::npos) << summary;
  EXPECT_EQ(ws.read("f.py"), "a = 1  # mine\n\n\n\nb = 3\n");
}

// "ok" is said of the tree the working folder gets: when the plan keeps, merges or moves the
// user's work, the steps run once more on the copy made to hold it, and a new failure there is a
// verification failure whose report names that work. Where no step can run on it, the summary
// says so. With nothing kept, the steps run once.
TEST_F(PromotionFacts, VerificationJudgesTheTreeTheWorkingFolderGets) {
  TempDir tools;
  // compileall's stand-in: every function route.py calls is defined in some module.
  tools.write("python",
              "#!/bin/sh\nfor n in $(grep -ho '[A-Za-z_][A-Za-z_0-9]*(' route.py | tr -d '(' | "
              "sort -u); do\n  grep -q \"def $n(\" *.py || { echo \"route.py:5: NameError: name "
              "'$n' is not defined\"; exit 1; }\ndone\n",
              0755);
  const std::string mux = "def cleanPath(p):\n    return p\n\n\n\n\ndef other():\n    return 1\n";
  const std::string usersMux = base::replaceAll(mux, "cleanPath", "cleanURLPath");
  struct Row {
    std::string name;
    std::map<std::string, std::string> committed;
    std::map<std::string, std::string> users;
    std::string command;
    std::vector<cmd::CodeEdit> edits;
    bool fails;
    std::string named; // in the failure's report, or the promotion's summary
  };
  const std::string route = "from mux import *\n\n\ndef route():\n    return cleanPath('/')\n";
  const std::vector<cmd::CodeEdit> callsCleanPath = {{"route.py", "update", route}};
  const std::map<std::string, std::string> project = {
      {"mux.py", mux}, {"route.py", "from mux import *\n\n\ndef route():\n    return 1\n"}};
  const std::vector<Row> rows = {
      {"kept",
       project,
       {{"mux.py", usersMux}},
       kGit + "stash -q",
       callsCleanPath,
       true,
       "- kept mux.py: your uncommitted work"},
      {"merged",
       project,
       {{"mux.py", usersMux}},
       kGit + "stash -q && sed -i 's/return 1/return 2/' mux.py",
       callsCleanPath,
       true,
       "- merged mux.py: your uncommitted work and the task's change"},
      {"moved",
       {{"lru.py", mux}, {"route.py", "def route():\n    return 1\n"}},
       {{"lru.py", usersMux}},
       kGit + "stash -q && git mv lru.py cache.py",
       callsCleanPath,
       true,
       "- moved lru.py -> cache.py: your uncommitted work moved with it"},
      {"kept, and the edit works with it",
       project,
       {{"mux.py", mux + "\n\ndef extra():\n    return 3\n"}},
       kGit + "stash -q",
       callsCleanPath,
       false,
       "- kept mux.py: your uncommitted work"},
      {"nothing kept", project, {}, "true", callsCleanPath, false, ""},
      {"no step for the language",
       {{"a.cfg", "a=1\n"}, {"b.cfg", "b=1\n"}},
       {{"a.cfg", "a=2\n"}},
       kGit + "stash -q",
       {{"b.cfg", "update", "b=2\n"}},
       false,
       "- not verified with your kept work: a.cfg"},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    for (const auto& [path, text] : row.committed)
      ws.write(path, text);
    commitAll(ws.path());
    for (const auto& [path, text] : row.users)
      ws.write(path, text);
    cmd::taskSandbox t(nullptr, ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << row.name;
    inCopy(t, row.command);
    cmd::verificationOptions options;
    options.searchPathFirst = {tools.path()};
    options.asTaskFoundIt = [&t] { return t.asTaskFoundIt(); };
    options.deliver = [&t] { return t.deliverInCopy(); };
    auto applied = cmd::applyCodeEditsInRoot(bg(), row.edits, "fix", *dir, ws.path(), options);
    ASSERT_TRUE(applied) << row.name << ": " << applied.error().message();
    t.noteAppliedEdits(row.edits);
    EXPECT_EQ(applied->verificationFailed, row.fails) << row.name << ": " << applied->log;
    const bool again = !row.users.empty() && row.name != "no step for the language";
    EXPECT_EQ(applied->log.find("With the user's uncommitted work the working folder keeps") !=
                  std::string::npos,
              again)
        << row.name << ": " << applied->log;
    if (row.fails) {
      EXPECT_NE(applied->report.find("NameError: name 'cleanPath' is not defined"),
                std::string::npos)
          << row.name << ": " << applied->report;
      EXPECT_NE(applied->report.find(row.named), std::string::npos)
          << row.name << ": " << applied->report;
      continue;
    }
    if (!applied->notVerified.empty())
      t.noteForPromotion(applied->notVerified);
    const std::string summary = promoted(t);
    EXPECT_NE(summary.find("- update " + row.edits[0].Path + "\n"), std::string::npos)
        << row.name << ": " << summary;
    EXPECT_NE(summary.find(row.named), std::string::npos) << row.name << ": " << summary;
    for (const auto& [path, text] : row.users)
      EXPECT_EQ(ws.read(path), text) << row.name;
  }
}

// Every file of the working folder below `root` (its repositories' git folders aside), relative.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      if (it->is_directory())
        it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[it->path().lexically_relative(root).generic_string()] =
          base::readFile(it->path()).value_or("");
  }
  return out;
}

// The rule behind every keep rule, on random work: the user's changed, staged, renamed, deleted
// and untracked files at the top and in a nested clone, then random git commands agents run in
// the copy, then an approved edit or none. Every byte of the user's work is in the working folder
// or in a file the summary names as saved; a path the user deleted stays deleted; nothing the
// task did not target changes; the working folder's git is untouched. The seed is printed on a
// failure (QUORVEL_PROMOTION_SEED and QUORVEL_PROMOTION_TRIALS run others).
TEST_F(PromotionFacts, TheUsersWorkSurvivesRandomGitInTheCopy) {
  const char* seeded = std::getenv("QUORVEL_PROMOTION_SEED");
  const char* trialsSet = std::getenv("QUORVEL_PROMOTION_TRIALS");
  const unsigned seed = seeded ? static_cast<unsigned>(std::strtoul(seeded, nullptr, 10)) : 121u;
  const int trials = trialsSet ? std::atoi(trialsSet) : 8;
  for (int trial = 0; trial < trials; ++trial) {
    const unsigned trialSeed = seed + static_cast<unsigned>(trial);
    SCOPED_TRACE("QUORVEL_PROMOTION_SEED=" + std::to_string(trialSeed) +
                 " QUORVEL_PROMOTION_TRIALS=1");
    std::mt19937 rng(trialSeed);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    TempDir ws, origin;
    gitAs(origin.path(), {"init", "-q", "-b", "main", "."});
    for (int i = 0; i < 3; ++i)
      origin.write("g" + std::to_string(i) + ".txt",
                   "g" + std::to_string(i) + " one\ntwo\nthree\nfour\n");
    commitAll(origin.path());
    gitAs(ws.path(), {"init", "-q", "-b", "main", "."});
    for (int i = 0; i < 4; ++i)
      ws.write("f" + std::to_string(i) + ".txt",
               "f" + std::to_string(i) + " one\ntwo\nthree\nfour\n");
    commitAll(ws.path());
    gitAs(ws.path(), {"clone", "-q", origin.str(), "lib"});
    const std::map<std::string, std::string> committed = filesBelow(ws.path());
    const std::string heads = testsupport::git(ws.path(), {"rev-parse", "HEAD"}) +
                              testsupport::git(ws / "lib", {"rev-parse", "HEAD"});

    // The user's work: each added line carries a token of its own.
    std::vector<std::string> names;
    for (const auto& [path, text] : committed)
      names.push_back(path);
    std::set<std::string> touched, deletedByUser, tokens;
    std::string log;
    const int work = 1 + static_cast<int>(pick(4));
    for (int k = 0; k < work; ++k) {
      const std::string token = "user-" + std::to_string(k) + "-" + std::to_string(trialSeed);
      const std::string path = names[pick(names.size())];
      const std::string folder = path.starts_with("lib/") ? "lib" : ".";
      const std::string name = fs::path(path).filename().string();
      if (touched.contains(path))
        continue;
      switch (pick(5)) {
      case 0: // changed
        sh(ws / folder, "echo " + token + " >> " + name);
        tokens.insert(token);
        log += "changed " + path + "; ";
        break;
      case 1: // staged
        sh(ws / folder, "echo " + token + " >> " + name + " && git add " + name);
        tokens.insert(token);
        log += "staged " + path + "; ";
        break;
      case 2: // renamed, with a line added after the rename
        sh(ws / folder, "git mv " + name + " r-" + name + " && echo " + token + " >> r-" + name);
        tokens.insert(token);
        deletedByUser.insert(path);
        touched.insert(fs::path(path).parent_path().empty()
                           ? "r-" + name
                           : fs::path(path).parent_path().string() + "/r-" + name);
        log += "renamed " + path + "; ";
        break;
      case 3: // deleted
        sh(ws / folder, "rm " + name);
        deletedByUser.insert(path);
        log += "deleted " + path + "; ";
        break;
      default: { // untracked
        const std::string created = "u" + std::to_string(k) + ".txt";
        sh(ws / folder, "echo " + token + " > " + created);
        tokens.insert(token);
        touched.insert(folder == "." ? created : "lib/" + created);
        log += "untracked " + created + " in " + folder + "; ";
        break;
      }
      }
      touched.insert(path);
    }

    cmd::taskSandbox t(nullptr, ws.path());
    ASSERT_TRUE(t.ensureTaskSandbox()) << log;
    // The git commands agents run, in random repositories of the copy.
    std::set<std::string> targeted; // what the commands moved, both names
    const std::vector<std::string> commands = {"git stash -q",
                                               "git stash -u -q",
                                               "git stash pop -q",
                                               "git reset -q --hard",
                                               "git clean -fdq",
                                               "git checkout -q -- .",
                                               "mv",
                                               "git mv",
                                               "commit"};
    const int count = static_cast<int>(pick(5));
    for (int c = 0; c < count; ++c) {
      std::string command = commands[pick(commands.size())];
      const bool nested = pick(3) == 0;
      if (command == "mv" || command == "git mv") {
        std::vector<std::string> candidates;
        for (const std::string& n : names)
          if (n.starts_with("lib/") == nested)
            candidates.push_back(n);
        for (const std::string& n : touched)
          if (n.starts_with("lib/") == nested)
            candidates.push_back(n);
        const std::string path = candidates[pick(candidates.size())];
        const std::string name = fs::path(path).filename().string();
        command += " " + name + " m-" + name;
        targeted.insert(path);
        targeted.insert((nested ? "lib/m-" : "m-") + name);
      } else if (command == "commit") {
        command = kGit + "commit -qam task";
      } else if (command.starts_with("git stash")) {
        command = kGit + command.substr(4);
      }
      log += "\n$ " + std::string(nested ? "cd lib && " : "") + command;
      inCopy(t, (nested ? "cd lib && " : "") + command + " >/dev/null 2>&1; true");
    }
    std::string edited;
    if (pick(2) == 0) {
      std::vector<std::string> untouched;
      for (const std::string& n : names)
        if (!touched.contains(n) && !targeted.contains(n))
          untouched.push_back(n);
      if (!untouched.empty()) {
        edited = untouched[pick(untouched.size())];
        editInCopy(t, edited, committed.at(edited) + "edited by the task\n");
        log += "\nedit " + edited;
      }
    }
    const std::string summary = promoted(t);
    log += "\n" + summary;

    // Every byte of the user's work is in the working folder or in a file named as saved.
    std::string everything;
    const std::map<std::string, std::string> after = filesBelow(ws.path());
    for (const auto& [path, text] : after)
      everything += text;
    for (size_t at = summary.find(home.str()); at != std::string::npos;
         at = summary.find(home.str(), at + 1)) {
      const std::string saved = summary.substr(at, summary.find_first_of(" )\n", at) - at);
      everything += base::readFile(saved).value_or("");
    }
    for (const std::string& token : tokens)
      EXPECT_NE(everything.find(token), std::string::npos) << token << "\n" << log;
    for (const std::string& path : deletedByUser)
      EXPECT_FALSE(after.contains(path)) << path << "\n" << log;
    // Nothing the task did not target changed.
    for (const auto& [path, text] : committed) {
      if (touched.contains(path) || targeted.contains(path) || path == edited)
        continue;
      auto now = after.find(path);
      EXPECT_TRUE(now != after.end() && now->second == text) << path << "\n" << log;
    }
    for (const auto& [path, text] : after)
      EXPECT_TRUE(committed.contains(path) || touched.contains(path) || targeted.contains(path) ||
                  path == edited)
          << path << "\n"
          << log;
    EXPECT_EQ(testsupport::git(ws.path(), {"rev-parse", "HEAD"}) +
                  testsupport::git(ws / "lib", {"rev-parse", "HEAD"}),
              heads)
        << log;
    EXPECT_EQ(testsupport::git(ws.path(), {"stash", "list"}) +
                  testsupport::git(ws / "lib", {"stash", "list"}),
              "")
        << log;
  }
}

} // namespace
