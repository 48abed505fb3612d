#include "cmd/run/repo_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"
#include "cmd/run/intent.h"
#include "project/upload_rule.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

bool isSkippedDir(const std::string& name) {
  return name == ".git" || name == "dist" || name == ".next" || name == "build" ||
         name == "vendor" || name == "node_modules";
}

// Walks `dir` depth-first with the entries of each folder in byte order of their names,
// descending into a folder where it comes, not entering skipped folders nor those `enter`
// refuses (given the folder's path relative to the walk's root), and ignoring every error. Links
// are not followed. `visit` gets each entry that is not a folder and returns false to stop the
// whole walk; walkTree then returns false too.
template <class Enter, class Visit>
bool walkEntries(const fs::path& dir, const std::string& rel, Enter& enter, Visit& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    std::error_code tec;
    if (e.is_directory(tec) && !e.is_symlink(tec)) {
      const std::string name = e.path().filename().string();
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (!isSkippedDir(name) && enter(childRel) && !walkEntries(e.path(), childRel, enter, visit))
        return false;
      continue;
    }
    if (!visit(e))
      return false;
  }
  return true;
}

template <class Enter, class Visit>
void walkTree(const fs::path& root, Enter&& enter, Visit&& visit) {
  if (isSkippedDir(root.filename().string()))
    return;
  walkEntries(root, "", enter, visit);
}

template <class Visit> void walkTree(const fs::path& root, Visit&& visit) {
  walkTree(
      root, [](const std::string&) { return true; }, visit);
}

// The walk builds every path from its root, so the relative path is lexical (no system calls).
std::string relativeSlashPath(const fs::path& root, const fs::path& path) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return "";
  return rel.generic_string();
}

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return "";
  return base::toLower(name.substr(dot));
}

const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& synonyms() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> s = {
      {"org", {"organization", "organizacao", "organizationid"}},
      {"ns", {"namespace"}},
      {"uuid", {"uuids"}},
      {"uuids", {"uuid"}},
      {"rodape", {"footer", "statusbar", "status"}},
      {"app", {"cli", "ui"}},
  };
  return s;
}

std::string workingDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? "" : cwd.string();
}

bool containsBytes(std::string_view text, std::string_view term) {
  if (term.empty())
    return true;
  return ::memmem(text.data(), text.size(), term.data(), term.size()) != nullptr;
}

// The whole file when it is a regular file of 1 to kMaxLocalScanFileBytes bytes that shows no
// private key; one open, its size from the open descriptor.
std::optional<std::string> readScanFile(const fs::path& path) {
  // Never waits on a named pipe, reads regular files only, checks the size first.
  auto content = base::readRegularFile(path, kMaxLocalScanFileBytes);
  if (!content || content->empty() ||
      project::UploadRule::content(*content) != project::LeftOut::None)
    return std::nullopt;
  return std::move(*content);
}

// The profile's walk passes over what never leaves the machine as project code: the folders git
// ignores, virtualenvs and the fixed never-uploaded folders (an in-tree `.venv` sorts before
// every letter and would fill the count). Files git ignores are not counted either. Where git
// cannot answer for a repository the walk still enters it: the profile sends no content.
template <class Visit> void walkProjectFiles(const fs::path& root, Visit&& visit) {
  project::UploadRule rule(root);
  rule.loadGitListing();
  walkTree(
      root,
      [&](const std::string& rel) {
        const project::LeftOut verdict = rule.folder(rel);
        return verdict == project::LeftOut::None || verdict == project::LeftOut::GitUnavailable;
      },
      [&](const fs::directory_entry& entry) {
        const std::string rel = relativeSlashPath(root, entry.path());
        if (rel.empty() || rule.file(rel) == project::LeftOut::IgnoredByGit)
          return true;
        return visit(entry, rel);
      });
}

struct ProfileCache {
  std::shared_mutex mu;
  std::string key;
  repositoryProfile value;
};
ProfileCache& profileCache() {
  static ProfileCache cache;
  return cache;
}

} // namespace

