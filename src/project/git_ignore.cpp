#include "project/git_ignore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"
#include "platform/interrupt.h"
#include "platform/isolation.h"
#include "platform/process.h"

namespace project {

namespace fs = std::filesystem;

namespace {

struct registeredCopies {
  std::mutex mu;
  std::map<std::string, CopyGitRunner> byFolder; // resolved path of each copy
  std::atomic<bool> any{false};
};
registeredCopies& copies() {
  static auto* all = new registeredCopies; // until the end: a copy may go during exit
  return *all;
}

fs::path resolvedFolder(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec)
    return p.lexically_normal();
  fs::path r = fs::weakly_canonical(abs, ec);
  r = ec ? abs.lexically_normal() : r.lexically_normal();
  if (r.has_relative_path() && !r.has_filename())
    r = r.parent_path();
  return r;
}

} // namespace

std::vector<std::pair<std::string, std::string>> gitSettingsEnvironment(const GitSettings& settings,
                                                                        size_t first) {
  std::vector<std::pair<std::string, std::string>> env;
  if (settings.empty())
    return env;
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
  for (size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(first + i), settings[i].first);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(first + i), settings[i].second);
  }
  return env;
}

void registerSandboxCopy(const fs::path& copy, CopyGitRunner runner) {
  registeredCopies& all = copies();
  std::lock_guard lock(all.mu);
  all.byFolder[resolvedFolder(copy).string()] = runner;
  all.any = true;
}

void forgetSandboxCopy(const fs::path& copy) {
  registeredCopies& all = copies();
  std::lock_guard lock(all.mu);
  all.byFolder.erase(resolvedFolder(copy).string());
  all.any = !all.byFolder.empty();
}

GitFolder GitFolder::of(const fs::path& folder) {
  GitFolder out;
  out.path_ = folder;
  registeredCopies& all = copies();
  if (!all.any)
    return out;
  const std::string key = resolvedFolder(folder).string();
  std::lock_guard lock(all.mu);
  for (const auto& [copy, runner] : all.byFolder)
    if (key == copy || (key.starts_with(copy) && key[copy.size()] == '/')) {
      out.copy_ = copy;
      out.runner_ = runner;
      out.path_ = key; // as resolved: the copy's runner places it within the copy
      break;
    }
  return out;
}

std::optional<UserGitFolder> GitFolder::user() const {
  if (!copy_.empty())
    return std::nullopt;
  return UserGitFolder(path_);
}

base::Result<platform::ProcessResult>
GitFolder::run(const std::vector<std::string>& args, std::optional<std::string> input, size_t limit,
               std::chrono::seconds timeout, const GitSettings& settings,
               const std::vector<std::pair<std::string, std::string>>& env) const {
  if (auto mine = user())
    return runUserGit(*mine, args, std::move(input), limit, timeout, settings, env);
  if (runner_ == nullptr)
    return base::fail("git is not run in the sandbox copy " + copy_.string());
  return runner_(copy_, path_, args, std::move(input), limit, settings, env);
}

base::Result<platform::ProcessResult>
runUserGit(const UserGitFolder& folder, const std::vector<std::string>& args,
           std::optional<std::string> input, size_t limit, std::chrono::seconds timeout,
           const GitSettings& settings,
           const std::vector<std::pair<std::string, std::string>>& env) {
  platform::ProcessOptions options;
  options.dir = folder.path();
  options.env = env;
  // The user's own settings of this kind come first and stay.
  size_t first = 0;
  if (const char* count = ::getenv("GIT_CONFIG_COUNT"))
    std::from_chars(count, count + std::strlen(count), first);
  for (auto& e : gitSettingsEnvironment(settings, first))
    options.env.push_back(std::move(e));
  options.stdinText = std::move(input);
  options.timeout = timeout;
  options.outputLimit = limit;
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::runProcess(argv, options);
}

