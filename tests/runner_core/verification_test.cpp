// Verification after applied edits: which steps are chosen, how they run (stand-in toolchains
// first on the search path), and the report and follow-up request built from them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/runtime/verification.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

// `bash -l` reads the login profile of HOME: a developer's own must not shape the results.
struct QuietHome {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
};

std::vector<cmd::CodeEdit> edits(const std::vector<std::string>& paths) {
  std::vector<cmd::CodeEdit> out;
  for (const std::string& p : paths)
    out.push_back({p, "update", "x"});
  return out;
}

// Stand-in toolchain commands that append one line per call to a log outside every copy.
struct StandIns {
  TempDir bin{"quorvel-standins-"};
  TempDir logs{"quorvel-standin-logs-"};

  void add(const std::string& name, const std::string& body) const {
    bin.write(name,
              "#!/bin/sh\necho \"" + name + " $* cwd=$PWD\" >> '" + log().string() + "'\n" + body +
                  "\n",
              0755);
  }
  fs::path log() const { return logs / "calls.log"; }
  std::string calls() const { return logs.read("calls.log"); }
  cmd::verificationOptions options() const {
    cmd::verificationOptions o;
    o.searchPathFirst = {bin.path()};
    return o;
  }
};

std::string labels(const std::vector<cmd::verificationStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps)
    out.push_back(s.Label + " = " + s.Command);
  return base::join(out, "\n");
}

TEST(VerificationSteps, ByLanguageElseByEditedFiles) {
  struct Case {
    std::string name;
    std::vector<std::string> files; // created in the folder ("dir/" makes a folder)
    std::vector<std::string> edited;
    std::vector<std::string> want;
  };
  const std::string goTest = "go test = timeout=2m -- go test ./...";
  const std::string compileAll = "python compileall = timeout=2m -- python -m compileall .";
  const std::string pytest = "pytest = timeout=3m -- pytest -q";
  const std::string cargoCheck = "cargo check = timeout=3m -- cargo check";
  const std::string cargoTest = "cargo test = timeout=3m -- cargo test";
  const std::vector<Case> cases = {
      {"go language wins over python edits", {"go.mod"}, {"a.py", "b.py"}, {goTest}},
      {"no language: edited files in order", {}, {"a.go", "b.py", "c.go"}, {goTest, compileAll}},
      {"python edit with a tests folder", {"tests/"}, {"pkg/A.PY"}, {compileAll, pytest}},
      {"python language with its marker", {"pyproject.toml"}, {"main.go"}, {compileAll, pytest}},
      {"python language without a test marker", {"requirements.txt"}, {"x.py"}, {compileAll}},
      {"rust edits without Cargo.toml", {}, {"a.rs", "src/b.rs"}, {cargoCheck, cargoTest}},
      {"rust language without Cargo.toml uses the edits", {"src/main.rs"}, {"a.go"}, {goTest}},
      {"rust language with Cargo.toml", {"Cargo.toml"}, {"a.go"}, {cargoCheck, cargoTest}},
      {"pnpm wins over yarn",
       {"package.json", "pnpm-lock.yaml", "yarn.lock"},
       {"src/a.ts"},
       {"javascript build = timeout=2m -- pnpm run build --if-present",
        "javascript lint = timeout=2m -- pnpm run lint --if-present"}},
      {"yarn",
       {"package.json", "yarn.lock"},
       {"a.md"},
       {"javascript build = timeout=2m -- yarn build --if-present",
        "javascript lint = timeout=2m -- yarn lint --if-present"}},
      {"npm without a lock file",
       {"tsconfig.json", "package.json"},
       {"a.jsx"},
       {"javascript build = timeout=2m -- npm run build --if-present",
        "javascript lint = timeout=2m -- npm run lint --if-present"}},
      {"no package.json, no javascript step", {}, {"a.ts", "b.mjs"}, {}},
      {"other extensions add nothing", {}, {"a.txt", "Makefile"}, {}},
      {"no edits", {"go.mod"}, {}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) {
      if (f.ends_with("/"))
        dir.mkdir(f);
      else
        dir.write(f, "");
    }
    EXPECT_EQ(labels(cmd::suggestVerificationSteps(edits(c.edited), dir.path())),
              base::join(c.want, "\n"))
        << c.name;
  }
}