std::vector<std::string> expandQueryTerms(std::string_view input) {
  static const std::set<std::string_view> kStopWords = {
      "a",  "o",  "os", "as",  "da",  "do", "das", "dos",  "de",   "e",
      "em", "no", "na", "mas", "por", "pq", "que", "isso", "daqui"};
  constexpr std::string_view kStrip = ".,:;!?()[]{}\"'";
  std::vector<std::string> out;
  // A pasted log holds tens of thousands of distinct words: each is looked up in a set, not in
  // the list, so the terms cost their count and not its square.
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view candidate) {
    std::string term = base::trimSpace(candidate);
    if (term.size() > 1 && seen.insert(term).second)
      out.push_back(std::move(term));
  };
  for (const std::string& raw : base::fields(base::toLowerUnicode(input))) {
    size_t start = raw.find_first_not_of(kStrip);
    if (start == std::string::npos)
      continue;
    std::string word = raw.substr(start, raw.find_last_not_of(kStrip) - start + 1);
    if (kStopWords.contains(word))
      continue;
    add(word);
    for (const auto& [key, more] : synonyms()) {
      if (key == word) {
        for (auto w : more)
          add(w);
      }
    }
  }
  return out;
}

bool isLocalContextCandidate(std::string_view path) {
  std::string base = base::toLower(fs::path(std::string(path)).filename().string());
  static const std::set<std::string_view> kExtensions = {
      ".md", ".ts", ".go", ".js", ".tsx", ".txt", ".yml", ".jsx", ".sql", ".json", ".yaml"};
  return kExtensions.contains(extensionOf(base)) || base == "dockerfile" ||
         base::hasSuffix(base, ".env");
}

std::string firstNonEmptyLines(const std::vector<std::string>& lines, size_t n) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (out.size() >= n)
      break;
    std::string t = base::trimSpace(line);
    if (!t.empty())
      out.push_back(std::move(t));
  }
  return base::join(out, "\n");
}

std::pair<int64_t, std::string> scoreLocalContextFile(const fs::path& root, const fs::path& path,
                                                      std::string_view content,
                                                      const std::vector<std::string>& terms) {
  std::string rel = relativeSlashPath(root, path);
  if (rel.empty())
    return {0, ""};
  std::string pathText = base::replaceAll(base::toLowerUnicode(rel), "\\", "/");
  std::string lowered = base::toLowerUnicode(content);
  int64_t score = 0;
  for (const auto& term : terms) {
    if (base::contains(pathText, term))
      score += 5;
    if (containsBytes(lowered, term))
      score += 2;
  }
  if (score == 0)
    return {0, ""};
  std::vector<std::string_view> views(terms.begin(), terms.end());
  // Lines as views into the content and its lowered copy (which line up byte for byte); only
  // as many as the four windows need are looked at.
  auto lineAt = [](std::string_view text, size_t start) {
    size_t nl = text.find('\n', start);
    return nl == std::string_view::npos ? text.size() : nl;
  };
  std::vector<std::string> windows;
  std::string_view prev;
  bool hasPrev = false;
  size_t start = 0;
  while (windows.size() < 4) {
    size_t end = lineAt(content, start);
    std::string_view line = content.substr(start, end - start);
    bool last = end >= content.size();
    if (base::containsAny(std::string_view(lowered).substr(start, end - start), views)) {
      std::string window;
      if (hasPrev)
        window.append(prev).append("\n");
      window.append(line);
      if (!last) {
        size_t nextEnd = lineAt(content, end + 1);
        window.append("\n").append(content.substr(end + 1, nextEnd - end - 1));
      }
      std::string text = base::trimSpace(window);
      if (!text.empty())
        windows.push_back(std::move(text));
    }
    if (last)
      break;
    prev = line;
    hasPrev = true;
    start = end + 1;
  }
  if (windows.empty())
    return {score, firstNonEmptyLines(base::split(content, "\n"), 8)};
  return {score, base::trimSpace(base::join(windows, "\n---\n"))};
}

std::vector<localContextMatch> collectLocalRepoMatches(std::string_view input) {
  std::string cwd = workingDir();
  if (base::trimSpace(cwd).empty())
    return {};
  return collectLocalRepoMatchesIn(cwd, input);
}

