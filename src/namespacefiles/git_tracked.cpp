#include "namespacefiles/git_tracked.h"

#include <sys/stat.h>

#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/text.h"
#include "platform/process.h"

namespace namespacefiles {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kGitTimeout{30};
// Names only: far above what a real repository lists; a longer answer is not used in part.
constexpr size_t kMaxListingBytes = 64u << 20;

// The names of a -z listing.
std::vector<std::string> nulSeparated(const std::string& out) {
  std::vector<std::string> names;
  for (auto& p : base::split(out, std::string_view("\0", 1))) {
    if (!p.empty())
      names.push_back(std::move(p));
  }
  return names;
}

} // namespace

std::optional<fs::path> workTreeTop(const fs::path& dir) {
  if (dir.empty())
    return std::nullopt;
  for (fs::path current = dir.lexically_normal();; current = current.parent_path()) {
    struct stat st {};
    if (::lstat((current / ".git").c_str(), &st) == 0)
      return current;
    if (!current.has_relative_path())
      return std::nullopt;
  }
}

std::optional<std::string> readOnlyGit(const fs::path& top, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.dir = top;
  // A read-only question: never take the index lock to refresh it.
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  options.timeout = kGitTimeout;
  options.outputLimit = kMaxListingBytes;
  auto r = platform::runProcess(args, options);
  if (!r || !r->success() || r->outLonger)
    return std::nullopt;
  return std::move(r->out);
}

std::string TrackedFiles::relative(const fs::path& path) const {
  if (top_.empty())
    return "";
  const fs::path abs = path.is_absolute() ? path : top_ / path;
  const std::string rel = abs.lexically_normal().lexically_relative(top_).generic_string();
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../"))
    return "";
  return rel;
}

bool TrackedFiles::tracks(const fs::path& path) const {
  const std::string rel = relative(path);
  return !rel.empty() && paths_.contains(rel);
}

bool TrackedFiles::tracksBelow(std::string_view rel) const {
  std::string prefix(rel);
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  if (prefix.empty())
    return !paths_.empty();
  prefix += '/';
  auto it = paths_.lower_bound(prefix);
  return it != paths_.end() && it->starts_with(prefix);
}

bool TrackedFiles::tracksBelowFolderNamed(std::string_view name) const {
  const std::string first = std::string(name) + "/";
  const std::string inner = "/" + first;
  for (const auto& p : paths_) {
    if (p.starts_with(first) || base::contains(p, inner))
      return true;
  }
  return false;
}

bool TrackedFiles::tracksFileNamed(std::string_view name) const {
  const std::string tail = "/" + std::string(name);
  for (const auto& p : paths_) {
    if (p == name || p.ends_with(tail))
      return true;
  }
  return false;
}

std::optional<TrackedFiles> gitTrackedFiles(const fs::path& dir) {
  const auto top = workTreeTop(dir);
  if (!top)
    return std::nullopt;
  auto listed = readOnlyGit(*top, {"git", "ls-files", "-z"});
  if (!listed)
    return std::nullopt;
  std::vector<std::string> names = nulSeparated(*listed);
  return TrackedFiles(*top, std::set<std::string>(std::make_move_iterator(names.begin()),
                                                  std::make_move_iterator(names.end())));
}

std::vector<std::string> visibleUntracked(const fs::path& top, const std::string& pathspec) {
  static std::mutex mu;
  static std::map<std::pair<fs::path, std::string>, std::vector<std::string>> asked;
  std::lock_guard lock(mu);
  const auto key = std::make_pair(top, pathspec);
  if (auto it = asked.find(key); it != asked.end())
    return it->second;
  auto listed =
      readOnlyGit(top, {"git", "ls-files", "--others", "--exclude-standard", "-z", "--", pathspec});
  std::vector<std::string> files = listed ? nulSeparated(*listed) : std::vector<std::string>();
  asked.emplace(key, files);
  return files;
}

const TrackedFiles* commandTrackedFiles(const fs::path& dir) {
  const auto top = workTreeTop(dir);
  if (!top)
    return nullptr;
  static std::mutex mu;
  static std::map<fs::path, std::optional<TrackedFiles>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(*top);
  if (it == cache.end())
    it = cache.emplace(*top, gitTrackedFiles(*top)).first;
  return it->second ? &*it->second : nullptr;
}

bool isTrackedForCommand(const fs::path& path) {
  const TrackedFiles* tracked = commandTrackedFiles(path.parent_path());
  return tracked != nullptr && tracked->tracks(path);
}

std::optional<std::string> committedContent(const fs::path& path, const TrackedFiles* tracked) {
  if (tracked == nullptr || !tracked->tracks(path))
    return std::nullopt;
  // Raw blob bytes: no filters, no text conversion.
  return readOnlyGit(tracked->top(),
                     {"git", "cat-file", "blob", "HEAD:" + tracked->relative(path)});
}

namespace {

// The lines `takeOut` took out of `text`, blanks and a trailing comma left out (a member after
// it gains or loses one), in order.
std::multiset<std::string> takenLines(const std::string& text, const std::string& rest) {
  std::multiset<std::string> lines;
  auto add = [](std::multiset<std::string>& to, const std::string& t, int sign) {
    for (auto line : base::split(t, "\n")) {
      line = base::trimSpace(line);
      if (line.ends_with(','))
        line.pop_back();
      if (line.empty())
        continue;
      if (sign > 0) {
        to.insert(line);
      } else if (auto it = to.find(line); it != to.end()) {
        to.erase(it);
      }
    }
  };
  add(lines, text, 1);
  add(lines, rest, -1);
  return lines;
}

} // namespace

std::optional<std::string> committedTakeBack(
    const fs::path& path, const std::string& current,
    const std::function<std::string(const std::string&)>& takeOut, const TrackedFiles* tracked,
    const std::function<std::string(const std::string&, const std::string&)>& giveBack) {
  const auto committed = committedContent(path, tracked);
  if (!committed)
    return std::nullopt;
  if (current == *committed)
    return current;
  const std::string rest = takeOut(current);
  // The file holds none of set-up's part any more: the user took it out (to drop it for the
  // team, say), and that stays as the user left it.
  if (rest == current)
    return current;
  const std::string committedRest = takeOut(*committed);
  if (rest == committedRest)
    return *committed;
  // The commit holds nothing of set-up's: all of set-up's part goes.
  if (committedRest == *committed)
    return rest;
  // The user changed the file beside a part of set-up's that the commit holds: that part is
  // the team's and stays.
  if (giveBack)
    return giveBack(current, *committed);
  if (takenLines(current, rest) == takenLines(*committed, committedRest))
    return current;
  return rest;
}

} // namespace namespacefiles
