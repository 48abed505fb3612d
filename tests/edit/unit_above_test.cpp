// The lines directly above a declaration (comments, directives, attributes, decorators) go with
// it: each case a file before, the verb's name and text, and the whole file afterwards, checked
// by the language's own tool where the machine has it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decl_cases.h"

namespace unitabove {

using Case = edittest::DeclCase;

void runCases(const std::vector<Case>& cases) {
  edittest::runDeclarationCases(cases, edittest::expectReadByItsTools);
}

// One fixture per language, written with the lines `above` over its declaration and `body` in
// it; the rows send it as it stands, with a comment added, and with the comment's words changed.
struct Fixture {
  const char* verb;
  const char* file;
  const char* name;
  std::string head;   // the file above the declaration's lines
  std::string indent; // the declaration's indentation
  std::string attributes;
  std::string declaration; // the declaration, "%" where its body's value goes
  std::string tail;
};

std::string fill(const std::string& s, const std::string& with) {
  std::string out = s;
  for (size_t at = out.find('%'); at != std::string::npos; at = out.find('%', at + with.size()))
    out.replace(at, 1, with);
  return out;
}

// Each line of `lines` indented by `indent`.
std::string indented(const std::string& lines, const std::string& indent) {
  std::string out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t nl = lines.find('\n', at);
    std::string line = lines.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    out += (line.empty() ? "" : indent) + line + "\n";
    if (nl == std::string::npos)
      break;
    at = nl + 1;
  }
  return out;
}

std::vector<Case> rowsOf(const Fixture& f, const std::string& comment) {
  auto file = [&](const std::string& above, const std::string& value) {
    return f.head + indented(above + f.attributes + fill(f.declaration, value), f.indent) + f.tail;
  };
  auto text = [&](const std::string& above, const std::string& value) {
    std::string t = above + f.attributes + fill(f.declaration, value);
    return t.substr(0, t.size() - 1);
  };
  const std::string note = comment + " note\n", words = comment + " other words\n";
  const edittest::Checker check =
      std::string(f.file).ends_with(".java") ? edittest::Checker::javac : edittest::Checker::none;
  return {
      // As it stands: the comment and attributes once.
      {f.verb, f.file, f.name, file(note, "1"), text(note, "2"), file(note, "2"), false, check},
      // A comment added above the attributes.
      {f.verb, f.file, f.name, file("", "1"), text(note, "2"), file(note, "2"), false, check},
      // The comment's words changed.
      {f.verb, f.file, f.name, file(note, "1"), text(words, "2"), file(words, "2"), false, check},
  };
}

TEST(UnitAbove, CommentAndAttributesInEightLanguages) {
  const std::vector<std::pair<Fixture, std::string>> fixtures = {
      {{"java_method_upsert_b64", "Tasks.java", "toString", "class Tasks {\n", "    ",
        "@Override\n", "public String toString() {\n    return \"%\";\n}\n", "}\n"},
       "//"},
      {{"py_method_upsert_b64", "fields.py", "Field.default", "class Field:\n", "    ",
        "@property\n", "def default(self):\n    return %\n", ""},
       "#"},
      {{"kotlin_fun_upsert_b64", "Api.kt", "old", "class Api {\n", "    ",
        "@Deprecated(\"use other\")\n", "fun old(): Int {\n    return %\n}\n", "}\n"},
       "//"},
      {{"csharp_method_upsert_b64", "Api.cs", "Old", "public class Api\n{\n", "    ",
        "[Obsolete]\n", "public int Old()\n{\n    return %;\n}\n", "}\n"},
       "//"},
      {{"swift_func_upsert_b64", "Api.swift", "run", "struct Api {\n", "    ",
        "@discardableResult\n", "func run() -> Int {\n    return %\n}\n", "}\n"},
       "//"},
      {{"php_method_upsert_b64", "Api.php", "old", "<?php\nclass Api\n{\n", "    ",
        "#[\\Deprecated]\n", "public function old(): int\n{\n    return %;\n}\n", "}\n"},
       "//"},
      {{"rust_fn_upsert_b64", "lib.rs", "add", "", "", "#[inline]\n",
        "pub fn add(a: i32) -> i32 {\n    a + %\n}\n", ""},
       "//"},
      {{"scala_def_upsert_b64", "Api.scala", "old", "object Api {\n", "  ",
        "@deprecated(\"use other\", \"1.0\")\n", "def old(): Int = {\n  %\n}\n", "}\n"},
       "//"},
      // Plain comments and directives without attributes.
      {{"js_func_upsert_b64", "moment.js", "configFromStringAndFormat", "", "", "",
        "export function configFromStringAndFormat(config) {\n    return config + %;\n}\n", ""},
       "//"},
      {{"lua_function_upsert_b64", "m.lua", "M.add", "local M = {}\n\n", "", "",
        "function M.add(a)\n  return a + %\nend\n", "\nreturn M\n"},
       "--"},
  };
  for (const auto& [f, comment] : fixtures) {
    SCOPED_TRACE(f.file);
    runCases(rowsOf(f, comment));
  }
}

