#include "cliapp/sync/sync_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/files.h"
#include "base/glob.h"
#include "base/hash.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "cliapp/account/org_cache.h"
#include "cliapp/git_helpers.h"
#include "cliapp/setup/project_resolution.h"
#include "cliapp/setup/watch_settings.h"
#include "platform/http_client.h"
#include "project/git_ignore.h"
#include "project/types.h"
#include "quorvel/knowledge_sync.h"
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
  watchYAML cfg;
  cfg.ProjectUUID = base::trimSpace(scope.ProjectUUID);
  cfg.NamespaceUUID = base::trimSpace(scope.NamespaceUUID);
  cfg.RepositoryUUID = base::trimSpace(scope.RepositoryUUID);
  cfg.BatchSize = 50;

  auto text = base::readRegularFileFollowingLinks(workspacecfg::WatchPath(home, root));
  if (!text && !base::is(text.error(), base::ErrNotExist()))
    return base::fail(text.error());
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

// A piece of literal text that every path a pattern matches contains: the longest run without
// "*" or "?" once the leading "**/" and trailing "/**" are set aside (each matching rule compares
// the path, or a part of it, with the pattern or a part of it that keeps this run). Empty when
// the pattern has a class or an escape, whose text is not literal.
std::string requiredRun(std::string_view p) {
  if (p.find_first_of("[\\") != std::string_view::npos)
    return "";
  while (p.starts_with("**/"))
    p.remove_prefix(3);
  while (p.ends_with("/**"))
    p.remove_suffix(3);
  std::string_view best;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("*?", start);
    if (end == std::string_view::npos)
      end = p.size();
    if (end - start > best.size())
      best = p.substr(start, end - start);
    start = end + 1;
  }
  return std::string(best);
}

// A pattern list compiled once for a walk: a pattern whose required run is missing from the
// path is passed over without running its matcher.
struct PatternList {
  struct Entry {
    std::string pattern;
    std::string run;
  };
  std::vector<Entry> entries;

  explicit PatternList(const std::vector<std::string>& patterns) {
    entries.reserve(patterns.size());
    for (const auto& p : patterns)
      entries.push_back({p, requiredRun(p)});
  }
  template <class Match> bool any(std::string_view path, Match match) const {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return (e.run.empty() || path.find(e.run) != std::string_view::npos) &&
             match(path, e.pattern);
    });
  }
};

bool isASCIISpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// project::IsPathHardExcluded without its allocations for the usual ASCII path.
bool hardExcluded(std::string_view path) {
  if (!isASCII(path))
    return project::IsPathHardExcluded(path);
  static constexpr std::string_view kNames[] = {".git",         "coverage", "coverages", "cypress",
                                                "node_modules", "vendor",   "vendors"};
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view seg = path.substr(start, end - start);
    while (!seg.empty() && isASCIISpace(seg.front()))
      seg.remove_prefix(1);
    while (!seg.empty() && isASCIISpace(seg.back()))
      seg.remove_suffix(1);
    for (std::string_view name : kNames) {
      if (seg.size() == name.size() &&
          std::equal(seg.begin(), seg.end(), name.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
          }))
        return true;
    }
    start = end + 1;
  }
  return false;
}

// IsPathExcluded for patterns that are already normalised (normalising them again per path
// would cost more than the walk itself on big trees).
struct ExcludeSet {
  PatternList patterns;

  bool excluded(std::string_view rawPath) const {
    std::string normalized;
    std::string_view path = rawPath;
    // Trimmed, backslashes as slashes: nothing to do for the usual path.
    if (rawPath.empty() || rawPath.find('\\') != std::string_view::npos ||
        static_cast<unsigned char>(rawPath.front()) >= 0x80 || isASCIISpace(rawPath.front()) ||
        static_cast<unsigned char>(rawPath.back()) >= 0x80 || isASCIISpace(rawPath.back())) {
      normalized = base::replaceAll(base::trimSpace(rawPath), "\\", "/");
      path = normalized;
    }
    if (hardExcluded(path))
      return true;
    return patterns.any(path, [](std::string_view p, const std::string& pattern) {
      return project::matchExcludePattern(p, pattern);
    });
  }
};

// The file's bytes when it is an eligible regular file: readable, not too large, not binary.
// With `whole` false only the part the binary test looks at is read.
std::optional<std::string> readEligible(const fs::path& path, bool whole) {
  auto content =
      base::readRegularFile(path, kMaxSyncFileSize, whole ? SIZE_MAX : kBinarySniffBytes);
  if (!content || !eligibleSyncContent(*content))
    return std::nullopt;
  return std::move(*content);
}

struct Walker {
  const PatternList& patterns;
  const ExcludeSet& excludes;
  const project::GitIgnoredPaths* gitIgnored; // null: outside git, or git could not tell
  bool hash;
  std::vector<syncFile>& out;
  std::ostream* warnings;

  bool included(std::string_view rel) const {
    if (patterns.entries.empty())
      return true;
    std::string slashed;
    if (rel.find('\\') != std::string_view::npos) {
      slashed = base::replaceAll(rel, "\\", "/");
      rel = slashed;
    }
    return patterns.any(rel, [](std::string_view p, const std::string& pattern) {
      return matchSyncPattern(p, pattern);
    });
  }

