#pragma once
// File-change notification for single directories (not recursive). Linux uses inotify; another
// platform supplies its own create().
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

enum FsOp : unsigned {
  FsCreate = 1,
  FsWrite = 2,
  FsRemove = 4,
  FsRename = 8,
  FsChmod = 16,
  // A file opened for writing was closed: the end of a write (the FsWrite events before it
  // report its modifications while it was under way).
  FsCloseWrite = 32,
};

struct FsEvent {
  std::string path; // the watched directory joined with the entry's name
  unsigned ops = 0; // FsOp bits
};

struct FsWaitResult {
  std::vector<FsEvent> events;
  // The facility ended: close() was called or the system withdrew it. No further events.
  bool closed = false;
  // The system's queue of events overflowed: some were lost.
  bool overflowed = false;
};

// A directory watched once keeps its watch when it is renamed: the facility holds each watch as
// its parent's watch and its name, so the path events carry follows a rename of any directory
// above once that one is added again under its new name (add of a directory watched already
// moves its watch, with everything watched below it, to the path given). A directory added
// where another watched one was (that one moved away, out of the tree or not) takes its place,
// and the watches of the one it replaced end with everything watched below it.
class FsWatcher {
public:
  virtual ~FsWatcher() = default;
  // Watches one directory by itself (its direct entries only).
  virtual base::Result<void> add(std::string_view dir) = 0;
  // Stops watching the directory and every directory watched below it.
  virtual void remove(std::string_view dir) = 0;
  // Stops watching every directory watched below this one (not the directory itself).
  virtual void removeBelow(std::string_view dir) = 0;
  // Waits up to `timeout` for events; returns early with what arrived or when closed.
  virtual FsWaitResult wait(std::chrono::milliseconds timeout) = 0;
  // Ends the facility and wakes a waiting wait(). Safe from any thread, harmless twice.
  virtual void close() = 0;
  // Makes a waiting (else the next) wait() return at once; the facility goes on. Safe from any
  // thread.
  virtual void wake() = 0;
};

base::Result<std::unique_ptr<FsWatcher>> newFsWatcher();

// Whether a failure of add() means the process or the system ran out of watch resources
// (too many open files), as opposed to one directory that cannot be watched.
bool isFatalWatchAddError(const base::Error& err);

} // namespace platform
