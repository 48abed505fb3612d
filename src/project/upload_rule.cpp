#include "project/upload_rule.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/files.h"
#include "base/glob.h"
#include "base/hash.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "project/folder_entries.h"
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

std::string_view lastName(std::string_view rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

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
  case LeftOut::GitUnavailable:
    return "git could not tell which files it ignores";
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

bool isVirtualenv(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / std::string(kVirtualenvMarker)).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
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

namespace {

// A fixed folder's name as a git pattern that matches it in any letter case ("vendor/" ->
// "[vV][eE][nN][dD][oO][rR]/"): the rule compares names ignoring case, git does not.
std::string anyCasePattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      out += '[';
      out += c;
      out += static_cast<char>(c - 'a' + 'A');
      out += ']';
    } else {
      out += c;
    }
  }
  return out + "/";
}

std::string joinRel(std::string_view prefix, std::string_view rel) {
  if (prefix.empty())
    return std::string(rel);
  if (rel.empty())
    return std::string(prefix);
  return std::string(prefix) + "/" + std::string(rel);
}

fs::path cleanFolder(const fs::path& root, std::string_view prefix) {
  std::error_code ec;
  fs::path p = fs::absolute(prefix.empty() ? root : root / std::string(prefix), ec);
  p = (ec ? root / std::string(prefix) : p).lexically_normal();
  if (p.has_relative_path() && !p.has_filename())
    p = p.parent_path();
  return p;
}

bool hasGitEntry(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / ".git").c_str(), &st) == 0;
}

