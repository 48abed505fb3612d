#include "cmd/runtime/fs_verbs.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/secret_guard.h"
#include "cmd/runtime/tree_folders.h"
#include "project/git_ignore.h"
#include "project/upload_rule.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSearchHitLimit = 100;
// A larger file is passed over by the search, as a file it cannot read.
constexpr uintmax_t kSearchFileLimit = uintmax_t{64} << 20;
// What the reading verbs hold of a file at a time.
constexpr size_t kReadPiece = size_t{1} << 20;

// A virtualenv (a folder holding pyvenv.cfg) is passed over as uploads pass over it: its
// installed packages are not the repository's code.
bool holdsVirtualenv(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / "pyvenv.cfg").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Depth-first, a folder before its contents, names in byte order; links are visited as
// entries but never entered, nor are the folders `folders` leaves out (`base` is the place of
// `dir` below the root, "" for the root). `visit` returns false to stop the walk.
bool walkBeneath(const fs::path& dir, const std::string& rel, const treeFolders& folders,
                 const std::string& base,
                 const std::function<bool(const fs::path&, const std::string&, bool)>& visit) {
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(dir, ec)) {
    fs::path p = dir / name;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (isDir &&
        (folders.leftOut(base.empty() ? childRel : base + "/" + childRel, treeWalk::search) ||
         holdsVirtualenv(p)))
      continue;
    if (!visit(p, childRel, isDir))
      return false;
    if (isDir && !walkBeneath(p, childRel, folders, base, visit))
      return false;
  }
  return true;
}

base::Result<fs::path> resolved(const fs::path& root, std::string_view rel) {
  return resolveRuntimePath(root, rel);
}

base::Result<std::string> readResolved(const fs::path& root, std::string_view rel) {
  TRY_ASSIGN(fs::path p, resolved(root, rel));
  return base::readFile(p);
}

base::Result<void> writeResolved(const fs::path& root, std::string_view rel,
                                 std::string_view content) {
  TRY_ASSIGN(fs::path p, resolved(root, rel));
  return base::writeFile(p, content, 0644);
}

// Go's Regexp.Expand of a "$1", "${name}" or "$$" template for one match.
std::string expandTemplate(std::string_view tmpl, const re2::RE2& re,
                           const std::vector<re2::StringPiece>& groups) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    bool braced = tmpl[i + 1] == '{';
    size_t start = i + (braced ? 2 : 1);
    size_t end = start;
    auto wordChar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (end < tmpl.size() && wordChar(tmpl[end]))
      ++end;
    if (end == start || (braced && (end >= tmpl.size() || tmpl[end] != '}'))) {
      out += '$'; // not a reference: the dollar stays
      continue;
    }
    std::string name(tmpl.substr(start, end - start));
    int index = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      auto n = base::parseInt(name);
      index = n && *n < static_cast<int64_t>(groups.size()) ? static_cast<int>(*n) : -1;
    } else {
      auto it = re.NamedCapturingGroups().find(name);
      if (it != re.NamedCapturingGroups().end())
        index = it->second;
    }
    if (index >= 0 && groups[static_cast<size_t>(index)].data() != nullptr)
      out.append(groups[static_cast<size_t>(index)].data(),
                 groups[static_cast<size_t>(index)].size());
    i = braced ? end : end - 1;
  }
  return out;
}

std::string regexReplaceAll(const re2::RE2& re, std::string_view content,
                            std::string_view replacement) {
  std::string out;
  size_t groupsN = static_cast<size_t>(re.NumberOfCapturingGroups()) + 1;
  std::vector<re2::StringPiece> groups(groupsN);
  size_t pos = 0;
  size_t copied = 0;
  long lastMatchEnd = -1;
  re2::StringPiece text(content.data(), content.size());
  while (pos <= content.size()) {
    if (!re.Match(text, pos, content.size(), re2::RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groupsN)))
      break;
    size_t mStart = static_cast<size_t>(groups[0].data() - content.data());
    size_t mEnd = mStart + groups[0].size();
    // An empty match right after the previous match is ignored, as Go does.
    if (!(groups[0].empty() && static_cast<long>(mStart) == lastMatchEnd)) {
      out.append(content.substr(copied, mStart - copied));
      out += expandTemplate(replacement, re, groups);
      copied = mEnd;
      lastMatchEnd = static_cast<long>(mEnd);
    }
    if (mEnd > mStart) {
      pos = mEnd;
    } else {
      if (mStart >= content.size())
        break;
      pos = mStart + std::max<size_t>(1, base::decodeRune(content.substr(mStart)).size);
    }
  }
  out.append(content.substr(std::min(copied, content.size())));
  return out;
}

} // namespace

