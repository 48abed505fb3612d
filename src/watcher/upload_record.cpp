#include "watcher/upload_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "base/concurrent_files.h"
#include "base/files.h"
#include "base/locked_record.h"
#include "base/record.h"
#include "namespacefiles/rule_files.h"
#include "workspacecfg/upload_checkpoint.h"

namespace watcher {

namespace {

using workspacecfg::UploadCheckpoint;
using SyncChanges = std::map<std::string, std::optional<std::string>>;

// The start of every "in doubt" value; a SHA-256 digest never has it.
constexpr std::string_view kMarkPrefix = "sending:";

std::optional<UploadCheckpoint> readFor(const std::filesystem::path& path,
                                        const UploadScope& scope) {
  return workspacecfg::readUploadCheckpoint(path, scope);
}

bool isMark(std::string_view value) {
  return value.starts_with(kMarkPrefix);
}

// The lock file a watcher holds while its session is open, named after its mark.
std::filesystem::path sessionLockPath(const std::filesystem::path& record, std::string_view mark) {
  std::string id(mark.substr(kMarkPrefix.size()));
  std::replace(id.begin(), id.end(), ':', '-');
  return record.parent_path() / ("watcher_session_" + id + ".lock");
}

// Applies the watcher's changes to sync's checkpoint: a digest for each path accepted, no entry
// for each path in doubt. A checkpoint of other identifiers is left alone; a missing one is made
// when there is a digest to write. A failure leaves the two files disagreeing (the next `sync`
// may send these files again, or skip one the watcher changed), so it is the update's result.
base::Result<void> updateSyncCheckpoint(const std::filesystem::path& path, const UploadScope& scope,
                                        const SyncChanges& changes) {
  TRY_WRAP(fmt::format("could not record the upload in sync's checkpoint {}", path.string()),
           workspacecfg::mergeUploadCheckpoint(path, scope, changes, false));
  return {};
}

} // namespace

UploadRecord::UploadRecord(std::filesystem::path file, std::filesystem::path syncCheckpoint)
    : file_(std::move(file)), syncCheckpoint_(std::move(syncCheckpoint)),
      mark_(fmt::format("{}{}:{}", kMarkPrefix, ::getpid(),
                        std::chrono::system_clock::now().time_since_epoch().count())) {
  std::error_code ec;
  folderExpected_ = std::filesystem::is_directory(file_.parent_path(), ec);
}

bool UploadRecord::removed() const {
  const auto folder = file_.parent_path();
  std::error_code ec;
  return namespacefiles::rulesRemoved(folder) ||
         (folderExpected_ && !std::filesystem::is_directory(folder, ec));
}

UploadRecord::~UploadRecord() {
  endSession();
}

namespace {

bool sameFile(int fd, const std::filesystem::path& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The lock files of sessions that no longer run (killed, or ended by a crash): nothing holds
// their lock, so taking it here succeeds. A session that is starting holds its lock before it
// writes a mark and checks that its file is still the one named, so none is taken from it.
void removeStaleSessionLocks(const std::filesystem::path& folder,
                             const std::filesystem::path& own) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("watcher_session_") || !name.ends_with(".lock") || it->path() == own)
      continue;
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
      continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, it->path())) {
      std::error_code rec;
      std::filesystem::remove(it->path(), rec);
    }
    ::close(fd);
  }
}

} // namespace

void UploadRecord::holdSessionLock() {
  // Taken before the first mark is written, in the folder that write makes.
  std::lock_guard lk(mu_);
  if (!sessionOpen_ || sessionFd_ >= 0)
    return;
  const auto path = sessionLockPath(file_, mark_);
  // Another session clearing stale locks may remove the file between its creation and the lock:
  // the lock counts only on the file still named.
  for (int attempt = 0; attempt < 3 && sessionFd_ < 0; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
      return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return;
    }
    if (sameFile(fd, path))
      sessionFd_ = fd;
    else
      ::close(fd);
  }
  if (sessionFd_ >= 0)
    removeStaleSessionLocks(path.parent_path(), path);
}

void UploadRecord::beginSession() {
  std::lock_guard lk(mu_);
  sessionOpen_ = true;
  removeStaleSessionLocks(file_.parent_path(), sessionLockPath(file_, mark_));
}

void UploadRecord::endSession() {
  std::lock_guard lk(mu_);
  sessionOpen_ = false;
  if (sessionFd_ < 0)
    return;
  std::error_code ec;
  std::filesystem::remove(sessionLockPath(file_, mark_), ec);
  ::close(sessionFd_);
  sessionFd_ = -1;
}

