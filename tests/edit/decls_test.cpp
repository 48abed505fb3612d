// Declaration upserts: one table per family of languages, each case a file's text before, the
// verb's name and text, and the text after (or the refusal); then the dispatcher's side.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/edit_verbs.h"
#include "cmd/runtime/runtime.h"
#include "edit/lang_decls.h"
#include "support/child_process.h"
#include "support/temp_home.h"

#include "decl_cases.h"

namespace {

using testsupport::TempDir;

using edittest::Checker;
using Case = edittest::DeclCase;

// The language's own checker reads a file: the text is written for it alone.
void runCases(const std::vector<Case>& cases) {
  // Each case runs through edittest::runDeclarationCases, which compares the exact text or refusal
  // and then calls this lambda only for cases that returned a text, since refusals `continue`
  // before it. The lambda adds one more check: whether the language's real compiler or interpreter
  // accepts the result. It uses just the case's `check` mark. It does not call
  // expectReadByItsTools, so no grammar re-parse is done here.
  edittest::runDeclarationCases(cases, [](const Case& c, const std::string& got) {
    // Most cases keep the default Checker::none and are settled by the exact-text comparison
    // alone. Only the cases that name a checker pay for starting a child process.
    if (c.check == Checker::none)
      return;
    // A fresh TempDir for each checked case keeps one case's file from lingering into the next.
    // The file is written under the case's own name because the checker reads the extension: `node
    // --check` parses `.mjs` files as ES modules, so cases with `export` use `.mjs`, while
    // client.js, which uses `module.exports`, stays `.js`.
    TempDir dir;
    const std::filesystem::path file = dir.write(c.file, got);
    // Stays empty when the case's mark maps to no command below, so such a case passes this step
    // without running anything.
    std::string complaint;
    // Only Python and Node are mapped to commands here, and every checker mark in the tables below
    // is one of these two. A Rust or Java case in this file is therefore checked only against its
    // expected text.
    if (c.check == Checker::python)
      complaint = testsupport::checkerComplaint({"python3", "-m", "py_compile", file.string()});
    else if (c.check == Checker::node)
      complaint = testsupport::checkerComplaint({"node", "--check", file.string()});
    // checkerComplaint yields an empty string when the tool accepts the file; any text it prints
    // fails the case and appears in the gtest output beside the SCOPED_TRACE of the case.
    EXPECT_EQ(complaint, "");
  });
}

// Brace-delimited languages: JavaScript, TypeScript, C#, PHP, Java, Kotlin, Swift, Scala, Dart and
// Rust. Some rules the table pins: a found declaration is replaced through its closing brace, and
// the text after it is kept byte for byte. A missing one is appended after exactly one blank line;
// the trailing blank lines of "const x = 1;\n\n\n" collapse, giving "const x = 1;\n\nfunction
// render() {}\n". A result always ends in one newline, except when the text is identical to the
// old declaration. Then "a\nexport default C;" comes back unchanged, still without its final
// newline.
TEST(DeclarationUpsert, BraceLanguages) {
  // Fields go in DeclCase order: verb, file, name, before, new declaration, expected text or
  // refusal, wantError, checker, note. Points worth knowing before editing: only the first of two
  // `export default` lines is replaced, and the name argument is not used to find it. A JS `export
  // default` prefix survives a new text that lacks it, while a Swift `public` is dropped. A method
  // verb picks the type that already holds the member, class B and not A. With no enclosing type
  // it is refused, and the refusal names the verb that adds one. A name that is not UTF-8 is
  // refused before any matching.
  runCases({
      {"js_func_upsert_b64", "a.js", "render",
       "export function render(a) {\n  return a;\n}\nconst x = 1;\n",
       "export function render(a) {\n  return a + 1;\n}\n",
       "export function render(a) {\n  return a + 1;\n}\nconst x = 1;\n"},
      {"js_func_upsert_b64", "a.js", "render", "const x = 1;\n\n\n", "function render() {}",
       "const x = 1;\n\nfunction render() {}\n"},
      {"js_class_upsert_b64", "a.js", "View",
       "export default class View {\n  a() { return '}'; }\n}\n", "class View {}",
       "export default class View {}\n"},
      {"js_const_upsert_b64", "a.js", "LIMIT", "export const LIMIT = 1; // max\nlet y;\n",
       "export const LIMIT = 2;", "export const LIMIT = 2;\nlet y;\n"},
      {"js_export_default_upsert_b64", "a.js", "ignored", "export default A;\nexport default B;\n",
       "export default C;", "export default C;\nexport default B;\n"},
      {"js_export_default_upsert_b64", "a.js", "x", "a\nexport default C;", "export default C;",
       "a\nexport default C;"},
      {"ts_interface_upsert_b64", "a.ts", "Props", "export interface Props {\n  a: string;\n}\n",
       "export interface Props {\n  b: number;\n}", "export interface Props {\n  b: number;\n}\n"},
      {"ts_type_alias_upsert_b64", "a.ts", "Props", "let a;\n", "type Props = {};",
       "let a;\n\ntype Props = {};\n"},
      {"ts_enum_upsert_b64", "a.ts", "Color", "export enum Color {\n  Red,\n}\n",
       "export enum Color { Red, Blue }", "export enum Color { Red, Blue }\n"},
      {"csharp_class_upsert_b64", "a.cs", "Svc",
       "namespace App\n{\n    public sealed class Svc\n    {\n        int x;\n    }\n}\n",
       "public sealed class Svc { }", "namespace App\n{\n    public sealed class Svc { }\n}\n"},
      {"csharp_method_upsert_b64", "a.cs", "Run",
       "class A {\n    int x;\n}\nclass B {\n    void Run() {}\n}\n", "public void Run() { }",
       "class A {\n    int x;\n}\nclass B {\n    public void Run() { }\n}\n"},
      {"csharp_method_upsert_b64", "a.cs", "Run", "int x;\n", "void Run() {}",
       "no enclosing type block found in a.cs; nothing changed (csharp_class_upsert_b64 adds one)",
       true},
      {"php_method_upsert_b64", "a.php", "get",
       "<?php\nfinal class Repo {\n    public static function get($id) {\n        return 1;\n    "
       "}\n}\n",
       "public static function get($id) { return 2; }",
       "<?php\nfinal class Repo {\n    public static function get($id) { return 2; }\n}\n"},
      {"php_func_upsert_b64", "a.php", "helper", "<?php\nfunction helper() {\n}\n",
       "function helper($a) {\n}", "<?php\nfunction helper($a) {\n}\n"},
      {"java_method_upsert_b64", "A.java", "size",
       "public class A {\n    public int size() {\n        return n;\n    }\n}\n",
       "public int size() {\n        return 0;\n    }",
       "public class A {\n    public int size() {\n        return 0;\n    }\n}\n"},
      {"java_interface_upsert_b64", "A.java", "Shape", "interface Shape {\n}\n",
       "public interface Shape {\n  double area();\n}",
       "public interface Shape {\n  double area();\n}\n"},
      {"kotlin_fun_upsert_b64", "A.kt", "greet",
       "data class P(val x: Int)\nclass G {\n    fun other() {}\n}\n", "fun greet() = 1",
       "data class P(val x: Int)\nclass G {\n    fun other() {}\n\n    fun greet() = 1\n}\n"},
      {"kotlin_fun_upsert_b64", "A.kt", "greet",
       "open class G {\n    override fun greet(): String {\n        return \"}\"\n    }\n}\n",
       "override fun greet(): String = \"hi\"",
       "open class G {\n    override fun greet(): String = \"hi\"\n}\n"},
      // An expression body ends with its line; the next member is not taken in.
      {"kotlin_fun_upsert_b64", "A.kt", "greet",
       "class G {\n    fun greet() = 1\n    fun other() {}\n}\n", "fun greet() = 2",
       "class G {\n    fun greet() = 2\n    fun other() {}\n}\n"},
      {"kotlin_enum_upsert_b64", "A.kt", "Dir", "enum class Dir {\n    N, S\n}\n",
       "enum class Dir { N }", "enum class Dir { N }\n"},
      {"swift_func_upsert_b64", "a.swift", "run", "import Foundation\n\nfunc run() {\n}\n",
       "func run() {\n    print(1)\n}", "import Foundation\n\nfunc run() {\n    print(1)\n}\n"},
      {"swift_func_upsert_b64", "a.swift", "run", "import Foundation\n", "func run() {}",
       "import Foundation\n\nfunc run() {}\n"},
      {"swift_struct_upsert_b64", "a.swift", "P", "public struct P {\n  var x: Int\n}\n",
       "struct P {}", "struct P {}\n"},
      {"scala_def_upsert_b64", "a.scala", "zero", "object P {\n  def one = 1\n}\n", "def zero = 0",
       "object P {\n  def one = 1\n\n  def zero = 0\n}\n"},
      {"scala_class_upsert_b64", "a.scala", "P", "case class P(x: Int)\n\nobject P {}\n",
       "case class P(x: Int, y: Int)", "case class P(x: Int, y: Int)\n\nobject P {}\n"},
      {"dart_function_upsert_b64", "a.dart", "main", "void main() {\n  print(1);\n}\n",
       "void main() {\n  print(2);\n}", "void main() {\n  print(2);\n}\n"},
      // An impl of another header is added beside, not in place of, the trait impl.
      {"rust_impl_upsert_b64", "a.rs", "Foo",
       "struct Foo;\n\nimpl fmt::Display for Foo {\n    fn fmt(&self) -> &'static str { \"}\" "
       "}\n}\n",
       "impl Foo {}",
       "struct Foo;\n\nimpl fmt::Display for Foo {\n    fn fmt(&self) -> &'static str { \"}\" "
       "}\n}\n\nimpl Foo {}\n"},
      {"rust_fn_upsert_b64", "a.rs", "first",
       "pub fn first(s: &str) -> char {\n    let c = '}';\n    let t: &'static str = s;\n    c\n}\n"
       "fn b() {}\n",
       "pub fn first(s: &str) -> char { 'a' }",
       "pub fn first(s: &str) -> char { 'a' }\nfn b() {}\n"},
      {"rust_const_upsert_b64", "a.rs", "MAX", "pub const MAX: u32 = 1;\nfn a() {}\n",
       "pub const MAX: u32 = 2;", "pub const MAX: u32 = 2;\nfn a() {}\n"},
      {"rust_mod_upsert_b64", "a.rs", "net", "mod net {\n  fn a() {\n}\n", "mod net {}",
       "rust grammar cannot read a.rs at line 3 (net stands at line 1); nothing changed (if it is "
       "valid rust, replace_range_b64 with the lines of net from line 1 replaces them unchecked)",
       true},
      // Left unrefused, the name would not compile into a pattern and the old declaration
      // would be duplicated.
      {"js_func_upsert_b64", "a.js", "f\xff", "function f\xff() {}\n", "function f\xff() {}",
       "invalid declaration name: not valid utf-8", true},
  });
}

// Declarations as real code writes them: type parameters, attributes above, a type over several
// lines, and braces that are not code.
TEST(DeclarationUpsert, GenericAttributedMultiLineAndHiddenBraces) {
  // Declarations as real code writes them. Names carry type parameters (`longest<'a>`, `name<T>`)
  // and must still match. Attributes, annotations and decorators the new text brings replace all
  // of the old ones: both `@app.get('/')` and `@auth` go. When the new text brings none, the old
  // ones stay, as `#[derive(Debug)]` does over `struct P(u8);`. A Python method written at column
  // 0 is re-indented into its class. The last block checks that braces inside regular expressions
  // and comments are not counted, while a brace after a division sign is.
  runCases({
      {"rust_fn_upsert_b64", "a.rs", "longest",
       "fn longest<'a>(x: &'a str, y: &'a str) -> &'a str {\n    if x.len() > y.len() { x } else "
       "{ y }\n}\nfn main() {}\n",
       "fn longest<'a>(x: &'a str, y: &'a str) -> &'a str {\n    x\n}",
       "fn longest<'a>(x: &'a str, y: &'a str) -> &'a str {\n    x\n}\nfn main() {}\n"},
      {"rust_fn_upsert_b64", "a.rs", "f",
       "pub fn f<T: Into<String>>(t: T) -> String {\n    t.into()\n}\n",
       "pub fn f<T: Into<String>>(t: T) -> String { String::new() }",
       "pub fn f<T: Into<String>>(t: T) -> String { String::new() }\n"},
      {"kotlin_fun_upsert_b64", "A.kt", "name",
       "class K {\n    fun <T> name(x: T): T {\n        return x\n    }\n}\n",
       "fun <T> name(x: T): T = x", "class K {\n    fun <T> name(x: T): T = x\n}\n"},
      {"swift_func_upsert_b64", "a.swift", "name", "func name<T>(_ x: T) -> T {\n    return x\n}\n",
       "func name<T>(_ x: T) -> T { x }", "func name<T>(_ x: T) -> T { x }\n"},
      {"js_func_upsert_b64", "a.ts", "name",
       "export function name<T>(x: T): T {\n  return x;\n}\nconst y = 1;\n",
       "export function name<T>(x: T): T { return x; }",
       "export function name<T>(x: T): T { return x; }\nconst y = 1;\n"},
      {"csharp_method_upsert_b64", "a.cs", "Name",
       "class A {\n    public T Name<T>(T x) {\n        return x;\n    }\n}\n",
       "public T Name<T>(T x) => x;", "class A {\n    public T Name<T>(T x) => x;\n}\n"},
      {"dart_function_upsert_b64", "a.dart", "first",
       "T first<T>(List<T> xs) {\n  return xs[0];\n}\n", "T first<T>(List<T> xs) => xs.first;",
       "T first<T>(List<T> xs) => xs.first;\n"},

      // Attributes the new text brings replace those above the old declaration.
      {"rust_struct_upsert_b64", "a.rs", "P",
       "use x;\n#[derive(Debug)]\n#[serde(rename_all = \"camelCase\")]\npub struct P {\n    x: "
       "i32,\n}\n",
       "#[derive(Debug, Clone)]\npub struct P {\n    x: i32,\n}",
       "use x;\n#[derive(Debug, Clone)]\npub struct P {\n    x: i32,\n}\n"},
      {"rust_struct_upsert_b64", "a.rs", "P", "#[derive(Debug)]\nstruct P;\n", "struct P(u8);",
       "#[derive(Debug)]\nstruct P(u8);\n"},
      {"java_method_upsert_b64", "A.java", "toString",
       "public class A {\n    int x;\n\n    @Override\n    public String toString() {\n        "
       "return "
       "\"a\";\n    }\n}\n",
       "@Override\n    public String toString() {\n        return \"b\";\n    }",
       "public class A {\n    int x;\n\n    @Override\n    public String toString() {\n        "
       "return "
       "\"b\";\n    }\n}\n"},
      {"csharp_method_upsert_b64", "a.cs", "Run",
       "class A {\n    [Obsolete]\n    public void Run() { }\n}\n",
       "[Obsolete(\"use Go\")]\n    public void Run() { }",
       "class A {\n    [Obsolete(\"use Go\")]\n    public void Run() { }\n}\n"},
      {"js_class_upsert_b64", "a.ts", "View",
       "@Component({ selector: 'v' })\nexport class View {\n  a = 1;\n}\n",
       "@Component({ selector: 'w' })\nexport class View {}",
       "@Component({ selector: 'w' })\nexport class View {}\n"},
      {"py_func_upsert_b64", "a.py", "handler",
       "x = 1\n@app.get('/')\n@auth\ndef handler():\n    return 1\n",
       "@app.get('/v2')\ndef handler():\n    return 2",
       "x = 1\n@app.get('/v2')\ndef handler():\n    return 2\n"},
      {"py_method_upsert_b64", "a.py", "A.size",
       "class A:\n    @property\n    def size(self):\n        return 1\n",
       "@property\ndef size(self):\n    return 2",
       "class A:\n    @property\n    def size(self):\n        return 2\n"},

      // A union type over several lines, with and without its semicolon.
      {"ts_type_upsert_b64", "a.ts", "Shape",
       "export type Shape =\n  | { kind: \"circle\"; r: number }\n  | { kind: \"square\"; s: "
       "number "
       "};\n\nexport const x = 1;\n",
       "export type Shape = { kind: \"dot\" };",
       "export type Shape = { kind: \"dot\" };\n\nexport const x = 1;\n"},
      {"ts_type_alias_upsert_b64", "a.ts", "Shape",
       "type Shape =\n  | { kind: 'a' } // first\n  | { kind: 'b' }\nconst x = 1\n",
       "type Shape = { kind: 'c' }", "type Shape = { kind: 'c' }\nconst x = 1\n"},

      // Braces in regular expressions and comments are not the block's.
      {"js_func_upsert_b64", "a.js", "clean",
       "function clean(s) {\n  const re = /\\}/g;\n  return s.replace(re, '').match(/[}/]+/);\n}\n"
       "function next() {}\n",
       "function clean(s) {\n  return s;\n}",
       "function clean(s) {\n  return s;\n}\nfunction next() {}\n"},
      {"js_func_upsert_b64", "a.js", "f",
       "function f() {\n  // closes } early\n  /* { */\n  return 1;\n}\nconst y = 2;\n",
       "function f() {}", "function f() {}\nconst y = 2;\n"},
      // A division is not a regular expression, so the brace after it counts.
      {"js_func_upsert_b64", "a.js", "h",
       "function h(n) { return n / 2 }; const k = a / b;\nconst z = 1;\n",
       "function h(n) { return 0 }",
       "function h(n) { return 0 }; const k = a / b;\nconst z = 1;\n"},
      {"java_class_upsert_b64", "A.java", "A",
       "class A {\n    // a stray }\n    /* and { */\n    int x;\n}\nclass B {}\n", "class A {}",
       "class A {}\nclass B {}\n"},
  });
}

// Languages whose blocks close with `end` or a brace not tied to a type: Ruby, Perl and Lua.
// Nested `if ... end` inside a Ruby method must be counted so that the method's own `end` is found
// and not the inner one.
TEST(DeclarationUpsert, EndKeywordLanguages) {
  // The first Ruby case's new text already ends in "\n", and the result still has one newline
  // before `class B`, so a trailing newline in the new text is not doubled. A new Ruby method is
  // placed inside the class just before its `end`, after one blank line, with the new text's
  // indentation kept as written. The Lua `local M = {}` case shows that `local` is dropped when
  // the new text lacks it, and `//` is Lua's floor division, not a comment.
  runCases({
      {"ruby_class_upsert_b64", "a.rb", "A", "class A\n  def x\n  end\nend\nclass B\nend\n",
       "class A\nend\n", "class A\nend\nclass B\nend\n"},
      {"ruby_module_upsert_b64", "a.rb", "M", "require 'x'\n", "module M\nend",
       "require 'x'\n\nmodule M\nend\n"},
      {"ruby_method_upsert_b64", "a.rb", "y", "class A\n  def x\n  end\nend\n",
       "def y\n    1\n  end", "class A\n  def x\n  end\n\n  def y\n    1\n  end\nend\n"},
      {"ruby_method_upsert_b64", "a.rb", "x",
       "class A\n  def x\n    if a\n      b\n    end\n  end\nend\n", "def x\n    c\n  end",
       "class A\n  def x\n    c\n  end\nend\n"},
      {"ruby_method_upsert_b64", "a.rb", "x", "puts 1\n", "def x\nend",
       "no enclosing type block found in a.rb; nothing changed (ruby_class_upsert_b64 adds one)",
       true},
      {"perl_sub_upsert_b64", "a.pl", "f", "sub f {\n  1;\n}\n", "sub f {\n  2;\n}",
       "sub f {\n  2;\n}\n"},
      {"perl_package_upsert_b64", "a.pl", "Foo", "package Foo 1.0;\n1;\n", "package Foo 2.0;",
       "package Foo 2.0;\n1;\n"},
      {"lua_function_upsert_b64", "a.lua", "f",
       "local function f(x)\n  if x then\n    return 1\n  end\n  return 2\nend\nreturn M\n",
       "local function f(x)\n  return 3\nend", "local function f(x)\n  return 3\nend\nreturn M\n"},
      {"lua_table_upsert_b64", "a.lua", "M", "M = {\n  a = 1,\n}\nreturn M\n", "M = { a = 2 }",
       "M = { a = 2 }\nreturn M\n"},
      {"lua_table_upsert_b64", "a.lua", "M", "local M = {}\n", "M = {}", "M = {}\n"},
      // In Lua "//" divides: the brace after it closes the table.
      {"lua_table_upsert_b64", "a.lua", "M", "M = { half = 7 // 2 }\nreturn M\n", "M = {}",
       "M = {}\nreturn M\n"},
  });
}

// Python cases, where blocks end by indentation rather than by a closing token, and methods are
// addressed as `Class.method`.
TEST(DeclarationUpsert, Python) {
  // A class with two methods separated by one blank line. It is shared by the cases below, and one
  // of them appends module code after it to check where a new method lands.
  const std::string greeter = "class Greeter:\n    def greet(self):\n        return 'hi'\n\n"
                              "    def other(self):\n        pass\n";
  // py_method_upsert_b64 refuses a name without a dot, and one with an empty method part
  // ("Greeter."), with the same message. A missing class is refused with the file's type names
  // listed. The wave case shows a new method going after the last one with one blank line, the two
  // blank lines before `x = Greeter()` staying, and an empty line inside the new body staying
  // empty instead of gaining indentation. The dataclass case keeps `@dataclass`, since the new
  // text brings no decorator.
  runCases({
      {"py_func_upsert_b64", "a.py", "f", "def f():\n    return 1\n\n\ndef g():\n    pass\n",
       "def f():\n    return 2", "def f():\n    return 2\n\n\ndef g():\n    pass\n"},
      {"py_async_func_upsert_b64", "a.py", "f", "async def f():\n    pass\n",
       "async def f():\n    return 1", "async def f():\n    return 1\n"},
      {"py_dataclass_upsert_b64", "a.py", "P", "@dataclass\nclass P:\n    x: int\n\nP0 = P(0)\n",
       "class P:\n    x: int\n    y: int",
       "@dataclass\nclass P:\n    x: int\n    y: int\n\nP0 = P(0)\n"},
      {"py_assign_upsert_b64", "a.py", "LIMIT", "LIMIT = 1  # max\nx = LIMIT\n", "LIMIT = 2",
       "LIMIT = 2\nx = LIMIT\n"},
      {"py_method_upsert_b64", "a.py", "Greeter.greet", greeter,
       "def greet(self):\n    return 'hello'",
       "class Greeter:\n    def greet(self):\n        return 'hello'\n\n    def other(self):\n"
       "        pass\n"},
      {"py_method_upsert_b64", "a.py", "Greeter.wave", greeter + "\n\nx = Greeter()\n",
       "def wave(self):\n\n    return 1",
       "class Greeter:\n    def greet(self):\n        return 'hi'\n\n    def other(self):\n"
       "        pass\n\n    def wave(self):\n\n        return 1\n\n\nx = Greeter()\n"},
      {"py_method_upsert_b64", "a.py", "greet", greeter, "def greet(self): pass",
       "py_method_upsert_b64 requires Class.method", true},
      {"py_method_upsert_b64", "a.py", "Greeter.", greeter, "def greet(self): pass",
       "py_method_upsert_b64 requires Class.method", true},
      {"py_method_upsert_b64", "a.py", "Missing.greet", greeter, "def greet(self): pass",
       "python class Missing not found; nothing changed (its types: Greeter)", true},
  });
}

// From here on, pieces of real-looking files (a licence header, the declaration, a neighbour),
// checked for the exact text and, where a checker is installed, for still compiling.

// A declaration over several lines is replaced through its end, not only its first line.
TEST(DeclarationUpsert, LineDeclarationsReplaceTheWholeDeclaration) {
  // A declaration that spans lines is replaced through its real end. That includes a trailing
  // comment inside an object, a chained `.filter(Boolean)` on the next line with no semicolons,
  // and a Python triple-quoted string continued with a backslash. Doc comments above the old
  // declaration (the Rust `///` line) stay when the new text brings none. The last three cases
  // hold unclosed or unterminated declarations: each is refused with the grammar's line and the
  // declaration's line, and the message points to replace_range_b64 as the unchecked route.
  runCases({
      // JavaScript const object.
      {"js_const_upsert_b64", "client.js", "defaults",
       R"(/**
 * @license MIT
 */
'use strict';

const defaults = {
  timeout: 1000, // ms
  retries: 3,
};

function request(opts) {
  return Object.assign({}, defaults, opts);
}

module.exports = { request };
)",
       "const defaults = {\n  timeout: 5000,\n  retries: 5,\n};",
       R"(/**
 * @license MIT
 */
'use strict';

const defaults = {
  timeout: 5000,
  retries: 5,
};

function request(opts) {
  return Object.assign({}, defaults, opts);
}

module.exports = { request };
)",
       false, Checker::node},
      // JavaScript const without semicolons, chained over lines.
      {"js_const_upsert_b64", "routes.mjs", "routes",
       "// routes.mjs\nexport const routes = [\n  { path: '/' },\n  { path: '/about' },\n]\n  "
       ".filter(Boolean)\nexport const base = '/'\n",
       "export const routes = [{ path: '/' }]",
       "// routes.mjs\nexport const routes = [{ path: '/' }]\nexport const base = '/'\n", false,
       Checker::node},
      // JavaScript export default config call.
      {"js_export_default_upsert_b64", "vite.config.mjs", "config",
       R"(// vite.config.mjs
import { defineConfig } from 'vite';

export default defineConfig({
  server: { port: 3000 },
  build: { outDir: 'dist' },
});
)",
       "export default defineConfig({\n  server: { port: 8080 },\n});",
       R"(// vite.config.mjs
import { defineConfig } from 'vite';

export default defineConfig({
  server: { port: 8080 },
});
)",
       false, Checker::node},
      // JavaScript export default object.
      {"js_export_default_upsert_b64", "babel.config.mjs", "config",
       "export default {\n  presets: ['@babel/preset-env'],\n}\n", "export default { presets: [] }",
       "export default { presets: [] }\n", false, Checker::node},
      // Python dict assignment.
      {"py_assign_upsert_b64", "settings.py", "DEFAULTS",
       R"(# Copyright 2020 The Authors. Licensed under the Apache License 2.0.
"""Default settings."""

DEFAULTS = {
    "timeout": 10,  # seconds
    "verify": True,
}


def merge(options):
    return {**DEFAULTS, **options}
)",
       "DEFAULTS = {\n    \"timeout\": 30,\n}",
       R"(# Copyright 2020 The Authors. Licensed under the Apache License 2.0.
