/*
 * Runs the read, change and write of a record under a lock file, so the whole sequence holds the
 * lock, including the `saved` callback.
 */
#include "base/locked_record.h"

#include "base/concurrent_files.h"
#include "base/files.h"

namespace base {

std::filesystem::path lockPathBeside(const std::filesystem::path& path) {
  return path.string() + ".lock";
}

Result<void> changeLockedRecord(const LockedRecord& record, const RecordChange& change,
                                const RecordSaved& saved) {
  // The lock is taken before the read, so `change` sees content no other holder can alter until
  // this returns.
  TRY_ASSIGN(FileLock lock, FileLock::acquire(record.lockPath));
  TRY_ASSIGN(const std::optional<std::string> current,
             ifExists(record.followLinks
                          ? readRegularFileFollowingLinks(record.path, record.maxSize)
                          : readRegularFile(record.path, record.maxSize)));
  TRY_ASSIGN(const auto updated, change(current));
  if (!updated)
    return {};
  // An answer equal to the current content skips the write, but `saved` still runs.
  if (updated != current)
    TRY(writeFile(record.path, *updated, record.mode));
  if (saved)
    return saved();
  return {};
}

} // namespace base
