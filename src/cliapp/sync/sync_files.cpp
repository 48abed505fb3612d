#include "cliapp/sync/sync_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <utility>

#include "base/concurrent_files.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cliapp/account/org_cache.h"
#include "cliapp/git_helpers.h"
#include "cliapp/setup/project_resolution.h"
#include "cliapp/setup/watch_settings.h"
#include "project/folder_entries.h"
#include "project/git_ignore.h"
#include "project/types.h"
#include "project/upload_rule.h"
#include "quorvel/knowledge_sync.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

// --- configuration ----------------------------------------------------------------------------

const std::vector<std::string>& defaultSyncExcludes() {
  static const std::vector<std::string> kExcludes = [] {
    std::vector<std::string> out = {"**/.git/**", "**/node_modules/**", "**/vendor/**"};
    for (const auto& p : defaultWatchExcludes()) {
      if (std::find(out.begin(), out.end(), p) == out.end())
        out.push_back(p);
    }
    return out;
  }();
  return kExcludes;
}

std::string recursiveExcludeVariant(std::string_view pattern) {
  return project::recursiveExcludeVariant(pattern);
}

std::vector<std::string> normalizeSyncExcludePatterns(const std::vector<std::string>& patterns) {
  return project::NormalizeExcludePatterns(patterns);
}

base::Result<watchYAML> loadSyncConfig(std::string_view root, std::ostream& out) {
  TRY_ASSIGN(auto home, base::homeDir());
  auto scope = workspacecfg::LoadScope(home, root);
  if (!scope && !base::is(scope.error(), workspacecfg::ErrDamagedScope()))
    return base::fail(scope.error());
  watchYAML cfg;
  if (scope) {
    cfg.ProjectUUID = base::trimSpace(scope->ProjectUUID);
    cfg.NamespaceUUID = base::trimSpace(scope->NamespaceUUID);
    cfg.RepositoryUUID = base::trimSpace(scope->RepositoryUUID);
  }
  cfg.BatchSize = 50;

  TRY_ASSIGN(
      const std::optional<std::string> text,
      base::ifExists(base::readRegularFileFollowingLinks(workspacecfg::WatchPath(home, root))));
  // A worktree or second checkout never set up selects files as the repository's other
  // workspace does: what the user excluded there stays out here too.
  if (!text) {
    if (auto sibling = siblingWorkspaceRoot(fs::path(root))) {
      auto borrowed = workspacecfg::LoadWatchYAML(home, *sibling);
      if (borrowed && *borrowed) {
        cfg.Patterns = (*borrowed)->Patterns;
        cfg.Exclude = (*borrowed)->Exclude;
        if ((*borrowed)->BatchSize > 0)
          cfg.BatchSize = (*borrowed)->BatchSize;
      }
    }
  }
  if (text) {
    auto file = workspacecfg::parseWatchYAML(*text);
    if (!file) {
      out << "  Warning: workspace watch.yaml has invalid syntax (" << file.error().message()
          << "); using defaults. Run 'quorvel init' to regenerate.\n";
    } else {
      if (!file->Patterns.empty())
        cfg.Patterns = file->Patterns;
      if (!file->Exclude.empty())
        cfg.Exclude = file->Exclude;
      if (file->BatchSize > 0)
        cfg.BatchSize = file->BatchSize;
      if (isUUID(file->ProjectUUID))
        cfg.ProjectUUID = base::trimSpace(file->ProjectUUID);
      if (isUUID(file->NamespaceUUID))
        cfg.NamespaceUUID = base::trimSpace(file->NamespaceUUID);
      if (isUUID(file->RepositoryUUID))
        cfg.RepositoryUUID = base::trimSpace(file->RepositoryUUID);
    }
  }
  // A damaged scope is not needed when the workspace's watch.yaml names the project and
  // namespace itself; otherwise its error, which says how to replace it, stands.
  if (!scope && !(isUUID(cfg.ProjectUUID) && isUUID(cfg.NamespaceUUID)))
    return base::fail(scope.error());
  if (cfg.Patterns.empty())
    cfg.Patterns = {"**/*.*"};
  if (cfg.Exclude.empty())
    cfg.Exclude = defaultSyncExcludes();
  cfg.Exclude = normalizeSyncExcludePatterns(cfg.Exclude);
  return cfg;
}

