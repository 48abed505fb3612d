#include "edit/lang_blocks.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "edit/layout.h"

namespace edit {

namespace {

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlankLine(std::string_view line) {
  return base::trimSpace(line).empty();
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n')
    s.remove_suffix(1);
  return s;
}

std::string_view trimTrailingSpace(std::string_view s) {
  while (!s.empty() && (isBlankByte(s.back()) || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string splice(std::string_view text, size_t from, size_t to, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (to - from) + with.size());
  out.append(text.substr(0, from));
  out.append(with);
  out.append(text.substr(to));
  return out;
}

// Whether the single quote before `from` closes on its own line: a backslash toggles an escape,
// any other byte clears it. `stop` is where the look-ahead ended.
bool singleQuoteCloses(std::string_view text, size_t from, size_t& stop) {
  bool escaped = false;
  for (size_t j = from; j < text.size(); ++j) {
    char c = text[j];
    if (c == '\r' || c == '\n') {
      stop = j;
      return false;
    }
    if (c == '\\') {
      escaped = !escaped;
    } else if (c == '\'' && !escaped) {
      return true;
    } else {
      escaped = false;
    }
  }
  stop = text.size();
  return false;
}

// Where a brace declaration's header (from the match on) stops: its body's "{", or, for a
// declaration without a body (`struct Unit;`, `case class P(x: Int)`), the end of the header.
// Braces inside parentheses (a default `{}` argument, an inline object type) are not the body.
// The header ends at a ";" outside parentheses, or before a later line that is indented no
// deeper than the declaration and does not continue it.
struct declarationBody {
  std::optional<size_t> open; // the body's "{"
  size_t headerEnd = 0;       // without a body: the end of the declaration
};

bool continuesHeader(std::string_view line) {
  std::string trimmed = base::trimSpace(line);
  if (trimmed.empty())
    return true;
  static constexpr std::string_view kLeads = "{)]:.,=|&>";
  if (kLeads.find(trimmed[0]) != std::string_view::npos)
    return true;
  for (std::string_view word : {"where", "extends", "implements", "with", "throws"}) {
    if (base::hasPrefix(trimmed, word) &&
        (trimmed.size() == word.size() || !isWordByte(trimmed[word.size()])))
      return true;
  }
  return false;
}

// Whether the line starting at `at` ends a header indented by `indent`: it holds code, is
// indented no deeper and does not continue the declaration.
bool endsHeader(std::string_view text, size_t at, size_t indent) {
  size_t end = text.find('\n', at);
  std::string_view line =
      text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  return leadingBlanks(line).size() <= indent && !continuesHeader(line);
}

size_t lineStartOf(std::string_view text, size_t at) {
  if (at == 0)
    return 0;
  size_t nl = text.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

declarationBody locateDeclarationBody(std::string_view text, size_t matchStart, size_t matchEnd) {
  // The line of the name (a match may begin on blank lines before it).
  size_t nameLine = lineStartOf(text, matchEnd > matchStart ? matchEnd - 1 : matchStart);
  const size_t indent = leadingBlanks(text.substr(nameLine)).size();
  int parens = 0;
  size_t i = matchStart;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // A string on the header's line (an annotation argument) hides its brackets.
      size_t close = i + 1;
      while (close < text.size() && text[close] != '"' && text[close] != '\n')
        close += text[close] == '\\' ? 2 : 1;
      if (close < text.size() && text[close] == '"')
        i = close;
    } else if (c == '(' || c == '[') {
      ++parens;
    } else if ((c == ')' || c == ']') && parens > 0) {
      --parens;
    } else if (c == '{' && parens == 0) {
      return {i, 0};
    } else if (c == ';' && parens == 0) {
      return {std::nullopt, i + 1};
    } else if (c == '\n' && parens == 0 && i >= matchEnd && endsHeader(text, i + 1, indent)) {
      break;
    }
  }
  return {std::nullopt,
          matchStart + trimTrailingSpace(text.substr(matchStart, i - matchStart)).size()};
}

bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A statement that calls the name (`return build(x);`) has the shape of a member declaration
// for the patterns that accept any words before the name.
bool startsWithStatementKeyword(std::string_view s) {
  for (std::string_view word : {"return", "new", "await", "throw", "yield", "else"}) {
    if (base::hasPrefix(s, word) && s.size() > word.size() && isSpaceByte(s[word.size()]))
      return true;
  }
  return false;
}

// The first match that is not a statement, as (start, end). The start is moved past the white
// space a pattern may take in before the declaration (blank lines, the indentation), so that
// both stay when the declaration is replaced.
std::optional<std::pair<size_t, size_t>> firstMatch(std::string_view text, const re2::RE2& pattern,
                                                    size_t from = 0) {
  re2::StringPiece input(text.data(), text.size());
  while (from <= text.size()) {
    re2::StringPiece m;
    if (!pattern.Match(input, from, input.size(), re2::RE2::UNANCHORED, &m, 1))
      return std::nullopt;
    size_t start = static_cast<size_t>(m.data() - input.data());
    size_t end = start + m.size();
    while (start < end && isSpaceByte(text[start]))
      ++start;
    if (!startsWithStatementKeyword(text.substr(start, end - start)))
      return std::make_pair(start, end);
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos)
      return std::nullopt;
    from = nl + 1;
  }
  return std::nullopt;
}

// The lines of `text` with their "\n", and the index of the line holding `offset` (the first
// line when the offset lies past the end).
struct keptLines {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t startOffset = 0;
};

keptLines linesFrom(std::string_view text, size_t offset) {
  keptLines out;
  size_t pos = 0;
  bool placed = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!placed && offset >= pos && offset < end) {
      out.start = out.lines.size();
      out.startOffset = pos;
      placed = true;
    }
    out.lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

bool endsWithWord(std::string_view s, std::string_view word) {
  return base::hasSuffix(s, word) &&
         (s.size() == word.size() || !isWordByte(s[s.size() - word.size() - 1]));
}

bool startsWithWord(std::string_view s, std::string_view word) {
  return base::hasPrefix(s, word) && (s.size() == word.size() || !isWordByte(s[word.size()]));
}

// How a trimmed Ruby line changes the nesting of end-closed blocks: class, module and def
// lines, the statement forms of if, unless, while, until, case, begin and for, and lines
// ending in a do block open one; a line that closes what it opens (`def x; end`, an endless
// `def x = 1`) opens nothing.
bool opensRubyBlock(std::string_view t) {
  // `private def x` opens like `def x`.
  for (std::string_view access : {"private ", "protected ", "public ", "private_class_method "}) {
    if (base::hasPrefix(t, access) && base::hasPrefix(t.substr(access.size()), "def "))
      t.remove_prefix(access.size());
  }
  bool definition =
      base::hasPrefix(t, "class ") || base::hasPrefix(t, "module ") || base::hasPrefix(t, "def ");
  bool statement = false;
  for (std::string_view word : {"if", "unless", "while", "until", "case", "begin", "for"}) {
    if (startsWithWord(t, word))
      statement = true;
  }
  for (std::string_view form : {"= if ", "= unless ", "= case ", "= begin", "= while "}) {
    if (base::contains(t, form))
      statement = true;
  }
  bool doBlock = endsWithWord(t, "do") ||
                 (t.ends_with('|') && (base::contains(t, " do |") || base::contains(t, " do|")));
  if (!definition && !statement && !doBlock)
    return false;
  if (endsWithWord(t, "end") && t != "end")
    return false;
  if (base::hasPrefix(t, "def ")) {
    // An endless method: `def name(args) = value`.
    size_t close = t.find(')');
    size_t eq = t.find(" = ");
    size_t paren = t.find('(');
    if (eq != std::string_view::npos && (paren == std::string_view::npos || paren > eq ||
                                         (close != std::string_view::npos && close < eq)))
      return false;
  }
  return true;
}

// Lua keyword balance of `text` from `from`: function, if, do and repeat open, end and until
// close (for and while open through their do). Strings, long brackets and comments are
// skipped. The result is just past the line where the balance returns to zero.
std::optional<size_t> luaBalancedEnd(std::string_view text, size_t from) {
  int depth = 0;
  bool opened = false;
  size_t i = from;
  auto longBracketLevel = [&](size_t at) -> int {
    // "[" "="* "[" at `at`: the number of "=", or -1.
    if (at >= text.size() || text[at] != '[')
      return -1;
    size_t j = at + 1;
    while (j < text.size() && text[j] == '=')
      ++j;
    return j < text.size() && text[j] == '[' ? static_cast<int>(j - at - 1) : -1;
  };
  auto skipLong = [&](size_t at, int level) {
    std::string close = "]" + std::string(static_cast<size_t>(level), '=') + "]";
    size_t end = text.find(close, at + static_cast<size_t>(level) + 2);
    return end == std::string_view::npos ? text.size() : end + close.size();
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      int level = longBracketLevel(i + 2);
      if (level >= 0) {
        i = skipLong(i + 2, level);
      } else {
        size_t nl = text.find('\n', i);
        i = nl == std::string_view::npos ? text.size() : nl;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n')
        j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (c == '[') {
      int level = longBracketLevel(i);
      if (level >= 0) {
        i = skipLong(i, level);
        continue;
      }
    }
    if (c == '\n' && opened && depth <= 0)
      return i + 1;
    if (isWordByte(c) &&
        (i == 0 || (!isWordByte(text[i - 1]) && text[i - 1] != '.' && text[i - 1] != ':'))) {
      size_t j = i;
      while (j < text.size() && isWordByte(text[j]))
        ++j;
      std::string_view word = text.substr(i, j - i);
      if (word == "function" || word == "if" || word == "do" || word == "repeat") {
        ++depth;
        opened = true;
      } else if (word == "end" || word == "until") {
        --depth;
      }
      i = j;
      continue;
    }
    ++i;
  }
  if (opened && depth <= 0)
    return text.size();
  return std::nullopt;
}

// Python: the indentation-sensitive state carried from line to line (an open triple-quoted
// string, open brackets, a backslash continuation), so that such lines never end a block.
struct pythonScan {
  char triple = 0; // the quote of an open triple-quoted string
  int brackets = 0;
  bool continued = false;

  bool inside() const { return triple != 0 || brackets > 0 || continued; }

  void line(std::string_view s) {
    continued = false;
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (triple != 0) {
        if (c == '\\') {
          i += 2;
          continue;
        }
        if (c == triple && s.substr(i, 3) == std::string(3, triple)) {
          triple = 0;
          i += 3;
          continue;
        }
        ++i;
        continue;
      }
      if (c == '#')
        return;
      if (c == '"' || c == '\'') {
        if (s.substr(i, 3) == std::string(3, c)) {
          triple = c;
          i += 3;
          continue;
        }
        size_t j = i + 1;
        while (j < s.size() && s[j] != c)
          j += s[j] == '\\' ? 2 : 1;
        i = j + 1;
        continue;
      }
      if (c == '(' || c == '[' || c == '{')
        ++brackets;
      else if ((c == ')' || c == ']' || c == '}') && brackets > 0)
        --brackets;
      ++i;
    }
    std::string_view rest = s;
    while (!rest.empty() && (rest.back() == '\r' || isBlankByte(rest.back())))
      rest.remove_suffix(1);
    continued = triple == 0 && !rest.empty() && rest.back() == '\\';
  }
};

} // namespace

namespace {

bool isAttributeLine(std::string_view line) {
  std::string trimmed = base::trimSpace(line);
  return base::hasPrefix(trimmed, "#[") || base::hasPrefix(trimmed, "@") ||
         (base::hasPrefix(trimmed, "[") && trimmed.size() > 1 && isWordByte(trimmed[1]));
}

bool isSlashDocLine(std::string_view trimmed) {
  return base::hasPrefix(trimmed, "///") && !base::hasPrefix(trimmed, "////");
}

bool isDirectiveLine(std::string_view t) {
  for (std::string_view d :
       {"//go:", "//nolint", "# rubocop:", "# frozen_string_literal", "# typed:", "# -*-", "#!"})
    if (base::hasPrefix(t, d))
      return true;
  return false;
}

// A line of conditional compilation (`#if DEBUG`, `#endif`).
bool isConditionalLine(std::string_view t) {
  for (std::string_view d : {"#if", "#ifdef", "#ifndef", "#elif", "#elseif", "#else", "#endif"})
    if (startsWithWord(t, d))
      return true;
  return false;
}

// Lines that stand above a declaration yet never belong to it: conditional compilation, and the
// comments that speak for the whole file.
bool isUnitBoundary(std::string_view t) {
  if (isConditionalLine(t) || startsWithWord(t, "#region") || startsWithWord(t, "#endregion"))
    return true;
  for (std::string_view d : {"//go:build", "// +build", "# frozen_string_literal", "# typed:",
                             "# -*-", "#!", "# encoding:", "# coding:", "# coding=", "# vim:"})
    if (base::hasPrefix(t, d))
      return true;
  // Region markers written as comments (`//region`, `// #region`, Swift's `// MARK: -`) fold
  // or title what follows, as `#region` does.
  if (base::hasPrefix(t, "//")) {
    std::string_view rest = t.substr(2);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.empty() && rest.front() == '#')
      rest.remove_prefix(1);
    for (std::string_view d : {"region", "endregion"})
      if (startsWithWord(rest, d))
        return true;
    if (base::hasPrefix(rest, "MARK:"))
      return true;
  }
  return false;
}

// A line of a doc comment written as a run of line comments, in the forms `forms` allows.
bool isDocLine(std::string_view trimmed, const docForms& forms) {
  if (isDirectiveLine(trimmed))
    return false;
  if (isSlashDocLine(trimmed))
    return true;
  if (forms.hashLines && base::hasPrefix(trimmed, "#") && !base::hasPrefix(trimmed, "#["))
    return true;
  return forms.luaLines && base::hasPrefix(trimmed, "---");
}

// What a line directly above a declaration is to it.
enum class headKind { code, doc, attribute, plain };

// A one-line comment or directive that is no doc comment: `//`, `#` where the language comments
// with it, `--` in Lua, and the C# preprocessor's directives that are not conditions.
bool isPlainCommentLine(std::string_view t, const docForms& forms) {
  if (base::hasPrefix(t, "//"))
    return true;
  if (forms.luaLines)
    return base::hasPrefix(t, "--");
  if (forms.hashComments)
    return base::hasPrefix(t, "#") && !base::hasPrefix(t, "#[");
  for (std::string_view d : {"#pragma", "#nullable", "#warning", "#error"})
    if (startsWithWord(t, d))
      return true;
  return false;
}

headKind lineHeadKind(std::string_view t, const docForms& forms) {
  if (isUnitBoundary(t))
    return headKind::code;
  if (isDocLine(t, forms))
    return headKind::doc;
  if (isAttributeLine(t))
    return headKind::attribute;
  return isPlainCommentLine(t, forms) ? headKind::plain : headKind::code;
}

// The line above the one that starts at `line`: its start, or nullopt at the top.
std::optional<size_t> lineAbove(std::string_view text, size_t line) {
  if (line == 0)
    return std::nullopt;
  return lineStartOf(text, line - 1);
}

std::string_view lineAt(std::string_view text, size_t at) {
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// The start of the attribute that ends on the line above the one that starts at `line` (one
// over several lines from its first), or nullopt.
std::optional<size_t> attributeAbove(std::string_view text, size_t line) {
  auto above = lineAbove(text, line);
  for (auto up = above; up; up = lineAbove(text, *up)) {
    std::string_view l = lineAt(text, *up);
    if (isBlankLine(l))
      return std::nullopt;
    if (isAttributeLine(l) && attributeEnd(text, *up, line) == line - 1)
      return up;
    if (*above - *up > 4096)
      return std::nullopt;
  }
  return std::nullopt;
}

// The `/* */` comment that ends on the line `above` (alone on its lines): where it starts and
// whether it is a doc comment (`/**`).
struct blockComment {
  size_t start = 0;
  bool doc = false;
};
std::optional<blockComment> blockCommentEndingAt(std::string_view text, size_t above) {
  std::string last = base::trimSpace(lineAt(text, above));
  if (!base::hasSuffix(last, "*/") || (!base::hasPrefix(last, "/*") && base::contains(last, "/*")))
    return std::nullopt;
  for (std::optional<size_t> at = above; at; at = lineAbove(text, *at)) {
    std::string l = base::trimSpace(lineAt(text, *at));
    if (base::hasPrefix(l, "/*"))
      return blockComment{*at, base::hasPrefix(l, "/**") && !base::hasPrefix(l, "/**/")};
    if ((at != above && base::contains(l, "*/")) || above - *at > 65536)
      return std::nullopt;
  }
  return std::nullopt;
}

// The start of the `/** */` block that ends on the line `above`, or nullopt.
std::optional<size_t> blockDocEndingAt(std::string_view text, size_t above) {
  std::optional<blockComment> c = blockCommentEndingAt(text, above);
  if (!c || !c->doc)
    return std::nullopt; // a plain block comment, such as a licence
  return c->start;
}

// A JavaScript or TypeScript `/** */` block one blank line above the line `line`, unless it
// heads the file: the file's first comment, or a header (`@license`, `@file`, `@fileoverview`,
// `@module`).
std::optional<size_t> docCommentApart(std::string_view text, size_t line) {
  auto above = lineAbove(text, line);
  if (!above || !isBlankLine(lineAt(text, *above)))
    return std::nullopt;
  auto blockEnd = lineAbove(text, *above);
  if (!blockEnd)
    return std::nullopt;
  std::optional<size_t> doc = blockDocEndingAt(text, *blockEnd);
  if (!doc)
    return std::nullopt;
  std::string_view comment = text.substr(*doc, *blockEnd + lineAt(text, *blockEnd).size() - *doc);
  for (std::string_view tag : {"@license", "@file", "@fileoverview", "@module"})
    if (base::contains(comment, tag))
      return std::nullopt;
  std::string_view before = text.substr(0, *doc);
  if (!base::contains(before, "/*") && !base::contains(before, "//"))
    return std::nullopt;
  return doc;
}

std::string_view dropIndent(std::string_view s) {
  return s.substr(leadingBlanks(s).size());
}

// One piece of the lines that stand with a declaration: a comment line, a block comment or an
// attribute over its lines, [start, end) in the text it was read from.
struct headUnit {
  size_t start = 0;
  size_t end = 0;
  headKind kind = headKind::code;
};

// The run of comment, directive, attribute and decorator lines directly above the declaration
// whose line starts at `line`, top first; a blank line, code, conditional compilation or a
// file-level comment ends it.
std::vector<headUnit> unitAbove(std::string_view text, size_t line, const docForms& forms) {
  std::vector<headUnit> units;
  for (size_t cur = line;;) {
    std::optional<size_t> above = lineAbove(text, cur);
    if (!above)
      break;
    std::string t = base::trimSpace(lineAt(text, *above));
    if (t.empty() || isUnitBoundary(t))
      break;
    headUnit u{*above, cur, headKind::code};
    if (std::optional<blockComment> c = blockCommentEndingAt(text, *above)) {
      u.start = c->start;
      u.kind = c->doc ? headKind::doc : headKind::plain;
    } else if (std::optional<size_t> attribute = attributeAbove(text, cur)) {
      u.start = *attribute;
      u.kind = headKind::attribute;
    } else {
      u.kind = lineHeadKind(t, forms);
    }
    if (u.kind == headKind::code)
      break;
    units.push_back(u);
    cur = u.start;
  }
  std::reverse(units.begin(), units.end());
  return units;
}

// The same pieces at the top of a new text, top first, with byte offsets into it.
std::vector<headUnit> unitsOnTop(std::string_view block, const docForms& forms) {
  std::vector<headUnit> units;
  size_t at = 0;
  while (at < block.size()) {
    std::string_view line = lineAt(block, at);
    std::string t = base::trimSpace(line);
    if (t.empty() || isUnitBoundary(t))
      break;
    headUnit u{at, 0, lineHeadKind(t, forms)};
    size_t last = at; // the start of the unit's last line
    if (base::hasPrefix(t, "/*")) {
      u.kind = base::hasPrefix(t, "/**") && !base::hasPrefix(t, "/**/") ? headKind::doc
                                                                        : headKind::plain;
      size_t close = block.find("*/", at + 2);
      if (close == std::string_view::npos)
        break;
      last = lineStartOf(block, close);
    } else if (u.kind == headKind::attribute) {
      size_t end = attributeEnd(block, at, block.size());
      last = end >= block.size() ? at : lineStartOf(block, end);
    }
    if (u.kind == headKind::code)
      break;
    size_t nl = block.find('\n', last);
    if (nl == std::string_view::npos)
      break; // the whole text is comment: nothing of it is a head
    u.end = nl + 1;
    units.push_back(u);
    at = u.end;
  }
  return units;
}

// The unit's lines, each trimmed: two units are the same lines whatever their indentation.
std::vector<std::string> unitLines(std::string_view text, const headUnit& u) {
  std::vector<std::string> out;
  for (std::string_view l :
       splitTextLines(trimTrailingNewlines(text.substr(u.start, u.end - u.start))))
    out.push_back(base::trimSpace(l));
  return out;
}

} // namespace

std::string withoutStandingConditionals(std::string_view text, size_t start, std::string_view block,
                                        docForms forms) {
  // The text's leading lines up to its last conditional line, while they are conditionals,
  // attributes (over several lines too) or comments.
  std::vector<std::string> sent;
  size_t cut = 0;
  size_t kept = 0; // lines of `sent` up to the last conditional
  for (size_t at = 0; at < block.size();) {
    const std::string t = base::trimSpace(lineAt(block, at));
    size_t last = at;
    if (isAttributeLine(t)) {
      const size_t end = attributeEnd(block, at, block.size());
      last = end >= block.size() ? at : lineStartOf(block, end);
    } else if (!isConditionalLine(t) && !base::hasPrefix(t, "//")) {
      break;
    }
    if (sent.empty() && !isConditionalLine(t))
      return std::string(block);
    const size_t nl = block.find('\n', last);
    if (nl == std::string_view::npos)
      break;
    for (std::string_view l : splitTextLines(block.substr(at, nl - at)))
      sent.push_back(base::trimSpace(l));
    at = nl + 1;
    if (isConditionalLine(t)) {
      kept = sent.size();
      cut = at;
    }
  }
  if (kept == 0)
    return std::string(block);
  sent.resize(kept);
  // The file's lines directly above the declaration's run, bottom up.
  const size_t declarationLine = lineStartOf(text, start);
  const std::vector<headUnit> run = unitAbove(text, declarationLine, forms);
  size_t line = run.empty() ? declarationLine : run.front().start;
  for (size_t i = sent.size(); i-- > 0;) {
    std::optional<size_t> above = lineAbove(text, line);
    if (!above || base::trimSpace(lineAt(text, *above)) != sent[i])
      return std::string(block);
    line = *above;
  }
  std::string_view rest = block.substr(cut);
  return std::string(rest.substr(leadingBlanks(rest).size()));
}

declarationHead declarationHeadFor(std::string_view text, size_t start, std::string_view block,
                                   docForms forms) {
  const size_t declarationLine = lineStartOf(text, start);
  auto afterIndent = [&](size_t line) { return line + leadingBlanks(text.substr(line)).size(); };
  declarationHead head{start, std::string(block)};
  const std::vector<headUnit> brought = unitsOnTop(block, forms);
  if (brought.empty())
    return head; // the lines above stay as they are
  const std::vector<headUnit> run = unitAbove(text, declarationLine, forms);
  // A text that starts with a plain comment or a directive brings the whole unit.
  if (brought.front().kind == headKind::plain) {
    if (!run.empty())
      head.start = afterIndent(run.front().start);
    return head;
  }
  // Else it brings a doc comment, attributes or both: those of the run give way, and what
  // stands above them stays.
  const bool newDoc = brought.front().kind == headKind::doc;
  // A plain comment between the run's attributes (`@lru_cache`, `# cached`, `@staticmethod`)
  // stays below the attribute it followed when the text brings that attribute without it.
  if (!newDoc) {
    std::string with(block);
    size_t shift = 0;
    for (size_t i = 1; i < run.size(); ++i) {
      if (run[i].kind != headKind::plain || run[i - 1].kind != headKind::attribute)
        continue;
      const std::vector<std::string> comment = unitLines(text, run[i]);
      const bool brings = std::any_of(brought.begin(), brought.end(), [&](const headUnit& u) {
        return unitLines(block, u) == comment;
      });
      if (brings)
        continue;
      const std::vector<std::string> after = unitLines(text, run[i - 1]);
      for (size_t k = 0; k + 1 < brought.size(); ++k)
        if (unitLines(block, brought[k]) == after) {
          // At the column of the text's line it comes before.
          const size_t at = brought[k].end + shift;
          const std::string indent(leadingBlanks(std::string_view(with).substr(at)));
          std::string lines;
          for (const std::string& l : comment)
            lines += indent + l + "\n";
          with.insert(at, lines);
          shift += lines.size();
          break;
        }
    }
    if (with != block)
      return declarationHeadFor(text, start, with, forms);
  }
  const bool newAttributes = std::any_of(brought.begin(), brought.end(), [](const headUnit& u) {
    return u.kind == headKind::attribute;
  });
  size_t lastDoc = run.size(), firstDoc = run.size();
  for (size_t i = 0; i < run.size(); ++i)
    if (run[i].kind == headKind::doc) {
      lastDoc = i;
      firstDoc = std::min(firstDoc, i);
    }
  const size_t pastDoc = lastDoc == run.size() ? 0 : lastDoc + 1;
  size_t firstAttribute = run.size();
  for (size_t i = pastDoc; i < run.size() && firstAttribute == run.size(); ++i)
    if (run[i].kind == headKind::attribute)
      firstAttribute = i;
  auto lineOf = [&](size_t i) { return i < run.size() ? run[i].start : declarationLine; };
  // The old lines written again below the new text's head, from `reinsert` to the declaration.
  std::optional<size_t> reinsert;
  size_t from = declarationLine;
  if (newDoc) {
    size_t first = run.size();
    for (size_t i = 0; i < run.size() && first == run.size(); ++i)
      if (run[i].kind == headKind::doc || run[i].kind == headKind::attribute)
        first = i;
    from = lineOf(first);
    const bool onlyAttributes =
        firstDoc == run.size() && std::all_of(run.begin(), run.end(), [](const headUnit& u) {
          return u.kind == headKind::attribute;
        });
    if (forms.blockApart && onlyAttributes)
      if (std::optional<size_t> apart = docCommentApart(text, lineOf(0)))
        from = *apart;
    if (!newAttributes) {
      // The old attributes, and the lines below the old doc comment, stay between the new doc
      // comment and the declaration.
      reinsert = firstDoc == run.size() ? lineOf(firstAttribute) : lineOf(pastDoc);
      if (firstDoc == run.size())
        from = std::min(from, *reinsert);
    }
  } else {
    from = lineOf(firstAttribute);
  }
  head.start = afterIndent(from);
  std::string_view rest = block.substr(brought.back().end);
  // What stays of the run: a line of the text equal to one of those is not written beside it.
  std::vector<std::vector<std::string>> kept;
  for (const headUnit& u : run)
    if (u.start < from || (reinsert && u.start >= *reinsert))
      kept.push_back(unitLines(text, u));
  // With old lines written again, the text's lines that are not its doc comment follow them.
  std::string own, later;
  for (const headUnit& u : brought)
    if (std::find(kept.begin(), kept.end(), unitLines(block, u)) == kept.end())
      (reinsert && u.kind != headKind::doc ? later : own)
          .append(block.substr(u.start, u.end - u.start));
  if (!reinsert)
    own.append(rest);
  else if (later.empty())
    own.append(text.substr(*reinsert, start - *reinsert)).append(dropIndent(rest));
  else
    own.append(text.substr(*reinsert, declarationLine - *reinsert)).append(later).append(rest);
  // The first line written stands after the place's indentation.
  head.block = std::string(dropIndent(own));
  return head;
}

base::Result<std::unique_ptr<re2::RE2>> compileDeclarationPattern(std::string_view shape,
                                                                  std::string_view name) {
  const std::string quoted = re2::RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()));
  // The failure is reported to the caller, not logged to stderr.
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>("(?m)" + base::replaceAll(shape, "@@", quoted), options);
  if (!re->ok())
    return base::fail("invalid declaration pattern for " + base::goQuote(name) + ": " +
                      re->error());
  return re;
}

