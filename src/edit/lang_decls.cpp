#include "edit/lang_decls.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/text.h"
#include "edit/go_edit.h"
#include "edit/js_scopes.h"
#include "edit/lang_blocks.h"
#include "edit/layout.h"
#include "edit/syntax_decls.h"
#include "edit/text_forms.h"

namespace edit {

namespace fs = std::filesystem;

namespace {

using pattern = std::unique_ptr<re2::RE2>;

base::Result<pattern> compile(std::string_view shape, std::string_view name) {
  return compileDeclarationPattern(shape, name);
}

// Declaration patterns by language and kind word; "@@" is the escaped name. Functions and
// methods may carry type parameters between the name and "(" (`fn longest<'a>(`,
// `T first<T>(`), or before the name in Kotlin (`fun <T> name(`). The last form of a
// table is the one every other kind word takes.
struct kindShape {
  std::string_view kind;
  std::string_view shape;
};
using shapes = std::span<const kindShape>;

constexpr kindShape kJSBlocks[] = {
    {"class", R"(^(?:export\s+default\s+|export\s+)?class\s+@@\b)"},
    {"",
     R"(^(?:export\s+default\s+|export\s+)?(?:async\s+)?function\s+@@\s*(?:<[^\n{};]*>)?\s*\()"}};
constexpr kindShape kTSBlocks[] = {{"", R"(^(?:export\s+)?enum\s+@@\b)"}};
constexpr kindShape kPythonBlocks[] = {{"class", R"(^class\s+@@\b)"}, {"", R"(^def\s+@@\s*\()"}};
constexpr kindShape kRubyBlocks[] = {{"module", R"(^module\s+@@\b)"}, {"", R"(^class\s+@@\b)"}};
constexpr kindShape kPerlBlocks[] = {{"", R"(^sub\s+@@\b)"}};
constexpr kindShape kLuaBlocks[] = {{"", R"(^(?:local\s+)?function\s+@@\b)"}};
constexpr kindShape kCSharpBlocks[] = {
    {"enum", R"(^(?:public|internal|private|protected|\s)+enum\s+@@\b|^enum\s+@@\b)"},
    {"interface", R"(^(?:public|internal|private|protected|sealed|abstract|static|partial|\s)+)"
                  R"(interface\s+@@\b|^interface\s+@@\b)"},
    {"", R"(^(?:public|internal|private|protected|sealed|abstract|static|partial|\s)+)"
         R"(class\s+@@\b|^class\s+@@\b)"}};
constexpr kindShape kPHPBlocks[] = {{"class", R"(^(?:final\s+|abstract\s+)?class\s+@@\b)"},
                                    {"trait", R"(^trait\s+@@\b)"},
                                    {"", R"(^function\s+@@\s*\()"}};
constexpr kindShape kJavaBlocks[] = {
    {"enum", R"(^(?:public\s+)?enum\s+@@\b)"},
    {"interface", R"(^(?:public\s+)?(?:abstract\s+)?interface\s+@@\b)"},
    {"", R"(^(?:public\s+)?(?:final\s+|abstract\s+)?class\s+@@\b)"}};
constexpr kindShape kKotlinBlocks[] = {
    {"enum", R"(^(?:public|private|protected|internal|enum|\s)+class\s+@@\b)"
             R"(|^enum\s+class\s+@@\b)"},
    {"interface", R"(^(?:public|private|protected|internal|sealed|data|open|abstract|enum|\s)+)"
                  R"(interface\s+@@\b|^interface\s+@@\b)"},
    {"", R"(^(?:public|private|protected|internal|sealed|data|open|abstract|\s)+)"
         R"(class\s+@@\b|^class\s+@@\b)"}};
constexpr kindShape kSwiftBlocks[] = {
    {"enum", R"(^(?:public|private|internal|fileprivate|indirect|\s)+enum\s+@@\b|^enum\s+@@\b)"},
    {"struct", R"(^(?:public|private|internal|fileprivate|open|final|\s)+struct\s+@@\b)"
               R"(|^struct\s+@@\b)"},
    {"", R"(^(?:public|private|internal|fileprivate|open|final|\s)+class\s+@@\b)"
         R"(|^class\s+@@\b)"}};
constexpr kindShape kScalaBlocks[] = {{"trait", R"(^trait\s+@@\b)"},
                                      {"object", R"(^(?:final\s+)?object\s+@@\b)"},
                                      {"", R"(^(?:case\s+)?class\s+@@\b)"}};
constexpr kindShape kDartBlocks[] = {{"enum", R"(^enum\s+@@\b)"},
                                     {"", R"(^(?:abstract\s+)?class\s+@@\b)"}};
constexpr kindShape kRustBlocks[] = {{"mod", R"(^(?:pub\s+)?mod\s+@@\b)"},
                                     {"enum", R"(^(?:pub\s+)?enum\s+@@\b)"},
                                     {"impl", R"(^impl\b[^{]*\b@@\b[^{]*)"},
                                     {"trait", R"(^(?:pub\s+)?trait\s+@@\b)"},
                                     {"struct", R"(^(?:pub\s+)?struct\s+@@\b)"},
                                     {"", R"(^(?:pub\s+)?fn\s+@@\s*(?:<[^\n{};]*>)?\s*\()"}};

base::Result<pattern> blockPattern(shapes forms, std::string_view name, std::string_view kind) {
  for (const kindShape& form : forms) {
    if (form.kind == kind || form.kind.empty())
      return compile(form.shape, name);
  }
  return compile(forms.back().shape, name);
}

// Member patterns: leading white space allowed, so members inside a type are found.
constexpr std::string_view kRubyMethod = R"(^\s*def\s+@@\b)";
// Every modifier is followed by white space, so `public static function` is found too.
constexpr std::string_view kPHPMethod =
    R"(^\s*(?:(?:public|protected|private|static|final|abstract)\s+)*function\s+@@\s*\()";
constexpr std::string_view kCSharpMethod =
    R"(^\s*(?:(?:public|private|protected|internal|static|virtual|override|async|sealed|)"
    R"(abstract|partial)\s+)*[\w<>\[\], ?]+\s+@@\s*(?:<[^\n{};]*>)?\s*\()";
constexpr std::string_view kJavaMethod =
    R"(^\s*(?:(?:public|protected|private|static|final|abstract|synchronized|native|default)\s+)*)"
    R"([\w<>\[\], ?]+\s+@@\s*\()";
// A Kotlin function may extend a receiver type (`fun String.name(`); the same shape at column 0
// is a top-level function.
constexpr std::string_view kKotlinFun =
    R"(^\s*(?:(?:public|private|protected|internal|suspend|override|open|abstract|operator|)"
    R"(inline|tailrec|infix)\s+)*fun\s+(?:<[^\n{};]*>\s*)?(?:[\w<>?,.*\[\] ]+\.)?@@\s*\()";
constexpr std::string_view kKotlinTopLevelFun =
    R"(^(?:(?:public|private|protected|internal|suspend|override|open|abstract|operator|)"
    R"(inline|tailrec|infix)\s+)*fun\s+(?:<[^\n{};]*>\s*)?(?:[\w<>?,.*\[\] ]+\.)?@@\s*\()";
constexpr std::string_view kKotlinExtension =
    R"(^\s*(?:\w+\s+)*fun\s+(?:<[^\n{};]*>\s*)?[\w<>?,.*\[\] ]+\.@@\s*\()";
constexpr std::string_view kSwiftFunc =
    R"(^\s*(?:(?:public|private|internal|fileprivate|open|final|override|mutating|nonmutating|)"
    R"(static|class|convenience|required)\s+)*func\s+@@\s*(?:<[^\n{};]*>)?\s*\()";
constexpr std::string_view kScalaDef =
    R"(^\s*(?:(?:private|protected|override|final|implicit|lazy)\s+)*def\s+@@\b)";
constexpr std::string_view kDartFunction =
    R"(^\s*(?:(?:static|external|abstract|async)\s+)*[\w<>\[\], ?]+\s+@@\s*(?:<[^\n{};]*>)?\s*\()";

// Type patterns of the member upserts: the first type of any name.
constexpr std::string_view kRubyType = R"((?m)^class\s+\w+\b|^module\s+\w+\b)";
constexpr std::string_view kPHPType =
    R"((?m)^(?:final\s+|abstract\s+)?class\s+\w+\b|^trait\s+\w+\b)";
constexpr std::string_view kCSharpType =
    R"((?m)^(?:public|internal|private|protected|sealed|abstract|static|partial|\s)+class\s+\w+\b)"
    R"(|^(?:public|internal|private|protected|\s)+interface\s+\w+\b)"
    R"(|^(?:public|internal|private|protected|\s)+enum\s+\w+\b)"
    R"(|^class\s+\w+\b|^interface\s+\w+\b|^enum\s+\w+\b)";
constexpr std::string_view kJavaType =
    R"((?m)^(?:public\s+)?(?:final\s+|abstract\s+)?class\s+\w+\b)"
    R"(|^(?:public\s+)?(?:abstract\s+)?interface\s+\w+\b|^(?:public\s+)?enum\s+\w+\b)";
constexpr std::string_view kKotlinType =
    R"((?m)^(?:public|private|protected|internal|sealed|data|open|abstract|\s)+class\s+\w+\b)"
    R"(|^class\s+\w+\b|^(?:public|private|protected|internal|\s)+interface\s+\w+\b)"
    R"(|^interface\s+\w+\b|^enum\s+class\s+\w+\b)";
constexpr std::string_view kSwiftType =
    R"((?m)^(?:public|private|internal|fileprivate|open|final|\s)+class\s+\w+\b|^class\s+\w+\b)"
    R"(|^(?:public|private|internal|fileprivate|open|final|\s)+struct\s+\w+\b|^struct\s+\w+\b)"
    R"(|^(?:public|private|internal|fileprivate|indirect|\s)+enum\s+\w+\b|^enum\s+\w+\b)";
constexpr std::string_view kScalaType =
    R"((?m)^(?:case\s+)?class\s+\w+\b|^(?:final\s+)?object\s+\w+\b|^trait\s+\w+\b)";
constexpr std::string_view kDartType = R"((?m)^(?:abstract\s+)?class\s+\w+\b|^enum\s+\w+\b)";

using editOutcome = base::Result<std::string>;

// Where the syntax tree looks for the declaration a verb replaces: among the top-level ones
// (namespaces and Ruby modules aside), among the members of the file's first type, there and
// then at the top level, or among the methods of the class a Python `Class.method` names.
enum class treeScope { top, member, memberOrTop, pythonMethod };

// The verb being run, as the tree and the checks before writing see it.
struct treeRequest {
  std::string_view languageWord; // the language in the check's messages
  // Kinds of the declaration (comma separated); empty: a statement the tree finds whole, or the
  // text rules alone.
  std::string_view kinds;
  treeScope scope = treeScope::top;
  std::string_view name;
  std::string_view text;
  syntaxStatementKind statement = syntaxStatementKind::none; // a statement the tree finds whole
  // Set to what the answer adds to its message (a new overload beside the existing ones), when
  // not null.
  std::string* note = nullptr;
};

// What every routine below is given: the file's text, the path as the command gave it (messages
// and the language) and the verb.
struct editSource {
  std::string_view text;
  std::string_view shown;
  const treeRequest& request;
};

std::string spliceText(std::string_view text, size_t from, size_t to, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (to - from) + with.size());
  out.append(text.substr(0, from)).append(with).append(text.substr(to));
  return out;
}

std::string indentationAt(std::string_view text, size_t at) {
  size_t line = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  line = line == std::string_view::npos ? 0 : line + 1;
  std::string_view lead = text.substr(line, at - line);
  return std::string(lead.substr(0, lead.find_first_not_of(" \t")));
}

bool isScriptTree(syntaxLanguage l) {
  return l == syntaxLanguage::javascript || l == syntaxLanguage::typescript ||
         l == syntaxLanguage::tsx;
}

// The name split into the type that qualifies it and its own name (`Article.Meta`,
// `Math.format`); a Lua name keeps its dots (`M.foo` is the function's own name).
struct qualifiedName {
  std::string type;
  std::string name;
};
qualifiedName splitQualified(syntaxLanguage l, std::string_view written) {
  std::string name = base::trimSpace(written);
  size_t dot = name.rfind('.');
  if (l == syntaxLanguage::lua || dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    return {"", name};
  std::string type = name.substr(0, dot);
  // A Ruby `self.name` is the singleton method's own name, wherever it stands.
  if (l == syntaxLanguage::ruby && type == "self")
    return {"", name.substr(dot + 1)};
  // `Outer.Inner.name`: the innermost type qualifies.
  if (size_t inner = type.rfind('.'); inner != std::string::npos)
    type = type.substr(inner + 1);
  return {type, name.substr(dot + 1)};
}

// Whether a function's new text is a method by its receiver: Rust `self`, `&self`, `&mut self`;
// a Python first parameter `self` or `cls`.
bool hasReceiver(syntaxLanguage l, std::string_view block) {
  size_t open = block.find('(');
  if (open == std::string_view::npos)
    return false;
  std::string_view rest = block.substr(open + 1);
  std::string first = base::trimSpace(rest.substr(0, rest.find_first_of(",)")));
  if (l == syntaxLanguage::rust) {
    std::string bare = base::replaceAll(base::replaceAll(first, "&", ""), "mut ", "");
    bare = base::trimSpace(bare);
    return bare == "self" || base::hasPrefix(bare, "self:") || base::hasPrefix(bare, "'") ||
           base::hasPrefix(first, "mut self");
  }
  if (l == syntaxLanguage::python) {
    std::string bare = first.substr(0, first.find(':'));
    bare = base::trimSpace(bare);
    return bare == "self" || bare == "cls";
  }
  return false;
}

// Where the new text goes, as the tree shows it.
struct treeTarget {
  std::optional<syntaxReplacement> replaces; // the span it replaces
  std::optional<size_t> insertAt;            // else the offset it is added at
  std::optional<size_t> cutTo;               // and the end of what it is added in place of
  std::string indent;                        // the indentation of its place
  std::string ownerKind;                     // the kind of the type it stands in
  bool member = false;                       // it stands in a type
  std::string lead = "\n";                   // before an added text
  std::string trail;                         // after an added text
  bool atEnd = false;                        // a new top-level declaration: at the file's end
  bool heldError = false;                    // what it replaces holds a syntax error
  std::string note;                          // for the answer: "added f(A) beside f(B)"
  // A script declaration's place is ambient (`declare namespace`, `declare module`).
  bool ambient = false;
  // A script object literal's member it replaces: written as a method (true) or a pair.
  std::optional<bool> objectMember;
  // Where the declaration an added overload stands beside starts: the words it has (`export
  // declare`) are the added one's where its text leaves them out.
  std::optional<size_t> beside;
};

// Whether a member stands in its type's body itself, not in a block within it (Ruby's `class <<
// self`, a Scala `test(…) { … }` call): its node, a wrapper (decorators, `export`) and the body
// stand between it and the type.
bool directMember(TSNode member, TSNode type) {
  TSNode n = ts_node_parent(member);
  for (int steps = 0; steps < 3 && !ts_node_is_null(n); ++steps, n = ts_node_parent(n))
    if (ts_node_eq(n, type))
      return true;
  return false;
}

// Where a type's body ends: its closing brace (Ruby: `end`), or past the last byte of a body
// that indentation delimits (Scala 3 `enum Score:`); and the indentation of its members.
struct bodyClose {
  size_t at = 0;
  std::string indent;
  bool braced = true;
};
std::optional<bodyClose> typeBodyClose(const syntaxTree& tree, const syntaxDeclaration& type,
                                       const std::vector<syntaxDeclaration>& all) {
  const syntaxLanguage lang = tree.language();
  std::optional<size_t> close;
  bool braced = true;
  if (lang == syntaxLanguage::ruby) {
    std::vector<TSNode> parts = syntaxChildren(type.node);
    if (!parts.empty() && syntaxKind(parts.back()) == "end" && !ts_node_is_missing(parts.back()))
      close = syntaxStart(parts.back());
  } else {
    std::optional<TSNode> body = syntaxField(type.node, "body");
    for (TSNode c : syntaxNamedChildren(type.node))
      if (!body && (base::hasSuffix(syntaxKind(c), "body") || syntaxKind(c) == "declaration_list"))
        body = c;
    if (body) {
      std::vector<TSNode> parts = syntaxChildren(*body);
      if (!parts.empty() && syntaxKind(parts.back()) == "}" && !ts_node_is_missing(parts.back())) {
        close = syntaxStart(parts.back());
      } else if (lang == syntaxLanguage::scala && !parts.empty() &&
                 syntaxKind(parts.front()) != "{") {
        // Past the last member: comments the grammar takes in after it document what follows.
        size_t end = syntaxEnd(*body);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
          if (!base::contains(syntaxKind(*it), "comment")) {
            end = syntaxEnd(*it);
            break;
          }
        while (end > syntaxStart(*body) &&
               std::isspace(static_cast<unsigned char>(tree.text()[end - 1])))
          --end;
        close = end;
        braced = false;
      }
    }
  }
  if (!close)
    return std::nullopt;
  const std::string inner = type.scope + type.kind + ":" + type.name + "/";
  std::string indent;
  bool seen = false;
  // The least indented of its members: one in a nested block (Ruby's `class << self`) stands
  // deeper than the body.
  const indentStyle style = indentStyleOf(tree.text());
  for (const syntaxDeclaration& d : all)
    if (d.scope == inner && directMember(d.node, type.node)) {
      std::string own = indentationAt(tree.text(), d.start);
      if (!seen || indentColumns(own, style) < indentColumns(indent, style))
        indent = std::move(own);
      seen = true;
    }
  if (!seen) {
    // The type's first line of body, else one step below the type.
    const std::string outer = indentationAt(tree.text(), type.start);
    indent = outer + (style.tabs                     ? std::string("\t")
                      : lang == syntaxLanguage::ruby ? std::string("  ")
                                                     : std::string("    "));
    std::string_view text = tree.text();
    for (size_t at = text.find('\n', type.start); at != std::string_view::npos && at < *close;
         at = text.find('\n', at + 1)) {
      std::string_view line = text.substr(at + 1);
      std::string_view own = line.substr(0, line.find_first_not_of(" \t"));
      std::string_view rest = line.substr(own.size());
      if (rest.empty() || rest.front() == '\n' || rest.front() == '\r')
        continue;
      if (own.size() > outer.size() && at + 1 + own.size() < *close)
        indent = std::string(own);
      break;
    }
  }
  return bodyClose{*close, indent, braced};
}

// Whether a type's node holds a body of members, empty or not.
bool hasBody(TSNode type) {
  if (syntaxField(type, "body"))
    return true;
  for (TSNode c : syntaxNamedChildren(type)) {
    std::string_view k = syntaxKind(c);
    if (base::hasSuffix(k, "body") || k == "declaration_list" || k == "enum_class_body")
      return true;
  }
  return false;
}

docForms docFormsFor(syntaxLanguage l) {
  docForms forms;
  forms.hashLines = l == syntaxLanguage::ruby;
  forms.luaLines = l == syntaxLanguage::lua;
  forms.blockApart = isScriptTree(l);
  forms.hashComments =
      l == syntaxLanguage::python || l == syntaxLanguage::ruby || l == syntaxLanguage::php;
  return forms;
}

// Whether the tree cannot tell where the declaration `n` starts or ends: an error node holds its
// first byte, or its last byte, or a token missing at its end closes it.
bool extentUnsure(const std::vector<TSNode>& errors, TSNode n) {
  const size_t start = syntaxStart(n), end = syntaxEnd(n);
  for (TSNode e : errors) {
    const size_t s = syntaxStart(e), en = syntaxEnd(e);
    if (ts_node_is_missing(e) ? s >= start && en == end
                              : (s <= start && start < en) || (s < end && end <= en))
      return true;
  }
  return false;
}

// A declaration the parser could not make out in the error node `e`: its keyword and name
// among the node's loose tokens; the first, or the first of `name` when one is given.
std::optional<TSNode> looseDeclaration(TSNode e, const syntaxTree& tree, std::string_view name) {
  static constexpr std::string_view kKeywords[] = {
      "fun",  "func",  "def",    "function",  "fn",     "class",  "struct",
      "enum", "trait", "object", "interface", "module", "record", "protocol"};
  if (ts_node_is_missing(e))
    return std::nullopt;
  std::optional<TSNode> previous;
  for (TSNode c : syntaxChildren(e)) {
    if (previous && !ts_node_is_named(*previous) && ts_node_is_named(c) &&
        (name.empty() || tree.textOf(c) == name) &&
        std::find(std::begin(kKeywords), std::end(kKeywords), syntaxKind(*previous)) !=
            std::end(kKeywords))
      return c;
    previous = c;
  }
  return std::nullopt;
}

// Whether the error node `e` ends with a declaration keyword whose name, `name`, follows it
// outside the node (`function` read as a stray word, `f() {…}` after it as an object's method).
bool keywordBeforeName(TSNode e, const syntaxTree& tree, std::string_view name) {
  static constexpr std::string_view kKeywords[] = {"function", "def", "fun", "func", "fn", "sub"};
  const std::string& text = tree.text();
  const std::string own = base::trimSpace(tree.textOf(e));
  const size_t space = own.find_last_of(" \t\n");
  const std::string_view last =
      std::string_view(own).substr(space == std::string::npos ? 0 : space + 1);
  if (std::find(std::begin(kKeywords), std::end(kKeywords), last) == std::end(kKeywords))
    return false;
  size_t at = syntaxEnd(e);
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
    ++at;
  const size_t after = at + name.size();
  return text.compare(at, name.size(), name) == 0 &&
         (after >= text.size() ||
          !(std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_'));
}

// A declaration of `name` the parser could not make out, in any error node. Its line, or 0.
size_t looseDeclarationLine(const std::vector<TSNode>& errors, const syntaxTree& tree,
                            std::string_view name) {
  for (TSNode e : errors) {
    if (std::optional<TSNode> at = looseDeclaration(e, tree, name))
      return syntaxLine(*at);
    if (!ts_node_is_missing(e) && keywordBeforeName(e, tree, name))
      return syntaxLine(e);
  }
  return 0;
}

// The refusal of an edit whose declaration stands where the grammar cannot read the file: the
// file may well be valid (a construct newer than the grammar), so it says where the reading
// failed and how to edit the declaration's lines without it.
base::Error unsureExtent(const syntaxTree& tree, const treeRequest& r, std::string_view name,
                         size_t line, std::string_view path) {
  // The first place the grammar could not read that reaches the declaration's line, else the
  // nearest before it.
  size_t at = 0;
  for (TSNode e : tree.errors()) {
    at = syntaxLine(e);
    if (ts_node_end_point(e).row + 1 >= line)
      break;
  }
  const std::string word(r.languageWord);
  return base::Error(word + " grammar cannot read " + std::string(path) + " at line " +
                     std::to_string(at == 0 ? line : at) + " (" + std::string(name) +
                     " stands at line " + std::to_string(line) +
                     "); nothing changed (if it is "
                     "valid " +
                     word + ", replace_range_b64 with the lines of " + std::string(name) +
                     " from line " + std::to_string(line) + " replaces them unchecked)");
}

std::optional<size_t> luaModuleReturn(const syntaxTree& tree);

// A text added at the end of the file (a Lua module's above its `return`) must land outside
// every declaration: one whose end the parser cannot tell (a brace that never closes, a file cut
// off mid-write) would take it in.
base::Result<void> endStaysOutside(const syntaxTree& tree, const treeRequest& r,
                                   const std::vector<TSNode>& errors,
                                   const std::vector<syntaxDeclaration>& all,
                                   std::string_view path) {
  if (errors.empty())
    return {};
  const std::string& text = tree.text();
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
    --end;
  end = luaModuleReturn(tree).value_or(end);
  // The statement the text would follow or fall in, or the whole file when the parser could read
  // nothing in it as a statement, named by the declaration it makes out there, else its first
  // name.
  std::vector<TSNode> top = syntaxKind(tree.root()) == "ERROR" ? std::vector<TSNode>{tree.root()}
                                                               : syntaxNamedChildren(tree.root());
  while (!top.empty() &&
         (base::contains(syntaxKind(top.back()), "comment") || syntaxStart(top.back()) >= end))
    top.pop_back();
  if (!top.empty() && extentUnsure(errors, top.back())) {
    const TSNode at = top.back();
    std::optional<TSNode> name =
        syntaxKind(at) == "ERROR" ? looseDeclaration(at, tree, "") : std::nullopt;
    for (const syntaxDeclaration& d : all)
      if (!name &&
          (ts_node_eq(d.node, at) || (d.start >= syntaxStart(at) && d.start < end &&
                                      syntaxEnd(d.node) >= end && extentUnsure(errors, d.node))))
        return base::fail(unsureExtent(tree, r, d.name, d.line, path));
    for (TSNode n = at; !name && !ts_node_is_null(n); n = ts_node_named_child(n, 0))
      name = syntaxField(n, "name");
    for (TSNode n = at; !name && !ts_node_is_null(n); n = ts_node_named_child(n, 0))
      if (base::hasSuffix(syntaxKind(n), "identifier") || syntaxKind(n) == "name")
        name = n;
    return base::fail(unsureExtent(tree, r, name ? tree.textOf(*name) : "the code",
                                   name ? syntaxLine(*name) : syntaxLine(at), path));
  }
  return {};
}

// The type a declaration is told apart by: the one it extends, else the one it stands in.
const std::string& typeOf(const syntaxDeclaration& d) {
  return d.receiver.empty() ? d.owner : d.receiver;
}

// Whether a receiver is the type a qualified name writes (`FunSpec.Builder`, or `Builder` alone).
bool receiverIs(std::string_view receiver, std::string_view qualifier) {
  return !receiver.empty() &&
         (receiver == qualifier || base::hasSuffix(receiver, "." + std::string(qualifier)));
}

// Whether a type's full name is the one a qualified name writes: the same, or one ends the other
// at a "." (`Builder.m` and `KF.Builder.m` both name a member of `KF.Builder`; `pkg.A.m` one of a
// file's `A`).
bool namesType(std::string_view full, std::string_view qualifier) {
  return !full.empty() &&
         (full == qualifier || base::hasSuffix(full, "." + std::string(qualifier)) ||
          base::hasSuffix(qualifier, "." + std::string(full)));
}

// A Rust generic parameter as an impl block declares it: without its default (`T = u32`,
// `const N: usize = 3`), which only a type's own declaration may give.
std::string rustParamWithoutDefault(std::string_view written) {
  int depth = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '<' || c == '(' || c == '[' || c == '{')
      ++depth;
    else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0)
      --depth;
    else if (c == '=' && depth == 0)
      return base::trimSpace(written.substr(0, i));
  }
  return base::trimSpace(written);
}

// The header of an inherent impl block for a Rust type after `impl`: its generics as declared
// without their defaults, its name with their names, and its `where` clause, which the impl needs
// as much as the type (`<'a, R> Parser<'a, R> where R: Read`).
std::string rustImplGenerics(const syntaxTree& tree, TSNode type) {
  const std::string name(syntaxField(type, "name") ? tree.textOf(*syntaxField(type, "name")) : "");
  std::optional<TSNode> params = syntaxField(type, "type_parameters");
  std::string where;
  for (TSNode c : syntaxNamedChildren(type))
    if (syntaxKind(c) == "where_clause")
      for (const std::string& word : base::fields(tree.textOf(c)))
        where += " " + word;
  if (base::hasSuffix(where, ","))
    where.pop_back();
  if (!params)
    return " " + name + where;
  std::string names, declared;
  for (TSNode p : syntaxNamedChildren(*params)) {
    std::string_view k = syntaxKind(p);
    if (base::contains(k, "comment"))
      continue;
    declared += (declared.empty() ? "" : ", ") + rustParamWithoutDefault(tree.textOf(p));
    std::optional<TSNode> own = syntaxField(p, "name");
    if (!own && (k == "type_identifier" || k == "lifetime"))
      own = p;
    if (!own && k == "constrained_type_parameter")
      own = syntaxField(p, "left");
    // `T: Clone = u32` names its parameter through the constrained one it holds.
    if (own && syntaxKind(*own) == "constrained_type_parameter")
      own = syntaxField(*own, "left");
    if (own)
      names += (names.empty() ? "" : ", ") + std::string(tree.textOf(*own));
  }
  return "<" + declared + "> " + name + "<" + names + ">" + where;
}

// How to name one of several functions of a name nested in functions: by the function it
// stands in, or, where that has no name (a callback, an IIFE), by its lines.
std::string nestedHint(const std::vector<syntaxDeclaration>& inner, std::string_view name) {
  for (const syntaxDeclaration& d : inner)
    if (!base::hasPrefix(d.function, "the function at line"))
      return " (qualify the name by the function it stands in: " + d.function + "." +
             std::string(name) + ")";
  return " (replace_range_b64 with its lines edits the one meant)";
}

// Whether a qualified name reaches a C# explicit interface member through its interface
// (`Bag.IEnumerable.GetEnumerator`, or `IEnumerable.GetEnumerator`).
bool csharpExplicitMemberOf(syntaxLanguage l, const syntaxDeclaration& d,
                            std::string_view qualifier) {
  if (l != syntaxLanguage::csharp)
    return false;
  const size_t dot = qualifier.rfind('.');
  const std::string_view iface =
      dot == std::string_view::npos ? qualifier : qualifier.substr(dot + 1);
  const std::string_view type = dot == std::string_view::npos ? "" : qualifier.substr(0, dot);
  // The key of an explicit member starts with its interface as written (`IEnumerable<T>.(…)`).
  const std::string_view key = d.params;
  return base::hasPrefix(key, std::string(iface)) && key.size() > iface.size() &&
         (key[iface.size()] == '.' || key[iface.size()] == '<') &&
         (type.empty() || namesType(d.owner, type));
}

bool isJvmLanguage(syntaxLanguage l) {
  return l == syntaxLanguage::java || l == syntaxLanguage::kotlin || l == syntaxLanguage::scala;
}

// Whether `n` is a class written as an expression: Java's `new T() { … }`, Kotlin's `object : T
// { … }`, Scala's `new T { … }`; or an enum constant's own body (`A { override fun f() … }`).
bool anonymousClassNode(syntaxLanguage l, TSNode n) {
  std::string_view k = syntaxKind(n);
  if (k == "enum_entry" || k == "enum_constant")
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == "class_body")
        return true;
  if (l == syntaxLanguage::kotlin)
    return k == "object_literal";
  std::string_view body = l == syntaxLanguage::java ? "class_body" : "template_body";
  if ((l == syntaxLanguage::java && k == "object_creation_expression") ||
      (l == syntaxLanguage::scala && k == "instance_expression"))
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == body)
        return true;
  return false;
}

