#include "cmd/runtime/tree_folders.h"

#include "cmd/runtime/sandbox_parts.h"
#include "project/upload_rule.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

namespace cmd {

namespace fs = std::filesystem;

namespace {

// Folders builds write into: generated, usually git-ignored, often large.
constexpr std::array<std::string_view, 3> kOutputNames = {"build", "dist", ".next"};
// Caches a command writes beside the sources it runs: never the task's work.
constexpr std::array<std::string_view, 2> kCacheNames = {"__pycache__", ".pytest_cache"};

std::string_view baseName(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

struct recordedCopy {
  fs::path origin;
  std::optional<treeFolders> folders;
};

std::mutex& copiesMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, recordedCopy>& copies() {
  static auto* recorded = new std::map<std::string, recordedCopy>();
  return *recorded;
}

std::string copyKey(const fs::path& p) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return (ec ? p.lexically_normal() : key).string();
}

enum class copyRelation { none, copy, inside };

// How `root` stands to the recorded copies: one of them, inside one, or neither.
copyRelation relationToCopies(const fs::path& root, recordedCopy* found) {
  const std::string key = copyKey(root);
  std::lock_guard lock(copiesMu());
  if (copies().empty())
    return copyRelation::none;
  if (auto it = copies().find(key); it != copies().end()) {
    if (found != nullptr)
      *found = it->second;
    return copyRelation::copy;
  }
  for (const auto& [copy, origin] : copies())
    if (key.size() > copy.size() && key.starts_with(copy) && key[copy.size()] == '/')
      return copyRelation::inside;
  return copyRelation::none;
}

} // namespace

treeFolders::treeFolders(const fs::path& root) {
  recordedCopy recorded;
  switch (relationToCopies(root, &recorded)) {
  case copyRelation::copy:
    *this = recorded.folders ? *recorded.folders : treeFolders(recorded.origin);
    return;
  case copyRelation::inside:
    return;
  case copyRelation::none:
    break;
  }
  asked_ = root;
  rootInRepository_ = project::isInGitWorkTree(root);
  later_ = std::make_shared<laterAnswers>();
  // Each repository judges its own paths: a submodule's or a nested clone's ignore rules (its
  // `target/`, `build/`) are its own, which the outer repository's listing does not apply.
  if (auto listed = project::listGitIgnoredByEachRepository(root, &repositories_))
    ignored_ = std::make_shared<const project::GitIgnoredPaths>(std::move(*listed));
}

bool treeFolders::withinRepository(std::string_view rel) const {
  if (rootInRepository_)
    return true;
  for (const std::string& repo : repositories_)
    if (rel.starts_with(repo) && (rel.size() == repo.size() || rel[repo.size()] == '/'))
      return true;
  return false;
}

bool treeFolders::ignoredFolder(std::string_view rel) const {
  // Without git's answer (in a folder of clones: outside them) only the output names at the top
  // are taken for output.
  if (!ignored_ || !withinRepository(rel))
    return baseName(rel).size() == rel.size() &&
           std::ranges::find(kOutputNames, baseName(rel)) != kOutputNames.end();
  const std::string folder = std::string(rel) + "/";
  if (ignored_->ignored(folder))
    return true;
  // A folder the asked one has is told by the listing; one it does not have (a command made
  // it in a copy) is judged by the asked folder's rules.
  struct stat st {};
  if (asked_.empty() || !later_ || ::lstat((asked_ / std::string(rel)).c_str(), &st) == 0)
    return false;
  judgeAbsent({folder});
  std::lock_guard lock(later_->mu);
  auto it = later_->ignored.find(folder);
  return it != later_->ignored.end() && it->second;
}

void treeFolders::judgeAbsent(const std::vector<std::string>& paths) const {
  if (asked_.empty() || !later_)
    return;
  std::vector<std::string> ask;
  {
    std::lock_guard lock(later_->mu);
    for (const std::string& p : paths)
      if (!later_->ignored.contains(p))
        ask.push_back(p);
  }
  if (ask.empty())
    return;
  // Asked of every repository holding each path, as the listing was.
  const std::optional<project::GitListing> checked = project::listGitPaths(asked_, ask);
  std::lock_guard lock(later_->mu);
  for (const std::string& p : ask)
    later_->ignored.emplace(p, checked && !checked->failureFor(p) && checked->ignored.ignored(p));
}

void treeFolders::judgeNewFolders(const std::vector<std::string>& rels) const {
  if (!ignored_ || asked_.empty())
    return;
  std::vector<std::string> absent;
  for (const std::string& rel : rels) {
    struct stat st {};
    if (!ignored_->ignored(rel + "/") && ::lstat((asked_ / rel).c_str(), &st) != 0)
      absent.push_back(rel + "/");
  }
  judgeAbsent(absent);
}

std::set<std::string> treeFolders::ignoredFiles(const std::vector<std::string>& rels) const {
  std::set<std::string> out;
  if (!ignored_ || asked_.empty())
    return out;
  std::vector<std::string> absent;
  for (const std::string& rel : rels) {
    struct stat st {};
    if (ignored_->ignored(rel))
      out.insert(rel);
    else if (::lstat((asked_ / rel).c_str(), &st) != 0)
      absent.push_back(rel);
  }
  judgeAbsent(absent);
  std::lock_guard lock(later_->mu);
  for (const std::string& rel : absent)
    if (auto it = later_->ignored.find(rel); it != later_->ignored.end() && it->second)
      out.insert(rel);
  return out;
}

bool treeFolders::leftOut(std::string_view rel, treeWalk walk, bool* ignored) const {
  const std::string_view name = baseName(rel);
  if (name == ".git" || name == "node_modules")
    return true;
  if (name == "vendor")
    return walk != treeWalk::copy;
  if (walk == treeWalk::snapshot)
    for (std::string_view cache : kCacheNames)
      if (name == cache)
        return true;
  const bool outputName = std::ranges::find(kOutputNames, name) != kOutputNames.end();
  // Without git's answer only the output names at the top are taken for output.
  if (!outputName && (walk != treeWalk::snapshot || !ignored_))
    return false;
  const bool out = ignoredFolder(rel);
  if (out && ignored != nullptr)
    *ignored = true;
  return out;
}

void recordCopyOrigin(const fs::path& copy, const fs::path& origin,
                      std::optional<treeFolders> folders) {
  std::error_code ec;
  recordedCopy entry{fs::absolute(origin, ec), std::move(folders)};
  // A copy of a copy answers as the first one does.
  recordedCopy earlier;
  if (relationToCopies(origin, &earlier) == copyRelation::copy) {
    entry.origin = earlier.origin;
    if (!entry.folders)
      entry.folders = std::move(earlier.folders);
  }
  const std::string key = copyKey(copy);
  // From now on the program's git reaches the copy through its confined runner alone.
  project::registerSandboxCopy(key, &runCopyGitIn);
  std::lock_guard lock(copiesMu());
  copies()[key] = std::move(entry);
}

void forgetCopyOrigin(const fs::path& copy) {
  const std::string key = copyKey(copy);
  project::forgetSandboxCopy(key);
  std::lock_guard lock(copiesMu());
  copies().erase(key);
}

fs::path gitAnswerFolder(const fs::path& root) {
  recordedCopy recorded;
  switch (relationToCopies(root, &recorded)) {
  case copyRelation::copy:
    return recorded.origin;
  case copyRelation::inside:
    return {};
  case copyRelation::none:
    break;
  }
  return root;
}

} // namespace cmd
