#include "cmd/runtime/shell.h"

#include <algorithm>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "cmd/run/config.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/sandbox_parts.h"
#include "platform/isolation.h"
#include "platform/process.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// What the shell wrote before it exited is read for this long more.
constexpr std::chrono::milliseconds kOutputAfterShellExit{200};

std::string shellQuote(std::string_view text) {
  return "'" + base::replaceAll(text, "'", "'\\''") + "'";
}

// Where a command runs: the copy it works in (its place, under which what it leaves running is
// followed) and the folders it may not write, each a folder the copy stands for.
struct runPlace {
  fs::path copy;
  std::vector<fs::path> readOnly;
};

fs::path resolvedPath(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// `path` relative to `folder` when it lies inside it (both resolved).
std::optional<fs::path> inside(const fs::path& path, const fs::path& folder) {
  fs::path rel = path.lexically_relative(folder);
  if (rel.empty() || *rel.begin() == "..")
    return std::nullopt;
  return rel;
}

// An absolute path into one of the sources names its counterpart in the copy (the innermost
// source's, as a copy may lie inside the working folder); any other text stays.
std::string counterpart(const std::string& text, const std::vector<fs::path>& sources,
                        const fs::path& copy) {
  if (!fs::path(text).is_absolute())
    return text;
  const fs::path r = resolvedPath(text);
  if (inside(r, copy))
    return text;
  std::optional<fs::path> best;
  size_t bestLength = 0;
  for (const fs::path& source : sources) {
    auto rel = inside(r, source);
    if (rel && (!best || source.native().size() > bestLength)) {
      best = rel;
      bestLength = source.native().size();
    }
  }
  if (!best)
    return text;
  return *best == "." ? copy.string() : (copy / *best).string();
}

// The object stores the copy's repositories borrow (the working folder's, or for a worktree the
// main checkout's): read-only to commands like the working folder.
std::vector<fs::path> borrowedObjectStores(const fs::path& copy) {
  std::vector<fs::path> out;
  auto read = [&out](const fs::path& gitDir) {
    std::ifstream in(gitDir / "objects/info/alternates");
    // Only folders that are there: bubblewrap refuses to mount a missing one, and the command.
    std::error_code ec;
    for (std::string line; std::getline(in, line);)
      if (line = base::trimSpace(line); line.starts_with('/') && fs::is_directory(line, ec))
        out.emplace_back(line);
  };
  // The top's repository and those of the folders below it that hold one. A copy is judged by
  // the folder it was made of: git is never asked about the copy itself.
  std::vector<fs::path> gits = {copy / ".git"};
  if (gitAnswerFolder(copy) != copy) {
    const treeFolders folders(copy);
    for (const std::string& rel : folders.repositories())
      gits.push_back(copy / rel / ".git");
  }
  for (const fs::path& git : gits) {
    std::error_code ec;
    if (!fs::is_directory(git, ec))
      continue;
    read(git);
    // Submodules' repositories, at any depth of their names.
    for (auto it = fs::recursive_directory_iterator(git / "modules", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "objects") {
        read(it->path().parent_path());
        it.disable_recursion_pending();
      }
    }
  }
  return out;
}

// The repositories the folder belongs to, from the innermost out: each one's git directory and
// common directory (for a worktree the main checkout's `.git`, for a submodule its folder in
// the superproject's). Read from the `.git` entries and `commondir` files, not from git, which
// would run what their configuration names.
std::vector<fs::path> enclosingGitDirectories(const fs::path& folder) {
  std::vector<fs::path> out;
  auto firstLine = [](const fs::path& file) {
    std::string text = base::readFile(file).value_or("");
    return base::trimSpace(text.substr(0, text.find('\n')));
  };
  std::error_code ec;
  for (fs::path dir = resolvedPath(folder); !dir.empty(); dir = dir.parent_path()) {
    const fs::path dotGit = dir / ".git";
    fs::path gitDir;
    if (fs::is_directory(dotGit, ec)) {
      gitDir = dotGit;
    } else if (fs::is_regular_file(dotGit, ec)) {
      std::string line = firstLine(dotGit);
      if (line.starts_with("gitdir:"))
        gitDir = dir / base::trimSpace(line.substr(7)); // an absolute name replaces `dir`
    }
    if (!gitDir.empty() && fs::is_directory(gitDir, ec)) {
      out.push_back(resolvedPath(gitDir));
      if (std::string common = firstLine(gitDir / "commondir"); !common.empty())
        if (fs::path c = resolvedPath(gitDir / common); fs::is_directory(c, ec))
          out.push_back(c);
    }
    if (dir == dir.root_path())
      break;
  }
  return out;
}

// The command text with `dirs` first on PATH. They go into the text: a login shell resets
// PATH from the system profile, so the process environment cannot carry them.
std::string withSearchPath(std::string_view command, const std::vector<std::string>& dirs) {
  std::vector<std::string> quoted;
  for (const std::string& dir : dirs)
    if (!dir.empty())
      quoted.push_back(shellQuote(dir));
  if (quoted.empty())
    return std::string(command);
  return "PATH=" + base::join(quoted, ":") + ":\"$PATH\"; export PATH; " + std::string(command);
}

// The folders of the copy a command's PATH starts with (relative to it).
std::string withSearchPathInCopy(std::string_view command, const std::vector<std::string>& inCopy,
                                 const fs::path& copy) {
  std::vector<std::string> dirs;
  for (const std::string& rel : inCopy)
    if (!rel.empty())
      dirs.push_back((copy / rel).string());
  return withSearchPath(command, dirs);
}

actionExecution finishRun(base::Result<platform::ProcessResult> run,
                          std::chrono::nanoseconds timeout) {
  actionExecutionResult result;
  if (!run) {
    result.ExitCode = -1;
    return {std::move(result), run.error()};
  }
  result.Output = truncateActionOutput(run->out, run->outLonger);
  result.ContextOutput = result.Output;
  if (run->canceled) {
    result.ExitCode = -1;
    return {std::move(result), base::ErrCanceled()};
  }
  if (run->timedOut) {
    const std::string cut = "command timed out after " + base::formatDuration(timeout);
    result.TimedOut = true;
    result.ExitCode = -1;
    // The output says so too: whoever reads only it must know the work was left unfinished.
    result.Output = base::trimSpace(result.Output + "\n" + cut + ": stopped before it finished");
    result.ContextOutput = result.Output;
    return {std::move(result), base::Error(cut)};
  }
  if (auto failure = run->failure()) {
    result.ExitCode = run->signal != 0 ? -1 : run->exitCode;
    return {std::move(result), *failure};
  }
  result.ExitCode = 0;
  return {std::move(result), std::nullopt};
}

platform::ProcessOptions shellOptions(const fs::path& directory, std::chrono::nanoseconds timeout,
                                      const base::Context& ctx) {
  platform::ProcessOptions opts;
  opts.dir = directory;
  opts.timeout = timeout;
  opts.ctx = ctx;
  opts.combineOutput = true;
  // Only what the result can show is held, however much the command writes.
  opts.outputLimit = kActionOutputLimit;
  return opts;
}

} // namespace

