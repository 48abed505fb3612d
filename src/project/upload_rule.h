#pragma once
// The one rule that decides which repository files leave the machine. Every path that uploads
// repository files or sends their content (sync, resync, sync --all, the watcher's scans and
// events, quorvel_sync and quorvel_write_back, promotion's upload, the run client's local scan)
// asks an UploadRule, and none keeps a check of its own. It answers two questions:
//
//   May the file leave at all?  Not below a fixed never-uploaded folder (.git, node_modules,
//     vendor, .gittrees ...) or a virtualenv (a folder holding pyvenv.cfg); not covered by the
//     secret rule (base/secret_files.h; an environment template git tracks is allowed); not
//     ignored by git; at most kMaxUploadFileSize bytes, not binary, no private key inside.
//   Is it selected?  The include and exclude patterns of the watch settings (the workspace's
//     watch.yaml, the repository's central settings), matched as `sync` matches them: an
//     exclude that is a bare name (AGENTS.md) matches that name at any depth. A rule built
//     without a selection selects every file.
//
// A walker (sync, the watcher's scans):
//
//   project::UploadRule rule(root, {patterns, excludes});
//   rule.loadGitListing();   // git asked once per repository
//   if (auto* failed = rule.gitFailure()) stop or say so: nothing leaves
//   (after the walk, name each of rule.nestedGitFailures(): nothing in its folder left)
//   walk: for a folder, enter it only when rule.folder(rel) == LeftOut::None;
//         for a file,   skip it unless rule.file(rel) == LeftOut::None, then read it with
//                       rule.read(rel) (bounded, regular files only; its verdict covers size,
//                       binary and private keys) or judge bytes read otherwise with content().
//   A later scan reuses the listing: rule2.setGitListing(rule.gitListing()), and lists again
//   (loadGitListing) only when git's ignore files, the index or the folders changed.
//
// Every repository is judged by its own git: the one holding the root, and each one below it (a
// folder holding `.git`: a submodule, a nested clone, a worktree), whose listing is merged under
// its folder. Where git cannot answer for a repository (missing, a refused checkout, a damaged
// index), nothing in it leaves (GitUnavailable): for the one holding the root nothing leaves at
// all, for one below only its folder is left out. A folder whose `.git` git does not accept
// (holdsGitRepository) is plain content of the repository around it, as git lists it.
//
// The listing names only what existed when git ran. A folder changed after it began (made, or an
// entry added, since) may hold what git would ignore and the listing does not name: folder()
// puts such a folder to git before a walker enters it, and a walker puts the files of such a
// folder to git (unjudged(), leftOutByGit()) before it reads them.
//
// A single path (a file-change event, a tool's source_path): rule.path(rel) judges every folder
// on its way too; rule.mayLeave(rel) asks the first question alone. Without a listing of the
// whole tree, judgeGitPaths asks git about just those paths, each by the repositories holding
// it; askGit gives such an answer for paths the listing does not know (created after it).
//
// Folder verdicts stop a walk: FixedFolder, Virtualenv, IgnoredByGit, Excluded. A Secret folder
// (.ssh, .aws ...) uploads nothing either; a walker that tells the user what the secret rule left
// out may enter it to count its files, a walker that does not should not enter it.
//
// Paths are relative to the root, "/" separated, without a leading "./"; a folder is passed
// without its trailing "/". The rule is immutable once its listing is loaded: its const members
// may be called from several threads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/concurrent_files.h"
#include "base/error.h"
#include "base/secret_files.h"
#include "project/git_ignore.h"

struct stat;

