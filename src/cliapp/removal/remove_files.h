#pragma once
// The shared removal routine of the account, rules and clean-up commands: delete one entry,
// then the parent folders it left empty, never at or above a boundary folder.
#include <filesystem>

#include "base/error.h"

namespace cliapp {

// Removes `path` (a directory with all its contents, anything else as a single entry; a
// symbolic link is removed itself, never its target) and then prunes the parents it left
// empty up to, but not including, `boundary`. Gives false when nothing was there.
//
// `boundary` is the folder the command owns: the home folder for account files (so
// ~/.quorvel may go, HOME never), the working folder inside a repository. A path that lies
// outside it, or that a symbolic link leads out of it, is refused with an error and nothing
// is removed. An empty boundary removes the entry alone and prunes nothing.
base::Result<bool> removeFileIfExists(const std::filesystem::path& path,
                                      const std::filesystem::path& boundary);

// Removes `dir` and then each parent while it is an empty real folder strictly below
// `boundary`; stops at the first one that cannot be listed, has entries or cannot be
// removed. An empty boundary prunes nothing.
void pruneEmptyParents(const std::filesystem::path& dir, const std::filesystem::path& boundary);

} // namespace cliapp
