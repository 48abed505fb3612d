// The watcher's run: its settings, start and stop, the loop and what it publishes.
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

// Used by Start only when patterns or exclusions were configured but no patterns were given; the
// function-local static is built once, on first call, and shared by every caller.
const std::vector<std::string>& defaultPatterns() {
  static const std::vector<std::string> p = {
      "**/*.go", "**/*.md",   "**/*.ts",    "**/*.tsx",   "**/*.js",  "**/*.jsx",  "**/*.py",
      "**/*.rs", "**/*.java", "**/*.kt",    "**/*.rb",    "**/*.php", "**/*.cs",   "**/*.cpp",
      "**/*.c",  "**/*.h",    "**/*.swift", "**/*.scala", "**/*.sql", "**/*.yaml", "**/*.yml"};
  return p;
}

// Used by Start when patterns were configured but no exclusions, so that a custom pattern list
// still leaves out dependency, build and agent folders.
const std::vector<std::string>& defaultExclude() {
  static const std::vector<std::string> p = {"**/node_modules/**",
                                             "**/vendor/**",
                                             "**/.pnp/**",
                                             "**/.git/**",
                                             "**/.svn/**",
                                             "**/.hg/**",
                                             "**/dist/**",
                                             "**/build/**",
                                             "**/out/**",
                                             "**/target/**",
                                             "**/__pycache__/**",
                                             "**/*.pyc",
                                             "**/*.min.js",
                                             "**/*.min.css",
                                             "**/*.generated.*",
                                             "**/.cache/**",
                                             "**/.parcel-cache/**",
                                             "**/.next/**",
                                             "**/.nuxt/**",
                                             "**/*.lock",
                                             "**/*.sum",
                                             "**/*.bin",
                                             "**/*.exe",
                                             "**/*.dll",
                                             "**/*.so",
                                             ".quorvel/**",
                                             ".agents/**",
                                             ".claude/**",
                                             ".gemini/**",
                                             ".cursor/**",
                                             ".cline/**",
                                             ".clinerules/",
                                             ".roo/**",
                                             ".rivez/**",
                                             ".kimi/**",
                                             ".kiro/**",
                                             ".windsurf/**",
                                             ".factory/**",
                                             ".continue/**",
                                             ".augment/**",
                                             ".amp/**",
                                             ".devin/**",
                                             ".goose/**",
                                             ".opencode/**",
                                             ".vscode/mcp.json",
                                             "mcp.json",
                                             ".mcp.json",
                                             "QUORVEL.md",
                                             "AGENTS.md",
                                             "CLAUDE.md",
                                             "GEMINI.md",
                                             "agent.toml",
                                             "opencode.json",
                                             ".github/copilot-instructions.md",
                                             ".github/skills/**"};
  return p;
}

// Joins a file's size and modification time in nanoseconds; for example, size 120 and mtime 5000
// give "120:5000".
std::string fileState(long long size, long long mtimeNanos) {
  return fmt::format("{}:{}", size, mtimeNanos);
}

// Keeps the first kContentHashLength hex characters of the SHA-256, the same cut syncFiles stores
// in run_.contentHashes when a file changed after it was queued, so both kinds of hash compare
// equal for equal content.
std::string contentHash(std::string_view content) {
  return base::sha256Hex(content).substr(0, detail::kContentHashLength);
}

using namespace detail;

// Only the service address, key and error output are set here; until SetErrorOutput replaces it,
// errors go to standard error.
Watcher::Watcher(std::string apiURL, std::string apiKey) {
  s_.apiURL = std::move(apiURL);
  s_.apiKey = std::move(apiKey);
  s_.errorOut = [](std::string_view line) { base::writeStderr(line); };
}

// Stopping here joins the loop thread before members it uses are destroyed; the final sync's
// result has no caller to go to and is dropped.
Watcher::~Watcher() {
  (void)Stop();
}

// Only non-empty or positive fields override, so Configure can never clear a value set earlier; a
// debounce that does not parse leaves the previous one in place.
void Watcher::Configure(const Config& cfg) {
  std::lock_guard lk(settingsMu_);
  if (!cfg.ProjectID.empty())
    s_.projectID = cfg.ProjectID;
  if (!cfg.Namespace.empty())
    s_.namespaceID = cfg.Namespace;
  if (!cfg.RepositoryID.empty())
    s_.repositoryID = cfg.RepositoryID;
  if (!cfg.APIURL.empty())
    s_.apiURL = cfg.APIURL;
  if (!cfg.Patterns.empty())
    s_.patterns = cfg.Patterns;
  if (!cfg.Exclude.empty())
    s_.exclude = cfg.Exclude;
  if (!cfg.Debounce.empty()) {
    if (auto d = base::parseDuration(cfg.Debounce))
      s_.debounce = *d;
  }
  if (cfg.BatchSize > 0)
    s_.batchSize = cfg.BatchSize;
}

