#include "cmd/runner/task_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/secret_files.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/run/client.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/promotion_plan.h"
#include "cmd/runner/twin_journal.h"
#include "cmd/runner/work_record.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/fs_verbs.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox_parts.h"
#include "platform/interrupt.h"
#include "platform/isolation.h"
#include "project/git_ignore.h"
#include "project/upload_rule.h"
#include "watcher/upload_record.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// Why a path was left alone: it, or a folder on the way to it, is a symbolic link, or it is
// not a regular file.
constexpr std::string_view kLinkReason = "symbolic link";
constexpr std::string_view kLinkedFolderReason = "a folder on the way is a symbolic link";
// A link the task put where the working folder has a folder holding files git does not track, or
// files changed since the task began: making the link would delete them.
constexpr std::string_view kReplacedFolderReason =
    "symbolic link in place of a folder holding untracked or changed files";
// A named pipe, a device or a socket at the path: writing there could block or reach a device.
constexpr std::string_view kNotRegularReason = "not a regular file";
// The working folder no longer holds at the path what it held when the sandbox was made.
constexpr std::string_view kChangedMeanwhileReason =
    "changed in the working folder since the task began";

// Files are read, compared and copied in pieces of this size: memory stays bounded whatever the
// file's size, and an interruption is taken between two pieces.
constexpr size_t kPieceBytes = size_t{1} << 20;
// Written data is pushed to the disk every so often, so that the last flush of a large file
// (which no interruption can cut short) has little left to do.
constexpr off_t kFlushWindow = off_t{32} << 20;