base::Result<platform::isolation::Confinement> confinementOf(const fs::path& copy,
                                                             const std::vector<fs::path>& sources) {
  TRY_ASSIGN(fs::path temporary, platform::isolation::temporaryFolder(copy.string()));
  platform::isolation::Confinement confinement{sources, copy, temporary};
  // The repositories of the folders the copy stands for: a hook, configuration or ref written
  // there would run or count at the user's next git command.
  for (const fs::path& source : sources)
    for (fs::path& gitDir : enclosingGitDirectories(source))
      confinement.readOnly.push_back(std::move(gitDir));
  for (fs::path& store : borrowedObjectStores(copy))
    confinement.readOnly.push_back(std::move(store));
  for (fs::path& reached : gitReadsBeyond(confinement.readOnly))
    confinement.readOnly.push_back(std::move(reached));
  return confinement;
}

base::Result<platform::ProcessResult> runInCopyConfinement(const std::vector<std::string>& argv,
                                                           const fs::path& copy,
                                                           const std::vector<fs::path>& sources,
                                                           platform::ProcessOptions options) {
  TRY_ASSIGN(platform::isolation::Confinement confinement, confinementOf(copy, sources));
  TRY_ASSIGN(platform::isolation::Launch launch,
             platform::isolation::Launch::prepare(argv, options.dir, confinement));
  options.inherit = launch.inherit();
  options.newSession = true;
  auto run = platform::runProcess(launch.argv(), options);
  launch.finished(run ? run->pid : 0);
  return run;
}

