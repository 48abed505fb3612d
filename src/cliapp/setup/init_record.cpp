/*
 * Lists the tracked files whose work-tree content differs from git's index, each with a SHA-256 of
 * its current content, and compares two such listings. A caller takes one listing before its work
 * and one after, then passes both to changedSince to learn which paths it changed.
 */
#include "cliapp/setup/init_record.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/text.h"
#include "cliapp/setup/init_files.h"
#include "platform/process.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> modifiedTrackedFiles(const fs::path& top) {
  std::vector<std::pair<std::string, std::string>> out;
  platform::ProcessOptions options;
  options.dir = top;
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  options.timeout = std::chrono::seconds(30);
  options.outputLimit = size_t{16} << 20;
  // -z ends each name with a NUL so names holding spaces or newlines split cleanly, and
  // --no-renames keeps every path its own entry; a failed start, a nonzero exit or output cut at
  // the 16 MiB limit gives an empty list rather than a partial one.
  auto r = platform::runProcess({"git", "diff", "--name-only", "--no-renames", "-z"}, options);
  if (!r || !r->success() || r->outLonger)
    return out;
  for (const auto& rel : base::split(r->out, std::string_view("\0", 1))) {
    if (rel.empty())
      continue;
    auto digest = base::sha256FileHex(top / rel);
    // A file that cannot be hashed, such as a deleted one, gets an empty digest.
    out.emplace_back(rel, digest.value_or(""));
  }
  return out;
}

std::vector<std::string>
changedSince(const std::vector<std::pair<std::string, std::string>>& before,
             const std::vector<std::pair<std::string, std::string>>& after) {
  std::vector<std::string> changed;
  for (const auto& [rel, digest] : after) {
    auto it =
        std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.first == rel; });
    // Paths found only in `before` are not reported, so a file that stopped differing from the
    // index does not count as changed.
    if (it == before.end() || it->second != digest)
      changed.push_back(rel);
  }
  return changed;
}

} // namespace cliapp