std::optional<std::pair<size_t, size_t>> findFirstMatch(std::string_view text,
                                                        const re2::RE2& pattern) {
  return firstMatch(text, pattern);
}

namespace {

// Whether a "/" at `at` can open a regular-expression literal rather than divide: it follows
// an operator, an opening bracket, a separator or a keyword, not a value.
bool regexMayStart(std::string_view text, size_t at) {
  size_t i = at;
  while (i > 0 && isSpaceByte(text[i - 1]))
    --i;
  if (i == 0)
    return true;
  char prev = text[i - 1];
  if (std::string_view("(,=:[!&|?{};+-*%~^").find(prev) != std::string_view::npos)
    return true;
  size_t wordStart = i;
  while (wordStart > 0 && isWordByte(text[wordStart - 1]))
    --wordStart;
  std::string_view word = text.substr(wordStart, i - wordStart);
  for (std::string_view keyword : {"return", "typeof", "case", "do", "else", "in", "of", "new",
                                   "delete", "void", "throw", "yield", "await", "instanceof"}) {
    if (word == keyword)
      return true;
  }
  return false;
}

// The closing "/" of a regular-expression literal opened at `at`, which ends on its own line; a
// "/" inside a character class does not close it. npos when there is none.
size_t regexLiteralEnd(std::string_view text, size_t at) {
  bool inClass = false;
  for (size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r')
      return std::string_view::npos;
    if (c == '\\')
      ++i;
    else if (c == '[')
      inClass = true;
    else if (c == ']')
      inClass = false;
    else if (c == '/' && !inClass)
      return i;
  }
  return std::string_view::npos;
}

} // namespace

