#include "cmd/runtime/shell.h"

#include "base/text.h"
#include "cmd/run/config.h"
#include "cmd/runtime/sandbox.h"
#include "platform/process.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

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
                   const runtimeTreeSnapshot& before) {
  std::vector<std::string> parts = {"sandbox: " + dir.generic_string()};
  if (!base::trimSpace(result.Output).empty())
    parts.push_back(result.Output);
  snapshotOutcome after = snapshotRuntimeTree(root);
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
                                    const fs::path& workspace, std::string_view policy) {
  auto dir = commandDirectory(parsed, root, workspace);
  if (!dir)
    return {std::nullopt, dir.error()};
  snapshotOutcome before = snapshotRuntimeTree(root);
  actionExecution run = executeShellActionRaw(parsed.command, *dir, parsed.timeout, parsed.ctx);
  if (run.result) {
    rewriteOutput(*run.result, *dir, root, before.snapshot);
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

actionExecution executeShellActionRaw(std::string_view command, const fs::path& directory,
                                      std::chrono::nanoseconds timeout, const base::Context& ctx) {
  platform::ProcessOptions opts;
  opts.dir = directory;
  opts.timeout = timeout;
  opts.ctx = ctx;
  opts.combineOutput = true;
  // Only what the result can show is held, however much the command writes.
  opts.outputLimit = kActionOutputLimit;
  actionExecutionResult result;
  auto run = platform::runProcess({"bash", "-lc", std::string(command)}, opts);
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

actionExecution executeShellActionInExistingRoot(const shellRuntimeCommand& parsed,
                                                 const fs::path& root, const fs::path& workspace,
                                                 std::string_view policy) {
  if (parsed.command.empty())
    return {std::nullopt, base::Error("empty shell command")};
  return runBetweenSnapshots(parsed, root, workspace, policy);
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
  return runBetweenSnapshots(parsed, sandbox->dir(), workspace, policy);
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
