#pragma once
// Running child processes: an argument vector only (never a shell string), each child in its
// own process group so a deadline can kill everything it started.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform {

struct ProcessOptions {
  // Working directory of the child; empty: the current one.
  std::filesystem::path dir;
  // Variables added to (or replacing in) the process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables left out of it; a name ending in `*` leaves out every one it begins.
  std::vector<std::string> unsetEnv;
  // The child starts a session of its own: it has no controlling terminal, so it cannot reach
  // the user's (open /dev/tty, push input into it). Its process group is still its pid.
  bool newSession = false;
  // Text written to the child's standard input, which is then closed; nullopt: /dev/null.
  std::optional<std::string> stdinText;
  // Deadline and cancellation: when the context ends or the timeout passes, the whole process
  // group is ended (see endProcessGroup) and runProcess returns what was captured so far.
  std::optional<base::Context> ctx;
  std::optional<std::chrono::nanoseconds> timeout;
  // Standard error goes into `out` too, interleaved as written (like Go's CombinedOutput).
  bool combineOutput = false;
  // When set, `out` and `err` keep only their first `outputLimit` bytes; the rest is read and
  // dropped, and `outLonger`/`errLonger` tell that there was more.
  std::optional<size_t> outputLimit;
  // Sees every piece read from standard output (with standard error when combined) as it
  // arrives, also what the limit drops.
  std::function<void(std::string_view)> onOutput;
  // Descriptors of ours the child gets as 3, 4, ... (in this order); it gets no other.
  std::vector<int> inherit;
  // Once the child itself has ended, its output is read for at most this long more and then
  // left to a reader of its own that drops it: a process the child started in the background
  // (a server) may hold the pipes for as long as it runs, and must not meet a closed pipe when
  // it writes. The result is the child's. nullopt: read until every writer closed them.
  std::optional<std::chrono::milliseconds> readAfterExit;
};

struct ProcessResult {
  pid_t pid = 0;          // the child's pid: the number of its group (and of its session)
  std::string out;        // standard output (and standard error when combined)
  std::string err;        // standard error (empty when combined)
  int exitCode = -1;      // the exit status; -1 when the child was ended by a signal
  int signal = 0;         // the terminating signal, 0 when it exited
  bool timedOut = false;  // the timeout or the context's deadline ended it
  bool canceled = false;  // the context was canceled and the child killed
  bool outLonger = false; // `out` was cut at the output limit
  bool errLonger = false; // `err` was cut at the output limit

  bool success() const { return signal == 0 && exitCode == 0; }
  // Go's text for a failed wait: "exit status 3", "signal: killed"; nullopt on success.
  std::optional<base::Error> failure() const;
};

// How long a process group asked to end has to do so before it is killed.
inline constexpr std::chrono::milliseconds kEndGrace{500};

// Whether a member of the group is still running (one that ended and waits to be reaped is not).
bool processGroupRunning(pid_t pgid);

// Ends a process group gracefully: SIGTERM to the whole group, so its tools can clean up,
// then SIGKILL to whatever is left after `grace`. Returns once the group is gone or killed;
// a group that is already gone costs nothing.
void endProcessGroup(pid_t pgid, std::chrono::milliseconds grace = kEndGrace);

// Starts argv[0] (looked up on PATH like lookPath) with argv, waits for it and returns its
// output and status. While it runs, its group is recorded so that an interrupted program
// ends it too. Only failures to start are errors (e.g. `exec: "x": executable file not
// found in $PATH`, "chdir <dir>: no such file or directory"); a non-zero exit is a result.
base::Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                       const ProcessOptions& options = {});

// Starts argv in a session of its own and leaves it running: standard input from `input`,
// output and error to /dev/null, `inherit` as in ProcessOptions. Its group is not recorded for
// the interrupt: `record` is called with its pid while a signal cannot pass between the start
// and the record. The caller reaps it.
base::Result<pid_t> startInBackground(const std::vector<std::string>& argv, int input,
                                      const std::vector<int>& inherit, void (*record)(pid_t));

// Starts argv without waiting (e.g. the browser opener). Standard streams go to /dev/null and
// the child is detached (double fork), so no zombie is left. Fails only when it cannot start.
base::Result<void> startDetached(const std::vector<std::string>& argv);

// Go's exec.LookPath: a name with a slash is checked as is; otherwise each PATH entry is
// tried in order. Errors: `exec: "name": executable file not found in $PATH`.
base::Result<std::string> lookPath(std::string_view name);

} // namespace platform
