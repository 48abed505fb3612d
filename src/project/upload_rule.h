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
//   if (auto warning = rule.loadGitListing()) print(*warning);   // git asked once
//   walk: for a folder, enter it only when rule.folder(rel) == LeftOut::None;
//         for a file,   skip it unless rule.file(rel) == LeftOut::None, then read it with
//                       rule.read(rel) (bounded, regular files only; its verdict covers size,
//                       binary and private keys) or judge bytes read otherwise with content().
//   A later scan reuses the listing: rule2.setGitListing(rule.gitListing()), and lists again
//   (loadGitListing) only when git's ignore files, the index or the folders changed.
//
// A single path (a file-change event, a tool's source_path): rule.path(rel) judges every folder
// on its way too; rule.mayLeave(rel) asks the first question alone. A path the listing does not
// know (created after it) can be put to git with askGitIgnored in one batch.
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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "project/git_ignore.h"

namespace project {

// The size bound of an uploaded file, and how much of it the binary test looks at.
inline constexpr uintmax_t kMaxUploadFileSize = 524288;
inline constexpr size_t kBinarySniffBytes = 8192;

// Why a file stays on the machine; None when it may be uploaded.
enum class LeftOut {
  None,
  FixedFolder,  // below .git, node_modules, vendor, .gittrees ... (or such a folder itself)
  Virtualenv,   // below a folder holding pyvenv.cfg (or such a folder itself)
  IgnoredByGit, // git ignores it, or a folder on its way
  Secret,       // the secret rule: by name, by a folder on its way, or by a private key inside
  TooLarge,     // more than kMaxUploadFileSize bytes
  Binary,       // a NUL byte among the first kBinarySniffBytes
  Unreadable,   // missing, not a regular file, or could not be read
  Excluded,     // an exclude pattern of the watch settings
  NotIncluded,  // no include pattern of the watch settings matches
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

// What git said about the whole tree, once: the paths it ignores (the fixed never-uploaded
// folders given to it as excludes, so it never walks them), and the environment templates it
// tracks.
struct GitListing {
  GitIgnoredPaths ignored;
  std::set<std::string> trackedTemplates;
};

// One listing of the tree below `root`. nullopt outside a git work tree; an error (whose text
// names git's reason) when git is missing or refuses.
base::Result<std::optional<GitListing>> listGit(const std::filesystem::path& root);

// The names of the fixed never-uploaded folders, in lower case (a path element matches ignoring
// case).
const std::vector<std::string_view>& fixedFolderNames();
// Whether an element of the path (the last one too) is a fixed never-uploaded folder name.
bool belowFixedFolder(std::string_view rel);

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

  // Asks git once for the whole tree (listGit). The warning to show when git could not tell;
  // files are then judged as if git ignored none and tracked no template.
  std::optional<std::string> loadGitListing();
  // Reuses a listing made before (or none: outside git).
  void setGitListing(std::shared_ptr<const GitListing> listing);
  std::shared_ptr<const GitListing> gitListing() const { return listing_; }

  // A folder a walker reached from the root (the folders above it were judged already).
  LeftOut folder(std::string_view rel) const;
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

  // The bytes of an uploaded file: size, binary sniff, private key.
  static LeftOut content(std::string_view bytes);

  struct Read {
    LeftOut verdict = LeftOut::Unreadable;
    std::string content; // set when verdict is None
  };
  // Reads the file `rel` (a regular file, never waiting on a pipe, size checked before a byte is
  // read) and judges all its bytes. With `whole` false the content is not kept (for a listing
  // that does not keep content); at most kMaxUploadFileSize bytes are read either way.
  Read read(std::string_view rel, bool whole = true) const;

  // git check-ignore for paths the listing may not know yet; the ones git ignores. Empty
  // outside git; errors as listGit.
  base::Result<std::set<std::string>> askGitIgnored(const std::vector<std::string>& rels) const;

private:
  struct Patterns; // compiled selection
  bool ignoredByGit(std::string_view rel) const;
  bool isVirtualenv(std::string_view rel) const;
  LeftOut folderOnly(std::string_view rel, bool withSelection) const;
  LeftOut fileOnly(std::string_view rel, bool withSelection) const;

  std::filesystem::path root_;
  std::unique_ptr<Patterns> patterns_;
  std::shared_ptr<const GitListing> listing_;
};

} // namespace project