namespace {

// Git walks the tree for a listing; a stuck network mount or a lock must not hold an upload
// for longer than this.
constexpr std::chrono::seconds kGitTimeout{60};
// A listing names ignored folders once, not the files below them, so this bound is far above
// what a real repository answers; a longer answer is refused rather than used in part.
constexpr size_t kMaxListingBytes = 64u << 20;
// What is kept of an answer at least, standard error included.
constexpr size_t kMinAnswerBytes = 64u << 10;

// Every git run of this file: in a folder of the user's by the plain runner, in a sandbox copy
// by the copy's own (GitFolder::run).
base::Result<platform::ProcessResult>
runGit(const fs::path& root, std::vector<std::string> argv, std::optional<std::string> input,
       size_t limit, std::vector<std::pair<std::string, std::string>> env = {},
       const GitSettings& settings = {}) {
  // Read-only questions: never take the index lock to refresh it.
  env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const std::string what = "git " + argv[1];
  auto ran = GitFolder::of(root).run(args, std::move(input), limit, kGitTimeout, settings, env);
  if (!ran) {
    if (ran.error().message().ends_with("executable file not found in $PATH"))
      return base::fail(std::string(kGitNotFound));
    return base::fail(ran.error());
  }
  platform::ProcessResult r = std::move(*ran);
  if (r.timedOut)
    return base::fail(what + " did not answer within " + base::formatDuration(kGitTimeout));
  // check-ignore ends with 1 when it found nothing to report.
  const bool answered =
      r.signal == 0 && (r.exitCode == 0 || (argv[1] == "check-ignore" && r.exitCode == 1));
  if (!answered) {
    // Git's own reason ("fatal: detected dubious ownership ...") rather than its exit status.
    std::string reason;
    for (const std::string& line : base::split(r.err, "\n")) {
      std::string text = base::trimSpace(line);
      if (base::hasPrefix(text, "fatal:") || base::hasPrefix(text, "error:"))
        return base::fail(text);
      if (reason.empty())
        reason = text;
    }
    if (!reason.empty())
      return base::fail(reason);
    return base::fail(what + ": " + r.failure().value_or(base::Error("failed")).message());
  }
  if (r.outLonger)
    return base::fail(what + " answered more than " + std::to_string(limit) + " bytes");
  return r;
}

// A copy of the repository's index in a folder of the program's own, for git commands that
// would write the index they read; removed with the object.
class privateIndex {
public:
  privateIndex(privateIndex&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  privateIndex& operator=(privateIndex&&) = delete;
  ~privateIndex() {
    if (folder_.empty())
      return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    platform::interrupt::forgetFolder(folder_.string());
  }

  static base::Result<privateIndex> of(const fs::path& root) {
    TRY_ASSIGN(platform::ProcessResult where,
               runGit(root, {"git", "rev-parse", "--path-format=absolute", "--git-path", "index"},
                      std::nullopt, kMinAnswerBytes));
    const fs::path index = base::trimSpace(where.out);
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) /
                           (platform::isolation::runFolderPrefix("quorvel-tmp") + "XXXXXX"))
                              .string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr)
      return base::fail(base::pathError("mkdir", pattern, ec ? ec.value() : errno));
    privateIndex out(pattern);
    // A repository without an index yet compares with none.
    struct stat st {};
    if (::stat(index.c_str(), &st) != 0)
      return out;
    if (!S_ISREG(st.st_mode))
      return base::fail("git index " + index.string() + ": not a regular file");
    fs::copy_file(index, out.file(), ec);
    if (ec)
      return base::fail(base::pathError("copy", index, ec.value()));
    // Git trusts an entry's stat data only when the entry is older than the index file itself; a
    // copy made now would make a file changed within the same second as the commit look clean.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, out.file().c_str(), times, 0) != 0)
      return base::fail(base::pathError("utimensat", out.file(), errno));
    return out;
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"GIT_INDEX_FILE", file().string()}};
  }

private:
  explicit privateIndex(fs::path folder) : folder_(std::move(folder)) {
    platform::interrupt::recordFolder(folder_.string());
  }
  fs::path file() const { return folder_ / "index"; }

  fs::path folder_;
};

std::vector<std::string> splitNul(std::string_view out) {
  std::vector<std::string> paths = base::split(out, std::string_view("\0", 1));
  std::erase_if(paths, [](const std::string& p) { return p.empty(); });
  return paths;
}

// Whether git can judge a path from the repository at the root. It refuses the whole batch
// for a path inside a submodule, beyond a linked folder or outside the work tree, and it does
// not apply a nested repository's own rules; such paths are not asked about. Folders are looked
// at once each.
class judgeablePaths {
public:
  explicit judgeablePaths(fs::path root) : root_(std::move(root)) {}

  bool judgeable(std::string_view rel) {
    if (rel.size() > 1 && rel.back() == '/')
      rel.remove_suffix(1); // a folder, asked about as one
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos ||
        !plainElements(rel))
      return false;
    for (size_t slash = rel.find('/'); slash != std::string_view::npos;
         slash = rel.find('/', slash + 1)) {
      if (!plainFolder(rel.substr(0, slash)))
        return false;
    }
    return true;
  }

private:
  static bool plainElements(std::string_view rel) {
    for (const std::string& e : base::split(rel, "/"))
      if (e.empty() || e == "." || e == "..")
        return false;
    return true;
  }

  // A real folder (no link) without a `.git` of its own.
  bool plainFolder(std::string_view folder) {
    auto it = folders_.find(std::string(folder));
    if (it != folders_.end())
      return it->second;
    const fs::path p = root_ / std::string(folder);
    struct stat st {};
    bool plain = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !holdsGitRepository(p);
    folders_.emplace(std::string(folder), plain);
    return plain;
  }

  fs::path root_;
  std::unordered_map<std::string, bool> folders_;
};

} // namespace

