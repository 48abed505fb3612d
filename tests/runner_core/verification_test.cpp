// Verification after applied edits: which steps are chosen, how they run (stand-in toolchains
// first on the search path), and the report and follow-up request built from them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/verification.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

// `bash -l` reads the login profile of HOME: a developer's own must not shape the results.
struct QuietHome {
  // Declared before env on purpose: members are built in declaration order, so the temporary home
  // exists when env reads home.str(). They are destroyed in reverse order, so HOME is restored
  // before the temporary home is removed.
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
};

// Builds one CodeEdit per path with the action "update" and the content "x", in the given order.
// Nothing is written to disk, so callers use it where only the edited paths matter, or where they
// write the files themselves.
std::vector<cmd::CodeEdit> edits(const std::vector<std::string>& paths) {
  std::vector<cmd::CodeEdit> out;
  for (const std::string& p : paths)
    out.push_back({p, "update", "x"});
  return out;
}

// Stand-in toolchain commands that append one line per call to a log outside every copy.
struct StandIns {
  // The scripts live here, and bin is what options() puts first on the search path.
  TempDir bin{"quorvel-standins-"};
  // A separate folder for the call log, so the log lies outside the bin folder and outside any
  // copy a step runs in. A log written into a copy would vanish when the copy is removed.
  TempDir logs{"quorvel-standin-logs-"};

  // Writes an executable (0755) shell script named `name`. The script first appends "name args
  // cwd=$PWD" to the shared log and then runs `body`. For example, `go test ./...` run in /x/m
  // logs "go test ./... cwd=/x/m". Tests read these lines back to learn which steps ran, with what
  // arguments, and in which folder.
  void add(const std::string& name, const std::string& body) const {
    bin.write(name,
              "#!/bin/sh\necho \"" + name + " $* cwd=$PWD\" >> '" + log().string() + "'\n" + body +
                  "\n",
              0755);
  }
  // Every script appends to this one file, so calls() shows the calls of all the scripts in the
  // order they ran.
  fs::path log() const { return logs / "calls.log"; }
  // Returns the whole log text. Tests that need the file may be absent check exists(log()) before
  // calling this.
  std::string calls() const { return logs.read("calls.log"); }
  // Options whose only setting is bin first on the search path. Every other field keeps its
  // default, and callers copy and adjust the result (for example maxStepTimeout or before).
  cmd::verificationOptions options() const {
    cmd::verificationOptions o;
    o.searchPathFirst = {bin.path()};
    return o;
  }
};

// A package.json with both scripts the JavaScript steps run.
const std::string kBuildAndLint = R"({"scripts": {"build": "tsc", "lint": "eslint ."}})";

// Renders each step as "Label = Command", adds " [Dir]" when the step runs below the top and "
// (skipped: reason)" when it will not run, and joins the steps with line breaks. An empty Dir
// means the top folder. For example, a go test step in svc/api renders as "go test = timeout=2m --
// go test ./... [svc/api]".
std::string labels(const std::vector<cmd::verificationStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps)
    out.push_back(s.Label + " = " + s.Command + (s.Dir.empty() ? "" : " [" + s.Dir + "]") +
                  (s.Skipped.empty() ? "" : " (skipped: " + s.Skipped + ")"));
  return base::join(out, "\n");
}

// Checks which steps suggestVerificationSteps picks from the files present and the edited paths.
// Only whether files and folders exist matters here, so every file is written empty.
TEST(VerificationSteps, ByLanguageElseByEditedFiles) {
  struct Case {
    std::string name;
    std::vector<std::string> files; // created in the folder ("dir/" makes a folder)
    std::vector<std::string> edited;
    std::vector<std::string> want;
  };
  // Expected renderings. Each Command text starts with its time-out ("timeout=2m -- ") before the
  // program and its arguments.
  const std::string goTest = "go test = timeout=2m -- go test ./...";
  const std::string compileAll = "python compileall = timeout=2m -- python -m compileall .";
  // pytest is expected only with a test marker: a tests/ folder or a pyproject.toml in these
  // cases. A bare requirements.txt yields compileall alone.
  const std::string pytest = "pytest = timeout=3m -- pytest -q";
  // With no Cargo.toml at the top or above the edits, both cargo steps are still listed and carry
  // the noCrate reason. Only edits ending in .rs bring them in, so README.rs.md adds nothing.
  const std::string cargoCheck = "cargo check = timeout=3m -- cargo check";
  const std::string cargoTest = "cargo test = timeout=3m -- cargo test --no-fail-fast";
  // The skip reasons that tell why a step listed for an edited file's language has no project file
  // to run in.
  const std::string noModule = " (skipped: no go.mod at the top or above the edited files)";
  const std::string noCrate = " (skipped: no Cargo.toml at the top or above the edited files)";
  const std::string noPackage = " (skipped: no package.json at the top or above the edited files)";
  // The expectations show how the project folder is found. It is the nearest go.mod, Cargo.toml or
  // package.json at or above each edited file, and edits under the same project share one step. A
  // go.mod inside a testdata folder, or in a folder starting with "_", is not a module. An edited
  // go.mod names its folder even when it does not exist yet ("gone"). pnpm's lock wins over
  // yarn's, and npm is used when there is no lock. Extensions match in any case ("A.PY").
  const std::vector<Case> cases = {
      {"go language, python edits: both verified",
       {"go.mod"},
       {"a.py", "b.py"},
       {goTest, compileAll}},
      {"no language: edited files in order",
       {},
       {"a.go", "b.py", "c.go"},
       {goTest + noModule, compileAll}},
      {"go modules below the top: where the edited files lie",
       {"svc/api/go.mod", "tools/go.mod"},
       {"svc/api/internal/x.go", "tools/gen.go", "docs/y.go", "svc/api/z.go"},
       {goTest + " [svc/api]", goTest + " [tools]"}},
      {"go language, module in a sub-folder, a python edit",
       {"a.go", "b.go", "mod/go.mod"},
       {"scripts/fix.py"},
       {goTest + noModule, compileAll}},
      {"go language, module in a sub-folder, edits in it and of its go.mod",
       {"a.go", "b.go", "mod/go.mod"},
       {"mod/c.go", "gone/go.mod"},
       {goTest + " [mod]", goTest + " [gone]"}},
      {"a module below a top module",
       {"go.mod", "tools/go.mod"},
       {"main.go", "tools/gen.go", "a.py"},
       {goTest, goTest + " [tools]", compileAll}},
      {"a module among test fixtures belongs to the one around it",
       {"go.mod", "pkg/testdata/mod/go.mod", "_tools/go.mod"},
       {"pkg/testdata/mod/x.go", "pkg/testdata/mod/go.mod", "_tools/gen.go"},
       {goTest}},
      {"python edit with a tests folder", {"tests/"}, {"pkg/A.PY"}, {compileAll, pytest}},
      {"python language with its marker, a go edit without a module",
       {"pyproject.toml"},
       {"main.go"},
       {compileAll, pytest, goTest + noModule}},
      {"python repository, a go module in a folder",
       {"pyproject.toml", "app/__init__.py", "svc/go.mod"},
       {"app/__init__.py", "svc/calc.go"},
       {compileAll, pytest, goTest + " [svc]"}},
      {"python backend, javascript frontend, each its own project",
       {"backend/pyproject.toml", "backend/tests/", "frontend/package.json", "frontend/yarn.lock"},
       {"frontend/src/app.ts", "backend/api/views.py"},
       {"javascript build = timeout=2m -- yarn build --if-present [frontend]",
        "javascript lint = timeout=2m -- yarn lint --if-present [frontend]",
        compileAll + " [backend]", pytest + " [backend]"}},
      {"python language without a test marker", {"requirements.txt"}, {"x.py"}, {compileAll}},
      {"rust edits without Cargo.toml",
       {},
       {"a.rs", "src/b.rs"},
       {cargoCheck + noCrate, cargoTest + noCrate}},
      {"a crate in a sub-folder",
       {"crates/m/Cargo.toml"},
       {"crates/m/src/lib.rs", "README.rs.md"},
       {cargoCheck + " [crates/m]", cargoTest + " [crates/m]"}},
      {"rust language without Cargo.toml uses the edits",
       {"src/main.rs"},
       {"a.go"},
       {goTest + noModule}},
      {"rust language with Cargo.toml",
       {"Cargo.toml"},
       {"a.go"},
       {cargoCheck, cargoTest, goTest + noModule}},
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
      {"no package.json: the javascript steps say why they do not run",
       {},
       {"a.ts", "b.mjs"},
       {"javascript build = timeout=2m -- npm run build --if-present" + noPackage,
        "javascript lint = timeout=2m -- npm run lint --if-present" + noPackage}},
      {"components and module scripts choose their package's steps beside a python project",
       {"pyproject.toml", "web/package.json"},
       {"web/src/App.vue", "web/src/Card.svelte", "web/src/util.mts", "web/src/cfg.cts",
        "web/src/pages/index.astro"},
       {compileAll, pytest, "javascript build = timeout=2m -- npm run build --if-present [web]",
        "javascript lint = timeout=2m -- npm run lint --if-present [web]"}},
      {"other extensions add nothing", {}, {"a.txt", "Makefile"}, {}},
      {"no edits", {"go.mod"}, {}, {}},
      {"a virtualenv without a pytest script runs the module",
       {"pyproject.toml", ".venv/pyvenv.cfg"},
       {"src/pkg/a.py"},
       {compileAll, "pytest = timeout=3m -- python -m pytest -q"}},
  };
  // Every case reads this search path for the python program's name, so each expected python step
  // is labelled python no matter which programs the machine has.
  StandIns tools; // a python on the search path, whatever the machine has
  tools.add("python", "exit 0");
  for (const Case& c : cases) {
    // A fresh folder per case, so files from one case cannot choose steps in the next.
    TempDir dir;
    for (const std::string& f : c.files) {
      // A trailing "/" means a folder, for markers such as tests/ that are folders rather than
      // files.
      if (f.ends_with("/"))
        dir.mkdir(f);
      else
        dir.write(f, "");
    }
    // No cargo asker is passed, so every crate is checked in its own folder. Only the search path
    // is taken from options(), the list the step choice looks through when naming programs.
    EXPECT_EQ(labels(cmd::suggestVerificationSteps(edits(c.edited), dir.path(),
                                                   tools.options().searchPathFirst)),
              base::join(c.want, "\n"))
        << c.name;
  }
}

