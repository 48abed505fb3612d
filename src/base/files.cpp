#include "base/files.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/concurrent_files.h"
#include "base/hash.h"

namespace base {

namespace {

// RAII for a descriptor; close errors that matter are checked explicitly.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

} // namespace

const Error& ErrNotExist() {
  static const Error e = Error::sentinel("file does not exist");
  return e;
}

const Error& ErrFileTooLarge() {
  static const Error e = Error::sentinel("file too large");
  return e;
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message (possibly a static string).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text = msg ? msg : "unknown error";
  // Go's texts are glibc's with a lower-case first letter.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error pathError(std::string_view op, const std::filesystem::path& path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path.string();
  msg += ": ";
  msg += errnoText(errnum);
  if (errnum == ENOENT)
    return Error(std::move(msg), ErrNotExist());
  return Error(std::move(msg));
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::string data;
  char buf[65536];
  TRY(readRegularFileInPieces(
      path, kMaxReadFileSize, buf, sizeof buf,
      [&data](std::string_view piece) {
        data.append(piece);
        return true;
      },
      true));
  return data;
}

namespace {

// Reads the open file to its end (or until `take` says stop); more than `maxSize` bytes fail.
Result<void> readPieces(int fd, const std::filesystem::path& path, char* buffer, size_t size,
                        uintmax_t maxSize, const std::function<bool(std::string_view)>& take) {
  uintmax_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(pathError("read", path, errno));
    }
    total += static_cast<uintmax_t>(n);
    if (total > maxSize)
      return fail(Error("read " + path.string() + ": file too large (more than " +
                            std::to_string(maxSize) + " bytes)",
                        ErrFileTooLarge()));
    if (n == 0 || !take(std::string_view(buffer, static_cast<size_t>(n))))
      return {};
  }
}

} // namespace

Result<void> readFileInPieces(const std::filesystem::path& path, char* buffer, size_t size,
                              const std::function<bool(std::string_view)>& take) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0)
    return fail(pathError("open", path, errno));
  return readPieces(f.fd, path, buffer, size, UINTMAX_MAX, take);
}

Result<std::string> readFileHead(const std::filesystem::path& path, size_t limit) {
  std::string head;
  char buf[65536];
  TRY(readFileInPieces(path, buf, std::min(sizeof buf, std::max<size_t>(limit, 1)),
                       [&](std::string_view piece) {
                         head.append(piece.substr(0, limit - head.size()));
                         return head.size() < limit;
                       }));
  return head;
}

Result<void> mkdirAll(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first (after dropping trailing separators).
  std::string p = path.string();
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    TRY(mkdirAll(p.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Somebody else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};
    return fail(pathError("mkdir", path, err));
  }
  return {};
}

namespace {

// A link the user made below the home folder, outside any repository (a dotfiles checkout
// linked into ~/.cursor, ~/.quorvel): the file it finally leads to, so the rewrite lands there
// and the link stays. nullopt for anything else, which is written at `path` itself.
std::optional<std::filesystem::path> userLinkTarget(const std::filesystem::path& path) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode))
    return std::nullopt;
  const std::optional<std::string> homeEnv = getEnv("HOME");
  if (!homeEnv || homeEnv->empty() || !path.is_absolute())
    return std::nullopt;
  const std::filesystem::path home = std::filesystem::path(*homeEnv).lexically_normal();
  const std::filesystem::path at = path.lexically_normal();
  const std::filesystem::path rel = at.lexically_relative(home);
  if (rel.empty() || *rel.begin() == "..")
    return std::nullopt;
  // Inside a repository the callers decide (a link there may lead out of it).
  for (std::filesystem::path dir = at.parent_path(); dir != home && dir.has_relative_path();
       dir = dir.parent_path()) {
    struct stat gst {};
    if (::lstat((dir / ".git").c_str(), &gst) == 0)
      return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec)
    return std::nullopt;
  return target;
}

// A write past the file-size limit (ulimit -f) would end the process by SIGXFSZ mid-write,
// leaving the temporary behind and saying nothing; ignored, the write fails with EFBIG and is
// reported like a full disk. A handler someone installed on purpose is left alone.
void ignoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      ::signal(SIGXFSZ, SIG_IGN);
  });
}

} // namespace

