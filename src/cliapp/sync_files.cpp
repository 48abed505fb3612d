/*
 * Builds the set of files a repository sync sends, along with the bookkeeping around it.
 * Configuration is layered: the workspace scope, then the repository's watch.yaml, then central
 * watch settings when the git remote maps to a known repository, with excludes normalised after
 * each layer. collectSyncFiles walks the tree with those patterns and returns each eligible file's
 * relative path and SHA-256. A per-repository JSON checkpoint is loaded only when its project,
 * namespace and repository match the current ones. postSyncBatch posts one batch, retrying
 * transport errors and 429 responses.
 */
#include "cliapp/sync_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/files.h"
#include "base/glob.h"
#include "base/hash.h"
#include "base/text.h"
#include "cliapp/git_helpers.h"
#include "cliapp/org_cache.h"
#include "cliapp/project_resolution.h"
#include "cliapp/watch_settings.h"
#include "platform/http_client.h"
#include "project/types.h"
#include "quorvel/knowledge_sync.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

// --- configuration ----------------------------------------------------------------------------

const std::vector<std::string>& defaultSyncExcludes() {
  // Built once, on the first call: the three fixed excludes come first, then each default watch
  // exclude that is not already listed, in their own order.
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
  if (pattern.size() <= 2 || !base::hasSuffix(pattern, "/**"))
    return "";
  std::string_view x = pattern.substr(0, pattern.size() - 3);
  if (x.empty() || x.find_first_of("/*?[") != std::string_view::npos)
    return "";
  return "**/" + std::string(x) + "/**";
}

std::vector<std::string> normalizeSyncExcludePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  };
  for (const auto& raw : patterns) {
    std::string p = base::replaceAll(base::trimSpace(raw), "\\", "/");
    if (p.empty())
      continue;
    add(p);
    if (std::string variant = recursiveExcludeVariant(p); !variant.empty())
      add(variant);
  }
  return out;
}

base::Result<watchYAML> loadSyncConfig(std::string_view root, std::ostream& out) {
  TRY_ASSIGN(auto home, base::homeDir());
  TRY_ASSIGN(auto scope, workspacecfg::LoadScope(home, root));
  // Starts from the workspace scope's IDs and a batch size of 50. watch.yaml values replace them
  // only when present and, for IDs, only when they pass isUUID.
  watchYAML cfg;
  cfg.ProjectUUID = base::trimSpace(scope.ProjectUUID);
  cfg.NamespaceUUID = base::trimSpace(scope.NamespaceUUID);
  cfg.RepositoryUUID = base::trimSpace(scope.RepositoryUUID);
  cfg.BatchSize = 50;

  auto text = base::readFile(workspacecfg::WatchPath(home, root));
  // A missing watch.yaml means defaults; any other read error fails the whole load.
  if (!text && !base::is(text.error(), base::ErrNotExist()))
    return base::fail(text.error());
  if (text) {
    auto file = workspacecfg::parseWatchYAML(*text);
    // Bad syntax is not fatal: the warning goes to out and every value from the file is ignored.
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
  // Empty patterns or excludes, from either source, fall back to defaults, so the result never has
  // an empty pattern list.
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
  // Repository identity from the git remote overrides local config. A remote that maps to no
  // repository in the refreshed organization cache clears RepositoryUUID, which also skips the
  // central settings below; without a cache the local values stay.
  const std::string remote = getGitRemote(fs::path(root));
  if (!base::trimSpace(remote).empty()) {
    if (auto cache = loadOrganizationData()) {
      CacheRefresh refreshed = refreshOrganizationCache(apiURL, apiKey, std::move(*cache));
      const OrganizationData* data = refreshed.cache ? &*refreshed.cache : nullptr;
      if (auto repo = findRepositoryFromGitRemote(remote, data, "")) {
        cfg.RepositoryUUID = base::trimSpace(repo->id);
        if (isUUID(repo->project_id))
          cfg.ProjectUUID = base::trimSpace(repo->project_id);
        if (isUUID(repo->namespace_id))
          cfg.NamespaceUUID = base::trimSpace(repo->namespace_id);
      } else {
        cfg.RepositoryUUID.clear();
      }
    }
  }
  // Central settings replace non-empty patterns, non-empty excludes and a positive batch size. A
  // fetch error only warns, and an empty answer keeps the local values.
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

// IsPathExcluded for patterns that are already normalised (normalising them again per path
// would cost more than the walk itself on big trees).
bool excludedPath(std::string_view rawPath, const std::vector<std::string>& normalized) {
  // Matching is done on trimmed, slash-separated paths; hard-excluded paths are out whatever the
  // patterns say.
  const std::string path = base::replaceAll(base::trimSpace(rawPath), "\\", "/");
  if (project::IsPathHardExcluded(path))
    return true;
  return std::any_of(normalized.begin(), normalized.end(), [&path](const std::string& p) {
    return project::matchExcludePattern(path, p);
  });
}

// The file's bytes when it is an eligible regular file: readable, not too large, not binary.
std::optional<std::string> readEligible(const fs::path& path) {
  // O_NOFOLLOW makes a symlink fail to open. The checks use fstat on the opened descriptor, so the
  // type and size tested belong to the file actually read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  // Files over kMaxSyncFileSize are refused before any byte is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uintmax_t>(st.st_size) > kMaxSyncFileSize) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // Reads until the stat size is reached, retrying on EINTR and stopping at end of file or any
  // other error. A file that shrank meanwhile is kept at the bytes read.
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  content.resize(got);
  if (!eligibleSyncContent(content))
    return std::nullopt;
  return content;
}

// A recursive tree walk holding references to the caller's root, patterns, normalised excludes and
// output vector, which must outlive the walk.
struct Walker {
  const fs::path& root;
  const std::vector<std::string>& patterns;
  const std::vector<std::string>& excludes;
  std::vector<syncFile>& out;

  void walk(const fs::path& dir, const std::string& rel) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
      return;                                          // an unreadable folder is left out
    std::vector<std::pair<std::string, bool>> entries; // name, is a real directory
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec)
        break;
      std::error_code sec;
      const fs::file_type type = it->symlink_status(sec).type();
      if (sec)
        continue;
      // Links are not followed: a link may lead anywhere outside the repository.
      if (type == fs::file_type::directory)
        entries.emplace_back(it->path().filename().string(), true);
      else if (type == fs::file_type::regular)
        entries.emplace_back(it->path().filename().string(), false);
    }
    // Sorted by name, then by the directory flag, so the output order does not depend on directory
    // iteration order.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, isDir] : entries) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (isDir) {
        // Folders are tested with a trailing slash and, when excluded, are not entered at all, so
        // nothing beneath them is listed.
        if (!excludedPath(childRel + "/", excludes))
          walk(dir / name, childRel);
        continue;
      }
      // A file must pass the excludes and match a watch pattern (or the pattern list must be
      // empty) before it is opened.
      if (excludedPath(childRel, excludes) || !matchesSyncPatterns(childRel, patterns))
        continue;
      auto content = readEligible(dir / name);
      if (!content)
        continue;
      // Paths are relative to the root with '/' separators, and the hash is of the exact bytes
      // read.
      out.push_back(syncFile{childRel, base::sha256Hex(*content)});
    }
  }
};

} // namespace

