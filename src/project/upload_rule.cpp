#include "project/upload_rule.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/glob.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "project/types.h"

namespace project {

namespace fs = std::filesystem;

namespace {

bool isASCIISpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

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

// A pattern list compiled once: a pattern whose required run is missing from the path is passed
// over without running its matcher (on big trees the matchers would cost more than the walk).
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

std::vector<std::string> slashed(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns)
    out.push_back(base::replaceAll(p, "\\", "/"));
  return out;
}

// Trimmed, backslashes as slashes; nothing to do (and no allocation) for the usual path.
std::string_view normalized(std::string_view raw, std::string& buffer) {
  if (raw.empty() || raw.find('\\') != std::string_view::npos ||
      static_cast<unsigned char>(raw.front()) >= 0x80 || isASCIISpace(raw.front()) ||
      static_cast<unsigned char>(raw.back()) >= 0x80 || isASCIISpace(raw.back())) {
    buffer = base::replaceAll(base::trimSpace(raw), "\\", "/");
    return buffer;
  }
  return raw;
}

const std::vector<std::string_view> kFixedFolders = {
    ".git",   ".gittrees", ".ipynb_checkpoints", "coverage", "coverages", "cypress", "node_modules",
    "vendor", "vendors"};

bool fixedName(std::string_view segment) {
  while (!segment.empty() && isASCIISpace(segment.front()))
    segment.remove_prefix(1);
  while (!segment.empty() && isASCIISpace(segment.back()))
    segment.remove_suffix(1);
  return std::any_of(kFixedFolders.begin(), kFixedFolders.end(), [segment](std::string_view n) {
    return segment.size() == n.size() &&
           std::equal(segment.begin(), segment.end(), n.begin(),
                      [](char a, char b) { return lowerASCII(a) == b; });
  });
}

constexpr std::string_view kVirtualenvMarker = "pyvenv.cfg";

} // namespace

struct UploadRule::Patterns {
  PatternList includes;
  PatternList excludes;

  explicit Patterns(const UploadSelection& s)
      : includes(slashed(s.patterns)), excludes(NormalizeExcludePatterns(s.excludes)) {}

  bool included(std::string_view rel) const {
    if (includes.entries.empty())
      return true;
    std::string buffer;
    if (rel.find('\\') != std::string_view::npos) {
      buffer = base::replaceAll(rel, "\\", "/");
      rel = buffer;
    }
    return includes.any(rel, [](std::string_view p, const std::string& pattern) {
      return matchIncludePattern(p, pattern);
    });
  }

  bool excluded(std::string_view raw) const {
    std::string buffer;
    const std::string_view path = normalized(raw, buffer);
    return excludes.any(path, [](std::string_view p, const std::string& pattern) {
      return matchExcludePattern(p, pattern);
    });
  }
};

std::string_view describeLeftOut(LeftOut reason) {
  switch (reason) {
  case LeftOut::None:
    return "uploaded";
  case LeftOut::FixedFolder:
    return "in a folder that is never uploaded";
  case LeftOut::Virtualenv:
    return "in a virtualenv";
  case LeftOut::IgnoredByGit:
    return "ignored by git";
  case LeftOut::Secret:
    return "may hold secrets";
  case LeftOut::TooLarge:
    return "too large";
  case LeftOut::Binary:
    return "binary";
  case LeftOut::Unreadable:
    return "not a readable regular file";
  case LeftOut::Excluded:
    return "excluded by the workspace's watch settings";
  case LeftOut::NotIncluded:
    return "not matched by the workspace's watch patterns";
  }
  return "";
}

const std::vector<std::string_view>& fixedFolderNames() {
  return kFixedFolders;
}

bool belowFixedFolder(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos)
      end = rel.size();
    if (fixedName(rel.substr(start, end - start)))
      return true;
    start = end + 1;
  }
  return false;
}

