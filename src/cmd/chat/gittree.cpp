/*
 * Runs the /gittree chat command, which gives each task its own branch and git worktree under
 * `.gittrees` at the repository root and records them in a JSON state file inside the git
 * directory. runGitTreeCommand splits the words, finds and loads the state file, and hands the
 * entries to a gitTreeTasks. That object changes its own copy of the entries and writes the whole
 * list back through saveGitTreeState after each change that succeeds. Every git call goes through
 * runGitInDir, which runs git in the working directory and adds git's output to the error text.
 * Results and errors alike come back as display text rather than as failures.
 */
#include "cmd/chat/gittree.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "platform/process.h"

namespace cmd {

base::record::Record describeRecord(const gitTreeEntry*) {
  using base::record::field;
  using base::record::omitempty;
  // merged_at is left out while empty, so an entry that was never merged has no such key in the
  // file.
  return {"main.gitTreeEntry",
          {field("id", &gitTreeEntry::ID), field("task", &gitTreeEntry::Task),
           field("branch", &gitTreeEntry::Branch), field("base_branch", &gitTreeEntry::BaseBranch),
           field("worktree_dir", &gitTreeEntry::WorktreeDir),
           field("created_at", &gitTreeEntry::CreatedAt),
           field("merged_at", &gitTreeEntry::MergedAt, omitempty)}};
}

base::record::Record describeRecord(const gitTreeState*) {
  using base::record::field;
  return {"main.gitTreeState", {field("entries", &gitTreeState::Entries)}};
}

namespace {

constexpr std::string_view kStateFileName = "quorvel-gittree.json";
constexpr std::string_view kBranchPrefix = "gittree/";
// The cap applies to the slug after hyphenation; the branch and folder names add an id and maybe a
// suffix.
constexpr size_t kMaxSlugBytes = 40;
// Suffixes -1 to -999 are tried before the name is given up.
constexpr int kMaxBranchSuffix = 999;

constexpr std::string_view kUsage =
    "Usage: /gittree <start|status|merge|clean>\n"
    "\n"
    "Commands:\n"
    "  /gittree start <task>                                 Create a new worktree + branch for "
    "the task\n"
    "  /gittree status                                       Show tracked worktrees and branch "
    "status\n"
    "  /gittree merge <id|branch> [--mode=merge|cherry-pick|rebase]\n"
    "                                                        Integrate task branch into the "
    "current branch\n"
    "  /gittree clean [all|<id|branch>] [--force]           Remove worktree(s) and delete "
    "branch(es)";

// An empty or all-hyphen string gives ""; "--a-b-" gives "a-b".
std::string trimHyphens(std::string_view s) {
  const size_t first = s.find_first_not_of('-');
  if (first == std::string_view::npos)
    return {};
  const size_t last = s.find_last_not_of('-');
  return std::string(s.substr(first, last - first + 1));
}

// Takes the arguments by value so that callers can pass brace lists.
base::Result<std::string> runGit(const std::filesystem::path& dir, std::vector<std::string> args) {
  return runGitInDir(dir, args);
}

// The trimmed output of `git rev-parse --abbrev-ref HEAD`.
base::Result<std::string> gitCurrentBranch(const std::filesystem::path& dir) {
  TRY_ASSIGN(std::string out, runGit(dir, {"rev-parse", "--abbrev-ref", "HEAD"}));
  return base::trimSpace(out);
}

base::Result<int64_t> gitAheadCount(const std::filesystem::path& dir, std::string_view base,
                                    std::string_view branch) {
  // `base..branch` counts the commits reachable from branch but not from base.
  TRY_ASSIGN(std::string out,
             runGit(dir, {"rev-list", "--count", fmt::format("{}..{}", base, branch)}));
  const std::string text = base::trimSpace(out);
  auto n = base::parseInt(text);
  // Output that is not a number becomes a failure that quotes the text.
  if (!n)
    return base::fail(fmt::format("strconv.Atoi: parsing {}: invalid syntax", base::goQuote(text)));
  return *n;
}

// The commits on `branch` that `base` lacks, oldest first.
base::Result<std::vector<std::string>> gitCommitsBetween(const std::filesystem::path& dir,
                                                         std::string_view base,
                                                         std::string_view branch) {
  TRY_ASSIGN(std::string out,
             runGit(dir, {"rev-list", "--reverse", fmt::format("{}..{}", base, branch)}));
  // Blank lines are dropped, so empty git output gives an empty list.
  std::vector<std::string> commits;
  for (const std::string& line : base::split(out, "\n")) {
    std::string c = base::trimSpace(line);
    if (!c.empty())
      commits.push_back(std::move(c));
  }
  return commits;
}

bool branchExists(const std::filesystem::path& dir, std::string_view name) {
  // Only the exit status matters; any failure to run git also counts as "no such branch".
  return runGit(dir, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(name)})
      .has_value();
}

base::Result<std::string> uniqueLocalBranchName(const std::filesystem::path& dir,
                                                std::string_view name) {
  if (!branchExists(dir, name))
    return std::string(name);
  // If `name` and `name-1` both exist, `name-2` is returned.
  for (int i = 1; i <= kMaxBranchSuffix; ++i) {
    std::string candidate = fmt::format("{}-{}", name, i);
    if (!branchExists(dir, candidate))
      return candidate;
  }
  return base::fail(
      fmt::format("failed to generate unique branch name from {}", base::goQuote(name)));
}

// "2026-07-04T12:13:58Z" → "20260704-121358".
std::string idFromTimestamp(std::string_view rfc3339) {
  std::string id;
  // Only digits are kept and 'T' becomes a hyphen; dashes, colons and the zone letter are dropped.
  for (char c : rfc3339) {
    if (c == 'T')
      id += '-';
    else if (c >= '0' && c <= '9')
      id += c;
  }
  return id;
}

// The worktrees are copies of the repository: `/.gittrees/` goes into the repository's own
// exclude file (never the user's .gitignore), so git status does not list them and nothing that
// asks git what it ignores uploads a second copy of every file.
base::Result<void> excludeGitTreesFolder(const std::filesystem::path& dir) {
  constexpr std::string_view kLine = "/.gittrees/";
  // git reports the path of the exclude file, which may be relative to `dir`, hence the join
  // below.
  TRY_ASSIGN(std::string where, runGit(dir, {"rev-parse", "--git-path", "info/exclude"}));
  std::filesystem::path path(base::trimSpace(where));
  if (path.is_relative())
    path = dir / path;
  // A missing file counts as empty; larger files are refused through the size limit.
  TRY_ASSIGN(const std::optional<std::string> existing,
             base::ifExists(base::readRegularFile(path, base::kMaxRewrittenFileSize)));
  std::string text = existing.value_or("");
  // An existing line, matched after trimming, means no write, so repeated starts add no
  // duplicates.
  for (const std::string& line : base::split(text, "\n"))
    if (base::trimSpace(line) == kLine)
      return {};
  // Ends the last line first, so the new entry is not glued onto it.
  if (!text.empty() && !text.ends_with('\n'))
    text += '\n';
  text += std::string(kLine) + "\n";
  return base::writeFile(path, text, 0644);
}

class gitTreeTasks {
public:
  gitTreeTasks(const gitTreeContext& ctx, std::filesystem::path statePath,
               std::vector<gitTreeEntry> entries)
      : dir_(ctx.workDir), clock_(ctx.clock ? ctx.clock : base::systemClock()),
        statePath_(std::move(statePath)), entries_(std::move(entries)) {}

