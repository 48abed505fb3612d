// Random declaration upserts into real repositories: each trial picks, with a seeded generator,
// a source file, a declaration in it and the verb that edits it, and sends the declaration's own
// text under the name that reaches it (bare at the top level, `Type.name` for a member,
// `function.name` for one nested in a function). The file must come back as it was: an edit that
// answers with another text (a second declaration appended, another one replaced) is wrong; a
// refusal is counted apart.
//
//   random_edits [--seed N] [--trials N] [--show] REPO...
//
// --trials is per language (JavaScript, TypeScript and TSX get twice as many); --show prints
// each refused and wrong trial. The table: per language, tried / right / refused / wrong.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "edit/lang_decls.h"
#include "edit/syntax_decls.h"
#include "edit/syntax_tree.h"

namespace fs = std::filesystem;

namespace {

using edit::syntaxLanguage;

// One candidate file. `repo` is the last component of the root folder given on the command line
// and names the repository in the table. `path` is the full path used to read the file. `shown` is
// passed to the upsert as the file's path.
struct source {
  std::string repo;
  fs::path path;
  std::string shown; // the path in the repository
};

// Per-language counts. Each counted trial adds to exactly one of `right`, `refused` or `wrong`, so
// `tried` is their sum. `repos` lists each repository that gave at least one counted trial,
// without duplicates and in the order first seen.
struct tally {
  int tried = 0, right = 0, refused = 0, wrong = 0;
  std::vector<std::string> repos;
};

// This string is the key of the `files`, `languages` and `table` maps in `main`. Because
// `std::map` keeps keys sorted, languages are sampled and printed in alphabetical order. Any other
// language maps to the empty string, and `main` skips its files.
std::string languageName(syntaxLanguage l) {
  switch (l) {
  case syntaxLanguage::javascript:
    return "javascript";
  case syntaxLanguage::typescript:
    return "typescript";
  case syntaxLanguage::tsx:
    return "tsx";
  case syntaxLanguage::python:
    return "python";
  case syntaxLanguage::ruby:
    return "ruby";
  case syntaxLanguage::lua:
    return "lua";
  case syntaxLanguage::csharp:
    return "csharp";
  case syntaxLanguage::php:
    return "php";
  case syntaxLanguage::java:
    return "java";
  case syntaxLanguage::kotlin:
    return "kotlin";
  case syntaxLanguage::swift:
    return "swift";
  case syntaxLanguage::scala:
    return "scala";
  case syntaxLanguage::rust:
    return "rust";
  default:
    return "";
  }
}

// The verb that edits a declaration of this kind, where one does.
std::optional<std::string> verbFor(syntaxLanguage l, const edit::syntaxDeclaration& d) {
  // Kinds are compared as whole strings. So "variable_declarator function" and
  // "variable_declarator" are different cases, and each gets its own verb.
  const std::string& k = d.kind;
  auto is = [&](std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
  };
  switch (l) {
  case syntaxLanguage::javascript:
  case syntaxLanguage::typescript:
  case syntaxLanguage::tsx:
    if (is({"function_declaration", "generator_function_declaration",
            "variable_declarator function", "method_definition"}))
      return "js_func_upsert_b64";
    if (is({"class_declaration", "abstract_class_declaration"}))
      return "js_class_upsert_b64";
    if (k == "variable_declarator")
      return "js_const_upsert_b64";
    // Interfaces, type aliases and enums get a verb only in TypeScript and TSX. In JavaScript they
    // fall through to no verb, and such declarations are never sampled.
    if (l != syntaxLanguage::javascript && is({"interface_declaration", "type_alias_declaration"}))
      return "ts_interface_upsert_b64";
    if (l != syntaxLanguage::javascript && k == "enum_declaration")
      return "ts_enum_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::python:
    if (k == "function_definition")
      return d.owner.empty() ? "py_func_upsert_b64" : "py_method_upsert_b64";
    if (k == "class_definition")
      return "py_class_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::ruby:
    // A Ruby method with no owner gets no verb, so top-level Ruby methods are never sampled.
    if (is({"method", "singleton_method"}) && !d.owner.empty())
      return "ruby_method_upsert_b64";
    if (k == "class")
      return "ruby_class_upsert_b64";
    if (k == "module")
      return "ruby_module_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::lua:
    // Any Lua kind whose text contains "function" counts here.
    if (k.find("function") != std::string::npos)
      return "lua_function_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::csharp:
    if (is({"method_declaration", "constructor_declaration", "local_function_statement"}))
      return "csharp_method_upsert_b64";
    if (k == "class_declaration")
      return "csharp_class_upsert_b64";
    if (k == "interface_declaration")
      return "csharp_interface_upsert_b64";
    if (k == "enum_declaration")
      return "csharp_enum_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::php:
    if (k == "function_definition")
      return "php_func_upsert_b64";
    if (k == "method_declaration")
      return "php_method_upsert_b64";
    if (k == "class_declaration")
      return "php_class_upsert_b64";
    if (k == "trait_declaration")
      return "php_trait_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::java:
    if (is({"method_declaration", "constructor_declaration"}))
      return "java_method_upsert_b64";
    if (k == "class_declaration")
      return "java_class_upsert_b64";
    if (k == "interface_declaration")
      return "java_interface_upsert_b64";
    if (k == "enum_declaration")
      return "java_enum_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::kotlin:
    if (is({"function_declaration", "secondary_constructor"}))
      return "kotlin_fun_upsert_b64";
    if (k == "class_declaration")
      return "kotlin_class_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::swift:
    if (k == "function_declaration")
      return "swift_func_upsert_b64";
    if (k == "class_declaration class")
      return "swift_class_upsert_b64";
    if (k == "class_declaration struct")
      return "swift_struct_upsert_b64";
    if (k == "class_declaration enum")
      return "swift_enum_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::scala:
    if (k == "function_definition")
      return "scala_def_upsert_b64";
    if (k == "class_definition")
      return "scala_class_upsert_b64";
    if (k == "object_definition")
      return "scala_object_upsert_b64";
    if (k == "trait_definition")
      return "scala_trait_upsert_b64";
    return std::nullopt;
  case syntaxLanguage::rust:
    if (k == "function_item")
      return "rust_fn_upsert_b64";
    if (k == "struct_item")
      return "rust_struct_upsert_b64";
    if (k == "enum_item")
      return "rust_enum_upsert_b64";
    if (k == "trait_item")
      return "rust_trait_upsert_b64";
    return std::nullopt;
  default:
    return std::nullopt;
  }
}

// For an assignment the name is the left side after its last dot. `this.handler` gives "handler"
// and `a.b.c` gives "c". A left side such as `x[0]` still holds a bracket after that step, so it
// gives the empty string. Otherwise the `name` field wins, then `pattern`, then the first
// identifier child. Inside a `variable_declaration` child, the first `simple_identifier` counts.
// The result is empty when nothing matches.
std::string nameOfNode(const edit::syntaxTree& t, TSNode n) {
  if (std::string_view k = edit::syntaxKind(n); k == "assignment_expression" || k == "assignment") {
    std::optional<TSNode> left = edit::syntaxField(n, "left");
    std::string target = left ? std::string(t.textOf(*left)) : std::string();
    target = target.substr(
        target.find_last_of('.') == std::string::npos ? 0 : target.find_last_of('.') + 1);
    return target.find_first_of(" \t\n()[]") == std::string::npos ? target : std::string();
  }
  std::optional<TSNode> name = edit::syntaxField(n, "name");
  if (!name)
    name = edit::syntaxField(n, "pattern");
  // The loop stops as soon as a name is known, so a field found above always beats a child.
  for (TSNode c : edit::syntaxNamedChildren(n)) {
    if (name)
      break;
    std::string_view k = edit::syntaxKind(c);
    if (k == "simple_identifier" || k == "identifier")
      name = c;
    else if (k == "variable_declaration")
      for (TSNode v : edit::syntaxNamedChildren(c))
        if (!name && edit::syntaxKind(v) == "simple_identifier")
          name = v;
  }
  return name ? std::string(t.textOf(*name)) : std::string();
}

// A member of a Java, Kotlin or Scala anonymous class (or of an enum constant's body) is reached
// through what holds the class: the constant, or the function, field, property or `val` it is
// written in.
std::optional<std::string> anonymousBinding(const edit::syntaxTree& t, TSNode member) {
  // The walk starts at the member's parent and has two phases. Before an anonymous construct is
  // met, an enum entry or constant with a body answers at once. A named type answers "none",
  // because the member then belongs to that type. After an object literal or anonymous creation is
  // met, the first enclosing type still answers "none". The first enclosing function, method,
  // variable, property, `val`, `var` or assignment that has a non-empty name answers with that
  // name. Holders without a name let the walk go on.
  const syntaxLanguage l = t.language();
  if (l != syntaxLanguage::java && l != syntaxLanguage::kotlin && l != syntaxLanguage::scala)
    return std::nullopt;
  auto hasChild = [](TSNode n, std::string_view kind) {
    for (TSNode c : edit::syntaxNamedChildren(n))
      if (edit::syntaxKind(c) == kind)
        return true;
    return false;
  };
  bool inside = false;
  for (TSNode n = ts_node_parent(member); !ts_node_is_null(n); n = ts_node_parent(n)) {
    std::string_view k = edit::syntaxKind(n);
    if (!inside) {
      if ((k == "enum_entry" || k == "enum_constant") && hasChild(n, "class_body"))
        return nameOfNode(t, n);
      inside = k == "object_literal" ||
               (k == "object_creation_expression" && hasChild(n, "class_body")) ||
               (k == "instance_expression" && hasChild(n, "template_body"));
      if (!inside && edit::isSyntaxTypeKind(l, k))
        return std::nullopt;
      continue;
    }
    if (edit::isSyntaxTypeKind(l, k))
      return std::nullopt;
    if (k.find("function") != std::string_view::npos ||
        k.find("method") != std::string_view::npos || k == "variable_declarator" ||
        k == "property_declaration" || k == "val_definition" || k == "var_definition" ||
        k == "assignment_expression" || k == "assignment")
      if (std::string name = nameOfNode(t, n); !name.empty())
        return name;
  }
  return std::nullopt;
}

// The name that reaches the declaration: bare at the top level, by the function it stands in,
// else by its type (Rust: a method by the impl's type; a type itself by its own name).
std::optional<std::string> nameFor(const edit::syntaxTree& t, const edit::syntaxDeclaration& d) {
  // A name that is empty or holds whitespace cannot be sent as a target, so the declaration is
  // dropped.
  if (d.name.empty() || d.name.find_first_of(" \t\n") != std::string::npos)
    return std::nullopt;
  if (std::optional<std::string> binding = anonymousBinding(t, d.node))
    return *binding + "." + d.name;
  if (!d.function.empty()) {
    // A function label that starts with this phrase gives no name that reaches the declaration, so
    // it is not sampled.
    if (d.function.rfind("the function at line", 0) == 0)
      return std::nullopt;
    return d.function + "." + d.name;
  }
  // Precedence is: anonymous binding, then the enclosing function, then a non-empty `typeName`
  // (bare name), then the owner. For example, owner "Parser" and name "parse" give "Parser.parse".
  if (!d.typeName.empty())
    return d.name;
  if (!d.owner.empty())
    return d.owner + "." + d.name;
  return d.name;
}

// The file is read in binary mode so its bytes, line endings included, match exactly. The upsert's
// answer is compared with them byte for byte. A file that cannot be opened yields no text.
std::optional<std::string> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test is on a folder's own name at any depth. The caller also stops the iterator from
// descending into a matching folder.
bool skippedDirectory(const std::string& name) {
  return name == ".git" || name == "node_modules" || name == "vendor" || name == "dist" ||
         name == "build" || name == "target" || name == "third_party";
}

} // namespace