// A Rust edit is checked where its crate is built: at the top for a member of the top's
// workspace, else in the crate (a fuzz crate with a workspace of its own, a crate the workspace
// excludes).
TEST(VerificationSteps, CargoRunsWhereTheTopWorkspaceDoesNotTakeTheCrateIn) {
  // This test runs the real `cargo metadata`, so it needs cargo installed.
  if (!platform::lookPath("cargo"))
    GTEST_SKIP() << "cargo is not installed";
  TempDir dir;
  // Writes a crate with a minimal [package] (name, version 0.1.0, edition 2021), any extra
  // manifest text, and a src/lib.rs that compiles.
  auto crate = [&dir](const std::string& folder, const std::string& name,
                      const std::string& more = "") {
    dir.write(folder + "Cargo.toml", "[package]\nname = \"" + name +
                                         "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n" + more);
    dir.write(folder + "src/lib.rs", "pub fn f(x: i32) -> i32 { x * 2 }\n");
  };
  // The top crate's workspace takes in member and excludes derive.
  crate("", "top", "\n[workspace]\nmembers = [\"member\"]\nexclude = [\"derive\"]\n");
  crate("member/", "member");
  // Excluded by the top's workspace, so cargo builds it on its own and its edits must be checked
  // in derive.
  crate("derive/", "top-derive");
  // A crate with a [workspace] of its own (members = ["."]) is not part of the top's workspace
  // either.
  crate("fuzz/", "top-fuzz", "\n[workspace]\nmembers = [\".\"]\n");
  dir.write("fuzz/fuzz_targets/t.rs", "fn main() {}\n");
  const std::string check = "cargo check = timeout=3m -- cargo check";
  const std::string test = "cargo test = timeout=3m -- cargo test --no-fail-fast";
  struct Case {
    std::vector<std::string> edited;
    std::vector<std::string> want;
  };
  // An edit in member is checked at the top alone. In the second case the top's steps come first,
  // then fuzz and derive in the order their edits appear.
  const Case cases[] = {
      {{"member/src/lib.rs"}, {check, test}},
      {{"fuzz/fuzz_targets/t.rs", "derive/src/lib.rs", "src/lib.rs"},
       {check, test, check + " [fuzz]", test + " [fuzz]", check + " [derive]", test + " [derive]"}},
  };
  // The runner asks cargo inside the task's confinement; here the test's own cargo answers.
  const cmd::cargoMetadataAsker askCargo = [&dir]() -> std::optional<std::string> {
    platform::ProcessOptions options;
    options.dir = dir.path();
    auto ran = platform::runProcess(
        {"cargo", "metadata", "--no-deps", "--offline", "--format-version", "1"}, options);
    if (!ran || !ran->success())
      return std::nullopt;
    return ran->out;
  };
  for (const Case& c : cases) {
    // No search path is passed, only the asker. The answer decides whether a crate's edits are
    // checked at the top or in the crate's own folder.
    const auto steps = cmd::suggestVerificationSteps(edits(c.edited), dir.path(), {}, askCargo);
    EXPECT_EQ(labels(steps), base::join(c.want, "\n")) << c.edited[0];
    // Each edited file is checked by the steps of its own crate.
    for (const cmd::verificationStep& step : steps)
      for (const std::string& path : step.Checks)
        EXPECT_EQ(step.Dir.empty() ? !path.starts_with("fuzz/") && !path.starts_with("derive/")
                                   : path.starts_with(step.Dir + "/"),
                  true)
            << step.Label << " in " << step.Dir << " checks " << path;
  }
  // Asking cargo must leave the project as it was. A Cargo.lock would show that cargo wrote to it.
  EXPECT_FALSE(dir.exists("Cargo.lock")); // asking cargo wrote nothing
  // Without an answer from cargo every crate is checked where it stands.
  EXPECT_EQ(labels(cmd::suggestVerificationSteps(edits({"member/src/lib.rs"}), dir.path())),
            check + "\n" + test + "\n" + check + " [member]\n" + test + " [member]");
}

// A docs site's package beside the library: without its own node_modules or a lint script its
// steps are skipped, and a tool its build calls that is missing fails; the edited file those
// steps would have checked is named.
TEST(Verification, AStepThatCannotRunNeverReadsOk) {
  // The site package's build calls typedoc, which is on no search path, so a run of it ends in
  // "not found".
  QuietHome quiet;
  StandIns tools;
  // In a folder holding typedoc.json (only website/), npm runs typedoc and exits with its status.
  // Everywhere else it logs the call and exits 0, so the top's build and lint pass.
  tools.add("npm", "if [ -f typedoc.json ]; then typedoc; exit; fi");
  struct Row {
    const char* name;
    bool siteModules; // website/ has its own node_modules
    std::string want;
    bool failed;
  };
  const std::string lintSkipped = "- javascript lint in website: skipped (no lint script)\n";
  const std::string named = "- not verified: website/scripts/sync.mjs (its steps did not run)";
  // Row one: website has no node_modules, so both of its steps are skipped and the run does not
  // fail. Row two: website has node_modules, so its build starts, typedoc is missing, and the step
  // "could not run", which fails the run.
  const Row rows[] = {
      {"no node_modules in the docs package", false,
       "- javascript build: ok\n- javascript lint: ok\n"
       "- javascript build in website: skipped (no node_modules in website; install its packages "
       "to verify the edits there)\n" +
           lintSkipped + named,
       false},
      {"its build tool is missing", true,
       "- javascript build in website: could not run (typedoc: not found)\n", true},
  };
  // Each row builds its own repository, so website/node_modules exists only in the row that asks
  // for it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    // The top package has both scripts and node_modules, so its build and lint run and pass in
    // both rows.
    root.write("package.json", kBuildAndLint);
    root.mkdir("node_modules");
    root.write("src/index.ts", "export const a = 1;\n");
    // The site package has a build script and no lint script, so its lint is skipped in both rows.
    root.write("website/package.json", R"({"scripts": {"build": "typedoc"}})");
    root.write("website/typedoc.json", "{}\n");
    // Content the site's steps would have judged. Because those steps never finish with ok, the
    // report must name this file as not verified.
    root.write("website/scripts/sync.mjs", "const broken = ;\n");
    if (row.siteModules)
      root.mkdir("website/node_modules");
    const auto change = edits({"src/index.ts", "website/scripts/sync.mjs"});
    // The arguments are the intent, the edits, the root the steps copy from, the workspace, and
    // the options.
    auto got = cmd::runPostApplyVerificationInRoot("fix", change, root.path(), root.path(),
                                                   tools.options());
    // Whether the run fails depends only on whether the site build started and hit the missing
    // tool.
    EXPECT_EQ(got.failed, row.failed) << got.report;
    EXPECT_NE(got.report.find(row.want), std::string::npos) << got.report;
    EXPECT_NE(got.report.find(lintSkipped), std::string::npos) << got.report;
    // In both rows the report's last line names the file whose steps did not run.
    EXPECT_TRUE(got.report.ends_with(named)) << got.report;
    // No step in website may read ok in either row.
    EXPECT_EQ(got.report.find("website: ok"), std::string::npos) << got.report;
  }
}

// The runner asks cargo which crates the top's workspace takes in where the steps run, with
// the stand-in first on the search path: a member's edit is checked at the top.
TEST(Verification, CargoIsAskedWhereTheStepsRun) {
  // A clean HOME, so the login shell finds cargo only through the search path in the options.
  QuietHome quiet;
  StandIns tools;
  // For `cargo metadata` the script prints one package whose manifest_path is built from $PWD. The
  // answer therefore names member/Cargo.toml inside whatever folder cargo was asked in. The report
  // keeps the edit at the top only when that path lines up with the folder the steps see.
  tools.add("cargo", "if [ \"$1\" = metadata ]; then printf '{\"packages\": [{\"manifest_path\": "
                     "\"%s/member/Cargo.toml\"}]}' \"$PWD\"; fi; exit 0");
  TempDir root;
  root.write("Cargo.toml", "[package]\nname = \"top\"\n\n[workspace]\nmembers = [\"member\"]\n");
  root.write("member/Cargo.toml", "[package]\nname = \"member\"\n");
  // The runner makes its own cargo asker from the options. No asker is passed here.
  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"member/src/lib.rs"}), root.path(),
                                                 root.path(), tools.options());
  EXPECT_NE(got.report.find("- cargo check: ok"), std::string::npos) << got.report;
  // "in member" would mean member got steps of its own, as it does when cargo gives no answer.
  EXPECT_EQ(got.report.find("in member"), std::string::npos) << got.report;
  // The log shows the runner called cargo metadata with --no-deps and --offline.
  EXPECT_NE(tools.calls().find("cargo metadata --no-deps --offline"), std::string::npos)
      << tools.calls();
}

// Checks which intents and edits start a verification. An empty report means none ran, and a run
// that did not happen must never be reported as failed.
TEST(Verification, RunsOnlyForExecutionIntentsAndSourceEdits) {
  QuietHome quiet;
  StandIns tools;
  // go always passes, so every case that runs ends with ok.
  tools.add("go", "exit 0");
  struct Case {
    std::string intent;
    std::vector<std::string> edited;
    bool runs;
  };
  // "explain", an empty intent, and an edit list with only prose files (.md, .txt) start nothing.
  // "execute" with no edits starts nothing either. "implement" runs because main.go is among its
  // edits, even with a README beside it.
  const std::vector<Case> cases = {
      {"explain", {"main.go"}, false},
      {"", {"main.go"}, false},
      {" FIX ", {"README.md", "docs/guide.txt", "notes.md"}, false},
      {"implement", {"README.md", "main.go"}, true},
      {"execute", {}, false},
  };
  for (const Case& c : cases) {
    // Each case has a top go.mod, so a Go edit would get a go test step at the top.
    TempDir root;
    root.write("go.mod", "module x\n");
    auto got = cmd::runPostApplyVerificationInRoot(c.intent, edits(c.edited), root.path(),
                                                   root.path(), tools.options());
    EXPECT_EQ(!got.report.empty(), c.runs) << c.intent << ": " << got.report;
    EXPECT_FALSE(got.failed) << c.intent;
  }
  // Across every case the log holds exactly one call, the implement case's go test. No other case
  // started a step.
  EXPECT_EQ(base::split(base::trimSpace(tools.calls()), "\n").size(), 1u) << tools.calls();
}

