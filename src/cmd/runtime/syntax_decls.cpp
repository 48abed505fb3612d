/*
 * Finds the declarations in a tree-sitter tree, picks which one a replacement text stands for, and
 * checks that an edited text still parses and declares no name twice. Per-language tables give
 * each node type a role. collectSyntaxDeclarations walks the tree and records each declaration's
 * range, scope path, enclosing outermost type and, where overloads exist, its parameter types.
 * chooseSyntaxDeclaration and checkSyntaxEdit parse the new text or the edited file and compare it
 * with those records. findSyntaxStatement handles top-level statements that are not declarations,
 * and keepCRLF keeps a file's CRLF line endings.
 */
#include "cmd/runtime/syntax_decls.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <span>
#include <utility>

#include "base/text.h"

namespace cmd {

namespace {

// What a node type is to the collector.
enum class nodeRole { other, type, module, ns, function, value };

// One row of a language table: a tree-sitter node type, matched exactly, and the role it plays.
struct kindEntry {
  std::string_view kind;
  nodeRole role;
};

// Node types missing from a language's table are `other`: the walk passes through them without
// recording them. Rust `mod_item` counts as a type here, and Ruby `module` has a role of its own.
constexpr kindEntry kPython[] = {{"class_definition", nodeRole::type},
                                 {"function_definition", nodeRole::function}};
constexpr kindEntry kScript[] = {{"class_declaration", nodeRole::type},
                                 {"abstract_class_declaration", nodeRole::type},
                                 {"class", nodeRole::type},
                                 {"interface_declaration", nodeRole::type},
                                 {"enum_declaration", nodeRole::type},
                                 {"type_alias_declaration", nodeRole::value},
                                 {"internal_module", nodeRole::ns},
                                 {"module", nodeRole::ns},
                                 {"function_declaration", nodeRole::function},
                                 {"generator_function_declaration", nodeRole::function},
                                 {"function_signature", nodeRole::value},
                                 {"method_definition", nodeRole::function},
                                 {"method_signature", nodeRole::value},
                                 {"abstract_method_signature", nodeRole::value}};
constexpr kindEntry kJava[] = {{"class_declaration", nodeRole::type},
                               {"interface_declaration", nodeRole::type},
                               {"enum_declaration", nodeRole::type},
                               {"record_declaration", nodeRole::type},
                               {"annotation_type_declaration", nodeRole::type},
                               {"method_declaration", nodeRole::function},
                               {"constructor_declaration", nodeRole::function}};
constexpr kindEntry kKotlin[] = {{"class_declaration", nodeRole::type},
                                 {"object_declaration", nodeRole::type},
                                 {"function_declaration", nodeRole::function}};
constexpr kindEntry kCSharp[] = {
    {"class_declaration", nodeRole::type},      {"interface_declaration", nodeRole::type},
    {"enum_declaration", nodeRole::type},       {"struct_declaration", nodeRole::type},
    {"record_declaration", nodeRole::type},     {"namespace_declaration", nodeRole::ns},
    {"method_declaration", nodeRole::function}, {"constructor_declaration", nodeRole::function}};
constexpr kindEntry kRust[] = {
    {"struct_item", nodeRole::type},       {"enum_item", nodeRole::type},
    {"union_item", nodeRole::type},        {"trait_item", nodeRole::type},
    {"impl_item", nodeRole::type},         {"mod_item", nodeRole::type},
    {"function_item", nodeRole::function}, {"function_signature_item", nodeRole::value},
    {"const_item", nodeRole::value},       {"static_item", nodeRole::value},
    {"type_item", nodeRole::value}};
constexpr kindEntry kRuby[] = {{"class", nodeRole::type},
                               {"module", nodeRole::module},
                               {"method", nodeRole::function},
                               {"singleton_method", nodeRole::function}};
constexpr kindEntry kPHP[] = {
    {"class_declaration", nodeRole::type},       {"trait_declaration", nodeRole::type},
    {"interface_declaration", nodeRole::type},   {"enum_declaration", nodeRole::type},
    {"function_definition", nodeRole::function}, {"method_declaration", nodeRole::function}};
constexpr kindEntry kSwift[] = {{"class_declaration", nodeRole::type},
                                {"protocol_declaration", nodeRole::type},
                                {"function_declaration", nodeRole::function}};
constexpr kindEntry kScala[] = {{"class_definition", nodeRole::type},
                                {"object_definition", nodeRole::type},
                                {"trait_definition", nodeRole::type},
                                {"function_definition", nodeRole::function},
                                {"function_declaration", nodeRole::value}};
constexpr kindEntry kLua[] = {{"function_definition_statement", nodeRole::function},
                              {"local_function_definition_statement", nodeRole::function},
                              {"function_declaration", nodeRole::function}};

// JavaScript, TypeScript and TSX share one table. A language without a case gets an empty span, so
// none of its nodes is recorded.
std::span<const kindEntry> kindsOf(syntaxLanguage l) {
  switch (l) {
  case syntaxLanguage::python:
    return kPython;
  case syntaxLanguage::javascript:
  case syntaxLanguage::typescript:
  case syntaxLanguage::tsx:
    return kScript;
  case syntaxLanguage::java:
    return kJava;
  case syntaxLanguage::kotlin:
    return kKotlin;
  case syntaxLanguage::csharp:
    return kCSharp;
  case syntaxLanguage::rust:
    return kRust;
  case syntaxLanguage::ruby:
    return kRuby;
  case syntaxLanguage::php:
    return kPHP;
  case syntaxLanguage::swift:
    return kSwift;
  case syntaxLanguage::scala:
    return kScala;
  case syntaxLanguage::lua:
    return kLua;
  }
  return {};
}

// The kind is cut at the first space because Swift kinds carry an appended word, e.g.
// "class_declaration struct" looks up "class_declaration".
nodeRole roleOf(syntaxLanguage l, std::string_view kind) {
  kind = kind.substr(0, kind.find(' '));
  for (const kindEntry& e : kindsOf(l))
    if (e.kind == kind)
      return e.role;
  return nodeRole::other;
}

// Languages where members of one name differ by their parameter types.
bool overloadsByParameters(syntaxLanguage l) {
  // Only these languages get `params` filled in. JavaScript is left out, so its declarations
  // always carry empty parameters.
  return l == syntaxLanguage::java || l == syntaxLanguage::csharp || l == syntaxLanguage::kotlin ||
         l == syntaxLanguage::swift || l == syntaxLanguage::scala ||
         l == syntaxLanguage::typescript || l == syntaxLanguage::tsx;
}

// Lets texts that differ only in spacing compare equal, e.g. "Map<K, V>" becomes "Map<K,V>".
std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      out += c;
  return out;
}

bool isIdentifierKind(std::string_view k) {
  return k == "identifier" || k == "type_identifier" || k == "simple_identifier" ||
         k == "constant" || k == "name";
}

// The grammar's "name" field wins. Otherwise the first named child of an identifier-like kind is
// used, and a node with neither has no name.
std::optional<TSNode> nameNode(TSNode n) {
  if (auto f = syntaxField(n, "name"))
    return f;
  for (TSNode c : syntaxNamedChildren(n))
    if (isIdentifierKind(syntaxKind(c)))
      return c;
  return std::nullopt;
}

// Returns "" when no name node is found, so nameless declarations all share the empty name.
std::string nameOf(const syntaxTree& t, TSNode n) {
  if (syntaxKind(n) == "impl_item") {
    // An impl block is known by its header.
    std::string_view text = t.textOf(n);
    size_t body = text.find('{');
    // With no brace, find gives npos and substr keeps the whole node text.
    return "impl " + withoutBlanks(text.substr(0, body));
  }
  auto nm = nameNode(n);
  return nm ? std::string(t.textOf(*nm)) : std::string();
}

// A parameter's type as written, blanks dropped: its type field, else what follows ":" (up to a
// default value), else the whole parameter.
std::string parameterType(const syntaxTree& t, TSNode p) {
  // A leading ':' is dropped for grammars whose type node includes the colon of the annotation.
  if (auto ty = syntaxField(p, "type")) {
    std::string s = withoutBlanks(t.textOf(*ty));
    if (!s.empty() && s.front() == ':')
      s.erase(0, 1);
    return s;
  }
  std::string_view text = t.textOf(p);
  // E.g. "x: int = 3" without a type field: the text after the colon is " int = 3", cut at '=' to
  // " int ", which gives "int".
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find('='));
    return withoutBlanks(rest);
  }
  return withoutBlanks(text);
}

