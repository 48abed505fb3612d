// Declarations as real projects write them, found in the syntax tree: each case a file before,
// the verb's name and text, and the whole file afterwards, which must parse with the same
// grammar; or the refusal, with the file untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "cmd/runtime/lang_decls.h"
#include "cmd/runtime/syntax_tree.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

// Drives the declaration-upsert verbs against small files shaped like common projects in many
// languages. Each case is written into a fresh temp directory and sent to
// executeRuntimeDeclarationVerb as one string of path, name and base64 declaration. The result is
// compared with the expected whole file or, for a refusal, with the exact error text and an
// untouched file. Each successful edit is also reparsed with the grammar picked from the file's
// path, so an edit must not bring a parse error into a file that parsed before.
struct Case {
  const char* verb;
  const char* file;
  std::string name;
  std::string before;
  std::string declaration;
  std::string after; // the file afterwards, or the error text when wantError
  bool wantError = false;
};

// Each case gets its own temp directory, so no edit leaks into the next. SCOPED_TRACE attaches the
// verb, the name and the starting text to any failure.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.name + ": " + c.before);
    TempDir dir;
    std::filesystem::path file = dir.write(c.file, c.before);
    auto root = std::filesystem::canonical(dir.path());
    // The name is spliced in raw and only the declaration is encoded, so names such as M.foo,
    // has_vector? and Box.size reach the verb exactly as typed.
    std::string rest = std::string(c.file) + " " + c.name + " " + base::base64Encode(c.declaration);
    auto r = cmd::executeRuntimeDeclarationVerb(c.verb, rest, root);
    if (c.wantError) {
      // On an unexpected success, the file's new text is printed to show what the edit wrote.
      ASSERT_FALSE(r.has_value()) << dir.read(c.file);
      EXPECT_EQ(r.error().message(), c.after);
      // A refusal must leave the file byte for byte as it was before the call.
      EXPECT_EQ(dir.read(c.file), c.before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string got = dir.read(c.file);
    EXPECT_EQ(got, c.after);
    // The grammar is picked from the path's extension, so every extension the tables use must map
    // to one, or the case fails at the next assertion.
    auto language = cmd::syntaxLanguageForPath(file);
    ASSERT_TRUE(language.has_value());
    // What parsed before parses afterwards.
    auto was = cmd::syntaxTree::parse(*language, c.before);
    auto tree = cmd::syntaxTree::parse(*language, got);
    // Both parses must yield a tree, even for the b.py cases that end in an open parenthesis, so a
    // parse error shows up through hasError rather than as a failed parse.
    ASSERT_TRUE(was.has_value() && tree.has_value());
    // The check is one-way. A file that already had errors may keep them, but a file that parsed
    // cleanly must still parse cleanly after the edit.
    EXPECT_TRUE(was->hasError() || !tree->hasError()) << got;
  }
}

