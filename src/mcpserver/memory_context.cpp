/*
 * Derives structured metadata for a memory entry from its title and content: ticket IDs, one
 * coarse domain, the file paths touched and likely code symbols, with each list deduplicated
 * case-insensitively. buildStructuredMemoryContext merges these findings into the caller's JSON
 * object and adds only the non-empty ones. It then stamps the object with structured_by and sorts
 * its keys before converting it.
 */
#include "mcpserver/memory_context.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/gojson.h"
#include "base/text.h"

namespace mcpserver {

namespace {

// Compiled once on first use. Callers uppercase the text first, so "abc-12 fix" yields ABC-12.
const RE2& ticketIDPattern() {
  static const RE2 re(R"((?i)\b([A-Z][A-Z0-9]+-\d+)\b)");
  return re;
}

// Bytes that make up a word in extractLikelySymbols; any other byte separates words.
bool isSymbolByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '/' || c == '.' || c == ':';
}

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

// Within a word built from symbol bytes, only '.' and ':' from this set can occur, so "Handler:"
// becomes "Handler".
std::string_view trimPunctuation(std::string_view w) {
  constexpr std::string_view cut = ".,:;!?()[]{}\"'";
  while (!w.empty() && cut.find(w.front()) != std::string_view::npos)
    w.remove_prefix(1);
  while (!w.empty() && cut.find(w.back()) != std::string_view::npos)
    w.remove_suffix(1);
  return w;
}

} // namespace

// Trims each value, drops blanks, and keeps the first spelling and position of each
// case-insensitive value: Foo, " foo ", Bar gives Foo, Bar.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string t = base::trimSpace(v);
    if (t.empty() || !seen.insert(base::toLower(t)).second)
      continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The sort is by bytes, so uppercase words come before lowercase ones.
std::vector<std::string> sortedStringSet(const std::vector<std::string>& values) {
  std::vector<std::string> out = uniqueStrings(values);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> extractTicketIDs(std::string_view text) {
  const std::string upper = base::toUpper(text);
  re2::StringPiece input(upper);
  std::vector<std::string> found;
  std::string match;
  while (RE2::FindAndConsume(&input, ticketIDPattern(), &match))
    found.push_back(match);
  return uniqueStrings(found);
}

// The first match in this order wins, so text naming both billing and login gives billing.
std::string inferMemoryDomain(std::string_view text) {
  const std::string lower = base::toLower(text);
  if (base::contains(lower, "bulk provisioning"))
    return "bulk provisioning";
  if (base::contains(lower, "billing") || base::contains(lower, "invoice"))
    return "billing";
  if (base::contains(lower, "auth") || base::contains(lower, "login"))
    return "auth";
  if (base::contains(lower, "retrieval") || base::contains(lower, "context"))
    return "retrieval";
  return {};
}

std::vector<std::string> extractLikelySymbols(std::string_view text) {
  std::vector<std::string> taken;
  size_t i = 0;
  // Stops once eight candidates are taken. They are counted before deduplication, so repeated
  // words can leave fewer than eight.
  while (i < text.size() && taken.size() < 8) {
    if (!isSymbolByte(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && isSymbolByte(text[i]))
      ++i;
    std::string_view word = trimPunctuation(text.substr(start, i - start));
    // Words shorter than four bytes, or containing a slash or a dot, are skipped as paths or
    // dotted names.
    if (word.size() < 4 || word.find('/') != std::string_view::npos ||
        word.find('.') != std::string_view::npos)
      continue;
    // A word needs an uppercase first byte and at least one more uppercase byte later:
    // ContextResult qualifies, but Context does not.
    if (isUpper(word[0]) && std::any_of(word.begin() + 1, word.end(), isUpper))
      taken.emplace_back(word);
  }
  return uniqueStrings(taken);
}

quorvel::JSONObject buildStructuredMemoryContext(const nlohmann::ordered_json* callerContext,
                                                 std::string_view title, std::string_view content,
                                                 const std::optional<std::string>& sourcePath,
                                                 const quorvel::List<quorvel::File>& files) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A null or non-object caller context leaves an empty object. Otherwise the caller's keys are
  // kept unless a non-empty finding below overwrites them.
  if (callerContext != nullptr && callerContext->is_object())
    out = *callerContext;
  const std::string text = base::trimSpace(std::string(title) + "\n" + std::string(content));

  if (auto tickets = extractTicketIDs(text); !tickets.empty())
    out["tickets"] = tickets;
  if (auto domain = inferMemoryDomain(text); !domain.empty())
    out["domain"] = domain;
  std::vector<std::string> paths;
  // The source path comes before each file's path, so it keeps the first place after
  // deduplication.
  if (sourcePath)
    paths.push_back(*sourcePath);
  for (const auto& f : files)
    paths.push_back(f.SourcePath);
  if (auto touched = uniqueStrings(paths); !touched.empty())
    out["files_touched"] = touched;
  if (auto symbols = extractLikelySymbols(text); !symbols.empty())
    out["symbols"] = symbols;
  out["structured_by"] = "quorvel_mcp";
  // A free object: written with its keys in order, as the service's maps are.
  base::gojson::sortKeys(out);
  return quorvel::JSONObject::from(out);
}

} // namespace mcpserver
