#pragma once
// The import edits of the languages other than Go (an import, use, using or require statement
// added; a Rust use removed).
//
// A statement is written exactly as given, never built from a module name. In a language with a
// grammar it goes after the last import the syntax tree holds at the top level (or in the first
// namespace block), else after the file's preamble found in the tree; elsewhere line rules find
// the preamble (blank lines, comments, package or namespace lines, attributes) and the run of
// imports that directly follows it. Either way it stands apart from its neighbours by blank
// lines. A file that already holds the statement as whole lines of code is left as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "edit/syntax_tree.h"

namespace edit {

// The file's bytes before and after an edit; the same bytes, and `present`, when the file
// already held the statement.
struct importEdit {
  std::string before;
  std::string after;
  bool present = false;
};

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

// `file` is already resolved beneath the root. An empty statement fails before the file is read;
// a read error comes back unchanged. A preamble or import line that leaves brackets open runs
// on to the line that closes them. The statement is present when its trimmed lines stand as
// whole trimmed lines in a row, outside what `rules.hiding` names.
base::Result<importEdit> updateTopImportLike(const std::filesystem::path& file,
                                             std::string_view statement, const importRules& rules);

base::Result<importEdit> updateJSImport(const std::filesystem::path& file,
                                        std::string_view statement);
base::Result<importEdit> updatePythonImport(const std::filesystem::path& file,
                                            std::string_view statement);
base::Result<importEdit> updateRubyRequire(const std::filesystem::path& file,
                                           std::string_view statement);
base::Result<importEdit> updatePerlUse(const std::filesystem::path& file,
                                       std::string_view statement);
base::Result<importEdit> updateLuaRequire(const std::filesystem::path& file,
                                          std::string_view statement);
base::Result<importEdit> updateCSharpUsing(const std::filesystem::path& file,
                                           std::string_view statement);
base::Result<importEdit> updatePHPUse(const std::filesystem::path& file,
                                      std::string_view statement);
base::Result<importEdit> updateJavaImport(const std::filesystem::path& file,
                                          std::string_view statement);
base::Result<importEdit> updateKotlinImport(const std::filesystem::path& file,
                                            std::string_view statement);
base::Result<importEdit> updateSwiftImport(const std::filesystem::path& file,
                                           std::string_view statement);
base::Result<importEdit> updateScalaImport(const std::filesystem::path& file,
                                           std::string_view statement);
base::Result<importEdit> updateDartImport(const std::filesystem::path& file,
                                          std::string_view statement);
base::Result<importEdit> updateRustUse(const std::filesystem::path& file,
                                       std::string_view statement);

// Drops every line equal to the statement once both are trimmed; none found fails with
// "rust use statement not found in <displayPath>" and writes nothing.
base::Result<importEdit> removeRustUse(const std::filesystem::path& file,
                                       std::string_view displayPath, std::string_view statement);

// The subject of the import verb `verb` in messages ("js import"), or nullopt when `verb` is no
// verb that adds an import.
std::optional<std::string_view> importSubject(std::string_view verb);
// Runs an import verb (one that importSubject knows, or rust_use_remove_b64) on `file`, already
// resolved beneath the root; `shown` is the path as the command gave it, for messages.
base::Result<importEdit> runImportVerb(std::string_view verb, const std::filesystem::path& file,
                                       std::string_view shown, std::string_view statement);

} // namespace edit