bool isRealFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the entries of the folder open at `fd` hold a regular file `name` (a link of that name
// does not count).
bool holdsRegular(int fd, const FolderEntries& entries, std::string_view name) {
  if (!entries.holds(name))
    return false;
  struct stat st {};
  return ::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

const std::vector<std::string> kTemplateSpecs = {
    ":(glob,icase)**/.env.example", ":(glob,icase)**/.env.sample", ":(glob,icase)**/.env.template",
    ":(glob,icase)**/.env.dist"};

struct GitLister {
  const fs::path& root;
  GitListing& listing;
  const std::function<bool(std::string_view)>& leftOut;
  // Git's own answer alone: no never-uploaded folder added to its rules, no templates asked.
  bool gitOnly = false;
  // The repositories below are listed as a walker meets them (UploadRule::folderHolding), not
  // looked for here.
  bool nestedMetByWalker = false;

  // The folders below `prefix` that hold a repository of their own; never inside one of them,
  // nor in a folder the listing ignores, a fixed never-uploaded folder or a virtualenv. The walk
  // reads each folder's entries once from its descriptor: what a folder holds (.git,
  // pyvenv.cfg) is seen among them, with no stat of a whole path.
  void findRepositories(const std::string& prefix, std::vector<std::string>& found) {
    const fs::path dir = prefix.empty() ? root : root / prefix;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return;
    std::string rel = prefix;
    std::vector<std::unique_ptr<FolderEntries>> levels;
    findBelow(fd, rel, 0, false, levels, found);
  }

  // `fd` (closed here) is the folder `rel`, whose entries levels[depth] holds when `read`.
  void findBelow(int fd, std::string& rel, size_t depth, bool read,
                 std::vector<std::unique_ptr<FolderEntries>>& levels,
                 std::vector<std::string>& found) {
    while (levels.size() < depth + 2)
      levels.push_back(std::make_unique<FolderEntries>());
    FolderEntries& entries = *levels[depth];
    if (!read)
      entries.read(fd);
    const size_t base = rel.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      unsigned char type = entries.type(i);
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, entries.cName(i), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type != DT_DIR)
        continue;
      const std::string_view name = entries.name(i);
      rel.resize(base);
      if (base > 0)
        rel += '/';
      rel += name;
      if (fixedName(name) || listing.ignored.ignored(rel + "/") || listing.failureFor(rel))
        continue;
      if (leftOut && leftOut(rel)) {
        listing.notLookedInto.push_back(rel);
        continue;
      }
      const int child =
          ::openat(fd, entries.cName(i), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0)
        continue;
      // Peeked at before the walk goes below: a virtualenv is passed over, a repository found.
      FolderEntries& inside = *levels[depth + 1];
      inside.read(child);
      if (holdsRegular(child, inside, kVirtualenvMarker)) {
        ::close(child);
        continue;
      }
      if (inside.holds(".git") && holdsGitRepository(root / rel)) {
        found.push_back(rel);
        ::close(child);
        continue;
      }
      findBelow(child, rel, depth + 1, true, levels, found);
    }
    rel.resize(base);
    ::close(fd);
  }
  // Whether the root lies inside a folder its repository ignores: paths are judged from the
  // repository's top (git cannot list from inside such a folder). The folders from the top
  // down to the root are put to git there.
  base::Result<bool> rootIgnored() {
    const fs::path here = cleanFolder(root, "");
    fs::path top = here;
    while (!hasGitEntry(top) && top.has_relative_path())
      top = top.parent_path();
    const std::string within = here.lexically_relative(top).generic_string();
    if (within.empty() || within == "." || !hasGitEntry(top))
      return false;
    std::vector<std::string> folders;
    for (size_t slash = 0; slash != std::string::npos;) {
      slash = within.find('/', slash + 1);
      folders.push_back(within.substr(0, slash));
    }
    TRY_ASSIGN(std::set<std::string> ignored, checkGitIgnored(top, folders));
    return !ignored.empty();
  }

  // The repository at `prefix`: its listing merged, then the repositories below it.
  void listRepository(const std::string& prefix) {
    GitRepository repo{prefix, cleanFolder(root, prefix), {}};
    if (prefix.empty()) {
      auto ignoredRoot = rootIgnored();
      if (!ignoredRoot) {
        repo.failure = ignoredRoot.error().message();
        listing.repositories.push_back(std::move(repo));
        return;
      }
      if (*ignoredRoot) {
        listing.ignored = GitIgnoredPaths({"./"});
        listing.repositories.push_back(std::move(repo));
        return;
      }
    }
    std::vector<std::string> excludes;
    for (std::string_view name : kFixedFolders)
      if (name != ".git" && !gitOnly)
        excludes.push_back(anyCasePattern(name));
    auto ignored = listGitIgnored(repo.folder, excludes);
    base::Result<std::vector<std::string>> tracked =
        ignored && !gitOnly ? listGitTracked(repo.folder, kTemplateSpecs)
                            : base::Result<std::vector<std::string>>(std::vector<std::string>());
    if (!ignored || !tracked) {
      repo.failure = (!ignored ? ignored.error() : tracked.error()).message();
      listing.repositories.push_back(std::move(repo));
      return;
    }
    listing.repositories.push_back(repo);
    if (!*ignored)
      return; // git found no work tree here after all: nothing of it is ignored
    for (const std::string& t : *tracked)
      listing.trackedTemplates.insert(joinRel(prefix, t));
    if (!gitOnly)
      markContentOnlyFolders(repo, **ignored);
    listing.ignored.add(prefix, **ignored);
    if (nestedMetByWalker)
      return;
    std::vector<std::string> below;
    findRepositories(prefix, below);
    for (const std::string& nested : below)
      listRepository(nested);
  }

  // The folders git reported only because all they held was ignored (no pattern takes the
  // folder itself): a file added later may not be.
  void markContentOnlyFolders(const GitRepository& repo, const GitIgnoredPaths& ignored) {
    std::vector<std::string> asked;
    for (std::string folder : ignored.folders()) {
      folder.pop_back();
      const size_t slash = folder.rfind('/');
      if (!fixedName(slash == std::string::npos ? folder : folder.substr(slash + 1)))
        asked.push_back(std::move(folder));
    }
    if (asked.empty())
      return;
    auto byPattern = checkGitIgnored(repo.folder, asked);
    if (!byPattern)
      return; // then every such folder stays ignored as listed
    for (const std::string& folder : asked) {
      if (byPattern->contains(folder))
        continue;
      struct stat st {};
      if (::stat((repo.folder / folder).c_str(), &st) == 0)
        listing.contentOnlyFolders[joinRel(repo.prefix, folder) + "/"] =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
};

// Whether a path can be put to git at all: relative, without empty, "." or ".." elements.
bool plainPath(std::string_view rel) {
  if (rel.size() > 1 && rel.back() == '/')
    rel.remove_suffix(1); // a folder, asked about as one
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos)
    return false;
  for (const std::string& e : base::split(rel, "/"))
    if (e.empty() || e == "." || e == "..")
      return false;
  return true;
}

bool under(std::string_view rel, std::string_view prefix) {
  if (prefix.empty())
    return true;
  return rel.starts_with(prefix) && (rel.size() == prefix.size() || rel[prefix.size()] == '/');
}

} // namespace

