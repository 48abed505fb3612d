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
#include "watcher/upload_record.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace watcher {

const std::vector<std::string>& defaultPatterns() {
  static const std::vector<std::string> p = {
      "**/*.go", "**/*.md",   "**/*.ts",    "**/*.tsx",   "**/*.js",  "**/*.jsx",  "**/*.py",
      "**/*.rs", "**/*.java", "**/*.kt",    "**/*.rb",    "**/*.php", "**/*.cs",   "**/*.cpp",
      "**/*.c",  "**/*.h",    "**/*.swift", "**/*.scala", "**/*.sql", "**/*.yaml", "**/*.yml"};
  return p;
}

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

std::string fileState(long long size, long long mtimeNanos) {
  return fmt::format("{}:{}", size, mtimeNanos);
}

namespace {

constexpr size_t kContentHashLength = 16;

// How often a long upload writes down what the service accepted so far.
constexpr auto kRecordInterval = std::chrono::seconds(2);

// How often a watcher waiting for another one's upload looks at the record.
constexpr auto kOtherUploadPoll = std::chrono::milliseconds(50);

} // namespace

std::string contentHash(std::string_view content) {
  return base::sha256Hex(content).substr(0, kContentHashLength);
}

namespace {

// A changed file's bytes when the upload takes it: a regular file (opened without waiting, so a
// named pipe never holds the loop up) within the size limit, checked before a byte is read,
// whose bytes the upload rule lets leave (not binary, no private key). The bytes are one state
// of the file, even while it is being written.
std::optional<base::FileSnapshot> uploadable(base::Result<base::FileSnapshot> snapshot) {
  if (!snapshot || project::UploadRule::content(snapshot->content) != project::LeftOut::None)
    return std::nullopt;
  return std::move(*snapshot);
}

std::optional<base::FileSnapshot> readUploadable(const std::string& path) {
  return uploadable(base::readRegularFileSnapshotAt(AT_FDCWD, path, project::kMaxUploadFileSize));
}

// The same for the entry `name` of an open directory.
std::optional<base::FileSnapshot> readUploadableAt(int dirFd, const std::string& name) {
  return uploadable(base::readRegularFileSnapshotAt(dirFd, name, project::kMaxUploadFileSize));
}

// The same for the file `rel` below `root`, reached the way the scan reaches it: no link is
// followed on the way.
std::optional<base::FileSnapshot> readUploadableUnder(const std::string& root,
                                                      const std::string& rel) {
  int dirFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t from = 0;
  for (size_t slash = rel.find('/'); dirFd >= 0 && slash != std::string::npos;
       from = slash + 1, slash = rel.find('/', from)) {
    const std::string folder = rel.substr(from, slash - from);
    const int next =
        ::openat(dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dirFd);
    dirFd = next;
  }
  if (dirFd < 0)
    return std::nullopt;
  auto snapshot = readUploadableAt(dirFd, rel.substr(from));
  ::close(dirFd);
  return snapshot;
}

// The workspace's watch settings as `sync` reads them from its watch.yaml: its patterns
// ("**/*.*" when the list is empty) and excludes; without a readable file, the built-in ones.
project::UploadSelection workspaceSelection(const std::string& root) {
  project::UploadSelection builtIn{defaultPatterns(), defaultExclude()};
  auto home = base::homeDir();
  if (root.empty() || !home || base::trimSpace(home->string()).empty())
    return builtIn;
  auto loaded = workspacecfg::LoadWatchYAML(*home, root);
  if (!loaded || !*loaded)
    return builtIn;
  const workspacecfg::watchYAML& yaml = **loaded;
  project::UploadSelection selection;
  selection.patterns = yaml.Patterns.empty() ? std::vector<std::string>{"**/*.*"} : yaml.Patterns;
  selection.excludes = yaml.Exclude.empty() ? defaultExclude() : yaml.Exclude;
  return selection;
}

// The repository's central watch settings (the service's): their include and exclude lists,
// either empty when not given. Nothing when the service has none or cannot answer, as for sync,
// which then goes on with the workspace's.
std::optional<project::UploadSelection> fetchCentralSelection(const std::string& apiURL,
                                                              const std::string& apiKey,
                                                              const std::string& repositoryID,
                                                              std::chrono::milliseconds limit) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url =
      fmt::format("{}/v1/repositories/{}/watch-settings", apiURL, base::pathEscape(repositoryID));
  req.headers.emplace_back("X-API-Key", apiKey);
  req.timeout = limit;
  req.maxBodyBytes = 1 << 20;
  auto resp = platform::send(base::Context::background(), req);
  if (!resp || resp->status != 200)
    return std::nullopt;
  const auto body = nlohmann::json::parse(resp->body, nullptr, false);
  if (!body.is_object() || !body.contains("watch_settings") || !body["watch_settings"].is_object())
    return std::nullopt;
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    const auto& list = body["watch_settings"].value(key, nlohmann::json::array());
    if (list.is_array()) {
      for (const auto& item : list) {
        if (item.is_string())
          out.push_back(item.get<std::string>());
      }
    }
    return out;
  };
  return project::UploadSelection{strings("patterns"), strings("exclude")};
}

