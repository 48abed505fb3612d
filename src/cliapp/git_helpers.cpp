#include "cliapp/git_helpers.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "base/url.h"

namespace cliapp {

namespace fs = std::filesystem;

namespace {

// filepath.Dir semantics: the parent of "a" is ".", the parent of "/" is "/".
fs::path parentDir(const fs::path& dir) {
  fs::path p = dir;
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  p = fs::path(s);
  fs::path parent = p.parent_path();
  if (parent.empty())
    return fs::path(".");
  return parent;
}

// git's config lines may be long; a line beyond this ends the search like an unreadable file.
constexpr size_t kMaxConfigLine = 64 * 1024;

std::string originURLFromConfig(const fs::path& configPath) {
  std::ifstream in(configPath, std::ios::binary);
  if (!in)
    return "";
  bool inOrigin = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= kMaxConfigLine)
      return "";
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (base::hasPrefix(line, "[remote \"origin\"]")) {
      inOrigin = true;
      continue;
    }
    if (base::hasPrefix(line, "[")) {
      inOrigin = false;
      continue;
    }
    if (!inOrigin)
      continue;
    std::string trimmed = base::trimSpace(line);
    if (base::hasPrefix(trimmed, "url = "))
      return trimmed.substr(6);
  }
  return "";
}

// A pointer file (.git of a worktree or submodule, commondir) holds one path; a large file is
// no pointer.
constexpr uintmax_t kMaxPointerFile = 64 * 1024;

// The path a pointer file names after `prefix` on its first line, taken relative to the folder
// holding the file when it is relative; empty when the file says nothing usable.
fs::path readPointer(const fs::path& file, std::string_view prefix) {
  auto text = base::readRegularFile(file, kMaxPointerFile);
  if (!text)
    return {};
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (!base::hasPrefix(line, prefix))
    return {};
  const std::string target = base::trimSpace(std::string_view(line).substr(prefix.size()));
  if (target.empty())
    return {};
  const fs::path p(target);
  return p.is_absolute() ? p : file.parent_path() / p;
}

// The folder holding the repository's config for the .git entry at `dotGit`: the entry itself
// when it is a folder; for a worktree's or submodule's "gitdir: ..." file, the folder that the
// gitdir's commondir names (shared by all worktrees), else the gitdir itself.
fs::path gitConfigDir(const fs::path& dotGit) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(dotGit, ec)))
    return dotGit;
  const fs::path gitdir = readPointer(dotGit, "gitdir:");
  if (gitdir.empty())
    return dotGit;
  if (fs::path common = readPointer(gitdir / "commondir", ""); !common.empty())
    return common;
  return gitdir;
}

} // namespace

std::string getGitRemote(const fs::path& start) {
  fs::path dir = start.empty() ? fs::path(".") : start;
  for (;;) {
    std::error_code ec;
    fs::file_status st = fs::status(dir / ".git", ec);
    bool missing = st.type() == fs::file_type::not_found || (ec && ec.value() == ENOENT);
    if (!missing)
      return originURLFromConfig(gitConfigDir(dir / ".git") / "config");
    fs::path parent = parentDir(dir);
    if (parent == dir || parent == fs::path("/"))
      return "";
    dir = parent;
  }
}

std::string normalizeGitURL(std::string_view url) {
  if (url.empty())
    return "";
  std::string s = base::toLower(base::withoutUserInfo(url));
  auto dropPrefix = [&s](std::string_view p) {
    if (base::hasPrefix(s, p))
      s.erase(0, p.size());
  };
  dropPrefix("git@");
  dropPrefix("https://");
  dropPrefix("http://");
  if (base::hasSuffix(s, ".git"))
    s.resize(s.size() - 4);
  return base::replaceAll(s, ":", "/");
}

std::string extractRepoFullName(std::string_view url) {
  std::vector<std::string> parts = base::split(normalizeGitURL(url), "/");
  if (parts.size() < 3)
    return "";
  return parts[parts.size() - 2] + "/" + parts[parts.size() - 1];
}

} // namespace cliapp