// The new text replaces only the declaration's own span. Doc comments and attributes above it stay
// even when the text leaves them out. Modifiers like pub(crate), unsafe extern, async, or an
// annotation between public and the return type are matched, not duplicated. For an
// expression-bodied C# method, the span runs through its closing semicolon.
TEST(TreeDeclarations, VisibilityQualifiersAndAnnotations) {
  runCases({
      // Restricted visibility: replaced in place, not appended a second time.
      {"rust_fn_upsert_b64", "lib.rs", "create_gitignore",
       "use std::path::Path;\n\n/// Writes the file.\n#[allow(dead_code)]\npub(crate) fn "
       "create_gitignore(dir: &Path) -> bool {\n    dir.exists()\n}\n\nfn other() {}\n",
       "pub(crate) fn create_gitignore(dir: &Path) -> bool {\n    !dir.exists()\n}",
       "use std::path::Path;\n\n/// Writes the file.\n#[allow(dead_code)]\npub(crate) fn "
       "create_gitignore(dir: &Path) -> bool {\n    !dir.exists()\n}\n\nfn other() {}\n"},
      {"rust_enum_upsert_b64", "glob.rs", "MatchStrategy",
       "#[derive(Clone, Debug)]\npub(crate) enum MatchStrategy {\n    Literal(String),\n}\n",
       "#[derive(Clone, Debug)]\npub(crate) enum MatchStrategy {\n    Literal(String),\n    "
       "Suffix(String),\n}",
       "#[derive(Clone, Debug)]\npub(crate) enum MatchStrategy {\n    Literal(String),\n    "
       "Suffix(String),\n}\n"},
      {"rust_fn_upsert_b64", "ffi.rs", "callback",
       "pub(super) const fn size() -> usize { 1 }\n\npub unsafe extern \"C\" fn callback(x: i32) "
       "-> i32 {\n    x\n}\n",
       "pub unsafe extern \"C\" fn callback(x: i32) -> i32 {\n    x + 1\n}",
       "pub(super) const fn size() -> usize { 1 }\n\npub unsafe extern \"C\" fn callback(x: i32) "
       "-> i32 {\n    x + 1\n}\n"},
      {"rust_fn_upsert_b64", "a.rs", "fetch", "pub(crate) async fn fetch() -> u8 {\n    1\n}\n",
       "pub(crate) async fn fetch() -> u8 {\n    2\n}",
       "pub(crate) async fn fetch() -> u8 {\n    2\n}\n"},
      // An annotation among the modifiers.
      {"java_method_upsert_b64", "VetController.java", "showResourcesVetList",
       "@Controller\nclass VetController {\n\n    @GetMapping({ \"/vets\" })\n    public "
       "@ResponseBody Vets showResourcesVetList() {\n        Vets vets = new Vets();\n        "
       "return vets;\n    }\n}\n",
       "public @ResponseBody Vets showResourcesVetList() {\n        return new Vets();\n    }",
       "@Controller\nclass VetController {\n\n    @GetMapping({ \"/vets\" })\n    public "
       "@ResponseBody Vets showResourcesVetList() {\n        return new Vets();\n    }\n}\n"},
      // Its whole extent: an expression body through its ";".
      {"csharp_method_upsert_b64", "Mediator.cs", "Publish",
       "namespace M;\n\npublic class Mediator\n{\n    public Task Publish(object notification) "
       "=> notification switch\n    {\n        null => throw new ArgumentNullException(),\n     "
       "   _ => Task.CompletedTask\n    };\n\n    public int Count => 0;\n}\n",
       "public Task Publish(object notification) => Task.CompletedTask;",
       "namespace M;\n\npublic class Mediator\n{\n    public Task Publish(object notification) "
       "=> Task.CompletedTask;\n\n    public int Count => 0;\n}\n"},
  });
}

// Replacement in place across Kotlin, Swift, PHP, Lua, TypeScript and Scala. An annotation,
// attribute or doc comment above the match stays although the new text omits it. A Swift extension
// sharing the struct's name is left alone. Neighbouring members, such as Scala's other, are
// untouched.
TEST(TreeDeclarations, InPlaceAcrossLanguages) {
  runCases({
      // A top-level function of a file whose first type is an activity; its annotation stays.
      {"kotlin_fun_upsert_b64", "MainActivity.kt", "Greeting",
       "class MainActivity : ComponentActivity() {\n    override fun onCreate() {}\n}\n\n"
       "@Composable\nfun Greeting(name: String) {\n    Text(text = name)\n}\n",
       "fun Greeting(name: String) {\n    Text(text = \"Hi $name\")\n}",
       "class MainActivity : ComponentActivity() {\n    override fun onCreate() {}\n}\n\n"
       "@Composable\nfun Greeting(name: String) {\n    Text(text = \"Hi $name\")\n}\n"},
      // A struct, not its extension.
      {"swift_struct_upsert_b64", "P.swift", "P",
       "struct P {\n  var x: Int\n}\n\nextension P {\n  func f() {}\n}\n",
       "struct P {\n  var x: Int\n  var y: Int\n}",
       "struct P {\n  var x: Int\n  var y: Int\n}\n\nextension P {\n  func f() {}\n}\n"},
      {"php_method_upsert_b64", "C.php", "show",
       "<?php\nclass C {\n    #[Route('/x')]\n    public function show(): string {\n        return "
       "'a';\n    }\n}\n",
       "public function show(): string {\n        return 'b';\n    }",
       "<?php\nclass C {\n    #[Route('/x')]\n    public function show(): string {\n        return "
       "'b';\n    }\n}\n"},
      {"lua_function_upsert_b64", "m.lua", "M.foo",
       "local M = {}\n\nfunction M.foo(a)\n  return a\nend\n\nreturn M\n",
       "function M.foo(a)\n  return a + 1\nend",
       "local M = {}\n\nfunction M.foo(a)\n  return a + 1\nend\n\nreturn M\n"},
      {"ts_interface_upsert_b64", "store.ts", "State",
       "/** The store's state. */\nexport interface State {\n  count: number;\n}\n\nexport const "
       "s: State = { count: 0 };\n",
       "export interface State {\n  count: number;\n  name: string;\n}",
       "/** The store's state. */\nexport interface State {\n  count: number;\n  name: "
       "string;\n}\n\nexport const s: State = { count: 0 };\n"},
      {"scala_def_upsert_b64", "P.scala", "area",
       "object Shapes {\n  def area(r: Double): Double = 3.14 * r * r\n  def other = 1\n}\n",
       "def area(r: Double): Double = math.Pi * r * r",
       "object Shapes {\n  def area(r: Double): Double = math.Pi * r * r\n  def other = 1\n}\n"},
  });
}

