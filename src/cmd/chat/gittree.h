#pragma once
// Git worktree tasks of the chat ("/gittree start|status|merge|clean"): each task gets its own
// branch and worktree under .gittrees in the repository, recorded in quorvel-gittree.json in the
// repository's git directory. Everything runs the `git` program in the chat's working folder,
// which is passed in; the process's own working folder is never changed or relied on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/record.h"

namespace cmd {

// One recorded task.
struct gitTreeEntry {
  std::string ID;          // start time in UTC, "20260704-121358"
  std::string Task;        // the task text, trimmed
  std::string Branch;      // "gittree/<slug>-<id>", with "-N" when that name was taken
  std::string BaseBranch;  // the branch checked out when the task started ("HEAD" if detached)
  std::string WorktreeDir; // <top>/.gittrees/<branch without "gittree/">
  std::string CreatedAt;   // "2026-07-04T12:13:58Z"
  std::string MergedAt;    // time of the last successful merge; "" until then

  bool operator==(const gitTreeEntry&) const = default;
};
base::record::Record describeRecord(const gitTreeEntry*);

// The state file's document.
struct gitTreeState {
  base::List<gitTreeEntry> Entries;
};
base::record::Record describeRecord(const gitTreeState*);

// Where and when the tasks run.
struct gitTreeContext {
  std::filesystem::path workDir;      // the chat's working folder; every git command runs there
  std::shared_ptr<base::Clock> clock; // null: the system clock
};

// The reply to "/gittree <words>"; every failure is a reply text.
std::string runGitTreeCommand(const gitTreeContext& ctx, std::string_view words);

// ---- the pieces, for the chat's other commands and for tests ----

// The task's slug: lower case, runs of other than a-z0-9 as one "-", at most 40 bytes, "task"
// when nothing is left.
std::string gitTreeSlug(std::string_view task);

// `git <args>` in `dir`, standard output and error together, untrimmed. A failure reads
// "<process error>: <trimmed output>", or the process error alone when git printed nothing.
base::Result<std::string> runGitInDir(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args);

// The repository's top directory as git prints it; "not inside a git repository: ..." outside.
base::Result<std::string> gitRepoRoot(const std::filesystem::path& workDir);
// <git dir>/quorvel-gittree.json.
base::Result<std::filesystem::path> gitTreeStatePath(const std::filesystem::path& workDir);

// A missing or blank file is no tasks; other read failures and bad JSON are errors.
base::Result<std::vector<gitTreeEntry>> loadGitTreeState(const std::filesystem::path& path);
// Two-space JSON without a final line feed; no entries are written as null.
base::Result<void> saveGitTreeState(const std::filesystem::path& path,
                                    const std::vector<gitTreeEntry>& entries);

// The first entry whose ID or Branch is the key, with its index.
std::optional<std::pair<gitTreeEntry, size_t>>
findGitTreeEntry(const std::vector<gitTreeEntry>& entries, std::string_view key);

} // namespace cmd