namespace project {

class FolderEntries;

// The size bound of an uploaded file, and how much of it the binary test looks at (the start
// the content test reads for the text's form too).
inline constexpr uintmax_t kMaxUploadFileSize = 524288;
inline constexpr size_t kBinarySniffBytes = base::kTextSniffBytes;

// Why a file stays on the machine; None when it may be uploaded.
enum class LeftOut {
  None,
  FixedFolder,    // below .git, node_modules, vendor, .gittrees ... (or such a folder itself)
  Virtualenv,     // below a folder holding pyvenv.cfg (or such a folder itself)
  IgnoredByGit,   // git ignores it, or a folder on its way
  GitUnavailable, // git could not tell what it ignores in a repository holding it
  Secret,         // the secret rule: by name, by a folder on its way, or by a private key inside
  TooLarge,       // more than kMaxUploadFileSize bytes
  Binary,         // a NUL byte among the first kBinarySniffBytes
  Unreadable,     // missing, not a regular file, or could not be read
  Excluded,       // an exclude pattern of the watch settings
  NotIncluded,    // no include pattern of the watch settings matches
};

// A few words for lists shown to people: "may hold secrets", "excluded by the workspace's watch
// settings", "ignored by git" ...
std::string_view describeLeftOut(LeftOut reason);

// Whether the first question alone (may it leave at all) refused it: everything but Excluded
// and NotIncluded.
inline bool neverUploaded(LeftOut reason) {
  return reason != LeftOut::None && reason != LeftOut::Excluded && reason != LeftOut::NotIncluded;
}

// The include and exclude patterns of the watch settings. Empty patterns select every file
// (`sync --all`, the tools and promotion, which apply excludes only).
struct UploadSelection {
  std::vector<std::string> patterns;
  std::vector<std::string> excludes; // as written; the rule normalises them
};

// A repository git was asked about: its folder relative to the rule's root ("" for the one
// holding the root) and, when git could not answer there, git's reason.
struct GitRepository {
  std::string prefix;
  std::filesystem::path folder; // where git ran
  std::string failure;          // empty when git answered
};

// What git said, per repository, merged: the paths it ignores (the fixed never-uploaded folders
// given to it as excludes, so it never walks them), the environment templates it tracks, and the
// folders it reported only because everything they held was ignored (with their modification
// time then: a new file in one may not be ignored).
struct GitListing {
  GitIgnoredPaths ignored;
  std::set<std::string> trackedTemplates;
  std::vector<GitRepository> repositories;           // an outer one before those below it
  std::map<std::string, int64_t> contentOnlyFolders; // "logs/" -> mtime in ns
  // For a listing of the whole tree: when it began, on the clock the file system stamps change
  // times with (ns), and git's answers on folders changed since, asked once each.
  int64_t startedAt = 0;
  struct FolderAnswers {
    std::mutex mu;
    std::map<std::string, LeftOut, std::less<>> verdicts;
  };
  std::shared_ptr<FolderAnswers> askedFolders;
  // Folders not looked into for repositories, as the selection the listing was made for leaves
  // them out: a rule of another selection cannot judge what they hold.
  std::vector<std::string> notLookedInto;

  // The failed repository holding `rel` (a folder may end in "/"), the outermost first; null
  // when git answered for every repository holding it.
  const GitRepository* failureFor(std::string_view rel) const;
  // The failed repository holding the root; null when git answered there. Nothing leaves then.
  const GitRepository* rootFailure() const;
  // The failed repositories below the root: nothing in their folders leaves, all else does.
  std::vector<const GitRepository*> nestedFailures() const;
};

// One listing of the tree below `root`: the repository holding it, and every repository met
// below (never inside an ignored or never-uploaded folder, nor one `leftOut` names: a folder of
// which nothing leaves needs no answer from git). nullopt when no repository holds any of it.
std::optional<GitListing>
listGit(const std::filesystem::path& root,
        const std::function<bool(std::string_view folder)>& leftOut = nullptr);
// What git ignores below `root` (inside a git work tree), each repository (the one holding the
// root and every one below it: a submodule, a nested clone) judged by its own rules, as git
// says it: no never-uploaded folder is added. Outside a work tree, the repositories below the
// root (a folder of clones), each by its own rules, and nullopt where there are none; nullopt
// too when git could not answer for the repository holding the root. A nested one it could not
// answer for ignores nothing. `nested` (may be null) gets the folders of the repositories met below
// the root (relative, outer ones first), answered or not.
std::optional<GitIgnoredPaths>
listGitIgnoredByEachRepository(const std::filesystem::path& root,
                               std::vector<std::string>* nested = nullptr);
// Git's answer on single paths (relative to `root`), each asked of every repository holding it
// (the outer ones about the folder of the next). Paths git cannot judge (beyond a link, outside
// the root) are never reported. nullopt when no repository holds any of them.
std::optional<GitListing> listGitPaths(const std::filesystem::path& root,
                                       const std::vector<std::string>& rels);

// "git could not tell which files it ignores in <folder>: <reason>"
std::string gitUnavailable(const GitRepository& failed);
// The error of a run that stops for it: gitUnavailable + "; nothing was sent", and
// safeDirectoryAdvice.
std::string gitUnavailableError(const GitRepository& failed);
// The line naming a repository below the root left out for it: gitUnavailable + "; nothing
// from it is uploaded", and safeDirectoryAdvice.
std::string gitUnavailableLeftOut(const GitRepository& failed);
// For a checkout git refuses as another user's, the line that lets the user trust it
// ("\n  Run: git config --global --add safe.directory <folder>"); empty otherwise.
std::string safeDirectoryAdvice(const GitRepository& failed);

// The names of the fixed never-uploaded folders, in lower case (a path element matches ignoring
// case).
const std::vector<std::string_view>& fixedFolderNames();
// Whether an element of the path (the last one too) is a fixed never-uploaded folder name.
bool belowFixedFolder(std::string_view rel);
// Whether the folder is a virtualenv: it holds a regular file pyvenv.cfg (a link of that name
// does not make one). The sandbox's copy and snapshot ask the same.
bool isVirtualenv(const std::filesystem::path& folder);

// An include pattern against a path, as `sync` matches it: the path equals the pattern;
// "dir/**" takes dir and everything below; "**/rest" takes what rest takes at any depth;
// otherwise a glob ("*" not crossing "/") against the whole path or its last element.
bool matchIncludePattern(std::string_view path, std::string_view pattern);

class UploadRule {
public:
  explicit UploadRule(std::filesystem::path root, UploadSelection selection = {});
  ~UploadRule();
  UploadRule(UploadRule&&) noexcept;
  UploadRule& operator=(UploadRule&&) noexcept;