namespace {

// `bash -lc command` in `directory`, confined to `place`, in a session of its own with the
// copy's environment; what it leaves running is followed under the copy.
actionExecution runConfined(std::string_view command, const fs::path& directory,
                            std::chrono::nanoseconds timeout, const base::Context& ctx,
                            const runPlace& place,
                            const std::function<void(std::string_view)>& seen = {}) {
  auto failed = [](const base::Error& err) {
    actionExecutionResult result;
    result.ExitCode = -1;
    return actionExecution{std::move(result), err};
  };
  auto made = confinementOf(place.copy, place.readOnly);
  if (!made)
    return failed(made.error());
  platform::isolation::Confinement confinement = std::move(*made);
  const fs::path temporary = confinement.temporary;
  // An activated environment outside the working folder imports the copy's sources.
  confinement.standIns = activatedVirtualenvStandIns(place.readOnly, place.copy, temporary);
  commandEnvironment env = environmentInCopy(place.readOnly, place.copy, temporary);
  // Python would cache the stand-ins' bytecode beside the environment's own files, where the
  // next command (whose stand-ins name another copy) would import it: their bytecode, and the
  // command's with it, is cached in the place's temporary folder instead.
  if (!confinement.standIns.empty())
    env.set.emplace_back("PYTHONPYCACHEPREFIX", (temporary / "pycache").string());
  // The login profile resets PATH: the entries moved into the copy (an activated virtualenv's
  // `bin`) go first again after it.
  const std::string text = withSearchPath(command, env.pathInCopy);
  auto launch = platform::isolation::Launch::prepare({"bash", "-lc", text}, directory, confinement);
  if (!launch)
    return failed(launch.error());
  platform::ProcessOptions opts = shellOptions(directory, timeout, ctx);
  opts.onOutput = seen;
  opts.newSession = true;
  // The command ends with its shell: a server it started in the background (`server &`) holds
  // the output pipe, and stays up for the next command until the place ends.
  opts.readAfterExit = kOutputAfterShellExit;
  opts.inherit = launch->inherit();
  opts.env = std::move(env.set);
  opts.unsetEnv = std::move(env.unset);
  auto run = platform::runProcess(launch->argv(), opts);
  launch->finished(run ? run->pid : 0);
  return finishRun(std::move(run), timeout);
}

// The folder inside `root` that an absolute or relative "cwd=" names. An absolute one is
// taken relative to the workspace; one outside the workspace is refused rather than run in
// place, outside the sandbox.
base::Result<fs::path> commandDirectory(const shellRuntimeCommand& parsed, const fs::path& root,
                                        const fs::path& workspace) {
  if (parsed.directory.empty())
    return root;
  std::string rel = parsed.directory;
  if (fs::path(rel).is_absolute()) {
    std::string r = fs::path(rel).lexically_relative(workspace).generic_string();
    if (r.empty() || r == ".." || base::hasPrefix(r, "../"))
      return base::fail("path " + base::goQuote(parsed.directory) +
                        " escapes the current workspace");
    rel = r;
  }
  return resolveRuntimePath(root, rel);
}

void rewriteOutput(actionExecutionResult& result, const fs::path& dir, const fs::path& root,
                   const runtimeTreeSnapshot& before, const base::Context& ctx) {
  std::vector<std::string> parts = {"sandbox: " + dir.generic_string()};
  if (!base::trimSpace(result.Output).empty())
    parts.push_back(result.Output);
  snapshotOutcome after = snapshotRuntimeTree(root, ctx);
  if (!after.error) {
    // What git ignores in the working folder is tool output, never listed.
    const runtimeTreeSnapshot shown = withoutToolOutput(root, before, after.snapshot);
    std::string lines = summarizeRuntimeSnapshotDiff(before, shown);
    std::string preview = buildSandboxChangePreview(root, before, shown);
    std::string changes = lines;
    if (!preview.empty())
      changes =
          lines.empty() ? "sandbox_preview:\n" + preview : lines + "\nsandbox_preview:\n" + preview;
    if (!changes.empty())
      parts.push_back("sandbox_changes:\n" + changes);
  }
  result.Output = truncateActionOutput(base::join(parts, "\n"));
}

// Runs the command in `root` between two snapshots and reports what it changed.
// The environment activated outside the folders a copy stands for (VIRTUAL_ENV, CONDA_PREFIX)
// into which `command` would make an editable install (`pip install -e .`, `setup.py develop`):
// that would point the user's environment at the copy, which goes with the task. "" when none.
std::string outsideEnvironmentInstalledInto(std::string_view command, const runPlace& place) {
  static const std::regex editable(
      R"((^|[^\w.-])pip[0-9.]*\s+install\s([^;&|]*\s)?(-e|--editable)(\s|=|$)|setup\.py\s+([^;&|]*\s)?develop(\s|$))");
  const std::string text(command);
  if (!std::regex_search(text, editable))
    return "";
  for (const char* name : {"VIRTUAL_ENV", "CONDA_PREFIX"}) {
    auto env = base::getEnv(name);
    if (!env || !fs::path(*env).is_absolute())
      continue;
    const fs::path folder = fs::path(*env).lexically_normal();
    auto inside = [&folder](const fs::path& around) {
      const std::string rel = folder.lexically_relative(around.lexically_normal()).generic_string();
      return !rel.empty() && rel != ".." && !rel.starts_with("../");
    };
    if (!inside(place.copy) && std::ranges::none_of(place.readOnly, inside))
      return folder.string();
  }
  return "";
}

actionExecution runBetweenSnapshots(const shellRuntimeCommand& parsed, const fs::path& root,
                                    const fs::path& workspace, std::string_view policy,
                                    const runPlace& place) {
  if (std::string env = outsideEnvironmentInstalledInto(parsed.command, place); !env.empty())
    return {std::nullopt,
            base::Error("refusing an editable install into " + env +
                        ": the environment lies outside the working folder and is not the "
                        "task's to change (it would import the task's copy, which goes with the "
                        "task)")};
  auto dir = commandDirectory(parsed, root, workspace);
  if (!dir)
    return {std::nullopt, dir.error()};
  if (!parsed.lookup.empty()) {
    actionExecution found =
        runConfined(withSearchPathInCopy(parsed.lookup, parsed.searchPathInCopy, root), *dir,
                    parsed.timeout, parsed.ctx, place);
    if (found.error && base::is(*found.error, base::ErrCanceled()))
      return found;
    if (found.error)
      return {std::nullopt, ErrNotInstalled()};
  }
  snapshotOutcome before = snapshotRuntimeTree(root, parsed.ctx);
  if (before.error && base::is(*before.error, base::ErrCanceled()))
    return {std::nullopt, before.error};
  actionExecution run =
      runConfined(withSearchPathInCopy(parsed.command, parsed.searchPathInCopy, root), *dir,
                  parsed.timeout, parsed.ctx, place, parsed.outputSeen);
  if (run.result) {
    rewriteOutput(*run.result, *dir, root, before.snapshot, parsed.ctx);
    applyContextOutputPolicy(policy, parsed.command, &*run.result);
  }
  return run;
}

} // namespace

