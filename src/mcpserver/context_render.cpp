/*
 * Turns a context answer into compact plain text for an MCP reply. File entries are stripped of
 * noise, capped at five, and re-ranked by session feedback plus a working-folder score. Entries
 * whose reference this process already showed are then left out, with a fallback so the list is
 * not empty. Summaries and snippets collapse whitespace and are cut on UTF-8 boundaries.
 * Functions, types and memories are limited to five, three and two entries.
 */
#include "mcpserver/context_render.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "base/text.h"
#include "mcpserver/context_quality.h"
#include "mcpserver/tool_args.h"

namespace mcpserver {

using quorvel::ContextFile;

namespace {

// The cap counts only kept files: the loop stops after five non-noisy ones, so noise after that
// point is neither checked nor counted.
constexpr size_t kMaxFileRefs = 5;

// The references shown so far by this process; it only grows.
struct shownRefs {
  // Process-wide and only ever growing, so a reference shown once is counted as repeated in every
  // later answer.
  std::mutex mu;
  std::set<std::string, std::less<>> refs;
};

shownRefs& contextRenderState() {
  static shownRefs s;
  return s;
}

std::string location(const std::string& filePath, int64_t lineStart) {
  std::string loc = base::trimSpace(filePath);
  if (lineStart >= 1)
    loc += ":" + std::to_string(lineStart);
  return loc;
}

int sessionScore(const ContextFile& f) {
  return contextFeedbackScore(f.Path) + activeWorkspacePathScore(f.Path);
}

} // namespace

// Steps back over UTF-8 continuation bytes (10xxxxxx) so a multibyte character is never split. For
// "é" (two bytes) with n=1, the byte at 1 is a continuation byte, so n becomes 0 and the result is
// empty.
std::string_view cutAtCharBoundary(std::string_view s, size_t n) {
  if (n >= s.size())
    return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    --n;
  return s.substr(0, n);
}

// Whitespace runs collapse to single spaces first. With limit 10 and a 25-byte line, 7 bytes are
// kept plus "...". A limit of 3 or less keeps nothing but "...".
std::string summarizeContextLine(std::string_view text, int64_t limit) {
  std::string line = base::join(base::fields(text), " ");
  if (line.empty() || limit <= 0 || static_cast<int64_t>(line.size()) <= limit)
    return line;
  size_t keep = limit > 3 ? static_cast<size_t>(limit - 3) : 0;
  return base::trimSpace(cutAtCharBoundary(line, keep)) + "...";
}

// A blob is at least 120 characters after trimming, with either fewer than four words or any word
// longer than 80 characters.
bool looksLikeConcatenatedBlob(std::string_view textArg) {
  std::string text = base::trimSpace(textArg);
  if (text.size() < 120)
    return false;
  auto words = base::fields(text);
  if (words.size() < 4)
    return true;
  return std::any_of(words.begin(), words.end(), [](const auto& w) { return w.size() > 80; });
}

// Noise is an empty path, a placeholder name, or a path without "/" or "." whose snippet looks
// like a blob. A path with a slash or dot that is not a placeholder is always kept.
bool isNoisyContextFile(const ContextFile& f) {
  std::string path = base::trimSpace(f.Path);
  if (path.empty())
    return true;
  std::string lower = base::toLower(path);
  if (lower == "api" || lower == "blob" || lower == "unknown")
    return true;
  if (base::contains(path, "/") || base::contains(path, "."))
    return false;
  std::string snippet = firstNonEmpty({f.Relevance, f.Content});
  return !snippet.empty() && looksLikeConcatenatedBlob(snippet);
}

// Case-insensitive: +1 when the path contains the working folder's name, and -1 for marketing-site
// or apps/web-runtime paths unless the folder's name matches those areas. For example, folder
// "frontend" and path "apps/web-runtime/x" give 0. An empty folder name skips the +1 check.
int activeWorkspacePathScoreIn(std::string_view pathArg, std::string_view workdirName) {
  std::string path = base::toLower(base::trimSpace(pathArg));
  if (path.empty())
    return 0;
  std::string base = base::toLower(workdirName);
  if (!base.empty() && base::contains(path, base))
    return 1;
  if ((base::hasPrefix(path, "marketing-site/") || base::contains(path, "/marketing-site/")) &&
      !base::contains(base, "marketing"))
    return -1;
  if (base::hasPrefix(path, "apps/web-runtime/") && !base::contains(base, "frontend") &&
      !base::contains(base, "web"))
    return -1;
  return 0;
}

int activeWorkspacePathScore(std::string_view path) {
  if (base::trimSpace(path).empty())
    return 0;
  std::error_code ec;
  auto wd = std::filesystem::current_path(ec);
  // A failing current_path makes the score 0, not an error.
  if (ec)
    return 0;
  return activeWorkspacePathScoreIn(path, wd.filename().string());
}

std::string contextFileRef(const ContextFile& f) {
  std::string path = base::trimSpace(f.Path);
  if (path.empty())
    return {};
  if (f.LineStart <= 0)
    return path;
  if (f.LineStart < f.LineEnd)
    return fmt::format("{}:{}-{}", path, f.LineStart, f.LineEnd);
  return fmt::format("{}:{}", path, f.LineStart);
}

std::pair<std::vector<ContextFile>, int64_t>
compactContextFiles(const quorvel::List<ContextFile>& files) {
  std::vector<ContextFile> kept;
  int64_t noisy = 0;
  for (const auto& f : files) {
    if (kept.size() >= kMaxFileRefs)
      break;
    if (isNoisyContextFile(f)) {
      ++noisy;
      continue;
    }
    kept.push_back(f);
  }
  std::vector<std::pair<int, ContextFile>> scored;
  scored.reserve(kept.size());
  for (auto& f : kept)
    scored.emplace_back(sessionScore(f), std::move(f));
  // Session score first, then the service's own Score, both descending; stable_sort keeps the
  // service's order among full ties.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first)
      return a.first > b.first;
    return a.second.Score > b.second.Score;
  });
  kept.clear();
  for (auto& [score, f] : scored)
    kept.push_back(std::move(f));
  return {std::move(kept), noisy};
}

