#pragma once
// The one way set-up puts files and .gitignore lines into a repository (init's files, skill
// files, MCP entries, the Claude hook, the session's rule files) and into the user's own agent
// files. Every write is kept in a set-up record, so that removal takes back exactly what was
// written and nothing it did not write.
//
// A repository's record lies in its workspace's state folder (setup_record.json); the user-level
// record in ~/.quorvel. A repository's record is kept only where its state folder exists: a
// repository never set up with init keeps none.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace namespacefiles {

class TrackedFiles;

// What set-up added to a file that was there before it (or that it shares with the user).
struct RecordedEntry {
  RecordedEntry() = default;
  explicit RecordedEntry(std::string kind_, std::vector<std::string> container_ = {},
                         std::string key_ = {})
      : kind(std::move(kind_)), container(std::move(container_)), key(std::move(key_)) {}

  std::string kind;                    // "json", "hook", "list", "blocks", "yaml", "toml"
  std::vector<std::string> container;  // "json"/"list": the members down to the holder
  std::string key;                     // "json": the member; "list": the value added
  bool containerAdded = false;         // the writer added the innermost container for it
  std::optional<std::string> previous; // "json": the member's JSON text before, if any

  bool operator==(const RecordedEntry&) const = default;
};

struct RecordedFile {
  std::string path;     // relative to the record's base folder, "/" separated
  bool created = false; // created by set-up (else changed)
  std::string sha256;   // of the content last written
  bool tracked = false; // git tracked it when set-up changed it
  std::string role;     // "init", "rules", "skill", "mcp": which removal takes it back
  std::vector<RecordedEntry> entries;
  // An earlier version's: named before the write, its digest followed once it was done. Now the
  // digest of what is about to be written is recorded before the write, and never pending.
  bool pending = false;
  bool adopted = false; // an earlier set-up's, whose record was lost: it may have made the file
  // A file set-up created whose every write started from set-up's own bytes: it holds nothing of
  // the user's while its digest is the one recorded. Once a writer found the user's text in it
  // (notes appended, a server added), only set-up's recorded parts are its own. An earlier
  // version's record of a file with entries reads as false: only the spans are set-up's.
  bool whole = true;

  bool operator==(const RecordedFile&) const = default;
};

struct SetupRecord {
  std::string base;   // the repository's top folder, or the home folder
  std::string folder; // the folder init last ran in, relative to base ("" for the top)
  std::vector<std::string> folders; // every folder init set up, relative to base
  std::string gitignore;            // the .gitignore the lines went into (absolute)
  bool gitignoreCreated = false;
  bool gitignoreFinalNewline = true;
  std::vector<std::string> lines; // appended, in order
  std::vector<RecordedFile> files;
  // The user's own empty folders where set-up writes (.clinerules/), as they stood before its
  // first write: removal prunes no folder of these.
  std::vector<std::string> emptyFolders;
  // Who the repository is wherever its folder moves: the git folder's device and inode, and
  // its origin remote.
  std::string gitDirId;
  std::string remote;

  RecordedFile* find(std::string_view rel);
  const RecordedFile* find(std::string_view rel) const;
  bool operator==(const SetupRecord&) const = default;
};

// ~/.quorvel/workspaces/<id>/setup_record.json of the repository holding `dir`. Where none
// lies there, the record of a folder that no longer holds its repository, which is this one (the
// folder was renamed or moved): its .git entry is the same (device and inode) and so is its
// origin remote (or neither has one).
std::filesystem::path setupRecordPath(const std::filesystem::path& home,
                                      const std::filesystem::path& dir);
// Brings the state folder of the repository at `top` (its work tree's top) to where the folder
// stands now: the one whose set-up record names this repository (the same .git entry, device and
// inode, and the same origin remote, or none on either side) under a folder that no longer holds
// it. Its record, scope, watch settings and sync checkpoint move along. With `setAsideOthers`, a
// record under this folder's own name that belongs to another repository (the one set up here
// moved away, and this is another clone) is set aside for it first. The folder the moved set-up
// was made in; nullopt when nothing moved.
base::Result<std::optional<std::string>> followMovedRepository(const std::filesystem::path& home,
                                                               const std::filesystem::path& top,
                                                               bool setAsideOthers = true);
