#include "edit/kv_edit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

// toml++ is used header-only, and only here: it parses every TOML result before it is written.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"

namespace edit {

namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What an edit keeps of the file around its lines: a byte-order mark, CR LF line ends (the
// lines an edit writes get them too) and a missing final line feed.
struct fileLayout {
  bool byteOrderMark = false;
  bool crlf = false;
  bool finalNewline = true;
};

fileLayout layoutOf(const std::optional<std::string>& content) {
  fileLayout layout;
  if (!content || content->empty())
    return layout;
  std::string_view s = *content;
  layout.byteOrderMark = s.starts_with(kByteOrderMark);
  const size_t end = s.find('\n');
  layout.crlf = end != std::string_view::npos && end > 0 && s[end - 1] == '\r';
  layout.finalNewline = s.back() == '\n';
  return layout;
}

// Trailing line feeds are dropped; a carriage return stays part of its line, and a byte-order
// mark is not part of the first one. Only an empty file has no lines: a file of line feeds
// alone is one empty line.
Lines splitLines(const std::optional<std::string>& content) {
  if (!content || content->empty())
    return {};
  std::string_view s = *content;
  if (s.starts_with(kByteOrderMark))
    s.remove_prefix(kByteOrderMark.size());
  while (!s.empty() && s.back() == '\n')
    s.remove_suffix(1);
  return base::split(s, "\n");
}

std::string joinLines(const Lines& lines, const fileLayout& layout = {}) {
  if (lines.empty())
    return "";
  std::string out = layout.byteOrderMark ? std::string(kByteOrderMark) : std::string();
  out += base::join(lines, "\n");
  if (layout.finalNewline)
    out += '\n';
  return out;
}

// A line the edit writes, with the file's line end.
std::string written(std::string line, const fileLayout& layout) {
  if (layout.crlf)
    line += '\r';
  return line;
}

std::string slashPath(std::string_view displayPath) {
  return std::filesystem::path(displayPath).generic_string();
}

// The edited lines as the file's text, in the layout of what was read.
std::string joinEdit(const std::optional<std::string>& old, const Lines& out) {
  return joinLines(out, layoutOf(old));
}

// The key part of a line: text before the first of `separators` found (tried in order), trimmed.
std::optional<std::string> keyPart(std::string_view line, std::string_view separators) {
  for (char sep : separators) {
    auto pos = line.find(sep);
    if (pos != std::string_view::npos)
      return base::trimSpace(line.substr(0, pos));
  }
  return std::nullopt;
}

bool neverMatches(std::string_view trimmed, std::string_view commentChars) {
  return trimmed.empty() || commentChars.find(trimmed.front()) != std::string_view::npos;
}

bool lineMatches(std::string_view line, std::string_view key, std::string_view commentChars,
                 std::string_view separators) {
  auto trimmed = base::trimSpace(line);
  if (neverMatches(trimmed, commentChars))
    return false;
  auto part = keyPart(trimmed, separators);
  return part && *part == key;
}

// Properties: a line that ends in an odd number of backslashes goes on in the next line, so a
// key's value runs to the first line that does not. A comment line never goes on.
size_t propertiesValueEnd(const Lines& lines, size_t at) {
  const auto continues = [](std::string_view line) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    size_t run = 0;
    while (run < line.size() && line[line.size() - 1 - run] == '\\')
      ++run;
    return run % 2 == 1;
  };
  size_t last = at;
  while (last + 1 < lines.size() && continues(lines[last]))
    ++last;
  return last;
}

struct flatFormat {
  std::string_view name; // in "… key %s not found in %s"
  std::string_view commentChars;
  std::string_view separators;
  // The last line of the value that begins on lines[at] (properties continue lines with "\").
  size_t (*valueEnd)(const Lines& lines, size_t at) = nullptr;
};

base::Result<std::string> updateFlatFile(const flatFormat& format,
                                         const std::optional<std::string>& old,
                                         std::string_view displayPath, std::string_view key,
                                         std::string_view value, bool remove) {
  const std::string newLine = written(std::string(key) + "=" + std::string(value), layoutOf(old));
  Lines lines = splitLines(old);
  Lines out;
  bool matched = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool content = !neverMatches(base::trimSpace(lines[i]), format.commentChars);
    const size_t last = format.valueEnd && content ? format.valueEnd(lines, i) : i;
    if (!lineMatches(lines[i], key, format.commentChars, format.separators)) {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                 lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    } else {
      matched = true;
      if (!remove)
        out.push_back(newLine);
    }
    i = last;
  }
  if (!matched) {
    if (remove)
      return base::fail(std::string(format.name) + " key " + std::string(key) + " not found in " +
                        slashPath(displayPath));
    out.push_back(newLine);
  }
  return joinEdit(old, out);
}