// Runs two steps from a root: each in a copy of its own, with the second running after the first,
// and the failure reported with its output.
TEST(Verification, RootStepsRunInFreshCopiesAndAllRunAfterAFailure) {
  QuietHome quiet;
  StandIns tools;
  // go leaves a file in the folder it runs in, so a step that ran in the root itself would leave
  // made-by-go there.
  tools.add("go", "echo built > made-by-go\nexit 0");
  // python prints a three-line traceback and exits 2, so the compileall step fails with that
  // output.
  tools.add("python", "echo 'Traceback'\necho '  File \"b.py\", line 1'\necho 'SyntaxError: bad'\n"
                      "exit 2");
  // notes.txt marks no language and go.mod lies in m/, so the two edits choose the steps: go test
  // in m, then python compileall at the top.
  TempDir root; // no language: the edited files choose the steps
  root.write("notes.txt", "x\n");
  root.write("m/go.mod", "module example.com/m\n");

  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"m/a.go", "b.py"}), root.path(),
                                                 root.path(), tools.options());

  EXPECT_TRUE(got.failed);
  // The report starts with a line break, then "Verification sandbox: " and the root. After each
  // failed step comes a "  sandbox: " line, followed by the step's output.
  const std::string head = "\nVerification sandbox: " + root.path().generic_string() +
                           "\n\nVerification:\n- go test in m: ok\n- python compileall: failed "
                           "(exit 2)\n  sandbox: ";
  EXPECT_TRUE(got.report.starts_with(head)) << got.report;
  // The failed step's output closes the report, each line indented by two spaces and the trailing
  // line break dropped.
  EXPECT_TRUE(got.report.ends_with("\n  Traceback\n    File \"b.py\", line 1\n  SyntaxError: bad"))
      << got.report;
  // go wrote made-by-go in a copy, never in the root.
  EXPECT_FALSE(root.exists("made-by-go"));
  // trimSpace drops the log's last line break, so the split yields one entry per call: two here,
  // go's and then python's.
  std::vector<std::string> calls = base::split(base::trimSpace(tools.calls()), "\n");
  ASSERT_EQ(calls.size(), 2u) << tools.calls();
  EXPECT_TRUE(calls[0].starts_with("go test ./... cwd=")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("python -m compileall . cwd=")) << calls[1];
  // go test ran in the copy's m folder, where the module is.
  EXPECT_TRUE(calls[0].ends_with("/m")) << "the module's folder: " << calls[0];
  // Each call's folder follows "cwd=". It must not be the root, and it must be gone once the run
  // returns.
  for (const std::string& call : calls) {
    std::string cwd = call.substr(call.find("cwd=") + 4);
    EXPECT_NE(cwd, root.str());
    EXPECT_FALSE(fs::exists(cwd)) << "the copy is removed: " << cwd;
  }
}

// go prints "compiling" and then sleeps 300 s. With maxStepTimeout at 1 s, the runner must stop
// it, report it, and still run python.
TEST(Verification, TimedOutStepIsReportedAndTheNextStillRuns) {
  QuietHome quiet;
  StandIns tools;
  tools.add("go", "echo compiling\nsleep 300");
  tools.add("python", "exit 0");
  TempDir root;
  root.write("m/go.mod", "module example.com/m\n");
  const auto change = edits({"m/a.go", "b.py"});
  cmd::verificationOptions options = tools.options();
  // Each step's time-out becomes 1 s, far below go's 300 s sleep.
  options.maxStepTimeout = 1s;
  // A step cut by its time-out is not compared with a run without the edits: it judged nothing.
  options.before = cmd::captureEditedFiles(root.path(), change);

  auto start = std::chrono::steady_clock::now();
  auto got = cmd::runPostApplyVerificationInRoot("fix", change, root.path(), root.path(), options);
  // An upper bound of 60 s proves the step was stopped, yet is loose enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            60s); // far less than the step would take uncut, whatever the load

  EXPECT_TRUE(got.failed);
  // A timed-out step reads as failed with exit -1 and the extra mark "(timed out)", even though a
  // before-state was given.
  const std::string timedOut = "\n- go test in m: failed (exit -1) (timed out)\n  sandbox: ";
  ASSERT_NE(got.report.find(timedOut), std::string::npos) << got.report;
  // The partial output comes first, then a note with the 1 s limit. The python step follows and
  // passes.
  EXPECT_NE(got.report.find("\n  compiling\n  command timed out after 1s: stopped before it "
                            "finished\n- python compileall: ok"),
            std::string::npos)
      << got.report;
  // m/a.go is named as not verified, because its only step was stopped. b.py was checked by
  // compileall.
  EXPECT_TRUE(got.report.ends_with("- python compileall: ok\n"
                                   "- not verified: m/a.go (its steps did not run)"))
      << got.report;
}

// A Python repository with a Go service and a JavaScript front end in folders of their own: a
// breaking edit in either minority language fails its own tool's step, run where its project
// file stands, while the Python steps at the top pass.
TEST(Verification, EveryEditedLanguageIsVerifiedWhereItsProjectIs) {
  // Only the row's edited file is made to break. Every other tool passes, so each failure can only
  // come from the tool that sees "broken".
  QuietHome quiet;
  StandIns tools;
  tools.add("python", "exit 0");
  tools.add("pytest", "echo '1 passed'");
  // go fails when any file below its folder holds "broken". It runs in svc, so only the Go row's
  // edit trips it.
  tools.add("go", "if grep -rq broken .; then echo '--- FAIL: TestCalc'; exit 1; fi; echo ok");
  // npm fails when anything under src holds "broken". It runs in frontend, so only the JavaScript
  // row's edit trips it.
  tools.add("npm", "if grep -rq broken src; then echo 'SyntaxError'; exit 1; fi");
  struct Row {
    std::string edited;
    std::string failed;
  };
  // Each row expects its failed step to be placed in the folder of its own project file.
  const std::vector<Row> rows = {
      {"svc/calc.go", "- go test in svc: failed (exit 1)"},
      {"frontend/src/app.js", "- javascript build in frontend: failed (exit 1)"},
  };
  for (const Row& row : rows) {
    TempDir root;
    root.write("pyproject.toml", "[project]\nname = 'app'\n");
    root.write("app/main.py", "print(1)\n");
    root.write("svc/go.mod", "module example.com/svc\n");
    root.write("svc/calc.go", "package svc\n");
    root.write("frontend/package.json", kBuildAndLint);
    // frontend has its own node_modules, so its JavaScript steps are not skipped.
    root.mkdir("frontend/node_modules");
    root.write("frontend/src/app.js", "export {}\n");
    // Every row also edits app/main.py for the Python steps and scripts/deploy.rb, a language with
    // no step. deploy.rb is never written to disk.
    const auto change = edits({row.edited, "app/main.py", "scripts/deploy.rb"});
    cmd::verificationOptions options = tools.options();
    // The before-state is captured while the edited file still holds its good content, so "broken"
    // appears only in the run with the edits.
    options.before = cmd::captureEditedFiles(root.path(), change);
    // Only the row's file gets new content on disk. The other edits are listed, not written.
    root.write(row.edited, "broken\n");
    auto got =
        cmd::runPostApplyVerificationInRoot("fix", change, root.path(), root.path(), options);
    EXPECT_TRUE(got.failed) << got.report;
    EXPECT_NE(got.report.find(row.failed), std::string::npos) << got.report;
    EXPECT_NE(got.report.find("- python compileall: ok\n- pytest: ok"), std::string::npos)
        << got.report;
    // A file whose language has no step is named on the report's last line, with that reason.
    EXPECT_TRUE(
        got.report.ends_with("\n- not verified: scripts/deploy.rb (no step runs for its language)"))
        << got.report;
  }
}

// An activated virtualenv outside the working folder without a pytest script of its own (the
// system's pytest through --system-site-packages): pytest runs as its `python -m pytest`.
TEST(Verification, AnOutsideVirtualenvWithoutPytestRunsItsModule) {
  // The pytest program on bin fails. Passing requires the step to run `python -m pytest` through
  // the virtualenv's python instead of a pytest found on the search path.
  QuietHome quiet;
  StandIns tools;
  tools.add("pytest", "echo 'cannot import app'; exit 2");
  TempDir envs;
  envs.write("env/pyvenv.cfg", "include-system-site-packages = true\n");
  // The virtualenv's python prints "1 passed" for any call whose arguments mention pytest, and
  // exits 0 for every call, compileall included.
  envs.write("env/bin/python",
             "#!/bin/sh\ncase \"$*\" in *pytest*) echo '1 passed';; esac\nexit 0\n", 0755);
  // VIRTUAL_ENV marks this virtualenv as active, although it lies outside the project folder.
  testsupport::ScopedEnv active("VIRTUAL_ENV", (envs / "env").string());
  // The virtualenv's bin comes first on PATH, as activation sets it. The fallback keeps PATH
  // usable when it was unset.
  testsupport::ScopedEnv path("PATH", (envs / "env/bin").string() + ":" +
                                          base::getEnv("PATH").value_or("/usr/bin:/bin"));
  TempDir root;
  root.write("pyproject.toml", "[project]\nname = 'app'\n");
  root.write("app.py", "print(1)\n");
  const auto change = edits({"app.py"});
  // No search path is passed: the active virtualenv alone makes the pytest step `python -m pytest
  // -q`.
  EXPECT_EQ(labels(cmd::suggestVerificationSteps(change, root.path())),
            "python compileall = timeout=2m -- python -m compileall .\n"
            "pytest = timeout=3m -- python -m pytest -q");
  // Three runs, each expected to pass with the same report, although bin (first on the search
  // path) holds a pytest that fails.
  for (int run = 0; run < 3; ++run) {
    auto got = cmd::runPostApplyVerificationInRoot("fix", change, root.path(), root.path(),
                                                   tools.options());
    EXPECT_FALSE(got.failed) << got.report;
    EXPECT_TRUE(got.report.ends_with("- python compileall: ok\n- pytest: ok")) << got.report;
  }
}

