#pragma once
// Text machinery of the declaration upserts: where a block found by a pattern ends (braces
// outside strings, Ruby and Lua end lines, Perl brace bodies, Python indentation), replacing it
// or a single line, appending a block at the end of a file, putting a member into the first type
// block, and indenting a block. Nothing here parses a language; every routine works on the whole
// text of one file, positions are byte offsets into it.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "edit/json_edit.h"

namespace re2 {
class RE2;
}

namespace edit {

// A block replacement: the new text and whether the pattern found a block. Not found leaves the
// text unchanged, and the caller appends instead.
struct blockReplacement {
  std::string text;
  bool found = false;
};

// "(?m)" + `shape`, where every "@@" stands for `name` escaped so that it matches literally.
// A pattern that does not compile is an error, never a pattern that silently matches nothing.
base::Result<std::unique_ptr<re2::RE2>> compileDeclarationPattern(std::string_view shape,
                                                                  std::string_view name);
// The start and end of the pattern's first match, its start moved past leading white space;
// a match that is a statement calling the name (`return f(x);`) is passed over.
std::optional<std::pair<size_t, size_t>> findFirstMatch(std::string_view text,
                                                        const re2::RE2& pattern);

// What besides quoted text hides braces from the block end: nothing (Perl, Lua), `//` and
// `/* */` comments (the C family), or comments and regular-expression literals (JavaScript and
// TypeScript).
enum class braceSyntax { quotesOnly, cComments, script };

// The offset of the closing brace of the "{" at `open`, skipping double-quoted,
// single-quoted (only when the quote closes on the same line, so apostrophes and Rust lifetimes
// stay ordinary) and backtick sections, and what `syntax` names; "unclosed brace block" at the
// end of the text.
base::Result<size_t> findMatchingBrace(std::string_view text, size_t open,
                                       braceSyntax syntax = braceSyntax::cComments);
// Just past the line that closes the Ruby or Lua block whose first line holds `offset`.
base::Result<size_t> findRubyBlockEnd(std::string_view text, size_t offset);
base::Result<size_t> findLuaBlockEnd(std::string_view text, size_t offset);
// The closing brace of the first "{" at or after `offset`.
base::Result<size_t> findPerlBlockEnd(std::string_view text, size_t offset);

// Attribute lines directly above the declaration (#[...], @Annotation, [Attr], @decorator) and
// the doc comment above them are replaced with it when the new block brings its own, so they
// are never doubled.
base::Result<blockReplacement>
replaceOrAppendBraceBlock(std::string_view text, const re2::RE2& pattern, std::string_view block,
                          braceSyntax syntax = braceSyntax::cComments);
base::Result<blockReplacement>
replaceOrAppendRubyBlock(std::string_view text, const re2::RE2& pattern, std::string_view block);
base::Result<blockReplacement>
replaceOrAppendLuaBlock(std::string_view text, const re2::RE2& pattern, std::string_view block);
base::Result<blockReplacement>
replaceOrAppendPerlBlock(std::string_view text, const re2::RE2& pattern, std::string_view block);
base::Result<blockReplacement>
replaceOrAppendPythonBlock(std::string_view text, const re2::RE2& pattern, std::string_view block);

// The declarations that `pattern` finds, outside each other's bodies, replaced by `block`. With
// several (overloads) the one whose parameter types are those of `block` is replaced; none or
// several such fail with "ambiguous <name>: <n> members of that name, none with these
// parameters".
base::Result<blockReplacement> replaceOverloadedDeclaration(std::string_view text,
                                                            const re2::RE2& pattern,
                                                            std::string_view block,
                                                            std::string_view name);

// The `impl` block whose header (the text before its "{", blanks normalised) is that of `block`;
// not found when none has it.
base::Result<blockReplacement> replaceRustImpl(std::string_view text, const re2::RE2& pattern,
                                               std::string_view block);

// The first declaration of the type pattern that has a body: its start and its closing brace.
struct typeBlockRange {
  size_t start = 0;
  size_t close = 0;
};
base::Result<typeBlockRange> findFirstTypeBlock(std::string_view text, const re2::RE2& typePattern);

// The member replaced inside, or added at the end of, the first block the type pattern finds;
// `name` is the member's name, for the error when several members have it.
base::Result<std::string> upsertMemberInFirstTypeBlock(std::string_view text,
                                                       const re2::RE2& typePattern,
                                                       const re2::RE2& memberPattern,
                                                       std::string_view member,
                                                       std::string_view name);
base::Result<std::string> upsertMemberInFirstRubyTypeBlock(std::string_view text,
                                                           const re2::RE2& typePattern,
                                                           const re2::RE2& memberPattern,
                                                           std::string_view member);

// How a declaration statement ends: JavaScript at its ";" or with its line once its brackets
// are closed; Rust at its ";"; Perl at its ";" or its block's closing brace; Python with the
// line that closes its brackets, strings and continuations.
enum class statementSyntax { script, rust, perl, python };

// Just past the statement that starts at `start`; a trailing comment on its last line goes
// with it. "unclosed declaration" when the text ends first.
base::Result<size_t> findStatementEnd(std::string_view text, size_t start, statementSyntax syntax);
// The statement of the first match replaced through its end.
base::Result<blockReplacement> replaceStatement(std::string_view text, const re2::RE2& pattern,
                                                std::string_view block, statementSyntax syntax);
// An interface or type declaration of `name`: an interface through its braces, a type alias
// through its ";" at the outer level (a union over several lines is one declaration), or
// through its last line when it has none.
base::Result<blockReplacement> replaceOrAppendTSNamedType(std::string_view text,
                                                          std::string_view name,
                                                          std::string_view declaration);

// The text without its trailing newlines, `blankLines` blank lines, the block and one newline; a
// blank text gives the block and a newline.
std::string appendBlockText(std::string_view text, std::string_view block, size_t blankLines = 1);
// Blanks dropped, except a single one between two words (`any Placeholder`).
std::string normalizeBlanks(std::string_view s);
// Every line that is not blank prefixed with `indent`; blank lines emptied.
std::string indentBlock(std::string_view block, std::string_view indent);
// The line end (or `limit`) after the attribute that starts at `from`: one over several lines
// (`@Deprecated(` … `)`) ends where its brackets close, strings passed over.
size_t attributeEnd(std::string_view text, size_t from, size_t limit);

// Where the declaration that starts at `start` is replaced, and by what (`block`, the new text,
// with the lines above it that it takes in or keeps).
struct declarationHead {
  size_t start = 0;
  std::string block;
};
// The comment forms of a language, as the lines above a declaration read them. Doc comments:
// `///` and `/** */` everywhere; `#` and `#:` lines (Ruby, RBS signatures); `---` and `---@`
// lines (Lua); in JavaScript and TypeScript also a `/** */` block one blank line above, unless it
// is the file's first comment or a file's header (`@license`, `@file`, `@fileoverview`,
// `@module`). Plain comments: `//` and `/* */`, `#` lines where the language comments with `#`,
// `--` lines in Lua.
struct docForms {
  bool hashLines = false;
  bool luaLines = false;
  bool blockApart = false;
  bool hashComments = false;
};
// The unit of a declaration is the run of comment, directive, attribute and decorator lines
// directly above it (a blank line, code, conditional compilation such as `#if` or `#region`, and
// a file-level comment such as `# frozen_string_literal` or `//go:build` end it). A new text
// whose first line is a plain comment or a directive replaces the whole run; one that begins
// with a doc comment or an attribute replaces the run's doc comment and attributes (a doc comment
// alone keeps the old attributes below it), and the plain lines above them stay; one that brings
// none keeps the run. A line of the text equal to a line that stays is not written again.
declarationHead declarationHeadFor(std::string_view text, size_t start, std::string_view block,
                                   docForms forms = {});
// A text that begins with conditional-compilation lines (`#if DEBUG`, an attribute, `#endif`)
// the same, line for line, as those standing above the declaration at `start` (above its own
// run): the text without them, its new first line trimmed, so that those lines stay as they
// stand. Any other text as it is.
std::string withoutStandingConditionals(std::string_view text, size_t start, std::string_view block,
                                        docForms forms = {});

// Python blocks. `lines` is the text split at "\n". The end (exclusive) of the block whose
// first line is `start`, searched no further than `limit`: past its last line of code, so the
// blank lines and comments before the next statement stay outside.
size_t findPythonBlockEnd(const std::vector<std::string_view>& lines, size_t start, size_t limit);
std::vector<std::string_view> splitTextLines(std::string_view text);

base::Result<std::unique_ptr<re2::RE2>> rustSingleLinePattern(std::string_view name,
                                                              std::string_view kind);

} // namespace edit
