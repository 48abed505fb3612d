#include "cmd/runtime/sandbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox_parts.h"
#include "cmd/runtime/secret_guard.h"
#include "platform/interrupt.h"
#include "platform/isolation.h"
#include "project/upload_rule.h"

namespace cmd {

namespace fs = std::filesystem;

// How much of a file is copied or hashed between two looks at the interruption: a few
// milliseconds of work, so that a signal or a cancellation acts at once even in a large file.
constexpr off_t kCopyPiece = off_t{16} << 20;
constexpr size_t kHashPiece = size_t{1} << 20;

bool copyWorkInterrupted(const base::Context& ctx) {
  return ctx.done() || platform::interrupt::context().done();
}

// Copies the bytes of [from, to) of `in` to the same place in `out`, in the kernel where it can.
static base::Result<void> copyRange(int in, int out, off_t from, off_t to, const fs::path& source,
                                    const fs::path& destination, const base::Context& ctx) {
  off_t inPos = from;
  off_t outPos = from;
  while (inPos < to) {
    if (copyWorkInterrupted(ctx))
      return base::fail(base::ErrCanceled());
    ssize_t n = ::copy_file_range(in, &inPos, out, &outPos,
                                  static_cast<size_t>(std::min(to - inPos, kCopyPiece)), 0);
    if (n > 0)
      continue;
    if (n == 0)
      return {}; // the file got shorter meanwhile
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return base::fail(runtimeOSError("copy", destination, errno));
    // Not between these two file systems: through a buffer.
    char buf[1 << 16];
    off_t pieceEnd = inPos + kCopyPiece;
    while (inPos < to) {
      if (inPos >= pieceEnd) {
        if (copyWorkInterrupted(ctx))
          return base::fail(base::ErrCanceled());
        pieceEnd = inPos + kCopyPiece;
      }
      ssize_t got =
          ::pread(in, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, to - inPos)), inPos);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return base::fail(runtimeOSError("read", source, errno));
      if (got == 0)
        return {};
      for (ssize_t done = 0; done < got;) {
        ssize_t put = ::pwrite(out, buf + done, static_cast<size_t>(got - done), outPos);
        if (put < 0 && errno == EINTR)
          continue;
        if (put < 0)
          return base::fail(runtimeOSError("write", destination, errno));
        done += put;
        outPos += put;
      }
      inPos += got;
    }
  }
  return {};
}

base::Result<void> copyRegularFile(const fs::path& source, const fs::path& destination, mode_t mode,
                                   const base::Context& ctx) {
  uniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return base::fail(runtimeOSError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return base::fail(runtimeOSError("stat", source, errno));
  uniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      mode & 0777));
  if (!out.valid())
    return base::fail(runtimeOSError("open", destination, errno));
  if (::fchmod(out.get(), mode & 0777) != 0)
    return base::fail(runtimeOSError("chmod", destination, errno));
  TRY(base::copyDataRuns(
      in.get(), out.get(), st.st_size, destination, [&](int64_t from, int64_t to) {
        return copyRange(in.get(), out.get(), from, to, source, destination, ctx);
      }));
  // The source's times: tools that compare them (make, git's index) see the copy as the same.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0)
    return base::fail(runtimeOSError("utimes", destination, errno));
  if (::close(out.release()) != 0)
    return base::fail(runtimeOSError("close", destination, errno));
  return {};
}

namespace {

constexpr size_t kChangeLineLimit = 8;
constexpr int kSandboxPreviewLines = 6;

// The interruption path removes a live sandbox (a copy of the working folder, secrets
// included) when the program ends on a signal; a normal exit removes what is left at exit.
void registerLive(const fs::path& dir) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(platform::interrupt::removeRecordedFolders); });
  platform::interrupt::recordFolder(dir.string());
}

void unregisterLive(const fs::path& dir) {
  platform::interrupt::forgetFolder(dir.string());
}

bool isRealDirectory(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<void> linkTo(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec)
    return base::fail(runtimeOSError("symlink", link, ec.value()));
  return {};
}

// The entries of the folder `from`, by name, once the new folder `to` that stands in for it is
// made.
base::Result<std::vector<std::string>> standInFolder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  std::vector<std::string> names = sortedEntryNames(from, ec);
  if (ec)
    return base::fail(runtimeOSError("open", from, ec.value()));
  if (::mkdir(to.c_str(), 0755) != 0)
    return base::fail(runtimeOSError("mkdir", to, errno));
  return names;
}

// A real folder `to` holding, for each entry of the folder `from`, the same link, or a link to a
// file that is no link.
base::Result<void> standInLinks(const fs::path& from, const fs::path& to) {
  TRY_ASSIGN(std::vector<std::string> names, standInFolder(from, to));
  std::error_code ec;
  for (const std::string& name : names) {
    if (fs::is_symlink(fs::symlink_status(from / name, ec))) {
      fs::copy_symlink(from / name, to / name, ec);
      if (ec)
        return base::fail(runtimeOSError("symlink", to / name, ec.value()));
    } else {
      TRY(linkTo(from / name, to / name));
    }
  }
  return {};
}