// The name a declaration node binds, for the bindings an anonymous class is reached through: a
// function's, a Java field's or variable's, a Kotlin property's, a Scala `val`'s.
std::optional<std::string> bindingName(const syntaxTree& tree, TSNode n) {
  // An assignment binds its target's last name (`DATE_TYPE = new DateType() {…}`).
  if (std::string_view k = syntaxKind(n); k == "assignment_expression" || k == "assignment") {
    std::optional<TSNode> left = syntaxField(n, "left");
    if (!left)
      return std::nullopt;
    std::string target(tree.textOf(*left));
    target = target.substr(
        target.find_last_of('.') == std::string::npos ? 0 : target.find_last_of('.') + 1);
    if (target.empty() || target.find_first_of(" \t\n()[]") != std::string::npos)
      return std::nullopt;
    return target;
  }
  std::optional<TSNode> name = syntaxField(n, "name");
  if (!name)
    name = syntaxField(n, "pattern");
  for (TSNode c : syntaxNamedChildren(n)) {
    if (name)
      break;
    std::string_view k = syntaxKind(c);
    if (k == "simple_identifier" || k == "identifier")
      name = c;
    else if (k == "variable_declaration")
      for (TSNode v : syntaxNamedChildren(c))
        if (!name && syntaxKind(v) == "simple_identifier")
          name = v;
  }
  if (!name)
    return std::nullopt;
  return std::string(tree.textOf(*name));
}