// The result looks like "(int,String)", or "()" when nothing qualifies. The "parameters" field is
// tried first, then a "function_value_parameters" child (the last one if several), then bare
// "parameter" children.
std::string parametersOf(const syntaxTree& t, TSNode n) {
  std::optional<TSNode> list = syntaxField(n, "parameters");
  if (!list) {
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == "function_value_parameters")
        list = c;
  }
  std::vector<TSNode> params;
  if (list) {
    params = syntaxNamedChildren(*list);
  } else {
    // Swift lists its parameters directly under the declaration.
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == "parameter")
        params.push_back(c);
  }
  std::string out = "(";
  for (TSNode p : params) {
    // Parameters only: not their modifiers, default values or comments, which some grammars
    // list beside them.
    std::string_view k = syntaxKind(p);
    // A kind such as "formal_parameter" is kept, while any kind containing "modifier" is skipped
    // even if it also contains "parameter".
    if (!base::contains(k, "parameter") || base::contains(k, "modifier"))
      continue;
    // out holds just "(" before the first parameter, so commas go only between entries.
    if (out.size() > 1)
      out += ',';
    out += parameterType(t, p);
  }
  return out + ")";
}

// Each matching decorator overwrites the role, so the last one wins. A plain @property leaves the
// role "".
std::string pythonRole(const syntaxTree& t, TSNode decorated) {
  std::string role;
  for (TSNode c : syntaxNamedChildren(decorated)) {
    if (syntaxKind(c) != "decorator")
      continue;
    std::string d = withoutBlanks(t.textOf(c));
    // Blanks are already removed, so "@ overload" matches as well.
    if (d == "@overload" || d == "@typing.overload")
      role = "overload";
    else if (base::hasSuffix(d, ".setter"))
      role = "setter";
    else if (base::hasSuffix(d, ".deleter"))
      role = "deleter";
  }
  return role;
}

