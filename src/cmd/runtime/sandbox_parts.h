#pragma once
// The pieces a sandbox copy is made of, shared by the files that make it: file copies, the
// copy's own git repository, and the relocation of paths that name the copied folder.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "project/git_ignore.h"

namespace cmd {

// A copy of a regular file with the given permission bits whatever the umask, and the
// source's times. Only the file's data is copied: its holes stay holes, so a sparse file takes
// no more room in the copy. The data goes in pieces: a canceled `ctx`, or a signal, stops the
// copy after the piece at hand with base::ErrCanceled().
base::Result<void> copyRegularFile(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, mode_t mode,
                                   const base::Context& ctx = base::Context::background());
// Whether `ctx` was canceled or a signal came: long work stops at its next piece.
bool copyWorkInterrupted(const base::Context& ctx);

// A size for people: "812 bytes", "1.5 GiB".
std::string byteSize(uintmax_t bytes);

// Where paths into the copied folder are rewritten to name the copy. Every spelling of the
// source counts: a path is resolved (links included) before it is judged.
class pathRelocation {
public:
  pathRelocation(const std::filesystem::path& source, const std::filesystem::path& copy);

  // The copy's counterpart of an absolute path that leads into the source, or "" when it
  // leads elsewhere (the copy itself included, when the copy lies inside the source).
  std::string relocated(std::string_view path) const;
  // The text with every absolute path into the source that starts at one of `starts` (the
  // characters a path may follow; the start of the text always counts) replaced by its
  // counterpart; a path ends at one of `ends` or at the end of the text.
  std::string relocateText(std::string_view text, std::string_view starts,
                           std::string_view ends) const;
  // Whether the text still names the source: one of its spellings as a whole path, or a path
  // that leads into it.
  bool namesSource(std::string_view text, std::string_view starts, std::string_view ends) const;

  const std::filesystem::path& source() const { return source_; }
  const std::filesystem::path& copy() const { return copy_; }

private:
  std::filesystem::path source_;   // as given, made absolute
  std::filesystem::path resolved_; // the source with its links resolved
  std::filesystem::path copy_;
  std::filesystem::path copyResolved_;
  std::vector<std::string> spellings_; // texts that name the source as they stand
};

// The copy's target for a link at `rel` (relative to the source) whose target `target` leads
// into the source, by an absolute path or by a relative one that climbs out of it and back in;
// "" when the link needs no change.
std::string relocatedLinkTarget(const pathRelocation& paths, const std::filesystem::path& rel,
                                const std::filesystem::path& target);

// Marks in the index of the copy's own repository the tracked ones of `links` (relative), whose
// targets the copy changed to name it, as unchanged: `git status` and `git diff` in the copy show
// them as they stand in the working folder. Where git cannot tell, they show as modified. The
// copy may be a copy of a task's copy, configured by its commands: git runs there with no
// program of that configuration's (file-system monitor, hooks, pager) able to start.
void markRelocatedLinksUnchanged(const std::filesystem::path& copy,
                                 const std::vector<std::filesystem::path>& links);

// The confinement of the commands run in `copy`, a copy of `sources`: the sources, the
// repositories they belong to, the object stores the copy borrows and what git reads beyond
// them read-only; the copy and its temporary folder writable.
base::Result<platform::isolation::Confinement>
confinementOf(const std::filesystem::path& copy, const std::vector<std::filesystem::path>& sources);
// Runs `argv` in `options.dir` (inside `copy`) as the commands run in `copy` are confined, in
// the copy's namespaces, in a session of its own. Where namespaces are refused it runs as it is.
base::Result<platform::ProcessResult>
runInCopyConfinement(const std::vector<std::string>& argv, const std::filesystem::path& copy,
                     const std::vector<std::filesystem::path>& sources,
                     platform::ProcessOptions options);

// The bound of the answer of the program's own git on a copy.
inline constexpr size_t kCopyGitAnswer = size_t{64} << 20;

// The one runner of the program's own git on a copy: `args` (without "git") run in `dir`, a
// folder inside `copy`, on the repository of the copy holding it, which the copy's commands may
// have configured. The repository and its work tree are named outright, no system or user
// configuration is read, and it runs confined as the copy's commands run, within a bound of its
// own and of all runs on the copy together. Every program the copy's configuration may name for
// it is switched off by settings that outrank every configuration file (a file-system monitor,
// hooks, a pager, a signature's verifier, every content filter), given in git's environment
// with `settings` (project::gitSettingsEnvironment). Refused, never run without them, when they
// cannot all be set: a repository whose configuration includes others or is no regular file,
// has a `commondir` or alternates that are no regular file, or whose filters cannot be listed.
// Git in every folder of a registered copy runs through it (project::registerSandboxCopy).
base::Result<platform::ProcessResult>
runCopyGitIn(const std::filesystem::path& copy, const std::filesystem::path& dir,
             const std::vector<std::string>& args, std::optional<std::string> input, size_t limit,
             const project::GitSettings& settings,
             const std::vector<std::pair<std::string, std::string>>& env);
// The same at the copy's top.
base::Result<platform::ProcessResult> runCopyGit(const std::filesystem::path& copy,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string> input,
                                                 size_t limit = kCopyGitAnswer,
                                                 const project::GitSettings& settings = {});

// Gives the copy a `.git` of its own when `source` is the top of a git work tree: its HEAD,
// refs, index, configuration and shallow list, the source's object store borrowed read-only
// through objects/info/alternates, and the same for each submodule's repository. A worktree's
// copy gets its own HEAD and index with the common refs. `gitFiles` are the `.git` files of
// submodules below the top that the copy holds (relative); one that names the source's
// repository by an absolute path is pointed at the copy's. The copied configuration has no
// core.worktree: git finds each work tree where its `.git` is. When the source is itself a
// sandbox copy, whose `.git` its commands may have changed, a link there is copied as a link
// and never read through, and no `commondir` is followed. Each repository of `nested` (folders
// below the top holding a repository of their own: submodules, nested clones, linked worktrees)
// gets the same in a `.git` folder at its place in the copy, so git run there acts on it.
base::Result<void> makeCopyRepository(const pathRelocation& paths,
                                      const std::vector<std::filesystem::path>& gitFiles,
                                      const std::vector<std::filesystem::path>& nested = {});

} // namespace cmd