std::pair<std::vector<ContextFile>, int64_t>
markNewContextFiles(const std::vector<ContextFile>& kept) {
  std::vector<ContextFile> shown;
  int64_t repeated = 0;
  auto& st = contextRenderState();
  std::lock_guard lock(st.mu);
  for (const auto& f : kept) {
    std::string ref = contextFileRef(f);
    if (ref.empty())
      continue;
    if (st.refs.contains(ref)) {
      ++repeated;
      continue;
    }
    st.refs.insert(std::move(ref));
    shown.push_back(f);
  }
  // If every kept file was a repeat or had no reference, the first two are shown anyway so the
  // answer still lists files. References are recorded here while rendering, so rendering the same
  // answer twice marks them as repeated.
  if (shown.empty() && !kept.empty())
    shown.assign(kept.begin(),
                 kept.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, kept.size())));
  return {std::move(shown), repeated};
}

std::string renderContextResultForMCP(const quorvel::ContextResult* r) {
  if (r == nullptr)
    return "No context returned.";
  auto [kept, noisy] = compactContextFiles(r->Files);
  auto [shown, repeated] = markNewContextFiles(kept);

  std::vector<std::string> lines;
  std::string query = base::trimSpace(r->Query);
  if (!query.empty())
    lines.push_back("Query: " + query);
  std::string task = base::trimSpace(r->Task);
  if (!task.empty())
    lines.push_back("Task: " + task);
  if (!base::trimSpace(r->Summary).empty()) {
    lines.insert(lines.end(), {"", "Summary:", summarizeContextLine(r->Summary, 320)});
  }
  if (!base::trimSpace(r->GraphSummary).empty()) {
    lines.insert(lines.end(), {"", "Graph:", summarizeContextLine(r->GraphSummary, 220)});
  }
  lines.emplace_back("");
  lines.push_back(fmt::format("Counts: files={} modules={} endpoints={} functions={} types={} "
                              "interfaces={} calls={} implementations={} memories={}",
                              r->Files.size(), r->Modules.size(), r->Endpoints.size(),
                              r->Functions.size(), r->Types.size(), r->Interfaces.size(),
                              r->Calls.size(), r->Implementations.size(), r->Memories.size()));
  // Counts everything not kept: noisy files plus those past the five-file cap. For example, 8
  // files with 1 noisy and 5 kept gives filtered=3.
  const auto filtered = static_cast<int64_t>(r->Files.size() - kept.size());
  if (noisy > 0 || repeated > 0 || kept.size() < r->Files.size()) {
    lines.push_back(fmt::format(
        "Compact view: showing {} file refs, filtered={}, repeated={}. Expand by reading the "
        "referenced path/lines locally or rerun with a narrower query.",
        kept.size(), filtered, repeated));
  }
  if (!shown.empty()) {
    lines.insert(lines.end(), {"", "Top file refs:"});
    for (size_t i = 0; i < shown.size(); ++i) {
      const auto& f = shown[i];
      std::string snippet = summarizeContextLine(firstNonEmpty({f.Relevance, f.Content}), 120);
      // Numbered from 1 by position in the shown list, not in the service's list.
      std::string line = fmt::format("- ctx_file_{}: {}", i + 1, contextFileRef(f));
      if (!snippet.empty())
        line += " :: " + snippet;
      lines.push_back(std::move(line));
    }
  }
  if (!r->Functions.empty()) {
    lines.insert(lines.end(), {"", "Top functions:"});
    for (size_t i = 0; i < r->Functions.size() && i < 5; ++i) {
      const auto& fn = r->Functions[i];
      lines.push_back("- " + firstNonEmpty({fn.FullName, fn.Name}) + " @ " +
                      location(fn.FilePath, fn.LineStart));
    }
  }
  if (!r->Types.empty()) {
    lines.insert(lines.end(), {"", "Top types:"});
    for (size_t i = 0; i < r->Types.size() && i < 3; ++i) {
      const auto& t = r->Types[i];
      lines.push_back("- " + base::trimSpace(t.Name) + " @ " + location(t.FilePath, t.LineStart));
    }
  }
  if (!r->Memories.empty()) {
    lines.insert(lines.end(), {"", "Relevant memories:"});
    for (size_t i = 0; i < r->Memories.size() && i < 2; ++i) {
      const auto& m = r->Memories[i];
      std::string title = summarizeContextLine(m.Title, 120);
      std::string content = summarizeContextLine(m.Content, 120);
      lines.push_back(content.empty() ? "- " + title : "- " + title + " :: " + content);
    }
  }
  // The final trim removes the leading blank line left when neither a query nor a task line came
  // first.
  return base::trimSpace(base::join(lines, "\n"));
}

} // namespace mcpserver
