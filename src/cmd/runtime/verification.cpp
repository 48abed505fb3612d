#include "cmd/runtime/verification.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/glob.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/word_shapes.h"
#include "cmd/run/config.h"
#include "cmd/run/intent.h"
#include "cmd/run/orchestration.h"
#include "cmd/run/repo_scan.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/shell.h"
#include "platform/isolation.h"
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
// The JavaScript family: scripts, their module forms and the components a package's build
// compiles.
constexpr std::array<std::string_view, 11> kJavaScriptExtensions = {
    ".js", ".ts", ".cjs", ".jsx", ".mjs", ".tsx", ".mts", ".cts", ".vue", ".svelte", ".astro"};
// Source files of languages no verification step builds or tests.
constexpr std::array<std::string_view, 26> kUnverifiedSource = {
    ".rb", ".java", ".kt",   ".kts", ".cs", ".swift", ".scala", ".lua",   ".php",
    ".pl", ".pm",   ".dart", ".c",   ".cc", ".cpp",   ".cxx",   ".h",     ".hpp",
    ".m",  ".mm",   ".ex",   ".exs", ".hs", ".zig",   ".sh",    ".groovy"};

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

bool isJavaScriptFile(std::string_view path) {
  const std::string ext = editExtension(path);
  return std::find(kJavaScriptExtensions.begin(), kJavaScriptExtensions.end(), ext) !=
         kJavaScriptExtensions.end();
}

class stepList {
public:
  // A step already listed (the same command in the same folder) takes the edited files `checks`
  // names too.
  void add(std::string_view label, std::string_view command, std::string_view dir = "",
           std::string_view skipped = "", const std::vector<std::string>& checks = {}) {
    std::string cmd = base::trimSpace(command);
    if (cmd.empty())
      return;
    auto it = std::find_if(steps_.begin(), steps_.end(), [&](const verificationStep& s) {
      return s.Command == command && s.Dir == dir;
    });
    if (it == steps_.end())
      it = steps_.insert(steps_.end(), {std::string(label), std::string(command), std::string(dir),
                                        std::string(skipped)});
    for (const std::string& path : checks)
      if (std::find(it->Checks.begin(), it->Checks.end(), path) == it->Checks.end())
        it->Checks.push_back(path);
  }
  std::vector<verificationStep> take() { return std::move(steps_); }
  bool empty() const { return steps_.empty(); }

private:
  std::vector<verificationStep> steps_;
};

bool isExecutable(const fs::path& path) {
  return platform::lookPath(path.string()).has_value();
}

// Whether `python` is found first in `first`, in the project's virtualenv, else on the search
// path. Debian and others install only python3.
bool pythonOnSearchPath(const std::vector<fs::path>& first, const fs::path& venv) {
  for (const fs::path& dir : first)
    if (isExecutable(dir / "python"))
      return true;
  if (!venv.empty() && isExecutable(venv / "bin" / "python"))
    return true;
  return platform::lookPath("python").has_value();
}

// Whether the environment activated outside the working folder (VIRTUAL_ENV, CONDA_PREFIX), whose
// `bin` comes first on every step's search path, has a pytest script of its own; true when none
// is activated (the system's pytest then runs).
bool activatedEnvironmentHasPytest() {
  for (const char* name : {"VIRTUAL_ENV", "CONDA_PREFIX"})
    if (const char* env = std::getenv(name); env != nullptr && *env != '\0')
      return isExecutable(fs::path(env) / "bin" / "pytest");
  return true;
}

// The cleaned relative path of an edit ("/" separators); nullopt when it is not one.
std::optional<std::string> cleanEditPath(std::string_view path) {
  auto cleaned = normalizeRuntimePath(base::replaceAll(base::trimSpace(path), "\\", "/"));
  if (!cleaned)
    return std::nullopt;
  return fs::path(*cleaned).generic_string();
}

// The edited Python files below `project` (relative to `dir`, "" for the top): compileall and
// pytest there reach them.
std::vector<std::string> pythonFilesBelow(const std::vector<CodeEdit>& edits,
                                          const std::string& project) {
  std::vector<std::string> out;
  for (const CodeEdit& edit : edits)
    if (auto path = cleanEditPath(edit.Path);
        path && editExtension(*path) == ".py" &&
        (project.empty() || base::hasPrefix(*path, project + "/")))
      out.push_back(*path);
  return out;
}

// The Python steps in `project` (relative to `dir`, "" for the top); the tools are those of
// `dir`'s virtualenv, which every step's search path starts with.
void addPython(stepList& steps, const fs::path& dir, const std::vector<fs::path>& searchPathFirst,
               const std::vector<CodeEdit>& edits, const std::string& project = "") {
  const std::string venvName = projectVirtualenv(dir);
  const fs::path venv = venvName.empty() ? fs::path() : dir / venvName;
  const std::vector<std::string> checks = pythonFilesBelow(edits, project);
  steps.add(kPythonCompile,
            pythonOnSearchPath(searchPathFirst, venv) ? "timeout=2m -- python -m compileall ."
                                                      : "timeout=2m -- python3 -m compileall .",
            project, "", checks);
  if (!hasPythonTestMarker(project.empty() ? dir : dir / project))
    return;
  // A virtualenv without the script still runs pytest when the module is installed, and so does
  // an activated one outside the folder (its python comes first on the search path).
  const bool pytestScript =
      venv.empty() ? activatedEnvironmentHasPytest() : isExecutable(venv / "bin" / "pytest");
  if (!pytestScript)
    steps.add(kPytest, "timeout=3m -- python -m pytest -q", project, "", checks);
  else
    steps.add(kPytest, "timeout=3m -- pytest -q", project, "", checks);
}

constexpr std::string_view kGoTestCommand = "timeout=2m -- go test ./...";

void addCargo(stepList& steps, std::string_view dir = "", std::string_view skipped = "",
              const std::vector<std::string>& checks = {}) {
  steps.add(kCargoCheck, "timeout=3m -- cargo check", dir, skipped, checks);
  // Every test binary runs, also after one that fails, so that both runs name all failures.
  steps.add(kCargoTest, "timeout=3m -- cargo test --no-fail-fast", dir, skipped, checks);
}