  std::string start(std::string_view task);
  std::string status();
  std::string merge(std::string_view key, std::string_view mode);
  std::string clean(std::string_view target, bool force);

private:
  // Used for ids, CreatedAt and MergedAt alike.
  std::string now() const { return base::formatRFC3339(clock_->now()); }

  std::filesystem::path dir_;
  std::shared_ptr<base::Clock> clock_;
  std::filesystem::path statePath_;
  std::vector<gitTreeEntry> entries_;
};

std::string gitTreeTasks::start(std::string_view task) {
  auto root = gitRepoRoot(dir_);
  if (!root)
    return "Error: " + root.error().message();
  auto baseBranch = gitCurrentBranch(dir_);
  if (!baseBranch)
    return "Error getting current branch: " + baseBranch.error().message();

  // A single reading of the clock gives both the timestamp and the id, so they always agree.
  const std::string createdAt = now();
  const std::string id = idFromTimestamp(createdAt);
  // The branch is "gittree/<slug>-<id>", with a numeric suffix if that name is taken.
  auto branch =
      uniqueLocalBranchName(dir_, fmt::format("{}{}-{}", kBranchPrefix, gitTreeSlug(task), id));
  if (!branch)
    return "Error preparing branch name: " + branch.error().message();

  // The folder is made and excluded before the worktree is added, so git status never shows the
  // new copy.
  const std::filesystem::path treesDir = std::filesystem::path(*root) / ".gittrees";
  if (auto made = base::mkdirAll(treesDir, 0755); !made)
    return "Error creating .gittrees directory: " + made.error().message();
  if (auto excluded = excludeGitTreesFolder(dir_); !excluded)
    return "Error adding /.gittrees/ to .git/info/exclude: " + excluded.error().message();
  // The folder takes the branch name minus its prefix, so the branch suffix keeps folders apart
  // too.
  const std::string worktreeDir = (treesDir / branch->substr(kBranchPrefix.size())).string();

  // `-b` creates the branch from the tip of the current branch together with the worktree.
  if (auto added = runGit(dir_, {"worktree", "add", "-b", *branch, worktreeDir, *baseBranch});
      !added)
    return "Error creating worktree: " + added.error().message();

  // The entry is recorded only after git has succeeded; an empty MergedAt marks it as not merged.
  gitTreeEntry entry{id, std::string(task), *branch, *baseBranch, worktreeDir, createdAt, ""};
  entries_.push_back(entry);
  if (auto saved = saveGitTreeState(statePath_, entries_); !saved)
    return "Worktree created, but failed to persist state: " + saved.error().message();
  return fmt::format("Created worktree\n- id: {}\n- task: {}\n- branch: {}\n- base: {}\n- dir: {}",
                     entry.ID, entry.Task, entry.Branch, entry.BaseBranch, entry.WorktreeDir);
}

std::string gitTreeTasks::status() {
  if (entries_.empty())
    return "No tracked worktrees. Use `/gittree start <task>`.";
  // A sorted copy leaves the stored order alone; the timestamps compare as strings, and equal ones
  // keep file order.
  std::vector<gitTreeEntry> sorted = entries_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const gitTreeEntry& a, const gitTreeEntry& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  std::string out = "\n--- GitTree Status ---\n";
  for (const gitTreeEntry& e : sorted) {
    std::error_code ec;
    // The error_code form never throws: a path that cannot be checked shows as missing.
    const bool present = std::filesystem::exists(e.WorktreeDir, ec) && !ec;
    std::string ahead;
    // The ahead count is left out when git fails, e.g. once the branch is gone.
    if (auto n = gitAheadCount(dir_, e.BaseBranch, e.Branch))
      ahead = fmt::format("ahead:{}", *n);
    out += fmt::format("• {}  [{}]\n", e.ID, present ? "active" : "missing");
    out += fmt::format("  task: {}\n", e.Task);
    out += fmt::format("  branch: {} (base: {}) {}\n", e.Branch, e.BaseBranch, ahead);
    out += fmt::format("  dir: {}\n", e.WorktreeDir);
    out += fmt::format("  merged: {}\n", e.MergedAt.empty() ? "no" : "yes");
  }
  out += "----------------------";
  return out;
}

std::string gitTreeTasks::merge(std::string_view key, std::string_view mode) {
  auto found = findGitTreeEntry(entries_, key);
  if (!found)
    return fmt::format("Worktree {} not found. Use `/gittree status`.", base::goQuote(key));
  // The entry is a copy; `index` is what updates the stored one.
  const auto& [entry, index] = *found;

  // Each mode brings the branch into whatever branch is checked out in dir_, which need not be the
  // base; `--no-ff` always makes a merge commit.
  if (mode == "merge") {
    if (auto r = runGit(dir_, {"merge", "--no-ff", entry.Branch}); !r)
      return "Merge failed: " + r.error().message();
  } else if (mode == "rebase") {
    if (auto r = runGit(dir_, {"rebase", entry.Branch}); !r)
      return "Rebase failed: " + r.error().message();
  } else if (mode == "cherry-pick") {
    auto commits = gitCommitsBetween(dir_, entry.BaseBranch, entry.Branch);
    if (!commits)
      return "Error reading commit range: " + commits.error().message();
    // Nothing to pick returns early, so the entry is not marked merged.
    if (commits->empty())
      return "No commits to cherry-pick.";
    std::vector<std::string> args{"cherry-pick"};
    args.insert(args.end(), commits->begin(), commits->end());
    if (auto r = runGit(dir_, std::move(args)); !r)
      return "Cherry-pick failed: " + r.error().message();
  } else {
    // An unknown mode returns before any git call and leaves the state untouched.
    return "Invalid mode. Use --mode=merge|cherry-pick|rebase.";
  }

  // Set only after git has succeeded; a second merge of the same entry overwrites the time.
  entries_[index].MergedAt = now();
  if (auto saved = saveGitTreeState(statePath_, entries_); !saved)
    return "Operation succeeded, but failed to update state: " + saved.error().message();
  return fmt::format("Integrated {} using {}.", entry.Branch, mode);
}

std::string gitTreeTasks::clean(std::string_view target, bool force) {
  // An empty target or "all" (any case) selects every entry; other targets must equal an id or
  // branch exactly.
  const bool all = base::equalFold(target, "all") || base::trimSpace(target).empty();
  std::vector<gitTreeEntry> kept;
  std::vector<gitTreeEntry> targets;
  for (const gitTreeEntry& e : entries_) {
    if (all || e.ID == target || e.Branch == target)
      targets.push_back(e);
    else
      kept.push_back(e);
  }
  // "all" with no entries is not an error: it saves an empty state and reports "Nothing cleaned.".
  if (!all && targets.empty())
    return fmt::format("No worktree found for {}.", base::goQuote(target));

  std::vector<std::string> cleaned;
  std::vector<std::string> errors;
  // A task whose worktree or branch could not be removed stays recorded, whether it was named
  // or swept up by "all": forgetting it would leave a worktree and branch nobody tracks.
  std::vector<gitTreeEntry> failed;
  for (const gitTreeEntry& e : targets) {
    // `--force` lets git remove a worktree with changes, and `-D` deletes a branch that is not
    // merged; without it, `-d` refuses such a branch.
    std::vector<std::string> remove{"worktree", "remove"};
    if (force)
      remove.push_back("--force");
    remove.push_back(e.WorktreeDir);
    std::error_code ec;
    // symlink_status counts a dangling link as present; if the check fails, exists is false and
    // the entry is handled as already removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(e.WorktreeDir, ec))) {
      // Removed already (by an earlier clean whose branch delete failed, or by hand): git
      // would refuse to remove it again, and to delete a branch a stale worktree still holds.
      (void)runGit(dir_, {"worktree", "prune"});
    } else if (auto r = runGit(dir_, std::move(remove)); !r) {
      errors.push_back(fmt::format("{}: remove worktree failed: {}", e.ID, r.error().message()));
      failed.push_back(e);
      continue;
    }
    if (auto r = runGit(dir_, {"branch", force ? "-D" : "-d", e.Branch}); !r) {
      errors.push_back(fmt::format("{}: branch delete failed: {}", e.ID, r.error().message()));
      failed.push_back(e);
      continue;
    }
    cleaned.push_back(fmt::format("{} ({})", e.ID, e.Branch));
  }
  // Failed entries go back after the kept ones, so they move to the end of the file.
  kept.insert(kept.end(), failed.begin(), failed.end());
  // The state is written even when nothing was removed; a failed write is reported with the other
  // errors.
  if (auto saved = saveGitTreeState(statePath_, kept); !saved)
    errors.push_back("state save failed: " + saved.error().message());

