/*
 * Maps a repository directory to its per-workspace folder under the account directory, and loads
 * and saves that folder's scope.yaml. cleanPath normalizes paths lexically. ResolveRoot walks up
 * from a directory to the nearest one holding a .git entry, and ResolveWorkspaceRoot keeps
 * climbing through enclosing repositories until one of them already has a scope file. The folder
 * is named by WorkspaceID, a hash of the cleaned root, so every path helper depends on the exact
 * root text. SaveScope loads the stored scope, overlays the update's non-blank fields and writes
 * the result back with encodeYAML.
 */
#include "workspacecfg/workspacecfg.h"

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/yaml_scalar.h"
#include "userconfig/yaml_text.h"

namespace workspacecfg {
namespace fs = std::filesystem;

namespace {

std::string cleanedRoot(std::string_view root) {
  // Trimming before cleaning makes " /a/b/ " and "/a/b" the same root, and so the same
  // WorkspaceID.
  return cleanPath(base::trimSpace(root));
}

// filepath.Dir for a cleaned absolute path.
std::string parentDir(const std::string& dir) {
  // "/a/b" gives "/a/", cleaned to "/a"; "/a" gives "/"; "/" gives "/" again, which tells the
  // callers' loops to stop.
  auto slash = dir.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return cleanPath(dir.substr(0, slash + 1));
}

// A .git file counts as well as a .git directory, since any kind of entry exists.
bool hasGitEntry(const std::string& dir) {
  std::error_code ec;
  // An entry that cannot be examined counts as absent.
  return fs::exists(fs::status(fs::path(dir) / ".git", ec)) && !ec;
}

} // namespace

// Works on the text alone, with no file system access, so symbolic links are not resolved. For
// example, "a/./b/../c/" becomes "a/c", "/../x" becomes "/x", "../../a" stays as it is, and ""
// becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty())
    return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".")
      continue;
    if (elem == "..") {
      // ".." removes the last real element. In a relative path with nothing left to remove it is
      // kept, and at the root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ResolveRoot(std::string_view dirArg) {
  std::string dir = base::trimSpace(dirArg);
  std::error_code ec;
  // An empty argument means the current directory; if that cannot be read the result is "", and
  // ResolveWorkspaceRoot then returns "" without looking further.
  if (dir.empty()) {
    auto cwd = fs::current_path(ec);
    if (ec)
      return "";
    dir = cwd.string();
  }
  std::string start = dir;
  // A relative argument is joined onto the current directory; if the current directory cannot be
  // read, the relative text is used as given, uncleaned.
  if (!dir.starts_with('/')) {
    auto cwd = fs::current_path(ec);
    if (!ec)
      start = cleanPath(cwd.string() + "/" + dir);
  } else {
    start = cleanPath(dir);
  }

  std::string current = start;
  // The first directory up to "/" that holds a .git entry wins; if none does, the cleaned start is
  // returned, so a directory outside any repository is its own root.
  while (true) {
    if (hasGitEntry(current))
      return current;
    std::string parent = parentDir(current);
    if (parent == current)
      return start;
    current = std::move(parent);
  }
}

std::string ResolveWorkspaceRoot(const fs::path& home, std::string_view dir) {
  const std::string root = ResolveRoot(dir);
  std::error_code ec;
  // For a repository at /r/sub whose scope exists only for /r: /r/sub has no scope.yaml,
  // ResolveRoot("/r") finds /r's .git, and /r is returned. If no enclosing root has a .git entry,
  // or "/" is reached, the innermost root is kept.
  for (std::string current = root; !current.empty();) {
    if (fs::exists(ScopePath(home, current), ec))
      return current;
    const std::string parent = parentDir(current);
    if (parent == current)
      break;
    const std::string outer = ResolveRoot(parent);
    if (!hasGitEntry(outer))
      break;
    current = outer;
  }
  return root;
}

