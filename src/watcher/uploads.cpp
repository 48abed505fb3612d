// The uploads of the watcher: scan-and-sync, the batches and what git ignores among them.
#include "watcher/watcher.h"

#include <malloc.h>

#include <utility>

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

// How often a long upload writes down what the service accepted so far.
constexpr auto kRecordInterval = std::chrono::seconds(2);

} // namespace

base::Result<void> Watcher::scanAndSync(const base::Context& ctx) {
  std::lock_guard lk(controlMu_);
  if (running_) {
    std::promise<base::Result<void>> answer;
    auto outcome = answer.get_future();
    // The answer follows the snapshot of what the scan did.
    if (postToLoop([&] {
          auto r = scanAndSyncHere(ctx);
          publish();
          answer.set_value(std::move(r));
        }))
      return outcome.get();
    joinLoop(); // the loop is ending and takes no more requests
  }
  auto r = scanAndSyncHere(ctx);
  publish();
  return r;
}

base::Result<void> Watcher::scanAndSyncHere(const base::Context& ctx) {
  scanForChanges();
  auto r = syncPending(ctx);
  releaseReadMemory();
  return r;
}

void Watcher::releaseReadMemory() {
  // A look that read files or the record of uploads (a first scan reads them all) leaves its
  // buffers free but held by the allocator; a session that then idles for hours gives them back.
  if (std::exchange(run_.memoryToRelease, false))
    ::malloc_trim(0);
}

base::Result<void> Watcher::syncPending(const base::Context& ctx) {
  std::map<std::string, QueuedChange> queued;
  if (run_.pending.empty())
    return {};
  // The service refused the last upload: the queue waits for the window to pass.
  if (std::chrono::steady_clock::now() < run_.forbiddenUntil)
    return {};
  queued.swap(run_.pending);
  run_.pendingChanged = true;
  dropGitIgnored(queued);
  if (queued.empty())
    return {};
  auto r = syncFiles(ctx, std::move(queued));
  if (!r)
    reportSyncError(r.error());
  return r;
}

base::Result<void> Watcher::syncFiles(const base::Context& ctx,
                                      std::map<std::string, QueuedChange> queued) {
  const Settings s = settings();
  const UploadScope scope{s.projectID, s.namespaceID, s.repositoryID, s.apiURL};
  auto record = run_.record;
  // Without its marks written, an older entry of the record could later skip what this upload
  // changes on the service: such a record goes. Paths another running watcher is sending wait
  // for that upload (returned).
  auto markInDoubt = [&](const std::vector<UploadedFile>& files,
                         bool overrideOthers) -> UploadRecord::Begun {
    if (!record || files.empty())
      return {};
    auto begun = record->beginUpload(scope, files, overrideOthers);
    if (!begun) {
      reportRecordResult(base::fail(begun.error()));
      record->discard();
      return {};
    }
    return std::move(*begun);
  };
  std::map<std::string, QueuedChange> waiting;
  {
    std::vector<UploadedFile> all;
    all.reserve(queued.size());
    for (const auto& [path, q] : queued)
      all.push_back(UploadedFile{path, q.sha256});
    UploadRecord::Begun begun = markInDoubt(all, false);
    for (const auto& path : begun.held)
      waiting.insert(queued.extract(path));
    // Another session sent this very content meanwhile (both saw the same change).
    for (const auto& path : begun.onService)
      queued.erase(path);
    if (queued.empty() && waiting.empty())
      return {};
  }
  auto lastFlush = std::chrono::steady_clock::now();
  auto flush = [&] {
    if (record)
      reportRecordResult(record->flush(scope));
    lastFlush = std::chrono::steady_clock::now();
  };

  // What goes out is what the file holds when its batch is built: the contents of one batch
  // are read then and released once it is sent. A file changed since it was queued is sent as
  // it is now; one that is gone, no longer a regular file or past the size limit is not sent
  // (nor taken for sent).
  const std::string root = workspacecfg::cleanPath(run_.rootDir);
  auto next = queued.begin();
  std::vector<UploadedFile> sent; // of the batch being sent
  auto nextBatch = [&](size_t max, std::vector<quorvel::File>& part) {
    sent.clear();
    while (part.empty() && next != queued.end()) {
      std::vector<UploadedFile> changed;
      std::vector<std::string> unsendable;
      for (; next != queued.end() && part.size() < max; ++next) {
        const auto& [path, q] = *next;
        auto fresh = readUploadableUnder(root, path);
        if (!fresh) {
          unsendable.push_back(path);
          continue;
        }
        std::string digest = q.sha256;
        if (fresh->version != q.version) {
          digest = base::sha256Hex(fresh->content);
          run_.contentHashes[path] = digest.substr(0, kContentHashLength);
          recordStamp(run_.fileStates, path,
                      FileStamp{fresh->version.size, fresh->version.mtimeNanos});
          if (digest != q.sha256)
            changed.push_back(UploadedFile{path, digest});
        }
        sent.push_back(UploadedFile{path, std::move(digest)});
        part.push_back(quorvel::File{path, std::move(fresh->content)});
      }
      forget(unsendable);
      if (record && !unsendable.empty())
        reportRecordResult(record->release(scope, unsendable));
      if (!part.empty())
        markInDoubt(changed, true);
    }
    return !part.empty();
  };
  auto accepted = [&](const std::vector<quorvel::File>&) {
    if (record)
      record->accepted(sent);
    if (next == queued.end() || std::chrono::steady_clock::now() - lastFlush >= kRecordInterval)
      flush();
  };
  const size_t batch = static_cast<size_t>(std::max(1, s.batchSize));
  if (auto r = sender(s).sendAll(ctx, batch, nextBatch, accepted); !r) {
    flush();
    std::map<std::string, QueuedChange> unsent;
    for (const auto& f : sent)
      unsent.insert(queued.extract(f.path));
    unsent.insert(next, queued.end());
    unsent.merge(waiting);
    if (ctx.done()) {
      // Cut short by the stop: not lost, the next run's first look reads them again.
      std::vector<std::string> paths;
      for (const auto& [path, q] : unsent)
        paths.push_back(path);
      forget(paths);
      return r;
    }
    // Not retried in this tick, but queued for the next (after a 403, once its window passed):
    // the failed batch, those not sent after it, and those another session was sending.
    requeue(std::move(unsent));
    if (auto status = base::findStatus(r.error()); status && status->status() == 403)
      run_.forbiddenUntil = std::chrono::steady_clock::now() + s.forbiddenWindow;
    return r;
  }
  if (waiting.empty())
    return {};
  return syncFiles(ctx, awaitOtherUploads(ctx, scope, *record, std::move(waiting)));
}

