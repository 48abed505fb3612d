#include "cmd/runner/promotion_plan.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/sandbox_parts.h"
#include "platform/process.h"
#include "project/upload_rule.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// The user's files a rule reads whole (to merge them, to find where one moved): larger ones are
// left as the other rules judge them.
constexpr size_t kMaxReadForRules = size_t{16} << 20;

constexpr std::string_view kUsersWork = ": your uncommitted work, changed in the copy by a "
                                        "command\n";

// Whether the change time of `st` is `since` or later.
bool changedSince(const struct stat& st, const struct timespec& since) {
  return st.st_ctim.tv_sec > since.tv_sec ||
         (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec >= since.tv_nsec);
}

// Files a command left in the copy that the promotion keeps back, named: the first five, then
// how many more.
std::string namedPaths(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  constexpr size_t kNamed = 5;
  std::string out;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i)
    out += (i == 0 ? "" : ", ") + base::escapeLineBreaks(paths[i]);
  if (paths.size() > kNamed)
    out += fmt::format(" and {} more", paths.size() - kNamed);
  return out;
}

// The module names by which source code imports the file at `rel`: Python's dotted name and the
// path without its extension (JavaScript, TypeScript, Go, Rust's `mod` paths).
std::vector<std::string> importNames(const std::string& rel) {
  const fs::path p(rel);
  std::string stem = (p.parent_path() / p.stem()).generic_string();
  static const std::set<std::string> kSource = {".py", ".js",  ".mjs", ".cjs", ".jsx",
                                                ".ts", ".tsx", ".go",  ".rs"};
  if (!kSource.contains(p.extension().string()))
    return {};
  std::vector<std::string> names = {stem};
  if (p.extension() == ".py") {
    std::string dotted = base::replaceAll(stem, "/", ".");
    if (base::hasSuffix(dotted, ".__init__"))
      dotted.resize(dotted.size() - 9);
    names.push_back(dotted);
    // "from gen import api_pb2"
    if (p.has_parent_path())
      names.push_back("from " + base::replaceAll(p.parent_path().generic_string(), "/", ".") +
                      " import " + p.stem().string());
  }
  return names;
}

// The file or link at `rel` of the working folder `root` as it stood when its copy began
// (`copyBegan`); nullopt when there is none or it changed since (then promotion leaves it be).
std::optional<runtimeFileSnapshot> asWhenCopied(const fs::path& root, const std::string& rel,
                                                const struct timespec& copyBegan) {
  struct stat st {};
  if (::lstat((root / rel).c_str(), &st) != 0 || changedSince(st, copyBegan))
    return std::nullopt;
  return snapshotRuntimeFile(root, rel);
}

bool underFolder(const std::string& path, const std::string& folder) {
  return folder.empty() || base::hasPrefix(path, folder + "/");
}

// The repository that holds `path`: the innermost one whose folder it lies in.
const repositoryAtStart* repositoryOf(const promotionInputs& in, const std::string& path) {
  const repositoryAtStart* found = nullptr;
  if (in.repositories != nullptr)
    for (const repositoryAtStart& r : *in.repositories)
      if (underFolder(path, r.prefix) &&
          (found == nullptr || r.prefix.size() > found->prefix.size()))
        found = &r;
  return found;
}

std::string withinRepository(const repositoryAtStart& repo, const std::string& path) {
  return repo.prefix.empty() ? path : path.substr(repo.prefix.size() + 1);
}

// How the user applies a patch given back for a repository: from the working folder's top.
std::string applyIn(const repositoryAtStart& repo, std::string_view verb) {
  return repo.prefix.empty()
             ? fmt::format("git {}", verb)
             : fmt::format("git -C {} {}", base::escapeLineBreaks(repo.prefix), verb);
}

// What a repository is called in the summary.
std::string repositoryName(const repositoryAtStart& repo) {
  return repo.prefix.empty() ? "HEAD" : base::escapeLineBreaks(repo.prefix);
}

// The user's work of any repository, unless the task wrote the path on purpose.
bool usersWork(const promotionPlan& plan, const promotionInputs& in, const std::string& path) {
  const repositoryAtStart* repo = repositoryOf(in, path);
  return repo != nullptr && repo->work.paths.contains(path) && !plan.onPurpose.contains(path);
}

// A folder of the working folder's temporary files, removed when this goes.
class scratchFolder {
public:
  scratchFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quorvel-merge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr)
      dir_ = pattern;
  }
  ~scratchFolder() {
    std::error_code ec;
    if (!dir_.empty())
      fs::remove_all(dir_, ec);
  }
  scratchFolder(const scratchFolder&) = delete;
  scratchFolder& operator=(const scratchFolder&) = delete;
  const fs::path& dir() const { return dir_; }
  bool write(const std::string& name, const std::string& text) const {
    return !dir_.empty() && base::writeFile(dir_ / name, text, 0600).has_value();
  }