// Without a root, all steps run in one copy of the workspace. One step's leftovers are seen by the
// next, and the workspace stays untouched.
TEST(Verification, WithoutRootTheStepsShareOneCopyOfTheWorkspace) {
  QuietHome quiet;
  StandIns tools;
  // go runs in the copy's app folder, so ../shared-mark lands at the copy's top.
  tools.add("go", "touch ../shared-mark\nexit 0"); // run in the module's folder
  // python runs at the copy's top and passes only if go's mark is there, which proves both ran in
  // the same copy, go first.
  tools.add("python", "test -e shared-mark || { echo no mark; exit 1; }");
  TempDir workspace;
  workspace.write("notes.txt", "x\n");
  workspace.write("app/go.mod", "module example.com/app\n");

  // An empty root and the "execute" intent. The workspace is the only source of files.
  auto got = cmd::runPostApplyVerificationInRoot("execute", edits({"app/main.go", "a.py"}), {},
                                                 workspace.path(), tools.options());

  EXPECT_FALSE(got.failed) << got.report;
  const std::string prefix = "\nVerification sandbox: ";
  ASSERT_TRUE(got.report.starts_with(prefix)) << got.report;
  // The report begins with a line break, so the search for the next line break starts at index 1.
  // The text between the prefix and that break is the copy's path.
  std::string sandbox = got.report.substr(prefix.size(), got.report.find('\n', 1) - prefix.size());
  EXPECT_NE(sandbox.find("quorvel-verify-"), std::string::npos) << sandbox;
  // After the path comes the step list, with no "  sandbox: " lines, because no step failed.
  EXPECT_EQ(got.report.substr(prefix.size() + sandbox.size()),
            "\n\nVerification:\n- go test in app: ok\n- python compileall: ok");
  // The shared copy is removed once the run ends.
  EXPECT_FALSE(fs::exists(sandbox));
  EXPECT_FALSE(workspace.exists("shared-mark"));
  // The go call's folder is the copy's app, matching the path the report names.
  EXPECT_NE(tools.calls().find("cwd=" + sandbox + "/app\n"), std::string::npos) << tools.calls();
}

// A repository whose Go module lies in a sub-folder: `go test` runs in the module an edit
// touches, and an edit outside every module skips it with the reason instead of failing.
TEST(Verification, GoTestRunsWhereItsModuleIs) {
  // The go script fails outside a folder that has go.mod. Running go test at the top instead of in
  // svc would turn the skip or the ok into a failure.
  QuietHome quiet;
  StandIns tools;
  tools.add("go", "test -f go.mod || { echo 'go: pattern ./...: directory prefix . does not "
                  "contain main module or its selected dependencies' >&2; exit 1; }\n"
                  "echo 'ok  example.com/svc'");
  tools.add("python", "exit 0");
  struct Case {
    const char* name;
    std::string edited;
    std::string want;
    bool ran;
  };
  // A Python edit outside every module still lists go test, with the reason it is skipped. An edit
  // inside svc runs go test there.
  const Case cases[] = {
      {"a python one-liner", "tool.py",
       "- go test: skipped (no go.mod at the top or above the edited files)\n"
       "- python compileall: ok",
       false},
      {"an edit in the module", "svc/internal/calc.go", "- go test in svc: ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("README.md", "# tools\n");
    root.write("tool.py", "print(1)\n");
    root.write("svc/go.mod", "module example.com/svc\n");
    root.write("svc/internal/calc.go", "package internal\n");
    root.write("svc/main.go", "package main\n");
    // Each case starts with no log, so the calls checked are this case's only.
    std::filesystem::remove(tools.log());

    auto got = cmd::runPostApplyVerificationInRoot("fix", edits({c.edited}), root.path(),
                                                   root.path(), tools.options());

    EXPECT_FALSE(got.failed) << got.report;
    EXPECT_TRUE(got.report.ends_with("\nVerification:\n" + c.want)) << got.report;
    // When no script ran, the log may not exist, and calls() would have nothing to read.
    const std::string calls = fs::exists(tools.log()) ? tools.calls() : "";
    // A call ending in "/svc" shows go test ran in the module's folder. Only the case that edits
    // inside svc expects it.
    EXPECT_EQ(calls.find("/svc\n") != std::string::npos, c.ran) << calls;
  }
}

// Every entry below a folder, links not followed: type, and a file's content or a link's target.
std::map<std::string, std::string> treeListing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    if (it->is_symlink())
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file " + base::readFile(it->path()).value_or("?");
  }
  return out;
}

// Each verification copy holds a real node_modules whose entries stand for the workspace's: the
// build finds its packages, a monorepo's relative link resolves inside the copy, tool caches
// are the copy's own, and the workspace's node_modules stays as it was.
TEST(Verification, JavaScriptCopiesStandInForTheWorkspacePackages) {
  // The workspace's name holds an apostrophe and spaces. The runner still has to copy it and run
  // its steps there.
  QuietHome quiet;
  TempDir parent;
  const fs::path ws = parent / "it's a workspace";
  // ASSERT inside this lambda only returns from the lambda. The test carries on after a failed
  // write.
  auto put = [](const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::writeFile(p, content, 0644).has_value());
  };
  put(ws / "package.json", kBuildAndLint);
  put(ws / "packages/lib/index.js", "lib old\n");
  // A nested package's own node_modules. Its file must reach every copy, also in the row whose
  // root has no such folder.
  put(ws / "packages/lib/node_modules/inner/index.js", "inner\n");
  put(ws / "node_modules/dep/index.js", "dep v1\n");
  put(ws / "node_modules/@acme/util/index.js", "util\n");
  put(ws / "node_modules/.bin/tool", "#!/bin/sh\n");
  put(ws / "node_modules/.cache/x", "cache\n");
  put(ws / "node_modules/.package-lock.json", "{}\n");
  // A relative link, as a monorepo's package manager leaves. It must resolve inside the copy
  // ("lib-in-copy") and not back into the workspace.
  fs::create_symlink("../../packages/lib", ws / "node_modules/@acme/lib");
  // The tree before any run. It must be unchanged after both rows, so nothing the steps do may
  // reach the workspace's node_modules.
  const auto before = treeListing(ws / "node_modules");

  struct Row {
    const char* name;
    bool withRoot; // the edits in a task sandbox (a copy without node_modules), else in place
    std::string lib;
  };
  // With a root, the copy takes the edited lib from the root ("lib new"). Without one, it takes
  // lib from the workspace ("lib old").
  const Row rows[] = {{"root", true, "lib new"}, {"workspace", false, "lib old"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandIns tools;
    const std::string log = "'" + tools.log().string() + "'";
    // After its call line, each npm call appends exactly seven lines: dep's and lib's text, util's
    // and inner's, where the lib link resolves, then bin and lock. The lines
    // "node_modules-is-a-link" and "workspace-cache" must not appear. The script then writes a
    // cache entry and dist.js in the copy, which must not leak out.
    tools.add("npm",
              "{ cat node_modules/dep/index.js node_modules/@acme/lib/index.js\n"
              "  cat node_modules/@acme/util/index.js packages/lib/node_modules/inner/index.js\n"
              "  case \"$(cd node_modules/@acme/lib && pwd -P)\" in \"$(pwd -P)\"/*) echo "
              "lib-in-copy;; *) echo lib-elsewhere;; esac\n"
              "  test -L node_modules && echo node_modules-is-a-link\n"
              "  test -e node_modules/.bin/tool && echo bin\n"
              "  test -e node_modules/.package-lock.json && echo lock\n"
              "  test -e node_modules/.cache/x && echo workspace-cache\n"
              "} >> " +
                  log +
                  "\n"
                  "mkdir -p node_modules/.cache && echo own > node_modules/.cache/y\n"
                  "echo out > dist.js");
    TempDir root;
    root.write("package.json", kBuildAndLint);
    root.write("packages/lib/index.js", "lib new\n");

    // The root row passes root, the other row an empty path. The workspace ws is the same in both
    // rows.
    auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"packages/lib/index.js"}),
                                                   row.withRoot ? root.path() : fs::path(), ws,
                                                   tools.options());

    EXPECT_FALSE(got.failed) << got.report;
    EXPECT_TRUE(got.report.ends_with("\nVerification:\n- javascript build: ok\n"
                                     "- javascript lint: ok"))
        << got.report;
    // What each step must find, in the order the script prints it.
    const std::string seen = "dep v1\n" + row.lib + "\nutil\ninner\nlib-in-copy\nbin\nlock\n";
    // Per step: the stand-in's call line with its folder, then what it found there.
    std::vector<std::string> lines = base::split(tools.calls(), "\n");
    // 17 lines: for each of the two steps, one call line plus seven found lines, and one empty
    // entry after the last line break.
    ASSERT_EQ(lines.size(), 17u) << tools.calls();
    for (size_t step = 0; step < 2; ++step) {
      // Step 0 is build and step 1 is lint. Each block is 8 lines long, so step 1's call line has
      // index 8.
      const std::string& call = lines[step * 8];
      EXPECT_TRUE(call.starts_with(step == 0 ? "npm run build" : "npm run lint")) << call;
      std::vector<std::string> found(lines.begin() + step * 8 + 1, lines.begin() + step * 8 + 8);
      // The join drops the last line break, so one is added back to compare with `seen`.
      EXPECT_EQ(base::join(found, "\n") + "\n", seen);
      std::string cwd = call.substr(call.find("cwd=") + 4);
      EXPECT_FALSE(fs::exists(cwd)) << "the copy is removed: " << cwd;
    }
    EXPECT_EQ(treeListing(ws / "node_modules"), before);
    EXPECT_FALSE(fs::exists(ws / "dist.js"));
    // In the root row, the copy's node_modules is not put back into the root, and neither is the
    // build's output.
    EXPECT_FALSE(root.exists("node_modules"));
    EXPECT_FALSE(root.exists("dist.js"));
  }
}

// A package the task installed in its sandbox is the one verification builds with.
TEST(Verification, APackageInstalledInTheTaskSandboxIsUsed) {
  // Builds a task sandbox from the workspace the way the runner does. The root for verification is
  // then that sandbox and not the workspace.
  QuietHome quiet;
  TempDir ws;
  ws.write("package.json", kBuildAndLint);
  ws.write("node_modules/dep/index.js", "dep v1\n");
  ws.write("node_modules/other/index.js", "other\n");
  auto task = cmd::createVerificationSandbox(ws.path(), ws.path(), "the task sandbox");
  ASSERT_TRUE(task) << task.error().message();
  const fs::path root = task->dir();
  // Removing the folder first gives dep a new file in the sandbox, as an install there would. The
  // workspace's dep v1 must stay as it was.
  fs::remove_all(root / "node_modules/dep"); // what an install in the sandbox leaves
  ASSERT_TRUE(base::writeFile(root / "node_modules/dep/index.js", "dep v2\n", 0644));
  StandIns tools;
  // Each npm call logs its call line and then the two files' text, so two steps give 2 × (1 + 2)
  // lines.
  tools.add("npm", "cat node_modules/dep/index.js node_modules/other/index.js >> '" +
                       tools.log().string() + "'");

  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"src/a.js"}), root, ws.path(),
                                                 tools.options());

  EXPECT_FALSE(got.failed) << got.report;
  std::vector<std::string> lines = base::split(tools.calls(), "\n");
  // Seven entries: six lines from the two steps and one empty entry after the last line break.
  ASSERT_EQ(lines.size(), 7u) << tools.calls();
  // The build's two found lines, without their line breaks: the sandbox's dep v2 wins over the
  // workspace's v1, and other still comes from the workspace.
  EXPECT_EQ(lines[1] + lines[2], "dep v2other");
  EXPECT_EQ(ws.read("node_modules/dep/index.js"), "dep v1\n");
}

