#include "edit/syntax_decls.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "base/text.h"
#include "edit/lang_blocks.h"

namespace edit {

// The names a script binding target binds: an identifier, or every name of an object or array
// pattern at any depth (`{ a, b: { c }, d = 1, ...e }`, `[f, [g], ...h]`), not its keys or
// default values.
void patternNames(TSNode n, std::vector<TSNode>& out, size_t depth) {
  std::string_view k = syntaxKind(n);
  if (k == "identifier" || k == "shorthand_property_identifier_pattern") {
    out.push_back(n);
    return;
  }
  // Deeper than any real pattern; a hostile file cannot exhaust the stack here.
  if (depth > 200)
    return;
  if (k == "pair_pattern") {
    if (auto value = syntaxField(n, "value"))
      patternNames(*value, out, depth + 1);
    return;
  }
  if (k == "assignment_pattern" || k == "object_assignment_pattern") {
    if (auto left = syntaxField(n, "left"))
      patternNames(*left, out, depth + 1);
    return;
  }
  if (k == "object_pattern" || k == "array_pattern" || k == "rest_pattern")
    for (TSNode c : syntaxNamedChildren(n))
      patternNames(c, out, depth + 1);
}

namespace {

// What a node type is to the collector.
enum class nodeRole { other, type, module, ns, function, value };

struct kindEntry {
  std::string_view kind;
  nodeRole role;
};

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
                                 {"public_field_definition", nodeRole::value},
                                 {"field_definition", nodeRole::value},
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
                                 {"function_declaration", nodeRole::function},
                                 {"secondary_constructor", nodeRole::function}};
constexpr kindEntry kCSharp[] = {{"class_declaration", nodeRole::type},
                                 {"interface_declaration", nodeRole::type},
                                 {"enum_declaration", nodeRole::type},
                                 {"struct_declaration", nodeRole::type},
                                 {"record_declaration", nodeRole::type},
                                 {"namespace_declaration", nodeRole::ns},
                                 {"method_declaration", nodeRole::function},
                                 {"constructor_declaration", nodeRole::function},
                                 {"local_function_statement", nodeRole::function}};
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
                                {"function_declaration", nodeRole::function},
                                {"init_declaration", nodeRole::function}};
constexpr kindEntry kScala[] = {
    {"class_definition", nodeRole::type},     {"object_definition", nodeRole::type},
    {"trait_definition", nodeRole::type},     {"enum_definition", nodeRole::type},
    {"given_definition", nodeRole::type},     {"function_definition", nodeRole::function},
    {"function_declaration", nodeRole::value}};
constexpr kindEntry kLua[] = {{"function_definition_statement", nodeRole::function},
                              {"local_function_definition_statement", nodeRole::function},
                              {"function_declaration", nodeRole::function}};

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

nodeRole roleOf(syntaxLanguage l, std::string_view kind) {
  kind = kind.substr(0, kind.find(' '));
  for (const kindEntry& e : kindsOf(l))
    if (e.kind == kind)
      return e.role;
  return nodeRole::other;
}

// Languages where members of one name differ by their parameter types.
bool overloadsByParameters(syntaxLanguage l) {
  return l == syntaxLanguage::java || l == syntaxLanguage::csharp || l == syntaxLanguage::kotlin ||
         l == syntaxLanguage::swift || l == syntaxLanguage::scala ||
         l == syntaxLanguage::typescript || l == syntaxLanguage::tsx;
}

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

std::optional<TSNode> nameNode(TSNode n) {
  if (auto f = syntaxField(n, "name"))
    return f;
  for (TSNode c : syntaxNamedChildren(n))
    if (isIdentifierKind(syntaxKind(c)))
      return c;
  return std::nullopt;
}

std::string nameOf(const syntaxTree& t, TSNode n) {
  // Initializers and constructors are named by their keyword (`T.init`, `C.constructor`).
  if (syntaxKind(n) == "init_declaration")
    return "init";
  if (syntaxKind(n) == "secondary_constructor")
    return "constructor";
  if (syntaxKind(n) == "impl_item") {
    // An impl block is known by its header.
    std::string_view text = t.textOf(n);
    size_t body = text.find('{');
    return "impl " + withoutBlanks(text.substr(0, body));
  }
  // A Scala given without a name is known by the type it gives.
  if (syntaxKind(n) == "given_definition" && !syntaxField(n, "name"))
    for (TSNode c : syntaxNamedChildren(n))
      if (base::hasSuffix(syntaxKind(c), "type") || syntaxKind(c) == "type_identifier")
        return withoutBlanks(t.textOf(c));
  // A JavaScript class field is named by its property.
  if (syntaxKind(n) == "field_definition")
    if (auto property = syntaxField(n, "property"))
      return std::string(t.textOf(*property));
  auto nm = nameNode(n);
  return nm ? std::string(t.textOf(*nm)) : std::string();
}

// How a parameter's text is compared (blanks dropped but between words) or shown (runs of blanks
// as one).
using blankForm = std::string (*)(std::string_view);
std::string oneBlank(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// A parameter's type as written, blanks dropped: its type field, else what follows ":" (up to a
// default value), else the whole parameter.
std::string parameterType(const syntaxTree& t, TSNode p, blankForm form) {
  // Swift splits a type among several fields (`@Sendable` and `() -> Void`, `Int` and `...`):
  // the text after ":" is the whole type.
  auto ty = t.language() == syntaxLanguage::swift ? std::nullopt : syntaxField(p, "type");
  if (ty) {
    std::string s = form(t.textOf(*ty));
    if (!s.empty() && s.front() == ':')
      s.erase(0, 1);
    return base::trimSpace(s);
  }
  std::string_view text = t.textOf(p);
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find('='));
    return base::trimSpace(form(rest));
  }
  return form(text);
}

// The modifiers that make a parameter another one to the language: C#'s `ref`, `out` and `in`
// (the parameter's own modifier nodes), Kotlin's `vararg` (a sibling before it).
std::string parameterModifiers(const syntaxTree& t, TSNode p) {
  std::string out;
  for (TSNode c : syntaxNamedChildren(p))
    if (syntaxKind(c) == "modifier" || syntaxKind(c) == "parameter_modifiers") {
      std::string word = normalizeBlanks(t.textOf(c));
      if (word == "ref" || word == "out" || word == "in" || word == "vararg")
        out += word + " ";
    }
  return out;
}

// A Swift parameter's argument label: its external name (`_` included), else its name. Labels
// tell Swift overloads apart as types do.
std::string swiftLabel(const syntaxTree& t, TSNode p) {
  if (auto external = syntaxField(p, "external_name"))
    return std::string(t.textOf(*external));
  for (TSNode c : syntaxNamedChildren(p))
    if (syntaxKind(c) == "simple_identifier")
      return std::string(t.textOf(c));
  return {};
}

// A type as written, without blanks and type arguments: `Map<K, V>.Entry` is `Map.Entry`.
std::string withoutTypeArguments(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '<')
      ++depth;
    else if (c == '>' && depth > 0)
      --depth;
    else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r')
      out += c;
  }
  return out;
}

// A type as written without what a bracket pair `open`…`close` holds (type arguments).
std::string withoutBracketed(std::string_view s, char open, char close) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == open)
      ++depth;
    else if (c == close && depth > 0)
      --depth;
    else if (depth == 0)
      out += c;
  }
  return out;
}

bool isKotlinPrimitive(std::string_view t) {
  static constexpr std::string_view kPrimitives[] = {"Int",  "Long",    "Short", "Byte",
                                                     "Char", "Boolean", "Float", "Double"};
  return std::find(std::begin(kPrimitives), std::end(kPrimitives), t) != std::end(kPrimitives);
}

// A C# tuple type without its element names: `(int a, string b)` is `(int,string)`.
std::string csharpTupleTypes(std::string_view s) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')')
    return std::string(s);
  std::string out = "(";
  int depth = 0;
  size_t from = 1;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[')
      ++depth;
    else if ((c == '>' || c == ']' || (c == ')' && i + 1 < s.size())) && depth > 0)
      --depth;
    else if ((c == ',' && depth == 0) || i + 1 == s.size()) {
      std::string element = base::trimSpace(s.substr(from, i - from));
      // A name after the type: the last word, where a blank stands before it.
      if (size_t blank = element.rfind(' '); blank != std::string::npos)
        element.resize(blank);
      out += (out.size() > 1 ? "," : "") + csharpTupleTypes(element);
      from = i + 1;
    }
  }
  return out + ")";
}

using typeVariables = std::vector<std::pair<std::string, std::string>>;

bool isTypeWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// `s` cut at the first of `stops` standing outside brackets.
std::string_view beforeTopLevel(std::string_view s, std::initializer_list<std::string_view> stops) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (depth == 0)
      for (std::string_view stop : stops)
        if (s.compare(i, stop.size(), stop) == 0)
          return s.substr(0, i);
    if (c == '<' || c == '(' || c == '[')
      ++depth;
    else if ((c == '>' || c == ')' || c == ']') && depth > 0)
      --depth;
  }
  return s;
}

// The top type a variable without a bound erases to.
std::string_view topType(syntaxLanguage l) {
  return l == syntaxLanguage::java ? "Object" : "Any";
}