std::vector<localContextMatch> collectLocalRepoMatchesIn(const fs::path& root,
                                                         std::string_view input) {
  std::vector<std::string> terms = expandQueryTerms(input);
  if (terms.empty())
    return {};
  // The walk only lists the candidates; reading and scoring them, most of the time, is spread
  // over a few threads. The matches are sorted afterwards, so their order does not depend on
  // which thread found them.
  // What leaves with the question is what may leave the machine at all: git is asked once per
  // repository which paths it ignores, and ignored folders, virtualenvs, the fixed
  // never-uploaded folders and repositories git cannot answer for are not entered. From inside
  // an ignored folder git's answer covers all of it.
  project::UploadRule rule(root);
  rule.loadGitListing();
  std::vector<fs::path> candidates;
  walkTree(
      root, [&](const std::string& rel) { return rule.folder(rel) == project::LeftOut::None; },
      [&](const fs::directory_entry& entry) {
        // A link could point anywhere on the machine; its target never goes into a request.
        std::error_code lec;
        const std::string p = entry.path().string();
        if (!entry.is_symlink(lec) && isLocalContextCandidate(p) &&
            rule.file(relativeSlashPath(root, entry.path())) == project::LeftOut::None)
          candidates.push_back(entry.path());
        return true;
      });
  std::vector<localContextMatch> matches;
  std::set<std::string> seen;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
      const fs::path& path = candidates[i];
      auto content = readScanFile(path);
      if (!content || content->empty() || content->size() > kMaxLocalScanFileBytes)
        continue;
      auto [score, snippet] = scoreLocalContextFile(root, path, *content, terms);
      if (score == 0 || base::trimSpace(snippet).empty())
        continue;
      std::string rel = relativeSlashPath(root, path);
      std::lock_guard lk(mu);
      if (rel.empty() || !seen.insert(rel).second)
        continue;
      matches.push_back({rel, std::move(snippet), score});
    }
  };
  const size_t threads = std::min<size_t>(
      {std::max<size_t>(1, std::thread::hardware_concurrency()), 8, candidates.size() / 64 + 1});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t)
    pool.emplace_back(work);
  work();
  for (auto& t : pool)
    t.join();
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    return a.Score != b.Score ? a.Score > b.Score : a.Path < b.Path;
  });
  if (matches.size() > 5)
    matches.resize(5);
  return matches;
}

std::string buildRepositoryScopedInputFromMatches(std::string_view input,
                                                  const std::vector<localContextMatch>& matches) {
  if (matches.empty())
    return std::string(input);
  std::string s = "Answer using the current repository code, not generic assumptions.\n"
                  "Cite the concrete file paths that support the answer.\n"
                  "Question: ";
  s += input;
  s += "\n\nLocal repository evidence:\n";
  for (const auto& m : matches)
    s += "File: " + m.Path + "\n" + m.Content + "\n\n";
  return base::trimSpace(s);
}

std::string inferRepositoryLanguage(const std::map<std::string, int64_t>& counts,
                                    const std::vector<std::string>& markers) {
  auto has = [&](std::string_view m) {
    return std::find(markers.begin(), markers.end(), m) != markers.end();
  };
  if (has("go.mod"))
    return "go";
  if (has("package.json") || has("tsconfig.json"))
    return "javascript";
  if (has("Cargo.toml"))
    return "rust";
  if (has("pyproject.toml") || has("requirements.txt"))
    return "python";
  auto present = [&](std::string_view ext) {
    auto it = counts.find(std::string(ext));
    return it != counts.end() && it->second > 0;
  };
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kByPresence =
      {{{".rb"}, "ruby"},     {{".pl", ".pm"}, "perl"}, {{".lua"}, "lua"},     {{".cs"}, "csharp"},
       {{".php"}, "php"},     {{".java"}, "java"},      {{".scala"}, "scala"}, {{".kt"}, "kotlin"},
       {{".swift"}, "swift"}, {{".dart"}, "dart"}};
  for (const auto& [exts, lang] : kByPresence) {
    for (auto e : exts) {
      if (present(e))
        return std::string(lang);
    }
  }
  // The most frequent extension; of equal counts the first in byte order decides.
  std::string best;
  int64_t bestCount = 0;
  for (const auto& [ext, n] : counts) {
    if (n > bestCount) {
      best = ext;
      bestCount = n;
    }
  }
  if (best == ".rs")
    return "rust";
  if (best == ".py")
    return "python";
  if (best == ".go")
    return "go";
  if (best == ".js" || best == ".jsx" || best == ".ts" || best == ".tsx")
    return "javascript";
  return "";
}

