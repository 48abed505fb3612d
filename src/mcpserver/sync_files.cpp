#include "mcpserver/sync_files.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "mcpserver/namespace_scope.h"
#include "project/git_ignore.h"
#include "project/upload_rule.h"
#include "quorvel/knowledge_sync.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace mcpserver {

namespace {

// "source_path <quoted path> <why>".
std::string refusal(std::string_view sourcePath, std::string_view why) {
  return "source_path " + base::goQuote(base::trimSpace(sourcePath)) + " " + std::string(why);
}

std::string outsideRoot(std::string_view sourcePath) {
  return refusal(sourcePath, "is outside the namespace root");
}

constexpr std::string_view kHoldsSecrets =
    "names a file that may hold secrets; such files are never uploaded";
// The content check holds private keys and cloud credentials alike.
constexpr std::string_view kHoldsPrivateKey =
    "holds a private key or a credential; such files are never uploaded";
constexpr std::string_view kInsideGitFolder =
    "lies inside a .git folder; such files are never uploaded";
constexpr std::string_view kIgnoredByGit = "is ignored by git; such files are never uploaded";
constexpr std::string_view kInsideFixedFolder =
    "lies inside a folder that is never uploaded; such files are never uploaded";
constexpr std::string_view kInsideVirtualenv =
    "lies inside a virtualenv; such files are never uploaded";
constexpr std::string_view kExcluded =
    "is excluded by the workspace's watch settings; not uploaded";

bool inGitFolder(std::string_view rel) {
  for (const std::string& element : base::split(base::replaceAll(rel, "\\", "/"), "/"))
    if (base::equalFold(element, ".git"))
      return true;
  return false;
}

// The refusal for what the upload rule left out; nothing for a file it takes.
std::optional<std::string> refusedBecause(const project::UploadRule& rule, project::LeftOut reason,
                                          std::string_view rel) {
  switch (reason) {
  case project::LeftOut::None:
    return std::nullopt;
  case project::LeftOut::FixedFolder:
    return std::string(inGitFolder(rel) ? kInsideGitFolder : kInsideFixedFolder);
  case project::LeftOut::Virtualenv:
    return std::string(kInsideVirtualenv);
  case project::LeftOut::Secret:
    return std::string(kHoldsSecrets);
  case project::LeftOut::IgnoredByGit:
    return std::string(kIgnoredByGit);
  case project::LeftOut::GitUnavailable:
    if (const project::GitRepository* failed = rule.gitFailureFor(rel))
      return "could not be judged: git could not tell which files it ignores in " +
             failed->folder.string() + "; not uploaded";
    return "could not be judged: git could not tell which files it ignores; not uploaded";
  case project::LeftOut::Excluded:
  case project::LeftOut::NotIncluded:
    return std::string(kExcluded);
  default:
    return "is " + std::string(project::describeLeftOut(reason)) + "; not uploaded";
  }
}

// The refusal for bytes the rule does not let leave.
std::optional<std::string> refusedContent(std::string_view content) {
  const project::LeftOut v = project::UploadRule::content(content);
  if (v == project::LeftOut::None)
    return std::nullopt;
  if (v == project::LeftOut::Secret)
    return std::string(kHoldsPrivateKey);
  return "is " + std::string(project::describeLeftOut(v)) + "; not uploaded";
}

} // namespace

std::optional<std::string>
refusedMemory(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  for (const auto& [name, text] : fields)
    if (base::mayHoldSecretContent(text))
      return std::string(name) + " " + std::string(kHoldsPrivateKey);
  return std::nullopt;
}