commandEnvironment environmentInCopy(const std::vector<fs::path>& sources, const fs::path& copy,
                                     const fs::path& temporary) {
  std::vector<fs::path> from;
  for (const fs::path& s : sources)
    if (!s.empty())
      from.push_back(resolvedPath(s));
  const fs::path to = resolvedPath(copy);
  auto moved = [&](const std::string& text) { return counterpart(text, from, to); };
  commandEnvironment out;
  auto set = [&out](const char* name, std::string value, const std::string& was) {
    if (value != was)
      out.set.emplace_back(name, std::move(value));
  };
  for (const char* name : {"PATH", "PYTHONPATH", "NODE_PATH", "GOPATH"}) {
    auto value = base::getEnv(name);
    if (!value)
      continue;
    std::vector<std::string> entries = base::split(*value, ":");
    for (std::string& entry : entries) {
      std::string inCopy = moved(entry);
      if (inCopy != entry && std::string_view(name) == "PATH")
        out.pathInCopy.push_back(inCopy);
      entry = std::move(inCopy);
    }
    set(name, base::join(entries, ":"), *value);
  }
  if (auto venv = base::getEnv("VIRTUAL_ENV"))
    set("VIRTUAL_ENV", moved(*venv), *venv);
  // An activated environment outside the working folder (virtualenvwrapper, conda) is the
  // commands' too: its `bin` comes first again after the login profile.
  for (const char* name : {"VIRTUAL_ENV", "CONDA_PREFIX"}) {
    auto env = base::getEnv(name);
    std::error_code ec;
    if (env && fs::path(*env).is_absolute() && moved(*env) == *env &&
        fs::is_directory(fs::path(*env) / "bin", ec) &&
        std::ranges::find(out.pathInCopy, (fs::path(*env) / "bin").string()) ==
            out.pathInCopy.end())
      out.pathInCopy.push_back((fs::path(*env) / "bin").string());
  }
  // `-modfile=<path>`, `-overlay=<path>` and the like.
  if (auto flags = base::getEnv("GOFLAGS")) {
    std::vector<std::string> words = base::split(*flags, " ");
    for (std::string& word : words)
      if (size_t eq = word.find('='); word.starts_with('-') && eq != std::string::npos)
        word = word.substr(0, eq + 1) + moved(word.substr(eq + 1));
    set("GOFLAGS", base::join(words, " "), *flags);
  }
  if (!temporary.empty()) {
    out.set.emplace_back("TMPDIR", temporary.string());
    // A terminal multiplexer started by a command makes its own server there, not one that
    // finds the user's.
    out.set.emplace_back("TMUX_TMPDIR", temporary.string());
  }
  // The user's terminal multiplexer would run what it is asked outside the sandbox.
  out.unset = {"TMUX", "TMUX_PANE", "STY", "ZELLIJ*"};
  return out;
}