// Matches Java/Python-style "@...", Rust "#[...]" and C#-style "[Name...]". A '[' followed by a
// blank does not count.
bool isAttributeText(std::string_view trimmed) {
  return base::hasPrefix(trimmed, "@") || base::hasPrefix(trimmed, "#[") ||
         (trimmed.size() > 1 && trimmed[0] == '[' &&
          (std::isalnum(static_cast<unsigned char>(trimmed[1])) || trimmed[1] == '_'));
}

// Offset where the line holding `at` begins, e.g. text "ab\ncd" with at=4 gives 3. at=0 gives 0
// without a backward search from -1.
size_t lineStart(std::string_view text, size_t at) {
  size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The declaration's start past annotation lines that stand above its name inside the node, so
// that the attribute rules of a replacement see them as lines above it.
size_t pastAnnotationLines(std::string_view text, size_t start, std::optional<TSNode> name) {
  // Without a name node there is nothing to measure against, so the start stays put.
  if (!name)
    return start;
  const size_t nameAt = syntaxStart(*name);
  // Skips whole lines that lie before the name and trim to attribute text, plus the next line's
  // leading blanks but never past the name. E.g. "@Override\n  public void f()" moves start to
  // "public". The first line that is not an attribute, or the line holding the name, stops it.
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos || nl >= nameAt)
      return start;
    std::string line = base::trimSpace(text.substr(start, nl - start));
    if (!isAttributeText(line))
      return start;
    start = nl + 1;
    while (start < nameAt && (text[start] == ' ' || text[start] == '\t'))
      ++start;
  }
}

} // namespace

