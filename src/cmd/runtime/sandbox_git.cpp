#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/sandbox_parts.h"
#include "cmd/runtime/tree_folders.h"
#include "platform/process.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// Git's small files (HEAD, a .git file, commondir, config): never large.
constexpr uintmax_t kMaxGitFile = 4u << 20;

// One line of objects/info/alternates as git reads it: a C-quoted line is unquoted.
std::string alternateLine(std::string_view line) {
  if (line.size() < 2 || line.front() != '"' || line.back() != '"')
    return std::string(line);
  std::string out;
  for (size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] != '\\' || i + 2 >= line.size()) {
      out += line[i];
      continue;
    }
    const char c = line[++i];
    if (c >= '0' && c <= '3' && i + 2 < line.size() - 1) {
      out += static_cast<char>(((c - '0') << 6) | ((line[i + 1] - '0') << 3) | (line[i + 2] - '0'));
      i += 2;
      continue;
    }
    switch (c) {
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case 'a':
      out += '\a';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'r':
      out += '\r';
      break;
    case 'v':
      out += '\v';
      break;
    default:
      out += c;
    }
  }
  return out;
}

bool isFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of a small file, without its line end.
base::Result<std::string> firstLine(const fs::path& file) {
  TRY_ASSIGN(std::string text, base::readRegularFileFollowingLinks(file, kMaxGitFile));
  return base::trimSpace(text.substr(0, text.find('\n')));
}

// How a repository's files are read. The user's own repository is read as git reads it,
// through its links (git-new-workdir links its refs and configuration into another
// repository). A sandbox copy's is the commands' to change: a link there is copied as a link,
// never read through, so that `.git/refs -> /usr/share` costs a link, not the folder.
enum class gitLinks { follow, keep };

base::Result<void> copyLink(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_symlink(from, to, ec);
  if (ec)
    return base::fail(runtimeOSError("symlink", to, ec.value()));
  return {};
}

