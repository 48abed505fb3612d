/*
 * Finds, in a parsed JavaScript or TypeScript tree, the declarations of one name that stand below
 * the module's level and the function-valued members of object literals, and builds refusal texts
 * when there are several or none. Each finder walks the tree with an explicit stack of nodes and
 * depths instead of recursion, and stops descending past kScriptScopeDepth.
 * scriptInnerDeclarations records the line where it stopped, so chooseScriptInner can refuse
 * rather than report nothing. Both finders return spans from a statement's start to its last
 * non-blank byte, sorted by start. The remaining helpers rewrite a replacement text: its member
 * form, its export, default and declare words, and a parse of a member block inside a wrapping
 * object.
 */
#include "edit/js_scopes.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace edit {

namespace {

// Deeper than any real source's nesting; a hostile file cannot exhaust memory here.
constexpr size_t kScriptScopeDepth = 400;

// The node types that are a function written as a value. They are used both to mark a declarator
// as binding a function and to label the function a walk enters.
bool isScriptFunctionValue(std::string_view k) {
  return k == "arrow_function" || k == "function_expression" || k == "function" ||
         k == "generator_function";
}

// Whether a statement stands in a function's body or a block, not at the module's or a
// namespace's own level.
bool standsInBlock(TSNode statement) {
  // Example: in `function f() { const x = 1; }` the declaration's parent is a statement_block
  // owned by a function, so the result is true. In `namespace N { const x = 1; }` the block's
  // owner is internal_module, so it is false. Statements of a switch case have no statement_block
  // around them, which is why cases are checked separately.
  TSNode parent = ts_node_parent(statement);
  if (ts_node_is_null(parent))
    return false;
  std::string_view k = syntaxKind(parent);
  if (k == "switch_case" || k == "switch_default")
    return true;
  if (k != "statement_block")
    return false;
  TSNode owner = ts_node_parent(parent);
  if (ts_node_is_null(owner))
    return true;
  std::string_view o = syntaxKind(owner);
  return o != "internal_module" && o != "module" && o != "ambient_declaration";
}

// Moves end back over trailing whitespace but never below start, so an all-blank span yields
// start.
size_t pastLastByte(const std::string& text, size_t start, size_t end) {
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
    --end;
  return end;
}

// Where a candidate stands, as a refusal names it.
std::string scriptPlace(const scriptInnerDeclaration& d) {
  return "line " + std::to_string(d.line) +
         (d.function.empty() ? " in a block at the top level" : " inside " + d.function);
}

} // namespace

