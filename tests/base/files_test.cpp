/*
 * Tests the base file helpers for writing, reading, hashing and environment lookup. Each Files
 * test gets a fresh mkdtemp directory that TearDown removes, and entries() lists it sorted, so a
 * test can prove no temporary file was left beside the target. The checks cover how writeFile
 * chooses a file mode, that it replaces a file by rename instead of truncating it, when it follows
 * or replaces a symlink, which non-regular files it refuses, how it ends under a file-size limit,
 * and that every error reads "op path: reason".
 */
#include "base/files.h"
#include "base/hash.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's buffer is passed as writable
    // memory and then holds the created name.
    std::string tmpl = (fs::temp_directory_path() / "base-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps only the permission, setuid, setgid and sticky bits, so the file-type bits stay out of
    // comparisons with octal modes.
    return st.st_mode & 07777;
  }
  static ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  static void put(const fs::path& p, const std::string& data, unsigned mode) {
    // The temporary ofstream closes at the end of this statement, before chmod sets the exact mode
    // that the umask may have narrowed at creation.
    std::ofstream(p) << data;
    ::chmod(p.c_str(), mode);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename());
    // Sorted so comparisons with expected name lists do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(Files, WriteFileModes) {
  struct Case {
    const char* name;
    int existingMode; // -1: no file yet
    unsigned mode;
    bool force;
    unsigned want;
  };
  // Taken together: a new file gets the requested mode, an existing file keeps its own mode
  // whether wider or narrower unless force is set, and force applies the requested mode.
  const Case cases[] = {
      {"new file gets the mode exactly, umask ignored", -1, 0644, false, 0644},
      {"new account file", -1, 0600, true, 0600},
      {"existing mode kept", 0640, 0600, false, 0640},
      {"existing mode kept when wider", 0644, 0600, false, 0644},
      {"forced over an existing 0644", 0644, 0600, true, 0600},
  };
  // A strict umask shows that the mode does not depend on it.
  const mode_t old = ::umask(077);
  for (const auto& c : cases) {
    const fs::path p = dir_ / "target";
    // Each case starts without the file; fs::remove does nothing when it is already absent.
    fs::remove(p);
    if (c.existingMode >= 0)
      put(p, "old", static_cast<unsigned>(c.existingMode));
    auto r = base::writeFile(p, "new", c.mode, c.force);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(modeOf(p), c.want) << c.name;
    EXPECT_EQ(*base::readFile(p), "new") << c.name;
    // Only "target" may remain, so any temporary used to write it must be gone.
    EXPECT_EQ(entries(), std::vector<std::string>{"target"}) << c.name << ": leftover files";
  }
  ::umask(old);
}

TEST_F(Files, WriteFileCreatesParents) {
  const fs::path p = dir_ / "a" / "b" / "c" / "file.txt";
  ASSERT_TRUE(base::writeFile(p, "x"));
  EXPECT_EQ(*base::readFile(p), "x");
  // Each created parent, checked at the first and the last level, gets 0755.
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b" / "c"), 0755u);
}

TEST_F(Files, WriteFileReplacesByRename) {
  const fs::path p = dir_ / "state.json";
  put(p, "old contents", 0644);
  // A second name for the old inode: an in-place truncate would show through it.
  ASSERT_EQ(::link(p.c_str(), (dir_ / "old-link").c_str()), 0);
  // The old inode, to compare after the write.
  const ino_t before = inodeOf(p);

  ASSERT_TRUE(base::writeFile(p, "new contents"));
  // A new inode means a new file was renamed into place; the hard link still reading the old text
  // shows the old file was left untouched.
  EXPECT_NE(inodeOf(p), before);
  EXPECT_EQ(*base::readFile(p), "new contents");
  EXPECT_EQ(*base::readFile(dir_ / "old-link"), "old contents");
  EXPECT_EQ(entries(), (std::vector<std::string>{"old-link", "state.json"}));
}

TEST_F(Files, WriteFileReplacesASymlinkInsteadOfWritingThroughIt) {
  const fs::path outside = dir_ / "outside.txt";
  put(outside, "keep", 0644);
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(base::writeFile(link, "mine"));
  EXPECT_EQ(*base::readFile(outside), "keep");
  // The link itself was replaced by a regular file, and its target kept "keep".
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(*base::readFile(link), "mine");
}