void Watcher::requeue(std::map<std::string, QueuedChange> unsent) {
  // A change queued since (an event during the upload) is newer than the one that failed.
  run_.pending.merge(unsent);
  run_.pendingChanged = true;
}

quorvel::FileSender Watcher::sender(const Settings& s) {
  quorvel::FileUpload upload;
  upload.url = s.apiURL + std::string(quorvel::kKnowledgeSyncPath);
  upload.headers = {{"Content-Type", "application/json"}, {"X-API-Key", s.apiKey}};
  upload.projectID = s.projectID;
  upload.namespaceID = s.namespaceID;
  upload.repositoryID = s.repositoryID;
  upload.timeout = s.requestTimeout;
  upload.invalidRequestWrap = "failed to create request";
  upload.transportFailureWrap = "request failed";
  upload.judge = [](const platform::HttpResponse& resp) -> base::Result<void> {
    if (resp.status < 400)
      return {};
    if (resp.status == 403)
      return base::fail(base::Error(std::string(kSuspendedText), 403));
    return base::fail(base::Error(fmt::format("API error: status {}", resp.status), resp.status));
  };
  return quorvel::FileSender(std::move(upload));
}

void Watcher::dropGitIgnored(std::map<std::string, QueuedChange>& queued) {
  // One question to git for what the listing could not judge (files seen by events, or that
  // appeared after it was made), each path asked of the repositories holding it; an idle
  // repository asks nothing. A dropped file's hash stays recorded, so it is not read again until
  // it changes.
  std::vector<std::string> paths;
  for (const auto& [path, q] : queued) {
    if (!q.judgedByListing)
      paths.push_back(path);
  }
  auto r = run_.rule;
  if (paths.empty() || !r)
    return;
  auto answer = r->askGit(paths);
  if (!answer)
    return;
  std::vector<std::string> problems;
  for (const project::GitRepository& repo : answer->repositories)
    if (!repo.failure.empty())
      problems.push_back(gitProblem(repo));
  tellGitProblems(problems);
  for (const auto& path : paths) {
    if (answer->ignored.ignored(path) || answer->failureFor(path))
      queued.erase(path);
  }
}

void Watcher::reportSyncError(const base::Error& err) {
  auto out = settings().errorOut;
  if (out)
    out("[quorvel] sync error: " + err.message() + "\n");
}

} // namespace watcher
