#pragma once
// Commands run in a copy of the working folder cannot write the working folder: each runs under
// bubblewrap in a private mount namespace where the working folder (and any other source of the
// copy) is mounted read-only over itself and the copy is writable again. The rest of the file
// system stays as it is. Where namespaces are refused, commands run as they are.
//
// Every command run in one copy (a place) also runs in the place's own user and PID namespace,
// made by the first of them and held open until the place ends: a server one command starts
// serves the next, and whatever a command started stays inside, whatever it does to its
// session, mounts or namespaces, so it ends with the place (or when the program is
// interrupted) with the namespace. Commands keep no capability there, so none can lift the
// read-only mounts, and no descriptor of the namespace beyond their standard three; the
// namespace's first process has its own /proc, so none shows the machine's processes. Without
// namespaces, what a command leaves running is followed through its session (it is started as the
// leader of one, see ProcessOptions::newSession).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform::isolation {

struct Availability {
  bool available = false;
  std::string bwrap;  // the program's path when available
  std::string reason; // why not: "bubblewrap is not installed" or bwrap's first error line
};

// Probed once per process: bwrap on PATH and `bwrap --unshare-user --unshare-pid --dev-bind / /
// true`.
const Availability& availability();
// Replaces the probe's answer for the rest of the process (nullopt: probe again). Tests use it
// to run the path without namespaces.
void setAvailabilityForTesting(std::optional<Availability> forced);

struct Confinement {
  // Folders no command may write, each mounted read-only over its resolved path.
  std::vector<std::filesystem::path> readOnly;
  // The copy the command works in, writable again (also when it lies inside a read-only one).
  std::filesystem::path writable;
  // The place's temporary folder (see temporaryFolder), writable too.
  std::filesystem::path temporary;
  // Files shown read-only in place of others in the command's namespace: (file, in place of).
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> standIns = {};
};

// The temporary folder of the commands run in `place`, made on first use in the program's
// temporary folder; removed by endLeftovers(place), or with the sandboxes when the program is
// interrupted or ends.
base::Result<std::filesystem::path> temporaryFolder(const std::string& place);

// The start of the name of a folder this run makes in the temporary folder
// ("<prefix>-<pid namespace>-<pid>-"), by which a later run tells a folder whose run is gone.
std::string runFolderPrefix(std::string_view prefix);
// Whether `entry` (a file or folder) is named by runFolderPrefix(prefix) for a run of this user
// in this PID namespace whose process is gone.
bool namesEndedRun(const std::filesystem::path& entry, std::string_view prefix);
// Removes the folders of `prefixes` (named by runFolderPrefix) in the temporary folder that
// another run of this user in this PID namespace made and left when it was killed (its process is
// gone). Returns how many.
size_t removeFoldersOfEndedRuns(const std::vector<std::string>& prefixes);

// One command about to start: the argument vector that runs `argv` in `dir` confined, and the
// descriptors the process started with it must inherit (ProcessOptions::inherit).
class Launch {
public:
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  Launch(Launch&& other) noexcept;
  Launch& operator=(Launch&& other) noexcept;
  ~Launch();

  // Fails only when the place's namespace cannot be made.
  static base::Result<Launch> prepare(const std::vector<std::string>& argv,
                                      const std::filesystem::path& dir,
                                      const Confinement& confinement);
  const std::vector<std::string>& argv() const { return argv_; }
  const std::vector<int>& inherit() const { return inherit_; }
  // Once the command ended (`group`: the pid it was started as, 0 when it did not start): what
  // it left running is followed under its place until endLeftovers(place).
  void finished(pid_t group);

private:
  Launch() = default;
  std::vector<std::string> argv_;
  std::vector<int> inherit_;
  std::string place_;
  bool confined_ = false;
};

// Ends every process the commands run in `place` left running (everything in its namespace, or
// without one, their sessions), removes the place's
// temporary folder, forgets the place and returns how many were ended, with the count credited
// to it. Each gets SIGTERM, and SIGKILL when it is still there a moment later. An interrupted
// program does the same for every place and every command still running.
size_t endLeftovers(const std::string& place);
// Counts `n` ended processes towards `place` (a task whose copies were removed before it ended).
void creditEnded(const std::string& place, size_t n);

} // namespace platform::isolation
