#include "cmd/runtime/tree_folders.h"

#include <sys/stat.h>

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
  later_ = std::make_shared<laterAnswers>();
  auto listed = project::listGitIgnored(root);
  if (listed && *listed)
    ignored_ = std::make_shared<const project::GitIgnoredPaths>(std::move(**listed));
}

bool treeFolders::ignoredOutput(std::string_view rel) const {
  if (!ignored_)
    return baseName(rel).size() == rel.size();
  const std::string folder = std::string(rel) + "/";
  if (ignored_->ignored(folder))
    return true;
  // A folder the asked one has is told by the listing; one it does not have (a command made
  // it in a copy) is judged by the asked folder's rules.
  struct stat st {};
  if (asked_.empty() || !later_ || ::lstat((asked_ / std::string(rel)).c_str(), &st) == 0)
    return false;
  std::lock_guard lock(later_->mu);
  if (auto it = later_->ignored.find(folder); it != later_->ignored.end())
    return it->second;
  auto checked = project::checkGitIgnored(asked_, {folder});
  const bool ignored = checked && checked->contains(folder);
  later_->ignored.emplace(folder, ignored);
  return ignored;
}

bool treeFolders::leftOut(std::string_view rel, treeWalk walk) const {
  const std::string_view name = baseName(rel);
  if (name == ".git" || name == "node_modules")
    return true;
  if (name == "vendor")
    return walk != treeWalk::copy;
  if (walk == treeWalk::snapshot)
    for (std::string_view cache : kCacheNames)
      if (name == cache)
        return true;
  for (std::string_view output : kOutputNames)
    if (name == output)
      return ignoredOutput(rel);
  return false;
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
  std::lock_guard lock(copiesMu());
  copies()[key] = std::move(entry);
}

void forgetCopyOrigin(const fs::path& copy) {
  const std::string key = copyKey(copy);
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