// Where a member of an anonymous class stands, by what reaches the class: the function it is
// written in or the field, variable, property or `val` that holds it (`traverse` of `def traverse
// = new RuleSet { def name … }`); nullopt for a member of a named type. An anonymous class's
// members are never the type's around it.
std::optional<std::string> anonymousClassBinding(const syntaxTree& tree, TSNode member) {
  const syntaxLanguage lang = tree.language();
  if (!isJvmLanguage(lang))
    return std::nullopt;
  std::optional<TSNode> anonymous;
  constexpr int kMaxSteps = 400;
  int steps = 0;
  for (TSNode n = ts_node_parent(member); !ts_node_is_null(n) && steps < kMaxSteps;
       n = ts_node_parent(n), ++steps) {
    std::string_view k = syntaxKind(n);
    if (!anonymous) {
      if (anonymousClassNode(lang, n))
        anonymous = n;
      else if (isSyntaxTypeKind(lang, k))
        return std::nullopt;
      // An enum constant's body is reached through the constant (`Empty.newBuffer`).
      if (anonymous && (k == "enum_entry" || k == "enum_constant"))
        if (std::optional<std::string> name = bindingName(tree, n))
          return name;
      continue;
    }
    if (base::contains(k, "function") || base::contains(k, "method") ||
        k == "variable_declarator" || k == "property_declaration" || k == "val_definition" ||
        k == "var_definition" || k == "assignment_expression" || k == "assignment")
      if (std::optional<std::string> name = bindingName(tree, n))
        return name;
    if (isSyntaxTypeKind(lang, k))
      break;
  }
  if (!anonymous)
    return std::nullopt;
  return "the object at line " + std::to_string(syntaxLine(*anonymous));
}

// The refusal of a name that only members of anonymous classes hold (in the type the name
// qualifies, if any): adding it to the type would declare another member, not edit the one meant.
std::optional<base::Error> anonymousOnly(const syntaxTree& tree, const treeRequest& r,
                                         const qualifiedName& q, std::string_view qualifier) {
  if (!isJvmLanguage(tree.language()) || tree.text().find(q.name) == std::string::npos)
    return std::nullopt;
  const std::vector<std::string> kinds = base::split(r.kinds, ",");
  std::string where, example;
  for (const syntaxDeclaration& d : collectSyntaxDeclarations(tree, true)) {
    if (d.name != q.name || std::find(kinds.begin(), kinds.end(), d.kind) == kinds.end() ||
        (!q.type.empty() && !namesType(d.owner, qualifier)))
      continue;
    std::optional<std::string> binding = anonymousClassBinding(tree, d.node);
    if (!binding)
      continue;
    where += (where.empty() ? "line " : ", line ") + std::to_string(d.line) + " inside " + *binding;
    if (example.empty() && !base::hasPrefix(*binding, "the object at line"))
      example = *binding + "." + q.name;
  }
  if (where.empty())
    return std::nullopt;
  const std::string hint = example.empty()
                               ? " (replace_range_b64 with its lines edits the one meant)"
                               : " (" + example + " edits it where it stands)";
  const std::string head =
      q.type.empty() ? q.name + " is declared only in an anonymous class: "
                     : q.type + " has no member " + q.name + "; an anonymous class in it has: ";
  return base::Error(head + where + hint + "; nothing changed");
}

