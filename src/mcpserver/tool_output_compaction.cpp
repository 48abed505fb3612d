/*
 * Turns a tool's output into a shorter text in stages driven by compactMCPToolOutput. First,
 * compactStructuredPromptContext replaces a JSON block after a "Compressed Context:" marker with a
 * one-line-per-field digest. Then shouldCompactMCPToolOutput decides from size, line count and
 * signal phrases whether to shorten further. Shortening keeps interesting lines plus one neighbour
 * on each side, or else the first and last four lines, and cuts the result to
 * kCompactionBudgetBytes. shouldFallbackToRawMCPToolOutput then compares the result with the text
 * before line selection and returns that text instead when too few meaningful lines survived and
 * no strong signal remains.
 */
#include "mcpserver/tool_output_compaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/gojson.h"
#include "base/text.h"
#include "mcpserver/context_render.h"
#include "mcpserver/output_budget.h"

namespace mcpserver {

using nlohmann::ordered_json;

namespace {

// Lowercase phrases matched anywhere in the lowercased output; one of them forces compaction, and
// in the compacted text it also blocks the fallback.
constexpr std::array<std::string_view, 28> kCompactionSignals = {
    "--- fail:",
    "panic:",
    "traceback",
    "exit status",
    "permission denied",
    "no such file",
    "not found",
    "fatal:",
    "error:",
    "warning:",
    "diff --git",
    "@@",
    "preview:",
    "json_preview:",
    "changed_lines:",
    "path:",
    "type:",
    "size:",
    "modified:",
    "changes not staged for commit",
    "changes to be committed",
    "nothing to commit",
    "untracked files",
    "working tree clean",
    "new file:",
    "deleted:",
    "renamed:",
    "binary files",
};

// These count only toward hasStrongMCPOutputSignals, not toward the decision to compact.
constexpr std::array<std::string_view, 2> kExtraStrongSignals = {"sandbox:", "sandbox_changes:"};

// Substring matches in the lowercased line, so "fail" also selects a line containing "failed".
constexpr std::array<std::string_view, 21> kInterestingWords = {
    "error",
    "failed",
    "panic",
    "warning",
    "coverage",
    "exit status",
    "permission denied",
    "not found",
    "no such file",
    "diff --git",
    "@@",
    "pass",
    "fail",
    "assert",
    "exception",
    "traceback",
    "untracked files",
    "new file:",
    "deleted:",
    "renamed:",
    "binary files",
};

// Matched only at the start of a trimmed, lowercased line.
constexpr std::array<std::string_view, 7> kInterestingPrefixes = {
    "path:", "type:", "size:", "modified:", "preview:", "json_preview:", "changed_lines:"};

// Copied into the digest in this order, each one only when its text form is not blank.
constexpr std::array<const char*, 7> kDigestKeys = {
    "request_intent",  "task_shape",       "budget_profile", "exploration_mode",
    "subagent_policy", "repository_focus", "followup_mode"};

const RE2& fileLineReferencePattern() {
  // Matches a leading path:line or path:line:col reference such as "src/a.cc:12:4 error". The path
  // holds no spaces or colons, and the number is followed by a space, a colon or the end of the
  // line.
  static const RE2 re(R"(^[^\s:]+:\d+(?::\d+)?(?:\s|:|$))");
  return re;
}

// Both tests are case-insensitive substring checks, so a tool named "skill_execute" with the input
// "run tests" qualifies.
bool executesTests(std::string_view toolName, std::string_view input) {
  return base::contains(base::toLower(toolName), "execute") &&
         base::contains(base::toLower(input), "test");
}

// An explicit null counts as absent, so textForm and the digest treat it like a missing key.
const ordered_json* member(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null())
    return nullptr;
  return &*it;
}

// The value's printed form: strings as they are, booleans and numbers as Go prints them,
// lists and objects as compact JSON.
std::string textForm(const ordered_json* v) {
  if (v == nullptr || v->is_null())
    return {};
  if (v->is_string())
    return v->get<std::string>();
  if (v->is_boolean())
    return v->get<bool>() ? "true" : "false";
  // Integers print through dump, so large values keep every digit instead of passing through
  // double.
  if (v->is_number_integer() || v->is_number_unsigned())
    return v->dump();
  if (v->is_number())
    return base::formatFloat(v->get<double>());
  return base::gojson::marshal(*v);
}

std::string trimmedLowerForm(const ordered_json& obj, const char* key) {
  return base::toLower(base::trimSpace(textForm(member(obj, key))));
}

} // namespace

