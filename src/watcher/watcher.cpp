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

std::string contentHash(std::string_view content) {
  return base::sha256Hex(content).substr(0, 16);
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
// not binary; the rules of `sync`.
std::optional<std::string> uploadable(base::Result<std::string> content) {
  if (!content || !quorvel::eligibleUploadContent(*content))
    return std::nullopt;
  return std::move(*content);
}

std::optional<std::string> readUploadable(const std::string& path) {
  return uploadable(base::readRegularFile(path, quorvel::kMaxUploadFileSize));
}

// The same for the entry `name` of an open directory.
std::optional<std::string> readUploadableAt(int dirFd, const std::string& name) {
  return uploadable(base::readRegularFileAt(dirFd, name, quorvel::kMaxUploadFileSize));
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
  if (auto home = base::homeDir(); home && !base::trimSpace(home->string()).empty()) {
    auto dir = workspacecfg::Dir(*home, rootDir);
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
      workspaceDir = dir.string();
  }
  {
    std::lock_guard dl(dirsMu_);
    rootDir_ = std::string(rootDir);
    workspaceDir_ = workspaceDir;
  }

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
  auto content = readUploadable(path);
  if (!content)
    return;
  auto relOpt = relativeTo(RootDir(), path);
  const std::string rel = relOpt ? *relOpt : path;
  if (!base::validUTF8(rel)) {
    reportInvalidName(rel);
    return;
  }
  const std::string hash = contentHash(*content);
  std::optional<FileStamp> state;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    state = FileStamp{static_cast<long long>(st.st_size), mtimeNanos(st)};

  std::string previous;
  {
    std::lock_guard lk(contentHashLock_);
    auto it = contentHashes_.find(rel);
    if (it != contentHashes_.end())
      previous = it->second;
    contentHashes_[rel] = hash;
    if (state)
      recordStamp(fileStates_, rel, *state);
  }
  if (!previous.empty() && previous != hash) {
    if (auto cb = settings().changeCallback)
      cb(rel, "", *content);
  }
  std::lock_guard lk(pendingLock_);
  pending_[rel] = FileChange{rel, std::move(*content), std::chrono::system_clock::now()};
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

} // namespace

void Watcher::recordStamp(StampMap& m, std::string_view rel, FileStamp stamp) {
  const auto [folder, name] = splitFolder(rel);
  auto it = m.find(folder);
  if (it == m.end())
    it = m.emplace(std::string(folder), std::vector<NamedStamp>{}).first;
  auto& v = it->second;
  auto at = std::lower_bound(v.begin(), v.end(), name,
                             [](const NamedStamp& e, std::string_view n) { return e.name < n; });
  if (at != v.end() && at->name == name)
    at->stamp = stamp;
  else
    v.insert(at, NamedStamp{std::string(name), stamp});
}

void Watcher::eraseStamp(StampMap& m, std::string_view rel) {
  const auto [folder, name] = splitFolder(rel);
  auto it = m.find(folder);
  if (it == m.end())
    return;
  auto& v = it->second;
  auto at = std::lower_bound(v.begin(), v.end(), name,
                             [](const NamedStamp& e, std::string_view n) { return e.name < n; });
  if (at != v.end() && at->name == name)
    v.erase(at);
}

void Watcher::scanForChanges() {
  const std::string root = RootDir();
  if (base::trimSpace(root).empty())
    return;
  auto m = matcher();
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
      auto content = readUploadableAt(dirFd, now.back().name);
      if (!content)
        continue;
      if (!base::validUTF8(rel))
        reportInvalidName(rel);
      else
        queueContentChange(rel, std::move(*content));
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

  std::lock_guard lk(contentHashLock_);
  fileStates_ = std::move(states);
}

void Watcher::queueContentChange(const std::string& rel, std::string content) {
  const std::string hash = contentHash(content);
  {
    std::lock_guard lk(contentHashLock_);
    auto& recorded = contentHashes_[rel];
    if (recorded == hash)
      return;
    recorded = hash;
  }
  std::lock_guard lk(pendingLock_);
  pending_[rel] = FileChange{rel, std::move(content), std::chrono::system_clock::now()};
}

base::Result<void> Watcher::scanAndSync(const base::Context& ctx) {
  scanForChanges();
  return syncPending(ctx);
}

base::Result<void> Watcher::syncPending(const base::Context& ctx) {
  std::vector<quorvel::File> files;
  {
    std::lock_guard lk(pendingLock_);
    if (pending_.empty())
      return {};
    files.reserve(pending_.size());
    for (auto& [path, change] : pending_)
      files.push_back(quorvel::File{path, std::move(change.Content)});
    pending_.clear();
  }
  dropGitIgnored(files);
  if (files.empty())
    return {};
  auto r = syncFiles(ctx, std::move(files));
  if (!r)
    reportSyncError(r.error());
  return r;
}

base::Result<void> Watcher::syncFiles(const base::Context& ctx, std::vector<quorvel::File> files) {
  const Settings s = settings();
  const size_t batch = static_cast<size_t>(std::max(1, s.batchSize));
  for (size_t i = 0; i < files.size(); i += batch) {
    const size_t end = std::min(files.size(), i + batch);
    std::vector<quorvel::File> part(files.begin() + static_cast<std::ptrdiff_t>(i),
                                    files.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto r = doSync(ctx, s, part); !r) {
      // Not retried now, but not lost either: the next scan reads and sends these files again.
      forget(files, i);
      return r;
    }
  }
  return {};
}

void Watcher::forget(const std::vector<quorvel::File>& files, size_t from) {
  std::lock_guard lk(contentHashLock_);
  for (size_t i = from; i < files.size(); ++i) {
    contentHashes_.erase(files[i].SourcePath);
    eraseStamp(fileStates_, files[i].SourcePath);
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

void Watcher::dropGitIgnored(std::vector<quorvel::File>& files) {
  // One question to git for everything about to be sent, scanned or seen in an event; an idle
  // repository asks nothing. A dropped file's hash stays recorded, so it is not read again
  // until it changes.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files)
    paths.push_back(f.SourcePath);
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
  std::erase_if(files, [&](const quorvel::File& f) { return ignored->contains(f.SourcePath); });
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