// The buffer that a file of `size` bytes is read through: a small file needs no whole piece.
class pieceBuffer {
public:
  explicit pieceBuffer(off_t size)
      : size_(static_cast<size_t>(std::clamp<off_t>(size, 1, static_cast<off_t>(kPieceBytes)))),
        data_(std::make_unique_for_overwrite<char[]>(size_)) {}
  char* data() { return data_.get(); }
  size_t size() const { return size_; }

private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

// Whether the promotion must stop: a signal came (the clean-up then ends the process once the
// file at hand is settled) or the caller's context ended.
bool stopRequested(const base::Context& ctx) {
  return platform::interrupt::received() != 0 || ctx.done();
}

// What the copy of one piece after another is told: when to stop, and whom to tell of a piece.
struct pieceControl {
  const base::Context& ctx;
  const std::function<void()>& copied;
  bool stopped = false;
  // After a piece: false when the work must stop here.
  bool next() {
    if (copied)
      copied();
    if (stopRequested(ctx))
      stopped = true;
    return !stopped;
  }
};

// The folder that holds `rel` beneath `root`, opened one element at a time without following
// a link, so that nothing beneath a linked folder can be reached. Missing folders are made
// (0755) when `create` is set.
struct parentFolder {
  uniqueFd fd;
  std::string name;    // the last element of `rel`
  bool linked = false; // a folder on the way is a link (or not a folder)
  bool missing = false;
  bool replaced = false; // with `create`: a folder on the way is now a file or some other entry
};

base::Result<parentFolder> openParentFolder(const fs::path& root, const std::string& rel,
                                            bool create) {
  parentFolder out;
  out.fd = uniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd.valid())
    return base::fail(runtimeOSError("open", root, errno));
  std::vector<std::string> parts = base::split(rel, "/");
  out.name = parts.back();
  fs::path walked = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked /= parts[i];
    if (create && ::mkdirat(out.fd.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return base::fail(runtimeOSError("mkdir", walked, errno));
    uniqueFd next(
        ::openat(out.fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      // With O_DIRECTORY a link may also give ENOTDIR: ask what the entry itself is.
      if (err == ELOOP ||
          (err == ENOTDIR &&
           ::fstatat(out.fd.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode))) {
        out.linked = true;
        return out;
      }
      if ((err == ENOENT || err == ENOTDIR) && !create) {
        out.missing = true;
        return out;
      }
      if (err == ENOTDIR) {
        out.replaced = true;
        return out;
      }
      return base::fail(runtimeOSError("open", walked, err));
    }
    out.fd = std::move(next);
  }
  return out;
}

// A regular file of the sandbox, opened for reading.
struct sandboxFile {
  uniqueFd fd;
  struct stat st {};
};

// Opens the sandbox's regular file at `rel`; nullopt when it is a link or lies beneath one.
base::Result<std::optional<sandboxFile>> openSandboxFile(const fs::path& sandbox,
                                                         const std::string& rel) {
  TRY_ASSIGN(parentFolder parent, openParentFolder(sandbox, rel, false));
  if (parent.linked)
    return std::optional<sandboxFile>();
  const fs::path full = sandbox / rel;
  if (parent.missing)
    return base::fail(runtimeOSError("open", full, ENOENT));
  sandboxFile out;
  out.fd =
      uniqueFd(::openat(parent.fd.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd.valid()) {
    if (errno == ELOOP)
      return std::optional<sandboxFile>();
    return base::fail(runtimeOSError("open", full, errno));
  }
  if (::fstat(out.fd.get(), &out.st) != 0)
    return base::fail(runtimeOSError("stat", full, errno));
  if (!S_ISREG(out.st.st_mode))
    return base::fail(runtimeOSError("read", full, EINVAL));
  return std::optional<sandboxFile>(std::move(out));
}

// The whole content of a small file, read from its start.
base::Result<std::string> readWhole(int fd, off_t size, const fs::path& full) {
  std::string content(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return base::fail(runtimeOSError("read", full, errno));
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  return content;
}

// Copies the data of `in` (`size` bytes) into the empty file `out` (`full`) in pieces, leaving
// its holes holes: a sparse file stays sparse. When `control` stops it between two pieces, it
// ends without an error and with `control.stopped` set.
base::Result<void> copyData(int in, int out, off_t size, const fs::path& full,
                            pieceControl& control) {
  pieceBuffer buf(size);
  off_t flushed = 0;
  if (stopRequested(control.ctx)) {
    control.stopped = true;
    return {};
  }
  auto copied =
      base::copyDataRuns(in, out, size, full, [&](off_t data, off_t hole) -> base::Result<void> {
        for (off_t at = data; at < hole;) {
          const size_t want =
              static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
          ssize_t n = ::pread(in, buf.data(), want, at);
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0)
            return base::fail(runtimeOSError("read", full, errno));
          if (n == 0)
            break;
          if (::lseek(out, at, SEEK_SET) < 0)
            return base::fail(runtimeOSError("seek", full, errno));
          if (const int err =
                  base::writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)));
              err != 0)
            return base::fail(runtimeOSError("write", full, err));
          at += n;
          if (at - flushed >= kFlushWindow) {
            // A file system that cannot do this leaves it all to the final flush.
            ::sync_file_range(out, flushed, at - flushed,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
            flushed = at;
          }
          if (!control.next())
            return base::fail(base::ErrCanceled());
        }
        return {};
      });
  if (!copied && control.stopped)
    return {};
  return copied;
}

// Writes the sandbox file's data over the workspace's file with the permission bits `mode` (the
// sandbox file's). The data goes to a new file beside it that then replaces the name, so a failed
// write or a crash never leaves the user's file empty or cut short, and a link put at the name
// meanwhile is replaced rather than followed. Returns the reason it was left alone, or "" when
// it was written or `control` stopped it (the new file then removed).
base::Result<std::string> writeWorkspaceFile(const fs::path& workspace, const std::string& rel,
                                             const sandboxFile& source, mode_t mode,
                                             pieceControl& control) {
  TRY_ASSIGN(parentFolder parent, openParentFolder(workspace, rel, true));
  if (parent.linked)
    return std::string(kLinkedFolderReason);
  if (parent.replaced)
    return std::string(kChangedMeanwhileReason);
  const fs::path full = workspace / rel;
  const int dir = parent.fd.get();
  struct stat st {};
  if (::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return std::string(kLinkReason);
    if (!S_ISREG(st.st_mode))
      return std::string(kNotRegularReason);
  } else if (errno != ENOENT) {
    return base::fail(runtimeOSError("stat", full, errno));
  }

  // The new file is known to the interruption's clean-up while it exists, so that even the last
  // resort of a second signal removes it: a partial file must never stay in the working folder.
  struct recordedFile {
    std::string path;
    void record(std::string p) {
      forget();
      path = std::move(p);
      platform::interrupt::recordFolder(path);
    }
    void forget() {
      if (!path.empty())
        platform::interrupt::forgetFolder(path);
      path.clear();
    }
    ~recordedFile() { forget(); }
  } recorded;
  std::string tmp;
  uniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = "." + parent.name + ".tmp-" + base::hexEncode(base::randomBytes(6));
    noteTwin(workspace, full.parent_path() / tmp);
    recorded.record((full.parent_path() / tmp).string());
    fd = uniqueFd(
        ::openat(dir, tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST && errno != EINTR) {
      const int err = errno;
      recorded.forget();
      return base::fail(runtimeOSError("open", full, err));
    }
  }
  if (!fd.valid()) {
    recorded.forget();
    return base::fail(runtimeOSError("open", full, EEXIST));
  }
  auto remove = [&] {
    fd = uniqueFd();
    ::unlinkat(dir, tmp.c_str(), 0);
  };
  auto abandon = [&](std::string_view op, int err) {
    remove();
    return base::fail(runtimeOSError(op, full, err));
  };
  // fchmod sets the mode exactly, without the umask.
  if (::fchmod(fd.get(), mode) != 0)
    return abandon("chmod", errno);
  if (auto copied = copyData(source.fd.get(), fd.get(), source.st.st_size, full, control);
      !copied) {
    remove();
    return base::fail(copied.error());
  }
  if (control.stopped) {
    remove();
    return std::string();
  }
  if (::fsync(fd.get()) != 0)
    return abandon("sync", errno);
  if (::close(fd.release()) != 0)
    return abandon("close", errno);
  if (::renameat(dir, tmp.c_str(), dir, parent.name.c_str()) != 0)
    return abandon("rename", errno);
  ::fsync(dir); // make the rename itself durable
  return std::string();
}

// Gives the workspace's regular file at `rel` the permission bits `mode`, never through a link.
// Returns the reason it was left alone, or "".
base::Result<std::string> chmodWorkspaceFile(const fs::path& workspace, const std::string& rel,
                                             mode_t mode) {
  TRY_ASSIGN(parentFolder parent, openParentFolder(workspace, rel, false));
  if (parent.linked)
    return std::string(kLinkedFolderReason);
  const fs::path full = workspace / rel;
  if (parent.missing)
    return base::fail(runtimeOSError("chmod", full, ENOENT));
  // A file nobody may read can still be reached: O_PATH needs no permission on the file.
  uniqueFd fd(::openat(parent.fd.get(), parent.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return base::fail(runtimeOSError("chmod", full, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::fail(runtimeOSError("stat", full, errno));
  if (S_ISLNK(st.st_mode))
    return std::string(kLinkReason);
  if (!S_ISREG(st.st_mode))
    return std::string(kNotRegularReason);
  const std::string byFd = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(byFd.c_str(), mode) != 0)
    return base::fail(runtimeOSError("chmod", full, errno));
  return std::string();
}

// Deletes the path (a folder with everything in it) unless a folder on the way is a link.
// Returns the reason it was left alone, or "".
base::Result<std::string> deleteWorkspacePath(const fs::path& workspace, const std::string& rel) {
  TRY_ASSIGN(parentFolder parent, openParentFolder(workspace, rel, false));
  if (parent.linked)
    return std::string(kLinkedFolderReason);
  if (parent.missing)
    return std::string();
  const fs::path full = workspace / rel;
  if (::unlinkat(parent.fd.get(), parent.name.c_str(), 0) == 0 || errno == ENOENT)
    return std::string();
  if (errno != EISDIR && errno != EPERM)
    return base::fail(runtimeOSError("remove", full, errno));
  // A real folder (a link would have been unlinked): its parents were just checked.
  std::error_code ec;
  fs::remove_all(full, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::fail(runtimeOSError("remove", full, ec.value()));
  return std::string();
}

// Removes the folder `name` of `dir` when it holds nothing but empty folders, never following a
// link; false when something else is in it.
bool removeEmptyFolders(int dir, const std::string& name) {
  uniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return false;
  std::vector<std::string> folders;
  {
    DIR* listing = ::fdopendir(::dup(fd.get()));
    if (listing == nullptr)
      return false;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view n = entry->d_name;
      if (n == "." || n == "..")
        continue;
      struct stat st {};
      if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        ::closedir(listing);
        return false;
      }
      folders.emplace_back(n);
    }
    ::closedir(listing);
  }
  for (const std::string& folder : folders)
    if (!removeEmptyFolders(fd.get(), folder))
      return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

// Makes the working folder's entry at `rel` a symbolic link to `target`, replacing a file, a
// link or a folder of empty folders there. Returns the reason it was left alone, or "".
base::Result<std::string> linkWorkspacePath(const fs::path& workspace, const std::string& rel,
                                            const std::string& target) {
  TRY_ASSIGN(parentFolder parent, openParentFolder(workspace, rel, true));
  if (parent.linked)
    return std::string(kLinkedFolderReason);
  if (parent.replaced)
    return std::string(kChangedMeanwhileReason);
  const fs::path full = workspace / rel;
  const int dir = parent.fd.get();
  struct stat st {};
  const bool present = ::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (present && S_ISDIR(st.st_mode)) {
    // The folder the link replaces: its files were deleted first, so only empty folders are
    // left; anything else came meanwhile and stays.
    if (!removeEmptyFolders(dir, parent.name))
      return std::string(kChangedMeanwhileReason);
  } else if (present && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return std::string(kNotRegularReason);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = "." + parent.name + ".tmp-" + base::hexEncode(base::randomBytes(6));
    noteTwin(workspace, full.parent_path() / tmp);
    if (::symlinkat(target.c_str(), dir, tmp.c_str()) != 0) {
      if (errno == EEXIST)
        continue;
      return base::fail(runtimeOSError("symlink", full, errno));
    }
    if (::renameat(dir, tmp.c_str(), dir, parent.name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return base::fail(runtimeOSError("rename", full, err));
    }
    return std::string();
  }
  return base::fail(runtimeOSError("symlink", full, EEXIST));
}

// Whether a link at `rel` whose text is `target` points inside the folder that holds `rel`'s
// top: a relative target whose ".." never climb above it.
bool linkStaysInside(const std::string& rel, const std::string& target) {
  if (target.empty() || target.front() == '/')
    return false;
  std::vector<std::string> place = base::split(rel, "/");
  place.pop_back();
  for (const std::string& part : base::split(target, "/")) {
    if (part.empty() || part == ".")
      continue;
    if (part != "..")
      place.push_back(part);
    else if (place.empty())
      return false;
    else
      place.pop_back();
  }
  return true;
}

// What the working folder holds at a path, measured as the snapshot measures it.
struct workingEntry {
  enum class kind { absent, entry, other, linkedFolder } what = kind::absent;
  runtimeFileSnapshot snapshot; // of an entry: a regular file or a link
  bool stopped = false;         // the comparison was stopped before it was done
};

runtimeFileSnapshot measured(std::string_view bytes, bool link, mode_t mode) {
  return {static_cast<int64_t>(bytes.size()), base::sha256(bytes), link,
          link ? 0u : static_cast<uint32_t>(mode & 0777)};
}

// The digest of the regular file `fd`, read a piece at a time; nullopt when `control` stopped it.
base::Result<std::optional<std::array<uint8_t, 32>>>
digestFile(int fd, off_t size, const fs::path& full, pieceControl& control) {
  pieceBuffer buf(size);
  base::Sha256 digest;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return base::fail(runtimeOSError("read", full, errno));
    if (n == 0)
      break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
    if (stopRequested(control.ctx)) {
      control.stopped = true;
      return std::optional<std::array<uint8_t, 32>>();
    }
  }
  return std::optional<std::array<uint8_t, 32>>(digest.finish());
}

// What the working folder holds at `rel`. A regular file is read (a piece at a time) only when
// its size is that of one of `sizes`: a file of another size cannot hold what they hold, and
// its digest is left empty.
// A link that leads into the working folder is measured by the target the copy gave it, as
// the snapshots measured it.
base::Result<workingEntry> readWorkingEntry(const fs::path& workspace, const std::string& rel,
                                            std::initializer_list<const runtimeFileSnapshot*> sizes,
                                            pieceControl& control,
                                            const pathRelocation* paths = nullptr) {
  TRY_ASSIGN(parentFolder parent, openParentFolder(workspace, rel, false));
  workingEntry out;
  if (parent.linked) {
    out.what = workingEntry::kind::linkedFolder;
    return out;
  }
  if (parent.missing)
    return out;
  const fs::path full = workspace / rel;
  struct stat st {};
  if (::fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return out;
    return base::fail(runtimeOSError("stat", full, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(parent.fd.get(), parent.name.c_str(), target.data(), target.size());
    if (n < 0)
      return base::fail(runtimeOSError("readlink", full, errno));
    target.resize(static_cast<size_t>(n));
    if (paths != nullptr)
      if (std::string moved = relocatedLinkTarget(*paths, rel, target); !moved.empty())
        target = std::move(moved);
    out.what = workingEntry::kind::entry;
    out.snapshot = measured(target, true, 0);
  } else if (S_ISREG(st.st_mode)) {
    out.what = workingEntry::kind::entry;
    out.snapshot = {
        static_cast<int64_t>(st.st_size), {}, false, static_cast<uint32_t>(st.st_mode & 0777)};
    if (std::none_of(sizes.begin(), sizes.end(), [&](const runtimeFileSnapshot* s) {
          return s != nullptr && !s->Link && s->Size == out.snapshot.Size;
        }))
      return out;
    uniqueFd fd(::openat(parent.fd.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
      return base::fail(runtimeOSError("open", full, errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
      return base::fail(runtimeOSError("stat", full, errno));
    if (!S_ISREG(opened.st_mode))
      return base::fail(runtimeOSError("read", full, EINVAL));
    TRY_ASSIGN(auto digest, digestFile(fd.get(), opened.st_size, full, control));
    if (!digest) {
      out.stopped = true;
      return out;
    }
    out.snapshot.Hash = *digest;
  } else {
    out.what = workingEntry::kind::other;
  }
  return out;
}

// What promotion does with one path, from what the working folder holds there now, what it held
// when the task began (`base`) and what the sandbox holds (`wanted`; null for a deletion).
// `stopped`: the promotion was stopped while it looked.
enum class promotionStep { carryOut, alreadyDone, changedMeanwhile, stopped };

promotionStep judge(const workingEntry& now, const runtimeFileSnapshot* base,
                    const runtimeFileSnapshot* wanted) {
  using kind = workingEntry::kind;
  // A linked folder on the way, or a pipe or a device where a file goes: writing names why
  // it leaves the path alone.
  if (now.what == kind::linkedFolder || (now.what == kind::other && wanted != nullptr))
    return promotionStep::carryOut;
  auto holds = [&now](const runtimeFileSnapshot* s) {
    if (now.what == kind::absent)
      return s == nullptr;
    return now.what == kind::entry && s != nullptr && now.snapshot == *s;
  };
  if (holds(wanted))
    return promotionStep::alreadyDone;
  return holds(base) ? promotionStep::carryOut : promotionStep::changedMeanwhile;
}

// The target a link the task made at `rel` gets in the working folder: a relative one that stays
// inside it as it is; an absolute one into the copy as the working folder's counterpart, when
// that exists there or the promotion writes it (`promoted`). nullopt for any other link.
std::optional<std::string>
workspaceLinkTarget(const std::string& rel, const std::string& target, const pathRelocation& paths,
                    const std::function<bool(const std::string&)>& promoted) {
  if (linkStaysInside(rel, target))
    return target;
  const fs::path absolute = fs::path(target).lexically_normal();
  if (!absolute.is_absolute())
    return std::nullopt;
  std::error_code ec;
  for (const fs::path& copy : {paths.copy(), fs::canonical(paths.copy(), ec)}) {
    if (copy.empty())
      continue;
    const std::string inside = absolute.lexically_relative(copy).generic_string();
    if (inside.empty() || inside == "." || inside == ".." || base::hasPrefix(inside, "../"))
      continue;
    struct stat st {};
    const fs::path counterpart = paths.source() / inside;
    if (::lstat(counterpart.c_str(), &st) == 0 || promoted(inside))
      return counterpart.string();
    return std::nullopt;
  }
  return std::nullopt;
}

// Whether the working folder's folder `rel` holds nothing but files git tracks that stand as they
// stood when the task began (`base`): replacing it by a link then loses nothing git cannot give
// back.
bool onlyTrackedFilesAsTheyWere(const fs::path& workspace, const runtimeTreeSnapshot& base,
                                const std::string& rel, pieceControl& control,
                                const pathRelocation& paths) {
  const fs::path folder = workspace / rel;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec)
      return false;
    if (fs::is_directory(st))
      continue;
    if (!fs::is_regular_file(st) && !fs::is_symlink(st))
      return false;
    files.push_back(rel + "/" + it->path().lexically_relative(folder).generic_string());
  }
  if (ec)
    return false;
  if (files.empty())
    return true;
  auto tracked = project::listGitTracked(workspace, {":(literal)" + rel + "/"});
  if (!tracked)
    return false;
  const std::set<std::string> known(tracked->begin(), tracked->end());
  for (const std::string& file : files) {
    auto was = base.find(file);
    if (!known.contains(file) || was == base.end())
      return false;
    auto entry = readWorkingEntry(workspace, file, {&was->second}, control, &paths);
    if (!entry || entry->stopped || entry->what != workingEntry::kind::entry ||
        entry->snapshot != was->second)
      return false;
  }
  return true;
}

// Which written files the promotion uploads: those the upload rule lets leave the machine and
// the workspace's watch settings do not exclude (their include patterns are not applied: a file
// the task wrote belongs to the repository whatever it is named).
class promotionUploads {
public:
  // Paths are judged as `sync` sees them, relative to the repository that holds the working
  // folder, with the excludes of that repository's watch.yaml.
  explicit promotionUploads(const fs::path& workspace)
      : root_(workspacecfg::cleanPath(workspacecfg::ResolveWorkspaceRoot(
            base::homeDir().value_or(fs::path()), workspace.string()))),
        rule_(root_, loadExcludes(root_, warnings_)) {
    const std::string within = fs::path(workspacecfg::cleanPath(workspace.string()))
                                   .lexically_relative(root_)
                                   .generic_string();
    if (!within.empty() && within != ".")
      prefix_ = within + "/";
  }

  // A file written into the working folder: its path there, and its bytes (none for a file
  // over the size bound, which is not read).
  struct writtenFile {
    std::string path;
    std::optional<std::string> content;
  };

  // The written files the rule lets leave, named from the repository root as `sync` and the
  // watcher name them; a line in `notUploaded` for each of the others. Git is asked once for
  // all of them, each path by the repositories that hold it.
  std::vector<SyncFile> judge(std::vector<writtenFile>& files,
                              std::vector<std::string>& notUploaded) {
    std::vector<std::string> rels;
    rels.reserve(files.size());
    for (const writtenFile& f : files)
      rels.push_back(prefix_ + f.path);
    rule_.judgeGitPaths(rels);
    std::vector<SyncFile> uploads;
    for (size_t i = 0; i < files.size(); ++i) {
      project::LeftOut v = rule_.path(rels[i]);
      if (v == project::LeftOut::None)
        v = files[i].content ? project::UploadRule::content(*files[i].content)
                             : project::LeftOut::TooLarge;
      if (v != project::LeftOut::None)
        notUploaded.push_back(notUploadedLine(files[i].path, v));
      else
        uploads.push_back(SyncFile{rels[i], "", std::move(*files[i].content)});
    }
    return uploads;
  }

  // Notes what the service accepted where `sync` and the watcher look (sync's checkpoint and
  // the watcher's record), when the upload went to the workspace's own project and namespace:
  // neither sends it again, and a later change of it is sent.
  struct recording {
    std::unique_ptr<watcher::UploadRecord> record;
    watcher::UploadScope scope;
    std::vector<watcher::UploadedFile> files;
  };
  recording beginRecording(const Client& client, const std::vector<SyncFile>& uploads) const {
    recording r;
    auto home = base::homeDir();
    if (!home || uploads.empty())
      return r;
    auto scope = workspacecfg::LoadScope(*home, root_);
    if (!scope || scope->ProjectUUID.empty() || scope->NamespaceUUID.empty() ||
        scope->ProjectUUID != client.projectRef() || scope->NamespaceUUID != client.namespaceRef())
      return r;
    r.scope = {scope->ProjectUUID, scope->NamespaceUUID, scope->RepositoryUUID,
               client.config().APIURL};
    for (const SyncFile& f : uploads)
      r.files.push_back({f.SourcePath, base::sha256Hex(f.Content)});
    r.record =
        std::make_unique<watcher::UploadRecord>(workspacecfg::WatcherCheckpointPath(*home, root_),
                                                workspacecfg::SyncCheckpointPath(*home, root_));
    if (!r.record->beginUpload(r.scope, r.files, true))
      r.record->discard();
    return r;
  }
  static void endRecording(recording& r) {
    if (!r.record)
      return;
    r.record->accepted(r.files);
    (void)r.record->flush(r.scope);
  }

  // Said once after the lines of the files left out: watch.yaml could not be read.
  const std::vector<std::string>& warnings() const { return warnings_; }

  static std::string notUploadedLine(const std::string& path, project::LeftOut why) {
    return "- not uploaded " + base::escapeLineBreaks(path) + " (" +
           std::string(project::describeLeftOut(why)) + ")\n";
  }

private:
  static project::UploadSelection loadExcludes(const std::string& root,
                                               std::vector<std::string>& warnings) {
    auto home = base::homeDir();
    if (!home)
      return {};
    auto file = workspacecfg::LoadWatchYAML(*home, root);
    if (!file) {
      // As `sync` does with a watch.yaml it cannot read: say so and apply no excludes.
      warnings.push_back("- warning: the workspace's watch settings could not be read, so no "
                         "excludes were applied: " +
                         file.error().message() + "\n");
      return {};
    }
    if (!*file)
      return {};
    return {{}, (*file)->Exclude};
  }

  std::string root_; // the repository that holds the working folder
  std::vector<std::string> warnings_;
  project::UploadRule rule_;
  std::string prefix_; // the working folder's place in the repository, with "/"
};

// One step of carrying a promotion plan out.
struct writeStep {
  enum class kind { update, mode, link, remove } what;
  std::string path;
  std::string target; // of a link
};

// Carries a promotion plan out in the working folder, path by path, and names what it left
// unwritten. The user's own changes to a path since the copy was made are never overwritten.
class promotionWriter {
public:
  promotionWriter(const fs::path& workspace, const fs::path& sandbox, const promotionPlan& plan,
                  pieceControl& control)
      : workspace_(workspace), sandbox_(sandbox), plan_(plan), control_(control),
        paths_(workspace, sandbox) {}

  std::vector<std::string> skipped;
  std::vector<std::string> failed;

  void skip(const std::string& path, std::string_view why) {
    skipped.push_back("- skipped " + base::escapeLineBreaks(path) + " (" + std::string(why) +
                      ")\n");
  }
  void fail(const std::string& path, const base::Error& err) {
    failed.push_back("- failed " + base::escapeLineBreaks(path) + ": " + err.message() + "\n");
  }

  // What to do with `path` as the working folder holds it now (`wanted`: the copy's; null for a
  // deletion). nullopt when the path was recorded as skipped or failed.
  std::optional<promotionStep> judged(const std::string& path, const runtimeFileSnapshot* wanted) {
    auto was = plan_.base.find(path);
    const runtimeFileSnapshot* before = was == plan_.base.end() ? nullptr : &was->second;
    auto entry = readWorkingEntry(workspace_, path, {before, wanted}, control_, &paths_);
    if (!entry) {
      fail(path, entry.error());
      return std::nullopt;
    }
    if (entry->stopped)
      return promotionStep::stopped;
    promotionStep judgement = judge(*entry, before, wanted);
    if (judgement == promotionStep::changedMeanwhile) {
      skip(path, kChangedMeanwhileReason);
      return std::nullopt;
    }
    return judgement;
  }

  // Every path of the plan judged before anything is written; nullopt when stopped meanwhile.
  std::optional<std::vector<writeStep>> steps() {
    std::vector<writeStep> out;
    for (const std::string& path : plan_.changed) {
      const runtimeFileSnapshot& wanted = plan_.now.at(path);
      if (wanted.Link) {
        linkStep(path, out);
        continue;
      }
      const std::optional<promotionStep> judgement = judged(path, &wanted);
      if (judgement == promotionStep::stopped)
        return std::nullopt;
      if (judgement != promotionStep::carryOut)
        continue;
      auto was = plan_.base.find(path);
      const bool modeOnly =
          was != plan_.base.end() && !was->second.Link && was->second.sameContent(wanted);
      out.push_back({modeOnly ? writeStep::kind::mode : writeStep::kind::update, path, ""});
    }
    for (const std::string& path : plan_.deleted) {
      auto under =
          std::find_if(skippedLinks_.begin(), skippedLinks_.end(),
                       [&path](const std::string& l) { return base::hasPrefix(path, l + "/"); });
      if (under != skippedLinks_.end()) {
        skip(path, "below the skipped link " + base::escapeLineBreaks(*under));
        continue;
      }
      // A link left out of the promotion may be where a deleted one went: both stay as they are.
      if (!skippedLinks_.empty() && plan_.base.at(path).Link) {
        skip(path, kLinkReason);
        continue;
      }
      if (judged(path, nullptr) == promotionStep::carryOut)
        out.push_back({writeStep::kind::remove, path, ""});
    }
    out.insert(out.end(), folderLinks_.begin(), folderLinks_.end());
    if (control_.stopped)
      return std::nullopt;
    return out;
  }

  // Carries out one step: the reason the path was left alone, or "" when it was carried out (or
  // the control stopped it, the partial file removed). `content` gets a written file's bytes
  // when the upload may take them.
  base::Result<std::string> write(const writeStep& s, std::optional<std::string>& content) {
    switch (s.what) {
    case writeStep::kind::link:
      return linkWorkspacePath(workspace_, s.path, s.target);
    case writeStep::kind::mode:
      return chmodWorkspaceFile(workspace_, s.path, plan_.now.at(s.path).Mode);
    case writeStep::kind::remove:
      return deleteWorkspacePath(workspace_, s.path);
    case writeStep::kind::update:
      break;
    }
    TRY_ASSIGN(std::optional<sandboxFile> opened, openSandboxFile(sandbox_, s.path));
    if (!opened)
      return std::string(kLinkReason);
    // Only a file the upload may take is read whole; a larger one is copied in pieces.
    if (static_cast<uintmax_t>(opened->st.st_size) <= project::kMaxUploadFileSize) {
      TRY_ASSIGN(content, readWhole(opened->fd.get(), opened->st.st_size, sandbox_ / s.path));
    }
    return writeWorkspaceFile(workspace_, s.path, *opened, plan_.now.at(s.path).Mode, control_);
  }

private:
  // A link is made only when it points inside the working folder: its target may lie anywhere,
  // and writing or uploading through it would reach files outside.
  void linkStep(const std::string& path, std::vector<writeStep>& out) {
    std::error_code ec;
    const std::string target = fs::read_symlink(sandbox_ / path, ec).string();
    if (ec) {
      fail(path, runtimeOSError("readlink", sandbox_ / path, ec.value()));
      return;
    }
    // Left out: the folder such a link replaced in the copy stays whole in the working folder.
    auto leaveOut = [&](std::string_view why) {
      skip(path, why);
      skippedLinks_.push_back(path);
    };
    auto promoted = [this](const std::string& rel) {
      return std::ranges::any_of(plan_.changed, [&rel](const std::string& p) {
        return p == rel || base::hasPrefix(p, rel + "/");
      });
    };
    const std::optional<std::string> written = workspaceLinkTarget(path, target, paths_, promoted);
    if (!written) {
      leaveOut(kLinkReason);
      return;
    }
    struct stat st {};
    if (::lstat((workspace_ / path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // What git cannot give back is never deleted to make room for a link.
      if (!onlyTrackedFilesAsTheyWere(workspace_, plan_.base, path, control_, paths_)) {
        leaveOut(kReplacedFolderReason);
        return;
      }
      // Made once the deletions have emptied the folder.
      folderLinks_.push_back({writeStep::kind::link, path, *written});
      return;
    }
    if (judged(path, &plan_.now.at(path)) == promotionStep::carryOut)
      out.push_back({writeStep::kind::link, path, *written});
  }

  const fs::path& workspace_;
  const fs::path& sandbox_;
  const promotionPlan& plan_;
  pieceControl& control_;
  // Link targets into the working folder are compared as the copy names them.
  const pathRelocation paths_;
  std::vector<std::string> skippedLinks_;
  std::vector<writeStep> folderLinks_;
};

} // namespace

std::vector<std::string> taskSandbox::keptBackFromVerification(const std::vector<CodeEdit>& edits) {
  std::vector<std::string> out;
  if (base::trimSpace(taskSandboxDir).empty() || !folders_)
    return out;
  const fs::path sandbox = taskSandboxDir;
  snapshotOutcome now = snapshotRuntimeTree(sandbox, *folders_);
  if (now.error)
    return out;
  std::set<std::string> onPurpose = writtenOnPurposeIn(sandbox);
  onPurpose.insert(editedPaths_.begin(), editedPaths_.end());
  std::vector<std::string> changed;
  for (const CodeEdit& edit : edits)
    if (auto path = normalizeEditPath(edit.Path)) {
      onPurpose.insert(*path);
      changed.push_back(*path);
    }
  std::vector<std::string> candidates;
  for (const std::string& path : toolOutputOf(sandbox))
    if (!onPurpose.contains(path) && now.snapshot.contains(path) &&
        !taskSandboxBase.contains(path) && !dependencyOrBuildOutput(sandbox, path))
      candidates.push_back(path);
  for (std::string& path : filesWrittenSince(sandbox, now.ignoredFolders, madeAt_, onPurpose))
    if (struct stat st{}; !dependencyOrBuildOutput(sandbox, path) &&
                          ::lstat((workspaceRoot / path).c_str(), &st) != 0)
      candidates.push_back(std::move(path));
  const std::set<std::string> wanted = wantedAmong(sandbox, candidates, changed);
  for (std::string& path : candidates)
    if (!wanted.contains(path))
      out.push_back(std::move(path));
  return out;
}

std::optional<std::vector<editedFileBefore>> taskSandbox::asTaskFoundIt() {
  if (base::trimSpace(taskSandboxDir).empty() || !folders_)
    return std::nullopt;
  // A task's commands rewrite a handful of files, a codemod a few thousand; more than this is
  // not a project to put back file by file.
  constexpr size_t kMaxPaths = 20000;
  constexpr uintmax_t kMaxBytes = uintmax_t{256} << 20;
  snapshotOutcome now = snapshotRuntimeTree(taskSandboxDir, *folders_);
  if (now.error)
    return std::nullopt;
  std::vector<editedFileBefore> out;
  uintmax_t bytes = 0;
  auto asCopied = [&](const std::string& path, const runtimeFileSnapshot& was) -> bool {
    if (was.Link || out.size() >= kMaxPaths || bytes + static_cast<uintmax_t>(was.Size) > kMaxBytes)
      return false;
    auto content = base::readRegularFile(workspaceRoot / path, kMaxBytes);
    if (!content || static_cast<int64_t>(content->size()) != was.Size ||
        base::sha256(*content) != was.Hash)
      return false;
    bytes += content->size();
    out.push_back({path, std::move(*content), was.Mode == 0 ? 0644u : was.Mode});
    return true;
  };
  for (const auto& [path, snap] : now.snapshot) {
    auto was = taskSandboxBase.find(path);
    if (was == taskSandboxBase.end()) {
      if (out.size() >= kMaxPaths)
        return std::nullopt;
      out.push_back({path, std::nullopt, 0644});
    } else if (was->second != snap && !asCopied(path, was->second)) {
      return std::nullopt;
    }
  }
  for (const auto& [path, was] : taskSandboxBase)
    if (!now.snapshot.contains(path) && !asCopied(path, was))
      return std::nullopt;
  return out;
}

std::vector<std::string> taskSandbox::saveGivenBack(std::vector<givenBackFile>& files) {
  std::vector<std::string> lines;
  if (files.empty())
    return lines;
  // Kept in the workspace's state folder, never in the working folder: nothing of it is the
  // repository's, and the user applies what they want.
  auto home = base::homeDir();
  if (!home)
    return lines;
  const std::string root = workspacecfg::ResolveWorkspaceRoot(*home, workspaceRoot.string());
  char stamp[32] = {};
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  ::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const fs::path folder = workspacecfg::Dir(*home, root) / "given-back" /
                          (std::string(stamp) + "-" + base::hexEncode(base::randomBytes(3)));
  for (givenBackFile& g : files) {
    // A repository below the top gets a folder of its own name.
    const fs::path into = g.subfolder.empty() ? folder : folder / g.subfolder;
    if (auto made = base::mkdirAll(into, 0700); !made) {
      lines.push_back("- failed to save what the copy's git held: " + made.error().message() +
                      "\n");
      return lines;
    }
    const fs::path file = into / g.fileName;
    if (auto saved = base::writeFile(file, g.content, 0600, true); !saved) {
      lines.push_back("- failed to save " + base::escapeLineBreaks(file.string()) + ": " +
                      saved.error().message() + "\n");
      continue;
    }
    lines.push_back(g.line(file.string()));
  }
  return lines;
}

std::string endedProcessesNote(size_t n) {
  return "(ended " + std::to_string(n) +
         " background process(es) the task's commands left running)";
}

std::optional<uintmax_t> availableSpace(const fs::path& folder) {
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0)
    return std::nullopt;
  return static_cast<uintmax_t>(space.f_bavail) * space.f_frsize;
}

taskSandbox::taskSandbox(Client* c, fs::path workspace)
    : client(c), workspaceRoot(std::move(workspace)) {}
taskSandbox::~taskSandbox() {
  // What the task's commands left running does not outlive it.
  if (owner_ && !owner_->dir().empty())
    platform::isolation::endLeftovers(owner_->dir().string());
}
taskSandbox::taskSandbox(taskSandbox&&) noexcept = default;
taskSandbox& taskSandbox::operator=(taskSandbox&&) noexcept = default;

base::Result<std::string> taskSandbox::ensureTaskSandbox(const base::Context& ctx) {
  if (!base::trimSpace(taskSandboxDir).empty())
    return taskSandboxDir;
  if (workspaceRoot.empty()) {
    TRY_ASSIGN(workspaceRoot, runtimeRootPath(""));
  }
  // A run killed while it removed its copy (a second Ctrl+C) leaves the rest behind: the next
  // task removes what such runs of this user left.
  static std::once_flag leftovers;
  std::call_once(leftovers, [] {
    platform::isolation::removeFoldersOfEndedRuns({"quorvel-verify", "quorvel-tmp"});
  });
  // Which output folders git ignores is asked of the working folder once: the copy, its base
  // snapshot and the promotion's snapshot judge them alike.
  folders_ = std::make_shared<const treeFolders>(workspaceRoot);
  // A run killed while it promoted left the twins of the files it was writing: they are no work
  // of the user's.
  removeTwinsOfEndedRuns(workspaceRoot);
  // What of the working folder is the user's uncommitted work is asked before the copy begins:
  // git in the copy (a stash, another branch checked out, a reset) must never cost it.
  // Each repository the copy takes (submodules, nested clones, linked worktrees) is asked too.
  // A folder that is no repository but holds clones has their work recorded alike.
  repositories_.reset();
  auto top = project::listUncommittedWork(workspaceRoot);
  if (top && *top)
    repositories_.emplace().push_back({"", std::move(**top), true, usersRenamesAt(workspaceRoot)});
  else if (top && !folders_->repositories().empty())
    repositories_.emplace();
  if (repositories_) {
    for (const std::string& prefix : folders_->repositories()) {
      repositoryAtStart& repo = repositories_->emplace_back(repositoryAtStart{prefix, {}, true});
      auto work = project::listUncommittedWork(workspaceRoot / prefix);
      if (!work || !*work)
        continue;
      for (auto& [to, from] : usersRenamesAt(workspaceRoot / prefix))
        repo.renamedFrom[prefix + "/" + to] = prefix + "/" + from;
      repo.work = std::move(**work);
      std::set<std::string> paths;
      for (const std::string& p : repo.work.paths)
        paths.insert(prefix + "/" + p);
      repo.work.paths = std::move(paths);
    }
  }
  // Project commands find the workspace's installed packages, as verification copies do.
  ::clock_gettime(CLOCK_REALTIME, &copyBegan_);
  TRY_ASSIGN(verificationSandbox made,
             createVerificationSandbox(workspaceRoot, workspaceRoot, "the task sandbox",
                                       folders_.get(), ctx));
  ::clock_gettime(CLOCK_REALTIME, &madeAt_);
  snapshotOutcome base = snapshotRuntimeTree(made.dir(), *folders_, ctx);
  // A signal's clean-up removes the copy under the snapshot: its error is not the task's.
  platform::interrupt::stopIfInterrupted();
  if (base.error)
    return base::fail(*base.error); // `made` removes the copy
  // Which repositories have a `.git` of their own in the copy: git run in one that has none acts
  // on the repository around it. A working folder below its repository's top has none to copy.
  if (repositories_)
    for (repositoryAtStart& repo : *repositories_) {
      struct stat st {};
      repo.gitInCopy =
          ::lstat((workspaceRoot / repo.prefix / ".git").c_str(), &st) != 0 ||
          (::lstat((made.dir() / repo.prefix / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
  taskSandboxDir = made.dir().string();
  taskSandboxBase = std::move(base.snapshot);
  taskSandboxDirty = false;
  owner_ = std::move(made);
  return taskSandboxDir;
}

void taskSandbox::noteAppliedEdits(const std::vector<CodeEdit>& edits) {
  for (const CodeEdit& edit : edits)
    if (auto path = normalizeEditPath(edit.Path))
      editedPaths_.insert(*path);
}

void taskSandbox::clearTaskSandbox() {
  heldPlan_.reset();
  heldCopy_.clear();
  heldNotes_.clear();
  if (!base::trimSpace(taskSandboxDir).empty()) {
    forgetEditBases(taskSandboxDir);
    endedProcesses += platform::isolation::endLeftovers(taskSandboxDir);
    if (owner_ && owner_->dir() == fs::path(taskSandboxDir)) {
      owner_->cleanup();
    } else {
      std::error_code ec;
      fs::remove_all(taskSandboxDir, ec);
    }
  }
  owner_.reset();
  folders_.reset();
  repositories_.reset();
  editedPaths_.clear();
  taskSandboxDir.clear();
  taskSandboxBase.clear();
  taskSandboxDirty = false;
  promotionIncomplete = false;
}

promotionInputs taskSandbox::planInputs() const {
  const fs::path sandbox = taskSandboxDir;
  promotionInputs in{sandbox,      workspaceRoot, repositories_ ? &*repositories_ : nullptr,
                     editedPaths_, madeAt_,       copyBegan_};
  in.editBases = editBasesIn(sandbox);
  return in;
}

deliveredWork taskSandbox::deliverInCopy(const base::Context& ctx) {
  heldPlan_.reset();
  heldCopy_.clear();
  heldNotes_.clear();
  if (base::trimSpace(taskSandboxDir).empty() || !folders_)
    return {};
  const fs::path sandbox = taskSandboxDir;
  snapshotOutcome now = snapshotRuntimeTree(sandbox, *folders_, ctx);
  if (now.error)
    return {};
  const promotionInputs in = planInputs();
  runtimeTreeSnapshot planned = now.snapshot;
  promotionPlan plan = planPromotion(in, std::move(now), taskSandboxBase);
  applyKeepRules(plan, in);
  if (plan.refused)
    return {};
  deliveredWork out;
  out.paths = deliverPlanInCopy(plan, in);
  if (out.paths.empty()) {
    // The copy is what the working folder gets: the promotion carries this plan out as it is.
    heldCopy_ = std::move(planned);
    heldPlan_ = std::move(plan);
    return out;
  }
  // The task's files the plan saves instead of writing are no longer in the copy: saved now.
  std::vector<givenBackFile> tasksFiles;
  std::erase_if(plan.givenBack, [&tasksFiles](givenBackFile& g) {
    if (!g.tasksFile)
      return false;
    tasksFiles.push_back(std::move(g));
    return true;
  });
  for (std::string& line : saveGivenBack(tasksFiles))
    plan.kept.push_back(std::move(line));
  out.lines = keptWorkLines(plan);
  snapshotOutcome delivered = snapshotRuntimeTree(sandbox, *folders_, ctx);
  if (delivered.error)
    return out; // nothing held: the promotion plans again
  heldCopy_ = std::move(delivered.snapshot);
  heldPlan_ = std::move(plan);
  return out;
}

void taskSandbox::noteForPromotion(std::string line) {
  if (!line.empty() && !line.ends_with('\n'))
    line += '\n';
  heldNotes_.push_back(std::move(line));
}

base::Result<taskSandbox::promotion> taskSandbox::promoteTaskSandbox(const base::Context& ctx,
                                                                     promotionProgress* progress) {
  auto done = promote(ctx, progress);
  endTwinJournal(workspaceRoot);
  // After a signal the clean-up reports the promotion; nothing more is said here.
  platform::interrupt::stopIfInterrupted();
  return done;
}

base::Result<taskSandbox::promotion> taskSandbox::promote(const base::Context& ctx,
                                                          promotionProgress* progress) {
  if (base::trimSpace(taskSandboxDir).empty() || !taskSandboxDirty)
    return promotion{};
  const fs::path sandbox = taskSandboxDir;
  snapshotOutcome now =
      folders_ ? snapshotRuntimeTree(sandbox, *folders_, ctx) : snapshotRuntimeTree(sandbox, ctx);
  if (now.error && base::is(*now.error, base::ErrCanceled())) {
    // Stopped before anything was planned: nothing written, the sandbox kept as it is.
    promotion out;
    out.interrupted = true;
    out.summary = "Promotion interrupted: 0 of 0 files written.";
    return out;
  }
  if (now.error)
    return base::fail(*now.error);

  const promotionInputs in = planInputs();
  // The plan the delivered tree was verified with, while the copy stands as it left it.
  std::optional<promotionPlan> held = std::exchange(heldPlan_, std::nullopt);
  std::vector<std::string> notes = std::exchange(heldNotes_, {});
  const bool asHeld = held && now.snapshot == heldCopy_;
  heldCopy_.clear();
  promotionPlan plan;
  if (asHeld) {
    plan = std::move(*held);
    plan.notPromoted.insert(plan.notPromoted.end(), notes.begin(), notes.end());
  } else {
    plan = planPromotion(in, std::move(now), taskSandboxBase);
    applyKeepRules(plan, in);
  }
  if (plan.refused) {
    promotionIncomplete = true; // the sandbox stays as it is
    return base::fail(*plan.refused);
  }
  const std::vector<std::string>& changed = plan.changed;
  const std::vector<std::string>& deleted = plan.deleted;
  std::set<std::string> movedAway;
  for (const auto& [to, from] : plan.moves)
    movedAway.insert(from);
  if (changed.empty() && deleted.empty()) {
    std::vector<std::string> gaveBack = saveGivenBack(plan.givenBack);
    clearTaskSandbox();
    promotion out;
    if (!plan.notPromoted.empty() || !plan.kept.empty() || !gaveBack.empty()) {
      out.summary = "Promoted sandbox changes:\n" + base::join(plan.kept, "") +
                    base::join(plan.notPromoted, "") + base::join(gaveBack, "");
      out.summary.pop_back();
    }
    return out;
  }

  // How far the writing got, for the report of an interruption: the clean-up of a signal prints
  // it from another thread while this one waits (see stopIfInterrupted), so it is declared
  // before, and outlives, everything the writing changes.
  struct writtenSoFar {
    size_t carriedOut = 0;
    size_t planned = 0;
    std::string updates, modes, links, deletions;
    std::string report() const {
      std::string out =
          fmt::format("Promotion interrupted: {} of {} files written.\n", carriedOut, planned) +
          updates + modes + links + deletions;
      while (out.back() == '\n')
        out.pop_back();
      return out;
    }
  } done;
  done.planned = changed.size() + deleted.size(); // until the plan says how many are written
  auto publish = [&done, progress] {
    if (progress != nullptr) {
      progress->planned = done.planned;
      progress->written = done.carriedOut;
    }
  };
  publish();
  platform::interrupt::Step interrupted(platform::interrupt::Stage::report, [&done] {
    std::fprintf(stdout, "%s\n", done.report().c_str());
  });
  pieceControl control{ctx, pieceCopied};
  // Stopped: the clean-up of a signal reports and ends the process; a caller's context that
  // ended gets the report, the sandbox kept so that promoting again writes the rest.
  auto stopped = [&]() -> base::Result<promotion> {
    platform::interrupt::stopIfInterrupted();
    promotionIncomplete = true;
    promotion out;
    out.interrupted = true;
    out.summary = done.report();
    return out;
  };

  // Every path is judged before anything is written; then the planned steps are carried out,
  // each on its own, so that a path that cannot be written does not stop the others.
  promotionWriter writer(workspaceRoot, sandbox, plan, control);
  std::optional<std::vector<writeStep>> planned = writer.steps();
  if (!planned)
    return stopped();
  const std::vector<writeStep>& steps = *planned;
  if (control.stopped)
    return stopped();
  done.planned = steps.size();
  publish();

  // Nothing is written unless every planned file fits: a half-promoted task is worse than none.
  uintmax_t needed = 0;
  for (const writeStep& s : steps) {
    struct stat st {};
    if (s.what == writeStep::kind::update && ::lstat((sandbox / s.path).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      needed += static_cast<uintmax_t>(st.st_blocks) * 512;
  }
  if (needed > 0 && freeSpace) {
    if (std::optional<uintmax_t> free = freeSpace(workspaceRoot); free && needed > *free) {
      promotionIncomplete = true; // kept, as after a path that could not be written
      return base::fail(
          fmt::format("Not enough space in {} to promote the task's changes: {} needed, {} free",
                      workspaceRoot.string(), byteSize(needed), byteSize(*free)));
    }
  }

  // What a merge or a move joined is written into the copy only now, for the writer to carry out.
  TRY(writeHeldBytes(plan, in));

  // `done` is changed under the write guard, which the clean-up of a signal holds when it reports.
  promotionUploads rules(workspaceRoot);
  std::vector<promotionUploads::writtenFile> writtenFiles;
  std::vector<std::string> notUploaded;
  size_t written = 0;
  bool stop = false;
  for (const writeStep& s : steps) {
    if (stop || stopRequested(ctx)) {
      stop = true;
      break;
    }
    platform::interrupt::WriteGuard writing;
    const runtimeFileSnapshot* wanted =
        s.what == writeStep::kind::remove ? nullptr : &plan.now.at(s.path);
    // Judged again right before writing: the user may have changed it while others were written.
    const std::optional<promotionStep> judgement = writer.judged(s.path, wanted);
    if (judgement == promotionStep::stopped) {
      stop = true;
      continue;
    }
    if (judgement != promotionStep::carryOut)
      continue;
    std::optional<std::string> content;
    base::Result<std::string> leftAlone = writer.write(s, content);
    if (control.stopped) {
      stop = true;
      continue; // the partial file is gone; nothing of this path is counted
    }
    if (!leftAlone) {
      writer.fail(s.path, leftAlone.error());
      continue;
    }
    if (!leftAlone->empty()) {
      writer.skip(s.path, *leftAlone);
      continue;
    }
    ++done.carriedOut;
    publish();
    switch (s.what) {
    case writeStep::kind::link:
      done.links += "- link " + base::escapeLineBreaks(s.path) + " -> " +
                    base::escapeLineBreaks(s.target) + "\n";
      break;
    case writeStep::kind::mode:
      done.modes += fmt::format("- mode {} {:03o} -> {:03o}\n", base::escapeLineBreaks(s.path),
                                plan.base.at(s.path).Mode, wanted->Mode);
      break;
    case writeStep::kind::remove:
      // The move of the user's file is told with its new place.
      if (!movedAway.contains(s.path))
        done.deletions += "- delete " + base::escapeLineBreaks(s.path) + "\n";
      break;
    case writeStep::kind::update: {
      ++written;
      if (auto move = plan.moves.find(s.path); move != plan.moves.end())
        done.updates += "- moved " + base::escapeLineBreaks(move->second) + " -> " +
                        base::escapeLineBreaks(s.path) + ": your uncommitted work moved with it\n";
      else if (plan.merged.contains(s.path))
        done.updates += "- merged " + base::escapeLineBreaks(s.path) +
                        ": your uncommitted work and the task's change\n";
      else
        done.updates += "- update " + base::escapeLineBreaks(s.path) + "\n";
      writtenFiles.push_back({s.path, std::move(content)});
      break;
    }
    }
  }
  if (stop)
    return stopped();
  std::vector<SyncFile> uploads = rules.judge(writtenFiles, notUploaded);

  std::string summary = done.updates + done.modes + done.links + done.deletions;
  // What the copy's git gained is saved before the copy goes (a path left unwritten keeps it).
  std::vector<std::string> gaveBack;
  if (writer.failed.empty())
    gaveBack = saveGivenBack(plan.givenBack);
  for (const std::vector<std::string>& lines :
       {std::cref(plan.kept), std::cref(writer.skipped), std::cref(writer.failed),
        std::cref(plan.notPromoted), std::cref(notUploaded), std::cref(rules.warnings()),
        std::cref(gaveBack)})
    for (const std::string& line : lines)
      summary += line;
  promotion out;
  out.failed = !writer.failed.empty();
  if (written > 0 && client != nullptr &&
      (base::trimSpace(client->projectRef()).empty() ||
       base::trimSpace(client->namespaceRef()).empty())) {
    // Files named from a repository no workspace serves would reach no project at all.
    out.syncFailure = "Knowledge sync skipped: invalid project_uuid or namespace_uuid in "
                      "~/.quorvel/config.yaml or ~/.quorvel/workspaces/.../watch.yaml — run "
                      "'quorvel init' to fix (the files were written locally)";
  } else if (written > 0 && client != nullptr) {
    promotionUploads::recording recorded = rules.beginRecording(*client, uploads);
    if (auto sent = client->SyncFiles(ctx, uploads); !sent) {
      out.syncFailure =
          "Knowledge sync failed: " + sent.error().message() + " (the files were written locally)";
    } else if (!uploads.empty()) { // when the upload rule kept every file local, nothing was sent
      promotionUploads::endRecording(recorded);
      summary += "Knowledge sync: ok";
    }
  }
  // With a path left unwritten the sandbox stays: promoting again writes what is still missing
  // (what was written is then found done).
  if (out.failed)
    promotionIncomplete = true;
  else
    clearTaskSandbox();
  while (!summary.empty() && summary.back() == '\n')
    summary.pop_back();
  if (!summary.empty())
    out.summary = "Promoted sandbox changes:\n" + summary;
  return out;
}

} // namespace cmd