base::Result<size_t> findMatchingBrace(std::string_view text, size_t open, braceSyntax syntax) {
  int depth = 0;
  bool escaped = false, inDouble = false, inSingle = false, inBacktick = false;
  // A single quote whose look-ahead failed makes every later quote up to the same line end fail
  // as well (the escape state of a quote depends only on the backslashes right before it).
  size_t noStringBefore = 0;
  size_t noRegexBefore = 0;
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (inSingle || inDouble) {
      if (c == '\\')
        escaped = true;
      else if (c == (inSingle ? '\'' : '"'))
        inSingle = inDouble = false;
      continue;
    }
    if (inBacktick) {
      if (c == '`')
        inBacktick = false;
      continue;
    }
    switch (c) {
    case '"':
      inDouble = true;
      break;
    case '`':
      inBacktick = true;
      break;
    case '{':
      ++depth;
      break;
    case '}':
      if (depth == 1)
        return i;
      --depth;
      break;
    case '/':
      if (syntax == braceSyntax::quotesOnly || i + 1 >= text.size())
        break;
      if (text[i + 1] == '/') {
        size_t nl = text.find('\n', i);
        if (nl == std::string_view::npos)
          return base::fail("unclosed brace block");
        i = nl;
      } else if (text[i + 1] == '*') {
        size_t close = text.find("*/", i + 2);
        if (close == std::string_view::npos)
          return base::fail("unclosed brace block");
        i = close + 1;
      } else if (syntax == braceSyntax::script && i >= noRegexBefore && regexMayStart(text, i)) {
        if (size_t close = regexLiteralEnd(text, i); close != std::string_view::npos)
          i = close;
        else // no later "/" of this line closes one either: the scan stays linear
          noRegexBefore = std::min(text.find('\n', i), text.size());
      }
      break;
    case '\'':
      if (i >= noStringBefore) {
        size_t stop = 0;
        if (singleQuoteCloses(text, i + 1, stop))
          inSingle = true;
        else
          noStringBefore = stop;
      }
      break;
    default:
      break;
    }
  }
  return base::fail("unclosed brace block");
}