void Watcher::SetProject(std::string_view projectID, std::string_view namespaceID) {
  std::lock_guard lk(settingsMu_);
  s_.projectID = projectID;
  s_.namespaceID = namespaceID;
}

void Watcher::SetRepository(std::string_view repositoryID) {
  std::lock_guard lk(settingsMu_);
  s_.repositoryID = repositoryID;
}

// Paths are cleaned before the lock is taken, and the set folds paths that clean to the same form
// into one entry.
void Watcher::SetSOTFiles(const std::vector<std::string>& paths) {
  std::set<std::string> cleaned;
  for (const auto& p : paths)
    cleaned.insert(workspacecfg::cleanPath(p));
  std::lock_guard lk(settingsMu_);
  sotFiles_ = std::move(cleaned);
}

void Watcher::SetRuleEnforcementCallback(std::function<void()> fn) {
  std::lock_guard lk(settingsMu_);
  s_.ruleCallback = std::move(fn);
}

void Watcher::SetChangeCallback(ChangeCallback fn) {
  std::lock_guard lk(settingsMu_);
  s_.changeCallback = std::move(fn);
}

void Watcher::SetRuleInterval(std::chrono::milliseconds d) {
  std::lock_guard lk(settingsMu_);
  s_.ruleInterval = d;
}

void Watcher::SetRequestTimeout(std::chrono::milliseconds d) {
  std::lock_guard lk(settingsMu_);
  s_.requestTimeout = d;
}

void Watcher::SetForbiddenWindow(std::chrono::milliseconds d) {
  std::lock_guard lk(settingsMu_);
  s_.forbiddenWindow = d;
}

void Watcher::SetErrorOutput(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(settingsMu_);
  s_.errorOut = std::move(fn);
}

// Callers get a copy taken under settingsMu_, so a loop pass works with one consistent set of
// values even while setters run on other threads.
Watcher::Settings Watcher::settings() const {
  std::lock_guard lk(settingsMu_);
  return s_;
}

UploadScope Watcher::Identifiers() const {
  std::lock_guard lk(settingsMu_);
  return UploadScope{s_.projectID, s_.namespaceID, s_.repositoryID, s_.apiURL};
}

// This reads the flag the loop clears as its last act, whereas running_ stays true until the
// thread is joined; the two differ exactly when the loop ended by itself.
bool Watcher::Running() const {
  std::lock_guard lk(publishedMu_);
  return published_.loopRunning;
}

std::string Watcher::RootDir() const {
  std::lock_guard lk(publishedMu_);
  return published_.rootDir;
}

std::string Watcher::WatchDir() const {
  std::lock_guard lk(publishedMu_);
  return published_.watchDir;
}

std::vector<std::string> Watcher::PendingPaths() const {
  std::lock_guard lk(publishedMu_);
  return published_.pendingPaths;
}

Watcher::ScanCounts Watcher::LastScanCounts() const {
  std::lock_guard lk(publishedMu_);
  return published_.counts;
}

// The pending list is copied before publishedMu_ is taken, so readers wait only for the
// assignments, and only when the queue changed since the last publish.
void Watcher::publish() {
  std::vector<std::string> paths;
  if (run_.pendingChanged) {
    paths.reserve(run_.pending.size());
    for (const auto& [path, change] : run_.pending)
      paths.push_back(path);
  }
  std::lock_guard lk(publishedMu_);
  published_.rootDir = run_.rootDir;
  published_.watchDir = run_.watchDir;
  published_.counts = run_.counts;
  if (run_.pendingChanged)
    published_.pendingPaths = std::move(paths);
  run_.pendingChanged = false;
}

// The check and the push happen under the same lock with which runRequests(true) closes the queue,
// so a request is either answered by the loop or refused here, never lost; a refusal makes
// scanAndSync join the loop and run the scan itself.
bool Watcher::postToLoop(std::function<void()> request) {
  {
    std::lock_guard lk(settingsMu_);
    if (!loopTakesRequests_)
      return false;
    requests_.push_back(std::move(request));
  }
  fs_->wake();
  return true;
}

// The loop repeats because a request may post further requests. With `last`, the queue is closed
// in the same critical section that found it empty, so nothing can be posted after the final
// drain.
void Watcher::runRequests(bool last) {
  for (;;) {
    std::vector<std::function<void()>> requests;
    {
      std::lock_guard lk(settingsMu_);
      requests.swap(requests_);
      if (requests.empty()) {
        if (last)
          loopTakesRequests_ = false;
        return;
      }
    }
    for (auto& request : requests)
      request();
  }
}