// One type parameter as written (`@A T extends Number & C`, `reified T : Any?`, `+A <: Foo[B] :
// Ord`, `TValue`): its name and its first upper bound's erasure, else the language's top type.
std::pair<std::string, std::string> typeVariableOf(syntaxLanguage l, std::string_view written) {
  std::string p = normalizeBlanks(written);
  std::string_view s = p;
  auto skipWord = [&](std::string_view word) {
    if (s.substr(0, word.size()) == word) {
      s.remove_prefix(word.size());
      return true;
    }
    return false;
  };
  for (bool more = true; more;) {
    more = false;
    if (!s.empty() && s.front() == '@') {
      size_t end = beforeTopLevel(s, {" "}).size();
      s.remove_prefix(std::min(end + 1, s.size()));
      more = true;
    } else if (l == syntaxLanguage::kotlin) {
      more = skipWord("reified ") || skipWord("in ") || skipWord("out ");
    } else if (l == syntaxLanguage::scala && !s.empty() && (s.front() == '+' || s.front() == '-')) {
      s.remove_prefix(1);
      more = true;
    }
    while (!s.empty() && s.front() == ' ')
      s.remove_prefix(1);
  }
  size_t n = 0;
  while (n < s.size() && isTypeWordChar(s[n]))
    ++n;
  std::string name(s.substr(0, n));
  std::string_view rest = s.substr(n);
  std::string bound;
  if (l == syntaxLanguage::java) {
    if (size_t at = rest.find("extends "); at != std::string_view::npos)
      bound = withoutTypeArguments(beforeTopLevel(rest.substr(at + 8), {"&"}));
  } else if (l == syntaxLanguage::kotlin) {
    if (size_t at = rest.find(':'); at != std::string_view::npos)
      bound = withoutTypeArguments(rest.substr(at + 1));
    if (base::hasSuffix(bound, "?"))
      bound.pop_back();
  } else if (l == syntaxLanguage::scala) {
    if (!rest.empty() && rest.front() == '[') // a higher-kinded `F[_]`
      rest = rest.substr(std::min(rest.size(), beforeTopLevel(rest.substr(1), {"]"}).size() + 2));
    if (size_t at = rest.find("<:"); at != std::string_view::npos)
      bound = withoutBlanks(withoutBracketed(
          beforeTopLevel(rest.substr(at + 2), {":", "<%", ">:", " with "}), '[', ']'));
  }
  if (bound.empty() && l != syntaxLanguage::csharp)
    bound = topType(l);
  return {std::move(name), std::move(bound)};
}

// The type variables a declaration node declares itself (in a Kotlin function also bounded by
// its `where` clause), in order.
typeVariables ownTypeVariables(const syntaxTree& t, TSNode n) {
  const syntaxLanguage l = t.language();
  typeVariables out;
  for (TSNode c : syntaxNamedChildren(n)) {
    std::string_view k = syntaxKind(c);
    if (k == "type_parameters" || k == "type_parameter_list") {
      std::string_view list = t.textOf(c);
      if (list.size() < 2)
        continue;
      list = list.substr(1, list.size() - 2);
      while (!list.empty()) {
        std::string_view one = beforeTopLevel(list, {","});
        if (auto v = typeVariableOf(l, one); !v.first.empty())
          out.push_back(std::move(v));
        list.remove_prefix(std::min(list.size(), one.size() + 1));
      }
    } else if (k == "type_constraints" && l == syntaxLanguage::kotlin) {
      for (TSNode constraint : syntaxNamedChildren(c)) {
        auto [name, bound] = typeVariableOf(l, t.textOf(constraint));
        for (auto& v : out)
          if (v.first == name && v.second == topType(l))
            v.second = bound;
      }
    }
  }
  return out;
}

// The type variables of the types and functions around `n`, innermost first.
typeVariables outerTypeVariables(const syntaxTree& t, TSNode n) {
  typeVariables out;
  for (TSNode up = ts_node_parent(n); !ts_node_is_null(up); up = ts_node_parent(up)) {
    // Only declarations have type parameters; a body's children (a type's every member) are
    // not looked through for each of its functions.
    if (roleOf(t.language(), syntaxKind(up)) == nodeRole::other)
      continue;
    for (auto& v : ownTypeVariables(t, up))
      out.push_back(std::move(v));
  }
  return out;
}

bool usesTypeVariables(syntaxLanguage l) {
  return l == syntaxLanguage::java || l == syntaxLanguage::kotlin || l == syntaxLanguage::scala ||
         l == syntaxLanguage::csharp;
}

// A parameter key as the compiler compares two declarations: in Java, Kotlin and Scala every type
// variable is its bound's erasure (a function's own and its type's alike; Scala's `AnyRef` is
// `Any` there too); in C#, which does not erase, a function's own type variables stand by their
// position and their count leads the key, while a type's stay as named.
std::string eraseTypeVariables(syntaxLanguage l, std::string_view key, const typeVariables& own,
                               const typeVariables& outer) {
  std::string out;
  if (l == syntaxLanguage::csharp && !own.empty())
    out = "<" + std::to_string(own.size()) + ">";
  for (size_t i = 0; i < key.size();) {
    if (!isTypeWordChar(key[i]) || (i > 0 && key[i - 1] == '.')) {
      out += key[i++];
      continue;
    }
    size_t end = i;
    while (end < key.size() && isTypeWordChar(key[end]))
      ++end;
    const std::string_view word = key.substr(i, end - i);
    i = end;
    std::optional<std::string> replaced;
    for (size_t k = 0; k < own.size() && !replaced; ++k)
      if (own[k].first == word)
        replaced = l == syntaxLanguage::csharp ? "!!" + std::to_string(k) : own[k].second;
    for (size_t k = 0; k < outer.size() && !replaced && l != syntaxLanguage::csharp; ++k)
      if (outer[k].first == word)
        replaced = outer[k].second;
    if (!replaced && l == syntaxLanguage::scala && (word == "AnyRef" || word == "Object"))
      replaced = "Any";
    out += replaced ? *replaced : std::string(word);
  }
  return out;
}

// One parameter as the language tells declarations apart: two declarations whose parameters
// give the same keys are one to its compiler.
//  - Java: the erased type (no type arguments), `T...` as `T[]`.
//  - Scala: the erased type, `T*` as `Seq`, a by-name `=> T` as `Function0`.
//  - Kotlin: the type with its `vararg` (the JVM key is `jvmKeyOf`'s).
//  - C#: `ref`, `out` and `in` as one, `params` dropped, `dynamic` as `object`, tuple element
//    names dropped; `T?` of a type the key cannot place marked `?~` (`resolveNullable`).
//  - Swift: `@escaping` dropped (labels and result are the declaration's).
std::string duplicateKeyOf(syntaxLanguage l, std::string_view modifiers, std::string_view written) {
  std::string type(written);
  std::string mods(modifiers);
  switch (l) {
  case syntaxLanguage::java:
    if (base::hasSuffix(type, "..."))
      type = type.substr(0, type.size() - 3) + "[]";
    return withoutTypeArguments(type);
  case syntaxLanguage::scala:
    type = withoutBlanks(withoutBracketed(type, '[', ']'));
    if (base::hasPrefix(type, "=>"))
      return "Function0";
    // A function type erases to the FunctionN of its arity: `() => Int` is a by-name's
    // `Function0`.
    if (std::string_view from = beforeTopLevel(type, {"=>"}); from.size() < type.size()) {
      size_t arity = 1;
      if (from.size() >= 2 && from.front() == '(' && from.back() == ')') {
        std::string_view inside = from.substr(1, from.size() - 2);
        arity = inside.empty() ? 0 : 1;
        for (std::string_view rest = inside; beforeTopLevel(rest, {","}).size() < rest.size();
             rest.remove_prefix(beforeTopLevel(rest, {","}).size() + 1))
          ++arity;
      }
      return "Function" + std::to_string(arity);
    }
    if (base::hasSuffix(type, "*"))
      return "Seq";
    return type;
  case syntaxLanguage::csharp: {
    if (!mods.empty())
      mods = "ref ";
    type = base::replaceAll(type, "params ", "");
    type = csharpTupleTypes(base::trimSpace(type));
    if (type == "dynamic")
      type = "object";
    if (base::hasSuffix(type, "?")) {
      static constexpr std::string_view kValues[] = {
          "int",    "long",     "short",    "byte",  "sbyte",         "uint",    "ulong",
          "ushort", "char",     "bool",     "float", "double",        "decimal", "nint",
          "nuint",  "DateTime", "TimeSpan", "Guid",  "DateTimeOffset"};
      static constexpr std::string_view kReferences[] = {"string", "object", "dynamic"};
      const std::string bare = type.substr(0, type.size() - 1);
      if (std::find(std::begin(kReferences), std::end(kReferences), bare) != std::end(kReferences))
        type = bare == "dynamic" ? "object" : bare;
      else if (std::find(std::begin(kValues), std::end(kValues), bare) == std::end(kValues) &&
               bare.find_first_of("(<[") == std::string::npos)
        type += "~";
    }
    return mods + withoutBlanks(type);
  }
  case syntaxLanguage::swift:
    return base::trimSpace(base::replaceAll(type, "@escaping", ""));
  default:
    return mods + type;
  }
}

// A Kotlin parameter list as the JVM sees it: type arguments erased (an array's element kept),
// `vararg T` an array, `T?` of a reference type `T`.
std::string kotlinJvmKey(std::string_view key) {
  std::string out;
  std::string_view rest = key.substr(1, key.size() >= 2 ? key.size() - 2 : 0);
  std::vector<std::string> parts;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || (rest[i] == ',' && depth == 0)) {
      parts.emplace_back(rest.substr(from, i - from));
      from = i + 1;
    } else if (rest[i] == '<' || rest[i] == '(') {
      ++depth;
    } else if ((rest[i] == '>' || rest[i] == ')') && depth > 0) {
      --depth;
    }
  }
  for (const std::string& raw : parts) {
    if (raw.empty())
      continue;
    std::string p = raw;
    if (base::hasPrefix(p, "vararg ")) {
      p = p.substr(7);
      p = isKotlinPrimitive(p) ? p + "Array" : "Array<" + p + ">";
    }
    std::string erased;
    if (base::hasPrefix(p, "Array<") && base::hasSuffix(p, ">"))
      erased = "Array<" + withoutTypeArguments(p.substr(6, p.size() - 7)) + ">";
    else
      erased = withoutTypeArguments(p);
    if (base::hasSuffix(erased, "?") && !isKotlinPrimitive(erased.substr(0, erased.size() - 1)))
      erased.pop_back();
    out += (out.empty() ? "" : ",") + erased;
  }
  return "(" + out + ")";
}