// Where the search path has python3 and no python, the compile step runs python3.
TEST(Verification, PythonCompilesWithPython3WhereThereIsNoPython) {
  // A python3 script goes on bin. With no python anywhere, the compile step must be named python3.
  QuietHome quiet;
  StandIns tools;
  tools.add("python3", "exit 0");
  // PATH holds only a link to bash, so the login shell still starts. Every other program must come
  // from bin.
  TempDir onlyShell; // the search path of this process: bash and nothing else
  auto bash = platform::lookPath("bash");
  ASSERT_TRUE(bash.has_value());
  fs::create_symlink(*bash, onlyShell / "bash");
  testsupport::ScopedEnv path("PATH", onlyShell.str());
  TempDir root;
  root.write("main.py", "print(1)\n");

  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"main.py"}), root.path(),
                                                 root.path(), tools.options());

  EXPECT_FALSE(got.failed) << got.report;
  EXPECT_TRUE(got.report.ends_with("\nVerification:\n- python compileall: ok")) << got.report;
  // The first call in the log shows the step ran python3 with compileall's arguments.
  EXPECT_TRUE(tools.calls().starts_with("python3 -m compileall . cwd=")) << tools.calls();
}

// A package.json without node_modules at the root: both JavaScript steps are skipped, the edit is
// named, and nothing runs.
TEST(Verification, JavaScriptStepsAreSkippedWithoutInstalledPackages) {
  QuietHome quiet;
  StandIns tools;
  tools.add("npm", "exit 0");
  TempDir workspace;
  workspace.write("package.json", kBuildAndLint);

  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"a.js"}), workspace.path(),
                                                 workspace.path(), tools.options());

  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.report,
            "\nVerification sandbox: " + workspace.path().generic_string() +
                "\n\nVerification:\n"
                "- javascript build: skipped (no node_modules in the working folder; install the "
                "packages to verify JavaScript edits)\n"
                "- javascript lint: skipped (no node_modules in the working folder; install the "
                "packages to verify JavaScript edits)\n"
                "- not verified: a.js (its steps did not run)");
  // An empty log proves npm was never called.
  EXPECT_EQ(tools.calls(), "");
}

// projectVirtualenv returns the name of a folder directly under the project that has a pyvenv.cfg,
// or an empty string when there is none. A folder without pyvenv.cfg never counts.
TEST(VerificationSteps, TheProjectsVirtualenv) {
  struct Case {
    std::vector<std::string> folders; // each with a pyvenv.cfg
    std::string want;
  };
  // The expected picks match the first name in byte order ('.' sorts before letters): ".venv"
  // before env and venv, and a-env before b-env.
  const Case cases[] = {
      {{"env", "venv", ".venv"}, ".venv"}, {{"b-env", "a-env"}, "a-env"}, {{}, ""}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.mkdir("not-a-venv");
    for (const std::string& f : c.folders)
      dir.write(f + "/pyvenv.cfg", "home = /usr/bin\n");
    EXPECT_EQ(cmd::projectVirtualenv(dir.path()), c.want) << base::join(c.folders, " ");
  }
}

// A virtualenv `.venv` in `root` without pip; with `pytest` (the text of a stand-in `python -m
// pytest`), a pytest module that runs it.
void makeVirtualenv(const fs::path& root, const std::string& pytest) {
  auto venv =
      platform::runProcess({"python3", "-m", "venv", "--without-pip", (root / ".venv").string()});
  ASSERT_TRUE(venv && venv->success()) << (venv ? venv->err : venv.error().message());
  if (pytest.empty())
    return;
  // Asks the virtualenv's own python where its site-packages lie, since the path depends on the
  // Python version.
  auto site = platform::runProcess({(root / ".venv/bin/python").string(), "-c",
                                    "import sysconfig; print(sysconfig.get_paths()['purelib'])"});
  ASSERT_TRUE(site && site->success());
  const fs::path pkg = fs::path(base::trimSpace(site->out)) / "pytest";
  ASSERT_TRUE(base::writeFile(pkg / "__init__.py", "", 0644));
  ASSERT_TRUE(base::writeFile(pkg / "__main__.py", pytest, 0644));
}

// A src-layout package whose test runner lives only in the project's virtualenv (a stand-in
// pytest module that runs the tests' functions), with no pytest script: the step runs it, a
// broken edit fails it, and a virtualenv without the module skips the step.
TEST(Verification, PytestRunsFromTheProjectsVirtualenv) {
  // A src-layout project: its tests import calc from src/, and the only pytest is the module
  // written into the project's `.venv`.
  QuietHome quiet;
  const std::string standInPytest =
      "import os, sys, runpy, traceback\n"
      "sys.path.insert(0, os.path.join(os.getcwd(), 'src'))\n"
      "failed = []\n"
      "for name in sorted(os.listdir('tests')):\n"
      "    if not name.startswith('test_'):\n"
      "        continue\n"
      "    found = runpy.run_path(os.path.join('tests', name))\n"
      "    for fn in sorted(k for k in found if k.startswith('test_')):\n"
      "        try:\n"
      "            found[fn]()\n"
      "        except Exception as e:\n"
      "            failed.append(f'FAILED tests/{name}::{fn} - {type(e).__name__}')\n"
      "print('\\n'.join(failed))\n"
      "sys.exit(1 if failed else 0)\n";
  struct Case {
    const char* name;
    bool pytestInstalled;
    std::string source;
    std::string want;
    bool failed;
  };
  // add(2, 3) is 5 with a + b and -1 with a - b, so only the broken edit fails test_add. With no
  // pytest module in the virtualenv, the step is skipped.
  const Case cases[] = {
      {"passing", true, "def add(a, b):\n    return a + b\n", "- pytest: ok", false},
      {"broken edit", true, "def add(a, b):\n    return a - b\n", "- pytest: failed (exit 1)",
       true},
      {"no pytest in the virtualenv", false, "def add(a, b):\n    return a + b\n",
       "- pytest: skipped (not installed)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("pyproject.toml", "[project]\nname = \"calc\"\n");
    root.write("src/calc/__init__.py", c.source);
    root.write("tests/test_calc.py", "from calc import add\n\ndef test_add():\n"
                                     "    assert add(2, 3) == 5\n");
    makeVirtualenv(root.path(), c.pytestInstalled ? standInPytest : "");

    // No options are passed, so the pytest step can only have been found through the project's
    // `.venv`.
    auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"src/calc/__init__.py"}),
                                                   root.path(), root.path());

    EXPECT_EQ(got.failed, c.failed) << got.report;
    EXPECT_NE(got.report.find("- python compileall: ok\n" + c.want), std::string::npos)
        << got.report;
    if (c.failed) {
      // The failing test's line from the output must reach the report.
      EXPECT_NE(got.report.find("FAILED tests/test_calc.py::test_add - AssertionError"),
                std::string::npos)
          << got.report;
    }
  }
}

// A program that is not installed skips its step; a step that started and then misses a
// command (exit 127 from inside) still fails.
TEST(Verification, NotInstalledIsSkippedAMissingCommandInsideFails) {
  // go starts and then calls a program that exists nowhere. The shell exits 127 from inside, and
  // the step must read "could not run" and fail the run.
  QuietHome quiet;
  StandIns tools;
  tools.add("go", "protoc-gen-go-missing --version");
  TempDir root;
  root.write("go.mod", "module example.com/m\n");
  auto got = cmd::runPostApplyVerificationInRoot("fix", edits({"main.go"}), root.path(),
                                                 root.path(), tools.options());
  EXPECT_TRUE(got.failed);
  EXPECT_NE(got.report.find("\n- go test: could not run (protoc-gen-go-missing: not found)\n"),
            std::string::npos)
      << got.report;

  // Rust edits where the login shell finds no cargo.
  auto cargo = platform::runProcess({"bash", "-lc", "command -v cargo"});
  if (cargo && cargo->success())
    GTEST_SKIP() << "cargo is installed here";
  TempDir crate;
  crate.write("Cargo.toml", "[package]\nname = \"m\"\n");
  // No options are passed, so only the login shell's own search path could find cargo.
  auto rust =
      cmd::runPostApplyVerificationInRoot("fix", edits({"src/lib.rs"}), crate.path(), crate.path());
  EXPECT_FALSE(rust.failed) << rust.report;
  // An uninstalled program skips both cargo steps without failing the run, and the edit is named
  // as not verified.
  EXPECT_TRUE(rust.report.ends_with("\nVerification:\n- cargo check: skipped (not installed)\n"
                                    "- cargo test: skipped (not installed)\n"
                                    "- not verified: src/lib.rs (its steps did not run)"))
      << rust.report;
}

// The machine's `program` (go, cargo, pytest) first on every step's search path: the test's home
// has no login profile that finds it. installed() is false where it is not.
class MachineTool {
public:
  // Looks for the program on this process's PATH. When it is not found, options stays empty and
  // installed() is false. Otherwise the program's folder goes first on every step's search path.
  explicit MachineTool(const std::string& program) {
    auto found = platform::lookPath(program);
    if (!found)
      return;
    options.searchPathFirst = {fs::path(*found).parent_path()};
    // HOME points at a temporary home during these tests, so the account's real home comes from
    // the password database.
    const passwd* user = ::getpwuid(::getuid());
    const fs::path toolchains = user ? fs::path(user->pw_dir) / ".rustup" : fs::path();
    // rustup looks for its toolchains under HOME by default, and HOME is the temporary home here.
    // So, for cargo only, RUSTUP_HOME is set to the real ~/.rustup, unless it is already set or
    // the folder does not exist. The error_code keeps is_directory from throwing.
    if (std::error_code ec; program == "cargo" && std::getenv("RUSTUP_HOME") == nullptr &&
                            !toolchains.empty() && fs::is_directory(toolchains, ec))
      rustup_.emplace("RUSTUP_HOME", toolchains.string());
  }
  // True exactly when the program was found, since the constructor fills the search path only
  // then.
  bool installed() const { return !options.searchPathFirst.empty(); }
  cmd::verificationOptions options;

private:
  // Set only for cargo, and restored when the MachineTool is destroyed.
  std::optional<testsupport::ScopedEnv> rustup_;
};