bool isLink(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

base::Result<void> copyIfPresent(const fs::path& from, const fs::path& to,
                                 gitLinks links = gitLinks::follow) {
  struct stat st {};
  if (links == gitLinks::keep) {
    // Nor is a folder on the way followed (`info -> /elsewhere`).
    if (isLink(from.parent_path()) || ::lstat(from.c_str(), &st) != 0)
      return {};
    if (S_ISLNK(st.st_mode)) {
      if (::mkdir(to.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail(runtimeOSError("mkdir", to.parent_path(), errno));
      return copyLink(from, to);
    }
  } else if (::stat(from.c_str(), &st) != 0) {
    return {};
  }
  if (!S_ISREG(st.st_mode))
    return {};
  if (::mkdir(to.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(runtimeOSError("mkdir", to.parent_path(), errno));
  return copyRegularFile(from, to, st.st_mode & 0777);
}

// The refs folder: loose refs are files, a symbolic ref may be a link.
base::Result<void> copyRefs(const fs::path& from, const fs::path& to,
                            gitLinks links = gitLinks::follow) {
  if (links == gitLinks::keep && isLink(from))
    return copyLink(from, to);
  if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(runtimeOSError("mkdir", to, errno));
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(from, ec)) {
    struct stat st {};
    if (::lstat((from / name).c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      TRY(copyRefs(from / name, to / name, links));
    } else if (S_ISREG(st.st_mode)) {
      TRY(copyRegularFile(from / name, to / name, st.st_mode & 0777));
    } else if (S_ISLNK(st.st_mode)) {
      fs::copy_symlink(from / name, to / name, ec);
      if (ec)
        return base::fail(runtimeOSError("symlink", to / name, ec.value()));
    }
  }
  if (ec)
    return base::fail(runtimeOSError("open", from, ec.value()));
  return {};
}

base::Result<void> copyModules(const fs::path& from, const fs::path& to,
                               const pathRelocation& paths, gitLinks links);

// The section a git configuration line opens ("[core]", "[remote \"origin\"]": "core",
// "remote"), lower-cased; nullopt for a line that opens none.
std::optional<std::string> sectionOpened(std::string_view line) {
  const std::string t = base::trimSpace(line);
  if (!t.starts_with('['))
    return std::nullopt;
  const size_t end = t.find_first_of(" \t\".]");
  return base::toLower(
      std::string_view(t).substr(1, end == std::string::npos ? t.size() - 1 : end - 1));
}

// The configuration without core.worktree: the copy's `.git` sits at the top of its work tree,
// so git finds the work tree there. A submodule's repository names its checkout relative to
// where the repository lies in the superproject, a place the copy does not have.
std::string withoutWorkTree(std::string_view config) {
  std::string out;
  std::string section;
  bool continued = false; // the dropped line ended in a backslash: its value goes on
  for (std::string_view rest = config; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line =
        rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    const std::string body = base::trimSpace(line);
    if (continued) {
      continued = body.ends_with('\\');
      continue;
    }
    if (auto opened = sectionOpened(line)) {
      section = *opened;
      // A key may follow the header on the same line: it is kept, however it is named.
      out.append(line);
      continue;
    }
    const std::string key = base::trimSpace(std::string_view(body).substr(0, body.find('=')));
    if (section == "core" && base::toLower(key) == "worktree") {
      continued = body.ends_with('\\');
      continue;
    }
    out.append(line);
  }
  return out;
}

// The repository `to` gets the state of the one at `gitDir` (whose shared part is `commonDir`,
// the same folder unless it is a worktree's): what commands change is copied, and the objects
// are borrowed. Git never writes into an alternate object store.
base::Result<void> copyRepositoryState(const fs::path& gitDir, const fs::path& commonDir,
                                       const fs::path& to, const pathRelocation& paths,
                                       gitLinks links) {
  std::error_code made;
  fs::create_directories(to, made); // a submodule's folder of repositories is made with it
  if (made)
    return base::fail(runtimeOSError("mkdir", to, made.value()));
  TRY(copyIfPresent(gitDir / "HEAD", to / "HEAD", links));
  TRY(copyIfPresent(gitDir / "index", to / "index", links));
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(gitDir, ec))
    if (name.starts_with("sharedindex.")) // the rest of a split index
      TRY(copyIfPresent(gitDir / name, to / name, links));
  TRY(copyIfPresent(commonDir / "packed-refs", to / "packed-refs", links));
  TRY(copyIfPresent(commonDir / "shallow", to / "shallow", links));
  TRY(copyIfPresent(commonDir / "info" / "exclude", to / "info" / "exclude", links));
  TRY(copyRefs(commonDir / "refs", to / "refs", links));
  if (gitDir != commonDir && isFolder(gitDir / "refs")) // a worktree's own (bisect, worktree)
    TRY(copyRefs(gitDir / "refs", to / "refs", links));
  for (const char* sub : {"refs/heads", "refs/tags", "objects/info", "objects/pack"}) {
    if (links == gitLinks::keep && isLink(to / fs::path(sub).parent_path()))
      continue; // refs copied as a link
    fs::create_directories(to / sub, ec);
    if (ec)
      return base::fail(runtimeOSError("mkdir", to / sub, ec.value()));
  }
  // A copy's store is named as it stands: git, not this copy, would read through a link there.
  fs::path objects = links == gitLinks::keep && isLink(commonDir / "objects")
                         ? commonDir / "objects"
                         : fs::canonical(commonDir / "objects", ec);
  if (ec)
    return base::fail(runtimeOSError("open", commonDir / "objects", ec.value()));
  TRY(base::writeFile(to / "objects" / "info" / "alternates", objects.string() + "\n", 0644));

  // The configuration, with its paths into the source moved to the copy. A worktree of a bare
  // repository reads as bare from the common configuration; the copy is a work tree. A file
  // system monitor watches the source, not the copy.
  auto readGitFile = [links](const fs::path& file) {
    return links == gitLinks::keep ? base::readRegularFile(file, kMaxGitFile)
                                   : base::readRegularFileFollowingLinks(file, kMaxGitFile);
  };
  std::string config;
  if (isFile(commonDir / "config") && !(links == gitLinks::keep && isLink(commonDir / "config"))) {
    TRY_ASSIGN(config, readGitFile(commonDir / "config"));
  }
  config = withoutWorkTree(paths.relocateText(config, "= \t\"", " \t\r\n\""));
  if (!config.empty() && config.back() != '\n')
    config += '\n';
  if (isFile(gitDir / "config.worktree") &&
      !(links == gitLinks::keep && isLink(gitDir / "config.worktree"))) {
    TRY_ASSIGN(std::string own, readGitFile(gitDir / "config.worktree"));
    TRY(base::writeFile(to / "config.worktree", withoutWorkTree(own), 0644));
  }
  // Copied files keep their times but not their inode numbers: git compares only what the copy
  // keeps, so the index copied with them holds, and a first status need not read every file.
  config += "[core]\n\tbare = false\n\tfsmonitor = false\n\tcheckStat = minimal\n"
            "\ttrustctime = false\n";
  TRY(base::writeFile(to / "config", config, 0644));

  // Submodules' repositories, at any depth of their names.
  if (isFolder(commonDir / "modules") &&
      !(links == gitLinks::keep && isLink(commonDir / "modules")))
    TRY(copyModules(commonDir / "modules", to / "modules", paths, links));
  return {};
}

// A folder of submodules' repositories: a name with slashes is a folder of folders.
base::Result<void> copyModules(const fs::path& from, const fs::path& to,
                               const pathRelocation& paths, gitLinks links) {
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(from, ec)) {
    const fs::path module = from / name;
    if (!isFolder(module) || (links == gitLinks::keep && isLink(module)))
      continue;
    if (isFile(module / "HEAD") && isFolder(module / "objects")) {
      TRY(copyRepositoryState(module, module, to / name, paths, links));
    } else {
      fs::create_directories(to, ec);
      TRY(copyModules(module, to / name, paths, links));
    }
  }
  return {};
}

// The folder a `.git` file names ("gitdir: <path>", relative to the file's folder).
base::Result<fs::path> namedGitDir(const fs::path& file) {
  TRY_ASSIGN(std::string line, firstLine(file));
  if (!line.starts_with("gitdir:"))
    return fs::path();
  fs::path dir = base::trimSpace(line.substr(7));
  if (dir.is_relative())
    dir = file.parent_path() / dir;
  return dir.lexically_normal();
}

} // namespace

namespace {

// The repository whose work tree is the source's folder `rel` ("" for the top) gets a `.git`
// folder of its own at the same place in the copy: its state copied, its objects borrowed. A
// submodule's or a linked worktree's `.git` file names a folder the copy does not have.
base::Result<void> copyWorkTreeRepository(const pathRelocation& paths, const fs::path& rel,
                                          gitLinks links) {
  const fs::path dotGit = paths.source() / rel / ".git";
  const fs::path into = paths.copy() / rel / ".git";
  struct stat st {};
  if (links == gitLinks::keep && ::lstat(dotGit.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A `.git` a command made a link or a file stands as it stood, read by none but git.
    if (S_ISLNK(st.st_mode))
      return copyLink(dotGit, into);
    return copyIfPresent(dotGit, into, links);
  }
  if (::stat(dotGit.c_str(), &st) != 0)
    return {}; // not the top of a work tree
  fs::path gitDir = dotGit;
  if (S_ISREG(st.st_mode)) {
    TRY_ASSIGN(gitDir, namedGitDir(dotGit));
    if (gitDir.empty())
      return {};
  } else if (!S_ISDIR(st.st_mode)) {
    return {};
  }
  fs::path commonDir = gitDir;
  if (links == gitLinks::follow && isFile(gitDir / "commondir")) {
    TRY_ASSIGN(std::string common, firstLine(gitDir / "commondir"));
    commonDir =
        fs::path(common).is_relative() ? (gitDir / common).lexically_normal() : fs::path(common);
  }
  if (!isFile(gitDir / "HEAD") || !isFolder(commonDir / "objects"))
    return {}; // not a repository git would use either
  return copyRepositoryState(gitDir, commonDir, into, paths, links);
}

} // namespace

base::Result<void> makeCopyRepository(const pathRelocation& paths,
                                      const std::vector<fs::path>& gitFiles,
                                      const std::vector<fs::path>& nested) {
  // The source is a sandbox copy: its repository is what the commands left there.
  const gitLinks links =
      gitAnswerFolder(paths.source()) == paths.source() ? gitLinks::follow : gitLinks::keep;
  TRY(copyWorkTreeRepository(paths, {}, links));
  for (const fs::path& rel : nested)
    TRY(copyWorkTreeRepository(paths, rel, links));

  // A submodule's checkout names its repository; an absolute name leads to the source's.
  for (const fs::path& rel : gitFiles) {
    const fs::path file = paths.copy() / rel;
    TRY_ASSIGN(std::string text, base::readRegularFile(file, kMaxGitFile));
    std::string moved = paths.relocateText(text, " \t", "\r\n");
    if (moved != text)
      TRY(base::writeFile(file, moved, 0644));
  }
  return {};
}

namespace {

// Bounds of the program's own git on a copy: one run, and all runs on one copy together (a
// configuration that makes every run wait costs that once), the answer of a listing, and what
// is given back as patches.
constexpr std::chrono::seconds kCopyGitRun{15};
constexpr std::chrono::seconds kCopyGitAll{45};
constexpr size_t kGivenBackPatch = size_t{16} << 20;
constexpr size_t kGivenBackAll = size_t{64} << 20;

// The time the program's git has spent on each copy: its runs on the copy's repository, and
// apart from them the judging of files against the working folder's commit, so that many files
// to judge never leave the copy's stashes unsaved.
enum class copyGitUse { repository, judging };

class copyGitClock {
public:
  static std::chrono::nanoseconds left(const fs::path& copy, copyGitUse use) {
    std::lock_guard lock(mu());
    return kCopyGitAll - spent()[{copy.string(), use}];
  }
  static void spend(const fs::path& copy, copyGitUse use, std::chrono::nanoseconds d) {
    std::lock_guard lock(mu());
    spent()[{copy.string(), use}] += d;
  }

private:
  using key = std::pair<std::string, copyGitUse>;
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<key, std::chrono::nanoseconds>& spent() {
    static auto* all = new std::map<key, std::chrono::nanoseconds>; // until the end
    return *all;
  }
};

// The folders a copy stands for, read-only to whatever runs in it.
std::vector<fs::path> sourcesOf(const fs::path& copy) {
  const fs::path origin = gitAnswerFolder(copy);
  if (origin.empty() || origin == copy)
    return {};
  return {origin};
}

// A program of the program's own run in `dir` inside the confinement of the commands of
// `copy`, within the run's time bound and what is left of the copy's, keeping `limit` bytes of
// its answer. Its standard error is kept apart.
base::Result<platform::ProcessResult> runInCopy(const fs::path& copy, const fs::path& dir,
                                                std::vector<std::string> argv,
                                                platform::ProcessOptions options, size_t limit,
                                                copyGitUse use = copyGitUse::repository) {
  const std::chrono::nanoseconds left = copyGitClock::left(copy, use);
  if (left <= std::chrono::nanoseconds::zero())
    return base::fail("git on the copy ran out of its " + base::formatDuration(kCopyGitAll));
  const std::chrono::nanoseconds bound = std::min<std::chrono::nanoseconds>(kCopyGitRun, left);
  options.dir = dir;
  options.timeout = bound;
  options.outputLimit = limit;
  const auto began = std::chrono::steady_clock::now();
  auto ran = runInCopyConfinement(argv, copy, sourcesOf(copy), std::move(options));
  copyGitClock::spend(copy, use, std::chrono::steady_clock::now() - began);
  if (!ran)
    return ran;
  if (ran->timedOut)
    return base::fail("git did not answer within " + base::formatDuration(bound));
  return ran;
}

// A repository of the copy: its work tree (the copy's top, or a folder below holding a
// repository of its own) and its git folder.
struct copyRepository {
  fs::path workTree;
  fs::path gitDir;
};

// The repository of the copy that git run in `dir` acts on: the nearest folder from `dir` up to
// the copy's top holding a `.git`, which must be a folder (a `.git` file or link a command left
// would lead git elsewhere).
base::Result<copyRepository> copyRepositoryHolding(const fs::path& copy, const fs::path& dir) {
  const fs::path rel = dir.lexically_relative(copy);
  if (rel.empty() || *rel.begin() == "..")
    return base::fail(dir.string() + " is not inside the copy " + copy.string());
  for (fs::path at = dir;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat((at / ".git").c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return base::fail("the copy's " + (at / ".git").lexically_relative(copy).string() +
                          " is no folder");
      return copyRepository{at, at / ".git"};
    }
    if (at == copy || !at.has_relative_path())
      return base::fail("no repository of the copy holds " + dir.string());
  }
}

// Git run by the program itself on a copy's repository, which the copy's commands may have
// configured: the repository and its work tree are named outright (no `.git` file or
// core.worktree leads elsewhere), no system or user configuration is read, and it runs
// confined as the copy's commands run (see runInCopy).
base::Result<platform::ProcessResult>
runBlindGit(const fs::path& copy, const copyRepository& repo, const fs::path& dir,
            std::vector<std::string> argv, std::optional<std::string> input, size_t limit,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  platform::ProcessOptions options;
  options.unsetEnv = {"GIT_*"};
  options.env = {{"GIT_DIR", repo.gitDir.string()},
                 {"GIT_WORK_TREE", repo.workTree.string()},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_TERMINAL_PROMPT", "0"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stdinText = std::move(input);
  return runInCopy(copy, dir, std::move(argv), std::move(options), limit);
}

// Why a run of git failed: its first line of error, else its exit.
std::string gitFailure(const platform::ProcessResult& ran) {
  const std::string first = base::trimSpace(ran.err.substr(0, ran.err.find('\n')));
  return first.empty() ? ran.failure().value_or(base::Error("failed")).message() : first;
}

// Git's object stores chain: each one's objects/info/alternates names more, up to this depth.
constexpr int kAlternateDepth = 5;

// Whether every alternates file git would read from the store `objects` on is a regular file
// (a named pipe there would hold every run).
bool alternatesPlain(const fs::path& objects, int depth) {
  const fs::path file = objects / "info" / "alternates";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return true;
  if (!S_ISREG(st.st_mode))
    return false;
  if (depth >= kAlternateDepth)
    return true;
  auto text = base::readRegularFileFollowingLinks(file, kMaxGitFile);
  if (!text)
    return false;
  for (const std::string& raw : base::split(*text, "\n")) {
    const std::string line = base::trimSpace(raw);
    if (line.empty() || line.starts_with('#'))
      continue;
    const fs::path named = alternateLine(line);
    if (!alternatesPlain(named.is_relative() ? objects / named : named, depth + 1))
      return false;
  }
  return true;
}

// A repository of the copy may lead git to read files a command chose: a configuration that
// includes others (include.path, includeIf), a `commondir` naming another repository's files
// (its configuration and refs among them), alternates that are no regular file. Nothing on
// git's command line stops it from reading them, a named pipe among them holding every run: git
// is not run on such a repository, nor on one whose configuration is no regular file. Any
// "[include" counts, also in a value: better a run refused than one that reads what a command
// named.
base::Result<void> repositoryLeadsNowhereElse(const fs::path& gitDir) {
  for (const char* name : {"config", "config.worktree"}) {
    const fs::path file = gitDir / name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
      continue;
    if (!S_ISREG(st.st_mode))
      return base::fail("the copy's git configuration (.git/" + std::string(name) +
                        ") is no regular file");
    TRY_ASSIGN(std::string text, base::readRegularFile(file, kMaxGitFile));
    if (base::contains(base::toLower(text), "[include"))
      return base::fail("the copy's git configuration (.git/" + std::string(name) +
                        ") includes other files");
  }
  struct stat st {};
  if (::lstat((gitDir / "commondir").c_str(), &st) == 0)
    return base::fail("the copy's git repository (.git/commondir) leads git to another "
                      "repository's files");
  if (!alternatesPlain(gitDir / "objects", 0))
    return base::fail("the copy's git repository (.git/objects/info/alternates) leads git to "
                      "files that are no regular files");
  return {};
}

// The content filters the copy's configuration defines (`filter.<name>.clean` and the like):
// git runs them whenever it reads a file's content for the index, which writing the index does
// for a racily clean entry, so each one is emptied (an empty command is none) and made optional.
// Without the listing, git is not run.
base::Result<project::GitSettings> filtersSwitchedOff(const fs::path& copy,
                                                      const copyRepository& repo) {
  auto named = runBlindGit(copy, repo, repo.workTree,
                           {"git", "config", "--no-includes", "--name-only", "--get-regexp",
                            "^filter\\..*\\.(clean|smudge|process|required)$"},
                           std::nullopt, kCopyGitAnswer);
  if (!named)
    return base::fail("the copy's content filters could not be listed: " + named.error().message());
  // 1: no such setting.
  if (named->signal != 0 || named->outLonger || !(named->exitCode == 0 || named->exitCode == 1))
    return base::fail("the copy's content filters could not be listed: " + gitFailure(*named));
  project::GitSettings out;
  std::set<std::string> drivers;
  for (const std::string& line : base::split(named->out, "\n")) {
    const std::string key = base::trimSpace(line);
    const size_t dot = key.rfind('.');
    if (key.size() > 7 && dot != std::string::npos && dot > 7)
      drivers.insert(key.substr(7, dot - 7)); // between "filter." and the last dot
  }
  for (const std::string& d : drivers) {
    for (const char* setting : {".clean", ".smudge", ".process"})
      out.emplace_back("filter." + d + setting, "");
    out.emplace_back("filter." + d + ".required", "false");
  }
  return out;
}

} // namespace

base::Result<platform::ProcessResult>
runCopyGitIn(const fs::path& copy, const fs::path& dir, const std::vector<std::string>& args,
             std::optional<std::string> input, size_t limit, const project::GitSettings& settings,
             const std::vector<std::pair<std::string, std::string>>& env) {
  TRY_ASSIGN(const copyRepository repo, copyRepositoryHolding(copy, dir));
  TRY(repositoryLeadsNowhereElse(repo.gitDir));
  project::GitSettings all = {
      {"core.fsmonitor", "false"},        {"core.hooksPath", "/dev/null"},
      {"core.untrackedCache", "false"},   {"log.showSignature", "false"},
      {"gpg.program", "/bin/false"},      {"gpg.openpgp.program", "/bin/false"},
      {"gpg.x509.program", "/bin/false"}, {"gpg.ssh.program", "/bin/false"}};
  TRY_ASSIGN(project::GitSettings filters, filtersSwitchedOff(copy, repo));
  all.insert(all.end(), filters.begin(), filters.end());
  all.insert(all.end(), settings.begin(), settings.end());
  std::vector<std::pair<std::string, std::string>> environment =
      project::gitSettingsEnvironment(all);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<std::string> argv = {"git", "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runBlindGit(copy, repo, dir, std::move(argv), std::move(input), limit, environment);
}

base::Result<platform::ProcessResult> runCopyGit(const fs::path& copy,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string> input, size_t limit,
                                                 const project::GitSettings& settings) {
  return runCopyGitIn(copy, copy, args, std::move(input), limit, settings, {});
}

namespace {

// The answer of a listing: refused, failed or cut, it is the reason.
base::Result<std::string> copyGitAnswer(const fs::path& copy, const std::vector<std::string>& args,
                                        std::optional<std::string> input = std::nullopt) {
  TRY_ASSIGN(platform::ProcessResult ran, runCopyGit(copy, args, std::move(input)));
  if (ran.outLonger)
    return base::fail("git answered more than " + byteSize(kCopyGitAnswer));
  if (!ran.success())
    return base::fail(gitFailure(ran));
  return std::move(ran.out);
}

// The copy holds a repository of its own (a folder, never a link to the working folder's).
bool copyHasGitFolder(const fs::path& copy) {
  struct stat st {};
  return ::lstat((copy / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The excludes file the user's git configuration names (core.excludesFile); "" when none. Git's
// default one (~/.config/git/ignore) is read without configuration.
std::string userExcludesFile() {
  platform::ProcessOptions options;
  options.dir = "/";
  options.timeout = std::chrono::seconds(10);
  auto set = platform::runProcess(
      {"git", "config", "--global", "--path", "--get", "core.excludesFile"}, options);
  return set && set->success() ? base::trimSpace(set->out) : "";
}

// Never a program of the copy's configuration: no external diff, no text conversion.
const std::vector<std::string> kPatchOptions = {"--no-ext-diff", "--no-textconv", "--binary",
                                                "--no-color"};

// What the program's git on the copy answered; nullopt when it failed, was refused or said too
// much.
std::optional<std::string> copyAnswer(const fs::path& copy, const std::vector<std::string>& args) {
  auto answer = copyGitAnswer(copy, args);
  if (!answer)
    return std::nullopt;
  return std::move(*answer);
}

} // namespace

std::optional<movedHead> movedCopyHead(const fs::path& copy, const std::string& recorded,
                                       time_t since) {
  if (recorded.empty() || !copyHasGitFolder(copy))
    return std::nullopt;
  auto head = copyAnswer(copy, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  if (!head)
    return std::nullopt;
  movedHead out{recorded, base::trimSpace(*head), {}};
  if (out.to.empty() || out.to == recorded)
    return std::nullopt;
  // Commits the task made on top of the recorded one are its work, promoted as such: HEAD
  // descends from it, and every commit between was made after the copy was.
  if (copyAnswer(copy, {"merge-base", "--is-ancestor", recorded, out.to})) {
    auto times = copyAnswer(copy, {"log", "--format=%ct", recorded + ".." + out.to});
    if (!times)
      return std::nullopt;
    const std::vector<std::string> lines = base::split(base::trimSpace(*times), "\n");
    if (std::ranges::all_of(lines, [since](const std::string& t) {
          return std::strtoll(t.c_str(), nullptr, 10) >= static_cast<long long>(since);
        }))
      return std::nullopt;
  }
  auto paths = copyAnswer(copy, {"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                                 "--no-textconv", recorded, out.to, "--"});
  if (!paths)
    return std::nullopt;
  for (const std::string& p : base::split(*paths, std::string_view("\0", 1)))
    if (!p.empty())
      out.paths.push_back(p);
  return out;
}

std::optional<std::string> copyPatchSince(const fs::path& copy, const std::string& commit,
                                          const std::vector<std::string>& paths) {
  if (paths.empty() || !copyHasGitFolder(copy))
    return std::nullopt;
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), kPatchOptions.begin(), kPatchOptions.end());
  args.insert(args.end(), {commit, "--"});
  for (const std::string& p : paths)
    args.push_back(":(literal)" + p);
  return copyAnswer(copy, args);
}

std::vector<gainedWork> gainedCopyWork(const fs::path& copy,
                                       const std::vector<std::string>& knownTips) {
  std::vector<gainedWork> out;
  if (!copyHasGitFolder(copy))
    return out;
  const std::vector<std::string>& patchOptions = kPatchOptions;
  size_t given = 0; // bytes of the patches kept so far
  // The patch `args` writes, or why it is not saved with the paths `names` lists.
  auto patchOf = [&](gainedWork g, std::vector<std::string> args,
                     const std::vector<std::string>& names) {
    const size_t bound = std::min(kGivenBackPatch, kGivenBackAll - given);
    auto ran = runCopyGit(copy, args, std::nullopt, bound);
    if (ran && ran->success() && !ran->outLonger) {
      if (ran->out.empty())
        return;
      given += ran->out.size();
      g.patch = std::move(ran->out);
    } else {
      if (!ran)
        g.notSaved = ran.error().message();
      else if (ran->outLonger)
        g.notSaved = bound < kGivenBackPatch
                         ? "over " + byteSize(kGivenBackAll) + " with the patches before it"
                         : "over " + byteSize(kGivenBackPatch);
      else
        g.notSaved = gitFailure(*ran);
      if (auto listed = copyGitAnswer(copy, names)) {
        std::set<std::string> paths;
        for (const std::string& line : base::split(*listed, "\n"))
          if (!base::trimSpace(line).empty())
            paths.insert(line);
        g.paths.assign(paths.begin(), paths.end());
      }
    }
    out.push_back(std::move(g));
  };
  auto refused = [&out](const base::Error& why) {
    gainedWork g;
    g.name = "what the copy's git held";
    g.notSaved = why.message();
    out.push_back(std::move(g));
  };
  // Every stash entry of the copy was made there: the copy's reflog starts empty. A copy
  // without a stash needs no question.
  struct stat st {};
  if (::lstat((copy / ".git/refs/stash").c_str(), &st) == 0 ||
      base::contains(base::readRegularFile(copy / ".git/packed-refs", kCopyGitAnswer).value_or(""),
                     " refs/stash\n")) {
    auto stashes = copyGitAnswer(copy, {"reflog", "show", "--format=%H", "refs/stash", "--"});
    if (!stashes) {
      refused(stashes.error());
      return out;
    }
    size_t n = 0;
    for (const std::string& line : base::split(*stashes, "\n")) {
      const std::string id = base::trimSpace(line);
      if (id.empty())
        continue;
      std::vector<std::string> args = {"stash", "show", "-p", "--include-untracked"};
      args.insert(args.end(), patchOptions.begin(), patchOptions.end());
      args.push_back(id);
      patchOf({"stash@{" + std::to_string(n) + "}", "stash-" + std::to_string(n) + ".patch", "",
               "git apply"},
              args, {"stash", "show", "--name-only", "--include-untracked", id});
      ++n;
    }
  }
  // Commits on the copy's branches that no branch of the working folder held when it began.
  auto refs = copyGitAnswer(
      copy, {"for-each-ref", "--format=%(objectname) %(refname:short)", "refs/heads"});
  if (!refs) {
    refused(refs.error());
    return out;
  }
  for (const std::string& line : base::split(*refs, "\n")) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
      continue;
    const std::string id = line.substr(0, blank);
    const std::string branch = line.substr(blank + 1);
    if (std::find(knownTips.begin(), knownTips.end(), id) != knownTips.end())
      continue; // where a branch of the working folder stood: nothing new

    std::vector<std::string> range = {id, "--not"};
    range.insert(range.end(), knownTips.begin(), knownTips.end());
    std::vector<std::string> count = {"rev-list", "--count"};
    count.insert(count.end(), range.begin(), range.end());
    auto counted = copyGitAnswer(copy, count);
    if (counted && base::trimSpace(*counted) == "0")
      continue;
    const std::string commits = counted ? base::trimSpace(*counted) : "?";
    std::vector<std::string> args = {"format-patch", "--stdout"};
    args.insert(args.end(), patchOptions.begin(), patchOptions.end());
    args.insert(args.end(), range.begin(), range.end());
    std::vector<std::string> names = {"log", "--name-only", "--format="};
    names.insert(names.end(), range.begin(), range.end());
    patchOf({"branch " + branch + " (" + commits + " commit(s))",
             "branch-" + base::replaceAll(branch, "/", "-") + ".patch", "", "git am"},
            args, names);
  }
  return out;
}

namespace {

// Whether every `.gitattributes` on the way to `rel` is in `copy` what it is in `workspace`
// (both absent counts).
bool sameAttributeFiles(const fs::path& copy, const fs::path& workspace, const std::string& rel) {
  for (fs::path folder = fs::path(rel).parent_path();; folder = folder.parent_path()) {
    const fs::path name = folder / ".gitattributes";
    auto inCopy = base::readRegularFile(copy / name, kMaxGitFile);
    auto inWorkspace = base::readRegularFile(workspace / name, kMaxGitFile);
    struct stat st {};
    const bool copyHas = ::lstat((copy / name).c_str(), &st) == 0;
    const bool workspaceHas = ::lstat((workspace / name).c_str(), &st) == 0;
    if (copyHas != workspaceHas ||
        (copyHas && (!inCopy || !inWorkspace || *inCopy != *inWorkspace)))
      return false;
    if (folder.empty())
      return true;
  }
}

} // namespace

std::set<std::string> copyBackAtCommitted(const fs::path& copy, const fs::path& workspace,
                                          std::string_view head,
                                          const std::vector<std::string>& rels) {
  std::set<std::string> out;
  if (rels.empty() || head.empty())
    return out;
  // The working folder's own git, as the user's: its attributes, conversions and filters.
  platform::ProcessOptions options;
  options.unsetEnv = {"GIT_*"};
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}};
  // HEAD's entries, one question for all: "<commit>:./<path>" names the path from the working
  // folder. A name the batch cannot take is kept.
  std::string question;
  std::vector<std::string> asked;
  for (const std::string& rel : rels) {
    if (base::contains(rel, "\n")) {
      out.insert(rel);
      continue;
    }
    question += std::string(head) + ":./" + rel + "\n";
    asked.push_back(rel);
  }
  platform::ProcessOptions ask = options;
  ask.stdinText = std::move(question);
  auto entries = runInCopy(copy, workspace, {"git", "cat-file", "--batch-check"}, ask,
                           kCopyGitAnswer, copyGitUse::judging);
  if (!entries || !entries->success() || entries->outLonger) {
    out.insert(asked.begin(), asked.end());
    return out;
  }
  const std::vector<std::string> lines = base::split(entries->out, "\n");
  std::vector<std::pair<std::string, std::string>> committed; // (path, HEAD's object)
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string& rel = asked[i];
    // "<object> blob <size>", or "<name> missing": a path HEAD lacks was never committed.
    const std::vector<std::string> entry =
        i < lines.size() ? base::split(lines[i], " ") : std::vector<std::string>{};
    if (entry.size() == 3 && entry[1] == "blob")
      committed.emplace_back(rel, entry[0]);
    else if (entry.size() != 3 && (i >= lines.size() || !lines[i].ends_with(" missing")))
      out.insert(rel);
  }
  // Hashed together where the working folder is the top of its work tree and the copy's
  // attribute files on the path are the working folder's: git then reads the copy's files as
  // the work tree of the working folder's repository. The others one by one, from the working
  // folder.
  std::vector<std::pair<std::string, std::string>> each;
  std::vector<std::pair<std::string, std::string>> together;
  struct stat st {};
  const bool top = ::lstat((workspace / ".git").c_str(), &st) == 0;
  for (auto& c : committed)
    (top && sameAttributeFiles(copy, workspace, c.first) ? together : each).push_back(std::move(c));
  if (!together.empty()) {
    platform::ProcessOptions all = options;
    all.env.emplace_back("GIT_DIR", (workspace / ".git").string());
    all.env.emplace_back("GIT_WORK_TREE", copy.string());
    std::string paths;
    for (const auto& c : together)
      paths += c.first + "\n";
    all.stdinText = std::move(paths);
    auto hashed = runInCopy(copy, copy, {"git", "hash-object", "--stdin-paths"}, all,
                            together.size() * 80 + kMaxGitFile, copyGitUse::judging);
    const std::vector<std::string> ids =
        hashed && !hashed->outLonger ? base::split(hashed->out, "\n") : std::vector<std::string>{};
    // A file git could not hash stops the run: those after it are asked one by one.
    for (size_t i = 0; i < together.size(); ++i) {
      const std::string id = i < ids.size() ? base::trimSpace(ids[i]) : "";
      if (id.empty())
        each.push_back(std::move(together[i]));
      else if (id == together[i].second)
        out.insert(together[i].first);
    }
  }
  for (const auto& [rel, id] : each) {
    auto hashed = runInCopy(copy, workspace,
                            {"git", "hash-object", "--path=" + rel, "--", (copy / rel).string()},
                            options, kMaxGitFile, copyGitUse::judging);
    if (!hashed || !hashed->success() || base::trimSpace(hashed->out) == id)
      out.insert(rel);
  }
  return out;
}

std::set<std::string> copyIndexTracks(const fs::path& copy, const std::vector<std::string>& rels) {
  std::set<std::string> out;
  if (rels.empty() || !copyHasGitFolder(copy))
    return out;
  // The whole index once: the paths asked about may be many files and folders.
  auto listed = copyGitAnswer(copy, {"ls-files", "--cached", "-z"});
  if (!listed)
    return out;
  const std::set<std::string> asked(rels.begin(), rels.end());
  for (const std::string& p : base::split(*listed, std::string_view("\0", 1))) {
    if (p.empty())
      continue;
    for (size_t end = p.size(); end != std::string::npos && end > 0; end = p.rfind('/', end - 1))
      if (asked.contains(p.substr(0, end))) {
        out.insert(p);
        break;
      }
  }
  return out;
}

std::set<std::string> copyStillIgnores(const fs::path& copy, const std::vector<std::string>& rels) {
  std::set<std::string> out(rels.begin(), rels.end());
  if (rels.empty() || !copyHasGitFolder(copy))
    return out;
  std::string input;
  for (const std::string& rel : rels)
    input += rel + std::string(1, '\0');
  // The user's own excludes file counts as in the working folder: the copy's git reads no user
  // configuration.
  project::GitSettings settings;
  if (std::string excludes = userExcludesFile(); !excludes.empty())
    settings.emplace_back("core.excludesFile", excludes);
  auto ran = runCopyGit(copy, {"check-ignore", "--stdin", "-z"}, input, kCopyGitAnswer, settings);
  if (!ran || ran->outLonger || ran->signal != 0 || (ran->exitCode != 0 && ran->exitCode != 1))
    return out; // without an answer everything stays as the working folder's git judged it
  std::set<std::string> ignored;
  for (const std::string& p : base::split(ran->out, std::string_view("\0", 1)))
    if (!p.empty())
      ignored.insert(p);
  return ignored;
}

void markRelocatedLinksUnchanged(const fs::path& copy, const std::vector<fs::path>& links) {
  if (links.empty() || !copyHasGitFolder(copy))
    return;
  std::vector<std::string> args = {"ls-files", "-z", "--"};
  for (const fs::path& link : links)
    args.push_back(":(literal)" + link.generic_string());
  auto tracked = copyGitAnswer(copy, args);
  if (!tracked || tracked->empty())
    return;
  // Marked only where git tracks them: git refuses the whole list for one it does not know.
  (void)runCopyGit(copy, {"update-index", "--assume-unchanged", "-z", "--stdin"}, *tracked);
}

} // namespace cmd

namespace cmd {

namespace {

// A bound on the entries looked at when following what a repository's git directory leads to:
// starting a command never walks a whole disk a link happens to name.
constexpr size_t kMaxReachEntries = 200000;

// Whether `dir` is a git directory (a repository's `.git`, a bare repository or a worktree's
// folder of the common one).
bool isGitDirectory(const fs::path& dir) {
  return isFile(dir / "HEAD") && (isFolder(dir / "objects") || isFile(dir / "commondir"));
}

class gitReach {
public:
  explicit gitReach(const std::vector<fs::path>& known) {
    for (const fs::path& p : known)
      known_.insert(resolvedOrSelf(p));
  }

  // A git directory of the user's: everything in it is walked for links and alternates.
  void gitDirectory(const fs::path& dir) {
    const fs::path r = resolvedOrSelf(dir);
    if (!walked_.insert(r).second)
      return;
    walk(r);
  }
  // An object store git borrows: its own alternates are followed.
  void store(const fs::path& objects) {
    const fs::path r = resolvedOrSelf(objects);
    if (!stores_.insert(r).second || !isFolder(r))
      return;
    add(r);
    alternates(r);
  }
  std::vector<fs::path> take() { return std::move(out_); }

private:
  static fs::path resolvedOrSelf(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? p.lexically_normal() : r;
  }

  void add(const fs::path& p) {
    if (known_.insert(p).second)
      out_.push_back(p);
  }

  // The stores an object store's alternates name, relative ones from the store itself.
  void alternates(const fs::path& objects) {
    auto text = base::readRegularFileFollowingLinks(objects / "info" / "alternates", kMaxGitFile);
    if (!text)
      return;
    for (const std::string& raw : base::split(*text, "\n")) {
      const std::string line = base::trimSpace(raw);
      if (line.empty() || line.starts_with('#'))
        continue;
      fs::path named = alternateLine(line);
      store(named.is_relative() ? objects / named : named);
    }
  }

  // Where a link inside a git directory leads: the whole repository when it leads into one
  // (git-new-workdir links config, hooks, refs, objects and packed-refs into another's),
  // otherwise the target itself, walked for further links when it is a folder.
  void linkTarget(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec)
      return; // a dangling link: nothing is there to write through
    for (fs::path up = target; !up.empty() && up != up.root_path(); up = up.parent_path()) {
      if (isGitDirectory(up)) {
        add(up);
        gitDirectory(up);
        return;
      }
    }
    add(target);
    if (isFolder(target) && walked_.insert(target).second)
      walk(target);
  }

  void walk(const fs::path& top) {
    std::vector<fs::path> pending = {top};
    while (!pending.empty() && entries_ < kMaxReachEntries) {
      const fs::path dir = std::move(pending.back());
      pending.pop_back();
      DIR* listing = ::opendir(dir.c_str());
      if (listing == nullptr)
        continue;
      std::vector<fs::path> links;
      while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || ++entries_ > kMaxReachEntries)
          continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat((dir / name).c_str(), &st) != 0)
            continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR)
          pending.push_back(dir / name);
        else if (type == DT_LNK)
          links.push_back(dir / name);
        else if (name == "alternates" && dir.filename() == "info")
          store(dir.parent_path());
      }
      ::closedir(listing);
      for (const fs::path& link : links)
        linkTarget(link);
    }
  }

  std::set<fs::path> known_;  // named already, by the caller or here
  std::set<fs::path> walked_; // folders walked for links
  std::set<fs::path> stores_;
  std::vector<fs::path> out_;
  size_t entries_ = 0;
};

} // namespace

std::vector<fs::path> gitReadsBeyond(const std::vector<fs::path>& readOnly) {
  gitReach reach(readOnly);
  for (const fs::path& p : readOnly) {
    // A sandbox copy's repository is the commands' own: where its links lead is not followed.
    if (p.empty() || gitAnswerFolder(p) != p)
      continue;
    if (isGitDirectory(p))
      reach.gitDirectory(p);
    else if (p.filename() == "objects" && isFolder(p / "info"))
      reach.store(p);
  }
  return reach.take();
}

base::Result<std::string> askCopyGit(const fs::path& copy, const std::vector<std::string>& args) {
  if (!copyHasGitFolder(copy))
    return base::fail("the copy has no repository of its own");
  return copyGitAnswer(copy, args);
}

} // namespace cmd