base::Result<void> standInPackages(const fs::path& from, const fs::path& to, bool scope);

// A real folder `to` standing for the installed package `from`: a link to each of its entries,
// and its own node_modules stood in for the same way. A package manager then reads the package
// as installed where it stands; a link in its place reads as a package linked from elsewhere,
// which the next install in the copy replaces, and with it the whole tree.
base::Result<void> standInPackage(const fs::path& from, const fs::path& to) {
  TRY_ASSIGN(std::vector<std::string> names, standInFolder(from, to));
  for (const std::string& name : names) {
    if (name == "node_modules" && isRealDirectory(from / name))
      TRY(standInPackages(from / name, to / name, false));
    else
      TRY(linkTo(from / name, to / name));
  }
  return {};
}

// A real folder `to` whose entries stand for those of the installed-packages folder `from`: a
// link is copied as the same link (a workspace package linked relatively then resolves to the
// copy's edited sources), a scope folder is built the same way, .bin is a folder of the copy
// holding the same links (a package manager installing in the copy writes its commands there),
// each package is a folder of the copy standing for the workspace's, .pnpm is a link to the
// workspace's, and tool caches (.cache, .vite, ...) are left out so a build makes its own.
base::Result<void> standInPackages(const fs::path& from, const fs::path& to, bool scope) {
  TRY_ASSIGN(std::vector<std::string> names, standInFolder(from, to));
  std::error_code ec;
  for (const std::string& name : names) {
    fs::path entry = from / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
      return base::fail(runtimeOSError("lstat", entry, errno));
    if (S_ISLNK(st.st_mode)) {
      fs::copy_symlink(entry, to / name, ec);
      if (ec)
        return base::fail(runtimeOSError("symlink", to / name, ec.value()));
    } else if (S_ISDIR(st.st_mode) && !scope && name.starts_with('@')) {
      TRY(standInPackages(entry, to / name, true));
    } else if (S_ISREG(st.st_mode) && !scope && name == ".package-lock.json") {
      // The package manager rewrites it on every install: the copy's own, or an install in
      // the copy would rewrite the workspace's.
      TRY(copyRegularFile(entry, to / name, st.st_mode & 0777));
    } else if (S_ISDIR(st.st_mode) && !scope && name == ".bin") {
      TRY(standInLinks(entry, to / name));
    } else if (S_ISDIR(st.st_mode) && !name.starts_with('.')) {
      TRY(standInPackage(entry, to / name));
    } else if (name == ".pnpm" || !S_ISDIR(st.st_mode)) {
      TRY(linkTo(entry, to / name));
    }
  }
  return {};
}

// What a copy will make, in order, planned before anything is made so that the space it needs
// is known first. Paths of `to` are relative to the copy.
struct copyStep {
  enum class kind { folder, link, file, packages } what;
  fs::path from;
  fs::path to;
  mode_t mode = 0;
};

struct copyPlan {
  std::vector<copyStep> steps;
  std::vector<fs::path> virtualenvs;  // relative
  std::vector<fs::path> gitFiles;     // submodules' `.git` files, relative
  std::vector<fs::path> repositories; // nested repositories given a `.git` folder, relative
  uintmax_t allocated = 0;            // the blocks of the regular files, in bytes
};

// `packages` is the workspace folder that corresponds to `src`, or empty: its node_modules,
// which the copy leaves out, is stood in for. A virtualenv is copied whole: its installed
// packages hold folders named like the left-out ones (pip's own "build").
base::Result<void> planCopy(const fs::path& src, const fs::path& rel, fs::path packages,
                            const treeFolders& folders, copyPlan& plan, bool whole = false) {
  std::error_code ec;
  std::vector<std::string> names = sortedEntryNames(src, ec);
  if (ec)
    return base::fail(runtimeOSError("open", src, ec.value()));
  if (!whole && project::isVirtualenv(src)) {
    plan.virtualenvs.push_back(rel);
    whole = true;
    packages.clear();
  }
  bool modulesCopied = false; // a node_modules that is a link or a file is copied as it is
  for (const std::string& name : names) {
    fs::path from = src / name;
    fs::path to = rel / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
      return base::fail(runtimeOSError("lstat", from, errno));
    if (rel.empty() && name == ".git")
      continue; // the copy's repository is made apart
    if (name == ".git" && !whole &&
        std::ranges::find(folders.repositories(), rel.generic_string()) !=
            folders.repositories().end()) {
      plan.repositories.push_back(rel); // made apart too, as the top's is
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      plan.steps.push_back({copyStep::kind::link, from, to});
      modulesCopied |= name == "node_modules";
    } else if (S_ISDIR(st.st_mode)) {
      if (!whole && folders.leftOut(to.generic_string(), treeWalk::copy))
        continue;
      plan.steps.push_back({copyStep::kind::folder, {}, to});
      TRY(planCopy(from, to, packages.empty() ? fs::path() : packages / name, folders, plan,
                   whole));
    } else if (S_ISREG(st.st_mode)) {
      plan.steps.push_back({copyStep::kind::file, from, to, st.st_mode & 0777});
      plan.allocated += static_cast<uintmax_t>(st.st_blocks) * 512;
      modulesCopied |= name == "node_modules";
      if (name == ".git")
        plan.gitFiles.push_back(to);
    }
    // Sockets, pipes and devices are not workspace content; opening a pipe would block.
  }
  if (!packages.empty() && !modulesCopied && isRealDirectory(packages / "node_modules"))
    plan.steps.push_back(
        {copyStep::kind::packages, packages / "node_modules", rel / "node_modules"});
  return {};
}