"""Default settings."""

DEFAULTS = {
    "timeout": 30,
}


def merge(options):
    return {**DEFAULTS, **options}
)",
       false, Checker::python},
      // Python string continued and triple-quoted.
      {"py_assign_upsert_b64", "usage.py", "USAGE",
       "USAGE = \"\"\"\nusage: tool [-h]\n\"\"\" \\\n    + \"\\n\"\nVERSION = \"1.0\"\n",
       "USAGE = \"usage: tool\"", "USAGE = \"usage: tool\"\nVERSION = \"1.0\"\n", false,
       Checker::python},
      // Rust const slice.
      {"rust_const_upsert_b64", "names.rs", "NAMES",
       R"(// SPDX-License-Identifier: MIT OR Apache-2.0

/// Names accepted on the command line.
pub const NAMES: &[&str] = &[
    "alpha", // first
    "beta",
];

pub fn is_known(name: &str) -> bool {
    NAMES.contains(&name)
}
)",
       R"(pub const NAMES: &[&str] = &["alpha", "beta", "gamma"];)",
       R"(// SPDX-License-Identifier: MIT OR Apache-2.0

/// Names accepted on the command line.
pub const NAMES: &[&str] = &["alpha", "beta", "gamma"];

pub fn is_known(name: &str) -> bool {
    NAMES.contains(&name)
}
)"},
      // Rust const with a lifetime and a quote in its string.
      {"rust_const_upsert_b64", "usage.rs", "USAGE",
       "const USAGE: &'static str =\n    \"don't panic; {}\";\nfn main() {}\n",
       "const USAGE: &str = \"ok\";", "const USAGE: &str = \"ok\";\nfn main() {}\n"},
      // Perl package statement.
      {"perl_package_upsert_b64", "Foo.pm", "Foo", "package Foo;\nuse strict;\n1;\n",
       "package Foo;", "package Foo;\nuse strict;\n1;\n"},
      // Perl package block.
      {"perl_package_upsert_b64", "Bar.pm", "Foo::Bar",
       "package Foo::Bar 1.02 {\n    sub new { bless {}, shift }\n}\n1;\n",
       "package Foo::Bar 1.03 {\n    sub new { bless {}, shift }\n}",
       "package Foo::Bar 1.03 {\n    sub new { bless {}, shift }\n}\n1;\n"},
      // Unclosed JavaScript const.
      {"js_const_upsert_b64", "cut.js", "defaults", "const defaults = {\n  timeout: 1000,\n",
       "const defaults = {};",
       "js grammar cannot read cut.js at line 1 (defaults stands at line 1); nothing changed (if "
       "it is valid js, replace_range_b64 with the lines of defaults from line 1 replaces them "
       "unchecked)",
       true},
      // Unclosed python assignment.
      {"py_assign_upsert_b64", "cut.py", "DEFAULTS", "DEFAULTS = (\n    1,\n", "DEFAULTS = ()",
       "python grammar cannot read cut.py at line 1 (DEFAULTS stands at line 1); nothing changed "
       "(if it is valid python, replace_range_b64 with the lines of DEFAULTS from line 1 replaces "
       "them unchecked)",
       true},
      // Rust const without its semicolon.
      {"rust_const_upsert_b64", "cut.rs", "MAX", "pub const MAX: u32 = 1\nfn main() {}\n",
       "pub const MAX: u32 = 2;",
       "rust grammar cannot read cut.rs at line 1 (MAX stands at line 1); nothing changed (if it "
       "is valid rust, replace_range_b64 with the lines of MAX from line 1 replaces them "
       "unchecked)",
       true},
  });
}