// The parameter types of one list, `list`; without one, the parameters directly under the
// declaration `n` (Swift's).
std::string parameterListOf(const syntaxTree& t, std::optional<TSNode> list, TSNode n,
                            blankForm form) {
  std::vector<TSNode> params;
  // A C# `params T[] xs` stands in the list as its type and its name after the keyword: the
  // type is the last parameter's.
  std::string variadic;
  if (list) {
    bool afterParams = false;
    for (TSNode c : syntaxChildren(*list)) {
      if (syntaxKind(c) == "params")
        afterParams = true;
      else if (afterParams && ts_node_is_named(c) && variadic.empty())
        variadic = "params " + form(t.textOf(c));
      else if (!afterParams && ts_node_is_named(c))
        params.push_back(c);
    }
  } else {
    // Swift lists its parameters directly under the declaration.
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == "parameter")
        params.push_back(c);
  }
  std::string out = "(";
  std::string pending; // Kotlin's modifiers stand in the list before their parameter
  for (TSNode p : params) {
    // Parameters only: not default values or comments, which some grammars list beside them.
    std::string_view k = syntaxKind(p);
    if (k == "parameter_modifiers") {
      std::string word = normalizeBlanks(t.textOf(p));
      pending = base::contains(word, "vararg") ? "vararg " : "";
      continue;
    }
    if (!base::contains(k, "parameter") || base::contains(k, "modifier"))
      continue;
    if (out.size() > 1)
      out += ',';
    if (t.language() == syntaxLanguage::swift)
      out += swiftLabel(t, p) + ":";
    std::string type = parameterType(t, p, form);
    // Java's `T... xs` has no type field: its type is what stands before the dots.
    if (k == "spread_parameter")
      for (TSNode c : syntaxNamedChildren(p))
        if (syntaxKind(c) != "modifiers" && syntaxKind(c) != "variable_declarator") {
          type = form(t.textOf(c)) + "...";
          break;
        }
    if (form == oneBlank)
      out += pending + parameterModifiers(t, p) + type;
    else
      out += duplicateKeyOf(t.language(), pending + parameterModifiers(t, p), type);
    pending.clear();
  }
  if (!variadic.empty())
    out += (out.size() > 1 ? "," : "") +
           (form == oneBlank ? variadic
                             : duplicateKeyOf(t.language(), "",
                                              variadic.substr(std::string_view("params ").size())));
  return out + ")";
}

std::string parametersOf(const syntaxTree& t, TSNode n, blankForm form = normalizeBlanks) {
  // Scala: every parameter list in turn (`(a: Int)(implicit b: B)`); not the type parameters,
  // which its grammar also calls `parameters`.
  // As the compiler compares them, the lists are one (`add(a: Int)(b: Int)` is `add(Int,Int)`).
  if (t.language() == syntaxLanguage::scala) {
    std::string out;
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == "parameters") {
        std::string list = parameterListOf(t, c, n, form);
        if (form == oneBlank)
          out += list;
        else if (list.size() > 2)
          out += (out.empty() ? "" : ",") + list.substr(1, list.size() - 2);
      }
    return form == oneBlank ? (out.empty() ? "()" : out) : "(" + out + ")";
  }
  std::optional<TSNode> list = syntaxField(n, "parameters");
  if (!list) {
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == "function_value_parameters")
        list = c;
  }
  return parameterListOf(t, list, n, form);
}

// A Swift function's result type after `->`, as written; empty without one.
std::string swiftResult(const syntaxTree& t, TSNode n) {
  std::optional<TSNode> last;
  for (TSNode c : syntaxNamedChildren(n))
    if (syntaxKind(c) == "parameter")
      last = c;
  std::optional<TSNode> body = syntaxField(n, "body");
  const size_t from = last ? syntaxEnd(*last) : syntaxStart(n);
  const size_t to = body ? syntaxStart(*body) : syntaxEnd(n);
  if (to <= from)
    return {};
  std::string_view between = std::string_view(t.text()).substr(from, to - from);
  size_t arrow = between.find("->");
  if (arrow == std::string_view::npos)
    return {};
  std::string_view result = between.substr(arrow + 2);
  if (size_t where = result.find(" where "); where != std::string_view::npos)
    result = result.substr(0, where);
  return "->" + base::trimSpace(result);
}

// The type an extension function extends: a Kotlin function's receiver type before its name, a
// C# method's first parameter marked `this`.
std::string receiverOf(const syntaxTree& t, TSNode n) {
  std::string_view kind = syntaxKind(n);
  if (t.language() == syntaxLanguage::kotlin && kind == "function_declaration") {
    std::optional<TSNode> name = nameNode(n);
    if (!name)
      return {};
    for (TSNode c : syntaxNamedChildren(n)) {
      if (syntaxStart(c) >= syntaxStart(*name))
        break;
      std::string_view k = syntaxKind(c);
      if (base::hasSuffix(k, "type") && k != "type_parameters")
        return withoutTypeArguments(t.textOf(c));
    }
    return {};
  }
  if (t.language() == syntaxLanguage::csharp && kind == "method_declaration") {
    std::optional<TSNode> list = syntaxField(n, "parameters");
    if (!list)
      return {};
    for (TSNode p : syntaxNamedChildren(*list)) {
      if (syntaxKind(p) != "parameter")
        return {};
      for (TSNode m : syntaxNamedChildren(p))
        if (syntaxKind(m) == "modifier" && t.textOf(m) == "this")
          if (auto ty = syntaxField(p, "type"))
            return withoutTypeArguments(t.textOf(*ty));
      return {};
    }
  }
  return {};
}

std::string pythonRole(const syntaxTree& t, TSNode decorated) {
  std::string role;
  for (TSNode c : syntaxNamedChildren(decorated)) {
    if (syntaxKind(c) != "decorator")
      continue;
    std::string d = withoutBlanks(t.textOf(c));
    // `@overload`, `@typing.overload`, `@t.overload`: the last dotted part says what it is.
    if (d.substr(d.rfind('.') == std::string::npos ? 1 : d.rfind('.') + 1) == "overload")
      role = "overload";
    else if (base::hasSuffix(d, ".setter"))
      role = "setter";
    else if (base::hasSuffix(d, ".deleter"))
      role = "deleter";
  }
  return role;
}

bool isAttributeText(std::string_view trimmed) {
  return base::hasPrefix(trimmed, "@") || base::hasPrefix(trimmed, "#[") ||
         (trimmed.size() > 1 && trimmed[0] == '[' &&
          (std::isalnum(static_cast<unsigned char>(trimmed[1])) || trimmed[1] == '_'));
}

// The declaration's start past annotation lines that stand above its name inside the node, so
// that the attribute rules of a replacement see them as lines above it.
size_t pastAnnotationLines(std::string_view text, size_t start, std::optional<TSNode> name,
                           bool directives) {
  if (!name)
    return start;
  const size_t nameAt = syntaxStart(*name);
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos || nl >= nameAt)
      return start;
    std::string line = base::trimSpace(text.substr(start, nl - start));
    // A C# `#if` … `#endif` around an attribute is read into the method: its lines stay above.
    const bool directive = directives && line.size() > 1 && line[0] == '#' &&
                           std::isalpha(static_cast<unsigned char>(line[1]));
    if (!isAttributeText(line) && !directive)
      return start;
    if (!directive)
      nl = attributeEnd(text, start, nameAt);
    if (nl >= nameAt)
      return start;
    start = nl + 1;
    while (start < nameAt && (text[start] == ' ' || text[start] == '\t'))
      ++start;
  }
}

} // namespace

namespace {

bool isScriptLanguage(syntaxLanguage l) {
  return l == syntaxLanguage::javascript || l == syntaxLanguage::typescript ||
         l == syntaxLanguage::tsx;
}

// The name a member's type is known by: an `impl` block's and a Swift extension's type (without
// type arguments), else the type's own name.
std::string ownerName(const syntaxTree& t, TSNode n, const std::string& name) {
  if (syntaxKind(n) == "impl_item") {
    if (auto ty = syntaxField(n, "type")) {
      TSNode base = *ty;
      if (auto inner = syntaxField(*ty, "type"); inner && syntaxKind(*ty) == "generic_type")
        base = *inner;
      return withoutBlanks(t.textOf(base));
    }
  }
  std::string out = name;
  if (size_t lt = out.find('<'); lt != std::string::npos)
    out.resize(lt);
  return withoutBlanks(out);
}

// Past the last byte of the declaration that is not blank: a grammar may take the blank lines
// and the next line's indentation into the node. A Scala 3 `end <name>` marker that follows the
// definition belongs to it.
size_t declarationEnd(const syntaxTree& t, TSNode wrapper, size_t start, const std::string& name) {
  size_t end = syntaxEnd(wrapper);
  // A grammar may also take in the comments below the last line of code (a Scala expression
  // that could go on past a line end): those at the declaration's own indentation or left of
  // it document what follows.
  {
    const TSPoint at = ts_node_start_point(wrapper);
    TSNode n = wrapper;
    std::optional<TSNode> code;
    for (size_t depth = 0; depth < 400 && ts_node_child_count(n) > 0; ++depth) {
      std::optional<TSNode> last;
      for (uint32_t i = ts_node_child_count(n); i-- > 0 && !last;) {
        TSNode c = ts_node_child(n, i);
        if (!base::contains(syntaxKind(c), "comment"))
          last = c;
        else if (ts_node_start_point(c).column > at.column)
          break;
      }
      if (!last)
        break;
      code = *last;
      n = *last;
    }
    if (code && syntaxEnd(*code) < end && ts_node_child_count(n) == 0)
      end = syntaxEnd(*code);
  }
  if (t.language() == syntaxLanguage::scala) {
    TSNode next = ts_node_next_sibling(wrapper);
    if (!ts_node_is_null(next) && syntaxKind(next) == "end") {
      TSNode ident = ts_node_next_sibling(next);
      if (!ts_node_is_null(ident) && t.textOf(ident) == name &&
          ts_node_start_point(ident).row == ts_node_start_point(next).row)
        end = syntaxEnd(ident);
    }
  }
  const std::string& text = t.text();
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
    --end;
  return end;
}

// A script function bound to a name: `const f = () => {}`, `const f = function () {}`.
bool isFunctionValue(TSNode value) {
  std::string_view k = syntaxKind(value);
  return k == "arrow_function" || k == "function_expression" || k == "function" ||
         k == "generator_function";
}

// The one variable a Lua assignment or `local` statement assigns one value to, as written, and
// that value.
struct luaAssignment {
  std::string target;
  TSNode value;
};
std::optional<luaAssignment> luaSingleAssignment(const syntaxTree& t, TSNode n) {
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
  if (v.size() != 1 || e.size() != 1)
    return std::nullopt;
  return luaAssignment{withoutBlanks(t.textOf(v[0])), e[0]};
}

// A script declaration with the words that belong to it: `declare`, `export`, `export declare`.
TSNode scriptWrapper(TSNode n) {
  TSNode wrapper = n;
  TSNode parent = ts_node_parent(n);
  if (!ts_node_is_null(parent) && syntaxKind(parent) == "ambient_declaration") {
    wrapper = parent;
    parent = ts_node_parent(parent);
  }
  if (!ts_node_is_null(parent) && syntaxKind(parent) == "export_statement")
    wrapper = parent;
  return wrapper;
}

// Whether a script `const`, `let` or `var` statement stands where its bindings are the module's
// or a namespace's (not in a block of an `if` or a loop); with `inFunction`, also a function
// body's own.
bool scopeLevelStatement(TSNode statement, bool inFunction = false) {
  TSNode parent = ts_node_parent(statement);
  if (ts_node_is_null(parent))
    return false;
  std::string_view k = syntaxKind(parent);
  if (k == "export_statement" || k == "ambient_declaration")
    return scopeLevelStatement(parent);
  if (k == "program")
    return true;
  if (k != "statement_block")
    return false;
  TSNode owner = ts_node_parent(parent);
  if (ts_node_is_null(owner))
    return false;
  std::string_view o = syntaxKind(owner);
  return o == "internal_module" || o == "module" ||
         (inFunction &&
          (isFunctionValue(owner) || base::contains(o, "function") || o == "method_definition"));
}

} // namespace