// Whether a relative link target at `rel` stays below the folder that holds `rel`'s top.
bool relativeTargetStaysInside(const fs::path& rel, const fs::path& target) {
  int depth = 0;
  for (const fs::path& part : rel.parent_path())
    depth += part == ".." ? -1 : (part == "." ? 0 : 1);
  for (const fs::path& part : target) {
    if (part == "..")
      --depth;
    else if (part != "." && !part.empty())
      ++depth;
    if (depth < 0)
      return false;
  }
  return true;
}

// A link whose target was moved to name the copy is added to `relocated`.
base::Result<void> makeStep(const copyStep& step, const fs::path& dst, const pathRelocation& paths,
                            const base::Context& ctx, std::vector<fs::path>& relocated) {
  const fs::path to = dst / step.to;
  switch (step.what) {
  case copyStep::kind::folder:
    if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST)
      return base::fail(runtimeOSError("mkdir", to, errno));
    return {};
  case copyStep::kind::link: {
    std::error_code ec;
    fs::path target = fs::read_symlink(step.from, ec);
    if (ec)
      return base::fail(runtimeOSError("readlink", step.from, ec.value()));
    if (std::string moved = relocatedLinkTarget(paths, step.to, target); !moved.empty()) {
      target = moved;
      relocated.push_back(step.to);
    }
    fs::create_symlink(target, to, ec);
    if (ec)
      return base::fail(runtimeOSError("symlink", to, ec.value()));
    return {};
  }
  case copyStep::kind::file:
    return copyRegularFile(step.from, to, step.mode, ctx);
  case copyStep::kind::packages:
    return standInPackages(step.from, to, false);
  }
  return {};
}

// The part of a file of a virtualenv's bin/ that names its interpreter: the #! line, and after
// pip's "#!/bin/sh" the line that execs the interpreter.
size_t interpreterLinesEnd(std::string_view content) {
  if (!content.starts_with("#!"))
    return 0;
  size_t first = content.find('\n');
  if (first == std::string_view::npos)
    return content.size();
  if (content.substr(0, first) != "#!/bin/sh" || !content.substr(first + 1).starts_with("'''exec'"))
    return first;
  size_t second = content.find('\n', first + 1);
  return second == std::string_view::npos ? content.size() : second;
}

// Larger than any script of a virtualenv's bin/: a bound on what is read of the workspace.
constexpr uintmax_t kMaxVirtualenvScript = 64u << 20;
// Larger than any .pth file, editable finder or .egg-link.
constexpr uintmax_t kMaxPackagingFile = 8u << 20;
// Where a path begins in shell and Python text, and where an unquoted one ends.
constexpr std::string_view kPathStarts = "'\"= \t:!";
constexpr std::string_view kPathEnds = " \t\r\n'\":;";
constexpr std::string_view kQuotes = "'\"";

// Paths into the source in the places of a copied virtualenv that name its files: each is
// rewritten to name the copy, and the first place that still names the source is kept.
class virtualenvRelocation {
public:
  // Where a rewritten file goes: over the file itself, unless given.
  using writer = std::function<base::Result<void>(const fs::path& file, const std::string& text)>;

  virtualenvRelocation(const pathRelocation& paths, fs::path venv, writer write = {})
      : paths_(paths), venv_(std::move(venv)), write_(std::move(write)) {}

  base::Result<void> run() {
    TRY(configuration());
    TRY(scripts());
    return packages();
  }
  // What names installed packages only (the .pth files, .egg-links and the modules the .pth
  // files import).
  base::Result<void> packages() {
    for (const fs::path& site : siteFolders())
      TRY(sitePackages(site));
    return {};
  }
  const std::string& firstLeft() const { return firstLeft_; }

private:
  void left(const fs::path& file) {
    if (firstLeft_.empty())
      firstLeft_ = file.lexically_relative(paths_.copy()).generic_string();
  }

  base::Result<void> rewrite(const fs::path& file, const std::string& before,
                             const std::string& after) {
    if (after == before)
      return {};
    if (write_)
      return write_(file, after);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
      return base::fail(runtimeOSError("lstat", file, errno));
    platform::interrupt::WriteGuard writing;
    return base::writeFile(file, after, st.st_mode & 07777);
  }

  // pyvenv.cfg: the interpreter's home and the command that made the virtualenv.
  base::Result<void> configuration() {
    const fs::path file = venv_ / "pyvenv.cfg";
    auto content = base::readRegularFile(file, kMaxPackagingFile);
    if (!content) {
      left(file);
      return {};
    }
    std::string moved = paths_.relocateText(*content, kPathStarts, kPathEnds);
    if (paths_.namesSource(moved, kPathStarts, kPathEnds))
      left(file);
    return rewrite(file, *content, moved);
  }