std::optional<std::string> headerName(std::string_view line) {
  auto trimmed = base::trimSpace(line);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']')
    return std::nullopt;
  return base::trimSpace(std::string_view(trimmed).substr(1, trimmed.size() - 2));
}

bool isBlankOrComment(std::string_view line, std::string_view commentChars) {
  auto trimmed = base::trimSpace(line);
  return trimmed.empty() || commentChars.find(trimmed.front()) != std::string_view::npos;
}

struct sectionedFormat {
  std::string_view name; // "ini" or "toml"
  std::string_view commentChars;
  bool (*matches)(std::string_view, std::string_view, std::string_view, std::string_view);
  // TOML: a key without a section is a top-level key. It lives before the first table header
  // (a key written below a header would belong to that table), so only those lines match and a
  // new one goes there too.
  bool topLevelBeforeHeaders = false;
  // TOML: the index of the last line of the value that begins on lines[at] (an array, an inline
  // table or a string over several lines); INI values are one line.
  size_t (*valueEnd)(const Lines& lines, size_t at) = nullptr;
  // TOML: the comment that ends the value of lines[at..last], with the blanks before it, which a
  // set keeps after the new value.
  std::string (*trailingComment)(const Lines& lines, size_t at, size_t last) = nullptr;
};

// The lines after setting (`newLine`) or removing the key at `keyPath`, in memory. A key line
// and the further lines of its value are one unit: matched, replaced and removed together, and
// never read as headers or keys themselves.
base::Result<Lines> editSectionedLines(const sectionedFormat& format, const Lines& lines,
                                       std::string_view displayPath, std::string_view keyPath,
                                       const std::string& entry, bool remove,
                                       const fileLayout& layout) {
  const std::string newLine = written(entry, layout);
  auto [section, key] = splitINIKeyPath(keyPath);
  Lines out;
  std::string current;
  bool matched = false;
  bool done = false;
  const bool topLevel = format.topLevelBeforeHeaders && section.empty();
  std::optional<size_t> firstHeader;   // its index in `out`
  std::optional<size_t> afterTopLines; // index in `out` after the last top-level content line
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (auto name = headerName(line)) {
      if (!firstHeader)
        firstHeader = out.size();
      if (!remove && !done && !section.empty() && current == section) {
        // The target section ends here: the key goes before the blank and comment lines that
        // close it, so they keep introducing the next section.
        size_t at = out.size();
        while (at > 0 && isBlankOrComment(out[at - 1], format.commentChars))
          --at;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), newLine);
        done = true;
      }
      out.push_back(line);
      current = std::move(*name);
      continue;
    }
    const bool content = !isBlankOrComment(line, format.commentChars);
    const size_t last = format.valueEnd && content ? format.valueEnd(lines, i) : i;
    if ((!topLevel || !firstHeader) && format.matches(line, current, section, key)) {
      matched = true;
      if (!remove) {
        out.push_back(format.trailingComment
                          ? written(entry + format.trailingComment(lines, i, last), layout)
                          : newLine);
        done = true;
      }
    } else {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                 lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    }
    i = last;
    if (!firstHeader && content)
      afterTopLines = out.size();
  }
  if (remove && !matched)
    return base::fail(std::string(format.name) + " key " + std::string(keyPath) + " not found in " +
                      slashPath(displayPath));
  if (!remove && !done && topLevel && firstHeader) {
    size_t at = afterTopLines.value_or(*firstHeader);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), newLine);
    done = true;
  }
  if (!remove && !done) {
    if (!section.empty() && !hasINISection(lines, section)) {
      if (!out.empty() && !base::trimSpace(out.back()).empty())
        out.push_back(written("", layout));
      out.push_back(written("[" + section + "]", layout));
    }
    out.push_back(newLine);
  }
  return out;
}

base::Result<void> checkKeyPath(const sectionedFormat& format, std::string_view keyPath) {
  if (splitINIKeyPath(keyPath).second.empty())
    return base::fail("invalid " + std::string(format.name) + " key path " +
                      base::goQuote(keyPath));
  return {};
}