std::vector<syntaxDeclaration> collectSyntaxDeclarations(const syntaxTree& tree,
                                                         bool insideFunctions) {
  const syntaxLanguage lang = tree.language();
  struct frame {
    TSNode node;
    std::string scope;
    bool inType;
    size_t outerType;
    size_t depth;
    std::string owner;
    std::string ownerKind;
    std::string function; // the function whose body this is, when walking bodies
    // An anonymous function's body outside every named one (an IIFE, a callback): its
    // functions are nested, the types it declares (a UMD wrapper's) stay the file's.
    bool anonymous = false;
  };
  std::vector<syntaxDeclaration> out;
  std::vector<frame> stack;
  stack.push_back({tree.root(), "", false, SIZE_MAX, 0, "", "", ""});
  // Deeper than any real source's declarations; a hostile file cannot exhaust memory here.
  constexpr size_t kMaxDepth = 400;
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
      if (isScriptLanguage(lang) &&
          (kind == "lexical_declaration" || kind == "variable_declaration") &&
          scopeLevelStatement(c, !f.function.empty())) {
        // Every name the statement binds, each spanning the whole statement.
        TSNode wrapper = scriptWrapper(c);
        // Each name with its declarator; a destructuring pattern binds every name in it.
        std::vector<std::pair<TSNode, TSNode>> bound;
        for (TSNode v : syntaxNamedChildren(c))
          if (syntaxKind(v) == "variable_declarator")
            if (auto nm = syntaxField(v, "name")) {
              std::vector<TSNode> names;
              patternNames(*nm, names);
              for (TSNode n : names)
                bound.emplace_back(v, n);
            }
        for (const auto& [v, nm] : bound) {
          syntaxDeclaration d;
          d.node = v;
          d.kind = "variable_declarator";
          // A function bound to the declarator's one name, not to a name in a pattern.
          if (auto value = syntaxField(v, "value");
              value && isFunctionValue(*value) && syntaxKind(nm) == "identifier")
            d.kind += " function";
          d.name = std::string(tree.textOf(nm));
          d.scope = f.scope;
          d.inType = f.inType;
          d.typeIndex = f.outerType;
          d.owner = f.owner;
          d.ownerKind = f.ownerKind;
          d.start = syntaxStart(wrapper);
          d.end = declarationEnd(tree, wrapper, d.start, d.name);
          d.line = ts_node_start_point(wrapper).row + 1;
          d.several = bound.size() > 1;
          d.function = f.function;
          out.push_back(d);
          // A function bound to a name has a body to walk too; so has a value that wraps one
          // (`forwardRef((props, ref) => {…})`, `memo(function Row() {…})`, `debounce(…)`),
          // whose functions are known by the bound name (`Row.onClick`).
          if (insideFunctions && f.depth < kMaxDepth && syntaxKind(nm) == "identifier" &&
              !d.several)
            if (auto value = syntaxField(v, "value"))
              stack.push_back({d.kind == "variable_declarator function" ? v : *value,
                               f.scope + d.kind + ":" + d.name + "/", f.inType, f.outerType,
                               f.depth + 1, f.owner, f.ownerKind, d.name});
        }
        continue;
      }
      // A Lua function assigned to one variable (`local f = function(…) … end`, `M.f =
      // function`) is declared by that statement, under the variable's name.
      std::optional<luaAssignment> luaFunction =
          lang == syntaxLanguage::lua ? luaSingleAssignment(tree, c) : std::nullopt;
      if (luaFunction && syntaxKind(luaFunction->value) == "function_definition") {
        syntaxDeclaration d;
        d.node = c;
        d.kind = std::string(kind) + " function";
        d.name = luaFunction->target;
        d.scope = f.scope;
        d.function = f.function;
        d.start = syntaxStart(c);
        d.end = declarationEnd(tree, c, d.start, d.name);
        d.line = syntaxLine(c);
        out.push_back(d);
        if (insideFunctions && f.depth < kMaxDepth)
          stack.push_back({luaFunction->value, f.scope + d.kind + ":" + d.name + "/", f.inType,
                           f.outerType, f.depth + 1, f.owner, f.ownerKind, d.name});
        continue;
      }
      // A function passed to a call or called where it stands (an IIFE), outside every named
      // function: its body is a function's, known by the function's own name, else by where it
      // stands.
      if (role == nodeRole::other && isScriptLanguage(lang) && f.function.empty() &&
          isFunctionValue(c) && f.depth < kMaxDepth) {
        auto own = syntaxField(c, "name");
        stack.push_back({c, f.scope + std::string(kind) + ":/", f.inType, f.outerType, f.depth + 1,
                         f.owner, f.ownerKind,
                         own ? std::string(tree.textOf(*own))
                             : "the function at line " + std::to_string(syntaxLine(c)),
                         true});
        continue;
      }
      if (role == nodeRole::other) {
        if (f.depth < kMaxDepth)
          stack.push_back({c, f.scope, f.inType, f.outerType, f.depth + 1, f.owner, f.ownerKind,
                           f.function, f.anonymous});
        continue;
      }
      // In a function's body only functions count: a class declared there (Java's local and
      // anonymous classes among them) holds none of the file's members.
      if (!f.function.empty() && !f.anonymous && role != nodeRole::function)
        continue;
      syntaxDeclaration d;
      d.node = c;
      d.kind = std::string(kind);
      // Swift declares classes, structs, enums and extensions with one node type.
      if (auto word = syntaxField(c, "declaration_kind"); word && lang == syntaxLanguage::swift)
        d.kind += " " + std::string(tree.textOf(*word));
      d.name = nameOf(tree, c);
      // A class field holding a function is a member as a method is, in either form.
      if (kind == "public_field_definition" || kind == "field_definition") {
        std::vector<TSNode> parts = syntaxNamedChildren(c);
        if (!parts.empty() && isFunctionValue(parts.back()))
          d.kind += " function";
      }
      d.scope = f.scope;
      d.inType = f.inType;
      d.typeIndex = f.outerType;
      d.owner = f.owner;
      d.ownerKind = f.ownerKind;
      TSNode wrapper = isScriptLanguage(lang) ? scriptWrapper(c) : c;
      TSNode parent = ts_node_parent(c);
      std::string_view pk = ts_node_is_null(parent) ? "" : syntaxKind(parent);
      if (pk == "export_statement")
        wrapper = parent;
      if (lang == syntaxLanguage::python && pk == "decorated_definition")
        d.role = pythonRole(tree, parent);
      if (kind == "function_signature" || kind == "method_signature")
        d.role = "signature";
      // A getter and a setter of one name are two declarations, told apart by their kind, and a
      // static accessor is another than the instance's (in a class body or as a signature).
      if (kind == "method_definition" || kind == "method_signature") {
        bool isStatic = false;
        for (TSNode k : syntaxChildren(c)) {
          if (ts_node_is_named(k) && syntaxKind(k) != "accessibility_modifier" &&
              syntaxKind(k) != "override_modifier")
            break;
          if (syntaxKind(k) == "static")
            isStatic = true;
          if (syntaxKind(k) == "get" || syntaxKind(k) == "set")
            d.role = (isStatic ? "static " : "") + std::string(syntaxKind(k));
        }
      }
      // Rust's parameters tell apart the functions of one name in several trait impls of a
      // type (`from` of each `impl From<X> for Error`), never overloads in one scope.
      // Python's `@overload` stubs differ by their parameters as well.
      if ((overloadsByParameters(lang) || lang == syntaxLanguage::rust ||
           lang == syntaxLanguage::python) &&
          role != nodeRole::type) {
        d.params = parametersOf(tree, c);
        d.signature = parametersOf(tree, c, oneBlank);
        // TypeScript signatures and Swift functions differ by their type parameters too
        // (`<const T extends A>`, `<S: ResponseSerializer>`).
        if (isScriptLanguage(lang) || lang == syntaxLanguage::swift)
          for (TSNode g : syntaxNamedChildren(c))
            if (syntaxKind(g) == "type_parameters") {
              d.params = withoutBlanks(tree.textOf(g)) + d.params;
              break;
            }
        // A C# explicit interface member (`IEnumerator IEnumerable.GetEnumerator()`) is another
        // than a public one of the same parameters: its interface tells them apart.
        if (lang == syntaxLanguage::csharp)
          for (TSNode g : syntaxNamedChildren(c))
            if (syntaxKind(g) == "explicit_interface_specifier")
              d.params = withoutBlanks(tree.textOf(g)) + d.params;
        // Swift also overloads by the result type.
        if (lang == syntaxLanguage::swift) {
          const std::string result = swiftResult(tree, c);
          d.params += withoutBlanks(result);
        }
        // Two Kotlin functions of one JVM signature clash unless a `@JvmName` renames one.
        if (lang == syntaxLanguage::kotlin) {
          auto nm = nameNode(c);
          std::string_view head = tree.textOf(c).substr(0, nm ? syntaxStart(*nm) - syntaxStart(c)
                                                              : std::string_view::npos);
          if (!base::contains(head, "@JvmName") && !base::contains(head, "@get:JvmName"))
            d.erased = kotlinJvmKey(d.params);
        }
      }
      if (role == nodeRole::function)
        d.receiver = receiverOf(tree, c);
      if (role == nodeRole::function && usesTypeVariables(lang)) {
        d.typeVars = ownTypeVariables(tree, c);
        d.outerTypeVars = outerTypeVariables(tree, c);
        // C# tells `G<T>(int)` from `G(int)`: so does the answer.
        if (lang == syntaxLanguage::csharp && !d.typeVars.empty()) {
          std::string names;
          for (const auto& v : d.typeVars)
            names += (names.empty() ? "" : ", ") + v.first;
          d.signature = "<" + names + ">" + d.signature;
        }
      }
      d.start = pastAnnotationLines(tree.text(), syntaxStart(wrapper), nameNode(c),
                                    lang == syntaxLanguage::csharp);
      d.end = declarationEnd(tree, wrapper, d.start, d.name);
      // A class's method signature leaves its `;` to the class body: it is the signature's.
      if (TSNode semi = ts_node_next_sibling(wrapper);
          isScriptLanguage(lang) && !ts_node_is_null(semi) && syntaxKind(semi) == ";" &&
          syntaxStart(semi) == d.end)
        d.end = syntaxEnd(semi);
      d.line = ts_node_start_point(c).row + 1;
      d.function = f.function;
      out.push_back(d);
      if (role == nodeRole::function && insideFunctions && f.depth < kMaxDepth)
        stack.push_back({c, f.scope + d.kind + ":" + d.name + "/", f.inType, f.outerType,
                         f.depth + 1, f.owner, f.ownerKind, d.name});
      if (role == nodeRole::function || f.depth >= kMaxDepth)
        continue;
      // A script namespace owns its functions as a type its members (`N.f`).
      bool type = role == nodeRole::type || role == nodeRole::module ||
                  (role == nodeRole::ns && isScriptLanguage(lang));
      std::string full = f.owner;
      if (type) {
        // A type without a name of its own (a Kotlin `companion object`) is its outer type's.
        const std::string own = ownerName(tree, c, d.name);
        full = own.empty() || f.owner.empty() ? f.owner + own : f.owner + "." + own;
        out.back().typeName = full;
      }
      size_t outer = f.outerType;
      if (type && role != nodeRole::ns && outer == SIZE_MAX) {
        outer = syntaxStart(c);
        outerStarts.push_back(outer);
      }
      stack.push_back({c, f.scope + d.kind + ":" + d.name + "/", f.inType || role == nodeRole::type,
                       outer, f.depth + 1, full, type ? d.kind : f.ownerKind, ""});
    }
  }
  // The walk is depth first in text order, except that a declaration is recorded before the
  // siblings pushed after it are walked; sort to be sure.
  std::stable_sort(
      out.begin(), out.end(),
      [](const syntaxDeclaration& a, const syntaxDeclaration& b) { return a.start < b.start; });
  // The outermost types by their start, numbered in text order.
  std::vector<size_t>& starts = outerStarts;
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (syntaxDeclaration& d : out)
    if (d.typeIndex != SIZE_MAX)
      d.typeIndex = static_cast<size_t>(
          std::lower_bound(starts.begin(), starts.end(), d.typeIndex) - starts.begin());
  return out;
}