const GitRepository* GitListing::failureFor(std::string_view rel) const {
  for (const GitRepository& r : repositories)
    if (!r.failure.empty() && under(rel, r.prefix))
      return &r;
  return nullptr;
}

const GitRepository* GitListing::rootFailure() const {
  for (const GitRepository& r : repositories)
    if (!r.failure.empty() && r.prefix.empty())
      return &r;
  return nullptr;
}

std::vector<const GitRepository*> GitListing::nestedFailures() const {
  std::vector<const GitRepository*> out;
  for (const GitRepository& r : repositories)
    if (!r.failure.empty() && !r.prefix.empty() && failureFor(r.prefix) == &r)
      out.push_back(&r); // one inside a failed repository is left out with it
  return out;
}

namespace {

// The wall clock the kernel stamps change times with: its coarse reading never runs ahead of a
// stamp given later.
int64_t fileSystemNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

std::optional<GitIgnoredPaths> listGitIgnoredByEachRepository(const fs::path& root,
                                                              std::vector<std::string>* nested) {
  GitListing listing;
  const std::function<bool(std::string_view)> none;
  GitLister lister{root, listing, none, true};
  if (isInGitWorkTree(root)) {
    lister.listRepository("");
    if (listing.repositories.empty() || !listing.repositories.front().failure.empty())
      return std::nullopt;
  } else {
    // A folder of clones: each one is a repository of its own.
    std::vector<std::string> found;
    lister.findRepositories("", found);
    if (found.empty())
      return std::nullopt;
    for (const std::string& r : found)
      lister.listRepository(r);
  }
  if (nested != nullptr)
    for (const GitRepository& r : listing.repositories)
      if (!r.prefix.empty())
        nested->push_back(r.prefix);
  return std::move(listing.ignored);
}

std::optional<GitListing> listGit(const fs::path& root,
                                  const std::function<bool(std::string_view)>& leftOut) {
  GitListing listing;
  listing.startedAt = fileSystemNow();
  listing.askedFolders = std::make_shared<GitListing::FolderAnswers>();
  GitLister lister{root, listing, leftOut};
  if (isInGitWorkTree(root)) {
    lister.listRepository("");
  } else {
    // A folder of projects: every repository met during the walk.
    std::vector<std::string> found;
    lister.findRepositories("", found);
    for (const std::string& r : found)
      lister.listRepository(r);
  }
  if (listing.repositories.empty())
    return std::nullopt;
  return listing;
}

std::optional<GitListing> listGitPaths(const fs::path& root, const std::vector<std::string>& rels) {
  struct Asked {
    std::vector<std::string> paths;     // relative to the repository
    std::set<std::string> folders;      // of them, the folders of nested repositories
    std::vector<std::string> templates; // environment templates, to ask whether tracked
  };
  std::map<std::string, Asked> repos; // by prefix: an outer one sorts before those below it
  const bool rootInRepo = isInGitWorkTree(root);
  if (rootInRepo)
    repos[""];
  std::map<std::string, bool> holdsRepo;
  for (const std::string& rel : rels) {
    if (!plainPath(rel))
      continue;
    std::optional<std::string> current;
    if (rootInRepo)
      current = "";
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      const std::string folder = rel.substr(0, slash);
      auto it = holdsRepo.find(folder);
      if (it == holdsRepo.end())
        it = holdsRepo
                 .emplace(folder, isRealFolder(root / folder) && holdsGitRepository(root / folder))
                 .first;
      if (!it->second)
        continue;
      if (current) {
        Asked& outer = repos[*current];
        const std::string inOuter = current->empty() ? folder : folder.substr(current->size() + 1);
        outer.paths.push_back(inOuter);
        outer.folders.insert(inOuter);
      }
      current = folder;
      repos[folder];
    }
    if (!current)
      continue;
    const std::string inRepo = current->empty() ? rel : rel.substr(current->size() + 1);
    repos[*current].paths.push_back(inRepo);
    if (base::isEnvTemplate(rel))
      repos[*current].templates.push_back(":(literal)" + inRepo);
  }
  if (repos.empty())
    return std::nullopt;
  GitListing listing;
  for (auto& [prefix, asked] : repos) {
    GitRepository repo{prefix, cleanFolder(root, prefix), {}};
    if (listing.failureFor(prefix)) {
      listing.repositories.push_back(std::move(repo));
      continue; // nothing below a failed repository leaves anyway
    }
    auto ignored = checkGitIgnored(repo.folder, asked.paths);
    auto tracked = ignored ? listGitTracked(repo.folder, asked.templates)
                           : base::Result<std::vector<std::string>>(std::vector<std::string>());
    if (!ignored || !tracked) {
      repo.failure = (!ignored ? ignored.error() : tracked.error()).message();
      listing.repositories.push_back(std::move(repo));
      continue;
    }
    std::vector<std::string> entries;
    for (const std::string& p : *ignored)
      entries.push_back(asked.folders.contains(p) ? p + "/" : p);
    listing.ignored.add(prefix, GitIgnoredPaths(entries));
    for (const std::string& t : *tracked)
      listing.trackedTemplates.insert(joinRel(prefix, t));
    listing.repositories.push_back(std::move(repo));
  }
  return listing;
}