// Walks the tree depth first. Each frame carries the label of the innermost function its node
// stands in. Matching declarations that standsInBlock places in a block are recorded, and the
// values and bodies below them are still pushed, so nested functions are searched too.
scriptInnerScan scriptInnerDeclarations(const syntaxTree& tree, std::string_view name) {
  scriptInnerScan scan;
  const std::string& text = tree.text();
  // An empty name, or one that appears nowhere in the raw text, returns an empty scan without
  // walking.
  if (name.empty() || text.find(name) == std::string::npos)
    return scan;
  // One pending node, with its depth from the root and the function label it hands to declarations
  // found below it.
  struct frame {
    TSNode node;
    size_t depth;
    std::string function;
  };
  std::vector<frame> stack{{tree.root(), 0, ""}};
  // Nodes deeper than kScriptScopeDepth are not pushed, so their subtree is never searched. Only
  // the first such node's line is kept in cutAtLine.
  auto push = [&](TSNode n, size_t depth, const std::string& function) {
    if (depth > kScriptScopeDepth) {
      if (scan.cutAtLine == 0)
        scan.cutAtLine = syntaxLine(n);
      return;
    }
    stack.push_back({n, depth, function});
  };
  std::vector<scriptInnerDeclaration> found;
  while (!stack.empty()) {
    frame f = std::move(stack.back());
    stack.pop_back();
    std::vector<TSNode> children = syntaxNamedChildren(f.node);
    // Children are pushed in reverse so that the stack pops them in source order. The final sort
    // still fixes the order of the results.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      TSNode c = *it;
      std::string_view kind = syntaxKind(c);
      const size_t depth = f.depth + 1;
      // Every declarator of the statement is gathered together with the names its pattern binds. A
      // destructuring `const {a, b} = o` therefore gives two bound pairs for one declarator.
      if (kind == "lexical_declaration" || kind == "variable_declaration") {
        const bool inBlock = standsInBlock(c);
        std::vector<std::pair<TSNode, TSNode>> bound;
        std::vector<TSNode> declarators;
        for (TSNode v : syntaxNamedChildren(c))
          if (syntaxKind(v) == "variable_declarator") {
            declarators.push_back(v);
            if (auto nm = syntaxField(v, "name")) {
              std::vector<TSNode> names;
              patternNames(*nm, names);
              for (TSNode n : names)
                bound.emplace_back(v, n);
            }
          }
        // Declarations at the module's or a namespace's own level are not recorded, but their
        // values are still walked below.
        if (inBlock)
          for (const auto& [v, nm] : bound) {
            if (tree.textOf(nm) != name)
              continue;
            scriptInnerDeclaration d;
            d.node = v;
            d.kind = "variable_declarator";
            // `const f = () => {}` gets the kind "variable_declarator function". This happens only
            // when the bound name node is a plain identifier.
            if (auto value = syntaxField(v, "value"); value &&
                                                      isScriptFunctionValue(syntaxKind(*value)) &&
                                                      syntaxKind(nm) == "identifier")
              d.kind += " function";
            // The span covers the whole statement c, not just the declarator, so replacing it
            // replaces the keyword and the semicolon too.
            d.start = syntaxStart(c);
            d.end = pastLastByte(text, d.start, syntaxEnd(c));
            d.line = syntaxLine(c);
            d.function = f.function;
            // Set when the statement binds more than one name. chooseScriptInner refuses such a
            // match, because replacing the statement would also replace the other names.
            d.several = bound.size() > 1;
            found.push_back(std::move(d));
          }
        // A value's functions are known by the one name it is bound to (`Row.onClick` of
        // `const Row = forwardRef(…)`).
        for (auto v = declarators.rbegin(); v != declarators.rend(); ++v)
          if (auto value = syntaxField(*v, "value")) {
            auto nm = syntaxField(*v, "name");
            const bool named = nm && syntaxKind(*nm) == "identifier";
            // Only values are pushed. A destructuring target keeps the enclosing label for what
            // stands inside its value.
            push(*value, depth, named ? std::string(tree.textOf(*nm)) : f.function);
          }
        // The declaration's names are not walked. Only the declarator values pushed above are
        // walked.
        continue;
      }
      if (kind == "function_declaration" || kind == "generator_function_declaration" ||
          kind == "class_declaration" || kind == "abstract_class_declaration") {
        auto nm = syntaxField(c, "name");
        const std::string own = nm ? std::string(tree.textOf(*nm)) : std::string();
        // A function or class declaration is recorded only when standsInBlock places it in a
        // block.
        if (own == name && standsInBlock(c)) {
          scriptInnerDeclaration d;
          d.node = c;
          d.kind = std::string(kind);
          d.start = syntaxStart(c);
          d.end = pastLastByte(text, d.start, syntaxEnd(c));
          d.line = syntaxLine(c);
          d.function = f.function;
          found.push_back(std::move(d));
        }
        // A function labels what is below it with its own name, and an unnamed one with an empty
        // string. A class keeps the outer label, so its methods take theirs from method_definition
        // below.
        const bool function = base::contains(kind, "function");
        push(c, depth, function ? own : f.function);
        continue;
      }
      if (kind == "method_definition" || kind == "field_definition" ||
          kind == "public_field_definition") {
        std::optional<TSNode> nm = syntaxField(c, "name");
        if (!nm)
          nm = syntaxField(c, "property");
        // A method or field labels its body with its name field, or with its property field when
        // there is no name field. With neither, the outer label stays.
        push(c, depth, nm ? std::string(tree.textOf(*nm)) : f.function);
        continue;
      }
      // A named function expression (`replace(re, function replacer(m) {…})`) is the function
      // its name reaches: a text for it is put where it stands.
      // (A declarator's value is its declarator's.)
      if (isScriptFunctionValue(kind) && syntaxKind(f.node) != "variable_declarator" &&
          syntaxKind(ts_node_parent(c)) != "variable_declarator")
        if (auto own = syntaxField(c, "name"); own && tree.textOf(*own) == name) {
          // Recorded with the kind function_expression, whatever the node's exact type.
          scriptInnerDeclaration d;
          d.node = c;
          d.kind = "function_expression";
          d.start = syntaxStart(c);
          d.end = pastLastByte(text, d.start, syntaxEnd(c));
          d.line = syntaxLine(c);
          d.function = f.function;
          found.push_back(std::move(d));
        }
      // Only a function outside every labelled one gets its own label here; a function nested in a
      // named one keeps that name. An unnamed one becomes "the function at line N", which
      // chooseScriptInner never suggests as a qualifier.
      if (isScriptFunctionValue(kind) && f.function.empty()) {
        auto own = syntaxField(c, "name");
        push(c, depth,
             own ? std::string(tree.textOf(*own))
                 : "the function at line " + std::to_string(syntaxLine(c)));
        continue;
      }
      // Any other node is walked under the current label.
      push(c, depth, f.function);
    }
  }
  // A stable sort keeps discovery order for equal starts. For example, two names bound by one
  // statement share that statement's start.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  scan.found = std::move(found);
  return scan;
}