bool isSyntaxTypeKind(syntaxLanguage language, std::string_view kind) {
  nodeRole role = roleOf(language, kind);
  return role == nodeRole::type || role == nodeRole::module;
}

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

namespace {

// The head of a stand-in type by the kind of the type it stands for; the last row of a table is
// every other kind's.
struct standInHead {
  std::string_view kind;
  std::string_view head;
};
constexpr standInHead kJavaHeads[] = {{"interface_declaration", "interface Q__ {"},
                                      {"enum_declaration", "enum Q__ {\n;"},
                                      {"record_declaration", "record Q__() {"},
                                      {"annotation_type_declaration", "@interface Q__ {"},
                                      {"", "class Q__ {"}};
constexpr standInHead kCSharpHeads[] = {{"namespace_declaration", "namespace Q__ {"},
                                        {"interface_declaration", "interface Q__ {"},
                                        {"struct_declaration", "struct Q__ {"},
                                        {"record_declaration", "record Q__ {"},
                                        {"", "class Q__ {"}};
constexpr standInHead kKotlinHeads[] = {{"object_declaration", "object Q__ {"},
                                        {"", "class Q__ {"}};
constexpr standInHead kSwiftHeads[] = {
    {"protocol_declaration", "protocol Q__ {"}, {"class_declaration struct", "struct Q__ {"},
    {"class_declaration enum", "enum Q__ {"},   {"class_declaration extension", "extension Q__ {"},
    {"class_declaration actor", "actor Q__ {"}, {"", "class Q__ {"}};
constexpr standInHead kScalaHeads[] = {{"object_definition", "object Q__ {"},
                                       {"trait_definition", "trait Q__ {"},
                                       {"enum_definition", "enum Q__ {"},
                                       {"given_definition", "object Q__ {"},
                                       {"", "class Q__ {"}};
constexpr standInHead kRustHeads[] = {
    {"trait_item", "trait Q__ {"}, {"mod_item", "mod q__ {"}, {"", "impl Q__ {"}};
constexpr standInHead kScriptHeads[] = {{"interface_declaration", "interface Q__ {"},
                                        {"internal_module", "namespace Q__ {"},
                                        {"module", "namespace Q__ {"},
                                        {"", "class Q__ {"}};
constexpr standInHead kPHPHeads[] = {{"trait_declaration", "<?php\ntrait Q__ {"},
                                     {"interface_declaration", "<?php\ninterface Q__ {"},
                                     {"enum_declaration", "<?php\nenum Q__ {"},
                                     {"", "<?php\nclass Q__ {"}};
constexpr standInHead kRubyHeads[] = {{"module", "module Q__"}, {"", "class Q__"}};

std::span<const standInHead> standInHeads(syntaxLanguage l) {
  switch (l) {
  case syntaxLanguage::java:
    return kJavaHeads;
  case syntaxLanguage::csharp:
    return kCSharpHeads;
  case syntaxLanguage::kotlin:
    return kKotlinHeads;
  case syntaxLanguage::swift:
    return kSwiftHeads;
  case syntaxLanguage::scala:
    return kScalaHeads;
  case syntaxLanguage::rust:
    return kRustHeads;
  case syntaxLanguage::javascript:
  case syntaxLanguage::typescript:
  case syntaxLanguage::tsx:
    return kScriptHeads;
  case syntaxLanguage::php:
    return kPHPHeads;
  case syntaxLanguage::ruby:
    return kRubyHeads;
  case syntaxLanguage::python:
  case syntaxLanguage::lua:
    break;
  }
  return {};
}

struct standInFrame {
  std::string header;
  std::string footer;
};

// A type of the same kind as the one the new text goes into, around it (an indented `class _:`
// body for Python); nothing at the top level (PHP: its opening tag).
standInFrame standInFor(syntaxLanguage language, std::string_view ownerKind, bool member) {
  if (!member && ownerKind.empty())
    return language == syntaxLanguage::php ? standInFrame{"<?php\n", "\n"} : standInFrame{};
  if (language == syntaxLanguage::python)
    return {"class _:\n", "\n"};
  std::span<const standInHead> heads = standInHeads(language);
  if (heads.empty())
    return {};
  const standInHead* head = &heads.back();
  for (const standInHead& h : heads)
    if (h.kind == ownerKind ||
        (!h.kind.empty() && h.kind == ownerKind.substr(0, ownerKind.find(' '))))
      head = &h;
  if (language == syntaxLanguage::ruby)
    return {std::string(head->head) + "\n", "\nend\n"};
  return {std::string(head->head) + "\n", "\n}\n"};
}

std::string indentLines(std::string_view text, std::string_view indent) {
  std::string out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? nl : nl - from);
    if (!base::trimSpace(line).empty())
      out.append(indent);
    out.append(line);
    if (nl == std::string_view::npos)
      break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

bool isLiteralKind(std::string_view k) {
  return base::contains(k, "string") || base::contains(k, "heredoc") || k == "text_block";
}

} // namespace

