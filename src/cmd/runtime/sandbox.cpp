#include "cmd/runtime/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/fs_verbs.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kCopySkipped = {".git", "dist", "node_modules", ".next",
                                                          "build"};
constexpr std::array<std::string_view, 6> kSnapshotSkipped = {".git",  "dist",   ".next",
                                                              "build", "vendor", "node_modules"};
constexpr size_t kChangeLineLimit = 8;
constexpr int kSandboxPreviewLines = 6;

template <size_t N> bool skipped(std::string_view name, const std::array<std::string_view, N>& l) {
  return std::find(l.begin(), l.end(), name) != l.end();
}

// Live sandboxes, in fixed storage so a signal handler can read them without allocating.
constexpr size_t kMaxLiveSandboxes = 16;
constexpr size_t kSandboxPathMax = 512;
char g_live[kMaxLiveSandboxes][kSandboxPathMax];
volatile sig_atomic_t g_liveUsed[kMaxLiveSandboxes];
std::mutex g_liveMu;
// Signals that end the process and would otherwise leave the copies (with the working
// folder's secrets) behind; a hang-up comes when the terminal closes at a question.
constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_oldActions[kCleanupSignals.size()];

// Async-signal-safe removal: a child runs rm (fork and execve are safe in a handler).
void removeFromHandler(const char* path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {"rm", "-rf", "--", path, nullptr};
    ::execve("/bin/rm", const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

extern "C" void onSandboxSignal(int sig) {
  for (size_t i = 0; i < kMaxLiveSandboxes; ++i)
    if (g_liveUsed[i])
      removeFromHandler(g_live[i]);
  for (size_t i = 0; i < kCleanupSignals.size(); ++i)
    ::sigaction(kCleanupSignals[i], &g_oldActions[i], nullptr);
  ::raise(sig);
}

void removeLiveAtExit() {
  std::lock_guard lock(g_liveMu);
  for (size_t i = 0; i < kMaxLiveSandboxes; ++i) {
    if (!g_liveUsed[i])
      continue;
    std::error_code ec;
    fs::remove_all(g_live[i], ec);
    g_liveUsed[i] = 0;
  }
}

void installSandboxCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(removeLiveAtExit);
    struct sigaction sa {};
    sa.sa_handler = onSandboxSignal;
    sigemptyset(&sa.sa_mask);
    // Only where nobody else handles the signal: a server's own stop handling stays in charge.
    for (size_t i = 0; i < kCleanupSignals.size(); ++i) {
      ::sigaction(kCleanupSignals[i], nullptr, &g_oldActions[i]);
      if (g_oldActions[i].sa_handler == SIG_DFL)
        ::sigaction(kCleanupSignals[i], &sa, nullptr);
    }
  });
}

void registerLive(const fs::path& dir) {
  installSandboxCleanup();
  std::string s = dir.string();
  if (s.size() >= kSandboxPathMax)
    return;
  std::lock_guard lock(g_liveMu);
  for (size_t i = 0; i < kMaxLiveSandboxes; ++i) {
    if (g_liveUsed[i])
      continue;
    std::memcpy(g_live[i], s.c_str(), s.size() + 1);
    g_liveUsed[i] = 1;
    return;
  }
}

void unregisterLive(const fs::path& dir) {
  std::lock_guard lock(g_liveMu);
  for (size_t i = 0; i < kMaxLiveSandboxes; ++i)
    if (g_liveUsed[i] && dir.string() == g_live[i])
      g_liveUsed[i] = 0;
}

base::Result<void> copyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  std::vector<std::string> names = sortedEntryNames(src, ec);
  if (ec)
    return base::fail(runtimeOSError("open", src, ec.value()));
  for (const std::string& name : names) {
    fs::path from = src / name;
    fs::path to = dst / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
      return base::fail(runtimeOSError("lstat", from, errno));
    if (S_ISLNK(st.st_mode)) {
      fs::copy_symlink(from, to, ec);
      if (ec)
        return base::fail(runtimeOSError("symlink", to, ec.value()));
    } else if (S_ISDIR(st.st_mode)) {
      if (skipped(name, kCopySkipped))
        continue;
      if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail(runtimeOSError("mkdir", to, errno));
      TRY(copyTree(from, to));
    } else if (S_ISREG(st.st_mode)) {
      TRY(copyFile(from, to));
    }
    // Sockets, pipes and devices are not workspace content; opening a pipe would block.
  }
  return {};
}

