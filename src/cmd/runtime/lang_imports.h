#pragma once
// the import verbs of the other languages (<lang>_import_add_b64 and its use/using/require forms,
// rust_use_remove_b64), as the dispatcher runs them.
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
#include "cmd/runtime/syntax_tree.h"

namespace cmd {

// `verb` is the lower-cased verb, `rest` the text after it; paths resolve beneath `root` (a
// real path). Answers the verb's write summary.
base::Result<std::string> executeRuntimeImportVerb(std::string_view verb, std::string_view rest,
                                                   const std::filesystem::path& root);

// "<path> <base64_content>": the cleaned relative path and the decoded bytes.
struct writeB64Command {
  std::string path;
  std::string content;
};
base::Result<writeB64Command> parseWriteB64Command(std::string_view rest);

// The file's bytes before and after an edit; the same bytes, and `present`, when the file
// already held the statement.
struct runtimeImportEdit {
  std::string before;
  std::string after;
  bool present = false;
};

// A line test: it is given the line with surrounding white space removed.
using runtimeImportLineTest = bool (*)(std::string_view trimmedLine);

// Preamble that spans lines (a block comment, a docstring): the index just past it when one
// starts at lines[at], else `at`.
using runtimeImportBlockTest = size_t (*)(const std::vector<std::string>& lines, size_t at);

// What is not code when the file is searched for the statement: nothing, `/* */` comments, or
// Python's triple-quoted strings.
enum class runtimeImportHiding { none, blockComments, tripleQuotedStrings };

// A language's line tests, and the grammar whose syntax tree places the statement instead when
// the file is of it and parses cleanly (`javascript` stands for TypeScript too). With `isPackage`,
// a preamble block (a licence comment) counts only above the namespace or package line and above
// the first import; one that follows the namespace or package line, or stands over a declaration,
// belongs to that declaration.
struct runtimeImportRules {
  runtimeImportLineTest isImport;
  runtimeImportLineTest isPreamble;
  runtimeImportBlockTest preambleBlock = nullptr;
  runtimeImportLineTest isPackage = nullptr;
  runtimeImportHiding hiding = runtimeImportHiding::none;
  std::optional<syntaxLanguage> grammar = std::nullopt;
};

// `file` is already resolved beneath the root. An empty statement fails before the file is read;
// a read error comes back unchanged. A preamble or import line that leaves brackets open runs
// on to the line that closes them. The statement is present when its trimmed lines stand as
// whole trimmed lines in a row, outside what `rules.hiding` names.
base::Result<runtimeImportEdit> updateRuntimeTopImportLike(const std::filesystem::path& file,
                                                           std::string_view statement,
                                                           const runtimeImportRules& rules);

base::Result<runtimeImportEdit> updateRuntimeJSImport(const std::filesystem::path& file,
                                                      std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimePythonImport(const std::filesystem::path& file,
                                                          std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeRubyRequire(const std::filesystem::path& file,
                                                         std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimePerlUse(const std::filesystem::path& file,
                                                     std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeLuaRequire(const std::filesystem::path& file,
                                                        std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeCSharpUsing(const std::filesystem::path& file,
                                                         std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimePHPUse(const std::filesystem::path& file,
                                                    std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeJavaImport(const std::filesystem::path& file,
                                                        std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeKotlinImport(const std::filesystem::path& file,
                                                          std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeSwiftImport(const std::filesystem::path& file,
                                                         std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeScalaImport(const std::filesystem::path& file,
                                                         std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeDartImport(const std::filesystem::path& file,
                                                        std::string_view statement);
base::Result<runtimeImportEdit> updateRuntimeRustUse(const std::filesystem::path& file,
                                                     std::string_view statement);

// Drops every line equal to the statement once both are trimmed; none found fails with
// "rust use statement not found in <displayPath>" and writes nothing.
base::Result<runtimeImportEdit> removeRuntimeRustUse(const std::filesystem::path& file,
                                                     std::string_view displayPath,
                                                     std::string_view statement);

} // namespace cmd
