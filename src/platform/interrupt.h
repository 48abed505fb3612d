#pragma once
// The program's one owner of SIGINT, SIGTERM and SIGHUP. The handler only records the signal
// and wakes a watcher thread; the watcher cancels context() and then either hands the end to a
// Takeover (a server or a loop that must finish its own work on the main thread) or runs the
// clean-up itself: the recorded process groups are killed, the recorded folders removed, the
// registered steps run by stage, and the process ends with 128 + the signal. A file being
// written into or out of a sandbox is finished first, and no further one is started.
//
// The watcher starts on the first need: a process about to be started (SpawnGuard), a recorded
// group or folder, a step, a takeover, a write guard or context(). Until then there is nothing
// to clean up, so a signal ends the process at once with 128 + the signal, and a command that
// needs none of it starts no thread.
//
// The clean-up is bounded: a second signal, or clean-up still running after a few seconds,
// does only what is safe inside a handler (kill the recorded groups, remove the recorded
// folders through rm started with _Fork, which takes no lock, the signal-safe terminal restore)
// and ends the process.
//
// Rules for the code around it:
// - Who runs the clean-up: finish(), exactly once per process. Without a Takeover that is the
//   watcher thread; with one, it is the thread of the Takeover's owner that calls finish().
//   Any other thread that calls finish() afterwards stops there for good.
// - What a clean-up step (a Step's function) may do: it runs on that one thread, after every
//   recorded group was killed, while the clean-up holds the write guard. So it must not take a
//   WriteGuard, nor wait for another thread (that thread may be stopped, see below, or hold
//   the guard), and it should end quickly: the bound runs meanwhile. It may record and forget
//   groups and folders; a process it starts is killed at once.
// - Other threads: once the clean-up started, or a signal came that no Takeover owns, a
//   thread that reaches stopIfInterrupted() (directly, or through a WriteGuard, a Step's end
//   or the end of runProcess) never returns from it: it waits there until the process ends,
//   so nothing more of its work is written or printed. The clean-up's own thread passes.
// - The tables of groups and folders lose no entry silently: they grow as needed (outside the
//   handlers, which read them without locking), and an entry that cannot be kept is reported
//   on standard error.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"

namespace platform::interrupt {

// The order in which clean-up steps run; `report` prints last, on the restored terminal.
enum class Stage { endProcesses, removeSandboxes, save, restoreTerminal, report };

// For main() and the tests: the handlers are in place while at least one Installation lives;
// the dispositions found by the first come back when the last goes.
class Installation {
public:
  Installation();
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_ = false;
};

// The first signal received and not yet consumed by a Takeover; 0 when none.
int received();
// Canceled when a signal arrives (a fresh one after a Takeover consumed the signal).
base::Context context();

// A process group (its leader's pid) to kill when the program is interrupted. A group
// recorded while the program is already ending is killed at once. runProcess records and
// forgets its children itself.
void recordProcessGroup(pid_t pgid);
void forgetProcessGroup(pid_t pgid);
// The group of a process that holds a PID namespace open (its init is a member): the clean-up
// steps end the namespace politely; the last resort kills the group, which ends every process
// in the namespace. Only a group the program started itself, never reaped while recorded, so
// its number names nothing else. One recorded while the program ends is killed at once.
void recordNamespaceGroup(pid_t pgid);
void forgetNamespaceGroup(pid_t pgid);
// For code that starts a process: held from just before it is started until its group is
// recorded. The watcher is ready before it is taken and the clean-up waits for it, so a
// command started as the signal comes is never missed and left running. Held only for that
// moment.
class SpawnGuard {
public:
  SpawnGuard();
  ~SpawnGuard();
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;
};

// Held while one file of a sandbox copy or of a promotion is written: the clean-up waits for
// that file before it removes the sandboxes, and a thread taking it after a signal stops there
// until the process ends, so no further file is started. Never taken by a clean-up step.
class WriteGuard {
public:
  WriteGuard();
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
};
// When a signal came that the clean-up ends the process for, stops the calling thread (any but
// the clean-up's) until that end: nothing more of its work is written or printed.
void stopIfInterrupted();

// A folder (a sandbox) or file (a temporary one) to remove when the program is interrupted.
void recordFolder(std::string_view path);
void forgetFolder(std::string_view path);
// Removes every recorded folder now and forgets it (the normal end of the process).
void removeRecordedFolders();
// An async-signal-safe restore for the last resort (nullptr: none).
void setSignalSafeRestore(void (*restore)());
// For tests: the watcher, when it starts, takes `d` longer to be ready, which widens the window
// in which a signal finds it not yet running. Zero: no delay.
void holdWatcherStartForTest(std::chrono::milliseconds d);

// For work that leaves something to undo or save (a terminal's mode, a half-written record): a
// clean-up step, registered while the object lives, run at most once. Once a signal came that
// ends the process, the thread that would unregister it stops instead (see stopIfInterrupted),
// so what the step refers to stays alive for its run.
class Step {
public:
  Step(Stage stage, std::function<void()> fn);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

private:
  unsigned long id_;
};

// For a server or loop that must end its own work on its own thread: while a Takeover lives, a
// signal only cancels context() and makes fd() readable: the owner ends its work and then
// either calls finish() or, with consume(), goes on as if no signal had come. A bounded
// takeover still gets the few seconds of the bound.
class Takeover {
public:
  explicit Takeover(bool bounded);
  ~Takeover();
  Takeover(const Takeover&) = delete;
  Takeover& operator=(const Takeover&) = delete;
  // Readable once a signal was handed over; -1 without an Installation.
  int fd() const;
  // Forgets the signal handed over (the owner dealt with it).
  void consume();

private:
  bool bounded_;
};

// Runs the clean-up once and ends the process with the signal's status (143 without one).
[[noreturn]] void finish();

} // namespace platform::interrupt