// A new text that brings its doc comment and attributes replaces the old ones.
TEST(DeclarationUpsert, DocCommentsAndAttributesAreNotDoubled) {
  runCases({
      // Java javadoc and annotation.
      {"java_method_upsert_b64", "Point.java", "toString",
       R"(/*
 * Copyright 2021 Example Inc. Licensed under the Apache License 2.0.
 */
package geo;

public final class Point {
    private int x;

    /**
     * Returns the coordinates.
     */
    @Override
    public String toString() {
        return "Point[" + x + "]";
    }
}
)",
       "/**\n     * Returns x in brackets.\n     */\n    @Override\n    public String toString() "
       "{\n"
       "        return \"[\" + x + \"]\";\n    }",
       R"(/*
 * Copyright 2021 Example Inc. Licensed under the Apache License 2.0.
 */
package geo;

public final class Point {
    private int x;

    /**
     * Returns x in brackets.
     */
    @Override
    public String toString() {
        return "[" + x + "]";
    }
}
)"},
      // Rust doc lines and derive.
      {"rust_struct_upsert_b64", "lib.rs", "Config",
       "//! Settings.\n\n/// The settings.\n/// Read once.\n#[derive(Debug, Clone)]\npub struct "
       "Config {\n    pub verbose: bool,\n}\n",
       "/// The settings.\n#[derive(Debug, Clone, Default)]\npub struct Config {\n    pub verbose: "
       "bool,\n}",
       "//! Settings.\n\n/// The settings.\n#[derive(Debug, Clone, Default)]\npub struct Config {\n"
       "    pub verbose: bool,\n}\n"},
      // A doc comment alone keeps the old attributes.
      {"csharp_method_upsert_b64", "Cache.cs", "Clear",
       "namespace App;\n\npublic class Cache\n{\n    /// <summary>Old.</summary>\n    "
       "[Obsolete]\n    public void Clear() { }\n}\n",
       "/// <summary>Empties the cache.</summary>\n    public void Clear() { items.Clear(); }",
       "namespace App;\n\npublic class Cache\n{\n    /// <summary>Empties the cache.</summary>\n   "
       " "
       "[Obsolete]\n    public void Clear() { items.Clear(); }\n}\n"},
      // KDoc of a Kotlin function.
      {"kotlin_fun_upsert_b64", "Repo.kt", "load",
       "package app\n\nclass Repo {\n    /** Loads. */\n    fun load(id: Int): String = \"\"\n}\n",
       "/** Loads one by its id. */\n    fun load(id: Int): String = id.toString()",
       "package app\n\nclass Repo {\n    /** Loads one by its id. */\n    fun load(id: Int): "
       "String = "
       "id.toString()\n}\n"},
      // A licence comment above the doc comment is not part of it.
      {"java_class_upsert_b64", "A.java", "A",
       "/* Licence. */\n/**\n * Old.\n */\npublic class A {\n}\n",
       "/** Doc. */\npublic class A {\n    int x;\n}",
       "/* Licence. */\n/** Doc. */\npublic class A {\n    int x;\n}\n"},
  });
}