  // bin/: the interpreter lines of programs and the whole of the activate scripts.
  base::Result<void> scripts() {
    std::error_code ec;
    for (const std::string& name : sortedEntryNames(venv_ / "bin", ec)) {
      const fs::path file = venv_ / "bin" / name;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;
      const bool activate = name.starts_with("activate");
      // Of a program only the opening is read, unless it names the folder there.
      constexpr size_t kHead = 4096;
      auto head = base::readRegularFile(file, activate ? kMaxVirtualenvScript : UINTMAX_MAX,
                                        activate ? SIZE_MAX : kHead);
      if (!head) {
        left(file);
        continue;
      }
      const size_t end = activate ? head->size() : interpreterLinesEnd(*head);
      const std::string_view part = std::string_view(*head).substr(0, end);
      std::string moved = paths_.relocateText(part, kPathStarts, kPathEnds);
      if (paths_.namesSource(moved, kPathStarts, kPathEnds))
        left(file);
      if (moved == part)
        continue;
      std::string content = std::move(*head);
      if (!activate && content.size() == kHead) {
        auto whole = base::readRegularFile(file, kMaxVirtualenvScript);
        if (!whole) {
          left(file);
          continue;
        }
        content = std::move(*whole);
      }
      moved.append(std::string_view(content).substr(end));
      TRY(rewrite(file, content, moved));
    }
    return {};
  }

  std::vector<fs::path> siteFolders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const char* lib : {"lib", "lib64"}) {
      if (!isRealDirectory(venv_ / lib))
        continue; // lib64 is mostly a link to lib
      for (const std::string& name : sortedEntryNames(venv_ / lib, ec))
        if (name.starts_with("python") && isRealDirectory(venv_ / lib / name / "site-packages"))
          out.push_back(venv_ / lib / name / "site-packages");
    }
    if (isRealDirectory(venv_ / "Lib" / "site-packages"))
      out.push_back(venv_ / "Lib" / "site-packages");
    return out;
  }

  base::Result<void> sitePackages(const fs::path& site) {
    std::error_code ec;
    std::vector<std::string> modules;
    for (const std::string& name : sortedEntryNames(site, ec)) {
      if (name.ends_with(".pth"))
        TRY(pathFile(site / name, &modules));
      else if (name.ends_with(".egg-link"))
        TRY(pathFile(site / name, nullptr));
    }
    std::sort(modules.begin(), modules.end());
    modules.erase(std::unique(modules.begin(), modules.end()), modules.end());
    for (const std::string& module : modules)
      TRY(importedModule(site, module));
    return {};
  }

  // A .pth file (or an .egg-link): its path lines, and the modules its import lines name.
  base::Result<void> pathFile(const fs::path& file, std::vector<std::string>* modules) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return {};
    auto content = base::readRegularFile(file, kMaxPackagingFile);
    if (!content) {
      left(file);
      return {};
    }
    std::vector<std::string> lines = base::split(*content, "\n");
    bool stillNames = false;
    for (std::string& line : lines) {
      const std::string text = base::trimSpace(line);
      if (text.empty() || text.starts_with('#'))
        continue;
      if (modules != nullptr && (text.starts_with("import ") || text.starts_with("import\t"))) {
        line = paths_.relocateText(line, kPathStarts, kPathEnds);
        stillNames |= paths_.namesSource(line, kPathStarts, kPathEnds);
        importedNames(text, *modules);
        continue;
      }
      // A path, absolute or relative to the site folder; a relative one names the copy.
      if (std::string moved = paths_.relocated(text); !moved.empty())
        line.replace(line.find(text), text.size(), moved);
      stillNames |= paths_.namesSource(line, "", "\r\n");
    }
    if (stillNames)
      left(file);
    return rewrite(file, *content, base::join(lines, "\n"));
  }

  // "import a, b.c as d; a.install()" names a and b.
  static void importedNames(std::string_view line, std::vector<std::string>& out) {
    std::string_view names = line.substr(6);
    names = names.substr(0, names.find(';'));
    for (const std::string& part : base::split(names, ",")) {
      std::string name = base::trimSpace(part);
      name = name.substr(0, name.find_first_of(" \t."));
      if (!name.empty())
        out.push_back(name);
    }
  }

  // The string constants of a module a .pth file imports (an editable install's finder names
  // the package's sources there). A module found only compiled cannot be rewritten.
  base::Result<void> importedModule(const fs::path& site, const std::string& module) {
    for (const fs::path& source : {site / (module + ".py"), site / module / "__init__.py"}) {
      struct stat st {};
      if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;
      auto content = base::readRegularFile(source, kMaxPackagingFile);
      if (!content) {
        left(source);
        return {};
      }
      std::string moved = paths_.relocateText(*content, kQuotes, kPathEnds);
      if (paths_.namesSource(moved, kQuotes, kPathEnds))
        left(source);
      return rewrite(source, *content, moved);
    }
    std::error_code ec;
    for (const std::string& name : sortedEntryNames(site, ec)) {
      if (!name.starts_with(module + ".") || name.ends_with(".pth") || name.ends_with(".py"))
        continue;
      const fs::path compiled = site / name;
      auto content = base::readRegularFile(compiled, kMaxPackagingFile);
      if (!content || paths_.namesSource(*content, kQuotes, kPathEnds))
        left(compiled);
    }
    return {};
  }

  const pathRelocation& paths_;
  fs::path venv_;
  writer write_;
  std::string firstLeft_;
};

} // namespace

