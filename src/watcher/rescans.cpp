// The rescans of the watched tree: what each folder and file looked like, and what changed.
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

// Where `name` stands, or belongs, among a folder's names (ascending).
template <class Stamps> auto nameAt(Stamps& v, std::string_view name) {
  return std::lower_bound(v.begin(), v.end(), name,
                          [](const auto& e, std::string_view n) { return e.name < n; });
}

} // namespace

void Watcher::recordStamp(StampMap& m, std::string_view rel, FileStamp stamp) {
  const auto [folder, name] = splitFolder(rel);
  auto it = m.find(folder);
  if (it == m.end())
    it = m.emplace(std::string(folder), FolderState{}).first;
  auto& v = it->second.files;
  auto at = nameAt(v, name);
  if (at != v.end() && at->name == name)
    *at = NamedStamp{std::string(name), stamp, false};
  else
    v.insert(at, NamedStamp{std::string(name), stamp, false});
}

bool Watcher::hasStamp(const StampMap& m, std::string_view rel) {
  const auto [folder, name] = splitFolder(rel);
  auto it = m.find(folder);
  if (it == m.end())
    return false;
  const auto& v = it->second.files;
  auto at = nameAt(v, name);
  return at != v.end() && at->name == name && !at->leftOut;
}

void Watcher::eraseStamp(StampMap& m, std::string_view rel) {
  const auto [folder, name] = splitFolder(rel);
  auto it = m.find(folder);
  if (it == m.end())
    return;
  auto& v = it->second.files;
  auto at = nameAt(v, name);
  if (at != v.end() && at->name == name)
    v.erase(at);
  // The folder's entries are read again, so the next scan meets the file as a new one.
  it->second.entriesKnown = false;
}