// Ruby names may end in ? or !, and a method's end comes from the tree. A do-block closed by
// end.join(...), or an end followed by a modifier if, is therefore not taken for the method's end.
// Methods nested in a module and a class are replaced at their own depth.
TEST(TreeDeclarations, RubyNamesAndBlockEnds) {
  runCases({
      // A name with "?", in a class inside a module: replaced inside its class.
      {"ruby_method_upsert_b64", "vector.rb", "has_vector?",
       "module Store\n  class Index\n    def has_vector?(id)\n      @ids.include?(id)\n    "
       "end\n  end\nend\n",
       "def has_vector?(id)\n      @ids.key?(id)\n    end",
       "module Store\n  class Index\n    def has_vector?(id)\n      @ids.key?(id)\n    end\n  "
       "end\nend\n"},
      // A block closed by `end.join(...)` and a statement modifier after `end`.
      {"ruby_method_upsert_b64", "csv.rb", "row",
       "class Csv\n  def line(items)\n    items.map do |i|\n      i.to_s\n    end.join(';')\n  "
       "end\n\n  def row\n    [1, 2].each do |x|\n      p x\n    end if true\n  end\nend\n",
       "def row\n    []\n  end",
       "class Csv\n  def line(items)\n    items.map do |i|\n      i.to_s\n    end.join(';')\n  "
       "end\n\n  def row\n    []\n  end\nend\n"},
      {"ruby_method_upsert_b64", "a.rb", "save!", "class A\n  def save!\n    true\n  end\nend\n",
       "def save!\n    false\n  end", "class A\n  def save!\n    false\n  end\nend\n"},
  });
}

