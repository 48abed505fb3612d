#include "cmd/runtime/verification.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/run/config.h"
#include "cmd/run/intent.h"
#include "cmd/run/orchestration.h"
#include "cmd/run/repo_scan.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/shell.h"
#include "platform/process.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGoTest = "go test";
constexpr std::string_view kCargoCheck = "cargo check";
constexpr std::string_view kCargoTest = "cargo test";
constexpr std::string_view kPythonCompile = "python compileall";
constexpr std::string_view kPytest = "pytest";
constexpr std::string_view kJavaScriptBuild = "javascript build";
constexpr std::string_view kJavaScriptLint = "javascript lint";

constexpr std::array<std::string_view, 5> kPythonTestMarkers = {"pytest.ini", "pyproject.toml",
                                                                "tox.ini", "setup.cfg", "tests"};
constexpr std::array<std::string_view, 6> kJavaScriptExtensions = {".js",  ".ts",  ".cjs",
                                                                   ".jsx", ".mjs", ".tsx"};

bool rootFileExists(const fs::path& dir, std::string_view name) {
  struct stat st {};
  return ::stat((dir / name).c_str(), &st) == 0;
}

bool hasPythonTestMarker(const fs::path& dir) {
  return std::any_of(kPythonTestMarkers.begin(), kPythonTestMarkers.end(),
                     [&dir](std::string_view m) { return rootFileExists(dir, m); });
}

bool isJavaScriptStep(const verificationStep& step) {
  return step.Label == kJavaScriptBuild || step.Label == kJavaScriptLint;
}

// The lower-cased extension of the path's last element ("" when it has none).
std::string editExtension(std::string_view path) {
  std::string p = base::trimSpace(path);
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? "" : base::toLower(last.substr(dot));
}

class stepList {
public:
  void add(std::string_view label, std::string_view command) {
    std::string cmd = base::trimSpace(command);
    if (cmd.empty())
      return;
    if (std::any_of(steps_.begin(), steps_.end(),
                    [&command](const verificationStep& s) { return s.Command == command; }))
      return;
    steps_.push_back({std::string(label), std::string(command)});
  }
  std::vector<verificationStep> take() { return std::move(steps_); }
  bool empty() const { return steps_.empty(); }

private:
  std::vector<verificationStep> steps_;
};

// Whether `python` is found first in `first`, else on the search path. Debian and others
// install only python3.
bool pythonOnSearchPath(const std::vector<fs::path>& first) {
  for (const fs::path& dir : first)
    if (platform::lookPath((dir / "python").string()))
      return true;
  return platform::lookPath("python").has_value();
}

void addPython(stepList& steps, const fs::path& dir, const std::vector<fs::path>& searchPathFirst) {
  steps.add(kPythonCompile, pythonOnSearchPath(searchPathFirst)
                                ? "timeout=2m -- python -m compileall ."
                                : "timeout=2m -- python3 -m compileall .");
  if (hasPythonTestMarker(dir))
    steps.add(kPytest, "timeout=3m -- pytest -q");
}

void addCargo(stepList& steps) {
  steps.add(kCargoCheck, "timeout=3m -- cargo check");
  steps.add(kCargoTest, "timeout=3m -- cargo test");
}

void addJavaScript(stepList& steps, const fs::path& dir) {
  if (!rootFileExists(dir, "package.json"))
    return;
  auto [build, lint] = javascriptVerificationCommands(dir);
  steps.add(kJavaScriptBuild, build);
  steps.add(kJavaScriptLint, lint);
}

std::string shellSingleQuote(std::string_view text) {
  return "'" + base::replaceAll(text, "'", "'\\''") + "'";
}

// Whether the workspace has installed JavaScript packages.
bool hasInstalledPackages(const fs::path& workspace) {
  std::error_code ec;
  return !workspace.empty() && fs::is_directory(workspace / "node_modules", ec);
}

// Folders put first on the search path at the start of the command text: a login shell resets
// PATH from the system profile, so the process environment cannot carry them.
std::string searchPathPrefix(const std::vector<fs::path>& searchPathFirst) {
  if (searchPathFirst.empty())
    return "";
  std::vector<std::string> path;
  for (const fs::path& p : searchPathFirst)
    path.push_back(shellSingleQuote(p.string()));
  return "PATH=" + base::join(path, ":") + ":\"$PATH\"; export PATH; ";
}

// Where and how the steps run.
struct stepPlace {
  fs::path root;      // each step in a fresh copy of it
  fs::path sandbox;   // the steps in place in this shared copy
  fs::path workspace; // without both: the runner's own copy of the workspace per step
};

actionExecution runStep(const verificationStep& step, const stepPlace& place,
                        const verificationOptions& options) {
  auto parsed = parseShellRuntimeCommand(step.Command);
  if (!parsed)
    return {std::nullopt, parsed.error()};
  if (options.maxStepTimeout.count() > 0)
    parsed->timeout = std::min(parsed->timeout, options.maxStepTimeout);
  parsed->command = searchPathPrefix(options.searchPathFirst) + parsed->command;
  parsed->ctx = options.ctx;
  const std::string policy = normalizeContextOutputPolicy(currentRuntimeContextOutputPolicy());
  if (!place.sandbox.empty())
    return executeShellActionInExistingRoot(*parsed, place.sandbox, place.sandbox, policy);
  if (!place.root.empty())
    return executeShellActionParsed(*parsed, place.root, policy, place.workspace);
  return executeShellActionParsed(*parsed, place.workspace, policy, place.workspace);
}