// Overloads: the member with the same parameter types is replaced, or the edit is refused.
TEST(DeclarationUpsert, OverloadsAndImplBlocks) {
  // Two `put` overloads that differ only in their second parameter type (`T` against `List<T>`).
  // The second case builds its expected text from this string, so the substring it searches for
  // must occur here exactly once.
  const std::string multimap = R"(// Licensed under the MIT License.
package util;

import java.util.*;

public class MultiMap<T> {
    private final Map<String, List<T>> map = new HashMap<>();

    public void put(String key, T value) {
        map.computeIfAbsent(key, k -> new ArrayList<>()).add(value);
    }

    public void put(String key, List<T> values) {
        map.computeIfAbsent(key, k -> new ArrayList<>()).addAll(values);
    }
}
)";
  // An overload is identified by its parameter types alone. Parameter names and Java `final`,
  // Kotlin annotations and default values, and C# spacing inside generic arguments
  // (`Dictionary<string,int>` against `Dictionary<string, int>`) all count for nothing. Swift
  // argument labels do count, written as `_:Line`. A new parameter list is appended after the last
  // overload, with one blank line, and the note lists it beside the existing signatures. Rust
  // impls match by their header with whitespace ignored (`impl  Default  for Point`); an impl with
  // another header is added after the existing ones.
  runCases({
      // Java overload chosen by its parameter types.
      {"java_method_upsert_b64", "MultiMap.java", "put", multimap,
       "public void put(final String name, List<T> items) {\n        items.forEach(v -> put(name, "
       "v));\n    }",
       R"(// Licensed under the MIT License.
package util;

import java.util.*;

public class MultiMap<T> {
    private final Map<String, List<T>> map = new HashMap<>();

    public void put(String key, T value) {
        map.computeIfAbsent(key, k -> new ArrayList<>()).add(value);
    }

    public void put(final String name, List<T> items) {
        items.forEach(v -> put(name, v));
    }
}
)"},
      // Java overload with new parameters is added below the others.
      {"java_method_upsert_b64", "MultiMap.java", "put", multimap,
       "public void put(String key, T[] values) {\n}",
       base::replaceAll(multimap, "addAll(values);\n    }\n",
                        "addAll(values);\n    }\n\n    public void put(String key, T[] values) "
                        "{\n    }\n"),
       false, Checker::none, "added put(String, T[]) beside put(String, T), put(String, List<T>)"},
      // Kotlin overload, defaults and annotations ignored.
      {"kotlin_fun_upsert_b64", "Fmt.kt", "format",
       "class Fmt {\n    fun format(value: Double): String = \"%.2f\".format(value)\n\n    fun "
       "format(value: Int, radix: Int = 10): String = value.toString(radix)\n}\n",
       "fun format(@Suppress(\"x\") v: Int, r: Int = 16): String = v.toString(r)",
       "class Fmt {\n    fun format(value: Double): String = \"%.2f\".format(value)\n\n    fun "
       "format(@Suppress(\"x\") v: Int, r: Int = 16): String = v.toString(r)\n}\n"},
      // C# overload with generic arguments and blanks.
      {"csharp_method_upsert_b64", "Log.cs", "Write",
       "public static class Log\n{\n    public static void Write(string text) { }\n    public "
       "static void Write(Dictionary<string,int> counts, int depth = 0) { }\n}\n",
       "public static void Write(Dictionary<string, int> c, int d = 1) { Flush(); }",
       "public static class Log\n{\n    public static void Write(string text) { }\n    public "
       "static void Write(Dictionary<string, int> c, int d = 1) { Flush(); }\n}\n"},
      // Swift overload.
      {"swift_func_upsert_b64", "Geo.swift", "distance",
       "struct Geo {\n    func distance(to p: Point) -> Double { 0 }\n    func distance(to l: "
       "Line) -> Double { 1 }\n}\n",
       "func distance(to line: Line) -> Double { 2 }",
       "struct Geo {\n    func distance(to p: Point) -> Double { 0 }\n    func distance(to line: "
       "Line) -> Double { 2 }\n}\n"},
      // Top-level Swift overloads, none with these parameters: added the same way.
      {"swift_func_upsert_b64", "geo.swift", "distance",
       "import Foundation\n\nfunc distance(_ a: Point, _ b: Point) -> Double { 0 }\n\nfunc "
       "distance(_ p: Point, _ l: Line) -> Double { 1 }\n",
       "func distance(_ a: Line, _ b: Line) -> Double { 2 }",
       "import Foundation\n\nfunc distance(_ a: Point, _ b: Point) -> Double { 0 }\n\nfunc "
       "distance(_ p: Point, _ l: Line) -> Double { 1 }\n\nfunc distance(_ a: Line, _ b: Line) "
       "-> Double { 2 }\n",
       false, Checker::none,
       "added distance(_:Line, _:Line) beside distance(_:Point, _:Point), "
       "distance(_:Point, _:Line)"},
      // A trait impl is added beside the inherent impl.
      {"rust_impl_upsert_b64", "point.rs", "Point",
       "use std::fmt;\n\npub struct Point {\n    x: i32,\n}\n\nimpl Point {\n    pub fn x(&self) "
       "-> "
       "i32 {\n        self.x\n    }\n}\n",
       "impl fmt::Display for Point {\n    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result "
       "{\n        write!(f, \"({})\", self.x)\n    }\n}",
       "use std::fmt;\n\npub struct Point {\n    x: i32,\n}\n\nimpl Point {\n    pub fn x(&self) "
       "-> "
       "i32 {\n        self.x\n    }\n}\n\nimpl fmt::Display for Point {\n    fn fmt(&self, f: "
       "&mut "
       "fmt::Formatter) -> fmt::Result {\n        write!(f, \"({})\", self.x)\n    }\n}\n"},
      // The impl of the same header is replaced.
      {"rust_impl_upsert_b64", "point.rs", "Point",
       "pub struct Point;\n\nimpl Point {\n    pub fn origin() -> Self {\n        Point\n    "
       "}\n}\n\nimpl Default for Point {\n    fn default() -> Self {\n        Point::origin()\n  "
       "  }\n}\n",
       "impl  Default  for Point {\n    fn default() -> Self {\n        Point\n    }\n}",
       "pub struct Point;\n\nimpl Point {\n    pub fn origin() -> Self {\n        Point\n    "
       "}\n}\n\nimpl  Default  for Point {\n    fn default() -> Self {\n        Point\n    }\n}\n"},
  });
}