bool isInGitWorkTree(const fs::path& root) {
  if (root.empty())
    return false;
  std::error_code ec;
  const GitFolder folder = GitFolder::of(root);
  fs::path dir = folder.copy().empty() ? fs::absolute(root, ec).lexically_normal() : folder.path();
  if (ec)
    return false;
  for (;;) {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) == 0)
      return true;
    // A copy's git never reaches out of the copy.
    if (!dir.has_relative_path() || dir == folder.copy())
      return false;
    dir = dir.parent_path();
  }
}

namespace {

bool isFolderAt(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of a small regular file, without its line end; nullopt when it is none.
std::optional<std::string> firstLineOf(const fs::path& file) {
  auto text = base::readRegularFileFollowingLinks(file, 4096);
  if (!text)
    return std::nullopt;
  return base::trimSpace(std::string_view(*text).substr(0, text->find('\n')));
}

// A git folder as git takes one: HEAD, and objects and refs in it or in the folder its
// `commondir` names.
bool isGitFolder(const fs::path& dir) {
  struct stat st {};
  if (::stat((dir / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  fs::path common = dir;
  if (::lstat((dir / "commondir").c_str(), &st) == 0) {
    auto named = firstLineOf(dir / "commondir");
    if (!named || named->empty())
      return false;
    common = fs::path(*named).is_relative() ? dir / *named : fs::path(*named);
  }
  return isFolderAt(common / "objects") && isFolderAt(common / "refs");
}

} // namespace

bool holdsGitRepository(const fs::path& folder) {
  const fs::path dotGit = folder / ".git";
  struct stat st {};
  if (::lstat(dotGit.c_str(), &st) != 0)
    return false;
  if (S_ISDIR(st.st_mode))
    return isGitFolder(dotGit);
  if (!S_ISREG(st.st_mode))
    return false;
  auto line = firstLineOf(dotGit);
  if (!line || !line->starts_with("gitdir: "))
    return false;
  const fs::path named = line->substr(8);
  return !named.empty() && isGitFolder(named.is_relative() ? folder / named : named);
}

GitIgnoredPaths::GitIgnoredPaths(const std::vector<std::string>& entries)
    : entries_(entries.begin(), entries.end()) {}

void GitIgnoredPaths::add(std::string_view prefix, const GitIgnoredPaths& below) {
  for (const std::string& e : below.entries_)
    entries_.insert(prefix.empty() ? e : std::string(prefix) + "/" + (e == "./" ? "" : e));
}

std::vector<std::string> GitIgnoredPaths::folders() const {
  std::vector<std::string> out;
  for (const std::string& e : entries_)
    if (e.ends_with('/') && e != "./")
      out.push_back(e);
  std::sort(out.begin(), out.end());
  return out;
}

bool GitIgnoredPaths::ignored(std::string_view rel) const {
  if (entries_.empty())
    return false;
  // Asked from inside an ignored folder, git answers "./" for all of it.
  if (entries_.contains(std::string_view("./")) || entries_.contains(rel))
    return true;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos && slash + 1 < rel.size();
       slash = rel.find('/', slash + 1)) {
    if (entries_.contains(rel.substr(0, slash + 1)))
      return true;
  }
  return false;
}

base::Result<std::optional<GitIgnoredPaths>> listGitIgnored(const fs::path& root) {
  return listGitIgnored(root, {});
}

base::Result<std::optional<GitIgnoredPaths>>
listGitIgnored(const fs::path& root, const std::vector<std::string>& excludes) {
  if (!isInGitWorkTree(root))
    return std::optional<GitIgnoredPaths>();
  std::vector<std::string> argv = {
      "git", "ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"};
  for (const std::string& e : excludes)
    argv.push_back("--exclude=" + e);
  TRY_ASSIGN(platform::ProcessResult r, runGit(root, argv, std::nullopt, kMaxListingBytes));
  return std::optional<GitIgnoredPaths>(GitIgnoredPaths(splitNul(r.out)));
}

base::Result<std::vector<std::string>> listGitTracked(const fs::path& root,
                                                      const std::vector<std::string>& pathspecs) {
  if (pathspecs.empty() || !isInGitWorkTree(root))
    return std::vector<std::string>();
  std::vector<std::string> argv = {"git", "ls-files", "--cached", "-z", "--"};
  argv.insert(argv.end(), pathspecs.begin(), pathspecs.end());
  TRY_ASSIGN(platform::ProcessResult r, runGit(root, argv, std::nullopt, kMaxListingBytes));
  return splitNul(r.out);
}

base::Result<std::set<std::string>> checkGitIgnored(const fs::path& root,
                                                    const std::vector<std::string>& paths) {
  std::set<std::string> ignored;
  if (paths.empty() || !isInGitWorkTree(root))
    return ignored;
  judgeablePaths judge(root);
  std::string input;
  for (const std::string& p : paths) {
    if (judge.judgeable(p))
      input.append(p).push_back('\0');
  }
  if (input.empty())
    return ignored;
  // The answer repeats some of the paths asked about, so it is never longer than the question;
  // the bound leaves room for git's whole reason when it refuses a short question.
  TRY_ASSIGN(platform::ProcessResult r, runGit(root, {"git", "check-ignore", "--stdin", "-z"},
                                               input, std::max(input.size() + 1, kMinAnswerBytes)));
  for (std::string& p : splitNul(r.out))
    ignored.insert(std::move(p));
  return ignored;
}

base::Result<std::optional<UncommittedWork>> listUncommittedWork(const fs::path& root) {
  if (!isInGitWorkTree(root))
    return std::optional<UncommittedWork>();
  UncommittedWork out;
  if (auto head = runGit(root, {"git", "rev-parse", "-q", "--verify", "HEAD^{commit}"},
                         std::nullopt, kMinAnswerBytes))
    out.head = base::trimSpace(head->out);
  // The content is compared, not the file's times: a file touched but not changed is not work.
  // Without a commit git has nothing to turn a tracked file back into (no stash, no reset).
  if (!out.head.empty()) {
    // Git refreshes the stat data of the index it compares with and writes it back (whatever
    // GIT_OPTIONAL_LOCKS says), which would take the lock of a `git commit` the user runs at
    // that instant: it compares with a copy of the index instead.
    TRY_ASSIGN(privateIndex index, privateIndex::of(root));
    TRY_ASSIGN(platform::ProcessResult changed,
               runGit(root,
                      {"git", "diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv",
                       "--relative", "--no-renames", out.head, "--"},
                      std::nullopt, kMaxListingBytes, index.environment(),
                      {{"core.splitIndex", "false"}}));
    for (std::string& p : splitNul(changed.out))
      out.paths.insert(std::move(p));
  }
  TRY_ASSIGN(platform::ProcessResult untracked,
             runGit(root, {"git", "ls-files", "--others", "--exclude-standard", "-z"}, std::nullopt,
                    kMaxListingBytes));
  for (std::string& p : splitNul(untracked.out))
    out.paths.insert(std::move(p));
  if (auto tips = runGit(root, {"git", "for-each-ref", "--format=%(objectname)", "refs/heads"},
                         std::nullopt, kMaxListingBytes))
    for (const std::string& line : base::split(tips->out, "\n"))
      if (!base::trimSpace(line).empty())
        out.branchTips.push_back(base::trimSpace(line));
  return std::optional<UncommittedWork>(std::move(out));
}

base::Result<std::vector<std::optional<std::string>>>
committedContents(const fs::path& root, std::string_view commit,
                  const std::vector<std::string>& rels, size_t maxBytes) {
  std::vector<std::optional<std::string>> out(rels.size());
  if (rels.empty() || commit.empty())
    return out;
  // One question for all: "<commit>:./<path>" names the path from the folder git runs in.
  std::string input;
  for (const std::string& rel : rels) // a name git's batch cannot take is asked as a missing one
    input += std::string(commit) + ":./" + (base::contains(rel, "\n") ? "\x01" : rel) + "\n";
  TRY_ASSIGN(platform::ProcessResult r, runGit(root, {"git", "cat-file", "--batch"}, input,
                                               rels.size() * (maxBytes + 128) + kMinAnswerBytes));
  std::string_view answer = r.out;
  for (size_t i = 0; i < rels.size(); ++i) {
    const size_t eol = answer.find('\n');
    if (eol == std::string_view::npos)
      break;
    const std::string_view line = answer.substr(0, eol);
    answer.remove_prefix(eol + 1);
    // "<object> <type> <size>", or "<name> missing" (the name may hold blanks).
    const std::vector<std::string> header = base::split(line, " ");
    size_t size = 0;
    if (header.size() != 3 || header[0].size() < 40 ||
        header[0].find_first_not_of("0123456789abcdef") != std::string::npos ||
        std::from_chars(header[2].data(), header[2].data() + header[2].size(), size).ec !=
            std::errc())
      continue;
    if (size > answer.size())
      break;
    if (header[1] == "blob" && size <= maxBytes)
      out[i] = std::string(answer.substr(0, size));
    answer.remove_prefix(std::min(answer.size(), size + 1)); // the content and its line feed
  }
  return out;
}

std::string gitIgnoreUnavailable(const base::Error& err) {
  return "git could not tell which files it ignores, so none are left out: " + err.message();
}

} // namespace project
