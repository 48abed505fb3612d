#pragma once
// The repository watcher of the MCP server: keeps the service's knowledge base in step with one
// repository (a periodic scan plus the file-change events of the root and the workspace's state
// folder) and triggers the rewrite of the agents' rule files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/concurrent_files.h"
#include "base/context.h"
#include "base/error.h"
#include "quorvel/client.h"
#include "quorvel/records.h"
#include "workspacecfg/upload_checkpoint.h"

namespace platform {
class FsWatcher;
struct FsEvent;
} // namespace platform

namespace quorvel {
class FileSender;
} // namespace quorvel

namespace project {
enum class LeftOut;
class FolderEntries;
class UploadRule;
struct GitRepository;
struct UploadSelection;
} // namespace project

namespace watcher {

class UploadRecord;
using UploadScope = workspacecfg::UploadScope;

struct FileChange {
  std::string Path;
  std::string Content;
  std::chrono::system_clock::time_point Timestamp;
};

using ChangeCallback =
    std::function<void(const std::string&, const std::string&, const std::string&)>;

// Watcher settings; filled in memory only.
struct Config {
  std::string ProjectID;
  std::string Namespace;
  std::string RepositoryID;
  std::vector<std::string> Patterns;
  std::vector<std::string> Exclude;
  std::string Debounce; // a duration text such as "5s"
  int BatchSize = 0;
  std::string APIURL;
  bool Enabled = false;
};

// The watcher's own patterns, for a workspace without watch.yaml.
const std::vector<std::string>& defaultPatterns(); // the 21 include patterns
const std::vector<std::string>& defaultExclude();  // the 55 exclude patterns

inline constexpr std::string_view kBootstrapMarker = "<!-- quorvel:bootstrap:v1 -->";
inline constexpr std::string_view kSuspendedText =
    "Quorvel MCP temporariamente suspenso: a API retornou 403 repetidamente. Avise o usuario de "
    "que o agente nao esta conseguindo usar o Quorvel agora, mas o MCP vai tentar novamente "
    "automaticamente.";

// "%d:%d" of the size in bytes and the modification time in nanoseconds since the epoch.
std::string fileState(long long size, long long mtimeNanos);
// First 16 characters of the lower-case hex SHA-256 of the content.
std::string contentHash(std::string_view content);

// Any thread may call the public methods. A run (Start to Stop) has one loop thread, which alone
// touches the run's state: the others post their requests to it, or read the snapshot it
// publishes (the folders, the queued paths, the scan counts, whether it runs).
class Watcher {
public:
  Watcher(std::string apiURL, std::string apiKey);
  ~Watcher(); // stops a running watcher (its last upload included)
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Settings: safe to change while the loop runs; they take effect at the loop's next use.
  // Patterns or excludes given here replace, for every later run, those of the workspace (its
  // watch.yaml, else the built-in ones).
  void Configure(const Config& cfg);
  void SetProject(std::string_view projectID, std::string_view namespaceID);
  void SetRepository(std::string_view repositoryID);
  void SetSOTFiles(const std::vector<std::string>& paths);
  void SetRuleEnforcementCallback(std::function<void()> fn);
  void SetChangeCallback(ChangeCallback fn);

  // Timers and output that tests replace (defaults: 300 s, 30 s, the client's forbidden
  // window, standard error).
  void SetRuleInterval(std::chrono::milliseconds d);
  void SetRequestTimeout(std::chrono::milliseconds d);
  void SetForbiddenWindow(std::chrono::milliseconds d);
  void SetErrorOutput(std::function<void(std::string_view line)> fn);