// Whether go takes a go.mod in `folder` for a module of the project: it passes over folders
// named testdata or beginning with "." or "_" (fixtures, hidden tools), and so over a module
// inside them.
bool goModuleFolder(const fs::path& folder) {
  return std::none_of(folder.begin(), folder.end(), [](const fs::path& part) {
    const std::string name = part.string();
    return name == "testdata" || name.starts_with('.') || name.starts_with('_');
  });
}

// The folder (relative to `dir`, "" for the top) of the project the edited path lies in: its
// nearest folder holding `projectFile` that `eligible` takes. An edit of the project file itself
// names its folder, also when it removed the file. nullopt when there is none.
std::optional<std::string> projectFolder(
    const fs::path& dir, std::string_view edited, std::string_view projectFile,
    const std::function<bool(const fs::path&)>& eligible = [](const fs::path&) { return true; }) {
  auto path = cleanEditPath(edited);
  if (!path)
    return std::nullopt;
  fs::path folder = fs::path(*path).parent_path();
  if (fs::path(*path).filename() == projectFile && eligible(folder))
    return folder.generic_string();
  for (;; folder = folder.parent_path()) {
    if (eligible(folder) && rootFileExists(dir / folder, projectFile))
      return folder.generic_string();
    if (folder.empty())
      return std::nullopt;
  }
}

// The projects the edited paths `counts` takes lie in, in the order of the edits, each with the
// edited files of `checked` kind in it.
using projectEdits = std::vector<std::pair<std::string, std::vector<std::string>>>;
projectEdits projectsOf(const std::vector<CodeEdit>& edits,
                        const std::function<bool(std::string_view)>& counts,
                        const std::function<bool(std::string_view)>& checked,
                        const std::function<std::optional<std::string>(std::string_view)>& owner) {
  projectEdits out;
  for (const CodeEdit& edit : edits) {
    if (!counts(edit.Path))
      continue;
    auto folder = owner(edit.Path);
    auto path = cleanEditPath(edit.Path);
    if (!folder || !path)
      continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *folder; });
    if (it == out.end())
      it = out.insert(out.end(), {*folder, {}});
    if (checked(*path))
      it->second.push_back(*path);
  }
  return out;
}

void addGo(stepList& steps, const std::vector<CodeEdit>& edits, const fs::path& dir,
           const std::function<bool(std::string_view)>& counts) {
  const projectEdits modules = projectsOf(
      edits, counts, [](std::string_view path) { return editExtension(path) == ".go"; },
      [&dir](std::string_view path) { return projectFolder(dir, path, "go.mod", goModuleFolder); });
  for (const auto& [module, files] : modules)
    steps.add(kGoTest, kGoTestCommand, module, "", files);
  if (modules.empty())
    steps.add(kGoTest, kGoTestCommand, "", "no go.mod at the top or above the edited files");
}

// The crate folders (relative to `dir`) the workspace of the Cargo.toml at the top takes in, as
// cargo's metadata says; nullopt when it cannot say (no asker, no cargo, a manifest it rejects).
std::optional<std::set<std::string>> cargoWorkspaceMembers(const fs::path& dir,
                                                           const cargoMetadataAsker& ask) {
  if (!ask)
    return std::nullopt;
  const std::optional<std::string> answer = ask();
  if (!answer)
    return std::nullopt;
  const nlohmann::json metadata = nlohmann::json::parse(*answer, nullptr, false);
  if (!metadata.is_object() || !metadata.contains("packages") || !metadata["packages"].is_array())
    return std::nullopt;
  std::set<std::string> members;
  std::error_code ec;
  const fs::path top = fs::weakly_canonical(dir, ec);
  for (const nlohmann::json& package : metadata["packages"]) {
    if (!package.is_object() || !package.contains("manifest_path") ||
        !package["manifest_path"].is_string())
      continue;
    const fs::path manifest = package["manifest_path"].get<std::string>();
    const fs::path rel = manifest.parent_path().lexically_relative(top);
    if (!rel.empty() && *rel.begin() != "..")
      members.insert(rel == "." ? "" : rel.generic_string());
  }
  return members;
}

// Rust edits by their extension: each in its nearest crate, run at the top when the top's
// workspace takes that crate in (its `exclude` and a crate with a workspace of its own, as a
// fuzz crate has, stay out), else in the crate itself.
void addCargoForFiles(stepList& steps, const std::vector<CodeEdit>& edits, const fs::path& dir,
                      const cargoMetadataAsker& askCargoMetadata) {
  const bool top = rootFileExists(dir, "Cargo.toml");
  std::optional<std::optional<std::set<std::string>>> members;
  auto owner = [&](std::string_view path) -> std::optional<std::string> {
    auto crate = projectFolder(dir, path, "Cargo.toml");
    if (!crate || crate->empty() || !top)
      return crate;
    if (!members)
      members = cargoWorkspaceMembers(dir, askCargoMetadata);
    // Where cargo cannot say, the crate's own folder: cargo there finds a workspace above it.
    if (*members && (*members)->contains(*crate))
      return std::string();
    return crate;
  };
  auto rust = [](std::string_view path) { return editExtension(path) == ".rs"; };
  const projectEdits crates = projectsOf(edits, rust, rust, owner);
  for (const auto& [crate, files] : crates)
    addCargo(steps, crate, "", files);
  if (crates.empty())
    addCargo(steps, "", top ? "" : "no Cargo.toml at the top or above the edited files");
}

// The folder (relative to `dir`, "" for the top) of the nearest project above `path` that one of
// `projectFiles` marks; nullopt when none does.
std::optional<std::string> nearestProject(const fs::path& dir, std::string_view path,
                                          std::initializer_list<std::string_view> projectFiles) {
  auto cleaned = cleanEditPath(path);
  if (!cleaned)
    return std::nullopt;
  for (fs::path folder = fs::path(*cleaned).parent_path();; folder = folder.parent_path()) {
    for (std::string_view file : projectFiles)
      if (rootFileExists(dir / folder, file))
        return folder.generic_string();
    if (folder.empty())
      return std::nullopt;
  }
}

