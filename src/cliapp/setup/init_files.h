#pragma once
// The files init writes into the repository: QUORVEL.md, the bootstrap block of AGENTS.md and
// CLAUDE.md, and .gitignore entries for what the program generates.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace namespacefiles {
class TrackedFiles;
class SetupWriter;
struct SetupRecord;
struct UserFilesOnDisk;
} // namespace namespacefiles

namespace cliapp {

// The files the program writes in the folder init ran in (its rule and instruction files, the
// project MCP entry files, QUORVEL.md, the Qodo command files), relative to that folder.
std::vector<std::string> generatedRepositoryFiles();

// The .gitignore lines for generated agent files, in the order appended; `prefix` is the folder
// init ran in, relative to the .gitignore's ("sub/" or ""). A line never hides a file the team
// tracks or may add: where git tracks anything below a line's folder, or a file of the line's
// name anywhere, the line gives way to one anchored line per generated file there. GEMINI.md
// and the Qodo command files (in agents/, a folder name projects use for their own code) are
// always anchored.
// With `disk`, a line never hides a file of the user's that git sees now: a folder's line gives
// way to anchored lines, and a generated file that stands as the user's own gets none (named on
// `spared`).
std::vector<std::string>
initGeneratedGitignoreEntries(std::string_view prefix = "",
                              const namespacefiles::TrackedFiles* tracked = nullptr,
                              const namespacefiles::UserFilesOnDisk* disk = nullptr,
                              std::vector<std::string>* spared = nullptr);

// `dir` relative to `gitignoreDir` with a trailing "/", or "" when they are the same folder.
std::string gitignorePrefix(const std::filesystem::path& gitignoreDir,
                            const std::filesystem::path& dir);

// For each bare "agents/" or "skills/" line of the .gitignore text, and each bare "GEMINI.md",
// "CLAUDE.md" or "AGENTS.md" line (earlier versions wrote them), the note telling how many
// files under folders of that name (of that name), anywhere below `gitignoreDir`, the line
// hides although the program did not generate them; none when there are no such files.
// Whether the file at `rel` (relative to the repository's top) reads as set-up generated it, as
// it stands: an instruction or rule file of nothing but quorvel's blocks and header, a marked
// skill, the hook script, QUORVEL.md.
bool generatedAsItStands(const std::filesystem::path& file);
// Whether the file is the user's: set-up neither wrote it whole (by the record) nor does it read
// as generated.
bool isUsersOwnFile(const std::filesystem::path& top, const std::string& rel,
                    const namespacefiles::SetupRecord* record);
// The instruction and rule files set-up created (by the record) that now hold the user's own
// text beside quorvel's blocks, and the note that names them.
std::vector<std::string> generatedFilesWithUserText(const std::filesystem::path& top,
                                                    const namespacefiles::SetupRecord* record);
std::string generatedWithUserTextNote(const std::vector<std::string>& files);
std::vector<std::string> bareGeneratedFolderNotes(const std::filesystem::path& gitignoreDir,
                                                  std::string_view gitignoreText);

// Where init writes the file `name` of `dir`: the path itself, or the target of a user's link
// to a regular file of the repository (the folder holding .git, else `dir`). nullopt for any
// other link, which is left alone and told on `out` when given.
base::Result<std::optional<std::filesystem::path>>
initWritePath(const std::filesystem::path& dir, std::string_view name, std::ostream* out);

// The set-up writer of the repository holding `dir`.
namespacefiles::SetupWriter repositoryWriter(const std::filesystem::path& dir);

// QUORVEL.md for the project (as given or detected), written whole with mode 0644.
base::Result<void> createQuorvelMD(const std::filesystem::path& path, std::string_view project);

// Creates AGENTS.md with the bootstrap block or refreshes its block; refreshes the block of an
// existing CLAUDE.md (never creates one). One line per file on `out`.
base::Result<void> materializeInitBootstrapFiles(const std::filesystem::path& dir,
                                                 std::ostream& out);

// The nearest folder from `dir` upwards holding a .git entry; `dir` itself when none.
std::filesystem::path resolveGitignoreRoot(const std::filesystem::path& dir);

// Appends the missing entries (compared exactly with the trimmed lines) to the .gitignore of
// resolveGitignoreRoot(dir); a file that lacks none is not touched, nor is a linked one that
// initWritePath leaves alone (told on `out` when given).
base::Result<void> appendGitignoreEntries(const std::filesystem::path& dir,
                                          const std::vector<std::string>& wanted,
                                          std::ostream* out);
// Also prints the notes of bareGeneratedFolderNotes for that .gitignore.
base::Result<void> ensureGitignoreForInitGeneratedFiles(const std::filesystem::path& dir,
                                                        std::ostream& out);
// AGENTS.md and CLAUDE.md, each only when `dir` does not hold it, anchored at `dir`. Runs after the
// generated entries, which already told of a .gitignore left alone: this one leaves it silently.
base::Result<void> ensureGitignoreForOptionalBootstrapFiles(const std::filesystem::path& dir);

} // namespace cliapp