// The declaration the verb means, found in the tree at any depth outside function bodies, or the
// place a new one goes; an error when several are meant equally, or when the one meant lies where
// the parser could not read the file.
base::Result<treeTarget> locateInTree(const syntaxTree& tree, const treeRequest& r,
                                      std::string_view block,
                                      const std::vector<syntaxDeclaration>& all,
                                      std::string_view path) {
  const syntaxLanguage lang = tree.language();
  const std::string& text = tree.text();
  // A Kotlin companion object without a name of its own is its class's: `Clock.Companion.f`
  // is `Clock.f`.
  std::string named = base::trimSpace(r.name);
  if (lang == syntaxLanguage::kotlin)
    named = base::replaceAll(named, ".Companion.", ".");
  qualifiedName q = splitQualified(lang, named);
  treeTarget target;
  target.member = r.scope != treeScope::top;
  if (r.scope == treeScope::pythonMethod && q.type.empty())
    return base::fail("py_method_upsert_b64 requires Class.method");
  const std::vector<TSNode> errors = tree.hasError() ? tree.errors() : std::vector<TSNode>();
  std::vector<syntaxDeclaration> found = syntaxDeclarationsNamed(all, r.kinds, q.name);
  // A script method is a class's: one of an object literal is no declaration a verb names. A
  // function in a callback or an IIFE is nested: found among those below.
  std::erase_if(found, [](const syntaxDeclaration& d) {
    return (d.kind == "method_definition" && d.owner.empty()) ||
           (!d.function.empty() && d.owner.empty());
  });
  // The type that qualifies the name: the one a declaration stands in or extends.
  const std::string& written = named;
  const std::string qualifier =
      q.type.empty() ? std::string() : written.substr(0, written.size() - q.name.size() - 1);
  // A member of an anonymous class is reached through what holds the class (`r.run`), never as
  // its type's.
  std::vector<syntaxDeclaration> throughBinding;
  if (isJvmLanguage(lang))
    std::erase_if(found, [&](const syntaxDeclaration& d) {
      std::optional<std::string> binding = anonymousClassBinding(tree, d.node);
      if (binding && *binding == q.type)
        throughBinding.push_back(d);
      return binding.has_value();
    });
  if (!q.type.empty() && !throughBinding.empty())
    found = std::move(throughBinding);
  else if (!q.type.empty()) {
    std::vector<syntaxDeclaration> anywhere = std::move(found);
    found.clear();
    for (syntaxDeclaration& d : anywhere)
      if (namesType(d.owner, qualifier) || receiverIs(d.receiver, qualifier) ||
          csharpExplicitMemberOf(lang, d, qualifier))
        found.push_back(std::move(d));
    // Below a place the parser could not read, a member may stand at the top level of the tree
    // because its type's end was lost there (a Swift `#if` in a type's body): it is still the
    // one meant, not a reason to add a second.
    if (found.empty() && !errors.empty())
      for (syntaxDeclaration& d : anywhere)
        if (d.owner.empty() && d.receiver.empty() && d.start > syntaxStart(errors.front()))
          found.push_back(std::move(d));
  }
  // What the new text declares: an extension function is the one with its receiver, an overload
  // the one with its parameter types.
  std::optional<syntaxDeclaration> own;
  size_t ownCount = 0;
  for (syntaxDeclaration& d : snippetDeclarations(lang, block))
    if (d.name == q.name && ownCount++ == 0)
      own = std::move(d);
  const std::string receiver = own ? own->receiver : std::string();
  if (!receiver.empty())
    std::erase_if(found, [&](const syntaxDeclaration& d) { return d.receiver != receiver; });
  else if (lang == syntaxLanguage::kotlin && own)
    // A Kotlin text without a receiver is not an extension function of the name.
    std::erase_if(found, [](const syntaxDeclaration& d) { return !d.receiver.empty(); });
  // Where members overload by their parameter types, those with the text's are the candidates;
  // a text whose parameter types none has is a new overload, added beside them.
  const bool overloads = lang == syntaxLanguage::java || lang == syntaxLanguage::csharp ||
                         lang == syntaxLanguage::kotlin || lang == syntaxLanguage::swift ||
                         lang == syntaxLanguage::scala;
  bool newOverload = false;
  if (overloads && own && !found.empty()) {
    std::vector<syntaxDeclaration> same, unsure;
    for (const syntaxDeclaration& d : found)
      switch (sameDeclaration(lang, d, *own, all)) {
      case declarationSameness::same:
        same.push_back(d);
        break;
      case declarationSameness::unknown:
        unsure.push_back(d);
        break;
      case declarationSameness::other:
        break;
      }
    if (same.empty() && !unsure.empty()) {
      const syntaxDeclaration& d = unsure.front();
      return base::fail("ambiguous " + q.name + ": the new text's " + q.name + own->signature +
                        " and " + q.name + d.signature + " at line " + std::to_string(d.line) +
                        (d.owner.empty() ? std::string() : " in " + d.owner) +
                        " are one declaration or two by types this file does not declare; "
                        "nothing changed");
    }
    newOverload = same.empty();
    if (!newOverload)
      found = std::move(same);
  }
  if (r.scope == treeScope::top && q.type.empty()) {
    std::vector<syntaxDeclaration> top, inside;
    for (const syntaxDeclaration& d : found)
      (d.owner.empty() ? top : inside).push_back(d);
    if (hasReceiver(lang, block) && !inside.empty())
      found = inside;
    else if (!top.empty())
      found = top;
  }
  if (!found.empty()) {
    std::vector<std::string> owners;
    for (const syntaxDeclaration& d : found)
      if (std::find(owners.begin(), owners.end(), typeOf(d)) == owners.end())
        owners.push_back(typeOf(d));
    if (owners.size() > 1) {
      std::string example;
      for (const syntaxDeclaration& d : found)
        if (example.empty() && !typeOf(d).empty())
          example = typeOf(d);
      return base::fail("ambiguous " + q.name + ": " + syntaxCandidateList(found) +
                        " (qualify the name by its type: " + example + "." + q.name + ")");
    }
    for (const syntaxDeclaration& d : found)
      if (d.several)
        return base::fail("ambiguous " + q.name + ": the statement at line " +
                          std::to_string(d.line) + " declares other names beside it");
    if (newOverload) {
      // Below the last of the name, in its type; the answer names those it stands beside, so
      // that a text meant to change a signature is seen to have kept the old one.
      const syntaxDeclaration& last = found.back();
      if (extentUnsure(errors, last.node))
        return base::fail(unsureExtent(tree, r, q.name, last.line, path));
      // As written, a comma followed by a blank.
      // A Swift overload by its result alone shows the results.
      const bool byResult = std::any_of(
          found.begin(), found.end(), [&](const auto& d) { return d.signature == own->signature; });
      auto signature = [&](const syntaxDeclaration& d) {
        const size_t arrow = d.params.rfind(")->");
        return q.name + base::replaceAll(base::replaceAll(d.signature, ", ", ","), ",", ", ") +
               (byResult && arrow != std::string::npos ? " -> " + d.params.substr(arrow + 3)
                                                       : std::string());
      };
      // Eight at most, so that a name overloaded many times keeps the answer to one line.
      constexpr size_t kNamed = 8;
      std::string beside;
      for (size_t i = 0; i < found.size() && i < kNamed; ++i)
        beside += (beside.empty() ? "" : ", ") + signature(found[i]);
      if (found.size() > kNamed)
        beside += " and " + std::to_string(found.size() - kNamed) + " more";
      target.note = "added " + signature(*own) + " beside " + beside;
      target.beside = last.start;
      target.ownerKind = last.ownerKind;
      target.member = !last.owner.empty();
      target.insertAt = last.end;
      target.indent = indentationAt(text, last.start);
      target.lead = "\n\n";
      return target;
    }
    // One signature or overload stub sent alone is one member of its group: the one with its
    // parameters, else a new one beside the others, above the implementation.
    if (own && ownCount == 1 && (own->role == "signature" || own->role == "overload")) {
      std::vector<syntaxDeclaration> stubs, same;
      for (const syntaxDeclaration& d : found)
        if (d.role == own->role) {
          stubs.push_back(d);
          if (d.params == own->params)
            same.push_back(d);
        }
      if (same.size() > 1)
        return base::fail("ambiguous " + q.name + ": " + syntaxCandidateList(same) +
                          ", all with these parameters");
      const syntaxDeclaration& near = same.empty() ? found.back() : same.front();
      if (extentUnsure(errors, near.node))
        return base::fail(unsureExtent(tree, r, q.name, near.line, path));
      target.ownerKind = near.ownerKind;
      target.member = !near.owner.empty();
      if (!same.empty()) {
        target.replaces = syntaxReplacement{near.start, near.end};
        target.indent = indentationAt(text, near.start);
        return target;
      }
      std::string beside;
      for (const syntaxDeclaration& d : stubs)
        beside += (beside.empty() ? "" : ", ") + q.name + d.signature;
      if (!stubs.empty()) {
        // Below the last signature, as far from it as the line after it stands.
        const syntaxDeclaration& last = stubs.back();
        size_t next = text.find_first_not_of(" \t\r\n", last.end);
        next = next == std::string::npos ? text.size() : next;
        size_t nl = text.rfind('\n', next == 0 ? 0 : next - 1);
        target.insertAt = last.end;
        target.lead = nl != std::string::npos && nl >= last.end
                          ? text.substr(last.end, nl + 1 - last.end)
                          : std::string("\n");
        target.indent = indentationAt(text, last.start);
        target.note = "added " + q.name + own->signature + " beside " + beside;
        target.beside = last.start;
        return target;
      }
      // The first signature: above the implementation and what stands above it.
      const syntaxDeclaration& impl = found.front();
      // (A text opening with a plain comment says where the whole run above it starts.)
      const size_t head =
          declarationHeadFor(text, impl.start, lang == syntaxLanguage::python ? "# ." : "// .",
                             docFormsFor(lang))
              .start;
      target.insertAt = head - indentationAt(text, head).size();
      target.lead.clear();
      target.indent = indentationAt(text, impl.start);
      target.trail = lang == syntaxLanguage::python ? "\n\n" : "\n";
      if (lang == syntaxLanguage::python && !target.member)
        target.trail += "\n";
      target.note = "added " + q.name + own->signature + " above the implementation at line " +
                    std::to_string(impl.line);
      target.beside = impl.start;
      return target;
    }
    TRY_ASSIGN(std::optional<syntaxReplacement> at,
               chooseSyntaxDeclaration(lang, found, block, q.name));
    const syntaxDeclaration& near = found.back();
    // A declaration the parser could not read whole has no extent to replace; one whose body
    // merely holds an error is replaced, and the check of the result decides.
    for (const syntaxDeclaration& d : found) {
      const bool meant = at ? d.start >= at->start && d.end <= at->end : &d == &near;
      if (meant && extentUnsure(errors, d.node))
        return base::fail(unsureExtent(tree, r, q.name, d.line, path));
      if (meant && at && ts_node_has_error(d.node))
        target.heldError = true;
    }
    target.ownerKind = near.ownerKind;
    target.member = !near.owner.empty();
    if (at) {
      target.replaces = at;
      target.indent = indentationAt(text, at->start);
      return target;
    }
    // A new role of a name the file holds (a property's setter beside its getter) goes below
    // the last declaration of the name.
    target.insertAt = near.end;
    target.indent = indentationAt(text, near.start);
    target.lead = lang == syntaxLanguage::python && near.owner.empty() ? "\n\n\n" : "\n\n";
    return target;
  }
  if (size_t line = looseDeclarationLine(errors, tree, q.name))
    return base::fail(unsureExtent(tree, r, q.name, line, path));
  // A script name is looked for in every function body and block, where the language scopes
  // it; none there: it is a new member or a new top-level declaration.
  if (isScriptTree(lang)) {
    TRY_ASSIGN(std::optional<scriptInnerDeclaration> nested,
               chooseScriptInner(scriptInnerDeclarations(tree, q.name), q.name, q.type, r.kinds,
                                 r.languageWord, path));
    if (nested) {
      if (extentUnsure(errors, nested->node))
        return base::fail(unsureExtent(tree, r, q.name, nested->line, path));
      target.replaces = syntaxReplacement{nested->start, nested->end};
      target.indent = indentationAt(text, nested->start);
      target.member = false;
      target.heldError = ts_node_has_error(nested->node);
      return target;
    }
    // A function-valued member of an object literal is reached through the name the object is
    // bound to (`module.exports.parse`, `api.get`); a bare name that only such members hold is
    // refused naming them, never added elsewhere.
    if (base::contains(r.kinds, "method_definition")) {
      std::vector<scriptObjectMember> members = scriptObjectMembers(tree, q.name);
      if (q.type.empty() && !members.empty())
        return base::fail(scriptObjectMemberRefusal(members, q.name));
      std::erase_if(members, [&](const scriptObjectMember& m) { return m.binding != qualifier; });
      // A getter and a setter of one name are told apart by the text's kind.
      if (members.size() > 1) {
        const std::string accessor = base::hasPrefix(block, "get ")   ? "get"
                                     : base::hasPrefix(block, "set ") ? "set"
                                                                      : "";
        std::vector<scriptObjectMember> same;
        for (const scriptObjectMember& m : members)
          if (m.accessor == accessor)
            same.push_back(m);
        if (same.size() == 1)
          members = std::move(same);
      }
      if (members.size() > 1) {
        std::string where;
        for (const scriptObjectMember& m : members)
          where +=
              (where.empty() ? "line " : ", line ") + std::to_string(m.line) + " in " + qualifier;
        return base::fail("ambiguous " + q.name + ": " + where +
                          " (replace_range_b64 with its lines edits the one meant)");
      }
      // An object has no declaration to add a member beside: the member is written where the
      // object's other members stand, not by this verb.
      if (members.empty() && !q.type.empty() && text.find(qualifier) != std::string::npos &&
          scriptObjectBound(tree, qualifier))
        return base::fail("the object " + qualifier + " in " + std::string(path) +
                          " has no member " + q.name +
                          "; nothing changed (replace_range_b64 adds it among its members)");
      if (members.size() == 1) {
        const scriptObjectMember& m = members.front();
        if (extentUnsure(errors, m.node))
          return base::fail(unsureExtent(tree, r, q.name, m.line, path));
        target.replaces = syntaxReplacement{m.start, m.end};
        target.indent = indentationAt(text, m.start);
        target.member = true;
        target.objectMember = m.method;
        target.heldError = ts_node_has_error(m.node);
        return target;
      }
    }
  }
  // A function declared only inside another (`enablePatches.getPath`, or a name no other
  // declaration has where the text would go to the top level) is replaced where it stands.
  // Bodies are walked only when the name stands in the file at all (a new member's seldom does).
  std::vector<syntaxDeclaration> inner;
  if (text.find(q.name) != std::string::npos && !isScriptTree(lang))
    for (syntaxDeclaration& d : collectSyntaxDeclarations(tree, true))
      if (!d.function.empty() && d.name == q.name &&
          (q.type.empty() || d.function == q.type ||
           anonymousClassBinding(tree, d.node) == std::optional<std::string>(q.type)))
        inner.push_back(std::move(d));
  const std::vector<std::string> kinds = base::split(r.kinds, ",");
  std::erase_if(inner, [&](const syntaxDeclaration& d) {
    return std::find(kinds.begin(), kinds.end(), d.kind) == kinds.end();
  });
  auto inFunction = [&]() -> base::Result<std::optional<treeTarget>> {
    if (inner.empty())
      return std::optional<treeTarget>();
    if (inner.size() > 1) {
      std::string where;
      for (const syntaxDeclaration& d : inner)
        where += (where.empty() ? "line " : ", line ") + std::to_string(d.line) + " inside " +
                 d.function;
      return base::fail("ambiguous " + q.name + ": " + where + nestedHint(inner, q.name));
    }
    const syntaxDeclaration& d = inner.front();
    if (extentUnsure(errors, d.node) || d.several)
      return base::fail(unsureExtent(tree, r, q.name, d.line, path));
    target.replaces = syntaxReplacement{d.start, d.end};
    target.indent = indentationAt(text, d.start);
    target.member = false;
    target.heldError = ts_node_has_error(d.node);
    return std::optional<treeTarget>(target);
  };
  // None: a member goes into its type (the one named, else the file's first), a Python method
  // below its class's last statement; a top-level declaration at the end of the file.
  // A Kotlin extension function (`fun String.name(`) goes to the top level.
  const bool extension = lang == syntaxLanguage::kotlin && !receiver.empty();
  const bool member = r.scope == treeScope::member || r.scope == treeScope::pythonMethod ||
                      (r.scope == treeScope::memberOrTop && !extension) ||
                      (!q.type.empty() && !extension);
  if (!q.type.empty() && !inner.empty()) {
    TRY_ASSIGN(std::optional<treeTarget> nested, inFunction());
    return std::move(*nested);
  }
  if (!member) {
    TRY_ASSIGN(std::optional<treeTarget> nested, inFunction());
    if (nested)
      return std::move(*nested);
    TRY(endStaysOutside(tree, r, errors, all, path));
    target.atEnd = true;
    target.member = false;
    return target;
  }
  // A bare name that only a function nested in a method has is that function, not a new member
  // beside the method that calls it; a method of a class or object written in a body is not
  // such a function.
  std::erase_if(inner, [&](const syntaxDeclaration& d) {
    if (anonymousClassBinding(tree, d.node))
      return true;
    for (TSNode n = ts_node_parent(d.node); !ts_node_is_null(n); n = ts_node_parent(n)) {
      std::string_view k = syntaxKind(n);
      if (base::contains(k, "class") || base::contains(k, "object"))
        return true;
      if (base::contains(k, "function") || base::contains(k, "method"))
        return false;
    }
    return false;
  });
  if (q.type.empty()) {
    TRY_ASSIGN(std::optional<treeTarget> nested, inFunction());
    if (nested)
      return std::move(*nested);
  }
  if (std::optional<base::Error> anonymous = anonymousOnly(tree, r, q, qualifier))
    return base::fail(*anonymous);
  // The file's first type with a body, or the one the name qualifies.
  const syntaxDeclaration* type = nullptr;
  for (const syntaxDeclaration& d : all) {
    if (d.typeName.empty())
      continue;
    if (q.type.empty() ? d.typeIndex == SIZE_MAX &&
                             (lang == syntaxLanguage::python || typeBodyClose(tree, d, all) ||
                              extentUnsure(errors, d.node))
                       : namesType(d.typeName, qualifier) &&
                             // Rust methods go into an inherent impl block, not the struct.
                             (lang != syntaxLanguage::rust ||
                              (d.kind == "impl_item" && !syntaxField(d.node, "trait")))) {
      type = &d;
      break;
    }
  }
  if (type == nullptr) {
    // A function of a file without types stands at its top level.
    if (r.scope == treeScope::memberOrTop && q.type.empty()) {
      TRY_ASSIGN(std::optional<treeTarget> nested, inFunction());
      if (nested)
        return std::move(*nested);
      TRY(endStaysOutside(tree, r, errors, all, path));
      target.atEnd = true;
      target.member = false;
      return target;
    }
    // A Rust type without an inherent impl block gets one, below the type.
    if (lang == syntaxLanguage::rust && !q.type.empty())
      for (const syntaxDeclaration& d : all)
        if (namesType(d.typeName, qualifier) &&
            (d.kind == "struct_item" || d.kind == "enum_item" || d.kind == "union_item")) {
          if (extentUnsure(errors, d.node))
            return base::fail(unsureExtent(tree, r, d.name, d.line, path));
          const std::string outer = indentationAt(text, d.start);
          const indentStyle style = indentStyleOf(text);
          target.ownerKind = "impl_item";
          target.member = true;
          target.insertAt = d.end;
          target.indent = outer + (style.tabs ? std::string("\t") : std::string(4, ' '));
          target.lead = "\n\n" + outer + "impl" + rustImplGenerics(tree, d.node) + " {\n";
          target.trail = "\n" + outer + "}";
          return target;
        }
    // The refusal names what the file holds instead, or the verb that adds a type.
    std::vector<std::string> names;
    for (const syntaxDeclaration& d : all)
      if (!d.typeName.empty() && names.size() < 8 &&
          std::find(names.begin(), names.end(), d.typeName) == names.end())
        names.push_back(d.typeName);
    std::string types;
    for (const std::string& n : names)
      types += (types.empty() ? "" : ", ") + n;
    const std::string word(r.languageWord);
    const std::string instead =
        types.empty()
            ? " (" + (word == "python" ? std::string("py") : word) + "_class_upsert_b64 adds one)"
            : " (its types: " + types + ")";
    if (r.scope == treeScope::pythonMethod)
      return base::fail("python class " + q.type + " not found; nothing changed" + instead);
    if (!q.type.empty())
      return base::fail(word + " type " + q.type + " not found in " + std::string(path) +
                        "; nothing changed" + instead);
    return base::fail("no enclosing type block found in " + std::string(path) +
                      "; nothing changed" + instead);
  }
  if (extentUnsure(errors, type->node))
    return base::fail(unsureExtent(tree, r, type->name, type->line, path));
  target.ownerKind = type->kind;
  target.member = true;
  if (lang == syntaxLanguage::python) {
    std::string indent = indentationAt(text, type->start) + "    ";
    for (const syntaxDeclaration& d : all)
      if (d.scope == type->scope + type->kind + ":" + type->name + "/")
        indent = indentationAt(text, d.start);
    target.insertAt = type->end;
    target.indent = indent;
    target.lead = "\n\n";
    return target;
  }
  auto close = typeBodyClose(tree, *type, all);
  if (!close && !hasBody(type->node)) {
    // A type declared without a body (`data class Row(…)`, `record Row(…);`) gets one, after
    // its header and in place of the `;` that ends it.
    const std::string outer = indentationAt(text, type->start);
    const indentStyle style = indentStyleOf(text);
    size_t end = type->end;
    if (end > type->start && text[end - 1] == ';')
      target.cutTo = end--;
    target.insertAt = end;
    // The file's step, or the language's usual one where no line shows it.
    const bool shown =
        text.find("\n ") != std::string::npos || text.find("\n\t") != std::string::npos;
    const size_t step = shown || lang != syntaxLanguage::scala ? style.tabWidth : 2;
    target.indent = outer + (style.tabs ? std::string("\t") : std::string(step, ' '));
    target.lead = lang == syntaxLanguage::csharp ? "\n" + outer + "{\n" : std::string(" {\n");
    target.trail = "\n" + outer + "}";
    return target;
  }
  if (!close)
    return base::fail("unable to locate type block body");
  target.indent = close->indent;
  if (!close->braced) {
    target.insertAt = close->at;
    target.lead = "\n\n";
    return target;
  }
  target.lead = "\n";
  target.trail = "\n";
  // Before the line of the closing brace when it stands alone there, so that its indentation
  // stays its own.
  const size_t lineStart =
      close->at == 0 ? 0 : std::string_view(text).rfind('\n', close->at - 1) + 1;
  const bool alone =
      std::string_view(text).substr(lineStart, close->at - lineStart).find_first_not_of(" \t") ==
      std::string_view::npos;
  target.insertAt = alone ? lineStart : close->at;
  if (!alone) {
    // A body closed on a line with code (`class A { }`): the member on a line of its own, the
    // brace below it at the type's column.
    size_t from = close->at;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t'))
      --from;
    target.insertAt = from;
    target.cutTo = close->at;
    target.trail = "\n" + indentationAt(text, type->start);
  }
  return target;
}