// A package.json's scripts; nullopt when it cannot be read as JSON.
std::optional<std::set<std::string>> packageScripts(const fs::path& packageJson) {
  auto text = base::readRegularFile(packageJson, size_t{4} << 20);
  if (!text)
    return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object())
    return std::nullopt;
  std::set<std::string> out;
  if (auto it = doc.find("scripts"); it != doc.end() && it->is_object())
    for (const auto& [name, command] : it->items())
      if (command.is_string())
        out.insert(name);
  return out;
}

void addJavaScript(stepList& steps, const fs::path& dir, const std::string& project = "",
                   const std::vector<std::string>& checks = {}) {
  const fs::path at = project.empty() ? dir : dir / project;
  if (!rootFileExists(at, "package.json"))
    return;
  auto [build, lint] = javascriptVerificationCommands(at);
  // A script the package does not have checks nothing: `--if-present` would read as a pass.
  const auto scripts = packageScripts(at / "package.json");
  auto missing = [&scripts](const char* name) {
    return scripts && !scripts->contains(name) ? "no " + std::string(name) + " script"
                                               : std::string();
  };
  steps.add(kJavaScriptBuild, build, project, missing("build"), checks);
  steps.add(kJavaScriptLint, lint, project, missing("lint"), checks);
}

// Each edited file gets the steps of its language where its nearest project file stands (a Go
// module, a crate, a package.json, a Python project), beside the steps the repository's language
// chose at the top: a Python repository with a Go service or a JavaScript front end in a folder
// verifies those too. An edit whose language has no project to run in says so by name.
void addEditedProjects(stepList& steps, const std::vector<CodeEdit>& edits, const fs::path& dir,
                       const std::vector<fs::path>& searchPathFirst,
                       const cargoMetadataAsker& askCargoMetadata) {
  auto isJavaScript = [](std::string_view path) { return isJavaScriptFile(path); };
  auto goFile = [](std::string_view path) { return editExtension(path) == ".go"; };
  // Each language once, where its first edited file stands in the list, with all its files.
  std::set<std::string> done;
  for (const CodeEdit& first : edits) {
    const std::string language =
        isJavaScript(first.Path) ? "javascript" : editExtension(first.Path);
    if (!done.insert(language).second)
      continue;
    if (language == ".py") {
      for (const CodeEdit& edit : edits)
        if (editExtension(edit.Path) == ".py")
          addPython(steps, dir, searchPathFirst, edits,
                    nearestProject(dir, edit.Path, {"pyproject.toml", "setup.py", "pytest.ini"})
                        .value_or(""));
    } else if (language == ".rs") {
      addCargoForFiles(steps, edits, dir, askCargoMetadata);
    } else if (language == ".go") {
      addGo(steps, edits, dir, goFile);
    } else if (language == "javascript") {
      const projectEdits packages =
          projectsOf(edits, isJavaScript, isJavaScript, [&dir](std::string_view path) {
            return projectFolder(dir, path, "package.json");
          });
      for (const auto& [project, files] : packages)
        addJavaScript(steps, dir, project, files);
      if (packages.empty()) {
        constexpr std::string_view kNoPackage = "no package.json at the top or above the edited "
                                                "files";
        steps.add(kJavaScriptBuild, "timeout=2m -- npm run build --if-present", "", kNoPackage);
        steps.add(kJavaScriptLint, "timeout=2m -- npm run lint --if-present", "", kNoPackage);
      }
    }
  }
}

std::string shellSingleQuote(std::string_view text) {
  return "'" + base::replaceAll(text, "'", "'\\''") + "'";
}

// Whether the folder has installed JavaScript packages.
bool hasInstalledPackages(const fs::path& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder / "node_modules", ec);
}

// Whether the top package.json's workspaces (npm's and yarn's list, or yarn's `packages` of it)
// take in the package in `project`: their packages are installed at the top.
bool topWorkspaceMember(const fs::path& dir, const std::string& project) {
  auto text = base::readRegularFile(dir / "package.json", size_t{4} << 20);
  if (!text)
    return false;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("workspaces"))
    return false;
  const nlohmann::json* list = &doc["workspaces"];
  if (list->is_object() && list->contains("packages"))
    list = &(*list)["packages"];
  if (!list->is_array())
    return false;
  for (const nlohmann::json& pattern : *list) {
    if (!pattern.is_string())
      continue;
    std::string glob = pattern.get<std::string>();
    if (base::hasPrefix(glob, "./"))
      glob = glob.substr(2);
    while (!glob.empty() && glob.back() == '/')
      glob.pop_back();
    auto matched = base::hasSuffix(glob, "/**") || glob.find("**") != std::string::npos
                       ? base::globMatchAcrossSlash(glob, project)
                       : base::globMatch(glob, project);
    if (matched && *matched)
      return true;
  }
  return false;
}

// Whether the JavaScript package in `project` (relative, "" for the top) has its packages
// installed where `packages` stands in for them: its own node_modules, or the top's for a member
// of the top's workspaces. A docs site's package without its own is not judged by the top's.
bool packageInstalled(const fs::path& packages, const fs::path& dir, const std::string& project) {
  if (project.empty())
    return hasInstalledPackages(packages);
  return hasInstalledPackages(packages / project) ||
         (hasInstalledPackages(packages) && topWorkspaceMember(dir, project));
}