namespace {

// The upload rule of the tools: the repository root of the namespace, and the excludes of the
// workspace's watch.yaml (not its include patterns); no excludes when the file is missing or
// unreadable.
project::UploadRule toolUploadRule(const std::string& repoRoot) {
  std::vector<std::string> excludes;
  if (auto home = base::homeDir()) {
    auto file = workspacecfg::LoadWatchYAML(*home, repoRoot);
    if (file && *file)
      excludes = (*file)->Exclude;
  }
  return project::UploadRule(repoRoot, project::UploadSelection{{}, excludes});
}

// `path` relative to `root`, both cleaned and absolute; nullopt when it leaves the root.
bool escapesRoot(const std::string& root, const std::string& path) {
  if (root == "/")
    return false;
  if (path == root)
    return false;
  return !base::hasPrefix(path, root + "/");
}

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

// A cleaned absolute path with its links resolved as far as it exists: the deepest existing
// ancestor resolved, the missing rest appended as written.
std::string resolveLinks(const std::string& path) {
  std::string head = path;
  std::string tail;
  while (true) {
    if (auto real = realPath(head)) {
      if (tail.empty())
        return *real;
      return (*real == "/" ? std::string() : *real) + tail;
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/")
      return path;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// A source path below the namespace root: the root and the path as written (cleaned, absolute),
// and both with their links resolved.
struct namespacePath {
  std::string root, written;
  std::string realRoot, real;
};

base::Result<namespacePath> locateNamespacePath(const std::string& sourcePath) {
  TRY_ASSIGN(const std::string root, resolveNamespaceDir());
  namespacePath p;
  p.root = workspacecfg::cleanPath(root);
  p.written = sourcePath.starts_with('/') ? workspacecfg::cleanPath(sourcePath)
                                          : workspacecfg::cleanPath(p.root + "/" + sourcePath);
  p.realRoot = realPath(p.root).value_or(p.root);
  p.real = resolveLinks(p.written);
  return p;
}

// `path` relative to `root`; empty when it is the root itself or lies outside.
std::string below(const std::string& root, const std::string& path) {
  if (escapesRoot(root, path) || path == root)
    return "";
  return root == "/" ? path.substr(1) : path.substr(root.size() + 1);
}

} // namespace

base::Result<std::string> resolveNamespacePath(std::string_view sourcePathArg) {
  const std::string sourcePath = base::trimSpace(sourcePathArg);
  if (sourcePath.empty())
    return base::fail("source_path is required");
  // Both sides are compared with their links resolved, the way the root itself was found: an
  // absolute path written through a linked form of the root is inside, while a link inside the
  // repository that leads out is not.
  TRY_ASSIGN(const namespacePath p, locateNamespacePath(sourcePath));
  if (escapesRoot(p.realRoot, p.real))
    return base::fail(outsideRoot(sourcePath));
  return p.real;
}

base::Result<std::string> readSyncContent(std::string_view sourcePath,
                                          std::optional<int64_t> firstLine,
                                          std::optional<int64_t> lastLine, lineRange* checked) {
  TRY_ASSIGN(const std::string path, resolveNamespacePath(sourcePath));
  // Bounded like sync's uploads: a huge file or a named pipe costs nothing.
  TRY_ASSIGN_WRAP(std::string data, "failed to read " + base::goQuote(sourcePath),
                  base::readRegularFile(path, quorvel::kMaxUploadFileSize));
  // The whole file is judged: a line range may leave the key's first line out.
  if (auto why = refusedContent(data))
    return base::fail(refusal(sourcePath, *why));
  if (!firstLine && !lastLine)
    return data;

  // Every line feed starts a line; a final one gives a last, empty line.
  const auto count = static_cast<int64_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  int64_t first = firstLine.value_or(1);
  int64_t last = lastLine.value_or(count);
  if (first < 1)
    return base::fail("source_line_start must be >= 1");
  if (last < first)
    return base::fail("source_line_end must be >= source_line_start");
  if (first > count)
    return base::fail(fmt::format("source_line_start {} is beyond file length {}", first, count));
  if (last > count)
    last = count;
  if (checked)
    *checked = lineRange{first, last};
  return data;
}

namespace {

// The places below the repository root by which a source path is judged: as written, and where
// its links lead. A path outside it (given with inline content, or without a root at all) is
// judged as written.
std::vector<std::string> placesOf(const std::string& sourcePath, const std::string& repoRoot) {
  std::vector<std::string> places;
  if (auto p = locateNamespacePath(sourcePath); p && !repoRoot.empty()) {
    const std::string realRepo = realPath(repoRoot).value_or(repoRoot);
    for (std::string rel : {below(repoRoot, p->written), below(realRepo, p->real)}) {
      if (!rel.empty() && std::find(places.begin(), places.end(), rel) == places.end())
        places.push_back(std::move(rel));
    }
  }
  if (places.empty())
    places.push_back(sourcePath);
  return places;
}

// Every place of every source path judged by the upload rule (git asked once for all of them,
// each by the repositories holding it): the first refusal.
base::Result<void> refuseUnsendable(const std::vector<std::string>& sourcePaths,
                                    const std::vector<std::vector<std::string>>& places,
                                    project::UploadRule& rule) {
  std::vector<std::string> asked;
  for (const auto& p : places)
    asked.insert(asked.end(), p.begin(), p.end());
  rule.judgeGitPaths(asked);
  for (size_t i = 0; i < places.size(); ++i) {
    for (const std::string& rel : places[i]) {
      if (auto why = refusedBecause(rule, rule.path(rel), rel))
        return base::fail(refusal(sourcePaths[i], *why));
    }
  }
  return {};
}

} // namespace

base::Result<quorvel::List<quorvel::File>> buildSyncFiles(const Args& args,
                                                          std::vector<std::string>* notes) {
  auto it = args.find("files");
  if (it == args.end() || !it->is_array() || it->empty())
    return base::fail("files is required and must be a non-empty array");

  // Every path is judged before any file is read, by the one upload rule.
  std::vector<const Args*> items;
  std::vector<std::string> sourcePaths;
  std::vector<std::vector<std::string>> places;
  std::string repoRoot;
  if (auto root = resolveNamespaceDir())
    repoRoot = workspacecfg::cleanPath(workspacecfg::ResolveRoot(*root));
  for (const auto& item : *it) {
    if (!item.is_object())
      continue;
    std::string sourcePath = base::trimSpace(getStringArg(item, "source_path"));
    if (sourcePath.empty())
      continue;
    places.push_back(placesOf(sourcePath, repoRoot));
    items.push_back(&item);
    sourcePaths.push_back(std::move(sourcePath));
  }
  if (items.empty())
    return base::fail("files must contain at least one valid item");
  project::UploadRule rule = toolUploadRule(repoRoot.empty() ? std::string(".") : repoRoot);
  TRY(refuseUnsendable(sourcePaths, places, rule));

  quorvel::List<quorvel::File> files;
  for (size_t i = 0; i < items.size(); ++i) {
    const Args& item = *items[i];
    quorvel::File f;
    f.SourcePath = sourcePaths[i];
    if (hasStringArg(item, "content")) {
      f.Content = getStringArg(item, "content");
      if (auto why = refusedContent(f.Content))
        return base::fail(refusal(f.SourcePath, *why));
    } else {
      auto line = [&](std::string_view key) -> std::optional<int64_t> {
        auto v = item.find(key);
        if (v == item.end() || !v->is_number())
          return std::nullopt;
        return wholeNumber(v->get<double>());
      };
      const auto first = line("source_line_start");
      const auto last = line("source_line_end");
      lineRange range;
      TRY_ASSIGN(f.Content, readSyncContent(f.SourcePath, first, last, &range));
      if ((first || last) && notes)
        notes->push_back(fmt::format("{}: lines {}-{} widened to the whole file", f.SourcePath,
                                     range.first, range.last));
    }
    files.push_back(std::move(f));
  }
  return files;
}

std::vector<std::string> fileSourcePaths(const quorvel::List<quorvel::File>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files)
    out.push_back(f.SourcePath);
  return out;
}

} // namespace mcpserver