private:
  fs::path dir_;
};

// The program's own git on two files of a scratch folder: no configuration of anyone's is read.
base::Result<platform::ProcessResult> scratchGit(const fs::path& dir,
                                                 const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.dir = dir;
  options.unsetEnv = {"GIT_*"};
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_TERMINAL_PROMPT", "0"}};
  options.newSession = true;
  options.timeout = std::chrono::seconds(30);
  options.outputLimit = 4 * kMaxReadForRules;
  return platform::runProcess(argv, options);
}

// A patch that turns `before` into `after` at `rel`, for `git apply`; "" when git cannot make one.
std::string patchBetween(const std::string& rel, const std::string& before,
                         const std::string& after) {
  scratchFolder scratch;
  if (!scratch.write("before", before) || !scratch.write("after", after))
    return "";
  auto ran = scratchGit(scratch.dir(), {"git", "diff", "--no-index", "--binary", "--no-ext-diff",
                                        "--no-textconv", "--no-color", "before", "after"});
  if (!ran || ran->outLonger || ran->signal != 0 || (ran->exitCode != 0 && ran->exitCode != 1))
    return "";
  // The two names become the file's own, in the header only.
  std::string out;
  bool header = true;
  for (std::string_view rest = ran->out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1));
    rest.remove_prefix(line.size());
    if (header) {
      if (line.starts_with("@@") || line.starts_with("GIT binary patch"))
        header = false;
      else {
        line = base::replaceAll(line, "a/before", "a/" + rel);
        line = base::replaceAll(line, "b/after", "b/" + rel);
      }
    }
    out += line;
  }
  return out;
}

// The user's file at `rel` of the working folder, when it is a regular file small enough.
std::optional<std::string> readUsersFile(const promotionInputs& in, const std::string& rel) {
  auto text = base::readRegularFile(in.workspace / rel, kMaxReadForRules);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// The content of each path in its repository's commit recorded at the start; nullopt each where
// there is none.
std::map<std::string, std::optional<std::string>>
committedOf(const promotionInputs& in, const std::vector<std::string>& paths, size_t maxBytes) {
  std::map<std::string, std::optional<std::string>> out;
  std::map<const repositoryAtStart*, std::vector<std::string>> byRepository;
  for (const std::string& path : paths)
    if (const repositoryAtStart* repo = repositoryOf(in, path); repo && !repo->work.head.empty())
      byRepository[repo].push_back(path);
  for (const auto& [repo, asked] : byRepository) {
    std::vector<std::string> rels;
    // A path the user renamed has the committed content of its old name.
    for (const std::string& path : asked) {
      auto renamed = repo->renamedFrom.find(path);
      rels.push_back(
          withinRepository(*repo, renamed == repo->renamedFrom.end() ? path : renamed->second));
    }
    auto contents =
        project::committedContents(in.workspace / repo->prefix, repo->work.head, rels, maxBytes);
    if (!contents)
      continue;
    for (size_t i = 0; i < asked.size(); ++i)
      out[asked[i]] = std::move((*contents)[i]);
  }
  return out;
}

// A snapshot of `bytes` written at `path` of the copy, with the file's mode there.
runtimeFileSnapshot heldSnapshot(const promotionPlan& plan, const std::string& path,
                                 const std::string& bytes) {
  runtimeFileSnapshot snap;
  snap.Size = static_cast<int64_t>(bytes.size());
  snap.Hash = base::sha256(bytes);
  if (auto it = plan.now.find(path); it != plan.now.end())
    snap.Mode = it->second.Mode;
  if (snap.Mode == 0)
    snap.Mode = 0644;
  return snap;
}

// The file name a path's saved file gets in the state folder.
std::string savedName(const std::string& rel, std::string_view suffix) {
  return base::replaceAll(rel, "/", "-") + std::string(suffix);
}

// The user's file at `path` stays and the task's (read from the copy) is saved whole; `line`
// names both with where it went. Without the task's bytes (past the reading bound) the summary
// says so.
void keepAndSaveTasksFile(promotionPlan& plan, const promotionInputs& in, const std::string& path,
                          std::function<std::string(const std::string&)> line,
                          const std::string& notSaved) {
  std::erase(plan.changed, path);
  auto task = base::readRegularFile(in.sandbox / path, kMaxReadForRules);
  const repositoryAtStart* repo = repositoryOf(in, path);
  if (!task || repo == nullptr) {
    plan.kept.push_back(notSaved);
    return;
  }
  givenBackFile saved{repo->prefix, savedName(withinRepository(*repo, path), ".task"),
                      std::move(*task), std::move(line)};
  saved.tasksFile = true;
  plan.givenBack.push_back(std::move(saved));
}
} // namespace

bool promotionPlan::isChanged(const std::string& path) const {
  return std::ranges::find(changed, path) != changed.end();
}