int main(int argc, char** argv) {
  // Default values, used when the flags are absent. A flag given as the last argument, with no
  // value after it, falls to the `else` branch and is taken as a repository path.
  uint64_t seed = 124;
  int trials = 40;
  bool show = false;
  std::vector<std::string> repos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc)
      seed = std::stoull(argv[++i]);
    else if (a == "--trials" && i + 1 < argc)
      trials = std::stoi(argv[++i]);
    else if (a == "--show")
      show = true;
    else
      repos.push_back(a);
  }
  if (repos.empty()) {
    std::fprintf(stderr, "usage: random_edits [--seed N] [--trials N] [--show] REPO...\n");
    return 2;
  }
  // Every source file by language, in a fixed order.
  std::map<std::string, std::vector<source>> files;
  std::map<std::string, syntaxLanguage> languages;
  for (const std::string& repo : repos) {
    const fs::path root(repo);
    // Any argument that is not a folder stops the run with status 2, before any trial.
    if (!fs::is_directory(root)) {
      std::fprintf(stderr, "random_edits: %s is not a folder\n", repo.c_str());
      return 2;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory() && skippedDirectory(it->path().filename().string())) {
        it.disable_recursion_pending();
        continue;
      }
      // Files over 300,000 bytes are left out, as is anything that is not a regular file.
      if (!it->is_regular_file() || it->file_size() > 300'000)
        continue;
      const std::optional<syntaxLanguage> l = edit::syntaxLanguageForPath(it->path());
      if (!l || languageName(*l).empty())
        continue;
      const std::string name = languageName(*l);
      languages[name] = *l;
      files[name].push_back(
          {root.filename().string(), it->path(), fs::relative(it->path(), root).string()});
    }
  }
  // One generator serves every language in alphabetical order. The same seed and the same files
  // therefore give the same trials. Changing `--trials` or the files of one language shifts the
  // picks of every language after it.
  std::mt19937_64 random(seed);
  // Callers pass only non-zero sizes. A language list exists only once a file was pushed into it,
  // and `picks` is checked for emptiness first.
  auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::map<std::string, tally> table;
  for (auto& [name, list] : files) {
    // Directory iteration order is unspecified, so the list is sorted to let the seed alone decide
    // which files are drawn.
    std::sort(list.begin(), list.end(),
              [](const source& a, const source& b) { return a.path < b.path; });
    const syntaxLanguage l = languages[name];
    const bool script = l == syntaxLanguage::javascript || l == syntaxLanguage::typescript ||
                        l == syntaxLanguage::tsx;
    // For example, `--trials 40` gives 80 trials for JavaScript, TypeScript and TSX, and 40 for
    // the rest.
    const int wanted = script ? 2 * trials : trials;
    tally& t = table[name];
    // The attempt cap keeps a language whose files yield few or no picks from looping forever.
    // With 40 trials at most 800 attempts run, and `tried` can end below `wanted`.
    for (int attempt = 0; t.tried < wanted && attempt < wanted * 20; ++attempt) {
      const source& f = list[below(list.size())];
      const std::optional<std::string> text = readAll(f.path);
      // A file that cannot be read or parsed uses up an attempt but is not counted as a trial.
      if (!text)
        continue;
      base::Result<edit::syntaxTree> tree = edit::syntaxTree::parse(l, *text);
      if (!tree)
        continue;
      struct pick {
        std::string verb, name, declaration;
        size_t line;
      };
      std::vector<pick> picks;
      for (const edit::syntaxDeclaration& d : edit::collectSyntaxDeclarations(*tree, true)) {
        std::optional<std::string> verb = verbFor(l, d);
        std::optional<std::string> reach = nameFor(*tree, d);
        // A Python declaration with its decorators: `@overload` says which of a group it is.
        size_t start = d.start;
        // When a Python definition sits in a `decorated_definition`, the text starts at the
        // decorators, so they are sent along with it.
        if (TSNode up = ts_node_parent(d.node); l == syntaxLanguage::python &&
                                                !ts_node_is_null(up) &&
                                                edit::syntaxKind(up) == "decorated_definition")
          start = std::min(start, edit::syntaxStart(up));
        // A declaration needs a verb, a reachable name and a non-empty span to be picked.
        if (verb && reach && d.end > start)
          picks.push_back({*verb, *reach, text->substr(start, d.end - start), d.line});
      }
      if (picks.empty())
        continue;
      // A file is drawn first and then a declaration within it. A declaration in a file with few
      // picks is therefore more likely to be chosen than one in a file with many.
      const pick& p = picks[below(picks.size())];
      ++t.tried;
      if (std::find(t.repos.begin(), t.repos.end(), f.repo) == t.repos.end())
        t.repos.push_back(f.repo);
      // The declaration is sent as its own current text. A right edit replaces it with itself and
      // leaves the file byte-identical.
      base::Result<std::string> got =
          edit::upsertDeclaration(p.verb, *text, f.shown, p.name, p.declaration);
      std::string outcome;
      if (!got) {
        ++t.refused;
        outcome = "refused: " + got.error().message();
      } else if (*got == *text) {
        ++t.right;
      } else {
        ++t.wrong;
        size_t at = 0;
        while (at < got->size() && at < text->size() && (*got)[at] == (*text)[at])
          ++at;
        const size_t line = static_cast<size_t>(std::count(
                                text->begin(), text->begin() + static_cast<long>(at), '\n')) +
                            1;
        outcome = "wrong: the file differs from line " + std::to_string(line);
      }
      // Only refused and wrong trials are printed, since a right trial leaves `outcome` empty.
      if (show && !outcome.empty())
        std::printf("%s %s/%s %s (line %zu): %s\n", name.c_str(), f.repo.c_str(), f.shown.c_str(),
                    p.name.c_str(), p.line, outcome.c_str());
    }
  }
  std::printf("seed %llu, %d trials a language (JavaScript and TypeScript twice as many)\n",
              static_cast<unsigned long long>(seed), trials);
  std::printf("%-11s %6s %6s %8s %6s  repositories\n", "language", "tried", "right", "refused",
              "wrong");
  // This total sums the four counts over all languages. Its `repos` list stays empty and is not
  // printed.
  tally all;
  for (const auto& [name, t] : table) {
    std::string names;
    for (const std::string& r : t.repos)
      names += (names.empty() ? "" : ", ") + r;
    std::printf("%-11s %6d %6d %8d %6d  %s\n", name.c_str(), t.tried, t.right, t.refused, t.wrong,
                names.c_str());
    all.tried += t.tried;
    all.right += t.right;
    all.refused += t.refused;
    all.wrong += t.wrong;
  }
  std::printf("%-11s %6d %6d %8d %6d\n", "all", all.tried, all.right, all.refused, all.wrong);
  return 0;
}