// Declarations that the patterns used to miss.
TEST(DeclarationUpsert, AsyncFunctionsExtensionsAndGenericAliases) {
  // Forms of declaration with extra words before the name or a receiver type: `export async`,
  // `export default async`, Kotlin extension functions (`String.slugify`,
  // `List<T>?.isBlankOrNull`), and a TypeScript alias whose generic arguments run onto lines at
  // column 0. A Kotlin extension function is matched and added at the top level even when the file
  // has a class. By contrast, kotlin_fun_upsert_b64 puts a plain new function such as `greet`
  // inside the class. An expression body continued on an indented next line is replaced as a
  // whole.
  runCases({
      // Export async function.
      {"js_func_upsert_b64", "api.mjs", "fetchUser",
       R"(// api.mjs
export async function fetchUser(id) {
  const res = await fetch(`/users/${id}`);
  return res.json();
}

export const version = 1;
)",
       "export async function fetchUser(id) {\n  return (await fetch(`/u/${id}`)).json();\n}",
       R"(// api.mjs
export async function fetchUser(id) {
  return (await fetch(`/u/${id}`)).json();
}

export const version = 1;
)",
       false, Checker::node},
      // Async function.
      {"js_func_upsert_b64", "job.js", "run", "async function run() {\n  await 1;\n}\nrun();\n",
       "async function run() {}", "async function run() {}\nrun();\n", false, Checker::node},
      // Export default async function.
      {"js_func_upsert_b64", "handler.mjs", "handler",
       "export default async function handler(req) {\n  return req;\n}\n",
       "export default async function handler(req) {\n  return null;\n}",
       "export default async function handler(req) {\n  return null;\n}\n", false, Checker::node},
      // Kotlin extension function at the top level.
      {"kotlin_fun_upsert_b64", "Text.kt", "slugify",
       "package app.text\n\nclass Slugger {\n    fun run() {}\n}\n\nfun String.slugify(): String "
       "=\n    lowercase().replace(' ', '-')\n\nfun main() {}\n",
       "fun String.slugify(): String = trim().lowercase()",
       "package app.text\n\nclass Slugger {\n    fun run() {}\n}\n\nfun String.slugify(): String = "
       "trim().lowercase()\n\nfun main() {}\n"},
      // Kotlin top-level function in a file with a class.
      {"kotlin_fun_upsert_b64", "Main.kt", "main",
       "class App\n\nclass Runner {\n    fun go() {}\n}\n\nfun main() {\n    Runner().go()\n}\n",
       "fun main() {\n    println(1)\n}",
       "class App\n\nclass Runner {\n    fun go() {}\n}\n\nfun main() {\n    println(1)\n}\n"},
      // Kotlin new extension function goes to the top level.
      {"kotlin_fun_upsert_b64", "Ext.kt", "isBlankOrNull", "class Util {\n    fun a() {}\n}\n",
       "fun <T> List<T>?.isBlankOrNull(): Boolean = this.isNullOrEmpty()",
       "class Util {\n    fun a() {}\n}\n\nfun <T> List<T>?.isBlankOrNull(): Boolean = "
       "this.isNullOrEmpty()\n"},
      // Ts generic arguments at column 0.
      {"ts_type_upsert_b64", "events.ts", "Events",
       "export type Events = Map<\nstring,\nHandler\n>;\nexport const none = 0;\n",
       "export type Events = Map<string, Handler[]>;",
       "export type Events = Map<string, Handler[]>;\nexport const none = 0;\n"},
  });
}