base::Result<size_t> findRubyBlockEnd(std::string_view text, size_t offset) {
  keptLines k = linesFrom(text, offset);
  int depth = 0;
  size_t pos = k.startOffset;
  for (size_t i = k.start; i < k.lines.size(); ++i) {
    std::string trimmed = base::trimSpace(k.lines[i]);
    pos += k.lines[i].size();
    if (opensRubyBlock(trimmed)) {
      ++depth;
    } else if (trimmed == "end") {
      if (depth == 1)
        return pos;
      --depth;
    }
  }
  return base::fail("unclosed ruby block");
}

base::Result<size_t> findLuaBlockEnd(std::string_view text, size_t offset) {
  keptLines k = linesFrom(text, offset);
  if (auto end = luaBalancedEnd(text, k.startOffset))
    return *end;
  return base::fail("unclosed lua block");
}

base::Result<size_t> findPerlBlockEnd(std::string_view text, size_t offset) {
  size_t open = text.find('{', offset);
  if (open == std::string_view::npos)
    return base::fail("unable to locate perl block body");
  return findMatchingBrace(text, open, braceSyntax::quotesOnly);
}

namespace {

// A declaration the pattern found: its match, and the end of its body's closing brace, or of its
// header when it has no body.
struct foundDeclaration {
  size_t start = 0;
  size_t matchEnd = 0;
  size_t end = 0;
  std::optional<size_t> open; // the body's "{"
};

base::Result<foundDeclaration> declarationAt(std::string_view text, std::pair<size_t, size_t> match,
                                             braceSyntax syntax) {
  declarationBody body = locateDeclarationBody(text, match.first, match.second);
  if (!body.open)
    return foundDeclaration{match.first, match.second, body.headerEnd, std::nullopt};
  TRY_ASSIGN(size_t close, findMatchingBrace(text, *body.open, syntax));
  return foundDeclaration{match.first, match.second, close + 1, body.open};
}

// Every declaration the pattern finds, each searched for after the end of the one before, so
// that nothing inside a found body counts.
base::Result<std::vector<foundDeclaration>>
allDeclarations(std::string_view text, const re2::RE2& pattern, braceSyntax syntax) {
  std::vector<foundDeclaration> found;
  size_t from = 0;
  while (auto m = firstMatch(text, pattern, from)) {
    TRY_ASSIGN(foundDeclaration d, declarationAt(text, *m, syntax));
    found.push_back(d);
    from = std::max(d.end, m->second);
  }
  return found;
}

std::string replaceDeclaration(std::string_view text, const foundDeclaration& d,
                               std::string_view block) {
  declarationHead head = declarationHeadFor(text, d.start, block);
  return splice(text, head.start, d.end, head.block);
}

} // namespace

