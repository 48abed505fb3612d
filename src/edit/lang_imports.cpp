#include "edit/lang_imports.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "edit/lang_blocks.h"
#include "edit/syntax_decls.h"

namespace edit {

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using hide = importHiding;

// Trailing line feeds of the whole text go; a carriage return stays part of its line, and an
// empty text is one empty line.
Lines splitImportLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  return base::split(text, "\n");
}

std::string joinImportLines(const Lines& lines) {
  std::string out = base::join(lines, "\n");
  if (!out.empty())
    out += "\n";
  return out;
}

bool isBlank(std::string_view line) {
  return base::trimSpace(line).empty();
}

bool startsWithAny(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (base::hasPrefix(line, p))
      return true;
  return false;
}

std::string slashPath(std::string_view rel) {
  return base::replaceAll(rel, "\\", "/");
}

// Whether a trimmed line is one string literal, optionally ended by ";": a directive such as
// 'use client'; or "use strict"; that must stay the first statement of a script.
bool isDirective(std::string_view l) {
  if (l.size() < 2 || (l[0] != '\'' && l[0] != '"'))
    return false;
  size_t i = 1;
  while (i < l.size() && l[i] != l[0])
    i += l[i] == '\\' ? 2 : 1;
  if (i >= l.size())
    return false;
  std::string_view rest = l.substr(i + 1);
  return rest.empty() || rest == ";";
}

// The two line tests of each language. A blank line passes every preamble test and no import
// test, so a blank line always ends the run of imports.
bool jsImport(std::string_view l) {
  return base::hasPrefix(l, "import ") ||
         (base::hasPrefix(l, "const ") && base::contains(l, "require("));
}
bool slashPreamble(std::string_view l) {
  return l.empty() || base::hasPrefix(l, "//");
}
bool jsPreamble(std::string_view l) {
  return slashPreamble(l) || isDirective(l);
}
bool pythonImport(std::string_view l) {
  return startsWithAny(l, {"import ", "from "});
}
// `from __future__` imports must stay above every other statement but the docstring.
bool pythonPreamble(std::string_view l) {
  return l.empty() || startsWithAny(l, {"#", "from __future__ "});
}
bool hashPreamble(std::string_view l) {
  return l.empty() || base::hasPrefix(l, "#");
}
bool rubyImport(std::string_view l) {
  return startsWithAny(l, {"require ", "require_relative "});
}
bool perlImport(std::string_view l) {
  return startsWithAny(l, {"use ", "require "});
}
bool perlPreamble(std::string_view l) {
  return l.empty() || startsWithAny(l, {"#", "package "});
}
bool luaImport(std::string_view l) {
  return base::hasPrefix(l, "require ") || base::contains(l, "= require(");
}
bool luaPreamble(std::string_view l) {
  return l.empty() || base::hasPrefix(l, "--");
}
bool usingImport(std::string_view l) {
  return base::hasPrefix(l, "using ");
}
// A namespace whose brace opens on the next line is not preamble: the using goes above it,
// never between the name and its brace.
bool csharpPreamble(std::string_view l) {
  return l.empty() || base::hasPrefix(l, "//") ||
         (base::hasPrefix(l, "namespace ") && (base::hasSuffix(l, ";") || base::hasSuffix(l, "{")));
}
bool useImport(std::string_view l) {
  return base::hasPrefix(l, "use ");
}
bool phpPreamble(std::string_view l) {
  return l.empty() || l == "<?php" ||
         startsWithAny(l, {"namespace ", "declare(", "declare ", "//", "#"});
}
bool importKeyword(std::string_view l) {
  return base::hasPrefix(l, "import ");
}
bool javaPreamble(std::string_view l) {
  return l.empty() || startsWithAny(l, {"package ", "//"});
}
bool packagePreamble(std::string_view l) {
  return l.empty() || base::hasPrefix(l, "package ");
}
bool dartPreamble(std::string_view l) {
  return l.empty() || startsWithAny(l, {"//", "library ", "library;"});
}
// Inner doc comments (//!) and inner attributes (#![...]) must precede every item.
bool rustPreamble(std::string_view l) {
  return l.empty() || startsWithAny(l, {"#![", "#[", "//!"});
}

// The index past the line that holds `close` at or after `from` in lines[at]; the closing line
// must hold nothing after it. `at` when there is none.
size_t pastClosingLine(const Lines& lines, size_t at, size_t from, std::string_view close) {
  for (size_t i = at; i < lines.size(); ++i, from = 0) {
    size_t end = lines[i].find(close, from);
    if (end == std::string::npos)
      continue;
    return isBlank(std::string_view(lines[i]).substr(end + close.size())) ? i + 1 : at;
  }
  return at;
}