base::Result<watchYAML> resolveSyncConfig(std::string_view root, std::string_view apiURL,
                                          std::string_view apiKey, std::ostream& out) {
  TRY_ASSIGN(watchYAML cfg, loadSyncConfig(root, out));
  const std::string remote = getGitRemote(fs::path(root));
  if (!base::trimSpace(remote).empty()) {
    if (auto cache = loadOrganizationData()) {
      CacheRefresh refreshed = refreshOrganizationCache(apiURL, apiKey, std::move(*cache));
      const OrganizationData* data = refreshed.cache ? &*refreshed.cache : nullptr;
      // A remote the cache does not know (always so after a token login, whose cache cannot
      // be refreshed) leaves the repository of the scope or watch.yaml in place.
      if (auto repo = findRepositoryFromGitRemote(remote, data, "")) {
        cfg.RepositoryUUID = base::trimSpace(repo->id);
        if (isUUID(repo->project_id))
          cfg.ProjectUUID = base::trimSpace(repo->project_id);
        if (isUUID(repo->namespace_id))
          cfg.NamespaceUUID = base::trimSpace(repo->namespace_id);
      }
    }
  }
  if (isUUID(cfg.RepositoryUUID)) {
    auto settings = fetchRepositoryWatchSettings(apiURL, apiKey, cfg.RepositoryUUID);
    if (!settings) {
      out << "  Warning: failed to load central watch settings, using local config: "
          << settings.error().message() << "\n";
    } else if (*settings) {
      if (!(*settings)->Patterns.empty())
        cfg.Patterns = (*settings)->Patterns;
      if (!(*settings)->Exclude.empty())
        cfg.Exclude = (*settings)->Exclude;
      if ((*settings)->BatchSize > 0)
        cfg.BatchSize = (*settings)->BatchSize;
      cfg.Exclude = normalizeSyncExcludePatterns(cfg.Exclude);
    }
  }
  return cfg;
}

// --- collection --------------------------------------------------------------------------------

namespace {

// Depth first from an open folder: every entry is stat'ed, opened and read relative to its
// folder's descriptor, so the kernel resolves one name per call, never the whole path. Each
// folder entered is opened once and its entries read once: what it holds (a virtualenv's
// marker, a repository's .git) is judged from them, and a repository met is listed by git then.
struct Walker {
  project::UploadRule& rule;
  bool hash;
  SyncScan& out;
  std::ostream* warnings;
  workspacecfg::CheckpointIndex* checkpoint;
  size_t keepLeft; // of the bytes the walk may keep for the sender
  std::string rel; // the current folder's path, extended in place per entry
  std::vector<std::unique_ptr<project::FolderEntries>> levels; // entries per depth, reused
  size_t depth = 0;

  project::FolderEntries& entriesAt(size_t level) {
    while (levels.size() <= level)
      levels.push_back(std::make_unique<project::FolderEntries>());
    return *levels[level];
  }

