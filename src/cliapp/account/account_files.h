#pragma once
// The single-value account files in ~/.quorvel. They hold credentials, so they are always
// written with mode 0600, also over an existing file with a wider mode.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace cliapp {

// ~/.quorvel, created (0755) when missing. Errors: "failed to get home directory: %w",
// "failed to create .quorvel directory: %w".
base::Result<std::filesystem::path> ensureAccountDir();

// Writes api_key and apikey with the trimmed key.
base::Result<void> saveAPIKey(std::string_view key);
// Writes api_url with the trimmed address; a blank address writes nothing.
base::Result<void> saveAPIURL(std::string_view apiURL);
// Writes organization_id with the identifier unchanged.
base::Result<void> saveOrganizationID(std::string_view organizationID);

// Writes one account file whole with mode 0600 (forced over an existing file's mode).
base::Result<void> writeAccountFile(const std::filesystem::path& path, std::string_view data);

} // namespace cliapp