// Python keeps the blank lines around definitions that its linters ask for.
TEST(DeclarationUpsert, PythonBlankLinesAroundBlocks) {
  // A module laid out the way PEP 8 asks: two blank lines between top-level definitions and one
  // between methods. Every expected text below is derived from it with base::replaceAll, so any
  // substring used there must stay unique here.
  const std::string module = R"(# Copyright 2019 The Authors. Licensed under the MIT License.
"""Greetings."""


class Greeter:
    def greet(self):
        return "hi"

    def other(self):
        pass


def main():
    Greeter().greet()
)";
  // The class replacement drops `other`, since the new class text does not contain it, and keeps
  // the two blank lines before `main`. A new method goes after the last method with one blank
  // line, and a new function goes at the end after two. Each case is also compiled with
  // `py_compile`.
  runCases({
      // Replaced class keeps the two blank lines after it.
      {"py_class_upsert_b64", "greet.py", "Greeter", module,
       "class Greeter:\n    def greet(self):\n        return \"hello\"",
       base::replaceAll(module, "        return \"hi\"\n\n    def other(self):\n        pass\n",
                        "        return \"hello\"\n"),
       false, Checker::python},
      // Replaced method keeps the blank line after it.
      {"py_method_upsert_b64", "greet.py", "Greeter.greet", module,
       "def greet(self):\n    return \"hey\"",
       base::replaceAll(module, "return \"hi\"", "return \"hey\""), false, Checker::python},
      // Appended method: one blank line after the last one, two before the next function.
      {"py_method_upsert_b64", "greet.py", "Greeter.wave", module,
       "def wave(self):\n    return \"bye\"",
       base::replaceAll(module, "        pass\n",
                        "        pass\n\n    def wave(self):\n        return \"bye\"\n"),
       false, Checker::python},
      // Appended function.
      {"py_func_upsert_b64", "greet.py", "helper", module, "def helper():\n    return 1",
       module + "\n\ndef helper():\n    return 1\n", false, Checker::python},
  });
}