std::string gitUnavailable(const GitRepository& failed) {
  return "git could not tell which files it ignores in " + failed.folder.string() + ": " +
         failed.failure;
}

std::string gitUnavailableError(const GitRepository& failed) {
  return gitUnavailable(failed) + "; nothing was sent" + safeDirectoryAdvice(failed);
}

std::string gitUnavailableLeftOut(const GitRepository& failed) {
  return gitUnavailable(failed) + "; nothing from it is uploaded" + safeDirectoryAdvice(failed);
}

std::string safeDirectoryAdvice(const GitRepository& failed) {
  if (!base::contains(failed.failure, "detected dubious ownership"))
    return "";
  // The repository git names (its top), else the folder it ran in. Never trusted here on the
  // user's behalf: the check protects against another user's repository configuration.
  std::string folder = failed.folder.string();
  const size_t open = failed.failure.find(" at '");
  if (open != std::string::npos && failed.failure.ends_with('\''))
    folder = failed.failure.substr(open + 5, failed.failure.size() - open - 6);
  return "\n  Run: git config --global --add safe.directory " + folder;
}

UploadRule::UploadRule(fs::path root, UploadSelection selection)
    : root_(std::move(root)), patterns_(std::make_unique<Patterns>(selection)) {}
UploadRule::~UploadRule() = default;
UploadRule::UploadRule(UploadRule&&) noexcept = default;
UploadRule& UploadRule::operator=(UploadRule&&) noexcept = default;

void UploadRule::loadGitListing() {
  // Nothing in a folder the selection excludes leaves, so a repository there is not asked.
  auto listed = listGit(root_, [this](std::string_view folder) {
    return patterns_->excluded(std::string(folder) + "/");
  });
  listing_ = listed ? std::make_shared<const GitListing>(std::move(*listed)) : nullptr;
  walkListing_.reset();
}

void UploadRule::loadGitListingForWalk() {
  auto listing = std::make_shared<GitListing>();
  listing->startedAt = fileSystemNow();
  listing->askedFolders = std::make_shared<GitListing::FolderAnswers>();
  if (isInGitWorkTree(root_)) {
    const std::function<bool(std::string_view)> none;
    GitLister lister{root_, *listing, none, false, true};
    lister.listRepository("");
  }
  walkListing_ = listing;
  listing_ = std::move(listing);
}