namespace {

// QUORVEL_TEST_KILL_AT_RENAME=N kills the process just before its Nth atomic rename, as a
// `kill -9` would: the tests of interrupted writes stop a command at every such point.
void stopAtRenameForTests() {
  static const long stopAt = [] {
    const char* v = std::getenv("QUORVEL_TEST_KILL_AT_RENAME");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  if (stopAt <= 0)
    return;
  static std::atomic<long> renames{0};
  if (++renames == stopAt)
    ::kill(::getpid(), SIGKILL);
}

} // namespace

Result<void> writeFile(const std::filesystem::path& requested, std::string_view data, unsigned mode,
                       bool forceMode) {
  ignoreFileSizeSignal();
  const std::filesystem::path path = userLinkTarget(requested).value_or(requested);
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  if (path.has_parent_path()) {
    TRY(mkdirAll(dir, 0755));
  }

  unsigned finalMode = mode & 07777;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Named as the caller named it, also when reached through the user's link.
    if (S_ISDIR(st.st_mode))
      return fail(pathError("open", requested, EISDIR));
    if (!S_ISREG(st.st_mode))
      return fail(Error("open " + requested.string() + ": not a regular file"));
    if (!forceMode)
      finalMode = st.st_mode & 07777;
  }

  // The temporary sits next to the target so the rename stays on one filesystem.
  const std::string base = path.filename().string();
  std::filesystem::path tmp;
  Fd f;
  for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
    tmp = dir / ("." + base + ".tmp-" + hexEncode(randomBytes(6)));
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0 && errno != EEXIST && errno != EINTR) {
      return fail(pathError("open", path, errno));
    }
  }
  if (f.fd < 0)
    return fail(pathError("open", path, EEXIST));

  auto abandon = [&](std::string_view op, int err) {
    ::close(f.release());
    ::unlink(tmp.c_str());
    return fail(pathError(op, path, err));
  };

  if (const int err = writeAll(f.fd, data); err != 0)
    return abandon("write", err);
  // fchmod sets the mode exactly, without the umask.
  if (::fchmod(f.fd, static_cast<mode_t>(finalMode)) != 0)
    return abandon("chmod", errno);
  if (::fsync(f.fd) != 0)
    return abandon("sync", errno);
  if (::close(f.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("close", path, err));
  }
  stopAtRenameForTests();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error("rename " + tmp.string() + " " + path.string() + ": " + errnoText(err)));
  }
  // Make the rename itself durable.
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0)
    ::fsync(d.fd);
  return {};
}

bool isWriteTemporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kDigits = 12;
  if (name.size() < 2 + kMark.size() + kDigits || name.front() != '.')
    return false;
  const std::string_view tail = name.substr(name.size() - kDigits);
  return name.substr(name.size() - kDigits - kMark.size(), kMark.size()) == kMark &&
         std::all_of(tail.begin(), tail.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::filesystem::path> homeDir() {
  if (auto home = getEnv("HOME"); home && !home->empty())
    return std::filesystem::path(*home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return fail("$HOME is not defined");
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v)
    return std::nullopt;
  return std::string(v);
}

std::string readUpTo(int fd, size_t limit) {
  std::string content(limit, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  return content;
}

namespace {

// The open descriptor's status when it is a regular file within `maxSize` bytes.
Result<struct stat> statRegular(int fd, const std::string& shown, uintmax_t maxSize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(pathError("stat", shown, errno));
  if (S_ISDIR(st.st_mode))
    return fail(pathError("read", shown, EISDIR));
  if (!S_ISREG(st.st_mode))
    return fail(Error("read " + shown + ": not a regular file"));
  const auto size = static_cast<uintmax_t>(st.st_size);
  if (size > maxSize)
    return fail(Error("read " + shown + ": file too large (" + std::to_string(size) +
                          " bytes; the limit is " + std::to_string(maxSize) + ")",
                      ErrFileTooLarge()));
  return st;
}

// `fd` is the result of the open; `openErr` its errno when it failed.
Result<std::string> readOpenedRegular(int fd, int openErr, const std::string& shown,
                                      uintmax_t maxSize, size_t readLimit) {
  if (fd < 0)
    return fail(pathError("open", shown, openErr));
  Fd closer{fd};
  TRY_ASSIGN(const struct stat st, statRegular(fd, shown, maxSize));
  const auto size = static_cast<uintmax_t>(st.st_size);
  return readUpTo(fd, static_cast<size_t>(std::min<uintmax_t>(size, readLimit)));
}

FileVersion versionOf(const struct stat& st) {
  return FileVersion{static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                     static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

} // namespace

Result<std::string> readRegularFile(const std::filesystem::path& path, uintmax_t maxSize,
                                    size_t readLimit) {
  const int fd = ::open(path.c_str(), kReadFlags);
  const int err = errno;
  return readOpenedRegular(fd, err, path.string(), maxSize, readLimit);
}

Result<void> readRegularFileInPieces(const std::filesystem::path& path, uintmax_t maxSize,
                                     char* buffer, size_t size,
                                     const std::function<bool(std::string_view)>& take,
                                     bool followLinks) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), followLinks ? kReadFlags & ~O_NOFOLLOW : kReadFlags);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) {
    const int err = errno;
    // O_NOFOLLOW's answer for a link in the last element.
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(Error("read " + path.string() + ": not a regular file"));
    return fail(pathError("open", path, err));
  }
  TRY(statRegular(f.fd, path.string(), maxSize));
  // The size the descriptor reported may be 0 (/proc) or grow meanwhile: the bound counts bytes.
  return readPieces(f.fd, path, buffer, size, maxSize, take);
}