runtimeLines splitRuntimeLines(std::string_view content) {
  runtimeLines out;
  if (content.empty())
    return out;
  out.lines = base::split(content, "\n");
  if (base::hasSuffix(content, "\n")) {
    out.endedWithNewline = true;
    out.lines.pop_back();
  }
  return out;
}

std::string joinRuntimeLines(const runtimeLines& lines) {
  std::string out = base::join(lines.lines, "\n");
  if (lines.endedWithNewline || lines.lines.empty())
    out += "\n";
  return out;
}

namespace {

bool namesGitFolder(const fs::path& rel) {
  for (const fs::path& part : rel)
    if (part == ".git")
      return true;
  return false;
}

} // namespace

bool runtimePathInGitFolder(const fs::path& root, std::string_view rel) {
  auto cleaned = normalizeRuntimePath(rel);
  if (!cleaned)
    return false; // refused by the path rule anyway
  if (namesGitFolder(*cleaned))
    return true;
  auto resolved = resolveRuntimePath(root, *cleaned);
  if (!resolved)
    return false;
  // The last element too, where a write would follow it.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(*resolved, ec);
  return namesGitFolder((ec ? *resolved : real).lexically_relative(root));
}

base::Error runtimeGitFolderRefusal(std::string_view rel) {
  auto cleaned = normalizeRuntimePath(rel);
  return base::Error("path " + base::goQuote(cleaned ? *cleaned : slashPath(rel)) +
                     " is inside a .git folder; only git changes its files");
}

void setRuntimeWorkingFolder(const fs::path& copy, const fs::path& workingFolder) {
  recordCopyOrigin(copy, workingFolder);
}

std::set<std::string> runtimeGitIgnored(const fs::path& root,
                                        const std::vector<std::string>& rels) {
  const fs::path folder = gitAnswerFolder(root);
  if (rels.empty() || folder.empty())
    return {};
  // Each path by the repositories holding it; where git cannot tell, the path counts as
  // ignored (it is asked about, and search passes over it).
  auto answer = project::listGitPaths(folder, rels);
  std::set<std::string> ignored;
  if (!answer)
    return ignored;
  for (const std::string& rel : rels) {
    if (answer->ignored.ignored(rel) || answer->failureFor(rel))
      ignored.insert(rel);
  }
  return ignored;
}