std::vector<std::pair<fs::path, fs::path>>
activatedVirtualenvStandIns(const std::vector<fs::path>& sources, const fs::path& copy,
                            const fs::path& into) {
  std::vector<std::pair<fs::path, fs::path>> out;
  std::error_code ec;
  const fs::path resolvedCopy = fs::weakly_canonical(copy, ec);
  auto within = [](const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  std::set<fs::path> seen;
  for (const char* name : {"VIRTUAL_ENV", "CONDA_PREFIX"}) {
    auto named = base::getEnv(name);
    if (!named || !fs::path(*named).is_absolute())
      continue;
    const fs::path venv = fs::weakly_canonical(*named, ec);
    if (ec || !isRealDirectory(venv) || !seen.insert(venv).second || within(venv, resolvedCopy))
      continue;
    // One inside a source is copied with it and relocated there.
    if (std::ranges::any_of(sources, [&](const fs::path& s) {
          return !s.empty() && within(venv, fs::weakly_canonical(s, ec));
        }))
      continue;
    for (const fs::path& source : sources) {
      if (source.empty())
        continue;
      const pathRelocation paths(source, copy);
      // Each rewritten file is written anew, then taken from there by the next source.
      virtualenvRelocation relocation(
          paths, venv, [&](const fs::path& file, const std::string& text) -> base::Result<void> {
            auto standing = std::ranges::find_if(
                out, [&file](const auto& standIn) { return standIn.second == file; });
            fs::path standIn = standing != out.end() ? standing->first
                                                     : into / fmt::format("venv-{}-{}", out.size(),
                                                                          file.filename().string());
            TRY(base::writeFile(standIn, text, 0644));
            if (standing == out.end())
              out.emplace_back(standIn, file);
            return {};
          });
      if (!relocation.packages())
        continue; // what cannot be read stays as the environment has it
    }
  }
  return out;
}

// A link that leads into the source, by an absolute path or by a relative one that climbs out
// of it and back in, leads to the same place in the copy.
std::string relocatedLinkTarget(const pathRelocation& paths, const fs::path& rel,
                                const fs::path& target) {
  if (target.is_absolute())
    return paths.relocated(target.string());
  if (relativeTargetStaysInside(rel, target))
    return {};
  return paths.relocated((paths.source() / rel.parent_path() / target).lexically_normal().string());
}

// "1.5 GiB"
std::string byteSize(uintmax_t bytes) {
  if (bytes < 1024)
    return std::to_string(bytes) + " bytes";
  static constexpr std::array<std::string_view, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A regular file as it stood when it was hashed, its modification time older than the start
// of the snapshot that hashed it: a write after the hashing would have given it a later one.
struct hashedFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified = 0; // nanoseconds
  int64_t changed = 0;  // nanoseconds
  std::array<uint8_t, 32> hash{};
  bool operator==(const hashedFile&) const = default;
};
using hashedFiles = std::map<std::string, hashedFile>;

// The files of the last snapshot of each folder snapshotted, for the next one of the same
// folder; a sandbox forgets its own when it goes. Only a few folders are kept.
constexpr size_t kRememberedSnapshots = 8;
struct rememberedSnapshot {
  std::string root;
  std::shared_ptr<const hashedFiles> files;
};
std::mutex g_rememberedMu;
std::vector<rememberedSnapshot> g_remembered; // the latest last

std::shared_ptr<const hashedFiles> rememberedFor(const std::string& root) {
  std::lock_guard lock(g_rememberedMu);
  for (const rememberedSnapshot& r : g_remembered)
    if (r.root == root)
      return r.files;
  return nullptr;
}

// The paths commands wrote in each copy that git ignores in its working folder.
std::map<std::string, std::set<std::string>> g_toolOutput; // under g_rememberedMu
// The paths the task's file actions wrote in each copy.
std::map<std::string, std::set<std::string>> g_onPurpose; // under g_rememberedMu
// What commands left in the files they changed, by copy and path.
std::map<std::string, std::map<std::string, std::vector<runtimeFileSnapshot>>>
    g_commandStates; // under g_rememberedMu

void forgetSnapshot(const std::string& root) {
  std::lock_guard lock(g_rememberedMu);
  std::erase_if(g_remembered, [&](const rememberedSnapshot& r) { return r.root == root; });
  g_toolOutput.erase(root);
  g_onPurpose.erase(root);
  g_commandStates.erase(root);
}

void rememberSnapshot(const std::string& root, hashedFiles files) {
  auto kept = std::make_shared<const hashedFiles>(std::move(files));
  std::lock_guard lock(g_rememberedMu);
  std::erase_if(g_remembered, [&](const rememberedSnapshot& r) { return r.root == root; });
  if (g_remembered.size() >= kRememberedSnapshots)
    g_remembered.erase(g_remembered.begin());
  g_remembered.push_back({root, std::move(kept)});
}

class snapshotWalker {
public:
  snapshotWalker(const treeFolders& folders, const hashedFiles* earlier, const base::Context& ctx,
                 snapshotOutcome& out)
      : folders_(folders), earlier_(earlier), ctx_(ctx), out_(out), buffer_(kHashPiece) {
    // The clock file times are taken from: a file written after this moment gets a
    // modification time of this second or later, even on a file system that keeps seconds.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    startSecond_ = now.tv_sec;
  }

  hashedFiles takeFiles() { return std::move(files_); }

  void walk(const fs::path& dir, const std::string& rel) {
    std::error_code ec;
    std::vector<std::string> names = sortedEntryNames(dir, ec);
    if (ec) {
      out_.error = runtimeOSError("open", dir, ec.value());
      return;
    }
    std::vector<struct stat> stats(names.size());
    std::vector<std::string> folders;
    for (size_t i = 0; i < names.size(); ++i) {
      if (::lstat((dir / names[i]).c_str(), &stats[i]) != 0) {
        out_.error = runtimeOSError("lstat", dir / names[i], errno);
        return;
      }
      if (S_ISDIR(stats[i].st_mode) && names[i] != ".git")
        folders.push_back(rel.empty() ? names[i] : rel + "/" + names[i]);
    }
    // Git is asked once for the folders of this one the working folder lacks.
    folders_.judgeNewFolders(folders);
    for (size_t i = 0; i < names.size(); ++i) {
      if (out_.error)
        return;
      const std::string& name = names[i];
      fs::path p = dir / name;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      const struct stat& st = stats[i];
      if (name == ".git")
        continue; // the copy's own repository, folder or file, is never promoted
      if (S_ISDIR(st.st_mode)) {
        // A virtualenv is left out, so what a command installs or removes there is never
        // promoted.
        bool ignored = false;
        if (folders_.leftOut(childRel, treeWalk::snapshot, &ignored)) {
          if (ignored)
            out_.ignoredFolders.push_back(childRel);
        } else if (!project::isVirtualenv(p)) {
          walk(p, childRel);
        }
        continue;
      }
      runtimeFileSnapshot snap;
      if (S_ISLNK(st.st_mode)) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) {
          out_.error = runtimeOSError("readlink", p, ec.value());
          return;
        }
        snap.Link = true;
        snap.Size = static_cast<int64_t>(target.string().size());
        snap.Hash = base::sha256(target.string());
      } else if (S_ISREG(st.st_mode)) {
        if (!regularFile(p, childRel, st, snap))
          return;
      } else {
        continue;
      }
      out_.snapshot[childRel] = snap;
    }
  }