std::string stepLine(const verificationStep& step, const actionExecution& run) {
  if (!run.error)
    return fmt::format("- {}: ok\n", step.Label);
  std::string line = fmt::format("- {}: failed", step.Label);
  if (run.result && run.result->ExitCode != 0)
    line += fmt::format(" (exit {})", run.result->ExitCode);
  if (run.result && run.result->TimedOut)
    line += " (timed out)";
  line += "\n";
  if (run.result && !base::trimSpace(run.result->Output).empty())
    line += indentVerificationOutput(run.result->Output);
  return line;
}

} // namespace

std::pair<std::string, std::string> javascriptVerificationCommands(const fs::path& dir) {
  if (rootFileExists(dir, "pnpm-lock.yaml"))
    return {"timeout=2m -- pnpm run build --if-present",
            "timeout=2m -- pnpm run lint --if-present"};
  if (rootFileExists(dir, "yarn.lock"))
    return {"timeout=2m -- yarn build --if-present", "timeout=2m -- yarn lint --if-present"};
  return {"timeout=2m -- npm run build --if-present", "timeout=2m -- npm run lint --if-present"};
}

std::vector<verificationStep>
suggestVerificationSteps(const std::vector<CodeEdit>& edits, const fs::path& dir,
                         const std::vector<fs::path>& searchPathFirst) {
  if (edits.empty())
    return {};
  stepList steps;
  const std::string language = detectLocalRepositoryProfileIn(dir.string()).Language;
  if (language == "go") {
    steps.add(kGoTest, "timeout=2m -- go test ./...");
  } else if (language == "rust") {
    if (rootFileExists(dir, "Cargo.toml"))
      addCargo(steps);
  } else if (language == "python") {
    addPython(steps, dir, searchPathFirst);
  } else if (language == "javascript") {
    addJavaScript(steps, dir);
  }
  if (!steps.empty())
    return steps.take();
  for (const CodeEdit& edit : edits) {
    std::string ext = editExtension(edit.Path);
    if (ext == ".py")
      addPython(steps, dir, searchPathFirst);
    else if (ext == ".rs")
      addCargo(steps);
    else if (ext == ".go")
      steps.add(kGoTest, "timeout=2m -- go test ./...");
    else if (std::find(kJavaScriptExtensions.begin(), kJavaScriptExtensions.end(), ext) !=
             kJavaScriptExtensions.end())
      addJavaScript(steps, dir);
  }
  return steps.take();
}

bool allDocumentationEdits(const std::vector<CodeEdit>& edits) {
  return localDocsOnlyEditSet(edits);
}

std::string indentVerificationOutput(std::string_view text) {
  std::string trimmed = base::trimSpace(text);
  if (trimmed.empty())
    return "";
  std::vector<std::string> lines = base::split(trimmed, "\n");
  for (std::string& line : lines)
    line = "  " + line;
  return base::join(lines, "\n") + "\n";
}

verificationResult runPostApplyVerificationInRoot(std::string_view intent,
                                                  const std::vector<CodeEdit>& edits,
                                                  const fs::path& root,
                                                  const fs::path& workspaceArg,
                                                  const verificationOptions& options) {
  if (!isExecutionIntent(intent) || edits.empty() || allDocumentationEdits(edits))
    return {};
  fs::path workspace = workspaceArg;
  if (workspace.empty()) // the process's working folder, only read
    if (auto cwd = runtimeRootPath(""))
      workspace = *cwd;
  const fs::path editsDir = root.empty() ? workspace : root;
  std::vector<verificationStep> steps =
      suggestVerificationSteps(edits, editsDir, options.searchPathFirst);
  if (steps.empty())
    return {};

  stepPlace place{root, {}, workspace};
  std::optional<verificationSandbox> shared;
  if (root.empty()) {
    // A failed copy is not reported: each step then gets the runner's own copy.
    if (auto made = createVerificationSandbox(workspace, workspace)) {
      shared = std::move(*made);
      place.sandbox = shared->dir();
    }
  }
  std::string report;
  const fs::path shown = root.empty() ? place.sandbox : root;
  if (!shown.empty())
    report += "\nVerification sandbox: " + shown.generic_string() + "\n";
  report += "\nVerification:\n";

  // Each copy stands in for the workspace's node_modules folders with links to its packages.
  const bool packages = hasInstalledPackages(workspace);
  bool failed = false;
  for (const verificationStep& step : steps) {
    if (isJavaScriptStep(step) && !packages) {
      report += fmt::format("- {}: skipped (no node_modules in the working folder; install the "
                            "packages to verify JavaScript edits)\n",
                            step.Label);
      continue;
    }
    actionExecution run = runStep(step, place, options);
    if (run.error)
      failed = true;
    report += stepLine(step, run);
  }
  while (!report.empty() && report.back() == '\n')
    report.pop_back();
  return {std::move(report), failed};
}

std::string buildVerificationFailureInput(std::string_view report, int64_t step, int64_t budget) {
  std::string trimmed = base::trimSpace(report);
  if (trimmed.empty())
    return "";
  std::string out = buildRuntimeContinuationHeader("verification failure", step, budget);
  out += "The applied repository changes failed automatic verification.\n";
  out += "Diagnose the failure using the verification output below and produce the next concrete "
         "fix. ";
  out += "Do not repeat the same invalid change. Prefer targeted repository code edits or, if "
         "needed, local tool actions.\n\n";
  out += trimmed;
  return base::trimSpace(out);
}

} // namespace cmd
