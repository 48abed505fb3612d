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

// One look at the watched tree, in named steps: what it may skip (begin), the first scan's
// knowledge of the service (learnWhatTheServiceHolds), the walk (reachStart, visitFolder,
// walkFolder with its files and entries), and what the look leaves for the next one (finish).
// Its state is explicit: `known` holds, per relative path, what the last looks saw of a folder
// and whether it is watched; the facility (`fs`) holds which folder is watched under which
// path, and follows a folder moved to another path when it is watched there again.
class Watcher::Look {
public:
  Look(Watcher& w, bool full) : w_(w), run_(w.run_), full_(full), known_(w.run_.fileStates) {}

  void run() {
    if (!begin())
      return;
    learnWhatTheServiceHolds();
    const int startFd = reachStart();
    const bool walked = startFd >= 0;
    if (walked) {
      run_.walks = walk_;
      auto top = known_.find(std::string_view(rel_));
      if (top == known_.end())
        top = known_.emplace(rel_, FolderState{}).first;
      top->second.seenInScan = walk_;
      // The watched folder itself is read each time: it is the anchor of everything below.
      walkFolder(startFd, 0, startFd, top->second);
    }
    finish(walked);
  }

private:
  // --- before the walk ---

  // The rule and git's listing for this look, the events that arrived, and whether the look is
  // partial (only where events were). False when there is nothing to look at.
  bool begin() {
    if (base::trimSpace(run_.rootDir).empty())
      return false;
    root_ = workspacecfg::cleanPath(run_.rootDir);
    if (std::exchange(run_.centralSettingsDue, false))
      w_.loadCentralSettings();
    rule_ = run_.rule;
    if (!rule_)
      return false;
    // Git is asked for its listing at the first scan of a run and again only when what it reads
    // changed: its control files (checked here), a .gitignore file or a new folder (met by the
    // walk, before anything they may hide is judged). Files judged with a listing made by this
    // look need no further question to git.
    judgedNow_ = std::exchange(run_.git.listedByStart, false);
    counts_.gitListings = run_.counts.gitListings;
    if (!run_.git.listed || stampsOf(run_.git.controlFiles) != run_.git.controlStamps)
      relist();
    // Every event that arrived names its folder before the look begins.
    w_.takeQueuedEvents();
    dirty_.swap(run_.events.dirty);
    lookedAt_ = std::chrono::steady_clock::now();
    fs_ = run_.events.fs;
    // Only where events were, while they tell of every change: each folder is watched, none was
    // lost, the rule and git's listing are those of the last full rescan, and that is recent.
    partial_ = !full_ && fs_ && run_.events.complete && !run_.events.overflowed &&
               lookedAt_ - run_.events.lastFull < kFullRescanEvery && !listedNow_ &&
               rule_ == run_.git.lastRule && run_.git.haveFolders && !run_.firstScanOfRun;
    if (partial_ && dirty_.empty()) {
      run_.counts = counts_;
      return false;
    }
    // The folders named, and those on the way to them (the watched folder's included).
    if (partial_) {
      for (const std::string& folder : dirty_) {
        for (std::string_view p = folder; onTheWay_.emplace(p).second && !p.empty();)
          p = splitFolder(p).first;
      }
    }
    // A partial look keeps the number of the full rescan it completes.
    walk_ = partial_ ? run_.walks : run_.walks + 1;
    knowFolders_ = run_.git.haveFolders;
    walkStartedAt_ = project::UploadRule::lookTime();
    ruleBefore_ = rule_;
    return true;
  }

  void relist() {
    ++counts_.gitListings;
    rule_ = w_.relistGit();
    listedNow_ = judgedNow_ = true;
  }

  // The first scan of a run knows, from the record of earlier uploads and sync's checkpoint,
  // what the service already holds; a file with that content is read but not sent.
  void learnWhatTheServiceHolds() {
    if (!std::exchange(run_.firstScanOfRun, false) || !(record_ = run_.record))
      return;
    const Settings s = w_.settings();
    scope_ = UploadScope{s.projectID, s.namespaceID, s.repositoryID, s.apiURL};
    onService_ = record_->load(scope_);
    run_.memoryToRelease = true;
    for (const auto& [path, digest] : onService_->accepted)
      run_.contentHashes.try_emplace(path, digest.substr(0, kContentHashLength));
  }