std::vector<std::string>
allowedExtensionsForLanguage(std::string_view language,
                             const std::map<std::string, int64_t>& counts) {
  static const std::map<std::string_view, std::vector<std::string_view>> kByLanguage = {
      {"go", {".go", ".mod", ".sum"}},
      {"javascript", {".js", ".jsx", ".ts", ".tsx", ".mjs", ".cjs"}},
      {"rust", {".rs", ".toml"}},
      {"python", {".py"}},
      {"ruby", {".rb"}},
      {"perl", {".pl", ".pm"}},
      {"lua", {".lua"}},
      {"csharp", {".cs"}},
      {"php", {".php"}},
      {"java", {".java"}},
      {"scala", {".scala"}},
      {"kotlin", {".kt"}},
      {"swift", {".swift"}},
      {"dart", {".dart"}},
  };
  std::set<std::string> out = {".md", ".txt", ".json", ".yaml", ".yml", ".sql", ".sh"};
  if (auto it = kByLanguage.find(language); it != kByLanguage.end())
    out.insert(it->second.begin(), it->second.end());
  for (const auto& [ext, n] : counts) {
    if (n > 0)
      out.insert(ext);
  }
  return {out.begin(), out.end()};
}

repositoryProfile detectLocalRepositoryProfile() {
  std::string cwd = workingDir();
  if (base::trimSpace(cwd).empty())
    return {};
  return detectLocalRepositoryProfileIn(cwd);
}

repositoryProfile detectLocalRepositoryProfileIn(const std::string& dir) {
  ProfileCache& cache = profileCache();
  {
    std::shared_lock lk(cache.mu);
    if (cache.key == dir)
      return cache.value;
  }
  repositoryProfile p;
  p.Root = dir;
  for (std::string_view marker : {"go.mod", "package.json", "tsconfig.json", "Cargo.toml",
                                  "pyproject.toml", "requirements.txt"}) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / marker, ec))
      p.RootMarkers.emplace_back(marker);
  }
  std::map<std::string, int64_t> counts;
  std::set<std::string> dirs;
  walkProjectFiles(dir, [&](const fs::directory_entry& entry, const std::string& rel) {
    if (p.FileCount >= kMaxProfileFiles)
      return false;
    ++p.FileCount;
    if (auto slash = rel.find('/'); slash != std::string::npos)
      dirs.insert(rel.substr(0, slash));
    if (std::string ext = extensionOf(entry.path().filename().string()); !ext.empty())
      ++counts[ext];
    return true;
  });
  std::sort(p.RootMarkers.begin(), p.RootMarkers.end());
  p.Language = inferRepositoryLanguage(counts, p.RootMarkers);
  p.AllowedExtensions = allowedExtensionsForLanguage(p.Language, counts);
  p.KnownDirectories.assign(dirs.begin(), dirs.end());
  p.SmallRepo = p.FileCount > 0 && p.FileCount <= 150 && p.KnownDirectories.size() < 13;
  std::unique_lock lk(cache.mu);
  cache.key = dir;
  cache.value = p;
  return p;
}

bool repositoryHoldsExtension(const fs::path& root, std::string_view extension) {
  const std::string wanted = base::toLower(extension);
  bool found = false;
  int64_t seen = 0;
  walkProjectFiles(root, [&](const fs::directory_entry& entry, const std::string&) {
    found = extensionOf(entry.path().filename().string()) == wanted;
    return !found && ++seen < kMaxExtensionSearchFiles;
  });
  return found;
}

std::string buildRepositoryConstraints(const repositoryProfile& p) {
  std::vector<std::string> parts;
  if (!p.Language.empty())
    parts.push_back("Repository language: " + p.Language + ".");
  if (!p.RootMarkers.empty())
    parts.push_back("Root markers: " + base::join(p.RootMarkers, ", ") + ".");
  if (!p.AllowedExtensions.empty())
    parts.push_back("Allowed edit extensions: " + base::join(p.AllowedExtensions, ", ") + ".");
  if (!p.KnownDirectories.empty()) {
    std::vector<std::string> first(p.KnownDirectories.begin(),
                                   p.KnownDirectories.begin() +
                                       std::min<size_t>(12, p.KnownDirectories.size()));
    parts.push_back("Known top-level directories: " + base::join(first, ", ") + ".");
  }
  if (parts.empty())
    return "";
  return base::join(parts, " ") +
         " Do not invent files in a different stack unless the repository evidence explicitly "
         "shows that stack.";
}

} // namespace cmd
