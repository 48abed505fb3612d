// What a file already binds and exports, which imports stand at its top level, how a new text's
// indentation is read, and files too deeply nested for the parser: each case the whole file
// afterwards, parsed again, or the refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "edit/lang_imports.h"
#include "edit/syntax_tree.h"
#include "support/child_process.h"
#include "support/temp_home.h"

#include "decl_cases.h"

namespace {

using BindingCase = edittest::DeclCase;

// The file afterwards parses as cleanly as before.
void parsesAsBefore(const std::filesystem::path& file, const std::string& before,
                    const std::string& after) {
  // The language is looked up from the file's path, so a case whose extension no language claims
  // fails here instead of passing without a parse check.
  auto language = edit::syntaxLanguageForPath(file);
  ASSERT_TRUE(language.has_value());
  // Both texts are parsed with the same language, so the two error flags can be compared fairly.
  auto was = edit::syntaxTree::parse(*language, before);
  auto now = edit::syntaxTree::parse(*language, after);
  ASSERT_TRUE(was.has_value() && now.has_value());
  // This passes when the file already had a parse error or the new text has none. An edit may
  // leave a broken file broken, but it must not break a file that parsed cleanly. The new text is
  // printed when the check fails.
  EXPECT_TRUE(was->hasError() || !now->hasError()) << after;
}

// Each case goes to edittest::runDeclarationCases. The callback gets the case and the text
// produced for it, and re-parses that text against the case's original file.
void runBindingCases(const std::vector<BindingCase>& cases) {
  edittest::runDeclarationCases(cases, [](const BindingCase& c, const std::string& got) {
    parsesAsBefore(c.file, c.before, got);
  });
}

// Cases ending in true expect the refusal message. The others expect the whole file afterwards.
// The refused cases cover a default import, an aliased named import, a namespace import, a
// TypeScript type-only import, an import-equals, a Rust use with an alias, a Java single-type
// import and a PHP use, and each already binds the declared name.
TEST(Bindings, AnImportedNameIsNotDeclaredAgain) {
  // The same function text is sent for the first two cases, so only the import form differs
  // between them.
  const std::string fn = "function toFormData(data) {\n  return data;\n}";
  // For the three cases that are not refused, the declaration is added. In the Java case the
  // method lands inside class A at four spaces, not at the top level where the static import sits.
  runBindingCases({
      {"js_func_upsert_b64", "lib/toURLEncodedForm.js", "toFormData",
       "import utils from '../utils.js';\nimport toFormData from './toFormData.js';\n\n"
       "export default function toURLEncodedForm(data) {\n  return toFormData(data);\n}\n",
       fn, "js edit would declare toFormData twice in lib/toURLEncodedForm.js; nothing changed",
       true},
      {"js_func_upsert_b64", "a.js", "toFormData",
       "import { encode as toFormData, decode } from './form.js';\n", fn,
       "js edit would declare toFormData twice in a.js; nothing changed", true},
      {"js_func_upsert_b64", "a.js", "utils", "import * as utils from './utils.js';\n",
       "function utils() {}", "js edit would declare utils twice in a.js; nothing changed", true},
      {"js_class_upsert_b64", "a.ts", "Client", "import { type Client } from './client';\n",
       "class Client {}", "js edit would declare Client twice in a.ts; nothing changed", true},
      {"js_func_upsert_b64", "a.ts", "fs", "import fs = require('fs');\n", "function fs() {}",
       "js edit would declare fs twice in a.ts; nothing changed", true},
      {"rust_fn_upsert_b64", "src/lib.rs", "put",
       "use crate::io::{read, write as put};\n\nfn main() {}\n", "fn put() {}",
       "rust edit would declare put twice in src/lib.rs; nothing changed", true},
      {"java_class_upsert_b64", "A.java", "List", "import java.util.List;\n\nclass A {}\n",
       "class List {}", "java edit would declare List twice in A.java; nothing changed", true},
      {"php_class_upsert_b64", "src/User.php", "User",
       "<?php\nnamespace App;\n\nuse App\\Models\\User;\n", "class User {}",
       "php edit would declare User twice in src/User.php; nothing changed", true},
      // The name an alias hides, a static import and a glob bind nothing of that name.
      {"js_func_upsert_b64", "a.js", "encode", "import { encode as e } from './form.js';\n",
       "function encode() {}",
       "import { encode as e } from './form.js';\n\nfunction encode() {}\n"},
      {"java_method_upsert_b64", "A.java", "max",
       "import static java.lang.Math.max;\n\nclass A {}\n", "int max() { return 1; }",
       "import static java.lang.Math.max;\n\nclass A {\n    int max() { return 1; }\n}\n"},
      {"rust_fn_upsert_b64", "src/lib.rs", "read", "use std::io::*;\n", "fn read() {}",
       "use std::io::*;\n\nfn read() {}\n"},
  });
}

// When the file's declaration carries export, export default or export async and the sent text
// does not, the result keeps those words. The leading comment of the sent text replaces the old
// one. The final case shows that a text that does say export wins: export default becomes a plain
// export.
TEST(Bindings, ExportWordsAreKept) {
  // In the arrow case, export goes before const, and the sent doc comment stays above it.
  runBindingCases({
      {"js_func_upsert_b64", "a.js", "render",
       "/** Renders. */\nexport function render(a) {\n  return a;\n}\n",
       "/** Renders twice. */\nfunction render(a) {\n  return a + a;\n}",
       "/** Renders twice. */\nexport function render(a) {\n  return a + a;\n}\n"},
      {"js_func_upsert_b64", "a.js", "load", "export async function load() {\n  return 1;\n}\n",
       "// Loads lazily.\nasync function load() {\n  return 2;\n}",
       "// Loads lazily.\nexport async function load() {\n  return 2;\n}\n"},
      {"js_func_upsert_b64", "a.ts", "twice", "export const twice = (n: number) => n * 2;\n",
       "/** Doubles. */\nconst twice = (n: number) => n + n;",
       "/** Doubles. */\nexport const twice = (n: number) => n + n;\n"},
      {"js_func_upsert_b64", "a.js", "main", "export default function main() {}\n",
       "/**\n * Starts.\n */\nfunction main() {\n  start();\n}",
       "/**\n * Starts.\n */\nexport default function main() {\n  start();\n}\n"},
      {"js_class_upsert_b64", "a.ts", "View", "/** A view. */\nexport default class View {}\n",
       "class View {\n  a = 1;\n}", "/** A view. */\nexport default class View {\n  a = 1;\n}\n"},
      // A text that says `export` itself is written as sent.
      {"js_func_upsert_b64", "a.js", "f", "export default function f() {}\n",
       "export function f() {}", "export function f() {}\n"},
  });
}

// Continuation lines of a sent text are read relative to its first line, then shifted to the
// declaration's depth. For example, the Scala body is sent at 2 and the def sits at 2, so the body
// lands at 4. The C# arrow is sent at 4 and lands at 8.
TEST(Bindings, IndentationIsKeptAsSent) {
  // In the Python decorator case the first line is at column 0 and the lines after it are at 4.
  // That extra 4 is read as the depth the text was cut from, so the def ends up at 4 and its body
  // at 8, like the decorator.
  runBindingCases({
      {"scala_def_upsert_b64", "M.scala", "sign", "object M {\n  def sign(x: Int): Int = 0\n}\n",
       "def sign(x: Int): Int = x match\n  case 0 => 0\n  case _ => 1",
       "object M {\n  def sign(x: Int): Int = x match\n    case 0 => 0\n    case _ => 1\n}\n"},
      {"scala_def_upsert_b64", "M.scala", "pick", "object M {\n  def pick(x: Int): Int = 0\n}\n",
       "def pick(x: Int): Int =\n  if x > 0 then 1\n  else 2",
       "object M {\n  def pick(x: Int): Int =\n    if x > 0 then 1\n    else 2\n}\n"},
      {"csharp_method_upsert_b64", "A.cs", "Size",
       "class A {\n    public int Size() { return 0; }\n}\n",
       "public int Size()\n    => items.Count;",
       "class A {\n    public int Size()\n        => items.Count;\n}\n"},
      // Cut from its place: a decorator line above lines indented further.
      {"py_method_upsert_b64", "a.py", "A.size",
       "class A:\n    def size(self):\n        return 0\n",
       "@property\n    def size(self):\n        return self.n",
       "class A:\n    @property\n    def size(self):\n        return self.n\n"},
      // A bracket that closes an expression of the body, not the text's first line, shows no
      // cut: the body keeps its depth below the first line.
      {"scala_def_upsert_b64", "P.scala", "parse",
       "object P {\n  def parse(args: Seq[String]): Option[C] =\n    run(args)\n}\n",
       "def parse(args: Seq[String]): Option[C] =\n  run(\n    args,\n    init\n  )",
       "object P {\n  def parse(args: Seq[String]): Option[C] =\n    run(\n      args,\n      "
       "init\n    )\n}\n"},
      {"py_method_upsert_b64", "a.py", "A.names",
       "class A:\n    def names(self):\n        "
       "return []\n",
       "def names(self):\n    return sorted(\n        self.items\n    )",
       "class A:\n    def names(self):\n        return sorted(\n            self.items\n        "
       ")\n"},
      // Deeper than its own level, a Python body keeps the depth it was sent with.
      {"py_func_upsert_b64", "a.py", "f", "def f():\n    return 0\n", "def f():\n        return 1",
       "def f():\n        return 1\n"},
  });
}

// A case for the import verbs. name labels the failure trace, verb selects the language's import
// action, and statement is the import line to add when it is not already present.
struct ImportCase {
  const char* name;
  const char* file;
  const char* verb;
  std::string input;
  std::string statement;
  std::string want; // the file afterwards; the input itself when the statement is present
};

// An import nested inside an if TYPE_CHECKING block, a method or a function does not count, so the
// statement is added at the top level after the last top-level import, set off by blank lines. A
// module-level try/except, the else branch of TYPE_CHECKING and a load-time begin/rescue do count,
// and there the file comes back unchanged.
TEST(Bindings, OnlyTopLevelImportsArePresent) {
  const std::vector<ImportCase> cases = {
      {"python: behind TYPE_CHECKING", "app.py", "py_import_add_b64",
       "from __future__ import annotations\n\nimport typing\n\nif typing.TYPE_CHECKING:\n"
       "    from starlette.applications import Starlette\n\n\ndef run(app: Starlette):\n"
       "    pass\n",
       "from starlette.applications import Starlette",
       "from __future__ import annotations\n\nimport typing\n\n"
       "from starlette.applications import Starlette\n\nif typing.TYPE_CHECKING:\n"
       "    from starlette.applications import Starlette\n\n\ndef run(app: Starlette):\n"
       "    pass\n"},
      {"python: inside a method", "app.py", "py_import_add_b64",
       "import os\n\n\nclass A:\n    def dump(self):\n        import json\n        return json\n",
       "import json",
       "import os\n\nimport json\n\n\nclass A:\n    def dump(self):\n        import json\n"
       "        return json\n"},
      {"python: a module-level try counts", "app.py", "py_import_add_b64",
       "try:\n    import ujson as json\nexcept ImportError:\n    import json\n", "import json",
       "try:\n    import ujson as json\nexcept ImportError:\n    import json\n"},
      {"python: the else of TYPE_CHECKING counts", "app.py", "py_import_add_b64",
       "from typing import TYPE_CHECKING\n\nif TYPE_CHECKING:\n    pass\nelse:\n"
       "    import json\n",
       "import json",
       "from typing import TYPE_CHECKING\n\nif TYPE_CHECKING:\n    pass\nelse:\n"
       "    import json\n"},
      {"rust: inside a function, below uses under attributes", "src/ser.rs", "rust_use_add_b64",
       "use serde::ser::Serialize;\n#[cfg(feature = \"std\")]\nuse std::io;\n\n"
       "fn write<S: Serialize>(s: S) {\n    use serde::ser::SerializeMap;\n    let _ = s;\n}\n",
       "use serde::ser::SerializeMap;",
       "use serde::ser::Serialize;\n#[cfg(feature = \"std\")]\nuse std::io;\n\n"
       "use serde::ser::SerializeMap;\n\n"
       "fn write<S: Serialize>(s: S) {\n    use serde::ser::SerializeMap;\n    let _ = s;\n}\n"},
      {"ruby: inside a method", "lib/a.rb", "ruby_require_add_b64",
       "require 'set'\n\nclass A\n  def dump\n    require 'json'\n    JSON.dump(1)\n  end\nend\n",
       "require 'json'",
       "require 'set'\n\nrequire 'json'\n\nclass A\n  def dump\n    require 'json'\n"
       "    JSON.dump(1)\n  end\nend\n"},
      {"ruby: begin/rescue at load time counts", "lib/a.rb", "ruby_require_add_b64",
       "begin\n  require 'json'\nrescue LoadError\n  nil\nend\n", "require 'json'",
       "begin\n  require 'json'\nrescue LoadError\n  nil\nend\n"},
      {"js: require inside a function", "a.js", "js_import_add_b64",
       "const fs = require('fs');\n\nfunction load() {\n  const path = require('path');\n"
       "  return path;\n}\n",
       "const path = require('path');",
       "const fs = require('fs');\n\nconst path = require('path');\n\nfunction load() {\n"
       "  const path = require('path');\n  return path;\n}\n"},
  };
  // The Rust case expects the new use after the one under #[cfg], so the attribute stays attached
  // to the line it was written for.
  for (const ImportCase& c : cases) {
    // Each failure is labelled with the case's name, since all cases share one test.
    SCOPED_TRACE(c.name);
    // The arguments are passed as verb, text, file, statement, while the case lists file before
    // verb.
    auto got = edit::runImportVerb(c.verb, c.input, c.file, c.statement);
    // ASSERT returns from the whole test body, so one failing case stops the cases after it.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // An added import must not turn a cleanly parsing file into one with errors.
    parsesAsBefore(c.file, c.input, *got);
  }
}

// A file cut off deep inside brackets or a chain of assignments is refused before the parser
// runtime could free what it does not own; the same text at a modest depth is edited.
TEST(Bindings, FilesNestedTooDeeplyAreRefused) {
  // A case for nesting depth. An empty error means the edit is expected to succeed.
  struct deepCase {
    const char* file;
    const char* verb;
    std::string text;
    std::string statement;
    std::string error; // empty: edited
  };
  // Each language's message starts with the language word and the file name, and then this common
  // tail follows.
  const std::string tooDeep = "could not be checked: file nests too deeply to parse; nothing "
                              "changed";
  // Three cases are refused: 70000 unclosed '[' in JavaScript, 70000 unclosed '{' in Rust, and
  // 40000 chained Python assignments. The last case nests 1000 balanced brackets, and that depth
  // is still edited.
  const std::vector<deepCase> cases = {
      {"data.js", "js_import_add_b64", "export const rows = " + std::string(70000, '['),
       "import fs from 'fs';", "js edit of data.js " + tooDeep},
      {"data.rs", "rust_use_add_b64", "fn f() " + std::string(70000, '{'), "use std::io;",
       "rust edit of data.rs " + tooDeep},
      {"chain.py", "py_import_add_b64",
       [] {
         // The lambda is called where it is defined, so the built chain can sit inside the
         // initializer list.
         std::string s;
         // After 40000 rounds the string is "x=x=...x=", 80000 bytes with no final operand.
         for (int i = 0; i < 40000; ++i)
           s += "x=";
         return s;
       }(),
       "import os", "python edit of chain.py " + tooDeep},
      {"data.js", "js_import_add_b64",
       "export const rows = " + std::string(1000, '[') + std::string(1000, ']') + ";\n",
       "import fs from 'fs';", ""},
  };
  // Each case runs on its own, so the refused and accepted depths are checked in the same pass.
  for (const deepCase& c : cases) {
    // Only the first 40 bytes of the text go into the label, because the texts run to tens of
    // thousands of bytes.
    SCOPED_TRACE(c.file + std::string(" ") + c.text.substr(0, 40));
    auto got = edit::runImportVerb(c.verb, c.text, c.file, c.statement);
    // An empty error string selects the success branch.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The file has no imports, so the statement goes first, followed by a blank line and then
      // the untouched text.
      EXPECT_EQ(*got, c.statement + "\n\n" + c.text);
      continue;
    }
    // A refusal returns an error, not the unchanged text, so the caller can tell it apart from a
    // no-op.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// mocha's reporters bind the runner's constants by destructuring, in CommonJS and as modules.
const std::string kReporter =
    "'use strict';\n\nconst Runner = require('../runner');\nconst { constants } = Runner;\nconst "
    "{\n"
    "  EVENT_TEST_PASS,\n  EVENT_TEST_FAIL: FAIL,\n  options: { depth = 1, ...more },\n} = "
    "Runner.constants;\nconst [first, [second], ...others] = Runner.list;\nvar { PendingError } "
    "= require('../pending');\n";

// Every name in kReporter is bound by destructuring: constants from an object pattern, a shorthand
// key, the rename target FAIL, the default depth and rest more inside a nested pattern, the array
// elements first, second and others, and PendingError from var. Declaring any of them must be
// refused.
TEST(Bindings, EveryNameAFileBindsIsDeclaredOnce) {
  // Builds the refusal text. For example, twice("a.mjs", "Runner") gives "js edit would declare
  // Runner twice in a.mjs; nothing changed". The word defaults to "js" and is passed for PHP, C#
  // and Kotlin.
  auto twice = [](const char* file, const std::string& name, const char* word = "js") {
    return std::string(word) + " edit would declare " + name + " twice in " + file +
           "; nothing changed";
  };
  // One refused case is built for each of the nine names bound in kReporter, all in the same file.
  std::vector<BindingCase> cases;
  for (const char* name : {"constants", "EVENT_TEST_PASS", "FAIL", "depth", "more", "first",
                           "second", "others", "PendingError"})
    cases.push_back({"js_func_upsert_b64", "lib/reporters/base.js", name, kReporter,
                     "function " + std::string(name) + "() {}",
                     twice("lib/reporters/base.js", name), true});
  // The EVENT_TEST_FAIL case expects the function to be appended, because that key is renamed to
  // FAIL, and it is marked for a check by node. A PHP class named like a function import, and a
  // Kotlin name hidden by an alias or reached only through a wildcard, are also added, not
  // refused.
  const std::vector<BindingCase> more = {
      {"js_class_upsert_b64", "a.mjs", "Runner",
       "import mocha from 'mocha';\n\nconst { Runner } = mocha;\n", "class Runner {}",
       twice("a.mjs", "Runner"), true},
      {"js_func_upsert_b64", "a.ts", "load", "const { load }: Loader = loader;\n",
       "function load() {}", twice("a.ts", "load"), true},
      // A key that a pattern renames binds no name of its own.
      {"js_func_upsert_b64", "lib/reporters/base.js", "EVENT_TEST_FAIL", kReporter,
       "function EVENT_TEST_FAIL() {}", kReporter + "\nfunction EVENT_TEST_FAIL() {}\n", false,
       edittest::Checker::node},
      {"php_func_upsert_b64", "src/a.php", "bar",
       "<?php\nnamespace App;\n\nuse function Lib\\bar;\n", "function bar() {}",
       twice("src/a.php", "bar", "php"), true},
      {"php_func_upsert_b64", "src/a.php", "q2",
       "<?php\nnamespace App;\n\nuse function Lib\\{qux, quux as q2};\n", "function q2() {}",
       twice("src/a.php", "q2", "php"), true},
      // A function import binds no class of its name.
      {"php_class_upsert_b64", "src/a.php", "bar", "<?php\nuse function Lib\\bar;\n",
       "class bar {}", "<?php\nuse function Lib\\bar;\n\nclass bar {}\n"},
      {"csharp_class_upsert_b64", "Policy.cs", "Json",
       "using System;\nusing Json = Newtonsoft.Json.JsonConvert;\n\nnamespace Polly;\n",
       "public class Json {}", twice("Policy.cs", "Json", "csharp"), true},
      {"kotlin_fun_upsert_b64", "Util.kt", "max", "import kotlin.math.max\n\nfun other() = 1\n",
       "fun max(a: Int, b: Int) = a", twice("Util.kt", "max", "kotlin"), true},
      {"kotlin_class_upsert_b64", "Util.kt", "Req",
       "import coil.request.ImageRequest as Req\nimport coil.util.*\n", "class Req",
       twice("Util.kt", "Req", "kotlin"), true},
      // The name an alias hides and a wildcard bind nothing of that name.
      {"kotlin_class_upsert_b64", "Util.kt", "ImageRequest",
       "import coil.request.ImageRequest as Req\nimport coil.util.*\n", "class ImageRequest",
       "import coil.request.ImageRequest as Req\nimport coil.util.*\n\nclass ImageRequest\n"},
  };
  // The generated cases and the hand-written ones go through a single run.
  cases.insert(cases.end(), more.begin(), more.end());
  // The callback re-parses every result, and only for cases marked Checker::node does it also run
  // a syntax check.
  edittest::runDeclarationCases(cases, [](const BindingCase& c, const std::string& got) {
    parsesAsBefore(c.file, c.before, got);
    // Only the appended EVENT_TEST_FAIL case carries Checker::node, so the others stop here.
    if (c.check != edittest::Checker::node)
      return;
    // A fresh temporary directory holds the result under the case's own file name, so node reads
    // it with the right extension.
    testsupport::TempDir dir;
    // node --check only parses the file without running it. An empty complaint means the appended
    // function left the CommonJS file valid.
    EXPECT_EQ(testsupport::checkerComplaint({"node", "--check", dir.write(c.file, got).string()}),
              "");
  });
}

} // namespace