TEST(UnitAbove, WhatStaysAboveAndWhereTheUnitEnds) {
  runCases({
      // Ruby: a directive and comments; the text brings them as they stand.
      {"ruby_method_upsert_b64", "site.rb", "read",
       "module Jekyll\n  class Site\n    # rubocop:disable Metrics/MethodLength\n    # Reads the "
       "site.\n    def read\n      1\n    end\n  end\nend\n",
       "# rubocop:disable Metrics/MethodLength\n# Reads the site.\ndef read\n  2\nend",
       "module Jekyll\n  class Site\n    # rubocop:disable Metrics/MethodLength\n    # Reads the "
       "site.\n    def read\n      2\n    end\n  end\nend\n"},
      // A text that begins with its doc comment keeps the plain comment above and the
      // attributes below it.
      {"java_method_upsert_b64", "Tasks.java", "toString",
       "class Tasks {\n    // keep\n    /** Old. */\n    @Override\n    public String toString() "
       "{\n        return \"a\";\n    }\n}\n",
       "/** New. */\npublic String toString() {\n    return \"b\";\n}",
       "class Tasks {\n    // keep\n    /** New. */\n    @Override\n    public String toString() "
       "{\n        return \"b\";\n    }\n}\n",
       false, edittest::Checker::javac},
      // One that begins with attributes replaces those; the doc comment and the plain comment
      // above stay.
      {"rust_fn_upsert_b64", "lib.rs", "add",
       "// keep\n/// Adds.\n#[inline]\npub fn add(a: i32) -> i32 {\n    a + 1\n}\n",
       "#[inline(always)]\npub fn add(a: i32) -> i32 {\n    a + 2\n}",
       "// keep\n/// Adds.\n#[inline(always)]\npub fn add(a: i32) -> i32 {\n    a + 2\n}\n"},
      // A comment between the attribute and the declaration, sent as it stands: written once.
      {"rust_fn_upsert_b64", "lib.rs", "add",
       "#[inline]\n// fast path\npub fn add(a: i32) -> i32 {\n    a + 1\n}\n",
       "#[inline]\n// fast path\npub fn add(a: i32) -> i32 {\n    a + 2\n}",
       "#[inline]\n// fast path\npub fn add(a: i32) -> i32 {\n    a + 2\n}\n"},
      // A text that brings none keeps the lines above.
      {"py_method_upsert_b64", "fields.py", "Field.default",
       "class Field:\n    # note\n    @property\n    def default(self):\n        return 1\n",
       "def default(self):\n    return 2",
       "class Field:\n    # note\n    @property\n    def default(self):\n        return 2\n"},
      // Perl, by its text rules: a comment sent with the sub replaces the one above it.
      {"perl_sub_upsert_b64", "a.pl", "f",
       "use strict;\n\n# Old words.\nsub f {\n    return 1;\n}\n",
       "# New words.\nsub f {\n    return 2;\n}",
       "use strict;\n\n# New words.\nsub f {\n    return 2;\n}\n"},
      // Conditional compilation is not part of the declaration.
      {"csharp_method_upsert_b64", "Api.cs", "Old",
       "public class Api\n{\n#if DEBUG\n    // debug only\n    public int Old()\n    {\n        "
       "return 1;\n    }\n#endif\n}\n",
       "// changed\npublic int Old()\n{\n    return 2;\n}",
       "public class Api\n{\n#if DEBUG\n    // changed\n    public int Old()\n    {\n        "
       "return 2;\n    }\n#endif\n}\n"},
      // Nor is a comment that speaks for the whole file.
      {"py_func_upsert_b64", "tool.py", "main",
       "# -*- coding: utf-8 -*-\n# Runs it.\ndef main():\n    return 1\n",
       "# Runs the tool.\ndef main():\n    return 2",
       "# -*- coding: utf-8 -*-\n# Runs the tool.\ndef main():\n    return 2\n"},
      // A Python decorator run sent with a comment above: the decorators once.
      {"py_func_upsert_b64", "views.py", "index",
       "import functools\n\n\n@functools.cache\ndef index():\n    return 1\n",
       "# Cached.\n@functools.cache\ndef index():\n    return 2",
       "import functools\n\n\n# Cached.\n@functools.cache\ndef index():\n    return 2\n"},
  });
}

} // namespace unitabove
