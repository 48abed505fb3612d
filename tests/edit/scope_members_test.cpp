// Members the compiler keeps apart stay apart: an anonymous class's members are reached through
// what holds the class and never as the enclosing type's, a C# explicit interface member and a
// Kotlin extension function are told from their namesakes, a new Rust impl block declares the
// type's generics as the compiler reads them, and a Kotlin name in backticks may hold blanks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decl_cases.h"

namespace scopemembers {

using Case = edittest::DeclCase;
using edittest::Checker;

// Every case here goes through the shared declaration driver, with expectReadByItsTools as the
// callback that judges each result. A case reads in field order: the verb, the file name, the
// target name, the file before, the new text, then either the whole expected file or, when a later
// true follows, the exact refusal message.
void runCases(const std::vector<Case>& cases) {
  edittest::runDeclarationCases(cases, edittest::expectReadByItsTools);
}

TEST(ScopeMembers, AnAnonymousClassMemberIsEditedWhereItStandsOrRefused) {
  const std::string traverse = "trait TraverseTests {\n  def traverse: RuleSet = new RuleSet {\n  "
                               "  def name = \"traverse\"\n  }\n}\n";
  const std::string monoid =
      "trait Monoid[A] {\n  def combineN(a: A, n: Int): A = a\n\n  def reverse: Monoid[A] = new "
      "Monoid[A] {\n    override def combineN(a: A, n: Int): A = a\n  }\n}\n";
  const std::string pool = "class Pool {\n    private final Runnable task = new Runnable() {\n    "
                           "    public void run() {\n        }\n    };\n}\n";
  // The Kotlin counterpart of pool is an object expression stored in the property task, reached
  // the same way as the Java field.
  const std::string kpool = "class Pool {\n    val task = object : Runnable {\n        override "
                            "fun run() {\n        }\n    }\n}\n";
  const std::string kGen = "class Gen {\n    static Runnable task;\n\n    static {\n        task = "
                           "new Runnable() {\n            public void run() {\n            }\n   "
                           "     };\n    }\n\n    Runnable make() {\n        Runnable r = new "
                           "Runnable() {\n            public void run() {\n            }\n        "
                           "};\n        return r;\n    }\n}\n";
  runCases({
      // Scala: through the function that holds the class, by its name alone or with the type's.
      {"scala_def_upsert_b64", "TraverseTests.scala", "traverse.name", traverse,
       "def name = \"traversable\"",
       "trait TraverseTests {\n  def traverse: RuleSet = new RuleSet {\n    def name = "
       "\"traversable\"\n  }\n}\n"},
      {"scala_def_upsert_b64", "TraverseTests.scala", "TraverseTests.traverse.name", traverse,
       "def name = \"traversable\"",
       "trait TraverseTests {\n  def traverse: RuleSet = new RuleSet {\n    def name = "
       "\"traversable\"\n  }\n}\n"},
      {"scala_def_upsert_b64", "TraverseTests.scala", "TraverseTests.name", traverse,
       "def name = \"traversable\"",
       "TraverseTests has no member name; an anonymous class in it has: line 3 inside traverse "
       "(traverse.name edits it where it stands); nothing changed",
       true},
      {"scala_def_upsert_b64", "TraverseTests.scala", "name", traverse,
       "def name = \"traversable\"",
       "name is declared only in an anonymous class: line 3 inside traverse (traverse.name edits "
       "it where it stands); nothing changed",
       true},
      // The type's own member and the anonymous one of the same signature: each by its name.
      {"scala_def_upsert_b64", "Monoid.scala", "reverse.combineN", monoid,
       "override def combineN(a: A, n: Int): A = combine(a, a)",
       "trait Monoid[A] {\n  def combineN(a: A, n: Int): A = a\n\n  def reverse: Monoid[A] = new "
       "Monoid[A] {\n    override def combineN(a: A, n: Int): A = combine(a, a)\n  }\n}\n"},
      {"scala_def_upsert_b64", "Monoid.scala", "Monoid.combineN", monoid,
       "def combineN(a: A, n: Int): A = empty",
       "trait Monoid[A] {\n  def combineN(a: A, n: Int): A = empty\n\n  def reverse: Monoid[A] = "
       "new Monoid[A] {\n    override def combineN(a: A, n: Int): A = a\n  }\n}\n"},
      {"scala_def_upsert_b64", "Monoid.scala", "combineN", monoid,
       "def combineN(a: A, n: Int): A = empty",
       "trait Monoid[A] {\n  def combineN(a: A, n: Int): A = empty\n\n  def reverse: Monoid[A] = "
       "new Monoid[A] {\n    override def combineN(a: A, n: Int): A = a\n  }\n}\n"},
      // Java: a field holds the class.
      {"java_method_upsert_b64", "Pool.java", "task.run", pool,
       "public void run() {\n    System.out.println(1);\n}",
       "class Pool {\n    private final Runnable task = new Runnable() {\n        public void "
       "run() "
       "{\n            System.out.println(1);\n        }\n    };\n}\n",
       false, Checker::javac},
      {"java_method_upsert_b64", "Pool.java", "run", pool, "public void run() {\n}",
       "run is declared only in an anonymous class: line 3 inside task (task.run edits it where it "
       "stands); nothing changed",
       true},
      {"java_method_upsert_b64", "Pool.java", "Pool.run", pool, "public void run() {\n}",
       "Pool has no member run; an anonymous class in it has: line 3 inside task (task.run edits "
       "it where it stands); nothing changed",
       true},
      // A local variable or an assignment holds the class.
      {"java_method_upsert_b64", "Gen.java", "r.run", kGen, "public void run() {\n    go();\n}",
       base::replaceAll(kGen,
                        "            public void run() {\n            }\n        };\n        "
                        "return r;",
                        "            public void run() {\n                go();\n            "
                        "}\n        };\n        return r;")},
      {"java_method_upsert_b64", "Gen.java", "task.run", kGen, "public void run() {\n    go();\n}",
       base::replaceAll(kGen,
                        "            public void run() {\n            }\n        };\n    "
                        "}\n\n",
                        "            public void run() {\n                go();\n            "
                        "}\n        };\n    }\n\n")},
      {"java_method_upsert_b64", "Gen.java", "run", kGen, "public void run() {\n}",
       "run is declared only in an anonymous class: line 6 inside task, line 13 inside r (task.run "
       "edits it where it stands); nothing changed",
       true},
      // Kotlin: a property holds the object.
      {"kotlin_fun_upsert_b64", "Pool.kt", "task.run", kpool,
       "override fun run() {\n    println(1)\n}",
       "class Pool {\n    val task = object : Runnable {\n        override fun run() {\n          "
       "  println(1)\n        }\n    }\n}\n"},
      // An enum constant's body: through the constant.
      {"kotlin_fun_upsert_b64", "Factory.kt", "Empty.make",
       "enum class Factory {\n    Empty {\n        override fun make() = 0\n    };\n\n    "
       "abstract fun make(): Int\n}\n",
       "override fun make() = 1",
       "enum class Factory {\n    Empty {\n        override fun make() = 1\n    };\n\n    "
       "abstract fun make(): Int\n}\n"},
      {"kotlin_fun_upsert_b64", "Pool.kt", "run", kpool, "override fun run() {\n}",
       "run is declared only in an anonymous class: line 3 inside task (task.run edits it where it "
       "stands); nothing changed",
       true},
  });
}

TEST(ScopeMembers, AnInterfaceOrAReceiverTellsNamesakesApart) {
  // bag has two GetEnumerator methods: the public generic one and the explicit IEnumerable member,
  // whose name carries the interface. Whether the new text writes IEnumerable. before the name
  // decides which one it replaces, whether the target is bare, Bag.GetEnumerator or
  // Bag.IEnumerable.GetEnumerator.
  const std::string bag = "class Bag : IEnumerable<int>\n{\n    public IEnumerator<int> "
                          "GetEnumerator() { yield break; }\n\n    IEnumerator "
                          "IEnumerable.GetEnumerator() => GetEnumerator();\n}\n";
  // await declares awaitAll twice: a plain vararg function and an extension on
  // Collection<Deferred<T>>. Whether the new text has a receiver selects one of them.
  // Collection.awaitAll names the receiver's type without its type arguments.
  const std::string await =
      "suspend fun <T> awaitAll(vararg deferreds: Deferred<T>): List<T> = emptyList()\n\nsuspend "
      "fun <T> Collection<Deferred<T>>.awaitAll(): List<T> = emptyList()\n";
  // In each case the untouched namesake comes through byte for byte, and the expected file differs
  // from the input only in the body of the one declaration chosen.
  runCases({
      // C#: the text with the interface replaces the explicit member, the one without the other.
      {"csharp_method_upsert_b64", "Bag.cs", "GetEnumerator", bag,
       "IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }",
       "class Bag : IEnumerable<int>\n{\n    public IEnumerator<int> GetEnumerator() { yield "
       "break; }\n\n    IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }\n}\n"},
      {"csharp_method_upsert_b64", "Bag.cs", "GetEnumerator", bag,
       "public IEnumerator<int> GetEnumerator() { return items.GetEnumerator(); }",
       "class Bag : IEnumerable<int>\n{\n    public IEnumerator<int> GetEnumerator() { return "
       "items.GetEnumerator(); }\n\n    IEnumerator IEnumerable.GetEnumerator() => "
       "GetEnumerator();\n}\n"},
      {"csharp_method_upsert_b64", "Bag.cs", "Bag.GetEnumerator", bag,
       "IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }",
       "class Bag : IEnumerable<int>\n{\n    public IEnumerator<int> GetEnumerator() { yield "
       "break; }\n\n    IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }\n}\n"},
      {"csharp_method_upsert_b64", "Bag.cs", "Bag.IEnumerable.GetEnumerator", bag,
       "IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }",
       "class Bag : IEnumerable<int>\n{\n    public IEnumerator<int> GetEnumerator() { yield "
       "break; }\n\n    IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }\n}\n"},
      // Kotlin: the receiver, or none.
      {"kotlin_fun_upsert_b64", "Await.kt", "awaitAll", await,
       "suspend fun <T> awaitAll(vararg deferreds: Deferred<T>): List<T> = deferreds.map { "
       "it.await() }",
       "suspend fun <T> awaitAll(vararg deferreds: Deferred<T>): List<T> = deferreds.map { "
       "it.await() }\n\nsuspend fun <T> Collection<Deferred<T>>.awaitAll(): List<T> = "
       "emptyList()\n"},
      {"kotlin_fun_upsert_b64", "Await.kt", "awaitAll", await,
       "suspend fun <T> Collection<Deferred<T>>.awaitAll(): List<T> = map { it.await() }",
       "suspend fun <T> awaitAll(vararg deferreds: Deferred<T>): List<T> = emptyList()\n\nsuspend "
       "fun <T> Collection<Deferred<T>>.awaitAll(): List<T> = map { it.await() }\n"},
      {"kotlin_fun_upsert_b64", "Await.kt", "Collection.awaitAll", await,
       "suspend fun <T> Collection<Deferred<T>>.awaitAll(): List<T> = map { it.await() }",
       "suspend fun <T> awaitAll(vararg deferreds: Deferred<T>): List<T> = emptyList()\n\nsuspend "
       "fun <T> Collection<Deferred<T>>.awaitAll(): List<T> = map { it.await() }\n"},
  });
}

// When the type has no impl block, one is appended after the struct, with the struct's generics
// rewritten for an impl header. Lifetimes and parameters are kept in order, bounds are kept,
// defaults are dropped and a where clause moves onto the header line. For example, Ring<T: Copy =
// u8, const N: usize = 4> becomes impl<T: Copy, const N: usize> Ring<T, N>, and Pool<T = u32>
// becomes impl<T> Pool<T>.
TEST(ScopeMembers, ANewRustImplBlockDeclaresTheTypesGenericsAsTheCompilerReadsThem) {
  // Written at column zero; each expected file shows it indented by four inside the new impl
  // block, with its body at eight.
  const std::string isEmpty = "pub fn is_empty(&self) -> bool {\n    false\n}";
  runCases({
      {"rust_fn_upsert_b64", "p.rs", "Parser.is_empty",
       "use std::io::Read;\n\npub struct Parser<'a, R>\nwhere\n    R: Read,\n{\n    input: &'a mut "
       "R,\n}\n",
       isEmpty,
       "use std::io::Read;\n\npub struct Parser<'a, R>\nwhere\n    R: Read,\n{\n    input: &'a mut "
       "R,\n}\n\nimpl<'a, R> Parser<'a, R> where R: Read {\n    pub fn is_empty(&self) -> bool "
       "{\n        false\n    }\n}\n"},
      {"rust_fn_upsert_b64", "p.rs", "Pool.is_empty",
       "pub struct Pool<T = u32> {\n    items: "
       "Vec<T>,\n}\n",
       isEmpty,
       "pub struct Pool<T = u32> {\n    items: Vec<T>,\n}\n\nimpl<T> Pool<T> {\n    pub fn "
       "is_empty(&self) -> bool {\n        false\n    }\n}\n"},
      {"rust_fn_upsert_b64", "p.rs", "Ring.is_empty",
       "pub struct Ring<T: Copy = u8, const N: usize = 4> {\n    buf: [T; N],\n}\n", isEmpty,
       "pub struct Ring<T: Copy = u8, const N: usize = 4> {\n    buf: [T; N],\n}\n\nimpl<T: Copy, "
       "const N: usize> Ring<T, N> {\n    pub fn is_empty(&self) -> bool {\n        false\n    "
       "}\n}\n"},
  });
}

TEST(ScopeMembers, AKotlinNameInBackticksMayHoldBlanks) {
  // The backticked name is matched whole, blanks and all. The @Test annotation above the function
  // stays because the new text carries none, so only the body changes.
  runCases({
      {"kotlin_fun_upsert_b64", "ParserTest.kt", "`parses an empty list`",
       "class ParserTest {\n    @Test\n    fun `parses an empty list`() {\n        "
       "check(true)\n    }\n}\n",
       "fun `parses an empty list`() {\n    check(parse(\"[]\").isEmpty())\n}",
       "class ParserTest {\n    @Test\n    fun `parses an empty list`() {\n        "
       "check(parse(\"[]\").isEmpty())\n    }\n}\n"},
  });
}

} // namespace scopemembers
