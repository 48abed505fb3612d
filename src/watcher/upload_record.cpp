#include "watcher/upload_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "base/concurrent_files.h"
#include "base/files.h"
#include "base/record.h"
#include "workspacecfg/upload_checkpoint.h"

namespace watcher {

namespace {

using workspacecfg::UploadCheckpoint;
using SyncChanges = std::map<std::string, std::optional<std::string>>;

// The start of every "in doubt" value; a SHA-256 digest never has it.
constexpr std::string_view kMarkPrefix = "sending:";

// The file's content when it names the scope; nothing when it is missing, unreadable or written
// for other identifiers.
std::optional<UploadCheckpoint> readFor(const std::filesystem::path& path,
                                        const UploadScope& scope) {
  // Bounded, and never held up by a named pipe put in its place.
  auto text = base::readRegularFileFollowingLinks(path);
  if (!text)
    return std::nullopt;
  auto cp = base::record::decode<UploadCheckpoint>(*text);
  if (!cp || cp->ProjectUUID != scope.projectID || cp->NamespaceUUID != scope.namespaceID ||
      cp->RepositoryUUID != scope.repositoryID)
    return std::nullopt;
  return std::move(*cp);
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
// when there is a digest to write.
void updateSyncCheckpoint(const std::filesystem::path& path, const UploadScope& scope,
                          const std::map<std::string, std::optional<std::string>>& changes) {
  if (changes.empty())
    return;
  auto lock = base::FileLock::acquire(path.string() + ".lock");
  if (!lock)
    return;
  std::optional<UploadCheckpoint> cp;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    cp = readFor(path, scope);
    if (!cp)
      return;
  } else {
    cp.emplace();
    cp->ProjectUUID = scope.projectID;
    cp->NamespaceUUID = scope.namespaceID;
    cp->RepositoryUUID = scope.repositoryID;
  }
  cp->Files.markNonNil();
  bool changed = false;
  for (const auto& [file, digest] : changes) {
    auto it = cp->Files.find(file);
    if (digest && (it == cp->Files.end() || it->second != *digest)) {
      cp->Files[file] = *digest;
      changed = true;
    } else if (!digest && it != cp->Files.end()) {
      cp->Files.erase(it);
      changed = true;
    }
  }
  if (changed)
    (void)base::writeFile(path, base::record::encodeIndent(*cp), 0644);
}

} // namespace

UploadRecord::UploadRecord(std::filesystem::path file, std::filesystem::path syncCheckpoint)
    : file_(std::move(file)), syncCheckpoint_(std::move(syncCheckpoint)),
      mark_(fmt::format("{}{}:{}", kMarkPrefix, ::getpid(),
                        std::chrono::system_clock::now().time_since_epoch().count())) {}

UploadRecord::~UploadRecord() {
  endSession();
}

void UploadRecord::beginSession() {
  std::lock_guard lk(mu_);
  sessionOpen_ = true;
}

void UploadRecord::holdSessionLock() {
  // Taken before the first mark is written, in the folder that write makes.
  std::lock_guard lk(mu_);
  if (!sessionOpen_ || sessionFd_ >= 0)
    return;
  const auto path = sessionLockPath(file_, mark_);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  sessionFd_ = fd;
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
  TRY(base::mkdirAll(file_.parent_path()));
  holdSessionLock();
  TRY_ASSIGN(base::FileLock lock, base::FileLock::acquire(file_.string() + ".lock"));
  UploadCheckpoint cp = readFor(file_, scope).value_or(UploadCheckpoint{});
  cp.ProjectUUID = scope.projectID;
  cp.NamespaceUUID = scope.namespaceID;
  cp.RepositoryUUID = scope.repositoryID;
  cp.Files.markNonNil();
  std::map<std::string, std::optional<std::string>> toSync;
  if (!change(cp.Files, toSync))
    return {};
  TRY(base::writeFile(file_, base::record::encodeIndent(cp), 0644));
  // Under the record's lock, so that watchers apply their changes to both in the same order.
  updateSyncCheckpoint(syncCheckpoint_, scope, toSync);
  return {};
}

base::Result<std::vector<std::string>>
UploadRecord::beginUpload(const UploadScope& scope, const std::vector<UploadedFile>& files,
                          bool overrideOthers) {
  std::vector<std::string> held;
  TRY(update(scope, [&](base::Map<std::string>& entries, SyncChanges& toSync) {
    held.clear();
    bool changed = false;
    for (const auto& f : files) {
      auto& entry = entries[f.path];
      if (entry == mark_)
        continue;
      if (!overrideOthers && openElsewhere(entry)) {
        held.push_back(f.path);
        continue;
      }
      entry = mark_;
      toSync[f.path] = std::nullopt;
      changed = true;
    }
    return changed;
  }));
  return held;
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
  auto lock = base::FileLock::acquire(file_.string() + ".lock");
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

} // namespace watcher