std::string normalizeBlanks(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (isSpaceByte(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && isWordByte(out.back()) && isWordByte(c))
      out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

namespace {

// The offset just past the bracket that closes the one at `open` (parentheses, square and angle
// brackets; an arrow's ">" is not one), skipping quoted text; npos when none does.
size_t pastBrackets(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i)
        i += text[i] == '\\' ? 1 : 0;
    } else if (c == '(' || c == '[' || c == '<' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' ||
               (c == '>' && text[i - 1] != '-' && text[i - 1] != '=')) {
      if (--depth == 0)
        return i + 1;
    }
  }
  return std::string_view::npos;
}

// The text split at the commas outside brackets.
std::vector<std::string_view> splitParameters(std::string_view list) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '"' || c == '\'') {
      size_t close = list.find(c, i + 1);
      i = close == std::string_view::npos ? list.size() : close;
    } else if (c == '(' || c == '[' || c == '<' || c == '{') {
      size_t past = pastBrackets(list, i);
      i = (past == std::string_view::npos ? list.size() : past) - 1;
    } else if (c == ',') {
      parts.push_back(list.substr(from, i - from));
      from = i + 1;
    }
  }
  if (!base::trimSpace(list.substr(from)).empty() || !parts.empty())
    parts.push_back(list.substr(from));
  return parts;
}

// The position of the first `c` outside brackets, or npos; an "=" of "==" or "=>" is not one.
size_t topLevel(std::string_view s, char c) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char x = s[i];
    if (x == '(' || x == '[' || x == '<' || x == '{')
      ++depth;
    else if ((x == ')' || x == ']' || x == '}' || (x == '>' && i > 0 && s[i - 1] != '-')) &&
             depth > 0)
      --depth;
    else if (x == c && depth == 0 &&
             (c != '=' || (i + 1 >= s.size() || (s[i + 1] != '=' && s[i + 1] != '>'))))
      return i;
  }
  return std::string_view::npos;
}