bool contextOutputCompactionEnabled() {
  // Read on every call; an unset variable counts as enabled.
  return base::toLower(
             base::trimSpace(base::getEnv("QUORVEL_CONTEXT_OUTPUT_POLICY").value_or(""))) != "off";
}

std::string summarizeCompactContextValue(const ordered_json* value, int64_t limit) {
  return summarizeContextLine(textForm(value), limit);
}

bool implementationContextNeedsRefs(const ordered_json& context) {
  // Any one signal suffices: the intent compared whole against implement or fix, or the task shape
  // and the instruction compared as substrings.
  const std::string intent = trimmedLowerForm(context, "request_intent");
  return intent == "implement" || intent == "fix" ||
         base::contains(trimmedLowerForm(context, "task_shape"), "implementation") ||
         base::contains(trimmedLowerForm(context, "request_intent_instruction"),
                        "repository-grounded code change");
}

// A single non-blank code-like field in any object item is enough; items that are not objects are
// skipped.
bool structuredContextHasCodeRefs(const ordered_json& context) {
  const ordered_json* items = member(context, "items");
  if (items == nullptr || !items->is_array())
    return false;
  for (const auto& item : *items) {
    if (!item.is_object())
      continue;
    for (const char* key : {"file", "path", "source_path", "symbol", "function", "snippet"}) {
      if (!base::trimSpace(textForm(member(item, key))).empty())
        return true;
    }
  }
  return false;
}

std::optional<std::string> compactStructuredContextJSON(std::string_view text) {
  // Text that does not parse or is not a JSON object yields no digest, and the caller keeps the
  // original output.
  auto parsed = base::gojson::parse(text);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const ordered_json& ctx = *parsed;
  // Digest lines come in a fixed order: the digest keys, then items, the warning, the contract,
  // the rules and the truncation flag.
  std::vector<std::string> lines;
  for (const char* key : kDigestKeys) {
    std::string value = base::trimSpace(textForm(member(ctx, key)));
    if (!value.empty())
      lines.push_back(fmt::format("- {}: {}", key, value));
  }
  if (const ordered_json* items = member(ctx, "items");
      items && items->is_array() && !items->empty()) {
    lines.push_back(fmt::format("- items: {}", items->size()));
    // Only the first six items can get a ref line, and a non-object among them is skipped without
    // another taking its place. The overflow line counts from the total, e.g. 9 items give at most
    // six refs and "additional_items: 3".
    for (size_t i = 0; i < items->size() && i < 6; ++i) {
      const auto& item = (*items)[i];
      if (!item.is_object())
        continue;
      std::string line = "- ref";
      if (std::string file = base::trimSpace(textForm(member(item, "file"))); !file.empty())
        line += ": " + file;
      // Item summaries are flattened to one line and cut to 140 bytes.
      if (std::string summary = summarizeCompactContextValue(member(item, "summary"), 140);
          !summary.empty())
        line += " :: " + summary;
      lines.push_back(std::move(line));
    }
    if (items->size() > 6)
      lines.push_back(fmt::format("- additional_items: {}", items->size() - 6));
  }
  // The warning appears only when the context looks like an implementation task and no item names
  // a file, path, source path, symbol, function or snippet.
  if (implementationContextNeedsRefs(ctx) && !structuredContextHasCodeRefs(ctx)) {
    lines.emplace_back("- discovery_status: no_code_refs");
    lines.emplace_back("- context_warning: implementation context contained no concrete file, "
                       "symbol, or snippet refs; do not treat rules/persona-only output as "
                       "repository discovery");
  }
  // The instruction and the rules texts get 220 bytes each.
  if (std::string s = summarizeCompactContextValue(member(ctx, "request_intent_instruction"), 220);
      !s.empty())
    lines.push_back("- execution_contract: " + s);
  if (std::string s = summarizeCompactContextValue(member(ctx, "effective_rules_markdown"), 220);
      !s.empty())
    lines.push_back("- effective_rules: " + s);
  // Only a JSON true counts; the string "true" does not.
  if (const ordered_json* t = member(ctx, "truncated"); t && t->is_boolean() && t->get<bool>())
    lines.emplace_back("- context_truncated: true");
  // An object with none of the digested fields produces no digest, so the caller keeps the
  // original text.
  if (lines.empty())
    return std::nullopt;
  return base::join(lines, "\n");
}