// Where a TOML value that begins on lines[at] ends. Strings, comments and brackets are followed
// across lines until the value's opening bracket or triple quote closes; a value that never
// closes ends on its own line (such a file does not parse, and the edit refuses it first).
size_t tomlValueEnd(const Lines& lines, size_t at) {
  const std::string& first = lines[at];
  size_t col = first.find('=');
  if (col == std::string::npos)
    return at;
  col = first.find_first_not_of(" \t", col + 1);
  if (col == std::string::npos)
    return at;
  const std::string_view start = std::string_view(first).substr(col);
  if (start.front() != '[' && start.front() != '{' && !start.starts_with("\"\"\"") &&
      !start.starts_with("'''"))
    return at;
  int depth = 0;
  std::string_view quote; // the open string's delimiter: ", ', """ or '''
  size_t i = col;
  for (size_t line = at; line < lines.size(); ++line, i = 0) {
    const std::string_view text = lines[line];
    while (i < text.size()) {
      if (!quote.empty()) {
        if (quote[0] == '"' && text[i] == '\\') {
          i += 2;
        } else if (text.substr(i, quote.size()) == quote) {
          i += quote.size();
          // Up to two further quotation marks are the content's last characters.
          while (quote.size() == 3 && i < text.size() && text[i] == quote[0])
            ++i;
          quote = {};
          if (depth == 0)
            return line;
        } else {
          ++i;
        }
        continue;
      }
      const char c = text[i];
      if (c == '#')
        break;
      if (c == '"' || c == '\'') {
        quote = text.substr(i, text.substr(i, 3) == std::string(3, c) ? 3 : 1);
        i += quote.size();
        continue;
      }
      if (c == '[' || c == '{')
        ++depth;
      else if ((c == ']' || c == '}') && --depth == 0)
        return line;
      ++i;
    }
    if (quote.size() == 1) // a one-line string never spans lines
      quote = {};
  }
  return at;
}

// INI: the lines after a key that are indented deeper than it continue its value, blank lines
// between them included.
size_t iniValueEnd(const Lines& lines, size_t at) {
  const auto indent = [](std::string_view line) { return line.find_first_not_of(" \t"); };
  const size_t own = indent(lines[at]);
  size_t last = at;
  for (size_t next = at + 1; next < lines.size(); ++next) {
    if (base::trimSpace(lines[next]).empty())
      continue;
    if (indent(lines[next]) <= own)
      break;
    last = next;
  }
  return last;
}

const sectionedFormat kINI{"ini", "#;", iniLineMatchesKey, false, iniValueEnd};
// The comment after a TOML value (`version = "15.3.0"  #:version`): the first "#" outside
// strings once the value's brackets have closed on its last line, with the blanks before it.
std::string tomlTrailingComment(const Lines& lines, size_t at, size_t last) {
  int depth = 0;
  std::string_view quote;
  for (size_t line = at; line <= last; ++line) {
    std::string_view text = lines[line];
    if (text.ends_with('\r'))
      text.remove_suffix(1);
    size_t i = line == at ? text.find('=') + 1 : 0;
    while (i < text.size()) {
      if (!quote.empty()) {
        if (quote[0] == '"' && text[i] == '\\') {
          i += 2;
        } else if (text.substr(i, quote.size()) == quote) {
          i += quote.size();
          quote = {};
        } else {
          ++i;
        }
        continue;
      }
      const char c = text[i];
      if (c == '#') {
        if (line != last || depth > 0)
          break; // a comment inside the value
        size_t from = i;
        while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t'))
          --from;
        std::string comment(text.substr(from));
        return from == i ? " " + comment : comment;
      }
      if (c == '"' || c == '\'') {
        quote = text.substr(i, text.substr(i, 3) == std::string(3, c) ? 3 : 1);
        i += quote.size();
        continue;
      }
      if (c == '[' || c == '{')
        ++depth;
      else if (c == ']' || c == '}')
        --depth;
      ++i;
    }
    if (quote.size() == 1)
      quote = {};
  }
  return "";
}

const sectionedFormat kTOML{"toml", "#",          tomlLineMatchesKey,
                            true,   tomlValueEnd, tomlTrailingComment};