// A script `const`, `let` or `var` the top level lacks, declared in a function's body or a
// block (a component's, a callback's, an IIFE's, an `if`'s, a `try`'s): the one of the name,
// qualified or not by the function it stands in; several are refused naming where each stands.
base::Result<std::optional<syntaxReplacement>> nestedScriptConst(const syntaxTree& tree,
                                                                 const treeRequest& r,
                                                                 const qualifiedName& q,
                                                                 std::string_view path) {
  TRY_ASSIGN(std::optional<scriptInnerDeclaration> d,
             chooseScriptInner(scriptInnerDeclarations(tree, q.name), q.name, q.type,
                               "variable_declarator,variable_declarator function", r.languageWord,
                               path));
  if (!d)
    return std::optional<syntaxReplacement>();
  if (tree.hasError() && extentUnsure(tree.errors(), d->node))
    return base::fail(unsureExtent(tree, r, q.name, d->line, path));
  return std::optional<syntaxReplacement>(syntaxReplacement{d->start, d->end});
}

// A Lua module ends with `return M`: what is added goes above it.
std::optional<size_t> luaModuleReturn(const syntaxTree& tree) {
  if (tree.language() != syntaxLanguage::lua)
    return std::nullopt;
  std::vector<TSNode> top = syntaxNamedChildren(tree.root());
  while (!top.empty() && syntaxKind(top.back()) == "comment")
    top.pop_back();
  if (top.empty() || syntaxKind(top.back()) != "return_statement")
    return std::nullopt;
  size_t at = syntaxStart(top.back());
  return at - indentationAt(tree.text(), at).size();
}

std::string insertAboveReturn(const std::string& text, size_t at, std::string_view block) {
  std::string head = text.substr(0, at);
  while (!head.empty() && (head.back() == '\n' || head.back() == ' ' || head.back() == '\t'))
    head.pop_back();
  std::string out = head.empty() ? std::string() : head + "\n\n";
  out.append(block).append("\n\n").append(text.substr(at));
  return out;
}

// Whether the tree is of the language whose statements the verb replaces.
bool statementLanguage(syntaxStatementKind kind, syntaxLanguage l) {
  switch (kind) {
  case syntaxStatementKind::scriptConst:
  case syntaxStatementKind::scriptExportDefault:
    return isScriptTree(l);
  case syntaxStatementKind::pythonAssign:
    return l == syntaxLanguage::python;
  case syntaxStatementKind::luaTable:
    return l == syntaxLanguage::lua;
  case syntaxStatementKind::rustImpl:
    return l == syntaxLanguage::rust;
  case syntaxStatementKind::none:
    break;
  }
  return false;
}