TEST(Verification, RunsOnlyForExecutionIntentsAndSourceEdits) {
  QuietHome quiet;
  StandIns tools;
  tools.add("go", "exit 0");
  struct Case {
    std::string intent;
    std::vector<std::string> edited;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"explain", {"main.go"}, false},
      {"", {"main.go"}, false},
      {" FIX ", {"README.md", "docs/guide.txt", "notes.md"}, false},
      {"implement", {"README.md", "main.go"}, true},
      {"execute", {}, false},
  };
  for (const Case& c : cases) {
    TempDir root;
    root.write("go.mod", "module x\n");
    auto got = cmd::runPostApplyVerificationInRoot(c.intent, edits(c.edited), root.path(),
                                                   root.path(), tools.options());
    EXPECT_EQ(!got.report.empty(), c.runs) << c.intent << ": " << got.report;
    EXPECT_FALSE(got.failed) << c.intent;
  }
  EXPECT_EQ(base::split(base::trimSpace(tools.calls()), "\n").size(), 1u) << tools.calls();
}

TEST(Verification, RootStepsRunInFreshCopiesAndAllRunAfterAFailure) {
  QuietHome quiet;
  StandIns tools;
  tools.add("go", "echo built > made-by-go\nexit 0");
  tools.add("python", "echo 'Traceback'\necho '  File \"b.py\", line 1'\necho 'SyntaxError: bad'\n"
                      "exit 2");
  TempDir root; // no language: the edited files choose the steps
  root.write("notes.txt", "x\n");

  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"a.go", "b.py"}), root.path(),
                                                 root.path(), tools.options());

  EXPECT_TRUE(got.failed);
  const std::string head = "\nVerification sandbox: " + root.path().generic_string() +
                           "\n\nVerification:\n- go test: ok\n- python compileall: failed "
                           "(exit 2)\n  sandbox: ";
  EXPECT_TRUE(got.report.starts_with(head)) << got.report;
  EXPECT_TRUE(got.report.ends_with("\n  Traceback\n    File \"b.py\", line 1\n  SyntaxError: bad"))
      << got.report;
  EXPECT_FALSE(root.exists("made-by-go"));
  std::vector<std::string> calls = base::split(base::trimSpace(tools.calls()), "\n");
  ASSERT_EQ(calls.size(), 2u) << tools.calls();
  EXPECT_TRUE(calls[0].starts_with("go test ./... cwd=")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("python -m compileall . cwd=")) << calls[1];
  for (const std::string& call : calls) {
    std::string cwd = call.substr(call.find("cwd=") + 4);
    EXPECT_NE(cwd, root.str());
    EXPECT_FALSE(fs::exists(cwd)) << "the copy is removed: " << cwd;
  }
}

TEST(Verification, TimedOutStepIsReportedAndTheNextStillRuns) {
  QuietHome quiet;
  StandIns tools;
  tools.add("go", "echo compiling\nsleep 20");
  tools.add("python", "exit 0");
  TempDir root;
  cmd::verificationOptions options = tools.options();
  options.maxStepTimeout = 1s;

  auto start = std::chrono::steady_clock::now();
  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"a.go", "b.py"}), root.path(),
                                                 root.path(), options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  EXPECT_TRUE(got.failed);
  const std::string timedOut = "\n- go test: failed (exit -1) (timed out)\n  sandbox: ";
  ASSERT_NE(got.report.find(timedOut), std::string::npos) << got.report;
  EXPECT_NE(got.report.find("\n  compiling\n- python compileall: ok"), std::string::npos)
      << got.report;
  EXPECT_TRUE(got.report.ends_with("- python compileall: ok")) << got.report;
}

TEST(Verification, WithoutRootTheStepsShareOneCopyOfTheWorkspace) {
  QuietHome quiet;
  StandIns tools;
  tools.add("go", "touch shared-mark\nexit 0");
  tools.add("python", "test -e shared-mark || { echo no mark; exit 1; }");
  TempDir workspace;
  workspace.write("notes.txt", "x\n");

  auto got = cmd::runPostApplyVerificationInRoot("execute", edits({"main.go", "a.py"}), {},
                                                 workspace.path(), tools.options());

  EXPECT_FALSE(got.failed) << got.report;
  const std::string prefix = "\nVerification sandbox: ";
  ASSERT_TRUE(got.report.starts_with(prefix)) << got.report;
  std::string sandbox = got.report.substr(prefix.size(), got.report.find('\n', 1) - prefix.size());
  EXPECT_NE(sandbox.find("quorvel-verify-"), std::string::npos) << sandbox;
  EXPECT_EQ(got.report.substr(prefix.size() + sandbox.size()),
            "\n\nVerification:\n- go test: ok\n- python compileall: ok");
  EXPECT_FALSE(fs::exists(sandbox));
  EXPECT_FALSE(workspace.exists("shared-mark"));
  EXPECT_NE(tools.calls().find("cwd=" + sandbox + "\n"), std::string::npos) << tools.calls();
}