bool isDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// A floating-point literal: decimal with optional fraction and exponent, or a hexadecimal float
// with a p exponent; underscores only between digits; inf, infinity and nan in any case. A value
// beyond the double range does not count.
bool readsAsNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-'))
    s.remove_prefix(1);
  auto lower = base::toLower(s);
  if (lower == "inf" || lower == "infinity" || lower == "nan")
    return true;
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t i = hex ? 2 : 0;
  std::string plain(s.substr(0, i));
  size_t mantissaDigits = 0;
  auto digitRun = [&](bool hexDigits, size_t* count) {
    while (i < s.size()) {
      char c = s[i];
      if (isDigitOf(c, hexDigits)) {
        plain += c;
        ++*count;
      } else if (c == '_') {
        if (i == 0 || !isDigitOf(s[i - 1], hexDigits) || i + 1 >= s.size() ||
            !isDigitOf(s[i + 1], hexDigits))
          return false;
      } else {
        break;
      }
      ++i;
    }
    return true;
  };
  if (!digitRun(hex, &mantissaDigits))
    return false;
  if (i < s.size() && s[i] == '.') {
    plain += '.';
    ++i;
    if (!digitRun(hex, &mantissaDigits))
      return false;
  }
  if (mantissaDigits == 0)
    return false;
  char expChar = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == expChar || s[i] == expChar - 'a' + 'A')) {
    plain += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      plain += s[i++];
    size_t expDigits = 0;
    if (!digitRun(false, &expDigits) || expDigits == 0)
      return false;
  } else if (hex) {
    return false;
  }
  if (i != s.size())
    return false;
  double v = std::strtod(plain.c_str(), nullptr);
  return !std::isinf(v);
}

// Decimal digits with single underscores between them. TOML's integer part (`leadingZero`
// false) allows no leading zero before further digits; fractions and exponents do.
bool tomlDigits(std::string_view s, bool leadingZero) {
  if (s.empty() || s.front() == '_' || s.back() == '_')
    return false;
  if (!leadingZero && s.size() > 1 && s[0] == '0')
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' ? s[i + 1] == '_' : !isDigitOf(s[i], false))
      return false;
  }
  return true;
}

// A TOML decimal integer within 64 bits or a TOML float (inf and nan in lower case only).
bool tomlNumber(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-'))
    body.remove_prefix(1);
  if (body == "inf" || body == "nan")
    return true;
  size_t end = body.find_first_of(".eE");
  if (!tomlDigits(body.substr(0, end), false))
    return false;
  if (end == std::string_view::npos) {
    std::string digits;
    for (char c : s)
      if (c != '_' && c != '+')
        digits += c;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() && ptr == digits.data() + digits.size();
  }
  std::string_view rest = body.substr(end);
  if (rest.front() == '.') {
    size_t exp = rest.find_first_of("eE");
    if (!tomlDigits(rest.substr(1, exp == std::string_view::npos ? exp : exp - 1), true))
      return false;
    rest = exp == std::string_view::npos ? std::string_view() : rest.substr(exp);
  }
  if (!rest.empty()) {
    rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
      rest.remove_prefix(1);
    if (!tomlDigits(rest, true))
      return false;
  }
  return true; // the caller has already refused a value beyond the double range
}

bool isHexDigits(std::string_view s, size_t n) {
  return s.size() >= n && std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n),
                                      [](char c) { return isDigitOf(c, true); });
}

// One escape of a basic string after its backslash; `size` gets its length.
bool tomlEscape(std::string_view s, size_t* size) {
  if (s.empty())
    return false;
  if (std::string_view("btnfr\"\\").find(s[0]) != std::string_view::npos) {
    *size = 1;
    return true;
  }
  size_t digits = s[0] == 'u' ? 4 : s[0] == 'U' ? 8 : 0;
  if (digits == 0 || !isHexDigits(s.substr(1), digits))
    return false;
  uint32_t code = 0;
  std::from_chars(s.data() + 1, s.data() + 1 + digits, code, 16);
  *size = digits + 1;
  return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

// One complete TOML string, basic or literal, on one line or several, and nothing after it.
bool tomlString(std::string_view s) {
  if (!base::validUTF8(s))
    return false;
  const char quote = s.front();
  const bool multiLine = s.size() >= 3 && s[1] == quote && s[2] == quote;
  size_t i = multiLine ? 3 : 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == quote) {
      size_t run = 1;
      while (i + run < s.size() && s[i + run] == quote)
        ++run;
      if (!multiLine)
        return i + 1 == s.size();
      // Up to two quotation marks may stand just before the closing three.
      if (run >= 3)
        return run <= 5 && i + run == s.size();
      i += run;
      continue;
    }
    if (c == '\\' && quote == '"') {
      size_t size = 0;
      if (tomlEscape(s.substr(i + 1), &size)) {
        i += 1 + size;
        continue;
      }
      // A line-ending backslash of a multi-line basic string: blanks up to the line break.
      size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t'))
        ++j;
      if (!multiLine || j == s.size() || (s[j] != '\n' && s.substr(j, 2) != "\r\n"))
        return false;
      i = j;
      continue;
    }
    if (c == '\n' || s.substr(i, 2) == "\r\n") {
      if (!multiLine)
        return false;
      i += c == '\n' ? 1 : 2;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F)
      return false;
    ++i;
  }
  return false; // never closed
}