std::string searchRuntimeFiles(const fs::path& root, std::string_view pattern,
                               std::string_view path) {
  std::string needle = base::toLowerUnicode(pattern);
  std::string start = base::trimSpace(path);
  if (start.empty())
    start = ".";
  std::vector<std::string> hits;
  std::vector<char> buffer(kReadPiece);
  // A file is read as a stream, line by line; its hits count only once all of it was read and
  // judged, as a file that cannot be read, or is too large, is passed over.
  auto searchFile = [&](const fs::path& file, const std::string& shown) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || static_cast<uintmax_t>(st.st_size) > kSearchFileLimit)
      return true;
    std::vector<std::string> found;
    base::SecretContentScan secretScan; // the content rule for secrets, over the whole file
    bool key = false;
    std::string line;
    size_t number = 0;
    uintmax_t total = 0;
    auto match = [&] {
      ++number;
      if (found.size() + hits.size() < kSearchHitLimit &&
          base::contains(base::toLowerUnicode(line), needle))
        found.push_back(shown + ":" + std::to_string(number) + ":" + base::trimSpace(line));
      line.clear();
    };
    bool tooLarge = false;
    auto read =
        base::readFileInPieces(file, buffer.data(), buffer.size(), [&](std::string_view piece) {
          total += piece.size();
          if (total > kSearchFileLimit) {
            tooLarge = true; // it grew meanwhile
            return false;
          }
          if (!secretScan.feed(piece)) {
            key = true; // no line of it is shown: reading on is of no use
            return false;
          }
          for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;) {
            line.append(piece.substr(0, nl));
            match();
            piece.remove_prefix(nl + 1);
          }
          line.append(piece);
          return true;
        });
    if (!read || tooLarge || key)
      return true;
    match(); // the text after the last line feed is a line too
    // No line of a file that may hold secrets is shown; its content was judged above.
    if (secretScan.finish() || runtimeFileMayHoldSecrets(root, shown, std::string_view()))
      return true;
    hits.insert(hits.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
    return hits.size() < kSearchHitLimit;
  };
  auto startPath = resolved(root, start);
  struct stat st {};
  if (!startPath || ::lstat(startPath->c_str(), &st) != 0)
    return {};
  // The files are listed first, so that git is asked once which of them it ignores.
  std::vector<std::pair<fs::path, std::string>> files;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    files.emplace_back(*startPath, slashPath(start));
  } else if (S_ISDIR(st.st_mode)) {
    const treeFolders folders(root);
    std::string startRel = startPath->lexically_relative(root).generic_string();
    if (startRel == ".")
      startRel.clear();
    const std::string own = startPath->filename().string();
    if (own == ".git" || own == "node_modules" || own == "vendor" || holdsVirtualenv(*startPath) ||
        (!startRel.empty() && folders.leftOut(startRel, treeWalk::search)))
      return {};
    walkBeneath(*startPath, "", folders, startRel,
                [&](const fs::path& p, const std::string& rel, bool isDir) {
                  if (isDir)
                    return true;
                  struct stat ls {};
                  if (::lstat(p.c_str(), &ls) != 0 || !S_ISREG(ls.st_mode))
                    return true; // links are not read: one may lead out of the root
                  files.emplace_back(p, start == "." ? rel : slashPath(start) + "/" + rel);
                  return true;
                });
  }
  std::vector<std::string> shown;
  shown.reserve(files.size());
  for (const auto& f : files)
    shown.push_back(f.second);
  const std::set<std::string> ignored = runtimeGitIgnored(root, shown);
  for (const auto& [file, rel] : files) {
    if (!ignored.contains(rel) && !searchFile(file, rel))
      break;
  }
  return truncateActionOutput(base::join(hits, "\n"));
}

base::Result<std::string> readRuntimeFileRange(const fs::path& root, std::string_view path,
                                               int64_t start, int64_t end, uintmax_t judged) {
  // Read as a stream up to the range's end, or up to the output cap within the range; the
  // lines before the range are only counted. All that is read is judged for keys.
  std::string out;
  bool longer = false;
  int64_t line = 1;       // of the next byte
  bool lineShown = false; // the number of `line` is in `out`
  auto show = [&] {
    if (!lineShown && line >= start && line <= end) {
      if (!out.empty())
        out += '\n';
      out += std::to_string(line) + ":";
      lineShown = true;
    }
  };
  bool stopped = false;
  TRY(readJudged(
      root, path,
      [&](std::string_view piece) {
        while (!piece.empty()) {
          const size_t nl = piece.find('\n');
          show();
          if (lineShown)
            out.append(piece.substr(0, nl));
          if (out.size() > kActionOutputLimit) {
            longer = stopped = true;
            return false;
          }
          if (nl == std::string_view::npos)
            return true;
          piece.remove_prefix(nl + 1);
          ++line;
          lineShown = false;
          if (line > end) {
            stopped = true;
            return false;
          }
        }
        return true;
      },
      judged));
  if (!stopped) {
    if (start > line) // `line` is now the number of lines, the last one maybe empty
      return base::fail("start line " + std::to_string(start) + " is beyond file length " +
                        std::to_string(line));
    show();
  }
  return truncateActionOutput(out, longer);
}

