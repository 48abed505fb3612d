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
#include <shared_mutex>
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
#include "quorvel/records.h"

namespace platform {
class FsWatcher;
struct FsEvent;
} // namespace platform

namespace project {
class UploadRule;
struct UploadSelection;
} // namespace project

namespace watcher {

class UploadRecord;
struct UploadScope;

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

  // Timers and output that tests replace (defaults: 300 s, 30 s, standard error).
  void SetRuleInterval(std::chrono::milliseconds d);
  void SetRequestTimeout(std::chrono::milliseconds d);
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

  // Scan-and-upload once on the calling thread (what the loop does at each debounce tick). The
  // first scan of a run skips the files whose content the record of earlier uploads or sync's
  // checkpoint holds (see upload_record.h). Which files are read is the upload rule's answer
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
  // The file states grouped by folder (relative path, "" for the root), each folder's names in
  // ascending byte order: a scan looks a folder up once, then meets its names in the order it
  // reads them.
  using StampMap =
      std::unordered_map<std::string, std::vector<NamedStamp>, PathHash, std::equal_to<>>;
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
  std::shared_ptr<const project::UploadRule> rule() const;
  // A rule for the current selection that reuses the current listing of git's ignored paths, or
  // (`relist`) asks git for a new one.
  std::shared_ptr<const project::UploadRule> renewRule(bool relist);
  void reloadWorkspaceSelection();
  // The repository's central watch settings, asked once a run before its first scan.
  void loadCentralSettings();

  void runLoop(base::Context ctx, std::shared_ptr<platform::FsWatcher> fs);
  void handleEvent(const platform::FsEvent& ev);
  void handleFileEvent(const std::string& path);
  void scanForChanges();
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
  base::Result<void> doSync(const base::Context& ctx, const Settings& s,
                            const std::vector<quorvel::File>& files);
  // Drops what is recorded of the paths, so the next scan reads them again and sends them.
  void forget(const std::vector<std::string>& paths);
  std::shared_ptr<UploadRecord> uploadRecord() const;
  // Takes out the files git ignores; when git cannot tell, keeps them and warns once a run.
  void dropGitIgnored(std::map<std::string, QueuedChange>& queued);
  // A file the service could only get under another name (it keys files by text) is never
  // uploaded; its name is printed once.
  void reportInvalidName(const std::string& rel);
  void reportSyncError(const base::Error& err);
  void joinEndedLoop(); // under runningLock_

  mutable std::mutex settingsMu_;
  Settings s_;
  std::shared_ptr<project::UploadSelection> selection_; // of the current run
  std::shared_ptr<project::UploadSelection> central_;   // the central settings' lists, if any
  std::atomic<bool> centralSettingsDue_{false};
  std::shared_ptr<const project::UploadRule> rule_;

  // What tells the scans when git's answer may have changed; touched by the scanning thread
  // only. The control files are git's index, .git/info/exclude and the user's excludes file.
  struct GitWatch {
    bool listed = false; // a listing was made in this run
    std::vector<std::string> controlFiles;
    std::vector<std::optional<std::pair<long long, long long>>> controlStamps; // size, mtime
    std::map<std::string, FileStamp> ignoreFiles; // the .gitignore files of the last scan
    std::unordered_set<std::string, PathHash, std::equal_to<>> folders; // of the last scan
    bool haveFolders = false;
    std::shared_ptr<const project::UploadRule> lastRule; // the rule of the last scan
  };
  std::mutex scanMu_; // held by a scan; guards git_
  GitWatch git_;
  mutable std::mutex countsMu_;
  ScanCounts counts_;

  mutable std::mutex pendingLock_;
  std::map<std::string, QueuedChange> pending_;

  std::mutex contentHashLock_;
  std::map<std::string, std::string> contentHashes_;
  StampMap fileStates_;

  static constexpr size_t kMaxInvalidNames = 1024;
  std::mutex invalidNamesLock_;
  std::set<std::string> invalidNames_;

  mutable std::shared_mutex sotLock_;
  std::set<std::string> sotFiles_;

  mutable std::mutex runningLock_;
  std::atomic<bool> running_{false};
  std::shared_ptr<platform::FsWatcher> fs_;
  std::optional<base::Context> runCtx_;
  std::thread loop_;
  std::atomic<bool> loopEnded_{false};
  std::atomic<bool> stopRequested_{false};
  std::optional<base::Result<void>> finalResult_; // set by the loop before it ends
  std::atomic<bool> gitIgnoreWarned_{false};

  mutable std::mutex dirsMu_;
  std::string rootDir_;
  std::string watchDir_;
  std::string workspaceDir_;
  std::string watchFile_;                // the workspace's watch.yaml
  std::shared_ptr<UploadRecord> record_; // none without a home folder
  std::atomic<bool> firstScanOfRun_{false};
};

} // namespace watcher
