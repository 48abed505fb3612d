#pragma once
// Whether init may rewrite the workspace's watch.yaml: only while it is the file init wrote.
// The SHA-256 of every watch.yaml init writes is recorded in the workspace's state folder; a
// file without a record counts as written by init when its patterns, excludes, debounce and
// batch size are those of one language's defaults (with or without the repository's central
// settings).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cliapp/setup/watch_settings.h"

namespace cliapp {

// The file's digest record beside it.
std::filesystem::path watchDigestPath(const std::filesystem::path& watchYAML);

// Records the digest of the file as it stands now.
base::Result<void> recordWatchDigest(const std::filesystem::path& watchYAML);

// True when the file is missing or init wrote it as it stands.
bool watchConfigIsGenerated(const std::filesystem::path& watchYAML,
                            const std::optional<WatchSettingsConfig>& settings,
                            std::string_view generatedPrefix);

} // namespace cliapp