// A failed run whose output streamed in pieces of a few bytes, lines cut anywhere.
cmd::verificationRun failedRun(std::string_view label, int exitCode, std::string output) {
  // Feeds the output in 7-byte pieces, so lines are cut mid-word. A 20-byte output arrives as
  // pieces at 0, 7 and 14, the last one 6 bytes long, because substr stops at the end. The parser
  // must join the pieces itself.
  cmd::failureLines lines(label);
  for (size_t at = 0; at < output.size(); at += 7)
    lines.feed(std::string_view(output).substr(at, 7));
  cmd::actionExecutionResult result;
  result.ExitCode = exitCode;
  result.Output = std::move(output);
  // Fills the run's fields in order: the result with its exit code and output, an error "exit
  // status N", then what the parser found.
  return {{std::move(result), base::Error("exit status " + std::to_string(exitCode))},
          lines.names(),
          lines.headline(),
          lines.noTests(),
          lines.errorLines(),
          lines.missingTool()};
}

// compareWithBaseline takes the label, then the run with the edits, then the run without them.
TEST(Verification, AFailureIsNoWorseWhenNoTestThatPassedFails) {
  using enum cmd::baselineVerdict;
  struct Case {
    const char* name;
    std::string label;
    int beforeExit;
    std::string before;
    int afterExit;
    std::string after;
    cmd::baselineVerdict want;
  };
  const std::string oldFailure = "FAILED tests/test_a.py::test_old - AssertionError: x\n";
  // go test's output for one failing test. The timings (0.00s, 0.012s) differ between runs and
  // must not tell the runs apart.
  const std::string goOld = "--- FAIL: TestOld (0.00s)\nFAIL\n"
                            "FAIL\texample.com/m\t0.012s\n";
  const std::string readOnly = "go: creating work dir: mkdir /r/.tmp/go-build1: read-only file "
                               "system\n";
  // Every test module fails to import: pytest stops before any test.
  const std::string uncollected = "==== ERRORS ====\n__ ERROR collecting tests/test_a.py __\n"
                                  "E   ModuleNotFoundError: No module named 'yaml'\n"
                                  "==== short test summary info ====\nERROR tests/test_a.py\n"
                                  "!!!!! Interrupted: 1 error during collection !!!!!\n"
                                  "1 error in 0.08s\n";
  // The unit tests and tests/api.rs, each with a test named `add`.
  auto cargo = [](const char* unitAdd, const char* apiAdd) {
    return "     Running unittests src/lib.rs (target/debug/deps/m-1f2e)\nrunning 2 tests\n"
           "test tests::old ... FAILED\ntest tests::add ... " +
           std::string(unitAdd) +
           "\n     Running tests/api.rs (target/debug/deps/api-3c4d)\nrunning 1 test\n"
           "test add ... " +
           apiAdd + "\n";
  };
  // More failures than a run keeps the names of.
  auto many = [](int n, const std::string& more = "") {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += "FAILED tests/test_a.py::test_" + std::to_string(i) + " - AssertionError\n";
    return out + more;
  };
  // noWorse: the same failures, even with other timings, another order, another copy path or
  // another exit code for lint. counts: any new failure, build error or lost tests, and lint
  // output with no error line to compare. couldNotRun: both runs failed before any test ran.
  // noTests: neither run found a test.
  const Case cases[] = {
      {"pytest, the same test", "pytest", 1, oldFailure, 1, "x\n" + oldFailure, noWorse},
      {"pytest, one more test fails", "pytest", 1, oldFailure, 1,
       oldFailure + "FAILED tests/test_a.py::test_new - KeyError\n", counts},
      {"pytest, a test file no longer imports", "pytest", 1, oldFailure, 2,
       "ERROR tests/test_b.py\n", counts},
      {"pytest, the last line without a line break", "pytest", 1, oldFailure, 1,
       "FAILED tests/test_a.py::test_new - KeyError", counts},
      {"pytest, no test ran in either", "pytest", 4, "ImportError while loading conftest\n", 4,
       "ImportError while loading conftest\n", couldNotRun},
      {"pytest, only modules that cannot be collected in either", "pytest", 2, uncollected, 2,
       uncollected, couldNotRun},
      {"pytest, a usage error in either", "pytest", 4, "ERROR: file or directory not found: t\n", 4,
       "ERROR: file or directory not found: t\n", couldNotRun},
      {"pytest, the same test's fixture fails in both", "pytest", 1,
       "ERROR tests/test_a.py::test_x - RuntimeError\n", 1,
       "ERROR tests/test_a.py::test_x - RuntimeError\n", noWorse},
      {"go, the same test at another speed", "go test", 1, goOld, 1,
       "--- FAIL: TestOld (0.31s)\nFAIL\nFAIL\texample.com/m\t0.4s\n", noWorse},
      {"go, a subtest that passed fails", "go test", 1, goOld, 1,
       goOld + "    --- FAIL: TestOld/edge (0.00s)\n", counts},
      {"go, a package no longer builds", "go test", 1, goOld, 1,
       "FAIL\texample.com/m/util [build failed]\n" + goOld, counts},
      {"go, the tool fails before any test", "go test", 1, readOnly, 1, readOnly, couldNotRun},
      {"go, no test files and a failure besides in both", "go test", 1,
       "?   \texample.com/m\t[no test files]\n" + readOnly, 1,
       "?   \texample.com/m\t[no test files]\n" + readOnly, couldNotRun},
      {"cargo, the same test", "cargo test", 101, "test tests::old ... FAILED\n", 101,
       "test tests::old ... FAILED\n", noWorse},
      {"cargo, no longer compiles", "cargo test", 101, "test tests::old ... FAILED\n", 101,
       "error: could not compile `m`\n", counts},
      {"pytest, no test in either", "pytest", 5, "\nno tests ran in 0.00s\n", 5,
       "\nno tests ran in 0.01s\n", noTests},
      {"pytest, the edits lose every test", "pytest", 1, oldFailure, 5, "\nno tests ran in 0.00s\n",
       counts},
      {"cargo, an integration test fails too", "cargo test", 101, cargo("ok", "ok"), 101,
       cargo("ok", "FAILED"), counts},
      {"cargo, a test of the same name in another binary", "cargo test", 101, cargo("FAILED", "ok"),
       101, cargo("ok", "FAILED"), counts},
      {"pytest, the same failures past the bound", "pytest", 1, many(20000), 1, many(20000),
       noWorse},
      {"pytest, one more past the bound", "pytest", 1, many(20000), 1,
       many(20000, "FAILED tests/test_b.py::test_new - KeyError\n"), counts},
      {"lint, a file with new problems", "javascript lint", 1, "a.js: 1 problem\n", 1,
       "a.js: 1 problem\nb.js: 2 problems\n", counts},
      {"lint, the same problems in another order, copy and time", "javascript lint", 1,
       "/tmp/quorvel-verify-1-2-abc/a.js\n  3:1  error  no-var\n  9:2  error  eqeqeq\n"
       "2 problems (2 errors, 0 warnings) in 0.4s\n",
       2,
       "/tmp/quorvel-verify-1-2-xyz/a.js\n  9:2  error  eqeqeq\n  3:1  error  no-var\n"
       "2 problems (2 errors, 0 warnings) in 1.2s\n",
       noWorse},
      {"lint, output without an error line", "javascript lint", 1, "", 1, "done\n", counts},
      {"build, a new error in an edited file", "javascript build", 2,
       "src/a.ts(3,1): error TS1109: Expression expected.\nFound 1 error in src/a.ts:3\n", 2,
       "src/a.ts(3,1): error TS1109: Expression expected.\n"
       "src/b.ts(7,9): error TS2304: Cannot find name 'x'.\nFound 2 errors in 2 files.\n",
       counts},
      {"compile, the same error", "python compileall", 1,
       "Compiling './a.py'...\n*** Error compiling './a.py'...\n  File \"./a.py\", line 1\n"
       "SyntaxError: invalid syntax\n",
       1,
       "Listing '.'...\nCompiling './a.py'...\n*** Error compiling './a.py'...\n"
       "SyntaxError: invalid syntax\n",
       noWorse},
      {"cargo check, a type error beside the old one", "cargo check", 101,
       "error[E0425]: cannot find value `y` in this scope\n --> src/a.rs:2:5\n", 101,
       "error[E0425]: cannot find value `y` in this scope\n --> src/a.rs:2:5\n"
       "error[E0308]: mismatched types\n --> src/lib.rs:9:5\n",
       counts},
      {"go, a package that did not build gains an error", "go test", 1,
       "# example.com/m\n./a.go:3:1: syntax error: unexpected }\n"
       "FAIL\texample.com/m [build failed]\n",
       1,
       "# example.com/m\n./a.go:3:1: syntax error: unexpected }\n./doc.go:5:2: undefined: x\n"
       "FAIL\texample.com/m [build failed]\n",
       counts},
      {"go, a package that did not build, the same way", "go test", 1,
       "./a.go:3:1: syntax error: unexpected }\nFAIL\texample.com/m [build failed]\n", 1,
       "./a.go:3:1: syntax error: unexpected }\nFAIL\texample.com/m [build failed]\n", noWorse},
  };
  // The arguments go in after-then-before order, matching the after and before fields of each
  // case.
  for (const Case& c : cases)
    EXPECT_EQ(cmd::compareWithBaseline(c.label, failedRun(c.label, c.afterExit, c.after),
                                       failedRun(c.label, c.beforeExit, c.before)),
              c.want)
        << c.name;
  // The headline is the first line that is not blank, trimmed.
  EXPECT_EQ(failedRun("go test", 1, "\n  \n" + readOnly).headline, base::trimSpace(readOnly));
  // For pytest's collection stop, the headline is the Interrupted line without its "!" marks.
  EXPECT_EQ(failedRun("pytest", 2, uncollected).headline, "Interrupted: 1 error during collection");
  // However many tests fail, the names kept stay bounded.
  const auto bounded = failedRun("pytest", 1, many(20000)).failures;
  ASSERT_TRUE(bounded.has_value());
  EXPECT_LT(bounded->kept.size(), 20000u);
  EXPECT_FALSE(bounded->complete);
  EXPECT_EQ(bounded->lines, 20000u);
}

