/*
 * Builds the text that follows a write: a numbered preview of the file's lines, a pretty-printed
 * JSON excerpt around an edited path, and a listing of a directory tree. When the old content is
 * known, both versions are split into line views and compared to find the first and last changed
 * line. The preview is then narrowed to that window with one line of context on each side.
 * summarizeRuntimeWrite joins the message, the changed range and the preview,
 * summarizeRuntimeJSONWrite adds a json_preview on top, and each result passes through
 * truncateActionOutput.
 */
#include "cmd/runtime/preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/gojson.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// The walk stops once the listing holds this many lines, and the root's own label line counts
// toward it.
constexpr size_t kTreeLineLimit = 200;
// Only directories with these names are skipped, at any depth; a plain file called build is still
// listed.
constexpr std::array<std::string_view, 6> kTreeSkipped = {".git",  "dist",   ".next",
                                                          "build", "vendor", "node_modules"};

// Objects are sorted by key for the preview, whatever order the file had.
nlohmann::ordered_json sortedJSON(const nlohmann::json& v) {
  // nlohmann::json iterates object keys in sorted order, so copying them in that order is enough
  // to sort the output.
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // nlohmann::json keeps keys sorted and unique: appended as they come, without the search of
    // earlier keys that an insert by key makes (quadratic on a large object).
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it)
      members.emplace_back(it.key(), sortedJSON(it.value()));
    return out;
  }
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v)
      out.push_back(sortedJSON(e));
    return out;
  }
  // Every number becomes a double here, so an integer with more digits than a double holds comes
  // out rounded.
  if (v.is_number())
    return v.get<double>(); // decoded as double precision, like every JSON number here
  return nlohmann::ordered_json(v);
}

const nlohmann::json* lookupRuntimeJSONValue(const nlohmann::json& doc,
                                             const std::vector<std::string>& segments) {
  const nlohmann::json* cur = &doc;
  // An empty path, or one blank segment, names the whole document.
  if (segments.empty() || (segments.size() == 1 && base::trimSpace(segments[0]).empty()))
    return cur;
  // Each segment is trimmed and then used as a key in an object or as an index in an array; for
  // {"a":[1,2]}, the path "a.1" finds 2.
  for (const std::string& raw : segments) {
    std::string seg = base::trimSpace(raw);
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end())
        return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = base::parseInt(seg);
      // A non-numeric, negative or out-of-range index finds nothing; a scalar that still has
      // segments left finds nothing either.
      if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= cur->size())
        return nullptr;
      cur = &(*cur)[static_cast<size_t>(*idx)];
    } else {
      return nullptr;
    }
  }
  return cur;
}

void walkTree(const fs::path& dir, const std::string& rel, int depth,
              std::vector<std::string>& lines) {
  std::error_code ec;
  std::vector<std::string> names;
  // If reading the directory fails partway, the names gathered so far are still listed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (lines.size() >= kTreeLineLimit)
      return;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    // Depth counts path parts: "src" is 1 and "src/a/b" is 3, so with depth 2 the last one is
    // skipped. A directory at the limit is still entered, but all its children are skipped.
    int childDepth = static_cast<int>(std::count(childRel.begin(), childRel.end(), '/')) + 1;
    if (childDepth > depth)
      continue;
    fs::path child = dir / name;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not S_ISDIR. It is listed without a
    // trailing slash and never entered.
    if (::lstat(child.c_str(), &st) != 0)
      continue;
    // Links are listed, never entered: the walk stays inside the root.
    if (S_ISDIR(st.st_mode)) {
      if (std::find(kTreeSkipped.begin(), kTreeSkipped.end(), name) != kTreeSkipped.end())
        continue;
      lines.push_back(childRel + "/");
      if (lines.size() >= kTreeLineLimit)
        return;
      walkTree(child, childRel, depth, lines);
    } else {
      lines.push_back(childRel);
    }
  }
}

} // namespace