// A licence or documentation block comment.
size_t blockComment(const Lines& lines, size_t at) {
  std::string_view line = lines[at];
  size_t open = line.find_first_not_of(" \t");
  if (open == std::string_view::npos || line.substr(open, 2) != "/*")
    return at;
  return pastClosingLine(lines, at, open + 2, "*/");
}

// A block comment (a licence) above the file's imports: the new import goes with them, not above
// it. One with no import below it stays below the new import.
size_t jsBlockAboveImports(const Lines& lines, size_t at) {
  const size_t past = blockComment(lines, at);
  if (past == at)
    return at;
  for (size_t i = past; i < lines.size(); ++i) {
    if (size_t more = blockComment(lines, i); more > i) {
      i = more - 1;
      continue;
    }
    const std::string t = base::trimSpace(lines[i]);
    if (t.empty() || jsPreamble(t))
      continue;
    return jsImport(t) ? past : at;
  }
  return at;
}

// A crate's inner doc comment `/*! ... */`, which must precede every item.
size_t rustInnerDocBlock(const Lines& lines, size_t at) {
  std::string_view line = lines[at];
  size_t open = line.find_first_not_of(" \t");
  if (open == std::string_view::npos || line.substr(open, 3) != "/*!")
    return at;
  return pastClosingLine(lines, at, open + 3, "*/");
}

// A block comment, or a `#region` block (a licence folded away) through its `#endregion`.
size_t csharpBlock(const Lines& lines, size_t at) {
  if (size_t past = blockComment(lines, at); past > at)
    return past;
  if (!base::hasPrefix(base::trimSpace(lines[at]), "#region"))
    return at;
  for (size_t i = at + 1; i < lines.size(); ++i)
    if (base::hasPrefix(base::trimSpace(lines[i]), "#endregion"))
      return i + 1;
  return at;
}

bool namespaceLine(std::string_view l) {
  return base::hasPrefix(l, "namespace ");
}
bool packageLine(std::string_view l) {
  return base::hasPrefix(l, "package ");
}

// Where the comments and preamble lines from `at` on end, when a preamble block that ends
// before `at` stands above the namespace or package line or an import there (or above the end of
// the file); nullopt when it stands above a declaration, which it documents.
std::optional<size_t> packageBelowBlock(const Lines& lines, size_t at, const importRules& rules) {
  while (at < lines.size()) {
    std::string trimmed = base::trimSpace(lines[at]);
    if (rules.isPackage(trimmed))
      return at;
    if (size_t past = rules.preambleBlock(lines, at); past > at)
      at = past;
    else if (rules.isPreamble(trimmed))
      ++at;
    else if (rules.isImport(trimmed))
      return at;
    else
      return std::nullopt;
  }
  return at;
}

// For each line, whether it begins inside a block comment or a triple-quoted string. Quoted
// text and line comments are followed within their line only.
std::vector<bool> hiddenLines(const Lines& lines, importHiding hiding) {
  std::vector<bool> hidden(lines.size(), false);
  if (hiding == importHiding::none)
    return hidden;
  const bool python = hiding == importHiding::tripleQuotedStrings;
  std::string_view close; // what ends the open comment or string
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    hidden[i] = !close.empty();
    size_t j = 0;
    while (j < l.size()) {
      if (!close.empty()) {
        size_t end = l.find(close, j);
        if (end == std::string_view::npos)
          break;
        j = end + close.size();
        close = {};
        continue;
      }
      char c = l[j];
      if (python ? c == '#' : l.substr(j, 2) == "//")
        break;
      if (!python && l.substr(j, 2) == "/*") {
        close = "*/";
        j += 2;
      } else if (python && (l.substr(j, 3) == "\"\"\"" || l.substr(j, 3) == "'''")) {
        close = l[j] == '"' ? "\"\"\"" : "'''";
        j += 3;
      } else if (c == '"' || c == '\'' || (!python && c == '`')) {
        for (++j; j < l.size() && l[j] != c; ++j)
          j += l[j] == '\\' ? 1 : 0;
        ++j;
      } else {
        ++j;
      }
    }
  }
  return hidden;
}

// Whether the statement's trimmed lines stand as whole trimmed lines in a row of code.
bool statementPresent(const Lines& lines, std::string_view statement, importHiding hiding,
                      const std::vector<bool>* topLines = nullptr) {
  Lines wanted = base::split(statement, "\n");
  for (std::string& w : wanted)
    w = base::trimSpace(w);
  if (wanted.size() > lines.size())
    return false;
  std::vector<bool> hidden = hiddenLines(lines, hiding);
  for (size_t i = 0; i + wanted.size() <= lines.size(); ++i) {
    if (topLines != nullptr && (i >= topLines->size() || !(*topLines)[i]))
      continue;
    size_t k = 0;
    while (k < wanted.size() && !hidden[i + k] && base::trimSpace(lines[i + k]) == wanted[k])
      ++k;
    if (k == wanted.size())
      return true;
  }
  return false;
}

