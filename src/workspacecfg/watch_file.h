#pragma once
// The text of a workspace's watch.yaml: the sync patterns, excludes, debounce and batch size of
// one repository with its identifiers. Written from a fixed, commented layout (people edit
// it), read back with a YAML parser, and its repository_uuid line set in place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspacecfg {

// What the file holds as read back (debounce is written but never read).
struct watchYAML {
  std::string ProjectUUID;    // project_uuid
  std::string NamespaceUUID;  // namespace_uuid
  std::string RepositoryUUID; // repository_uuid
  std::vector<std::string> Patterns;
  std::vector<std::string> Exclude;
  int64_t BatchSize = 0; // batch_size

  bool operator==(const watchYAML&) const = default;
};

// The values written into the layout.
struct WatchFileContent {
  std::string ProjectUUID;
  std::string NamespaceUUID;
  std::string RepositoryUUID; // written trimmed
  std::vector<std::string> Patterns;
  std::vector<std::string> Exclude;
  std::string Debounce = "5s";
  int64_t BatchSize = 50;
};

// The whole file, ending with a line break.
std::string renderWatchYAML(const WatchFileContent& content);

// One "  - item" line per trimmed, non-blank item, joined by line breaks; "  []" when none is
// left.
std::string watchListBlock(const std::vector<std::string>& items);

// An item as a YAML scalar: double-quoted (Go escapes, which YAML reads back) when it starts
// with "*" or holds one of :{}[]|>&!%@` , and also whenever it would not read back as the same
// string when written plain; otherwise as it is.
std::string watchScalar(std::string_view item);

// Parses the file. An empty document gives empty values. Errors for text that is not YAML or
// whose keys hold values of the wrong kind.
base::Result<watchYAML> parseWatchYAML(std::string_view text);

// The workspace's watch.yaml (WatchPath of `home` and the repository root) as read back:
// nullopt when there is none; the read error, or the parse error for text that is not YAML
// (sync then warns and uses its defaults). The one reader of the file for sync and the
// watcher, so both select files by the same patterns.
base::Result<std::optional<watchYAML>> LoadWatchYAML(const std::filesystem::path& home,
                                                     std::string_view root);

// Replaces the first line whose trimmed text starts with "repository_uuid:" by
// "repository_uuid: <id>"; without one, inserts that line before the first "patterns:" or
// "exclude:" line, else appends it after the last line. Other lines are kept as they are.
std::string setRepositoryUUIDLine(std::string_view content, std::string_view repositoryUUID);

} // namespace workspacecfg
