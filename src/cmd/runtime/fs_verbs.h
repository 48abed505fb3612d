#pragma once
// The filesystem command language: a verb and its arguments, carried out beneath a root.
// Every path is resolved with resolveRuntimePath, so no verb reads or writes through a link
// that leads out of the root, and walks never enter linked folders.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/runtime/secret_guard.h"

namespace cmd {

struct runtimeLines {
  std::vector<std::string> lines;
  bool endedWithNewline = false;
};

runtimeLines splitRuntimeLines(std::string_view content);
std::string joinRuntimeLines(const runtimeLines& lines);

// The working folder of which the sandbox at `copy` is a copy (recordCopyOrigin). The ignore
// rules of the working folder's repository judge the copy's files, whatever git the copy has of
// its own. Copies made by createVerificationSandbox are recorded already.
void setRuntimeWorkingFolder(const std::filesystem::path& copy,
                             const std::filesystem::path& workingFolder);
// The paths (relative to `root`, a sandbox or the working folder itself) that git ignores in
// the working folder's repository, each path by the repositories holding it; a path git
// could not judge counts as ignored. Git is never asked inside a copy.
std::set<std::string> runtimeGitIgnored(const std::filesystem::path& root,
                                        const std::vector<std::string>& rels);

// Git's own files are changed by git alone: no verb and no code edit writes into a `.git`
// folder (nor a `.git` file), which a sandbox's promotion leaves out anyway. True when `rel`
// (through the path rule) names one, by its own elements or by where the links on its way
// lead beneath `root`.
bool runtimePathInGitFolder(const std::filesystem::path& root, std::string_view rel);
// "path %q is inside a .git folder; only git changes its files"
base::Error runtimeGitFolderRefusal(std::string_view rel);

// `path` arguments below are relative paths already through the path rule. The search passes
// over files git ignores, as over files that may hold secrets.
std::string searchRuntimeFiles(const std::filesystem::path& root, std::string_view pattern,
                               std::string_view path);
// The lines `start`..`end` of a file; what is read to reach and send them is judged for keys, and
// the file's start up to `judged` bytes (cmd::readJudged).
base::Result<std::string> readRuntimeFileRange(const std::filesystem::path& root,
                                               std::string_view path, int64_t start, int64_t end,
                                               uintmax_t judged = kSecretContentLimit);
base::Result<void> insertRuntimeFileLines(const std::filesystem::path& root, std::string_view path,
                                          int64_t line, std::string_view content);
base::Result<void> replaceRuntimeFileRange(const std::filesystem::path& root, std::string_view path,
                                           int64_t start, int64_t end, std::string_view content);
base::Result<void> replaceRuntimeFileRegex(const std::filesystem::path& root, std::string_view path,
                                           std::string_view pattern, std::string_view replacement);
base::Result<void> copyRuntimeFile(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, unsigned mode);
base::Result<void> copyRuntimeDir(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);

} // namespace cmd
