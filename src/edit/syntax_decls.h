#pragma once
// Declarations found in a syntax tree, the choice among several of one name, and the check every
// code edit's result passes before it is written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "edit/syntax_tree.h"

namespace edit {

struct syntaxDeclaration {
  TSNode node;           // the declaration itself (inside a decorator or export wrapper)
  std::string kind;      // the node's type
  std::string name;      // as written (`has_vector?`, `M.foo`)
  size_t start = 0;      // where a replacement starts: the wrapper, past annotation lines
  size_t end = 0;        // past its last byte (a `;` that ends it included)
  std::string scope;     // the enclosing declarations, outermost first
  std::string role;      // Python: "setter", "deleter", "overload"; TypeScript: "signature"
  std::string params;    // the parameter types, in languages that overload by them
  std::string signature; // the same as written, for messages
  // Kotlin: the parameter types as the JVM sees them, which clash as `params` do; empty where a
  // `@JvmName` renames the function.
  std::string erased;
  bool inType = false; // inside a type, module or impl
  // The index, in text order, of the outermost type (or Ruby module) it stands in; SIZE_MAX at
  // the top level.
  size_t typeIndex = SIZE_MAX;
  // The innermost type (or Ruby module) it stands in, by its full name: the names of the types
  // around it and its own, joined by "." (a Swift `extension T` and a Rust `impl T` are T's, so
  // `extension KF { class Builder }` and `extension KF.Builder` own members of `KF.Builder`),
  // and that type's kind; empty at the top level.
  std::string owner;
  std::string ownerKind;
  std::string typeName; // a type (or Ruby module): the full name its members know it by
  // The type an extension function extends (Kotlin `fun A.B.f()`, a C# method whose first
  // parameter is `this T`), without type arguments; it tells such functions apart as a type does.
  std::string receiver;
  size_t line = 0;      // the line it starts on
  bool several = false; // a script statement that binds other names beside this one
  std::string function; // the function whose body declares it (collected inside bodies only)
  // Java, Kotlin, Scala, C#: the type variables its parameters may name, each with the erasure
  // of its bound (`T`, `Number`): its own in the order declared, then those of the types and
  // functions around it, innermost first.
  std::vector<std::pair<std::string, std::string>> typeVars;
  std::vector<std::pair<std::string, std::string>> outerTypeVars;
};

// Every declaration the tree holds outside function bodies, in text order; with
// `insideFunctions`, also the functions (and script bindings) declared in a function's body, at
// any depth, each with the function it stands in.
std::vector<syntaxDeclaration> collectSyntaxDeclarations(const syntaxTree& tree,
                                                         bool insideFunctions = false);

// Whether declarations of the kind are types (or Ruby modules) whose members are declarations.
bool isSyntaxTypeKind(syntaxLanguage language, std::string_view kind);

// The declarations of `name` of the given kinds (comma separated): node types, and for Swift's
// one type node "class_declaration <keyword>".
std::vector<syntaxDeclaration> syntaxDeclarationsNamed(const std::vector<syntaxDeclaration>& all,
                                                       std::string_view kinds,
                                                       std::string_view name);

// Which of `candidates` the new text `block` replaces, as the span [start, end) it replaces:
// an overload group's implementation for a text with a body, the whole group for one that
// brings its signatures, a Python property role by its decorator, else the one member with the
// same parameter types. None of them meant (a role the name lacks): nullopt; several and none
// chosen: "ambiguous ...".
struct syntaxReplacement {
  size_t start = 0;
  size_t end = 0;
};
base::Result<std::optional<syntaxReplacement>>
chooseSyntaxDeclaration(syntaxLanguage language, const std::vector<syntaxDeclaration>& candidates,
                        std::string_view block, std::string_view name);

// Whether two declarations of one name in one scope are one to the language's compiler, by
// their parameters (`params`, `erased`) as its duplicate rule reads them; `unknown` where that
// depends on what the file does not say (a type named in full on one side and by its simple name
// on the other, a C# `T?` of a type it does not declare). `all` holds the file's declarations.
enum class declarationSameness { same, other, unknown };
declarationSameness sameDeclaration(syntaxLanguage language, const syntaxDeclaration& a,
                                    const syntaxDeclaration& b,
                                    const std::vector<syntaxDeclaration>& all);

// "line <n> in <T>, line <m> at the top level, …": where each candidate stands, for the
// refusal of an ambiguous name.
std::string syntaxCandidateList(const std::vector<syntaxDeclaration>& candidates);

// Statements that upserts replace whole, found at the top level of the tree: a script's `const`,
// `let` or `var` of the name (exported or not); its `export default`; a Python module-level
// assignment `X = …` or `X: T = …`; a Lua table assignment `M.x = {…}` or `local t = {…}`; a Rust
// `impl` block whose type is the name and whose trait, if any, is that of the new text.
enum class syntaxStatementKind {
  none,
  scriptConst,
  scriptExportDefault,
  pythonAssign,
  luaTable,
  rustImpl
};

// The span the new text `block` replaces; nullopt when the file holds no such statement. Among
// several impl blocks of the type and trait, the one whose type is written as in the new text,
// else the first.
std::optional<syntaxReplacement> findSyntaxStatement(const syntaxTree& tree,
                                                     syntaxStatementKind kind,
                                                     std::string_view name, std::string_view block);

// A new text parsed in a stand-in of its place: inside a type of the kind `ownerKind` (a
// declaration kind as collected, Swift's with its keyword), inside the language's plain type when
// `member` is set and no kind is known, else at the top level.
struct syntaxStandIn {
  std::vector<syntaxDeclaration> declarations; // at the text's own level; lines of the text
  std::optional<size_t> errorLine;             // the line of the text with the first error
  std::vector<bool> literalLines; // by line of the text: it continues a multi-line string
  // A member text that closes its stand-in type: the first declaration it makes after that.
  std::optional<std::string> outside;
};
syntaxStandIn parseSyntaxStandIn(syntaxLanguage language, std::string_view ownerKind, bool member,
                                 std::string_view block);

// The refusal of a new text its parser cannot read: "<language> parser cannot read <what> at
// line <n> of that text (<that line, cut at 80 characters>); nothing changed (if it is valid
// <language>, replace_range_b64 writes it unchecked)".
std::string syntaxUnreadableText(std::string_view languageWord, std::string_view what,
                                 std::string_view text, size_t line);

// The declarations of a new text as written, parsed alone (a member inside a stand-in type when
// the language wants one).
std::vector<syntaxDeclaration> snippetDeclarations(syntaxLanguage language, std::string_view block);

// A file with CRLF line ends gets them in the lines an edit wrote with LF.
std::string keepCRLF(std::string_view before, std::string after);

// The checks before a code edit is written. `languageWord` names the language in the messages,
// `name` the declaration the edit is about (empty for an import).
//  - The result must not parse worse: "<language> edit would leave <path> unparseable at line
//    <n>; nothing changed" when an error starts on a line that had none before, lines below the
//    change counted as they were before it.
//  - It must not declare `name` twice in one scope with the same signature where the original
//    did at most once: "<language> edit would declare <name> twice in <path>; nothing changed".
// The result is re-parsed incrementally from the original's tree.
base::Result<void> checkSyntaxEdit(const syntaxTree& before, const std::string& after,
                                   std::string_view languageWord, std::string_view shown,
                                   std::string_view name);

// The names a script binding target binds: an identifier, or every name of an object or array
// pattern at any depth (`{ a, b: { c }, d = 1, ...e }`, `[f, [g], ...h]`), not its keys or
// default values.
void patternNames(TSNode n, std::vector<TSNode>& out, size_t depth = 0);

} // namespace edit