// When several members share a name, the match is narrowed. Python decorators tell a property's
// setter from its getter, and a missing setter goes right below the getter. A text without
// overload signatures replaces only the implementation, while one carrying signatures replaces the
// whole group. Java picks the overload with identical parameter types, or refuses with a count of
// same-named members.
TEST(TreeDeclarations, WhichMemberIsMeant) {
  runCases({
      // A property's roles are told apart by their decorators.
      {"py_method_upsert_b64", "m.py", "Box.size",
       "class Box:\n    @property\n    def size(self):\n        return self._n\n\n    "
       "@size.setter\n    def size(self, n):\n        self._n = n\n",
       "@size.setter\ndef size(self, n):\n    self._n = max(n, 0)",
       "class Box:\n    @property\n    def size(self):\n        return self._n\n\n    "
       "@size.setter\n    def size(self, n):\n        self._n = max(n, 0)\n"},
      // A setter the property lacks goes below its getter, which stays.
      {"py_method_upsert_b64", "m.py", "Box.size",
       "class Box:\n    @property\n    def size(self):\n        return self._n\n\n    def "
       "clear(self):\n        pass\n",
       "@size.setter\ndef size(self, n):\n    self._n = n",
       "class Box:\n    @property\n    def size(self):\n        return self._n\n\n    "
       "@size.setter\n    def size(self, n):\n        self._n = n\n\n    def clear(self):\n      "
       "  pass\n"},
      // Overloads: a text with a body replaces the implementation...
      {"py_func_upsert_b64", "o.py", "parse",
       "from typing import overload\n\n\n@overload\ndef parse(x: int) -> int: ...\n@overload\ndef "
       "parse(x: str) -> str: ...\ndef parse(x):\n    return x\n",
       "def parse(x):\n    return x * 2",
       "from typing import overload\n\n\n@overload\ndef parse(x: int) -> int: ...\n@overload\ndef "
       "parse(x: str) -> str: ...\ndef parse(x):\n    return x * 2\n"},
      // ...and a text that brings its signatures replaces the whole group.
      {"js_func_upsert_b64", "o.ts", "pick",
       "export function pick(a: number): number;\nexport function pick(a: string): string;\nexport "
       "function pick(a: any) {\n  return a;\n}\n",
       "export function pick(a: boolean): boolean;\nexport function pick(a: any) {\n  return "
       "!a;\n}",
       "export function pick(a: boolean): boolean;\nexport function pick(a: any) {\n  return "
       "!a;\n}\n"},
      {"js_func_upsert_b64", "o.ts", "pick",
       "export function pick(a: number): number;\nexport function pick(a: any) {\n  return a;\n}\n",
       "export function pick(a: any) {\n  return 0;\n}",
       "export function pick(a: number): number;\nexport function pick(a: any) {\n  return "
       "0;\n}\n"},
      // Overloads by parameter types: the one with these parameters, else refused.
      {"java_method_upsert_b64", "A.java", "run",
       "class A {\n    void run(int a) {}\n    void run(String s) {}\n}\n",
       "void run(String s) { s.trim(); }",
       "class A {\n    void run(int a) {}\n    void run(String s) { s.trim(); }\n}\n"},
      {"java_method_upsert_b64", "A.java", "run",
       "class A {\n    void run(int a) {}\n    void run(String s) {}\n}\n", "void run(long a) {}",
       "ambiguous run: 2 members of that name, none with these parameters", true},
  });
}

// A text that does not parse alone is refused with its first bad line, pointing to
// replace_range_b64. A text that parses alone but breaks its place is also refused: here the
// trailing line comment would swallow the class's closing brace on the same line. So is a text
// that declares the name twice. A file broken elsewhere is still edited when the new text parses.
TEST(TreeDeclarations, ResultsThatWouldNotParseOrRedeclareAreRefused) {
  runCases({
      {"rust_fn_upsert_b64", "src/a.rs", "f", "fn f() {}\n", "fn f() {",
       "rust parser cannot read the new text of f at line 1 of that text (fn f() {); nothing "
       "changed (if it is valid rust, replace_range_b64 writes it unchecked)",
       true},
      // Text that parses alone, and breaks its place.
      {"java_method_upsert_b64", "A.java", "run", "class A { void run() {} }\n",
       "void run() {} // fast",
       "java edit would leave A.java unparseable at line 1; nothing changed", true},
      // A file that already fails to parse elsewhere is edited when the new text parses.
      {"py_func_upsert_b64", "b.py", "f", "def f():\n    return 1\n\nx = (\n",
       "def f():\n    return 2", "def f():\n    return 2\n\nx = (\n"},
      {"py_func_upsert_b64", "b.py", "f", "def f():\n    return 1\n\nx = (\n",
       "def f(:\n    return 2",
       "python parser cannot read the new text of f at line 1 of that text (def f(:); nothing "
       "changed (if it is valid python, replace_range_b64 writes it unchecked)",
       true},
      {"py_func_upsert_b64", "c.py", "f", "import os\n",
       "def f():\n    return 1\n\n\ndef f():\n    return 2",
       "python edit would declare f twice in c.py; nothing changed", true},
  });
}

