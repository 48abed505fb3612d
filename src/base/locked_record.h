#pragma once
// Load, change and save of a small record file that several processes may change at once (two
// `init`s in one repository, a command beside a running session): the three run under an
// exclusive advisory lock on a file beside the record, and the new content replaces the old
// atomically, so no change is lost and no reader sees half a record.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {

// What `change` makes of the record's content: the new content, or nullopt to leave the file as
// it is. It runs with the lock held and may do other local I/O that must not interleave with
// another process's change (the lock serialises that too); never a network call.
using RecordChange =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

struct LockedRecord {
  std::filesystem::path path;     // the record
  std::filesystem::path lockPath; // the lock file beside it (created when missing)
  uintmax_t maxSize = uintmax_t{16} << 20;
  unsigned mode = 0644;
  // A record in the user's own folders (~/.quorvel), where a link in its place is the user's
  // choice: it is read through the link, as writeFile writes through it.
  bool followLinks = false;
};

// Runs once the content `change` answered is in place, still under the lock: for a second record
// that must take its part of the change in the same order as this one. Its failure is the
// change's result (the record itself stays saved).
using RecordSaved = std::function<Result<void>()>;

// Reads the record (nullopt when missing) under the lock, runs `change` and writes its answer,
// then runs `saved` when given and `change` answered content, and answers what `saved` did. A
// record that is not a regular file, or larger than maxSize, fails before `change` runs.
Result<void> changeLockedRecord(const LockedRecord& record, const RecordChange& change,
                                const RecordSaved& saved = {});

// `path` with ".lock" appended: where the lock of a record lies unless the caller names another.
std::filesystem::path lockPathBeside(const std::filesystem::path& path);

} // namespace base
