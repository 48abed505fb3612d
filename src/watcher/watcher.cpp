#include "watcher/watcher.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/files.h"
#include "base/glob.h"
#include "base/hash.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "platform/fswatch.h"
#include "platform/http_client.h"
#include "project/git_ignore.h"
#include "project/types.h"
#include "quorvel/knowledge_sync.h"
#include "watcher/upload_record.h"
#include "workspacecfg/upload_checkpoint.h"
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

} // namespace

std::string contentHash(std::string_view content) {
  return base::sha256Hex(content).substr(0, kContentHashLength);
}

namespace {

bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A changed file's bytes when the upload takes it: a regular file (opened without waiting, so a
// named pipe never holds the loop up) within the size limit, checked before a byte is read, and
// not binary; the rules of `sync`. The bytes are one state of the file, even while it is being
// written.
std::optional<base::FileSnapshot> uploadable(base::Result<base::FileSnapshot> snapshot) {
  if (!snapshot || !quorvel::eligibleUploadContent(snapshot->content))
    return std::nullopt;
  return std::move(*snapshot);
}

std::optional<base::FileSnapshot> readUploadable(const std::string& path) {
  return uploadable(base::readRegularFileSnapshotAt(AT_FDCWD, path, quorvel::kMaxUploadFileSize));
}

// The same for the entry `name` of an open directory.
std::optional<base::FileSnapshot> readUploadableAt(int dirFd, const std::string& name) {
  return uploadable(base::readRegularFileSnapshotAt(dirFd, name, quorvel::kMaxUploadFileSize));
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

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// One glob against a single name or against a whole relative path. The usual shapes decide by
// plain comparison: a literal, and for single names (where "*" meets no "/") "*.ext" and
// "*.part.*". Anything else goes to the glob matcher.
struct LiteralGlob {
  enum Kind { Exact, Suffix, Contains, Glob } kind = Glob;
  std::string text; // the literal part; the whole pattern for Glob

  LiteralGlob(std::string_view pattern, bool singleNames) : text(pattern) {
    if (!hasGlobMeta(pattern)) {
      kind = Exact;
    } else if (!singleNames) {
      kind = Glob;
    } else if (pattern.size() >= 2 && pattern.front() == '*' && pattern.back() == '*' &&
               !hasGlobMeta(pattern.substr(1, pattern.size() - 2))) {
      kind = Contains;
      text = pattern.substr(1, pattern.size() - 2);
    } else if (pattern.front() == '*' && !hasGlobMeta(pattern.substr(1))) {
      kind = Suffix;
      text = pattern.substr(1);
    }
  }

  bool matches(std::string_view subject) const {
    switch (kind) {
    case Exact:
      return subject == text;
    case Suffix:
      return subject.ends_with(text);
    case Contains:
      return subject.find(text) != std::string_view::npos;
    case Glob:
      break;
    }
    auto m = base::globMatch(text, subject);
    return m && *m;
  }
};

} // namespace

// Exclude patterns are matched against the path relative to the repository root. Each form of
// the pattern list is compiled once so a scan of a large tree stays cheap.
struct Watcher::Matcher {
  NameSet extensions;
  NameSet anyDir;                     // "**/name/**": a directory of that name anywhere
  std::vector<LiteralGlob> baseGlobs; // "**/glob": the last element matches glob
  std::vector<std::string> topDirs;   // "dir/**" or "dir/": that directory from the root
  std::vector<LiteralGlob> wholePath; // anything else without "**": the whole path
  std::vector<std::string> other;     // the rest: the sync's exclude matching