  if (cleaned.empty() && errors.empty())
    return "Nothing cleaned.";
  std::string out;
  if (!cleaned.empty()) {
    out += "Cleaned worktrees:\n";
    for (const std::string& line : cleaned)
      out += "- " + line + "\n";
  }
  if (!errors.empty()) {
    out += "Errors:\n";
    for (const std::string& line : errors)
      out += "- " + line + "\n";
  }
  // Trimming drops the trailing newline of the last list item.
  return base::trimSpace(out);
}

} // namespace

std::string gitTreeSlug(std::string_view task) {
  std::string slug = base::toLower(base::trimSpace(task));
  // Lowercased first, so the pattern and the result are both lowercase.
  RE2::GlobalReplace(&slug, gitTreeSlugPattern(), "-");
  slug = trimHyphens(slug);
  // The cut is trimmed again so it never ends in a hyphen; an empty slug becomes "task".
  if (slug.size() > kMaxSlugBytes)
    slug = trimHyphens(std::string_view(slug).substr(0, kMaxSlugBytes));
  return slug.empty() ? std::string("task") : slug;
}

base::Result<std::string> runGitInDir(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args) {
  // git runs from an argument vector, not a shell, so arguments with spaces stay whole.
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.dir = dir;
  // Error output is merged into `out`, so git's complaint reaches the error text.
  opts.combineOutput = true;
  TRY_ASSIGN(platform::ProcessResult ran, platform::runProcess(argv, opts));
  if (auto failure = ran.failure()) {
    const std::string output = base::trimSpace(ran.out);
    if (output.empty())
      return base::fail(*failure);
    // Keeps the original failure as the cause and adds git's trimmed output to the message.
    return base::fail(base::Error(failure->message() + ": " + output, *failure));
  }
  // The output is returned untrimmed; callers trim it themselves.
  return std::move(ran.out);
}

