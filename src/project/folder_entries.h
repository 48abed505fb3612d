#pragma once
// A folder's entries read straight from its open descriptor, for the walks that judge a tree by
// the upload rule (sync, the watcher's scans): names with the type the file system gives
// (DT_UNKNOWN where it gives none), in ascending byte order. The names share one buffer that a
// walk reuses folder after folder, so a walk of an unchanged tree allocates nothing per entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace project {

class FolderEntries {
public:
  struct Entry {
    uint32_t offset; // of the name (NUL-terminated) in the shared buffer
    uint32_t length;
    unsigned char type; // a DT_* value
  };

  // Replaces the entries by those of the folder open at `fd` ("." and ".." left out). A read
  // error ends the list where it happened.
  void read(int fd);

  size_t size() const { return entries_.size(); }
  unsigned char type(size_t i) const { return entries_[i].type; }
  void setType(size_t i, unsigned char type) { entries_[i].type = type; }
  std::string_view name(size_t i) const { return nameOf(entries_[i]); }
  // The name as a C string, for the *at calls.
  const char* cName(size_t i) const { return names_.data() + entries_[i].offset; }
  // Whether an entry has this name.
  bool holds(std::string_view name) const;

  // How many folders the process has read so far: tests count a walk's folder opens by it.
  static uint64_t readsSoFar();

private:
  std::string_view nameOf(const Entry& e) const { return {names_.data() + e.offset, e.length}; }

  std::string names_;
  std::vector<Entry> entries_;
};

} // namespace project