Result<std::optional<std::string>> ifExists(Result<std::string> read) {
  if (read)
    return std::optional<std::string>(std::move(*read));
  if (is(read.error(), ErrNotExist()))
    return std::optional<std::string>();
  return std::unexpected(std::move(read).error());
}

Result<std::string> readRegularFileFollowingLinks(const std::filesystem::path& path,
                                                  uintmax_t maxSize) {
  const int fd = ::open(path.c_str(), kReadFlags & ~O_NOFOLLOW);
  const int err = errno;
  return readOpenedRegular(fd, err, path.string(), maxSize, SIZE_MAX);
}

Result<std::string> readRegularFileAt(int dirFd, const std::string& name, uintmax_t maxSize,
                                      size_t readLimit) {
  const int fd = ::openat(dirFd, name.c_str(), kReadFlags);
  const int err = errno;
  return readOpenedRegular(fd, err, name, maxSize, readLimit);
}

Result<FileSnapshot> readRegularFileSnapshotAt(int dirFd, const std::string& name,
                                               uintmax_t maxSize) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd f{::openat(dirFd, name.c_str(), kReadFlags)};
    if (f.fd < 0)
      return fail(pathError("open", name, errno));
    TRY_ASSIGN(const struct stat before, statRegular(f.fd, name, maxSize));
    // One byte past the size shows a file that grew during the read.
    std::string content = readUpTo(f.fd, static_cast<size_t>(before.st_size) + 1);
    struct stat after {};
    if (::fstat(f.fd, &after) != 0)
      return fail(pathError("stat", name, errno));
    if (content.size() == static_cast<size_t>(before.st_size) &&
        versionOf(before) == versionOf(after))
      return FileSnapshot{std::move(content), versionOf(after)};
  }
  return fail(Error("read " + name + ": file changed while it was read"));
}

std::optional<FileVersion> fileVersionAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return versionOf(st);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0)
    ::close(fd_); // releases the lock
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (f.fd < 0)
    return fail(pathError("open", path, errno));
  while (::flock(f.fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      return fail(pathError("lock", path, errno));
  }
  FileLock lock;
  lock.fd_ = f.release();
  return lock;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return errno;
    }
    if (n == 0)
      return EIO; // no progress: never spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void writeStderr(std::string_view text) {
  (void)writeAll(2, text);
}

Result<std::filesystem::path> accountDir() {
  TRY_ASSIGN(auto home, homeDir());
  return accountDir(home);
}

std::filesystem::path accountDir(const std::filesystem::path& home) {
  return home / ".quorvel";
}

Result<void> copyDataRuns(int in, int out, int64_t size, const std::filesystem::path& destination,
                          const std::function<Result<void>(int64_t from, int64_t to)>& copyRun) {
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO)
      break; // only a hole is left
    off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
    if (data < 0) // no hole lookup here: everything is data
      data = pos;
    if (hole < 0 || hole > size)
      hole = size;
    TRY(copyRun(data, hole));
    pos = hole;
  }
  if (::ftruncate(out, size) != 0)
    return fail(pathError("truncate", destination, errno));
  return {};
}

} // namespace base