base::Result<std::string> gitRepoRoot(const std::filesystem::path& workDir) {
  TRY_ASSIGN_WRAP(const std::string out, "not inside a git repository",
                  runGitInDir(workDir, {"rev-parse", "--show-toplevel"}));
  return base::trimSpace(out);
}

base::Result<std::filesystem::path> gitTreeStatePath(const std::filesystem::path& workDir) {
  TRY_ASSIGN(std::string root, gitRepoRoot(workDir));
  TRY_ASSIGN_WRAP(const std::string out, "not a git repository",
                  runGitInDir(workDir, {"rev-parse", "--git-dir"}));
  std::filesystem::path gitDir(base::trimSpace(out));
  // A relative git directory is taken as relative to the repository root.
  if (gitDir.is_relative())
    gitDir = std::filesystem::path(root) / gitDir;
  return gitDir / kStateFileName;
}

base::Result<std::vector<gitTreeEntry>> loadGitTreeState(const std::filesystem::path& path) {
  TRY_ASSIGN(std::optional<std::string> data, base::ifExists(base::readFile(path)));
  // A missing or blank file means no tasks; a file that cannot be decoded is a failure.
  if (!data)
    return std::vector<gitTreeEntry>{};
  if (base::trimSpace(*data).empty())
    return std::vector<gitTreeEntry>{};
  TRY_ASSIGN(gitTreeState state, base::record::decode<gitTreeState>(*data));
  return std::vector<gitTreeEntry>(state.Entries.begin(), state.Entries.end());
}

