#include "edit/layout.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/text.h"
#include "edit/lang_blocks.h"

namespace edit {

bool isBlankByte(char c) {
  return c == ' ' || c == '\t';
}

std::string_view leadingBlanks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && isBlankByte(line[n]))
    ++n;
  return line.substr(0, n);
}

namespace {

bool blankText(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool marked(const std::vector<bool>& v, size_t i) {
  return i < v.size() && v[i];
}

// The column white space reaches from column `from`.
size_t columnAfter(size_t from, std::string_view whitespace, size_t tabWidth) {
  for (char c : whitespace)
    from = c == '\t' ? (from / tabWidth + 1) * tabWidth : from + 1;
  return from;
}

// White space from column `from` to column `to` in the file's style.
std::string fill(size_t from, size_t to, const indentStyle& style) {
  std::string out;
  if (style.tabs)
    for (size_t next = (from / style.tabWidth + 1) * style.tabWidth; next <= to;
         next += style.tabWidth) {
      out += '\t';
      from = next;
    }
  if (to > from)
    out.append(to - from, ' ');
  return out;
}

// What is left of white space once its first `columns` columns are cut: its own bytes past the
// cut when the cut falls between them and they still reach the same column, else blanks.
std::string cutColumns(std::string_view whitespace, size_t columns, size_t tabWidth) {
  const size_t total = columnAfter(0, whitespace, tabWidth);
  size_t col = 0, at = 0;
  while (at < whitespace.size() && col < columns)
    col = columnAfter(col, whitespace.substr(at++, 1), tabWidth);
  std::string_view rest = whitespace.substr(at);
  if (col == columns && columnAfter(0, rest, tabWidth) == total - columns)
    return std::string(rest);
  return std::string(total > columns ? total - columns : 0, ' ');
}

// A line above a declaration that no other line of the text can be the body of.
// Whether a line is annotations alone (`@Inject`, `@Throws(IOException::class) @JvmStatic`): one
// that goes on with the declaration (`@inline def f: Int =`) is the declaration's first line.
bool annotationsAlone(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '@')
      return false;
    ++i;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                               line[i] == '_' || line[i] == '.' || line[i] == ':'))
      ++i;
    if (i < line.size() && line[i] == '(') {
      int depth = 0;
      for (; i < line.size(); ++i) {
        if (line[i] == '(')
          ++depth;
        else if (line[i] == ')' && --depth == 0)
          break;
      }
      if (i == line.size())
        return true; // its arguments go on below
      ++i;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
  }
  return true;
}

bool isHeadLine(std::string_view trimmed) {
  if (base::hasPrefix(trimmed, "[") && base::hasSuffix(trimmed, "]"))
    return true; // a C# attribute
  if (base::hasPrefix(trimmed, "@"))
    return annotationsAlone(trimmed);
  if (base::hasPrefix(trimmed, "#["))
    return base::hasSuffix(trimmed, "]"); // a Rust attribute, not `#[inline] fn f() {`
  for (std::string_view p : {"//", "/*", "--", "#"})
    if (base::hasPrefix(trimmed, p))
      return true;
  return false;
}

bool isClosingLine(std::string_view trimmed) {
  return base::hasPrefix(trimmed, "}") || base::hasPrefix(trimmed, ")") ||
         base::hasPrefix(trimmed, "]") || trimmed == "end" || base::hasPrefix(trimmed, "end ") ||
         base::hasPrefix(trimmed, "end.") || base::hasPrefix(trimmed, "end)");
}

// Whether the bracket that starts the last line closes the declaration's own block: one opened
// on the first line, or on a line of its own (`{` below an Allman-style header). Below `def
// f():` or `def f(x) =` a closing bracket ends an expression of the body (the `)` of a call).
// Double-quoted and backquoted text is skipped (a single quote may be a Rust lifetime).
bool closesFirstLine(const std::vector<std::string_view>& lines) {
  std::vector<size_t> open;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"' || c == '`') {
        for (++i; i < line.size() && line[i] != c; ++i)
          i += line[i] == '\\' ? 1 : 0;
      } else if (c == '(' || c == '[' || c == '{') {
        open.push_back(n);
      } else if (c == ')' || c == ']' || c == '}') {
        if (open.empty())
          return false;
        const size_t from = open.back();
        open.pop_back();
        if (n + 1 == lines.size())
          return from == 0 || base::trimSpace(lines[from]).size() == 1;
      }
    }
  }
  return false;
}