  Matcher(const std::vector<std::string>& patterns, const std::vector<std::string>& exclude) {
    for (const auto& p : patterns) {
      auto pos = p.find("*.");
      if (pos != std::string::npos)
        extensions.insert(p.substr(pos + 1));
    }
    for (const auto& p : exclude) {
      std::string_view v = p;
      if (v.starts_with("**/") && v.ends_with("/**") && v.size() > 6 &&
          !hasGlobMeta(v.substr(3, v.size() - 6)) &&
          v.substr(3, v.size() - 6).find('/') == std::string_view::npos) {
        anyDir.emplace(v.substr(3, v.size() - 6));
      } else if (v.starts_with("**/") && v.substr(3).find('/') == std::string_view::npos &&
                 v.substr(3).find("**") == std::string_view::npos) {
        baseGlobs.emplace_back(v.substr(3), true);
      } else if (v.ends_with("/**") && !v.starts_with("**/") &&
                 !hasGlobMeta(v.substr(0, v.size() - 3))) {
        topDirs.emplace_back(v.substr(0, v.size() - 3));
      } else if (v.ends_with("/") && v.size() > 1 && !hasGlobMeta(v)) {
        topDirs.emplace_back(v.substr(0, v.size() - 1));
      } else if (v.find("**") == std::string_view::npos) {
        wholePath.emplace_back(v, false);
      } else {
        other.emplace_back(v);
      }
    }
  }

  // Whether the path's last element has one of the include patterns' extensions and is no
  // file that may hold secrets (which no pattern lets through).
  bool included(std::string_view rel) const {
    const std::string_view last = baseName(rel);
    auto dot = last.rfind('.');
    return dot != std::string_view::npos && extensions.count(last.substr(dot)) > 0 &&
           !base::mayHoldSecrets(rel);
  }

  bool excluded(std::string_view rel, bool isDir) const {
    // Directory names: every element of a directory's path, all but the last of a file's.
    std::string_view dirs = rel;
    if (!isDir) {
      auto slash = rel.rfind('/');
      dirs = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
    }
    if (!anyDir.empty()) {
      size_t start = 0;
      while (start < dirs.size()) {
        size_t end = dirs.find('/', start);
        if (end == std::string_view::npos)
          end = dirs.size();
        if (anyDir.count(dirs.substr(start, end - start)))
          return true;
        start = end + 1;
      }
    }
    for (const auto& d : topDirs) {
      if (rel.starts_with(d) && (rel.size() == d.size() ? isDir : rel[d.size()] == '/'))
        return true;
    }
    return excludedBelowKeptDirs(rel);
  }