  // A no-op while running. "project_id not configured" without a project. `rootDir` is the
  // repository root, from which every uploaded file is named; `watchDir` (empty: the root) is
  // the folder at or below it that is scanned and watched.
  base::Result<void> Start(std::string_view rootDir, std::string_view watchDir = {});
  // Stops the loop and waits for its last upload of the pending changes; the result is that
  // upload's. Harmless when not running.
  base::Result<void> Stop();
  // Whether a loop is watching (false once the loop ended on its own).
  bool Running() const;
  // The identifiers and address its uploads go to now.
  UploadScope Identifiers() const;
  std::string RootDir() const;
  std::string WatchDir() const;
  // The files queued for the next upload (tests wait on it instead of sleeping).
  std::vector<std::string> PendingPaths() const;
  // What the last scan did: the folders it entered and the files it read; and how often this
  // run asked git for its listing of ignored paths.
  struct ScanCounts {
    size_t foldersEntered = 0;
    size_t filesRead = 0;
    size_t gitListings = 0;
  };
  ScanCounts LastScanCounts() const;
  // The repositories of the watched tree git could not tell what it ignores in, one line each
  // (nothing from them is uploaded), as of the last listing (Start makes the first).
  std::vector<std::string> GitProblems() const;

  // Scan-and-upload once (what the loop does at each debounce tick): on the loop while one runs,
  // the caller waiting for the outcome, else on the calling thread. The first scan of a run
  // skips the files whose content the record of earlier uploads or sync's checkpoint holds (see
  // upload_record.h). Which files are read is the upload rule's answer
  // (project/upload_rule.h) for the workspace's watch settings: git is asked once which paths
  // it ignores, and again only when its ignore files or index changed or a folder appeared.
  base::Result<void> scanAndSync(const base::Context& ctx);

private:
  struct Settings {
    std::string apiURL, apiKey, projectID, namespaceID, repositoryID;
    std::chrono::nanoseconds debounce{std::chrono::seconds(5)};
    int batchSize = 50;
    std::vector<std::string> patterns, exclude; // given to Configure; empty: the workspace's
    std::function<void()> ruleCallback;
    ChangeCallback changeCallback;
    std::chrono::milliseconds ruleInterval{std::chrono::seconds(300)};
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds forbiddenWindow{quorvel::kForbiddenWindow};
    std::function<void(std::string_view)> errorOut;
  };
  // A file's size and modification time: the numbers of its "%d:%d" state text, kept as numbers
  // so a scan of an unchanged tree formats and allocates nothing per file.
  struct FileStamp {
    long long size = 0;
    long long mtimeNanos = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // A file of the last scan: its state, or, for a file the rule left out by its path, only that
  // (the verdict holds while the rule is the same).
  struct NamedStamp {
    std::string name;
    FileStamp stamp;
    bool leftOut = false;
  };
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // What the last scan saw of a folder (relative path, "" for the root): its files' states,
  // names in ascending byte order, so a scan looks a folder up once, then meets its names in the
  // order it reads them; its .gitignore; and the rule's verdict on the folder with the folder's
  // own inode and change time then, which holds while neither changed (an entry added, removed
  // or renamed changes the time) and the rule is the same.
  struct FolderState {
    std::vector<NamedStamp> files;
    std::vector<std::string> folders;   // the names of its folders, ascending
    std::optional<FileStamp> gitignore; // when the scan entered it and it had one
    unsigned long long inode = 0;
    long long ctimeNanos = 0;
    // The change time lies before the walk that took it began: a later change of the entries
    // gets another time.
    bool settled = false;
    // `files` and `folders` are the entries it had with this inode and change time.
    bool entriesKnown = false;
    uint64_t verdictRule = 0; // the rule generation of `verdict`; 0: none kept
    project::LeftOut verdict{};
    uint64_t seenInScan = 0; // the walk that last met it
    // File events of its own entries are reported (a watch on this inode was added before its
    // entries were last read).
    bool watched = false;
  };
  using StampMap = std::unordered_map<std::string, FolderState, PathHash, std::equal_to<>>;
  static void recordStamp(StampMap& m, std::string_view rel, FileStamp stamp);
  static void eraseStamp(StampMap& m, std::string_view rel);
  static bool hasStamp(const StampMap& m, std::string_view rel);

  // A change waiting for the upload: the digest of the content read and the state of the file
  // it was read from. The content itself is read again when its batch is built, so a queue of
  // many files costs no more memory than their names.
  struct QueuedChange {
    std::string sha256;
    base::FileVersion version;
    // Judged with a listing of git's ignored paths made after the file was there; others are
    // put to git before they are sent.
    bool judgedByListing = false;
  };