// A line that starts with a string's closing quotes (`""".trimIndent()`): at column 0 it
// stood at its statement's column, unlike a heredoc's end word or a string's text there.
bool closesQuote(std::string_view line) {
  return !line.empty() && (line[0] == '"' || line[0] == '\'' || line[0] == '`');
}

// The text as sent, split: the first line trimmed, each other line with its column.
struct sentText {
  std::vector<std::string_view> lines;
  std::vector<size_t> columns;
  size_t first = 0;                  // the first line's column as sent
  size_t common = std::string::npos; // the least column of the code lines below it
  bool closedAtCommon = false;       // the last line closes the text (`}`, `end`) at `common`
  bool headLine = false;             // the first line is a comment, attribute or decorator
};

// A directive of a preprocessor (`#if`, `#endif`, `#region`) stands at whatever column it likes,
// most often the first: it says nothing of where the text's lines stand.
bool directiveLine(std::string_view line) {
  const std::string_view t = line.substr(leadingBlanks(line).size());
  return t.size() > 1 && t[0] == '#' && std::isalpha(static_cast<unsigned char>(t[1]));
}

sentText readSent(std::string_view raw, const std::vector<bool>& literal,
                  const indentStyle& style) {
  sentText out;
  for (std::string_view l : splitTextLines(raw))
    if (!blankText(l)) {
      out.first = columnAfter(0, leadingBlanks(l), style.tabWidth);
      break;
    }
  // `raw` trimmed, its first line's indentation dropped: the line numbers the stand-in reads.
  const size_t begin = raw.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos)
    return out;
  const size_t end = raw.find_last_not_of(" \t\r\n") + 1;
  std::string_view body = raw.substr(begin, end - begin);
  out.lines = splitTextLines(body);
  out.columns.resize(out.lines.size(), 0);
  out.headLine = isHeadLine(base::trimSpace(out.lines[0]));
  size_t last = 0;
  for (size_t i = 1; i < out.lines.size(); ++i) {
    out.columns[i] = columnAfter(0, leadingBlanks(out.lines[i]), style.tabWidth);
    if (blankText(out.lines[i]) || marked(literal, i) || directiveLine(out.lines[i]))
      continue;
    out.common = std::min(out.common, out.columns[i]);
    last = i;
  }
  if (last > 0 && out.columns[last] == out.common) {
    // A closing bracket shows the cut only when it closes the text's own block.
    const std::string closing = base::trimSpace(out.lines[last]);
    const bool bracket =
        closing.starts_with('}') || closing.starts_with(')') || closing.starts_with(']');
    out.closedAtCommon = isClosingLine(closing) && (!bracket || closesFirstLine(out.lines));
  }
  return out;
}

// The text with `strip` columns cut from every line below the first. A run of string lines moves
// with them only when each of its lines reaches past the cut (past column 0 when nothing is cut).
laidText stripBelowFirst(const sentText& in, size_t strip, const std::vector<bool>& literal,
                         const indentStyle& style) {
  laidText out;
  out.strip = strip;
  const size_t n = in.lines.size();
  out.fixed.assign(n, false);
  out.sent.resize(n);
  for (size_t i = 0; i < n;) {
    if (!marked(literal, i)) {
      ++i;
      continue;
    }
    size_t to = i;
    bool stays = false;
    for (; to < n && marked(literal, to); ++to)
      stays = stays || (!blankText(in.lines[to]) && in.columns[to] < strip) ||
              (in.columns[to] == 0 && !blankText(in.lines[to]) && !closesQuote(in.lines[to]));
    // A blank line inside a string is its content whatever moves: written as sent.
    for (size_t j = i; j < to; ++j)
      out.fixed[j] = stays || blankText(in.lines[j]);
    i = to;
  }
  // A directive sent at the first column stays there.
  for (size_t i = 1; i < n; ++i)
    if (in.columns[i] == 0 && directiveLine(in.lines[i]))
      out.fixed[i] = true;
  for (size_t i = 0; i < n; ++i) {
    std::string_view line = in.lines[i];
    if (i > 0)
      out.block += '\n';
    if (i == 0) {
      out.block.append(line);
      continue;
    }
    std::string_view ws = leadingBlanks(line);
    out.sent[i] = std::string(ws);
    if (out.fixed[i]) {
      out.block.append(line);
      continue;
    }
    if (blankText(line)) {
      // White space alone moves with the lines around it, as far as the cut allows.
      if (line.find_first_not_of("\r") != std::string_view::npos)
        out.block.append(cutColumns(ws, strip, style.tabWidth));
      continue;
    }
    out.block.append(cutColumns(ws, strip, style.tabWidth)).append(line.substr(ws.size()));
  }
  return out;
}