// The statement replaced whole where the tree holds it, with the head rules of the other
// declarations, else the text appended (a Lua module's above its `return`).
std::string replaceStatementInTree(const syntaxTree& tree, const treeRequest& r,
                                   const std::string& block) {
  const std::string& text = tree.text();
  std::optional<syntaxReplacement> at =
      findSyntaxStatement(tree, r.statement, base::trimSpace(r.name), block);
  if (!at) {
    if (std::optional<size_t> ret = luaModuleReturn(tree))
      return insertAboveReturn(text, *ret, block);
    return appendBlockText(text, block);
  }
  declarationHead head = declarationHeadFor(text, at->start, block, docFormsFor(tree.language()));
  if (isScriptTree(tree.language()))
    head.block =
        scriptDeclarationWords(std::string_view(text).substr(at->start), head.block, false);
  return spliceText(text, head.start, at->end, head.block);
}

// A declaration kind as a message says it: `method_declaration` is "method", Swift's
// `class_declaration struct` "struct".
std::string kindWord(std::string_view kind) {
  if (size_t space = kind.find(' '); space != std::string_view::npos)
    return std::string(kind.substr(space + 1));
  std::string word(kind);
  for (std::string_view suffix : {"_declaration", "_definition", "_statement", "_item"})
    if (base::hasSuffix(word, suffix))
      word.resize(word.size() - suffix.size());
  return base::replaceAll(word, "_", " ");
}

// The new text must parse in a stand-in of its place and declare exactly the declaration the verb
// names, and nothing after it; a refusal says which of these it is not.
base::Result<void> checkNewText(syntaxLanguage language, const treeRequest& r,
                                const syntaxStandIn& standIn, std::string_view block,
                                std::string_view what) {
  auto refuse = [](const std::string& why) { return base::fail(why + "; nothing changed"); };
  if (r.kinds.empty()) {
    if (standIn.errorLine)
      return base::fail(syntaxUnreadableText(r.languageWord, what, block, *standIn.errorLine));
    return {};
  }
  const qualifiedName q = splitQualified(language, r.name);
  const std::vector<std::string> kinds = base::split(r.kinds, ",");
  // What the text declares, read alone when its place cannot read it: a text of another name
  // is refused as that, whatever the stand-in makes of it.
  const std::vector<syntaxDeclaration> own = standIn.errorLine || standIn.declarations.empty()
                                                 ? snippetDeclarations(language, block)
                                                 : standIn.declarations;
  if (!own.empty() && own.front().name != q.name)
    return refuse("the new text declares " + own.front().name + ", not " + q.name);
  if (standIn.errorLine)
    return base::fail(syntaxUnreadableText(r.languageWord, what, block, *standIn.errorLine));
  if (standIn.outside)
    return refuse("the new text closes the type of " + q.name + " and declares " +
                  *standIn.outside + " after it");
  if (standIn.declarations.empty())
    return refuse("the new text does not declare " + q.name);
  for (const syntaxDeclaration& d : standIn.declarations) {
    if (d.name != q.name)
      return refuse("the new text declares " + d.name + " after " + q.name);
    // A script const whose value only wraps a function (`function f(…) {…} as any`, a call)
    // is a statement the const verb replaces.
    if (d.kind == "variable_declarator" && isScriptTree(language) &&
        std::find(kinds.begin(), kinds.end(), "variable_declarator function") != kinds.end())
      return base::fail("the new text declares const " + q.name +
                        ", whose value is not a function as written; nothing changed "
                        "(js_const_upsert_b64 " +
                        q.name + " replaces or adds the whole statement)");
    if (std::find(kinds.begin(), kinds.end(), d.kind) == kinds.end())
      return refuse("the new text declares " + kindWord(d.kind) + " " + q.name + ", not " +
                    kindWord(kinds.front()) + " " + q.name);
  }
  return {};
}

// Whether an error node at the top level of the tree holds `needle` as a word: a statement the
// parser could not read, which a new one must not be added beside. Its line, or 0.
size_t statementInError(const syntaxTree& tree, std::string_view needle) {
  if (needle.empty())
    return 0;
  for (TSNode n : syntaxNamedChildren(tree.root())) {
    if (syntaxKind(n) != "ERROR")
      continue;
    std::string_view text = tree.textOf(n);
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
      auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      const size_t after = at + needle.size();
      if ((at == 0 || !word(text[at - 1])) && (after >= text.size() || !word(text[after])))
        return syntaxLine(n) + static_cast<size_t>(std::count(
                                   text.begin(), text.begin() + static_cast<long>(at), '\n'));
    }
  }
  return 0;
}

// Computes the new text. In a language with a grammar the declaration is found in the syntax
// tree alone, the new text is parsed in a stand-in of its place, and the result is parsed and
// refused when it parses worse than the original; lines written into a CRLF file get CRLF. The
// text rules of `change` edit the files no grammar reads.
template <class Change> editOutcome rewriteText(const editSource& src, Change&& change) {
  const std::string before(src.text);
  const std::string_view shown = src.shown;
  const treeRequest& r = src.request;
  std::optional<syntaxLanguage> language = syntaxLanguageForPath(fs::path(shown));
  if (!language || (r.kinds.empty() && !statementLanguage(r.statement, *language)))
    return change(before); // no grammar for the verb's declarations: the text rules alone
  const std::string path = base::replaceAll(shown, "\\", "/");
  base::Result<syntaxTree> parsed = syntaxTree::parse(*language, before);
  if (!parsed)
    return base::fail(std::string(r.languageWord) + " edit of " + path +
                      " could not be checked: " + parsed.error().message() + "; nothing changed");
  const syntaxTree& tree = *parsed;
  std::string raw(r.text);
  std::string trimmed = base::trimSpace(raw);
  if (std::optional<std::string> form = unsupportedTextForm(*language, r.kinds, r.name, trimmed))
    return base::fail(*form);
  treeTarget target;
  if (!r.kinds.empty()) {
    std::vector<syntaxDeclaration> all = collectSyntaxDeclarations(tree);
    TRY_ASSIGN(target, locateInTree(tree, r, trimmed, all, path));
  } else if (r.statement == syntaxStatementKind::scriptConst &&
             !findSyntaxStatement(tree, r.statement, base::trimSpace(r.name), trimmed)) {
    TRY_ASSIGN(std::optional<syntaxReplacement> nested,
               nestedScriptConst(tree, r, splitQualified(*language, r.name), path));
    if (nested) {
      target.replaces = nested;
      target.indent = indentationAt(tree.text(), nested->start);
    }
  }
  // Inside a `declare namespace`, `declare module` or `declare global` a declaration is ambient
  // without its own `declare`.
  if (isScriptTree(*language) && (target.replaces || target.insertAt)) {
    const size_t at = target.replaces ? target.replaces->start : *target.insertAt;
    target.ambient = inScriptAmbientContext(ts_node_descendant_for_byte_range(
        tree.root(), static_cast<uint32_t>(at), static_cast<uint32_t>(at)));
  }
  // Conditional lines the text repeats from above the declaration stay where they stand (the
  // grammar reads a text that begins with them no better than a file that holds them).
  if (target.replaces) {
    std::string without = withoutStandingConditionals(tree.text(), target.replaces->start, raw,
                                                      docFormsFor(*language));
    if (without != raw) {
      raw = std::move(without);
      trimmed = base::trimSpace(raw);
    }
  }
  // The new text, parsed where it goes; then laid out for its place.
  // An object literal's member is read in a stand-in object, in the member's form.
  if (target.objectMember) {
    std::string form =
        scriptMemberForm(trimmed, splitQualified(*language, r.name).name, *target.objectMember);
    if (form != trimmed) {
      raw = form;
      trimmed = std::move(form);
    }
  }
  auto standInOf = [&](const std::string& t) {
    return target.objectMember ? scriptObjectStandIn(*language, t)
                               : parseSyntaxStandIn(*language, target.ownerKind, target.member, t);
  };
  syntaxStandIn standIn = standInOf(trimmed);
  const indentStyle style = indentStyleOf(src.text);
  laidText layout =
      relativeLayout(raw, standIn.literalLines, style, *language != syntaxLanguage::python);
  const std::string& block = layout.block;
  if (block != trimmed)
    standIn = standInOf(block);
  // The text's structure as sent, unless only the reading of a text cut from its place at its
  // first line parses (in Python, with every dedent back at a level above it).
  auto reads = [&](const std::string& text, const syntaxStandIn& read) {
    return !read.errorLine &&
           (*language != syntaxLanguage::python || dedentsMatch(text, read.literalLines, style));
  };
  if (!reads(block, standIn)) {
    if (std::optional<laidText> cut = cutLayout(raw, standIn.literalLines, style)) {
      syntaxStandIn other = standInOf(cut->block);
      if (reads(cut->block, other)) {
        layout = std::move(*cut);
        standIn = std::move(other);
      }
    }
  }
  // A text sent from the declaration's first token on with its other lines where the file has
  // them (copied from the file): its first line stood at the place's column.
  if (target.replaces && layout.strip == 0) {
    const size_t column = indentColumns(indentationAt(tree.text(), target.replaces->start), style);
    const std::string_view old =
        std::string_view(tree.text())
            .substr(target.replaces->start, target.replaces->end - target.replaces->start);
    const size_t sent = columnBelowFirst(raw, style);
    if (sent != std::string::npos && sent == columnBelowFirst(old, style))
      if (std::optional<laidText> cut = cutAtLayout(raw, standIn.literalLines, style, column)) {
        syntaxStandIn other = standInOf(cut->block);
        if (reads(cut->block, other)) {
          layout = std::move(*cut);
          standIn = std::move(other);
        }
      }
  }
  // A text that writes again what the grammar could not read in the declaration it replaces (a
  // construct newer than the grammar) is judged by the result, as that declaration was.
  if (target.heldError)
    standIn.errorLine.reset();
  const std::string what = "the new text of " + std::string(base::trimSpace(r.name));
  TRY(checkNewText(*language, r, standIn, block, what));

  std::string after;
  const std::string& text = tree.text();
  if (r.kinds.empty() && !target.replaces) {
    // A statement replaced whole; one the parser could not read is not added a second time.
    const std::string needle = r.statement == syntaxStatementKind::scriptExportDefault
                                   ? std::string("export default")
                                   : base::trimSpace(r.name);
    if (tree.hasError() &&
        !findSyntaxStatement(tree, r.statement, base::trimSpace(r.name), block)) {
      if (size_t line = statementInError(tree, needle))
        return base::fail(unsureExtent(tree, r, base::trimSpace(r.name), line, path));
      TRY(endStaysOutside(tree, r, tree.errors(), collectSyntaxDeclarations(tree), path));
    }
    after = replaceStatementInTree(tree, r, block);
  } else if (target.atEnd) {
    // A new top-level declaration: at the file's end (a Lua module's above its `return`), two
    // blank lines below Python code.
    if (std::optional<size_t> ret = luaModuleReturn(tree))
      after = insertAboveReturn(text, *ret, block);
    else
      after = appendBlockText(text, block, *language == syntaxLanguage::python ? 2 : 1);
  } else {
    target.indent = cleanIndent(target.indent, style);
    const std::string laid = placeLayout(layout, target.indent, style);
    if (target.replaces) {
      declarationHead head =
          declarationHeadFor(text, target.replaces->start, laid, docFormsFor(*language));
      std::string with = head.block;
      if (isScriptTree(*language))
        with = scriptDeclarationWords(std::string_view(text).substr(target.replaces->start), with,
                                      target.ambient);
      after = spliceText(text, head.start, target.replaces->end, with);
    } else {
      after =
          spliceText(text, *target.insertAt, target.cutTo.value_or(*target.insertAt),
                     target.lead + target.indent +
                         (isScriptTree(*language)
                              ? scriptDeclarationWords(
                                    target.beside ? std::string_view(text).substr(*target.beside)
                                                  : std::string_view(),
                                    laid, target.ambient)
                              : laid) +
                         target.trail);
    }
  }
  after = keepCRLF(before, std::move(after));
  if (after != before) {
    const std::string name =
        r.kinds.empty() ? base::trimSpace(r.name) : splitQualified(*language, r.name).name;
    TRY(checkSyntaxEdit(tree, after, r.languageWord, shown, name));
  }
  if (r.note != nullptr)
    *r.note = target.note;
  return after;
}

