#pragma once
// The import edits of the languages other than Go (an import, use, using or require statement
// added; a Rust use removed).
//
// A statement is written exactly as given, never built from a module name. In a language with a
// grammar it goes after the last import the syntax tree holds at the top level (or in the first
// namespace block), else after the file's preamble found in the tree; elsewhere line rules find
// the preamble (blank lines, comments, package or namespace lines, attributes) and the run of
// imports that directly follows it. Either way it stands apart from its neighbours by blank
// lines. A file that already holds the statement as whole lines of code is left as it is: the
// text comes back unchanged, which is how the caller tells "already present".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "edit/syntax_tree.h"

namespace edit {

// A line test: it is given the line with surrounding white space removed.
using importLineTest = bool (*)(std::string_view trimmedLine);

// Preamble that spans lines (a block comment, a docstring): the index just past it when one
// starts at lines[at], else `at`.
using importBlockTest = size_t (*)(const std::vector<std::string>& lines, size_t at);

// What is not code when the file is searched for the statement: nothing, `/* */` comments, or
// Python's triple-quoted strings.
enum class importHiding { none, blockComments, tripleQuotedStrings };

// A language's line tests, and the grammar whose syntax tree places the statement instead when
// the file is of it and parses cleanly (`javascript` stands for TypeScript too). With `isPackage`,
// a preamble block (a licence comment) counts only above the namespace or package line and above
// the first import; one that follows the namespace or package line, or stands over a declaration,
// belongs to that declaration.
struct importRules {
  importLineTest isImport;
  importLineTest isPreamble;
  importBlockTest preambleBlock = nullptr;
  importLineTest isPackage = nullptr;
  importHiding hiding = importHiding::none;
  std::optional<syntaxLanguage> grammar = std::nullopt;
};

// Each routine takes the file's text and answers the new text; `shown` is the path as the
// command gave it, for messages and the language (by its extension). An empty statement fails. A
// preamble or import line that leaves brackets open runs
// on to the line that closes them. The statement is present when its trimmed lines stand as
// whole trimmed lines in a row, outside what `rules.hiding` names.
base::Result<std::string> updateTopImportLike(std::string_view text, std::string_view shown,
                                              std::string_view statement, const importRules& rules);

base::Result<std::string> updateJSImport(std::string_view text, std::string_view shown,
                                         std::string_view statement);
base::Result<std::string> updatePythonImport(std::string_view text, std::string_view shown,
                                             std::string_view statement);
base::Result<std::string> updateRubyRequire(std::string_view text, std::string_view shown,
                                            std::string_view statement);
base::Result<std::string> updatePerlUse(std::string_view text, std::string_view shown,
                                        std::string_view statement);
base::Result<std::string> updateLuaRequire(std::string_view text, std::string_view shown,
                                           std::string_view statement);
base::Result<std::string> updateCSharpUsing(std::string_view text, std::string_view shown,
                                            std::string_view statement);
base::Result<std::string> updatePHPUse(std::string_view text, std::string_view shown,
                                       std::string_view statement);
base::Result<std::string> updateJavaImport(std::string_view text, std::string_view shown,
                                           std::string_view statement);
base::Result<std::string> updateKotlinImport(std::string_view text, std::string_view shown,
                                             std::string_view statement);
base::Result<std::string> updateSwiftImport(std::string_view text, std::string_view shown,
                                            std::string_view statement);
base::Result<std::string> updateScalaImport(std::string_view text, std::string_view shown,
                                            std::string_view statement);
base::Result<std::string> updateDartImport(std::string_view text, std::string_view shown,
                                           std::string_view statement);
base::Result<std::string> updateRustUse(std::string_view text, std::string_view shown,
                                        std::string_view statement);

// Drops every line equal to the statement once both are trimmed; none found fails with
// "rust use statement not found in <shown>".
base::Result<std::string> removeRustUse(std::string_view text, std::string_view shown,
                                        std::string_view statement);

// The subject of the import verb `verb` in messages ("js import"), or nullopt when `verb` is no
// verb that adds an import.
std::optional<std::string_view> importSubject(std::string_view verb);
// Refuses an empty statement of an import verb, as the verb itself would; the caller asks before
// it looks for the file.
base::Result<void> checkImportStatement(std::string_view verb, std::string_view statement);
// Runs an import verb (one that importSubject knows, or rust_use_remove_b64) on a file's text.
base::Result<std::string> runImportVerb(std::string_view verb, std::string_view text,
                                        std::string_view shown, std::string_view statement);

} // namespace edit