// The declaration arrives with bare newlines and lands with the file's CRLF on each of its lines.
// Its first line takes the member's four-space indent, and the later lines keep the indentation
// they were written with.
TEST(TreeDeclarations, CrlfFilesKeepCrlf) {
  runCases({
      {"csharp_method_upsert_b64", "A.cs", "Run",
       "class A\r\n{\r\n    void Run()\r\n    {\r\n    }\r\n}\r\n",
       "void Run()\n    {\n        Go();\n    }",
       "class A\r\n{\r\n    void Run()\r\n    {\r\n        Go();\r\n    }\r\n}\r\n"},
  });
}

} // namespace

namespace {

// Statements replaced whole where the tree holds them: constants, the default export, module
// assignments, Lua tables and impl blocks.
TEST(TreeDeclarations, StatementsFoundInTheTree) {
  // Each case has a span a plain text search would get wrong: a look-alike line inside a template
  // literal, an assignment nested in a function, or a brace inside a Lua string or long bracket. A
  // doc comment is replaced when the new text brings its own. Rust impls match by type and trait
  // whatever their generic bounds, and the cfg attribute above stays. An impl for an unmatched
  // trait is appended at the end of the file after a blank line.
  runCases({
      // A line inside a template literal that looks like the declaration is not it.
      {"js_const_upsert_b64", "gen.js", "config",
       "const template = `\nconst config = {};\n`;\n\nconst config = {\n  port: 80,\n};\n",
       "const config = {\n  port: 8080,\n};",
       "const template = `\nconst config = {};\n`;\n\nconst config = {\n  port: 8080,\n};\n"},
      {"js_const_upsert_b64", "src/theme.ts", "colors",
       "/** Brand colours. */\nexport const colors: Record<string, string> = {\n  primary: "
       "'#333',\n};\n",
       "/** Brand colours, dark. */\nexport const colors: Record<string, string> = {\n  primary: "
       "'#000',\n};",
       "/** Brand colours, dark. */\nexport const colors: Record<string, string> = {\n  primary: "
       "'#000',\n};\n"},
      {"js_export_default_upsert_b64", "src/App.js", "App",
       "const usage = `\nexport default App\n`;\n\nexport default function App() {\n  return "
       "usage;\n}\n",
       "export default function App() {\n  return null;\n}",
       "const usage = `\nexport default App\n`;\n\nexport default function App() {\n  return "
       "null;\n}\n"},
      // Annotated module assignments, which a line rule on `X =` misses.
      {"py_assign_upsert_b64", "app/settings.py", "TIMEOUT",
       "import os\n\nTIMEOUT: float = 10.0\nRETRIES = 3\n", "TIMEOUT: float = 30.0",
       "import os\n\nTIMEOUT: float = 30.0\nRETRIES = 3\n"},
      // Not the assignment inside a function.
      {"py_assign_upsert_b64", "app/conf.py", "DEBUG",
       "def configure():\n    DEBUG = True\n\n\nDEBUG = False\n", "DEBUG = True",
       "def configure():\n    DEBUG = True\n\n\nDEBUG = True\n"},
      {"lua_table_upsert_b64", "lua/plugin.lua", "M",
       "local M = {\n  enabled = true,\n}\n\nreturn M\n", "local M = {\n  enabled = false,\n}",
       "local M = {\n  enabled = false,\n}\n\nreturn M\n"},
      {"lua_table_upsert_b64", "lua/plugin.lua", "M.defaults",
       "local M = {}\n\nM.defaults = {\n  width = 80,\n}\n\nreturn M\n",
       "M.defaults = { width = 100 }",
       "local M = {}\n\nM.defaults = { width = 100 }\n\nreturn M\n"},
      // A brace in a long string is inside the table the tree finds, not its end.
      {"lua_table_upsert_b64", "a.lua", "M", "M = {\n  a = \"}\",\n  b = [[ } ]],\n}\nreturn M\n",
       "M = {}", "M = {}\nreturn M\n"},
      // An impl is matched by its type and trait, whatever its generics are written as.
      {"rust_impl_upsert_b64", "src/wrap.rs", "Wrapper",
       "use std::fmt;\n\npub struct Wrapper<T>(T);\n\nimpl<T> Wrapper<T> {\n    pub fn new(t: T) "
       "-> Self {\n        Wrapper(t)\n    }\n}\n\n#[cfg(feature = \"display\")]\nimpl<T> "
       "fmt::Display for Wrapper<T> {\n    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result "
       "{\n        write!(f, \"wrapper\")\n    }\n}\n",
       "impl<T: fmt::Debug> fmt::Display for Wrapper<T> {\n    fn fmt(&self, f: &mut "
       "fmt::Formatter) -> fmt::Result {\n        write!(f, \"{:?}\", self.0)\n    }\n}",
       "use std::fmt;\n\npub struct Wrapper<T>(T);\n\nimpl<T> Wrapper<T> {\n    pub fn new(t: T) "
       "-> Self {\n        Wrapper(t)\n    }\n}\n\n#[cfg(feature = \"display\")]\nimpl<T: "
       "fmt::Debug> fmt::Display for Wrapper<T> {\n    fn fmt(&self, f: &mut fmt::Formatter) -> "
       "fmt::Result {\n        write!(f, \"{:?}\", self.0)\n    }\n}\n"},
      // Another trait's impl is added beside; the name in another type's impl is no match.
      {"rust_impl_upsert_b64", "src/id.rs", "Id",
       "pub struct Id(u32);\n\nimpl From<Id> for u32 {\n    fn from(i: Id) -> u32 {\n        "
       "i.0\n    }\n}\n",
       "impl Default for Id {\n    fn default() -> Self {\n        Id(0)\n    }\n}",
       "pub struct Id(u32);\n\nimpl From<Id> for u32 {\n    fn from(i: Id) -> u32 {\n        "
       "i.0\n    }\n}\n\nimpl Default for Id {\n    fn default() -> Self {\n        Id(0)\n    "
       "}\n}\n"},
  });
}

} // namespace

