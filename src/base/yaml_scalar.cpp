#include "base/yaml_scalar.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/text.h"

namespace base {
namespace {

// Moves `i` past at most `max` characters of `set`; returns how many it passed.
size_t skip(std::string_view s, size_t& i, std::string_view set,
            size_t max = std::string_view::npos) {
  size_t n = 0;
  while (i < s.size() && n < max && set.find(s[i]) != std::string_view::npos)
    ++i, ++n;
  return n;
}

constexpr std::string_view kDigits = "0123456789";

// Integers as a YAML 1.2 reader with Go's base-prefix parsing sees them (underscores removed).
bool looksInt(std::string_view s) {
  size_t i = 0;
  skip(s, i, "+-", 1);
  std::string_view set = kDigits;
  if (s.size() > i + 2 && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X')
      set = "0123456789abcdefABCDEF";
    if (p == 'o' || p == 'O')
      set = "01234567";
    if (p == 'b' || p == 'B')
      set = "01";
    if (set != kDigits)
      i += 2;
  }
  return skip(s, i, set) > 0 && i == s.size();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool looksFloat(std::string_view s) {
  size_t i = 0;
  skip(s, i, "+-", 1);
  if (skip(s, i, kDigits) == 0) {
    if (skip(s, i, ".", 1) == 0 || skip(s, i, kDigits) == 0)
      return false;
  } else if (skip(s, i, ".", 1) == 1) {
    skip(s, i, kDigits);
  }
  if (skip(s, i, "eE", 1) == 1) {
    skip(s, i, "+-", 1);
    if (skip(s, i, kDigits) == 0)
      return false;
  }
  return i == s.size();
}

// Sexagesimal numbers of YAML 1.1 (1:20, 190:20:30.15), which older readers take as numbers.
bool looksBase60(std::string_view s) {
  size_t i = 0;
  skip(s, i, "+-", 1);
  if (skip(s, i, kDigits, 1) == 0)
    return false;
  skip(s, i, "0123456789_");
  int groups = 0;
  while (skip(s, i, ":", 1) == 1) {
    const size_t start = i;
    const size_t n = skip(s, i, kDigits, 2);
    if (n == 0 || (n == 2 && s[start] > '5'))
      return false;
    ++groups;
  }
  if (groups == 0)
    return false;
  if (skip(s, i, ".", 1) == 1)
    skip(s, i, "0123456789_");
  return i == s.size();
}

// 2006-1-2 with an optional time part: YAML readers turn these into timestamps.
bool looksTimestamp(std::string_view s) {
  size_t i = 0;
  if (skip(s, i, kDigits) != 4 || skip(s, i, "-", 1) == 0)
    return false;
  if (skip(s, i, kDigits, 2) == 0 || skip(s, i, "-", 1) == 0)
    return false;
  if (skip(s, i, kDigits, 2) == 0)
    return false;
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

bool resolvesToNonString(std::string_view s) {
  static constexpr std::array<std::string_view, 40> words = {
      "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
      "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",    "NO",
      "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
      "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN",  "<<",    ""};
  for (auto w : words)
    if (s == w)
      return true;
  // Only scalars that start like a number are read as one.
  if (std::string_view("+-.0123456789").find(s.front()) == std::string_view::npos)
    return false;
  std::string plain;
  for (char c : s)
    if (c != '_')
      plain.push_back(c);
  return looksInt(plain) || looksFloat(plain) || looksBase60(s) || looksTimestamp(s);
}

bool isBlankOrEnd(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

// Characters that need an escape in any YAML scalar: controls, DEL, C1 controls (NEL aside),
// the BOM and invalid UTF-8.
bool needsEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, size] = base::decodeRune(s.substr(i));
    if (r == 0xFFFD && size == 1)
      return true;
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0 && r != 0x85) || r == 0xFEFF)
      return true;
    i += size;
  }
  return false;
}

// Whether a block-context plain scalar would be read back differently because of YAML's
// indicators or surrounding blanks.
bool plainForbidden(std::string_view s) {
  if (s.front() == ' ' || s.back() == ' ')
    return true;
  if (s.starts_with("---") || s.starts_with("..."))
    return true;
  static constexpr std::string_view alwaysFirst = "#,[]{}&*!|>'\"%@`";
  if (alwaysFirst.find(s.front()) != std::string_view::npos)
    return true;
  if ((s.front() == '?' || s.front() == ':' || s.front() == '-') && isBlankOrEnd(s, 1))
    return true;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':' && isBlankOrEnd(s, i + 1))
      return true;
    if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t'))
      return true;
  }
  return false;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\0':
      out += "\\0";
      continue;
    case '\a':
      out += "\\a";
      continue;
    case '\b':
      out += "\\b";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\v':
      out += "\\v";
      continue;
    case '\f':
      out += "\\f";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case 0x1b:
      out += "\\e";
      continue;
    default:
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

} // namespace

std::string yamlScalar(std::string_view s) {
  if (resolvesToNonString(s) || needsEscapes(s))
    return doubleQuoted(s);
  if (plainForbidden(s))
    return singleQuoted(s);
  return std::string(s);
}

} // namespace base