// The type of one parameter: after its ":" where it has one (`name: Type`), else the words
// before its name (`final Type name`); annotations, attributes, modifiers and a default value
// left out.
std::string parameterType(std::string_view p) {
  if (size_t eq = topLevel(p, '='); eq != std::string_view::npos)
    p = p.substr(0, eq);
  if (size_t colon = topLevel(p, ':'); colon != std::string_view::npos)
    return normalizeBlanks(p.substr(colon + 1));
  std::string t = base::trimSpace(p);
  std::string_view v = t;
  size_t nameStart = v.size();
  while (nameStart > 0 && isWordByte(v[nameStart - 1]))
    --nameStart;
  if (nameStart > 0)
    v = v.substr(0, nameStart);
  static constexpr std::string_view kModifiers[] = {"final",  "ref",      "out",      "in",
                                                    "params", "this",     "readonly", "scoped",
                                                    "const",  "required", "covariant"};
  while (true) {
    while (!v.empty() && isSpaceByte(v.front()))
      v.remove_prefix(1);
    if (!v.empty() && (v.front() == '@' || v.front() == '[')) {
      size_t i = v.front() == '@' ? 1 : 0;
      while (v.front() == '@' && i < v.size() && (isWordByte(v[i]) || v[i] == '.'))
        ++i;
      while (v.front() == '@' && i < v.size() && isSpaceByte(v[i]))
        ++i;
      if (i < v.size() && (v[i] == '(' || v[i] == '[')) {
        size_t past = pastBrackets(v, i);
        i = past == std::string_view::npos ? v.size() : past;
      }
      v.remove_prefix(i);
      continue;
    }
    bool dropped = false;
    for (std::string_view m : kModifiers) {
      if (startsWithWord(v, m) && v.size() > m.size() && isSpaceByte(v[m.size()])) {
        v.remove_prefix(m.size());
        dropped = true;
      }
    }
    if (!dropped)
      break;
  }
  return normalizeBlanks(v);
}

// The parameter types of the declaration whose match ends at `matchEnd` (just past its "(", or
// past its name when the language may leave the parentheses out); every parameter list counts.
std::vector<std::string> parameterTypes(std::string_view text, size_t matchEnd) {
  std::vector<std::string> types;
  size_t at = matchEnd;
  if (at > 0 && text[at - 1] == '(') {
    --at;
  } else {
    while (at < text.size() && isBlankByte(text[at]))
      ++at;
    if (at < text.size() && text[at] == '[') // type parameters
      at = std::min(pastBrackets(text, at), text.size());
  }
  while (at < text.size() && text[at] == '(') {
    size_t past = pastBrackets(text, at);
    if (past == std::string_view::npos)
      break;
    for (std::string_view p : splitParameters(text.substr(at + 1, past - at - 2)))
      types.push_back(parameterType(p));
    at = past;
    while (at < text.size() && isBlankByte(text[at]))
      ++at;
  }
  return types;
}

} // namespace

base::Result<blockReplacement> replaceOrAppendBraceBlock(std::string_view text,
                                                         const re2::RE2& pattern,
                                                         std::string_view block,
                                                         braceSyntax syntax) {
  auto m = firstMatch(text, pattern);
  if (!m)
    return blockReplacement{std::string(text), false};
  TRY_ASSIGN(foundDeclaration d, declarationAt(text, *m, syntax));
  return blockReplacement{replaceDeclaration(text, d, block), true};
}

base::Result<blockReplacement> replaceOverloadedDeclaration(std::string_view text,
                                                            const re2::RE2& pattern,
                                                            std::string_view block,
                                                            std::string_view name) {
  TRY_ASSIGN(std::vector<foundDeclaration> found,
             allDeclarations(text, pattern, braceSyntax::cComments));
  if (found.empty())
    return blockReplacement{std::string(text), false};
  const foundDeclaration* chosen = &found.front();
  if (found.size() > 1) {
    chosen = nullptr;
    auto own = firstMatch(block, pattern);
    size_t same = 0;
    for (const foundDeclaration& d : found) {
      if (own && parameterTypes(text, d.matchEnd) == parameterTypes(block, own->second)) {
        chosen = &d;
        ++same;
      }
    }
    if (same != 1)
      return base::fail("ambiguous " + std::string(name) + ": " + std::to_string(found.size()) +
                        " members of that name, none with these parameters");
  }
  return blockReplacement{replaceDeclaration(text, *chosen, block), true};
}

base::Result<blockReplacement> replaceRustImpl(std::string_view text, const re2::RE2& pattern,
                                               std::string_view block) {
  auto header = [](std::string_view t, const foundDeclaration& d) {
    return normalizeBlanks(t.substr(d.start, d.open.value_or(d.end) - d.start));
  };
  auto own = firstMatch(block, pattern);
  if (!own)
    return blockReplacement{std::string(text), false};
  TRY_ASSIGN(foundDeclaration ownDeclaration, declarationAt(block, *own, braceSyntax::cComments));
  std::string wanted = header(block, ownDeclaration);
  TRY_ASSIGN(std::vector<foundDeclaration> found,
             allDeclarations(text, pattern, braceSyntax::cComments));
  for (const foundDeclaration& d : found) {
    if (header(text, d) == wanted)
      return blockReplacement{replaceDeclaration(text, d, block), true};
  }
  return blockReplacement{std::string(text), false};
}

namespace {

base::Result<blockReplacement>
replaceThroughLineEnd(std::string_view text, const re2::RE2& pattern, std::string_view block,
                      base::Result<size_t> (*findEnd)(std::string_view, size_t)) {
  auto m = firstMatch(text, pattern);
  if (!m)
    return blockReplacement{std::string(text), false};
  TRY_ASSIGN(size_t end, findEnd(text, m->first));
  std::string with(block);
  if (end > m->first && text[end - 1] == '\n')
    with += '\n';
  return blockReplacement{splice(text, m->first, end, with), true};
}

} // namespace

base::Result<blockReplacement>
replaceOrAppendRubyBlock(std::string_view text, const re2::RE2& pattern, std::string_view block) {
  return replaceThroughLineEnd(text, pattern, block, findRubyBlockEnd);
}

base::Result<blockReplacement>
replaceOrAppendLuaBlock(std::string_view text, const re2::RE2& pattern, std::string_view block) {
  return replaceThroughLineEnd(text, pattern, block, findLuaBlockEnd);
}

base::Result<blockReplacement>
replaceOrAppendPerlBlock(std::string_view text, const re2::RE2& pattern, std::string_view block) {
  auto m = firstMatch(text, pattern);
  if (!m)
    return blockReplacement{std::string(text), false};
  TRY_ASSIGN(size_t close, findPerlBlockEnd(text, m->first));
  // Perl comments with `#`: the lines directly above are the sub's as in every language.
  docForms perl;
  perl.hashComments = true;
  declarationHead head = declarationHeadFor(text, m->first, block, perl);
  return blockReplacement{splice(text, head.start, close + 1, head.block), true};
}

std::vector<std::string_view> splitTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