// The column a first line sent trimmed stood at, shown by the line below it when that one
// continues a bracket the first line leaves open with text after it (`def f(self,` over
// `          x):`), aligned with that text as such lists are; nullopt when nothing shows it.
std::optional<size_t> alignedCut(const sentText& in) {
  if (in.lines.size() < 2 || blankText(in.lines[1]))
    return std::nullopt;
  std::string_view first = in.lines[0];
  std::vector<size_t> open;
  for (size_t i = 0; i < first.size(); ++i) {
    const char c = first[i];
    if (c == '"' || c == '\'') {
      for (++i; i < first.size() && first[i] != c; ++i)
        i += first[i] == '\\' ? 1 : 0;
    } else if (c == '(' || c == '[' || c == '{') {
      open.push_back(i);
    } else if ((c == ')' || c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    }
  }
  if (open.empty() || base::trimSpace(first.substr(open.back() + 1)).empty())
    return std::nullopt;
  const size_t aligned = open.back() + 1;
  if (in.columns[1] <= aligned)
    return std::nullopt;
  return in.columns[1] - aligned;
}

} // namespace

indentStyle indentStyleOf(std::string_view text) {
  indentStyle style;
  size_t tabLines = 0, blankLines = 0;
  std::map<size_t, size_t> steps;
  std::optional<size_t> previous; // the last blank-indented line's width
  for (std::string_view line : splitTextLines(text)) {
    if (blankText(line))
      continue;
    std::string_view ws = leadingBlanks(line);
    if (ws.empty()) {
      previous = 0;
      continue;
    }
    if (ws.find('\t') != std::string_view::npos) {
      ++tabLines;
      previous.reset();
      continue;
    }
    ++blankLines;
    if (previous && ws.size() > *previous)
      ++steps[ws.size() - *previous];
    previous = ws.size();
  }
  style.tabs = tabLines > blankLines;
  size_t best = 0;
  for (const auto& [step, count] : steps)
    if (step >= 2 && step <= 8 && count > best) {
      best = count;
      style.tabWidth = step;
    }
  return style;
}

size_t indentColumns(std::string_view whitespace, const indentStyle& style) {
  return columnAfter(0, whitespace, style.tabWidth);
}

std::string cleanIndent(std::string_view indent, const indentStyle& style) {
  if (indent.find(" \t") == std::string_view::npos)
    return std::string(indent);
  return fill(0, indentColumns(indent, style), style);
}

laidText relativeLayout(std::string_view raw, const std::vector<bool>& literal,
                        const indentStyle& style, bool closingLines) {
  sentText in = readSent(raw, literal, style);
  if (in.lines.empty())
    return {};
  if (in.common == std::string::npos)
    return stripBelowFirst(in, 0, literal, style);
  // A text whose closing line stands at its other lines' indentation, right of a first line
  // at column 0, was cut from its place at the first line: the closing line shows where the
  // first line stood. So was one whose first line is a comment or an attribute.
  if (in.first == 0 && ((closingLines && in.closedAtCommon) || in.headLine))
    return stripBelowFirst(in, in.common, literal, style);
  if (std::optional<size_t> cut = alignedCut(in); cut && in.first == 0 && *cut <= in.common)
    return stripBelowFirst(in, *cut, literal, style);
  return stripBelowFirst(in, std::min(in.first, in.common), literal, style);
}

std::optional<laidText> cutLayout(std::string_view raw, const std::vector<bool>& literal,
                                  const indentStyle& style) {
  sentText in = readSent(raw, literal, style);
  if (in.common == std::string::npos || in.common <= in.first)
    return std::nullopt;
  return stripBelowFirst(in, in.common, literal, style);
}

std::optional<laidText> cutAtLayout(std::string_view raw, const std::vector<bool>& literal,
                                    const indentStyle& style, size_t column) {
  sentText in = readSent(raw, literal, style);
  if (in.first != 0 || column == 0 || in.common == std::string::npos || in.common < column)
    return std::nullopt;
  return stripBelowFirst(in, column, literal, style);
}

size_t columnBelowFirst(std::string_view text, const indentStyle& style) {
  size_t least = std::string::npos;
  const std::string trimmed = base::trimSpace(text); // the lines below point into it
  std::vector<std::string_view> lines = splitTextLines(trimmed);
  for (size_t i = 1; i < lines.size(); ++i)
    if (!blankText(lines[i]) && !directiveLine(lines[i]))
      least = std::min(least, indentColumns(leadingBlanks(lines[i]), style));
  return least;
}