  // `dirFd` (closed here): the folder `rel`, whose entries entriesAt(depth) holds and whose own
  // status (links not followed) is `st`.
  void walk(int dirFd, const struct stat& st) {
    const project::FolderEntries& entries = entriesAt(depth);
    const size_t base = rel.size();
    // A folder changed after git's listing began may hold files the listing never saw: git is
    // asked about its files before any is read.
    std::set<std::string> leftOutByGit;
    if (rule.unjudged(st)) {
      std::vector<std::string> files;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries.type(i) != DT_DIR)
          files.push_back(childPath(base, entries.name(i)));
      }
      rel.resize(base);
      leftOutByGit = rule.leftOutByGit(files);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      unsigned char type = entries.type(i);
      // Links are not followed: a link may lead anywhere outside the repository.
      if (type == DT_UNKNOWN) {
        struct stat entry {};
        if (::fstatat(dirFd, entries.cName(i), &entry, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        type = S_ISDIR(entry.st_mode) ? DT_DIR : S_ISREG(entry.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG)
        continue;
      rel.resize(base);
      if (base > 0)
        rel += '/';
      rel += entries.name(i);
      if (type == DT_DIR) {
        enter(dirFd, entries.cName(i));
        continue;
      }
      file(dirFd, entries.cName(i), leftOutByGit);
    }
    rel.resize(base);
    ::close(dirFd);
  }

  // The folder `rel`, the entry `name` of `dirFd`: judged by its path, then opened (once) and
  // judged by what it holds. A folder of credentials is entered only to tell which of its
  // files were left out.
  void enter(int dirFd, const char* name) {
    const project::LeftOut named = rule.folderNamed(rel);
    if (named != project::LeftOut::None && named != project::LeftOut::Secret)
      return;
    const int child = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0)
      return;
    struct stat st {};
    if (::fstat(child, &st) != 0) {
      ::close(child);
      return;
    }
    project::FolderEntries& inside = entriesAt(depth + 1);
    inside.read(child);
    const project::LeftOut v = rule.folderHolding(rel, child, inside, st, named);
    if (v != project::LeftOut::None && v != project::LeftOut::Secret) {
      ::close(child);
      return;
    }
    ++depth;
    walk(child, st);
    --depth;
  }

  void file(int dirFd, const char* name, const std::set<std::string>& leftOutByGit) {
    const project::LeftOut byPath = rule.file(rel);
    if (byPath == project::LeftOut::Secret) {
      out.secrets.push_back(rel);
      return;
    }
    if (byPath != project::LeftOut::None || (!leftOutByGit.empty() && leftOutByGit.contains(rel)))
      return;
    workspacecfg::CheckpointIndex::Entry* known = checkpoint ? checkpoint->find(rel) : nullptr;
    // A file as it was when judged with the digest the checkpoint holds is not read again.
    if (known && hash) {
      struct stat now {};
      if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
          base::validUTF8(rel)) {
        const base::FileVersion version = project::UploadRule::versionOf(now);
        const std::optional<int64_t> look = workspacecfg::CheckpointIndex::judgedLook(
            *known, judgedStatus(version, std::string(), 0));
        if (look && project::UploadRule::settledBefore(version.ctimeNanos, *look)) {
          known->seen = true;
          ++out.synced;
          return;
        }
      }
    }
    // One read judges the bytes (binary, private key) and, in the same pass, hashes them; while
    // the bound allows, the bytes are kept for the sender.
    const bool keep = hash && keepLeft > 0;
    project::UploadRule::Read read = project::UploadRule::readAt(dirFd, name, keep, hash);
    if (read.verdict == project::LeftOut::Secret)
      out.secrets.push_back(rel);
    if (read.verdict != project::LeftOut::None)
      return;
    if (!base::validUTF8(rel)) {
      if (warnings)
        *warnings << "  Warning: Skipping file whose name is not valid UTF-8: "
                  << base::goQuote(rel) << "\n";
      return;
    }
    // A file the checkpoint holds with this digest is not sent: its bytes are not kept.
    const bool kept =
        keep && read.content.size() <= keepLeft && !(known && known->digest == read.digest);
    if (kept)
      keepLeft -= read.content.size();
    out.files.push_back(syncFile{rel, std::move(read.digest), read.version, read.settled, read.look,
                                 kept ? std::move(read.content) : std::string(), kept});
    if (known)
      known->seen = true;
  }

  std::string childPath(size_t base, std::string_view name) const {
    std::string path = rel.substr(0, base);
    if (base > 0)
      path += '/';
    path += name;
    return path;
  }
};

