#include "cmd/runner/work_record.h"

#include <chrono>
#include <mutex>
#include <set>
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

// "<mode> <object> <stage>\t<path>" records of `git ls-files -s -z`; conflicted paths (a stage
// other than 0) are left out.
indexEntries parseStaged(std::string_view out) {
  indexEntries entries;
  for (const std::string& record : splitNul(out)) {
    const size_t tab = record.find('\t');
    if (tab == std::string::npos)
      continue;
    const std::vector<std::string> fields = base::split(record.substr(0, tab), " ");
    if (fields.size() != 3 || fields[2] != "0" || fields[0].starts_with("160000"))
      continue; // a submodule's entry is a commit, not a file
    entries[record.substr(tab + 1)] = fields[1];
  }
  return entries;
}

// The object id of the empty file in either of git's hash functions.
bool emptyBlob(const std::string& id) {
  return id == "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391" ||
         id == "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813";
}

struct editBaseRegistry {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::optional<std::string>>> byRoot;
};
editBaseRegistry& registry() {
  static auto* r = new editBaseRegistry; // until the end
  return *r;
}

} // namespace

std::optional<indexEntries> usersIndexAt(const fs::path& root) {
  // The user's own repository: a read of its index, which takes no lock and refreshes nothing.
  platform::ProcessOptions options;
  options.dir = root;
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  options.timeout = std::chrono::seconds(60);
  options.outputLimit = kMaxListing;
  auto ran = platform::runProcess({"git", "ls-files", "-s", "-z"}, options);
  if (!ran || !ran->success() || ran->outLonger)
    return std::nullopt;
  return parseStaged(ran->out);
}

std::vector<std::pair<std::string, std::string>>
renamesStagedInCopy(const fs::path& copy, const std::optional<indexEntries>& atStart,
                    const std::string& head) {
  std::vector<std::pair<std::string, std::string>> out;
  auto listed = askCopyGit(copy, {"ls-files", "-s", "-z"});
  if (!listed)
    return out;
  const indexEntries now = parseStaged(*listed);
  // Against the commit: the paths that stood at `head` and the objects they held there.
  std::map<std::string, std::string> gone; // object → path, unique only
  std::set<std::string> ambiguous;
  auto addGone = [&](const std::string& object, const std::string& path) {
    if (emptyBlob(object) || ambiguous.contains(object))
      return;
    auto [it, fresh] = gone.emplace(object, path);
    if (!fresh && it->second != path) {
      gone.erase(it);
      ambiguous.insert(object);
    }
  };
  if (atStart)
    for (const auto& [path, object] : *atStart)
      if (!now.contains(path))
        addGone(object, path);
  if (!head.empty()) {
    // The committed objects of the paths the index no longer holds, for a rename made after a
    // command put the index back at the commit (reset, stash, checkout).
    if (auto tree = askCopyGit(copy, {"ls-tree", "-r", "-z", "--full-tree", head}))
      for (const std::string& record : splitNul(*tree)) {
        const size_t tab = record.find('\t');
        const std::vector<std::string> fields = base::split(record.substr(0, tab), " ");
        if (tab == std::string::npos || fields.size() != 3 || fields[1] != "blob")
          continue;
        const std::string path = record.substr(tab + 1);
        if (!now.contains(path))
          addGone(fields[2], path);
      }
  }
  std::set<std::string> taken;
  for (const auto& [path, object] : now) {
    if (atStart && atStart->contains(path))
      continue; // the index held it already
    auto it = gone.find(object);
    if (it == gone.end() || taken.contains(it->second))
      continue;
    taken.insert(it->second);
    out.emplace_back(it->second, path);
  }
  return out;
}

void noteEditBases(const fs::path& root, const std::vector<editedFileBefore>& before) {
  editBaseRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto& bases = r.byRoot[root.lexically_normal().string()];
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
  auto it = r.byRoot.find(root.lexically_normal().string());
  return it == r.byRoot.end() ? std::map<std::string, std::optional<std::string>>{} : it->second;
}

void forgetEditBases(const fs::path& root) {
  editBaseRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.byRoot.erase(root.lexically_normal().string());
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