  Settings settings() const;
  // A rule for the current selection that reuses the current listing of git's ignored paths, or
  // (`relist`) asks git for a new one.
  std::shared_ptr<const project::UploadRule> renewRule(bool relist);
  // renewRule(true), with the stamps of the files git reads taken before it lists.
  std::shared_ptr<const project::UploadRule> relistGit();
  // The line for a repository git could not answer for; told once a run on the error output.
  static std::string gitProblem(const project::GitRepository& repo);
  void tellGitProblems(const std::vector<std::string>& problems);
  void reloadWorkspaceSelection();
  // The repository's central watch settings, asked once a run before its first scan.
  void loadCentralSettings();

  void runLoop(base::Context ctx, std::shared_ptr<platform::FsWatcher> fs);
  // Runs the requests posted to the loop; `last`: none is taken after these.
  void runRequests(bool last);
  // Whether the loop took `request` (false: no loop runs, the caller owns the state).
  bool postToLoop(std::function<void()> request);
  base::Result<void> scanAndSyncHere(const base::Context& ctx);
  // Copies what other threads may read into the published snapshot.
  void publish();
  void handleEvent(const platform::FsEvent& ev);
  void handleFileEvent(const std::string& path);
  // `full`: every folder is looked at; otherwise, while file events can tell, only the folders
  // they named and the folders on the way to them (see RunState::EventWatch). One Look does it.
  void scanForChanges(bool full = true);
  class Look;
  // Handles the events that arrived and were not yet taken.
  void takeQueuedEvents();
  // Gives the memory freed after a look that read files back to the system.
  void releaseReadMemory();
  void queueContentChange(const std::string& rel, base::FileSnapshot snapshot,
                          bool judgedByListing);
  base::Result<void> syncPending(const base::Context& ctx);
  base::Result<void> syncFiles(const base::Context& ctx,
                               std::map<std::string, QueuedChange> queued);
  // Waits (at most a request's limit) until no other running watcher is sending these paths;
  // returns those still to be sent, that is not since accepted with the same content.
  std::map<std::string, QueuedChange>
  awaitOtherUploads(const base::Context& ctx, const UploadScope& scope, UploadRecord& record,
                    std::map<std::string, QueuedChange> waiting);
  // The sender of the watcher's uploads: one request per batch, not tried again in the same
  // tick (what failed stays queued for the next one).
  static quorvel::FileSender sender(const Settings& s);
  // Puts what an upload did not deliver back in the queue, behind any newer change of a path.
  void requeue(std::map<std::string, QueuedChange> unsent);
  // Drops what is recorded of the paths, so the next scan reads them again and sends them.
  void forget(const std::vector<std::string>& paths);
  // Takes out the files git ignores; when git cannot tell, keeps them and warns once a run.
  void dropGitIgnored(std::map<std::string, QueuedChange>& queued);
  // A file the service could only get under another name (it keys files by text) is never
  // uploaded; its name is printed once.
  void reportInvalidName(const std::string& rel);
  void reportSyncError(const base::Error& err);
  // A change of the record of uploads or of sync's checkpoint that failed: each failure is told
  // once a run on the error output, as git's are.
  void reportRecordResult(const base::Result<void>& r);
  // Both under controlMu_: joins a loop that ended on its own; joins the loop.
  void joinEndedLoop();
  void joinLoop();

  // Who owns what. Three kinds of state, each with one owner:
  //  - Settings (s_): written by any thread through the setters, under settingsMu_; the loop
  //    copies them at each use, so a change takes effect at its next use.
  //  - The run's state (run_): the folders, the upload rule, git's listing, the file states and
  //    the queue. While a loop runs only the loop thread touches it; other threads post their
  //    requests (scanAndSync) to the loop and wait for the answer. Without a loop it belongs to
  //    the thread holding controlMu_ (Start before the loop begins, Stop after it ended, a
  //    direct scanAndSync).
  //  - The published snapshot (published_): what other threads read (the folders, the queued
  //    paths, the scan counts, whether the loop still runs), copied there by the state's owner.
  mutable std::mutex settingsMu_;
  Settings s_;
  std::set<std::string> sotFiles_; // with s_, under settingsMu_

