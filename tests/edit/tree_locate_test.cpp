// Which declaration an upsert means, decided in the syntax tree alone: in files the grammar cannot
// read everywhere, among extension functions of one name, in every kind of type, and what the
// new text itself must declare. Each case a file before, the verb's name and text, and the whole
// file afterwards, which parses no worse; or the refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "edit/syntax_tree.h"

#include "decl_cases.h"

namespace {

using Case = edittest::DeclCase;

// Runs each case through edittest::runDeclarationCases and adds one check on the text it produced.
// The file before the edit and the file after it are both parsed with the grammar chosen by the
// case's path. The result passes if its error count is not larger than the original's. Only the
// counts are compared, so an edit may move or change errors as long as it adds none.
void runLocateCases(const std::vector<Case>& cases) {
  // The check receives the case and the full file text the verb produced for it.
  edittest::runDeclarationCases(cases, [](const Case& c, const std::string& got) {
    // The grammar comes from the file name alone, so every path used in these cases must map to a
    // language or the check fails here.
    auto language = edit::syntaxLanguageForPath(c.file);
    // ASSERT_* inside this lambda returns only from the lambda. A failure ends the check for this
    // one case, not the whole test.
    ASSERT_TRUE(language.has_value());
    // The original text is parsed as well, because several fixtures already hold errors and are
    // expected to keep them. Examples are the `sending` body in kValidation and the unclosed class
    // in kUnclosed.
    auto was = edit::syntaxTree::parse(*language, c.before);
    auto tree = edit::syntaxTree::parse(*language, got);
    // Both parses have to produce a tree; a parse that fails outright cannot be compared.
    ASSERT_TRUE(was.has_value() && tree.has_value());
    // Example: kUnclosed holds the error in `1 +;` and the class's unclosed brace. Replacing a
    // with `1 + 2` removes the first error, so the count falls and the check passes. Streaming
    // `got` prints the produced file when it does not.
    EXPECT_LE(tree->errors().size(), was->errors().size()) << got;
  });
}

// Swift's `sending` is newer than the grammar: the body that holds it has an error.
const std::string kValidation =
    "extension Request {\n    func validate() -> Self {\n        return self\n    }\n}\n\n"
    "extension DataRequest {\n    func validate() -> Self {\n        let h: (sending Int) -> Void "
    "= { _ in }\n        return self\n    }\n}\n\nextension DownloadRequest {\n    func "
    "validate() -> Self {\n        return self\n    }\n}\n";

// Method c never closes: the class's own brace ends it, and the class's is missing.
const std::string kUnclosed = "class A {\n    void a() {\n        int x = 1 +;\n    }\n    void "
                              "b() {}\n    void c() { if (x) { }\n}\n";

// Covers files that parse only partly. A bare name shared by three extensions is refused with the
// list of candidates, while a name qualified by its type is edited in place. That holds even
// inside the body that holds the parse error. In the unclosed Java class, a still edits because
// its error closes before b. Rows that end in true carry the expected refusal message where a file
// would stand.
TEST(TreeLocate, FilesTheGrammarCannotReadEverywhere) {
  // The C# row has three overloads of Push. The new text's parameter list, `params
  // ReadOnlySpan<...>`, matches only the third, so the unqualified name still picks one of them.
  runLocateCases({
      {"swift_func_upsert_b64", "Validation.swift", "validate", kValidation,
       "func validate() -> Self {\n    return validate(statusCode: 200..<300)\n}",
       "ambiguous validate: line 2 in Request, line 8 in DataRequest, line 15 in DownloadRequest "
       "(qualify the name by its type: Request.validate)",
       true},
      // The one whose body holds the error, and another beside it: replaced where they stand.
      {"swift_func_upsert_b64", "Validation.swift", "DataRequest.validate", kValidation,
       "func validate() -> Self {\n    return validate(statusCode: 200..<300)\n}",
       "extension Request {\n    func validate() -> Self {\n        return self\n    }\n}\n\n"
       "extension DataRequest {\n    func validate() -> Self {\n        return "
       "validate(statusCode: 200..<300)\n    }\n}\n\nextension DownloadRequest {\n    func "
       "validate() -> Self {\n        return self\n    }\n}\n"},
      {"swift_func_upsert_b64", "Validation.swift", "DownloadRequest.validate", kValidation,
       "func validate() -> Self {\n    validate(contentType: [\"json\"])\n}",
       "extension Request {\n    func validate() -> Self {\n        return self\n    }\n}\n\n"
       "extension DataRequest {\n    func validate() -> Self {\n        let h: (sending Int) -> "
       "Void = { _ in }\n        return self\n    }\n}\n\nextension DownloadRequest {\n    func "
       "validate() -> Self {\n        validate(contentType: [\"json\"])\n    }\n}\n"},
      {"java_method_upsert_b64", "A.java", "a", kUnclosed, "void a() {\n    int x = 1 + 2;\n}",
       "class A {\n    void a() {\n        int x = 1 + 2;\n    }\n    void b() {}\n    void c() { "
       "if (x) { }\n}\n"},
      {"java_method_upsert_b64", "A.java", "c", kUnclosed, "void c() {}",
       "java grammar cannot read A.java at line 7 (c stands at line 6); nothing changed (if it is "
       "valid java, replace_range_b64 with the lines of c from line 6 replaces them unchecked)",
       true},
      // A new member needs the end of its type.
      {"java_method_upsert_b64", "A.java", "d", kUnclosed, "void d() {}",
       "java grammar cannot read A.java at line 3 (A stands at line 1); nothing changed (if it is "
       "valid java, replace_range_b64 with the lines of A from line 1 replaces them unchecked)",
       true},
      // C# 13 `params` of a span type is an overload of its own.
      {"csharp_method_upsert_b64", "LogContext.cs", "Push",
       "public static class LogContext\n{\n    public static IDisposable Push(ILogEventEnricher "
       "enricher)\n    {\n        return Push(new[] { enricher });\n    }\n\n    public static "
       "IDisposable Push(params ILogEventEnricher[] enrichers)\n    {\n        return "
       "Push(enrichers.AsSpan());\n    }\n\n    public static IDisposable Push(params "
       "ReadOnlySpan<ILogEventEnricher> enrichers)\n    {\n        return Bookmark();\n    "
       "}\n}\n",
       "public static IDisposable Push(params ReadOnlySpan<ILogEventEnricher> enrichers)\n{\n    "
       "var stack = Stack();\n    return new Bookmark(stack);\n}",
       "public static class LogContext\n{\n    public static IDisposable Push(ILogEventEnricher "
       "enricher)\n    {\n        return Push(new[] { enricher });\n    }\n\n    public static "
       "IDisposable Push(params ILogEventEnricher[] enrichers)\n    {\n        return "
       "Push(enrichers.AsSpan());\n    }\n\n    public static IDisposable Push(params "
       "ReadOnlySpan<ILogEventEnricher> enrichers)\n    {\n        var stack = Stack();\n        "
       "return new Bookmark(stack);\n    }\n}\n"},
  });
}

// Two top-level Kotlin extension functions share the name jvmStatic and differ only by receiver
// type, FunSpec.Builder or PropertySpec.Builder.
const std::string kJvmStatic =
    "fun FunSpec.Builder.jvmStatic(): FunSpec.Builder = apply {\n  "
    "addAnnotation(JvmStatic::class)\n}\n\nfun PropertySpec.Builder.jvmStatic(): "
    "PropertySpec.Builder = apply {\n  addAnnotation(JvmStatic::class)\n}\n";

// Two C# static classes each hold a Validate extension method. The receiver is the type after
// `this` in the first parameter, not the class the method is declared in.
const std::string kExtensions =
    "public static class DataRequestExtensions\n{\n    public static DataRequest Validate(this "
    "DataRequest request) => request;\n}\n\npublic static class DownloadRequestExtensions\n{\n  "
    "  public static DownloadRequest Validate(this DownloadRequest request) => request;\n}\n";

// Among functions of one name, the receiver in the new text chooses the target. The name can also
// be qualified by the receiver type, as with DataRequest.Validate, which qualifies by receiver and
// not by its class DataRequestExtensions. A text with no receiver, or with a receiver none of them
// has, is added as a new top-level function after a blank line.
TEST(TreeLocate, ExtensionReceiversChooseAmongCandidates) {
  // The first row uses the bare name: only the receiver PropertySpec.Builder in the text tells the
  // second function from the first.
  runLocateCases({
      {"kotlin_fun_upsert_b64", "JvmAnnotations.kt", "jvmStatic", kJvmStatic,
       "fun PropertySpec.Builder.jvmStatic(): PropertySpec.Builder = apply {\n  jvmField()\n}",
       "fun FunSpec.Builder.jvmStatic(): FunSpec.Builder = apply {\n  "
       "addAnnotation(JvmStatic::class)\n}\n\nfun PropertySpec.Builder.jvmStatic(): "
       "PropertySpec.Builder = apply {\n  jvmField()\n}\n"},
      {"kotlin_fun_upsert_b64", "JvmAnnotations.kt", "FunSpec.Builder.jvmStatic", kJvmStatic,
       "fun FunSpec.Builder.jvmStatic(): FunSpec.Builder = apply {\n  jvmField()\n}",
       "fun FunSpec.Builder.jvmStatic(): FunSpec.Builder = apply {\n  jvmField()\n}\n\nfun "
       "PropertySpec.Builder.jvmStatic(): PropertySpec.Builder = apply {\n  "
       "addAnnotation(JvmStatic::class)\n}\n"},
      // A text without a receiver is none of the extension functions: a new one at the top level.
      {"kotlin_fun_upsert_b64", "JvmAnnotations.kt", "jvmStatic", kJvmStatic,
       "fun jvmStatic() = Unit", kJvmStatic + "\nfun jvmStatic() = Unit\n"},
      // Another receiver is another function, added at the top level.
      {"kotlin_fun_upsert_b64", "JvmAnnotations.kt", "jvmStatic",
       "fun FunSpec.Builder.jvmStatic() = Unit\n", "fun TypeSpec.Builder.jvmStatic() = Unit",
       "fun FunSpec.Builder.jvmStatic() = Unit\n\nfun TypeSpec.Builder.jvmStatic() = Unit\n"},
      {"csharp_method_upsert_b64", "Extensions.cs", "Validate", kExtensions,
       "public static DownloadRequest Validate(this DownloadRequest request) => request.Check();",
       "public static class DataRequestExtensions\n{\n    public static DataRequest "
       "Validate(this DataRequest request) => request;\n}\n\npublic static class "
       "DownloadRequestExtensions\n{\n    public static DownloadRequest Validate(this "
       "DownloadRequest request) => request.Check();\n}\n"},
      {"csharp_method_upsert_b64", "Extensions.cs", "DataRequest.Validate", kExtensions,
       "public static DataRequest Validate(this DataRequest request) => request.Check();",
       "public static class DataRequestExtensions\n{\n    public static DataRequest "
       "Validate(this DataRequest request) => request.Check();\n}\n\npublic static class "
       "DownloadRequestExtensions\n{\n    public static DownloadRequest Validate(this "
       "DownloadRequest request) => request;\n}\n"},
  });
}

// A Scala 3 enum written by indentation, with a method, and a companion object of the same name.
// Score.invert replaces the enum's method. The new member Score.flip goes into the enum after
// invert, not into the object that follows it.
const std::string kScore = "enum Score:\n  case Win, Loss\n\n  def invert: Score = this match\n "
                           "   case Win => Loss\n    case Loss => Win\n\nobject Score:\n  def "
                           "zero: Score = Loss\n";

// Members are found in every kind of type declaration, not only in classes. The kinds covered are
// the Scala enum and given instance, the Java record and interface default method, the PHP enum,
// the Kotlin object and the C# record struct. Where two types hold a member of one name, the
// qualifier selects the type. Point.norm leaves Other's norm alone, and Registry.get leaves
// Holder's get alone.
TEST(TreeLocate, EveryKindOfTypeOwnsItsMembers) {
  // The given row qualifies by the instance name intOrd, because a given has no type name of its
  // own to qualify by.
  runLocateCases({
      {"scala_def_upsert_b64", "Score.scala", "Score.invert", kScore,
       "def invert: Score = if this == Win then Loss else Win",
       "enum Score:\n  case Win, Loss\n\n  def invert: Score = if this == Win then Loss else "
       "Win\n\nobject Score:\n  def zero: Score = Loss\n"},
      {"scala_def_upsert_b64", "Score.scala", "Score.flip", kScore, "def flip: Score = invert",
       "enum Score:\n  case Win, Loss\n\n  def invert: Score = this match\n    case Win => "
       "Loss\n    case Loss => Win\n\n  def flip: Score = invert\n\nobject Score:\n  def zero: "
       "Score = Loss\n"},
      {"scala_def_upsert_b64", "Ord.scala", "intOrd.compare",
       "given intOrd: Ordering[Int] with\n  def compare(a: Int, b: Int): Int = a - b\n",
       "def compare(a: Int, b: Int): Int = b - a",
       "given intOrd: Ordering[Int] with\n  def compare(a: Int, b: Int): Int = b - a\n"},
      {"java_method_upsert_b64", "Point.java", "Point.norm",
       "record Point(int x, int y) {\n    int norm() { return x + y; }\n}\n\nclass Other {\n    "
       "int norm() { return 0; }\n}\n",
       "int norm() { return Math.abs(x) + Math.abs(y); }",
       "record Point(int x, int y) {\n    int norm() { return Math.abs(x) + Math.abs(y); }\n}\n\n"
       "class Other {\n    int norm() { return 0; }\n}\n"},
      {"php_method_upsert_b64", "Suit.php", "Suit.color",
       "<?php\nenum Suit {\n    case Hearts;\n\n    public function color(): string\n    {\n      "
       "  return 'Red';\n    }\n}\n",
       "public function color(): string\n{\n    return 'Black';\n}",
       "<?php\nenum Suit {\n    case Hearts;\n\n    public function color(): string\n    {\n      "
       "  return 'Black';\n    }\n}\n"},
      {"kotlin_fun_upsert_b64", "Registry.kt", "Registry.get",
       "class Holder {\n    fun get(): Int = 0\n}\n\nobject Registry {\n    fun get(): Int = "
       "1\n}\n",
       "fun get(): Int = 2",
       "class Holder {\n    fun get(): Int = 0\n}\n\nobject Registry {\n    fun get(): Int = "
       "2\n}\n"},
      {"java_method_upsert_b64", "Shape.java", "area",
       "interface Shape {\n    default double area() {\n        return 0;\n    }\n}\n",
       "default double area() {\n    return 1;\n}",
       "interface Shape {\n    default double area() {\n        return 1;\n    }\n}\n"},
      {"csharp_method_upsert_b64", "P.cs", "P.Norm",
       "record struct P(int X)\n{\n    public int Norm() => X;\n}\n",
       "public int Norm() => Math.Abs(X);",
       "record struct P(int X)\n{\n    public int Norm() => Math.Abs(X);\n}\n"},
  });
}

// The new text must declare the named declaration and nothing else. A text that closes the
// enclosing type and opens another, with braces or with Ruby's `end`, is refused. So are a Lua
// `M:apply_padding` sent for the plain name, a Python text that adds g after f, and a text
// declaring another function or only an assignment. Each refusal leaves the file unchanged.
TEST(TreeLocate, NewTextDeclaresExactlyTheNamedDeclaration) {
  // The Ruby text closes the class with an extra `end` rather than a brace, and is refused the
  // same way as the brace languages.
  runLocateCases({
      {"java_method_upsert_b64", "A.java", "a", "class A {\n    void a() {}\n    void b() {}\n}\n",
       "void a() {} } class X { void b() {}",
       "the new text closes the type of a and declares X after it; nothing changed", true},
      {"php_method_upsert_b64", "A.php", "a", "<?php\nclass A {\n    public function a() {}\n}\n",
       "public function a() {} } class X { public function b() {}",
       "the new text closes the type of a and declares X after it; nothing changed", true},
      {"ruby_method_upsert_b64", "a.rb", "a", "class A\n  def a\n  end\nend\n",
       "def a\n  1\nend\nend\n\nclass X\ndef b\nend",
       "the new text closes the type of a and declares X after it; nothing changed", true},
      {"csharp_method_upsert_b64", "A.cs", "M", "class A {\n    void M() {}\n}\n",
       "void M() {} } class X { void N() {}",
       "the new text closes the type of M and declares X after it; nothing changed", true},
      {"lua_function_upsert_b64", "padding.lua", "apply_padding", "local M = {}\n\nreturn M\n",
       "function M:apply_padding(s)\n  return s\nend",
       "the new text declares M:apply_padding, not apply_padding; nothing changed", true},
      {"py_func_upsert_b64", "a.py", "f", "def f():\n    return 1\n",
       "def f():\n    return 2\n\n\ndef g():\n    return 3",
       "the new text declares g after f; nothing changed", true},
      // What a text declares is read from it alone when the stand-in of its place cannot read it.
      {"swift_func_upsert_b64", "Shape.swift", "draw", "protocol Shape {\n    func draw()\n}\n",
       "func render() {\n    print(1)\n}",
       "the new text declares render, not draw; nothing changed", true},
      {"py_func_upsert_b64", "a.py", "f", "def f():\n    return 1\n", "F = 2",
       "the new text does not declare f; nothing changed", true},
  });
}

// Kingfisher's layout: a class nested through `extension KF`, its members in `extension
// KF.Builder` blocks.
const std::string kBuilder =
    "public enum KF {}\n\nextension KF {\n    public class Builder {\n        var options = "
    "Options()\n    }\n}\n\nextension KF.Builder {\n    public func placeholder(_ image: Image?) "
    "-> Self {\n        options.placeholder = image\n        return self\n    }\n}\n";

// Rebuilds kBuilder with placeholder's body swapped and optional text placed after the options
// line inside the class body. With the original two body lines and an empty classTail, the result
// equals kBuilder character for character. The body comes at eight spaces and without a trailing
// newline; classTail must begin with its own newline.
std::string builderWith(const std::string& placeholderBody, const std::string& classTail = "") {
  // The class body and the extension block are joined around the two parameters, so only the lines
  // they stand for differ from kBuilder.
  return "public enum KF {}\n\nextension KF {\n    public class Builder {\n        var options = "
         "Options()" +
         classTail +
         "\n    }\n}\n\nextension KF.Builder {\n    public func placeholder(_ image: Image?) -> "
         "Self {\n" +
         placeholderBody + "\n    }\n}\n";
}

// A function inside `extension KF.Builder` belongs to KF.Builder. The full name, the last
// component (Builder.placeholder) and the bare name all reach it. A member the type lacks is added
// to the class's own body inside `extension KF`, not to the extension block. A qualifier naming no
// type is refused with the file's types listed.
TEST(TreeLocate, SwiftMembersBelongToTheFullNameTheirExtensionExtends) {
  // The expected body sits at eight spaces, the text's body at four. The edit re-indents the text
  // by the member's depth, so four spaces become eight.
  const std::string body = "        options.placeholder = image ?? .empty\n        return self";
  // This single text is sent for all three names of placeholder, so all three rows expect the same
  // file.
  const std::string text = "public func placeholder(_ image: Image?) -> Self {\n    "
                           "options.placeholder = image ?? .empty\n    return self\n}";
  // In the `#if` row, the grammar loses the end of the extension at the directive. keep still
  // resolves to the function below it, and the directive lines stay as they were.
  runLocateCases({
      {"swift_func_upsert_b64", "KF.swift", "KF.Builder.placeholder", kBuilder, text,
       builderWith(body)},
      {"swift_func_upsert_b64", "KF.swift", "Builder.placeholder", kBuilder, text,
       builderWith(body)},
      {"swift_func_upsert_b64", "KF.swift", "placeholder", kBuilder, text, builderWith(body)},
      // A member the type lacks goes into the class's own body.
      {"swift_func_upsert_b64", "KF.swift", "KF.Builder.fade", kBuilder,
       "public func fade() -> Self { self }",
       builderWith("        options.placeholder = image\n        return self",
                   "\n\n        public func fade() -> Self { self }")},
      {"swift_func_upsert_b64", "KF.swift", "Other.Builder.fade", kBuilder,
       "public func fade() -> Self { self }",
       "swift type Builder not found in KF.swift; nothing changed (its types: KF, KF.Builder)",
       true},
      // The grammar loses a type's end at an `#if` in its body; the member below is still the
      // one meant.
      {"swift_func_upsert_b64", "KF.swift", "KF.Builder.keep",
       "extension KF.Builder {\n    #if os(iOS)\n    public func fade() -> Self { self }\n    "
       "#endif\n\n    public func keep(_ enabled: Bool = true) -> Self {\n        self\n    "
       "}\n}\n",
       "public func keep(_ enabled: Bool = false) -> Self {\n    self\n}",
       "extension KF.Builder {\n    #if os(iOS)\n    public func fade() -> Self { self }\n    "
       "#endif\n\n    public func keep(_ enabled: Bool = false) -> Self {\n        self\n    "
       "}\n}\n"},
  });
}

// When a file ends inside an open brace, nothing nested in it can be edited or added. Replacing f,
// adding g and adding a constant are all refused. Each refusal names the line where the grammar
// fails and the declaration whose lines replace_range_b64 could replace. For Python's unclosed `x
// = (`, the error and x share a line. The last row has an error that closes within its statement,
// so a new function is still appended at the end.
TEST(TreeLocate, AFileWhoseBracesDoNotCloseGetsNothingNested) {
  // f's brace never closes, so the end of the file lies inside f.
  const std::string open = "function f() {\n  return 1;\n";
  // The refusal without its language word; each js row prepends "js ". The same text serves for
  // editing f and for adding g or y at the top level.
  const std::string refused =
      "grammar cannot read open.js at line 2 (f stands at line 1); nothing changed (if it is "
      "valid js, replace_range_b64 with the lines of f from line 1 replaces them unchecked)";
  // Top-level additions are refused too, because the only place to add them, the end of the file,
  // lies inside f.
  runLocateCases({
      {"js_func_upsert_b64", "open.js", "f", open, "function f() {\n  return 2;\n}",
       "js " + refused, true},
      {"js_func_upsert_b64", "open.js", "g", open, "function g() {}", "js " + refused, true},
      {"js_const_upsert_b64", "open.js", "y", open, "const y = 2;", "js " + refused, true},
      {"lua_function_upsert_b64", "m.lua", "M.g",
       "local M = {}\n\nfunction M.f()\n  return 1\n\nreturn M\n", "function M.g() end",
       "lua grammar cannot read m.lua at line 4 (M.f stands at line 3); nothing changed (if it is "
       "valid lua, replace_range_b64 with the lines of M.f from line 3 replaces them unchecked)",
       true},
      {"py_func_upsert_b64", "cut.py", "g", "def f():\n    return 1\n\nx = (\n",
       "def g():\n    pass",
       "python grammar cannot read cut.py at line 4 (x stands at line 4); nothing changed (if it "
       "is valid python, replace_range_b64 with the lines of x from line 4 replaces them "
       "unchecked)",
       true},
      {"rust_fn_upsert_b64", "cut.rs", "g", "fn f() {\n    1\n", "fn g() {}",
       "rust grammar cannot read cut.rs at line 1 (f stands at line 1); nothing changed (if it is "
       "valid rust, replace_range_b64 with the lines of f from line 1 replaces them unchecked)",
       true},
      // An error that closes before the end leaves the end a place to add at.
      {"js_func_upsert_b64", "a.js", "g", "const a = 1 +;\n\nfunction f() {\n  return 1;\n}\n",
       "function g() {}", "const a = 1 +;\n\nfunction f() {\n  return 1;\n}\n\nfunction g() {}\n"},
  });
}

// A function declared inside another function is replaced where it stands, keeping its
// indentation, and is not added at the top level. If the same nested name appears inside two
// functions, the bare name is refused, and a qualifier by the outer function such as g.h chooses
// one. A top-level function of that name wins over nested ones. A method of an anonymous Java
// class is refused, and the message points to start.run.
TEST(TreeLocate, AFunctionDeclaredInsideAnotherIsReplacedWhereItStands) {
  // getPath is a function declaration and applyOne an arrow function bound to a const. Both exist
  // only inside enablePatches.
  const std::string patches =
      "export function enablePatches() {\n  function getPath(state, path = []) {\n    return "
      "path\n  }\n\n  const applyOne = (x) => x\n\n  loadPlugin(\"Patches\", { getPath, applyOne "
      "})\n}\n";
  // f and g each define their own h, returning 1 and 2, so the bare name h has two nested
  // candidates and no top-level one.
  const std::string twice = "def f():\n    def h():\n        return 1\n    return h\n\n\ndef "
                            "g():\n    def h():\n        return 2\n    return h\n";
  // The two-space JS texts and four-space Python texts come back at their nested depth in the
  // expected files.
  runLocateCases({
      {"js_func_upsert_b64", "patches.js", "getPath", patches,
       "function getPath(state, path = []) {\n  return path.concat(state)\n}",
       "export function enablePatches() {\n  function getPath(state, path = []) {\n    return "
       "path.concat(state)\n  }\n\n  const applyOne = (x) => x\n\n  loadPlugin(\"Patches\", { "
       "getPath, applyOne })\n}\n"},
      {"js_func_upsert_b64", "patches.js", "applyOne", patches, "const applyOne = (x) => x + 1",
       "export function enablePatches() {\n  function getPath(state, path = []) {\n    return "
       "path\n  }\n\n  const applyOne = (x) => x + 1\n\n  loadPlugin(\"Patches\", { getPath, "
       "applyOne })\n}\n"},
      // attrs' filters.
      {"py_func_upsert_b64", "filters.py", "include_",
       "def include(*what):\n    cls, names = _split_what(what)\n\n    def include_(attribute, "
       "value):\n        return value.__class__ in cls\n\n    return include_\n",
       "def include_(attribute, value):\n    if attribute.name in names:\n        return True\n "
       "   return value.__class__ in cls",
       "def include(*what):\n    cls, names = _split_what(what)\n\n    def include_(attribute, "
       "value):\n        if attribute.name in names:\n            return True\n        return "
       "value.__class__ in cls\n\n    return include_\n"},
      {"py_func_upsert_b64", "two.py", "h", twice, "def h():\n    return 3",
       "ambiguous h: line 2 inside f, line 8 inside g (qualify the name by the function it "
       "stands in: f.h)",
       true},
      {"py_func_upsert_b64", "two.py", "g.h", twice, "def h():\n    return 3",
       "def f():\n    def h():\n        return 1\n    return h\n\n\ndef g():\n    def h():\n "
       "       return 3\n    return h\n"},
      // One at the top level is the one meant.
      {"py_func_upsert_b64", "two.py", "h", twice + "\n\ndef h():\n    return 0\n",
       "def h():\n    return 3", twice + "\n\ndef h():\n    return 3\n"},
      // An anonymous class's method is not a member of the file's class: the name is refused,
      // naming the one that reaches it.
      {"java_method_upsert_b64", "Pool.java", "run",
       "class Pool {\n    void start() {\n        new Thread(new Runnable() {\n            public "
       "void run() {}\n        }).start();\n    }\n}\n",
       "public void run() {\n    start();\n}",
       "run is declared only in an anonymous class: line 4 inside start (start.run edits it where "
       "it stands); nothing changed",
       true},
  });
}

} // namespace