// running_ set while the published flag is off means the loop left by itself, for example when the
// notification facility closed; joining it lets a new Start or Stop proceed.
void Watcher::joinEndedLoop() {
  if (running_ && !Running())
    joinLoop();
}

// Only what belongs to the thread is reset; file states, hashes and the pending queue stay in run_
// for the next Start.
void Watcher::joinLoop() {
  if (loop_.joinable())
    loop_.join();
  fs_.reset();
  run_.events = RunState::EventWatch{};
  runCtx_.reset();
  running_ = false;
}

base::Result<void> Watcher::Start(std::string_view rootDir, std::string_view watchDir) {
  std::lock_guard lk(controlMu_);
  // A loop that ended by itself (the notification facility went away) no longer watches.
  joinEndedLoop();
  if (running_)
    return {};
  // A project identifier is required before anything is watched; the namespace and repository may
  // still be empty here.
  if (settings().projectID.empty())
    return base::fail("project_id not configured");
  // A blank or whitespace-only watch folder means the whole repository root is watched.
  std::string watched(base::trimSpace(watchDir).empty() ? rootDir : watchDir);
  if (workspacecfg::cleanPath(watched) != workspacecfg::cleanPath(rootDir) &&
      !relativeTo(std::string(rootDir), watched))
    return base::fail("watch folder " + base::goQuote(watched) +
                      " is not inside the repository root " + base::goQuote(rootDir));

  std::string workspaceDir;
  std::string watchFile;
  std::shared_ptr<UploadRecord> record;
  // Without a usable home folder there is no watch file, workspace folder or upload record, and
  // uploads then run with no record at all.
  if (auto home = base::homeDir(); home && !base::trimSpace(home->string()).empty()) {
    watchFile = workspacecfg::cleanPath(workspacecfg::WatchPath(*home, rootDir).string());
    auto dir = workspacecfg::Dir(*home, rootDir);
    std::error_code ec;
    // The workspace folder is watched only if it already exists; otherwise workspaceDir stays
    // empty and is skipped below.
    if (std::filesystem::is_directory(dir, ec))
      workspaceDir = dir.string();
    record = std::make_shared<UploadRecord>(workspacecfg::WatcherCheckpointPath(*home, rootDir),
                                            workspacecfg::SyncCheckpointPath(*home, rootDir));
    // The session opens before the loop starts, so other watchers already wait for this one's
    // marks from its first upload.
    record->beginSession();
  }
  // No loop runs: the run's state is this thread's until the loop starts.
  const Settings settings = this->settings();
  // What a run learnt of the tree (file states, hashes, the queue) outlives it; what it learnt
  // of git and the settings does not.
  run_.git = RunState::GitWatch{};
  run_.counts = ScanCounts{};
  run_.central.reset();
  run_.gitProblems.clear();
  run_.gitProblemsTold.clear();
  run_.recordProblemsTold.clear();
  run_.rootDir = std::string(rootDir);
  run_.watchDir = watched;
  run_.workspaceDir = workspaceDir;
  run_.watchFile = watchFile;
  run_.record = std::move(record);
  run_.firstScanOfRun = true;
  run_.centralSettingsDue = true;
  run_.forbiddenUntil = {};
  run_.selection = std::make_shared<project::UploadSelection>(
      !settings.patterns.empty() || !settings.exclude.empty()
          ? project::UploadSelection{settings.patterns.empty() ? defaultPatterns()
                                                               : settings.patterns,
                                     settings.exclude.empty() ? defaultExclude() : settings.exclude}
          : workspaceSelection(std::string(rootDir)));
  // Git is asked here so that a repository it cannot answer for is known (and told) from the
  // start; the first scan walks with this listing (what changed since is put to git).
  relistGit();
  run_.git.listedByStart = true;
  run_.counts.gitListings = 1;
  run_.pendingChanged = true;
  publish();

  TRY_ASSIGN_WRAP(std::shared_ptr<platform::FsWatcher> fs, "failed to create file watcher",
                  platform::newFsWatcher());

  std::vector<std::string> seen;
  // The watch folder and the workspace folder are each added once, blanks are skipped, and an add
  // error counts only when isFatalWatchAddError says so.
  for (const std::string& raw : {watched, workspaceDir}) {
    const std::string trimmed = base::trimSpace(raw);
    if (trimmed.empty())
      continue;
    const std::string dir = workspacecfg::cleanPath(trimmed);
    if (std::find(seen.begin(), seen.end(), dir) != seen.end())
      continue;
    seen.push_back(dir);
    if (auto r = fs->add(dir); !r && platform::isFatalWatchAddError(r.error())) {
      fs->close();
      base::Error inner(fmt::format("watch add failed for {}: {}", dir, r.error().message()),
                        r.error());
      return base::fail(base::wrap("failed to add watch paths", inner));
    }
  }

  base::Context ctx = base::withCancel(base::Context::background());
  // The watches of this run are added by its first full rescan.
  run_.events = RunState::EventWatch{};
  run_.events.fs = fs;
  // Every folder is marked unwatched so that the first full rescan adds the watches to this run's
  // new watcher.
  for (auto& [path, folder] : run_.fileStates)
    folder.watched = false;
  fs_ = fs;
  runCtx_ = ctx;
  stopRequested_ = false;
  finalResult_.reset();
  // All of this state is set before the thread starts, and requests are accepted from that point,
  // so a scanAndSync right after Start already goes to the loop.
  running_ = true;
  {
    std::lock_guard pl(publishedMu_);
    published_.loopRunning = true;
  }
  {
    std::lock_guard sl(settingsMu_);
    loopTakesRequests_ = true;
  }
  // The context and watcher are captured by value, so the loop keeps them alive even after
  // joinLoop resets fs_ and runCtx_.
  loop_ = std::thread([this, ctx, fs] { runLoop(ctx, fs); });
  return {};
}