// Filters the scan by the comma-separated kinds and, when a qualifier is given, by an exactly
// equal function label. It then refuses when nothing matched but the walk was cut, when several
// matched, or when the one match shares its statement with other names.
base::Result<std::optional<scriptInnerDeclaration>>
chooseScriptInner(const scriptInnerScan& scan, std::string_view name, std::string_view qualifier,
                  std::string_view kinds, std::string_view languageWord, std::string_view path) {
  // Kinds are compared exactly: "variable_declarator" does not match "variable_declarator
  // function", so a caller lists every kind it accepts.
  const std::vector<std::string> wanted = base::split(kinds, ",");
  std::vector<scriptInnerDeclaration> inner;
  for (const scriptInnerDeclaration& d : scan.found)
    if (std::find(wanted.begin(), wanted.end(), d.kind) != wanted.end() &&
        (qualifier.empty() || d.function == qualifier))
      inner.push_back(d);
  const std::string named(name);
  if (inner.empty()) {
    // With no match and a cut walk, the name could still be declared past the cut, so the edit is
    // refused rather than reported as absent.
    if (scan.cutAtLine != 0)
      return base::fail(std::string(languageWord) + " edit cannot tell whether " + named +
                        " is declared below line " + std::to_string(scan.cutAtLine) + " of " +
                        std::string(path) +
                        ": the code there nests deeper than the edit looks; nothing changed "
                        "(replace_range_b64 with the lines of " +
                        named + " edits it)");
    // Nothing was found and the walk was complete: the result is an empty optional, not an error.
    return std::optional<scriptInnerDeclaration>();
  }
  if (inner.size() > 1) {
    std::string where;
    for (const scriptInnerDeclaration& d : inner)
      where += (where.empty() ? "" : ", ") + scriptPlace(d);
    // A function that holds one of them alone and has a name qualifies it.
    std::string hint = " (replace_range_b64 with its lines edits the one meant)";
    for (const scriptInnerDeclaration& d : inner) {
      // Example: with two candidates in load and one in save, the first candidate alone in its
      // function is the one in save, so the hint names save.name. If no candidate is alone with a
      // real name, the generic hint stays.
      const bool alone = std::count_if(inner.begin(), inner.end(), [&](const auto& o) {
                           return o.function == d.function;
                         }) == 1;
      if (alone && !d.function.empty() && !base::hasPrefix(d.function, "the function at line")) {
        hint = " (qualify the name by the function it stands in: " + d.function + "." + named + ")";
        break;
      }
    }
    return base::fail("ambiguous " + named + ": " + where + hint);
  }
  const scriptInnerDeclaration& d = inner.front();
  // A single match is still refused when its statement binds other names, since its span covers
  // them too.
  if (d.several)
    return base::fail("ambiguous " + named + ": the statement at line " + std::to_string(d.line) +
                      " declares other names beside it");
  return std::optional<scriptInnerDeclaration>(d);
}