bool insideVirtualenv(const fs::path& root, const std::string& rel) {
  std::vector<std::string> parts = base::split(rel, "/");
  parts.pop_back();
  fs::path folder = root;
  for (const std::string& part : parts) {
    folder /= part;
    struct stat st {};
    if (::lstat((folder / "pyvenv.cfg").c_str(), &st) == 0)
      return true;
  }
  return false;
}

bool dependencyOrBuildOutput(const fs::path& sandbox, const std::string& path) {
  for (const std::string& part : base::split(path, "/"))
    if (part == "node_modules" || part == "target")
      return true;
  return insideVirtualenv(sandbox, path);
}

std::vector<std::string> filesWrittenSince(const fs::path& root,
                                           const std::vector<std::string>& rels,
                                           const struct timespec& since,
                                           const std::set<std::string>& except) {
  constexpr size_t kMaxLooked = 1000000;
  size_t looked = 0;
  std::vector<std::string> written;
  for (const std::string& rel : rels) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / rel, ec), end;
         !ec && it != end && looked < kMaxLooked; it.increment(ec), ++looked) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !changedSince(st, since))
        continue;
      std::string path = it->path().lexically_relative(root).generic_string();
      if (!except.contains(path))
        written.push_back(std::move(path));
    }
  }
  return written;
}

std::set<std::string> wantedAmong(const fs::path& sandbox,
                                  const std::vector<std::string>& candidates,
                                  const std::vector<std::string>& changed) {
  if (candidates.empty())
    return {};
  std::set<std::string> wanted = copyIndexTracks(sandbox, candidates);
  const bool ignoreRulesChanged = std::ranges::any_of(changed, [](const std::string& path) {
    return path == ".gitignore" || base::hasSuffix(path, "/.gitignore");
  });
  if (ignoreRulesChanged) {
    const std::set<std::string> still = copyStillIgnores(sandbox, candidates);
    for (const std::string& path : candidates)
      if (!still.contains(path))
        wanted.insert(path);
  }
  return wanted;
}

promotionPlan planPromotion(const promotionInputs& in, snapshotOutcome now,
                            runtimeTreeSnapshot base) {
  promotionPlan plan;
  plan.now = std::move(now.snapshot);
  plan.base = std::move(base);
  plan.ignoredFolders = std::move(now.ignoredFolders);
  // What the task wrote on purpose (approved code edits, file actions) is its work wherever git
  // ignores it. A folder git ignores is never snapshotted (a Rust `target/` would be read whole
  // at every command): such paths in one are read here, each on its own.
  plan.onPurpose = writtenOnPurposeIn(in.sandbox);
  plan.onPurpose.insert(in.editedPaths.begin(), in.editedPaths.end());
  for (const std::string& path : plan.onPurpose) {
    if (std::ranges::none_of(
            plan.ignoredFolders,
            [&path](const std::string& folder) { return base::hasPrefix(path, folder + "/"); }) ||
        insideVirtualenv(in.sandbox, path))
      continue;
    if (auto written = snapshotRuntimeFile(in.sandbox, path))
      plan.now[path] = *written;
    if (!plan.base.contains(path))
      if (auto was = asWhenCopied(in.workspace, path, in.copyBegan))
        plan.base[path] = *was;
  }
  for (const auto& [path, snap] : plan.now) {
    auto it = plan.base.find(path);
    if (it == plan.base.end() || it->second != snap)
      plan.changed.push_back(path);
  }
  for (const auto& [path, snap] : plan.base)
    if (!plan.now.contains(path))
      plan.deleted.push_back(path);
  return plan;
}

void noteEditsInVirtualenvs(promotionPlan& plan, const promotionInputs& in) {
  for (const std::string& path : in.editedPaths)
    if (insideVirtualenv(in.sandbox, path))
      plan.notPromoted.push_back("- not promoted " + base::escapeLineBreaks(path) +
                                 " (inside a virtualenv)\n");
}

