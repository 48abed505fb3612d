#pragma once
// What the promotion reads of git beyond the list of the user's uncommitted paths: each
// repository's index as the task found it, the renames the task's commands staged in a copy's
// index, and the file each approved edit was made on.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/runtime/verification.h"

namespace cmd {

// Path (relative to the repository's folder) → the object id git's index holds for it.
using indexEntries = std::map<std::string, std::string>;

// The index of the user's repository whose work tree is `root` (only the paths below it,
// relative to it), as git lists it; nullopt when git could not tell.
std::optional<indexEntries> usersIndexAt(const std::filesystem::path& root);

// The renames the copy's index at `copy` holds that the task made: a path the index no longer
// holds whose object now stands, unchanged, at a path it did not hold, against the index the task
// found (`atStart`) or the commit `head`. Only the same object counts, never a likeness, and
// never the empty file (any two are alike). from → to, relative to the repository.
std::vector<std::pair<std::string, std::string>>
renamesStagedInCopy(const std::filesystem::path& copy, const std::optional<indexEntries>& atStart,
                    const std::string& head);

// The files approved edits were made on in the copy at `root`, as they stood right before the
// last edit of each (nullopt content: there was none). Kept until the copy goes.
void noteEditBases(const std::filesystem::path& root, const std::vector<editedFileBefore>& before);
std::map<std::string, std::optional<std::string>> editBasesIn(const std::filesystem::path& root);
void forgetEditBases(const std::filesystem::path& root);

// Whether `text` holds every line of the change from `committed` to `users` (nullopt committed:
// every line of `users`): each line the user added at least as often as the user's file holds
// it, and each line the user removed no more often.
bool holdsUsersChange(const std::string& text, const std::optional<std::string>& committed,
                      const std::string& users);

} // namespace cmd