size_t findPythonBlockEnd(const std::vector<std::string_view>& lines, size_t start, size_t limit) {
  const size_t indent = leadingBlanks(lines[start]).size();
  pythonScan scan;
  scan.line(lines[start]);
  size_t end = limit;
  for (size_t i = start + 1; i < limit; ++i) {
    std::string_view line = lines[i];
    if (scan.inside() || isBlankLine(line)) {
      scan.line(line);
      continue;
    }
    std::string_view lead = leadingBlanks(line);
    char first = line.size() > lead.size() ? line[lead.size()] : 0;
    if (lead.size() <= indent && first != '#' && first != ')' && first != ']' && first != '}') {
      end = i;
      break;
    }
    scan.line(line);
  }
  // Comments just above the next statement, at the block's own level, introduce that statement;
  // they and the blank lines that set it apart stay with it.
  size_t cut = end;
  for (size_t k = end; k > start + 1; --k) {
    std::string_view line = lines[k - 1];
    std::string_view lead = leadingBlanks(line);
    if (isBlankLine(line) ||
        (lead.size() <= indent && line.size() > lead.size() && line[lead.size()] == '#')) {
      cut = k - 1;
      continue;
    }
    break;
  }
  return cut;
}

base::Result<blockReplacement>
replaceOrAppendPythonBlock(std::string_view text, const re2::RE2& pattern, std::string_view block) {
  auto m = firstMatch(text, pattern);
  if (!m)
    return blockReplacement{std::string(text), false};
  std::vector<std::string_view> lines = splitTextLines(text);
  size_t start = 0;
  for (size_t pos = 0; start < lines.size(); ++start) {
    pos += lines[start].size() + 1;
    if (m->first < pos)
      break;
  }
  size_t end = findPythonBlockEnd(lines, start, lines.size());
  // Decorators directly above go with the declaration when the new text brings its own.
  size_t first = declarationHeadFor(text, m->first, base::trimSpace(block)).start;
  start -=
      static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(first),
                                     text.begin() + static_cast<std::ptrdiff_t>(m->first), '\n'));
  std::string out;
  out.reserve(text.size() + block.size());
  for (size_t i = 0; i < start; ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  out.append(base::trimSpace(block));
  for (size_t i = end; i < lines.size(); ++i) {
    out += '\n';
    out.append(lines[i]);
  }
  out.resize(trimTrailingNewlines(out).size());
  out += '\n';
  return blockReplacement{std::move(out), true};
}

base::Result<typeBlockRange> findFirstTypeBlock(std::string_view text,
                                                const re2::RE2& typePattern) {
  // The first type that has a block: a declaration without a body (`data class P(val x: Int)`)
  // cannot take a member.
  auto t = firstMatch(text, typePattern);
  if (!t)
    return base::fail("no enclosing type block found");
  declarationBody body = locateDeclarationBody(text, t->first, t->second);
  for (auto next = t; !body.open;) {
    next = firstMatch(text, typePattern, body.headerEnd);
    if (!next)
      return base::fail("unable to locate type block body");
    t = next;
    body = locateDeclarationBody(text, t->first, t->second);
  }
  TRY_ASSIGN(size_t close, findMatchingBrace(text, *body.open));
  return typeBlockRange{t->first, close};
}

base::Result<std::string> upsertMemberInFirstTypeBlock(std::string_view text,
                                                       const re2::RE2& typePattern,
                                                       const re2::RE2& memberPattern,
                                                       std::string_view member,
                                                       std::string_view name) {
  TRY_ASSIGN(typeBlockRange type, findFirstTypeBlock(text, typePattern));
  // The member is looked for inside the type block alone; the file is copied once.
  std::string_view typeBlock = text.substr(type.start, type.close + 1 - type.start);
  std::string trimmed = base::trimSpace(member);
  TRY_ASSIGN(blockReplacement r,
             replaceOverloadedDeclaration(typeBlock, memberPattern, trimmed, name));
  if (r.found)
    return splice(text, type.start, type.close + 1, r.text);
  return splice(text, type.close, type.close, "\n    " + trimmed + "\n");
}

base::Result<std::string> upsertMemberInFirstRubyTypeBlock(std::string_view text,
                                                           const re2::RE2& typePattern,
                                                           const re2::RE2& memberPattern,
                                                           std::string_view member) {
  auto t = firstMatch(text, typePattern);
  if (!t)
    return base::fail("no enclosing type block found");
  TRY_ASSIGN(size_t end, findRubyBlockEnd(text, t->first));
  std::string_view typeBlock = text.substr(t->first, end - t->first);
  std::string trimmed = base::trimSpace(member);
  TRY_ASSIGN(blockReplacement r, replaceOrAppendRubyBlock(typeBlock, memberPattern, trimmed));
  std::string replaced;
  if (r.found) {
    replaced = std::move(r.text);
  } else {
    std::string_view body = trimTrailingNewlines(typeBlock);
    size_t last = body.rfind("end");
    replaced.append(body.substr(0, last == std::string_view::npos ? body.size() : last));
    replaced.append("\n  ").append(trimmed).append("\nend\n");
  }
  return splice(text, t->first, end, replaced);
}

namespace {

// Whether a JavaScript statement goes on past the line feed at `nl`: its line ends with an
// operator, or the next line of code starts with one (a chained call, a ternary). A closing
// `>` is an operator only in `=>`: else it ends a type's arguments (`Array<string>`).
bool scriptStatementContinues(std::string_view text, size_t nl, char lastCode, char beforeLast) {
  if (lastCode == '>')
    return beforeLast == '=';
  if (lastCode != 0 && std::string_view("=+-*/%&|^!?:,.<").find(lastCode) != std::string_view::npos)
    return true;
  size_t next = nl + 1;
  while (next < text.size() && isSpaceByte(text[next]))
    ++next;
  if (next >= text.size() || text.substr(next, 2) == "//" || text.substr(next, 2) == "/*")
    return false;
  return std::string_view(".?:+-*/%&|^=,").find(text[next]) != std::string_view::npos;
}

// Past a Rust character literal at `at` ('x', '\n', '\u{1F600}'), or `at` for a lifetime.
size_t pastRustChar(std::string_view text, size_t at) {
  if (at + 1 < text.size() && text[at + 1] == '\\') {
    size_t close = text.find('\'', at + 3);
    return close == std::string_view::npos || close > at + 12 ? at : close + 1;
  }
  size_t width = 1;
  if (at + 1 < text.size()) {
    auto lead = static_cast<unsigned char>(text[at + 1]);
    width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  }
  size_t close = at + 1 + width;
  return close < text.size() && text[close] == '\'' ? close + 1 : at;
}

// Past a Rust raw string (r"..", r#".."#, br".." ) at `at`, or `at` when none starts there.
size_t pastRustRawString(std::string_view text, size_t at) {
  size_t i = at;
  if (text[i] == 'b')
    ++i;
  if (i >= text.size() || text[i] != 'r' || (at > 0 && isWordByte(text[at - 1])))
    return at;
  size_t hashes = 0;
  for (++i; i < text.size() && text[i] == '#'; ++i)
    ++hashes;
  if (i >= text.size() || text[i] != '"')
    return at;
  std::string close = "\"" + std::string(hashes, '#');
  size_t end = text.find(close, i + 1);
  return end == std::string_view::npos ? text.size() : end + close.size();
}

// Just past the end of the line holding `at` when only blanks or a comment follow `at` there.
size_t pastTrailingComment(std::string_view text, size_t at, std::string_view comment) {
  size_t nl = std::min(text.find('\n', at), text.size());
  std::string rest = base::trimSpace(text.substr(at, nl - at));
  return rest.empty() || base::hasPrefix(rest, comment) ? nl : at;
}

base::Result<size_t> pythonStatementEnd(std::string_view text, size_t start) {
  pythonScan scan;
  for (size_t pos = lineStartOf(text, start); pos <= text.size();) {
    size_t nl = std::min(text.find('\n', pos), text.size());
    scan.line(text.substr(pos, nl - pos));
    if (!scan.inside())
      return nl;
    pos = nl + 1;
  }
  return base::fail("unclosed declaration");
}

} // namespace