std::string compactStructuredPromptContext(std::string_view toolName, std::string_view output) {
  // The tool name is compared as written here, not lowercased as in the other checks.
  if (!base::contains(toolName, "execute") && !base::contains(toolName, "skill"))
    return std::string(output);
  constexpr std::string_view marker = "\nCompressed Context:\n";
  // The marker includes its leading newline, so a block at the very start of the output is not
  // found.
  const auto at = output.find(marker);
  if (at == std::string_view::npos)
    return std::string(output);
  const std::string head = base::trimSpace(output.substr(0, at));
  const std::string tail = base::trimSpace(output.substr(at + marker.size()));
  if (tail.empty())
    return std::string(output);
  auto digest = compactStructuredContextJSON(tail);
  if (!digest)
    return std::string(output);
  // Example: a head of "Result" and a valid tail give "Result\n\nCompressed Context:\n-
  // request_intent: fix"; an empty head drops the blank line.
  return head + (head.empty() ? "" : "\n\n") + "Compressed Context:\n" + *digest;
}

bool shouldCompactMCPToolOutput(std::string_view toolName, std::string_view input,
                                std::string_view text) {
  const std::string lowerInput = base::toLower(input);
  const std::string lowerTool = base::toLower(toolName);
  const auto lineFeeds = std::count(text.begin(), text.end(), '\n');
  // Small, quiet outputs are left alone: under 200 bytes and under six line feeds, with neither a
  // test input nor an execute tool.
  if (text.size() < 200 && lineFeeds < 6 && !base::contains(lowerInput, "test") &&
      !base::contains(lowerTool, "execute"))
    return false;
  // Very large or very long outputs are always compacted, whatever they contain.
  if (text.size() > 10240 || lineFeeds > 64)
    return true;
  if (base::containsAny(base::toLower(text), kCompactionSignals))
    return true;
  return base::contains(lowerTool, "execute") && base::contains(lowerInput, "test");
}

std::vector<std::string> splitMCPOutputLines(std::string_view text) {
  std::vector<std::string> lines = base::split(text, "\n");
  // A trailing newline leaves an empty last element, which is dropped so it is neither counted nor
  // selected.
  if (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

size_t countMeaningfulMCPOutputLines(const std::vector<std::string>& lines) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    std::string t = base::trimSpace(l);
    // The truncation marker is not content, so an earlier cut does not raise the count.
    return !t.empty() && t != kTruncationMarker;
  }));
}

bool isInterestingMCPOutputLine(std::string_view input, std::string_view lineArg) {
  const std::string line = base::trimSpace(lineArg);
  if (line.empty())
    return false;
  // Markdown headings and bullets count as interesting by their shape alone.
  if (line.starts_with('#') || line.starts_with("- ") || line.starts_with("* "))
    return true;
  const std::string lower = base::toLower(line);
  for (auto prefix : kInterestingPrefixes) {
    if (lower.starts_with(prefix))
      return true;
  }
  if (RE2::PartialMatch(line, fileLineReferencePattern()))
    return true;
  if (base::containsAny(lower, kInterestingWords))
    return true;
  // These extra words apply only when the input mentions test. "ok " needs its trailing space, so
  // a word like "token" does not match.
  if (base::contains(base::toLower(input), "test"))
    return base::contains(lower, "ok ") || base::contains(lower, "fail");
  return false;
}

std::vector<std::string> selectInterestingMCPOutputLines(std::string_view input,
                                                         const std::vector<std::string>& lines) {
  // Each interesting line marks itself and its two neighbours. Kept lines stay in their original
  // order, so neighbouring matches merge into one block.
  std::vector<bool> marked(lines.size(), false);
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isInterestingMCPOutputLine(input, lines[i]))
      continue;
    any = true;
    marked[i] = true;
    if (i > 0)
      marked[i - 1] = true;
    if (i + 1 < lines.size())
      marked[i + 1] = true;
  }
  // An empty result tells the caller to fall back to the head and tail.
  if (!any)
    return {};
  std::vector<std::string> selected;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (marked[i])
      selected.push_back(lines[i]);
  }
  return base::dropConsecutiveDuplicateLines(selected);
}

