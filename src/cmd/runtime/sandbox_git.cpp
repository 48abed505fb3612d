#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox_parts.h"
#include "platform/process.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// Git's small files (HEAD, a .git file, commondir, config): never large.
constexpr uintmax_t kMaxGitFile = 4u << 20;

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

base::Result<void> copyIfPresent(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {};
  if (::mkdir(to.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(runtimeOSError("mkdir", to.parent_path(), errno));
  return copyRegularFile(from, to, st.st_mode & 0777);
}

// The refs folder: loose refs are files, a symbolic ref may be a link.
base::Result<void> copyRefs(const fs::path& from, const fs::path& to) {
  if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(runtimeOSError("mkdir", to, errno));
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(from, ec)) {
    struct stat st {};
    if (::lstat((from / name).c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      TRY(copyRefs(from / name, to / name));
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
                               const pathRelocation& paths);

// The repository `to` gets the state of the one at `gitDir` (whose shared part is `commonDir`,
// the same folder unless it is a worktree's): what commands change is copied, and the objects
// are borrowed. Git never writes into an alternate object store.
base::Result<void> copyRepositoryState(const fs::path& gitDir, const fs::path& commonDir,
                                       const fs::path& to, const pathRelocation& paths) {
  std::error_code made;
  fs::create_directories(to, made); // a submodule's folder of repositories is made with it
  if (made)
    return base::fail(runtimeOSError("mkdir", to, made.value()));
  TRY(copyIfPresent(gitDir / "HEAD", to / "HEAD"));
  TRY(copyIfPresent(gitDir / "index", to / "index"));
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(gitDir, ec))
    if (name.starts_with("sharedindex.")) // the rest of a split index
      TRY(copyIfPresent(gitDir / name, to / name));
  TRY(copyIfPresent(commonDir / "packed-refs", to / "packed-refs"));
  TRY(copyIfPresent(commonDir / "shallow", to / "shallow"));
  TRY(copyIfPresent(commonDir / "info" / "exclude", to / "info" / "exclude"));
  TRY(copyRefs(commonDir / "refs", to / "refs"));
  if (gitDir != commonDir && isFolder(gitDir / "refs")) // a worktree's own (bisect, worktree)
    TRY(copyRefs(gitDir / "refs", to / "refs"));
  for (const char* sub : {"refs/heads", "refs/tags", "objects/info", "objects/pack"}) {
    fs::create_directories(to / sub, ec);
    if (ec)
      return base::fail(runtimeOSError("mkdir", to / sub, ec.value()));
  }
  fs::path objects = fs::canonical(commonDir / "objects", ec);
  if (ec)
    return base::fail(runtimeOSError("open", commonDir / "objects", ec.value()));
  TRY(base::writeFile(to / "objects" / "info" / "alternates", objects.string() + "\n", 0644));

  // The configuration, with its paths into the source moved to the copy. A worktree of a bare
  // repository reads as bare from the common configuration; the copy is a work tree. A file
  // system monitor watches the source, not the copy.
  std::string config;
  if (isFile(commonDir / "config")) {
    TRY_ASSIGN(config, base::readRegularFileFollowingLinks(commonDir / "config", kMaxGitFile));
  }
  config = paths.relocateText(config, "= \t\"", " \t\r\n\"");
  if (!config.empty() && config.back() != '\n')
    config += '\n';
  TRY(copyIfPresent(gitDir / "config.worktree", to / "config.worktree"));
  // Copied files keep their times but not their inode numbers: git compares only what the copy
  // keeps, so the index copied with them holds, and a first status need not read every file.
  config += "[core]\n\tbare = false\n\tfsmonitor = false\n\tcheckStat = minimal\n"
            "\ttrustctime = false\n";
  TRY(base::writeFile(to / "config", config, 0644));

  // Submodules' repositories, at any depth of their names.
  if (isFolder(commonDir / "modules"))
    TRY(copyModules(commonDir / "modules", to / "modules", paths));
  return {};
}

// A folder of submodules' repositories: a name with slashes is a folder of folders.
base::Result<void> copyModules(const fs::path& from, const fs::path& to,
                               const pathRelocation& paths) {
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(from, ec)) {
    const fs::path module = from / name;
    if (!isFolder(module))
      continue;
    if (isFile(module / "HEAD") && isFolder(module / "objects")) {
      TRY(copyRepositoryState(module, module, to / name, paths));
    } else {
      fs::create_directories(to, ec);
      TRY(copyModules(module, to / name, paths));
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

base::Result<void> makeCopyRepository(const pathRelocation& paths,
                                      const std::vector<fs::path>& gitFiles) {
  const fs::path dotGit = paths.source() / ".git";
  struct stat st {};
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
  if (isFile(gitDir / "commondir")) {
    TRY_ASSIGN(std::string common, firstLine(gitDir / "commondir"));
    commonDir =
        fs::path(common).is_relative() ? (gitDir / common).lexically_normal() : fs::path(common);
  }
  if (!isFile(gitDir / "HEAD") || !isFolder(commonDir / "objects"))
    return {}; // not a repository git would use either
  TRY(copyRepositoryState(gitDir, commonDir, paths.copy() / ".git", paths));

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

void markRelocatedLinksUnchanged(const fs::path& copy, const std::vector<fs::path>& links) {
  if (links.empty() || !isFolder(copy / ".git"))
    return;
  platform::ProcessOptions options;
  options.dir = copy;
  options.timeout = std::chrono::seconds(60);
  std::vector<std::string> argv = {"git", "ls-files", "-z", "--"};
  for (const fs::path& link : links)
    argv.push_back(":(literal)" + link.generic_string());
  auto tracked = platform::runProcess(argv, options);
  if (!tracked || !tracked->success() || tracked->out.empty())
    return;
  // Marked only where git tracks them: git refuses the whole list for one it does not know.
  options.stdinText = tracked->out;
  platform::runProcess({"git", "update-index", "--assume-unchanged", "-z", "--stdin"}, options);
}

} // namespace cmd