// A module docstring: a triple-quoted string, on one line or several.
size_t pythonDocstring(const Lines& lines, size_t at) {
  std::string_view line = lines[at];
  size_t open = line.find_first_not_of(" \t");
  if (open == std::string_view::npos)
    return at;
  if (open < line.size() && std::string_view("rRuU").find(line[open]) != std::string_view::npos)
    ++open;
  std::string_view quote = line.substr(open, 3);
  if (quote != "\"\"\"" && quote != "'''")
    return at;
  return pastClosingLine(lines, at, open + 3, quote);
}

// The index just past a statement that starts at `at`: brackets it leaves open (a multi-line
// `import {`, `use std::{`, `from x import (` or `#![cfg_attr(`) close on a later line.
// Quoted text and comments do not count; brackets never closed leave the statement one line.
// Without `braces` only parentheses and square brackets count: a preamble line such as
// `namespace App {` opens a body, not a statement that goes on. Once brackets are found never
// closed, `unclosed` makes every later statement one line, so the file is scanned once.
size_t pastStatement(const Lines& lines, size_t at, bool braces, bool& unclosed) {
  if (unclosed)
    return at + 1;
  int depth = 0;
  for (size_t i = at; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    for (size_t j = 0; j < l.size(); ++j) {
      char c = l[j];
      if (c == '\'' || c == '"' || c == '`') {
        for (++j; j < l.size() && l[j] != c; ++j)
          j += l[j] == '\\' ? 1 : 0;
      } else if ((c == '#' && l.substr(j, 2) != "#[" && l.substr(j, 2) != "#!") ||
                 (c == '/' && l.substr(j, 2) == "//") || (c == '-' && l.substr(j, 2) == "--")) {
        break;
      } else if (c == '(' || c == '[' || (braces && c == '{')) {
        ++depth;
      } else if (c == ')' || c == ']' || (braces && c == '}')) {
        --depth;
      }
    }
    if (depth <= 0)
      return i + 1;
  }
  unclosed = true;
  return at + 1;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The language's word in the messages of the check before writing.
std::string_view languageWord(syntaxLanguage l) {
  switch (l) {
  case syntaxLanguage::python:
    return "python";
  case syntaxLanguage::javascript:
    return "js";
  case syntaxLanguage::typescript:
  case syntaxLanguage::tsx:
    return "ts";
  case syntaxLanguage::java:
    return "java";
  case syntaxLanguage::kotlin:
    return "kotlin";
  case syntaxLanguage::csharp:
    return "csharp";
  case syntaxLanguage::rust:
    return "rust";
  case syntaxLanguage::ruby:
    return "ruby";
  case syntaxLanguage::php:
    return "php";
  case syntaxLanguage::swift:
    return "swift";
  case syntaxLanguage::scala:
    return "scala";
  case syntaxLanguage::lua:
    return "lua";
  }
  return "code";
}

// The file's syntax tree; an error when its language has no grammar or the file is too broken
// to parse in time (the line rules alone then judge it).
base::Result<syntaxTree> parseImportFile(std::string_view shown, const std::string& before) {
  std::optional<syntaxLanguage> language = syntaxLanguageForPath(fs::path(shown));
  if (!language)
    return base::fail("no grammar");
  return syntaxTree::parse(*language, before);
}

// The lines joined, a byte-order mark first when the file had one and CRLF line ends when the
// file has them; in a language with a grammar the result must parse where the original did.
base::Result<std::string> joinImportEdit(std::string_view shown, const std::string& before,
                                         const Lines& lines, const base::Result<syntaxTree>& tree) {
  std::string after = joinImportLines(lines);
  if (base::hasPrefix(before, kByteOrderMark) && !base::hasPrefix(after, kByteOrderMark))
    after.insert(0, kByteOrderMark);
  after = keepCRLF(before, std::move(after));
  if (tree)
    TRY(checkSyntaxEdit(*tree, after, languageWord(tree->language()), slashPath(shown), ""));
  return after;
}

// Nothing is written unchecked: a file of a language with a grammar that cannot be parsed is
// refused, and so is a statement its parser cannot read.
base::Result<void> checkImportText(std::string_view shown, const base::Result<syntaxTree>& tree,
                                   std::string_view statement) {
  std::optional<syntaxLanguage> language = syntaxLanguageForPath(fs::path(shown));
  if (!language)
    return {};
  const std::string word(languageWord(*language));
  const std::string path = slashPath(shown);
  if (!tree)
    return base::fail(word + " edit of " + path +
                      " could not be checked: " + tree.error().message() + "; nothing changed");
  syntaxStandIn standIn = parseSyntaxStandIn(*language, "", false, statement);
  if (!standIn.errorLine)
    return {};
  return base::fail(syntaxUnreadableText(word, "the new import", statement, *standIn.errorLine));
}

// Placing a statement by the syntax tree.

// The last line a node covers: one that ends at the start of a line (a comment that holds its
// line feed) ends on the line before.
size_t lastRow(TSNode n) {
  TSPoint s = ts_node_start_point(n), e = ts_node_end_point(n);
  return e.column == 0 && e.row > s.row ? e.row - 1 : e.row;
}
size_t firstRow(TSNode n) {
  return ts_node_start_point(n).row;
}

bool isIdentifierByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// `text` starts with `word` as a whole word.
bool startsWithWord(std::string_view text, std::string_view word) {
  return base::hasPrefix(text, word) &&
         (text.size() == word.size() || !isIdentifierByte(text[word.size()]));
}

// `local json = require("json")`: the value assigned is a call of require.
bool assignsRequire(std::string_view text) {
  size_t eq = text.find('=');
  return eq != std::string_view::npos &&
         startsWithWord(base::trimSpace(text.substr(eq + 1)), "require");
}

bool isScript(syntaxLanguage l) {
  return l == syntaxLanguage::javascript || l == syntaxLanguage::typescript ||
         l == syntaxLanguage::tsx;
}

bool isImportNode(const syntaxTree& t, TSNode n) {
  std::string_view k = syntaxKind(n);
  std::string_view text = t.textOf(n);
  switch (t.language()) {
  case syntaxLanguage::python:
    return k == "import_statement" || k == "import_from_statement" ||
           k == "future_import_statement";
  case syntaxLanguage::javascript:
  case syntaxLanguage::typescript:
  case syntaxLanguage::tsx:
    if (k == "import_statement")
      return true;
    if (k != "lexical_declaration" && k != "variable_declaration")
      return false;
    for (TSNode d : syntaxNamedChildren(n)) {
      auto value = syntaxField(d, "value");
      if (value && base::hasPrefix(t.textOf(*value), "require("))
        return true;
    }
    return false;
  case syntaxLanguage::ruby:
    return k == "call" &&
           (startsWithWord(text, "require") || startsWithWord(text, "require_relative"));
  case syntaxLanguage::lua:
    if (k == "call")
      return startsWithWord(text, "require");
    return (k == "local_variable_declaration" || k == "variable_assignment") &&
           assignsRequire(text);
  case syntaxLanguage::csharp:
    return k == "using_directive" || k == "extern_alias_directive";
  case syntaxLanguage::php:
    return k == "namespace_use_declaration";
  case syntaxLanguage::java:
  case syntaxLanguage::swift:
  case syntaxLanguage::scala:
    return k == "import_declaration";
  case syntaxLanguage::kotlin:
    return k == "import_header";
  case syntaxLanguage::rust:
    return k == "use_declaration" || k == "extern_crate_declaration";
  }
  return false;
}

bool isCommentNode(std::string_view k) {
  return base::hasSuffix(k, "comment");
}

// A comment that must stay above every statement: a Rust crate's inner docs, an encoding or
// other magic comment at the top of a Python or Ruby file.
bool isPinnedComment(const syntaxTree& t, TSNode n) {
  std::string_view text = t.textOf(n);
  switch (t.language()) {
  case syntaxLanguage::rust:
    return base::hasPrefix(text, "//!") || base::hasPrefix(text, "/*!");
  case syntaxLanguage::python:
  case syntaxLanguage::ruby:
    return firstRow(n) < 2 && (base::contains(text, "coding:") || base::contains(text, "coding=") ||
                               base::contains(text, "frozen_string_literal:"));
  default:
    return false;
  }
}

// A statement that the language wants above the imports. `first`: no statement came before it
// (a docstring or a directive is one only there).
bool isPreambleNode(const syntaxTree& t, TSNode n, bool first) {
  std::string_view k = syntaxKind(n);
  if (k == "hash_bang_line" || k == "shebang" || k == "shebang_line")
    return true;
  switch (t.language()) {
  case syntaxLanguage::python:
  case syntaxLanguage::javascript:
  case syntaxLanguage::typescript:
  case syntaxLanguage::tsx: {
    // A module docstring, or directives such as 'use strict' (each a lone string statement).
    if (k != "expression_statement" || (!first && t.language() == syntaxLanguage::python))
      return false;
    std::vector<TSNode> inner = syntaxNamedChildren(n);
    return inner.size() == 1 && syntaxKind(inner[0]) == "string";
  }
  case syntaxLanguage::java:
    return k == "package_declaration";
  case syntaxLanguage::kotlin:
    return k == "package_header" || k == "file_annotation";
  case syntaxLanguage::scala:
    return k == "package_clause" && !syntaxField(n, "body");
  case syntaxLanguage::csharp:
    return k == "file_scoped_namespace_declaration";
  case syntaxLanguage::php:
    // Markup above the opening tag is the page's: a statement there would be printed.
    return (k == "text" && first) || k == "php_tag" || k == "declare_statement" ||
           (k == "namespace_definition" && !syntaxField(n, "body"));
  case syntaxLanguage::rust:
    return k == "inner_attribute_item";
  default:
    return false;
  }
}

// The body of a namespace block whose members may hold imports.
std::optional<TSNode> namespaceBody(const syntaxTree& t, TSNode n) {
  std::string_view k = syntaxKind(n);
  if ((t.language() == syntaxLanguage::csharp && k == "namespace_declaration") ||
      (t.language() == syntaxLanguage::php && k == "namespace_definition"))
    return syntaxField(n, "body");
  return std::nullopt;
}

// The statements the tree holds at the top level, a Kotlin import list opened into its imports.
std::vector<TSNode> topLevelNodes(TSNode parent) {
  std::vector<TSNode> out;
  for (TSNode n : syntaxNamedChildren(parent)) {
    if (syntaxKind(n) == "import_list") {
      for (TSNode i : syntaxNamedChildren(n))
        out.push_back(i);
      continue;
    }
    out.push_back(n);
  }
  return out;
}

// Where the statement goes, as a line index, and the indentation of the imports it joins.
struct treePlace {
  size_t line = 0;
  std::string indent;
};

// The last import of the first run of imports among `nodes` (imports with only comments between
// them): a late import below the module's code is not where the module expects its imports.
// An import inside conditional compilation (Swift's `#if canImport(UIKit)`) applies to one
// branch only: the run goes on through such blocks, and a new import goes after the run's last
// import outside them or the `#endif` that closes the last of them, whichever comes later.
std::optional<TSNode> lastOfFirstRun(const syntaxTree& t, const std::vector<TSNode>& nodes) {
  std::optional<TSNode> last;
  bool seen = false;    // an import of the run, inside a conditional block or not
  bool inBlock = false; // an import inside the conditional block open now
  int depth = 0;
  for (TSNode n : nodes) {
    std::string_view k = syntaxKind(n);
    if (k == "directive") {
      std::string_view text = t.textOf(n);
      if (startsWithWord(text, "#if")) {
        ++depth;
      } else if (startsWithWord(text, "#endif") && depth > 0 && --depth == 0) {
        if (inBlock)
          last = n;
        inBlock = false;
      }
      continue;
    }
    if (isImportNode(t, n)) {
      seen = true;
      inBlock = inBlock || depth > 0;
      if (depth == 0)
        last = n;
    }
    // A Rust attribute (`#[cfg(…)]`) belongs to the item below it.
    else if (seen && depth == 0 && !isCommentNode(k) &&
             !(t.language() == syntaxLanguage::rust && k == "attribute_item"))
      break;
  }
  return last;
}

// After the first run of imports at the top level, else after the one in the first namespace
// block that holds any; nullopt when there is none.
std::optional<treePlace> afterLastImport(const syntaxTree& t, const Lines& lines) {
  std::vector<TSNode> top = topLevelNodes(t.root());
  std::optional<TSNode> last = lastOfFirstRun(t, top);
  for (size_t i = 0; !last && i < top.size(); ++i) {
    std::optional<TSNode> body = namespaceBody(t, top[i]);
    if (!body)
      continue;
    last = lastOfFirstRun(t, topLevelNodes(*body));
  }
  if (!last)
    return std::nullopt;
  // A grammar may take a comment on the next line into the statement: it stays below.
  size_t end = lastRow(*last);
  std::vector<TSNode> parts = syntaxChildren(*last);
  while (!parts.empty() && isCommentNode(syntaxKind(parts.back())))
    parts.pop_back();
  if (!parts.empty())
    end = lastRow(parts.back());
  treePlace at{end + 1, ""};
  const std::string& line = lines[std::min(firstRow(*last), lines.size() - 1)];
  at.indent = line.substr(0, line.find_first_not_of(" \t"));
  return at;
}

// Past the preamble: a `#!` line, the statements the language wants first, and comments: the
// ones that open the file (a licence, a generated-file marker), and further down those set apart
// from the code below by a blank line; a comment that touches the declaration below documents it.
size_t afterTreePreamble(const syntaxTree& t, const Lines& lines) {
  const size_t top =
      !lines.empty() && base::hasPrefix(lines[0], "#!") && !base::hasPrefix(lines[0], "#![") ? 1
                                                                                             : 0;
  size_t at = top;
  std::optional<size_t> comments; // the last line of the comments not yet known to be preamble
  size_t commentsFrom = 0;        // and their first
  bool first = true;
  for (TSNode n : topLevelNodes(t.root())) {
    const size_t from = firstRow(n);
    if (from < at)
      continue;
    const bool apart = comments && from > *comments + 1;
    if (apart)
      at = *comments + 1;
    std::string_view k = syntaxKind(n);
    // A Lua doc comment (`---`, `---@class`) belongs to the declaration below it.
    if (t.language() == syntaxLanguage::lua && isCommentNode(k) &&
        base::hasPrefix(t.textOf(n), "---"))
      return at;
    if (isCommentNode(k) && !isPinnedComment(t, n)) {
      if (!comments || apart)
        commentsFrom = from;
      comments = lastRow(n);
      continue;
    }
    if (!isCommentNode(k) && !isPreambleNode(t, n, first))
      return comments && commentsFrom == top ? *comments + 1 : at;
    at = lastRow(n) + 1;
    comments.reset();
    first = first && isCommentNode(k);
  }
  return comments ? *comments + 1 : at;
}

// Python's `if TYPE_CHECKING:`: what it imports is seen by the type checker only.
bool typeCheckingOnly(const syntaxTree& t, TSNode n) {
  std::optional<TSNode> condition = syntaxField(n, "condition");
  if (!condition)
    return false;
  std::string_view c = t.textOf(*condition);
  return c == "TYPE_CHECKING" || c == "typing.TYPE_CHECKING";
}

// A statement whose body runs when the module loads and binds at its top: imports in it count
// as the module's. A function, method or class body, a nested module and Python's
// `if TYPE_CHECKING:` do not.
bool opensTopLevel(syntaxLanguage l, std::string_view k) {
  switch (l) {
  case syntaxLanguage::python:
    return k == "if_statement" || k == "elif_clause" || k == "else_clause" ||
           k == "try_statement" || k == "except_clause" || k == "except_group_clause" ||
           k == "finally_clause" || k == "with_statement" || k == "block";
  case syntaxLanguage::ruby:
    // `require` loads for the whole program wherever it runs at load time.
    return k == "class" || k == "module" || k == "body_statement" || k == "begin" ||
           k == "rescue" || k == "ensure" || k == "else" || k == "then" || k == "if" ||
           k == "unless" || k == "elsif";
  case syntaxLanguage::csharp:
    return k == "namespace_declaration" || k == "file_scoped_namespace_declaration" ||
           k == "declaration_list";
  case syntaxLanguage::php:
    return k == "namespace_definition" || k == "compound_statement";
  case syntaxLanguage::scala:
    return k == "package_clause" || k == "template_body";
  default:
    return false;
  }
}

void markTopLines(const syntaxTree& t, TSNode parent, std::vector<bool>& top) {
  const bool typeChecking =
      t.language() == syntaxLanguage::python &&
      (syntaxKind(parent) == "if_statement" || syntaxKind(parent) == "elif_clause") &&
      typeCheckingOnly(t, parent);
  std::optional<TSNode> skipped = typeChecking ? syntaxField(parent, "consequence") : std::nullopt;
  for (TSNode n : topLevelNodes(parent)) {
    if (skipped && ts_node_eq(n, *skipped))
      continue;
    if (size_t row = firstRow(n); row < top.size())
      top[row] = true;
    if (opensTopLevel(t.language(), syntaxKind(n)))
      markTopLines(t, n, top);
  }
}

// By line: whether a statement of the module's top level starts there.
std::vector<bool> topStatementLines(const syntaxTree& t, size_t lineCount) {
  std::vector<bool> top(lineCount, false);
  markTopLines(t, t.root(), top);
  return top;
}

// A PHP file whose code stands in a braced namespace (`namespace App { … }`) imports inside it:
// at the top of the first one's body, at its statements' indentation.
std::optional<treePlace> inBracedNamespace(const syntaxTree& t, const Lines& lines) {
  for (TSNode n : topLevelNodes(t.root())) {
    std::optional<TSNode> body = namespaceBody(t, n);
    if (!body)
      continue;
    treePlace at{firstRow(*body) + 1, "    "};
    std::vector<TSNode> inside = syntaxNamedChildren(*body);
    if (!inside.empty() && firstRow(inside.front()) < lines.size()) {
      const std::string& line = lines[firstRow(inside.front())];
      at.indent = line.substr(0, line.find_first_not_of(" \t"));
      if (firstRow(inside.front()) == firstRow(*body))
        return std::nullopt; // its code on the brace's line: no line of its own to go above
    }
    return at;
  }
  return std::nullopt;
}

// The place the tree gives, or nullopt when the file is not of the rules' grammar or does not
// parse cleanly (the line rules then place it).
std::optional<treePlace> placeByTree(const base::Result<syntaxTree>& tree, const Lines& lines,
                                     const importRules& rules) {
  if (!rules.grammar || !tree || tree->hasError())
    return std::nullopt;
  const syntaxLanguage language = tree->language();
  if (!(language == *rules.grammar || (isScript(language) && isScript(*rules.grammar))))
    return std::nullopt;
  std::optional<treePlace> at = afterLastImport(*tree, lines);
  if (!at && language == syntaxLanguage::php)
    at = inBracedNamespace(*tree, lines);
  if (!at)
    at = treePlace{afterTreePreamble(*tree, lines), ""};
  at->line = std::min(at->line, lines.size());
  return at;
}

// The line rules: past the preamble and the run of imports that directly follows it.
size_t placeByLines(const Lines& lines, const importRules& rules) {
  // A `#!` line names the interpreter only as the file's first line.
  size_t at = !lines.empty() && base::hasPrefix(lines[0], "#!") && !base::hasPrefix(lines[0], "#![")
                  ? 1
                  : 0;
  bool unclosed = false;
  bool pastPackage = false;
  size_t packageBelow = 0; // the blocks above this line have been seen to precede the package
  while (at < lines.size()) {
    std::string trimmed = base::trimSpace(lines[at]);
    if (size_t past = rules.preambleBlock ? rules.preambleBlock(lines, at) : at; past > at) {
      if (rules.isPackage && pastPackage)
        break;
      if (rules.isPackage && past > packageBelow) {
        std::optional<size_t> below = packageBelowBlock(lines, past, rules);
        if (!below)
          break;
        packageBelow = *below;
      }
      at = past;
    } else if (rules.isPreamble(trimmed)) {
      pastPackage = pastPackage || (rules.isPackage && rules.isPackage(trimmed));
      at = pastStatement(lines, at, false, unclosed);
    } else {
      break;
    }
  }
  while (at < lines.size() && rules.isImport(base::trimSpace(lines[at])))
    at = pastStatement(lines, at, true, unclosed);
  return at;
}

constexpr std::string_view kImportRequired = "import statement is required";
constexpr std::string_view kRustUseRequired = "rust use statement is required";

using importRoutine = base::Result<std::string> (*)(std::string_view, std::string_view,
                                                    std::string_view);

struct importVerb {
  std::string_view verb;
  importRoutine routine;
  std::string_view subject; // "<language> <kind>" of the messages
};

constexpr std::array<importVerb, 13> kImportVerbs = {{
    {"js_import_add_b64", updateJSImport, "js import"},
    {"py_import_add_b64", updatePythonImport, "python import"},
    {"ruby_require_add_b64", updateRubyRequire, "ruby require"},
    {"perl_use_add_b64", updatePerlUse, "perl use"},
    {"lua_require_add_b64", updateLuaRequire, "lua require"},
    {"csharp_using_add_b64", updateCSharpUsing, "csharp using"},
    {"php_use_add_b64", updatePHPUse, "php use"},
    {"java_import_add_b64", updateJavaImport, "java import"},
    {"kotlin_import_add_b64", updateKotlinImport, "kotlin import"},
    {"swift_import_add_b64", updateSwiftImport, "swift import"},
    {"scala_import_add_b64", updateScalaImport, "scala import"},
    {"dart_import_add_b64", updateDartImport, "dart import"},
    {"rust_use_add_b64", updateRustUse, "rust use"},
}};

} // namespace