void appendHex(std::string& out, char prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// A TOML basic string. Only escapes TOML itself defines are written (\b \t \n \f \r \uXXXX
// \UXXXXXXXX), so the file still parses; a byte that is not UTF-8 has no TOML form and is
// written as U+FFFD.
std::string quoteTOMLString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = base::decodeRune(s.substr(i));
    i += size;
    switch (r) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\b':
      out += "\\b";
      continue;
    case '\f':
      out += "\\f";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    default:
      break;
    }
    if (base::isPrintRune(r) || r == 0xFFFD)
      base::appendRune(out, r);
    else if (r <= 0xFFFF)
      appendHex(out, 'u', static_cast<unsigned>(r), 4);
    else
      appendHex(out, 'U', static_cast<unsigned>(r), 8);
  }
  out += '"';
  return out;
}

// The parser's complaint about a TOML text, or nothing when it parses.
std::optional<std::string> tomlParseError(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (parsed)
    return std::nullopt;
  return std::string(parsed.error().description()) + " at line " +
         std::to_string(parsed.error().source().begin.line);
}

// A TOML file that does not parse is refused before it is edited, since its lines cannot be
// told apart reliably.
base::Result<void> checkTOMLFile(const std::optional<std::string>& old,
                                 std::string_view displayPath) {
  if (old && tomlParseError(*old))
    return base::fail("invalid toml file " + slashPath(displayPath));
  return {};
}

// The edited lines, only when they still parse as TOML.
base::Result<std::string> finishTOMLEdit(std::string_view displayPath,
                                         const std::optional<std::string>& old, const Lines& out) {
  if (auto error = tomlParseError(joinLines(out)))
    return base::fail("toml edit would leave " + slashPath(displayPath) + " invalid: " + *error);
  return joinEdit(old, out);
}

// A complete TOML array or inline table, possibly over several lines, and nothing else.
bool tomlCollection(std::string_view v) {
  if (v.front() != '[' && v.front() != '{')
    return false;
  toml::parse_result parsed = toml::parse("v = " + std::string(v));
  return parsed && parsed.table().size() == 1 && parsed.table().contains("v");
}

// A JSON number as a TOML number: an integer when it is one and fits 64 bits, otherwise a float
// in its shortest form with a point or an exponent (1.38, 1e+21), never a string.
std::string tomlNumberText(const nlohmann::json& v) {
  if (v.is_number_integer() &&
      (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX)))
    return v.dump();
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>());
  std::string out(buf, res.ptr);
  if (out.find_first_of(".e") == std::string::npos)
    out += ".0";
  return out;
}

base::Result<void> flattenInto(const nlohmann::json& object, const std::string& prefix,
                               std::vector<std::pair<std::string, std::string>>* out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto key = base::trimSpace(it.key());
    if (key.empty())
      return base::fail("merge object contains empty key");
    auto path = prefix.empty() ? key : prefix + "." + key;
    const auto& v = it.value();
    if (v.is_object()) {
      TRY(flattenInto(v, path, out));
    } else if (v.is_string()) {
      out->emplace_back(path, quoteTOMLString(v.get<std::string>()));
    } else if (v.is_boolean()) {
      out->emplace_back(path, v.get<bool>() ? "true" : "false");
    } else if (v.is_number()) {
      out->emplace_back(path, tomlNumberText(v));
    } else {
      return base::fail("merge object contains unsupported non-scalar value at " + path);
    }
  }
  return {};
}

} // namespace