using blockRule = base::Result<blockReplacement> (*)(std::string_view, const re2::RE2&,
                                                     std::string_view);

// Brace blocks: comments hide braces in every brace language, regular-expression literals only
// in JavaScript and TypeScript.
base::Result<blockReplacement> replaceBraceBlock(std::string_view text, const re2::RE2& declaration,
                                                 std::string_view block) {
  return replaceOrAppendBraceBlock(text, declaration, block, braceSyntax::cComments);
}
base::Result<blockReplacement>
replaceScriptBlock(std::string_view text, const re2::RE2& declaration, std::string_view block) {
  return replaceOrAppendBraceBlock(text, declaration, block, braceSyntax::script);
}

// The block upsert: the declaration replaced by the language's block rule, else appended after
// `blankLines` blank lines.
editOutcome upsertNamedBlock(const editSource& src, std::string_view name, std::string_view text,
                             std::string_view kind, shapes forms, blockRule rule,
                             size_t blankLines = 1) {
  TRY_ASSIGN(pattern block, blockPattern(forms, name, kind));
  return rewriteText(src, [&](const std::string& before) -> base::Result<std::string> {
    std::string trimmed = base::trimSpace(text);
    TRY_ASSIGN(blockReplacement r, rule(before, *block, trimmed));
    return r.found ? std::move(r.text) : appendBlockText(before, trimmed, blankLines);
  });
}

// A statement upsert: the first match replaced through the statement's end, else the text
// appended.
editOutcome upsertStatement(const editSource& src, const re2::RE2& statement, std::string_view text,
                            statementSyntax syntax) {
  return rewriteText(src, [&](const std::string& before) -> base::Result<std::string> {
    std::string trimmed = base::trimSpace(text);
    TRY_ASSIGN(blockReplacement r, replaceStatement(before, statement, trimmed, syntax));
    return r.found ? std::move(r.text) : appendBlockText(before, trimmed);
  });
}

editOutcome upsertMember(const editSource& src, std::string_view typeShape,
                         std::string_view memberShape, std::string_view name, std::string_view text,
                         bool ruby = false) {
  re2::RE2 type(typeShape);
  TRY_ASSIGN(pattern member, compile(memberShape, name));
  return rewriteText(src, [&](const std::string& before) {
    return ruby ? upsertMemberInFirstRubyTypeBlock(before, type, *member, text)
                : upsertMemberInFirstTypeBlock(before, type, *member, text, name);
  });
}

// A member of the first type, or, when the file has no type with a body, a top-level
// declaration.
editOutcome upsertMemberOrTopLevel(const editSource& src, std::string_view typeShape,
                                   std::string_view memberShape, std::string_view name,
                                   std::string_view text) {
  re2::RE2 type(typeShape);
  TRY_ASSIGN(pattern member, compile(memberShape, name));
  return rewriteText(src, [&](const std::string& before) -> base::Result<std::string> {
    base::Result<typeBlockRange> first = findFirstTypeBlock(before, type);
    if (first)
      return upsertMemberInFirstTypeBlock(before, type, *member, text, name);
    std::string trimmed = base::trimSpace(text);
    TRY_ASSIGN(blockReplacement top, replaceOverloadedDeclaration(before, *member, trimmed, name));
    return top.found ? std::move(top.text) : appendBlockText(before, trimmed);
  });
}

// The routines, one signature: the source, name, declaration text, keyword.
using routine = editOutcome (*)(const editSource&, std::string_view, std::string_view,
                                std::string_view);

#define QV_BLOCK_ROUTINE(fn, builder, rule)                                                        \
  editOutcome fn(const editSource& src, std::string_view name, std::string_view text,              \
                 std::string_view kind) {                                                          \
    return upsertNamedBlock(src, name, text, kind, builder, rule);                                 \
  }

QV_BLOCK_ROUTINE(upsertJSNamedBlock, kJSBlocks, replaceScriptBlock)
QV_BLOCK_ROUTINE(upsertTSBlock, kTSBlocks, replaceScriptBlock)
QV_BLOCK_ROUTINE(upsertRubyNamedBlock, kRubyBlocks, replaceOrAppendRubyBlock)
QV_BLOCK_ROUTINE(upsertPerlNamedBlock, kPerlBlocks, replaceOrAppendPerlBlock)
QV_BLOCK_ROUTINE(upsertLuaNamedBlock, kLuaBlocks, replaceOrAppendLuaBlock)
QV_BLOCK_ROUTINE(upsertCSharpNamedBlock, kCSharpBlocks, replaceBraceBlock)
QV_BLOCK_ROUTINE(upsertPHPNamedBlock, kPHPBlocks, replaceBraceBlock)
QV_BLOCK_ROUTINE(upsertJavaNamedBlock, kJavaBlocks, replaceBraceBlock)
QV_BLOCK_ROUTINE(upsertKotlinNamedBlock, kKotlinBlocks, replaceBraceBlock)
QV_BLOCK_ROUTINE(upsertSwiftNamedBlock, kSwiftBlocks, replaceBraceBlock)
QV_BLOCK_ROUTINE(upsertScalaNamedBlock, kScalaBlocks, replaceBraceBlock)
QV_BLOCK_ROUTINE(upsertDartNamedBlock, kDartBlocks, replaceBraceBlock)

#undef QV_BLOCK_ROUTINE

// An impl block is replaced only by one of the same header; another is added beside it.
editOutcome upsertRustNamedBlock(const editSource& src, std::string_view name,
                                 std::string_view text, std::string_view kind) {
  return upsertNamedBlock(src, name, text, kind, kRustBlocks,
                          kind == "impl" ? replaceRustImpl : replaceBraceBlock);
}

// A new top-level definition stands two blank lines below the code before it.
editOutcome upsertPythonNamedBlock(const editSource& src, std::string_view name,
                                   std::string_view text, std::string_view kind) {
  return upsertNamedBlock(src, name, text, kind, kPythonBlocks, replaceOrAppendPythonBlock, 2);
}

editOutcome upsertJSSingleLine(const editSource& src, std::string_view name, std::string_view text,
                               std::string_view) {
  TRY_ASSIGN(pattern line, compile(R"(^(?:export\s+)?(?:const|let|var)\s+@@\b.*$)", name));
  return upsertStatement(src, *line, text, statementSyntax::script);
}

editOutcome upsertPythonAssign(const editSource& src, std::string_view name, std::string_view text,
                               std::string_view) {
  TRY_ASSIGN(pattern line, compile(R"(^@@\s*=.*$)", name));
  return upsertStatement(src, *line, text, statementSyntax::python);
}

// `package Foo;` or `package Foo { ... }`, replaced through its ";" or its block.
editOutcome upsertPerlPackage(const editSource& src, std::string_view name, std::string_view text,
                              std::string_view) {
  TRY_ASSIGN(pattern line, compile(R"(^package\s+@@\b)", name));
  return upsertStatement(src, *line, text, statementSyntax::perl);
}

editOutcome upsertJSExportDefault(const editSource& src, std::string_view, std::string_view text,
                                  std::string_view) {
  if (base::contains(src.text, base::trimSpace(text)))
    return std::string(src.text);
  static const re2::RE2 exportDefault(R"((?m)^export\s+default\s+.*$)");
  return upsertStatement(src, exportDefault, text, statementSyntax::script);
}

editOutcome upsertTSNamedType(const editSource& src, std::string_view name, std::string_view text,
                              std::string_view) {
  return rewriteText(src, [&](const std::string& before) -> base::Result<std::string> {
    std::string trimmed = base::trimSpace(text);
    TRY_ASSIGN(blockReplacement r, replaceOrAppendTSNamedType(before, name, trimmed));
    return r.found ? std::move(r.text) : appendBlockText(before, trimmed);
  });
}

// A table constructor at the start of a line, replaced through its closing brace.
editOutcome upsertLuaTable(const editSource& src, std::string_view name, std::string_view text,
                           std::string_view) {
  TRY_ASSIGN(pattern table, compile(R"(^@@\s*=\s*\{)", name));
  return rewriteText(src, [&](const std::string& before) -> base::Result<std::string> {
    std::string trimmed = base::trimSpace(text);
    auto m = findFirstMatch(before, *table);
    if (!m)
      return appendBlockText(before, trimmed);
    TRY_ASSIGN(size_t close, findMatchingBrace(before, m->second - 1, braceSyntax::quotesOnly));
    return before.substr(0, m->first) + trimmed + before.substr(close + 1);
  });
}

editOutcome upsertRubyMethod(const editSource& src, std::string_view name, std::string_view text,
                             std::string_view) {
  return upsertMember(src, kRubyType, kRubyMethod, name, text, true);
}
editOutcome upsertPHPMethod(const editSource& src, std::string_view name, std::string_view text,
                            std::string_view) {
  return upsertMember(src, kPHPType, kPHPMethod, name, text);
}
editOutcome upsertCSharpMethod(const editSource& src, std::string_view name, std::string_view text,
                               std::string_view) {
  return upsertMember(src, kCSharpType, kCSharpMethod, name, text);
}
editOutcome upsertJavaMethod(const editSource& src, std::string_view name, std::string_view text,
                             std::string_view) {
  return upsertMember(src, kJavaType, kJavaMethod, name, text);
}
// Looked for in the first type, then at the top level of the file, and replaced where it stands;
// a new extension function goes to the top level, any other new function into the first type.
editOutcome upsertKotlinFun(const editSource& src, std::string_view name, std::string_view text,
                            std::string_view) {
  static const re2::RE2 type(kKotlinType);
  TRY_ASSIGN(pattern member, compile(kKotlinFun, name));
  TRY_ASSIGN(pattern topLevel, compile(kKotlinTopLevelFun, name));
  TRY_ASSIGN(pattern extension, compile(kKotlinExtension, name));
  return rewriteText(src, [&](const std::string& before) -> base::Result<std::string> {
    std::string trimmed = base::trimSpace(text);
    base::Result<typeBlockRange> first = findFirstTypeBlock(before, type);
    if (first) {
      std::string_view block =
          std::string_view(before).substr(first->start, first->close + 1 - first->start);
      TRY_ASSIGN(blockReplacement r, replaceOverloadedDeclaration(block, *member, trimmed, name));
      if (r.found)
        return before.substr(0, first->start) + r.text + before.substr(first->close + 1);
    }
    TRY_ASSIGN(blockReplacement top,
               replaceOverloadedDeclaration(before, *topLevel, trimmed, name));
    if (top.found)
      return std::move(top.text);
    if (findFirstMatch(trimmed, *extension))
      return appendBlockText(before, trimmed);
    return upsertMemberInFirstTypeBlock(before, type, *member, trimmed, name);
  });
}
editOutcome upsertSwiftFunc(const editSource& src, std::string_view name, std::string_view text,
                            std::string_view) {
  return upsertMemberOrTopLevel(src, kSwiftType, kSwiftFunc, name, text);
}
editOutcome upsertScalaDef(const editSource& src, std::string_view name, std::string_view text,
                           std::string_view) {
  return upsertMemberOrTopLevel(src, kScalaType, kScalaDef, name, text);
}
editOutcome upsertDartFunction(const editSource& src, std::string_view name, std::string_view text,
                               std::string_view) {
  return upsertMemberOrTopLevel(src, kDartType, kDartFunction, name, text);
}

// "def", white space, the method name, optional white space and "(" after the indentation.
bool definesPythonMethod(std::string_view line, std::string_view method) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
    ++i;
  std::string_view rest = line.substr(i);
  if (!base::hasPrefix(rest, "def"))
    return false;
  rest.remove_prefix(3);
  size_t gap = 0;
  while (gap < rest.size() && (rest[gap] == ' ' || rest[gap] == '\t'))
    ++gap;
  if (gap == 0 || !base::hasPrefix(rest.substr(gap), method))
    return false;
  rest.remove_prefix(gap + method.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
  return !rest.empty() && rest.front() == '(';
}

