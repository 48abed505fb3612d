// Two declarations are one where the language's compiler sees one: Java, Kotlin and Scala erase
// type variables to their bounds, Scala reads a by-name parameter as a function and its parameter
// lists as one, and C# compares a method's own type parameters by position and count only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decl_cases.h"

namespace erasure {

using Case = edittest::DeclCase;
using edittest::Checker;

TEST(Erasure, DeclarationsTheCompilerErasesToOneAreOne) {
  edittest::runDeclarationCases(
      {
          // Java: `T` is its bound's erasure, `Object` without one.
          {"java_method_upsert_b64", "Box.java", "put",
           "class Box<T> {\n    void put(T x) {\n    }\n}\n",
           "void put(Object x) {\n    System.out.println(x);\n}",
           "class Box<T> {\n    void put(Object x) {\n        System.out.println(x);\n    }\n}\n",
           false, Checker::javac},
          {"java_method_upsert_b64", "Twice.java", "twice",
           "class Twice {\n    <T extends Number> T twice(T x) {\n        return x;\n    }\n}\n",
           "Number twice(Number x) {\n    return x;\n}",
           "class Twice {\n    Number twice(Number x) {\n        return x;\n    }\n}\n", false,
           Checker::javac},
          // A method's own variables: by their bounds, whatever their names.
          {"java_method_upsert_b64", "Sort.java", "max",
           "import java.util.List;\n\nclass Sort {\n    <T extends Comparable<T>> T max(List<T> "
           "xs) "
           "{\n        return xs.get(0);\n    }\n}\n",
           "<E extends Comparable<E>> E max(List<E> items) {\n    return items.get(1);\n}",
           "import java.util.List;\n\nclass Sort {\n    <E extends Comparable<E>> E max(List<E> "
           "items) {\n        return items.get(1);\n    }\n}\n",
           false, Checker::javac},
          // Another bound is another erasure: a second member.
          {"java_method_upsert_b64", "Box.java", "put",
           "class Box<T extends Number> {\n    void put(T x) {\n    }\n}\n",
           "void put(Object x) {\n}",
           "class Box<T extends Number> {\n    void put(T x) {\n    }\n\n    void put(Object x) "
           "{\n    "
           "}\n}\n",
           false, Checker::javac, "added put(Object) beside put(T)"},
          // Kotlin: as the JVM sees them.
          {"kotlin_fun_upsert_b64", "Box.kt", "wrap",
           "class Box {\n    fun <T> wrap(x: T): String = x.toString()\n}\n",
           "fun wrap(x: Any?): String = \"\" + x",
           "class Box {\n    fun wrap(x: Any?): String = \"\" + x\n}\n"},
          {"kotlin_fun_upsert_b64", "Box.kt", "wrap",
           "class Box<T : CharSequence> {\n    fun wrap(x: T): String = x.toString()\n}\n",
           "fun wrap(x: CharSequence): String = \"\" + x",
           "class Box<T : CharSequence> {\n    fun wrap(x: CharSequence): String = \"\" + x\n}\n"},
          // Scala: a method's own variables, a by-name parameter, several parameter lists.
          {"scala_def_upsert_b64", "Ids.scala", "id", "object Ids {\n  def id[A](a: A): A = a\n}\n",
           "def id[T](t: T): T = t", "object Ids {\n  def id[T](t: T): T = t\n}\n"},
          {"scala_def_upsert_b64", "Ids.scala", "run",
           "object Ids {\n  def run(f: () => Int): Int = f()\n}\n", "def run(f: => Int): Int = f",
           "object Ids {\n  def run(f: => Int): Int = f\n}\n"},
          {"scala_def_upsert_b64", "Ids.scala", "add",
           "object Ids {\n  def add(a: Int, b: Int): Int = a + b\n}\n",
           "def add(a: Int)(b: Int): Int = a + b",
           "object Ids {\n  def add(a: Int)(b: Int): Int = a + b\n}\n"},
          // Functions of another arity stay two.
          {"scala_def_upsert_b64", "Ids.scala", "run",
           "object Ids {\n  def run(f: () => Int): Int = f()\n}\n",
           "def run(f: Int => Int): Int = f(1)",
           "object Ids {\n  def run(f: () => Int): Int = f()\n\n  def run(f: Int => Int): Int = "
           "f(1)\n}\n",
           false, Checker::none, "added run(Int => Int) beside run(() => Int)"},
          // C#: a method's own type parameters by position.
          {"csharp_method_upsert_b64", "Ids.cs", "Id",
           "class Ids\n{\n    public T Id<T>(T x) => x;\n}\n",
           "public TValue Id<TValue>(TValue value) => value;",
           "class Ids\n{\n    public TValue Id<TValue>(TValue value) => value;\n}\n"},
      },
      edittest::expectReadByItsTools);
}

TEST(Erasure, CSharpTellsATypesVariableFromObjectAndCountsTypeParameters) {
  const std::string box = "class Box<T>\n{\n    public void Put(T x) { }\n\n    public void "
                          "Put(object x) { }\n}\n";
  const std::string streams = "class Io\n{\n    public void F<T>(T x) { }\n\n    public void "
                              "F(Stream s) { }\n}\n";
  edittest::runDeclarationCases(
      {
          // Two members: a new one beside the other, each edited alone.
          {"csharp_method_upsert_b64", "Box.cs", "Put",
           "class Box<T>\n{\n    public void Put(T x) { }\n}\n", "public void Put(object x) { }",
           box, false, Checker::none, "added Put(object) beside Put(T)"},
          {"csharp_method_upsert_b64", "Box.cs", "Put", box, "public void Put(T x) { Use(x); }",
           "class Box<T>\n{\n    public void Put(T x) { Use(x); }\n\n    public void Put(object x) "
           "{ }\n}\n"},
          {"csharp_method_upsert_b64", "Box.cs", "Put", box,
           "public void Put(object x) { Use(x); }",
           "class Box<T>\n{\n    public void Put(T x) { }\n\n    public void Put(object x) { "
           "Use(x); }\n}\n"},
          {"csharp_method_upsert_b64", "Io.cs", "F", streams,
           "public void F<TItem>(TItem item) { Use(item); }",
           "class Io\n{\n    public void F<TItem>(TItem item) { Use(item); }\n\n    public void "
           "F(Stream s) { }\n}\n"},
          {"csharp_method_upsert_b64", "Io.cs", "F", streams,
           "public void F(Stream s) { s.Flush(); }",
           "class Io\n{\n    public void F<T>(T x) { }\n\n    public void F(Stream s) { s.Flush(); "
           "}\n}\n"},
          // Overloads of one method's type parameters: by their other parameters.
          {"csharp_method_upsert_b64", "Seq.cs", "First",
           "static class Seq\n{\n    public static T First<T>(this IEnumerable<T> xs) => "
           "default;\n\n    public static T First<T>(this IEnumerable<T> xs, T fallback) => "
           "fallback;\n}\n",
           "public static T First<T>(this IEnumerable<T> xs) => xs.Single();",
           "static class Seq\n{\n    public static T First<T>(this IEnumerable<T> xs) => "
           "xs.Single();\n\n    public static T First<T>(this IEnumerable<T> xs, T fallback) => "
           "fallback;\n}\n"},
          // The count of type parameters tells two apart.
          {"csharp_method_upsert_b64", "Io.cs", "G",
           "class Io\n{\n    public void G<T>(int x) { }\n}\n", "public void G(int x) { }",
           "class Io\n{\n    public void G<T>(int x) { }\n\n    public void G(int x) { }\n}\n",
           false, Checker::none, "added G(int) beside G<T>(int)"},
      },
      edittest::expectReadByItsTools);
}

} // namespace erasure