  struct RunState {
    std::string rootDir;
    std::string watchDir;
    std::string workspaceDir;
    std::string watchFile;                // the workspace's watch.yaml
    std::shared_ptr<UploadRecord> record; // none without a home folder
    bool firstScanOfRun = false;
    bool centralSettingsDue = false;
    std::vector<std::string> gitProblems; // of the last listing; each told once a run
    std::set<std::string> gitProblemsTold;
    std::set<std::string> recordProblemsTold;
    std::shared_ptr<project::UploadSelection> selection; // of the current run
    std::shared_ptr<project::UploadSelection> central;   // the central settings' lists, if any
    std::shared_ptr<const project::UploadRule> rule;
    // What tells the scans when git's answer may have changed. The control files are git's
    // index, .git/info/exclude and the user's excludes file.
    struct GitWatch {
      bool listed = false;        // a listing was made in this run
      bool listedByStart = false; // Start's listing, which the first scan walks with
      std::vector<std::string> controlFiles;
      std::vector<std::optional<std::pair<long long, long long>>> controlStamps; // size, mtime
      bool haveFolders = false; // a walk of this run met the folders (fileStates)
      std::shared_ptr<const project::UploadRule> lastRule; // the rule of the last scan
    } git;
    ScanCounts counts;
    std::map<std::string, QueuedChange> pending;
    bool pendingChanged = false; // since the last publish
    // After a 403 nothing is sent until then; what waits stays queued.
    std::chrono::steady_clock::time_point forbiddenUntil{};
    std::map<std::string, std::string> contentHashes;
    StampMap fileStates;
    uint64_t walks = 0;          // numbers the walks, for FolderState::seenInScan
    uint64_t ruleGeneration = 0; // numbers the rules renewRule made
    // The entries of the folders being walked, one per depth, kept for the next walk.
    std::vector<std::unique_ptr<project::FolderEntries>> entryBuffers;
    std::set<std::string> invalidNames;
    bool memoryToRelease = false; // a look read files or the record since the last release
    // What file events tell the rescans of the loop. Every folder a full rescan enters is
    // watched before its entries are read, so a change of a file or an entry is reported for
    // its folder; a rescan of the loop then looks only at those folders (and passes through the
    // folders above them), until the next full rescan: at least every kFullRescanEvery, at once
    // after the system's queue of events overflowed, and every time while a folder could not
    // be watched.
    struct EventWatch {
      std::shared_ptr<platform::FsWatcher> fs; // the loop's; none: every rescan is full
      std::unordered_set<std::string> dirty;   // folders (relative) named by an event since
      bool complete = false;   // the last full rescan watched every folder it entered
      bool overflowed = false; // events were lost since the last full rescan
      bool closed = false;     // the facility ended by itself (seen while taking events)
      std::chrono::steady_clock::time_point lastFull{};
    } events;
  };
  static constexpr std::chrono::seconds kFullRescanEvery{60};
  static constexpr size_t kMaxInvalidNames = 1024;
  RunState run_;

  struct Published {
    std::string rootDir;
    std::string watchDir;
    std::vector<std::string> pendingPaths;
    ScanCounts counts;
    bool loopRunning = false; // cleared by the loop as it ends on its own or is stopped
    std::vector<std::string> gitProblems;
  };
  mutable std::mutex publishedMu_;
  Published published_;

  // Start, Stop and a direct scanAndSync, one at a time; guards the loop's thread and facility.
  mutable std::mutex controlMu_;
  bool running_ = false; // a loop was started and not yet joined
  std::shared_ptr<platform::FsWatcher> fs_;
  std::optional<base::Context> runCtx_;
  std::thread loop_;
  std::atomic<bool> stopRequested_{false};
  std::optional<base::Result<void>> finalResult_; // set by the loop before it ends

  // Requests posted to the loop, under settingsMu_; taken while `loopTakesRequests_`.
  std::vector<std::function<void()>> requests_;
  bool loopTakesRequests_ = false;
};

} // namespace watcher
