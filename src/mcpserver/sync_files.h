#pragma once
// Repository files read for the sync and write-back tools, confined to the namespace root.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpserver/tool_args.h"
#include "quorvel/records.h"

namespace mcpserver {

// The absolute path of `sourcePath` (relative ones are joined to the namespace root) with its
// links resolved; fails when that path leaves the root (also resolved).
base::Result<std::string> resolveNamespacePath(std::string_view sourcePath);
// The file's text, or the 1-based lines first..last of it (both included). Only regular files
// of at most the upload size limit are read.
base::Result<std::string> readSyncContent(std::string_view sourcePath,
                                          std::optional<int64_t> firstLine,
                                          std::optional<int64_t> lastLine);
// The `files` argument of quorvel_sync and quorvel_write_back as upload records.
base::Result<quorvel::List<quorvel::File>> buildSyncFiles(const Args& args);
std::vector<std::string> fileSourcePaths(const quorvel::List<quorvel::File>& files);

} // namespace mcpserver