syntaxStandIn parseSyntaxStandIn(syntaxLanguage language, std::string_view ownerKind, bool member,
                                 std::string_view block) {
  syntaxStandIn out;
  std::string text(block);
  if (language == syntaxLanguage::php && base::hasPrefix(text, "<?php"))
    text = base::trimSpace(std::string_view(text).substr(5));
  standInFrame frame = standInFor(language, ownerKind, member);
  const size_t lineCount = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  out.literalLines.assign(lineCount, false);
  std::string body = text;
  if (language == syntaxLanguage::python && !frame.header.empty())
    body = indentLines(text, "    ");
  const size_t headerRows =
      static_cast<size_t>(std::count(frame.header.begin(), frame.header.end(), '\n'));
  base::Result<syntaxTree> parsed = syntaxTree::parse(language, frame.header + body + frame.footer);
  if (!parsed) {
    out.errorLine = 1;
    return out;
  }
  const syntaxTree& t = *parsed;
  auto textRow = [&](TSNode n) -> size_t {
    size_t row = ts_node_start_point(n).row;
    row = row < headerRows ? 0 : row - headerRows;
    return std::min(row, lineCount - 1);
  };
  if (std::optional<TSNode> error = t.firstError())
    out.errorLine = textRow(*error) + 1;
  // Lines that continue a string literal begun on an earlier line.
  std::vector<TSNode> stack{t.root()};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    const size_t from = ts_node_start_point(n).row, to = ts_node_end_point(n).row;
    if (to == from)
      continue;
    if (isLiteralKind(syntaxKind(n))) {
      for (size_t row = from + 1; row <= to; ++row)
        if (row >= headerRows && row - headerRows < lineCount)
          out.literalLines[row - headerRows] = true;
      continue;
    }
    for (TSNode c : syntaxChildren(n))
      stack.push_back(c);
  }
  const size_t textStart = frame.header.size();
  const size_t textEnd = textStart + body.size();
  std::vector<syntaxDeclaration> all = collectSyntaxDeclarations(t);
  // A member text must stay inside its stand-in type: one that closes it early (`void a() {} }
  // class X { …`) would move the members after it into another type.
  if ((member || !ownerKind.empty()) && language != syntaxLanguage::python) {
    std::optional<TSNode> standIn;
    for (TSNode c : syntaxNamedChildren(t.root()))
      if (syntaxStart(c) < textStart && !base::contains(syntaxKind(c), "comment"))
        standIn = c;
    if (standIn && syntaxEnd(*standIn) <= textEnd)
      for (const syntaxDeclaration& d : all)
        if (d.start >= syntaxEnd(*standIn) && d.start < textEnd) {
          out.outside = d.name;
          break;
        }
  }
  std::optional<std::string> ownScope;
  for (syntaxDeclaration& d : all) {
    if (d.start < textStart || d.start >= textEnd)
      continue;
    if (!ownScope)
      ownScope = d.scope;
    if (d.scope != *ownScope)
      continue;
    d.line = textRow(d.node) + 1;
    // Nodes point into the tree, which ends here: keep only the copied fields.
    d.node = TSNode{};
    d.start = d.end = 0;
    out.declarations.push_back(std::move(d));
  }
  return out;
}

std::string syntaxUnreadableText(std::string_view languageWord, std::string_view what,
                                 std::string_view text, size_t line) {
  std::vector<std::string> lines = base::split(text, "\n");
  std::string shown = lines.empty()
                          ? std::string()
                          : base::trimSpace(lines[std::clamp<size_t>(line, 1, lines.size()) - 1]);
  // 80 characters, not bytes: a UTF-8 sequence is never cut.
  size_t chars = 0, i = 0;
  for (; i < shown.size(); ++i)
    if ((static_cast<unsigned char>(shown[i]) & 0xC0) != 0x80 && chars++ == 80)
      break;
  const std::string word(languageWord);
  return word + " parser cannot read " + std::string(what) + " at line " + std::to_string(line) +
         " of that text (" + shown.substr(0, i) + "); nothing changed (if it is valid " + word +
         ", replace_range_b64 writes it unchecked)";
}

std::vector<syntaxDeclaration> snippetDeclarations(syntaxLanguage language,
                                                   std::string_view block) {
  syntaxStandIn top = parseSyntaxStandIn(language, "", false, block);
  // Members stand in a type: a constructor, an accessor or a method signature read at the top
  // level is misread.
  if (top.declarations.empty() || top.errorLine) {
    syntaxStandIn member = parseSyntaxStandIn(language, "", true, block);
    if (!member.declarations.empty())
      return member.declarations;
  }
  return top.declarations;
}

base::Result<std::optional<syntaxReplacement>>
chooseSyntaxDeclaration(syntaxLanguage language, const std::vector<syntaxDeclaration>& candidates,
                        std::string_view block, std::string_view name) {
  if (candidates.empty())
    return std::optional<syntaxReplacement>();
  std::vector<syntaxDeclaration> own = snippetDeclarations(language, block);
  std::erase_if(own, [&](const syntaxDeclaration& d) { return d.name != candidates[0].name; });
  // A text that brings an overload group's signatures and more replaces the whole group (one
  // signature alone is chosen by the caller).
  const bool group = own.size() > 1 && std::any_of(own.begin(), own.end(), [](const auto& d) {
                       return d.role == "signature" || d.role == "overload";
                     });
  if (group) {
    std::vector<syntaxDeclaration> same;
    for (const syntaxDeclaration& c : candidates)
      if (c.scope == candidates[0].scope)
        same.push_back(c);
    return std::optional<syntaxReplacement>(syntaxReplacement{same.front().start, same.back().end});
  }
  std::vector<syntaxDeclaration> chosen = candidates;
  if (!own.empty()) {
    const std::string& role = own.front().role;
    std::erase_if(chosen, [&](const syntaxDeclaration& c) { return c.role != role; });
    if (chosen.empty())
      return std::optional<syntaxReplacement>();
  }
  // Types do not overload: the first of the name is meant.
  if (chosen.size() > 1 && roleOf(language, chosen.front().kind) == nodeRole::type)
    chosen.resize(1);
  if (chosen.size() > 1 && overloadsByParameters(language)) {
    std::vector<syntaxDeclaration> same;
    if (!own.empty())
      for (const syntaxDeclaration& c : chosen)
        if (c.params == own.front().params && c.receiver == own.front().receiver)
          same.push_back(c);
    if (same.size() != 1)
      return base::fail(
          "ambiguous " + std::string(name) + ": " +
          syntaxCandidateList(same.empty() ? chosen : same) +
          (same.empty() ? ", none with these parameters" : ", all with these parameters"));
    chosen = same;
  }
  // A Rust function of one name in several trait impls of a type: the one whose parameter
  // types are the text's; nothing else tells them apart.
  if (chosen.size() > 1 && language == syntaxLanguage::rust && !own.empty()) {
    std::vector<syntaxDeclaration> same;
    for (const syntaxDeclaration& c : chosen)
      if (c.params == own.front().params)
        same.push_back(c);
    if (same.size() == 1)
      chosen = same;
    else
      return base::fail(
          "ambiguous " + std::string(name) + ": " + syntaxCandidateList(chosen) +
          (same.empty() ? ", none with these parameters" : "") + "; nothing changed" +
          // Functions of one name at the top level differ by their attributes (`#[cfg]`) alone.
          (chosen.front().owner.empty()
               ? std::string(" (replace_range_b64 with its lines edits the one meant)")
               : " (rust_impl_upsert_b64 " + chosen.front().owner +
                     " with the whole impl block replaces the one whose header it brings)"));
  }
  if (chosen.size() > 1)
    return base::fail("ambiguous " + std::string(name) + ": " + syntaxCandidateList(chosen));
  return std::optional<syntaxReplacement>(
      syntaxReplacement{chosen.front().start, chosen.front().end});
}

namespace {

// A key with every dotted name cut to its last part and every `?~` mark dropped: what two keys
// that differ only where the file cannot tell (an imported type named in full on one side, a
// nullable type of unknown kind) have in common.
std::string looseKey(std::string_view key) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  for (size_t i = 0; i < key.size();) {
    if (key.compare(i, 2, "?~") == 0) {
      i += 2;
      continue;
    }
    if (!word(key[i])) {
      out += key[i++];
      continue;
    }
    // A dotted name: its last part.
    size_t end = i, last = i;
    while (end < key.size() &&
           (word(key[end]) || (key[end] == '.' && end + 1 < key.size() && word(key[end + 1])))) {
      if (key[end] == '.')
        last = end + 1;
      ++end;
    }
    out.append(key.substr(last, end - last));
    i = end;
  }
  return out;
}

// A C# key's `T?~` marks resolved by the file's own types: a class, interface or record `T?` is
// `T`, a struct or enum `T?` stays.
std::string resolveNullable(std::string key, const std::vector<syntaxDeclaration>& all) {
  for (const syntaxDeclaration& d : all) {
    if (d.typeName.empty())
      continue;
    const std::string mark = d.name + "?~";
    const bool value = d.kind == "struct_declaration" || d.kind == "enum_declaration";
    for (size_t at = key.find(mark); at != std::string::npos; at = key.find(mark, at)) {
      const bool whole = at == 0 || !(std::isalnum(static_cast<unsigned char>(key[at - 1])) ||
                                      key[at - 1] == '_' || key[at - 1] == '.');
      if (!whole) {
        at += mark.size();
        continue;
      }
      key.replace(at, mark.size(), value ? d.name + "?" : d.name);
    }
  }
  return key;
}

} // namespace

declarationSameness sameDeclaration(syntaxLanguage language, const syntaxDeclaration& a,
                                    const syntaxDeclaration& b,
                                    const std::vector<syntaxDeclaration>& all) {
  std::string ka = a.params, kb = b.params;
  if (language == syntaxLanguage::csharp) {
    ka = resolveNullable(ka, all);
    kb = resolveNullable(kb, all);
  }
  std::string ea = a.erased, eb = b.erased;
  if (usesTypeVariables(language)) {
    // A new text stands in no type of the file: the variables of the one it goes into are
    // those of the declaration it is compared with.
    const auto& outer = a.outerTypeVars.empty() ? b.outerTypeVars : a.outerTypeVars;
    ka = eraseTypeVariables(language, ka, a.typeVars, outer);
    kb = eraseTypeVariables(language, kb, b.typeVars, outer);
    if (!ea.empty())
      ea = eraseTypeVariables(language, ea, a.typeVars, outer);
    if (!eb.empty())
      eb = eraseTypeVariables(language, eb, b.typeVars, outer);
  }
  if (ka == kb || (!ea.empty() && ea == eb))
    return declarationSameness::same;
  if (looseKey(ka) == looseKey(kb))
    return declarationSameness::unknown;
  return declarationSameness::other;
}

