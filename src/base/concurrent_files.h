#pragma once
// Files that other processes may be writing meanwhile: a read that returns one state of a file,
// the version of a file to compare later, and an advisory lock between processes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {

// What fstat reports of a file's identity and last change. Two equal versions taken before and
// after a read mean the bytes read are one state of the file (to the clock's resolution).
struct FileVersion {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long mtimeNanos = 0;
  long long ctimeNanos = 0;
  bool operator==(const FileVersion&) const = default;
};

// The file's content as it stood at one moment, and the version it belongs to.
struct FileSnapshot {
  std::string content;
  FileVersion version;
};

// readRegularFileAt (dirFd may be AT_FDCWD with a path as `name`) for a file that may be written
// while it is read: the file is stat'ed again after the read, and a read during which it changed
// is made again. A file that never holds still over three reads fails with "read <name>: file
// changed while it was read".
Result<FileSnapshot> readRegularFileSnapshotAt(int dirFd, const std::string& name,
                                               uintmax_t maxSize);
// The version of the entry `name` of `dirFd` itself (a link is not followed); nullopt when it
// cannot be stat'ed.
std::optional<FileVersion> fileVersionAt(int dirFd, const std::string& name);

// An exclusive advisory lock on the file `path` (created, 0644, when missing), held until the
// object goes away. Another process that asks for it waits: hold it only around local reads and
// writes.
class FileLock {
public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  static Result<FileLock> acquire(const std::filesystem::path& path);

private:
  int fd_ = -1;
};

} // namespace base