namespace {

// A member the file lacks goes into the first type the tree shows, before its closing brace or
// `end`; a Python method below the last statement of its class.
TEST(TreeDeclarations, NewMembersGoWhereTheTreeEndsTheType) {
  // An inserted member is separated from the one before it by a blank line and indented to member
  // depth. In Ruby it goes after a method whose do-block ends in end.join. In Python it goes after
  // a return spanning several lines, above the comment and decorated function that follow at
  // column zero.
  runCases({
      {"java_method_upsert_b64", "Shape.java", "perimeter",
       "package geo;\n\npublic sealed interface Shape permits Circle {\n    double area();\n}\n",
       "double perimeter();",
       "package geo;\n\npublic sealed interface Shape permits Circle {\n    double area();\n\n   "
       " double perimeter();\n}\n"},
      {"csharp_method_upsert_b64", "Order.cs", "Total",
       "namespace Shop;\n\npublic sealed record Order(decimal Price, int Count)\n{\n    public "
       "bool Empty => Count == 0;\n}\n",
       "public decimal Total() => Price * Count;",
       "namespace Shop;\n\npublic sealed record Order(decimal Price, int Count)\n{\n    public "
       "bool Empty => Count == 0;\n\n    public decimal Total() => Price * Count;\n}\n"},
      {"ruby_method_upsert_b64", "lib/csv_row.rb", "to_s",
       "class CsvRow\n  def to_csv\n    @cells.map do |c|\n      c.to_s\n    "
       "end.join(';')\n  end\nend\n",
       "def to_s\n    to_csv\n  end",
       "class CsvRow\n  def to_csv\n    @cells.map do |c|\n      c.to_s\n    "
       "end.join(';')\n  end\n\n  def to_s\n    to_csv\n  end\nend\n"},
      {"py_method_upsert_b64", "app/models.py", "User.display",
       "class User:\n    name = ''\n\n    def greet(self):\n        return (\n            'hi'\n  "
       "      )\n# Helpers.\n@cache\ndef load():\n    pass\n",
       "def display(self):\n    return self.name",
       "class User:\n    name = ''\n\n    def greet(self):\n        return (\n            'hi'\n  "
       "      )\n\n    def display(self):\n        return self.name\n# Helpers.\n@cache\ndef "
       "load():\n    pass\n"},
  });
}

} // namespace