std::vector<syntaxDeclaration> collectSyntaxDeclarations(const syntaxTree& tree) {
  const syntaxLanguage lang = tree.language();
  // scope is the chain of "kind:name/" of enclosing recorded declarations. inType is true under
  // any type-role ancestor. outerType is the start offset of the outermost enclosing type or
  // module, or SIZE_MAX.
  struct frame {
    TSNode node;
    std::string scope;
    bool inType;
    size_t outerType;
    size_t depth;
  };
  std::vector<syntaxDeclaration> out;
  std::vector<frame> stack;
  // The root starts with empty scope, no enclosing type and depth 0.
  stack.push_back({tree.root(), "", false, SIZE_MAX, 0});
  // Deeper than any real source's declarations; a hostile file cannot exhaust memory here.
  constexpr size_t kMaxDepth = 400;
  // The start offsets of every outermost type or module. They are turned into indices after the
  // walk.
  std::vector<size_t> outerStarts;
  while (!stack.empty()) {
    frame f = std::move(stack.back());
    stack.pop_back();
    std::vector<TSNode> children = syntaxNamedChildren(f.node);
    // Pushed in reverse so that the walk visits them in text order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      TSNode c = *it;
      std::string_view kind = syntaxKind(c);
      nodeRole role = roleOf(lang, kind);
      // Nodes that are not declarations pass their frame on unchanged, one level deeper. At the
      // depth cap their subtree is dropped.
      if (role == nodeRole::other) {
        if (f.depth < kMaxDepth)
          stack.push_back({c, f.scope, f.inType, f.outerType, f.depth + 1});
        continue;
      }
      syntaxDeclaration d;
      d.node = c;
      d.kind = std::string(kind);
      // Swift declares classes, structs, enums and extensions with one node type.
      if (auto word = syntaxField(c, "declaration_kind"); word && lang == syntaxLanguage::swift)
        d.kind += " " + std::string(tree.textOf(*word));
      d.name = nameOf(tree, c);
      d.scope = f.scope;
      d.inType = f.inType;
      // The declaration's own typeIndex is its enclosing outer type, so an outermost type records
      // SIZE_MAX and only what lies inside it gets a type.
      d.typeIndex = f.outerType;
      TSNode wrapper = c;
      TSNode parent = ts_node_parent(c);
      std::string_view pk = ts_node_is_null(parent) ? "" : syntaxKind(parent);
      // An exported declaration's range takes in the `export` keyword, so a replacement covers it
      // too.
      if (pk == "export_statement")
        wrapper = parent;
      if (lang == syntaxLanguage::python && pk == "decorated_definition")
        d.role = pythonRole(tree, parent);
      // Marks TypeScript overload signatures. chooseSyntaxDeclaration and signatures treat these
      // as a group apart from the implementation.
      if (kind == "function_signature")
        d.role = "signature";
      if (overloadsByParameters(lang) && role != nodeRole::type)
        d.params = parametersOf(tree, c);
      // The start moves past attribute lines that the grammar places inside the node, for instance
      // Java annotations in the modifiers.
      d.start = pastAnnotationLines(tree.text(), syntaxStart(wrapper), nameNode(c));
      d.end = syntaxEnd(wrapper);
      out.push_back(d);
      // Function bodies are not walked, so nothing declared inside a function is recorded. A
      // declaration at the depth cap is recorded but its contents are not.
      if (role == nodeRole::function || f.depth >= kMaxDepth)
        continue;
      bool type = role == nodeRole::type || role == nodeRole::module;
      // Only the first type or module on a path opens an outer type. Nested ones inherit its
      // start.
      size_t outer = f.outerType;
      if (type && outer == SIZE_MAX) {
        outer = syntaxStart(c);
        outerStarts.push_back(outer);
      }
      // E.g. a method inside class Foo gets scope "class_declaration:Foo/". A Ruby module sets
      // outerType but not inType.
      stack.push_back({c, f.scope + d.kind + ":" + d.name + "/", f.inType || role == nodeRole::type,
                       outer, f.depth + 1});
    }
  }
  // The walk is depth first in text order, except that a declaration is recorded before the
  // siblings pushed after it are walked; sort to be sure.
  std::stable_sort(out.begin(), out.end(),
                   [](const syntaxDeclaration& a, const syntaxDeclaration& b) {
                     return syntaxStart(a.node) < syntaxStart(b.node);
                   });
  // The outermost types by their start, numbered in text order.
  std::vector<size_t>& starts = outerStarts;
  // E.g. outer starts {120, 0} become {0, 120}, and a member with typeIndex 120 gets index 1.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (syntaxDeclaration& d : out)
    if (d.typeIndex != SIZE_MAX)
      d.typeIndex = static_cast<size_t>(
          std::lower_bound(starts.begin(), starts.end(), d.typeIndex) - starts.begin());
  return out;
}