std::string syntaxCandidateList(const std::vector<syntaxDeclaration>& candidates) {
  std::string out;
  for (const syntaxDeclaration& d : candidates)
    out += (out.empty() ? "line " : ", line ") + std::to_string(d.line) +
           (!d.receiver.empty() ? " in " + d.receiver
            : d.owner.empty()   ? std::string(" at the top level")
                                : " in " + d.owner);
  return out;
}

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
  out.reserve(after.size() + after.size() / 32);
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == '\n' && (i == 0 || after[i - 1] != '\r'))
      out += '\r';
    out += after[i];
  }
  return out;
}

namespace {

// In JavaScript and TypeScript a function, a class and a `const`, `let` or `var` of one name in
// one scope clash whatever their kinds.
bool isScriptBinding(std::string_view kind) {
  return kind == "function_declaration" || kind == "generator_function_declaration" ||
         kind == "class_declaration" || kind == "abstract_class_declaration" ||
         base::hasPrefix(kind, "variable_declarator");
}

// The names a script's top-level import binds: `import d, {a as b} from`, `import * as ns`,
// TypeScript's `import x = require(…)`.
void scriptImportNames(const syntaxTree& t, TSNode n, std::vector<std::string>& out) {
  std::string_view k = syntaxKind(n);
  if (k == "import_specifier") {
    std::optional<TSNode> bound = syntaxField(n, "alias");
    if (!bound)
      bound = syntaxField(n, "name");
    if (bound)
      out.emplace_back(t.textOf(*bound));
    return;
  }
  if (k == "identifier") {
    out.emplace_back(t.textOf(n));
    return;
  }
  if (k == "import_clause" || k == "named_imports" || k == "namespace_import" ||
      k == "import_require_clause")
    for (TSNode c : syntaxNamedChildren(n))
      scriptImportNames(t, c, out);
}

// The names a Rust `use` binds: the last segment, an alias, each item of a list (`self` binds
// the list's own path); none for a glob.
void rustUseNames(const syntaxTree& t, TSNode n, std::string_view listPath,
                  std::vector<std::string>& out) {
  std::string_view k = syntaxKind(n);
  if (k == "use_as_clause") {
    if (auto alias = syntaxField(n, "alias"))
      out.emplace_back(t.textOf(*alias));
  } else if (k == "scoped_use_list") {
    std::optional<TSNode> path = syntaxField(n, "path");
    if (auto list = syntaxField(n, "list"))
      for (TSNode c : syntaxNamedChildren(*list))
        rustUseNames(t, c, path ? t.textOf(*path) : std::string_view(), out);
  } else if (k == "use_list") {
    for (TSNode c : syntaxNamedChildren(n))
      rustUseNames(t, c, listPath, out);
  } else if (k == "self") {
    std::string_view p = listPath.substr(
        listPath.rfind(':') == std::string_view::npos ? 0 : listPath.rfind(':') + 1);
    if (!p.empty())
      out.emplace_back(p);
  } else if (k == "identifier") {
    out.emplace_back(t.textOf(n));
  } else if (k == "scoped_identifier") {
    if (auto last = syntaxField(n, "name"))
      out.emplace_back(t.textOf(*last));
  }
}

// What a top-level import binds a name as, which says the declarations it clashes with.
enum class importBinds { any, type, function, constant };
struct importedName {
  std::string name;
  importBinds binds = importBinds::any;
};

// What a PHP `use` binds by its keyword (`use function`, `use const`; the grammar puts the word
// in the clause when there is one clause), else `binds`.
importBinds phpUseBinds(TSNode n, importBinds binds) {
  for (TSNode c : syntaxChildren(n)) {
    if (syntaxKind(c) == "function")
      return importBinds::function;
    if (syntaxKind(c) == "const")
      return importBinds::constant;
  }
  return binds;
}

// The names a PHP `use` binds: each clause's alias, else the last part of its name.
void phpUseNames(const syntaxTree& t, TSNode n, importBinds binds, std::vector<importedName>& out) {
  std::vector<TSNode> clauses;
  for (TSNode c : syntaxNamedChildren(n)) {
    if (syntaxKind(c) == "namespace_use_clause")
      clauses.push_back(c);
    else if (syntaxKind(c) == "namespace_use_group")
      for (TSNode g : syntaxNamedChildren(c))
        clauses.push_back(g);
  }
  for (TSNode c : clauses) {
    std::optional<TSNode> bound = syntaxField(c, "alias");
    std::vector<TSNode> named = syntaxNamedChildren(c);
    if (!bound && !named.empty()) {
      std::vector<TSNode> inner = syntaxNamedChildren(named[0]);
      bound = syntaxKind(named[0]) == "qualified_name" && !inner.empty() ? inner.back() : named[0];
    }
    if (bound)
      out.push_back({std::string(t.textOf(*bound)), phpUseBinds(c, binds)});
  }
}

// The name a Kotlin import binds: its alias, else the last part of its path; none for `.*`.
void kotlinImportName(const syntaxTree& t, TSNode n, std::vector<importedName>& out) {
  std::optional<TSNode> path, alias;
  for (TSNode c : syntaxNamedChildren(n)) {
    std::string_view k = syntaxKind(c);
    if (k == "wildcard_import")
      return;
    if (k == "identifier")
      path = c;
    else if (k == "import_alias")
      alias = c;
  }
  if (alias) {
    std::vector<TSNode> named = syntaxNamedChildren(*alias);
    if (!named.empty())
      out.push_back({std::string(t.textOf(named.back())), importBinds::any});
    return;
  }
  if (!path)
    return;
  std::vector<TSNode> parts = syntaxNamedChildren(*path);
  if (!parts.empty())
    out.push_back({std::string(t.textOf(parts.back())), importBinds::any});
}

// The names the file's top-level imports bind where the language refuses a top-level
// declaration of the same name beside them: JavaScript and TypeScript imports, Rust `use`,
// Java's single-type imports, PHP's class, `use function` and `use const` imports, C# `using`
// aliases, Kotlin imports (with or without `as`).
std::vector<importedName> importedNames(const syntaxTree& t) {
  std::vector<importedName> out;
  for (TSNode n : syntaxNamedChildren(t.root())) {
    std::string_view k = syntaxKind(n);
    if (isScriptLanguage(t.language()) && k == "import_statement") {
      std::vector<std::string> names;
      for (TSNode c : syntaxNamedChildren(n))
        scriptImportNames(t, c, names);
      for (std::string& name : names)
        out.push_back({std::move(name), importBinds::any});
    } else if (t.language() == syntaxLanguage::rust && k == "use_declaration") {
      std::vector<std::string> names;
      if (auto arg = syntaxField(n, "argument"))
        rustUseNames(t, *arg, "", names);
      for (std::string& name : names)
        out.push_back({std::move(name), importBinds::any});
    } else if (t.language() == syntaxLanguage::php && k == "namespace_use_declaration") {
      phpUseNames(t, n, phpUseBinds(n, importBinds::type), out);
    } else if (t.language() == syntaxLanguage::java && k == "import_declaration") {
      std::vector<TSNode> parts = syntaxChildren(n);
      const bool single = std::none_of(parts.begin(), parts.end(), [](TSNode c) {
        return syntaxKind(c) == "static" || syntaxKind(c) == "asterisk";
      });
      std::vector<TSNode> named = syntaxNamedChildren(n);
      if (single && !named.empty())
        if (auto last = syntaxField(named[0], "name"))
          out.push_back({std::string(t.textOf(*last)), importBinds::type});
    } else if (t.language() == syntaxLanguage::csharp && k == "using_directive") {
      if (auto alias = syntaxField(n, "name"))
        out.push_back({std::string(t.textOf(*alias)), importBinds::type});
    } else if (t.language() == syntaxLanguage::kotlin && k == "import_list") {
      for (TSNode h : syntaxNamedChildren(n))
        if (syntaxKind(h) == "import_header")
          kotlinImportName(t, h, out);
    }
  }
  return out;
}

// A top-level declaration that clashes with an import of its name: any in a script or Rust
// (an `impl` declares no name), a type beside a Java, PHP class or C# alias import, a function
// beside a PHP `use function`, any beside a Kotlin import.
bool clashesWithImport(syntaxLanguage l, const syntaxDeclaration& d, importBinds binds) {
  if (!d.scope.empty())
    return false;
  if (isScriptLanguage(l))
    return isScriptBinding(d.kind);
  if (l == syntaxLanguage::rust)
    return d.kind != "impl_item";
  if (l == syntaxLanguage::kotlin)
    return true;
  if (binds == importBinds::type)
    return isSyntaxTypeKind(l, d.kind) && d.kind != "namespace_declaration";
  if (binds == importBinds::function)
    return d.kind == "function_definition";
  return false;
}

// Counts of the declarations of `name` by scope, kind and signature; the top-level imports of
// the name and the declarations they clash with are counted together as well.
std::map<std::string, size_t> signatures(const syntaxTree& t, std::string_view name) {
  std::map<std::string, size_t> out;
  const bool byParams = overloadsByParameters(t.language());
  const bool script = isScriptLanguage(t.language());
  for (const syntaxDeclaration& d : collectSyntaxDeclarations(t)) {
    if (d.name != name)
      continue;
    if (script && isScriptBinding(d.kind)) {
      ++out[d.scope + "|binding"];
      continue;
    }
    // A Swift type's extensions are one scope with it: a member declared in both is declared
    // twice.
    const std::string scope =
        t.language() == syntaxLanguage::swift ? "type:" + d.owner + "/" : d.scope;
    std::string key = scope + "|" + d.kind + "|" + d.role + "|" + d.receiver;
    // A TypeScript implementation is one whatever its parameters; overloads differ by theirs.
    const bool typed =
        t.language() == syntaxLanguage::typescript || t.language() == syntaxLanguage::tsx;
    if ((byParams && !(typed && d.role != "signature")) ||
        (t.language() == syntaxLanguage::python && d.role == "overload"))
      key += "|" + (usesTypeVariables(t.language())
                        ? eraseTypeVariables(t.language(), d.erased.empty() ? d.params : d.erased,
                                             d.typeVars, d.outerTypeVars)
                        : d.params);
    ++out[key];
  }
  std::vector<importedName> imported = importedNames(t);
  std::erase_if(imported, [&](const importedName& i) { return i.name != name; });
  if (!imported.empty()) {
    size_t& clash = out["|imported"];
    clash += imported.size();
    for (const syntaxDeclaration& d : collectSyntaxDeclarations(t))
      if (d.name == name && std::any_of(imported.begin(), imported.end(), [&](const auto& i) {
            return clashesWithImport(t.language(), d, i.binds);
          }))
        ++clash;
  }
  return out;
}

bool writtenAtMostOnce(std::string_view text, std::string_view name) {
  size_t first = text.find(name);
  return first == std::string_view::npos || text.find(name, first + 1) == std::string_view::npos;
}

size_t rowOf(TSNode n) {
  return ts_node_start_point(n).row;
}

// What a place the grammar cannot read is known by, wherever an edit moved it: its kind, the
// kind of the node around it, and what it holds (a missing token, which holds nothing: the bytes
// before it); and the node around it with its text and the place's offset in it.
struct errorMark {
  size_t start = 0;
  std::string own;
  std::string around;
  std::string_view text;
};
errorMark markOf(const syntaxTree& t, TSNode e) {
  constexpr size_t kBefore = 40;
  errorMark m;
  m.start = syntaxStart(e);
  TSNode parent = ts_node_parent(e);
  const std::string_view parentKind = ts_node_is_null(parent) ? "" : syntaxKind(parent);
  m.text = t.textOf(e);
  std::string_view held = m.text;
  if (ts_node_is_missing(e)) {
    const size_t from = m.start > kBefore ? m.start - kBefore : 0;
    held = std::string_view(t.text()).substr(from, m.start - from);
  }
  m.own = std::string(syntaxKind(e)) + "|" + std::string(parentKind) + "|" +
          std::to_string(std::hash<std::string_view>{}(held));
  if (!ts_node_is_null(parent))
    m.around = std::string(parentKind) + "|" +
               std::to_string(std::hash<std::string_view>{}(t.textOf(parent))) + "|" +
               std::to_string(m.start - syntaxStart(parent));
  return m;
}

// Whether the node around the error `e` of the result is one the original's grammar could not
// read either: the nearest around it that starts outside the change and stands in the original
// too (same kind, same start) held an error there. An edit beside such a region (a C# `#if` run
// of attributes above a type's last method) may change how the grammar recovers in it, and so
// the errors it reports there, without making the file any less readable.
bool withinUnreadable(const syntaxTree& before, TSNode e, size_t prefix, size_t oldEnd,
                      size_t newEnd) {
  if (!before.hasError())
    return false;
  for (TSNode up = ts_node_parent(e); !ts_node_is_null(up); up = ts_node_parent(up)) {
    if (ts_node_is_null(ts_node_parent(up)))
      return false; // the whole file is no region
    const size_t start = syntaxStart(up);
    if (start >= prefix && start < newEnd)
      continue;
    const size_t was = start < prefix ? start : start - newEnd + oldEnd;
    TSNode n = ts_node_descendant_for_byte_range(before.root(), static_cast<uint32_t>(was),
                                                 static_cast<uint32_t>(was));
    while (!ts_node_is_null(n) && syntaxStart(n) == was && syntaxKind(n) != syntaxKind(up))
      n = ts_node_parent(n);
    if (ts_node_is_null(n) || syntaxStart(n) != was || syntaxKind(n) != syntaxKind(up))
      continue;
    return ts_node_has_error(n);
  }
  return false;
}

// The first place of the result the grammar cannot read that the original did not have: none
// where every one is one of the original's, known by where it stands outside the change (its
// offset there, moved by the change's length below it), by what it holds with the node around
// it, or, where it takes in the change, by holding one of the original's whole. Lines play no
// part: the grammar's recovery may move an old error to another line, or take in new lines.
std::optional<TSNode> newError(const syntaxTree& before, const syntaxTree& result, size_t prefix,
                               size_t oldEnd, size_t newEnd) {
  std::vector<errorMark> had;
  if (before.hasError())
    for (TSNode e : before.errors())
      had.push_back(markOf(before, e));
  for (TSNode e : result.errors()) {
    const errorMark m = markOf(result, e);
    const size_t end = syntaxEnd(e);
    std::optional<size_t> was;
    if (end <= prefix)
      was = m.start;
    else if (m.start >= newEnd)
      was = m.start - newEnd + oldEnd;
    const bool takesInChange = m.start < newEnd && end > prefix;
    const bool known = std::any_of(had.begin(), had.end(), [&](const errorMark& h) {
      return (was && h.start == *was) || h.own == m.own ||
             (!m.around.empty() && h.around == m.around) ||
             (takesInChange && !h.text.empty() && base::contains(m.text, h.text));
    });
    if (!known && !withinUnreadable(before, e, prefix, oldEnd, newEnd))
      return e;
  }
  return std::nullopt;
}

} // namespace