bool dedentsMatch(std::string_view block, const std::vector<bool>& literal,
                  const indentStyle& style) {
  std::vector<size_t> levels{0};
  int open = 0; // brackets open at the start of the line: a continuation, not a statement
  bool continued = false;
  bool opens = false; // the last statement ends with `:`: the next one stands deeper
  std::vector<std::string_view> lines = splitTextLines(block);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // A comment line stands where it likes: Python reads no indentation from it.
    if (blankText(l) || marked(literal, i) || l.substr(leadingBlanks(l).size()).starts_with('#'))
      continue;
    if (open <= 0 && !continued) {
      const size_t indent = indentColumns(leadingBlanks(l), style);
      if (indent > levels.back()) {
        levels.push_back(indent);
      } else {
        if (opens)
          return false;
        while (indent < levels.back())
          levels.pop_back();
        if (indent != levels.back())
          return false;
      }
    }
    char last = 0;
    for (size_t j = 0; j < l.size(); ++j) {
      char c = l[j];
      if (c == '#')
        break;
      if (c != ' ' && c != '\t' && c != '\r')
        last = c;
      if (c == '\'' || c == '"') {
        for (++j; j < l.size() && l[j] != c; ++j)
          j += l[j] == '\\' ? 1 : 0;
      } else if (c == '(' || c == '[' || c == '{') {
        ++open;
      } else if (c == ')' || c == ']' || c == '}') {
        --open;
      }
    }
    continued = base::hasSuffix(l, "\\");
    opens = open <= 0 && !continued && last == ':';
  }
  return true;
}

std::string placeLayout(const laidText& text, std::string_view indent, const indentStyle& style) {
  std::vector<std::string_view> lines = splitTextLines(text.block);
  const size_t base = indentColumns(indent, style);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == 0) {
      out.append(line);
      continue;
    }
    out += '\n';
    if (marked(text.fixed, i)) {
      out.append(line);
      continue;
    }
    const std::string& sent = i < text.sent.size() ? text.sent[i] : std::string();
    if (blankText(line)) {
      // An empty line stays empty; white space alone moves by the amount its text moves.
      if (sent.empty())
        continue;
      if (base == text.strip)
        out.append(sent);
      else
        out.append(indent).append(fill(base, base + indentColumns(line, style), style));
      continue;
    }
    std::string_view own = leadingBlanks(line);
    std::string_view code = line.substr(own.size());
    const size_t want = base + indentColumns(own, style);
    // A file indented with tabs gets tabs where the text indents a whole step with blanks.
    auto fits = [&](std::string_view ws) {
      return !style.tabs || ws.find(std::string(style.tabWidth, ' ')) == std::string_view::npos;
    };
    if (indentColumns(sent, style) == want && fits(sent)) {
      out.append(sent);
    } else if (columnAfter(base, own, style.tabWidth) == want && fits(own)) {
      out.append(indent).append(own);
    } else {
      out.append(indent).append(fill(base, want, style));
    }
    out.append(code);
  }
  return out;
}

bool isUTF16Text(std::string_view text) {
  if (base::hasPrefix(text, "\xFF\xFE") || base::hasPrefix(text, "\xFE\xFF"))
    return true;
  // Without a byte order mark: ASCII text in UTF-16 has a NUL beside every other byte.
  const size_t n = std::min<size_t>(text.size(), 512) & ~size_t{1};
  if (n < 4)
    return false;
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < n; i += 2) {
    even += text[i] == '\0' ? 1 : 0;
    odd += text[i + 1] == '\0' ? 1 : 0;
  }
  return std::max(even, odd) * 4 >= n && std::min(even, odd) == 0;
}

base::Result<std::string> newTextFor(std::string_view file, std::string_view shown,
                                     std::string_view text) {
  if (isUTF16Text(file))
    return base::fail(
        std::string(shown) +
        " is UTF-16, not UTF-8: the code edits read UTF-8 files only; nothing changed");
  if (!base::validUTF8(text) && base::validUTF8(file)) {
    size_t at = 0;
    while (at < text.size()) {
      base::DecodedRune r = base::decodeRune(text.substr(at));
      if (r.rune == U'\uFFFD' && r.size == 1)
        break;
      at += r.size;
    }
    const size_t line =
        static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    return base::fail(std::string(shown) + " is UTF-8 and the new text is not (line " +
                      std::to_string(line + 1) + " of that text); nothing changed");
  }
  return base::replaceAll(text, "\r\n", "\n");
}

} // namespace edit
