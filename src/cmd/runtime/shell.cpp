#include "cmd/runtime/shell.h"

#include "base/text.h"
#include "cmd/run/config.h"
#include "cmd/runtime/sandbox.h"
#include "platform/isolation.h"
#include "platform/process.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

std::string shellQuote(std::string_view text) {
  return "'" + base::replaceAll(text, "'", "'\\''") + "'";
}

// Where a command runs: the copy it works in (its place, under which what it leaves running is
// followed) and the folders it may not write.
struct runPlace {
  fs::path copy;
  std::vector<fs::path> readOnly;
};

// The command text with the copy's folders first on PATH. They go into the text: a login shell
// resets PATH from the system profile, so the process environment cannot carry them.
std::string withSearchPath(std::string_view command, const std::vector<std::string>& inCopy,
                           const fs::path& copy) {
  std::vector<std::string> dirs;
  for (const std::string& rel : inCopy)
    if (!rel.empty())
      dirs.push_back(shellQuote((copy / rel).string()));
  if (dirs.empty())
    return std::string(command);
  return "PATH=" + base::join(dirs, ":") + ":\"$PATH\"; export PATH; " + std::string(command);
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
    result.TimedOut = true;
    result.ExitCode = -1;
    return {std::move(result),
            base::Error("command timed out after " + base::formatDuration(timeout))};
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

// `bash -lc command` in `directory`, confined to `place`; what it leaves running is followed
// under the copy.
actionExecution runConfined(std::string_view command, const fs::path& directory,
                            std::chrono::nanoseconds timeout, const base::Context& ctx,
                            const runPlace& place,
                            const std::function<void(std::string_view)>& seen = {}) {
  platform::isolation::Confinement confinement{place.readOnly, place.copy};
  auto launch = platform::isolation::Launch::prepare({"bash", "-lc", std::string(command)},
                                                     directory, confinement);
  if (!launch) {
    actionExecutionResult result;
    result.ExitCode = -1;
    return {std::move(result), launch.error()};
  }
  platform::ProcessOptions opts = shellOptions(directory, timeout, ctx);
  opts.onOutput = seen;
  auto run = platform::runProcess(launch->argv(), opts);
  launch->finished(place.copy.string());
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
    std::string lines = summarizeRuntimeSnapshotDiff(before, after.snapshot);
    std::string preview = buildSandboxChangePreview(root, before, after.snapshot);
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
actionExecution runBetweenSnapshots(const shellRuntimeCommand& parsed, const fs::path& root,
                                    const fs::path& workspace, std::string_view policy,
                                    const runPlace& place) {
  auto dir = commandDirectory(parsed, root, workspace);
  if (!dir)
    return {std::nullopt, dir.error()};
  if (!parsed.lookup.empty()) {
    actionExecution found =
        runConfined(withSearchPath(parsed.lookup, parsed.searchPathInCopy, root), *dir,
                    parsed.timeout, parsed.ctx, place);
    if (found.error && base::is(*found.error, base::ErrCanceled()))
      return found;
    if (found.error)
      return {std::nullopt, ErrNotInstalled()};
  }
  snapshotOutcome before = snapshotRuntimeTree(root, parsed.ctx);
  if (before.error && base::is(*before.error, base::ErrCanceled()))
    return {std::nullopt, before.error};
  actionExecution run = runConfined(withSearchPath(parsed.command, parsed.searchPathInCopy, root),
                                    *dir, parsed.timeout, parsed.ctx, place, parsed.outputSeen);
  if (run.result) {
    rewriteOutput(*run.result, *dir, root, before.snapshot, parsed.ctx);
    applyContextOutputPolicy(policy, parsed.command, &*run.result);
  }
  return run;
}

} // namespace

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
