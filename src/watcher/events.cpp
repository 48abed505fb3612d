// The file-change events of the watched folders and the state folder.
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

void Watcher::takeQueuedEvents() {
  const auto fs = run_.events.fs;
  if (!fs)
    return;
  // Bounded: a tree that changes without pause is left to the next look.
  for (int reads = 0; reads < 64; ++reads) {
    platform::FsWaitResult got = fs->wait(std::chrono::milliseconds(0));
    run_.events.overflowed = run_.events.overflowed || got.overflowed;
    run_.events.closed = run_.events.closed || got.closed;
    for (const auto& ev : got.events)
      handleEvent(ev);
    if (got.events.empty() || got.closed)
      return;
  }
}

void Watcher::handleEvent(const platform::FsEvent& ev) {
  // The folder of the entry changed is looked at by the next rescan.
  if (auto rel = relativeTo(run_.rootDir, ev.path)) {
    run_.events.dirty.emplace(splitFolder(*rel).first);
  }
  auto s = settings();
  // One write of the rules document is one refresh: its end (the close after writing) counts,
  // the modifications reported while it is under way do not.
  if (ev.path.ends_with("effective_rules.json") && ev.ops != platform::FsWrite && s.ruleCallback)
    s.ruleCallback();

  if (s.ruleCallback) {
    const std::string cleaned = workspacecfg::cleanPath(ev.path);
    bool isRuleFile;
    {
      std::lock_guard lk(settingsMu_);
      isRuleFile = sotFiles_.count(cleaned) > 0;
    }
    if (isRuleFile) {
      auto content = base::readRegularFile(cleaned, project::kMaxUploadFileSize);
      if (content && content->find(kBootstrapMarker) == std::string::npos)
        s.ruleCallback();
    }
  }

  if (!(ev.ops & (platform::FsCreate | platform::FsWrite | platform::FsCloseWrite)))
    return;
  // Only files of the repository are uploaded: the state folder is watched for the rule
  // triggers alone.
  auto rel = relativeTo(run_.rootDir, ev.path);
  if (!rel) {
    if (!run_.watchFile.empty() && workspacecfg::cleanPath(ev.path) == run_.watchFile)
      reloadWorkspaceSelection();
    return;
  }
  auto r = run_.rule;
  if (!r || r->path(*rel) != project::LeftOut::None ||
      base::isWriteTemporary(splitFolder(*rel).second))
    return;
  handleFileEvent(ev.path);
}

void Watcher::handleFileEvent(const std::string& path) {
  auto snapshot = readUploadable(path);
  if (!snapshot)
    return;
  auto relOpt = relativeTo(run_.rootDir, path);
  const std::string rel = relOpt ? *relOpt : path;
  if (!base::validUTF8(rel)) {
    reportInvalidName(rel);
    return;
  }
  std::string digest = base::sha256Hex(snapshot->content);
  const std::string hash = digest.substr(0, kContentHashLength);
  // The state recorded is the one the bytes were read from, so a later change is never taken
  // for the state already read.
  const FileStamp state{snapshot->version.size, snapshot->version.mtimeNanos};

  std::string previous;
  if (auto it = run_.contentHashes.find(rel); it != run_.contentHashes.end())
    previous = it->second;
  run_.contentHashes[rel] = hash;
  recordStamp(run_.fileStates, rel, state);
  if (!previous.empty() && previous != hash) {
    if (auto cb = settings().changeCallback)
      cb(rel, "", snapshot->content);
  }
  run_.pending[rel] = QueuedChange{std::move(digest), snapshot->version};
  run_.pendingChanged = true;
}

} // namespace watcher
