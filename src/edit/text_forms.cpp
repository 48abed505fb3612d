/*
 * Detects new texts in forms that an upsert verb does not handle and words the refusal for each: a
 * script function assigned to a member, a Kotlin object handed to the class verb, and a PHP method
 * handed to the function verb. Each check parses or scans the text on its own and looks only at
 * its first statement or line that is not a comment. unsupportedTextForm returns nullopt when no
 * check matches.
 */
#include "edit/text_forms.h"

#include <algorithm>

#include "base/text.h"

namespace edit {

namespace {

bool isScript(syntaxLanguage l) {
  return l == syntaxLanguage::javascript || l == syntaxLanguage::typescript ||
         l == syntaxLanguage::tsx;
}

// These are the function-valued kinds of the script grammars; a member assigned a class or a
// number is not reported.
bool isFunctionValue(std::string_view kind) {
  return kind == "function_expression" || kind == "function" || kind == "arrow_function" ||
         kind == "generator_function";
}

// The member a script text assigns a function to (`Runner.prototype.grep`), as written.
std::optional<std::string> assignedMember(syntaxLanguage language, std::string_view text) {
  base::Result<syntaxTree> tree = syntaxTree::parse(language, std::string(text));
  if (!tree)
    return std::nullopt;
  for (TSNode statement : syntaxNamedChildren(tree->root())) {
    if (base::contains(syntaxKind(statement), "comment"))
      continue;
    std::vector<TSNode> inner = syntaxNamedChildren(statement);
    if (syntaxKind(statement) != "expression_statement" || inner.empty() ||
        syntaxKind(inner[0]) != "assignment_expression")
      return std::nullopt;
    auto left = syntaxField(inner[0], "left");
    auto right = syntaxField(inner[0], "right");
    if (!left || !right || syntaxKind(*left) != "member_expression" ||
        !isFunctionValue(syntaxKind(*right)))
      return std::nullopt;
    // The left side is returned as written, spacing included, for the message.
    return std::string(tree->textOf(*left));
  }
  return std::nullopt;
}

// The name of the Kotlin `object` a text declares first.
std::optional<std::string> kotlinObject(std::string_view text) {
  base::Result<syntaxTree> tree = syntaxTree::parse(syntaxLanguage::kotlin, std::string(text));
  if (!tree)
    return std::nullopt;
  for (TSNode n : syntaxNamedChildren(tree->root())) {
    if (base::contains(syntaxKind(n), "comment"))
      continue;
    // Only a leading object counts; a class declared before it yields nullopt.
    if (syntaxKind(n) != "object_declaration")
      return std::nullopt;
    for (TSNode c : syntaxNamedChildren(n))
      if (syntaxKind(c) == "type_identifier")
        return std::string(tree->textOf(c));
    return std::nullopt;
  }
  return std::nullopt;
}

// The first line of a PHP text that is not a comment or an attribute, when it declares a method:
// `function` after a visibility or another member's modifier.
std::optional<std::string> phpMethodLine(std::string_view text) {
  // Lines starting with "#" include PHP `#[...]` attributes, and lines starting with "*" are
  // docblock continuations.
  for (const std::string& line : base::split(text, "\n")) {
    std::string t = base::trimSpace(line);
    if (t.empty() || base::hasPrefix(t, "//") || base::hasPrefix(t, "#") ||
        base::hasPrefix(t, "/*") || base::hasPrefix(t, "*"))
      continue;
    std::string_view rest = t;
    bool modified = false;
    // Strips modifiers in any order until none is left, each needing a blank after it: `final
    // public function &f()` loses `final`, then `public`, leaving `function &f()`.
    for (bool more = true; more;) {
      more = false;
      for (std::string_view word :
           {"public", "protected", "private", "static", "abstract", "final"})
        if (base::hasPrefix(rest, word) && rest.size() > word.size() &&
            (rest[word.size()] == ' ' || rest[word.size()] == '\t')) {
          rest.remove_prefix(word.size());
          // The min keeps remove_prefix in range when find_first_not_of returns npos.
          rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
          modified = more = true;
        }
    }
    // At least one modifier is required, so a bare `function f()` stays a plain function. 8 is the
    // length of "function", and `&` admits a by-reference return such as `function&get()`.
    if (modified && base::hasPrefix(rest, "function") && rest.size() > 8 &&
        (rest[8] == ' ' || rest[8] == '\t' || rest[8] == '&'))
      return t;
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> unsupportedTextForm(syntaxLanguage language, std::string_view kinds,
                                               std::string_view name, std::string_view text) {
  if (isScript(language) && base::contains(kinds, "function_declaration")) {
    std::optional<std::string> member = assignedMember(language, text);
    const std::string written = base::trimSpace(name);
    // A name such as `Runner.prototype.grep` is refused even when the text itself is no
    // assignment.
    if (!member && base::contains(written, ".prototype."))
      member = written;
    if (member)
      return "a function assigned to " + *member +
             " is no declaration a js verb upserts; nothing changed (replace_range_b64 replaces "
             "the lines of the assignment)";
  }
  // This is an exact match on the kinds, unlike the substring test used for scripts.
  if (language == syntaxLanguage::kotlin && kinds == "class_declaration")
    if (std::optional<std::string> object = kotlinObject(text))
      return "the new text declares object " + *object +
             ", which no kotlin verb upserts whole; nothing changed (kotlin_fun_upsert_b64 " +
             *object + ".<fun> replaces one of its functions, replace_range_b64 the whole object)";
  if (language == syntaxLanguage::php && kinds == "function_definition")
    if (std::optional<std::string> method = phpMethodLine(text))
      return "the new text declares a method (" + *method +
             "), which php_func_upsert_b64 does not upsert; nothing changed "
             "(php_method_upsert_b64 " +
             base::trimSpace(name) + " replaces or adds it in its class)";
  return std::nullopt;
}

} // namespace edit
