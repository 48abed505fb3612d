// Which files the watcher may upload: its selection and central settings, the rule, and git's
// listing of ignored paths with the files that tell when to ask for it again.
#include "watcher/watcher.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/fswatch.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "project/folder_entries.h"
#include "project/git_ignore.h"
#include "project/types.h"
#include "project/upload_rule.h"
#include "quorvel/file_sender.h"
#include "quorvel/knowledge_sync.h"
#include "watcher/repository_files.h"
#include "watcher/upload_record.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace watcher {

using namespace detail;

namespace detail {

// The workspace's watch settings as `sync` reads them from its watch.yaml: its patterns
// ("**/*.*" when the list is empty) and excludes; without a readable file, the built-in ones.
project::UploadSelection workspaceSelection(const std::string& root) {
  project::UploadSelection builtIn{defaultPatterns(), defaultExclude()};
  auto home = base::homeDir();
  if (root.empty() || !home || base::trimSpace(home->string()).empty())
    return builtIn;
  auto loaded = workspacecfg::LoadWatchYAML(*home, root);
  if (!loaded || !*loaded)
    return builtIn;
  const workspacecfg::watchYAML& yaml = **loaded;
  project::UploadSelection selection;
  selection.patterns = yaml.Patterns.empty() ? std::vector<std::string>{"**/*.*"} : yaml.Patterns;
  selection.excludes = yaml.Exclude.empty() ? defaultExclude() : yaml.Exclude;
  return selection;
}

// Whether a folder git reported ignored only for what it held was changed since (a file may
// have been added that git does not ignore).
bool changedSinceListing(const project::UploadRule& rule, const std::string& rel, int dirFd,
                         const std::string& name) {
  auto listing = rule.gitListing();
  if (!listing)
    return false;
  auto it = listing->contentOnlyFolders.find(rel + "/");
  if (it == listing->contentOnlyFolders.end())
    return false;
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<int64_t>(mtimeNanos(st)) != it->second;
}

} // namespace detail

namespace {

// The repository's central watch settings (the service's): their include and exclude lists,
// either empty when not given. Nothing when the service has none or cannot answer, as for sync,
// which then goes on with the workspace's.
std::optional<project::UploadSelection> fetchCentralSelection(const std::string& apiURL,
                                                              const std::string& apiKey,
                                                              const std::string& repositoryID,
                                                              std::chrono::milliseconds limit) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url =
      fmt::format("{}/v1/repositories/{}/watch-settings", apiURL, base::pathEscape(repositoryID));
  req.headers.emplace_back("X-API-Key", apiKey);
  req.timeout = limit;
  req.maxBodyBytes = 1 << 20;
  auto resp = platform::send(base::Context::background(), req);
  if (!resp || resp->status != 200)
    return std::nullopt;
  const auto body = nlohmann::json::parse(resp->body, nullptr, false);
  if (!body.is_object() || !body.contains("watch_settings") || !body["watch_settings"].is_object())
    return std::nullopt;
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    const auto& list = body["watch_settings"].value(key, nlohmann::json::array());
    if (list.is_array()) {
      for (const auto& item : list) {
        if (item.is_string())
          out.push_back(item.get<std::string>());
      }
    }
    return out;
  };
  return project::UploadSelection{strings("patterns"), strings("exclude")};
}

// A file's size and modification time, followed through links; none when it cannot be stat'ed.
ControlStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return std::make_pair(static_cast<long long>(st.st_size), mtimeNanos(st));
}

// The files whose change may change what git ignores, besides the .gitignore files: the index,
// .git/info/exclude and the user's excludes file (core.excludesFile, else git's default place).
// The index and .git/info/exclude of the repository at `folder`.
void repositoryControlFiles(const std::string& folder, std::vector<std::string>& files) {
  std::string gitDir = folder + "/.git";
  struct stat st {};
  if (::lstat(gitDir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A linked work tree or a submodule: ".git" names the folder.
    auto text = base::readRegularFile(gitDir, 4096);
    if (text && text->starts_with("gitdir:")) {
      std::string dir = base::trimSpace(text->substr(7));
      gitDir = dir.starts_with("/") ? dir : folder + "/" + dir;
    }
  }
  files.push_back(gitDir + "/index");
  files.push_back(gitDir + "/info/exclude");
}

// What git reads to answer besides the repositories' own files: the user's excludes file and
// the user's configuration (where a refused checkout is trusted).
std::vector<std::string> userControlFiles(const std::string& root) {
  std::vector<std::string> files;
  platform::ProcessOptions o;
  o.dir = root;
  o.timeout = std::chrono::seconds(10);
  std::string excludesFile;
  if (auto r = platform::runProcess({"git", "config", "--path", "--get", "core.excludesFile"}, o);
      r && r->success())
    excludesFile = base::trimSpace(r->out);
  std::string configHome;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    configHome = std::string(xdg);
  else if (auto home = base::homeDir())
    configHome = home->string() + "/.config";
  if (excludesFile.empty() && !configHome.empty())
    excludesFile = configHome + "/git/ignore";
  if (!excludesFile.empty())
    files.push_back(excludesFile);
  if (!configHome.empty())
    files.push_back(configHome + "/git/config");
  if (auto home = base::homeDir())
    files.push_back(home->string() + "/.gitconfig");
  return files;
}

// Each listed repository's index and exclude file (without a listing, the root's), then `user`.
std::vector<std::string> gitControlFiles(const std::string& root,
                                         const project::GitListing* listing,
                                         const std::vector<std::string>& user) {
  std::vector<std::string> files;
  if (listing) {
    for (const project::GitRepository& repo : listing->repositories)
      repositoryControlFiles(repo.prefix.empty() ? root : root + "/" + repo.prefix, files);
  } else {
    repositoryControlFiles(root, files);
  }
  files.insert(files.end(), user.begin(), user.end());
  return files;
}

} // namespace