void keepToolOutput(promotionPlan& plan, const promotionInputs& in) {
  // Unless the copy's own index tracks it (a command's `git add -f`) or the promoted .gitignore
  // no longer ignores it: then the promotion delivers what the tests ran with.
  const std::set<std::string> toolOutput = toolOutputOf(in.sandbox);
  std::vector<std::string> writtenInIgnored =
      filesWrittenSince(in.sandbox, plan.ignoredFolders, in.madeAt, plan.onPurpose);
  std::vector<std::string> candidates;
  for (const std::string& path : toolOutput)
    if (!plan.onPurpose.contains(path) && plan.now.contains(path))
      candidates.push_back(path);
  candidates.insert(candidates.end(), writtenInIgnored.begin(), writtenInIgnored.end());
  const std::set<std::string> wanted = wantedAmong(in.sandbox, candidates, plan.changed);
  for (const std::string& path : writtenInIgnored) {
    if (!wanted.contains(path) || insideVirtualenv(in.sandbox, path))
      continue;
    if (auto written = snapshotRuntimeFile(in.sandbox, path)) {
      plan.now[path] = *written;
      if (!plan.base.contains(path))
        if (auto was = asWhenCopied(in.workspace, path, in.copyBegan))
          plan.base[path] = *was;
      auto same = plan.base.find(path);
      if (same == plan.base.end() || same->second != *written)
        plan.changed.push_back(path);
    }
  }
  std::erase_if(writtenInIgnored, [&wanted](const std::string& p) { return wanted.contains(p); });
  auto keptBack = [&](const std::string& path) {
    return toolOutput.contains(path) && !plan.onPurpose.contains(path) && !wanted.contains(path);
  };
  plan.leftInCopy = writtenInIgnored;
  for (std::vector<std::string>* list : {&plan.changed, &plan.deleted})
    for (const std::string& path : *list)
      if (keptBack(path))
        plan.leftInCopy.push_back(path);
  std::erase_if(plan.changed, keptBack);
  std::erase_if(plan.deleted, keptBack);
  if (!plan.leftInCopy.empty())
    plan.notPromoted.push_back(
        fmt::format("- not promoted {} path(s) git ignores that commands wrote (tool output): {}\n",
                    plan.leftInCopy.size(), namedPaths(plan.leftInCopy)));
}

