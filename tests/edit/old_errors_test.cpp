// Places of a file its grammar cannot read, though its compiler does, never refuse an edit beside
// them: after an edit they are known by where they stand in the tree and what they hold, not by
// their line. A declaration inside such a place is refused, naming where the grammar stopped and
// the line edit that writes it unchecked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decl_cases.h"
#include "edit/lang_imports.h"
#include "edit/syntax_tree.h"

namespace olderrors {

using Case = edittest::DeclCase;

// A conditional run of attributes above a class's last method: the grammar reads the `#if`
// block as holding the method, and recovers otherwise once a member follows it.
const std::string kConditional =
    "using System;\n\nnamespace Lib\n{\n    public class Service\n    {\n        public void A()\n "
    "       {\n            var x = 1;\n        }\n\n#if DEBUG\n        [Obsolete(\"debug "
    "only\")]\n#endif\n        [SuppressMessage(\"Style\", \"IDE0060\")]\n        public int B(int "
    "x)\n        {\n            return x;\n        }\n    }\n}\n";

// A `when` guard, newer than the grammar.
const std::string kGuard =
    "package demo\n\nimport kotlin.math.max\n\nclass Shapes {\n    fun area(x: Any): Int = when "
    "(x) {\n        is String if x.isEmpty() -> 1\n        else -> 2\n    }\n\n    fun label(): "
    "String = \"shape\"\n}\n\nval price = $$\"cost: $$x\"\n\nfun interface Runner {\n    fun "
    "run()\n}\n\nfun last() = 1\n";

TEST(OldErrors, AnEditBesideAPlaceTheGrammarCannotReadIsWritten) {
  ASSERT_TRUE(edit::syntaxTree::parse(edit::syntaxLanguage::csharp, kConditional)->hasError());
  ASSERT_TRUE(edit::syntaxTree::parse(edit::syntaxLanguage::kotlin, kGuard)->hasError());
  edittest::runDeclarationCases(
      {
          {"csharp_method_upsert_b64", "Service.cs", "C", kConditional,
           "public void C()\n{\n    Console.WriteLine();\n}",
           "using System;\n\nnamespace Lib\n{\n    public class Service\n    {\n        public "
           "void A()\n        {\n            var x = 1;\n        }\n\n#if DEBUG\n        "
           "[Obsolete(\"debug only\")]\n#endif\n        [SuppressMessage(\"Style\", "
           "\"IDE0060\")]\n        public int B(int x)\n        {\n            return x;\n        "
           "}\n\n        public void C()\n        {\n            Console.WriteLine();\n        }\n "
           "   }\n}\n"},
          {"csharp_method_upsert_b64", "Service.cs", "B", kConditional,
           "public int B(int x)\n{\n    return x + 1;\n}",
           base::replaceAll(kConditional, "return x;", "return x + 1;")},
          {"kotlin_fun_upsert_b64", "Shapes.kt", "last", kGuard, "fun last() = 2",
           base::replaceAll(kGuard, "fun last() = 1", "fun last() = 2")},
          // Inside the place the grammar cannot read, the declaration's extent is unknown.
          {"kotlin_fun_upsert_b64", "Shapes.kt", "label", kGuard,
           "fun label(): String = \"square\"",
           "kotlin grammar cannot read Shapes.kt at line 7 (label stands at line 11); nothing "
           "changed (if it is valid kotlin, replace_range_b64 with the lines of label from line 11 "
           "replaces them unchecked)",
           true},
      },
      [](const Case&, const std::string&) {});
}

TEST(OldErrors, AnImportAboveAPlaceTheGrammarCannotReadIsWritten) {
  auto got = edit::updateKotlinImport(kGuard, "Shapes.kt", "import kotlin.math.min");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(
      *got,
      "package demo\n\nimport kotlin.math.max\n\nimport kotlin.math.min\n\nclass Shapes {\n    "
      "fun area(x: Any): Int = when (x) {\n        is String if x.isEmpty() -> 1\n        "
      "else -> 2\n    }\n\n    fun label(): String = \"shape\"\n}\n\nval price = $$\"cost: "
      "$$x\"\n\nfun interface Runner {\n    fun run()\n}\n\nfun last() = 1\n");
}

} // namespace olderrors