void snapshotWalk(const fs::path& root, const fs::path& dir, const std::string& rel,
                  snapshotOutcome& out) {
  std::error_code ec;
  std::vector<std::string> names = sortedEntryNames(dir, ec);
  if (ec) {
    out.error = runtimeOSError("open", dir, ec.value());
    return;
  }
  for (const std::string& name : names) {
    if (out.error)
      return;
    fs::path p = dir / name;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out.error = runtimeOSError("lstat", p, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!skipped(name, kSnapshotSkipped))
        snapshotWalk(root, p, childRel, out);
      continue;
    }
    runtimeFileSnapshot snap;
    if (S_ISLNK(st.st_mode)) {
      fs::path target = fs::read_symlink(p, ec);
      if (ec) {
        out.error = runtimeOSError("readlink", p, ec.value());
        return;
      }
      snap.Link = true;
      snap.Size = static_cast<int64_t>(target.string().size());
      snap.Hash = base::sha256(target.string());
    } else if (S_ISREG(st.st_mode)) {
      auto content = base::readFile(p);
      if (!content) {
        out.error = content.error();
        return;
      }
      snap.Size = static_cast<int64_t>(content->size());
      snap.Hash = base::sha256(*content);
    } else {
      continue;
    }
    out.snapshot[childRel] = snap;
  }
}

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
  unregisterLive(dir_);
  dir_.clear();
}

base::Result<void> copyFile(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return base::fail(runtimeOSError("stat", source, errno));
  TRY(copyRuntimeFile(source, destination, st.st_mode & 0777));
  // The sandbox keeps the source's permission bits whatever the umask.
  if (::chmod(destination.c_str(), st.st_mode & 0777) != 0)
    return base::fail(runtimeOSError("chmod", destination, errno));
  return {};
}

base::Result<verificationSandbox> createVerificationSandbox(const fs::path& source) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec)
    tmp = "/tmp";
  std::string pattern = (tmp / "quorvel-verify-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) // mode 0700
    return base::fail(runtimeOSError("mkdtemp", pattern, errno));
  verificationSandbox sandbox{fs::path(pattern)};
  TRY(copyTree(source, sandbox.dir())); // the sandbox's destructor removes a partial copy
  return sandbox;
}

snapshotOutcome snapshotRuntimeTree(const fs::path& root) {
  snapshotOutcome out;
  if (skipped(root.filename().string(), kSnapshotSkipped))
    return out;
  snapshotWalk(root, root, "", out);
  return out;
}

std::string summarizeRuntimeSnapshotDiff(const runtimeTreeSnapshot& before,
                                         const runtimeTreeSnapshot& after) {
  std::vector<std::string> lines;
  for (const auto& [path, snap] : after) {
    auto it = before.find(path);
    if (it == before.end())
      lines.push_back("created " + path);
    else if (it->second.Size != snap.Size || it->second.Hash != snap.Hash ||
             it->second.Link != snap.Link)
      lines.push_back("modified " + path);
  }
  for (const auto& [path, snap] : before)
    if (!after.contains(path))
      lines.push_back("deleted " + path);
  if (lines.size() > kChangeLineLimit) {
    lines.resize(kChangeLineLimit);
    lines.emplace_back(kOutputTruncationMarker);
  }
  return base::join(lines, "\n");
}

std::string buildSandboxChangePreview(const fs::path& root, const runtimeTreeSnapshot& before,
                                      const runtimeTreeSnapshot& after) {
  for (const auto& [path, snap] : after) {
    auto it = before.find(path);
    if (it != before.end() && it->second == snap)
      continue;
    if (snap.Link) // never read through a link
      return {};
    auto content = base::readFile(root / path);
    if (!content || isBinaryRuntimeContent(*content))
      return {};
    std::string preview = buildRuntimePreview(*content, kSandboxPreviewLines);
    return preview.empty() ? std::string() : path + "\n" + preview;
  }
  return {};
}

} // namespace cmd