base::Result<size_t> findStatementEnd(std::string_view text, size_t start, statementSyntax syntax) {
  if (syntax == statementSyntax::python)
    return pythonStatementEnd(text, start);
  const bool script = syntax == statementSyntax::script;
  const bool rust = syntax == statementSyntax::rust;
  const bool perl = syntax == statementSyntax::perl;
  const std::string_view comment = perl ? "#" : "//";
  int depth = 0;
  char last = 0;       // the last byte of code
  char beforeLast = 0; // the one before it
  size_t noRegexBefore = 0;
  size_t i = start;
  while (i < text.size()) {
    char c = text[i];
    if (base::hasPrefix(text.substr(i), comment)) {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (!perl && text.substr(i, 2) == "/*") {
      size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos)
        break;
      i = close + 2;
      continue;
    }
    if (rust && (c == 'r' || c == 'b')) {
      if (size_t past = pastRustRawString(text, i); past > i) {
        i = past;
        last = '"';
        continue;
      }
    }
    if (rust && c == '\'') {
      size_t past = pastRustChar(text, i);
      i = past > i ? past : i + 1;
      last = '\'';
      continue;
    }
    if (c == '"' || c == '\'' || (script && c == '`')) {
      // Quoted text of a script ends with its line unless it is a template.
      size_t j = i + 1;
      while (j < text.size() && text[j] != c && (!script || c == '`' || text[j] != '\n'))
        j += text[j] == '\\' ? 2 : 1;
      i = j < text.size() && text[j] == c ? j + 1 : j;
      last = c;
      continue;
    }
    if (script && c == '/' && i >= noRegexBefore && regexMayStart(text, i)) {
      if (size_t close = regexLiteralEnd(text, i); close != std::string_view::npos) {
        i = close + 1;
        last = '"'; // a value, like quoted text: no operator
        continue;
      }
      noRegexBefore = std::min(text.find('\n', i), text.size());
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0)
        return i; // the enclosing block closes: the statement ended before it
      if (perl && c == '}' && depth == 0)
        return pastTrailingComment(text, i + 1, comment);
    } else if (c == ';' && depth == 0) {
      return pastTrailingComment(text, i + 1, comment);
    } else if (c == '\n' && depth == 0 && script &&
               !scriptStatementContinues(text, i, last, beforeLast)) {
      return i;
    }
    if (!isSpaceByte(c)) {
      beforeLast = last;
      last = c;
    }
    ++i;
  }
  if (script && depth == 0)
    return start + trimTrailingSpace(text.substr(start)).size();
  return base::fail("unclosed declaration");
}

base::Result<blockReplacement> replaceStatement(std::string_view text, const re2::RE2& pattern,
                                                std::string_view block, statementSyntax syntax) {
  auto m = firstMatch(text, pattern);
  if (!m)
    return blockReplacement{std::string(text), false};
  TRY_ASSIGN(size_t end, findStatementEnd(text, m->first, syntax));
  declarationHead head = declarationHeadFor(text, m->first, block);
  return blockReplacement{splice(text, head.start, end, head.block), true};
}

namespace {

// The end of a type alias found at [start, matchEnd): just past its ";" outside brackets,
// quoted text and comments, so a union over several lines (`| { ... }`) is taken whole. A type
// written without a semicolon ends with its last line: before the next line, indented no
// deeper, that cannot continue it.
size_t typeAliasEnd(std::string_view text, size_t start, size_t matchEnd) {
  const size_t indent = leadingBlanks(text.substr(lineStartOf(text, start))).size();
  int depth = 0;
  size_t i = matchEnd;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'' || c == '`') {
      for (++i; i < text.size() && text[i] != c; ++i)
        i += text[i] == '\\' ? 1 : 0;
    } else if (c == '/' && text.substr(i, 2) == "//") {
      i = std::min(text.find('\n', i), text.size()) - 1;
    } else if (c == '/' && text.substr(i, 2) == "/*") {
      i = std::min(text.find("*/", i + 2), text.size() - 1) + 1;
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}' || (c == '>' && text[i - 1] != '=')) &&
               depth > 0) {
      --depth;
    } else if (c == ';' && depth == 0) {
      return i + 1;
    } else if (c == '\n' && depth == 0 && endsHeader(text, i + 1, indent)) {
      break;
    }
  }
  i = std::min(i, text.size());
  return start + trimTrailingSpace(text.substr(start, i - start)).size();
}

} // namespace

base::Result<blockReplacement> replaceOrAppendTSNamedType(std::string_view text,
                                                          std::string_view name,
                                                          std::string_view declaration) {
  TRY_ASSIGN(auto pattern,
             compileDeclarationPattern(R"(^(?:export\s+)?(?:interface|type)\s+@@\b)", name));
  auto m = firstMatch(text, *pattern);
  if (!m)
    return blockReplacement{std::string(text), false};
  std::string_view keyword = text.substr(m->first, m->second - m->first);
  if (base::hasPrefix(keyword, "export")) {
    keyword.remove_prefix(6);
    while (!keyword.empty() && isSpaceByte(keyword.front()))
      keyword.remove_prefix(1);
  }
  if (base::hasPrefix(keyword, "type"))
    return blockReplacement{
        splice(text, m->first, typeAliasEnd(text, m->first, m->second), declaration), true};
  // An interface runs through the braces of its body; braces inside parentheses are not it.
  declarationBody body = locateDeclarationBody(text, m->first, m->second);
  size_t end = body.headerEnd;
  if (body.open) {
    TRY_ASSIGN(size_t close, findMatchingBrace(text, *body.open, braceSyntax::script));
    end = close + 1;
  }
  return blockReplacement{splice(text, m->first, end, declaration), true};
}

size_t attributeEnd(std::string_view text, size_t from, size_t limit) {
  int depth = 0;
  for (size_t at = from; at < limit; ++at) {
    const char c = text[at];
    if (c == '"' || c == '\'') {
      for (++at; at < limit && text[at] != c && text[at] != '\n'; ++at)
        at += text[at] == '\\' ? 1 : 0;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == '\n' && depth <= 0) {
      return at;
    }
  }
  return limit;
}

std::string appendBlockText(std::string_view text, std::string_view block, size_t blankLines) {
  std::string_view kept = trimTrailingNewlines(text);
  if (isBlankLine(kept))
    return std::string(block) + "\n";
  std::string out;
  out.reserve(kept.size() + block.size() + blankLines + 2);
  out.append(kept).append(blankLines + 1, '\n').append(block).append("\n");
  return out;
}

std::string indentBlock(std::string_view block, std::string_view indent) {
  std::vector<std::string_view> lines = splitTextLines(block);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      out += '\n';
    if (!isBlankLine(lines[i]))
      out.append(indent).append(lines[i]);
  }
  return out;
}

base::Result<std::unique_ptr<re2::RE2>> rustSingleLinePattern(std::string_view name,
                                                              std::string_view) {
  return compileDeclarationPattern(R"(^(?:pub\s+)?const\s+@@\b.*$)", name);
}

} // namespace edit