// Only the first outermost type or module in text order is examined. When it has no closing `}`
// (or Ruby `end`), the result is nullopt rather than a later type's close. A class inside a
// namespace still counts, because namespaces do not set outerType.
std::optional<size_t> firstTypeBodyClose(const syntaxTree& tree) {
  const syntaxLanguage lang = tree.language();
  for (const syntaxDeclaration& d : collectSyntaxDeclarations(tree)) {
    const nodeRole role = roleOf(lang, d.kind);
    // roleOf again, since declarations store only the kind string.
    if (d.typeIndex != SIZE_MAX || (role != nodeRole::type && role != nodeRole::module))
      continue;
    if (lang == syntaxLanguage::ruby) {
      std::vector<TSNode> parts = syntaxChildren(d.node);
      if (parts.empty() || syntaxKind(parts.back()) != "end")
        return std::nullopt;
      return syntaxStart(parts.back());
    }
    std::optional<TSNode> body = syntaxField(d.node, "body");
    // The "body" field wins. Otherwise the first named child whose kind ends in "body" or is
    // "declaration_list" is used, since `!body` stops further replacement.
    for (TSNode c : syntaxNamedChildren(d.node))
      if (!body && (base::hasSuffix(syntaxKind(c), "body") || syntaxKind(c) == "declaration_list"))
        body = c;
    if (!body)
      return std::nullopt;
    std::vector<TSNode> parts = syntaxChildren(*body);
    // The offset is that of the closing brace itself, so text inserted there lands inside the
    // body.
    if (parts.empty() || syntaxKind(parts.back()) != "}")
      return std::nullopt;
    return syntaxStart(parts.back());
  }
  return std::nullopt;
}

// `kinds` is a comma-separated list matched exactly against the stored kind, including any Swift
// suffix. Input order is kept.
std::vector<syntaxDeclaration> syntaxDeclarationsNamed(const std::vector<syntaxDeclaration>& all,
                                                       std::string_view kinds,
                                                       std::string_view name) {
  std::vector<std::string> wanted = base::split(kinds, ",");
  std::vector<syntaxDeclaration> out;
  for (const syntaxDeclaration& d : all) {
    if (d.name != name)
      continue;
    if (std::find(wanted.begin(), wanted.end(), d.kind) != wanted.end())
      out.push_back(d);
  }
  return out;
}

// Parses a replacement block on its own to learn its declarations' names, roles and parameters.
// Offsets are those of the parsed text, which may include an added prefix or wrapper.
std::vector<syntaxDeclaration> snippetDeclarations(syntaxLanguage language,
                                                   std::string_view block) {
  std::string text(block);
  // The PHP grammar reads code only after an opening tag, so one is added when the block has none.
  if (language == syntaxLanguage::php && !base::contains(text, "<?php"))
    text = "<?php\n" + text;
  auto parse = [&](std::string src) -> std::vector<syntaxDeclaration> {
    base::Result<syntaxTree> t = syntaxTree::parse(language, std::move(src));
    if (!t)
      return {};
    std::vector<syntaxDeclaration> d = collectSyntaxDeclarations(*t);
    // Nodes point into the tree, which ends here: keep only the copied fields.
    for (syntaxDeclaration& x : d)
      x.node = TSNode{};
    // A parse with errors still counts when it yielded declarations. Only an error with nothing
    // found is treated as failure.
    if (t->hasError() && d.empty())
      return {};
    return d;
  };
  std::vector<syntaxDeclaration> d = parse(text);
  // Bare Java or C# members do not parse at top level. They are retried inside a class named Q__,
  // which is then dropped from the results.
  if (d.empty() && (language == syntaxLanguage::java || language == syntaxLanguage::csharp)) {
    std::string wrapped = "class Q__ {\n" + std::string(block) + "\n}\n";
    d = parse(wrapped);
    std::erase_if(d, [](const syntaxDeclaration& x) { return x.name == "Q__"; });
  }
  return d;
}