// The identity a record keeps of the repository at `top`: "<device>:<inode>" of its .git entry
// ("" without one), and its origin remote.
std::string gitDirIdentity(const std::filesystem::path& top);
std::string originRemote(const std::filesystem::path& top);
// The record's paths moved to `base` where it names another (its folder was renamed).
void rebaseSetupRecord(SetupRecord& record, const std::filesystem::path& base);
// ~/.quorvel/setup_record.json: the user-level files `mcp install` wrote.
std::filesystem::path userSetupRecordPath(const std::filesystem::path& home);

// nullopt when there is none; a record that cannot be read fails with
// "set-up record <path> cannot be read: <reason>".
base::Result<std::optional<SetupRecord>> loadSetupRecord(const std::filesystem::path& path);
base::Result<void> saveSetupRecord(const std::filesystem::path& path, const SetupRecord& record);
// The record's text, and the record read from it (nullopt: damaged, the reason on `why`).
std::string encodeSetupRecord(const SetupRecord& record);
std::optional<SetupRecord> decodeSetupRecord(std::string_view text, std::string* why);
// Whether the record's text reads back as the record itself: its text leaves nothing out and
// every string in it is UTF-8.
bool readsBackAsWritten(const SetupRecord& record);

// The folder init set up that holds `dir` (the deepest of them), else the one it last ran in, as
// the record of the repository holding `dir` names them; nullopt when no record names one.
std::optional<std::filesystem::path> setUpFolder(const std::filesystem::path& home,
                                                 const std::filesystem::path& dir);

// Whether an MCP entry (its JSON text) starts this program's server: a command that is
// `quorvel` or a path whose last element is (the array form's first element too), with
// `mcp serve` among its arguments. Such an entry is set-up's own, whatever a record says.
bool launchesQuorvelServer(std::string_view entryJSON);
// Whether the entry's command is an absolute path: one machine's, never a team's.
bool entryRunsAbsolutePath(std::string_view entryJSON);

// The repository files and .gitignore lines this process's writers found of an earlier set-up
// that their record did not name, and took into it.
struct AdoptedSetup {
  std::vector<std::string> files;
  std::vector<std::string> lines;
};
AdoptedSetup& adoptedSetup();

// Whether content of an earlier set-up that no record names (a file of generated text alone, a
// managed block, an entry that starts this program's server) was found in the repository whose
// top folder is `base`. Only then is a line that stands uncommitted in its .gitignore taken as
// an earlier set-up's: otherwise it is the user's, never recorded, never removed.
void noteEarlierSetup(const std::filesystem::path& base, bool found);
bool earlierSetupFound(const std::filesystem::path& base);

// The .gitignore line that covers the generated file `rel` (relative to the folder it was
// generated in, `prefix` being that folder relative to the .gitignore's, "sub/" or ""). One
// anchored line for the file itself below an agent's folder ("/.claude/settings.local.json"), for
// instruction files, the Qodo command files and files below skills/, and where git tracks a file
// of that name; else the agent's file name (".vscode/mcp.json", "mcp.json") with the prefix in
// front; "" when git tracks the file itself.
//
// With `disk`, the user's own files are spared too: where the line would hide a file git sees now
// (untracked, not ignored) that set-up did not write, the anchored line is used; "" when the file
// itself is such a file of the user's (it is left visible).
struct UserFilesOnDisk {
  std::filesystem::path top;           // the .gitignore's folder
  const SetupRecord* record = nullptr; // what set-up wrote
  std::string written = {};            // the file set-up has just written (relative to the top)
};
std::string gitignoreLineFor(std::string_view prefix, std::string_view rel,
                             const TrackedFiles* tracked, const UserFilesOnDisk* disk = nullptr);