SyncScan walkSyncFiles(project::UploadRule& rule, bool hash, std::ostream* warnings,
                       workspacecfg::CheckpointIndex* checkpoint = nullptr, size_t keepBytes = 0) {
  SyncScan out;
  const int fd = ::open(rule.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0)
    return out; // an unreadable folder is left out
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  Walker walker{rule, hash, out, warnings, checkpoint, keepBytes, {}, {}, 0};
  walker.entriesAt(0).read(fd);
  walker.walk(fd, st);
  return out;
}

} // namespace

project::UploadRule syncUploadRule(const fs::path& root, const std::vector<std::string>& patterns,
                                   const std::vector<std::string>& excludes) {
  project::UploadRule rule(root, {patterns, excludes});
  // Git is asked once per repository, each one below the root as the walk meets it; files it
  // ignores (a virtualenv, build output, Terraform state, logs) are never uploaded and ignored
  // folders never entered.
  rule.loadGitListingForWalk();
  return rule;
}

bool eligibleSyncContent(std::string_view content) {
  return project::UploadRule::content(content) == project::LeftOut::None;
}

std::optional<std::string> readSyncFile(const fs::path& path) {
  auto content = base::readRegularFile(path, kMaxSyncFileSize);
  if (!content || project::UploadRule::content(*content) != project::LeftOut::None)
    return std::nullopt;
  return std::move(*content);
}

std::optional<SyncFileContent> readCollectedSyncFile(const fs::path& root, syncFile& file) {
  // The bytes judged, kept: what is sent is exactly what the walk judged and hashed, whatever
  // became of the file since (a later change is the next run's or the watcher's to send).
  if (file.Kept) {
    file.Kept = false;
    std::optional<base::FileVersion> judged;
    if (file.Settled)
      judged = file.Version;
    return SyncFileContent{std::exchange(file.Content, {}), file.Hash, judged,
                           file.Settled ? file.Look : 0};
  }
  const fs::path path = root / file.SourcePath;
  if (file.Settled && !file.Hash.empty()) {
    if (auto same = project::UploadRule::readUnchanged(path, file.Version))
      return SyncFileContent{std::move(*same), file.Hash, file.Version, file.Look};
  }
  // Changed since the walk (or judged too recently to tell): judged and hashed again.
  auto content = readSyncFile(path);
  if (!content)
    return std::nullopt;
  std::string digest = base::sha256Hex(*content);
  return SyncFileContent{std::move(*content), std::move(digest), std::nullopt, 0};
}

workspacecfg::JudgedStatus judgedStatus(const base::FileVersion& version, std::string digest,
                                        int64_t look) {
  return workspacecfg::JudgedStatus{std::move(digest),
                                    version.size,
                                    version.mtimeNanos,
                                    version.ctimeNanos,
                                    static_cast<int64_t>(version.inode),
                                    look};
}

SyncScan scanSyncFiles(project::UploadRule& rule, bool hash, std::ostream* warnings,
                       workspacecfg::CheckpointIndex* checkpoint, size_t keepBytes) {
  return walkSyncFiles(rule, hash, warnings, checkpoint, keepBytes);
}

namespace {

// A new rule's walk; the error of a repository git could not answer for, met before or during
// it.
base::Result<std::vector<syncFile>> walkNewRule(const fs::path& root,
                                                const std::vector<std::string>& patterns,
                                                const std::vector<std::string>& excludes, bool hash,
                                                std::ostream* warnings) {
  project::UploadRule rule = syncUploadRule(root, patterns, excludes);
  if (const project::GitRepository* failed = rule.gitFailure())
    return base::fail(project::gitUnavailableError(*failed));
  SyncScan scan = walkSyncFiles(rule, hash, warnings);
  if (warnings)
    for (const project::GitRepository* failed : rule.nestedGitFailures())
      *warnings << "  Warning: " << project::gitUnavailableLeftOut(*failed) << "\n";
  return std::move(scan.files);
}

} // namespace