// Content counts as binary when it is not valid UTF-8 or when it contains any NUL byte.
bool isBinaryRuntimeContent(std::string_view content) {
  return !base::validUTF8(content) || content.find('\0') != std::string_view::npos;
}

namespace {

// The lines of `content` without a last empty piece after a final line feed. Views: a write
// summary of a large file must not copy every line of it twice.
std::vector<std::string_view> previewLines(std::string_view content) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // "a\nb\n" gives ["a","b"], "a\n\nb" gives ["a","","b"], and "" gives none. The views point into
  // `content`, so it must outlive them.
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < content.size())
        out.push_back(content.substr(start));
      break;
    }
    out.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// "n:text" lines from..to (0-based, end excluded), at most `limit` and the marker.
std::string numberedLines(const std::vector<std::string_view>& lines, size_t from, size_t to,
                          int limit) {
  std::vector<std::string> out;
  for (size_t n = from; n < to && out.size() < static_cast<size_t>(limit); ++n)
    out.push_back(std::to_string(n + 1) + ":" + std::string(lines[n]));
  // Numbers are 1-based. The marker is added when the range is longer than the limit. Trimming the
  // joined text can drop trailing blanks of the last line, and an empty range gives "".
  if (to - from > static_cast<size_t>(limit))
    out.emplace_back(kOutputTruncationMarker);
  return base::trimSpace(base::join(out, "\n"));
}

} // namespace

std::string buildRuntimePreview(std::string_view content, int limit) {
  if (limit <= 0)
    limit = kWriteSummaryPreviewLines;
  // Binary content is summed up by its byte count, so no bytes of it are shown.
  if (isBinaryRuntimeContent(content))
    return "[binary content omitted: " + std::to_string(content.size()) + " bytes]";
  std::vector<std::string_view> lines = previewLines(content);
  return numberedLines(lines, 0, lines.size(), limit);
}

// The window of lines that differ: the common prefix is skipped, then the common suffix, where
// lines count as equal only at the same line number (numbered lines are what is compared).
changedLineWindow computeChangedLineWindow(const std::vector<std::string_view>& a,
                                           const std::vector<std::string_view>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  // Identical lists give a default window, whose differs flag is false.
  if (i == a.size() && i == b.size())
    return {};
  auto j = static_cast<int64_t>(a.size()) - 1;
  auto k = static_cast<int64_t>(b.size()) - 1;
  auto lo = static_cast<int64_t>(i);
  while (j >= lo && k >= lo && j == k && a[static_cast<size_t>(j)] == b[static_cast<size_t>(k)]) {
    --j;
    --k;
  }
  // Both bounds are 1-based lines of `b`. [x,y,z] to [x,Y,z] gives 2-2. Removing the last line,
  // [x,y] to [x], gives first 2 and last 0.
  return {lo + 1, k + 1, true};
}

previewWithRange buildRuntimePreviewWithDiff(const std::optional<std::string>& before,
                                             std::string_view after, int limit) {
  if (limit <= 0)
    limit = kWriteSummaryPreviewLines;
  // With no old content, binary on either side, or no change at all, the whole new file is
  // previewed with no range.
  if (!before || isBinaryRuntimeContent(*before) || isBinaryRuntimeContent(after) ||
      *before == after)
    return {buildRuntimePreview(after, limit), ""};
  std::vector<std::string_view> newLines = previewLines(after);
  changedLineWindow w = computeChangedLineWindow(previewLines(*before), newLines);
  // This happens when the texts differ only in a final line feed: "a\n" and "a" split into the
  // same lines.
  if (!w.differs)
    return {numberedLines(newLines, 0, newLines.size(), limit), ""};
  auto from = static_cast<size_t>(std::max<int64_t>(w.first - 2, 0));
  auto to = std::min(newLines.size(), static_cast<size_t>(std::max<int64_t>(w.last + 1, 0)));
  return {numberedLines(newLines, from, std::max(from, to), limit),
          std::to_string(w.first) + "-" + std::to_string(w.last)};
}