// Returns an empty optional when nothing fits, and an error when several members fit equally.
// Candidates are expected in text order, all of one name.
base::Result<std::optional<syntaxReplacement>>
chooseSyntaxDeclaration(syntaxLanguage language, const std::vector<syntaxDeclaration>& candidates,
                        std::string_view block, std::string_view name) {
  if (candidates.empty())
    return std::optional<syntaxReplacement>();
  std::vector<syntaxDeclaration> own = snippetDeclarations(language, block);
  // Only the block's declarations of the candidates' name decide the role and parameters.
  std::erase_if(own, [&](const syntaxDeclaration& d) { return d.name != candidates[0].name; });
  // A text that brings an overload group's signatures replaces the whole group.
  const bool group = std::any_of(own.begin(), own.end(), [](const syntaxDeclaration& d) {
    return d.role == "signature" || d.role == "overload";
  });
  if (group) {
    std::vector<syntaxDeclaration> same;
    for (const syntaxDeclaration& c : candidates)
      if (c.scope == candidates[0].scope)
        same.push_back(c);
    // The span runs from the first to the last candidate in the first candidate's scope. E.g. TS
    // overloads at 100..130 and 131..160 and an implementation at 161..300 give 100..300.
    return std::optional<syntaxReplacement>(syntaxReplacement{same.front().start, same.back().end});
  }
  std::vector<syntaxDeclaration> chosen = candidates;
  if (!own.empty()) {
    const std::string& role = own.front().role;
    // The block's first matching declaration sets the role: "" for a plain one, or "setter",
    // "deleter" and so on. A block decorated @x.setter therefore targets the setter, not the
    // getter.
    std::erase_if(chosen, [&](const syntaxDeclaration& c) { return c.role != role; });
    if (chosen.empty())
      return std::optional<syntaxReplacement>();
  }
  // Types do not overload: the first of the name is meant.
  if (chosen.size() > 1 && roleOf(language, chosen.front().kind) == nodeRole::type)
    chosen.resize(1);
  // Overloads are told apart by the exact blank-free parameter text. E.g. run(int) and run(String)
  // with a block "void run(String s)" leave one. If the block declares no such member, `same` is
  // empty and the call fails.
  if (chosen.size() > 1 && overloadsByParameters(language)) {
    std::vector<syntaxDeclaration> same;
    if (!own.empty())
      for (const syntaxDeclaration& c : chosen)
        if (c.params == own.front().params)
          same.push_back(c);
    if (same.size() != 1)
      return base::fail("ambiguous " + std::string(name) + ": " + std::to_string(chosen.size()) +
                        " members of that name, none with these parameters");
    chosen = same;
  }
  return std::optional<syntaxReplacement>(
      syntaxReplacement{chosen.front().start, chosen.front().end});
}

// Converts only when `before` uses CRLF throughout (at least one CRLF and no bare LF). Files with
// mixed or LF endings get `after` unchanged.
std::string keepCRLF(std::string_view before, std::string after) {
  size_t crlf = 0, lf = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      if (i > 0 && before[i - 1] == '\r')
        ++crlf;
      else
        ++lf;
    }
  }
  if (crlf == 0 || lf != 0)
    return after;
  std::string out;
  // Room for about one added '\r' per 32 bytes.
  out.reserve(after.size() + after.size() / 32);
  for (size_t i = 0; i < after.size(); ++i) {
    // A '\n' already preceded by '\r' is left alone, so CRLF is never doubled.
    if (after[i] == '\n' && (i == 0 || after[i - 1] != '\r'))
      out += '\r';
    out += after[i];
  }
  return out;
}

namespace {

// Counts of the declarations of `name` by scope, kind and signature.
std::map<std::string, size_t> signatures(const syntaxTree& t, std::string_view name) {
  std::map<std::string, size_t> out;
  const bool byParams = overloadsByParameters(t.language());
  for (const syntaxDeclaration& d : collectSyntaxDeclarations(t)) {
    if (d.name != name)
      continue;
    // E.g. "class_declaration:Foo/|method_declaration|" followed, where overloads count, by
    // "|(int)".
    std::string key = d.scope + "|" + d.kind + "|" + d.role;
    // A TypeScript implementation is one whatever its parameters; overloads differ by theirs.
    const bool script =
        t.language() == syntaxLanguage::typescript || t.language() == syntaxLanguage::tsx;
    // In TypeScript only signatures carry their parameters in the key. Two implementations
    // therefore collide whatever their parameters.
    if (byParams && !(script && d.role != "signature"))
      key += "|" + d.params;
    ++out[key];
  }
  return out;
}

// A substring search, so "run" inside "runner" counts as a second occurrence. It only serves as a
// shortcut, never to report a duplicate.
bool writtenAtMostOnce(std::string_view text, std::string_view name) {
  size_t first = text.find(name);
  return first == std::string_view::npos || text.find(name, first + 1) == std::string_view::npos;
}

} // namespace

