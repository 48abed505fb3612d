#pragma once
// JavaScript and TypeScript scopes below the module's own level: the declarations a name has in
// function bodies and in the blocks of `if`, loops, `try`, `switch` and bare blocks at any depth,
// the members of object literals by the name the object is bound to (`module.exports.parse`,
// `api.get`), and the modifiers (`export`, `declare`) that belong to a declaration.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "edit/syntax_decls.h"
#include "edit/syntax_tree.h"

namespace edit {

// A declaration of a name standing in a function's body or in a block, at any depth.
struct scriptInnerDeclaration {
  TSNode node; // the declarator, or the function or class declaration
  // "variable_declarator" (" function" when it binds one), the node's type else (a named
  // function expression's `function_expression`).
  std::string kind;
  size_t start = 0; // the statement that makes it: `const …;`, `function f() {…}`
  size_t end = 0;   // past its last byte that is not blank
  size_t line = 0;
  // The function it stands in: its name, the name a function or a call's value is bound to, a
  // method's name, else "the function at line N"; empty in a block of the module itself.
  std::string function;
  bool several = false; // the statement binds other names beside it
};

struct scriptInnerScan {
  std::vector<scriptInnerDeclaration> found;
  // The walk stopped at its depth bound somewhere: the name may stand deeper; the line there.
  size_t cutAtLine = 0;
};

// The declarations of `name` below the module's level: in function bodies (a callback's, an
// IIFE's, a method's) and in blocks; not those at the module's or a namespace's own level, nor a
// class's members.
scriptInnerScan scriptInnerDeclarations(const syntaxTree& tree, std::string_view name);

// The one of `inner` that `qualifier` (a function's name, or empty) and the kinds (comma
// separated) mean; several are refused naming where each stands, a walk that stopped at its
// depth bound with none found is refused as that. None: nullopt.
base::Result<std::optional<scriptInnerDeclaration>>
chooseScriptInner(const scriptInnerScan& scan, std::string_view name, std::string_view qualifier,
                  std::string_view kinds, std::string_view languageWord, std::string_view path);

// A function-valued member of an object literal: a method (`parse(input) {…}`) or a pair whose
// value is a function (`parse: function (input) {…}`, `parse: (input) => …`).
struct scriptObjectMember {
  TSNode node;
  bool method = false;  // written as a method, else as a pair
  std::string accessor; // a method's "get" or "set", else empty
  size_t start = 0;
  size_t end = 0;
  size_t line = 0;
  // The name the object is bound to, as written without blanks (`module.exports`, `api`,
  // `config.handlers` for an object in the pair `handlers` of `config`); empty when the object is
  // bound to no name (an argument of a call, an export default).
  std::string binding;
};

// The function-valued members of `name` in the file's object literals, at any depth.
std::vector<scriptObjectMember> scriptObjectMembers(const syntaxTree& tree, std::string_view name);

// Whether an object literal of the file is bound to `binding` (`module.exports`, `api`).
bool scriptObjectBound(const syntaxTree& tree, std::string_view binding);

// A member text as the member's form writes it: a function declaration sent for a method is
// written as a method (`function parse(a) {…}` as `parse(a) {…}`), for a pair as the pair's
// value (`parse: function parse(a) {…}`); another text as sent.
std::string scriptMemberForm(std::string_view text, std::string_view name, bool method);

// A member text parsed inside an object literal: its declarations are the object's members
// (each of kind `method_definition`, whatever its form), for the checks of a new text.
syntaxStandIn scriptObjectStandIn(syntaxLanguage language, std::string_view block);

// The refusal of a bare name only object literals' members hold: each place, and the qualified
// name that reaches it.
std::string scriptObjectMemberRefusal(const std::vector<scriptObjectMember>& members,
                                      std::string_view name);

// An exported or ambient declaration keeps the words `export`, `default` and `declare` it had
// when the new text leaves them out; the text's own are written as sent. Inside an ambient
// context (`declare namespace`, `declare module`, `declare global`) a `declare` the text brings
// is dropped: the context makes the declaration ambient. `old` starts where the replaced
// declaration starts.
std::string scriptDeclarationWords(std::string_view old, std::string with, bool ambientContext);

// Whether the node stands inside the block of an ambient namespace, module or `declare global`
// (its own `declare` does not count).
bool inScriptAmbientContext(TSNode n);

} // namespace edit