  bool ignoredByGit(std::string_view rel) const {
    return gitIgnored != nullptr && gitIgnored->ignored(rel);
  }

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
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, isDir] : entries) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (isDir) {
        if (!excludes.excluded(childRel + "/") && !ignoredByGit(childRel + "/"))
          walk(dir / name, childRel);
        continue;
      }
      if (base::mayHoldSecrets(childRel) || excludes.excluded(childRel) || !included(childRel) ||
          ignoredByGit(childRel))
        continue;
      auto content = readEligible(dir / name, hash);
      if (!content)
        continue;
      if (!base::validUTF8(childRel)) {
        if (warnings)
          *warnings << "  Warning: Skipping file whose name is not valid UTF-8: "
                    << base::goQuote(childRel) << "\n";
        continue;
      }
      out.push_back(syncFile{childRel, hash ? base::sha256Hex(*content) : std::string()});
    }
  }
};

std::vector<syncFile> walkSyncFiles(const fs::path& root, const std::vector<std::string>& patterns,
                                    const std::vector<std::string>& excludes, bool hash,
                                    std::ostream* warnings) {
  std::vector<syncFile> out;
  // Include patterns are matched with slashes, as matchesSyncPatterns does.
  std::vector<std::string> slashed;
  slashed.reserve(patterns.size());
  for (const auto& p : patterns)
    slashed.push_back(base::replaceAll(p, "\\", "/"));
  const PatternList includes(slashed);
  const ExcludeSet excluded{PatternList(normalizeSyncExcludePatterns(excludes))};
  // Files git ignores (a virtualenv, build output, Terraform state, logs) are never uploaded;
  // git is asked once for the whole tree.
  std::optional<project::GitIgnoredPaths> gitIgnored;
  if (auto listed = project::listGitIgnored(root); !listed) {
    if (warnings)
      *warnings << "  Warning: " << project::gitIgnoreUnavailable(listed.error()) << "\n";
  } else {
    gitIgnored = std::move(*listed);
  }
  Walker{includes, excluded, gitIgnored ? &*gitIgnored : nullptr, hash, out, warnings}.walk(root,
                                                                                            "");
  return out;
}

} // namespace

bool eligibleSyncContent(std::string_view content) {
  return quorvel::eligibleUploadContent(content);
}

std::optional<std::string> readSyncFile(const fs::path& path) {
  return readEligible(path, true);
}

base::Result<std::vector<syncFile>> collectSyncFiles(const fs::path& root,
                                                     const std::vector<std::string>& patterns,
                                                     const std::vector<std::string>& excludes,
                                                     std::ostream* warnings) {
  return walkSyncFiles(root, patterns, excludes, true, warnings);
}

base::Result<std::vector<syncFile>> listSyncFiles(const fs::path& root,
                                                  const std::vector<std::string>& patterns,
                                                  const std::vector<std::string>& excludes,
                                                  std::ostream* warnings) {
  return walkSyncFiles(root, patterns, excludes, false, warnings);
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
  auto text = base::readRegularFileFollowingLinks(loaded.path);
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
  syncCheckpoint copy = checkpoint;
  copy.Files.markNonNil();
  base::gojson::Options indented;
  indented.indent = "  ";
  return base::writeFile(workspacecfg::SyncCheckpointPath(home, root),
                         base::record::encode(copy, indented), 0644);
}

void clearSyncCheckpoint(std::string_view root) {
  auto home = base::homeDir();
  if (!home)
    return;
  std::error_code ec;
  fs::remove(workspacecfg::SyncCheckpointPath(*home, root), ec);
  // The watcher's record of its uploads goes too: after a full resend its next start trusts
  // nothing it recorded before.
  fs::remove(workspacecfg::WatcherCheckpointPath(*home, root), ec);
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
  const std::string payload = quorvel::buildKnowledgeSyncPayload(body);

  std::string base(apiURL);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  auto clock = options.clock ? options.clock : base::systemClock();
  const base::Context ctx = options.ctx ? *options.ctx : base::Context::background();
  // The waits between tries end early when the run is canceled (with the system clock).
  auto pause = [&](std::chrono::nanoseconds d) -> std::optional<base::Error> {
    if (options.clock)
      clock->sleep(d);
    else
      ctx.sleep(d);
    return ctx.err();
  };

  constexpr int kAttempts = 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = base + std::string(quorvel::kKnowledgeSyncPath);
    req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", std::string(apiKey)}};
    req.body = payload;
    req.timeout = options.attemptTimeout;
    auto resp = platform::send(ctx, req);
    if (!resp) {
      if (attempt == kAttempts - 1 || ctx.done())
        return base::fail(resp.error());
      if (auto stopped = pause(std::chrono::seconds(2)))
        return base::fail(*stopped);
      continue;
    }
    if (resp->status == 429) {
      if (attempt == kAttempts - 1)
        return base::fail(
            fmt::format("server returned 429 (Too Many Requests) after {} retries", kAttempts - 1));
      std::chrono::seconds wait(2LL << attempt);
      if (auto header = resp->header("Retry-After")) {
        // Five minutes at most, whatever the service asks.
        if (auto n = base::parseInt(*header); n && *n > 0)
          wait = std::chrono::seconds(std::min<int64_t>(*n, 300));
      }
      out << "    ⚠ Rate limit reached (429). Throttling: waiting " << base::formatDuration(wait)
          << " before retry...\n"
          << std::flush;
      if (auto stopped = pause(wait))
        return base::fail(*stopped);
      continue;
    }
    if (resp->status >= 400)
      return base::fail(fmt::format("server returned status {}", resp->status));
    return {};
  }
  return base::fail("unreachable");
}

} // namespace cliapp