void UploadRule::judgeGitPaths(const std::vector<std::string>& rels) {
  auto listed = askGit(rels);
  listing_ = listed ? std::make_shared<const GitListing>(std::move(*listed)) : nullptr;
  walkListing_.reset();
}

std::optional<GitListing> UploadRule::askGit(const std::vector<std::string>& rels) const {
  std::vector<std::string> cleaned;
  cleaned.reserve(rels.size());
  for (const std::string& rel : rels) {
    std::string buffer;
    cleaned.emplace_back(normalized(rel, buffer));
  }
  return listGitPaths(root_, cleaned);
}

const GitRepository* UploadRule::gitFailure() const {
  return listing_ ? listing_->rootFailure() : nullptr;
}

std::vector<const GitRepository*> UploadRule::nestedGitFailures() const {
  return listing_ ? listing_->nestedFailures() : std::vector<const GitRepository*>{};
}

const GitRepository* UploadRule::gitFailureFor(std::string_view rel) const {
  return listing_ ? listing_->failureFor(rel) : nullptr;
}

void UploadRule::setGitListing(std::shared_ptr<const GitListing> listing) {
  listing_ = std::move(listing);
  walkListing_.reset();
}

bool UploadRule::ignoredByGit(std::string_view rel) const {
  return listing_ && listing_->ignored.ignored(rel);
}

