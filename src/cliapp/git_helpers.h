#pragma once
// Reading the origin remote of a repository and reducing remote URLs to comparable forms.
#include <filesystem>
#include <string>
#include <string_view>

namespace cliapp {

// The URL of the remote "origin" of the repository holding `dir` (looked up through the
// nearest ancestor with a .git entry), exactly as written in its config; empty when there is
// no repository or no origin URL. In a worktree or a submodule, whose .git is a file naming
// the git folder, the config is the one that folder shares with the main checkout.
std::string getGitRemote(const std::filesystem::path& dir);

// host/owner/repository in lower case, so the SSH and HTTPS forms of one repository compare
// equal. Credentials in the URL (base::withoutUserInfo) ("https://user:token@host/...") are
// dropped.
std::string normalizeGitURL(std::string_view url);

// owner/repository of a remote URL, empty when the normalised URL has fewer than three parts.
std::string extractRepoFullName(std::string_view url);

} // namespace cliapp
