#include "cmd/runner/work_record.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/text.h"
#include "cmd/runtime/sandbox.h"
#include "platform/process.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxListing = size_t{64} << 20;
// A file an edit was made on is kept whole up to this; a larger one counts as unknown.
constexpr size_t kMaxEditBase = size_t{16} << 20;

std::vector<std::string> splitNul(std::string_view out) {
  std::vector<std::string> parts = base::split(out, std::string_view("\0", 1));
  if (!parts.empty() && parts.back().empty())
    parts.pop_back();
  return parts;
}

struct editBaseRegistry {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::optional<std::string>>> byRoot;
};
editBaseRegistry& registry() {
  static auto* r = new editBaseRegistry; // until the end
  return *r;
}

// One name for a copy however it is spelled (the edits name it resolved).
std::string registryKey(const fs::path& root) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(root, ec);
  return (ec ? root : resolved).lexically_normal().string();
}

} // namespace

namespace {

// A read-only question of the user's own repository: it reads the index and the objects only,
// takes no lock and refreshes nothing.
std::optional<std::string> askUsersGit(const fs::path& root, std::vector<std::string> argv) {
  platform::ProcessOptions options;
  options.dir = root;
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  options.timeout = std::chrono::seconds(60);
  options.outputLimit = kMaxListing;
  auto ran = platform::runProcess(argv, options);
  if (!ran || !ran->success() || ran->outLonger)
    return std::nullopt;
  return std::move(ran->out);
}

// The renames (old path, new path) of `git diff-index -z --name-status` output:
// "R<score>\0<old>\0<new>\0" for a rename, "C<score>" likewise for a copy, one path after any
// other status.
std::vector<std::pair<std::string, std::string>> renamesListed(const std::string& listed) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::string> parts = splitNul(listed);
  for (size_t i = 0; i < parts.size();) {
    if (parts[i].starts_with("R") || parts[i].starts_with("C")) {
      if (i + 2 < parts.size() && parts[i].starts_with("R"))
        out.emplace_back(parts[i + 1], parts[i + 2]);
      i += 3;
    } else {
      i += 2;
    }
  }
  return out;
}

} // namespace

std::map<std::string, std::string> usersRenamesAt(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto listed = askUsersGit(root, {"git", "diff-index", "--cached", "-M", "-z", "--name-status",
                                   "--relative", "HEAD", "--"});
  if (!listed)
    return out;
  for (auto& [from, to] : renamesListed(*listed))
    out[std::move(to)] = std::move(from);
  return out;
}

std::vector<std::pair<std::string, std::string>> renamesStagedInCopy(const fs::path& copy,
                                                                     const std::string& head) {
  if (head.empty())
    return {};
  // Exact renames only: the same object at the new path, never a likeness of content.
  auto listed = askCopyGit(copy, {"diff-index", "--cached", "-z", "--name-status", "-M100%",
                                  "--no-ext-diff", head, "--"});
  if (!listed)
    return {};
  return renamesListed(*listed);
}

void noteEditBases(const fs::path& root, const std::vector<editedFileBefore>& before) {
  editBaseRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto& bases = r.byRoot[registryKey(root)];
  for (const editedFileBefore& file : before) {
    if (file.content && file.content->size() > kMaxEditBase)
      bases.erase(file.path);
    else
      bases[file.path] = file.content;
  }
}

std::map<std::string, std::optional<std::string>> editBasesIn(const fs::path& root) {
  editBaseRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byRoot.find(registryKey(root));
  return it == r.byRoot.end() ? std::map<std::string, std::optional<std::string>>{} : it->second;
}

void forgetEditBases(const fs::path& root) {
  editBaseRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.byRoot.erase(registryKey(root));
}

bool holdsUsersChange(const std::string& text, const std::optional<std::string>& committed,
                      const std::string& users) {
  auto counts = [](const std::string& s) {
    std::unordered_map<std::string, long> c;
    for (std::string& line : base::split(s, "\n"))
      ++c[std::move(line)];
    return c;
  };
  const auto mine = counts(users);
  const auto was = committed ? counts(*committed) : std::unordered_map<std::string, long>{};
  const auto has = counts(text);
  auto count = [](const std::unordered_map<std::string, long>& c, const std::string& line) {
    auto it = c.find(line);
    return it == c.end() ? 0L : it->second;
  };
  for (const auto& [line, n] : mine)
    if (n > count(was, line) && count(has, line) < n)
      return false; // a line the user added is missing
  for (const auto& [line, n] : was)
    if (count(mine, line) < n && count(has, line) > count(mine, line))
      return false; // a line the user removed is back
  return true;
}

} // namespace cmd