private:
  // The digest of a regular file: the earlier one when the file stands as it stood then.
  bool regularFile(const fs::path& p, const std::string& rel, const struct stat& st,
                   runtimeFileSnapshot& snap) {
    snap.Mode = st.st_mode & 0777;
    // Taken before the read: a change during it gives a later change time, so the next
    // snapshot reads the file again.
    hashedFile now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim),          {}};
    if (earlier_ != nullptr) {
      auto it = earlier_->find(rel);
      if (it != earlier_->end()) {
        now.hash = it->second.hash;
        if (it->second == now) {
          snap.Size = now.size;
          snap.Hash = now.hash;
          files_.emplace(rel, now);
          return true;
        }
      }
    }
    base::Sha256 digest;
    int64_t size = 0;
    bool stopped = false;
    auto read =
        base::readFileInPieces(p, buffer_.data(), buffer_.size(), [&](std::string_view piece) {
          digest.update(piece);
          size += static_cast<int64_t>(piece.size());
          stopped = copyWorkInterrupted(ctx_);
          return !stopped;
        });
    if (!read) {
      out_.error = read.error();
      return false;
    }
    if (stopped) {
      out_.error = base::ErrCanceled();
      return false;
    }
    snap.Size = size;
    snap.Hash = digest.finish();
    if (st.st_mtim.tv_sec < startSecond_ && size == now.size) {
      now.hash = snap.Hash;
      files_.emplace(rel, now);
    }
    return true;
  }

  const treeFolders& folders_;
  const hashedFiles* earlier_;
  hashedFiles files_; // those the next snapshot may take as they are
  const base::Context& ctx_;
  snapshotOutcome& out_;
  std::vector<char> buffer_;
  time_t startSecond_ = 0;
};

} // namespace

verificationSandbox::verificationSandbox(fs::path dir) : dir_(std::move(dir)) {
  registerLive(dir_);
}

verificationSandbox::~verificationSandbox() {
  cleanup();
}

verificationSandbox::verificationSandbox(verificationSandbox&& other) noexcept
    : dir_(std::exchange(other.dir_, {})) {}