// The copies never hold node_modules: the workspace's packages are reached through the search
// path and NODE_PATH, and nothing a build writes reaches the workspace.
TEST(Verification, JavaScriptStepsUseTheWorkspacePackagesReadOnly) {
  QuietHome quiet;
  StandIns tools;
  tools.add("npm", "echo \"path=$PATH\"\necho \"node_path=$NODE_PATH\"\n"
                   "test -e node_modules && echo copy-has-node-modules\n"
                   "mkdir -p node_modules/.cache && echo cache > node_modules/.cache/x\n"
                   "echo out > dist.js\nexit 1");
  TempDir parent;
  const fs::path ws = parent / "it's a workspace";
  fs::create_directories(ws / "node_modules" / ".bin");
  TempDir root; // the task sandbox holding the edits: a copy, so without node_modules
  root.write("package.json", "{}\n");

  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"src/app.ts"}), root.path(), ws,
                                                 tools.options());

  EXPECT_TRUE(got.failed);
  const std::string wantPath =
      "path=" + tools.bin.str() + ":" + (ws / "node_modules" / ".bin").string() + ":";
  EXPECT_NE(got.report.find("\n  " + wantPath), std::string::npos) << got.report;
  EXPECT_NE(got.report.find("\n  node_path=" + (ws / "node_modules").string() + "\n"),
            std::string::npos)
      << got.report;
  EXPECT_EQ(got.report.find("copy-has-node-modules"), std::string::npos) << got.report;
  EXPECT_NE(got.report.find("- javascript build: failed (exit 1)"), std::string::npos);
  EXPECT_NE(got.report.find("- javascript lint: failed (exit 1)"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / "node_modules" / ".cache"));
  EXPECT_FALSE(fs::exists(ws / "dist.js"));
  EXPECT_FALSE(root.exists("dist.js"));
  EXPECT_FALSE(root.exists("node_modules"));
}

TEST(Verification, JavaScriptStepsAreSkippedWithoutInstalledPackages) {
  QuietHome quiet;
  StandIns tools;
  tools.add("npm", "exit 0");
  TempDir workspace;
  workspace.write("package.json", "{}\n");

  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"a.js"}), workspace.path(),
                                                 workspace.path(), tools.options());

  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.report,
            "\nVerification sandbox: " + workspace.path().generic_string() +
                "\n\nVerification:\n"
                "- javascript build: skipped (no node_modules in the working folder; install the "
                "packages to verify JavaScript edits)\n"
                "- javascript lint: skipped (no node_modules in the working folder; install the "
                "packages to verify JavaScript edits)");
  EXPECT_EQ(tools.calls(), "");
}

TEST(VerificationText, IndentAndFollowUpRequest) {
  EXPECT_EQ(cmd::indentVerificationOutput(" \n "), "");
  EXPECT_EQ(cmd::indentVerificationOutput("\na\n\nb\n"), "  a\n  \n  b\n");

  EXPECT_EQ(cmd::buildVerificationFailureInput(" \n", 2, 4), "");
  const std::string tail = "The applied repository changes failed automatic verification.\n"
                           "Diagnose the failure using the verification output below and produce "
                           "the next concrete fix. Do not repeat the same invalid change. Prefer "
                           "targeted repository code edits or, if needed, local tool actions.\n\n"
                           "Verification:\n- go test: failed (exit 1)";
  EXPECT_EQ(
      cmd::buildVerificationFailureInput("\nVerification:\n- go test: failed (exit 1)\n", 3, 4),
      "Runtime continuation: verification failure. Iteration 3 of 4.\n"
      "Budget pressure is high. Avoid broad exploration and prefer the smallest corrective "
      "or verification-focused step.\n\n" +
          tail);
  EXPECT_EQ(cmd::buildVerificationFailureInput("Verification:\n- go test: failed (exit 1)", 0, 0),
            "Runtime continuation: verification failure. Iteration 1 of 4.\n"
            "Stop repeating failed actions. Prefer the smallest next step that can unblock the "
            "task.\n\n" +
                tail);
}

} // namespace
