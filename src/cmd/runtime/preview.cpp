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

constexpr size_t kTreeLineLimit = 200;
constexpr std::array<std::string_view, 6> kTreeSkipped = {".git",  "dist",   ".next",
                                                          "build", "vendor", "node_modules"};

std::vector<std::string> limitLines(std::vector<std::string> lines, int limit) {
  if (lines.size() > static_cast<size_t>(limit)) {
    lines.resize(static_cast<size_t>(limit));
    lines.emplace_back(kOutputTruncationMarker);
  }
  return lines;
}

// Objects are sorted by key for the preview, whatever order the file had.
nlohmann::ordered_json sortedJSON(const nlohmann::json& v) {
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) // nlohmann::json keeps keys sorted
      out[it.key()] = sortedJSON(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v)
      out.push_back(sortedJSON(e));
    return out;
  }
  if (v.is_number())
    return v.get<double>(); // decoded as double precision, like every JSON number here
  return nlohmann::ordered_json(v);
}

const nlohmann::json* lookupRuntimeJSONValue(const nlohmann::json& doc,
                                             const std::vector<std::string>& segments) {
  const nlohmann::json* cur = &doc;
  if (segments.empty() || (segments.size() == 1 && base::trimSpace(segments[0]).empty()))
    return cur;
  for (const std::string& raw : segments) {
    std::string seg = base::trimSpace(raw);
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end())
        return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = base::parseInt(seg);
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
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (lines.size() >= kTreeLineLimit)
      return;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    int childDepth = static_cast<int>(std::count(childRel.begin(), childRel.end(), '/')) + 1;
    if (childDepth > depth)
      continue;
    fs::path child = dir / name;
    struct stat st {};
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

bool isBinaryRuntimeContent(std::string_view content) {
  return !base::validUTF8(content) || content.find('\0') != std::string_view::npos;
}

std::vector<std::string> splitPreviewLines(std::string_view content) {
  std::vector<std::string> pieces = base::split(content, "\n");
  if (!pieces.empty() && pieces.back().empty())
    pieces.pop_back();
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i)
    out.push_back(std::to_string(i + 1) + ":" + pieces[i]);
  return out;
}

std::string buildRuntimePreview(std::string_view content, int limit) {
  if (limit <= 0)
    limit = kWriteSummaryPreviewLines;
  if (isBinaryRuntimeContent(content))
    return "[binary content omitted: " + std::to_string(content.size()) + " bytes]";
  return base::trimSpace(base::join(limitLines(splitPreviewLines(content), limit), "\n"));
}

changedLineWindow computeChangedLineWindow(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  if (i == a.size() && i == b.size())
    return {};
  auto j = static_cast<int64_t>(a.size()) - 1;
  auto k = static_cast<int64_t>(b.size()) - 1;
  auto lo = static_cast<int64_t>(i);
  while (j >= lo && k >= lo && a[static_cast<size_t>(j)] == b[static_cast<size_t>(k)]) {
    --j;
    --k;
  }
  return {lo + 1, k + 1, true};
}

previewWithRange buildRuntimePreviewWithDiff(const std::optional<std::string>& before,
                                             std::string_view after, int limit) {
  previewWithRange fallback{buildRuntimePreview(after, limit), ""};
  if (!before || isBinaryRuntimeContent(*before) || isBinaryRuntimeContent(after) ||
      *before == after)
    return fallback;
  std::vector<std::string> newLines = splitPreviewLines(after);
  changedLineWindow w = computeChangedLineWindow(splitPreviewLines(*before), newLines);
  if (!w.differs)
    return fallback;
  auto from = static_cast<size_t>(std::max<int64_t>(w.first - 2, 0));
  auto to = std::min(newLines.size(), static_cast<size_t>(std::max<int64_t>(w.last + 1, 0)));
  std::vector<std::string> excerpt;
  for (size_t n = from; n < to; ++n)
    excerpt.push_back(newLines[n]);
  excerpt = limitLines(std::move(excerpt), limit);
  return {base::trimSpace(base::join(excerpt, "\n")),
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
    TRY_ASSIGN(content, base::readFile(path));
  }
  previewWithRange p = buildRuntimePreviewWithDiff(before, content, kWriteSummaryPreviewLines);
  if (p.preview.empty())
    return std::string(message);
  std::string out(message);
  if (!p.range.empty())
    out += "\nchanged_lines: " + p.range;
  out += "\npreview:\n" + p.preview;
  return truncateActionOutput(out);
}

std::string parentRuntimeJSONPath(std::string_view jsonPath) {
  std::string trimmed = base::trimSpace(jsonPath);
  size_t dot = trimmed.rfind('.');
  if (dot == std::string::npos)
    return {};
  return base::trimSpace(std::string_view(trimmed).substr(0, dot));
}

std::optional<std::string> buildRuntimeJSONPreview(std::string_view content,
                                                   std::string_view jsonPath) {
  nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
  if (doc.is_discarded())
    return std::nullopt;
  const nlohmann::json* found = lookupRuntimeJSONValue(doc, base::split(jsonPath, "."));
  if (found == nullptr)
    return std::nullopt;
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
  if (!fs::exists(fs::symlink_status(root, ec)))
    return {};
  std::vector<std::string> lines = {base::replaceAll(label, "\\", "/") + "/"};
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    walkTree(root, "", depth, lines);
  return truncateActionOutput(base::join(lines, "\n"));
}

} // namespace cmd