  // The watched folder, reached from the root without following a link and only through
  // folders the rule lets the walk enter; its descriptor, or -1.
  int reachStart() {
    prefix_ = relativeTo(root_, run_.watchDir).value_or("");
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t from = 0; fd >= 0 && from < prefix_.size();) {
      size_t slash = prefix_.find('/', from);
      if (slash == std::string::npos)
        slash = prefix_.size();
      rel_ = prefix_.substr(0, slash);
      const std::string folder = prefix_.substr(from, slash - from);
      const int next =
          rule_->folder(rel_) != project::LeftOut::None
              ? -1
              : ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
      from = slash + 1;
    }
    rel_ = prefix_;
    return fd;
  }

  // --- folders ---
  // Every stat and open is relative to an open folder (`anchor`): a folder whose entries changed
  // (or were never read) is opened and its entries read; one whose inode and change time are
  // those of the last walk holds the entries it held then, so it is not opened: its files and
  // folders are stat'ed relative to the nearest folder that was. `skip` is how much of `rel_`
  // the anchor's own path takes (with its "/").

  const char* pathFrom(size_t skip) const { return rel_.c_str() + skip; }
  void setRel(size_t base, std::string_view name) {
    rel_.resize(base);
    if (base > 0)
      rel_ += '/';
    rel_ += name;
  }

  // A folder met in the walk (`rel_`), whose status the caller took relative to `anchor`:
  // watched, judged (the verdict kept while the folder is unchanged), then walked when the rule
  // lets the walk enter it.
  void visitFolder(int anchor, size_t skip, const struct stat& stated) {
    auto found = known_.find(std::string_view(rel_));
    const bool newFolder = found == known_.end() || (found->second.seenInScan != walk_ &&
                                                     found->second.seenInScan + 1 != walk_);
    if (found == known_.end())
      found = known_.emplace(rel_, FolderState{}).first;
    FolderState& child = found->second;
    child.seenInScan = walk_;
    struct stat st = stated;
    if (!watch(child, anchor, skip, st))
      return;
    if (knowFolders_ && !listedNow_ && newFolder)
      relist(); // a new folder: git's listing does not know what it holds
    const bool unchanged =
        child.settled && child.inode == st.st_ino && child.ctimeNanos == ctimeNanos(st);
    const project::LeftOut verdict = judge(child, unchanged, anchor, skip);
    child.inode = st.st_ino;
    child.ctimeNanos = ctimeNanos(st);
    // Kept only when no later change of the folder can share the time the stat gave.
    child.settled = project::UploadRule::settledBefore(ctimeNanos(st), walkStartedAt_);
    if (!unchanged)
      child.entriesKnown = false;
    if (verdict != project::LeftOut::None) {
      // Left out now: nothing below it is walked, or watched, any more.
      if (!child.folders.empty())
        forgetBelow(rel_, false);
      child.files.clear();
      child.folders.clear();
      child.gitignore.reset();
      child.entriesKnown = false;
      return;
    }
    ++depth_;
    if (child.entriesKnown) {
      walkFolder(anchor, skip, -1, child);
    } else {
      const int fd =
          ::openat(anchor, pathFrom(skip), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0)
        walkFolder(fd, rel_.size() + 1, fd, child);
    }
    --depth_;
  }

  // Watches the folder when it may be another one than the last look watched here (an inode
  // number can be given again to a folder made after one was removed, and a folder moved here
  // keeps its watch, which the facility then places here): adding a watch a folder has costs
  // one call. `st` becomes its status once watched (a change from then on is reported, one
  // before it is seen here); false when it is no longer a folder.
  bool watch(FolderState& child, int anchor, size_t skip, struct stat& st) {
    if (!fs_ || (child.watched && child.inode == st.st_ino && child.ctimeNanos == ctimeNanos(st)))
      return true;
    child.watched = static_cast<bool>(fs_->add(root_ + "/" + rel_));
    unwatched_ = unwatched_ || !child.watched;
    return !child.watched || (::fstatat(anchor, pathFrom(skip), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISDIR(st.st_mode));
  }

  // The rule's verdict on the folder, kept while it and the rule are unchanged.
  project::LeftOut judge(FolderState& child, bool unchanged, int anchor, size_t skip) {
    if (unchanged && child.verdictRule == run_.ruleGeneration)
      return child.verdict;
    project::LeftOut verdict = rule_->folder(rel_);
    if (verdict == project::LeftOut::IgnoredByGit && !listedNow_ &&
        changedSinceListing(*rule_, rel_, anchor, pathFrom(skip))) {
      relist(); // git is asked about what appeared in it
      verdict = rule_->folder(rel_);
    }
    child.verdictRule = run_.ruleGeneration;
    child.verdict = verdict;
    return verdict;
  }

  // A folder that left the tree (`itself`) or the walk (what is below it): its watches end and
  // what the looks knew of it goes, so that it is met as new when it comes back.
  void forgetBelow(const std::string& folder, bool itself) {
    if (fs_) {
      if (itself)
        fs_->remove(root_ + "/" + folder);
      else
        fs_->removeBelow(root_ + "/" + folder);
    }
    std::erase_if(known_, [&](const auto& entry) {
      const std::string& path = entry.first;
      return (itself && path == folder) || (path.size() > folder.size() &&
                                            path.starts_with(folder) && path[folder.size()] == '/');
    });
  }

  // The folder `rel_` below `anchor`. With `ownFd` (the folder itself, closed here) its entries
  // are read; without, it holds the entries the state names.
  void walkFolder(int anchor, size_t skip, int ownFd, FolderState& state) {
    ++counts_.foldersEntered;
    Here here{rel_.size(), ownFd >= 0 ? ownFd : anchor, 0, !partial_ || dirty_.contains(rel_)};
    here.skip = ownFd >= 0 ? (here.base > 0 ? here.base + 1 : 0) : skip;
    project::FolderEntries* entries = nullptr;
    if (ownFd >= 0) {
      if (run_.entryBuffers.size() <= depth_)
        run_.entryBuffers.push_back(std::make_unique<project::FolderEntries>());
      entries = run_.entryBuffers[depth_].get();
      entries->read(ownFd);
    }
    lookAtGitignore(here, state,
                    entries ? entries->holds(".gitignore") : state.gitignore.has_value());
    here.sameRule = rule_ == run_.git.lastRule;
    if (entries) {
      walkReadEntries(here, *entries, state);
      ::close(ownFd);
    } else {
      walkKnownEntries(here, state);
    }
    rel_.resize(here.base);
  }

  // Where a folder's entries are reached: `rel_`'s length for it, the open folder they are
  // relative to and how much of `rel_` that one's path takes, and whether its files are looked
  // at (a partial look passes a folder no event named without looking at its files).
  struct Here {
    size_t base;
    int fd;
    size_t skip;
    bool lookHere;
    bool sameRule = false; // the rule is the one of the last look (set once the .gitignore is)
    const project::UploadRule* judgedBy = nullptr; // the rule judgedByListing answered for
    bool folderJudged = false;
  };

  // The folder's .gitignore, before anything it may hide is judged (unchanged entries: it is
  // there when it was): a new or changed one means git's listing is asked again.
  void lookAtGitignore(const Here& here, FolderState& state, bool present) {
    std::optional<FileStamp> now;
    if (present) {
      setRel(here.base, ".gitignore");
      struct stat st {};
      if (::fstatat(here.fd, pathFrom(here.skip), &st, AT_SYMLINK_NOFOLLOW) == 0)
        now = FileStamp{static_cast<long long>(st.st_size), mtimeNanos(st)};
      rel_.resize(here.base);
    }
    const bool changed = now != state.gitignore;
    state.gitignore = now;
    if (changed && knowFolders_ && !listedNow_)
      relist();
  }

  // A folder below that no event named, with nothing named below it: as it was.
  bool untouched(const struct stat* st) const {
    if (!partial_ || onTheWay_.contains(rel_))
      return false;
    const auto it = known_.find(std::string_view(rel_));
    if (it == known_.end())
      return false;
    const FolderState& c = it->second;
    return c.watched && c.verdictRule == run_.ruleGeneration &&
           (!st || (c.inode == st->st_ino && c.ctimeNanos == ctimeNanos(*st)));
  }

  // The entries of the last look: each file is stat'ed, each folder visited.
  void walkKnownEntries(Here& here, FolderState& state) {
    std::vector<NamedStamp>& files = state.files;
    size_t kept = 0;
    for (size_t k = 0; here.lookHere && k < files.size(); ++k) {
      NamedStamp& f = files[k];
      setRel(here.base, f.name);
      if (!visitFile(here, &f, nullptr, f))
        continue;
      if (kept != k)
        files[kept] = std::move(f);
      ++kept;
    }
    if (here.lookHere)
      files.resize(kept);
    for (const std::string& name : state.folders) {
      setRel(here.base, name);
      if (!here.lookHere && untouched(nullptr))
        continue;
      struct stat st {};
      if (::fstatat(here.fd, pathFrom(here.skip), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode) || untouched(&st))
        continue;
      visitFolder(here.fd, here.skip, st);
    }
  }

  // The entries as read: the files' states are updated where they stand while the names are
  // those of the last look (FileMerge), each folder is visited, and the folders gone since the
  // last look are forgotten.
  void walkReadEntries(Here& here, const project::FolderEntries& entries, FolderState& state) {
    FileMerge files{state.files};
    FolderNames folders{state.folders};
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string_view name = entries.name(i);
      setRel(here.base, name);
      struct stat st {};
      bool haveStat = false;
      unsigned char type = entries.type(i);
      if (type == DT_UNKNOWN || type == DT_DIR) {
        if (::fstatat(here.fd, entries.cName(i), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        folders.met(name);
        if (!untouched(&st))
          visitFolder(here.fd, here.skip, st);
        continue;
      }
      if (type != DT_REG || base::isWriteTemporary(name))
        continue;
      NamedStamp* prev = files.previous(name);
      NamedStamp fresh{prev ? std::string() : std::string(name), {}, false};
      if (visitFile(here, prev, haveStat ? &st : nullptr, prev ? *prev : fresh))
        files.keep(prev, std::move(fresh));
    }
    files.finish();
    for (const std::string& gone : folders.finish())
      forgetBelow(rel_.substr(0, here.base) + (here.base > 0 ? "/" : "") + gone, true);
    state.entriesKnown = true;
  }

  // The states of a folder's files as its entries are read in ascending order: kept where they
  // stand while the names are the last look's; from the first difference on (a file added or
  // gone) rebuilt.
  struct FileMerge {
    explicit FileMerge(std::vector<NamedStamp>& f) : files(f) {}
    std::vector<NamedStamp>& files;
    std::vector<NamedStamp> rebuilt;
    bool diverged = false;
    size_t kept = 0;   // of `files`, in place
    size_t cursor = 0; // into `files`, whose names ascend like the entries'

    // The state the last look had of the file `name`, or null.
    NamedStamp* previous(std::string_view name) {
      while (cursor < files.size() && files[cursor].name < name)
        ++cursor;
      return cursor < files.size() && files[cursor].name == name ? &files[cursor++] : nullptr;
    }
    void keep(NamedStamp* prev, NamedStamp&& fresh) {
      if (prev && !diverged && prev == &files[kept]) {
        ++kept;
        return;
      }
      if (!std::exchange(diverged, true)) {
        rebuilt.reserve(files.size() + 1);
        for (size_t j = 0; j < kept; ++j)
          rebuilt.push_back(std::move(files[j]));
      }
      rebuilt.push_back(prev ? std::move(*prev) : std::move(fresh));
    }
    void finish() {
      if (diverged)
        files = std::move(rebuilt);
      else
        files.resize(kept);
    }
  };

  // The names of a folder's folders as its entries are read in ascending order, kept when they
  // differ from the last look's; finish() gives those that are gone.
  struct FolderNames {
    explicit FolderNames(std::vector<std::string>& n) : names(n) {}
    std::vector<std::string>& names;
    std::vector<std::string> read; // when they differ
    size_t same = 0;
    bool differ = false;

    void met(std::string_view name) {
      if (!differ && same < names.size() && names[same] == name) {
        ++same;
        return;
      }
      if (!std::exchange(differ, true))
        read.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(same));
      read.emplace_back(name);
    }
    std::vector<std::string> finish() {
      std::vector<std::string> gone;
      if (!differ) {
        gone.assign(names.begin() + static_cast<std::ptrdiff_t>(same), names.end());
        names.resize(same);
        return gone;
      }
      std::set_difference(names.begin(), names.end(), read.begin(), read.end(),
                          std::back_inserter(gone));
      names = std::move(read);
      return gone;
    }
  };

  // --- files ---

  // A regular file of the folder (`rel_`), `prev` its state of the last look (or null); false
  // when the file is not kept (no longer a regular file, or gone). Its state goes into `entry`.
  bool visitFile(Here& here, NamedStamp* prev, const struct stat* stated, NamedStamp& entry) {
    // Every parent folder was entered, so only the tests on the file itself remain; the rule's
    // verdict on a name holds while the rule is the one of the last look.
    if (prev && prev->leftOut && here.sameRule)
      return true;
    if ((!prev || !here.sameRule) && rule_->file(rel_) != project::LeftOut::None) {
      entry.stamp = {};
      entry.leftOut = true;
      return true;
    }
    struct stat st {};
    if (stated)
      st = *stated;
    else if (::fstatat(here.fd, pathFrom(here.skip), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (!S_ISREG(st.st_mode))
      return false;
    const FileStamp stamp{static_cast<long long>(st.st_size), mtimeNanos(st)};
    if (prev && !prev->leftOut && prev->stamp == stamp)
      return true;
    entry.stamp = stamp;
    entry.leftOut = false;
    ++counts_.filesRead;
    auto snapshot = readUploadableAt(here.fd, std::string(pathFrom(here.skip)));
    if (!snapshot)
      return true;
    // The state the bytes were read from, which the file may have reached after the stat.
    entry.stamp = FileStamp{snapshot->version.size, snapshot->version.mtimeNanos};
    if (!base::validUTF8(rel_))
      w_.reportInvalidName(rel_);
    else
      w_.queueContentChange(rel_, std::move(*snapshot), judgedByListing(here));
    return true;
  }

  // Whether the listing in use judged the files of this folder: not when the folder changed
  // after the listing began (they are put to git before they are sent).
  bool judgedByListing(Here& here) {
    if (!judgedNow_)
      return false;
    if (here.judgedBy != rule_.get()) {
      here.judgedBy = rule_.get();
      here.folderJudged = !rule_->unjudged(std::string_view(rel_).substr(0, here.base));
    }
    return here.folderJudged;
  }

  // --- after the walk ---

  // A full look forgets (and stops watching) what it no longer met; either kind notes what the
  // events can tell the next look. The first look of a run drops the record's entries of files
  // it no longer sees.
  void finish(bool walked) {
    if (walked && !partial_) {
      std::vector<std::string> gone;
      for (const auto& [path, folder] : known_)
        if (folder.seenInScan != walk_ && folder.watched)
          gone.push_back(path);
      std::erase_if(known_, [this](const auto& entry) { return entry.second.seenInScan != walk_; });
      if (fs_)
        for (const std::string& path : gone)
          fs_->remove(root_ + "/" + path);
      run_.git.haveFolders = true;
      run_.git.lastRule = rule_;
      run_.events.complete = fs_ && !unwatched_;
      run_.events.overflowed = false;
      run_.events.lastFull = lookedAt_;
    }
    // The folders a partial look passed were judged by the rule before: another one (git
    // asked again on the way) needs a full look.
    if (partial_ && (unwatched_ || rule_ != ruleBefore_))
      run_.events.complete = false;
    if (onService_ && walked) {
      // Entries of files the scan no longer sees go, where that changes no later decision; the
      // scan sees nothing outside the watched folder.
      std::map<std::string, std::string> unseen;
      for (const auto& [path, value] : onService_->droppable) {
        if (!hasStamp(known_, path) && (prefix_.empty() || path.starts_with(prefix_ + "/")))
          unseen.emplace(path, value);
      }
      w_.reportRecordResult(record_->forget(scope_, unseen));
    }
    run_.counts = counts_;
    run_.memoryToRelease = run_.memoryToRelease || counts_.filesRead > 0;
  }

  Watcher& w_;
  RunState& run_;
  const bool full_;
  StampMap& known_;
  std::string root_;
  std::shared_ptr<const project::UploadRule> rule_, ruleBefore_;
  bool listedNow_ = false;
  bool judgedNow_ = false; // files judged by a listing made for this look (or Start's)
  ScanCounts counts_;
  std::unordered_set<std::string> dirty_;    // folders events named
  std::unordered_set<std::string> onTheWay_; // and the folders on the way to them
  std::chrono::steady_clock::time_point lookedAt_;
  std::shared_ptr<platform::FsWatcher> fs_;
  bool partial_ = false;
  bool unwatched_ = false; // a folder of this look could not be watched
  std::shared_ptr<UploadRecord> record_;
  std::optional<UploadRecord::Known> onService_;
  UploadScope scope_;
  uint64_t walk_ = 0;
  bool knowFolders_ = false;
  // A folder's change time from before this instant can be trusted to show a later change.
  long long walkStartedAt_ = 0;
  size_t depth_ = 0;
  std::string rel_;    // the current folder's relative path, extended in place per entry
  std::string prefix_; // the watched folder's
};

void Watcher::scanForChanges(bool full) {
  Look(*this, full).run();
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