std::pair<std::string, std::string> splitRuntimeToken(std::string_view text) {
  std::string trimmed = base::trimSpace(text);
  size_t cut = trimmed.find_first_of(" \t");
  if (cut == std::string::npos)
    return {trimmed, ""};
  return {trimmed.substr(0, cut), base::trimSpace(std::string_view(trimmed).substr(cut + 1))};
}

base::Result<shellRuntimeCommand> parseShellRuntimeCommand(std::string_view text) {
  shellRuntimeCommand out;
  std::string rest = base::trimSpace(text);
  for (;;) {
    if (base::hasPrefix(rest, "-- ")) {
      rest = base::trimSpace(std::string_view(rest).substr(3));
      continue;
    }
    if (base::hasPrefix(rest, "cwd=")) {
      auto [token, after] = splitRuntimeToken(rest);
      std::string dir = base::trimSpace(std::string_view(token).substr(4));
      if (dir.empty())
        return base::fail("cwd requires a path");
      TRY_ASSIGN(out.directory, normalizeRuntimePath(dir, true));
      rest = after;
      continue;
    }
    if (base::hasPrefix(rest, "timeout=")) {
      auto [token, after] = splitRuntimeToken(rest);
      std::string value = base::trimSpace(std::string_view(token).substr(8));
      if (value.empty())
        return base::fail("timeout requires a duration");
      auto d = base::parseDuration(value);
      if (!d)
        return base::fail("invalid timeout " + base::goQuote(value));
      if (d->count() <= 0)
        return base::fail("timeout must be positive");
      // A day at most: a service's absurd time-out must not hold a command for ever.
      out.timeout = std::min<std::chrono::nanoseconds>(*d, std::chrono::hours(24));
      rest = after;
      continue;
    }
    break;
  }
  out.command = base::trimSpace(rest);
  return out;
}