verificationSandbox& verificationSandbox::operator=(verificationSandbox&& other) noexcept {
  if (this != &other) {
    cleanup();
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

void verificationSandbox::cleanup() {
  if (dir_.empty())
    return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  forgetSnapshot(dir_.lexically_normal().string());
  forgetCopyOrigin(dir_);
  unregisterLive(dir_);
  dir_.clear();
}

base::Result<verificationSandbox>
createVerificationSandbox(const fs::path& source, const fs::path& packagesOf, std::string_view name,
                          const treeFolders* folders, const base::Context& ctx) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec)
    tmp = "/tmp";
  fs::path packages;
  if (!packagesOf.empty())
    packages = fs::absolute(packagesOf, ec);
  copyPlan plan;
  std::optional<treeFolders> asked;
  if (folders == nullptr)
    folders = &asked.emplace(source);
  TRY(planCopy(source, {}, packages, *folders, plan));
  struct statvfs space {};
  if (::statvfs(tmp.c_str(), &space) == 0) {
    const uintmax_t free = static_cast<uintmax_t>(space.f_bavail) * space.f_frsize;
    if (plan.allocated > free)
      return base::fail(fmt::format("Not enough space in {} for {}: {} needed, {} free",
                                    tmp.string(), name, byteSize(plan.allocated), byteSize(free)));
  }

  std::optional<verificationSandbox> sandbox;
  {
    // Recorded before a signal's clean-up can pass it by.
    platform::interrupt::WriteGuard writing;
    std::string pattern =
        (tmp / (platform::isolation::runFolderPrefix("quorvel-verify") + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) // mode 0700
      return base::fail(runtimeOSError("mkdtemp", pattern, errno));
    sandbox.emplace(fs::path(pattern));
  }
  // Git is asked about the source, never about the copy, whose repository commands change.
  recordCopyOrigin(sandbox->dir(), source, *folders);
  // The sandbox's destructor removes a partial copy.
  const pathRelocation paths(source, sandbox->dir());
  std::vector<fs::path> relocatedLinks;
  for (const copyStep& step : plan.steps) {
    if (ctx.done())
      return base::fail(base::ErrCanceled());
    std::optional<base::Error> failed;
    {
      platform::interrupt::WriteGuard writing;
      if (auto made = makeStep(step, sandbox->dir(), paths, ctx, relocatedLinks); !made)
        failed = made.error();
    }
    if (failed) {
      // After a signal the clean-up ends the program: the stop is not the copy's failure.
      platform::interrupt::stopIfInterrupted();
      return base::fail(*failed);
    }
  }
  {
    platform::interrupt::WriteGuard writing;
    TRY(makeCopyRepository(paths, plan.gitFiles, plan.repositories));
  }
  markRelocatedLinksUnchanged(sandbox->dir(), relocatedLinks);
  // A copy in which a path still leads to the source would let a command change the source's
  // packages or run its code instead of the copy's: it is not used.
  for (const fs::path& rel : plan.virtualenvs) {
    virtualenvRelocation venv(paths, rel.empty() ? sandbox->dir() : sandbox->dir() / rel);
    TRY(venv.run());
    if (!venv.firstLeft().empty())
      return base::fail(fmt::format("{} cannot isolate {}; not run", name, venv.firstLeft()));
  }
  return std::move(*sandbox);
}

snapshotOutcome snapshotRuntimeTree(const fs::path& root, const base::Context& ctx) {
  return snapshotRuntimeTree(root, treeFolders(root), ctx);
}

snapshotOutcome snapshotRuntimeTree(const fs::path& root, const treeFolders& folders,
                                    const base::Context& ctx) {
  snapshotOutcome out;
  const std::string name = root.filename().string();
  if (name == ".git" || name == "vendor" || name == "node_modules")
    return out;
  const std::string key = root.lexically_normal().string();
  const std::shared_ptr<const hashedFiles> earlier = rememberedFor(key);
  snapshotWalker walker(folders, earlier.get(), ctx, out);
  walker.walk(root, "");
  if (!out.error)
    rememberSnapshot(key, walker.takeFiles());
  else // after a signal the clean-up ends the program: the stop is not the snapshot's failure
    platform::interrupt::stopIfInterrupted();
  return out;
}

runtimeTreeSnapshot withoutToolOutput(const fs::path& root, const runtimeTreeSnapshot& before,
                                      const runtimeTreeSnapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, snap] : after)
    if (auto it = before.find(path); it == before.end() || it->second != snap)
      changed.push_back(path);
  for (const auto& [path, snap] : before)
    if (!after.contains(path))
      changed.push_back(path);
  if (changed.empty())
    return after;
  {
    std::lock_guard lock(g_rememberedMu);
    auto& states = g_commandStates[root.lexically_normal().string()];
    for (const std::string& path : changed)
      if (auto now = after.find(path); now != after.end())
        states[path].push_back(now->second);
  }
  const std::set<std::string> ignored = treeFolders(root).ignoredFiles(changed);
  if (ignored.empty())
    return after;
  runtimeTreeSnapshot shown = after;
  for (const std::string& path : ignored) {
    if (auto was = before.find(path); was != before.end())
      shown[path] = was->second;
    else
      shown.erase(path);
  }
  std::lock_guard lock(g_rememberedMu);
  g_toolOutput[root.lexically_normal().string()].insert(ignored.begin(), ignored.end());
  return shown;
}

