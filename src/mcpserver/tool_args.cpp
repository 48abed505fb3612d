/*
 * Reads a tool call's arguments out of a JSON value with lenient typing, and shortens long
 * argument texts inside error answers. Every getter goes through member, which yields nullptr when
 * the arguments are not an object or lack the key, so a wrong type or a missing key falls back to
 * the caller's default. cutQuotedArguments collects every long string in the arguments with
 * longTexts. It then rewrites each occurrence of those strings in the error text in three
 * spellings: as written, Go-quoted, and JSON-escaped.
 */
#include "mcpserver/tool_args.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "mcpserver/context_render.h"

namespace mcpserver {

namespace {

// A function-local static, so the fallback reference handed out by getArgs lives for the whole
// program.
const Args& emptyArgs() {
  static const Args empty = Args::object();
  return empty;
}

// Arrays, strings, numbers and null are treated as having no members, so every getter falls back
// to its default on them.
const Args* member(const Args& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Walks the value depth first through arrays and objects alike, so texts nested at any depth are
// collected; object keys are not. The length test uses the trimmed text, so surrounding spaces do
// not push a text over the limit.
void longTexts(const Args& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    std::string s = base::trimSpace(v.get_ref<const std::string&>());
    if (s.size() > kQuotedArgumentBytes)
      out.push_back(std::move(s));
  } else if (v.is_structured()) {
    for (const Args& item : v)
      longTexts(item, out);
  }
}

} // namespace

namespace {

// The text between the quotes of a quoted form.
std::string inner(std::string quoted) {
  // Drops the first and last byte, which for goQuote and JSON dump output are the surrounding
  // double quotes; inputs shorter than two bytes come back unchanged.
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
}

// Each occurrence of `needle` in `text` replaced; whether there was one.
bool replaceEach(std::string& text, const std::string& needle, const std::string& with) {
  // An empty needle would match at every position without advancing; a text shorter than the
  // needle cannot hold it.
  if (needle.empty() || text.size() < needle.size())
    return false;
  std::string out;
  size_t from = 0;
  // Copies the span before each match and then the replacement; the search resumes past the match,
  // so inserted text is never searched again.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from).append(with);
    from = at + needle.size();
  }
  // from stays 0 only when nothing matched, since a match at position 0 still moves from to the
  // needle's length.
  if (from == 0)
    return false;
  out.append(text, from);
  text = std::move(out);
  return true;
}

} // namespace

std::string cutQuotedArguments(std::string text, const Args& args) {
  // A text no longer than the limit cannot contain an argument longer than it, so nothing needs
  // scanning.
  if (text.size() <= kQuotedArgumentBytes)
    return text;
  std::vector<std::string> quoted;
  longTexts(args, quoted);
  // The longest first, so one that holds a shorter one is cut whole.
  std::sort(quoted.begin(), quoted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& arg : quoted) {
    // Example: a 500-byte argument becomes its first 200 bytes (fewer when byte 200 falls inside a
    // multibyte character) followed by "…(500 bytes)".
    const std::string head(cutAtCharBoundary(arg, kQuotedArgumentBytes));
    const std::string tail = "…(" + std::to_string(arg.size()) + " bytes)";
    // As written, and as a message quotes it with its line breaks, tabs and quotes escaped.
    replaceEach(text, arg, head + tail);
    replaceEach(text, inner(base::goQuote(arg)), inner(base::goQuote(head)) + tail);
    // The replace error handler keeps invalid UTF-8 in an argument from throwing while it is
    // escaped.
    replaceEach(
        text,
        inner(nlohmann::json(arg).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
        inner(nlohmann::json(head).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
            tail);
  }
  return text;
}

const Args& getArgs(const mcp::ToolRequest& request) {
  const Args& v = request.arguments.get();
  return v.is_object() ? v : emptyArgs();
}

std::string getStringArg(const Args& args, std::string_view key, std::string_view def) {
  const Args* v = member(args, key);
  if (v == nullptr || !v->is_string())
    return std::string(def);
  return v->get<std::string>();
}

bool hasStringArg(const Args& args, std::string_view key) {
  const Args* v = member(args, key);
  return v != nullptr && v->is_string();
}

// Texts other than the eight listed, such as "on" or "2", fall back to def, just as numbers and
// null do.
bool getBoolArg(const Args& args, std::string_view key, bool def) {
  const Args* v = member(args, key);
  if (v == nullptr)
    return def;
  if (v->is_boolean())
    return v->get<bool>();
  if (!v->is_string())
    return def;
  std::string t = base::toLower(base::trimSpace(v->get<std::string>()));
  if (t == "1" || t == "y" || t == "yes" || t == "true")
    return true;
  if (t == "0" || t == "n" || t == "no" || t == "false")
    return false;
  return def;
}

const Args* getMapArg(const Args& args, std::string_view key) {
  const Args* v = member(args, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Integers and floats alike are converted to double, so integers beyond 2^53 lose precision here.
double getFloatArg(const Args& args, std::string_view key, double def) {
  const Args* v = member(args, key);
  if (v == nullptr || !v->is_number())
    return def;
  return v->get<double>();
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = base::trimSpace(v);
    if (!t.empty())
      return t;
  }
  return {};
}

// Example: 3.9 gives 3 and -3.9 gives -3, while 1e300 clamps to the int64 maximum. The bounds use
// >= and <= because the limit itself is 2^63, which no int64 can hold.
int64_t wholeNumber(double v) {
  if (std::isnan(v))
    return 0;
  constexpr double kMax = 9223372036854775807.0; // rounds up to 2^63
  if (v >= kMax)
    return std::numeric_limits<int64_t>::max();
  if (v <= -kMax)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

} // namespace mcpserver