// A lint step that already fails without the edits does not count against them; when the edits
// make it fail, it counts.
TEST(Verification, AStepThatFailedBeforeTheEditsIsNotCounted) {
  QuietHome quiet;
  StandIns tools;
  tools.add("npm", "test \"$2\" = lint || exit 0\n"
                   "if grep -l 'var ' src/*.js; then echo 'error: Unexpected var'; exit 1; fi");
  TempDir workspace;
  // The workspace supplies node_modules. The root has none, so the JavaScript steps are not
  // skipped.
  workspace.mkdir("node_modules");
  struct Case {
    const char* name;
    std::string oldBefore; // src/old.js before the edits
    std::vector<cmd::CodeEdit> edits;
    std::string want;
    bool failed;
  };
  // Already failing: old.js held var before the edit, so lint failed without the edits too and is
  // not counted. Made to fail: the edit brings var into old.js, and lint's failure counts.
  const Case cases[] = {
      {"already failing",
       "var a = 1;\n",
       {{"src/new.js", "create", "export const b = 2;\n"}},
       "- javascript lint: failed before this change too (not counted)\n  sandbox: ",
       false},
      {"made to fail",
       "const a = 1;\n",
       {{"src/old.js", "update", "var a = 1;\n"}},
       "- javascript lint: failed (exit 1)\n  sandbox: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("package.json", kBuildAndLint);
    root.write("src/old.js", c.oldBefore);
    cmd::verificationOptions options = tools.options();
    // Captured before the edits are written. The run without the edits then sees old.js as it was.
    options.before = cmd::captureEditedFiles(root.path(), c.edits);
    for (const cmd::CodeEdit& e : c.edits)
      root.write(e.Path, e.Content);

    auto got =
        cmd::runPostApplyVerificationInRoot("fix", c.edits, root.path(), workspace.path(), options);

    EXPECT_EQ(got.failed, c.failed) << got.report;
    EXPECT_NE(got.report.find("- javascript build: ok\n" + c.want), std::string::npos)
        << got.report;
    // In both cases grep lists only src/old.js, and the output closes the report, indented.
    EXPECT_TRUE(got.report.ends_with("\n  src/old.js\n  error: Unexpected var")) << got.report;
    // Verification leaves the root's files as the edits left them.
    EXPECT_EQ(root.read("src/old.js"),
              c.edits[0].Path == "src/old.js" ? c.edits[0].Content : c.oldBefore);
  }
}

// A project whose one failing test writes over 20 KB, more than the shown output holds: the
// failure lines that come after it still decide. A breaking edit counts (with pytest, go test
// and cargo test); an edit that breaks nothing is excused by the old failure.
TEST(Verification, FailureNamesAreReadPastTheShownOutput) {
  QuietHome quiet;
  struct Tool {
    const char* name;
    std::string label;
    std::map<std::string, std::string> files;
    std::string edited;
    std::string breaking; // the edited file's content that fails three more tests
    std::string harmless; // one that fails none
    std::string wantFailed;
  };
  // 400 lines of roughly fifty bytes each, about 21 KB of output before the failure lines.
  const std::string noisyPython = "for i in range(400):\n    print('detail line %d of the old "
                                  "failure ..................' % i)\n";
  // A stand-in pytest module, as pytest reports: details first, the FAILED lines last.
  const std::string standInPytest =
      "import os, sys, runpy, io, contextlib\n"
      "sys.path.insert(0, os.getcwd())\n"
      "failed, details = [], []\n"
      "found = runpy.run_path('tests/test_calc.py')\n"
      "for fn in sorted(k for k in found if k.startswith('test_')):\n"
      "    out = io.StringIO()\n"
      "    try:\n"
      "        with contextlib.redirect_stdout(out):\n"
      "            found[fn]()\n"
      "    except Exception as e:\n"
      "        failed.append(f'FAILED tests/test_calc.py::{fn} - {type(e).__name__}')\n"
      "        details.append(out.getvalue())\n"
      "print('\\n'.join(details))\n"
      "print('\\n'.join(failed))\n"
      "sys.exit(1 if failed else 0)\n";
  std::string goTests = "package m\n\nimport \"testing\"\n\nfunc TestOld(t *testing.T) {\n"
                        "\tfor i := 0; i < 400; i++ {\n"
                        "\t\tt.Logf(\"detail line %d of the old failure ..................\", i)\n"
                        "\t}\n\tt.Fail()\n}\n";
  // replaceAll indents the loop's body one level deeper, so the loop sits inside test_old, which
  // prints the noise and then fails.
  std::string pyTests = "from calc import add\n\ndef test_old():\n" + std::string("    ") +
                        base::replaceAll(noisyPython, "\n    ", "\n        ") +
                        "    assert False\n";
  // 120 functions, each with an unused variable. Every one makes the compiler print a warning
  // before the tests run.
  std::string rustWarnings; // 20 KB of warnings the compiler prints before the tests run
  for (int i = 0; i < 120; ++i)
    rustWarnings +=
        "pub fn unused_" + std::to_string(i) + "() { let value_that_is_never_read = 1; }\n";
  std::string rustTests = "#[cfg(test)]\nmod tests {\n    use super::*;\n";
  // For i = 1 to 3, each test checks Add(i, 2) == i + 2. With a - b, all three fail (1 - 2 is -1,
  // not 3). With b + a, all three pass, and only the old test fails.
  for (int i = 1; i <= 3; ++i) {
    goTests += "\nfunc TestAdd" + std::to_string(i) + "(t *testing.T) {\n\tif Add(" +
               std::to_string(i) + ", 2) != " + std::to_string(i + 2) +
               " {\n\t\tt.Fatal(\"bad\")\n\t}\n}\n";
    pyTests += "\ndef test_add" + std::to_string(i) + "():\n    assert add(" + std::to_string(i) +
               ", 2) == " + std::to_string(i + 2) + "\n";
    rustTests += "    #[test]\n    fn add" + std::to_string(i) + "() { assert_eq!(add(" +
                 std::to_string(i) + ", 2), " + std::to_string(i + 2) + "); }\n";
  }
  // The one test that fails with or without the edits.
  rustTests += "    #[test]\n    fn old() { panic!(\"old\"); }\n}\n";
  const std::vector<Tool> tools = {
      {"pytest",
       "pytest",
       {{"pyproject.toml", "[project]\nname = \"calc\"\n"}, {"tests/test_calc.py", pyTests}},
       "calc.py",
       "def add(a, b):\n    return a - b\n",
       "def add(a, b):\n    return b + a\n",
       "- pytest: failed (exit 1)"},
      {"go test",
       "go test",
       {{"go.mod", "module example.com/m\n\ngo 1.19\n"}, {"calc_test.go", goTests}},
       "calc.go",
       "package m\n\nfunc Add(a, b int) int { return a - b }\n",
       "package m\n\nfunc Add(a, b int) int { return b + a }\n",
       "- go test: failed (exit 1)"},
      {"cargo test",
       "cargo test",
       {{"Cargo.toml", "[package]\nname = \"m\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"}},
       "src/lib.rs",
       "pub fn add(a: i32, b: i32) -> i32 { a - b }\n" + rustWarnings + rustTests,
       "pub fn add(a: i32, b: i32) -> i32 { b + a }\n" + rustWarnings + rustTests,
       "- cargo test: failed (exit 101)"},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    // pytest runs through the project's `.venv`. go and cargo come from the machine and are
    // skipped where they are not installed.
    std::optional<MachineTool> machine;
    cmd::verificationOptions options;
    if (tool.label != "pytest") {
      machine.emplace(tool.label == "go test" ? "go" : "cargo");
      if (!machine->installed())
        continue; // not installed here
      options = machine->options;
    }
    for (const bool breaking : {true, false}) {
      // Compilers are slow: the harmless edit, which every tool judges alike, runs once.
      if (!breaking && tool.label != "pytest")
        continue;
      SCOPED_TRACE(breaking ? "breaking edit" : "harmless edit");
      TempDir root;
      for (const auto& [path, content] : tool.files)
        root.write(path, content);
      // Writes the working version of the edited file, so without the edits only the old test
      // fails.
      if (tool.label == "pytest") {
        root.write("calc.py", "def add(a, b):\n    return a + b\n");
        makeVirtualenv(root.path(), standInPytest);
      } else if (tool.label == "go test") {
        root.write("calc.go", "package m\n\nfunc Add(a, b int) int { return a + b }\n");
      } else {
        root.write("src/lib.rs",
                   "pub fn add(a: i32, b: i32) -> i32 { a + b }\n" + rustWarnings + rustTests);
      }
      const std::vector<cmd::CodeEdit> change = {
          {tool.edited, "update", breaking ? tool.breaking : tool.harmless}};
      // Captured before the edited content is written. The run without the edits uses the working
      // version.
      options.before = cmd::captureEditedFiles(root.path(), change);
      root.write(tool.edited, change[0].Content);

      auto got =
          cmd::runPostApplyVerificationInRoot("fix", change, root.path(), root.path(), options);

      EXPECT_EQ(got.failed, breaking) << got.report;
      // The harmless edit fails the same old test only, so the report marks the step as failed
      // before the change too.
      const std::string want =
          breaking ? tool.wantFailed : "- " + tool.label + ": failed before this change too";
      // Only the first 2000 bytes are shown on failure, since the report can be large.
      EXPECT_NE(got.report.find(want), std::string::npos) << got.report.substr(0, 2000);
    }
  }
}

const std::string kCargoToml = "[package]\nname = \"m\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";

// Applies the edits to the files of `root`.
void applyEdits(const TempDir& root, const std::vector<cmd::CodeEdit>& change) {
  for (const cmd::CodeEdit& e : change) {
    if (e.Action == "delete")
      fs::remove(root / e.Path);
    else
      root.write(e.Path, e.Content);
  }
}

// A project whose test tool finds no test has nothing to judge the edits by: the step is
// skipped, and the other steps decide. Not so where the edits took the tests away: the files as
// they were had tests (one of which failed), so the edits are held.
TEST(Verification, AToolThatFindsNoTestIsSkippedUnlessTheEditsRemovedThem) {
  // Runs the machine's go, cargo and pytest. A case whose program is not installed is passed over.
  QuietHome quiet;
  struct Case {
    const char* name;
    const char* program;
    std::map<std::string, std::string> files;
    std::vector<cmd::CodeEdit> change;
    std::string want;
    bool failed;
  };
  const std::string goMod = "module example.com/m\n\ngo 1.19\n";
  const std::string goCalc = "package m\n\nfunc Add(a, b int) int { return a + b }\n";
  const std::string pyproject = "[project]\nname = \"calc\"\nversion = \"0.1.0\"\n";
  const std::string pyCalc = "def add(a, b):\n    return a + b\n";
  const std::string lostTests = ": failed (no tests after the edits; the files as they were had "
                                "tests)\n  sandbox: ";
  // When no tests exist before or after the edits, the step is skipped and the run does not fail.
  // When the edits delete the tests, the step fails with the lostTests reason, even though one of
  // the old tests failed already.
  const Case cases[] = {
      {"pytest, none",
       "pytest",
       {{"pyproject.toml", pyproject}, {"calc.py", pyCalc}},
       {{"calc.py", "update", pyCalc + "\n"}},
       "- pytest: skipped (no tests)",
       false},
      {"go, none",
       "go",
       {{"go.mod", goMod},
        {"main.go", "package main\n\nfunc main() {}\n"},
        {"util/util.go", "package util\n\nfunc Add(a, b int) int { return a + b }\n"}},
       {{"util/util.go", "update", "package util\n\nfunc Add(a, b int) int { return b + a }\n"}},
       "- go test: skipped (no tests)",
       false},
      {"cargo, none",
       "cargo",
       {{"Cargo.toml", kCargoToml},
        {"src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\n"}},
       {{"src/lib.rs", "update", "pub fn add(a: i32, b: i32) -> i32 { b + a }\n"}},
       "- cargo check: ok\n- cargo test: skipped (no tests)",
       false},
      {"go, the edits delete the tests",
       "go",
       {{"go.mod", goMod},
        {"calc.go", goCalc},
        {"calc_test.go",
         "package m\n\nimport \"testing\"\n\n"
         "func TestOld(t *testing.T) { t.Fatal(\"old\") }\n\n"
         "func TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal()\n\t}\n}\n"}},
       {{"calc_test.go", "delete", ""}, {"calc.go", "update", goCalc + "\n"}},
       "- go test" + lostTests,
       true},
      {"pytest, the edits delete the tests",
       "pytest",
       {{"pyproject.toml", pyproject},
        {"calc.py", pyCalc},
        {"tests/test_calc.py", "from calc import add\n\ndef test_old():\n    assert False\n\n"
                               "def test_add():\n    assert add(1, 2) == 3\n"}},
       {{"tests/test_calc.py", "delete", ""}},
       "- pytest" + lostTests,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A MachineTool per case: for cargo it also sets RUSTUP_HOME for the case's lifetime.
    MachineTool tool(c.program);
    if (!tool.installed())
      continue; // not installed here
    TempDir root;
    for (const auto& [path, content] : c.files)
      root.write(path, content);
    cmd::verificationOptions options = tool.options;
    // Captured before applyEdits deletes or rewrites the files, so the run without the edits still
    // has the tests.
    options.before = cmd::captureEditedFiles(root.path(), c.change);
    applyEdits(root, c.change);

    auto got =
        cmd::runPostApplyVerificationInRoot("fix", c.change, root.path(), root.path(), options);

    EXPECT_EQ(got.failed, c.failed) << got.report;
    EXPECT_NE(got.report.find("\n" + c.want), std::string::npos) << got.report;
  }
}

// Each of a crate's test binaries runs and is judged, also after one that fails: an edit that
// breaks integration tests counts though a unit test failed before it; one that breaks nothing
// is excused by that old failure.
TEST(Verification, EveryCargoTestBinaryIsJudged) {
  // cargo runs each test binary, also after one has failed (--no-fail-fast in its command). Each
  // binary's failures are compared on their own.
  QuietHome quiet;
  MachineTool cargo("cargo");
  if (!cargo.installed())
    GTEST_SKIP() << "cargo is not installed";
  // The unit test `old` panics with or without the edits.
  const std::string lib = "#[cfg(test)]\nmod tests {\n    #[test]\n    fn old() { panic!(\"old\"); "
                          "}\n}\n";
  // The integration tests check add(1, 2) == 3 and add(5, 0) == 5. With a * b, both fail (1 * 2 =
  // 2 and 5 * 0 = 0). With b + a, both pass.
  const std::string api = "#[test]\nfn old() { assert_eq!(m::add(1, 2), 3); }\n"
                          "#[test]\nfn add_zero() { assert_eq!(m::add(5, 0), 5); }\n";
  struct Case {
    const char* name;
    std::string add;
    bool failed;
    std::string want;
  };
  const Case cases[] = {
      {"breaking", "pub fn add(a: i32, b: i32) -> i32 { a * b }\n", true,
       "- cargo test: failed (exit 101)"},
      {"harmless", "pub fn add(a: i32, b: i32) -> i32 { b + a }\n", false,
       "- cargo test: failed before this change too (not counted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("Cargo.toml", kCargoToml);
    root.write("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\n" + lib);
    root.write("tests/api.rs", api);
    // Only add changes. The unit test module stays the same, so its old failure is present in both
    // runs.
    const std::vector<cmd::CodeEdit> change = {{"src/lib.rs", "update", c.add + lib}};
    cmd::verificationOptions options = cargo.options;
    options.before = cmd::captureEditedFiles(root.path(), change);
    root.write("src/lib.rs", change[0].Content);

    auto got =
        cmd::runPostApplyVerificationInRoot("fix", change, root.path(), root.path(), options);

    EXPECT_EQ(got.failed, c.failed) << got.report;
    // cargo check passes in both cases. Whether the run fails depends only on the integration
    // binary's tests.
    EXPECT_NE(got.report.find("- cargo check: ok\n" + c.want), std::string::npos) << got.report;
  }
}

// A test step that fails with and without the edits before any test ran (its tool could not
// start, test modules that do not import) judged nothing: it counts, named as such, also when
// the edits break what the tests would have checked.
TEST(Verification, AStepThatCouldNotRunCounts) {
  QuietHome quiet;
  StandIns tools;
  // go writes a read-only-file-system error to stderr and exits 1 with every call, with or without
  // the edits. No test ever starts.
  tools.add("go", "echo 'go: creating work dir: mkdir /r/.tmp/go-build1: read-only file system' "
                  ">&2\nexit 1");
  MachineTool pytest("pytest");
  struct Case {
    const char* name;
    cmd::verificationOptions options;
    std::map<std::string, std::string> files;
    cmd::CodeEdit change;
    std::string want;
  };
  // Both test modules import a module that is not installed. pytest stops at collection with 2
  // errors, before any test runs.
  const std::string importsMissing = "import module_that_is_not_installed\n";
  const Case cases[] = {
      {"go cannot start",
       tools.options(),
       {{"go.mod", "module example.com/m\n"}, {"main.go", "package main\n"}},
       {"main.go", "update", "package main\n\n"},
       "\n- go test: could not run (go: creating work dir: mkdir /r/.tmp/go-build1: read-only "
       "file system)\n  sandbox: "},
      {"pytest collects no test module",
       pytest.options,
       {{"pyproject.toml", "[project]\nname = \"calc\"\n"},
        {"calc.py", "def add(a, b):\n    return a + b\n"},
        {"tests/test_calc.py", importsMissing + "from calc import add\n\ndef test_add():\n"
                                                "    assert add(1, 2) == 3\n"},
        {"tests/test_more.py", importsMissing + "def test_more():\n    assert True\n"}},
       {"calc.py", "update", "def add(a, b):\n    return a - b\n"},
       "\n- pytest: could not run (Interrupted: 2 errors during collection)\n  sandbox: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over the pytest case where the machine has no pytest, since its MachineTool then has
    // an empty search path.
    if (c.options.searchPathFirst.empty())
      continue; // not installed here
    TempDir root;
    for (const auto& [path, content] : c.files)
      root.write(path, content);
    cmd::verificationOptions options = c.options;
    // The before-state is taken before the edit is written, as in the other tests.
    options.before = cmd::captureEditedFiles(root.path(), {c.change});
    applyEdits(root, {c.change});

    auto got =
        cmd::runPostApplyVerificationInRoot("fix", {c.change}, root.path(), root.path(), options);

    // A step that could not run with or without the edits still fails the run. Its headline is
    // given as the reason.
    EXPECT_TRUE(got.failed) << got.report;
    EXPECT_NE(got.report.find(c.want), std::string::npos) << got.report;
  }
}

TEST(VerificationText, IndentAndFollowUpRequest) {
  // Output that is only white space gives an empty string.
  EXPECT_EQ(cmd::indentVerificationOutput(" \n "), "");
  // The leading line break is dropped and every remaining line, empty ones included, gets two
  // spaces in front.
  EXPECT_EQ(cmd::indentVerificationOutput("\na\n\nb\n"), "  a\n  \n  b\n");

  // A report that is only white space gives no follow-up request.
  EXPECT_EQ(cmd::buildVerificationFailureInput(" \n", 2, 4), "");
  // Every request ends with these instructions, followed by the report with its outer white space
  // trimmed.
  const std::string tail = "The applied repository changes failed automatic verification.\n"
                           "Diagnose the failure using the verification output below and produce "
                           "the next concrete fix. Do not repeat the same invalid change. Prefer "
                           "targeted repository code edits or, if needed, local tool actions.\n\n"
                           "Verification:\n- go test: failed (exit 1)";
  // Iteration 3 of 4 adds the note that budget pressure is high.
  EXPECT_EQ(
      cmd::buildVerificationFailureInput("\nVerification:\n- go test: failed (exit 1)\n", 3, 4),
      "Runtime continuation: verification failure. Iteration 3 of 4.\n"
      "Budget pressure is high. Avoid broad exploration and prefer the smallest corrective "
      "or verification-focused step.\n\n" +
          tail);
  // Iteration 0 and limit 0 read as "Iteration 1 of 4", and the note asks to stop repeating failed
  // actions.
  EXPECT_EQ(cmd::buildVerificationFailureInput("Verification:\n- go test: failed (exit 1)", 0, 0),
            "Runtime continuation: verification failure. Iteration 1 of 4.\n"
            "Stop repeating failed actions. Prefer the smallest next step that can unblock the "
            "task.\n\n" +
                tail);
}

} // namespace