const base::Error& ErrNotInstalled() {
  static const base::Error err = base::Error::sentinel("not installed");
  return err;
}

actionExecution executeShellActionRaw(std::string_view command, const fs::path& directory,
                                      std::chrono::nanoseconds timeout, const base::Context& ctx) {
  return finishRun(platform::runProcess({"bash", "-lc", std::string(command)},
                                        shellOptions(directory, timeout, ctx)),
                   timeout);
}

actionExecution executeShellActionInExistingRoot(const shellRuntimeCommand& parsed,
                                                 const fs::path& root, const fs::path& workspace,
                                                 std::string_view policy) {
  if (parsed.command.empty())
    return {std::nullopt, base::Error("empty shell command")};
  runPlace place{root, {workspace}};
  place.readOnly.insert(place.readOnly.end(), parsed.readOnlyToo.begin(), parsed.readOnlyToo.end());
  return runBetweenSnapshots(parsed, root, workspace, policy, place);
}

actionExecution executeShellActionParsed(const shellRuntimeCommand& parsed,
                                         const fs::path& workspace, std::string_view policy,
                                         const fs::path& packagesOf) {
  if (parsed.command.empty())
    return {std::nullopt, base::Error("empty shell command")};
  // A failed copy fails the action: running in place instead would change the workspace.
  auto sandbox = createVerificationSandbox(workspace, packagesOf);
  if (!sandbox)
    return {std::nullopt, base::wrap("create sandbox", sandbox.error())};
  runPlace place{sandbox->dir(), {workspace}};
  if (!packagesOf.empty())
    place.readOnly.push_back(packagesOf);
  place.readOnly.insert(place.readOnly.end(), parsed.readOnlyToo.begin(), parsed.readOnlyToo.end());
  actionExecution run = runBetweenSnapshots(parsed, sandbox->dir(), workspace, policy, place);
  // The copy goes now, and with it whatever the command left running in it.
  platform::isolation::creditEnded(workspace.string(),
                                   platform::isolation::endLeftovers(sandbox->dir().string()));
  return run;
}

actionExecution executeShellActionDetailed(std::string_view command, const fs::path& workspace) {
  auto parsed = parseShellRuntimeCommand(command);
  if (!parsed)
    return {std::nullopt, parsed.error()};
  return executeShellActionParsed(
      *parsed, workspace, normalizeContextOutputPolicy(currentRuntimeContextOutputPolicy()));
}

actionExecution executeShellActionDetailedInRoot(std::string_view command, std::string_view root,
                                                 std::string_view policy,
                                                 const base::Context& ctx) {
  auto parsed = parseShellRuntimeCommand(command);
  if (!parsed)
    return {std::nullopt, parsed.error()};
  parsed->ctx = ctx;
  // The process's working folder is only read here: it is the workspace that an absolute
  // "cwd=" is measured against, and the source of a copy when there is no root.
  auto workspace = runtimeRootPath("");
  if (!workspace)
    return {std::nullopt, workspace.error()};
  if (base::trimSpace(root).empty())
    return executeShellActionParsed(*parsed, *workspace, policy);
  auto rootPath = runtimeRootPath(root);
  if (!rootPath)
    return {std::nullopt, rootPath.error()};
  return executeShellActionInExistingRoot(*parsed, *rootPath, *workspace, policy);
}

} // namespace cmd
