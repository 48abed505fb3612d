/*
 * Implements the temporary-folder helpers. TempDir makes a unique folder with mkdtemp, offers file
 * operations relative to it, throws std::runtime_error when setup fails, and deletes the folder on
 * destruction. TempHome adds writing a workspace scope through workspacecfg. ScopedEnv swaps one
 * environment variable for its lifetime.
 */
#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "workspacecfg/workspacecfg.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
  throw std::runtime_error(what + " " + p.string() + ": " + std::strerror(err));
}

// Only the last folder gets `mode`, and it gets it even when the folder already existed. So
// writing a file under .quorvel resets that folder to 0755, while intermediate parents keep their
// umask-based mode.
void makeDirs(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error("mkdir " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), mode) != 0)
    fail("chmod", dir, errno);
}

} // namespace

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  // It creates the folder with mode 0700.
  std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    fail("mkdtemp", tmpl, errno);
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped, so permissions outside the tree are never changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content, unsigned mode) const {
  fs::path p = path_ / rel;
  // Parents are created on every write, so callers never need to call mkdir first.
  if (p.has_parent_path())
    makeDirs(p.parent_path(), 0755);
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f)
      fail("open", p, errno);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f)
      fail("write", p, errno);
  }
  // chmod sets the bits exactly, unaffected by umask, so mode 0600 stays 0600.
  if (::chmod(p.c_str(), mode) != 0)
    fail("chmod", p, errno);
  return p;
}

std::optional<std::string> TempDir::tryRead(const fs::path& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  if (!f)
    return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string TempDir::read(const fs::path& rel) const {
  return tryRead(rel).value_or("");
}

bool TempDir::exists(const fs::path& rel) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as existing. Errors
  // count as absent.
  return fs::exists(fs::symlink_status(path_ / rel, ec));
}

std::optional<unsigned> TempDir::mode(const fs::path& rel) const {
  struct stat st {};
  if (::lstat((path_ / rel).c_str(), &st) != 0)
    return std::nullopt;
  // Keeps the permission bits plus setuid, setgid and sticky, so st_mode 0100644 gives 0644.
  // Because this uses lstat, a symlink reports its own mode.
  return static_cast<unsigned>(st.st_mode & 07777);
}

fs::path TempDir::mkdir(const fs::path& rel, unsigned mode) const {
  fs::path p = path_ / rel;
  makeDirs(p, mode);
  return p;
}

void TempDir::remove(const fs::path& rel) const {
  std::error_code ec;
  // Errors, including a path that is not there, are ignored.
  fs::remove_all(path_ / rel, ec);
}

fs::path TempDir::initGit(std::string_view remoteURL, const fs::path& rel) const {
  fs::path git = rel / ".git";
  // Writes the files directly rather than running git init, so no git executable is needed.
  write(git / "HEAD", "ref: refs/heads/main\n");
  std::string config = "[core]\n"
                       "\trepositoryformatversion = 0\n"
                       "\tfilemode = true\n"
                       "\tbare = false\n"
                       "\tlogallrefupdates = true\n";
  // An empty URL leaves the config without any remote.
  if (!remoteURL.empty()) {
    config += "[remote \"origin\"]\n\turl = " + std::string(remoteURL) +
              "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
  }
  write(git / "config", config);
  mkdir(git / "objects");
  mkdir(git / "refs" / "heads");
  mkdir(git / "refs" / "tags");
  return path_ / rel;
}

void TempHome::serveWorkspace(const std::filesystem::path& repo) const {
  workspacecfg::Scope scope;
  // The same ids as kP and kN in service_ids.h, so this scope matches the fake service's project
  // and namespace.
  scope.ProjectUUID = "11111111-1111-4111-8111-111111111111";
  scope.NamespaceUUID = "22222222-2222-4222-8222-222222222222";
  auto saved = workspacecfg::SaveScope(path(), workspacecfg::ResolveRoot(repo.string()), scope);
  if (!saved)
    throw std::runtime_error("workspace scope: " + saved.error().message());
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is captured before anything changes. An empty old value stays distinct from an
  // unset one.
  if (const char* v = std::getenv(name_.c_str()))
    old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

} // namespace testsupport