base::Result<void> Watcher::Stop() {
  std::lock_guard lk(controlMu_);
  if (!running_)
    return {};
  if (!Running()) {
    joinEndedLoop();
    return {};
  }
  // Cancelling cuts an upload in progress, and closing the watcher wakes a blocking wait; the loop
  // then sees the flag and runs the final sync before the join returns.
  stopRequested_ = true;
  runCtx_->cancel();
  fs_->close();
  joinLoop();
  if (run_.record)
    run_.record->endSession();
  // If the loop ended before it recorded a final result, Stop reports success.
  auto result = finalResult_.value_or(base::Result<void>{});
  finalResult_.reset();
  return result;
}

void Watcher::runLoop(base::Context ctx, std::shared_ptr<platform::FsWatcher> fs) {
  using steady = std::chrono::steady_clock;
  auto s = settings();
  // The first scan and the first rule check both wait one full interval from the start of the
  // loop.
  auto nextScan = steady::now() + s.debounce;
  auto nextRule = steady::now() + s.ruleInterval;
  for (;;) {
    runRequests(false);
    publish();
    // The final sync uses a background context, because the run's own context is already cancelled
    // by Stop.
    if (stopRequested_.load()) {
      // The last upload is not cancelled by the stop; each request keeps its own limit.
      auto r = syncPending(base::Context::background());
      finalResult_ = r;
      break;
    }
    const auto now = steady::now();
    const auto until = std::min(nextScan, nextRule);
    // Rounding up keeps a remainder such as 0.4 ms a 1 ms wait instead of 0 ms, which would spin
    // until the deadline.
    const auto wait = until > now ? std::chrono::ceil<std::chrono::milliseconds>(until - now)
                                  : std::chrono::milliseconds(0);
    platform::FsWaitResult got = fs->wait(wait);
    // Going back to the top answers pending requests and then takes the stop branch with its final
    // sync.
    if (stopRequested_.load())
      continue;
    for (const auto& ev : got.events)
      handleEvent(ev);
    // Leaving here skips the final sync; posted requests are still answered after the loop.
    if (got.closed || run_.events.closed)
      break; // the facility ended by itself
    if (got.overflowed) {
      // What the lost events named is found by a full rescan, at once.
      run_.events.overflowed = true;
      nextScan = steady::now();
    }
    if (steady::now() >= nextScan) {
      scanForChanges(false);
      (void)syncPending(ctx);
      releaseReadMemory();
      // The debounce and rule interval are read again on each pass, so a change in the settings
      // applies from the next interval on.
      nextScan = steady::now() + settings().debounce;
    }
    if (steady::now() >= nextRule) {
      if (auto cb = settings().ruleCallback)
        cb();
      nextRule = steady::now() + settings().ruleInterval;
    }
  }
  // The requests posted meanwhile are answered before the state leaves this thread.
  runRequests(true);
  publish();
  std::lock_guard lk(publishedMu_);
  // The flag is cleared only after the last publish, so Running() returning false means the loop's
  // final state is visible; joinEndedLoop relies on this order.
  published_.loopRunning = false;
}

} // namespace watcher