base::Result<std::vector<syncFile>> collectSyncFiles(const fs::path& root,
                                                     const std::vector<std::string>& patterns,
                                                     const std::vector<std::string>& excludes,
                                                     std::ostream* warnings) {
  return walkNewRule(root, patterns, excludes, true, warnings);
}

base::Result<std::vector<syncFile>> listSyncFiles(const fs::path& root,
                                                  const std::vector<std::string>& patterns,
                                                  const std::vector<std::string>& excludes,
                                                  std::ostream* warnings) {
  return walkNewRule(root, patterns, excludes, false, warnings);
}

bool matchSyncPattern(std::string_view path, std::string_view pattern) {
  return project::matchIncludePattern(path, pattern);
}

bool matchesSyncPatterns(std::string_view path, const std::vector<std::string>& patterns) {
  if (patterns.empty())
    return true;
  const std::string p = base::replaceAll(path, "\\", "/");
  return std::any_of(patterns.begin(), patterns.end(), [&p](const std::string& pattern) {
    return matchSyncPattern(p, base::replaceAll(pattern, "\\", "/"));
  });
}

// --- checkpoint ----------------------------------------------------------------------------------

LoadedCheckpoint loadSyncCheckpoint(std::string_view root, std::string_view projectUUID,
                                    std::string_view namespaceUUID, std::string_view repositoryUUID,
                                    std::string_view address) {
  LoadedCheckpoint loaded;
  auto home = base::homeDir();
  if (!home) {
    loaded.reason = fmt::format("failed to read local checkpoint: {}", home.error().message());
    return loaded;
  }
  loaded.path = workspacecfg::SyncCheckpointPath(*home, root);
  auto text = base::readRegularFileFollowingLinks(loaded.path);
  if (!text) {
    loaded.reason =
        base::is(text.error(), base::ErrNotExist())
            ? "no local checkpoint found"
            : fmt::format("failed to read local checkpoint: {}", text.error().message());
    return loaded;
  }
  // Read in place: a walk looks every file up in it, and a repository's checkpoint holds an
  // entry or two per file.
  auto cp = workspacecfg::CheckpointIndex::parse(std::move(*text));
  if (!cp) {
    loaded.reason = fmt::format("local checkpoint is invalid JSON: {}", cp.error().message());
    return loaded;
  }
  const workspacecfg::CheckpointIndex& read = **cp;
  if (read.projectUUID() != projectUUID || read.namespaceUUID() != namespaceUUID ||
      read.repositoryUUID() != repositoryUUID) {
    loaded.reason = fmt::format("scope changed (checkpoint project={} namespace={} repository={}; "
                                "current project={} namespace={} repository={})",
                                read.projectUUID(), read.namespaceUUID(), read.repositoryUUID(),
                                projectUUID, namespaceUUID, repositoryUUID);
    return loaded;
  }
  if (!read.madeFor({std::string(projectUUID), std::string(namespaceUUID),
                     std::string(repositoryUUID), std::string(address)})) {
    loaded.reason = fmt::format("service address changed (checkpoint address={}; current "
                                "address={})",
                                read.apiURL(), address);
    return loaded;
  }
  loaded.checkpoint = std::move(*cp);
  return loaded;
}

base::Result<void> mergeSyncCheckpoint(std::string_view root,
                                       const workspacecfg::UploadScope& scope,
                                       const workspacecfg::UploadChanges& changes,
                                       const workspacecfg::JudgedChanges& judged) {
  if (changes.empty() && judged.empty())
    return {};
  TRY_ASSIGN(auto home, base::homeDir());
  const fs::path record = workspacecfg::WatcherCheckpointPath(home, root);
  TRY(base::mkdirAll(record.parent_path()));
  // The watcher changes both files under its record's lock, then the checkpoint's: the same
  // order here, so that the changes of both reach the checkpoint one after the other.
  TRY_ASSIGN(base::FileLock watcherLock,
             base::FileLock::acquire(workspacecfg::lockedUploadCheckpoint(record).lockPath));
  return workspacecfg::mergeUploadCheckpoint(workspacecfg::SyncCheckpointPath(home, root), scope,
                                             changes, true, judged);
}

