/*
 * Turns a run's generated text into plain text for the terminal. sanitizeGeneratedText is the
 * entry point: a trimmed answer that parses as a JSON object goes through structuredText, which
 * either blanks an execution payload or picks an item summary. Anything else goes through
 * markdownToPlainText line by line, using isDivider, trimRightBlanks and plainLine.
 * stripTerminalControls runs last on every path, so a chosen summary also loses its control
 * characters.
 */
#include "cmd/run/generated_text.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/gojson.h"
#include "base/text.h"

namespace cmd {
namespace {

// A markdown link: the shortest bracketed text, then the shortest parenthesised target.
const RE2& markdownLinkPattern() {
  // Lazy quantifiers keep two links on one line apart: "[a](b) and [c](d)" gives two matches
  // rather than one spanning both.
  static const RE2 re(R"(\[(.*?)\]\((.*?)\))");
  return re;
}

// A thematic break such as "---", "* * *" or "___" has at least three characters, all of them
// dash, star, underscore, space or tab; "--" is too short to count.
bool isDivider(std::string_view line) {
  if (line.size() < 3)
    return false;
  for (char c : line) {
    if (c != '-' && c != '*' && c != '_' && c != ' ' && c != '\t')
      return false;
  }
  return true;
}

std::string trimRightBlanks(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t'))
    --end;
  return std::string(s.substr(0, end));
}

// Strips one quote marker and every leading "#", turns "* " and "+ " bullets into "- ", rewrites
// links, then deletes bold, underline and backtick marks anywhere in the line; single stars stay,
// so "*em*" survives.
std::string plainLine(std::string line) {
  if (base::hasPrefix(line, ">"))
    line = base::trimSpace(std::string_view(line).substr(1));
  while (base::hasPrefix(line, "#"))
    line = base::trimSpace(std::string_view(line).substr(1));
  if (base::hasPrefix(line, "- ") || base::hasPrefix(line, "* ") || base::hasPrefix(line, "+ "))
    line = "- " + base::trimSpace(std::string_view(line).substr(2));
  RE2::GlobalReplace(&line, markdownLinkPattern(), R"(\1 (\2))");
  for (std::string_view mark : {"**", "__", "`"})
    line = base::replaceAll(line, mark, "");
  return base::trimSpace(line);
}

// The summary member of an item, trimmed; nothing when it is not a text.
std::string trimmedStringMember(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return "";
  return base::trimSpace(it->get<std::string>());
}

// The text to show for a JSON object answer; nullopt when the object is no such payload.
std::optional<std::string> structuredText(const nlohmann::ordered_json& obj) {
  // Any of these keys marks an execution payload whose text is not shown; the empty string, unlike
  // nullopt, stops sanitizeGeneratedText from falling back to markdown.
  for (const char* key : {"code_edits", "proposed_actions", "runtime_state"}) {
    if (obj.contains(key))
      return std::string();
  }
  auto items = obj.find("items");
  if (items == obj.end() || !items->is_array() || items->empty())
    return std::nullopt;
  std::optional<std::string> first;
  for (const auto& item : *items) {
    if (!item.is_object())
      continue;
    std::string summary = trimmedStringMember(item, "summary");
    if (summary.empty())
      continue;
    // An item whose trimmed file member is last_assistant_answer, in any case, wins at once, even
    // over earlier summaries; otherwise the first non-empty summary is used.
    if (base::equalFold(trimmedStringMember(item, "file"), "last_assistant_answer"))
      return markdownToPlainText(summary);
    if (!first)
      first = summary;
  }
  if (first)
    return markdownToPlainText(*first);
  return std::nullopt;
}

} // namespace

std::string stripTerminalControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto [r, size] = base::decodeRune(text.substr(i));
    // Carriage return, escape and backspace are dropped, while line feed and tab stay; DEL and the
    // C1 code points U+0080 to U+009F are dropped as well.
    bool control = (r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7f && r <= 0x9f);
    // An invalid byte decodes as U+FFFD of size 1 and is kept as it was.
    if (!control)
      out.append(text.substr(i, size));
    i += size;
  }
  return out;
}

std::string markdownToPlainText(std::string_view text) {
  // Blank input comes back unchanged and untrimmed.
  if (base::trimSpace(text).empty())
    return std::string(text);
  std::vector<std::string> lines;
  bool inCode = false;
  for (const std::string& raw : base::split(text, "\n")) {
    // Every line is trimmed on both sides, so indentation is lost, inside code blocks as well.
    std::string line = base::trimSpace(trimRightBlanks(raw));
    // A fence line such as "```cpp" is dropped itself and toggles code mode; an unclosed fence
    // keeps the rest of the text in code mode.
    if (base::hasPrefix(line, "```")) {
      inCode = !inCode;
      continue;
    }
    if (inCode) {
      // Inside code, empty lines are dropped rather than kept as paragraph breaks.
      if (!line.empty())
        lines.push_back(std::move(line));
      continue;
    }
    if (line.empty()) {
      lines.emplace_back();
      continue;
    }
    if (isDivider(line))
      continue;
    line = plainLine(std::move(line));
    // A line that plainLine empties, such as a lone "#", is dropped and does not count as a blank
    // separator.
    if (!line.empty())
      lines.push_back(std::move(line));
  }
  std::vector<std::string> kept;
  for (auto& line : lines) {
    // Collapses runs of empty lines: "a", "", "", "b" keeps a single empty line between a and b.
    if (line.empty() && !kept.empty() && kept.back().empty())
      continue;
    kept.push_back(std::move(line));
  }
  return base::trimSpace(base::join(kept, "\n"));
}

std::string sanitizeGeneratedText(std::string_view text) {
  std::string trimmed = base::trimSpace(text);
  std::optional<std::string> result;
  // Only objects are treated as payloads; a JSON array or unparsable text reaches the markdown
  // path below.
  if (base::hasPrefix(trimmed, "{") || base::hasPrefix(trimmed, "[")) {
    auto parsed = base::gojson::parse(trimmed);
    if (parsed && parsed->is_object())
      result = structuredText(*parsed);
  }
  // Falls back to markdown on the untrimmed text when the answer is not an object or
  // structuredText found nothing.
  if (!result)
    result = markdownToPlainText(text);
  return stripTerminalControls(*result);
}

} // namespace cmd
