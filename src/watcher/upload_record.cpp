#include "watcher/upload_record.h"

#include <unistd.h>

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

} // namespace

UploadRecord::UploadRecord(std::filesystem::path file, std::filesystem::path syncCheckpoint)
    : file_(std::move(file)), syncCheckpoint_(std::move(syncCheckpoint)),
      mark_(fmt::format("{}{}:{}", kMarkPrefix, ::getpid(),
                        std::chrono::system_clock::now().time_since_epoch().count())) {}

UploadRecord::Known UploadRecord::load(const UploadScope& scope) const {
  Known known;
  const auto recorded = readFor(file_, scope);
  const auto synced = readFor(syncCheckpoint_, scope);
  if (synced)
    known.accepted.insert(synced->Files.begin(), synced->Files.end());
  if (!recorded)
    return known;
  for (const auto& [path, value] : recorded->Files) {
    const bool digest = !value.starts_with(kMarkPrefix);
    if (digest)
      known.accepted[path] = value;
    else
      known.accepted.erase(path);
    const std::string* syncedDigest = nullptr;
    if (synced) {
      if (auto it = synced->Files.find(path); it != synced->Files.end())
        syncedDigest = &it->second;
    }
    if (!syncedDigest || (digest && *syncedDigest == value))
      known.droppable.emplace(path, value);
  }
  return known;
}

template <class F> base::Result<void> UploadRecord::update(const UploadScope& scope, F change) {
  TRY(base::mkdirAll(file_.parent_path()));
  TRY_ASSIGN(base::FileLock lock, base::FileLock::acquire(file_.string() + ".lock"));
  UploadCheckpoint cp = readFor(file_, scope).value_or(UploadCheckpoint{});
  cp.ProjectUUID = scope.projectID;
  cp.NamespaceUUID = scope.namespaceID;
  cp.RepositoryUUID = scope.repositoryID;
  cp.Files.markNonNil();
  if (!change(cp.Files))
    return {};
  return base::writeFile(file_, base::record::encodeIndent(cp), 0644);
}

base::Result<void> UploadRecord::beginUpload(const UploadScope& scope,
                                             const std::vector<UploadedFile>& files) {
  return update(scope, [&](base::Map<std::string>& entries) {
    bool changed = false;
    for (const auto& f : files) {
      auto& entry = entries[f.path];
      if (entry != f.sha256 && entry != mark_) {
        entry = mark_;
        changed = true;
      }
    }
    return changed;
  });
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
  return update(scope, [&](base::Map<std::string>& entries) {
    bool changed = false;
    for (const auto& [path, change] : changes) {
      auto it = entries.find(path);
      if (it == entries.end() || it->second != change.expected)
        continue;
      if (change.next)
        it->second = *change.next;
      else
        entries.erase(it);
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