long long mtimeNanos(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The path relative to root with "/" separators; nullopt when it lies outside.
std::optional<std::string> relativeTo(const std::string& root, const std::string& path) {
  const std::string r = workspacecfg::cleanPath(root);
  const std::string p = workspacecfg::cleanPath(path);
  if (r == "/" && p.size() > 1 && p[0] == '/')
    return p.substr(1);
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')
    return p.substr(r.size() + 1);
  return std::nullopt;
}

} // namespace

namespace {

// A file's size and modification time, followed through links; none when it cannot be stat'ed.
using ControlStamp = std::optional<std::pair<long long, long long>>;
ControlStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return std::make_pair(static_cast<long long>(st.st_size), mtimeNanos(st));
}

// The files whose change may change what git ignores, besides the .gitignore files: the index,
// .git/info/exclude and the user's excludes file (core.excludesFile, else git's default place).
// The index and .git/info/exclude of the repository at `folder`.
void repositoryControlFiles(const std::string& folder, std::vector<std::string>& files) {
  std::string gitDir = folder + "/.git";
  struct stat st {};
  if (::lstat(gitDir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A linked work tree or a submodule: ".git" names the folder.
    auto text = base::readRegularFile(gitDir, 4096);
    if (text && text->starts_with("gitdir:")) {
      std::string dir = base::trimSpace(text->substr(7));
      gitDir = dir.starts_with("/") ? dir : folder + "/" + dir;
    }
  }
  files.push_back(gitDir + "/index");
  files.push_back(gitDir + "/info/exclude");
}

// What git reads to answer besides the repositories' own files: the user's excludes file and
// the user's configuration (where a refused checkout is trusted).
std::vector<std::string> userControlFiles(const std::string& root) {
  std::vector<std::string> files;
  platform::ProcessOptions o;
  o.dir = root;
  o.timeout = std::chrono::seconds(10);
  std::string excludesFile;
  if (auto r = platform::runProcess({"git", "config", "--path", "--get", "core.excludesFile"}, o);
      r && r->success())
    excludesFile = base::trimSpace(r->out);
  std::string configHome;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    configHome = std::string(xdg);
  else if (auto home = base::homeDir())
    configHome = home->string() + "/.config";
  if (excludesFile.empty() && !configHome.empty())
    excludesFile = configHome + "/git/ignore";
  if (!excludesFile.empty())
    files.push_back(excludesFile);
  if (!configHome.empty())
    files.push_back(configHome + "/git/config");
  if (auto home = base::homeDir())
    files.push_back(home->string() + "/.gitconfig");
  return files;
}

// Each listed repository's index and exclude file (without a listing, the root's), then `user`.
std::vector<std::string> gitControlFiles(const std::string& root,
                                         const project::GitListing* listing,
                                         const std::vector<std::string>& user) {
  std::vector<std::string> files;
  if (listing) {
    for (const project::GitRepository& repo : listing->repositories)
      repositoryControlFiles(repo.prefix.empty() ? root : root + "/" + repo.prefix, files);
  } else {
    repositoryControlFiles(root, files);
  }
  files.insert(files.end(), user.begin(), user.end());
  return files;
}

// Whether a folder git reported ignored only for what it held was changed since (a file may
// have been added that git does not ignore).
bool changedSinceListing(const project::UploadRule& rule, const std::string& rel, int dirFd,
                         const std::string& name) {
  auto listing = rule.gitListing();
  if (!listing)
    return false;
  auto it = listing->contentOnlyFolders.find(rel + "/");
  if (it == listing->contentOnlyFolders.end())
    return false;
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<int64_t>(mtimeNanos(st)) != it->second;
}

std::vector<ControlStamp> stampsOf(const std::vector<std::string>& files) {
  std::vector<ControlStamp> out;
  out.reserve(files.size());
  for (const auto& f : files)
    out.push_back(stampOf(f));
  return out;
}

// The stamp of a control file first met by a listing that began at `startedAt` (ns, the change
// time clock), taken after it: one that never matches when the file changed since the listing
// began, so that the next scan lists again.
ControlStamp stampUnchangedSince(const std::string& path, int64_t startedAt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  if (static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec >= startedAt)
    return std::make_pair(-1LL, -1LL);
  return std::make_pair(static_cast<long long>(st.st_size), mtimeNanos(st));
}

} // namespace