bool eligibleSyncContent(std::string_view content) {
  if (content.size() > kMaxSyncFileSize)
    return false;
  // Only the first kBinarySniffBytes are searched: a NUL byte there marks the content as binary.
  return content.substr(0, kBinarySniffBytes).find('\0') == std::string_view::npos;
}

base::Result<std::vector<syncFile>> collectSyncFiles(const fs::path& root,
                                                     const std::vector<std::string>& patterns,
                                                     const std::vector<std::string>& excludes) {
  std::vector<syncFile> out;
  // Excludes are normalised once here rather than per path. The walk never reports an error, so
  // the result always holds a vector.
  const std::vector<std::string> normalized = normalizeSyncExcludePatterns(excludes);
  Walker{root, patterns, normalized, out}.walk(root, "");
  return out;
}

bool matchSyncPattern(std::string_view path, std::string_view pattern) {
  if (path == pattern)
    return true;
  if (pattern.size() >= 3 && base::hasSuffix(pattern, "/**")) {
    std::string_view b = pattern.substr(0, pattern.size() - 3);
    if (path == b || (base::hasPrefix(path, b) && path.size() > b.size() && path[b.size()] == '/'))
      return true;
  }
  if (pattern.size() >= 3 && base::hasPrefix(pattern, "**/")) {
    std::string_view r = pattern.substr(3);
    if (matchSyncPattern(path, r))
      return true;
    if (base::hasSuffix(r, "/**")) {
      std::string c(r.substr(0, r.size() - 3));
      if (base::contains(path, "/" + c + "/") || base::hasPrefix(path, c + "/"))
        return true;
    }
  }
  if (auto whole = base::globMatch(pattern, path); whole && *whole)
    return true;
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto lastMatch = base::globMatch(pattern, last);
  return lastMatch && *lastMatch;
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

base::record::Record describeRecord(const syncCheckpoint*) {
  using base::record::field;
  // JSON keys of the checkpoint file; loading and saving both go through this record.
  return {"cliapp.syncCheckpoint",
          {field("project_uuid", &syncCheckpoint::ProjectUUID),
           field("namespace_uuid", &syncCheckpoint::NamespaceUUID),
           field("repository_uuid", &syncCheckpoint::RepositoryUUID),
           field("files", &syncCheckpoint::Files)}};
}

// Never fails outright: any problem leaves the checkpoint unset and puts a readable cause in
// reason. path is set once the home directory is known.
LoadedCheckpoint loadSyncCheckpoint(std::string_view root, std::string_view projectUUID,
                                    std::string_view namespaceUUID,
                                    std::string_view repositoryUUID) {
  LoadedCheckpoint loaded;
  auto home = base::homeDir();
  if (!home) {
    loaded.reason = fmt::format("failed to read local checkpoint: {}", home.error().message());
    return loaded;
  }
  loaded.path = workspacecfg::SyncCheckpointPath(*home, root);
  auto text = base::readFile(loaded.path);
  if (!text) {
    loaded.reason =
        base::is(text.error(), base::ErrNotExist())
            ? "no local checkpoint found"
            : fmt::format("failed to read local checkpoint: {}", text.error().message());
    return loaded;
  }
  auto cp = base::record::decode<syncCheckpoint>(*text);
  if (!cp) {
    loaded.reason = fmt::format("local checkpoint is invalid JSON: {}", cp.error().message());
    return loaded;
  }
  // A checkpoint recorded for any other project, namespace or repository is rejected, with both
  // sets of IDs in the reason.
  if (cp->ProjectUUID != projectUUID || cp->NamespaceUUID != namespaceUUID ||
      cp->RepositoryUUID != repositoryUUID) {
    loaded.reason = fmt::format("scope changed (checkpoint project={} namespace={} repository={}; "
                                "current project={} namespace={} repository={})",
                                cp->ProjectUUID, cp->NamespaceUUID, cp->RepositoryUUID, projectUUID,
                                namespaceUUID, repositoryUUID);
    return loaded;
  }
  cp->Files.markNonNil();
  loaded.checkpoint = std::move(*cp);
  return loaded;
}

base::Result<void> saveSyncCheckpoint(std::string_view root, const syncCheckpoint& checkpoint) {
  TRY_ASSIGN(auto home, base::homeDir());
  // Works on a copy so the caller's checkpoint is left unchanged; the file is written with
  // two-space indentation and mode 0644.
  syncCheckpoint copy = checkpoint;
  copy.Files.markNonNil();
  base::gojson::Options indented;
  indented.indent = "  ";
  return base::writeFile(workspacecfg::SyncCheckpointPath(home, root),
                         base::record::encode(copy, indented), 0644);
}

// Best effort: a missing home directory or a failed remove is ignored, and a missing file is not
// an error.
void clearSyncCheckpoint(std::string_view root) {
  auto home = base::homeDir();
  if (!home)
    return;
  std::error_code ec;
  fs::remove(workspacecfg::SyncCheckpointPath(*home, root), ec);
}

// --- upload ------------------------------------------------------------------------------------

base::Result<void> postSyncBatch(std::string_view apiURL, std::string_view apiKey,
                                 std::string_view projectUUID, std::string_view namespaceUUID,
                                 std::string_view repositoryUUID,
                                 const std::vector<SyncUploadFile>& files, std::ostream& out,
                                 const SyncUploadOptions& options) {
  quorvel::KnowledgeSyncRequest body;
  body.ProjectID = std::string(projectUUID);
  body.NamespaceID = std::string(namespaceUUID);
  body.RepositoryID = std::string(repositoryUUID);
  body.Files.markNonNil();
  for (const auto& f : files)
    body.Files.push_back(quorvel::File{f.SourcePath, f.Content});
  // The payload is built once and resent unchanged on every attempt.
  const std::string payload = quorvel::buildKnowledgeSyncPayload(body);

  std::string base(apiURL);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  // options.clock, when set, replaces the system clock for every wait below.
  auto clock = options.clock ? options.clock : base::systemClock();

  // Allows up to six attempts. Transport errors wait 2 s and retry. A 429 waits 2<<attempt seconds
  // (2, 4, 8, 16, 32) unless Retry-After gives a positive integer. Any other status of 400 or more
  // fails at once without a retry.
  constexpr int kAttempts = 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = base + std::string(quorvel::kKnowledgeSyncPath);
    req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", std::string(apiKey)}};
    req.body = payload;
    req.timeout = options.attemptTimeout;
    auto resp = platform::send(base::Context::background(), req);
    if (!resp) {
      if (attempt == kAttempts - 1)
        return base::fail(resp.error());
      clock->sleep(std::chrono::seconds(2));
      continue;
    }
    if (resp->status == 429) {
      if (attempt == kAttempts - 1)
        return base::fail(
            fmt::format("server returned 429 (Too Many Requests) after {} retries", kAttempts - 1));
      std::chrono::seconds wait(2LL << attempt);
      if (auto header = resp->header("Retry-After")) {
        if (auto n = base::parseInt(*header); n && *n > 0)
          wait = std::chrono::seconds(*n);
      }
      out << "    ⚠ Rate limit reached (429). Throttling: waiting " << base::formatDuration(wait)
          << " before retry...\n"
          << std::flush;
      clock->sleep(wait);
      continue;
    }
    if (resp->status >= 400)
      return base::fail(fmt::format("server returned status {}", resp->status));
    return {};
  }
  return base::fail("unreachable");
}

} // namespace cliapp