void keepMovesToIgnoredNames(promotionPlan& plan, const promotionInputs& in) {
  // `mv .env.example .env`: the content stands kept back in the copy.
  std::map<std::pair<int64_t, std::array<uint8_t, 32>>, std::string> keptContent;
  std::set<int64_t> deletedSizes;
  for (const std::string& path : plan.deleted)
    if (!plan.onPurpose.contains(path))
      deletedSizes.insert(plan.base.at(path).Size);
  for (const std::string& path : plan.leftInCopy) {
    std::optional<runtimeFileSnapshot> snap;
    if (auto it = plan.now.find(path); it != plan.now.end())
      snap = it->second;
    else if (std::ranges::any_of(plan.ignoredFolders, [&path](const std::string& folder) {
               return base::hasPrefix(path, folder + "/");
             })) {
      struct stat st {};
      if (::lstat((in.sandbox / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          deletedSizes.contains(st.st_size))
        snap = snapshotRuntimeFile(in.sandbox, path);
    }
    if (snap && !snap->Link)
      keptContent.emplace(std::make_pair(snap->Size, snap->Hash), path);
  }
  std::erase_if(plan.deleted, [&](const std::string& path) {
    if (plan.onPurpose.contains(path))
      return false;
    const runtimeFileSnapshot& was = plan.base.at(path);
    auto moved = keptContent.find(std::make_pair(was.Size, was.Hash));
    if (was.Link || moved == keptContent.end())
      return false;
    plan.kept.push_back("- kept " + base::escapeLineBreaks(path) + ": a command moved it to " +
                        base::escapeLineBreaks(moved->second) +
                        ", which git ignores and the promotion leaves in the copy\n");
    return true;
  });
}

void keepRepositoriesWithoutGit(promotionPlan& plan, const promotionInputs& in) {
  std::erase_if(plan.deleted, [&](const std::string& path) {
    const repositoryAtStart* repo = repositoryOf(in, path);
    if (repo == nullptr || repo->gitInCopy || plan.onPurpose.contains(path))
      return false;
    plan.kept.push_back("- kept " + base::escapeLineBreaks(path) + ": the copy had no git for " +
                        (repo->prefix.empty() ? std::string("the working folder's repository")
                                              : base::escapeLineBreaks(repo->prefix)) +
                        ", so git run there acted on another repository\n");
    return true;
  });
}

void keepMovedHeads(promotionPlan& plan, const promotionInputs& in) {
  if (in.repositories == nullptr)
    return;
  for (const repositoryAtStart& repo : *in.repositories) {
    if (!repo.gitInCopy)
      continue;
    const std::optional<movedHead> moved =
        movedCopyHead(in.sandbox / repo.prefix, repo.work.head, in.copyBegan.tv_sec);
    if (!moved)
      continue;
    const std::string from = moved->from.substr(0, 7);
    plan.kept.push_back(fmt::format("- a command moved {} from {} to {}; the working folder stays "
                                    "at {}\n",
                                    repositoryName(repo), from, moved->to.substr(0, 7), from));
    std::vector<std::string> brought; // relative to the repository
    for (const std::string& rel : moved->paths) {
      const std::string path = repo.prefix.empty() ? rel : repo.prefix + "/" + rel;
      const bool inPlan =
          plan.isChanged(path) || std::ranges::find(plan.deleted, path) != plan.deleted.end();
      if (!inPlan)
        continue;
      if (plan.onPurpose.contains(path)) {
        plan.refused = fmt::format(
            "Promotion refused: a command moved {} from {} to {}, and the task changed {}, "
            "which differs through that move; nothing was written (the working folder stays at "
            "{})",
            repositoryName(repo), from, moved->to.substr(0, 7), base::escapeLineBreaks(path), from);
        return;
      }
      std::erase(plan.changed, path);
      std::erase(plan.deleted, path);
      if (usersWork(plan, in, path)) {
        plan.kept.push_back("- kept " + base::escapeLineBreaks(path) + std::string(kUsersWork));
        continue;
      }
      plan.kept.push_back("- not written " + base::escapeLineBreaks(path) +
                          " (it differs only through that move)\n");
      brought.push_back(rel);
    }
    if (brought.empty())
      continue;
    if (auto patch = copyPatchSince(in.sandbox / repo.prefix, moved->from, brought);
        patch && !patch->empty())
      plan.givenBack.push_back(
          {repo.prefix, "head-move.patch", std::move(*patch),
           [name = repositoryName(repo), apply = applyIn(repo, "apply")](const std::string& f) {
             return "- saved what the move of " + name + " brought to " + f + " (" + apply + " " +
                    f + ")\n";
           }});
  }
}

void promoteMovesOfUsersWork(promotionPlan& plan, const promotionInputs& in) {
  std::set<std::string> created; // new in the copy: where a file may have gone
  for (const std::string& path : plan.changed)
    if (!plan.base.contains(path) && !plan.now.at(path).Link)
      created.insert(path);
  if (created.empty() || plan.deleted.empty())
    return;
  const std::set<std::string> deleted(plan.deleted.begin(), plan.deleted.end());
  std::map<std::string, std::string> found; // to → from
  std::set<std::string> sources;
  auto take = [&](const std::string& from, const std::string& to) {
    if (!deleted.contains(from) || !created.contains(to) || found.contains(to) ||
        sources.contains(from) || plan.base.at(from).Link || plan.base.at(from).Size == 0)
      return;
    found[to] = from;
    sources.insert(from);
  };
  // A rename staged in a repository's index (`git mv`).
  if (in.repositories != nullptr)
    for (const repositoryAtStart& repo : *in.repositories) {
      if (!repo.gitInCopy)
        continue;
      for (const auto& [from, to] : renamesStagedInCopy(in.sandbox / repo.prefix, repo.work.head))
        take(repo.prefix.empty() ? from : repo.prefix + "/" + from,
             repo.prefix.empty() ? to : repo.prefix + "/" + to);
    }
  // A plain `mv`: the new file is byte for byte the old one as the task found it. An empty file
  // is like any other, so it is never taken for a move (staged or not); nor is content several
  // old files held.
  std::map<std::pair<int64_t, std::array<uint8_t, 32>>, std::vector<std::string>> byContent;
  for (const std::string& from : plan.deleted)
    if (const runtimeFileSnapshot& was = plan.base.at(from);
        !was.Link && was.Size > 0 && !sources.contains(from))
      byContent[{was.Size, was.Hash}].push_back(from);
  for (const std::string& to : created) {
    const runtimeFileSnapshot& now = plan.now.at(to);
    auto it = byContent.find({now.Size, now.Hash});
    if (!found.contains(to) && it != byContent.end() && it->second.size() == 1)
      take(it->second.front(), to);
  }
  // Only the move of the user's work needs carrying: any other is a deletion and a creation.
  std::vector<std::pair<std::string, std::string>> toCarry;
  for (const auto& [to, from] : found)
    if (usersWork(plan, in, from))
      toCarry.emplace_back(from, to);
  std::vector<std::string> froms;
  for (const auto& [from, to] : toCarry)
    froms.push_back(from);
  const auto committed = committedOf(in, froms, kMaxReadForRules);
  for (const auto& [from, to] : toCarry) {
    const std::string shownFrom = base::escapeLineBreaks(from);
    const std::string shownTo = base::escapeLineBreaks(to);
    auto notMoved = [&](std::string_view why) {
      keepAndSaveTasksFile(
          plan, in, to,
          [shownFrom, shownTo, why = std::string(why)](const std::string& f) {
            return "- not moved " + shownFrom + " -> " + shownTo + ": " + why + "; " + shownFrom +
                   " stays with your uncommitted work, and the task's " + shownTo +
                   " is saved to " + f + "\n";
          },
          "- not moved " + shownFrom + " -> " + shownTo + ": " + std::string(why) + "; " +
              shownFrom + " stays with your uncommitted work, and the task's " + shownTo +
              " is over " + byteSize(kMaxReadForRules) + " and not saved\n");
    };
    std::optional<std::string> users = readUsersFile(in, from);
    auto task = base::readRegularFile(in.sandbox / to, kMaxReadForRules);
    if (!users || !task || heldSnapshot(plan, from, *users).Hash != plan.base.at(from).Hash) {
      notMoved("your file could not be read as the task found it");
      continue;
    }
    if (*users == *task) {
      plan.moves[to] = from;
      continue;
    }
    // The new file lacks the user's change (a command took it out first): joined three-way.
    auto base = committed.find(from);
    std::optional<mergedText> joined;
    if (base != committed.end() && base->second)
      joined =
          mergeThreeWay(*base->second, *users, *task, "your uncommitted work", "the task's change");
    if (!joined || joined->conflicts != 0) {
      notMoved("your uncommitted work does not join the task's file");
      continue;
    }
    plan.now[to] = heldSnapshot(plan, to, joined->text);
    plan.heldBytes[to] = std::move(joined->text);
    plan.moves[to] = from;
  }
}

void keepUsersWork(promotionPlan& plan, const promotionInputs& in) {
  if (in.repositories == nullptr)
    return;
  std::set<std::string> moved;
  for (const auto& [to, from] : plan.moves)
    moved.insert(from);
  // Below a folder the task replaced by a link, the link's own rule keeps what git cannot give
  // back.
  auto belowALink = [&in](const std::string& path) {
    for (fs::path folder = fs::path(path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      struct stat st {};
      if (::lstat((in.sandbox / folder).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return true;
    }
    return false;
  };
  auto keep = [&plan](const std::string& path, std::string_view how = "") {
    plan.kept.push_back("- kept " + base::escapeLineBreaks(path) + std::string(how) +
                        std::string(kUsersWork));
  };
  std::erase_if(plan.deleted, [&](const std::string& path) {
    if (!usersWork(plan, in, path) || moved.contains(path) || belowALink(path))
      return false;
    keep(path);
    return true;
  });
  // A file the user deleted that git brought back in the copy stays deleted.
  std::erase_if(plan.changed, [&](const std::string& path) {
    if (plan.base.contains(path) || !usersWork(plan, in, path) || plan.moves.contains(path))
      return false;
    keep(path, " (deleted)");
    return true;
  });
  // Judged by git's own rule for each path (attributes, conversions, clean filters), at any size.
  std::map<const repositoryAtStart*, std::vector<std::string>> reverted;
  for (const std::string& path : plan.changed)
    if (usersWork(plan, in, path) && plan.base.contains(path) && !plan.now.at(path).Link)
      if (const repositoryAtStart* repo = repositoryOf(in, path); repo && !repo->work.head.empty())
        reverted[repo].push_back(withinRepository(*repo, path));
  std::set<std::string> back;
  for (const auto& [repo, rels] : reverted)
    for (const std::string& rel : copyBackAtCommitted(
             in.sandbox / repo->prefix, in.workspace / repo->prefix, repo->work.head, rels))
      back.insert(repo->prefix.empty() ? rel : repo->prefix + "/" + rel);
  std::erase_if(plan.changed, [&](const std::string& path) {
    if (!back.contains(path))
      return false;
    keep(path);
    return true;
  });
}

void mergeLaterChangesOfUsersWork(promotionPlan& plan, const promotionInputs& in) {
  if (in.repositories == nullptr)
    return;
  // The user's changed files the promotion still writes (the task's approved edits of them too).
  std::vector<std::string> later;
  for (const std::string& path : plan.changed)
    if (const repositoryAtStart* repo = repositoryOf(in, path);
        repo && repo->work.paths.contains(path) && plan.base.contains(path) &&
        !plan.now.at(path).Link && !plan.moves.contains(path))
      later.push_back(path);
  if (later.empty())
    return;
  const auto committed = committedOf(in, later, kMaxReadForRules);
  for (const std::string& path : later) {
    const std::string shown = base::escapeLineBreaks(path);
    auto keepUsers = [&](std::string_view why) {
      keepAndSaveTasksFile(
          plan, in, path,
          [shown, why = std::string(why)](const std::string& f) {
            return "- kept " + shown + ": your uncommitted work" + why +
                   "; the task's file is saved to " + f + "\n";
          },
          "- kept " + shown + ": your uncommitted work" + std::string(why) +
              "; the task's file is over " + byteSize(kMaxReadForRules) + " and not saved\n");
    };
    std::optional<std::string> users = readUsersFile(in, path);
    auto task = base::readRegularFile(in.sandbox / path, kMaxReadForRules);
    if (!users) {
      keepUsers(" (it could not be read to join the task's change)");
      continue;
    }
    if (!task) {
      keepUsers("");
      continue;
    }
    auto found = committed.find(path);
    const std::optional<std::string> base = found == committed.end() ? std::nullopt : found->second;
    // Judged from the final file and the file the last edit was made on, never an earlier state:
    // a change made on the user's change is written as it stands (an edit removing a line of the
    // user's removes it, as previewed).
    auto edited = in.editBases.find(path);
    const bool madeOnUsers = edited != in.editBases.end() && edited->second &&
                             holdsUsersChange(*edited->second, base, *users);
    if (madeOnUsers || holdsUsersChange(*task, base, *users))
      continue;
    if (!base) {
      // Nothing to join with (a file git does not track): never written over.
      keepUsers("");
      continue;
    }
    std::optional<mergedText> merged =
        mergeThreeWay(*base, *users, *task, "your uncommitted work", "the task's change");
    if (merged && merged->conflicts == 0) {
      plan.now[path] = heldSnapshot(plan, path, merged->text);
      plan.heldBytes[path] = std::move(merged->text);
      plan.merged.insert(path);
      continue;
    }
    if (!merged) {
      keepUsers(" (it does not merge with the task's change)");
      continue;
    }
    // The user's file stays; the task's change is given back as a patch that applies to it.
    std::erase(plan.changed, path);
    const repositoryAtStart& repo = *repositoryOf(in, path);
    const std::string rel = withinRepository(repo, path);
    std::string patch = patchBetween(rel, *users, merged->text);
    if (patch.empty()) {
      plan.kept.push_back("- kept " + shown + std::string(kUsersWork));
      continue;
    }
    givenBackFile saved{repo.prefix, savedName(rel, ".conflict.patch"), std::move(patch),
                        [shown, apply = applyIn(repo, "apply")](const std::string& f) {
                          return "- kept " + shown +
                                 ": your uncommitted work; the task's change conflicts with it "
                                 "and is saved to " +
                                 f + " (" + apply + " " + f +
                                 ", then resolve the marked conflict)\n";
                        }};
    saved.tasksFile = true;
    plan.givenBack.push_back(std::move(saved));
  }
}

void noteImportsOfKeptBack(promotionPlan& plan, const promotionInputs& in) {
  for (const std::string& path : plan.changed) {
    if (plan.leftInCopy.empty() || plan.leftInCopy.size() > 1000)
      break;
    struct stat st {};
    if (::lstat((in.sandbox / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uintmax_t>(st.st_size) > project::kMaxUploadFileSize)
      continue;
    auto text = base::readRegularFile(in.sandbox / path, project::kMaxUploadFileSize);
    if (!text)
      continue;
    for (const std::string& back : plan.leftInCopy) {
      const std::vector<std::string> names = importNames(back);
      if (std::ranges::any_of(names, [&text](const std::string& n) {
            return !n.empty() && base::contains(*text, n);
          })) {
        plan.notPromoted.push_back("- note: " + base::escapeLineBreaks(path) + " imports " +
                                   base::escapeLineBreaks(back) +
                                   ", which is not promoted (tool output git ignores)\n");
        break;
      }
    }
  }
}

void giveBackGainedWork(promotionPlan& plan, const promotionInputs& in) {
  if (in.repositories == nullptr)
    return;
  for (const repositoryAtStart& repo : *in.repositories) {
    if (!repo.gitInCopy)
      continue;
    std::vector<std::string> known = repo.work.branchTips;
    if (!repo.work.head.empty())
      known.push_back(repo.work.head);
    const std::string of =
        repo.prefix.empty() ? " of the copy's git" : " of " + repo.prefix + "/ in the copy";
    for (gainedWork& g : gainedCopyWork(in.sandbox / repo.prefix, known)) {
      if (!g.notSaved.empty()) {
        const std::string where = repo.prefix.empty() ? "" : " of " + repo.prefix + "/";
        plan.notPromoted.push_back("- not saved " + base::escapeLineBreaks(g.name + where) + ": " +
                                   base::escapeLineBreaks(g.notSaved) +
                                   (g.paths.empty() ? "" : "; it held " + namedPaths(g.paths)) +
                                   "\n");
        continue;
      }
      plan.givenBack.push_back(
          {repo.prefix, g.fileName, std::move(g.patch),
           [name = base::escapeLineBreaks(g.name + of),
            apply = applyIn(repo, g.applyWith.substr(4))](const std::string& f) {
             return "- saved " + name + " (it may hold your uncommitted work) to " + f + " (" +
                    apply + " " + f + ")\n";
           }});
    }
  }
}

void applyKeepRules(promotionPlan& plan, const promotionInputs& in) {
  noteEditsInVirtualenvs(plan, in);
  keepToolOutput(plan, in);
  keepMovesToIgnoredNames(plan, in);
  keepRepositoriesWithoutGit(plan, in);
  giveBackGainedWork(plan, in);
  keepMovedHeads(plan, in);
  if (plan.refused)
    return;
  promoteMovesOfUsersWork(plan, in);
  keepUsersWork(plan, in);
  mergeLaterChangesOfUsersWork(plan, in);
  noteImportsOfKeptBack(plan, in);
  std::sort(plan.changed.begin(), plan.changed.end());
}

namespace {

// Makes the folders of `rel` in the copy, none of them a link: what a command linked elsewhere is
// never written through.
bool parentsInCopy(const fs::path& sandbox, const std::string& rel) {
  fs::path folder = sandbox;
  const std::vector<std::string> parts = base::split(rel, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    folder /= parts[i];
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (::mkdir(folder.c_str(), 0755) != 0)
        return false;
    } else if (!S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  return true;
}

// Removes whatever stands at `rel` of the copy (a folder a command made there included).
bool clearInCopy(const fs::path& sandbox, const std::string& rel) {
  std::error_code ec;
  fs::remove_all(sandbox / rel, ec);
  return !ec;
}

} // namespace

std::vector<std::string> deliverPlanInCopy(const promotionPlan& plan, const promotionInputs& in) {
  std::set<std::string> carried(plan.changed.begin(), plan.changed.end());
  carried.insert(plan.deleted.begin(), plan.deleted.end());
  carried.insert(plan.leftInCopy.begin(), plan.leftInCopy.end());
  std::set<std::string> paths;
  for (const auto& [path, snap] : plan.now)
    paths.insert(path);
  for (const auto& [path, snap] : plan.base)
    paths.insert(path);
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    auto now = plan.now.find(path);
    auto was = plan.base.find(path);
    const bool differs = (now == plan.now.end()) != (was == plan.base.end()) ||
                         (now != plan.now.end() && now->second != was->second);
    if (!differs || carried.contains(path) || !parentsInCopy(in.sandbox, path))
      continue;
    // The working folder keeps its own file here: the copy gets it too.
    struct stat st {};
    const fs::path users = in.workspace / path;
    if (::lstat(users.c_str(), &st) != 0) {
      if (errno == ENOENT && clearInCopy(in.sandbox, path))
        out.push_back(path);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !clearInCopy(in.sandbox, path))
      continue;
    std::error_code ec;
    fs::copy_file(users, in.sandbox / path, fs::copy_options::overwrite_existing, ec);
    if (!ec)
      out.push_back(path);
  }
  if (writeHeldBytes(plan, in))
    for (const auto& [path, bytes] : plan.heldBytes)
      out.push_back(path);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<void> writeHeldBytes(const promotionPlan& plan, const promotionInputs& in) {
  for (const auto& [path, bytes] : plan.heldBytes) {
    if (!parentsInCopy(in.sandbox, path))
      return base::fail("the copy's folder of " + base::escapeLineBreaks(path) +
                        " is no longer a folder");
    const fs::path file = in.sandbox / path;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !clearInCopy(in.sandbox, path))
      return base::fail("the copy's " + base::escapeLineBreaks(path) + " could not be replaced");
    TRY(base::writeFile(file, bytes, plan.now.at(path).Mode, true));
  }
  return {};
}

std::vector<std::string> keptWorkLines(const promotionPlan& plan) {
  std::vector<std::string> lines = plan.kept;
  for (const std::string& path : plan.merged)
    lines.push_back("- merged " + base::escapeLineBreaks(path) +
                    ": your uncommitted work and the task's change\n");
  for (const auto& [to, from] : plan.moves)
    lines.push_back("- moved " + base::escapeLineBreaks(from) + " -> " +
                    base::escapeLineBreaks(to) + ": your uncommitted work moved with it\n");
  return lines;
}

std::set<std::string>
changedBackToCommitted(const promotionInputs& in,
                       const std::vector<std::pair<std::string, runtimeFileSnapshot>>& paths) {
  std::set<std::string> out;
  std::vector<std::string> asked;
  for (const auto& [path, snap] : paths)
    if (std::ranges::find(asked, path) == asked.end())
      asked.push_back(path);
  constexpr size_t kMaxCommitted = size_t{16} << 20;
  const auto committed = committedOf(in, asked, kMaxCommitted);
  for (const auto& [path, snap] : paths) {
    auto it = committed.find(path);
    if (it != committed.end() && it->second &&
        static_cast<int64_t>(it->second->size()) == snap.Size &&
        base::sha256(*it->second) == snap.Hash)
      out.insert(path);
  }
  return out;
}

std::optional<mergedText> mergeThreeWay(const std::string& base, const std::string& ours,
                                        const std::string& theirs, const std::string& oursName,
                                        const std::string& theirsName) {
  scratchFolder scratch;
  if (!scratch.write("ours", ours) || !scratch.write("base", base) ||
      !scratch.write("theirs", theirs))
    return std::nullopt;
  auto ran = scratchGit(scratch.dir(), {"git", "merge-file", "-p", "-L", oursName, "-L",
                                        "committed", "-L", theirsName, "ours", "base", "theirs"});
  // The number of conflicts, or a negative status (shown as 255 and below) when it failed.
  if (!ran || ran->outLonger || ran->signal != 0 || ran->timedOut || ran->exitCode < 0 ||
      ran->exitCode > 127)
    return std::nullopt;
  return mergedText{std::move(ran->out), ran->exitCode};
}

} // namespace cmd
