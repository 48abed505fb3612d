#pragma once
// The texts that tell what a change did: numbered content previews, the window of changed
// lines, write summaries of the filesystem verbs and the `tree` listing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd {

inline constexpr int kWriteSummaryPreviewLines = 8;

struct changedLineWindow {
  int64_t first = 0;
  int64_t last = 0;
  bool differs = false;
};

struct previewWithRange {
  std::string preview;
  std::string range; // "first-last", empty without a window
};

// Not valid UTF-8, or holding a NUL byte.
bool isBinaryRuntimeContent(std::string_view content);
std::string buildRuntimePreview(std::string_view content, int limit);
changedLineWindow computeChangedLineWindow(const std::vector<std::string_view>& before,
                                           const std::vector<std::string_view>& after);
previewWithRange buildRuntimePreviewWithDiff(const std::optional<std::string>& before,
                                             std::string_view after, int limit);
// The verb's message with its changed lines and preview; `after` absent reads the file.
base::Result<std::string> summarizeRuntimeWrite(const std::filesystem::path& path,
                                                const std::optional<std::string>& before,
                                                const std::optional<std::string>& after,
                                                std::string_view message);
base::Result<std::string> summarizeRuntimeJSONWrite(const std::filesystem::path& path,
                                                    const std::optional<std::string>& before,
                                                    const std::optional<std::string>& after,
                                                    std::string_view message,
                                                    std::string_view jsonPath);
// The value at the dotted path (or its parent object when it is a scalar), two-space JSON.
std::optional<std::string> buildRuntimeJSONPreview(std::string_view content,
                                                   std::string_view jsonPath);
std::string parentRuntimeJSONPath(std::string_view jsonPath);
// Depth-first listing of `root` (a real path) shown as `shown`, at most 200 lines.
std::string renderRuntimeTree(const std::filesystem::path& root, std::string_view shown, int depth);

} // namespace cmd
