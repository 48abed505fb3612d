#pragma once
// A small Go lexer and top-level splitter: enough of the language to find the package clause,
// the top-level declarations, the entries of grouped declarations and the comments that
// belong to each, as byte ranges of the source. It does not check syntax (the formatter does).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edit {

enum class goTokenKind {
  Ident,   // identifiers and keywords
  String,  // interpreted or raw string literal
  Literal, // number or rune literal
  LParen,
  RParen,
  LBrack,
  RBrack,
  LBrace,
  RBrace,
  Semi, // written or inserted at a line end
  Comma,
  Period,
  IncDec,
  Op, // any other operator character
};

struct goToken {
  goTokenKind kind;
  size_t begin = 0;
  size_t end = 0; // equals begin for an inserted semicolon
  bool inserted = false;
};

struct goComment {
  size_t begin = 0;
  size_t end = 0;
};

struct goTokens {
  std::vector<goToken> tokens;
  std::vector<goComment> comments;
};

// Go's tokens with its semicolon rule: a line end (or a comment holding one, or the end of the
// input) after an identifier, literal, break/continue/fallthrough/return, ++, --, ) ] or }
// becomes a semicolon.
goTokens lexGoSource(std::string_view source);

enum class goDeclKind { Import, Const, Type, Var, Func };

struct goSpec {
  size_t docBegin = 0; // start of its documentation comment; `begin` when it has none
  size_t begin = 0;    // first token
  size_t end = 0;      // after the last token and the comments on that line
  // Value entries: the declared names; types: the type name; imports: the local name
  // ("." or "_" included), empty without one.
  std::vector<std::string> names;
  std::string importPath; // imports: the path literal as written, quotes included
};

struct goDecl {
  goDeclKind kind;
  size_t docBegin = 0; // start of its documentation comment; `begin` when it has none
  size_t begin = 0;    // the keyword
  size_t end = 0;      // after the last token and the comments on that line
  bool grouped = false;
  size_t lparen = 0; // grouped: the parentheses
  size_t rparen = 0;
  std::vector<goSpec> specs; // not for functions; one for an ungrouped declaration
  std::string name;          // functions: the name, receiver aside
  std::string receiver;      // methods: the receiver's type name, without `*` or type arguments
};

struct goSourceLayout {
  size_t packageEnd = 0; // after the package clause and the comments on its line
  std::vector<goDecl> decls;
};

// Fails with a short reason when the text is not a package clause followed by declarations.
base::Result<goSourceLayout> splitGoSource(std::string_view source);

} // namespace edit