bool UploadRecord::openElsewhere(std::string_view mark) const {
  if (mark == mark_ || !isMark(mark))
    return false;
  const int fd =
      ::open(sessionLockPath(file_, mark).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

UploadRecord::Known UploadRecord::load(const UploadScope& scope) const {
  Known known;
  const auto recorded = readFor(file_, scope);
  const auto synced = readFor(syncCheckpoint_, scope);
  if (synced)
    known.accepted.insert(synced->Files.begin(), synced->Files.end());
  if (!recorded)
    return known;
  for (const auto& [path, value] : recorded->Files) {
    const bool digest = !isMark(value);
    const std::string* syncedDigest = nullptr;
    if (synced) {
      if (auto it = synced->Files.find(path); it != synced->Files.end())
        syncedDigest = &it->second;
    }
    if (!digest)
      known.accepted.erase(path);
    else if (!syncedDigest)
      known.accepted[path] = value;
    if (!syncedDigest || digest)
      known.droppable.emplace(path, value);
  }
  return known;
}

template <class F> base::Result<void> UploadRecord::update(const UploadScope& scope, F change) {
  if (removed())
    return {};
  // A folder that was there is never made again (its removal since is what removed() missed:
  // taking the lock in it then fails).
  if (!folderExpected_)
    TRY(base::mkdirAll(file_.parent_path()));
  holdSessionLock();
  std::map<std::string, std::optional<std::string>> toSync;
  bool recordSaved = false;
  auto r = base::changeLockedRecord(
      workspacecfg::lockedUploadCheckpoint(file_),
      [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
        UploadCheckpoint cp;
        if (text)
          cp = workspacecfg::decodeUploadCheckpoint(*text, scope).value_or(UploadCheckpoint{});
        cp.ProjectUUID = scope.projectID;
        cp.NamespaceUUID = scope.namespaceID;
        cp.RepositoryUUID = scope.repositoryID;
        cp.APIURL = scope.address;
        cp.Files.markNonNil();
        toSync.clear();
        if (!change(cp.Files, toSync))
          return std::nullopt;
        return std::optional<std::string>(workspacecfg::encodeUploadCheckpoint(cp));
      },
      // Under the record's lock, so that watchers apply their changes to both in the same order.
      [&] {
        recordSaved = true;
        return updateSyncCheckpoint(syncCheckpoint_, scope, toSync);
      });
  if (!r && !recordSaved)
    return base::fail(base::wrap(
        fmt::format("could not update the record of uploads {}", file_.string()), r.error()));
  return r;
}

base::Result<UploadRecord::Begun> UploadRecord::beginUpload(const UploadScope& scope,
                                                            const std::vector<UploadedFile>& files,
                                                            bool overrideOthers) {
  Begun begun;
  TRY(update(scope, [&](base::Map<std::string>& entries, SyncChanges& toSync) {
    begun = {};
    // What another session got accepted since this one read the files: sync's checkpoint holds
    // the newest digest either sent, the record's counts where it names none.
    std::optional<UploadCheckpoint> synced;
    if (!overrideOthers)
      synced = readFor(syncCheckpoint_, scope);
    bool changed = false;
    for (const auto& f : files) {
      auto found = entries.find(f.path);
      const std::string entry = found == entries.end() ? std::string() : found->second;
      if (entry == mark_)
        continue;
      if (!overrideOthers) {
        if (openElsewhere(entry)) {
          begun.held.push_back(f.path);
          continue;
        }
        const std::string* known = isMark(entry) || entry.empty() ? nullptr : &entry;
        if (synced) {
          if (auto it = synced->Files.find(f.path); it != synced->Files.end())
            known = isMark(entry) ? nullptr : &it->second;
        }
        if (known && *known == f.sha256) {
          begun.onService.push_back(f.path);
          continue;
        }
      }
      entries[f.path] = mark_;
      toSync[f.path] = std::nullopt;
      changed = true;
    }
    return changed;
  }));
  return begun;
}

std::vector<std::string> UploadRecord::heldElsewhere(const UploadScope& scope,
                                                     const std::vector<std::string>& paths) const {
  std::vector<std::string> held;
  const auto recorded = readFor(file_, scope);
  if (!recorded)
    return held;
  for (const auto& path : paths) {
    auto it = recorded->Files.find(path);
    if (it != recorded->Files.end() && openElsewhere(it->second))
      held.push_back(path);
  }
  return held;
}

void UploadRecord::accepted(const std::vector<UploadedFile>& files) {
  std::lock_guard lk(mu_);
  for (const auto& f : files)
    unflushed_[f.path] = f.sha256;
}

base::Result<void> UploadRecord::flush(const UploadScope& scope) {
  std::map<std::string, std::string> done;
  {
    std::lock_guard lk(mu_);
    done.swap(unflushed_);
  }
  std::map<std::string, Replacement> changes;
  for (auto& [path, digest] : done)
    changes.emplace(path, Replacement{mark_, std::move(digest)});
  return replaceUnchanged(scope, changes);
}

base::Result<void> UploadRecord::release(const UploadScope& scope,
                                         const std::vector<std::string>& paths) {
  std::map<std::string, Replacement> changes;
  for (const auto& path : paths)
    changes.emplace(path, Replacement{mark_, std::nullopt});
  return replaceUnchanged(scope, changes);
}

base::Result<void> UploadRecord::forget(const UploadScope& scope,
                                        const std::map<std::string, std::string>& drop) {
  std::map<std::string, Replacement> changes;
  for (const auto& [path, value] : drop)
    changes.emplace(path, Replacement{value, std::nullopt});
  return replaceUnchanged(scope, changes);
}

base::Result<void>
UploadRecord::replaceUnchanged(const UploadScope& scope,
                               const std::map<std::string, Replacement>& changes) {
  if (changes.empty())
    return {};
  return update(scope, [&](base::Map<std::string>& entries, SyncChanges& toSync) {
    bool changed = false;
    for (const auto& [path, change] : changes) {
      auto it = entries.find(path);
      if (it == entries.end() || it->second != change.expected)
        continue;
      if (change.next) {
        it->second = *change.next;
        if (!isMark(*change.next))
          toSync[path] = *change.next;
      } else {
        entries.erase(it);
      }
      changed = true;
    }
    return changed;
  });
}

void UploadRecord::discard() {
  // Under the lock, so that a watcher in the middle of an update cannot write it back.
  auto lock = base::FileLock::acquire(workspacecfg::lockedUploadCheckpoint(file_).lockPath);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

} // namespace watcher