base::Result<std::string> updateTopImportLike(std::string_view text, std::string_view shown,
                                              std::string_view statement,
                                              const importRules& rules) {
  std::string wanted = base::trimSpace(statement);
  if (wanted.empty())
    return base::fail(std::string(kImportRequired));
  const std::string before(text);
  // A byte-order mark is no part of the first line: it stays first, before any line added.
  const bool bom = base::hasPrefix(before, kByteOrderMark);
  Lines lines = splitImportLines(std::string_view(before).substr(bom ? kByteOrderMark.size() : 0));
  // Adding is idempotent, but only a statement of code counts: not a longer import that starts
  // with the same words, nor an example in a comment.
  base::Result<syntaxTree> tree = parseImportFile(shown, before);
  // In a file the tree reads, only a statement at the module's top level counts: one inside a
  // function or behind `if TYPE_CHECKING:` does not import for the module.
  std::optional<std::vector<bool>> top;
  if (tree && !tree->hasError() && rules.grammar)
    top = topStatementLines(*tree, lines.size());
  if (statementPresent(lines, wanted, rules.hiding, top ? &*top : nullptr))
    return before;
  std::string line = wanted;
  size_t at = 0;
  TRY(checkImportText(shown, tree, wanted));
  if (std::optional<treePlace> place = placeByTree(tree, lines, rules)) {
    at = place->line;
    if (!place->indent.empty())
      line = indentBlock(wanted, place->indent);
    // A file of nothing but blank lines ends with the statement.
    if (std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return isBlank(l); }))
      lines.clear();
    at = std::min(at, lines.size());
  } else {
    at = placeByLines(lines, rules);
  }
  Lines out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at));
  if (at > 0 && !isBlank(lines[at - 1]))
    out.emplace_back();
  out.push_back(line);
  if (at < lines.size() && !isBlank(lines[at]))
    out.emplace_back();
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
  return joinImportEdit(shown, before, out, tree);
}

