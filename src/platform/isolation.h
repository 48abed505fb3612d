#pragma once
// Commands run in a copy of the working folder cannot write the working folder: each runs under
// bubblewrap in a private mount namespace where the working folder (and any other source of the
// copy) is mounted read-only over itself and the copy is writable again. The rest of the file
// system stays as it is. Where namespaces are refused, commands run as they are.
//
// Every command started this way is also followed: its session (it is started as the leader of
// a session of its own, see ProcessOptions::newSession) and, with a namespace, the namespace
// itself and every namespace entered from it, so that what it leaves running can be ended when
// the place it ran in goes away, or when the program is interrupted. Commands keep no
// capability in the namespace, so none can lift the read-only mounts.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::isolation {

struct Availability {
  bool available = false;
  std::string bwrap;  // the program's path when available
  std::string reason; // why not: "bubblewrap is not installed" or bwrap's first error line
};

// Probed once per process: bwrap on PATH and `bwrap --unshare-user --dev-bind / / true`.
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
};

// The temporary folder of the commands run in `place`, made on first use in the program's
// temporary folder; removed by endLeftovers(place), or with the sandboxes when the program is
// interrupted or ends.
base::Result<std::filesystem::path> temporaryFolder(const std::string& place);

// One command about to start: the argument vector that runs `argv` in `dir` confined, and the
// record of what it started.
class Launch {
public:
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  Launch(Launch&& other) noexcept;
  Launch& operator=(Launch&& other) noexcept;
  ~Launch();

  // Fails only when the record file cannot be made.
  static base::Result<Launch> prepare(const std::vector<std::string>& argv,
                                      const std::filesystem::path& dir,
                                      const Confinement& confinement);
  const std::vector<std::string>& argv() const { return argv_; }
  // Once the command ended: what it left running is followed under `place` (the copy it ran
  // in) until endLeftovers(place). Until then, an interrupt ends what the command started.
  void finished(const std::string& place);

private:
  Launch() = default;
  std::vector<std::string> argv_;
  std::filesystem::path record_;
  std::filesystem::path writable_;
  bool confined_ = false;
};

// Ends every process the commands run in `place` left running (their sessions and every process
// in one of their mount namespaces or in a namespace entered from one), removes the place's
// temporary folder, forgets the place and returns how many were ended, with the count credited
// to it. Each gets SIGTERM, and SIGKILL when it is still there a moment later. An interrupted
// program does the same for every place and every command still running.
size_t endLeftovers(const std::string& place);
// Counts `n` ended processes towards `place` (a task whose copies were removed before it ended).
void creditEnded(const std::string& place, size_t n);

} // namespace platform::isolation
