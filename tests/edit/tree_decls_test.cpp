// Declarations as real projects write them, found in the syntax tree: each case a file before,
// the verb's name and text, and the whole file afterwards, which must parse with the same
// grammar; or the refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "edit/lang_decls.h"
#include "edit/syntax_tree.h"
#include "support/child_process.h"
#include "support/temp_home.h"

#include "decl_cases.h"

namespace {

using Case = edittest::DeclCase;

// What parsed before parses afterwards; a Java case marked for it compiles.
void runCases(const std::vector<Case>& cases) {
  // The lambda receives the case and the text the edit produced. The parse check runs on each
  // result it is given, and a javac run follows only for cases marked for it, so a Java result
  // that parses but does not compile still fails.
  edittest::runDeclarationCases(cases, [](const Case& c, const std::string& got) {
    // Runs before the javac step, so a result that fails to parse is reported even when the case
    // asks for no compiler.
    edittest::expectParsesAsBefore(c, got);
    // Cases marked Checker::none stop here, so only the few marked for javac start a compiler
    // process.
    if (c.check != edittest::Checker::javac)
      return;
    // A fresh temporary directory per case lets the file be written under the case's own name,
    // which javac requires when the file declares a public class or enum, as JavaVersion.java
    // does.
    testsupport::TempDir dir;
    // write hands back the written file's path, and its string form is the source file javac is
    // given.
    const std::string file = dir.write(c.file, got).string();
    // The -d option sends the class files into the same temporary directory. An empty complaint is
    // the pass condition, and any text the checker returns shows in the failure.
    EXPECT_EQ(testsupport::checkerComplaint({"javac", "-d", dir.path().string(), file}), "");
  });
}

// pub(crate), pub(super), const, async, unsafe and extern "C" stand before the names, yet each
// text finds its existing declaration and replaces it where it is. The /// line and the #[allow]
// attribute above create_gitignore stay because the text omits them. The derive the MatchStrategy
// text brings replaces the old one instead of appearing twice.
TEST(TreeDeclarations, VisibilityQualifiersAndAnnotations) {
  // The VetController text puts public @ResponseBody before the return type, and its later lines,
  // already written at the method's eight-space depth, keep that depth. Publish's expression body
  // runs from => over the switch arms to the ; that closes the switch four lines down. All of it
  // is replaced, and the Count property after it is untouched.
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

TEST(TreeDeclarations, InPlaceAcrossLanguages) {
  // Each file holds a namesake or neighbour the edit must not disturb. The Kotlin @Composable
  // annotation, the PHP #[Route] attribute and the TypeScript doc comment all stay because the new
  // texts omit them. Struct P is replaced while extension P, which also names P, keeps its method,
  // and the Lua target is found by its dotted name M.foo.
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

TEST(TreeDeclarations, RubyNamesAndBlockEnds) {
  // Ruby method names may end in ? or !, and a method ends at its own end, not the first one seen.
  // line's block closes with end.join(';') and row's with end if true, yet row is replaced through
  // its own end and line is left as it was.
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

// Python picks among same-named methods by decorator. The text's @size.setter replaces the setter
// and leaves the @property getter. When no setter exists, one is inserted directly after the
// getter, ahead of clear.
TEST(TreeDeclarations, WhichMemberIsMeant) {
  // In an overload group, a Python text with a body replaces only the implementation after the
  // @overload stubs. A TypeScript text that brings signatures replaces the whole group, so both
  // old signatures go; one with only an implementation keeps the signature above it. Java
  // overloads match by parameter types: run(String) is replaced in place, while run(long) matches
  // none and is added after the last member, and the final field is the message reporting that
  // addition.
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
      // Overloads by parameter types: the one with these parameters, else a new one beside them.
      {"java_method_upsert_b64", "A.java", "run",
       "class A {\n    void run(int a) {}\n    void run(String s) {}\n}\n",
       "void run(String s) { s.trim(); }",
       "class A {\n    void run(int a) {}\n    void run(String s) { s.trim(); }\n}\n"},
      {"java_method_upsert_b64", "A.java", "run",
       "class A {\n    void run(int a) {}\n    void run(String s) {}\n}\n", "void run(long a) {}",
       "class A {\n    void run(int a) {}\n    void run(String s) {}\n\n    void run(long a) "
       "{}\n}\n",
       false, edittest::Checker::none, "added run(long) beside run(int), run(String)"},
  });
}

// A refusal changes nothing and names the verb's language. A parse error in the new text is
// located by its line within that text, and the message points to replace_range_b64 as the
// unchecked way.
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

TEST(TreeDeclarations, CrlfFilesKeepCrlf) {
  // The new text comes with LF endings, and every line of the result, the inserted body included,
  // ends in CRLF. The first line takes the class's four-space indent, and the later lines, already
  // written at that depth, stay there.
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
  // Each statement is a node of the tree, so look-alike text inside a string is never taken for
  // it. The first config and export default App sit in backtick strings, and in a.lua the braces
  // in "}" and [[ } ]] do not end the table. colors' doc comment is replaced by the text's own,
  // the DEBUG inside configure is skipped for the module-level one, and a multi-line M.defaults
  // becomes one line. A Rust impl matches by type and trait though impl<T> and impl<T: fmt::Debug>
  // differ, and its #[cfg] stays. impl From<Id> for u32 is u32's, so Default for Id is added after
  // it.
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
  // A new member goes before the closing brace of the sealed Java interface and of the C# record
  // with a primary constructor, after one blank line. In Ruby it goes before the class's end,
  // after the block closed by end.join(';'). In Python it goes after the closing parenthesis of
  // greet's multi-line return, ahead of the column-zero comment # Helpers., which stays outside
  // the class with the decorated load below it.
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

namespace {

// A file the grammar already fails to read somewhere: the old error is never blamed on the edit,
// and a broken new text is never hidden behind it.
TEST(TreeDeclarations, FilesWithAnErrorBeforeTheEdit) {
  const std::string command = "import ArgumentParser\n\nstruct Hello: ParsableCommand {\n    "
                              "@Option() var name: String\n\n    func run() {\n        "
                              "print(name)\n    }\n}\n";
  runCases({
      {"swift_func_upsert_b64", "Sources/Hello.swift", "greet", command,
       "func greet() -> String { \"Hi \" + (name",
       "swift parser cannot read the new text of greet at line 1 of that text (func greet() -> "
       "String { \"Hi \" + (name); nothing changed (if it is valid swift, replace_range_b64 "
       "writes it unchecked)",
       true},
      {"swift_func_upsert_b64", "Sources/Hello.swift", "greet", command,
       "func greet() -> String {\n    \"Hi \" + name\n}",
       "import ArgumentParser\n\nstruct Hello: ParsableCommand {\n    @Option() var name: "
       "String\n\n    func run() {\n        print(name)\n    }\n\n    func greet() -> String "
       "{\n        \"Hi \" + name\n    }\n}\n"},
      {"swift_func_upsert_b64", "Sources/Hello.swift", "run", command,
       "func run() {\n    print(\"Hi \\(name)\")\n}",
       "import ArgumentParser\n\nstruct Hello: ParsableCommand {\n    @Option() var name: "
       "String\n\n    func run() {\n        print(\"Hi \\(name)\")\n    }\n}\n"},
  });
}

// Text in syntax newer than the grammar is refused with the way on.
TEST(TreeDeclarations, TextTheGrammarCannotRead) {
  runCases({
      {"kotlin_fun_upsert_b64", "Sum.kt", "sum",
       "object Sums {\n    fun sum(n: Int): Int {\n        return n\n    }\n}\n",
       "fun sum(n: Int): Int {\n    var s = 0\n    for (i in 0..<n) s += i\n    return s\n}",
       "kotlin parser cannot read the new text of sum at line 3 of that text (for (i in 0..<n) "
       "s += i); nothing changed (if it is valid kotlin, replace_range_b64 writes it unchecked)",
       true},
      // A text that declares something else than the verb names.
      {"py_func_upsert_b64", "a.py", "load", "def load():\n    return 1\n",
       "def loader():\n    return 2", "the new text declares loader, not load; nothing changed",
       true},
  });
}

TEST(TreeDeclarations, AFirstParseOverItsBudgetIsRefused) {
  std::string big;
  // f1 is among f0 through f19999, so the refusal comes from the parse and not from a missing
  // name. Each line's nested array, object and arithmetic make the tree large.
  for (int i = 0; i < 20000; ++i)
    big += "function f" + std::to_string(i) + "(a) { return [a, {b: (a + 1) * 2}]; }\n";
  // tiny sets the parse budget to 1 before the call. The expected message shows that the first
  // parse of big exceeds that budget.
  edit::syntaxParseBudgetOverride tiny(1);
  // upsertDeclaration is called directly, not through runCases, because the outcome to check is an
  // error value. The arguments are the verb, the whole file text, its name, the target and the new
  // text.
  auto r = edit::upsertDeclaration("js_func_upsert_b64", big, "bundle.js", "f1",
                                   "function f1(a) {\n  return a;\n}");
  // ASSERT rather than EXPECT: if the edit went through, r holds a value and r.error() must not be
  // read, so the test stops here.
  ASSERT_FALSE(r.has_value());
  // The message names the language and the file, says the result could not be checked rather than
  // that it fails to parse, and ends with nothing changed.
  EXPECT_EQ(r.error().message(),
            "js edit of bundle.js could not be checked: syntax parse took too long; nothing "
            "changed");
}

} // namespace

namespace {

// The declaration the verb names is found wherever it stands outside function bodies, and
// replaced there at its own indentation.
TEST(TreeDeclarations, FoundAtAnyDepth) {
  const std::string commands =
      "struct Build: ParsableCommand {\n    mutating func run() {}\n}\n\nstruct Test: "
      "ParsableCommand {\n    mutating func run() {}\n}\n\nstruct Lint: ParsableCommand {\n    "
      "mutating func run() {}\n}\n\nstruct Fmt: ParsableCommand {\n    mutating func run() "
      "{}\n}\n\nstruct Docs: ParsableCommand {\n    mutating func run() {}\n}\n";
  // Targets are found inside an extension, a struct nested in a struct, the second of two Ruby
  // classes, a nested Java class and a Python Meta inside a model class, each re-indented to its
  // depth; label's body goes to twelve spaces inside Inner. A Rust text with &self goes to the
  // impl's method, and one without a receiver goes to the free scan. fmt in both Node impls is
  // refused, run in five structs is refused until qualified, and Second.Check goes into Second.
  runCases({
      {"swift_func_upsert_b64", "Math.swift", "format",
       "struct Math {\n    static func square(_ x: Double) -> Double { x * x }\n}\n\nextension "
       "Math {\n    static func format(_ x: Double) -> String {\n        \"\\(x)\"\n    }\n}\n",
       "static func format(_ x: Double) -> String {\n    String(format: \"%.2f\", x)\n}",
       "struct Math {\n    static func square(_ x: Double) -> Double { x * x }\n}\n\nextension "
       "Math {\n    static func format(_ x: Double) -> String {\n        String(format: "
       "\"%.2f\", x)\n    }\n}\n"},
      {"swift_func_upsert_b64", "Outer.swift", "label",
       "struct Outer {\n    struct Inner {\n        func label() -> String { \"a\" }\n    }\n}\n",
       "func label() -> String {\n    \"b\"\n}",
       "struct Outer {\n    struct Inner {\n        func label() -> String {\n            "
       "\"b\"\n        }\n    }\n}\n"},
      {"ruby_method_upsert_b64", "lib/views.rb", "render",
       "class Header\n  def title\n    'h'\n  end\nend\n\nclass Footer\n  def render\n    "
       "'f'\n  end\nend\n",
       "def render\n  \"<footer>\"\nend",
       "class Header\n  def title\n    'h'\n  end\nend\n\nclass Footer\n  def render\n    "
       "\"<footer>\"\n  end\nend\n"},
      {"java_class_upsert_b64", "Outer.java", "Helper",
       "public class Outer {\n    private static class Helper {\n        int v() { return 1; "
       "}\n    }\n}\n",
       "private static class Helper {\n    int v() { return 2; }\n}",
       "public class Outer {\n    private static class Helper {\n        int v() { return 2; "
       "}\n    }\n}\n"},
      {"py_class_upsert_b64", "blog/models.py", "Meta",
       "from django.db import models\n\n\nclass Article(models.Model):\n    title = "
       "models.CharField(max_length=200)\n\n    class Meta:\n        ordering = ['title']\n",
       "class Meta:\n    ordering = ['-title']\n    verbose_name = 'article'",
       "from django.db import models\n\n\nclass Article(models.Model):\n    title = "
       "models.CharField(max_length=200)\n\n    class Meta:\n        ordering = ['-title']\n   "
       "     verbose_name = 'article'\n"},
      // A method by its receiver; a top-level function stays the one a text without one means.
      {"rust_fn_upsert_b64", "src/batch.rs", "needs_flush",
       "pub struct BatchSender {\n    n: usize,\n}\n\nimpl BatchSender {\n    pub fn "
       "needs_flush(&self, max: usize) -> bool {\n        self.n >= max\n    }\n}\n",
       "pub fn needs_flush(&self, max: usize) -> bool {\n    self.n + 1 >= max\n}",
       "pub struct BatchSender {\n    n: usize,\n}\n\nimpl BatchSender {\n    pub fn "
       "needs_flush(&self, max: usize) -> bool {\n        self.n + 1 >= max\n    }\n}\n"},
      {"rust_fn_upsert_b64", "src/scan.rs", "scan",
       "pub fn scan() -> u8 {\n    0\n}\n\nimpl WorkerState {\n    fn scan(&mut self) {}\n}\n",
       "pub fn scan() -> u8 {\n    1\n}",
       "pub fn scan() -> u8 {\n    1\n}\n\nimpl WorkerState {\n    fn scan(&mut self) {}\n}\n"},
      {"rust_fn_upsert_b64", "src/scan.rs", "scan",
       "pub fn scan() -> u8 {\n    0\n}\n\nimpl WorkerState {\n    fn scan(&mut self) {}\n}\n",
       "fn scan(&mut self) {\n    self.n += 1;\n}",
       "pub fn scan() -> u8 {\n    0\n}\n\nimpl WorkerState {\n    fn scan(&mut self) {\n        "
       "self.n += 1;\n    }\n}\n"},
      // One name in two trait impls of a type: nothing in the text tells them apart.
      {"rust_fn_upsert_b64", "src/node.rs", "Node.fmt",
       "impl fmt::Debug for Node {\n    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {\n   "
       "     f.write_str(\"n\")\n    }\n}\n\nimpl fmt::Display for Node {\n    fn fmt(&self, f: "
       "&mut fmt::Formatter) -> fmt::Result {\n        f.write_str(\"n\")\n    }\n}\n",
       "fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {\n    f.write_str(\"node\")\n}",
       "ambiguous fmt: line 2 in Node, line 8 in Node; nothing changed (rust_impl_upsert_b64 Node "
       "with the whole impl block replaces the one whose header it brings)",
       true},
      // Several in several types: refused until the name is qualified.
      {"swift_func_upsert_b64", "Commands.swift", "run", commands,
       "mutating func run() {\n    print(1)\n}",
       "ambiguous run: line 2 in Build, line 6 in Test, line 10 in Lint, line 14 in Fmt, line 18 "
       "in Docs (qualify the name by its type: Build.run)",
       true},
      {"swift_func_upsert_b64", "Commands.swift", "Fmt.run", commands,
       "mutating func run() {\n    print(1)\n}",
       "struct Build: ParsableCommand {\n    mutating func run() {}\n}\n\nstruct Test: "
       "ParsableCommand {\n    mutating func run() {}\n}\n\nstruct Lint: ParsableCommand {\n    "
       "mutating func run() {}\n}\n\nstruct Fmt: ParsableCommand {\n    mutating func run() {\n   "
       "     print(1)\n    }\n}\n\nstruct Docs: ParsableCommand {\n    mutating func run() "
       "{}\n}\n"},
      {"csharp_method_upsert_b64", "Validators.cs", "Second.Validate",
       "class First\n{\n    public bool Validate() => true;\n}\n\nclass Second\n{\n    public "
       "bool Validate() => true;\n}\n",
       "public bool Validate() => false;",
       "class First\n{\n    public bool Validate() => true;\n}\n\nclass Second\n{\n    public "
       "bool Validate() => false;\n}\n"},
      // A member the named type lacks goes into it, not into the file's first type.
      {"csharp_method_upsert_b64", "Validators.cs", "Second.Check",
       "class First\n{\n    void A() {}\n}\n\nclass Second\n{\n    void B() {}\n}\n",
       "void Check() {}",
       "class First\n{\n    void A() {}\n}\n\nclass Second\n{\n    void B() {}\n\n    void Check() "
       "{}\n}\n"},
  });
}

// Overload stubs by their decorator's last part; a Scala 3 definition's extent and end marker.
TEST(TreeDeclarations, OverloadStubsAndScalaEndMarkers) {
  // @t.overload counts as an overload stub by its last part, so the text replaces only the
  // implementation. In Scala 3 indentation syntax, twice ends at its last indented line, before
  // the blank line and def one. A text ending in end twice replaces the body and keeps the marker
  // at the def's indent, and end Util stays.
  runCases({
      {"py_func_upsert_b64", "cli.py", "get",
       "import typing as t\n\n\n@t.overload\ndef get(key: str) -> str: ...\n@t.overload\ndef "
       "get(key: int) -> int: ...\ndef get(key):\n    return key\n",
       "def get(key):\n    return str(key)",
       "import typing as t\n\n\n@t.overload\ndef get(key: str) -> str: ...\n@t.overload\ndef "
       "get(key: int) -> int: ...\ndef get(key):\n    return str(key)\n"},
      {"scala_def_upsert_b64", "Util.scala", "twice",
       "object Util:\n  def twice(x: Int): Int =\n    x + x\n\n  def one = 1\nend Util\n",
       "def twice(x: Int): Int =\n  val y = x\n  y * 2",
       "object Util:\n  def twice(x: Int): Int =\n    val y = x\n    y * 2\n\n  def one = "
       "1\nend Util\n"},
      {"scala_def_upsert_b64", "Util.scala", "twice",
       "object Util:\n  def twice(x: Int): Int =\n    x + x\n  end twice\n\n  def one = 1\nend "
       "Util\n",
       "def twice(x: Int): Int =\n  2 * x\nend twice",
       "object Util:\n  def twice(x: Int): Int =\n    2 * x\n  end twice\n\n  def one = 1\nend "
       "Util\n"},
  });
}

// A function bound to a name is that function's declaration; bindings of every kind clash.
TEST(TreeDeclarations, ScriptFunctionsBoundToNames) {
  // splitPath's arrow function bound to a const is replaced by the text's function declaration,
  // and the export the text omits is carried over. f shares its const with a, so it is refused
  // rather than split out. limit is bound to a number, so a function of that name would declare
  // limit twice.
  runCases({
      {"js_func_upsert_b64", "src/url.ts", "splitPath",
       "export const splitPath = (p: string) => p.split('/');\n\nexport const join = (a: string[]) "
       "=> a.join('/');\n",
       "function splitPath(p: string): string[] {\n  return p.split('/').filter(Boolean);\n}",
       "export function splitPath(p: string): string[] {\n  return "
       "p.split('/').filter(Boolean);\n}\n\nexport const join = (a: string[]) => a.join('/');\n"},
      {"js_func_upsert_b64", "a.js", "f", "const a = 1, f = () => a;\n",
       "function f() {\n  return 2;\n}",
       "ambiguous f: the statement at line 1 declares other names beside it", true},
      {"js_func_upsert_b64", "a.js", "limit", "const limit = 10;\n",
       "function limit() {\n  return 10;\n}",
       "js edit would declare limit twice in a.js; nothing changed", true},
  });
}

// Re-indented for their place, except the lines inside a multi-line string of the new text.
TEST(TreeDeclarations, IndentedForTheirPlace) {
  // Lines outside the string move in by the class's indent. The SQL lines inside the triple-quoted
  // string keep column zero and their own two-space offset, since shifting them would change the
  // string's value. The Kotlin text already carries the class's four-space indent and keeps that
  // depth.
  runCases({
      {"py_method_upsert_b64", "q.py", "Query.sql",
       "class Query:\n    def sql(self):\n        return ''\n",
       "def sql(self):\n    return \"\"\"\nSELECT *\n  FROM t\n\"\"\"",
       "class Query:\n    def sql(self):\n        return \"\"\"\nSELECT *\n  FROM t\n\"\"\"\n"},
      {"kotlin_fun_upsert_b64", "Repo.kt", "load",
       "class Repo {\n    fun load(id: Int): String {\n        return \"\"\n    }\n}\n",
       "    fun load(id: Int): String {\n        val s = id.toString()\n        return s\n    }",
       "class Repo {\n    fun load(id: Int): String {\n        val s = id.toString()\n        "
       "return s\n    }\n}\n"},
  });
}

// Doc comments of every form belong to their declaration and are replaced, never doubled.
TEST(TreeDeclarations, DocCommentsOfEveryForm) {
  // The Ruby #: signature comment directly above the method is replaced, while the rubocop
  // directive above it stays. The Lua ---@ lines are replaced together. In TypeScript, a doc
  // comment separated from the function by a blank line still belongs to it and is replaced, blank
  // line included. The file's first comment stays even with nothing between it and the function,
  // and the new doc lands after it.
  runCases({
      {"ruby_method_upsert_b64", "lib/greeter.rb", "greet",
       "class Greeter\n  # rubocop:disable Metrics/AbcSize\n  #: (String) -> String\n  def "
       "greet(name)\n    \"Hi #{name}\"\n  end\nend\n",
       "#: (String name) -> String\ndef greet(name)\n  \"Hello #{name}\"\nend",
       "class Greeter\n  # rubocop:disable Metrics/AbcSize\n  #: (String name) -> String\n  def "
       "greet(name)\n    \"Hello #{name}\"\n  end\nend\n"},
      {"lua_function_upsert_b64", "lua/m.lua", "M.double",
       "local M = {}\n\n---@param a number\n---@return number\nfunction M.double(a)\n  return a "
       "* 2\nend\n\nreturn M\n",
       "---@param a integer\n---@return integer\nfunction M.double(a)\n  return a + a\nend",
       "local M = {}\n\n---@param a integer\n---@return integer\nfunction M.double(a)\n  return "
       "a + a\nend\n\nreturn M\n"},
      {"js_func_upsert_b64", "src/num.ts", "dbl",
       "/** @module num */\nimport x from 'x';\n\n/** Doubles. */\n\nexport function dbl(a: "
       "number) {\n  return a * 2;\n}\n",
       "/** Doubles a number. */\nexport function dbl(a: number) {\n  return a + a;\n}",
       "/** @module num */\nimport x from 'x';\n\n/** Doubles a number. */\nexport function "
       "dbl(a: number) {\n  return a + a;\n}\n"},
      // The file's first comment heads the file, not the function below it.
      {"js_func_upsert_b64", "src/num.ts", "dbl",
       "/** Number helpers. */\n\nexport function dbl(a: number) {\n  return a * 2;\n}\n",
       "/** Doubles a number. */\nexport function dbl(a: number) {\n  return a + a;\n}",
       "/** Number helpers. */\n\n/** Doubles a number. */\nexport function dbl(a: number) {\n  "
       "return a + a;\n}\n"},
  });
}

// A new function of a Lua module goes above its `return`.
TEST(TreeDeclarations, LuaModulesEndWithTheirReturn) {
  // M.b goes after M.a and before return M, with one blank line on each side, since a statement
  // after the module's return would be a Lua syntax error.
  runCases({
      {"lua_function_upsert_b64", "lua/m.lua", "M.b",
       "local M = {}\n\nfunction M.a()\n  return 1\nend\n\nreturn M\n",
       "function M.b()\n  return 2\nend",
       "local M = {}\n\nfunction M.a()\n  return 1\nend\n\nfunction M.b()\n  return "
       "2\nend\n\nreturn M\n"},
  });
}

// scopt's overloads differ by their parameters behind type parameters with context bounds; the
// grammar takes the comment below an infix call into it.
const std::string kScopt =
    "abstract class OptionParser[C](programName: String) {\n  def opt[A: Read](name: String): "
    "OptionDef[A, C] =\n    makeDef(Opt, name)\n\n  def opt[A: Read](x: Char, name: String): "
    "OptionDef[A, C] =\n    opt[A](name) abbr (x.toString)\n\n  /** The usage text. */\n  def "
    "usage[D](parser: P[D]): String = \"\"\n  def usage[D](parser: P[D], mode: Mode): String = "
    "mode.toString\n}\n";

TEST(TreeDeclarations, ScalaOverloadsWithTypeParameters) {
  // Each expected file is kScopt with one substring changed, so every other overload and the usage
  // doc comment must come through byte for byte.
  auto with = [](std::string_view from, std::string_view to) {
    return base::replaceAll(kScopt, from, to);
  };
  runCases({
      {"scala_def_upsert_b64", "OptionParser.scala", "opt", kScopt,
       "def opt[A: Read](name: String): OptionDef[A, C] =\n  makeDef(Opt, name).text(name)",
       with("makeDef(Opt, name)", "makeDef(Opt, name).text(name)")},
      {"scala_def_upsert_b64", "OptionParser.scala", "opt", kScopt,
       "def opt[A: Read](x: Char, name: String): OptionDef[A, C] =\n  opt[A](name)",
       with("opt[A](name) abbr (x.toString)", "opt[A](name)")},
      {"scala_def_upsert_b64", "OptionParser.scala", "usage", kScopt,
       "def usage[D](parser: P[D], mode: Mode): String = mode.name",
       with("mode.toString", "mode.name")},
      {"scala_def_upsert_b64", "OptionParser.scala", "usage", kScopt,
       "def usage[D](parser: P[D]): String = \"usage\"", with("= \"\"\n", "= \"usage\"\n")},
  });
}

// plenary's forms of a Lua function bound to a name.
const std::string kWindow =
    "local M = {}\n\nlocal clear_buf_on_leave = function(bufnr)\n  "
    "vim.api.nvim_buf_delete(bufnr, { force = true })\nend\n\nM.create = function(opts)\n  "
    "return opts\nend\n\nfunction M.close(win)\n  vim.api.nvim_win_close(win, true)\nend\n\n"
    "return M\n";

TEST(TreeDeclarations, LuaFunctionsBoundToNames) {
  // The same pattern as for kScopt: each expected file is kWindow with one substring changed.
  auto with = [](std::string_view from, std::string_view to) {
    return base::replaceAll(kWindow, from, to);
  };
  // Three bound forms are matched: a local name assigned a function, a field assigned a function,
  // and function M.close. The third case rewrites M.create from the assignment form to function
  // M.create, so the form follows the text. A new M.open is added in the text's assignment form
  // before return M, with a blank line on each side.
  runCases({
      {"lua_function_upsert_b64", "window.lua", "clear_buf_on_leave", kWindow,
       "local clear_buf_on_leave = function(bufnr)\n  pcall(vim.api.nvim_buf_delete, bufnr, { "
       "force = true })\nend",
       with("  vim.api.nvim_buf_delete(bufnr, { force = true })",
            "  pcall(vim.api.nvim_buf_delete, bufnr, { force = true })")},
      {"lua_function_upsert_b64", "window.lua", "M.create", kWindow,
       "M.create = function(opts)\n  return opts or {}\nend",
       with("return opts\n", "return opts "
                             "or {}\n")},
      {"lua_function_upsert_b64", "window.lua", "M.create", kWindow,
       "function M.create(opts)\n  return opts or {}\nend",
       with("M.create = function(opts)\n  return opts\n",
            "function M.create(opts)\n  return opts or {}\n")},
      {"lua_function_upsert_b64", "window.lua", "M.close", kWindow,
       "function M.close(win)\n  vim.api.nvim_win_close(win, false)\nend",
       with("(win, true)", "(win, false)")},
      {"lua_function_upsert_b64", "window.lua", "M.open", kWindow,
       "M.open = function()\n  return M.create({})\nend",
       with("\nreturn M\n", "\nM.open = function()\n  return M.create({})\nend\n\nreturn M\n")},
  });
}

// commons-lang's `atLeast`, with its Javadoc.
const std::string kJavaVersion =
    "public enum JavaVersion {\n    JAVA_8;\n\n    /**\n     * Tests whether this version is at "
    "least the version passed in.\n     */\n    public boolean atLeast(final JavaVersion "
    "requiredVersion) {\n        return this.compareTo(requiredVersion) >= 0;\n    }\n}\n";

TEST(TreeDeclarations, AnOverloadIsAddedBesideItsNameNeverInPlaceOfIt) {
  std::string nineAppends;
  // Nine single-line append overloads, one per type from char to String, at four spaces inside B.
  // append(Object) is added after them, and its message lists eight of the nine followed by and 1
  // more.
  for (const char* type :
       {"char", "short", "int", "long", "float", "double", "byte", "boolean", "String"})
    nineAppends += "    B append(" + std::string(type) + " a) { return this; }\n";
  // A new atLeast taking String, with its own Javadoc. Its parameter type differs from
  // atLeast(JavaVersion), so it is added after the existing method, and both Javadocs remain.
  const std::string atLeastString = "/** By its name. */\npublic boolean atLeast(final String "
                                    "name) {\n    return atLeast(valueOf(name));\n}";
  // An overload matches only on parameter types. atLeast(JavaVersion other) replaces the method
  // declared with final JavaVersion requiredVersion, since neither final nor the parameter name
  // counts, and the Javadoc above it stays. The C#, Kotlin and Scala cases add an overload after
  // the last one of that name. Swift also counts argument labels, so rawData(encoding:) goes
  // beside rawData(options:). The last field reports the added signature as types without
  // parameter names.
  runCases({
      {"java_method_upsert_b64", "JavaVersion.java", "atLeast", kJavaVersion, atLeastString,
       base::replaceAll(kJavaVersion, "0;\n    }\n}",
                        "0;\n    }\n\n    /** By its name. */\n    public boolean atLeast(final "
                        "String name) {\n        return atLeast(valueOf(name));\n    }\n}"),
       false, edittest::Checker::javac, "added atLeast(String) beside atLeast(JavaVersion)"},
      // The same parameter types: that one is replaced.
      {"java_method_upsert_b64", "JavaVersion.java", "atLeast", kJavaVersion,
       "public boolean atLeast(JavaVersion other) {\n    return compareTo(other) >= 0;\n}",
       base::replaceAll(kJavaVersion,
                        "final JavaVersion requiredVersion) {\n        return "
                        "this.compareTo(requiredVersion)",
                        "JavaVersion other) {\n        return compareTo(other)"),
       false, edittest::Checker::javac},
      {"csharp_method_upsert_b64", "Policy.cs", "Retry",
       "public static class Policy\n{\n    public static RetryPolicy Retry(int retryCount) => "
       "new(retryCount);\n}\n",
       "public static RetryPolicy Retry(int retryCount, Action<Exception> onRetry) => "
       "new(retryCount, onRetry);",
       "public static class Policy\n{\n    public static RetryPolicy Retry(int retryCount) => "
       "new(retryCount);\n\n    public static RetryPolicy Retry(int retryCount, "
       "Action<Exception> onRetry) => new(retryCount, onRetry);\n}\n",
       false, edittest::Checker::none, "added Retry(int, Action<Exception>) beside Retry(int)"},
      {"kotlin_fun_upsert_b64", "ImageRequest.kt", "data",
       "class Builder {\n    fun data(data: Any?) = apply {\n        this.data = data\n    }\n}\n",
       "fun data(uri: String) = data(Uri.parse(uri))",
       "class Builder {\n    fun data(data: Any?) = apply {\n        this.data = data\n    }\n\n "
       "   fun data(uri: String) = data(Uri.parse(uri))\n}\n",
       false, edittest::Checker::none, "added data(String) beside data(Any?)"},
      // Swift tells overloads apart by their argument labels too.
      {"swift_func_upsert_b64", "JSON.swift", "rawData",
       "public struct JSON {\n    public func rawData(options opt: WritingOptions = []) throws "
       "-> Data {\n        try encode(opt)\n    }\n}\n",
       "public func rawData(encoding: Encoding) throws -> Data {\n    try encode([], encoding)\n}",
       "public struct JSON {\n    public func rawData(options opt: WritingOptions = []) throws "
       "-> Data {\n        try encode(opt)\n    }\n\n    public func rawData(encoding: Encoding) "
       "throws -> Data {\n        try encode([], encoding)\n    }\n}\n",
       false, edittest::Checker::none,
       "added rawData(encoding:Encoding) beside rawData(options:WritingOptions)"},
      // CompareToBuilder's `append`: the answer names eight.
      {"java_method_upsert_b64", "B.java", "append", "class B {\n" + nineAppends + "}\n",
       "B append(Object a) { return this; }",
       "class B {\n" + nineAppends + "\n    B append(Object a) { return this; }\n}\n", false,
       edittest::Checker::javac,
       "added append(Object) beside append(char), append(short), append(int), append(long), "
       "append(float), append(double), append(byte), append(boolean) and 1 more"},
      {"scala_def_upsert_b64", "OptionParser.scala", "opt", kScopt,
       "def opt[A: Read](name: String, hidden: Boolean): OptionDef[A, C] =\n  "
       "opt[A](name).hidden()",
       base::replaceAll(kScopt, "abbr (x.toString)\n",
                        "abbr (x.toString)\n\n  def opt[A: Read](name: String, hidden: Boolean): "
                        "OptionDef[A, C] =\n    opt[A](name).hidden()\n"),
       false, edittest::Checker::none,
       "added opt(String, Boolean) beside opt(String), opt(Char, String)"},
  });
}

} // namespace