// Whose installed packages the copies stand in for: those of the folder holding the edits when
// it has its own (a task sandbox, where the task's commands may have added or replaced some),
// else the workspace's.
fs::path packagesFolder(const fs::path& root, const fs::path& workspace) {
  std::error_code ec;
  if (!root.empty() && fs::is_directory(fs::symlink_status(root / "node_modules", ec)))
    return root;
  return workspace;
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

// The command that tells whether a step's program is installed where the step runs: its first
// word on PATH, or for `python -m pytest` the module.
std::string programLookup(std::string_view command) {
  std::string program = splitRuntimeToken(command).first;
  if (base::hasPrefix(command, program + " -m pytest"))
    return program + " -c 'import pytest' >/dev/null 2>&1";
  return "command -v " + shellSingleQuote(program) + " >/dev/null 2>&1";
}

// Where and how the steps run.
struct stepPlace {
  fs::path root;      // each step in a fresh copy of it
  fs::path sandbox;   // the steps in place in this shared copy
  fs::path workspace; // without both: the runner's own copy of the workspace per step
  fs::path packages;  // whose installed packages each copy stands in for
  std::vector<std::string> searchPathInCopy;
  std::vector<std::string> leaveOut; // removed from each step's copy first (relative to the root)
};

base::Result<shellRuntimeCommand> stepCommand(const verificationStep& step, const stepPlace& place,
                                              const verificationOptions& options,
                                              failureLines& lines) {
  TRY_ASSIGN(shellRuntimeCommand parsed, parseShellRuntimeCommand(step.Command));
  parsed.outputSeen = [&lines](std::string_view piece) { lines.feed(piece); };
  if (!step.Dir.empty())
    parsed.directory = step.Dir;
  if (options.maxStepTimeout.count() > 0)
    parsed.timeout = std::min(parsed.timeout, options.maxStepTimeout);
  const std::string prefix = searchPathPrefix(options.searchPathFirst);
  parsed.lookup = prefix + programLookup(parsed.command);
  parsed.command = prefix + parsed.command;
  if (!place.leaveOut.empty()) {
    // The step's copy is its own: what the promotion keeps back goes before the tool runs.
    std::string removal = "rm -f --";
    for (const std::string& rel : place.leaveOut)
      removal +=
          " " + shellSingleQuote(step.Dir.empty()
                                     ? rel
                                     : fs::path(rel).lexically_relative(step.Dir).generic_string());
    parsed.command = removal + " 2>/dev/null; " + parsed.command;
  }
  parsed.ctx = options.ctx;
  parsed.searchPathInCopy = place.searchPathInCopy;
  // The copies may stand in for the packages of the folder holding the edits: the workspace is
  // read-only all the same.
  if (!place.workspace.empty())
    parsed.readOnlyToo.push_back(place.workspace);
  return parsed;
}

verificationRun finished(actionExecution execution, failureLines& lines) {
  auto names = lines.names();
  return {std::move(execution), std::move(names),   lines.headline(),
          lines.noTests(),      lines.errorLines(), lines.missingTool()};
}

verificationRun runStep(const verificationStep& step, const stepPlace& place,
                        const verificationOptions& options) {
  failureLines lines(step.Label);
  auto parsed = stepCommand(step, place, options, lines);
  if (!parsed)
    return {{std::nullopt, parsed.error()}, std::nullopt, "", false, {}, ""};
  const std::string policy = normalizeContextOutputPolicy(currentRuntimeContextOutputPolicy());
  if (!place.sandbox.empty())
    return finished(
        executeShellActionInExistingRoot(*parsed, place.sandbox, place.workspace, policy), lines);
  if (!place.root.empty())
    return finished(executeShellActionParsed(*parsed, place.root, policy, place.packages), lines);
  return finished(executeShellActionParsed(*parsed, place.workspace, policy, place.workspace),
                  lines);
}

// The step once more in a copy of the folder holding the edits with the edited files put back
// as they were; nullopt when that copy cannot be made.
std::optional<verificationRun> runStepWithoutTheEdits(const verificationStep& step,
                                                      const stepPlace& place,
                                                      const verificationOptions& options) {
  const fs::path source = place.root.empty() ? place.workspace : place.root;
  failureLines lines(step.Label);
  auto parsed = stepCommand(step, place, options, lines);
  if (!parsed)
    return std::nullopt;
  parsed->lookup.clear();
  auto copy = createVerificationSandbox(source, place.packages);
  if (!copy)
    return std::nullopt;
  for (const editedFileBefore& file : options.before) {
    auto target = resolveRuntimePath(copy->dir(), file.path);
    if (!target)
      return std::nullopt;
    std::error_code ec;
    if (!file.content) {
      fs::remove(*target, ec);
      if (ec)
        return std::nullopt;
    } else if (!base::writeFile(*target, *file.content, file.mode)) {
      return std::nullopt;
    }
  }
  parsed->readOnlyToo.push_back(source);
  const std::string policy = normalizeContextOutputPolicy(currentRuntimeContextOutputPolicy());
  actionExecution run =
      executeShellActionInExistingRoot(*parsed, copy->dir(), place.workspace, policy);
  platform::isolation::creditEnded(source.string(),
                                   platform::isolation::endLeftovers(copy->dir().string()));
  return finished(std::move(run), lines);
}

// Whether the path is source code of a language: one a step checks, or one none does.
bool isSourceFile(std::string_view path) {
  const std::string ext = editExtension(path);
  return isJavaScriptFile(path) || ext == ".py" || ext == ".go" || ext == ".rs" ||
         std::find(kUnverifiedSource.begin(), kUnverifiedSource.end(), ext) !=
             kUnverifiedSource.end();
}

// "- not verified: <path> (<why>)" for each edited source file not in `checked`.
std::string notVerifiedLines(const std::vector<CodeEdit>& edits,
                             const std::vector<verificationStep>& steps,
                             const std::set<std::string>& checked) {
  std::string out;
  std::set<std::string> named;
  for (const CodeEdit& edit : edits) {
    auto path = cleanEditPath(edit.Path);
    if (!path || !isSourceFile(*path) || checked.contains(*path) || !named.insert(*path).second)
      continue;
    const bool chosen = std::any_of(steps.begin(), steps.end(), [&](const verificationStep& s) {
      return std::find(s.Checks.begin(), s.Checks.end(), *path) != s.Checks.end();
    });
    const std::string ext = editExtension(*path);
    const char* why = chosen ? "its steps did not run"
                      : std::find(kUnverifiedSource.begin(), kUnverifiedSource.end(), ext) !=
                              kUnverifiedSource.end()
                          ? "no step runs for its language"
                          : "no step checks it";
    out += fmt::format("- not verified: {} ({})\n", base::escapeLineBreaks(*path), why);
  }
  return out;
}

// The step as the report names it: with its folder when it runs below the top.
std::string stepName(const verificationStep& step) {
  return step.Dir.empty() ? step.Label : step.Label + " in " + step.Dir;
}

std::string stepLine(const verificationStep& step, const actionExecution& run) {
  if (!run.error)
    return fmt::format("- {}: ok\n", stepName(step));
  if (base::is(*run.error, ErrNotInstalled()))
    return fmt::format("- {}: skipped (not installed)\n", stepName(step));
  std::string line = fmt::format("- {}: failed", stepName(step));
  if (run.result && run.result->ExitCode != 0)
    line += fmt::format(" (exit {})", run.result->ExitCode);
  if (run.result && run.result->TimedOut)
    line += " (timed out)";
  line += "\n";
  if (run.result && !base::trimSpace(run.result->Output).empty())
    line += indentVerificationOutput(run.result->Output);
  return line;
}

bool isTestStep(std::string_view label) {
  return label == kPytest || label == kGoTest || label == kCargoTest;
}

// A longer line is read as its first this many bytes: enough for any test's name, and the
// memory a runaway line takes stays bounded.
constexpr size_t kMaxLine = 4096;
// The failure names kept of one run: far more than a suite that still works fails, and a
// runaway one (millions of failure lines) costs no more memory.
constexpr size_t kMaxKeptNames = 10000;
constexpr size_t kMaxKeptBytes = size_t{1} << 20;
// pytest ends with this status when it collected no test.
constexpr int kPytestNoTests = 5;
// A shell's status for a command it did not find.
constexpr int kCommandNotFound = 127;

// Adds `item` to a bounded set of lines, counted and digested past the bound.
void addBounded(failureNames& into, size_t& keptBytes, std::string item) {
  ++into.lines;
  into.digest += std::hash<std::string>()(item);
  if (into.kept.contains(item))
    return;
  if (into.kept.size() >= kMaxKeptNames || keptBytes + item.size() > kMaxKeptBytes) {
    into.complete = false;
    return;
  }
  keptBytes += item.size();
  into.kept.insert(std::move(item));
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

using base::isDigit;

// A compiler's located message: `file:12:5: …`, `file:12: …` or `file(12,5): …` in the first word.
bool locatedMessage(std::string_view line) {
  const std::string_view word = line.substr(0, line.find_first_of(" \t"));
  for (size_t i = 0; i + 1 < word.size(); ++i) {
    if ((word[i] == ':' || word[i] == '(') && isDigit(word[i + 1])) {
      size_t j = i + 1;
      while (j < word.size() && isDigit(word[j]))
        ++j;
      if (j < word.size() && (word[j] == ':' || word[j] == ','))
        return true;
    }
  }
  return false;
}

// The path up to and including the folder of a copy (".../quorvel-verify-…/") taken out.
std::string withoutCopyFolders(std::string line) {
  for (std::string_view name : {"quorvel-verify-", "quorvel-tmp-"}) {
    for (size_t at; (at = line.find(name)) != std::string::npos;) {
      size_t start = at;
      while (start > 0 &&
             std::string_view(" \t'\"`(=,[<").find(line[start - 1]) == std::string_view::npos)
        --start;
      size_t end = line.find_first_of("/ \t'\"`),]>:", at);
      if (end == std::string::npos)
        end = line.size();
      else if (line[end] == '/')
        ++end;
      line.erase(start, end - start);
    }
  }
  return line;
}

// Durations ("0.31s", "12ms", "1.5 seconds") and counts ("3 errors", "(2 problems, 0 warnings)")
// as placeholders; numbers inside a word or a location (`a.go:12:5`) stay.
std::string withoutDurationsAndCounts(std::string_view line) {
  static const std::array<std::string_view, 10> kUnits = {"ns", "us", "µs",  "ms",  "s",
                                                          "m",  "h",  "min", "sec", "seconds"};
  std::string out;
  for (size_t i = 0; i < line.size();) {
    const bool starts =
        isDigit(line[i]) &&
        (i == 0 || (!isWordByte(line[i - 1]) &&
                    std::string_view(".:-/#").find(line[i - 1]) == std::string_view::npos));
    if (!starts) {
      out += line[i++];
      continue;
    }
    size_t j = i;
    while (j < line.size() && isDigit(line[j]))
      ++j;
    if (j + 1 < line.size() && line[j] == '.' && isDigit(line[j + 1]))
      for (++j; j < line.size() && isDigit(line[j]);)
        ++j;
    size_t unitEnd = j < line.size() && line[j] == ' ' ? j + 1 : j;
    bool duration = false;
    for (std::string_view unit : kUnits) {
      const size_t end = unitEnd + unit.size();
      if (line.substr(unitEnd, unit.size()) == unit &&
          (end == line.size() || !isWordByte(line[end]))) {
        duration = true;
        j = end;
        break;
      }
    }
    if (duration) {
      out += "<time>";
      i = j;
      continue;
    }
    // A count stands alone: a blank or the end follows.
    if (j == line.size() || line[j] == ' ' || line[j] == '\t') {
      out += "<n>";
      i = j;
      continue;
    }
    out.append(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// "running 3 tests", "running 1 test": the count, or -1 for another line.
long cargoRunningCount(std::string_view line) {
  constexpr std::string_view kRunning = "running ";
  if (!line.starts_with(kRunning))
    return -1;
  line.remove_prefix(kRunning.size());
  long n = 0;
  size_t digits = 0;
  for (; digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9'; ++digits)
    n = n * 10 + (line[digits] - '0');
  line.remove_prefix(digits);
  return digits > 0 && (line == " tests" || line == " test") ? n : -1;
}

} // namespace

std::string projectVirtualenv(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code stat;
    if (it->is_directory(stat) && fs::exists(it->path() / "pyvenv.cfg", stat))
      names.push_back(it->path().filename().string());
  }
  if (std::find(names.begin(), names.end(), ".venv") != names.end())
    return ".venv";
  std::sort(names.begin(), names.end());
  return names.empty() ? "" : names.front();
}

failureLines::failureLines(std::string_view label) : label_(label) {}

void failureLines::feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    if (partial_.size() < kMaxLine)
      partial_.append(part.substr(0, kMaxLine - partial_.size()));
    if (end == std::string_view::npos)
      return;
    line(partial_);
    partial_.clear();
    piece.remove_prefix(end + 1);
  }
}

std::optional<failureNames> failureLines::names() {
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  if (!isTestStep(label_))
    return std::nullopt;
  return names_;
}

std::string failureLines::headline() {
  if (first_.empty() && !partial_.empty())
    first_ = base::trimSpace(partial_);
  return interrupted_.empty() ? first_ : interrupted_;
}

void failureLines::add(std::string name) {
  addBounded(names_, keptBytes_, std::move(name));
}

failureNames failureLines::errorLines() {
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  return errors_;
}

std::string errorLineOf(std::string_view raw) {
  const std::string line = base::trimSpace(raw);
  const std::string lower = base::toLower(line);
  static const std::array<std::string_view, 9> kWords = {
      "error", "fatal", "failed", "cannot", "not found", "problem", "undefined", "panic", "err!"};
  const bool names = std::any_of(kWords.begin(), kWords.end(), [&lower](std::string_view w) {
    return lower.find(w) != std::string::npos;
  });
  if (!names && !locatedMessage(line))
    return "";
  return withoutDurationsAndCounts(withoutCopyFolders(line));
}

void failureLines::line(std::string_view raw) {
  std::string line = base::trimSpace(raw);
  if (first_.empty())
    first_ = line;
  if (std::string error = errorLineOf(line); !error.empty())
    addBounded(errors_, errorBytes_, std::move(error));
  // "sh: 1: typedoc: not found", "bash: line 1: typedoc: command not found"
  if (missingTool_.empty()) {
    for (std::string_view tail : {": command not found", ": not found"}) {
      if (!base::hasSuffix(line, tail))
        continue;
      std::string before = line.substr(0, line.size() - tail.size());
      if (size_t colon = before.rfind(": "); colon != std::string::npos)
        before = before.substr(colon + 2);
      before = base::trimSpace(before);
      if (!before.empty() && before.find(' ') == std::string::npos)
        missingTool_ = before + ": not found";
      break;
    }
  }
  if (label_ == kPytest && (base::hasPrefix(line, "FAILED ") || base::hasPrefix(line, "ERROR "))) {
    // "FAILED tests/test_a.py::test_x - AssertionError: ...", "ERROR tests/test_b.py" (a module
    // that could not be collected; an error of one test's fixture names the test).
    std::string id = line.substr(0, line.find(" - "));
    if (base::hasPrefix(id, "ERROR ") && id.find("::") == std::string::npos)
      ++names_.collectionErrors;
    add(std::move(id));
  } else if (label_ == kPytest && line.find("Interrupted: ") != std::string::npos) {
    // "!!!!!!!! Interrupted: 2 errors during collection !!!!!!!!"
    if (interrupted_.empty()) {
      interrupted_ = line.substr(line.find("Interrupted: "));
      while (!interrupted_.empty() && (interrupted_.back() == '!' || interrupted_.back() == ' '))
        interrupted_.pop_back();
    }
  } else if (label_ == kGoTest && base::hasPrefix(line, "--- FAIL: ")) {
    // "--- FAIL: TestName (0.00s)"
    add(base::trimSpace(line.substr(0, line.rfind(" ("))));
  } else if (label_ == kGoTest && base::hasPrefix(line, "FAIL") && line.size() > 4 &&
             (line[4] == '\t' || line[4] == ' ')) {
    // "FAIL\texample.com/m/pkg\t0.01s" or "FAIL\texample.com/m/pkg [build failed]"
    std::vector<std::string> fields = base::split(base::replaceAll(line, "\t", " "), " ");
    std::erase(fields, "");
    std::string id = fields.size() > 1 ? "FAIL " + fields[1] : line;
    if (line.find("[build failed]") != std::string::npos)
      id += " [build failed]";
    if (line.find("[setup failed]") != std::string::npos)
      id += " [setup failed]";
    add(std::move(id));
  } else if (label_ == kGoTest) {
    // "?   \texample.com/m\t[no test files]", "ok  \texample.com/m\t0.01s [no tests to run]",
    // and a module without packages.
    if (base::hasSuffix(line, "[no test files]") || base::hasSuffix(line, "[no tests to run]") ||
        base::hasSuffix(line, "matched no packages"))
      sawNoTests_ = true;
    else if (base::hasPrefix(line, "ok ") || base::hasPrefix(line, "ok\t"))
      sawTests_ = true;
  } else if (label_ == kCargoTest && base::hasPrefix(line, "test ") &&
             base::hasSuffix(line, "... FAILED")) {
    // Two binaries (the unit tests and tests/api.rs) may hold tests of the same name.
    add(target_.empty() ? line : target_ + ": " + line);
  } else if (label_ == kCargoTest) {
    // "Running unittests src/lib.rs (target/debug/deps/m-1a2b)", "Running tests/api.rs (...)",
    // "Doc-tests m"; then "running 2 tests".
    if (base::hasPrefix(line, "Running ") || base::hasPrefix(line, "Doc-tests ")) {
      target_ = line.substr(0, line.find(" ("));
    } else if (const long n = cargoRunningCount(line); n == 0) {
      sawNoTests_ = true;
    } else if (n > 0) {
      sawTests_ = true;
    }
  }
}

namespace {

// Whether no test that failed in `after` passed in `before`, or no error line of `after` is
// missing from `before`. Past the bound of kept names, only the same lines (counted and
// digested) are known to be no worse.
bool noNewFailure(const failureNames& after, const failureNames& before) {
  if (after.lines == before.lines && after.digest == before.digest)
    return true;
  return after.complete &&
         std::all_of(after.kept.begin(), after.kept.end(),
                     [&before](const std::string& name) { return before.kept.contains(name); });
}

} // namespace

bool foundNoTests(std::string_view label, const verificationRun& run) {
  if (label == kPytest)
    return run.execution.result && run.execution.result->ExitCode == kPytestNoTests;
  // go test and cargo test say so and succeed; a failure beside it is something else's.
  return run.noTests && !run.execution.error;
}

baselineVerdict compareWithBaseline(std::string_view label, const verificationRun& after,
                                    const verificationRun& before) {
  const actionExecution& a = after.execution;
  const actionExecution& b = before.execution;
  if (!a.error || !b.error || !a.result || !b.result)
    return baselineVerdict::counts;
  if (isTestStep(label)) {
    // The tool found no test with the edits and without: nothing to judge them by.
    if (foundNoTests(label, after) && foundNoTests(label, before))
      return baselineVerdict::noTests;
    const failureNames none;
    const failureNames& afterNames = after.failures ? *after.failures : none;
    const failureNames& beforeNames = before.failures ? *before.failures : none;
    // pytest stops before any test when a test module cannot be collected (status 2) or it was
    // called wrongly (4): the names it gives then are modules', not tests'.
    auto ranNoTest = [label](const actionExecutionResult& r, const failureNames& n) {
      return label == kPytest && (r.ExitCode == 2 || r.ExitCode == 4) &&
             n.lines == n.collectionErrors;
    };
    // Neither run got as far as a test: the tool never judged the edits.
    if ((afterNames.lines == 0 && beforeNames.lines == 0) ||
        (ranNoTest(*a.result, afterNames) && ranNoTest(*b.result, beforeNames)))
      return baselineVerdict::couldNotRun;
    // A failure the tests do not name (a build that no longer compiles) is worse.
    if (a.result->ExitCode != b.result->ExitCode || afterNames.lines == 0)
      return baselineVerdict::counts;
    if (!noNewFailure(afterNames, beforeNames))
      return baselineVerdict::counts;
    // A package that did not build either time: its compiler's errors tell the failures apart.
    const bool buildFailed =
        std::any_of(afterNames.kept.begin(), afterNames.kept.end(), [](const std::string& name) {
          return name.ends_with("[build failed]") || name.ends_with("[setup failed]");
        });
    if (buildFailed && !noNewFailure(after.errors, before.errors))
      return baselineVerdict::counts;
    return baselineVerdict::noWorse;
  }
  // Without test names the error lines are compared; output without one cannot be.
  if (after.errors.lines == 0)
    return baselineVerdict::counts;
  return noNewFailure(after.errors, before.errors) ? baselineVerdict::noWorse
                                                   : baselineVerdict::counts;
}

namespace {

// Per folder holding edits, the files as they were before edits that failed verification and
// stay in that folder: the next set's baseline leaves them out too, so a fix that fails like the
// edit it corrects is not excused by it.
std::mutex gUnverifiedMutex;
std::map<std::string, std::vector<editedFileBefore>>& unverifiedEdits() {
  static auto* byFolder = new std::map<std::string, std::vector<editedFileBefore>>();
  return *byFolder;
}

} // namespace

std::vector<editedFileBefore> captureEditedFiles(const fs::path& root,
                                                 const std::vector<CodeEdit>& edits) {
  std::vector<editedFileBefore> out;
  {
    std::lock_guard lock(gUnverifiedMutex);
    if (auto it = unverifiedEdits().find(root.string()); it != unverifiedEdits().end())
      out = it->second;
  }
  for (const CodeEdit& edit : edits) {
    std::string path = base::replaceAll(base::trimSpace(edit.Path), "\\", "/");
    auto target = resolveRuntimePath(root, path);
    if (!target)
      continue;
    std::error_code ec;
    fs::path rel = target->lexically_relative(root);
    editedFileBefore file{rel.empty() ? path : rel.generic_string(), std::nullopt, 0644};
    if (std::any_of(out.begin(), out.end(),
                    [&file](const editedFileBefore& f) { return f.path == file.path; }))
      continue; // as it was before the unverified edits
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0) {
      auto content = base::readRegularFileFollowingLinks(*target, 64u << 20);
      if (!content)
        return {}; // without every file as it was there is nothing to compare with
      file.content = std::move(*content);
      file.mode = st.st_mode & 07777;
    }
    out.push_back(std::move(file));
  }
  return out;
}

std::pair<std::string, std::string> javascriptVerificationCommands(const fs::path& dir) {
  if (rootFileExists(dir, "pnpm-lock.yaml"))
    return {"timeout=2m -- pnpm run build --if-present",
            "timeout=2m -- pnpm run lint --if-present"};
  if (rootFileExists(dir, "yarn.lock"))
    return {"timeout=2m -- yarn build --if-present", "timeout=2m -- yarn lint --if-present"};
  return {"timeout=2m -- npm run build --if-present", "timeout=2m -- npm run lint --if-present"};
}

std::vector<verificationStep> suggestVerificationSteps(const std::vector<CodeEdit>& edits,
                                                       const fs::path& dir,
                                                       const std::vector<fs::path>& searchPathFirst,
                                                       const cargoMetadataAsker& askCargoMetadata) {
  if (edits.empty())
    return {};
  stepList steps;
  const std::string language = detectLocalRepositoryProfileIn(dir.string()).Language;
  if (language == "go") {
    addGo(steps, edits, dir, [](std::string_view) { return true; });
  } else if (language == "rust") {
    if (rootFileExists(dir, "Cargo.toml"))
      addCargo(steps);
  } else if (language == "python") {
    addPython(steps, dir, searchPathFirst, edits);
  } else if (language == "javascript") {
    addJavaScript(steps, dir);
  }
  addEditedProjects(steps, edits, dir, searchPathFirst, askCargoMetadata);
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
  // cargo reads the repository's configuration and toolchain file, which may name programs of
  // its own: it is asked in the task's copy, confined as the steps are, and never of the working
  // folder itself.
  cargoMetadataAsker askCargo;
  if (!root.empty())
    askCargo = [&root, &workspace, &options]() -> std::optional<std::string> {
      std::string out;
      auto parsed = parseShellRuntimeCommand(
          "timeout=30s -- cargo metadata --no-deps --offline --format-version 1 2>/dev/null");
      if (!parsed)
        return std::nullopt;
      constexpr size_t kMaxMetadata = size_t{16} << 20;
      bool tooLong = false;
      parsed->outputSeen = [&out, &tooLong](std::string_view piece) {
        if (out.size() + piece.size() > kMaxMetadata)
          tooLong = true;
        else
          out.append(piece);
      };
      const std::string prefix = searchPathPrefix(options.searchPathFirst);
      parsed->lookup = prefix + programLookup("cargo");
      parsed->command = prefix + parsed->command;
      parsed->ctx = options.ctx;
      parsed->readOnlyToo.push_back(workspace);
      const actionExecution ran = executeShellActionInExistingRoot(
          *parsed, root, workspace,
          normalizeContextOutputPolicy(currentRuntimeContextOutputPolicy()));
      if (ran.error || !ran.result || ran.result->ExitCode != 0 || tooLong)
        return std::nullopt;
      return out;
    };
  std::vector<verificationStep> steps =
      suggestVerificationSteps(edits, editsDir, options.searchPathFirst, askCargo);
  if (steps.empty())
    return {};

  stepPlace place{root, {}, workspace, packagesFolder(root, workspace), {}, {}};
  // The project's own tools first: its virtualenv's scripts, then its installed packages'.
  if (std::string venv = projectVirtualenv(editsDir); !venv.empty())
    place.searchPathInCopy.push_back(venv + "/bin");
  if (hasInstalledPackages(place.packages))
    place.searchPathInCopy.push_back("node_modules/.bin");
  if (options.leaveOut && !root.empty())
    place.leaveOut = options.leaveOut();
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

  bool failed = false;
  // The edited files a step reached a verdict on.
  std::set<std::string> checked;
  auto judged = [&checked](const verificationStep& step) {
    checked.insert(step.Checks.begin(), step.Checks.end());
  };
  for (const verificationStep& step : steps) {
    const std::string name = stepName(step);
    if (!step.Skipped.empty()) {
      report += fmt::format("- {}: skipped ({})\n", name, step.Skipped);
      continue;
    }
    // A package in a folder of its own (a front end beside a back end, a docs site) has its own
    // packages.
    if (isJavaScriptStep(step) && !packageInstalled(place.packages, editsDir, step.Dir)) {
      if (step.Dir.empty())
        report += fmt::format("- {}: skipped (no node_modules in the working folder; install the "
                              "packages to verify JavaScript edits)\n",
                              name);
      else
        report += fmt::format("- {}: skipped (no node_modules in {}; install its packages to "
                              "verify the edits there)\n",
                              name, step.Dir);
      continue;
    }
    verificationRun done = runStep(step, place, options);
    const actionExecution& run = done.execution;
    // A tool the step calls is missing: it judged nothing, whatever it did before the edits.
    if (run.error && run.result && run.result->ExitCode == kCommandNotFound &&
        !done.missingTool.empty()) {
      failed = true;
      report += fmt::format("- {}: could not run ({})\n", name, done.missingTool);
      report += indentVerificationOutput(run.result->Output);
      continue;
    }
    // A step cut by its time-out judged nothing: it counts, and its line says so.
    const bool timedOut = run.result && run.result->TimedOut;
    const bool ran = !timedOut && !(run.error && (base::is(*run.error, ErrNotInstalled()) ||
                                                  base::is(*run.error, base::ErrCanceled())));
    if (ran && foundNoTests(step.Label, done)) {
      // No test after the edits judges them only where the files as they were had none either:
      // an edit that removes the tests must not pass for want of them.
      std::optional<verificationRun> without;
      if (!options.before.empty())
        without = runStepWithoutTheEdits(step, place, options);
      if (without && foundNoTests(step.Label, *without)) {
        report += fmt::format("- {}: skipped (no tests)\n", name);
        continue;
      }
      failed = true;
      judged(step);
      report += fmt::format("- {}: failed (no tests after the edits; {})\n", name,
                            without ? "the files as they were had tests"
                                    : "the files as they were could not be run");
      if (run.result)
        report += indentVerificationOutput(run.result->Output);
      continue;
    }
    if (run.error && ran && !options.before.empty()) {
      auto without = runStepWithoutTheEdits(step, place, options);
      const baselineVerdict verdict =
          without ? compareWithBaseline(step.Label, done, *without) : baselineVerdict::counts;
      if (verdict == baselineVerdict::noWorse) {
        judged(step);
        report += fmt::format("- {}: failed before this change too (not counted)\n", name);
        if (run.result)
          report += indentVerificationOutput(run.result->Output);
        continue;
      }
      if (verdict == baselineVerdict::couldNotRun) {
        failed = true;
        report += fmt::format("- {}: could not run ({})\n", name,
                              done.headline.empty() ? run.error->message() : done.headline);
        if (run.result)
          report += indentVerificationOutput(run.result->Output);
        continue;
      }
    }
    if (run.error && !base::is(*run.error, ErrNotInstalled()))
      failed = true;
    if (ran)
      judged(step);
    report += stepLine(step, run);
  }
  // Every edited source file no step reached a verdict on is named, so that the report never
  // reads as covering it.
  report += notVerifiedLines(edits, steps, checked);
  if (shared)
    platform::isolation::endLeftovers(shared->dir().string());
  {
    std::lock_guard lock(gUnverifiedMutex);
    if (failed && !options.before.empty())
      unverifiedEdits()[editsDir.string()] = options.before;
    else
      unverifiedEdits().erase(editsDir.string());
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