base::Result<std::string> addPythonMethod(const std::string& before, std::string_view name,
                                          std::string_view text) {
  std::string qualified = base::trimSpace(name);
  size_t dot = qualified.find('.');
  std::string cls = base::trimSpace(std::string_view(qualified).substr(0, dot));
  std::string method =
      dot == std::string::npos ? "" : base::trimSpace(std::string_view(qualified).substr(dot + 1));
  if (dot == std::string::npos || cls.empty() || method.empty())
    return base::fail("py_method_upsert_b64 requires Class.method");
  TRY_ASSIGN(pattern classPattern, compile(R"(^class\s+@@\b)", cls));
  auto classMatch = findFirstMatch(before, *classPattern);
  if (!classMatch)
    return base::fail("python class " + cls + " not found");

  std::vector<std::string_view> lines = splitTextLines(before);
  size_t classLine = 0;
  for (size_t pos = 0; classLine < lines.size(); ++classLine) {
    pos += lines[classLine].size() + 1;
    if (classMatch->first < pos)
      break;
  }
  size_t classEnd = findPythonBlockEnd(lines, classLine, lines.size());
  std::string_view classLineText = lines[classLine];
  size_t indentLen = 0;
  while (indentLen < classLineText.size() &&
         (classLineText[indentLen] == ' ' || classLineText[indentLen] == '\t'))
    ++indentLen;
  std::string indent = std::string(classLineText.substr(0, indentLen)) + "    ";
  std::string methodText = indentBlock(base::trimSpace(text), indent);

  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<long>(classLine));
  size_t methodLine = classEnd;
  for (size_t i = classLine + 1; i < classEnd; ++i) {
    if (definesPythonMethod(lines[i], method)) {
      methodLine = i;
      break;
    }
  }
  std::vector<std::string_view> added = splitTextLines(methodText);
  if (methodLine < classEnd) {
    size_t methodEnd = findPythonBlockEnd(lines, methodLine, classEnd);
    // Decorators directly above go with the method when the new text brings its own.
    const bool decorated = base::hasPrefix(base::trimSpace(text), "@");
    while (decorated && methodLine > classLine + 1 &&
           base::hasPrefix(base::trimSpace(lines[methodLine - 1]), "@"))
      --methodLine;
    out.insert(out.end(), lines.begin() + static_cast<long>(classLine),
               lines.begin() + static_cast<long>(methodLine));
    out.insert(out.end(), added.begin(), added.end());
    out.insert(out.end(), lines.begin() + static_cast<long>(methodEnd), lines.end());
  } else {
    size_t kept = classEnd;
    while (kept > classLine + 1 && base::trimSpace(lines[kept - 1]).empty())
      --kept;
    out.insert(out.end(), lines.begin() + static_cast<long>(classLine),
               lines.begin() + static_cast<long>(kept));
    out.emplace_back();
    out.insert(out.end(), added.begin(), added.end());
    out.insert(out.end(), lines.begin() + static_cast<long>(classEnd), lines.end());
  }
  std::string after;
  after.reserve(before.size() + methodText.size() + 2);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0)
      after += '\n';
    after.append(out[i]);
  }
  while (!after.empty() && after.back() == '\n')
    after.pop_back();
  after += '\n';
  return after;
}

editOutcome upsertPythonMethod(const editSource& src, std::string_view name, std::string_view text,
                               std::string_view) {
  return rewriteText(
      src, [&](const std::string& before) { return addPythonMethod(before, name, text); });
}

editOutcome upsertRustConst(const editSource& src, std::string_view name, std::string_view text,
                            std::string_view kind) {
  TRY_ASSIGN(pattern line, rustSingleLinePattern(name, kind));
  return upsertStatement(src, *line, text, statementSyntax::rust);
}

struct declarationVerb {
  std::string_view verb;
  std::string_view subject; // "<language word> <kind word>" of the message
  routine run;
  std::string_view keyword;
  std::string_view treeKinds = {}; // its kinds in the syntax tree (see syntaxDeclarationsNamed)
  treeScope scope = treeScope::top;
  syntaxStatementKind statement = syntaxStatementKind::none;
};

// Node types, by grammar family.
constexpr std::string_view kScriptFunctions =
    "function_declaration,generator_function_declaration,function_signature,"
    "variable_declarator function,method_definition,method_signature,"
    "public_field_definition function,field_definition function,function_expression";
constexpr std::string_view kTSTypes = "interface_declaration,type_alias_declaration";

constexpr std::array<declarationVerb, 56> kDeclarationVerbs = {{
    {"js_func_upsert_b64", "js func", upsertJSNamedBlock, "function", kScriptFunctions},
    {"js_class_upsert_b64", "js class", upsertJSNamedBlock, "class",
     "class_declaration,abstract_class_declaration"},
    {"js_const_upsert_b64", "js const", upsertJSSingleLine, "const", "", treeScope::top,
     syntaxStatementKind::scriptConst},
    {"js_export_default_upsert_b64", "js export default", upsertJSExportDefault, "", "",
     treeScope::top, syntaxStatementKind::scriptExportDefault},
    {"ts_type_upsert_b64", "ts type", upsertTSNamedType, "", kTSTypes},
    {"ts_interface_upsert_b64", "ts interface", upsertTSNamedType, "", kTSTypes},
    {"ts_type_alias_upsert_b64", "ts type alias", upsertTSNamedType, "", kTSTypes},
    {"ts_enum_upsert_b64", "ts enum", upsertTSBlock, "enum", "enum_declaration"},
    {"py_func_upsert_b64", "python func", upsertPythonNamedBlock, "def", "function_definition"},
    {"py_async_func_upsert_b64", "python async func", upsertPythonNamedBlock, "def",
     "function_definition"},
    {"py_class_upsert_b64", "python class", upsertPythonNamedBlock, "class", "class_definition"},
    {"py_dataclass_upsert_b64", "python dataclass", upsertPythonNamedBlock, "class",
     "class_definition"},
    {"py_enum_upsert_b64", "python enum", upsertPythonNamedBlock, "class", "class_definition"},
    {"py_method_upsert_b64", "python method", upsertPythonMethod, "", "function_definition",
     treeScope::pythonMethod},
    {"py_assign_upsert_b64", "python assignment", upsertPythonAssign, "", "", treeScope::top,
     syntaxStatementKind::pythonAssign},
    {"ruby_class_upsert_b64", "ruby class", upsertRubyNamedBlock, "class", "class"},
    {"ruby_module_upsert_b64", "ruby module", upsertRubyNamedBlock, "module", "module"},
    {"ruby_method_upsert_b64", "ruby method", upsertRubyMethod, "", "method,singleton_method",
     treeScope::member},
    {"perl_sub_upsert_b64", "perl sub", upsertPerlNamedBlock, "sub"},
    {"perl_package_upsert_b64", "perl package", upsertPerlPackage, ""},
    {"lua_function_upsert_b64", "lua function", upsertLuaNamedBlock, "function",
     "function_definition_statement,local_function_definition_statement,function_declaration,"
     "local_variable_declaration function,variable_assignment function"},
    {"lua_table_upsert_b64", "lua table", upsertLuaTable, "", "", treeScope::top,
     syntaxStatementKind::luaTable},
    {"csharp_class_upsert_b64", "csharp class", upsertCSharpNamedBlock, "class",
     "class_declaration"},
    {"csharp_interface_upsert_b64", "csharp interface", upsertCSharpNamedBlock, "interface",
     "interface_declaration"},
    {"csharp_enum_upsert_b64", "csharp enum", upsertCSharpNamedBlock, "enum", "enum_declaration"},
    {"csharp_method_upsert_b64", "csharp method", upsertCSharpMethod, "",
     "method_declaration,constructor_declaration,local_function_statement", treeScope::member},
    {"php_func_upsert_b64", "php function", upsertPHPNamedBlock, "function", "function_definition"},
    {"php_class_upsert_b64", "php class", upsertPHPNamedBlock, "class", "class_declaration"},
    {"php_trait_upsert_b64", "php trait", upsertPHPNamedBlock, "trait", "trait_declaration"},
    {"php_method_upsert_b64", "php method", upsertPHPMethod, "", "method_declaration",
     treeScope::member},
    {"java_class_upsert_b64", "java class", upsertJavaNamedBlock, "class", "class_declaration"},
    {"java_interface_upsert_b64", "java interface", upsertJavaNamedBlock, "interface",
     "interface_declaration"},
    {"java_enum_upsert_b64", "java enum", upsertJavaNamedBlock, "enum", "enum_declaration"},
    {"java_method_upsert_b64", "java method", upsertJavaMethod, "",
     "method_declaration,constructor_declaration", treeScope::member},
    {"kotlin_class_upsert_b64", "kotlin class", upsertKotlinNamedBlock, "class",
     "class_declaration"},
    {"kotlin_interface_upsert_b64", "kotlin interface", upsertKotlinNamedBlock, "interface",
     "class_declaration"},
    {"kotlin_enum_upsert_b64", "kotlin enum", upsertKotlinNamedBlock, "enum", "class_declaration"},
    {"kotlin_fun_upsert_b64", "kotlin fun", upsertKotlinFun, "",
     "function_declaration,secondary_constructor", treeScope::memberOrTop},
    {"swift_class_upsert_b64", "swift class", upsertSwiftNamedBlock, "class",
     "class_declaration class"},
    {"swift_struct_upsert_b64", "swift struct", upsertSwiftNamedBlock, "struct",
     "class_declaration struct"},
    {"swift_enum_upsert_b64", "swift enum", upsertSwiftNamedBlock, "enum",
     "class_declaration enum"},
    {"swift_func_upsert_b64", "swift func", upsertSwiftFunc, "",
     "function_declaration,init_declaration", treeScope::memberOrTop},
    {"scala_class_upsert_b64", "scala class", upsertScalaNamedBlock, "class", "class_definition"},
    {"scala_object_upsert_b64", "scala object", upsertScalaNamedBlock, "object",
     "object_definition"},
    {"scala_trait_upsert_b64", "scala trait", upsertScalaNamedBlock, "trait", "trait_definition"},
    {"scala_def_upsert_b64", "scala def", upsertScalaDef, "",
     "function_definition,function_declaration", treeScope::memberOrTop},
    {"dart_class_upsert_b64", "dart class", upsertDartNamedBlock, "class"},
    {"dart_enum_upsert_b64", "dart enum", upsertDartNamedBlock, "enum"},
    {"dart_function_upsert_b64", "dart function", upsertDartFunction, ""},
    {"rust_fn_upsert_b64", "rust fn", upsertRustNamedBlock, "fn", "function_item"},
    {"rust_struct_upsert_b64", "rust struct", upsertRustNamedBlock, "struct", "struct_item"},
    {"rust_trait_upsert_b64", "rust trait", upsertRustNamedBlock, "trait", "trait_item"},
    {"rust_impl_upsert_b64", "rust impl", upsertRustNamedBlock, "impl", "", treeScope::top,
     syntaxStatementKind::rustImpl},
    {"rust_enum_upsert_b64", "rust enum", upsertRustNamedBlock, "enum", "enum_item"},
    {"rust_mod_upsert_b64", "rust mod", upsertRustNamedBlock, "mod", "mod_item"},
    {"rust_const_upsert_b64", "rust const", upsertRustConst, "const", "const_item"},
}};

const declarationVerb* findDeclarationVerb(std::string_view verb) {
  for (const declarationVerb& v : kDeclarationVerbs) {
    if (v.verb == verb)
      return &v;
  }
  return nullptr;
}

base::Error notAvailable(std::string_view verb) {
  return base::Error("filesystem command " + base::goQuote(verb) + " is not available yet");
}

} // namespace

base::Result<std::string> upsertDeclaration(std::string_view verb, std::string_view text,
                                            std::string_view shown, std::string_view name,
                                            std::string_view declaration, std::string* note) {
  const declarationVerb* entry = findDeclarationVerb(verb);
  if (entry == nullptr)
    return base::fail(notAvailable(verb));
  TRY(checkUpsertName(name));
  // A file whose lines end with CR alone is edited as LF lines and written back with CR.
  if (text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos) {
    TRY_ASSIGN(std::string lf, upsertDeclaration(verb, base::replaceAll(text, "\r", "\n"), shown,
                                                 name, declaration, note));
    return base::replaceAll(lf, "\n", "\r");
  }
  if (note != nullptr)
    note->clear();
  std::string_view subject = entry->subject;
  const treeRequest request{subject.substr(0, subject.find(' ')),
                            entry->treeKinds,
                            entry->scope,
                            name,
                            declaration,
                            entry->statement,
                            note};
  return entry->run({text, shown, request}, name, declaration, entry->keyword);
}

std::optional<std::string_view> declarationSubject(std::string_view verb) {
  const declarationVerb* entry = findDeclarationVerb(verb);
  if (entry == nullptr)
    return std::nullopt;
  return entry->subject;
}

} // namespace edit