namespace {

// The name an object literal is bound to, as written without blanks; empty when none.
std::string objectBinding(const syntaxTree& tree, TSNode object, size_t depth) {
  // Climbs through the wrappers first, so that `x = ({…} as const)` still reaches the assignment.
  // The binding is then read from the first parent that is not a wrapper.
  TSNode n = object;
  TSNode p = ts_node_parent(n);
  // Wrappers that leave the object what the name holds: `{…} as const`, `({…})`, `{…}!`.
  while (!ts_node_is_null(p) &&
         (syntaxKind(p) == "as_expression" || syntaxKind(p) == "satisfies_expression" ||
          syntaxKind(p) == "parenthesized_expression" || syntaxKind(p) == "non_null_expression")) {
    n = p;
    p = ts_node_parent(p);
  }
  // depth counts the enclosing objects climbed by the recursion through pairs below. Past
  // kScriptScopeDepth the object counts as bound to no name.
  if (ts_node_is_null(p) || depth > kScriptScopeDepth)
    return {};
  std::string_view k = syntaxKind(p);
  auto is = [&](std::optional<TSNode> f) { return f && ts_node_eq(*f, n); };
  auto bare = [&](TSNode x) {
    std::string out;
    for (char c : tree.textOf(x))
      if (!std::isspace(static_cast<unsigned char>(c)))
        out += c;
    return out;
  };
  // Only a plain identifier binds; `const {a} = {…}` gives no name.
  if (k == "variable_declarator" && is(syntaxField(p, "value"))) {
    auto nm = syntaxField(p, "name");
    return nm && syntaxKind(*nm) == "identifier" ? std::string(tree.textOf(*nm)) : std::string();
  }
  // The assignment's left side is returned as written with its blanks removed, so `module .
  // exports = {…}` gives module.exports.
  if (k == "assignment_expression" && is(syntaxField(p, "right")))
    if (auto left = syntaxField(p, "left"))
      return bare(*left);
  // A pair's object value is named through its enclosing object: `config = { handlers: {…} }`
  // gives config.handlers. A key that is not a property_identifier, or an enclosing object bound
  // to no name, gives an empty name.
  if (k == "pair" && is(syntaxField(p, "value"))) {
    TSNode outer = ts_node_parent(p);
    auto key = syntaxField(p, "key");
    if (ts_node_is_null(outer) || !key || syntaxKind(*key) != "property_identifier")
      return {};
    std::string above = objectBinding(tree, outer, depth + 1);
    return above.empty() ? above : above + "." + std::string(tree.textOf(*key));
  }
  return {};
}

// A member's own name: a method's, a pair's key (unquoted).
std::string objectMemberKey(const syntaxTree& tree, TSNode member) {
  // A pair's name is its key field and any other member's is its name field. A string key loses
  // its first and last character, the quotes, so `'parse': …` gives parse.
  std::optional<TSNode> key = syntaxField(member, syntaxKind(member) == "pair" ? "key" : "name");
  if (!key)
    return {};
  std::string_view text = tree.textOf(*key);
  if (syntaxKind(*key) == "string" && text.size() >= 2)
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

} // namespace

// Walks every node with a depth-bounded stack. At each object literal it checks the named children
// for a method, or a pair whose value is a function, whose key equals name.
std::vector<scriptObjectMember> scriptObjectMembers(const syntaxTree& tree, std::string_view name) {
  std::vector<scriptObjectMember> out;
  const std::string& text = tree.text();
  if (name.empty() || text.find(name) == std::string::npos)
    return out;
  std::vector<std::pair<TSNode, size_t>> stack{{tree.root(), 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (syntaxKind(n) == "object")
      for (TSNode m : syntaxNamedChildren(n)) {
        std::string_view k = syntaxKind(m);
        std::optional<TSNode> value = k == "pair" ? syntaxField(m, "value") : std::nullopt;
        if (!(k == "method_definition" || (value && isScriptFunctionValue(syntaxKind(*value)))) ||
            objectMemberKey(tree, m) != name)
          continue;
        scriptObjectMember member;
        member.node = m;
        member.method = k == "method_definition";
        // Scans the member's leading children: a get or set keyword sets accessor, and the first
        // named child ends the scan, so nothing after the key is looked at.
        for (TSNode w : syntaxChildren(m))
          if (syntaxKind(w) == "get" || syntaxKind(w) == "set")
            member.accessor = std::string(syntaxKind(w));
          else if (ts_node_is_named(w))
            break;
        member.start = syntaxStart(m);
        member.end = pastLastByte(text, member.start, syntaxEnd(m));
        member.line = syntaxLine(m);
        // The binding is computed for the object holding the member, with objectBinding's
        // recursion starting at depth 0.
        member.binding = objectBinding(tree, n, 0);
        out.push_back(std::move(member));
      }
    // Objects inside a matched member are still walked, so members of nested objects are found
    // too. Below kScriptScopeDepth no children are pushed and nothing records the stop.
    if (depth < kScriptScopeDepth) {
      std::vector<TSNode> children = syntaxNamedChildren(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.emplace_back(*it, depth + 1);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

// Searches all nodes depth first until one object literal's binding, spelled as objectBinding
// spells it without blanks, equals the given one exactly.
bool scriptObjectBound(const syntaxTree& tree, std::string_view binding) {
  std::vector<std::pair<TSNode, size_t>> stack{{tree.root(), 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (syntaxKind(n) == "object" && objectBinding(tree, n, 0) == binding)
      return true;
    if (depth < kScriptScopeDepth)
      for (TSNode c : syntaxNamedChildren(n))
        stack.emplace_back(c, depth + 1);
  }
  return false;
}

// Works on the text alone. It accepts an optional `async `, then `function`, then an optional `*`,
// and then the name must follow; otherwise the text is returned unchanged. Example: as a method,
// `async function* parse(a) {…}` becomes `async *parse(a) {…}`. As a pair, `function parse(a) {…}`
// becomes `parse: function parse(a) {…}`.
std::string scriptMemberForm(std::string_view text, std::string_view name, bool method) {
  const std::string sent(text);
  size_t at = 0;
  std::string async;
  if (base::hasPrefix(text, "async ")) {
    async = "async ";
    // Skips the blanks after `async `. A text that has nothing else there yields npos and is
    // returned as sent.
    at = text.find_first_not_of(" \t", 6);
  }
  if (at == std::string_view::npos || text.compare(at, 8, "function") != 0)
    return sent;
  size_t after = text.find_first_not_of(" \t", at + 8);
  if (after == std::string_view::npos)
    return sent;
  std::string star;
  if (text[after] == '*') {
    star = "*";
    after = text.find_first_not_of(" \t", after + 1);
  }
  if (after == std::string_view::npos || text.compare(after, name.size(), name) != 0)
    return sent;
  if (!method)
    return std::string(name) + ": " + sent;
  return async + star + std::string(text.substr(after));
}

// Wraps the block as the body of an object assigned to a fixed name and parses that. Members
// written as methods, pairs, shorthands or spreads then become the object's named children.
syntaxStandIn scriptObjectStandIn(syntaxLanguage language, std::string_view block) {
  syntaxStandIn out;
  const std::string header = "Q__ = {\n";
  // One more than the number of newlines: the block's own line count. It sizes literalLines and
  // clamps every reported row.
  const size_t lineCount = static_cast<size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
  out.literalLines.assign(lineCount, false);
  base::Result<syntaxTree> parsed =
      syntaxTree::parse(language, header + std::string(block) + "\n};\n");
  if (!parsed) {
    // A parse that fails outright is reported at the block's first line, with no declarations.
    out.errorLine = 1;
    return out;
  }
  const syntaxTree& t = *parsed;
  auto textRow = [&](TSNode n) {
    const size_t row = ts_node_start_point(n).row;
    // The header takes tree row 0, so tree row r is block line r - 1, counted from zero, and the
    // rows of the closing `};` clamp to the last block line. Example: an error on tree row 3 gives
    // textRow 2 and errorLine 3.
    return std::min(row == 0 ? 0 : row - 1, lineCount - 1);
  };
  if (std::optional<TSNode> error = t.firstError())
    out.errorLine = textRow(*error) + 1;
  std::optional<TSNode> object;
  std::vector<std::pair<TSNode, size_t>> stack{{t.root(), 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    const size_t from = ts_node_start_point(n).row, to = ts_node_end_point(n).row;
    // The first object node the walk reaches is kept as the one whose members are listed.
    if (!object && syntaxKind(n) == "object")
      object = n;
    // A node on a single line cannot hold a literal's continuation lines, so its subtree is
    // skipped.
    if (to == from || depth > kScriptScopeDepth)
      continue;
    // Lines that continue a string or template begun on an earlier line keep their layout.
    if (base::contains(syntaxKind(n), "string")) {
      // Marks every line of a multi-line string or template after its first one, mapping tree rows
      // to block lines by subtracting the header row.
      for (size_t row = from + 1; row <= to; ++row)
        if (row >= 1 && row - 1 < lineCount)
          out.literalLines[row - 1] = true;
      continue;
    }
    for (TSNode c : syntaxChildren(n))
      stack.emplace_back(c, depth + 1);
  }
  if (object)
    for (TSNode m : syntaxNamedChildren(*object)) {
      std::string_view k = syntaxKind(m);
      if (k != "method_definition" && k != "pair" && k != "shorthand_property_identifier" &&
          k != "spread_element")
        continue;
      syntaxDeclaration d;
      // Shorthand properties and spreads use their whole text as the name, so a spread is named
      // `...base`.
      d.name = k == "method_definition" || k == "pair" ? objectMemberKey(t, m)
                                                       : std::string(t.textOf(m));
      // Every member is given the same kind, whatever form it was written in.
      d.kind = "method_definition";
      d.line = textRow(m) + 1;
      out.declarations.push_back(std::move(d));
    }
  return out;
}

std::string scriptObjectMemberRefusal(const std::vector<scriptObjectMember>& members,
                                      std::string_view name) {
  std::string where, qualified;
  for (const scriptObjectMember& m : members) {
    where += (where.empty() ? "line " : ", line ") + std::to_string(m.line) +
             (m.binding.empty() ? " in an object bound to no name" : " in " + m.binding);
    if (qualified.empty() && !m.binding.empty())
      qualified = m.binding + "." + std::string(name);
  }
  return std::string(name) + " is a member of an object literal only (" + where +
         "); nothing changed (" +
         (qualified.empty() ? "replace_range_b64 with its lines edits it"
                            : qualified + " names it") +
         ")";
}

namespace {

// `text` at `at` starts with the word `w`: followed by a blank, not by more of a name.
bool scriptWordAt(std::string_view text, size_t at, std::string_view w) {
  // The word must be followed by a blank inside the text. A word at the very end, or one followed
  // by `{` or by a letter, does not count, so `exports` and `export{` are not `export`.
  if (text.compare(at, w.size(), w) != 0)
    return false;
  const size_t after = at + w.size();
  return after < text.size() &&
         (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r');
}

size_t pastBlanks(std::string_view text, size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
    ++at;
  return at;
}

struct scriptWords {
  bool exported = false, byDefault = false, ambient = false;
  size_t end = 0; // past the words and the blanks after them
};

// Reads `export`, then `default` only right after it, then `declare`, each followed by its blanks.
// Example: `export default class A` sets exported and byDefault and puts end at `class`.
scriptWords leadingWords(std::string_view text, size_t at) {
  scriptWords w;
  w.end = at;
  if (scriptWordAt(text, w.end, "export")) {
    w.exported = true;
    w.end = pastBlanks(text, w.end + 6);
    if (scriptWordAt(text, w.end, "default")) {
      w.byDefault = true;
      w.end = pastBlanks(text, w.end + 7);
    }
  }
  if (scriptWordAt(text, w.end, "declare")) {
    w.ambient = true;
    w.end = pastBlanks(text, w.end + 7);
  }
  return w;
}

// Where a text's code starts: past its comments and decorators.
size_t scriptCodeStart(std::string_view with) {
  // Skips whitespace, block comments, line comments and any line that starts with `@`. An unclosed
  // block comment, or a text holding nothing else, returns the text's size.
  size_t at = 0;
  while (at < with.size()) {
    at = with.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos)
      return with.size();
    std::string_view rest = with.substr(at);
    if (base::hasPrefix(rest, "/*")) {
      size_t close = rest.find("*/");
      if (close == std::string_view::npos)
        return with.size();
      at += close + 2;
    } else if (base::hasPrefix(rest, "//") || base::hasPrefix(rest, "@")) {
      size_t eol = rest.find('\n');
      at = eol == std::string_view::npos ? with.size() : at + eol + 1;
    } else {
      break;
    }
  }
  return at;
}

} // namespace

// Takes the union of the words. export is kept when either text has it, and default is taken from
// old only when the new text brings no export of its own. declare is kept when either text has it,
// but only outside an ambient context. When the result differs from the new text's own words,
// those words are replaced after its comments and decorators.
std::string scriptDeclarationWords(std::string_view old, std::string with, bool ambientContext) {
  const scriptWords was = leadingWords(old, 0);
  const size_t code = scriptCodeStart(with);
  // A text holding only comments and decorators is returned as sent.
  if (code >= with.size())
    return with;
  const scriptWords sent = leadingWords(with, code);
  const bool exported = sent.exported || was.exported;
  // Example: old `export default function f` and new `function f(){}` give `export default
  // function f(){}`. A new `export function f(){}` keeps its own export, and no default is added.
  const bool byDefault = sent.byDefault || (was.byDefault && !sent.exported);
  // In an ambient context declare is never written. A `declare` the new text brings makes the
  // words differ, so the rebuild drops it.
  const bool ambient = !ambientContext && (sent.ambient || was.ambient);
  if (exported == sent.exported && byDefault == sent.byDefault && ambient == sent.ambient)
    return with;
  std::string words;
  if (exported)
    words += "export ";
  if (byDefault)
    words += "default ";
  if (ambient)
    words += "declare ";
  return with.substr(0, code) + words + with.substr(sent.end);
}

bool inScriptAmbientContext(TSNode n) {
  // A `declare` above a block the node stands in (a namespace's, a module's, `declare
  // global`'s); the declaration's own `declare` stands above no block of it.
  bool inBlock = false;
  // Walks from the node up to the root. A statement_block must be met before the
  // ambient_declaration for the node to count as inside it.
  for (TSNode p = n; !ts_node_is_null(p); p = ts_node_parent(p)) {
    if (syntaxKind(p) == "statement_block")
      inBlock = true;
    else if (inBlock && syntaxKind(p) == "ambient_declaration")
      return true;
  }
  return false;
}

} // namespace edit