TEST_F(Files, WriteFileWritesThroughTheUsersOwnLinkBelowHome) {
  // ~/.cursor/mcp.json -> ../dotfiles/cursor/mcp.json (relative, as dotfile managers make it);
  // a repository below home keeps the link rule of its callers.
  const fs::path home = dir_ / "home";
  fs::create_directories(home / "dotfiles" / "cursor");
  fs::create_directories(home / ".cursor");
  fs::create_directories(home / "repo" / ".git");
  put(home / "dotfiles" / "cursor" / "mcp.json", "{}", 0600);
  fs::create_symlink("../dotfiles/cursor/mcp.json", home / ".cursor" / "mcp.json");
  fs::create_symlink(home / "dotfiles" / "cursor" / "mcp.json", home / "repo" / "link.json");
  // A link below home that leads to a device, which must still be refused.
  fs::create_symlink("/dev/null", home / ".cursor" / "device.json");
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);

  EXPECT_TRUE(base::writeFile(home / ".cursor" / "mcp.json", "{\"a\":1}", 0644));
  EXPECT_TRUE(fs::is_symlink(home / ".cursor" / "mcp.json"));
  EXPECT_EQ(*base::readFile(home / "dotfiles" / "cursor" / "mcp.json"), "{\"a\":1}");
  // Writing through the link keeps the target's 0600 although 0644 was asked, as an existing file
  // keeps its mode when force is not set.
  EXPECT_EQ(modeOf(home / "dotfiles" / "cursor" / "mcp.json"), 0600u);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(home / "dotfiles" / "cursor"))
    beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"mcp.json"}); // no temporary left behind

  auto device = base::writeFile(home / ".cursor" / "device.json", "x");
  EXPECT_FALSE(device);
  // The refused link is left in place, not replaced.
  EXPECT_TRUE(fs::is_symlink(home / ".cursor" / "device.json"));

  EXPECT_TRUE(base::writeFile(home / "repo" / "link.json", "repo"));
  // Under a directory holding .git the link is replaced rather than followed, and the dotfile
  // keeps its earlier content.
  EXPECT_FALSE(fs::is_symlink(home / "repo" / "link.json"));
  EXPECT_EQ(*base::readFile(home / "dotfiles" / "cursor" / "mcp.json"), "{\"a\":1}");
  ::setenv("HOME", saved.c_str(), 1);
}

// The op word names the step that failed: a missing file fails at "open", a directory opens and
// fails at "read", and a path through a plain file fails at "mkdir" of that file.
TEST_F(Files, ErrorsReadLikeGo) {
  put(dir_ / "plain", "x", 0644);
  fs::create_directory(dir_ / "sub");
  const std::string d = dir_.string();
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"read missing", base::readFile(dir_ / "missing").error(),
       "open " + d + "/missing: no such file or directory"},
      {"read directory", base::readFile(dir_ / "sub").error(),
       "read " + d + "/sub: is a directory"},
      {"write over directory", base::writeFile(dir_ / "sub", "x").error(),
       "open " + d + "/sub: is a directory"},
      {"parent is a file", base::writeFile(dir_ / "plain" / "f", "x").error(),
       "mkdir " + d + "/plain: not a directory"},
      {"mkdirAll through a file", base::mkdirAll(dir_ / "plain" / "x" / "y").error(),
       "mkdir " + d + "/plain: not a directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.err.message(), c.want) << c.name;
  // Only the missing-file error matches ErrNotExist; reading a directory gives a different error.
  EXPECT_TRUE(base::is(cases[0].err, base::ErrNotExist()));
  EXPECT_FALSE(base::is(cases[1].err, base::ErrNotExist()));
  // None of the failed writes or mkdirAll created anything.
  EXPECT_EQ(entries(), (std::vector<std::string>{"plain", "sub"}));
  // pathError builds the same form from an errno, using the system text for EACCES.
  EXPECT_EQ(base::pathError("remove", "/x", EACCES).message(), "remove /x: permission denied");
}

TEST_F(Files, WriteFileRefusesWhatIsNotARegularFile) {
  // A named pipe, a socket and a device (reached through a link: making one needs root) are
  // named in the error and left as they are; nothing is left behind.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  // Binding a Unix socket creates the socket file at sockPath.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir_ / "sock").string();
  // sun_path is a fixed-size array, so the test stops before strcpy if the temporary path would
  // not fit.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/null", dir_ / "device");
  for (const char* name : {"fifo", "sock", "device"}) {
    const fs::path p = dir_ / name;
    // The type before the attempt, to confirm afterwards that the special file was not replaced.
    const auto before = fs::status(p).type();
    // force is true, which would otherwise let writeFile take the file over; it must still refuse.
    auto r = base::writeFile(p, "x", 0600, true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "open " + p.string() + ": not a regular file") << name;
    EXPECT_EQ(fs::status(p).type(), before) << name;
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_symlink(dir_ / "device"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"device", "fifo", "sock"}));
}

