#pragma once
// What proposed code edits would do, shown before the user approves them: a block with the
// current and proposed content of each of the first three edits, then every further edited
// path, so that nothing the approval covers stays unnamed. Plain text; the callers style it
// and neutralise control characters.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/records.h"

namespace cmd {

inline constexpr size_t kPreviewedEdits = 3;
inline constexpr int kEditPreviewLines = 12;

// `root` is where the edits would be applied (blank: the current working folder).
std::string buildCodeEditApprovalPreview(std::string_view root, const std::vector<CodeEdit>& edits);
std::string buildSingleCodeEditPreview(std::string_view root, std::string_view path,
                                       std::string_view action, std::string_view content);

} // namespace cmd
