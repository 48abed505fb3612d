#pragma once
// Removal by the set-up record: what the writer put into a repository (or the user's agent
// files) is taken back exactly, from any folder of the repository. A created file goes while it
// holds what was written (or only generated text); one changed since is kept and named; a file
// set-up only changed loses the entry, hook or blocks it got and nothing else; recorded
// .gitignore lines go where they still stand.
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "namespacefiles/setup_writer.h"

namespace cliapp {

// Names a file removal keeps because it may hold the user's text (once per path and process):
// "  Kept <shown>: <reason>".
void sayKept(std::ostream& out, const std::filesystem::path& path, std::string_view shown,
             std::string_view reason);
inline constexpr std::string_view kChangedSince = "changed since quorvel wrote it";
inline constexpr std::string_view kNotAsGenerated = "not as quorvel generated it";
// A skill as quorvel writes it that no record names and the service does not serve (or did not
// answer for).
inline constexpr std::string_view kNoRecordNamesIt = "no record names it";

// Which of the recorded files a command takes back.
enum class UndoPart { All, Skills, Rules, MCP };

struct UndoResult {
  int files = 0;                // files deleted or changed
  std::optional<int> lines;     // .gitignore lines removed (UndoPart::All); nullopt: none recorded
  int keptLines = 0;            // recorded .gitignore lines the commit holds, kept as the team's
  std::filesystem::path folder; // the folder init set the repository up in
  bool namesFiles = false;      // false for an earlier version's record of lines alone
};

// The record of the repository holding `dir`; nullopt when it has none. With UndoPart::All the
// record goes too, and its .gitignore lines where no other set-up folder of the repository still
// records them; with `unrecordedLines` (content of an earlier set-up the record does not name was
// found) set-up's lines it does not name go as well.
base::Result<std::optional<UndoResult>> undoRepositorySetup(const std::filesystem::path& home,
                                                            const std::filesystem::path& dir,
                                                            UndoPart part, std::ostream& out,
                                                            bool unrecordedLines = false);

// The .gitignore lines the other set-up records under `home` hold for the same ignore file.
std::set<std::string> linesOfOtherRecords(const std::filesystem::path& home,
                                          const std::filesystem::path& exceptRecord,
                                          const std::string& gitignore);

// The user-level files `mcp install` wrote: entries out, files it created and left empty
// deleted (a user's link never), and the record goes. The number of files deleted or changed.
base::Result<int> undoUserSetup(const std::filesystem::path& home, std::ostream& out);

// Whether the recorded writer added the container of the entry in `path` (nullopt when no
// record names the file): an emptied container goes only then.
std::optional<bool> recordedContainerAdded(const std::filesystem::path& path);
// Whether the recorded writer created the file at `path` (a user's link never counts).
bool recordedAsCreated(const std::filesystem::path& path);

// The other repositories whose set-up records lie under `home`'s ~/.quorvel: their roots and
// record files. A record whose repository folder no longer exists (a removed worktree) is
// listed on `gone` instead.
struct OtherRecords {
  std::vector<std::string> roots;
  std::vector<std::filesystem::path> records;
  std::vector<std::string> gone;
};
OtherRecords otherSetupRecords(const std::filesystem::path& home,
                               const std::filesystem::path& exceptRecord);

// Without a record, where content of an earlier set-up was found: the lines of the repository's
// .gitignore that set-up writes (isOwnSetupGitignoreLine: anchored at a file a step writes), that
// its commit does not hold and that no other set-up record names (`others`) go; an untracked
// .gitignore left empty goes. The number removed.
base::Result<int> removeRecognisedGitignoreLines(const std::filesystem::path& dir,
                                                 const std::set<std::string>& others = {});

// A part of set-up's content recognised by what it is: the file (relative to the repository),
// set-up's entry in it (none: the file is set-up's whole) and the removal that takes it back.
struct RecognisedPart {
  std::string rel;
  std::optional<namespacefiles::RecordedEntry> entry;
  std::string role;
};
// Set-up's content in the repository holding `folder` where the commit does not hold it: managed
// blocks, generated files, entries of the shape set-up writes in the agents' project files, the
// Claude hook. Skill files aside.
std::vector<RecognisedPart> recognisedSetupParts(const std::filesystem::path& folder);

// Takes what an earlier set-up left in the repository holding `folder` into its record, as
// adopted: every part the record does not name, generated skill files among them, and then the
// .gitignore lines of set-up's kind the commit does not hold and no other record (`otherLines`)
// names. The number of files taken in; nothing without such files.
base::Result<size_t> adoptEarlierSetup(const std::filesystem::path& home,
                                       const std::filesystem::path& folder,
                                       const std::set<std::string>& otherLines);

// The .gitignore lines removal kept because they hide a file it kept, each with that file.
std::vector<std::pair<std::string, std::string>>& keptIgnoreLines();
// Whether the .gitignore line (of the repository at `top`) hides a file removal kept; the line
// is then noted on keptIgnoreLines().
bool keptLineHides(const std::filesystem::path& top, const std::string& line);

// Set-up's content still in the repository holding `dir` after a removal (managed blocks,
// generated files, this program's MCP entries, set-up's .gitignore lines), where the commit does
// not hold it: the paths, relative to the repository.
// `userLines` are lines of the .gitignore that are not set-up's to take: none of its lines count
// with `linesAreUsers`.
std::vector<std::string> leftoverSetupContent(const std::filesystem::path& folder,
                                              const std::set<std::string>& userLines = {},
                                              bool linesAreUsers = false);

// Set-up's content in the repository holding `folder` that its record does not name (or all of
// it, without a record), .gitignore lines aside: what an earlier set-up left. Only beside such
// content are set-up's .gitignore lines taken as an earlier set-up's rather than the user's.
std::vector<std::string> unrecordedSetupContent(const std::filesystem::path& home,
                                                const std::filesystem::path& folder);

} // namespace cliapp
