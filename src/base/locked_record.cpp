#include "base/locked_record.h"

#include "base/concurrent_files.h"
#include "base/files.h"

namespace base {

std::filesystem::path lockPathBeside(const std::filesystem::path& path) {
  return path.string() + ".lock";
}

Result<void> changeLockedRecord(const LockedRecord& record, const RecordChange& change) {
  TRY_ASSIGN(FileLock lock, FileLock::acquire(record.lockPath));
  TRY_ASSIGN(const std::optional<std::string> current,
             ifExists(readRegularFile(record.path, record.maxSize)));
  TRY_ASSIGN(const auto updated, change(current));
  if (!updated || updated == current)
    return {};
  return writeFile(record.path, *updated, record.mode);
}

} // namespace base
