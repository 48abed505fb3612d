#include "cmd/runner/promotion_plan.h"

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

// The line-weighted share of `a` and `b` that is the same, as a fraction of the larger: git
// takes a file for the move of another when half of it is the same.
double similarity(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty())
    return 1;
  std::unordered_map<std::string_view, int> lines;
  std::vector<std::string> left = base::split(a, "\n");
  std::vector<std::string> right = base::split(b, "\n");
  for (const std::string& l : left)
    ++lines[l];
  size_t same = 0;
  for (const std::string& l : right)
    if (auto it = lines.find(l); it != lines.end() && it->second > 0) {
      --it->second;
      same += l.size() + 1;
    }
  return static_cast<double>(same) / static_cast<double>(std::max(a.size(), b.size()));
}

// The user's file at `rel` of the working folder, when it is a regular file small enough.
std::optional<std::string> readUsersFile(const promotionInputs& in, const std::string& rel) {
  auto text = base::readRegularFile(in.workspace / rel, kMaxReadForRules);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// The paths (relative to the working folder) that the copy's stash entries of `repo` hold.
std::set<std::string> stashedPaths(const promotionPlan& plan, const repositoryAtStart& repo) {
  std::set<std::string> out;
  for (const givenBackFile& g : plan.givenBack) {
    if (g.subfolder != repo.prefix || !g.fileName.starts_with("stash-"))
      continue;
    for (const std::string& line : base::split(g.content, "\n")) {
      if (!line.starts_with("diff --git a/"))
        continue;
      const size_t b = line.find(" b/", 13);
      if (b != std::string::npos)
        out.insert(repo.prefix.empty() ? line.substr(13, b - 13)
                                       : repo.prefix + "/" + line.substr(13, b - 13));
    }
  }
  return out;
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
    for (const std::string& path : asked)
      rels.push_back(withinRepository(*repo, path));
    auto contents =
        project::committedContents(in.workspace / repo->prefix, repo->work.head, rels, maxBytes);
    if (!contents)
      continue;
    for (size_t i = 0; i < asked.size(); ++i)
      out[asked[i]] = std::move((*contents)[i]);
  }
  return out;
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
  std::vector<std::string> arrived; // new in the copy: where a file may have gone
  for (const std::string& path : plan.changed)
    if (!plan.base.contains(path) && !plan.now.at(path).Link &&
        static_cast<size_t>(plan.now.at(path).Size) <= kMaxReadForRules)
      arrived.push_back(path);
  if (arrived.empty())
    return;
  for (const std::string& gone : plan.deleted) {
    const runtimeFileSnapshot& was = plan.base.at(gone);
    if (!usersWork(plan, in, gone) || was.Link)
      continue;
    std::optional<std::string> users = readUsersFile(in, gone);
    if (!users)
      continue;
    for (const std::string& path : arrived) {
      if (plan.moves.contains(path))
        continue;
      auto copied = base::readRegularFile(in.sandbox / path, kMaxReadForRules);
      if (copied && similarity(*users, *copied) >= 0.5) {
        plan.moves[path] = gone;
        break;
      }
    }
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
    if (plan.base.contains(path) || !usersWork(plan, in, path))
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

namespace {

// Of the user's files a command changed in `paths`, those whose user's change a command took out
// before the later change: a stash of the copy holds them, or a command left them at their
// committed content.
std::set<std::string> takenOutFirst(const promotionPlan& plan, const promotionInputs& in,
                                    const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const repositoryAtStart& repo : *in.repositories)
    for (const std::string& path : stashedPaths(plan, repo))
      if (std::ranges::find(paths, path) != paths.end())
        out.insert(path);
  const auto states = commandLeftStates(in.sandbox);
  std::vector<std::pair<std::string, runtimeFileSnapshot>> earlier;
  for (const std::string& path : paths)
    if (auto it = states.find(path); it != states.end())
      for (const runtimeFileSnapshot& s : it->second)
        earlier.emplace_back(path, s);
  for (const std::string& path : changedBackToCommitted(in, earlier))
    out.insert(path);
  return out;
}

} // namespace

void mergeLaterChangesOfUsersWork(promotionPlan& plan, const promotionInputs& in) {
  if (in.repositories == nullptr)
    return;
  // The user's changed files the promotion still writes (the task's approved edits of them
  // too): a change made on the user's file is written as it stands; one made on the committed
  // content, after a command took the user's change out, is joined with the user's file.
  std::vector<std::string> later;
  for (const std::string& path : plan.changed)
    if (const repositoryAtStart* repo = repositoryOf(in, path);
        repo && repo->work.paths.contains(path) && plan.base.contains(path) &&
        !plan.now.at(path).Link)
      later.push_back(path);
  if (later.empty())
    return;
  const std::set<std::string> lost = takenOutFirst(plan, in, later);
  std::vector<std::string> toMerge;
  for (const std::string& path : later)
    if (lost.contains(path))
      toMerge.push_back(path);
  const auto committed = committedOf(in, toMerge, kMaxReadForRules);
  for (const std::string& path : toMerge) {
    auto base = committed.find(path);
    std::optional<std::string> users = readUsersFile(in, path);
    auto task = base::readRegularFile(in.sandbox / path, kMaxReadForRules);
    if (base == committed.end() || !base->second || !users || !task)
      continue; // written as it stands, as without a merge
    std::optional<mergedText> merged =
        mergeThreeWay(*base->second, *users, *task, "your uncommitted work", "the task's change");
    if (merged && merged->conflicts == 0) {
      struct stat st {};
      if (::lstat((in.sandbox / path).c_str(), &st) != 0 ||
          !base::writeFile(in.sandbox / path, merged->text, st.st_mode & 0777, true))
        continue;
      if (auto written = snapshotRuntimeFile(in.sandbox, path))
        plan.now[path] = *written;
      plan.merged.insert(path);
      continue;
    }
    // The user's file stays; the task's change is given back as a patch that applies to it.
    std::erase(plan.changed, path);
    const repositoryAtStart& repo = *repositoryOf(in, path);
    const std::string rel = withinRepository(repo, path);
    std::string patch = patchBetween(rel, *users, merged ? merged->text : *task);
    const std::string shown = base::escapeLineBreaks(path);
    if (patch.empty()) {
      plan.kept.push_back("- kept " + shown + std::string(kUsersWork));
      continue;
    }
    plan.givenBack.push_back(
        {repo.prefix, base::replaceAll(rel, "/", "-") + ".conflict.patch", std::move(patch),
         [shown, apply = applyIn(repo, "apply")](const std::string& f) {
           return "- kept " + shown +
                  ": your uncommitted work; the task's change conflicts with it and is saved to " +
                  f + " (" + apply + " " + f + ", then resolve the marked conflict)\n";
         }});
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