base::Result<void> saveGitTreeState(const std::filesystem::path& path,
                                    const std::vector<gitTreeEntry>& entries) {
  gitTreeState state;
  // Entries are set only when there are any.
  if (!entries.empty())
    state.Entries = base::List<gitTreeEntry>(entries);
  // The whole file is rewritten on every save.
  return base::writeFile(path, base::record::encodeIndent(state), 0644);
}

std::optional<std::pair<gitTreeEntry, size_t>>
findGitTreeEntry(const std::vector<gitTreeEntry>& entries, std::string_view key) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].ID == key || entries[i].Branch == key)
      return std::pair{entries[i], i};
  }
  return std::nullopt;
}

std::string runGitTreeCommand(const gitTreeContext& ctx, std::string_view words) {
  const std::string text = base::trimSpace(words);
  // Words are split on whitespace; the subcommand is matched case-insensitively below.
  const std::vector<std::string> parts = base::fields(text);
  if (parts.empty())
    return std::string(kUsage);

  // The state is found and loaded before dispatch, so every subcommand, including an unknown one,
  // fails outside a repository.
  auto statePath = gitTreeStatePath(ctx.workDir);
  if (!statePath)
    return "Error: " + statePath.error().message();
  auto entries = loadGitTreeState(*statePath);
  if (!entries)
    return "Error loading gittree state: " + entries.error().message();
  gitTreeTasks tasks(ctx, *statePath, std::move(*entries));

  const std::string sub = base::toLower(parts[0]);
  if (sub == "start") {
    // The task keeps its own case and inner spacing: only the subcommand word is cut off.
    const std::string task = base::trimSpace(std::string_view(text).substr(parts[0].size()));
    if (task.empty())
      return "Usage: /gittree start <task>";
    return tasks.start(task);
  }
  if (sub == "status")
    return tasks.status();
  if (sub == "merge") {
    if (parts.size() < 2)
      return "Usage: /gittree merge <id|branch> [--mode=merge|cherry-pick|rebase]";
    std::string mode = "merge";
    // Options start at the third word; the last `--mode=` wins, its prefix matched in any case;
    // other words are ignored, and merge checks the value.
    for (size_t i = 2; i < parts.size(); ++i) {
      constexpr std::string_view flag = "--mode=";
      if (parts[i].size() >= flag.size() &&
          base::equalFold(std::string_view(parts[i]).substr(0, flag.size()), flag))
        mode = base::trimSpace(base::toLower(std::string_view(parts[i]).substr(flag.size())));
    }
    return tasks.merge(parts[1], mode);
  }
  if (sub == "clean") {
    // With no target word, everything is cleaned; the last word that is not `--force` is the
    // target.
    std::string target = "all";
    bool force = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (base::equalFold(parts[i], "--force"))
        force = true;
      else
        target = parts[i];
    }
    return tasks.clean(target, force);
  }
  return std::string(kUsage);
}

} // namespace cmd