base::Result<std::string> updateJSImport(std::string_view text, std::string_view shown,
                                         std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {jsImport, jsPreamble, jsBlockAboveImports, nullptr,
                              hide::blockComments, syntaxLanguage::javascript});
}
base::Result<std::string> updatePythonImport(std::string_view text, std::string_view shown,
                                             std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {pythonImport, pythonPreamble, pythonDocstring, nullptr,
                              hide::tripleQuotedStrings, syntaxLanguage::python});
}
base::Result<std::string> updateRubyRequire(std::string_view text, std::string_view shown,
                                            std::string_view statement) {
  return updateTopImportLike(
      text, shown, statement,
      {rubyImport, hashPreamble, nullptr, nullptr, hide::none, syntaxLanguage::ruby});
}
base::Result<std::string> updatePerlUse(std::string_view text, std::string_view shown,
                                        std::string_view statement) {
  return updateTopImportLike(text, shown, statement, {perlImport, perlPreamble});
}
base::Result<std::string> updateLuaRequire(std::string_view text, std::string_view shown,
                                           std::string_view statement) {
  return updateTopImportLike(
      text, shown, statement,
      {luaImport, luaPreamble, nullptr, nullptr, hide::none, syntaxLanguage::lua});
}
base::Result<std::string> updateCSharpUsing(std::string_view text, std::string_view shown,
                                            std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {usingImport, csharpPreamble, csharpBlock, namespaceLine,
                              hide::blockComments, syntaxLanguage::csharp});
}
base::Result<std::string> updatePHPUse(std::string_view text, std::string_view shown,
                                       std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {useImport, phpPreamble, blockComment, namespaceLine,
                              hide::blockComments, syntaxLanguage::php});
}
base::Result<std::string> updateJavaImport(std::string_view text, std::string_view shown,
                                           std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {importKeyword, javaPreamble, blockComment, packageLine,
                              hide::blockComments, syntaxLanguage::java});
}
base::Result<std::string> updateKotlinImport(std::string_view text, std::string_view shown,
                                             std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {importKeyword, javaPreamble, blockComment, packageLine,
                              hide::blockComments, syntaxLanguage::kotlin});
}
base::Result<std::string> updateSwiftImport(std::string_view text, std::string_view shown,
                                            std::string_view statement) {
  return updateTopImportLike(
      text, shown, statement,
      {importKeyword, slashPreamble, nullptr, nullptr, hide::blockComments, syntaxLanguage::swift});
}
base::Result<std::string> updateScalaImport(std::string_view text, std::string_view shown,
                                            std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {importKeyword, packagePreamble, blockComment, packageLine,
                              hide::blockComments, syntaxLanguage::scala});
}
base::Result<std::string> updateDartImport(std::string_view text, std::string_view shown,
                                           std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {importKeyword, dartPreamble, nullptr, nullptr, hide::blockComments});
}
base::Result<std::string> updateRustUse(std::string_view text, std::string_view shown,
                                        std::string_view statement) {
  return updateTopImportLike(text, shown, statement,
                             {useImport, rustPreamble, rustInnerDocBlock, nullptr,
                              hide::blockComments, syntaxLanguage::rust});
}