base::Result<void> insertRuntimeFileLines(const fs::path& root, std::string_view path, int64_t line,
                                          std::string_view content) {
  TRY_ASSIGN(std::string current, readResolved(root, path));
  runtimeLines file = splitRuntimeLines(current);
  if (file.lines.empty())
    file.lines.emplace_back();
  if (line > static_cast<int64_t>(file.lines.size()) + 1)
    return base::fail("line " + std::to_string(line) + " is beyond end of file " + slashPath(path));
  std::vector<std::string> added = splitRuntimeLines(content).lines;
  file.lines.insert(file.lines.begin() + (line - 1), added.begin(), added.end());
  return writeResolved(root, path, joinRuntimeLines(file));
}

base::Result<void> replaceRuntimeFileRange(const fs::path& root, std::string_view path,
                                           int64_t start, int64_t end, std::string_view content) {
  TRY_ASSIGN(std::string current, readResolved(root, path));
  runtimeLines file = splitRuntimeLines(current);
  if (file.lines.empty())
    file.lines.emplace_back();
  auto n = static_cast<int64_t>(file.lines.size());
  if (start > n || end > n)
    return base::fail("line range " + std::to_string(start) + "-" + std::to_string(end) +
                      " is beyond end of file " + slashPath(path));
  std::vector<std::string> added = splitRuntimeLines(content).lines;
  std::vector<std::string> next(file.lines.begin(), file.lines.begin() + (start - 1));
  next.insert(next.end(), added.begin(), added.end());
  next.insert(next.end(), file.lines.begin() + end, file.lines.end());
  file.lines = std::move(next);
  return writeResolved(root, path, joinRuntimeLines(file));
}

base::Result<void> replaceRuntimeFileRegex(const fs::path& root, std::string_view path,
                                           std::string_view pattern, std::string_view replacement) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok())
    return base::fail("invalid regex pattern: " + re.error());
  TRY_ASSIGN(std::string content, readResolved(root, path));
  std::string next = regexReplaceAll(re, content, replacement);
  if (next == content)
    return base::fail("regex pattern not found in " + slashPath(path));
  return writeResolved(root, path, next);
}

base::Result<void> copyRuntimeFile(const fs::path& source, const fs::path& destination,
                                   unsigned mode) {
  TRY(base::mkdirAll(destination.parent_path()));
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return base::fail(runtimeOSError("open", source, errno));
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::fail(runtimeOSError("open", destination, err));
  }
  // Emptied only once it is known not to be the source itself (a hard link in a copied tree).
  struct stat from {};
  struct stat to {};
  if (::fstat(in, &from) == 0 && ::fstat(out, &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino) {
    ::close(in);
    ::close(out);
    return base::fail("copy source and destination are the same file: " + source.string());
  }
  if (::ftruncate(out, 0) != 0) {
    int err = errno;
    ::close(in);
    ::close(out);
    return base::fail(runtimeOSError("truncate", destination, err));
  }
  base::Result<void> result;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      result = base::fail(runtimeOSError("read", source, errno));
      break;
    }
    if (n == 0)
      break;
    if (int err = base::writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      result = base::fail(runtimeOSError("write", destination, err));
      break;
    }
  }
  ::close(in);
  ::close(out);
  return result;
}

base::Result<void> copyRuntimeDir(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return base::fail(runtimeOSError("lstat", source, errno));
  TRY(base::mkdirAll(destination, st.st_mode & 0777));
  std::error_code ec;
  for (const std::string& name : sortedEntryNames(source, ec)) {
    fs::path from = source / name;
    fs::path to = destination / name;
    if (::lstat(from.c_str(), &st) != 0)
      return base::fail(runtimeOSError("lstat", from, errno));
    if (S_ISLNK(st.st_mode)) {
      // Copied as a link: following it could copy what lies outside the root.
      fs::remove(to, ec);
      fs::copy_symlink(from, to, ec);
      if (ec)
        return base::fail(runtimeOSError("symlink", to, ec.value()));
    } else if (S_ISDIR(st.st_mode)) {
      TRY(copyRuntimeDir(from, to));
    } else if (S_ISREG(st.st_mode)) {
      TRY(copyRuntimeFile(from, to, st.st_mode & 0777));
    }
  }
  if (ec)
    return base::fail(runtimeOSError("open", source, ec.value()));
  return {};
}

} // namespace cmd