std::string WorkspaceID(std::string_view root) {
  const auto digest = base::sha256(cleanedRoot(root));
  // The first 16 bytes of the SHA-256 of the cleaned root, hex-encoded as 32 characters; the same
  // directory reached through a symbolic link gets a different folder.
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

fs::path RootPath(const fs::path& home) {
  return base::accountDir(home) / "workspaces";
}

fs::path Dir(const fs::path& home, std::string_view root) {
  return RootPath(home) / WorkspaceID(root);
}

fs::path ScopePath(const fs::path& home, std::string_view root) {
  return Dir(home, root) / "scope.yaml";
}

fs::path WatchPath(const fs::path& home, std::string_view root) {
  return Dir(home, root) / "watch.yaml";
}

fs::path EffectiveRulesJSONPath(const fs::path& home, std::string_view root) {
  return Dir(home, root) / "effective_rules.json";
}

fs::path SyncCheckpointPath(const fs::path& home, std::string_view root) {
  return Dir(home, root) / "sync_checkpoint.json";
}

base::Result<void> EnsureDir(const fs::path& home, std::string_view root) {
  return base::mkdirAll(Dir(home, root), 0755);
}

base::Result<Scope> LoadScope(const fs::path& home, std::string_view root) {
  const fs::path path = ScopePath(home, root);
  auto data = base::readRegularFileFollowingLinks(path);
  if (!data) {
    // A missing file is not an error: the result holds only RootDir, set to the cleaned root.
    if (base::is(data.error(), base::ErrNotExist())) {
      Scope fresh;
      fresh.RootDir = cleanedRoot(root);
      return fresh;
    }
    return base::fail(data.error());
  }
  Scope s;
  auto decoded = userconfig::decodeYAMLMapping(*data,
                                               {
                                                   {"root_dir", &s.RootDir},
                                                   {"project", &s.Project},
                                                   {"namespace", &s.Namespace},
                                                   {"project_uuid", &s.ProjectUUID},
                                                   {"namespace_uuid", &s.NamespaceUUID},
                                                   {"repository_uuid", &s.RepositoryUUID},
                                               },
                                               "workspacecfg.Scope");
  // Every reader reports the file by name with the way out, whatever it was doing.
  if (!decoded)
    return base::fail(base::Error(
        fmt::format("~/.quorvel/workspaces/{}/scope.yaml is damaged ({}); run 'quorvel init "
                    "--overwrite' to replace it",
                    WorkspaceID(root), decoded.error().message()),
        ErrDamagedScope()));
  // A file whose root_dir is absent or blank takes the cleaned root.
  if (base::trimSpace(s.RootDir).empty())
    s.RootDir = cleanedRoot(root);
  return s;
}

const base::Error& ErrDamagedScope() {
  // The same object is returned on every call, so callers can recognize LoadScope's damaged-scope
  // error by this sentinel.
  static const base::Error kDamaged = base::Error::sentinel("damaged workspace scope");
  return kDamaged;
}

base::Result<fs::path> SetAsideDamagedScope(const fs::path& home, std::string_view root) {
  const fs::path path = ScopePath(home, root);
  fs::path copy = path;
  copy += ".damaged";
  std::error_code ec;
  // std::filesystem::rename replaces an existing scope.yaml.damaged, so only the most recently
  // set-aside copy is kept.
  fs::rename(path, copy, ec);
  if (ec)
    return base::fail(base::pathError("rename", path, ec.value()));
  return copy;
}

base::Result<void> SaveScope(const fs::path& home, std::string_view root, const Scope& update) {
  // The folder is made first so that the first save of a workspace can write its file.
  TRY(EnsureDir(home, root));
  // A damaged scope file is left as it is rather than replaced by a partial one.
  TRY_ASSIGN(const Scope stored, LoadScope(home, root));
  Scope merged = mergeScope(stored, update);
  // RootDir always comes from the root argument, never from the stored file or the update.
  merged.RootDir = cleanedRoot(root);
  return base::writeFile(ScopePath(home, root), encodeYAML(merged), 0644);
}

Scope mergeScope(const Scope& base, const Scope& update) {
  Scope out = base;
  // Only these five fields merge. A blank or all-space value keeps the stored one, so a field
  // cannot be cleared this way: a stored Project "a" stays "a" for an update of "  ", and becomes
  // "b" for " b ".
  for (auto field : {&Scope::Project, &Scope::Namespace, &Scope::ProjectUUID, &Scope::NamespaceUUID,
                     &Scope::RepositoryUUID}) {
    std::string v = base::trimSpace(update.*field);
    if (!v.empty())
      out.*field = std::move(v);
  }
  return out;
}

std::string encodeYAML(const Scope& s) {
  std::string out;
  auto line = [&out](std::string_view key, const std::string& value) {
    // Empty fields are left out rather than written as empty strings; a scope with every field
    // empty is written as "{}\n", an empty mapping.
    if (value.empty())
      return;
    out.append(key).append(": ").append(base::yamlScalar(value)).append("\n");
  };
  line("root_dir", s.RootDir);
  line("project", s.Project);
  line("namespace", s.Namespace);
  line("project_uuid", s.ProjectUUID);
  line("namespace_uuid", s.NamespaceUUID);
  line("repository_uuid", s.RepositoryUUID);
  return out.empty() ? "{}\n" : out;
}

} // namespace workspacecfg