  const std::filesystem::path& root() const { return root_; }

  // Asks git once for the whole tree (listGit).
  void loadGitListing();
  // Asks git for the repository holding the root alone. A walker that judges each folder by
  // folderNamed, then folderHolding, meets every repository below on its way, and each is
  // listed then: the tree is walked once by the program (and once by git for each repository's
  // own answer), with the same verdicts as a listing of the whole tree. A repository below that
  // git could not answer for is known once the walk met it (gitFailure after the walk). Until
  // the walk ends the listing is this rule's own: share it (gitListing) afterwards.
  void loadGitListingForWalk();
  // Asks git about these paths alone (listGitPaths), for path() and mayLeave() on them.
  void judgeGitPaths(const std::vector<std::string>& rels);
  // Reuses a listing made before (or none: outside git).
  void setGitListing(std::shared_ptr<const GitListing> listing);
  std::shared_ptr<const GitListing> gitListing() const { return listing_; }
  // The repository holding the root when git could not answer for it: nothing leaves, and a
  // run stops. Null otherwise.
  const GitRepository* gitFailure() const;
  // The repositories below the root git could not answer for (known once a walk met them):
  // their folders alone are left out, each named (gitUnavailableLeftOut).
  std::vector<const GitRepository*> nestedGitFailures() const;
  // The failed repository holding `rel`, when GitUnavailable is the verdict.
  const GitRepository* gitFailureFor(std::string_view rel) const;

  // A folder a walker reached from the root (the folders above it were judged already).
  LeftOut folder(std::string_view rel) const;
  // The same for a walker holding the parent folder open: `name` is the folder's entry in
  // `parentFd` and `st` its status (links not followed), so the tests of what the folder holds
  // resolve one name, not the whole path.
  LeftOut folderAt(std::string_view rel, int parentFd, const char* name,
                   const struct stat& st) const;
  // A folder of a walker that reads the entries of each folder it enters, in two steps. Before
  // it is opened, by its path: every test but those of what it holds (its name, git, the
  // selection, the secret rule's names); a walk-made listing notes a folder the selection
  // excludes as not looked into. Walkers enter a folder judged None or Secret.
  LeftOut folderNamed(std::string_view rel);
  // Then, opened as `fd` with its `entries` and status `st` read from it, and `named` the verdict
  // above: a virtualenv, git's answer on a folder changed since the listing began, and, with a
  // walk-made listing, a repository of its own, listed now. The folder's verdict.
  LeftOut folderHolding(std::string_view rel, int fd, const FolderEntries& entries,
                        const struct stat& st, LeftOut named);
  // A file a walker reached from the root, by its path: git, the selection, the secret rule's
  // names. Its content is judged by read() or content().
  LeftOut file(std::string_view rel) const;
  // A single path: every folder on its way, then file().
  LeftOut path(std::string_view rel) const;
  // path() without the selection: the first question alone.
  LeftOut mayLeave(std::string_view rel) const;
  // Whether the selection takes the file (the second question alone): None, Excluded or
  // NotIncluded.
  LeftOut selected(std::string_view rel) const;