bool matchIncludePattern(std::string_view path, std::string_view pattern) {
  if (path == pattern)
    return true;
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    std::string_view b = pattern.substr(0, pattern.size() - 3);
    if (path == b || (path.starts_with(b) && path.size() > b.size() && path[b.size()] == '/'))
      return true;
  }
  if (pattern.size() >= 3 && pattern.starts_with("**/")) {
    std::string_view r = pattern.substr(3);
    if (matchIncludePattern(path, r))
      return true;
    if (r.ends_with("/**")) {
      std::string c(r.substr(0, r.size() - 3));
      if (base::contains(path, "/" + c + "/") || path.starts_with(c + "/"))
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

base::Result<std::optional<GitListing>> listGit(const fs::path& root) {
  // The fixed folders as git patterns: a folder of that name at any depth.
  std::vector<std::string> excludes;
  for (std::string_view name : kFixedFolders)
    if (name != ".git")
      excludes.push_back(std::string(name) + "/");
  TRY_ASSIGN(std::optional<GitIgnoredPaths> ignored, listGitIgnored(root, excludes));
  if (!ignored)
    return std::optional<GitListing>();
  GitListing listing;
  listing.ignored = std::move(*ignored);
  TRY_ASSIGN(std::vector<std::string> tracked,
             listGitTracked(root, {":(glob,icase)**/.env.example", ":(glob,icase)**/.env.sample",
                                   ":(glob,icase)**/.env.template", ":(glob,icase)**/.env.dist"}));
  listing.trackedTemplates.insert(tracked.begin(), tracked.end());
  return std::optional<GitListing>(std::move(listing));
}

UploadRule::UploadRule(fs::path root, UploadSelection selection)
    : root_(std::move(root)), patterns_(std::make_unique<Patterns>(selection)) {}
UploadRule::~UploadRule() = default;
UploadRule::UploadRule(UploadRule&&) noexcept = default;
UploadRule& UploadRule::operator=(UploadRule&&) noexcept = default;

std::optional<std::string> UploadRule::loadGitListing() {
  auto listed = listGit(root_);
  if (!listed) {
    listing_.reset();
    return gitIgnoreUnavailable(listed.error());
  }
  listing_ = *listed ? std::make_shared<const GitListing>(std::move(**listed)) : nullptr;
  return std::nullopt;
}

void UploadRule::setGitListing(std::shared_ptr<const GitListing> listing) {
  listing_ = std::move(listing);
}

bool UploadRule::ignoredByGit(std::string_view rel) const {
  return listing_ && listing_->ignored.ignored(rel);
}

bool UploadRule::isVirtualenv(std::string_view rel) const {
  struct stat st {};
  const fs::path marker = root_ / std::string(rel) / std::string(kVirtualenvMarker);
  return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LeftOut UploadRule::folderOnly(std::string_view rel, bool withSelection) const {
  const size_t slash = rel.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (fixedName(name))
    return LeftOut::FixedFolder;
  if (isVirtualenv(rel))
    return LeftOut::Virtualenv;
  const std::string withSlash = std::string(rel) + "/";
  if (ignoredByGit(withSlash))
    return LeftOut::IgnoredByGit;
  if (withSelection && patterns_->excluded(withSlash))
    return LeftOut::Excluded;
  if (base::mayHoldSecrets(withSlash))
    return LeftOut::Secret;
  return LeftOut::None;
}

LeftOut UploadRule::folder(std::string_view rel) const {
  return folderOnly(rel, true);
}

LeftOut UploadRule::fileOnly(std::string_view rel, bool withSelection) const {
  if (ignoredByGit(rel))
    return LeftOut::IgnoredByGit;
  if (withSelection) {
    if (LeftOut s = selected(rel); s != LeftOut::None)
      return s;
  }
  if (base::mayHoldSecrets(rel) && !(base::isEnvTemplate(rel) && listing_ &&
                                     listing_->trackedTemplates.contains(std::string(rel))))
    return LeftOut::Secret;
  return LeftOut::None;
}

LeftOut UploadRule::file(std::string_view rel) const {
  if (belowFixedFolder(rel))
    return LeftOut::FixedFolder;
  return fileOnly(rel, true);
}

LeftOut UploadRule::selected(std::string_view rel) const {
  if (patterns_->excluded(rel))
    return LeftOut::Excluded;
  if (!patterns_->included(rel))
    return LeftOut::NotIncluded;
  return LeftOut::None;
}

namespace {

// The verdict of the folders on a path's way, then of the path itself.
template <class Folder, class File>
LeftOut judgeAlongPath(std::string_view rel, Folder folder, File file) {
  if (rel.empty())
    return LeftOut::Unreadable;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    if (LeftOut v = folder(rel.substr(0, slash)); v != LeftOut::None)
      return v;
  }
  return file(rel);
}

} // namespace

LeftOut UploadRule::path(std::string_view raw) const {
  std::string buffer;
  const std::string_view rel = normalized(raw, buffer);
  if (belowFixedFolder(rel))
    return LeftOut::FixedFolder;
  return judgeAlongPath(
      rel, [this](std::string_view f) { return folderOnly(f, true); },
      [this](std::string_view f) { return fileOnly(f, true); });
}

LeftOut UploadRule::mayLeave(std::string_view raw) const {
  std::string buffer;
  const std::string_view rel = normalized(raw, buffer);
  if (belowFixedFolder(rel))
    return LeftOut::FixedFolder;
  return judgeAlongPath(
      rel, [this](std::string_view f) { return folderOnly(f, false); },
      [this](std::string_view f) { return fileOnly(f, false); });
}

LeftOut UploadRule::content(std::string_view bytes) {
  if (bytes.size() > kMaxUploadFileSize)
    return LeftOut::TooLarge;
  if (bytes.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos)
    return LeftOut::Binary;
  if (base::mayHoldSecretContent(bytes))
    return LeftOut::Secret;
  return LeftOut::None;
}

UploadRule::Read UploadRule::read(std::string_view rel, bool whole) const {
  Read r;
  // All of it either way: a key may stand anywhere in what would be sent.
  auto bytes = base::readRegularFile(root_ / std::string(rel), kMaxUploadFileSize);
  if (!bytes) {
    r.verdict = base::contains(bytes.error().message(), "file too large") ? LeftOut::TooLarge
                                                                          : LeftOut::Unreadable;
    return r;
  }
  r.verdict = content(*bytes);
  if (r.verdict == LeftOut::None && whole)
    r.content = std::move(*bytes);
  return r;
}

base::Result<std::set<std::string>>
UploadRule::askGitIgnored(const std::vector<std::string>& rels) const {
  return checkGitIgnored(root_, rels);
}

} // namespace project
