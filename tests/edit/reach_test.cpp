// Which declaration a verb reaches: functions nested in methods, overloads told apart by their
// parameters' modifiers, initializers, constructors, class methods and members of types without
// a body; each case the whole file afterwards, or the refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decl_cases.h"

namespace reach {

using Case = edittest::DeclCase;

// Runs the given cases through edittest::runDeclarationCases with edittest::expectReadByItsTools
// as the per-case callback, so every test below shares that extra check beyond comparing the
// expected text.
void runCases(const std::vector<Case>& cases) {
  edittest::runDeclarationCases(cases, edittest::expectReadByItsTools);
}

// Nested functions in Scala, Kotlin, Swift, C# and Ruby are reached by the bare name and replaced
// in place, keeping the enclosing method's lines and indentation. Two nested functions of one name
// are refused, and a name qualified by the type adds a new member to the type without touching the
// nested one.
TEST(Reach, AFunctionNestedInAMethodIsFoundByItsBareName) {
  // The refusal case expects the message to list each match with where it stands and its enclosing
  // function, and to suggest parse.digit. The last case expects the new member one blank line
  // below the enclosing method, at the class body's four-space column, with the nested digit
  // unchanged.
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

// Pairs of declarations that differ only by a parameter modifier the language counts for
// overloading: Kotlin vararg, Swift variadic `...`, inout and a closure's parameter list, and C#
// ref. Then a Java constructor whose `private` modifier must not stop it matching its own
// signature.
TEST(Reach, OverloadsDifferByTheModifiersTheirLanguageCounts) {
  // Each pair: a text beside one declaration is a new overload; beside both, it replaces its own.
  struct Pair {
    // Tool verb the case is sent to.
    const char* verb;
    // File name the case edits under.
    const char* file;
    // Name the verb is asked to upsert, bare in every pair.
    const char* name;
    // head and tail open and close the type; one and other are existing members already indented
    // four spaces with their newline; changed is the unindented text that matches other; note is
    // the message expected when changed is added beside one.
    std::string head, tail, one, other, changed, note;
  };
  // In each pair, changed has other's parameters, so beside one alone it is a distinct overload,
  // e.g. Kotlin's sum(vararg xs: Int) beside sum(xs: Int).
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
  };
  // Two cases per pair, ten in all.
  std::vector<Case> cases;
  for (const Pair& p : pairs) {
    // The verb receives changed unindented, and the file is expected to hold it at the type body's
    // four-space column with its own newline, e.g. "fun sum(vararg xs: Int): Int = 0" becomes "
    // fun sum(vararg xs: Int): Int = 0\n".
    const std::string changed = "    " + p.changed + "\n";
    // First case: the file holds only one, so changed is added after it with one blank line
    // between, not as a refusal, with no checker, and the answer must carry note. For the Swift
    // bump pair the file gains a blank line and "    func bump(_ x: inout Int) { x += 2 }" below
    // bump(_ x: Int).
    cases.push_back({p.verb, p.file, p.name, p.head + p.one + p.tail, p.changed,
                     p.head + p.one + "\n" + changed + p.tail, false, edittest::Checker::none,
                     p.note});
    // Second case: the file holds one and other, and changed replaces other in place with no blank
    // line added while one stays as it was, so the modifier alone decides which declaration is
    // reached.
    cases.push_back({p.verb, p.file, p.name, p.head + p.one + p.other + p.tail, p.changed,
                     p.head + p.one + changed + p.tail});
  }
  // The Java case below asks for edittest::Checker::javac. Its expected file keeps the
  // two-parameter constructor and changes only the one-parameter one.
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

// Functions and consts declared inside a callback argument (forwardRef, memo, debounce, an IIFE,
// describe) are reached by their bare name or by the name the call's result is bound to. A
// top-level declaration of the name takes precedence, a name found nowhere is appended at the top
// level, and several matches are refused.
TEST(Reach, AFunctionOrConstInACallbackIsFoundWhereItStands) {
  // TSX where handleStart and limit both stand inside the arrow function passed to
  // React.forwardRef, not at the top level.
  const std::string slider =
      "const Slider = React.forwardRef<HTMLDivElement, Props>((props, ref) => {\n"
      "  function handleStart(v: number) {\n    props.onStart(v);\n  }\n"
      "  const limit = 10;\n  return <div ref={ref} onMouseDown={() => handleStart(limit)} />;\n"
      "});\n";
  // JSX where onClick is an arrow-function const inside the named function expression passed to
  // memo, whose result is bound to Row.
  const std::string row = "const Row = memo(function Row({ item }) {\n"
                          "  const onClick = () => select(item.id);\n"
                          "  return <li onClick={onClick}>{item.name}</li>;\n});\n";
  // Plain JS with two callbacks, an IIFE holding const limit and a debounce callback holding
  // function measure; neither name is declared at the top level.
  const std::string scroll = "(function () {\n  const limit = 3;\n  window.top = limit;\n})();\n\n"
                             "const onScroll = debounce(function (e) {\n  function measure() {\n"
                             "    return e.target.scrollTop;\n  }\n  log(measure());\n}, 100);\n";
  // Shorthand over base::replaceAll, so each expected file is the input with one substring swapped
  // and everything else byte for byte the same.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return base::replaceAll(text, from, to);
  };
  // The Row.onClick case is sent both to the const verb and to the function verb with the same
  // arrow-function const text, and both expect the same file. In the two ambiguity cases the
  // message qualifies by A where the callback is bound to a name; where every match sits in an
  // unnamed describe callback, it points to replace_range_b64 instead.
  runCases({
      // Bare, inside `forwardRef`: replaced where it stands, function and const alike.
      {"js_func_upsert_b64", "slider.tsx", "handleStart", slider,
       "function handleStart(v: number) {\n  props.onStart(v * 2);\n}",
       replaced(slider, "props.onStart(v);", "props.onStart(v * 2);")},
      {"js_const_upsert_b64", "slider.tsx", "limit", slider, "const limit = 20;",
       replaced(slider, "const limit = 10;", "const limit = 20;")},
      // Qualified by the name `memo`'s result is bound to, and bare.
      {"js_const_upsert_b64", "row.jsx", "Row.onClick", row,
       "const onClick = () => select(item.key);",
       replaced(row, "select(item.id)", "select(item.key)")},
      {"js_func_upsert_b64", "row.jsx", "Row.onClick", row,
       "const onClick = () => select(item.key);",
       replaced(row, "select(item.id)", "select(item.key)")},
      // In a `debounce` callback and an IIFE.
      {"js_func_upsert_b64", "scroll.js", "measure", scroll,
       "function measure() {\n  return e.target.scrollLeft;\n}",
       replaced(scroll, "scrollTop", "scrollLeft")},
      {"js_const_upsert_b64", "scroll.js", "limit", scroll, "const limit = 4;",
       replaced(scroll, "const limit = 3;", "const limit = 4;")},
      // A top-level declaration of the name still wins; one found nowhere goes to the top level.
      {"js_const_upsert_b64", "scroll.js", "limit", "const limit = 1;\n" + scroll,
       "const limit = 2;", "const limit = 2;\n" + scroll},
      {"js_func_upsert_b64", "scroll.js", "reset", scroll, "function reset() {}",
       scroll + "\nfunction reset() {}\n"},
      // Several: refused, naming where each stands.
      {"js_const_upsert_b64", "two.jsx", "onClick",
       "export const A = memo(() => {\n  const onClick = () => 1;\n  return <b onClick={onClick} "
       "/>;\n});\n\ndescribe(\"b\", () => {\n  const onClick = () => 2;\n});\n",
       "const onClick = () => 3;",
       "ambiguous onClick: line 2 inside A, line 7 inside the function at line 6 (qualify the "
       "name by the function it stands in: A.onClick)",
       true},
      {"js_func_upsert_b64", "two.js", "f",
       "describe(\"a\", () => {\n  function f() {}\n});\n\ndescribe(\"b\", () => {\n  function f() "
       "{}\n});\n",
       "function f() {\n  return 1;\n}",
       "ambiguous f: line 2 inside the function at line 1, line 6 inside the function at line 5 "
       "(replace_range_b64 with its lines edits the one meant)",
       true},
  });
}

// TypeScript overload signatures and Python @overload stubs form a group with their
// implementation. A text is matched to one member by its parameter types, so it replaces that
// member, is added as a new signature, or replaces the implementation alone; a text holding
// several members replaces the whole group.
TEST(Reach, OneSignatureIsOneMemberOfItsOverloadGroup) {
  // Two overload signatures and an implementation that takes any.
  const std::string pick = "export function pick(x: string): string;\n"
                           "export function pick(x: number): number;\n"
                           "export function pick(x: any): any {\n  return x;\n}\n";
  // A class with one overload signature of add directly above its implementation.
  const std::string store = "class Store {\n  add(x: string): string;\n"
                            "  add(x: any): any {\n    return x;\n  }\n}\n";
  // Two @overload stubs and an implementation, each separated by two blank lines at module level.
  const std::string py = "from typing import overload\n\n\n@overload\ndef pick(x: int) -> int: "
                         "...\n\n\n@overload\ndef pick(x: str) -> str: ...\n\n\n"
                         "def pick(x):\n    return x\n";
  // A method with a single @overload stub directly above its implementation, with no blank line
  // between.
  const std::string box = "from typing import overload\n\n\nclass Box:\n    @overload\n    def "
                          "get(self, k: int) -> int: ...\n    def get(self, k):\n        return "
                          "k\n";
  // An added signature goes directly below the last existing one, before the implementation. In
  // the whole-group case the text holds the string signature and the implementation, and the
  // expected file is exactly that text plus a newline, so the number signature is gone. In the lit
  // case only the signature whose `T extends string` matches gets its return type changed.
  runCases({
      // TypeScript functions: one signature changed, one added, the implementation alone, the
      // whole group.
      {"js_func_upsert_b64", "pick.ts", "pick", pick, "export function pick(x: number): string;",
       base::replaceAll(pick, "(x: number): number", "(x: number): string")},
      {"js_func_upsert_b64", "pick.ts", "pick", pick, "export function pick(x: boolean): boolean;",
       base::replaceAll(pick, "number;\n", "number;\nexport function pick(x: boolean): boolean;\n"),
       false, edittest::Checker::none, "added pick(boolean) beside pick(string), pick(number)"},
      {"js_func_upsert_b64", "pick.ts", "pick", pick,
       "export function pick(x: any): any {\n  return x ?? null;\n}",
       base::replaceAll(pick, "return x;", "return x ?? null;")},
      {"js_func_upsert_b64", "pick.ts", "pick", pick,
       "export function pick(x: string): string;\nexport function pick(x: any): any {\n  return "
       "x;\n}",
       "export function pick(x: string): string;\nexport function pick(x: any): any {\n  return "
       "x;\n}\n"},
      // Signatures of one name differ by their type parameters too.
      {"js_func_upsert_b64", "lit.ts", "lit",
       "export function lit<const T extends string[]>(v: T): T[number];\nexport function "
       "lit<const T extends string>(v: T): T;\nexport function lit(v: any): any {\n  return "
       "v;\n}\n",
       "export function lit<const T extends string>(v: T): [T];",
       "export function lit<const T extends string[]>(v: T): T[number];\nexport function "
       "lit<const T extends string>(v: T): [T];\nexport function lit(v: any): any {\n  return "
       "v;\n}\n"},
      // A TypeScript class method's signature.
      {"js_func_upsert_b64", "store.ts", "Store.add", store, "add(x: string): number;",
       base::replaceAll(store, "add(x: string): string;", "add(x: string): number;")},
      {"js_func_upsert_b64", "store.ts", "add", store, "add(x: number): number;",
       base::replaceAll(store, "string;\n", "string;\n  add(x: number): number;\n"), false,
       edittest::Checker::none, "added add(number) beside add(string)"},
      // Python: a stub changed, a stub added, the implementation alone; a method's stub added.
      {"py_func_upsert_b64", "pick.py", "pick", py, "@overload\ndef pick(x: int) -> str: ...",
       base::replaceAll(py, "(x: int) -> int", "(x: int) -> str")},
      {"py_func_upsert_b64", "pick.py", "pick", py, "@overload\ndef pick(x: bytes) -> bytes: ...",
       base::replaceAll(py, "str: ...\n",
                        "str: ...\n\n\n@overload\ndef pick(x: bytes) -> bytes: ...\n"),
       false, edittest::Checker::none, "added pick(bytes) beside pick(int), pick(str)"},
      {"py_func_upsert_b64", "pick.py", "pick", py, "def pick(x):\n    return None",
       base::replaceAll(py, "return x", "return None")},
      {"py_method_upsert_b64", "box.py", "Box.get", box,
       "@overload\ndef get(self, k: str) -> str: ...",
       base::replaceAll(box, "int: ...\n",
                        "int: ...\n    @overload\n    def get(self, k: str) -> str: ...\n"),
       false, edittest::Checker::none, "added get(str) beside get(int)"},
  });
}

// Whether the new text is the same declaration as the existing one follows each language's
// overload rule, as the rows show. Java List<Integer> and List<String> are one declaration, as are
// Kotlin String and String?, but Kotlin Int and Int? are two, and C# int and int? are two while
// ref and out are one. Where the file cannot resolve a type, the edit is refused.
TEST(Reach, TwoDeclarationsAreTheSameByTheirLanguagesRule) {
  // Each row: a type holding one declaration, and a text of the same name that the language's
  // compiler takes for that one (replaced) or for another overload (added beside it).
  struct Row {
    // Verb the row's case is sent to.
    const char* verb;
    // File name. A .py suffix drops the closing brace and qualifies the name by Api, a .ts suffix
    // puts an added signature directly below the existing one, and a .java suffix asks for the
    // javac checker.
    const char* file;
    // Opening of the type without its closing line, which the loop adds.
    const char* head;
    // The declaration the file holds, unindented on one line.
    const char* one;
    // The text sent. It may span lines, as with an attribute above the function, and the case's
    // name is taken from its last line.
    const char* text;
    const char* beside; // the answer's note when it is another overload, else null
  };
  // Rows with a null beside expect the text to take one's place; the others expect both
  // declarations, with beside as the note.
  const std::vector<Row> rows = {
      {"swift_func_upsert_b64", "Api.swift", "struct Api {\n", "func load(_ done: () -> Void) {}",
       "func load(_ done: @escaping () -> Void) { done() }", nullptr},
      {"swift_func_upsert_b64", "Api.swift", "struct Api {\n", "func load() {}",
       "func load() -> Int { 1 }", "added load() -> Int beside load()"},
      {"swift_func_upsert_b64", "Api.swift", "struct Api {\n", "func show<T: Encodable>(_ x: T) {}",
       "func show<T: Decodable>(_ x: T) {}", "added show(_:T) beside show(_:T)"},
      {"java_method_upsert_b64", "Api.java", "class Api {\n", "void join(String[] parts) {}",
       "void join(final String... parts) {}", nullptr},
      {"java_method_upsert_b64", "Api.java", "class Api {\n",
       "int size(java.util.List<Integer> xs) { return 0; }",
       "int size(java.util.List<String> xs) { return 1; }", nullptr},
      {"java_method_upsert_b64", "Api.java", "class Api {\n", "int size(int[] xs) { return 0; }",
       "int size(long[] xs) { return 1; }", "added size(long[]) beside size(int[])"},
      {"scala_def_upsert_b64", "Api.scala", "object Api {\n", "def show(xs: List[String]) = 1",
       "def show(xs: List[Int]) = 2", nullptr},
      {"scala_def_upsert_b64", "Api.scala", "object Api {\n", "def all(xs: Seq[Int]) = 1",
       "def all(xs: Int*) = 2", nullptr},
      {"kotlin_fun_upsert_b64", "Api.kt", "class Api {\n", "fun sum(xs: List<String>) = 1",
       "fun sum(xs: List<Int>) = 2", nullptr},
      {"kotlin_fun_upsert_b64", "Api.kt", "class Api {\n", "fun sum(xs: List<String>) = 1",
       "@JvmName(\"sumInts\")\nfun sum(xs: List<Int>) = 2",
       "added sum(List<Int>) beside sum(List<String>)"},
      {"kotlin_fun_upsert_b64", "Api.kt", "class Api {\n", "fun sum(xs: IntArray) = 1",
       "fun sum(vararg xs: Int) = 2", nullptr},
      {"kotlin_fun_upsert_b64", "Api.kt", "class Api {\n", "fun name(s: String) = s",
       "fun name(s: String?) = s ?: \"\"", nullptr},
      {"kotlin_fun_upsert_b64", "Api.kt", "class Api {\n", "fun id(n: Int) = n",
       "fun id(n: Int?) = n ?: 0", "added id(Int?) beside id(Int)"},
      {"csharp_method_upsert_b64", "Api.cs", "class Api\n{\n", "int Sum(int[] xs) { return 0; }",
       "int Sum(params int[] xs) { return 2; }", nullptr},
      {"csharp_method_upsert_b64", "Api.cs", "class Api\n{\n", "void Read(ref int x) { x = 0; }",
       "void Read(out int x) { x = 1; }", nullptr},
      {"csharp_method_upsert_b64", "Api.cs", "class Api\n{\n", "void Put(string s) { }",
       "void Put(string? s) { }", nullptr},
      {"csharp_method_upsert_b64", "Api.cs", "class Api\n{\n", "void Put(object o) { }",
       "void Put(dynamic o) { }", nullptr},
      {"csharp_method_upsert_b64", "Api.cs", "class Api\n{\n", "void Put((int a, string b) t) { }",
       "void Put((int x, string y) t) { }", nullptr},
      {"csharp_method_upsert_b64", "Api.cs", "class Api\n{\n", "void Put(int n) { }",
       "void Put(int? n) { }", "added Put(int?) beside Put(int)"},
      // Controls: TypeScript signatures and Python functions as before.
      {"js_func_upsert_b64", "api.ts", "class Api {\n", "get(x: string): string;",
       "get(x: number): number;", "added get(number) beside get(string)"},
      {"py_method_upsert_b64", "api.py", "class Api:\n", "def get(self, x: str) -> str: ...",
       "def get(self, x: int) -> int: ...", nullptr},
  };
  // One case per row.
  std::vector<Case> cases;
  for (const Row& r : rows) {
    // Python class bodies end by indentation, so Python rows close with nothing and all others
    // with "}\n".
    const std::string close = base::hasSuffix(r.file, ".py") ? "" : "}\n";
    // Name the verb is asked for, derived from the text rather than stored in the row. For
    // "@JvmName(\"sumInts\")\nfun sum(xs: List<Int>) = 2", the last line cut before its first '('
    // is "fun sum", so the name is "sum".
    const std::string name = [&] {
      std::string t = r.text;
      // Keeps only the last line. With no newline, rfind returns npos and npos + 1 wraps to zero,
      // so the whole text is kept.
      t = t.substr(t.rfind('\n') + 1);
      // Cuts at '<' as well as '(': for "func show<T: Decodable>(_ x: T) {}", cutting only at '('
      // would leave a space inside the type parameters, and the last word would be "Decodable>".
      t = t.substr(0, t.find_first_of("(<"));
      // Last word after keyword and modifiers, e.g. "func show" gives "show". For "get(x: number):
      // number;" there is no space, so npos + 1 again wraps to zero and "get" is kept whole.
      return t.substr(t.rfind(' ') + 1);
    }();
    // Existing file, e.g. "struct Api {\n    func load() {}\n}\n".
    const std::string before = std::string(r.head) + "    " + r.one + "\n" + close;
    std::string text = r.text;
    // Expected file, built in one of two shapes below.
    std::string after;
    // Same declaration: the text takes one's place at four spaces, and any later line of the text
    // gets the same four spaces.
    if (r.beside == nullptr)
      after = std::string(r.head) + "    " + base::replaceAll(text, "\n", "\n    ") + "\n" + close;
    else
      // A signature goes directly below the last signature; a declaration one blank line below.
      after = std::string(r.head) + "    " + r.one +
              (base::hasSuffix(r.file, ".ts") ? "\n    " : "\n\n    ") +
              base::replaceAll(text, "\n", "\n    ") + "\n" + close;
    // The Python rows use the method verb and are named Api.get; all other rows use the bare name.
    const std::string qualified = (base::hasSuffix(r.file, ".py") ? "Api." : "") + name;
    // Not a refusal. Java rows ask for the javac checker, and the note is empty when the text
    // replaces one.
    cases.push_back(
        {r.verb, r.file, qualified, before, text, after, false,
         base::hasSuffix(r.file, ".java") ? edittest::Checker::javac : edittest::Checker::none,
         r.beside == nullptr ? "" : r.beside});
  }
  // The C# pair that follows differs only by the line `class Row { }`. With it, Row is a class of
  // the file, so Row? names the same parameter type and the method is replaced in place; without
  // it, the edit is refused.
  runCases(cases);
  // Where the file cannot say (a C# type it does not declare, a Java type named in full on one
  // side only), the edit is refused naming both.
  runCases({
      {"csharp_method_upsert_b64", "Api.cs", "Put", "class Api\n{\n    void Put(Row r) { }\n}\n",
       "void Put(Row? r) { }",
       "ambiguous Put: the new text's Put(Row?) and Put(Row) at line 3 in Api are one "
       "declaration or two by types this file does not declare; nothing changed",
       true},
      {"csharp_method_upsert_b64", "Api.cs", "Put",
       "class Row { }\nclass Api\n{\n    void Put(Row r) { }\n}\n", "void Put(Row? r) { }",
       "class Row { }\nclass Api\n{\n    void Put(Row? r) { }\n}\n"},
      {"java_method_upsert_b64", "Api.java", "at", "class Api {\n    void at(Date d) {}\n}\n",
       "void at(java.sql.Date d) {}",
       "ambiguous at: the new text's at(java.sql.Date) and at(Date) at line 2 in Api are one "
       "declaration or two by types this file does not declare; nothing changed",
       true},
  });
}

// Accessors of one name are told apart by kind (get or set), and Kotlin secondary constructors by
// their parameter types, so each text replaces only its own. A setter sent for a class holding
// only the getter is added below it after a blank line.
TEST(Reach, AccessorsAndConstructorsAreToldApartByKindAndParameters) {
  // A getter and a setter both named size, with a private field above them.
  const std::string store = "class Store {\n  private n = 0;\n\n  get size() {\n    return "
                            "this.n;\n  }\n\n  set size(v) {\n    this.n = v;\n  }\n}\n";
  // Only a getter, edited under a .js name in the adding case.
  const std::string getter = "class Store {\n  get size() {\n    return 1;\n  }\n}\n";
  // A primary constructor in the class header and two secondary constructors that differ only by
  // parameter type.
  const std::string clock = "class Clock(val ms: Long) {\n    constructor(s: String) : "
                            "this(s.toLong())\n    constructor(n: Int) : this(n.toLong())\n}\n";
  // Both Kotlin cases use the name Clock.constructor; each text's parameter type picks which of
  // the two lines changes.
  runCases({
      {"js_func_upsert_b64", "a.ts", "Store.size", store, "set size(v) {\n  this.n = v * 2;\n}",
       base::replaceAll(store, "this.n = v;", "this.n = v * 2;")},
      {"js_func_upsert_b64", "a.ts", "Store.size", store, "get size() {\n  return 0;\n}",
       base::replaceAll(store, "return this.n;", "return 0;")},
      {"js_func_upsert_b64", "a.js", "size", getter, "set size(v) {\n  this.n = v;\n}",
       "class Store {\n  get size() {\n    return 1;\n  }\n\n  set size(v) {\n    this.n = v;\n  "
       "}\n}\n"},
      {"kotlin_fun_upsert_b64", "k.kt", "Clock.constructor", clock,
       "constructor(s: String) : this(s.trim().toLong())",
       base::replaceAll(clock, "this(s.toLong())", "this(s.trim().toLong())")},
      {"kotlin_fun_upsert_b64", "k.kt", "Clock.constructor", clock,
       "constructor(n: Int) : this(n * 1000L)",
       base::replaceAll(clock, "this(n.toLong())", "this(n * 1000L)")},
  });
}

// A member named Type.member is placed inside that type. A Rust type gets an impl block created
// right below its declaration, and a Scala 3 object gets the member after its last member.
TEST(Reach, ANewMemberGoesIntoTheTypeNamed) {
  // For Stack<'a, T: Clone>, the impl header repeats the parameters with their bounds, impl<'a, T:
  // Clone>, and names the type with parameter names only, Stack<'a, T>. In the Scala case the
  // member goes above the blank line and doc comment of the following case class, indented two
  // spaces like the object's other members.
  runCases({
      // A Rust type without an impl block gets one below it.
      {"rust_fn_upsert_b64", "e.rs", "Error.is_io",
       "#[derive(Debug)]\npub enum Error {\n    Io(std::io::Error),\n}\n\npub type Result<T> = "
       "std::result::Result<T, Error>;\n",
       "pub fn is_io(&self) -> bool {\n    matches!(self, Error::Io(_))\n}",
       "#[derive(Debug)]\npub enum Error {\n    Io(std::io::Error),\n}\n\nimpl Error {\n    pub fn "
       "is_io(&self) -> bool {\n        matches!(self, Error::Io(_))\n    }\n}\n\npub type "
       "Result<T> = std::result::Result<T, Error>;\n"},
      {"rust_fn_upsert_b64", "s.rs", "Stack.len",
       "pub struct Stack<'a, T: Clone> {\n    items: Vec<&'a T>,\n}\n",
       "pub fn len(&self) -> usize {\n    self.items.len()\n}",
       "pub struct Stack<'a, T: Clone> {\n    items: Vec<&'a T>,\n}\n\nimpl<'a, T: Clone> "
       "Stack<'a, T> {\n    pub fn len(&self) -> usize {\n        self.items.len()\n    }\n}\n"},
      // Scala 3: after the object's last member, not into the next class's Scaladoc.
      {"scala_def_upsert_b64", "Conf.scala", "Conf.save",
       "object Conf:\n  val default = 1\n  def load(): Int = 2\n\n/** The configuration. */\ncase "
       "class Conf(a: Int):\n  def b = a\n",
       "def save(): Unit = ()",
       "object Conf:\n  val default = 1\n  def load(): Int = 2\n\n  def save(): Unit = ()\n\n/** "
       "The configuration. */\ncase class Conf(a: Int):\n  def b = a\n"},
  });
}

// Attributes and #if/#endif lines above a C# method stay as the file has them, whether the text
// brings none, some or all of them. This holds even when an earlier #if inside an initializer
// disturbs the grammar.
TEST(Reach, ConditionalLinesAboveAMethodStay) {
  // GetRowParser has a conditional Obsolete attribute between #if DEBUG and #endif, then a
  // SuppressMessage attribute, with one method before it and one after.
  const std::string grid =
      "namespace Data\n{\n    public static class SqlMapper\n    {\n        public static int "
      "Other() => 0;\n\n#if DEBUG\n        [Obsolete(\"Use the overload with a type\")]\n#endif\n "
      "       [SuppressMessage(\"Style\", \"IDE0060\")]\n        public static Func<IDataReader, "
      "object> GetRowParser(IDataReader reader, Type type)\n        {\n            return "
      "null;\n        }\n\n        public static int Last() => 1;\n    }\n}\n";
  // The method text without attributes; only its body differs from the file's.
  const std::string body = "public static Func<IDataReader, object> GetRowParser(IDataReader "
                           "reader, Type type)\n{\n    return r => null;\n}";
  // Every case on the undisturbed file expects this: only the return line changes and every
  // attribute line stays.
  const std::string after =
      base::replaceAll(grid, "            return null;", "            return r => null;");
  // The whole run as the file has it, conditional lines included (the grammar reads neither
  // the text nor, in the second file, the lines above the method; an initializer's `#if` before
  // it confuses the grammar's reading of the rest of the file).
  const std::string run =
      "#if DEBUG\n        [Obsolete(\"Use the overload with a type\")]\n#endif\n"
      "        [SuppressMessage(\"Style\", \"IDE0060\")]\n        " +
      base::replaceAll(body, "\n", "\n        ");
  // Adds, after Other(), an array initializer whose elements include an #if NET6_0 block.
  const std::string confused = base::replaceAll(
      grid, "Other() => 0;",
      "Other() => 0;\n\n        static int[] all = new int[] {\n            1,\n#if NET6_0\n   "
      "         2,\n#endif\n        };");
  // Expected file for the disturbed layout, again with only the return line changed.
  const std::string confusedAfter =
      base::replaceAll(confused, "            return null;", "            return r => null;");
  // Five cases: the text with no attributes, with only the unconditional attribute, and with the
  // whole conditional run; then the disturbed file with the whole run and with the bare text. In
  // each, the expected file holds the Obsolete line inside its #if block exactly once.
  runCases({
      {"csharp_method_upsert_b64", "Grid.cs", "GetRowParser", grid, body, after},
      {"csharp_method_upsert_b64", "Grid.cs", "GetRowParser", grid,
       "[SuppressMessage(\"Style\", \"IDE0060\")]\n" + body, after},
      {"csharp_method_upsert_b64", "Grid.cs", "GetRowParser", grid, run, after},
      {"csharp_method_upsert_b64", "Grid.cs", "GetRowParser", confused, run, confusedAfter},
      {"csharp_method_upsert_b64", "Grid.cs", "GetRowParser", confused, body, confusedAfter},
  });
}

// Region and MARK comments, comments between decorators, companion objects, first-column
// directives, consts wrapping functions, and the column of a new member.
TEST(Reach, SmallOnesOfNamesCommentsAndColumns) {
  // A comment the text brings goes below the region marker and directly above the declaration. The
  // plain comment between Python decorators stays though the text lacks it. The copied C# body's
  // #if lines stay at column zero while the rest follows the file's indentation. In the one-line
  // C# class, the member goes four columns beyond the class and the closing brace moves to its own
  // line.
  runCases({
      // Region markers end the comment run above a declaration; they stay.
      {"js_func_upsert_b64", "r.ts", "A.f",
       "class A {\n  //region helpers\n  f() {}\n  //endregion\n}\n", "// note\nf() { return 1 }",
       "class A {\n  //region helpers\n  // note\n  f() { return 1 }\n  //endregion\n}\n"},
      {"csharp_method_upsert_b64", "R.cs", "F",
       "class A\n{\n    // #region Helpers\n    void F() { }\n}\n", "// Does it.\nvoid F() { }",
       "class A\n{\n    // #region Helpers\n    // Does it.\n    void F() { }\n}\n"},
      {"swift_func_upsert_b64", "m.swift", "A.load",
       "struct A {\n    // MARK: - Loading\n    func load() {}\n}\n",
       "// Loads it.\nfunc load() { print(1) }",
       "struct A {\n    // MARK: - Loading\n    // Loads it.\n    func load() { print(1) }\n}\n"},
      // A plain comment between two decorators stays when the text brings them without it.
      {"py_method_upsert_b64", "c.py", "A.f",
       "class A:\n    @lru_cache\n    # cached\n    @staticmethod\n    def f():\n        return "
       "1\n",
       "@lru_cache\n@staticmethod\ndef f():\n    return 2",
       "class A:\n    @lru_cache\n    # cached\n    @staticmethod\n    def f():\n        return "
       "2\n"},
      // A function of a Kotlin companion object by the name agents write.
      {"kotlin_fun_upsert_b64", "Clock.kt", "Clock.Companion.system",
       "class Clock {\n    companion object {\n        fun system(): Clock = Clock()\n    }\n}\n",
       "fun system(): Clock = Clock().also { it.start() }",
       "class Clock {\n    companion object {\n        fun system(): Clock = Clock().also { "
       "it.start() }\n    }\n}\n"},
      // A body copied from the file: its directives at the first column stay there.
      {"csharp_method_upsert_b64", "D.cs", "A.F",
       "class A\n{\n    void F()\n    {\n#if DEBUG\n        Log();\n#endif\n    }\n}\n",
       "void F()\n    {\n#if DEBUG\n        Log(1);\n#endif\n    }",
       "class A\n{\n    void F()\n    {\n#if DEBUG\n        Log(1);\n#endif\n    }\n}\n"},
      // A const whose value wraps a function is the const verb's.
      {"js_func_upsert_b64", "f.ts", "f",
       "export const f = function f(a) {\n  return 0;\n} as any;\n",
       "export const f = function f(a) {\n  return a;\n} as any;",
       "the new text declares const f, whose value is not a function as written; nothing changed "
       "(js_const_upsert_b64 f replaces or adds the whole statement)",
       true},
      // A new member at the body's column: a Ruby class holding only `class << self`, a Scala
      // class whose `test(…) { … }` bodies hold definitions, a C# class closed on its line.
      {"ruby_method_upsert_b64", "u.rb", "Util.b",
       "class Util\n  class << self\n    def a\n    end\n  end\nend\n", "def b\nend",
       "class Util\n  class << self\n    def a\n    end\n  end\n\n  def b\n  end\nend\n"},
      {"scala_def_upsert_b64", "T.scala", "ParserSpec.helper",
       "class ParserSpec extends AnyFunSuite {\n  test(\"parses\") {\n    def one = \"1\"\n    "
       "assert(parse(one) == 1)\n  }\n}\n",
       "def helper(): Int = 1",
       "class ParserSpec extends AnyFunSuite {\n  test(\"parses\") {\n    def one = \"1\"\n    "
       "assert(parse(one) == 1)\n  }\n\n  def helper(): Int = 1\n}\n"},
      {"csharp_method_upsert_b64", "N.cs", "X",
       "namespace App\n{\n        public class Util { }\n}\n", "public int X() => 1;",
       "namespace App\n{\n        public class Util {\n            public int X() => 1;\n        "
       "}\n}\n"},
  });
}

// Names of every shape reach a declaration: class methods of scripts, bare or qualified; a Swift
// init and a Kotlin constructor; TypeScript namespace functions; members of types declared without
// a body; and a Rust fn inside one of several trait impls.
TEST(Reach, EveryDeclarationAnAgentNamesHasAName) {
  // Types without a body gain one. Kotlin and Scala open a brace on the declaration's line, while
  // the C# record drops its semicolon and gets braces on lines of their own. The two Rust from
  // functions are told apart by the parameter type std::fmt::Error, not by the parameter's name,
  // which the text changes from e to err.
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

// Layout edge cases: texts sent from the def token with later lines at the file's columns, comment
// lines at another level, whitespace-only lines, a method sent to PHP's function verb, functions
// in a grammar error region, tab indentation, and a Ruby `class << self` block.
TEST(Reach, SmallOnes) {
  // In the tab-indented Java file the text's four-space body becomes two tabs and the member one
  // tab. The whitespace-only line of the Python text is shifted like its neighbours, from four
  // spaces to eight. Both error-region cases refuse and point to replace_range_b64 at the
  // function's own lines, though the grammar reports its stop at the open object in one and at the
  // function in the other.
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
       "js grammar cannot read a.js at line 1 (f stands at line 4); nothing changed (if it is "
       "valid js, replace_range_b64 with the lines of f from line 4 replaces them unchecked)",
       true},
      {"js_func_upsert_b64", "a.js", "f",
       "module.exports = {\n  a: 1,\n\nfunction f() {\n  return 1;\n}\n\nfunction g() {}\n",
       "function f() {\n  return 2;\n}",
       "js grammar cannot read a.js at line 4 (f stands at line 4); nothing changed (if it is "
       "valid js, replace_range_b64 with the lines of f from line 4 replaces them unchecked)",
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