  // The bytes of an uploaded file: size, binary sniff, private key. `alongside`, when given,
  // gets the bytes in pieces as the key check passes over them (all of them unless the verdict
  // is not None).
  static LeftOut content(std::string_view bytes,
                         const std::function<void(std::string_view)>& alongside = {});

  struct Read {
    LeftOut verdict = LeftOut::Unreadable;
    std::string content; // set when verdict is None
    std::string digest;  // lower-case hex SHA-256 of the bytes, when asked and None
    // readAt: the file's status when it was read; and whether its change time lies before the
    // read began, so that an equal status later means the same bytes (a change after the read
    // gets a later time).
    base::FileVersion version;
    bool settled = false;
    int64_t look = 0; // readAt: when the read began (lookTime)
  };
  // Reads the file `rel` (a regular file, never waiting on a pipe, size checked before a byte is
  // read) and judges all its bytes. With `whole` false the content is not kept (for a listing
  // that does not keep content); at most kMaxUploadFileSize bytes are read either way. With
  // `digest` the bytes are hashed in the same pass as the key check.
  Read read(std::string_view rel, bool whole = true, bool digest = false) const;
  // The same for the entry `name` of the open folder `dirFd`, in one open, one status and one
  // read.
  static Read readAt(int dirFd, const char* name, bool whole, bool digest);
  // Whether a status with the change time `ctimeNanos`, taken by a look that began at
  // `lookNanos` (the coarse wall clock the kernel stamps change times with), shows every later
  // change: its time lies before the look by at least the file system's time resolution. A
  // time without a sub-second part is taken for one of a file system that keeps whole seconds.
  static bool settledBefore(int64_t ctimeNanos, int64_t lookNanos);
  // The version a status (links not followed) gives.
  static base::FileVersion versionOf(const struct stat& st);
  // The coarse wall clock now, in nanoseconds: the time a look begins.
  static int64_t lookTime();
  // The bytes of the file at `path` while it still has `version` (as readAt gave it), unjudged:
  // for a file judged when it had that version and settled; nothing otherwise.
  static std::optional<std::string> readUnchanged(const std::filesystem::path& path,
                                                  const base::FileVersion& version);

  // listGitPaths for paths the listing may not know yet.
  std::optional<GitListing> askGit(const std::vector<std::string>& rels) const;
  // Whether the folder ("" for the root) changed after the listing of the whole tree began, so
  // that the listing cannot judge what it holds. False without such a listing.
  bool unjudged(std::string_view folder) const;
  // The same for a folder whose status (links not followed) the caller has.
  bool unjudged(const struct stat& folder) const;
  // Of these paths, those git ignores or cannot judge (asked now).
  std::set<std::string> leftOutByGit(const std::vector<std::string>& rels) const;

private:
  struct Patterns; // compiled selection
  bool ignoredByGit(std::string_view rel) const;
  // Whether `rel` lies in a folder the listing did not look into for repositories.
  bool notLookedInto(std::string_view rel) const;
  // Git's answer on a folder the listing cannot judge (cached in the listing).
  LeftOut askFolder(std::string_view rel) const;
  // Where a walker's folder is: its entry in the open parent and its status.
  struct Entry {
    int parentFd;
    const char* name;
    const struct stat* st;
  };
  LeftOut folderOnly(std::string_view rel, bool withSelection, const Entry* at = nullptr) const;
  // The tests of a folder by its path that the listing and the selection answer.
  LeftOut folderByListing(std::string_view rel, bool withSelection) const;
  LeftOut fileOnly(std::string_view rel, bool withSelection) const;

  std::filesystem::path root_;
  std::unique_ptr<Patterns> patterns_;
  std::shared_ptr<const GitListing> listing_;
  std::shared_ptr<GitListing> walkListing_; // listing_ while a walk completes it
};

} // namespace project