Watcher::Watcher(std::string apiURL, std::string apiKey) {
  s_.apiURL = std::move(apiURL);
  s_.apiKey = std::move(apiKey);
  s_.errorOut = [](std::string_view line) { base::writeStderr(line); };
}

Watcher::~Watcher() {
  (void)Stop();
}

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

void Watcher::SetErrorOutput(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(settingsMu_);
  s_.errorOut = std::move(fn);
}

Watcher::Settings Watcher::settings() const {
  std::lock_guard lk(settingsMu_);
  return s_;
}

std::shared_ptr<const project::UploadRule> Watcher::renewRule(bool relist) {
  auto next = std::make_shared<project::UploadRule>(workspacecfg::cleanPath(run_.rootDir),
                                                    run_.selection ? *run_.selection
                                                                   : project::UploadSelection{});
  if (relist) {
    next->loadGitListing();
    std::vector<std::string> problems;
    if (auto listing = next->gitListing()) {
      for (const project::GitRepository& repo : listing->repositories)
        if (!repo.failure.empty())
          problems.push_back(gitProblem(repo));
    }
    tellGitProblems(problems);
    run_.gitProblems = problems;
    std::lock_guard lk(publishedMu_);
    published_.gitProblems = std::move(problems);
  } else if (run_.rule) {
    next->setGitListing(run_.rule->gitListing());
  }
  run_.rule = next;
  ++run_.ruleGeneration;
  return next;
}

std::shared_ptr<const project::UploadRule> Watcher::relistGit() {
  // The files git reads are stamped before it runs, so that a change made while it lists is
  // seen by the next scan; which files those are is known from the listing before.
  const std::string root = workspacecfg::cleanPath(run_.rootDir);
  const std::vector<std::string> user = userControlFiles(root);
  const std::vector<std::string> before =
      gitControlFiles(root, run_.rule ? run_.rule->gitListing().get() : nullptr, user);
  const std::vector<ControlStamp> stamps = stampsOf(before);
  auto rule = renewRule(true);
  const auto listing = rule->gitListing();
  std::vector<std::string> files = gitControlFiles(root, listing.get(), user);
  std::vector<ControlStamp> now;
  now.reserve(files.size());
  for (const std::string& f : files) {
    const auto known = std::find(before.begin(), before.end(), f);
    if (known != before.end())
      now.push_back(stamps[static_cast<size_t>(known - before.begin())]);
    else // a repository this listing found first
      now.push_back(listing ? stampUnchangedSince(f, listing->startedAt) : stampOf(f));
  }
  run_.git.listed = true;
  run_.git.controlFiles = std::move(files);
  run_.git.controlStamps = std::move(now);
  return rule;
}

std::string Watcher::gitProblem(const project::GitRepository& repo) {
  return project::gitUnavailable(repo) + "; nothing from it is uploaded" +
         project::safeDirectoryAdvice(repo);
}

void Watcher::tellGitProblems(const std::vector<std::string>& problems) {
  auto out = settings().errorOut;
  for (const std::string& p : problems) {
    if (run_.gitProblemsTold.insert(p).second && out)
      out("[quorvel] " + p + "\n");
  }
}

std::vector<std::string> Watcher::GitProblems() const {
  std::lock_guard lk(publishedMu_);
  return published_.gitProblems;
}

void Watcher::reloadWorkspaceSelection() {
  {
    std::lock_guard lk(settingsMu_);
    if (!s_.patterns.empty() || !s_.exclude.empty())
      return; // given by Configure
  }
  auto selection = std::make_shared<project::UploadSelection>(workspaceSelection(run_.rootDir));
  // The central settings' lists that are not empty replace the workspace's, as for sync.
  if (run_.central && !run_.central->patterns.empty())
    selection->patterns = run_.central->patterns;
  if (run_.central && !run_.central->excludes.empty())
    selection->excludes = run_.central->excludes;
  // Git's listing looks for repositories only where the excludes let files leave: other
  // excludes need a new one, which the next scan makes.
  if (!run_.selection || run_.selection->excludes != selection->excludes)
    run_.git.listed = false;
  run_.selection = std::move(selection);
  renewRule(false);
}

