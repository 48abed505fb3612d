#include "base/locked_record.h"

#include "base/concurrent_files.h"
#include "base/files.h"

namespace base {

std::filesystem::path lockPathBeside(const std::filesystem::path& path) {
  return path.string() + ".lock";
}

Result<void> changeLockedRecord(const LockedRecord& record, const RecordChange& change) {
  TRY_ASSIGN(FileLock lock, FileLock::acquire(record.lockPath));
  std::optional<std::string> current;
  if (auto text = readRegularFile(record.path, record.maxSize)) {
    current = std::move(*text);
  } else if (!is(text.error(), ErrNotExist())) {
    return fail(text.error());
  }
  TRY_ASSIGN(const auto updated, change(current));
  if (!updated || updated == current)
    return {};
  return writeFile(record.path, *updated, record.mode);
}

} // namespace base
