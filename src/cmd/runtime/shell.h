#pragma once
// Shell actions: "cwd=" and "timeout=" prefixes, `bash -lc` under a deadline, and the changes a
// command made, listed from snapshots taken before and after it. A command run in a copy runs
// where the folders the copy was made of are read-only (platform/isolation.h).
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

inline constexpr std::chrono::seconds kDefaultShellTimeout{30};

struct shellRuntimeCommand {
  std::string command;
  std::string directory; // "", a cleaned relative path, or an absolute one
  std::chrono::nanoseconds timeout = kDefaultShellTimeout;
  // Canceling it kills the command's process group; the run then fails with its error.
  base::Context ctx = base::Context::background();
  // Set by callers, never parsed from the text. Folders of the copy (relative to it) put first
  // on PATH after the login profile.
  std::vector<std::string> searchPathInCopy = {};
  // A command run first in the same place and with the same PATH; when it fails, the command
  // is not run and the run fails with ErrNotInstalled().
  std::string lookup = {};
  // Further folders the command may not write (the folder a copy's source was copied from).
  std::vector<std::filesystem::path> readOnlyToo = {};
  // Sees all the command writes as it writes it, also what the output cap leaves out.
  std::function<void(std::string_view)> outputSeen = {};
};

// How the environment of a command run in `copy` differs from the program's: an absolute path
// into one of `sources` (the folders the copy stands for) in PATH, PYTHONPATH, NODE_PATH,
// GOPATH, VIRTUAL_ENV or a GOFLAGS value names the copy's counterpart; TMPDIR is the place's
// own temporary folder; the user's terminal multiplexer is not passed on.
struct commandEnvironment {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset; // as platform::ProcessOptions::unsetEnv
  // The PATH entries that were moved into the copy, in their order, and the `bin` of an
  // activated environment outside the working folder: put first again after the login
  // profile, which resets PATH.
  std::vector<std::string> pathInCopy = {};
};
commandEnvironment environmentInCopy(const std::vector<std::filesystem::path>& sources,
                                     const std::filesystem::path& copy,
                                     const std::filesystem::path& temporary);

// The lookup of a command's program failed: it is not installed where the command runs.
const base::Error& ErrNotInstalled();

base::Result<shellRuntimeCommand> parseShellRuntimeCommand(std::string_view text);
// (token, rest): the text up to the first blank or tab, and the trimmed rest.
std::pair<std::string, std::string> splitRuntimeToken(std::string_view text);

actionExecution executeShellActionRaw(std::string_view command,
                                      const std::filesystem::path& directory,
                                      std::chrono::nanoseconds timeout,
                                      const base::Context& ctx = base::Context::background());
// In the caller's root (a task sandbox); `workspace` is the folder an absolute "cwd=" is
// measured against and which the command may not write. What the command leaves running keeps
// running until platform::isolation::endLeftovers(root).
actionExecution executeShellActionInExistingRoot(const shellRuntimeCommand& parsed,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& workspace,
                                                 std::string_view policy);
// In a fresh sandbox copy of `workspace`, deleted afterwards with the changes and with what the
// command left running (counted towards `workspace`). A verification step names in
// `packagesOf` the workspace whose installed packages its copy stands in for. Neither folder
// can be written by the command.
actionExecution executeShellActionParsed(const shellRuntimeCommand& parsed,
                                         const std::filesystem::path& workspace,
                                         std::string_view policy,
                                         const std::filesystem::path& packagesOf = {});
// The verification's door: a sandbox copy of `workspace`, the process-wide output policy.
actionExecution executeShellActionDetailed(std::string_view command,
                                           const std::filesystem::path& workspace);

} // namespace cmd
