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

void runLocateCases(const std::vector<Case>& cases) {
  edittest::runDeclarationCases(cases, [](const Case& c, const std::string& got) {
    auto language = edit::syntaxLanguageForPath(c.file);
    ASSERT_TRUE(language.has_value());
    auto was = edit::syntaxTree::parse(*language, c.before);
    auto tree = edit::syntaxTree::parse(*language, got);
    ASSERT_TRUE(was.has_value() && tree.has_value());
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

TEST(TreeLocate, FilesTheGrammarCannotReadEverywhere) {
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
       "java parser cannot tell where c at line 6 of A.java starts or ends; nothing changed "
       "(replace_range_b64 writes it unchecked)",
       true},
      // A new member needs the end of its type.
      {"java_method_upsert_b64", "A.java", "d", kUnclosed, "void d() {}",
       "java parser cannot tell where A at line 1 of A.java starts or ends; nothing changed "
       "(replace_range_b64 writes it unchecked)",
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

const std::string kJvmStatic =
    "fun FunSpec.Builder.jvmStatic(): FunSpec.Builder = apply {\n  "
    "addAnnotation(JvmStatic::class)\n}\n\nfun PropertySpec.Builder.jvmStatic(): "
    "PropertySpec.Builder = apply {\n  addAnnotation(JvmStatic::class)\n}\n";

const std::string kExtensions =
    "public static class DataRequestExtensions\n{\n    public static DataRequest Validate(this "
    "DataRequest request) => request;\n}\n\npublic static class DownloadRequestExtensions\n{\n  "
    "  public static DownloadRequest Validate(this DownloadRequest request) => request;\n}\n";

TEST(TreeLocate, ExtensionReceiversChooseAmongCandidates) {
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
      {"kotlin_fun_upsert_b64", "JvmAnnotations.kt", "jvmStatic", kJvmStatic,
       "fun jvmStatic() = Unit",
       "ambiguous jvmStatic: line 1 in FunSpec.Builder, line 5 in PropertySpec.Builder (qualify "
       "the name by its type: FunSpec.Builder.jvmStatic)",
       true},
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

const std::string kScore = "enum Score:\n  case Win, Loss\n\n  def invert: Score = this match\n "
                           "   case Win => Loss\n    case Loss => Win\n\nobject Score:\n  def "
                           "zero: Score = Loss\n";

TEST(TreeLocate, EveryKindOfTypeOwnsItsMembers) {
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

TEST(TreeLocate, NewTextDeclaresExactlyTheNamedDeclaration) {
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

} // namespace