base::Result<void> checkSyntaxEdit(const syntaxTree& before, const std::string& after,
                                   std::string_view languageWord, std::string_view shown,
                                   std::string_view name) {
  const std::string& old = before.text();
  size_t prefix = 0;
  const size_t limit = std::min(old.size(), after.size());
  while (prefix < limit && old[prefix] == after[prefix])
    ++prefix;
  size_t suffix = 0;
  while (suffix < limit - prefix &&
         old[old.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  const size_t oldEnd = old.size() - suffix;
  const size_t newEnd = after.size() - suffix;
  const std::string path = base::replaceAll(shown, "\\", "/");
  base::Result<syntaxTree> reparsed = before.reparse(after, prefix, oldEnd, newEnd);
  if (!reparsed)
    return base::fail(std::string(languageWord) + " edit of " + path +
                      " could not be checked: " + reparsed.error().message() + "; nothing changed");
  const syntaxTree& result = *reparsed;
  // A place the grammar cannot read that the original had never refuses an edit (the file
  // may well be valid: a construct newer than the grammar). A new one refuses it: as the edit's
  // fault where the grammar read the original whole, else as the grammar's, naming where it
  // could not read the original and how to write the change without it.
  if (result.hasError())
    if (std::optional<TSNode> e = newError(before, result, prefix, oldEnd, newEnd)) {
      const size_t row = rowOf(*e);
      if (!before.hasError())
        return base::fail(std::string(languageWord) + " edit would leave " + path +
                          " unparseable at line " + std::to_string(row + 1) + "; nothing changed");
      auto lineAt = [](std::string_view text, size_t at) {
        return static_cast<size_t>(
                   std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) +
               1;
      };
      // The original's place nearest to the new one, by the lines before the change.
      const size_t changed = lineAt(old, prefix);
      size_t near = 0;
      for (TSNode h : before.errors()) {
        const size_t line = rowOf(h) + 1;
        const auto distance = [&](size_t l) { return l > changed ? l - changed : changed - l; };
        if (near == 0 || distance(line) < distance(near))
          near = line;
      }
      const std::string word(languageWord);
      const std::string what = name.empty() ? std::string("the import") : std::string(name);
      const size_t firstLine = changed;
      const std::string how =
          oldEnd > prefix
              ? "replace_range_b64 with the lines of " + what + " from line " +
                    std::to_string(firstLine) + " replaces them unchecked"
              : "insert_b64 at line " + std::to_string(firstLine) + " writes it unchecked";
      return base::fail(word + " grammar cannot read " + path + " at line " + std::to_string(near) +
                        " (" + what + " stands at line " + std::to_string(firstLine) +
                        "); nothing changed (if it is valid " + word + ", " + how + ")");
    }
  // A name written fewer than twice cannot be declared twice: most edits end here.
  if (name.empty() || writtenAtMostOnce(after, name))
    return {};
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

} // namespace edit

namespace edit {

namespace {

// An impl block's type without its type arguments, and its trait; both without blanks.
struct implHeader {
  std::string type;     // as written
  std::string baseType; // `Foo` of `Foo<T>`
  std::string trait;    // empty for an inherent impl
};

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
  std::optional<luaAssignment> a = luaSingleAssignment(t, n);
  if (!a || syntaxKind(a->value) != "table")
    return std::nullopt;
  return a->target;
}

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

bool isExportDefault(TSNode n) {
  if (syntaxKind(n) != "export_statement")
    return false;
  for (TSNode c : syntaxChildren(n))
    if (syntaxKind(c) == "default")
      return true;
  return false;
}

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

std::optional<syntaxReplacement> findSyntaxStatement(const syntaxTree& tree,
                                                     syntaxStatementKind kind,
                                                     std::string_view name,
                                                     std::string_view block) {
  const std::string wanted = withoutBlanks(name);
  std::optional<implHeader> own;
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
      if (syntaxKind(n) == "export_statement")
        if (auto d = syntaxField(n, "declaration"))
          inner = *d;
      if (syntaxKind(inner) == "ambient_declaration")
        for (TSNode c : syntaxNamedChildren(inner))
          if (syntaxKind(c) == "lexical_declaration" || syntaxKind(c) == "variable_declaration")
            inner = c;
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
      if (h.baseType != wanted && h.type != wanted)
        break;
      if (own && h.trait != own->trait)
        break;
      // The type written as in the new text settles it; else the first of the type stands.
      if (own && h.type == own->type) {
        found = n;
        return syntaxReplacement{syntaxStart(n), syntaxEnd(n)};
      }
      match = !found;
      break;
    }
    }
    if (match && !found) {
      found = n;
      if (kind != syntaxStatementKind::rustImpl)
        break;
    }
  }
  if (!found)
    return std::nullopt;
  // A comment after it on its last line is about the old value: it goes with it.
  size_t end = syntaxEnd(*found);
  TSNode next = ts_node_next_sibling(*found);
  if (!ts_node_is_null(next) && base::hasSuffix(syntaxKind(next), "comment") &&
      ts_node_start_point(next).row == ts_node_end_point(*found).row)
    end = syntaxEnd(next);
  return syntaxReplacement{syntaxStart(*found), end};
}

} // namespace edit