namespace {

// Whether the entry `name` of the open folder `parentFd` is a virtualenv (isVirtualenv).
bool isVirtualenvAt(int parentFd, const char* name) {
  const size_t length = std::char_traits<char>::length(name);
  char marker[NAME_MAX + sizeof("/pyvenv.cfg")];
  if (length > NAME_MAX)
    return false;
  std::memcpy(marker, name, length);
  marker[length] = '/';
  std::memcpy(marker + length + 1, kVirtualenvMarker.data(), kVirtualenvMarker.size());
  marker[length + 1 + kVirtualenvMarker.size()] = '\0';
  struct stat st {};
  return ::fstatat(parentFd, marker, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int64_t changeTime(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

} // namespace

LeftOut UploadRule::folderOnly(std::string_view rel, bool withSelection, const Entry* at) const {
  if (fixedName(lastName(rel)))
    return LeftOut::FixedFolder;
  if (at ? isVirtualenvAt(at->parentFd, at->name) : isVirtualenv(root_ / std::string(rel)))
    return LeftOut::Virtualenv;
  if (LeftOut v = folderByListing(rel, withSelection); v != LeftOut::None)
    return v;
  if (at ? unjudged(*at->st) : unjudged(rel))
    return askFolder(rel);
  return LeftOut::None;
}

LeftOut UploadRule::folderByListing(std::string_view rel, bool withSelection) const {
  if (gitFailureFor(rel))
    return LeftOut::GitUnavailable;
  const std::string withSlash = std::string(rel) + "/";
  if (ignoredByGit(withSlash))
    return LeftOut::IgnoredByGit;
  if (withSelection && patterns_->excluded(withSlash))
    return LeftOut::Excluded;
  if (notLookedInto(rel))
    return LeftOut::GitUnavailable;
  if (base::mayHoldSecrets(withSlash))
    return LeftOut::Secret;
  return LeftOut::None;
}

LeftOut UploadRule::folderNamed(std::string_view rel) {
  if (fixedName(lastName(rel)))
    return LeftOut::FixedFolder;
  const LeftOut v = folderByListing(rel, true);
  // As the listing of the whole tree notes it: nothing of it leaves under this selection, so a
  // repository in there is never asked.
  if (v == LeftOut::Excluded && walkListing_)
    walkListing_->notLookedInto.emplace_back(rel);
  return v;
}

LeftOut UploadRule::folderHolding(std::string_view rel, int fd, const FolderEntries& entries,
                                  const struct stat& st, LeftOut named) {
  if (holdsRegular(fd, entries, kVirtualenvMarker))
    return LeftOut::Virtualenv;
  if (named == LeftOut::None && unjudged(st)) {
    if (LeftOut v = askFolder(rel); v != LeftOut::None)
      return v;
  }
  if (walkListing_ && entries.holds(".git") && holdsGitRepository(root_ / std::string(rel))) {
    // A repository of its own: git's answer for it joins the listing before anything in it is
    // judged (it names only paths below this folder).
    const std::function<bool(std::string_view)> none;
    GitLister lister{root_, *walkListing_, none, false, true};
    lister.listRepository(std::string(rel));
    if (gitFailureFor(rel))
      return LeftOut::GitUnavailable;
  }
  return named;
}

bool UploadRule::notLookedInto(std::string_view rel) const {
  if (!listing_)
    return false;
  for (const std::string& folder : listing_->notLookedInto) {
    if (!under(rel, folder))
      continue;
    // Only a repository in there was never asked: the outer one's listing covers the rest.
    for (size_t end = folder.size();;) {
      if (holdsGitRepository(root_ / std::string(rel.substr(0, end))))
        return true;
      if (end >= rel.size())
        break;
      end = std::min(rel.find('/', end + 1), rel.size());
    }
  }
  return false;
}

bool UploadRule::unjudged(std::string_view folder) const {
  if (!listing_ || listing_->startedAt == 0)
    return false;
  struct stat st {};
  if (::lstat((folder.empty() ? root_ : root_ / std::string(folder)).c_str(), &st) != 0)
    return true; // gone or unreachable: the listing cannot vouch for it either
  return unjudged(st);
}

bool UploadRule::unjudged(const struct stat& folder) const {
  return listing_ && listing_->startedAt != 0 &&
         !settledBefore(changeTime(folder), listing_->startedAt);
}

LeftOut UploadRule::askFolder(std::string_view rel) const {
  GitListing::FolderAnswers* asked = listing_->askedFolders.get();
  if (asked) {
    std::lock_guard lk(asked->mu);
    if (auto it = asked->verdicts.find(rel); it != asked->verdicts.end())
      return it->second;
  }
  const std::string folder(rel);
  LeftOut verdict = LeftOut::None;
  if (auto answer = askGit({folder})) {
    if (answer->failureFor(folder))
      verdict = LeftOut::GitUnavailable;
    else if (answer->ignored.ignored(folder) || answer->ignored.ignored(folder + "/"))
      verdict = LeftOut::IgnoredByGit;
  }
  if (asked) {
    std::lock_guard lk(asked->mu);
    asked->verdicts.emplace(folder, verdict);
  }
  return verdict;
}

std::set<std::string> UploadRule::leftOutByGit(const std::vector<std::string>& rels) const {
  std::set<std::string> out;
  auto answer = askGit(rels);
  if (!answer)
    return out;
  for (const std::string& rel : rels) {
    if (answer->failureFor(rel) || answer->ignored.ignored(rel))
      out.insert(rel);
  }
  return out;
}

LeftOut UploadRule::folder(std::string_view rel) const {
  return folderOnly(rel, true);
}

LeftOut UploadRule::folderAt(std::string_view rel, int parentFd, const char* name,
                             const struct stat& st) const {
  const Entry at{parentFd, name, &st};
  return folderOnly(rel, true, &at);
}

LeftOut UploadRule::fileOnly(std::string_view rel, bool withSelection) const {
  if (gitFailureFor(rel))
    return LeftOut::GitUnavailable;
  if (ignoredByGit(rel))
    return LeftOut::IgnoredByGit;
  if (withSelection) {
    if (LeftOut s = selected(rel); s != LeftOut::None)
      return s;
  }
  if (notLookedInto(rel))
    return LeftOut::GitUnavailable;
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

LeftOut UploadRule::content(std::string_view bytes,
                            const std::function<void(std::string_view)>& alongside) {
  if (bytes.size() > kMaxUploadFileSize)
    return LeftOut::TooLarge;
  if (bytes.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos)
    return LeftOut::Binary;
  if (alongside ? base::mayHoldSecretContent(bytes, alongside) : base::mayHoldSecretContent(bytes))
    return LeftOut::Secret;
  return LeftOut::None;
}

namespace {

// Judges all the bytes (the digest riding on the same pass), keeping them when asked.
void judgeRead(UploadRule::Read& r, std::string& bytes, bool whole, bool digest) {
  if (digest) {
    base::Sha256 hash;
    r.verdict = UploadRule::content(bytes, [&hash](std::string_view piece) { hash.update(piece); });
    if (r.verdict == LeftOut::None) {
      const std::array<uint8_t, 32> sum = hash.finish();
      r.digest = base::hexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 32));
    }
  } else {
    r.verdict = UploadRule::content(bytes);
  }
  if (r.verdict == LeftOut::None && whole)
    r.content = std::move(bytes);
}

} // namespace

UploadRule::Read UploadRule::read(std::string_view rel, bool whole, bool digest) const {
  Read r;
  // All of it either way: a key may stand anywhere in what would be sent.
  auto bytes = base::readRegularFile(root_ / std::string(rel), kMaxUploadFileSize);
  if (!bytes) {
    r.verdict =
        base::is(bytes.error(), base::ErrFileTooLarge()) ? LeftOut::TooLarge : LeftOut::Unreadable;
    return r;
  }
  judgeRead(r, *bytes, whole, digest);
  return r;
}

namespace {

base::FileVersion versionOf(const struct stat& st) {
  return base::FileVersion{
      static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
      static_cast<long long>(st.st_size),
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
      changeTime(st)};
}

// Reads the regular file open at `fd` (closed here) into `bytes` after its status, when it is
// within the size bound; the status, or nullopt (with the verdict) when it is not read. The status
// is taken again after the read: a write in between (the bytes read may be neither version) reads
// the file again, so that the status returned is that of the bytes judged.
std::optional<struct stat> readOpened(int fd, std::string& bytes, LeftOut& refused) {
  refused = LeftOut::Unreadable;
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (static_cast<uintmax_t>(st.st_size) > kMaxUploadFileSize) {
      refused = LeftOut::TooLarge;
      break;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    struct stat after {};
    if (::fstat(fd, &after) != 0)
      break;
    if (versionOf(after) == versionOf(st) && got == static_cast<size_t>(st.st_size)) {
      ::close(fd);
      return st;
    }
    st = after;
  }
  ::close(fd);
  return std::nullopt;
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

} // namespace

UploadRule::Read UploadRule::readAt(int dirFd, const char* name, bool whole, bool digest) {
  Read r;
  // The time before the open: a change after it gets a later change time than this.
  const int64_t began = lookTime();
  // A file kept only to be judged is read into a buffer the thread reuses.
  thread_local std::string scratch;
  std::string owned;
  std::string& bytes = whole ? owned : scratch;
  const auto st = readOpened(::openat(dirFd, name, kReadFlags), bytes, r.verdict);
  if (!st)
    return r;
  r.version = versionOf(*st);
  r.look = began;
  r.settled = settledBefore(r.version.ctimeNanos, began);
  judgeRead(r, bytes, whole, digest);
  return r;
}

bool UploadRule::settledBefore(int64_t ctimeNanos, int64_t lookNanos) {
  constexpr int64_t kSecond = 1000000000;
  if (ctimeNanos % kSecond == 0)
    return ctimeNanos + kSecond <= lookNanos;
  return ctimeNanos < lookNanos;
}

int64_t UploadRule::lookTime() {
  return fileSystemNow();
}

base::FileVersion UploadRule::versionOf(const struct stat& st) {
  return project::versionOf(st);
}

std::optional<std::string> UploadRule::readUnchanged(const fs::path& path,
                                                     const base::FileVersion& version) {
  std::string bytes;
  LeftOut refused;
  const auto st = readOpened(::open(path.c_str(), kReadFlags), bytes, refused);
  if (!st || versionOf(*st) != version || bytes.size() != static_cast<size_t>(version.size))
    return std::nullopt;
  return bytes;
}

} // namespace project