// A write past the file-size limit ends as an error naming the file and the cause, with the old
// content kept and no temporary left, instead of the process dying by SIGXFSZ.
TEST_F(Files, WriteFileCutByTheFileSizeLimitIsAnError) {
  const fs::path p = dir_ / "checkpoint.json";
  put(p, "old", 0644);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The limit is set in a forked child so it cannot bind the test process; the child reports its
  // result as text through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // Soft and hard limits of 4096 bytes, far below the 64 KiB written.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = base::writeFile(p, std::string(64 * 1024, 'x'), 0644);
    const std::string text = r ? "written" : r.error().message();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reads until the child's end closes, which happens when it exits.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the write killed the child with SIGXFSZ, it would show here as a signal, not an exit.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(text, "write " + p.string() + ": file too large");
  // The old file alone remains, no temporary beside it, and still holds "old".
  EXPECT_EQ(entries(), std::vector<std::string>{"checkpoint.json"});
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(Files, ReadFollowingLinksTakesOnlyARegularFileWithoutWaiting) {
  put(dir_ / "real", "value\n", 0600);
  fs::create_symlink(dir_ / "real", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(*base::readRegularFileFollowingLinks(dir_ / "link"), "value\n");
  // Nobody writes to the pipe: a blocking open would never return.
  auto pipe = base::readRegularFileFollowingLinks(dir_ / "fifo");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "read " + (dir_ / "fifo").string() + ": not a regular file");
  // A 3-byte bound against the 6-byte file "value\n" gives "file too large".
  auto big = base::readRegularFileFollowingLinks(dir_ / "real", 3);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("file too large"), std::string::npos);
  EXPECT_TRUE(
      base::is(base::readRegularFileFollowingLinks(dir_ / "missing").error(), base::ErrNotExist()));
}

TEST(WriteAll, FillsAFullNonBlockingPipeInOrderAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // With O_NONBLOCK a write into a full pipe returns at once instead of waiting, and writeAll is
  // still expected to deliver every byte.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string data(1 << 20, '\0'); // far more than a pipe holds
  // A repeating a..z pattern, so any reordered, repeated or dropped chunk shows as a mismatch.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which comes once the write end is closed after writeAll.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(base::writeAll(fds[1], data), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // Compared with == so that a failure prints only the byte count, not a megabyte of text.
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived";
  // writeAll returns an errno value, 0 on success.
  EXPECT_EQ(base::writeAll(-1, "x"), EBADF);
  EXPECT_EQ(base::writeAll(-1, ""), 0) << "nothing to write is no failure";
}

TEST_F(Files, MkdirAllAndEnvironment) {
  ASSERT_TRUE(base::mkdirAll(dir_ / "x" / "y"));
  ASSERT_TRUE(base::mkdirAll(dir_ / "x" / "y")); // existing is fine
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y"));

  // The HOME in force before, put back below; if it was unset it stays unset.
  const auto oldHome = base::getEnv("HOME");
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(*base::homeDir(), dir_);
  ::unsetenv("HOME");
  auto fallback = base::homeDir(); // from the password database
  EXPECT_TRUE(fallback && !fallback->empty());
  if (oldHome)
    ::setenv("HOME", oldHome->c_str(), 1);

  ::unsetenv("BASE_FILES_TEST_UNSET");
  EXPECT_FALSE(base::getEnv("BASE_FILES_TEST_UNSET"));
  ::setenv("BASE_FILES_TEST_EMPTY", "", 1);
  // An empty variable is present, which getEnv keeps apart from an unset one.
  EXPECT_EQ(base::getEnv("BASE_FILES_TEST_EMPTY"), std::optional<std::string>(""));
  ::unsetenv("BASE_FILES_TEST_EMPTY");
}

// readFile and the file digest open nothing that could hold them up or never end: a named pipe
// nobody writes to, a link to an endless device; the digest follows no link at all, readFile one
// to a regular file. A regular file of a size the system reports as 0 (/proc) is read whole.
TEST_F(Files, ReadFileAndDigestTakeOnlyARegularFile) {
  put(dir_ / "real", "value\n", 0600);
  fs::create_symlink(dir_ / "real", dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(*base::readFile(dir_ / "real"), "value\n");
  EXPECT_EQ(*base::sha256FileHex(dir_ / "real"), base::sha256Hex("value\n"));
  EXPECT_EQ(*base::readFile(dir_ / "link"), "value\n");
  // readFile skips the link case because it follows a link to a regular file; the digest refuses
  // even that link.
  for (const char* name : {"fifo", "zero", "link"}) {
    const std::string want = "read " + (dir_ / name).string() + ": not a regular file";
    if (std::string(name) != "link") {
      auto read = base::readFile(dir_ / name);
      ASSERT_FALSE(read) << name;
      EXPECT_EQ(read.error().message(), want);
    }
    auto digest = base::sha256FileHex(dir_ / name);
    ASSERT_FALSE(digest) << name;
    EXPECT_EQ(digest.error().message(), want);
  }
  // A /proc file reports size 0, yet readFile returns its whole content.
  auto proc = base::readFile("/proc/self/status");
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_NE(proc->find("Name:"), std::string::npos);
  // The bound counts the bytes read, whatever size the file reported.
  char buf[16];
  // An 8-byte bound with a 16-byte buffer; the callback accepts every piece, so only the bound can
  // end the read with ErrFileTooLarge.
  auto bounded = base::readRegularFileInPieces("/proc/self/status", 8, buf, sizeof buf,
                                               [](std::string_view) { return true; });
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(base::is(bounded.error(), base::ErrFileTooLarge()));
}

} // namespace
