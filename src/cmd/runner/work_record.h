#pragma once
// What the promotion reads of git beyond the list of the user's uncommitted paths: the renames
// the user staged when the task began, those the task's commands staged in a copy's index, and
// the file each approved edit was made on.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/runtime/verification.h"

namespace cmd {

// The renames staged in the index of the user's repository at `root` against its commit, as git
// reports them: new path → old path, relative to `root`. Empty when git could not tell.
std::map<std::string, std::string> usersRenamesAt(const std::filesystem::path& root);

// The renames staged in the index of the copy's repository at `copy` against the commit `head`
// (the user's HEAD when the task began): a path of the commit the index no longer holds whose
// object stands at a path the commit lacks, unchanged. Only the same object counts, never a
// likeness. from → to, relative to the repository.
std::vector<std::pair<std::string, std::string>>
renamesStagedInCopy(const std::filesystem::path& copy, const std::string& head);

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
