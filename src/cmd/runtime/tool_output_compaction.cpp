/*
 * Shrinks a shell command's output before it is kept. The command is classified by its lowercased,
 * trimmed prefix, and the lowercased output is searched for signal substrings; together these
 * decide whether to compact at all. When compacting, every interesting line is kept with one
 * neighbour on each side, or the first and last four lines when none is interesting, and a
 * truncation marker is appended. The result then goes through truncateActionOutput. If it kept too
 * little and shows no strong signal, the trimmed raw output is used instead, through the same
 * truncation.
 */
#include "cmd/runtime/tool_output_compaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

namespace {

// Note the blanks: "ls" alone is not noisy, "ls -la" is.
constexpr std::array<std::string_view, 18> kNoisyPrefixes = {
    "list ",      "ls ",        "tree",       "find ",      "search ",   "read_range ",
    "read ",      "cat ",       "git status", "git diff",   "git log",   "git show",
    "git branch", "git remote", "git grep",   "git reflog", "git stash", "git rev-parse"};

constexpr std::array<std::string_view, 13> kTestPrefixes = {
    "go test",  "cargo test", "npm test", "pnpm test", "yarn test",      "pytest",     "pytest -q",
    "bun test", "jest",       "vitest",   "mvn test",  "./gradlew test", "gradle test"};

// These are compared as substrings of lowercased text, so each entry must itself be lowercase to
// ever match.
constexpr std::array<std::string_view, 34> kStrongSignals = {
    "--- fail:",
    "\tfail\t",
    "\tpass\t",
    "panic:",
    "traceback",
    "exit status",
    "permission denied",
    "no such file",
    "not found",
    "coverage:",
    "fatal:",
    "changes not staged for commit",
    "changes to be committed",
    "nothing to commit",
    "untracked files",
    "working tree clean",
    "new file:",
    "deleted:",
    "renamed:",
    "modified:",
    "diff --git",
    "@@",
    "binary files",
    "--- a/",
    "+++ b/",
    "preview:",
    "json_preview:",
    "changed_lines:",
    "sandbox_changes:",
    "sandbox_preview:",
    "path:",
    "type:",
    "size:",
    "modified:",
};

constexpr std::array<std::string_view, 28> kInterestingWords = {"error",
                                                                "failed",
                                                                "fail:",
                                                                "panic",
                                                                "fatal",
                                                                "warning",
                                                                "coverage",
                                                                "exit status",
                                                                "permission denied",
                                                                "no such file",
                                                                "not found",
                                                                "untracked",
                                                                "modified",
                                                                "deleted",
                                                                "created",
                                                                "conflict",
                                                                "rejected",
                                                                "traceback",
                                                                "assert",
                                                                "exception",
                                                                "changes not staged",
                                                                "nothing to commit",
                                                                "working tree clean",
                                                                "untracked files",
                                                                "new file:",
                                                                "deleted:",
                                                                "renamed:",
                                                                "binary files"};

constexpr std::array<std::string_view, 7> kPlainOutputWords = {
    "--- fail:", "diff --git", "error", "warning", "panic", "traceback", "exit status"};

// These are matched against the trimmed line before lowercasing, so "PASS" matches but "pass" does
// not.
constexpr std::array<std::string_view, 6> kInterestingCasePrefixes = {"===",  "--- FAIL:", "FAIL",
                                                                      "PASS", "ok ",       "?   "};

constexpr std::array<std::string_view, 9> kInterestingLowerPrefixes = {
    "path:",         "type:",          "size:",      "modified:", "preview:",
    "json_preview:", "changed_lines:", "diff --git", "@@"};

// Returns true as soon as one prefix matches, and false for an empty array.
template <size_t N>
bool startsWithAny(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return base::hasPrefix(text, p); });
}

// This is a loose substring test: "fail" also matches "failed", and "ok " needs its trailing
// blank. Callers apply it only when the command looks like a test run.
bool testOutputSignal(std::string_view lower) {
  return base::contains(lower, "ok ") || base::contains(lower, "fail") ||
         base::contains(lower, "panic");
}

std::string joinTrimmed(const std::vector<std::string>& lines) {
  return base::trimSpace(base::join(lines, "\n"));
}

} // namespace

bool isLikelyNoisyCommand(std::string_view command) {
  // Trimming and lowercasing first makes "  LS -la" match "ls ". "tree" has no blank after it, so
  // any command starting with "tree" counts as noisy.
  return startsWithAny(base::toLower(base::trimSpace(command)), kNoisyPrefixes);
}

bool isLikelyTestCommand(std::string_view command) {
  return startsWithAny(base::toLower(base::trimSpace(command)), kTestPrefixes);
}

bool hasStrongShellOutputSignals(std::string_view command, std::string_view text) {
  std::string lower = base::toLower(text);
  // Strong signals alone decide for any command; a test command also passes on the loose test
  // signals.
  if (base::containsAny(lower, kStrongSignals))
    return true;
  return isLikelyTestCommand(command) && testOutputSignal(lower);
}

