/*
 * Reads a folder's entries with getdents64 into one name buffer plus a list of offsets, sorts them
 * by name, and answers name lookups by binary search. A process-wide counter records each read.
 * holds depends on the sort that read performs, so read must run first.
 */
#include "project/folder_entries.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace project {

namespace {

std::atomic<uint64_t> folderReads{0};

} // namespace

uint64_t FolderEntries::readsSoFar() {
  return folderReads.load(std::memory_order_relaxed);
}

void FolderEntries::read(int fd) {
  folderReads.fetch_add(1, std::memory_order_relaxed);
  names_.clear();
  entries_.clear();
  alignas(8) char buf[32 * 1024];
  for (;;) {
    const ssize_t len = ::getdents64(fd, buf, sizeof buf);
    if (len <= 0)
      break;
    for (ssize_t off = 0; off < len;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      // Advance before the "." and ".." check, so that continue still moves past the record.
      off += e->d_reclen;
      const std::string_view n = e->d_name;
      if (n == "." || n == "..")
        continue;
      // Store offsets rather than pointers because names_ can reallocate as it grows.
      entries_.push_back(
          {static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(n.size()), e->d_type});
      names_.append(n);
      names_.push_back('\0');
    }
  }
  std::sort(entries_.begin(), entries_.end(),
            [this](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });
}

bool FolderEntries::holds(std::string_view name) const {
  const auto at =
      std::lower_bound(entries_.begin(), entries_.end(), name,
                       [this](const Entry& e, std::string_view n) { return nameOf(e) < n; });
  // lower_bound returns the first name not less than `name`, so an exact match must still be
  // checked.
  return at != entries_.end() && nameOf(*at) == name;
}

} // namespace project