std::map<std::string, std::vector<runtimeFileSnapshot>> commandLeftStates(const fs::path& root) {
  std::lock_guard lock(g_rememberedMu);
  auto it = g_commandStates.find(root.lexically_normal().string());
  return it == g_commandStates.end() ? std::map<std::string, std::vector<runtimeFileSnapshot>>()
                                     : it->second;
}

std::set<std::string> toolOutputOf(const fs::path& root) {
  std::lock_guard lock(g_rememberedMu);
  auto it = g_toolOutput.find(root.lexically_normal().string());
  return it == g_toolOutput.end() ? std::set<std::string>() : it->second;
}

void noteWrittenOnPurpose(const fs::path& root, const std::vector<std::string>& rels) {
  std::lock_guard lock(g_rememberedMu);
  g_onPurpose[root.lexically_normal().string()].insert(rels.begin(), rels.end());
}

std::set<std::string> writtenOnPurposeIn(const fs::path& root) {
  std::lock_guard lock(g_rememberedMu);
  auto it = g_onPurpose.find(root.lexically_normal().string());
  return it == g_onPurpose.end() ? std::set<std::string>() : it->second;
}

std::optional<runtimeFileSnapshot> snapshotRuntimeFile(const fs::path& root,
                                                       const std::string& rel) {
  fs::path p = root;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  const std::vector<std::string> parts = base::split(rel, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    p /= parts[i];
    if (i + 1 < parts.size() && (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return std::nullopt;
  }
  if (::lstat(p.c_str(), &st) != 0)
    return std::nullopt;
  runtimeFileSnapshot snap;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(p, ec).string();
    if (ec)
      return std::nullopt;
    snap.Link = true;
    snap.Size = static_cast<int64_t>(target.size());
    snap.Hash = base::sha256(target);
    return snap;
  }
  if (!S_ISREG(st.st_mode))
    return std::nullopt;
  snap.Mode = st.st_mode & 0777;
  base::Sha256 digest;
  std::array<char, 64 * 1024> buffer{};
  auto read = base::readFileInPieces(p, buffer.data(), buffer.size(), [&](std::string_view piece) {
    digest.update(piece);
    snap.Size += static_cast<int64_t>(piece.size());
    return true;
  });
  if (!read)
    return std::nullopt;
  snap.Hash = digest.finish();
  return snap;
}

std::string summarizeRuntimeSnapshotDiff(const runtimeTreeSnapshot& before,
                                         const runtimeTreeSnapshot& after) {
  std::vector<std::string> lines;
  for (const auto& [path, snap] : after) {
    auto it = before.find(path);
    if (it == before.end())
      lines.push_back("created " + base::escapeLineBreaks(path));
    else if (it->second != snap) // a change of mode alone too
      lines.push_back("modified " + base::escapeLineBreaks(path));
  }
  for (const auto& [path, snap] : before)
    if (!after.contains(path))
      lines.push_back("deleted " + base::escapeLineBreaks(path));
  if (lines.size() > kChangeLineLimit) {
    lines.resize(kChangeLineLimit);
    lines.emplace_back(kOutputTruncationMarker);
  }
  return base::join(lines, "\n");
}

namespace {

// Larger than what the output cap lets a preview show of a file.
constexpr size_t kPreviewHead = 64u << 10;

// The length of `text` without a character its end cuts short.
size_t completeCharacters(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80)
      continue; // a continuation byte
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

// The first kPreviewHead bytes of a text file (valid UTF-8 without NUL bytes), judged whole in
// pieces; nothing for a binary file or one that cannot be read.
std::optional<std::string> textHead(const fs::path& file) {
  std::string head;
  std::string carry; // the start of a character the piece cut off
  bool text = true;
  std::vector<char> buffer(kHashPiece);
  auto read =
      base::readFileInPieces(file, buffer.data(), buffer.size(), [&](std::string_view piece) {
        if (head.size() < kPreviewHead)
          head.append(piece.substr(0, kPreviewHead - head.size()));
        std::string joined = carry + std::string(piece);
        const size_t cut = completeCharacters(joined);
        const std::string_view whole = std::string_view(joined).substr(0, cut);
        text = whole.find('\0') == std::string_view::npos && base::validUTF8(whole);
        carry = joined.substr(cut);
        return text;
      });
  if (!read || !text || !base::validUTF8(carry))
    return std::nullopt;
  head.resize(completeCharacters(head));
  return head;
}

} // namespace

std::string buildSandboxChangePreview(const fs::path& root, const runtimeTreeSnapshot& before,
                                      const runtimeTreeSnapshot& after) {
  for (const auto& [path, snap] : after) {
    auto it = before.find(path);
    if (it != before.end() && it->second.sameContent(snap))
      continue;
    if (snap.Link) // never read through a link
      return {};
    auto content = textHead(root / path);
    if (!content)
      return {};
    // The name on one line, as in the change lines: a name cannot forge a line of its own.
    const std::string name = base::escapeLineBreaks(path);
    if (runtimeFileMayHoldSecrets(root, path, *content))
      return name + "\n" + std::string(kContentWithheld);
    std::string preview = buildRuntimePreview(*content, kSandboxPreviewLines);
    return preview.empty() ? std::string() : name + "\n" + preview;
  }
  return {};
}

} // namespace cmd
