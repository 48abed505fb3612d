#include "project/types.h"

#include <algorithm>
#include <array>

#include "base/glob.h"
#include "base/text.h"
#include "project/upload_rule.h"

namespace project {
namespace {

// Surrounding blanks dropped and backslashes turned into slashes, so every comparison is on
// slash-separated text.
std::string normalize(std::string_view s) {
  return base::replaceAll(base::trimSpace(s), "\\", "/");
}

// A malformed glob (an unclosed class) simply never matches. A backslash is an ordinary
// character here, so it is escaped for the shared matcher, which reads it as an escape.
bool glob(std::string_view pattern, std::string_view text) {
  const std::string literal = base::replaceAll(pattern, "\\", "\\\\");
  auto m = base::globMatchAcrossSlash(literal, text);
  return m && *m;
}

} // namespace

std::vector<std::string> NormalizeExcludePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  auto add = [&out](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(std::move(p));
  };
  for (const auto& raw : patterns) {
    std::string p = normalize(raw);
    if (p.empty())
      continue;
    std::string variant = recursiveExcludeVariant(p);
    add(std::move(p));
    if (!variant.empty())
      add(std::move(variant));
  }
  return out;
}

std::string recursiveExcludeVariant(std::string_view pattern) {
  if (!pattern.ends_with("/**"))
    return "";
  std::string_view dir = pattern.substr(0, pattern.size() - 3);
  if (dir.empty() || dir.find_first_of("/*?[") != std::string_view::npos)
    return "";
  return "**/" + std::string(dir) + "/**";
}

bool IsPathHardExcluded(std::string_view rawPath) {
  return belowFixedFolder(normalize(rawPath));
}

bool IsPathExcluded(std::string_view rawPath, const std::vector<std::string>& patterns) {
  const std::string path = normalize(rawPath);
  if (IsPathHardExcluded(path))
    return true;
  for (const auto& pattern : NormalizeExcludePatterns(patterns)) {
    if (matchExcludePattern(path, pattern))
      return true;
  }
  return false;
}

bool matchExcludePattern(std::string_view path, std::string_view pattern) {
  if (path == pattern)
    return true;

  if (pattern.ends_with("/**")) {
    std::string_view dir = pattern.substr(0, pattern.size() - 3);
    if (path == dir ||
        (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/'))
      return true;
  }

  if (pattern.starts_with("**/")) {
    std::string_view rest = pattern.substr(3);
    if (matchExcludePattern(path, rest))
      return true;
    if (rest.ends_with("/**")) {
      const std::string dir(rest.substr(0, rest.size() - 3));
      if (base::contains(path, "/" + dir + "/") || path.starts_with(dir + "/"))
        return true;
    }
  }

  if (glob(pattern, path))
    return true;
  auto slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return glob(pattern, last);
}

} // namespace project