// The user's files (as above) the line, written with `prefix` in front, would hide; `except` (a
// path relative to the top) aside.
std::vector<std::string> userFilesHiddenBy(std::string_view line, std::string_view prefix,
                                           const UserFilesOnDisk& disk,
                                           std::string_view except = {});
// "/" + prefix + rel: a line that matches that one file only.
std::string anchoredGitignoreLine(std::string_view prefix, std::string_view rel);
// Whether the line (a folder with "/", else a name) covers the file, both relative to one folder.
bool gitignoreLineCovers(std::string_view line, std::string_view rel);
// Whether the line, written with `prefix` in front, would hide a file git tracks.
bool gitignoreLineHidesTracked(std::string_view line, std::string_view prefix,
                               const TrackedFiles& tracked);
// Whether a .gitignore line is one set-up writes (an agent's folder or file name, with or
// without a folder in front, or a line anchored at a generated file of such a name, a skill or
// an instruction file), whatever a record says.
bool isSetupGitignoreLine(std::string_view line);
// Whether a .gitignore line is byte for byte one this version writes: anchored at the one file
// a step writes. Without a record only such a line is taken as set-up's; a bare name
// (".mcp.json", ".claude/") may be the user's own and stays.
bool isOwnSetupGitignoreLine(std::string_view line);
// Takes the last of a .gitignore's `lines` that is `line` (a CRLF file's "\r" aside) out: set-up
// appends after the user's lines. Whether there was one.
bool eraseLastGitignoreLine(std::vector<std::string>& lines, std::string_view line);
// The folder and name lines, in the order init appends them.
const std::vector<std::string>& generatedFolderAndNameLines();

// A file written whole, or the change to a file that holds more than set-up's part.
struct SetupWrite {
  explicit SetupWrite(std::string content_, unsigned mode_ = 0644,
                      std::optional<RecordedEntry> entry_ = std::nullopt,
                      std::string role_ = "init")
      : content(std::move(content_)), mode(mode_), entry(std::move(entry_)),
        role(std::move(role_)) {}

  std::string content;
  unsigned mode = 0644;
  std::optional<RecordedEntry> entry; // what set-up's part of the file is
  std::string role = "init";
};

class SetupWriter {
public:
  // The writer for the repository holding `dir` (files outside a work tree: `dir` is the base).
  static SetupWriter forRepository(const std::filesystem::path& home,
                                   const std::filesystem::path& dir);
  // The writer for user-level files below `home`.
  static SetupWriter forUser(const std::filesystem::path& home);

  const std::filesystem::path& base() const { return base_; }
  // Git's tracked files of the repository (null outside a work tree or when git refuses).
  const TrackedFiles* tracked() const { return tracked_; }
  bool isTracked(const std::filesystem::path& path) const;
  // Whether the record is kept (the state folder exists).
  bool recording() const;

  // Where the file `path` (absolute) is written: the path itself, a user's link to a regular
  // file inside the base written through; nullopt for any other link, and for a path that a
  // linked folder leads into a folder the team tracks (told on `warnings`; standard error when
  // null).
  base::Result<std::optional<std::filesystem::path>> target(const std::filesystem::path& path,
                                                            std::ostream* warnings) const;

  // Writes the file (through target()), records it (created or changed, digest, the entry) and,
  // for a file it created in a repository, appends the line covering it to the .gitignore.
  // False when it was left alone.
  base::Result<bool> write(const std::filesystem::path& path, const SetupWrite& what,
                           std::ostream* warnings);

