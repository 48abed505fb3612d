#pragma once
// Throwaway copies of a workspace and tree snapshots that tell what changed inside a copy.
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/runtime/tree_folders.h"

namespace cmd {

// One file of a tree snapshot. A symbolic link is recorded as a link (its target text is
// what is measured and digested), never read through.
struct runtimeFileSnapshot {
  int64_t Size = 0;
  std::array<uint8_t, 32> Hash{};
  bool Link = false;
  uint32_t Mode = 0; // the nine permission bits of a file; 0 for a link
  bool operator==(const runtimeFileSnapshot&) const = default;
  // The same bytes (or link text), whatever the modes.
  bool sameContent(const runtimeFileSnapshot& o) const {
    return Size == o.Size && Hash == o.Hash && Link == o.Link;
  }
};

// Relative path with "/" separators → snapshot.
using runtimeTreeSnapshot = std::map<std::string, runtimeFileSnapshot>;

// A private (0700) copy of a workspace in the temporary folder, removed when this goes, and
// also when the process ends normally or on SIGINT/SIGTERM.
class verificationSandbox {
public:
  verificationSandbox() = default;
  explicit verificationSandbox(std::filesystem::path dir);
  ~verificationSandbox();
  verificationSandbox(verificationSandbox&& other) noexcept;
  verificationSandbox& operator=(verificationSandbox&& other) noexcept;
  verificationSandbox(const verificationSandbox&) = delete;
  verificationSandbox& operator=(const verificationSandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  void cleanup();

private:
  std::filesystem::path dir_;
};

// Copies `source` into a new sandbox named `name` in messages; links are copied as links, and
// sparse files stay sparse. On failure, and when the temporary folder has less free space than
// the copied files take on disk, nothing is left. The copy leaves out node_modules folders:
// `packagesOf` names the workspace whose installed packages the copy's commands need, and each
// node_modules folder of it at a path the copy holds is stood in for by a real folder of links
// to the workspace's packages. Each virtualenv (a folder holding pyvenv.cfg) is copied whole
// and moved to the copy: its scripts name the copy's folder instead of the source's.
// `folders` is what git ignores in `source` when the caller asked already. Files are copied in
// pieces: a canceled `ctx`, or a signal, stops the copy after the piece at hand with
// base::ErrCanceled().
base::Result<verificationSandbox> createVerificationSandbox(
    const std::filesystem::path& source, const std::filesystem::path& packagesOf = {},
    std::string_view name = "the verification copy", const treeFolders* folders = nullptr,
    const base::Context& ctx = base::Context::background());

struct snapshotOutcome {
  runtimeTreeSnapshot snapshot; // what was read before a failure
  std::optional<base::Error> error;
  // The folders left out because git ignores them in the folder the root stands for (relative,
  // outermost only).
  std::vector<std::string> ignoredFolders;
};
// Leaves out `.git`, node_modules, vendor, every folder git ignores and every virtualenv below
// the root. The first form asks git about `root` itself; the second takes the answer
// given for the folder `root` is a copy of. Files are hashed as streams; a file that stands as
// it stood at the last snapshot of the same root (size, times, inode), and had not been
// modified since that snapshot began, keeps its digest unread. A canceled `ctx`, or a signal,
// ends the snapshot within a piece of a file with base::ErrCanceled().
snapshotOutcome snapshotRuntimeTree(const std::filesystem::path& root,
                                    const base::Context& ctx = base::Context::background());
snapshotOutcome snapshotRuntimeTree(const std::filesystem::path& root, const treeFolders& folders,
                                    const base::Context& ctx = base::Context::background());

// What git reads for the repositories among `readOnly` (the folders commands may not write:
// git directories, common directories and borrowed object stores among them) beyond those
// folders, resolved: where each link inside a git directory leads (into another repository,
// as git-new-workdir links config, hooks, refs, objects and packed-refs: that repository's
// whole git directory), and every object store named by the objects/info/alternates of each
// store, transitively. A sandbox copy's repository is not followed: it is the commands' own.
std::vector<std::filesystem::path>
gitReadsBeyond(const std::vector<std::filesystem::path>& readOnly);

// For an activated virtualenv or conda environment (VIRTUAL_ENV, CONDA_PREFIX) outside
// `sources` (the folders a copy stands for) and `copy`: each of its files that names a source in
// what it imports (the path lines of .pth files, .egg-links, the finder modules of editable
// installs), written anew into `into` naming the copy's counterparts, paired with the file it
// stands in for. A command's namespace shows each in place of the environment's own, so the
// environment imports the copy's sources where it imported the working folder's.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>>
activatedVirtualenvStandIns(const std::vector<std::filesystem::path>& sources,
                            const std::filesystem::path& copy, const std::filesystem::path& into);

// `after` as a command's changes in `root` are shown: a file the command created, changed or
// deleted since `before` that git ignores in the folder `root` was made of (tool output: a log,
// a build's file beside the sources) stands as it stood in `before`. Those paths are
// remembered as tool output of `root` until the copy goes (toolOutputOf).
runtimeTreeSnapshot withoutToolOutput(const std::filesystem::path& root,
                                      const runtimeTreeSnapshot& before,
                                      const runtimeTreeSnapshot& after);
// What each file a command changed in `root` held after it, as withoutToolOutput saw it, for
// every command so far (until the copy goes): a content a command left may be gone by now.
std::map<std::string, std::vector<runtimeFileSnapshot>>
commandLeftStates(const std::filesystem::path& root);
// The paths withoutToolOutput took for tool output in `root` so far.
std::set<std::string> toolOutputOf(const std::filesystem::path& root);
// Records that the task's file actions created, changed or deleted `rels` in the copy at `root`
// on purpose: that is the task's work wherever git ignores it, until the copy goes.
void noteWrittenOnPurpose(const std::filesystem::path& root, const std::vector<std::string>& rels);
// The paths noteWrittenOnPurpose recorded for `root` so far.
std::set<std::string> writtenOnPurposeIn(const std::filesystem::path& root);
// The file or link at `rel` as a snapshot records it; nullopt when there is none, or when a
// folder on its way is a link (what lies beyond is not the tree's).
std::optional<runtimeFileSnapshot> snapshotRuntimeFile(const std::filesystem::path& root,
                                                       const std::string& rel);

// What a copy's repository gained that may hold the user's work: each stash entry made in the
// copy and the commits on each of its branches that none of `knownTips` (the working folder's
// branches and HEAD when the copy was made) leads to, as a patch written by the program's own
// confined git on the copy (no program of the copy's configuration runs). A patch over its
// bound (16 MiB, 64 MiB for all of a copy's together) or that git did not write within its
// time comes without its text, with the reason and the paths it held; when git could not be
// asked at all, one entry "what the copy's git held" says why.
struct gainedWork {
  std::string name;                    // "stash@{0}", "branch wip (2 commit(s))"
  std::string fileName;                // "stash-0.patch", "branch-wip.patch"
  std::string patch;                   // the text to apply
  std::string applyWith;               // "git apply", "git am"
  std::string notSaved = {};           // why there is no patch ("over 16.0 MiB"); "" when there is
  std::vector<std::string> paths = {}; // the paths a patch not saved held, where git named them
};
std::vector<gainedWork> gainedCopyWork(const std::filesystem::path& copy,
                                       const std::vector<std::string>& knownTips);
// Of `rels` (files relative to the working folder `workspace`, whose copies in `copy` differ
// from what the copy was made with), those whose content in the copy git would store as the
// entry of commit `head` for the path: the copy's file hashed as `git hash-object --path` does
// in the working folder (its attributes, line-end and encoding conversions and clean filters,
// run confined as the copy's commands), compared with the entry's object, at any size. A path
// git does not judge (no answer within the bounds of git on the copy, a filter that fails, a
// name git's batch cannot take) is counted in: in doubt the user's file is kept.
std::set<std::string> copyBackAtCommitted(const std::filesystem::path& copy,
                                          const std::filesystem::path& workspace,
                                          std::string_view head,
                                          const std::vector<std::string>& rels);
// A HEAD a command moved in the copy's repository whose work tree is `copy`: it names a commit
// other than `recorded` (HEAD when the copy was made) that is no descendant of it made after
// `since` (a commit of the task's own). nullopt when HEAD stands where it stood, moved only by
// the task's commits, or git cannot tell.
struct movedHead {
  std::string from, to;           // commit ids
  std::vector<std::string> paths; // relative to the repository: those the two commits differ in
};
std::optional<movedHead> movedCopyHead(const std::filesystem::path& copy,
                                       const std::string& recorded, time_t since);
// The patch from `commit` to the copy's files at `paths` (relative to the repository at `copy`),
// to apply with `git apply` where the work tree stands at `commit`; nullopt when git cannot
// tell.
std::optional<std::string> copyPatchSince(const std::filesystem::path& copy,
                                          const std::string& commit,
                                          const std::vector<std::string>& paths);
// The files the copy's own index tracks (a command's `git add -f`) that are among `rels`
// (relative to the copy) or lie below one of them (a folder).
std::set<std::string> copyIndexTracks(const std::filesystem::path& copy,
                                      const std::vector<std::string>& rels);
// Of `rels`, those the copy's own ignore files still ignore; all of them when git cannot tell.
std::set<std::string> copyStillIgnores(const std::filesystem::path& copy,
                                       const std::vector<std::string>& rels);

// The answer of the program's own git (confined, with its overrides and bounds) to `args` on the
// repository of the copy at `copy` (its own `.git` folder); an error when it has none, refused,
// failed or answered past the bound.
base::Result<std::string> askCopyGit(const std::filesystem::path& copy,
                                     const std::vector<std::string>& args);

// "created|modified|deleted <path>" lines, at most 8 and a marker; "" when nothing changed.
std::string summarizeRuntimeSnapshotDiff(const runtimeTreeSnapshot& before,
                                         const runtimeTreeSnapshot& after);
// "<path>\n<preview>" of the first created or modified text file; "" when none.
std::string buildSandboxChangePreview(const std::filesystem::path& root,
                                      const runtimeTreeSnapshot& before,
                                      const runtimeTreeSnapshot& after);

} // namespace cmd