void Watcher::scanForChanges(bool full) {
  const std::string root = workspacecfg::cleanPath(run_.rootDir);
  if (base::trimSpace(run_.rootDir).empty())
    return;
  if (std::exchange(run_.centralSettingsDue, false))
    loadCentralSettings();
  auto rule = run_.rule;
  if (!rule)
    return;
  // Git is asked for its listing at the first scan of a run and again only when what it reads
  // changed: its control files (checked here), a .gitignore file or a new folder (met by the
  // walk, before anything they may hide is judged). Files judged with a listing made by this
  // scan need no further question to git.
  bool listedNow = false;
  // Files judged by a listing made for this scan (or by Start's, not walked with yet).
  bool judgedNow = std::exchange(run_.git.listedByStart, false);
  ScanCounts counts;
  counts.gitListings = run_.counts.gitListings;
  auto relist = [&] {
    ++counts.gitListings;
    rule = relistGit();
    listedNow = judgedNow = true;
  };
  if (!run_.git.listed || stampsOf(run_.git.controlFiles) != run_.git.controlStamps)
    relist();

  // Every event that arrived names its folder before the look begins.
  takeQueuedEvents();
  std::unordered_set<std::string> dirty;
  dirty.swap(run_.events.dirty);
  const auto lookedAt = std::chrono::steady_clock::now();
  const std::shared_ptr<platform::FsWatcher> fs = run_.events.fs;
  // Only where events were, while they tell of every change: each folder is watched, none was
  // lost, the rule and git's listing are those of the last full rescan, and that is recent.
  const bool partial = !full && fs && run_.events.complete && !run_.events.overflowed &&
                       lookedAt - run_.events.lastFull < kFullRescanEvery && !listedNow &&
                       rule == run_.git.lastRule && run_.git.haveFolders && !run_.firstScanOfRun;
  if (partial && dirty.empty()) {
    run_.counts = counts;
    return;
  }
  // The folders named, and those on the way to them (the watched folder's included).
  std::unordered_set<std::string> onTheWay;
  if (partial) {
    for (const std::string& folder : dirty) {
      for (std::string_view p = folder;;) {
        if (!onTheWay.emplace(p).second)
          break;
        if (p.empty())
          break;
        p = splitFolder(p).first;
      }
    }
  }
  bool unwatched = false; // a folder of this look could not be watched

  // The first scan of a run knows, from the record of earlier uploads and sync's checkpoint,
  // what the service already holds; a file with that content is read but not sent.
  std::shared_ptr<UploadRecord> record;
  std::optional<UploadRecord::Known> onService;
  UploadScope scope;
  if (std::exchange(run_.firstScanOfRun, false) && (record = run_.record)) {
    const Settings s = settings();
    scope = UploadScope{s.projectID, s.namespaceID, s.repositoryID, s.apiURL};
    onService = record->load(scope);
    run_.memoryToRelease = true;
    for (const auto& [path, digest] : onService->accepted)
      run_.contentHashes.try_emplace(path, digest.substr(0, kContentHashLength));
  }
  // What the last walk saw of each folder is updated in place: an unchanged folder's entry is
  // looked up once and its files' states stay where they are, so a look at an unchanged tree
  // allocates nothing.
  StampMap& known = run_.fileStates;
  // A partial look keeps the number of the full rescan it completes.
  const uint64_t walk = partial ? run_.walks : run_.walks + 1;
  const bool knowFolders = run_.git.haveFolders;
  // A folder's change time from before this instant can be trusted to show a later change.
  const long long walkStartedAt = project::UploadRule::lookTime();
  size_t depth = 0;

  // Depth first, symbolic links never followed. Every stat and open is relative to an open
  // folder (`anchor`): a folder whose entries changed (or were never read) is opened and its
  // entries read; one whose inode and change time are those of the last walk holds the entries
  // it held then, so it is not opened: its files and folders are stat'ed relative to the nearest
  // folder that was.
  std::string rel; // the current folder's relative path, extended in place per entry
  // `skip`: how much of `rel` the anchor's own path takes (with its "/").
  auto pathFrom = [&](size_t skip) { return rel.c_str() + skip; };
  auto setRel = [&](size_t base, std::string_view name) {
    rel.resize(base);
    if (base > 0)
      rel += '/';
    rel += name;
  };

  // A folder met in the walk (`rel`), whose status `st` the caller took relative to `anchor`:
  // judged (the verdict kept while the folder is unchanged), then walked when the rule lets
  // the walk enter it.
  auto visitFolder = [&](auto& walkFolder, int anchor, size_t skip, const struct stat& stated) {
    auto found = known.find(std::string_view(rel));
    const bool newFolder = found == known.end() || (found->second.seenInScan != walk &&
                                                    found->second.seenInScan + 1 != walk);
    if (found == known.end())
      found = known.emplace(rel, FolderState{}).first;
    FolderState& child = found->second;
    child.seenInScan = walk;
    struct stat st = stated;
    // Watched again when it may be another folder (an inode number can be given again to a
    // folder made after one was removed): adding a watch a folder has costs one call.
    if (fs && (!child.watched || child.inode != st.st_ino || child.ctimeNanos != ctimeNanos(st))) {
      child.watched = static_cast<bool>(fs->add(root + "/" + rel));
      unwatched = unwatched || !child.watched;
      // Its status once watched: a change from then on is reported, one before it is seen here.
      if (child.watched && (::fstatat(anchor, pathFrom(skip), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                            !S_ISDIR(st.st_mode)))
        return;
    }
    if (knowFolders && !listedNow && newFolder)
      relist(); // a new folder: git's listing does not know what it holds
    const bool unchanged =
        child.settled && child.inode == st.st_ino && child.ctimeNanos == ctimeNanos(st);
    project::LeftOut verdict;
    if (unchanged && child.verdictRule == run_.ruleGeneration) {
      verdict = child.verdict;
    } else {
      verdict = rule->folder(rel);
      if (verdict == project::LeftOut::IgnoredByGit && !listedNow &&
          changedSinceListing(*rule, rel, anchor, pathFrom(skip))) {
        relist(); // git is asked about what appeared in it
        verdict = rule->folder(rel);
      }
      child.verdictRule = run_.ruleGeneration;
      child.verdict = verdict;
    }
    child.inode = st.st_ino;
    child.ctimeNanos = ctimeNanos(st);
    // Kept only when no later change of the folder can share the time the stat gave.
    child.settled = project::UploadRule::settledBefore(ctimeNanos(st), walkStartedAt);
    if (!unchanged)
      child.entriesKnown = false;
    if (verdict != project::LeftOut::None) {
      child.files.clear();
      child.folders.clear();
      child.gitignore.reset();
      child.entriesKnown = false;
      return;
    }
    ++depth;
    if (child.entriesKnown) {
      walkFolder(walkFolder, anchor, skip, -1, child);
    } else {
      const int fd =
          ::openat(anchor, pathFrom(skip), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0)
        walkFolder(walkFolder, fd, rel.size() + 1, fd, child);
    }
    --depth;
  };

  // The folder `rel` below `anchor` (`skip` as for pathFrom). With `ownFd` (the folder itself,
  // closed here) its entries are read; without, it holds the entries the state names.
  auto walkFolder = [&](auto& self, int anchor, size_t skip, int ownFd,
                        FolderState& state) -> void {
    ++counts.foldersEntered;
    const size_t base = rel.size();
    // A partial look passes a folder no event named without looking at its files.
    const bool lookHere = !partial || dirty.contains(rel);
    // A folder below that no event named, with nothing named below it: as it was.
    auto untouched = [&](const struct stat* st) {
      if (!partial || onTheWay.contains(rel))
        return false;
      const auto it = known.find(std::string_view(rel));
      if (it == known.end())
        return false;
      const FolderState& c = it->second;
      return c.watched && c.verdictRule == run_.ruleGeneration &&
             (!st || (c.inode == st->st_ino && c.ctimeNanos == ctimeNanos(*st)));
    };
    // The anchor of what this folder holds: the folder itself when it is open.
    const int here = ownFd >= 0 ? ownFd : anchor;
    const size_t hereSkip = ownFd >= 0 ? (base > 0 ? base + 1 : 0) : skip;
    project::FolderEntries* entries = nullptr;
    if (ownFd >= 0) {
      if (run_.entryBuffers.size() <= depth)
        run_.entryBuffers.push_back(std::make_unique<project::FolderEntries>());
      entries = run_.entryBuffers[depth].get();
      entries->read(ownFd);
    }
    // Whether the listing in use judged this folder's files: not when the folder changed after
    // the listing began (they are put to git before they are sent).
    const project::UploadRule* judgedBy = nullptr;
    bool folderJudged = false;
    auto judgedByListing = [&] {
      if (!judgedNow)
        return false;
      if (judgedBy != rule.get()) {
        judgedBy = rule.get();
        folderJudged = !rule->unjudged(std::string_view(rel).substr(0, base));
      }
      return folderJudged;
    };
    // This folder's .gitignore, before anything it may hide is judged (unchanged entries: it is
    // there when it was).
    {
      std::optional<FileStamp> now;
      if (entries ? entries->holds(".gitignore") : state.gitignore.has_value()) {
        setRel(base, ".gitignore");
        struct stat st {};
        if (::fstatat(here, pathFrom(hereSkip), &st, AT_SYMLINK_NOFOLLOW) == 0)
          now = FileStamp{static_cast<long long>(st.st_size), mtimeNanos(st)};
        rel.resize(base);
      }
      const bool changed = now != state.gitignore;
      state.gitignore = now;
      if (changed && knowFolders && !listedNow)
        relist();
    }
    // The rule's verdict on a name holds while the rule is the one of the last scan.
    const bool sameRule = rule == run_.git.lastRule;
    // A regular file of the folder, `prev` its state of the last scan (or null); the state to
    // keep, or null when the file is not kept (no longer a regular file, or gone).
    auto visitFile = [&](NamedStamp* prev, const struct stat* stated, NamedStamp& entry) -> bool {
      // Every parent folder was entered, so only the tests on the file itself remain.
      if (prev && prev->leftOut && sameRule)
        return true;
      if ((!prev || !sameRule) && rule->file(rel) != project::LeftOut::None) {
        entry.stamp = {};
        entry.leftOut = true;
        return true;
      }
      struct stat st {};
      if (stated)
        st = *stated;
      else if (::fstatat(here, pathFrom(hereSkip), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
      if (!S_ISREG(st.st_mode))
        return false;
      const FileStamp stamp{static_cast<long long>(st.st_size), mtimeNanos(st)};
      if (prev && !prev->leftOut && prev->stamp == stamp)
        return true;
      entry.stamp = stamp;
      entry.leftOut = false;
      ++counts.filesRead;
      auto snapshot = readUploadableAt(here, std::string(pathFrom(hereSkip)));
      if (!snapshot)
        return true;
      // The state the bytes were read from, which the file may have reached after the stat.
      entry.stamp = FileStamp{snapshot->version.size, snapshot->version.mtimeNanos};
      if (!base::validUTF8(rel))
        reportInvalidName(rel);
      else
        queueContentChange(rel, std::move(*snapshot), judgedByListing());
      return true;
    };

    std::vector<NamedStamp>& files = state.files;
    if (!entries) {
      // The entries of the last scan: each file is stat'ed, each folder visited.
      size_t kept = 0;
      for (size_t k = 0; lookHere && k < files.size(); ++k) {
        NamedStamp& f = files[k];
        setRel(base, f.name);
        if (!visitFile(&f, nullptr, f))
          continue;
        if (kept != k)
          files[kept] = std::move(f);
        ++kept;
      }
      if (lookHere)
        files.resize(kept);
      for (const std::string& name : state.folders) {
        setRel(base, name);
        if (!lookHere && untouched(nullptr))
          continue;
        struct stat st {};
        if (::fstatat(here, pathFrom(hereSkip), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || untouched(&st))
          continue;
        visitFolder(self, here, hereSkip, st);
      }
      rel.resize(base);
      return;
    }

    // The entries as read: the files' states are updated where they stand while the names are
    // those of the last scan; from the first difference on (a file added or gone) they are
    // rebuilt.
    std::vector<NamedStamp> rebuilt;
    bool diverged = false;
    size_t kept = 0; // of `files`, in place
    auto diverge = [&] {
      if (std::exchange(diverged, true))
        return;
      rebuilt.reserve(files.size() + 1);
      for (size_t j = 0; j < kept; ++j)
        rebuilt.push_back(std::move(files[j]));
    };
    auto keep = [&](NamedStamp* prev, NamedStamp&& fresh) {
      if (prev && !diverged && prev == &files[kept]) {
        ++kept;
        return;
      }
      diverge();
      rebuilt.push_back(prev ? std::move(*prev) : std::move(fresh));
    };
    std::vector<std::string> folders; // of this read, kept when they differ
    size_t sameFolders = 0;
    bool foldersDiffer = false;
    size_t cursor = 0; // into `files`, whose names ascend like the entries'
    for (size_t i = 0; i < entries->size(); ++i) {
      const std::string_view name = entries->name(i);
      setRel(base, name);
      struct stat st {};
      bool haveStat = false;
      unsigned char type = entries->type(i);
      if (type == DT_UNKNOWN || type == DT_DIR) {
        if (::fstatat(ownFd, entries->cName(i), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (!foldersDiffer && sameFolders < state.folders.size() &&
            state.folders[sameFolders] == name) {
          ++sameFolders;
        } else if (!foldersDiffer) {
          foldersDiffer = true;
          folders.assign(state.folders.begin(), state.folders.begin() + sameFolders);
        }
        if (foldersDiffer)
          folders.emplace_back(name);
        if (!untouched(&st))
          visitFolder(self, ownFd, hereSkip, st);
        continue;
      }
      if (type != DT_REG || base::isWriteTemporary(name))
        continue;
      while (cursor < files.size() && files[cursor].name < name)
        ++cursor;
      NamedStamp* prev =
          cursor < files.size() && files[cursor].name == name ? &files[cursor++] : nullptr;
      NamedStamp fresh{prev ? std::string() : std::string(name), {}, false};
      NamedStamp& entry = prev ? *prev : fresh;
      if (visitFile(prev, haveStat ? &st : nullptr, entry))
        keep(prev, std::move(fresh));
    }
    rel.resize(base);
    ::close(ownFd);
    if (diverged)
      files = std::move(rebuilt);
    else
      files.resize(kept);
    if (foldersDiffer)
      state.folders = std::move(folders);
    else
      state.folders.resize(sameFolders);
    state.entriesKnown = true;
  };

  // The walk starts at the watched folder, reached from the root without following a link and
  // only through folders the rule lets the walk enter.
  const std::string prefix = relativeTo(root, run_.watchDir).value_or("");
  int startFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t from = 0; startFd >= 0 && from < prefix.size();) {
    size_t slash = prefix.find('/', from);
    if (slash == std::string::npos)
      slash = prefix.size();
    rel = prefix.substr(0, slash);
    const std::string folder = prefix.substr(from, slash - from);
    const int next =
        rule->folder(rel) != project::LeftOut::None
            ? -1
            : ::openat(startFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(startFd);
    startFd = next;
    from = slash + 1;
  }
  rel = prefix;
  const bool walked = startFd >= 0;
  const auto ruleBefore = rule;
  if (walked) {
    run_.walks = walk;
    auto top = known.find(std::string_view(rel));
    if (top == known.end())
      top = known.emplace(rel, FolderState{}).first;
    top->second.seenInScan = walk;
    // The watched folder itself is read each time: it is the anchor of everything below.
    walkFolder(walkFolder, startFd, 0, startFd, top->second);
    if (!partial) {
      // What the walk no longer met goes (a folder removed, or one now outside the walk).
      std::erase_if(known, [walk](const auto& entry) { return entry.second.seenInScan != walk; });
      run_.git.haveFolders = true;
      run_.git.lastRule = rule;
      run_.events.complete = fs && !unwatched;
      run_.events.overflowed = false;
      run_.events.lastFull = lookedAt;
    }
  }
  if (partial) {
    // The folders passed were judged by the rule before: another one (git asked again on the
    // way) needs a full look.
    if (unwatched || rule != ruleBefore)
      run_.events.complete = false;
  }

  if (onService && walked) {
    // Entries of files the scan no longer sees go, where that changes no later decision; the
    // scan sees nothing outside the watched folder.
    std::map<std::string, std::string> unseen;
    for (const auto& [path, value] : onService->droppable) {
      if (!hasStamp(known, path) && (prefix.empty() || path.starts_with(prefix + "/")))
        unseen.emplace(path, value);
    }
    reportRecordResult(record->forget(scope, unseen));
  }
  run_.counts = counts;
  run_.memoryToRelease = run_.memoryToRelease || counts.filesRead > 0;
}

void Watcher::queueContentChange(const std::string& rel, base::FileSnapshot snapshot,
                                 bool judgedByListing) {
  std::string digest = base::sha256Hex(snapshot.content);
  const std::string hash = digest.substr(0, kContentHashLength);
  auto& recorded = run_.contentHashes[rel];
  if (recorded == hash)
    return;
  recorded = hash;
  run_.pending[rel] = QueuedChange{std::move(digest), snapshot.version, judgedByListing};
  run_.pendingChanged = true;
}

void Watcher::reportInvalidName(const std::string& rel) {
  // Told once per file; past the bound, further names are left out without a line.
  if (run_.invalidNames.size() >= kMaxInvalidNames || !run_.invalidNames.insert(rel).second)
    return;
  if (auto out = settings().errorOut)
    out("[quorvel] skipping file whose name is not valid UTF-8: " + base::goQuote(rel) + "\n");
}

} // namespace watcher