  // Appends the lines missing from the repository's .gitignore and records them (before the
  // .gitignore is written). A line that already stands there but is not in the committed
  // .gitignore is recorded as set-up's own only where earlierSetupFound(); otherwise it is the
  // user's and left alone. A `.gitignore` that is a link gets none:
  // they go to the repository's info/exclude, which git reads.
  base::Result<void> appendGitignoreLines(const std::vector<std::string>& lines,
                                          std::ostream* warnings);
  // The record's lines an earlier version wrote unanchored (a name or a folder, which hides files
  // of that name anywhere in the project) give way to one anchored line for each file set-up
  // wrote below them, in the record and in the .gitignore; lines the commit holds stay the
  // team's. The number of lines replaced.
  base::Result<size_t> anchorEarlierLines();
  // Records lines that stand in the repository's .gitignore as set-up's, adopted from an earlier
  // set-up whose record was lost.
  base::Result<void> adoptGitignoreLines(const std::vector<std::string>& lines);
  // Records the folder init ran in.
  base::Result<void> recordFolder(const std::filesystem::path& dir);
  // Records which of `folders` (absolute) stand empty now: the user's, kept by removal.
  base::Result<void> recordEmptyFolders(const std::vector<std::filesystem::path>& folders);
  // Records a file set-up generated earlier that the record does not name, so that removal takes
  // it back: a file of generated text alone (no entry), or set-up's entry in a file it shares.
  // A file git tracks is the team's: never taken.
  base::Result<void> adopt(const std::filesystem::path& path, std::string role,
                           std::optional<RecordedEntry> entry = std::nullopt);
  // The record as it stands on disk: fails when it cannot be read.
  base::Result<std::optional<SetupRecord>> load() const;

  // The record as kept now.
  SetupRecord record() const;
  // What the record says of the file at `path` (absolute); nullopt when it names none.
  std::optional<RecordedFile> recorded(const std::filesystem::path& path) const;
  // Takes the file out of the record (removal took it back), or replaces its record.
  base::Result<void> forget(const std::filesystem::path& path);
  base::Result<void> update(const RecordedFile& file);
  std::filesystem::path recordPath() const { return recordPath_; }

private:
  // Load, change and save under the lock shared with other processes.
  base::Result<void> change(const std::function<void(SetupRecord&)>& fn);
  std::filesystem::path lockPath() const;
  // Names the .gitignore in the record, once: whether set-up created it and how it ended.
  void noteGitignore(SetupRecord& r, const std::filesystem::path& gitignore,
                     const std::optional<std::string>& before, bool earlier) const;
  // The lines, where `forFile` (relative to the base) is the one file they are for ("" for
  // init's list): a line is left out where another already ignores that file.
  base::Result<void> appendGitignoreLinesFor(const std::vector<std::string>& lines,
                                             const std::string& forFile, std::ostream* warnings);
  // The lines to append to the repository's .gitignore, worked out before anything is recorded.
  struct GitignorePlan {
    std::filesystem::path gitignore;
    std::optional<std::string> before;
    bool earlier = false;
    std::vector<std::string> lines;
  };
  base::Result<std::optional<GitignorePlan>>
  planGitignoreLines(const std::vector<std::string>& lines, const std::string& forFile,
                     std::ostream* warnings);
  // Names the plan's lines in the record (within a change); the adopted ones on `adopted`.
  void recordPlannedLines(SetupRecord& r, const GitignorePlan& plan,
                          std::vector<std::string>& adopted) const;
  // Appends the plan's lines that do not stand yet, under the record's lock.
  base::Result<void> appendPlannedLines(const GitignorePlan& plan);
  // Where the repository's ignore lines go: the .gitignore at its top (through target()), its
  // info/exclude when the .gitignore is a link; nullopt when nowhere (told on `warnings`).
  base::Result<std::optional<std::filesystem::path>> ignoreFile(std::ostream* warnings) const;

  std::filesystem::path home_;
  std::filesystem::path base_;
  std::filesystem::path recordPath_;
  const TrackedFiles* tracked_ = nullptr;
  bool repository_ = false;
};

// The .gitignore of a repository: the one at the folder holding .git, else `dir`'s.
std::filesystem::path repositoryGitignore(const std::filesystem::path& dir);

} // namespace namespacefiles