base::Result<std::string> removeRustUse(std::string_view text, std::string_view shown,
                                        std::string_view statement) {
  std::string unwanted = base::trimSpace(statement);
  if (unwanted.empty())
    return base::fail(std::string(kRustUseRequired));
  const std::string before(text);
  Lines kept;
  bool dropped = false;
  for (std::string& line : splitImportLines(before)) {
    if (base::trimSpace(line) == unwanted) {
      dropped = true;
      continue;
    }
    kept.push_back(std::move(line));
  }
  if (!dropped)
    return base::fail("rust use statement not found in " + slashPath(shown));
  base::Result<syntaxTree> tree = parseImportFile(shown, before);
  TRY(checkImportText(shown, tree, ""));
  return joinImportEdit(shown, before, kept, tree);
}

std::optional<std::string_view> importSubject(std::string_view verb) {
  for (const importVerb& v : kImportVerbs)
    if (v.verb == verb)
      return v.subject;
  return std::nullopt;
}

base::Result<void> checkImportStatement(std::string_view verb, std::string_view statement) {
  if (!base::trimSpace(statement).empty())
    return {};
  return base::fail(
      std::string(verb == "rust_use_remove_b64" ? kRustUseRequired : kImportRequired));
}

base::Result<std::string> runImportVerb(std::string_view verb, std::string_view text,
                                        std::string_view shown, std::string_view statement) {
  for (const importVerb& v : kImportVerbs)
    if (v.verb == verb)
      return v.routine(text, shown, statement);
  if (verb == "rust_use_remove_b64")
    return removeRustUse(text, shown, statement);
  return base::fail("unsupported filesystem command " + base::goQuote(verb));
}

} // namespace edit