base::Result<std::string> updateEnvFile(const std::optional<std::string>& old,
                                        std::string_view displayPath, std::string_view key,
                                        std::string_view value, bool remove) {
  return updateFlatFile({"env", "#", "="}, old, displayPath, key, value, remove);
}

base::Result<std::string> updatePropertiesFile(const std::optional<std::string>& old,
                                               std::string_view displayPath, std::string_view key,
                                               std::string_view value, bool remove) {
  return updateFlatFile({"properties", "#!", "=:", propertiesValueEnd}, old, displayPath, key,
                        value, remove);
}

base::Result<std::string> updateINIFile(const std::optional<std::string>& old,
                                        std::string_view displayPath, std::string_view keyPath,
                                        std::string_view value, bool remove) {
  TRY(checkKeyPath(kINI, keyPath));
  const std::string newLine = splitINIKeyPath(keyPath).second + "=" + std::string(value);
  TRY_ASSIGN(Lines out, editSectionedLines(kINI, splitLines(old), displayPath, keyPath, newLine,
                                           remove, layoutOf(old)));
  return joinEdit(old, out);
}

base::Result<std::string> updateTOMLFile(const std::optional<std::string>& old,
                                         std::string_view displayPath, std::string_view keyPath,
                                         std::string_view value, bool remove) {
  TRY(checkKeyPath(kTOML, keyPath));
  TRY(checkTOMLFile(old, displayPath));
  const std::string newLine = splitINIKeyPath(keyPath).second + " = " + formatTOMLValue(value);
  TRY_ASSIGN(Lines out, editSectionedLines(kTOML, splitLines(old), displayPath, keyPath, newLine,
                                           remove, layoutOf(old)));
  return finishTOMLEdit(displayPath, old, out);
}

base::Result<std::string> mergeTOML(const std::optional<std::string>& old,
                                    std::string_view displayPath, const nlohmann::json& object) {
  TRY_ASSIGN(auto entries, flattenScalarObject(object));
  TRY(checkTOMLFile(old, displayPath));
  if (entries.empty())
    return old.value_or("");
  Lines lines = splitLines(old);
  for (const auto& [path, text] : entries) {
    TRY(checkKeyPath(kTOML, path));
    const std::string newLine = splitINIKeyPath(path).second + " = " + text;
    TRY_ASSIGN(lines,
               editSectionedLines(kTOML, lines, displayPath, path, newLine, false, layoutOf(old)));
  }
  return finishTOMLEdit(displayPath, old, lines);
}

std::pair<std::string, std::string> splitINIKeyPath(std::string_view keyPath) {
  auto dot = keyPath.rfind('.');
  if (dot == std::string_view::npos)
    return {"", base::trimSpace(keyPath)};
  return {base::trimSpace(keyPath.substr(0, dot)), base::trimSpace(keyPath.substr(dot + 1))};
}

bool iniLineMatchesKey(std::string_view line, std::string_view currentSection,
                       std::string_view wantedSection, std::string_view key) {
  if (!wantedSection.empty() && currentSection != wantedSection)
    return false;
  return lineMatches(line, key, "#;[", "=:");
}

bool tomlLineMatchesKey(std::string_view line, std::string_view currentSection,
                        std::string_view wantedSection, std::string_view key) {
  if (!wantedSection.empty() && currentSection != wantedSection)
    return false;
  return lineMatches(line, key, "#[", "=");
}

bool hasINISection(const std::vector<std::string>& lines, std::string_view section) {
  for (const auto& line : lines)
    if (auto name = headerName(line); name && *name == section)
      return true;
  return false;
}

std::string formatTOMLValue(std::string_view value) {
  auto v = base::trimSpace(value);
  if (v.empty())
    return "\"\"";
  if (v == "true" || v == "false")
    return v;
  // Only a complete TOML string or number stays bare: an unterminated 'x, Infinity or 0x1p3
  // would leave a file that no longer parses.
  bool quoted = v.front() == '"' || v.front() == '\'';
  if (quoted ? tomlString(v) : (readsAsNumber(v) && tomlNumber(v)) || tomlCollection(v))
    return v;
  return quoteTOMLString(v);
}

base::Result<std::vector<std::pair<std::string, std::string>>>
flattenScalarObject(const nlohmann::json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (object.is_object())
    TRY(flattenInto(object, "", &out));
  return out;
}

} // namespace edit