std::vector<ControlStamp> detail::stampsOf(const std::vector<std::string>& files) {
  std::vector<ControlStamp> out;
  out.reserve(files.size());
  for (const auto& f : files)
    out.push_back(stampOf(f));
  return out;
}

namespace {

// The stamp of a control file first met by a listing that began at `startedAt` (ns, the change
// time clock), taken after it: one that never matches when the file changed since the listing
// began, so that the next scan lists again.
ControlStamp stampUnchangedSince(const std::string& path, int64_t startedAt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  if (!project::UploadRule::settledBefore(ctimeNanos(st), startedAt))
    return std::make_pair(-1LL, -1LL);
  return std::make_pair(static_cast<long long>(st.st_size), mtimeNanos(st));
}

} // namespace

std::shared_ptr<const project::UploadRule> Watcher::renewRule(bool relist) {
  auto next = std::make_shared<project::UploadRule>(workspacecfg::cleanPath(run_.rootDir),
                                                    run_.selection ? *run_.selection
                                                                   : project::UploadSelection{});
  if (relist) {
    next->loadGitListing();
    std::vector<std::string> problems;
    if (auto listing = next->gitListing()) {
      for (const project::GitRepository& repo : listing->repositories)
        if (!repo.failure.empty())
          problems.push_back(gitProblem(repo));
    }
    tellGitProblems(problems);
    run_.gitProblems = problems;
    std::lock_guard lk(publishedMu_);
    published_.gitProblems = std::move(problems);
  } else if (run_.rule) {
    next->setGitListing(run_.rule->gitListing());
  }
  run_.rule = next;
  ++run_.ruleGeneration;
  return next;
}

std::shared_ptr<const project::UploadRule> Watcher::relistGit() {
  // The files git reads are stamped before it runs, so that a change made while it lists is
  // seen by the next scan; which files those are is known from the listing before.
  const std::string root = workspacecfg::cleanPath(run_.rootDir);
  const std::vector<std::string> user = userControlFiles(root);
  const std::vector<std::string> before =
      gitControlFiles(root, run_.rule ? run_.rule->gitListing().get() : nullptr, user);
  const std::vector<ControlStamp> stamps = stampsOf(before);
  auto rule = renewRule(true);
  const auto listing = rule->gitListing();
  std::vector<std::string> files = gitControlFiles(root, listing.get(), user);
  std::vector<ControlStamp> now;
  now.reserve(files.size());
  for (const std::string& f : files) {
    const auto known = std::find(before.begin(), before.end(), f);
    if (known != before.end())
      now.push_back(stamps[static_cast<size_t>(known - before.begin())]);
    else // a repository this listing found first
      now.push_back(listing ? stampUnchangedSince(f, listing->startedAt) : stampOf(f));
  }
  run_.git.listed = true;
  run_.git.controlFiles = std::move(files);
  run_.git.controlStamps = std::move(now);
  return rule;
}

std::string Watcher::gitProblem(const project::GitRepository& repo) {
  return project::gitUnavailableLeftOut(repo);
}

void Watcher::tellGitProblems(const std::vector<std::string>& problems) {
  auto out = settings().errorOut;
  for (const std::string& p : problems) {
    if (run_.gitProblemsTold.insert(p).second && out)
      out("[quorvel] " + p + "\n");
  }
}

std::vector<std::string> Watcher::GitProblems() const {
  std::lock_guard lk(publishedMu_);
  return published_.gitProblems;
}

void Watcher::reloadWorkspaceSelection() {
  {
    std::lock_guard lk(settingsMu_);
    if (!s_.patterns.empty() || !s_.exclude.empty())
      return; // given by Configure
  }
  auto selection = std::make_shared<project::UploadSelection>(workspaceSelection(run_.rootDir));
  // The central settings' lists that are not empty replace the workspace's, as for sync.
  if (run_.central && !run_.central->patterns.empty())
    selection->patterns = run_.central->patterns;
  if (run_.central && !run_.central->excludes.empty())
    selection->excludes = run_.central->excludes;
  // Git's listing looks for repositories only where the excludes let files leave: other
  // excludes need a new one, which the next scan makes.
  if (!run_.selection || run_.selection->excludes != selection->excludes)
    run_.git.listed = false;
  run_.selection = std::move(selection);
  renewRule(false);
}

void Watcher::loadCentralSettings() {
  const Settings s = settings();
  if (!s.patterns.empty() || !s.exclude.empty() || base::trimSpace(s.repositoryID).empty())
    return;
  auto central =
      fetchCentralSelection(s.apiURL, s.apiKey, base::trimSpace(s.repositoryID), s.requestTimeout);
  if (!central)
    return;
  run_.central = std::make_shared<project::UploadSelection>(std::move(*central));
  reloadWorkspaceSelection();
}

} // namespace watcher