base::Result<std::string> summarizeRuntimeWrite(const fs::path& path,
                                                const std::optional<std::string>& before,
                                                const std::optional<std::string>& after,
                                                std::string_view message) {
  std::string content;
  if (after) {
    content = *after;
  } else {
    // When no new content is given, the file is read back; a read failure is returned as the
    // result.
    TRY_ASSIGN(content, base::readFile(path));
  }
  previewWithRange p = buildRuntimePreviewWithDiff(before, content, kWriteSummaryPreviewLines);
  // An empty preview, as for an empty file, leaves the message on its own.
  if (p.preview.empty())
    return std::string(message);
  std::string out(message);
  if (!p.range.empty())
    out += "\nchanged_lines: " + p.range;
  out += "\npreview:\n" + p.preview;
  return truncateActionOutput(out);
}

// "a.b.c" gives "a.b". A path with no dot gives "", which means no parent.
std::string parentRuntimeJSONPath(std::string_view jsonPath) {
  std::string trimmed = base::trimSpace(jsonPath);
  size_t dot = trimmed.rfind('.');
  if (dot == std::string::npos)
    return {};
  return base::trimSpace(std::string_view(trimmed).substr(0, dot));
}

std::optional<std::string> buildRuntimeJSONPreview(std::string_view content,
                                                   std::string_view jsonPath) {
  // Parsing is done without exceptions; text that does not parse gives no preview.
  nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
  if (doc.is_discarded())
    return std::nullopt;
  const nlohmann::json* found = lookupRuntimeJSONValue(doc, base::split(jsonPath, "."));
  if (found == nullptr)
    return std::nullopt;
  // For a scalar, its enclosing object or array is shown instead, when the parent path is not
  // blank and is found. A scalar at the top level is shown as it is.
  if (!found->is_object() && !found->is_array()) {
    std::string parent = parentRuntimeJSONPath(jsonPath);
    if (!base::trimSpace(parent).empty()) {
      if (const nlohmann::json* up = lookupRuntimeJSONValue(doc, base::split(parent, ".")))
        found = up;
    }
  }
  base::gojson::Options opts;
  opts.escapeHTML = false;
  opts.indent = "  ";
  return base::trimSpace(base::gojson::marshal(sortedJSON(*found), opts));
}

base::Result<std::string> summarizeRuntimeJSONWrite(const fs::path& path,
                                                    const std::optional<std::string>& before,
                                                    const std::optional<std::string>& after,
                                                    std::string_view message,
                                                    std::string_view jsonPath) {
  TRY_ASSIGN(std::string summary, summarizeRuntimeWrite(path, before, after, message));
  if (base::trimSpace(jsonPath).empty())
    return summary;
  // Only `after` is parsed here. When it is absent, the empty text fails to parse and the summary
  // goes out without json_preview.
  std::optional<std::string> preview =
      buildRuntimeJSONPreview(after ? std::string_view(*after) : std::string_view(), jsonPath);
  if (!preview || base::trimSpace(*preview).empty())
    return summary;
  return truncateActionOutput(summary + "\njson_preview:\n" + *preview);
}

std::string renderRuntimeTree(const fs::path& root, std::string_view shown, int depth) {
  std::string label = base::trimSpace(shown);
  if (label.empty())
    label = ".";
  std::error_code ec;
  // symlink_status is used, so a dangling link still counts as existing; a root that is missing
  // gives "".
  if (!fs::exists(fs::symlink_status(root, ec)))
    return {};
  std::vector<std::string> lines = {base::replaceAll(label, "\\", "/") + "/"};
  struct stat st {};
  // The walk runs only when the root itself is a real directory; a root that is a link shows just
  // its label.
  if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    walkTree(root, "", depth, lines);
  return truncateActionOutput(base::join(lines, "\n"));
}

} // namespace cmd