base::Result<void> checkSyntaxEdit(const syntaxTree& before, const std::string& after,
                                   std::string_view languageWord, std::string_view shown,
                                   std::string_view name) {
  const std::string& old = before.text();
  // The common prefix and suffix bound the changed region. The suffix is capped at limit - prefix
  // so the two never overlap in the shorter text.
  size_t prefix = 0;
  const size_t limit = std::min(old.size(), after.size());
  while (prefix < limit && old[prefix] == after[prefix])
    ++prefix;
  size_t suffix = 0;
  while (suffix < limit - prefix &&
         old[old.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  // E.g. old "abcXdef" and new "abcYYdef" give prefix 3 and suffix 3, so oldEnd 4 and newEnd 5.
  const size_t oldEnd = old.size() - suffix;
  const size_t newEnd = after.size() - suffix;
  const std::string path = base::replaceAll(shown, "\\", "/");
  // Incremental reparse of the old tree over the edited range rather than a fresh parse.
  base::Result<syntaxTree> reparsed = before.reparse(after, prefix, oldEnd, newEnd);
  if (!reparsed)
    return base::fail(std::string(languageWord) + " edit of " + path +
                      " could not be checked: " + reparsed.error().message() + "; nothing changed");
  const syntaxTree& result = *reparsed;
  std::optional<TSNode> error;
  // A file that already had errors is asked only about the edited span, from the start of the
  // changed line to newEnd (at least one byte). Errors elsewhere are tolerated.
  if (!before.hasError())
    error = result.firstError();
  else
    error = result.firstError(lineStart(after, prefix), std::max(newEnd, prefix + 1));
  if (error)
    return base::fail(std::string(languageWord) + " edit would leave " + path +
                      " unparseable at line " + std::to_string(syntaxLine(*error)) +
                      "; nothing changed");
  // A name written fewer than twice cannot be declared twice: most edits end here.
  if (name.empty() || writtenAtMostOnce(after, name))
    return {};
  // Fails when a key counts two or more afterwards but counted at most one before. Duplicates that
  // already existed before are tolerated.
  std::map<std::string, size_t> was = signatures(before, name);
  for (const auto& [key, count] : signatures(result, name)) {
    if (count < 2)
      continue;
    auto it = was.find(key);
    if (it == was.end() || it->second <= 1)
      return base::fail(std::string(languageWord) + " edit would declare " + std::string(name) +
                        " twice in " + path + "; nothing changed");
  }
  return {};
}

} // namespace cmd

namespace cmd {

namespace {

// An impl block's type without its type arguments, and its trait; both without blanks.
struct implHeader {
  std::string type;     // as written
  std::string baseType; // `Foo` of `Foo<T>`
  std::string trait;    // empty for an inherent impl
};

// E.g. "impl<T> Display for Foo<T>" gives type "Foo<T>", baseType "Foo" and trait "Display". For a
// non-generic type, baseType equals type.
implHeader implHeaderOf(const syntaxTree& t, TSNode n) {
  implHeader h;
  if (auto ty = syntaxField(n, "type")) {
    h.type = withoutBlanks(t.textOf(*ty));
    TSNode base = *ty;
    if (auto inner = syntaxField(*ty, "type"); inner && syntaxKind(*ty) == "generic_type")
      base = *inner;
    h.baseType = withoutBlanks(t.textOf(base));
  }
  if (auto tr = syntaxField(n, "trait"))
    h.trait = withoutBlanks(t.textOf(*tr));
  return h;
}

// The one variable a Lua statement assigns a table constructor to, as written.
std::optional<std::string> luaTableTarget(const syntaxTree& t, TSNode n) {
  // E.g. "local M = {}" gives "M", and "M.sub = { }" gives "M.sub". "a, b = {}, {}" and a
  // non-table value give nullopt. Attribute children of the variable list are not counted.
  std::string_view k = syntaxKind(n);
  if (k != "variable_assignment" && k != "local_variable_declaration")
    return std::nullopt;
  std::optional<TSNode> vars, values;
  for (TSNode c : syntaxNamedChildren(n)) {
    if (syntaxKind(c) == "variable_list")
      vars = c;
    else if (syntaxKind(c) == "expression_list")
      values = c;
  }
  if (!vars || !values)
    return std::nullopt;
  std::vector<TSNode> v = syntaxNamedChildren(*vars), e = syntaxNamedChildren(*values);
  std::erase_if(v, [](TSNode x) { return syntaxKind(x) == "attribute"; });
  if (v.size() != 1 || e.size() != 1 || syntaxKind(e[0]) != "table")
    return std::nullopt;
  return withoutBlanks(t.textOf(v[0]));
}

// Any declarator of a const/let/var statement may match, e.g. "const a = 1, b = 2" matches "b".
bool declaresScriptName(const syntaxTree& t, TSNode n, std::string_view name) {
  std::string_view k = syntaxKind(n);
  if (k != "lexical_declaration" && k != "variable_declaration")
    return false;
  for (TSNode d : syntaxNamedChildren(n)) {
    auto nm = syntaxField(d, "name");
    if (syntaxKind(d) == "variable_declarator" && nm && t.textOf(*nm) == name)
      return true;
  }
  return false;
}

// True when any child token of the export is `default`.
bool isExportDefault(TSNode n) {
  if (syntaxKind(n) != "export_statement")
    return false;
  for (TSNode c : syntaxChildren(n))
    if (syntaxKind(c) == "default")
      return true;
  return false;
}

// Only a statement that is a single assignment whose left side's text is exactly `name`. A tuple
// target such as "a, b = ..." does not match "a".
bool assignsPythonName(const syntaxTree& t, TSNode n, std::string_view name) {
  if (syntaxKind(n) != "expression_statement")
    return false;
  std::vector<TSNode> inner = syntaxNamedChildren(n);
  if (inner.size() != 1 || syntaxKind(inner[0]) != "assignment")
    return false;
  auto left = syntaxField(inner[0], "left");
  return left && t.textOf(*left) == name;
}

} // namespace

// Looks only at the root's direct children. Most kinds take the first match. For Rust impls, an
// exact type match with the block's own impl wins, otherwise the first impl of the type with the
// block's trait.
std::optional<syntaxReplacement> findSyntaxStatement(const syntaxTree& tree,
                                                     syntaxStatementKind kind,
                                                     std::string_view name,
                                                     std::string_view block) {
  // The blank-free name is compared only for Lua tables and Rust impls. The other kinds compare
  // `name` as given.
  const std::string wanted = withoutBlanks(name);
  std::optional<implHeader> own;
  // The block's first impl supplies the trait and exact type. If the block does not parse or has
  // no impl, `own` stays empty and any trait is accepted.
  if (kind == syntaxStatementKind::rustImpl) {
    base::Result<syntaxTree> snippet = syntaxTree::parse(tree.language(), std::string(block));
    if (snippet)
      for (TSNode n : syntaxNamedChildren(snippet->root()))
        if (syntaxKind(n) == "impl_item" && !own)
          own = implHeaderOf(*snippet, n);
  }
  std::optional<TSNode> found;
  for (TSNode n : syntaxNamedChildren(tree.root())) {
    bool match = false;
    switch (kind) {
    case syntaxStatementKind::none:
      return std::nullopt;
    case syntaxStatementKind::scriptConst: {
      TSNode inner = n;
      // Unwraps "export const x = ..." to its declaration.
      if (syntaxKind(n) == "export_statement")
        if (auto d = syntaxField(n, "declaration"))
          inner = *d;
      match = declaresScriptName(tree, inner, name);
      break;
    }
    case syntaxStatementKind::scriptExportDefault:
      match = isExportDefault(n);
      break;
    case syntaxStatementKind::pythonAssign:
      match = assignsPythonName(tree, n, name);
      break;
    case syntaxStatementKind::luaTable:
      match = luaTableTarget(tree, n) == wanted;
      break;
    case syntaxStatementKind::rustImpl: {
      if (syntaxKind(n) != "impl_item")
        break;
      implHeader h = implHeaderOf(tree, n);
      // "Foo" matches an impl of Foo<T> through its base type, and "Foo<T>" matches through the
      // full type.
      if (h.baseType != wanted && h.type != wanted)
        break;
      // Keeps "impl Display for Foo" from replacing the inherent "impl Foo".
      if (own && h.trait != own->trait)
        break;
      // The type written as in the new text settles it; else the first of the type stands.
      if (own && h.type == own->type) {
        found = n;
        return syntaxReplacement{syntaxStart(n), syntaxEnd(n)};
      }
      // Only the first fitting impl is remembered while the scan goes on looking for an exact
      // type.
      match = !found;
      break;
    }
    }
    if (match && !found) {
      found = n;
      // Rust keeps scanning for an exact match. The other kinds stop at their first match.
      if (kind != syntaxStatementKind::rustImpl)
        break;
    }
  }
  if (!found)
    return std::nullopt;
  // A comment after it on its last line is about the old value: it goes with it.
  size_t end = syntaxEnd(*found);
  TSNode next = ts_node_next_sibling(*found);
  // E.g. "const X = 1; // old" ends after the comment, because the comment starts on the row where
  // the statement ends.
  if (!ts_node_is_null(next) && base::hasSuffix(syntaxKind(next), "comment") &&
      ts_node_start_point(next).row == ts_node_end_point(*found).row)
    end = syntaxEnd(next);
  return syntaxReplacement{syntaxStart(*found), end};
}

} // namespace cmd