std::vector<std::string> headTailMCPOutputLines(const std::vector<std::string>& lines, size_t head,
                                                size_t tail) {
  return base::headTailLines(lines, head, tail, kTruncationMarker);
}

bool hasStrongMCPOutputSignals(std::string_view toolName, std::string_view input,
                               std::string_view text) {
  const std::string lower = base::toLower(text);
  // The caller passes the compacted text, so a signal that survived compaction keeps the compacted
  // form.
  if (base::containsAny(lower, kCompactionSignals) || base::containsAny(lower, kExtraStrongSignals))
    return true;
  if (executesTests(toolName, input))
    return base::contains(lower, "ok ") || base::contains(lower, "fail");
  return false;
}

bool shouldFallbackToRawMCPToolOutput(std::string_view toolName, std::string_view input,
                                      std::string_view rawArg, std::string_view compactedArg) {
  const std::string raw = base::trimSpace(rawArg);
  const std::string compacted = base::trimSpace(compactedArg);
  // There is nothing to compare when either side is blank or compaction changed nothing.
  if (raw.empty() || compacted.empty() || raw == compacted)
    return false;
  const size_t a = countMeaningfulMCPOutputLines(splitMCPOutputLines(raw));
  const size_t b = countMeaningfulMCPOutputLines(splitMCPOutputLines(compacted));
  // Outputs with fewer than eight meaningful lines never fall back, and neither does a compaction
  // that still carries a strong signal.
  if (a < 8 || b == 0 || hasStrongMCPOutputSignals(toolName, input, compacted))
    return false;
  // Example: 30 meaningful lines cut to 3 fall back only when the compacted text is under an
  // eighth of the raw bytes; cut to 2 or fewer, they fall back at any size.
  return b <= 2 || (a >= 24 && b <= 4 && compacted.size() < raw.size() / 8);
}

std::string compactMCPToolOutput(std::string_view toolName, std::string_view input,
                                 std::string_view output) {
  const std::string trimmed = base::trimSpace(output);
  if (trimmed.empty())
    return {};
  // With compaction off the output is only trimmed, and the digest step is skipped too.
  if (!contextOutputCompactionEnabled())
    return trimmed;
  // Even when no further shortening happens, the text returned carries the digest in place of the
  // JSON block.
  const std::string text = compactStructuredPromptContext(toolName, trimmed);
  // The decision reads the service's text: the digest's own warning line is no signal.
  if (!shouldCompactMCPToolOutput(toolName, input, trimmed))
    return text;

  const std::vector<std::string> lines = splitMCPOutputLines(text);
  std::vector<std::string> selected = selectInterestingMCPOutputLines(input, lines);
  // No interesting line was found, so the first and last four lines are kept instead.
  if (selected.empty()) {
    selected = headTailMCPOutputLines(lines, 4, 4);
  } else if (selected.size() + 2 >= lines.size()) {
    selected = base::dropConsecutiveDuplicateLines(selected);
    selected.emplace_back(kTruncationMarker);
  }
  // When every kept line is blank the joined text would be empty, so the text before selection is
  // used instead.
  std::string joined = base::trimSpace(base::join(selected, "\n"));
  if (joined.empty())
    joined = text;
  // Any change from the input is flagged with the marker at the end.
  if (joined != text)
    joined = base::trimSpace(joined + "\n" + std::string(kTruncationMarker));

  const std::string label = std::string(toolName) + " output";
  // The label passed to the truncator names the tool, and the cut is to kCompactionBudgetBytes.
  std::string compacted = truncateTextForMCP(joined, kCompactionBudgetBytes, label).text;
  // The comparison uses text, which already holds the digest, so the fallback keeps the digest as
  // well.
  if (shouldFallbackToRawMCPToolOutput(toolName, input, text, compacted))
    return truncateTextForMCP(text, kCompactionBudgetBytes, label).text;
  return compacted;
}

} // namespace mcpserver