// The dispatcher's side: messages, write summaries, argument errors, and the files the verbs
// may touch.
TEST(DeclarationUpsert, MessagesAndArguments) {
  // The rest of the test goes through the command dispatcher rather than the engine, so files are
  // really written under this directory.
  TempDir dir;
  // canonical resolves symlinks and relative parts in the temporary directory's path, so the root
  // given to the dispatcher is the path the files actually sit under.
  auto root = std::filesystem::canonical(dir.path());
  // src/a.py is the target of both the assignment and the async-function commands below, so it
  // tests a path below the root as well as the file's own name.
  dir.write("src/a.py", "x = 1\n");
  // a.php needs only its opening tag; the php_func command appends a function to it.
  dir.write("a.php", "<?php\n");
  // V.java holds `f(int)`, so that upserting `f(String)` produces the "added ... beside ..."
  // summary. a.js is deliberately never written.
  dir.write("V.java", "class V {\n    void f(int a) {}\n}\n");
  // Declaration texts travel as base64 in the last argument of every command string ("verb path
  // name content").
  auto b64 = [](std::string_view s) { return base::base64Encode(s); };

  // The verb is written in upper case and still succeeds, so the dispatcher matches verb names
  // without regard to case.
  auto assign =
      cmd::executeFilesystemActionRaw("PY_ASSIGN_UPSERT_B64 src/a.py x " + b64("x = 2"), root);
  // On failure the error message is printed so the reason shows up in the test output.
  ASSERT_TRUE(assign.has_value()) << assign.error().message();
  // The summary has an action line naming the kind of declaration and the file, then the changed
  // line range (1-1 for the one-line file), then a preview of the changed lines prefixed with
  // their numbers.
  EXPECT_EQ(*assign,
            "upserted python assignment x in: src/a.py\nchanged_lines: 1-1\npreview:\n1:x = 2");

  // Each pair is a command and the start of the text it must produce, success or error. Only the
  // prefix is compared, so trailers such as changed_lines and preview need not be spelled out. The
  // b.ts case shows that an upsert into a file that does not exist fails on opening it instead of
  // creating it. The other cases cover too few arguments, content rejected as base64, a path
  // climbing out of the root, and an unknown verb.
  const std::pair<std::string, std::string> messages[] = {
      {"php_func_upsert_b64 a.php f " + b64("function f() {}"),
       "upserted php function f in: a.php"},
      // A new overload names those it stands beside.
      {"java_method_upsert_b64 V.java f " + b64("void f(String s) {}"),
       "added f(String) beside f(int) in: V.java"},
      {"py_async_func_upsert_b64 src/a.py g " + b64("async def g(): pass"),
       "upserted python async func g in: src/a.py"},
      {"ts_type_alias_upsert_b64 b.ts T " + b64("type T = 1;"),
       "open b.ts: no such file or directory"},
      {"js_func_upsert_b64 a.js", "go_func_upsert_b64 requires: go_func_upsert_b64 <path> "
                                  "<func_name> <base64_func_decl>"},
      {"js_func_upsert_b64 a.js f abc", "invalid base64 function content"},
      {"js_func_upsert_b64 ../a.js f " + b64("x"),
       "path \"../a.js\" escapes the current workspace"},
      {"css_rule_upsert_b64 a.css f " + b64("x"),
       "unsupported filesystem command \"css_rule_upsert_b64\""},
  };
  // The commands run in order against the same root, and none of the failing ones leaves a file
  // behind.
  for (const auto& [command, want] : messages) {
    auto r = cmd::executeFilesystemActionRaw(command, root);
    // One string covers both outcomes, so a command expected to fail that unexpectedly succeeds,
    // or the reverse, shows up as a text mismatch and not as a crash.
    std::string text = r ? *r : r.error().message();
    // substr on a shorter text returns the whole text, so a short or empty answer fails the
    // comparison instead of throwing.
    EXPECT_EQ(text.substr(0, want.size()), want) << command;
  }
  // Every js command above targets a.js, which does not exist. This line confirms that none of
  // them created it, including those refused for their arguments or path.
  EXPECT_FALSE(dir.exists("a.js"));

  // A refusal writes nothing; a write keeps the file's mode.
  dir.write("src/b.py", "def load():\n    return 1\n", 0600);
  // The new text declares `loader` while the name argument says `load`. The dispatcher refuses
  // such a mismatch instead of adding a second function.
  auto refused = cmd::executeFilesystemActionRaw(
      "py_func_upsert_b64 src/b.py load " + b64("def loader():\n    return 2"), root);
  // The refusal must come back as an error, not as a successful answer that merely reports it.
  ASSERT_FALSE(refused.has_value());
  // The message names both the declared name and the requested one, and says nothing changed.
  EXPECT_EQ(refused.error().message(), "the new text declares loader, not load; nothing changed");
  // The file on disk is byte for byte what was written, so a refusal leaves nothing partly
  // written.
  EXPECT_EQ(dir.read("src/b.py"), "def load():\n    return 1\n");
  // The same file and name with a matching declaration goes through, so the refusal above came
  // from the mismatch and not from the file or its 0600 mode.
  auto kept = cmd::executeFilesystemActionRaw(
      "py_func_upsert_b64 src/b.py load " + b64("def load():\n    return 2"), root);
  // Stops the test here if the write failed, since the checks below would read a file that was
  // never rewritten.
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // The whole function body is replaced and the file still ends in a single newline.
  EXPECT_EQ(dir.read("src/b.py"), "def load():\n    return 2\n");
  // Masking with perms::all compares only the read, write and execute bits. The file must still be
  // 0600 after the rewrite, so the write neither resets it to a default mode nor widens it.
  EXPECT_EQ(std::filesystem::status(dir.path() / "src/b.py").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A verb that is known to the language but not a declaration upsert is still refused here.
  auto other = cmd::executeRuntimeDeclarationVerb("xml_merge_b64", "a.xml e30=", root);
  // executeRuntimeDeclarationVerb is the narrower entry for declaration upserts. A verb the
  // runtime knows, such as xml_merge_b64, that is not a declaration upsert must come back as an
  // error from it.
  ASSERT_FALSE(other.has_value());
  // The exact message is compared, so it pins both the quoted verb and the "not available yet"
  // wording.
  EXPECT_EQ(other.error().message(), "filesystem command \"xml_merge_b64\" is not available yet");
}

} // namespace
