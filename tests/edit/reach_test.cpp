// Which declaration a verb reaches: functions nested in methods, overloads told apart by their
// parameters' modifiers, initializers, constructors, class methods and members of types without
// a body; each case the whole file afterwards, or the refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decl_cases.h"

namespace reach {

using Case = edittest::DeclCase;

void runCases(const std::vector<Case>& cases) {
  edittest::runDeclarationCases(cases, edittest::expectReadByItsTools);
}

TEST(Reach, AFunctionNestedInAMethodIsFoundByItsBareName) {
  runCases({
      {"scala_def_upsert_b64", "Parser.scala", "digit",
       "class Parser {\n  def parse(s: String): Int = {\n    def digit(c: Char): Int = c - '0'\n "
       "   digit(s.head)\n  }\n}\n",
       "def digit(c: Char): Int = c.asDigit",
       "class Parser {\n  def parse(s: String): Int = {\n    def digit(c: Char): Int = "
       "c.asDigit\n    digit(s.head)\n  }\n}\n"},
      {"kotlin_fun_upsert_b64", "Parser.kt", "digit",
       "class Parser {\n    fun parse(s: String): Int {\n        fun digit(c: Char): Int = c - "
       "'0'\n        return digit(s[0])\n    }\n}\n",
       "fun digit(c: Char): Int = c.digitToInt()",
       "class Parser {\n    fun parse(s: String): Int {\n        fun digit(c: Char): Int = "
       "c.digitToInt()\n        return digit(s[0])\n    }\n}\n"},
      {"swift_func_upsert_b64", "Parser.swift", "digit",
       "struct Parser {\n    func parse(_ s: String) -> Int {\n        func digit(_ c: "
       "Character) -> Int { 0 }\n        return digit(s.first!)\n    }\n}\n",
       "func digit(_ c: Character) -> Int { c.wholeNumberValue ?? 0 }",
       "struct Parser {\n    func parse(_ s: String) -> Int {\n        func digit(_ c: "
       "Character) -> Int { c.wholeNumberValue ?? 0 }\n        return digit(s.first!)\n    "
       "}\n}\n"},
      {"csharp_method_upsert_b64", "Parser.cs", "Digit",
       "class Parser\n{\n    int Parse(string s)\n    {\n        int Digit(char c) => c - "
       "'0';\n        return Digit(s[0]);\n    }\n}\n",
       "int Digit(char c) => (int)char.GetNumericValue(c);",
       "class Parser\n{\n    int Parse(string s)\n    {\n        int Digit(char c) => "
       "(int)char.GetNumericValue(c);\n        return Digit(s[0]);\n    }\n}\n"},
      {"ruby_method_upsert_b64", "parser.rb", "digit",
       "class Parser\n  def parse(s)\n    def digit(c)\n      c.to_i\n    end\n    "
       "digit(s[0])\n  end\nend\n",
       "def digit(c)\n  Integer(c)\nend",
       "class Parser\n  def parse(s)\n    def digit(c)\n      Integer(c)\n    end\n    "
       "digit(s[0])\n  end\nend\n"},
      // Several: refused, naming where they stand.
      {"kotlin_fun_upsert_b64", "Parser.kt", "digit",
       "class Parser {\n    fun parse(s: String): Int {\n        fun digit(c: Char): Int = c - "
       "'0'\n        return digit(s[0])\n    }\n    fun scan(s: String): Int {\n        fun "
       "digit(c: Char): Int = 0\n        return digit(s[0])\n    }\n}\n",
       "fun digit(c: Char): Int = 1",
       "ambiguous digit: line 3 inside parse, line 7 inside scan (qualify the name by the "
       "function it stands in: parse.digit)",
       true},
      // Qualified by the type, it is the type's member, added where it has none.
      {"kotlin_fun_upsert_b64", "Parser.kt", "Parser.digit",
       "class Parser {\n    fun parse(s: String): Int {\n        fun digit(c: Char): Int = c - "
       "'0'\n        return digit(s[0])\n    }\n}\n",
       "fun digit(c: Char): Int = 1",
       "class Parser {\n    fun parse(s: String): Int {\n        fun digit(c: Char): Int = c - "
       "'0'\n        return digit(s[0])\n    }\n\n    fun digit(c: Char): Int = 1\n}\n"},
  });
}

TEST(Reach, OverloadsDifferByEveryModifierOfAParameter) {
  // Each pair: a text beside one declaration is a new overload; beside both, it replaces its own.
  struct Pair {
    const char* verb;
    const char* file;
    const char* name;
    std::string head, tail, one, other, changed, note;
  };
  const std::vector<Pair> pairs = {
      {"kotlin_fun_upsert_b64", "Api.kt", "sum", "class Api {\n", "}\n",
       "    fun sum(xs: Int): Int = xs\n", "    fun sum(vararg xs: Int): Int = xs.sum()\n",
       "fun sum(vararg xs: Int): Int = 0", "added sum(vararg Int) beside sum(Int)"},
      {"swift_func_upsert_b64", "Api.swift", "sum", "struct Api {\n", "}\n",
       "    func sum(_ xs: Int) -> Int { xs }\n",
       "    func sum(_ xs: Int...) -> Int { xs.reduce(0, +) }\n",
       "func sum(_ xs: Int...) -> Int { 0 }", "added sum(_:Int...) beside sum(_:Int)"},
      {"swift_func_upsert_b64", "Api.swift", "bump", "struct Api {\n", "}\n",
       "    func bump(_ x: Int) -> Int { x + 1 }\n", "    func bump(_ x: inout Int) { x += 1 }\n",
       "func bump(_ x: inout Int) { x += 2 }", "added bump(_:inout Int) beside bump(_:Int)"},
      {"swift_func_upsert_b64", "Api.swift", "performEvent", "struct Api {\n", "}\n",
       "    func performEvent(_ e: @Sendable (Int) -> Void) {}\n",
       "    func performEvent(_ e: @Sendable () -> Void) {}\n",
       "func performEvent(_ e: @Sendable () -> Void) { e() }",
       "added performEvent(_:@Sendable () -> Void) beside performEvent(_:@Sendable (Int) -> Void)"},
      {"csharp_method_upsert_b64", "Api.cs", "Read", "class Api\n{\n", "}\n",
       "    void Read(int x) { }\n", "    void Read(ref int x) { x = 1; }\n",
       "void Read(ref int x) { x = 2; }", "added Read(ref int) beside Read(int)"},
      {"csharp_method_upsert_b64", "Api.cs", "Sum", "class Api\n{\n", "}\n",
       "    int Sum(int[] xs) { return 0; }\n", "    int Sum(params int[] xs) { return 1; }\n",
       "int Sum(params int[] xs) { return 2; }", "added Sum(params int[]) beside Sum(int[])"},
  };
  std::vector<Case> cases;
  for (const Pair& p : pairs) {
    const std::string changed = "    " + p.changed + "\n";
    cases.push_back({p.verb, p.file, p.name, p.head + p.one + p.tail, p.changed,
                     p.head + p.one + "\n" + changed + p.tail, false, edittest::Checker::none,
                     p.note});
    cases.push_back({p.verb, p.file, p.name, p.head + p.one + p.other + p.tail, p.changed,
                     p.head + p.one + changed + p.tail});
  }
  runCases(cases);
  // A Java constructor with an access modifier beside another of its name.
  runCases({{"java_method_upsert_b64", "ArrayTypeName.java", "ArrayTypeName",
             "class TypeName {}\nclass ArrayTypeName {\n    private ArrayTypeName(TypeName t) "
             "{\n        this(t, null);\n    }\n\n    private ArrayTypeName(TypeName t, Object "
             "a) {\n    }\n}\n",
             "private ArrayTypeName(TypeName t) {\n    this(t, \"a\");\n}",
             "class TypeName {}\nclass ArrayTypeName {\n    private ArrayTypeName(TypeName t) "
             "{\n        this(t, \"a\");\n    }\n\n    private ArrayTypeName(TypeName t, Object "
             "a) {\n    }\n}\n",
             false, edittest::Checker::javac}});
}

TEST(Reach, EveryDeclarationAnAgentNamesHasAName) {
  runCases({
      // A class method of a script, by its bare or its qualified name.
      {"js_func_upsert_b64", "timer.ts", "Timer.setInterval",
       "export class Timer {\n  setInterval(ms: number): void {\n    this.ms = ms;\n  }\n}\n",
       "setInterval(ms: number): void {\n  this.ms = ms * 2;\n}",
       "export class Timer {\n  setInterval(ms: number): void {\n    this.ms = ms * 2;\n  }\n}\n"},
      {"js_func_upsert_b64", "timer.js", "start",
       "class Timer {\n  start() {\n    return 1;\n  }\n}\n", "start() {\n  return 2;\n}",
       "class Timer {\n  start() {\n    return 2;\n  }\n}\n"},
      // A method added to a class by its qualified name.
      {"js_func_upsert_b64", "timer.js", "Timer.stop",
       "class Timer {\n  start() {\n    return 1;\n  }\n}\n", "stop() {\n  return 0;\n}",
       "class Timer {\n  start() {\n    return 1;\n  }\n\n  stop() {\n    return 0;\n  }\n}\n"},
      // A Swift initializer and a Kotlin secondary constructor.
      {"swift_func_upsert_b64", "Point.swift", "Point.init",
       "struct Point {\n    var x: Int\n    init(x: Int) {\n        self.x = x\n    }\n}\n",
       "init(x: Int) {\n    self.x = x * 2\n}",
       "struct Point {\n    var x: Int\n    init(x: Int) {\n        self.x = x * 2\n    }\n}\n"},
      {"kotlin_fun_upsert_b64", "Point.kt", "Point.constructor",
       "class Point(val x: Int) {\n    constructor(s: String) : this(s.toInt())\n}\n",
       "constructor(s: String) : this(s.trim().toInt())",
       "class Point(val x: Int) {\n    constructor(s: String) : this(s.trim().toInt())\n}\n"},
      // A new initializer beside one of other parameters.
      {"swift_func_upsert_b64", "Point.swift", "Point.init",
       "struct Point {\n    var x: Int\n    init(x: Int) {\n        self.x = x\n    }\n}\n",
       "init(y: Int) {\n    self.x = y\n}",
       "struct Point {\n    var x: Int\n    init(x: Int) {\n        self.x = x\n    }\n\n    "
       "init(y: Int) {\n        self.x = y\n    }\n}\n",
       false, edittest::Checker::none, "added init(y:Int) beside init(x:Int)"},
      // A function added to a TypeScript namespace.
      {"js_func_upsert_b64", "util.ts", "N.g",
       "namespace N {\n  export function f(): number {\n    return 1;\n  }\n}\n",
       "export function g(): number {\n  return 2;\n}",
       "namespace N {\n  export function f(): number {\n    return 1;\n  }\n\n  export function "
       "g(): number {\n    return 2;\n  }\n}\n"},
      // A member of a type declared without a body.
      {"kotlin_fun_upsert_b64", "Row.kt", "Row.total", "data class Row(val a: Int, val b: Int)\n",
       "fun total(): Int = a + b",
       "data class Row(val a: Int, val b: Int) {\n    fun total(): Int = a + b\n}\n"},
      {"scala_def_upsert_b64", "Row.scala", "Row.total", "case class Row(a: Int, b: Int)\n",
       "def total: Int = a + b", "case class Row(a: Int, b: Int) {\n  def total: Int = a + b\n}\n"},
      {"csharp_method_upsert_b64", "Row.cs", "Row.Total", "public record Row(int A, int B);\n",
       "public int Total() => A + B;",
       "public record Row(int A, int B)\n{\n    public int Total() => A + B;\n}\n"},
      // One of several `impl From<X> for Error` blocks, told by the parameter's type.
      {"rust_fn_upsert_b64", "error.rs", "from",
       "pub enum Error {\n    Io(std::io::Error),\n    Fmt(std::fmt::Error),\n}\n\nimpl "
       "From<std::io::Error> for Error {\n    fn from(e: std::io::Error) -> Self {\n        "
       "Error::Io(e)\n    }\n}\n\nimpl From<std::fmt::Error> for Error {\n    fn from(e: "
       "std::fmt::Error) -> Self {\n        Error::Fmt(e)\n    }\n}\n",
       "fn from(err: std::fmt::Error) -> Self {\n    Error::Fmt(err)\n}",
       "pub enum Error {\n    Io(std::io::Error),\n    Fmt(std::fmt::Error),\n}\n\nimpl "
       "From<std::io::Error> for Error {\n    fn from(e: std::io::Error) -> Self {\n        "
       "Error::Io(e)\n    }\n}\n\nimpl From<std::fmt::Error> for Error {\n    fn from(err: "
       "std::fmt::Error) -> Self {\n        Error::Fmt(err)\n    }\n}\n"},
      // A function of a TypeScript namespace.
      {"js_func_upsert_b64", "util.ts", "N.f",
       "namespace N {\n  export function f(): number {\n    return 1;\n  }\n}\n",
       "export function f(): number {\n  return 2;\n}",
       "namespace N {\n  export function f(): number {\n    return 2;\n  }\n}\n"},
  });
}

TEST(Reach, SmallOnes) {
  runCases({
      // Sent from the `def` token on, the rest at the file's columns, the signature over lines.
      {"py_method_upsert_b64", "a.py", "A.f",
       "class A:\n    def f(self,\n          x):\n        return x\n",
       "def f(self,\n          x):\n        return x + 1",
       "class A:\n    def f(self,\n          x):\n        return x + 1\n"},
      {"scala_def_upsert_b64", "A.scala", "A.f",
       "object A {\n  def f(a: Int,\n        b: Int): Int =\n    a + b\n}\n",
       "def f(a: Int,\n        b: Int): Int =\n    a * b",
       "object A {\n  def f(a: Int,\n        b: Int): Int =\n    a * b\n}\n"},
      // The same with a comment line at another level than the code around it.
      {"py_method_upsert_b64", "a.py", "A.f",
       "class A:\n    def f(self):\n        with x:\n            y()\n",
       "def f(self):\n        with x:\n        # note\n            y()",
       "class A:\n    def f(self):\n        with x:\n        # note\n            y()\n"},
      // Lines of white space alone move with the lines around them.
      {"py_method_upsert_b64", "a.py", "A.f",
       "class A:\n    def f(self):\n        x = 1\n        \n        return x\n",
       "def f(self):\n    x = 2\n    \n    return x",
       "class A:\n    def f(self):\n        x = 2\n        \n        return x\n"},
      // A method text sent to the function verb.
      {"php_func_upsert_b64", "a.php", "run", "<?php\nclass A\n{\n}\n",
       "public function run(): void\n{\n}",
       "the new text declares a method (public function run(): void), which php_func_upsert_b64 "
       "does not upsert; nothing changed (php_method_upsert_b64 run replaces or adds it in its "
       "class)",
       true},
      // A function the parser sees only in an error region (an object literal left open above
      // it) is not added a second time, nor half replaced as the object's method.
      {"js_func_upsert_b64", "a.js", "f",
       "const config = {\n  a: 1,\n\nfunction f() {\n  return 1;\n}\n\nexport default config;\n",
       "function f() {\n  return 2;\n}",
       "js parser cannot tell where f at line 4 of a.js starts or ends; nothing changed "
       "(replace_range_b64 writes it unchecked)",
       true},
      {"js_func_upsert_b64", "a.js", "f",
       "module.exports = {\n  a: 1,\n\nfunction f() {\n  return 1;\n}\n\nfunction g() {}\n",
       "function f() {\n  return 2;\n}",
       "js parser cannot tell where f at line 4 of a.js starts or ends; nothing changed "
       "(replace_range_b64 writes it unchecked)",
       true},
      // A new member in a tab-indented file is indented with tabs only.
      {"java_method_upsert_b64", "A.java", "b", "class A {\n\tint a;\n}\n",
       "void b() {\n    return;\n}", "class A {\n\tint a;\n\n\tvoid b() {\n\t\treturn;\n\t}\n}\n"},
      // A new Ruby method after `class << self … end` stands at the class body's indentation.
      {"ruby_method_upsert_b64", "a.rb", "c",
       "class A\n  def a\n  end\n\n  class << self\n    def b\n    end\n  end\nend\n", "def c\nend",
       "class A\n  def a\n  end\n\n  class << self\n    def b\n    end\n  end\n\n  def c\n  "
       "end\nend\n"},
  });
}

} // namespace reach
