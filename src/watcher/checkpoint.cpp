// The record of uploads as the watcher keeps it: waiting for another watcher's upload, dropping
// what is recorded of files, and telling a failed change once.
#include "watcher/watcher.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/fswatch.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "project/folder_entries.h"
#include "project/git_ignore.h"
#include "project/types.h"
#include "project/upload_rule.h"
#include "quorvel/file_sender.h"
#include "quorvel/knowledge_sync.h"
#include "watcher/repository_files.h"
#include "watcher/upload_record.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace watcher {

using namespace detail;

namespace {

// How often a watcher waiting for another one's upload looks at the record.
constexpr auto kOtherUploadPoll = std::chrono::milliseconds(50);

} // namespace

std::map<std::string, Watcher::QueuedChange>
Watcher::awaitOtherUploads(const base::Context& ctx, const UploadScope& scope, UploadRecord& record,
                           std::map<std::string, QueuedChange> waiting) {
  // At most one request's limit: then the other upload counts as failed and this one goes out.
  const auto limit = std::chrono::steady_clock::now() + settings().requestTimeout;
  std::vector<std::string> paths;
  for (const auto& [path, q] : waiting)
    paths.push_back(path);
  while (std::chrono::steady_clock::now() < limit && !record.heldElsewhere(scope, paths).empty()) {
    if (ctx.sleep(kOtherUploadPoll))
      break;
  }
  // What the other watcher got accepted is not sent again: the file as it is now is compared
  // with what the record holds, since the other upload may have sent a later content than the
  // one this watcher read.
  const UploadRecord::Known known = record.load(scope);
  const std::string root = workspacecfg::cleanPath(run_.rootDir);
  std::vector<std::string> gone;
  for (auto entry = waiting.begin(); entry != waiting.end();) {
    const std::string& path = entry->first;
    QueuedChange& q = entry->second;
    auto fresh = readUploadableUnder(root, path);
    if (!fresh) {
      gone.push_back(path);
      entry = waiting.erase(entry);
      continue;
    }
    if (fresh->version != q.version) {
      q.sha256 = base::sha256Hex(fresh->content);
      q.version = fresh->version;
      run_.contentHashes[path] = q.sha256.substr(0, kContentHashLength);
      recordStamp(run_.fileStates, path, FileStamp{q.version.size, q.version.mtimeNanos});
    }
    auto it = known.accepted.find(path);
    if (it != known.accepted.end() && it->second == q.sha256)
      entry = waiting.erase(entry);
    else
      ++entry;
  }
  forget(gone);
  std::vector<UploadedFile> files;
  for (const auto& [path, q] : waiting)
    files.push_back(UploadedFile{path, q.sha256});
  if (!files.empty()) {
    if (auto begun = record.beginUpload(scope, files, true); !begun) {
      reportRecordResult(base::fail(begun.error()));
      record.discard();
    }
  }
  return waiting;
}

void Watcher::forget(const std::vector<std::string>& paths) {
  if (paths.empty())
    return;
  for (const auto& path : paths) {
    run_.contentHashes.erase(path);
    eraseStamp(run_.fileStates, path);
  }
}

void Watcher::reportRecordResult(const base::Result<void>& r) {
  if (r || !run_.recordProblemsTold.insert(r.error().message()).second)
    return;
  if (auto out = settings().errorOut)
    out("[quorvel] " + r.error().message() + "\n");
}

} // namespace watcher