  // The tests that remain for an entry whose every parent directory was walked, that is found
  // not excluded: the directory-name and top-directory forms can no longer match it.
  bool excludedBelowKeptDirs(std::string_view rel) const {
    const std::string_view last = baseName(rel);
    for (const auto& g : baseGlobs) {
      if (g.matches(last))
        return true;
    }
    for (const auto& w : wholePath) {
      if (w.matches(rel))
        return true;
    }
    for (const auto& o : other) {
      if (project::matchExcludePattern(rel, o))
        return true;
    }
    return false;
  }
};

Watcher::Watcher(std::string apiURL, std::string apiKey) {
  s_.apiURL = std::move(apiURL);
  s_.apiKey = std::move(apiKey);
  s_.patterns = defaultPatterns();
  s_.exclude = defaultExclude();
  s_.errorOut = [](std::string_view line) { base::writeStderr(line); };
  matcher_ = std::make_shared<Matcher>(s_.patterns, s_.exclude);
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
  if (!cfg.Patterns.empty() || !cfg.Exclude.empty())
    matcher_ = std::make_shared<Matcher>(s_.patterns, s_.exclude);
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
  std::unique_lock lk(sotLock_);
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

std::shared_ptr<const Watcher::Matcher> Watcher::matcher() const {
  std::lock_guard lk(settingsMu_);
  return matcher_;
}

bool Watcher::matchesPattern(const Matcher& m, std::string_view path) const {
  return m.included(path) && !isExcluded(m, path);
}

bool Watcher::isExcluded(const Matcher& m, std::string_view path) const {
  return m.excluded(path, false);
}

bool Watcher::Running() const {
  return running_.load() && !loopEnded_.load();
}

std::string Watcher::RootDir() const {
  std::lock_guard lk(dirsMu_);
  return rootDir_;
}

std::vector<std::string> Watcher::PendingPaths() const {
  std::lock_guard lk(pendingLock_);
  std::vector<std::string> out;
  out.reserve(pending_.size());
  for (const auto& [path, change] : pending_)
    out.push_back(path);
  return out;
}

std::shared_ptr<UploadRecord> Watcher::uploadRecord() const {
  std::lock_guard lk(dirsMu_);
  return record_;
}

void Watcher::joinEndedLoop() {
  if (running_.load() && loopEnded_.load()) {
    if (loop_.joinable())
      loop_.join();
    fs_.reset();
    runCtx_.reset();
    running_ = false;
  }
}

base::Result<void> Watcher::Start(std::string_view rootDir) {
  std::lock_guard lk(runningLock_);
  // A loop that ended by itself (the notification facility went away) no longer watches.
  joinEndedLoop();
  if (running_.load())
    return {};
  if (settings().projectID.empty())
    return base::fail("project_id not configured");

  std::string workspaceDir;
  std::shared_ptr<UploadRecord> record;
  if (auto home = base::homeDir(); home && !base::trimSpace(home->string()).empty()) {
    auto dir = workspacecfg::Dir(*home, rootDir);
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
      workspaceDir = dir.string();
    record = std::make_shared<UploadRecord>(workspacecfg::WatcherCheckpointPath(*home, rootDir),
                                            workspacecfg::SyncCheckpointPath(*home, rootDir));
  }
  {
    std::lock_guard dl(dirsMu_);
    rootDir_ = std::string(rootDir);
    workspaceDir_ = workspaceDir;
    record_ = std::move(record);
  }
  firstScanOfRun_ = true;

  TRY_ASSIGN_WRAP(std::shared_ptr<platform::FsWatcher> fs, "failed to create file watcher",
                  platform::newFsWatcher());

  std::vector<std::string> seen;
  for (const std::string& raw : {std::string(rootDir), workspaceDir}) {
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
  loopEnded_ = false;
  gitIgnoreWarned_ = false;
  finalResult_.reset();
  running_ = true;
  loop_ = std::thread([this, ctx, fs] { runLoop(ctx, fs); });
  return {};
}

base::Result<void> Watcher::Stop() {
  std::lock_guard lk(runningLock_);
  if (!running_.load())
    return {};
  if (loopEnded_.load()) {
    joinEndedLoop();
    return {};
  }
  stopRequested_ = true;
  runCtx_->cancel();
  fs_->close();
  if (loop_.joinable())
    loop_.join();
  fs_.reset();
  runCtx_.reset();
  running_ = false;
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
  loopEnded_ = true;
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
      std::shared_lock lk(sotLock_);
      isRuleFile = sotFiles_.count(cleaned) > 0;
    }
    if (isRuleFile) {
      auto content = base::readRegularFile(cleaned, quorvel::kMaxUploadFileSize);
      if (content && content->find(kBootstrapMarker) == std::string::npos)
        s.ruleCallback();
    }
  }

  if (!(ev.ops & (platform::FsCreate | platform::FsWrite | platform::FsCloseWrite)))
    return;
  // Only files of the repository are uploaded: the state folder is watched for the rule
  // triggers alone.
  auto rel = relativeTo(RootDir(), ev.path);
  if (!rel)
    return;
  auto m = matcher();
  if (!matchesPattern(*m, *rel) || isExcluded(*m, *rel))
    return;
  handleFileEvent(ev.path);
}

void Watcher::handleFileEvent(const std::string& path) {
  auto snapshot = readUploadable(path);
  if (!snapshot)
    return;
  auto relOpt = relativeTo(RootDir(), path);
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
  {
    std::lock_guard lk(contentHashLock_);
    auto it = contentHashes_.find(rel);
    if (it != contentHashes_.end())
      previous = it->second;
    contentHashes_[rel] = hash;
    recordStamp(fileStates_, rel, state);
  }
  if (!previous.empty() && previous != hash) {
    if (auto cb = settings().changeCallback)
      cb(rel, "", snapshot->content);
  }
  std::lock_guard lk(pendingLock_);
  pending_[rel] =
      QueuedChange{FileChange{rel, std::move(snapshot->content), std::chrono::system_clock::now()},
                   std::move(digest), snapshot->version};
}

namespace {

std::pair<std::string_view, std::string_view> splitFolder(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos)
    return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A folder's entries: name and type, names in ascending byte order. Read straight from the
// descriptor, which stays open for the entries' stat and open calls.
struct DirEntry {
  std::string name;
  unsigned char type;
};
std::vector<DirEntry> readEntries(int fd) {
  std::vector<DirEntry> out;
  alignas(8) char buf[32 * 1024];
  for (;;) {
    const ssize_t len = ::getdents64(fd, buf, sizeof buf);
    if (len <= 0)
      break;
    for (ssize_t off = 0; off < len;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      const std::string_view n = e->d_name;
      if (n == "." || n == "..")
        continue;
      out.push_back({std::string(n), e->d_type});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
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
    it = m.emplace(std::string(folder), std::vector<NamedStamp>{}).first;
  auto& v = it->second;
  auto at = nameAt(v, name);
  if (at != v.end() && at->name == name)
    at->stamp = stamp;
  else
    v.insert(at, NamedStamp{std::string(name), stamp});
}

bool Watcher::hasStamp(const StampMap& m, std::string_view rel) {
  const auto [folder, name] = splitFolder(rel);
  auto it = m.find(folder);
  if (it == m.end())
    return false;
  const auto& v = it->second;
  auto at = nameAt(v, name);
  return at != v.end() && at->name == name;
}

void Watcher::eraseStamp(StampMap& m, std::string_view rel) {
  const auto [folder, name] = splitFolder(rel);
  auto it = m.find(folder);
  if (it == m.end())
    return;
  auto& v = it->second;
  auto at = nameAt(v, name);
  if (at != v.end() && at->name == name)
    v.erase(at);
}

void Watcher::scanForChanges() {
  const std::string root = RootDir();
  if (base::trimSpace(root).empty())
    return;
  auto m = matcher();
  // The first scan of a run knows, from the record of earlier uploads and sync's checkpoint,
  // what the service already holds; a file with that content is read but not sent.
  std::shared_ptr<UploadRecord> record;
  std::optional<UploadRecord::Known> onService;
  UploadScope scope;
  if (firstScanOfRun_.exchange(false) && (record = uploadRecord())) {
    const Settings s = settings();
    scope = UploadScope{s.projectID, s.namespaceID, s.repositoryID};
    onService = record->load(scope);
    std::lock_guard lk(contentHashLock_);
    for (const auto& [path, digest] : onService->accepted)
      contentHashes_.try_emplace(path, digest.substr(0, kContentHashLength));
  }
  // The recorded states are taken out for the walk and the new ones put back at its end; an
  // unchanged file's entry moves across.
  StampMap known;
  {
    std::lock_guard lk(contentHashLock_);
    known.swap(fileStates_);
  }
  StampMap states;
  states.reserve(known.size());

  // Depth first, names ascending, symbolic links never followed. Entries are stat'ed and opened
  // relative to their folder's descriptor, so the kernel resolves one name, not the whole path.
  std::string rel; // the current folder's relative path, extended in place per entry
  auto walk = [&](auto& self, int dirFd) -> void {
    std::vector<DirEntry> entries = readEntries(dirFd);
    std::vector<NamedStamp> before;
    if (auto it = known.find(std::string_view(rel)); it != known.end())
      before = std::move(it->second);
    std::vector<NamedStamp> now;
    size_t cursor = 0; // into `before`, whose names ascend like the entries'
    const size_t base = rel.size();
    for (auto& e : entries) {
      rel.resize(base);
      if (base > 0)
        rel += '/';
      rel += e.name;
      struct stat st {};
      bool haveStat = false;
      if (e.type == DT_UNKNOWN) {
        if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        haveStat = true;
        e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (e.type == DT_DIR) {
        if (m->excluded(rel, true))
          continue;
        int child =
            ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0)
          self(self, child);
        continue;
      }
      // Every parent folder was entered, so only the tests on the file itself remain.
      if (e.type != DT_REG || !m->included(rel) || m->excludedBelowKeptDirs(rel))
        continue;
      if (!haveStat && ::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      if (!S_ISREG(st.st_mode))
        continue;
      const FileStamp stamp{static_cast<long long>(st.st_size), mtimeNanos(st)};
      while (cursor < before.size() && before[cursor].name < e.name)
        ++cursor;
      if (cursor < before.size() && before[cursor].name == e.name &&
          before[cursor].stamp == stamp) {
        now.push_back(std::move(before[cursor++]));
        continue;
      }
      now.push_back(NamedStamp{std::move(e.name), stamp});
      auto snapshot = readUploadableAt(dirFd, now.back().name);
      if (!snapshot)
        continue;
      // The state the bytes were read from, which the file may have reached after the stat.
      now.back().stamp = FileStamp{snapshot->version.size, snapshot->version.mtimeNanos};
      if (!base::validUTF8(rel))
        reportInvalidName(rel);
      else
        queueContentChange(rel, std::move(*snapshot));
    }
    rel.resize(base);
    ::close(dirFd);
    if (!now.empty())
      states.emplace(rel, std::move(now));
  };
  const int rootFd =
      ::open(workspacecfg::cleanPath(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd >= 0)
    walk(walk, rootFd);

  if (onService && rootFd >= 0) {
    // Entries of files the scan no longer sees go, where that changes no later decision.
    std::map<std::string, std::string> unseen;
    for (const auto& [path, value] : onService->droppable) {
      if (!hasStamp(states, path))
        unseen.emplace(path, value);
    }
    (void)record->forget(scope, unseen);
  }
  std::lock_guard lk(contentHashLock_);
  fileStates_ = std::move(states);
}

void Watcher::queueContentChange(const std::string& rel, base::FileSnapshot snapshot) {
  std::string digest = base::sha256Hex(snapshot.content);
  const std::string hash = digest.substr(0, kContentHashLength);
  {
    std::lock_guard lk(contentHashLock_);
    auto& recorded = contentHashes_[rel];
    if (recorded == hash)
      return;
    recorded = hash;
  }
  std::lock_guard lk(pendingLock_);
  pending_[rel] =
      QueuedChange{FileChange{rel, std::move(snapshot.content), std::chrono::system_clock::now()},
                   std::move(digest), snapshot.version};
}

base::Result<void> Watcher::scanAndSync(const base::Context& ctx) {
  scanForChanges();
  return syncPending(ctx);
}

base::Result<void> Watcher::syncPending(const base::Context& ctx) {
  std::map<std::string, QueuedChange> queued;
  {
    std::lock_guard lk(pendingLock_);
    if (pending_.empty())
      return {};
    queued.swap(pending_);
  }
  // What goes out is what the file holds when it is sent: a file changed since it was read is
  // read again, and one that is gone, no longer a regular file or past the size limit is not
  // sent (nor taken for sent).
  const std::string root = workspacecfg::cleanPath(RootDir());
  std::vector<Outgoing> files;
  std::vector<std::string> unsendable;
  files.reserve(queued.size());
  for (auto& [path, q] : queued) {
    std::string content = std::move(q.change.Content);
    std::string digest = std::move(q.sha256);
    if (base::fileVersionAt(AT_FDCWD, root + "/" + path) != q.version) {
      auto fresh = readUploadableUnder(root, path);
      if (!fresh) {
        unsendable.push_back(path);
        continue;
      }
      digest = base::sha256Hex(fresh->content);
      content = std::move(fresh->content);
      std::lock_guard lk(contentHashLock_);
      contentHashes_[path] = digest.substr(0, kContentHashLength);
      recordStamp(fileStates_, path, FileStamp{fresh->version.size, fresh->version.mtimeNanos});
    }
    files.push_back(Outgoing{quorvel::File{path, std::move(content)}, std::move(digest)});
  }
  forget(unsendable);
  dropGitIgnored(files);
  if (files.empty())
    return {};
  auto r = syncFiles(ctx, std::move(files));
  if (!r)
    reportSyncError(r.error());
  return r;
}

base::Result<void> Watcher::syncFiles(const base::Context& ctx, std::vector<Outgoing> files) {
  const Settings s = settings();
  const UploadScope scope{s.projectID, s.namespaceID, s.repositoryID};
  std::vector<UploadedFile> sent;
  sent.reserve(files.size());
  for (const auto& f : files)
    sent.push_back(UploadedFile{f.file.SourcePath, f.sha256});
  auto record = uploadRecord();
  // Without its marks written, an older entry of the record could later skip what this upload
  // changes on the service: such a record goes.
  if (record && !record->beginUpload(scope, sent))
    record->discard();
  auto lastFlush = std::chrono::steady_clock::now();
  auto flush = [&] {
    if (record)
      (void)record->flush(scope);
    lastFlush = std::chrono::steady_clock::now();
  };

  const size_t batch = static_cast<size_t>(std::max(1, s.batchSize));
  for (size_t i = 0; i < files.size(); i += batch) {
    const size_t end = std::min(files.size(), i + batch);
    std::vector<quorvel::File> part;
    part.reserve(end - i);
    for (size_t j = i; j < end; ++j)
      part.push_back(std::move(files[j].file));
    if (auto r = doSync(ctx, s, part); !r) {
      flush();
      // Not retried now, but not lost either: the next scan reads and sends these files again.
      std::vector<std::string> unsent;
      for (size_t j = i; j < sent.size(); ++j)
        unsent.push_back(sent[j].path);
      forget(unsent);
      return r;
    }
    if (record) {
      record->accepted(std::vector<UploadedFile>(sent.begin() + static_cast<std::ptrdiff_t>(i),
                                                 sent.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    if (end == files.size() || std::chrono::steady_clock::now() - lastFlush >= kRecordInterval)
      flush();
  }
  return {};
}

void Watcher::forget(const std::vector<std::string>& paths) {
  if (paths.empty())
    return;
  std::lock_guard lk(contentHashLock_);
  for (const auto& path : paths) {
    contentHashes_.erase(path);
    eraseStamp(fileStates_, path);
  }
}

base::Result<void> Watcher::doSync(const base::Context& ctx, const Settings& s,
                                   const std::vector<quorvel::File>& files) {
  quorvel::KnowledgeSyncRequest body;
  body.ProjectID = s.projectID;
  body.NamespaceID = s.namespaceID;
  body.RepositoryID = s.repositoryID;
  body.Files = quorvel::List<quorvel::File>(files);

  platform::HttpRequest req;
  req.method = "POST";
  req.url = s.apiURL + std::string(quorvel::kKnowledgeSyncPath);
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", s.apiKey}};
  req.body = quorvel::buildKnowledgeSyncPayload(body);
  req.timeout = s.requestTimeout;
  if (auto bad = platform::validateRequest(req))
    return base::fail(base::wrap("failed to create request", *bad));
  TRY_ASSIGN_WRAP(const platform::HttpResponse resp, "request failed", platform::send(ctx, req));
  if (resp.status < 400)
    return {};
  if (resp.status == 403)
    return base::fail(base::Error(std::string(kSuspendedText), 403));
  return base::fail(base::Error(fmt::format("API error: status {}", resp.status), resp.status));
}

void Watcher::dropGitIgnored(std::vector<Outgoing>& files) {
  // One question to git for everything about to be sent, scanned or seen in an event; an idle
  // repository asks nothing. A dropped file's hash stays recorded, so it is not read again
  // until it changes.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files)
    paths.push_back(f.file.SourcePath);
  auto ignored = project::checkGitIgnored(workspacecfg::cleanPath(RootDir()), paths);
  if (!ignored) {
    if (!gitIgnoreWarned_.exchange(true)) {
      if (auto out = settings().errorOut)
        out("[quorvel] " + project::gitIgnoreUnavailable(ignored.error()) + "\n");
    }
    return;
  }
  if (ignored->empty())
    return;
  std::erase_if(files, [&](const Outgoing& f) { return ignored->contains(f.file.SourcePath); });
}

void Watcher::reportInvalidName(const std::string& rel) {
  {
    // Told once per file; past the bound, further names are left out without a line.
    std::lock_guard lk(invalidNamesLock_);
    if (invalidNames_.size() >= kMaxInvalidNames || !invalidNames_.insert(rel).second)
      return;
  }
  if (auto out = settings().errorOut)
    out("[quorvel] skipping file whose name is not valid UTF-8: " + base::goQuote(rel) + "\n");
}

void Watcher::reportSyncError(const base::Error& err) {
  auto out = settings().errorOut;
  if (out)
    out("[quorvel] sync error: " + err.message() + "\n");
}

} // namespace watcher
