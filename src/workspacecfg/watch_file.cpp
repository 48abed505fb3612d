/*
 * Writes watch.yaml from a fixed, commented template and reads it back with yaml-cpp.
 * renderWatchYAML fills the template and passes list items and the debounce through watchScalar,
 * which double-quotes any value that a YAML reader would not give back unchanged. parseWatchYAML
 * loads the text and reads each known key through scalarText or listText, which turn absent or
 * null keys into empty values and values of the wrong kind into errors. setRepositoryUUIDLine
 * edits one line of the existing text without parsing it, so the user's comments and layout
 * survive, and LoadWatchYAML reads the file at WatchPath and hands it to the parser.
 */
#include "workspacecfg/watch_file.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "workspacecfg/workspacecfg.h"

namespace workspacecfg {

namespace {

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    // Tabs, line breaks and other bytes below 0x20 count, as does DEL; bytes of 0x80 and above are
    // parts of UTF-8 characters and pass.
    if (c < 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

// Text that a YAML reader would not give back unchanged when written as a plain scalar.
bool unsafePlain(std::string_view s) {
  // The reader would trim leading or trailing spaces, and an empty plain value reads back as null.
  if (s.empty() || hasControlByte(s) || s != base::trimSpace(s))
    return true;
  // A value is quoted whenever its first character is one of these (list dash, complex-key mark,
  // comment mark, quote marks, comma), even where a plain reading might still have worked.
  if (std::string_view("-?#'\",").find(s.front()) != std::string_view::npos)
    return true;
  // Inside a plain scalar, " #" starts a comment and would cut the value short.
  if (s.find(" #") != std::string_view::npos)
    return true;
  // These spellings read back as null, not as text.
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The value of a string key: a scalar, or empty for null.
base::Result<std::string> scalarText(const YAML::Node& node, std::string_view key) {
  // A key the map lacks and an explicit null both give "", so a missing key and an empty value
  // cannot be told apart.
  if (!node || node.IsNull())
    return std::string();
  if (!node.IsScalar())
    return base::fail(fmt::format("yaml: cannot unmarshal a non-scalar value into {}", key));
  return node.Scalar();
}

base::Result<std::vector<std::string>> listText(const YAML::Node& node, std::string_view key) {
  std::vector<std::string> out;
  if (!node || node.IsNull())
    return out;
  if (!node.IsSequence())
    return base::fail(fmt::format("yaml: cannot unmarshal a non-list value into {}", key));
  // Each item must be a scalar: a nested list or map fails with the key's name, and a null item
  // becomes "".
  for (const auto& item : node) {
    TRY_ASSIGN(std::string text, scalarText(item, key));
    out.push_back(std::move(text));
  }
  return out;
}

} // namespace

std::string watchScalar(std::string_view item) {
  const bool specified = (!item.empty() && item.front() == '*') ||
                         item.find_first_of(":{}[]|>&!%@`") != std::string_view::npos;
  if (specified || unsafePlain(item))
    return base::goQuote(item);
  return std::string(item);
}

std::string watchListBlock(const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  for (const auto& raw : items) {
    // Items are trimmed before quoting, so "  vendor/ " is written as vendor/; blank items are
    // dropped rather than written as empty entries.
    std::string item = base::trimSpace(raw);
    if (item.empty())
      continue;
    lines.push_back("  - " + watchScalar(item));
  }
  // An empty flow list keeps the key a list; parseWatchYAML would read a null value as an empty
  // list as well.
  if (lines.empty())
    return "  []";
  return base::join(lines, "\n");
}

std::string renderWatchYAML(const WatchFileContent& c) {
  std::string repository = base::trimSpace(c.RepositoryUUID);
  // An identifier is normally a UUID (a plain scalar); anything else must not break the layout.
  if (!repository.empty())
    repository = watchScalar(repository);
  // ProjectUUID and NamespaceUUID are inserted untrimmed and unquoted, and BatchSize is printed as
  // a bare number.
  return fmt::format("# Quorvel Watch Configuration\n"
                     "# Auto-generated - review and customize\n"
                     "\n"
                     "# Project UUIDs\n"
                     "project_uuid: {}\n"
                     "namespace_uuid: {}\n"
                     "repository_uuid: {}\n"
                     "\n"
                     "# File patterns to watch\n"
                     "patterns:\n"
                     "{}\n"
                     "\n"
                     "# Patterns to exclude\n"
                     "exclude:\n"
                     "{}\n"
                     "\n"
                     "# Debounce duration for batching changes\n"
                     "debounce: {}\n"
                     "\n"
                     "# Maximum files per sync batch\n"
                     "batch_size: {}\n",
                     c.ProjectUUID, c.NamespaceUUID, repository, watchListBlock(c.Patterns),
                     watchListBlock(c.Exclude), watchScalar(c.Debounce), c.BatchSize);
}

base::Result<watchYAML> parseWatchYAML(std::string_view text) {
  YAML::Node doc;
  try {
    // YAML::Load throws on malformed text; the message is reported with a "yaml: " prefix.
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  }
  watchYAML out;
  // An empty file loads as a null node and gives empty strings, empty lists and a BatchSize of 0.
  if (!doc || doc.IsNull())
    return out;
  if (!doc.IsMap())
    return base::fail("yaml: cannot unmarshal the document into a mapping");
  try {
    TRY_ASSIGN(out.ProjectUUID, scalarText(doc["project_uuid"], "project_uuid"));
    TRY_ASSIGN(out.NamespaceUUID, scalarText(doc["namespace_uuid"], "namespace_uuid"));
    TRY_ASSIGN(out.RepositoryUUID, scalarText(doc["repository_uuid"], "repository_uuid"));
    TRY_ASSIGN(out.Patterns, listText(doc["patterns"], "patterns"));
    TRY_ASSIGN(out.Exclude, listText(doc["exclude"], "exclude"));
    TRY_ASSIGN(std::string batch, scalarText(doc["batch_size"], "batch_size"));
    // A missing or null batch_size keeps 0; a value such as "ten" fails with the text quoted.
    // debounce is never read.
    if (!batch.empty()) {
      auto n = base::parseInt(batch);
      if (!n)
        return base::fail(
            fmt::format("yaml: cannot unmarshal {} into batch_size", base::goQuote(batch)));
      out.BatchSize = *n;
    }
  } catch (const YAML::Exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  }
  return out;
}

std::string setRepositoryUUIDLine(std::string_view content, std::string_view repositoryUUID) {
  // A text ending in a line break splits into a final empty element, which join turns back into
  // that break.
  std::vector<std::string> lines = base::split(content, "\n");
  const std::string line = "repository_uuid: " + std::string(repositoryUUID);
  for (auto& l : lines) {
    // Only the first match is replaced; because the line is trimmed before matching, an indented
    // key also matches and is replaced by an unindented line.
    if (base::hasPrefix(base::trimSpace(l), "repository_uuid:")) {
      l = line;
      return base::join(lines, "\n");
    }
  }
  // Without the key, the new line goes before the first list key, which keeps it among the
  // identifiers as the template orders them.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t = base::trimSpace(lines[i]);
    if (base::hasPrefix(t, "patterns:") || base::hasPrefix(t, "exclude:")) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), line);
      return base::join(lines, "\n");
    }
  }
  // For "a\n" the lines are ["a", ""], so the result is "a\n\nrepository_uuid: x": a blank line
  // before it and no closing line break.
  lines.push_back(line);
  return base::join(lines, "\n");
}

base::Result<std::optional<watchYAML>> LoadWatchYAML(const std::filesystem::path& home,
                                                     std::string_view root) {
  // ifExists turns a not-found read into nullopt; any other read error is passed up.
  TRY_ASSIGN(std::optional<std::string> text,
             base::ifExists(base::readRegularFileFollowingLinks(WatchPath(home, root))));
  if (!text)
    return std::optional<watchYAML>();
  TRY_ASSIGN(watchYAML file, parseWatchYAML(*text));
  return std::optional<watchYAML>(std::move(file));
}

} // namespace workspacecfg