bool shouldCompactShellActionOutput(std::string_view command, std::string_view output) {
  bool test = isLikelyTestCommand(command);
  bool noisy = isLikelyNoisyCommand(command);
  size_t lineFeeds = static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
  std::string lower = base::toLower(output);
  // Output that is short and plain passes unchanged. For example, "3 files copied" is 14 bytes
  // with no line feed and no plain-output word, so it returns false.
  if (output.size() < 200 && lineFeeds < 6 && !test && !noisy &&
      !base::containsAny(lower, kPlainOutputWords))
    return false;
  // Test or noisy commands, and output over 8192 bytes or 48 line feeds, are always compacted.
  if (test || noisy || output.size() > 8192 || lineFeeds > 48)
    return true;
  // This covers mid-sized output and short output holding a plain-output word. A 100-byte
  // "warning: x" reaches here and returns false, because "warning" is not a strong signal.
  return base::containsAny(lower, kStrongSignals);
}

bool isInterestingToolOutputLine(std::string_view command, std::string_view line) {
  // The checks run from cheapest to most general: case-sensitive prefixes, lowered prefixes, the
  // file-and-line pattern, then words, then test signals.
  std::string trimmed = base::trimSpace(line);
  if (trimmed.empty())
    return false;
  if (startsWithAny(trimmed, kInterestingCasePrefixes))
    return true;
  std::string lower = base::toLower(trimmed);
  if (startsWithAny(lower, kInterestingLowerPrefixes))
    return true;
  if (RE2::PartialMatch(trimmed, fileLineReferencePattern()))
    return true;
  if (base::containsAny(lower, kInterestingWords))
    return true;
  return isLikelyTestCommand(command) && testOutputSignal(lower);
}

std::vector<std::string> splitToolOutputLines(std::string_view text) {
  std::vector<std::string> lines = base::split(text, "\n");
  // A final newline yields one empty last element, which is dropped; only one is removed.
  if (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

std::vector<std::string> selectInterestingToolOutputLines(std::string_view command,
                                                          const std::vector<std::string>& lines) {
  std::set<size_t> marked;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isInterestingToolOutputLine(command, lines[i]))
      continue;
    if (i > 0)
      marked.insert(i - 1);
    marked.insert(i);
    if (i + 1 < lines.size())
      marked.insert(i + 1);
  }
  std::vector<std::string> selected;
  for (size_t i : marked)
    selected.push_back(lines[i]);
  return base::dropConsecutiveDuplicateLines(selected);
}

std::vector<std::string> headTailToolOutputLines(const std::vector<std::string>& lines, size_t head,
                                                 size_t tail) {
  return base::headTailLines(lines, head, tail, kOutputTruncationMarker);
}

size_t countMeaningfulShellOutputLines(std::string_view text) {
  size_t n = 0;
  for (const std::string& line : splitToolOutputLines(text)) {
    std::string trimmed = base::trimSpace(line);
    // Marker lines are not counted, so a compaction cannot look fuller because of its own markers.
    if (!trimmed.empty() && trimmed != kOutputTruncationMarker)
      ++n;
  }
  return n;
}

bool shouldFallbackToRawShellToolOutput(std::string_view command, std::string_view raw,
                                        std::string_view compacted) {
  std::string r = base::trimSpace(raw);
  std::string c = base::trimSpace(compacted);
  // Empty or unchanged output never falls back.
  if (r.empty() || c.empty() || r == c)
    return false;
  size_t rawLines = countMeaningfulShellOutputLines(r);
  size_t keptLines = countMeaningfulShellOutputLines(c);
  // Raw output with seven or fewer meaningful lines, or compacted output carrying a strong signal,
  // keeps the compaction.
  if (rawLines <= 7 || keptLines < 1 || hasStrongShellOutputSignals(command, c))
    return false;
  // For example, 30 raw lines cut to 4 kept lines in 200 of 2000 bytes gives 200 < 250, so it
  // falls back. Any cut to fewer than 3 kept lines also falls back.
  return keptLines < 3 || (rawLines > 23 && keptLines <= 4 && c.size() < r.size() / 8);
}

std::string compactShellActionOutput(std::string_view command, std::string_view output) {
  std::string trimmed = base::trimSpace(output);
  if (trimmed.empty())
    return {};
  if (!shouldCompactShellActionOutput(command, trimmed))
    return trimmed;
  std::vector<std::string> lines = splitToolOutputLines(trimmed);
  std::vector<std::string> selected = selectInterestingToolOutputLines(command, lines);
  if (selected.empty()) {
    // When no line qualifies, the head and tail stand in, with the marker between them.
    selected = headTailToolOutputLines(lines, 4, 4);
  } else if (selected.size() + 2 >= lines.size()) {
    // Almost everything was interesting: say so, even though step 6 adds a second marker.
    selected = base::dropConsecutiveDuplicateLines(selected);
    selected.emplace_back(kOutputTruncationMarker);
  }
  // If the selection trims to nothing (only blank lines), the trimmed output is used instead.
  std::string result = joinTrimmed(selected);
  if (result.empty())
    result = trimmed;
  // Any change from the input is flagged with a trailing marker.
  if (result != trimmed)
    result = base::trimSpace(result + "\n" + std::string(kOutputTruncationMarker));
  // The fallback check judges this truncated result, not the untruncated selection.
  result = truncateActionOutput(result);
  if (shouldFallbackToRawShellToolOutput(command, trimmed, result))
    return truncateActionOutput(trimmed);
  return result;
}

} // namespace cmd
