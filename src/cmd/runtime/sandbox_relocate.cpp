#include <limits.h>
#include <stdlib.h>

#include <string>

#include "cmd/runtime/sandbox_parts.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// `path` resolved, links included; "" when it does not exist.
std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return {};
  return buf;
}

// Whether `path` is `folder` or lies below it (both plain absolute paths).
bool within(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder))
    return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

// Characters that may follow a whole path in the texts a copy holds.
constexpr std::string_view kPathEnds = "/'\" \t\r\n:;,)]}";

} // namespace

pathRelocation::pathRelocation(const fs::path& source, const fs::path& copy)
    : source_(fs::absolute(source).lexically_normal()), copy_(fs::absolute(copy)) {
  std::string s = source_.string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  source_ = s;
  std::string r = resolvedPath(s);
  resolved_ = r.empty() ? source_ : fs::path(r);
  std::string c = resolvedPath(copy_.string());
  copyResolved_ = c.empty() ? copy_ : fs::path(c);
  spellings_.push_back(source_.string());
  if (resolved_ != source_)
    spellings_.push_back(resolved_.string());
}

std::string pathRelocation::relocated(std::string_view path) const {
  if (!path.starts_with('/'))
    return {};
  const std::string copy = copy_.string();
  const std::string copyResolved = copyResolved_.string();
  if (within(path, copy) || within(path, copyResolved))
    return {};
  // The spellings known already need no look-up.
  for (const std::string& spelling : spellings_)
    if (within(path, spelling))
      return copy + std::string(path.substr(spelling.size()));
  // Any other spelling: the first leading part of the path that resolves into the source.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix(path.substr(0, end));
    if (!prefix.ends_with("/.") && !prefix.ends_with("/..")) {
      const std::string real = resolvedPath(prefix);
      if (real.empty())
        return {}; // nothing below a missing folder exists either
      if (within(real, copyResolved))
        return {};
      if (within(real, resolved_.string())) {
        const std::string rest = end == std::string_view::npos ? "" : std::string(path.substr(end));
        return copy + real.substr(resolved_.string().size()) + rest;
      }
    }
    if (end == std::string_view::npos)
      return {};
  }
}

std::string pathRelocation::relocateText(std::string_view text, std::string_view starts,
                                         std::string_view ends) const {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    const char before = at == 0 ? '\n' : text[at - 1];
    if (at != 0 && starts.find(before) == std::string_view::npos)
      continue;
    // Within quotes a path runs to the closing quote (it may hold blanks); elsewhere to one of
    // `ends`.
    const bool quoted = before == '\'' || before == '"';
    size_t end =
        quoted ? text.find_first_of(std::string{before, '\n'}, at) : text.find_first_of(ends, at);
    if (end == std::string_view::npos)
      end = text.size();
    std::string moved = relocated(text.substr(at, end - at));
    if (moved.empty())
      continue;
    out.append(text.substr(done, at - done)).append(moved);
    done = end;
    at = end - 1;
  }
  if (done == 0)
    return std::string(text);
  return out.append(text.substr(done));
}

bool pathRelocation::namesSource(std::string_view text, std::string_view starts,
                                 std::string_view ends) const {
  const std::string copy = copy_.string();
  const std::string copyResolved = copyResolved_.string();
  for (const std::string& spelling : spellings_) {
    for (size_t at = text.find(spelling); at != std::string_view::npos;
         at = text.find(spelling, at + 1)) {
      const size_t end = at + spelling.size();
      if (end < text.size() && kPathEnds.find(text[end]) == std::string_view::npos)
        continue; // a longer name that merely begins the same
      const std::string_view rest = text.substr(at);
      auto begins = [&rest](const std::string& path) {
        return rest.starts_with(path) &&
               (rest.size() == path.size() ||
                kPathEnds.find(rest[path.size()]) != std::string_view::npos);
      };
      if (begins(copy) || begins(copyResolved))
        continue; // the copy lies inside the source: its own paths begin the same
      return true;
    }
  }
  return relocateText(text, starts, ends) != text;
}

} // namespace cmd