void clearSyncCheckpoint(std::string_view root) {
  auto home = base::homeDir();
  if (!home)
    return;
  const fs::path record = workspacecfg::WatcherCheckpointPath(*home, root);
  const fs::path checkpoint = workspacecfg::SyncCheckpointPath(*home, root);
  // In the order every change of both takes them, so that none lands between the two removals
  // or writes back what it read before them. A lock that cannot be taken (no state folder) has
  // nothing to guard.
  auto watcherLock = base::FileLock::acquire(workspacecfg::lockedUploadCheckpoint(record).lockPath);
  auto checkpointLock =
      base::FileLock::acquire(workspacecfg::lockedUploadCheckpoint(checkpoint).lockPath);
  std::error_code ec;
  fs::remove(checkpoint, ec);
  // The watcher's record of its uploads goes too: after a full resend its next start trusts
  // nothing it recorded before.
  fs::remove(record, ec);
}

// --- upload ------------------------------------------------------------------------------------

quorvel::FileSender syncSender(std::string_view apiURL, std::string_view apiKey,
                               std::string_view projectUUID, std::string_view namespaceUUID,
                               std::string_view repositoryUUID, std::ostream& out,
                               const SyncUploadOptions& options) {
  std::string base(apiURL);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  quorvel::FileUpload upload;
  upload.url = base + std::string(quorvel::kKnowledgeSyncPath);
  upload.headers = {{"Content-Type", "application/json"}, {"X-API-Key", std::string(apiKey)}};
  upload.projectID = std::string(projectUUID);
  upload.namespaceID = std::string(namespaceUUID);
  upload.repositoryID = std::string(repositoryUUID);
  upload.timeout = options.attemptTimeout;
  // A run sends its batches back to back: one connection serves them all. A batch that a
  // dropped connection may have delivered is still never sent again by the transport, only by
  // the retries below, which send the same files again (the service keeps the last content of
  // each path).
  upload.keepConnection = true;
  upload.judge = [](const platform::HttpResponse& resp) -> base::Result<void> {
    if (resp.status == 401)
      return base::fail("server returned status 401: the key was refused; run quorvel auth login");
    if (resp.status == 403)
      return base::fail("server returned status 403: the key may not reach this project or its "
                        "namespace; check them with quorvel doctor");
    if (resp.status >= 400)
      return base::fail(fmt::format("server returned status {}", resp.status));
    return {};
  };
  upload.retry.attempts = 6;
  upload.retry.waitOutRateLimit = true;
  upload.retry.clock = options.clock;
  upload.retry.onRateLimit = [&out](std::chrono::seconds wait) {
    out << "    ⚠ Rate limit reached (429). Throttling: waiting " << base::formatDuration(wait)
        << " before retry...\n"
        << std::flush;
  };
  upload.retry.onNoAnswer = [&out](const base::Error& cause, int attempt, int attempts) {
    out << "    ⚠ No answer from the service (" << cause.message() << "); retrying (attempt "
        << attempt << " of " << attempts << ")...\n"
        << std::flush;
  };
  return quorvel::FileSender(std::move(upload));
}

base::Result<void> postSyncBatch(std::string_view apiURL, std::string_view apiKey,
                                 std::string_view projectUUID, std::string_view namespaceUUID,
                                 std::string_view repositoryUUID,
                                 const std::vector<SyncUploadFile>& files, std::ostream& out,
                                 const SyncUploadOptions& options) {
  auto batch = quorvel::List<quorvel::File>::nonNil();
  for (const auto& f : files)
    batch.push_back(quorvel::File{f.SourcePath, f.Content});
  const base::Context ctx = options.ctx ? *options.ctx : base::Context::background();
  TRY(syncSender(apiURL, apiKey, projectUUID, namespaceUUID, repositoryUUID, out, options)
          .sendBatch(ctx, batch));
  return {};
}

} // namespace cliapp