void Watcher::loadCentralSettings() {
  const Settings s = settings();
  if (!s.patterns.empty() || !s.exclude.empty() || base::trimSpace(s.repositoryID).empty())
    return;
  auto central =
      fetchCentralSelection(s.apiURL, s.apiKey, base::trimSpace(s.repositoryID), s.requestTimeout);
  if (!central)
    return;
  run_.central = std::make_shared<project::UploadSelection>(std::move(*central));
  reloadWorkspaceSelection();
}

UploadScope Watcher::Identifiers() const {
  std::lock_guard lk(settingsMu_);
  return UploadScope{s_.projectID, s_.namespaceID, s_.repositoryID, s_.apiURL};
}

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

void Watcher::joinEndedLoop() {
  if (running_ && !Running())
    joinLoop();
}

void Watcher::joinLoop() {
  if (loop_.joinable())
    loop_.join();
  fs_.reset();
  runCtx_.reset();
  running_ = false;
}

base::Result<void> Watcher::Start(std::string_view rootDir, std::string_view watchDir) {
  std::lock_guard lk(controlMu_);
  // A loop that ended by itself (the notification facility went away) no longer watches.
  joinEndedLoop();
  if (running_)
    return {};
  if (settings().projectID.empty())
    return base::fail("project_id not configured");
  std::string watched(base::trimSpace(watchDir).empty() ? rootDir : watchDir);
  if (workspacecfg::cleanPath(watched) != workspacecfg::cleanPath(rootDir) &&
      !relativeTo(std::string(rootDir), watched))
    return base::fail("watch folder " + base::goQuote(watched) +
                      " is not inside the repository root " + base::goQuote(rootDir));

  std::string workspaceDir;
  std::string watchFile;
  std::shared_ptr<UploadRecord> record;
  if (auto home = base::homeDir(); home && !base::trimSpace(home->string()).empty()) {
    watchFile = workspacecfg::cleanPath(workspacecfg::WatchPath(*home, rootDir).string());
    auto dir = workspacecfg::Dir(*home, rootDir);
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
      workspaceDir = dir.string();
    record = std::make_shared<UploadRecord>(workspacecfg::WatcherCheckpointPath(*home, rootDir),
                                            workspacecfg::SyncCheckpointPath(*home, rootDir));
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
  fs_ = fs;
  runCtx_ = ctx;
  stopRequested_ = false;
  finalResult_.reset();
  running_ = true;
  {
    std::lock_guard pl(publishedMu_);
    published_.loopRunning = true;
  }
  {
    std::lock_guard sl(settingsMu_);
    loopTakesRequests_ = true;
  }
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
  stopRequested_ = true;
  runCtx_->cancel();
  fs_->close();
  joinLoop();
  if (run_.record)
    run_.record->endSession();
  auto result = finalResult_.value_or(base::Result<void>{});
  finalResult_.reset();
  return result;
}

void Watcher::runLoop(base::Context ctx, std::shared_ptr<platform::FsWatcher> fs) {
  using steady = std::chrono::steady_clock;
  auto s = settings();
  auto nextScan = steady::now() + s.debounce;
  auto nextRule = steady::now() + s.ruleInterval;
  for (;;) {
    runRequests(false);
    publish();
    if (stopRequested_.load()) {
      // The last upload is not cancelled by the stop; each request keeps its own limit.
      auto r = syncPending(base::Context::background());
      finalResult_ = r;
      break;
    }
    const auto now = steady::now();
    const auto until = std::min(nextScan, nextRule);
    const auto wait = until > now ? std::chrono::ceil<std::chrono::milliseconds>(until - now)
                                  : std::chrono::milliseconds(0);
    platform::FsWaitResult got = fs->wait(wait);
    if (stopRequested_.load())
      continue;
    for (const auto& ev : got.events)
      handleEvent(ev);
    if (got.closed)
      break; // the facility ended by itself
    if (steady::now() >= nextScan) {
      scanForChanges();
      (void)syncPending(ctx);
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
  published_.loopRunning = false;
}

void Watcher::handleEvent(const platform::FsEvent& ev) {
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
      base::isWriteTemporary(std::string_view(*rel).substr(rel->rfind('/') + 1)))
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

namespace {

std::pair<std::string_view, std::string_view> splitFolder(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos)
    return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The wall clock the kernel stamps change times with (its coarse reading): a stamp older than
// a reading taken before a look cannot be given again to a change after it.
long long changeClockNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long ctimeNanos(const struct stat& st) {
  return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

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

void Watcher::scanForChanges() {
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

  // The first scan of a run knows, from the record of earlier uploads and sync's checkpoint,
  // what the service already holds; a file with that content is read but not sent.
  std::shared_ptr<UploadRecord> record;
  std::optional<UploadRecord::Known> onService;
  UploadScope scope;
  if (std::exchange(run_.firstScanOfRun, false) && (record = run_.record)) {
    const Settings s = settings();
    scope = UploadScope{s.projectID, s.namespaceID, s.repositoryID, s.apiURL};
    onService = record->load(scope);
    for (const auto& [path, digest] : onService->accepted)
      run_.contentHashes.try_emplace(path, digest.substr(0, kContentHashLength));
  }
  // What the last walk saw of each folder is updated in place: an unchanged folder's entry is
  // looked up once and its files' states stay where they are, so a look at an unchanged tree
  // allocates nothing.
  StampMap& known = run_.fileStates;
  const uint64_t walk = run_.walks + 1;
  const bool knowFolders = run_.git.haveFolders;
  // A folder's change time from before this instant can be trusted to show a later change.
  const long long walkStartedAt = changeClockNow();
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
  auto visitFolder = [&](auto& walkFolder, int anchor, size_t skip, const struct stat& st) {
    auto found = known.find(std::string_view(rel));
    const bool newFolder = found == known.end() || found->second.seenInScan + 1 != walk;
    if (found == known.end())
      found = known.emplace(rel, FolderState{}).first;
    FolderState& child = found->second;
    child.seenInScan = walk;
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
    child.settled = ctimeNanos(st) < walkStartedAt;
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
      for (size_t k = 0; k < files.size(); ++k) {
        NamedStamp& f = files[k];
        setRel(base, f.name);
        if (!visitFile(&f, nullptr, f))
          continue;
        if (kept != k)
          files[kept] = std::move(f);
        ++kept;
      }
      files.resize(kept);
      for (const std::string& name : state.folders) {
        setRel(base, name);
        struct stat st {};
        if (::fstatat(here, pathFrom(hereSkip), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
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
  if (walked) {
    run_.walks = walk;
    auto top = known.find(std::string_view(rel));
    if (top == known.end())
      top = known.emplace(rel, FolderState{}).first;
    top->second.seenInScan = walk;
    // The watched folder itself is read each time: it is the anchor of everything below.
    walkFolder(walkFolder, startFd, 0, startFd, top->second);
    // What the walk no longer met goes (a folder removed, or one now outside the walk).
    std::erase_if(known, [walk](const auto& entry) { return entry.second.seenInScan != walk; });
    run_.git.haveFolders = true;
    run_.git.lastRule = rule;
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
  return syncPending(ctx);
}

base::Result<void> Watcher::syncPending(const base::Context& ctx) {
  std::map<std::string, QueuedChange> queued;
  if (run_.pending.empty())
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
    // Not retried now, but not lost either: the next scan reads and sends these files again.
    std::vector<std::string> unsent;
    for (const auto& f : sent)
      unsent.push_back(f.path);
    for (auto it = next; it != queued.end(); ++it)
      unsent.push_back(it->first);
    forget(unsent);
    return r;
  }
  if (waiting.empty())
    return {};
  return syncFiles(ctx, awaitOtherUploads(ctx, scope, *record, std::move(waiting)));
}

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

void Watcher::reportInvalidName(const std::string& rel) {
  // Told once per file; past the bound, further names are left out without a line.
  if (run_.invalidNames.size() >= kMaxInvalidNames || !run_.invalidNames.insert(rel).second)
    return;
  if (auto out = settings().errorOut)
    out("[quorvel] skipping file whose name is not valid UTF-8: " + base::goQuote(rel) + "\n");
}

void Watcher::reportRecordResult(const base::Result<void>& r) {
  if (r || !run_.recordProblemsTold.insert(r.error().message()).second)
    return;
  if (auto out = settings().errorOut)
    out("[quorvel] " + r.error().message() + "\n");
}

void Watcher::reportSyncError(const base::Error& err) {
  auto out = settings().errorOut;
  if (out)
    out("[quorvel] sync error: " + err.message() + "\n");
}

} // namespace watcher
