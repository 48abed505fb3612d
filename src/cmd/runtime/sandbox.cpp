#include "cmd/runtime/sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
#include "cmd/runtime/secret_guard.h"
#include "platform/interrupt.h"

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

bool entryPresent(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

base::Result<void> linkTo(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec)
    return base::fail(runtimeOSError("symlink", link, ec.value()));
  return {};
}

// A real folder `to` whose entries stand for those of the installed-packages folder `from`: a
// link is copied as the same link (a workspace package linked relatively then resolves to the
// copy's edited sources), a scope folder is built the same way, .bin and .pnpm and every other
// package are links to the workspace's, and tool caches (.cache, .vite, ...) are left out so a
// build makes its own.
base::Result<void> standInPackages(const fs::path& from, const fs::path& to, bool scope) {
  std::error_code ec;
  std::vector<std::string> names = sortedEntryNames(from, ec);
  if (ec)
    return base::fail(runtimeOSError("open", from, ec.value()));
  if (::mkdir(to.c_str(), 0755) != 0)
    return base::fail(runtimeOSError("mkdir", to, errno));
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
    } else if (name == ".bin" || name == ".pnpm" || !S_ISDIR(st.st_mode) ||
               !name.starts_with('.')) {
      TRY(linkTo(entry, to / name));
    }
  }
  return {};
}

// `packages` is the workspace folder that corresponds to `src`, or empty: its node_modules,
// which the copy leaves out, is stood in for in `dst`.
base::Result<void> copyTree(const fs::path& src, const fs::path& dst, const fs::path& packages) {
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
      TRY(copyTree(from, to, packages.empty() ? fs::path() : packages / name));
    } else if (S_ISREG(st.st_mode)) {
      TRY(copyFile(from, to));
    }
    // Sockets, pipes and devices are not workspace content; opening a pipe would block.
  }
  // A node_modules that is a link was copied above as a link.
  if (!packages.empty() && isRealDirectory(packages / "node_modules") &&
      !entryPresent(dst / "node_modules"))
    TRY(standInPackages(packages / "node_modules", dst / "node_modules", false));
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

base::Result<verificationSandbox> createVerificationSandbox(const fs::path& source,
                                                            const fs::path& packagesOf) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec)
    tmp = "/tmp";
  std::string pattern = (tmp / "quorvel-verify-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) // mode 0700
    return base::fail(runtimeOSError("mkdtemp", pattern, errno));
  verificationSandbox sandbox{fs::path(pattern)};
  fs::path packages;
  if (!packagesOf.empty())
    packages = fs::absolute(packagesOf, ec);
  // The sandbox's destructor removes a partial copy.
  TRY(copyTree(source, sandbox.dir(), packages));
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
    if (runtimeFileMayHoldSecrets(root, path, *content))
      return path + "\n" + std::string(kContentWithheld);
    std::string preview = buildRuntimePreview(*content, kSandboxPreviewLines);
    return preview.empty() ? std::string() : path + "\n" + preview;
  }
  return {};
}

} // namespace cmd
