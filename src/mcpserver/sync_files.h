#pragma once
// Repository files read for the sync and write-back tools, confined to the namespace root.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mcpserver/tool_args.h"
#include "quorvel/records.h"

namespace mcpserver {

// The absolute path of `sourcePath` (relative ones are joined to the namespace root) with its
// links resolved; fails when that path leaves the root (also resolved).
base::Result<std::string> resolveNamespacePath(std::string_view sourcePath);
// 1-based line numbers, both included.
struct lineRange {
  int64_t first = 0;
  int64_t last = 0;
};

// The file's whole text; only regular files of at most the upload size limit are read. A line
// range, when one is given, is checked against the text and then widened to the whole file: the
// service keeps one text per path, so a part sent under the file's path would stand for all of
// it. `checked` receives the range as checked (defaults filled in, an end past the last line cut
// back).
base::Result<std::string> readSyncContent(std::string_view sourcePath,
                                          std::optional<int64_t> firstLine,
                                          std::optional<int64_t> lastLine,
                                          lineRange* checked = nullptr);
// The `files` argument of quorvel_sync and quorvel_write_back as upload records. `notes`, when
// given, receives "<path>: lines <a>-<b> widened to the whole file" for each item read with a
// line range.
base::Result<quorvel::List<quorvel::File>>
buildSyncFiles(const Args& args, std::vector<std::string>* notes = nullptr);
std::vector<std::string> fileSourcePaths(const quorvel::List<quorvel::File>& files);

// The refusal for a memory whose fields hold a private key or a credential, judged as an inline
// upload is ("<field> holds a private key or a credential; such files are never uploaded");
// nullopt when it may be stored. `fields` pairs each field's name with its text.
std::optional<std::string>
refusedMemory(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

} // namespace mcpserver
