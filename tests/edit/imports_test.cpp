// Import edits: each case is a file's text, one statement and the exact text that results; then
// the dispatcher's side (messages, a statement already present, errors).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "cmd/runtime/runtime.h"
#include "edit/lang_imports.h"
#include "edit/syntax_tree.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

struct Case {
  const char* name;
  const char* verb;
  std::string input;
  std::string statement;
  std::string want;
};

struct ImportFixture : ::testing::Test {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());

  // Through the dispatcher, on a file beneath the root.
  base::Result<std::string> run(std::string_view verb, std::string_view path,
                                std::string_view statement) {
    return cmd::executeFilesystemActionRaw(
        std::string(verb) + " " + std::string(path) + " " + base::base64Encode(statement), root);
  }

  // A file named without an extension: the line rules alone place the statement.
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = edit::runImportVerb(c.verb, c.input, "src/f", c.statement);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
};

TEST_F(ImportFixture, HashAndDashCommentLanguages) {
  expectAll({
      {"empty file: the empty line is preamble", "py_import_add_b64", "", "import os",
       "\nimport os\n"},
      {"code first: statement on top", "py_import_add_b64", "print(1)\n", "import os",
       "import os\n\nprint(1)\n"},
      {"after the run of imports", "py_import_add_b64", "import a\nfrom b import c\nx = 1\n",
       "import d", "import a\nfrom b import c\n\nimport d\n\nx = 1\n"},
      {"statement trimmed, trailing newlines become one", "py_import_add_b64", "x = 1\n\n\n",
       "  import os\n", "import os\n\nx = 1\n"},
      {"a CRLF file gets CRLF in the lines added", "py_import_add_b64", "import a\r\nx\r\n",
       "import b", "import a\r\n\r\nimport b\r\n\r\nx\r\n"},
      {"a longer import is not the statement", "py_import_add_b64", "import os.path\n", "import os",
       "import os.path\n\nimport os\n"},
      {"ruby magic comment, require and require_relative", "ruby_require_add_b64",
       "# frozen_string_literal: true\n\nrequire 'json'\nrequire_relative 'x'\nputs 1\n",
       "require 'set'",
       "# frozen_string_literal: true\n\nrequire 'json'\nrequire_relative 'x'\n\nrequire "
       "'set'\n\nputs 1\n"},
      {"perl package line is preamble", "perl_use_add_b64", "package Foo;\nuse strict;\nsub x {}\n",
       "use warnings;", "package Foo;\nuse strict;\n\nuse warnings;\n\nsub x {}\n"},
      {"perl require counts as import", "perl_use_add_b64", "require Exporter;\n1;\n",
       "use strict;", "require Exporter;\n\nuse strict;\n\n1;\n"},
      {"lua assigned require counts", "lua_require_add_b64",
       "-- config\nlocal json = require('json')\nreturn 1\n", "local x = require('x')",
       "-- config\nlocal json = require('json')\n\nlocal x = require('x')\n\nreturn 1\n"},
      {"lua require( without a blank does not", "lua_require_add_b64", "require('x')\nprint(1)\n",
       "local y = require('y')", "local y = require('y')\n\nrequire('x')\nprint(1)\n"},
  });
}

TEST_F(ImportFixture, WebLanguages) {
  expectAll({
      {"js block comment is not preamble", "js_import_add_b64", "/* banner */\nrun();\n",
       "import b from 'b';", "import b from 'b';\n\n/* banner */\nrun();\n"},
      // A licence above the imports: the new one goes with them.
      {"js block comment above imports", "js_import_add_b64", "/* banner */\nimport a from 'a';\n",
       "import b from 'b';", "/* banner */\nimport a from 'a';\n\nimport b from 'b';\n"},
      {"js line comments, import and const require", "js_import_add_b64",
       "// app\nimport a from 'a';\nconst fs = require('fs');\nrun();\n", "import b from 'b';",
       "// app\nimport a from 'a';\nconst fs = require('fs');\n\nimport b from 'b';\n\nrun();\n"},
      {"js const without require ends the run", "js_import_add_b64",
       "import a from 'a';\nconst n = 1;\n", "import b from 'b';",
       "import a from 'a';\n\nimport b from 'b';\n\nconst n = 1;\n"},
      {"php opening tag with a comment is not preamble", "php_use_add_b64",
       "<?php // entry\nclass A {}\n", "use B;", "use B;\n\n<?php // entry\nclass A {}\n"},
      {"php hash comment and existing use", "php_use_add_b64",
       "<?php\n# entry\nuse A;\nclass K {}\n", "use B;",
       "<?php\n# entry\nuse A;\n\nuse B;\n\nclass K {}\n"},
  });
}

TEST_F(ImportFixture, BraceLanguages) {
  expectAll({
      {"java package then code", "java_import_add_b64", "package a;\nclass X {}\n", "import b.C;",
       "package a;\n\nimport b.C;\n\nclass X {}\n"},
      {"java blank line ends the run of imports", "java_import_add_b64", "import a;\n\nimport b;\n",
       "import c;", "import a;\n\nimport c;\n\nimport b;\n"},
      {"java comment is preamble", "java_import_add_b64", "// header\nimport a;\n", "import b;",
       "// header\nimport a;\n\nimport b;\n"},
      {"scala package and imports", "scala_import_add_b64", "package p\nimport a._\n\nobject O\n",
       "import b._", "package p\nimport a._\n\nimport b._\n\nobject O\n"},
      {"scala comment ends the preamble", "scala_import_add_b64", "// x\nobject O\n", "import b._",
       "import b._\n\n// x\nobject O\n"},
      {"csharp comment, namespace and using", "csharp_using_add_b64",
       "// header\nnamespace App;\nusing System;\nclass A {}\n", "using System.IO;",
       "// header\nnamespace App;\nusing System;\n\nusing System.IO;\n\nclass A {}\n"},
      {"swift comment and import", "swift_import_add_b64",
       "// Copyright\nimport Foundation\nstruct S {}\n", "import UIKit",
       "// Copyright\nimport Foundation\n\nimport UIKit\n\nstruct S {}\n"},
      {"dart import", "dart_import_add_b64", "import 'package:a/a.dart';\nvoid main() {}\n",
       "import 'package:b/b.dart';",
       "import 'package:a/a.dart';\n\nimport 'package:b/b.dart';\n\nvoid main() {}\n"},
  });
}

// An import applies to the whole file: never inside one branch of conditional compilation, and
// inside the braced namespace that holds a PHP file's code (placed by the syntax tree).
TEST(ImportPlace, OutsideConditionalBlocksInsideBracedNamespaces) {
  struct PlaceCase {
    const char* name;
    const char* verb;
    const char* file;
    std::string input, statement, want;
  };
  const std::vector<PlaceCase> cases = {
      {"swift after the imports outside #if", "swift_import_add_b64", "App.swift",
       "import Foundation\n#if canImport(UIKit)\nimport UIKit\n#else\nimport AppKit\n#endif\n\n"
       "struct S {}\n",
       "import Combine",
       "import Foundation\n#if canImport(UIKit)\nimport UIKit\n#else\nimport AppKit\n#endif\n\n"
       "import Combine\n\nstruct S {}\n"},
      {"swift imports only in #if: after its #endif", "swift_import_add_b64", "App.swift",
       "#if canImport(UIKit)\nimport UIKit\n#else\nimport AppKit\n#endif\n\nstruct S {}\n",
       "import Combine",
       "#if canImport(UIKit)\nimport UIKit\n#else\nimport AppKit\n#endif\n\nimport Combine\n\n"
       "struct S {}\n"},
      {"php braced namespace without imports", "php_use_add_b64", "a.php",
       "<?php\nnamespace App {\n    class A {}\n}\n", "use B\\C;",
       "<?php\nnamespace App {\n\n    use B\\C;\n\n    class A {}\n}\n"},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = edit::runImportVerb(c.verb, c.input, c.file, c.statement);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Lines that must stay first in a file that still compiles: docstrings, licence blocks,
// directives, inner attributes, declarations before the imports, and statements over several
// lines.
TEST_F(ImportFixture, PreambleThatMustStayFirst) {
  const std::vector<Case> python = {
      {"python docstring and future import", "py_import_add_b64",
       "\"\"\"Tools.\n\nMore.\n\"\"\"\nfrom __future__ import annotations\n\nimport os\n\nx: int = "
       "1\n",
       "import sys",
       "\"\"\"Tools.\n\nMore.\n\"\"\"\nfrom __future__ import annotations\n\nimport os\n\nimport "
       "sys\n\nx: int = 1\n"},
      {"python one-line docstring, future import, code", "py_import_add_b64",
       "#!/usr/bin/env python3\nr\"\"\"Doc.\"\"\"\nfrom __future__ import annotations\nprint(1)\n",
       "import sys",
       "#!/usr/bin/env python3\nr\"\"\"Doc.\"\"\"\nfrom __future__ import annotations\n\nimport "
       "sys\n\nprint(1)\n"},
      {"python import over several lines", "py_import_add_b64",
       "from x import (\n    a,  # first\n    b,\n)\nprint(a)\n", "import os",
       "from x import (\n    a,  # first\n    b,\n)\n\nimport os\n\nprint(a)\n"},
  };
  expectAll(python);
  // The results are valid Python (the module x of the last case need not exist to compile).
  for (const Case& c : python) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.write("compiled.py", c.want);
    EXPECT_EQ(testsupport::checkerComplaint({"python3", "-m", "py_compile", file.string()}), "");
  }

  expectAll({
      {"java licence block before package", "java_import_add_b64",
       "/*\n * Licensed under X.\n */\npackage a;\n\nimport b.B;\n\nclass X {}\n", "import c.C;",
       "/*\n * Licensed under X.\n */\npackage a;\n\nimport b.B;\n\nimport c.C;\n\nclass X {}\n"},
      {"java one-line doc block", "java_import_add_b64", "/** Doc. */\npackage a;\nclass X {}\n",
       "import c.C;", "/** Doc. */\npackage a;\n\nimport c.C;\n\nclass X {}\n"},
      {"java block with code after it is not preamble", "java_import_add_b64",
       "/* x */ class X {}\n", "import c.C;", "import c.C;\n\n/* x */ class X {}\n"},
      {"kotlin comment lines before package", "kotlin_import_add_b64",
       "// Copyright\n// more\npackage p\n\nclass K\n", "import q.R",
       "// Copyright\n// more\npackage p\n\nimport q.R\n\nclass K\n"},
      {"kotlin licence block before package", "kotlin_import_add_b64",
       "/*\n * Licence\n */\npackage p\nimport a.B\nfun main() {}\n", "import q.R",
       "/*\n * Licence\n */\npackage p\nimport a.B\n\nimport q.R\n\nfun main() {}\n"},
      {"csharp namespace with its brace below", "csharp_using_add_b64",
       "// header\nnamespace App\n{\n    class A {}\n}\n", "using System;",
       "// header\n\nusing System;\n\nnamespace App\n{\n    class A {}\n}\n"},
      {"csharp namespace opening its block on its line", "csharp_using_add_b64",
       "namespace App {\n    class A {}\n}\n", "using System;",
       "namespace App {\n\nusing System;\n\n    class A {}\n}\n"},
      {"php declare and namespace", "php_use_add_b64",
       "<?php\n\ndeclare(strict_types=1);\n\nnamespace App;\n\nclass K {}\n", "use B\\C;",
       "<?php\n\ndeclare(strict_types=1);\n\nnamespace App;\n\nuse B\\C;\n\nclass K {}\n"},
      {"rust inner docs and attributes, one over several lines", "rust_use_add_b64",
       "//! Crate docs.\n//! More.\n#![allow(dead_code)]\n#![cfg_attr(\n    docsrs,\n    "
       "feature(doc_cfg)\n)]\n\nfn main() {}\n",
       "use std::io;",
       "//! Crate docs.\n//! More.\n#![allow(dead_code)]\n#![cfg_attr(\n    docsrs,\n    "
       "feature(doc_cfg)\n)]\n\nuse std::io;\n\nfn main() {}\n"},
      {"rust use over several lines", "rust_use_add_b64",
       "use std::{\n    fs,\n    io::{Read, Write},\n};\nfn main() {}\n", "use std::fmt;",
       "use std::{\n    fs,\n    io::{Read, Write},\n};\n\nuse std::fmt;\n\nfn main() {}\n"},
      {"js directive first", "js_import_add_b64",
       "'use client';\n\nimport a from 'a';\nexport default 1;\n", "import b from 'b';",
       "'use client';\n\nimport a from 'a';\n\nimport b from 'b';\n\nexport default 1;\n"},
      {"js strict directive without imports", "js_import_add_b64",
       "\"use strict\";\nconst x = 1;\n", "const b = require('b');",
       "\"use strict\";\n\nconst b = require('b');\n\nconst x = 1;\n"},
      {"ts import over several lines", "js_import_add_b64",
       "import {\n  a,\n  b,\n} from './x';\nrun();\n", "import c from 'c';",
       "import {\n  a,\n  b,\n} from './x';\n\nimport c from 'c';\n\nrun();\n"},
      {"dart library line", "dart_import_add_b64", "library app;\nvoid main() {}\n",
       "import 'package:b/b.dart';",
       "library app;\n\nimport 'package:b/b.dart';\n\nvoid main() {}\n"},
  });
}

// Brackets an import never closes leave each import one line, and the file is read once, not
// once per import.
TEST_F(ImportFixture, UnclosedBracketsAreScannedOnce) {
  std::string imports;
  for (int i = 0; i < 20000; ++i)
    imports += "import {\n";
  // A language without a grammar: the line rules alone place it.
  auto got = edit::runImportVerb("dart_import_add_b64", imports + "run();\n", "big.dart",
                                 "import 'z.dart';");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, imports + "\nimport 'z.dart';\n\nrun();\n");
}

// Comment blocks above the package line are looked past once, not once per block.
TEST_F(ImportFixture, CommentBlocksAreScannedOnce) {
  std::string blocks;
  for (int i = 0; i < 20000; ++i)
    blocks += "/* part */\n";
  auto got = edit::runImportVerb("java_import_add_b64", blocks + "package a;\nclass X {}\n",
                                 "Big.java", "import b.C;");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, blocks + "package a;\n\nimport b.C;\n\nclass X {}\n");
}

TEST_F(ImportFixture, Rust) {
  expectAll({
      {"inner and outer attributes are preamble", "rust_use_add_b64",
       "#![allow(unused)]\n#[cfg(test)]\nuse std::io;\nfn main() {}\n", "use std::fs;",
       "#![allow(unused)]\n#[cfg(test)]\nuse std::io;\n\nuse std::fs;\n\nfn main() {}\n"},
      {"remove every copy, keep the longer path", "rust_use_remove_b64",
       "use std::io;\nuse std::io::Read;\n  use std::io;  \nfn main() {}\n\n", "use std::io;",
       "use std::io::Read;\nfn main() {}\n"},
      {"remove the only line leaves an empty file", "rust_use_remove_b64", "use std::io;\n",
       " use std::io;\n", ""},
  });
}

// Whole files where the layout around the statement is the point.
TEST_F(ImportFixture, Files) {
  struct FileCase {
    const char* verb;
    const char* input;
    const char* want;
    const char* statement;
  };
  const FileCase cases[] = {
      {"py_import_add_b64", "script.py", "script.want.py", "import sys"},
      {"php_use_add_b64", "Kernel.php", "Kernel.want.php", "use Illuminate\\Support\\Str;"},
      {"rust_use_remove_b64", "lib.rs", "lib.want.rs", "use std::io;"},
  };
  fs::path fixtures = fs::path(testsupport::sourceDir()) / "tests/fixtures/edit_imports";
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto input = base::readFile(fixtures / c.input);
    auto want = base::readFile(fixtures / c.want);
    ASSERT_TRUE(input && want);
    auto got = edit::runImportVerb(c.verb, *input, c.input, c.statement);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *want);
  }
}

TEST_F(ImportFixture, SummaryNamesTheVerbAndTheChangedLines) {
  dir.write("src/A.java", "package a;\nclass X {}\n");
  auto got = run("JAVA_IMPORT_ADD_B64", "src/A.java", "import b.C;");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "added java import in: src/A.java\nchanged_lines: 2-5\npreview:\n"
                  "1:package a;\n2:\n3:import b.C;\n4:\n5:class X {}");

  dir.write("lib.rs", "use a;\nuse b;\n");
  got = run("rust_use_remove_b64", "lib.rs", "use a;");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->substr(0, got->find('\n')), "removed rust use in: lib.rs");
}

// Licence comments stay first; a comment after the namespace or package line documents the
// declaration below it and stays with it.
TEST_F(ImportFixture, LicenceHeadersAndDeclarationComments) {
  expectAll({
      {"php licence before the namespace", "php_use_add_b64",
       R"(<?php

/*
 * This file is part of the Symfony package.
 *
 * (c) Fabien Potencier <fabien@symfony.com>
 */

namespace Symfony\Component\Console;

use Symfony\Component\Console\Command\Command;

/**
 * An Application is the container for a collection of commands.
 */
class Application
{
}
)",
       R"(use Symfony\Component\Console\Input\InputInterface;)",
       R"(<?php

/*
 * This file is part of the Symfony package.
 *
 * (c) Fabien Potencier <fabien@symfony.com>
 */

namespace Symfony\Component\Console;

use Symfony\Component\Console\Command\Command;

use Symfony\Component\Console\Input\InputInterface;

/**
 * An Application is the container for a collection of commands.
 */
class Application
{
}
)"},
      {"php licence and a class docblock around the namespace", "php_use_add_b64",
       "<?php\n\n/**\n * Copyright (c) Example Ltd.\n */\n\nnamespace App\\Models;\n\n/**\n * A "
       "registered user.\n */\nclass User extends Model\n{\n}\n",
       "use Illuminate\\Database\\Eloquent\\Model;",
       "<?php\n\n/**\n * Copyright (c) Example Ltd.\n */\n\nnamespace App\\Models;\n\nuse "
       "Illuminate\\Database\\Eloquent\\Model;\n\n/**\n * A registered user.\n */\nclass User "
       "extends Model\n{\n}\n"},
      {"scala apache licence before the package", "scala_import_add_b64",
       R"(/*
 * Licensed to the Apache Software Foundation (ASF) under one or more
 * contributor license agreements.
 */

package org.apache.spark.util

import scala.collection.mutable

/**
 * Various utility methods.
 */
private[spark] object Utils {
}
)",
       "import java.io.File",
       R"(/*
 * Licensed to the Apache Software Foundation (ASF) under one or more
 * contributor license agreements.
 */

package org.apache.spark.util

import scala.collection.mutable

import java.io.File

/**
 * Various utility methods.
 */
private[spark] object Utils {
}
)"},
      {"csharp licence region before the usings", "csharp_using_add_b64",
       R"(#region License
// Copyright (c) 2007 James Newton-King
//
// Permission is hereby granted, free of charge, to any person obtaining a copy.
#endregion

using System;
using System.Collections.Generic;

namespace Newtonsoft.Json
{
    public static class JsonConvert
    {
    }
}
)",
       "using System.IO;",
       R"(#region License
// Copyright (c) 2007 James Newton-King
//
// Permission is hereby granted, free of charge, to any person obtaining a copy.
#endregion

using System;
using System.Collections.Generic;

using System.IO;

namespace Newtonsoft.Json
{
    public static class JsonConvert
    {
    }
}
)"},
      {"csharp licence block before the namespace", "csharp_using_add_b64",
       "/*\n * Copyright (c) Example. All rights reserved.\n */\n\nnamespace Example.Core\n{\n    "
       "public class Clock { }\n}\n",
       "using System;",
       "/*\n * Copyright (c) Example. All rights reserved.\n */\n\nusing System;\n\nnamespace "
       "Example.Core\n{\n    public class Clock { }\n}\n"},
      {"java javadoc of the class after the package", "java_import_add_b64",
       "/*\n * Copyright 2002-2023 the original author or authors.\n */\n\npackage "
       "org.example.core;\n\n/**\n * Assertion helpers.\n */\npublic abstract class Assert {\n}\n",
       "import java.util.Map;",
       "/*\n * Copyright 2002-2023 the original author or authors.\n */\n\npackage "
       "org.example.core;\n\nimport java.util.Map;\n\n/**\n * Assertion helpers.\n */\npublic "
       "abstract class Assert {\n}\n"},
      {"kotlin kdoc of the class after the package", "kotlin_import_add_b64",
       "package app.data\n\n/** A user of the app. */\ndata class User(val id: Long)\n",
       "import java.time.Instant",
       "package app.data\n\nimport java.time.Instant\n\n/** A user of the app. */\ndata class "
       "User(val id: Long)\n"},
  });
}

// A statement is already there only as whole lines of code: a longer module name that starts
// with the same words, or an example in a comment or docstring, is not it.
TEST_F(ImportFixture, PresentOnlyAsWholeLinesOfCode) {
  expectAll({
      {"re beside requests", "py_import_add_b64", "import requests\n\nrequests.get('x')\n",
       "import re", "import requests\n\nimport re\n\nrequests.get('x')\n"},
      {"json beside jsonschema", "py_import_add_b64",
       "\"\"\"Validate.\n\nExample:\n    import json\n\"\"\"\nimport jsonschema\n", "import json",
       "\"\"\"Validate.\n\nExample:\n    import json\n\"\"\"\nimport jsonschema\n\nimport json\n"},
      {"rust use in a doc example", "rust_use_add_b64",
       "//! Reads lines.\n//!\n//! ```\n//! use std::io;\n//! ```\n\nuse std::fmt;\n\nfn main() "
       "{}\n",
       "use std::io;",
       "//! Reads lines.\n//!\n//! ```\n//! use std::io;\n//! ```\n\nuse std::fmt;\n\nuse "
       "std::io;\n\nfn main() {}\n"},
      {"java import commented out", "java_import_add_b64",
       "package a;\n\n/*\nimport java.util.List;\n*/\nclass X {}\n", "import java.util.List;",
       "package a;\n\nimport java.util.List;\n\n/*\nimport java.util.List;\n*/\nclass X {}\n"},
  });

  struct Present {
    const char* verb;
    const char* file;
    std::string content;
    std::string statement;
    std::string message;
  };
  const Present present[] = {
      {"py_import_add_b64", "f.py", "import os\nimport sys\n", " import os\n",
       "python import already present in: f.py"},
      {"js_import_add_b64", "app.ts", "import {\n  a,\n  b,\n} from './x';\nrun();\n",
       "import {\n    a,\n    b,\n} from './x';", "js import already present in: app.ts"},
      {"rust_use_add_b64", "m.rs", "use std::fmt;\n\nfn main() {}\n", "use std::fmt;",
       "rust use already present in: m.rs"},
      // A glob in a string opens no comment that would hide the import below it.
      {"js_import_add_b64", "glob.js", "const files = 'src/**/*.js';\nimport a from 'a';\n",
       "import a from 'a';", "js import already present in: glob.js"},
  };
  for (const Present& p : present) {
    SCOPED_TRACE(p.file);
    fs::path file = dir.write(p.file, p.content, 0600);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    auto got = run(p.verb, p.file, p.statement);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, p.message);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // not even rewritten in place of itself
    EXPECT_EQ(dir.read(p.file), p.content);
  }
}

TEST_F(ImportFixture, Errors) {
  dir.write("a.py", "x = 1\n");
  dir.write("lib.rs", "use std::io;\n");
  struct ErrCase {
    std::string command;
    std::string want; // the error text, or its start when it ends in "..."
  };
  const std::vector<ErrCase> cases = {
      {"php_use_add_b64 a.php", "write_b64 requires: write_b64 <path> <base64_content>"},
      {"js_import_add_b64 a.py aW1wb3J0X", "invalid base64 content"},
      {"py_import_add_b64 ../a.py " + base::base64Encode("import os"),
       R"(path "../a.py" escapes the current workspace)"},
      {"py_import_add_b64 a.py " + base::base64Encode(" \n\t"), "import statement is required"},
      // The statement is checked before the file is looked for.
      {"swift_import_add_b64 none.swift " + base::base64Encode(" "),
       "import statement is required"},
      {"dart_import_add_b64 none.dart " + base::base64Encode("import 'a';"), "open ..."},
      {"rust_use_remove_b64 lib.rs " + base::base64Encode("\n"), "rust use statement is required"},
      {"rust_use_remove_b64 lib.rs " + base::base64Encode("use std::fs;"),
       "rust use statement not found in lib.rs"},
      {"rust_use_remove_b64 gone.rs " + base::base64Encode("use std::fs;"), "open ..."},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = cmd::executeFilesystemActionRaw(c.command, root);
    ASSERT_FALSE(got.has_value()) << *got;
    if (c.want.ends_with("..."))
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << got.error().message();
    else
      EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(dir.read("a.py"), "x = 1\n");
  EXPECT_EQ(dir.read("lib.rs"), "use std::io;\n");
  EXPECT_FALSE(dir.exists("none.dart"));
}

} // namespace

namespace {

// Files of languages with a grammar: the file's name, its text before and after (or the
// refusal).
struct ParsedCase {
  const char* verb;
  const char* file;
  std::string input;
  std::string statement;
  std::string want;
  bool wantError = false;
};

// Each case run: the text afterwards, which parses with no more errors than before; or the
// refusal.
void expectParsed(std::span<const ParsedCase> cases) {
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.input);
    auto got = edit::runImportVerb(c.verb, c.input, c.file, c.statement);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const std::string& after = *got;
    EXPECT_EQ(after, c.want);
    auto language = edit::syntaxLanguageForPath(c.file);
    ASSERT_TRUE(language.has_value());
    auto was = edit::syntaxTree::parse(*language, c.input);
    auto now = edit::syntaxTree::parse(*language, after);
    ASSERT_TRUE(was.has_value() && now.has_value());
    EXPECT_LE(now->errors().size(), was->errors().size()) << after;
  }
}

TEST_F(ImportFixture, PreambleFromTheTreeAndTheCheckBeforeWriting) {
  const std::string bom = "\xEF\xBB\xBF";
  const ParsedCase cases[] = {
      {"js_import_add_b64", "bin/cli.js", "#!/usr/bin/env node\nconsole.log(1);\n",
       "import fs from 'fs';", "#!/usr/bin/env node\n\nimport fs from 'fs';\n\nconsole.log(1);\n"},
      // A crate's inner docs and attributes come before every item.
      {"rust_use_add_b64", "src/lib.rs",
       "/*!\n * Searches files.\n */\n#![deny(missing_docs)]\n\npub mod walk;\n", "use std::io;",
       "/*!\n * Searches files.\n */\n#![deny(missing_docs)]\n\nuse std::io;\n\npub mod walk;\n"},
      {"rust_use_add_b64", "src/main.rs", "//! The tool.\n\nfn main() {}\n", "use std::fs;",
       "//! The tool.\n\nuse std::fs;\n\nfn main() {}\n"},
      // The byte-order mark stays first, and a statement behind it is present.
      {"csharp_using_add_b64", "App.cs", bom + "using System;\n\nclass A {}\n", "using System;",
       bom + "using System;\n\nclass A {}\n"},
      {"csharp_using_add_b64", "App.cs", bom + "namespace App;\n\nclass A {}\n", "using System;",
       bom + "namespace App;\n\nusing System;\n\nclass A {}\n"},
      {"csharp_using_add_b64", "App.cs", "using System;\r\n\r\nclass A {}\r\n", "using System.IO;",
       "using System;\r\n\r\nusing System.IO;\r\n\r\nclass A {}\r\n"},
      {"js_import_add_b64", "src/a.js", "import a from 'a';\nrun(a);\n", "import { b from 'b';",
       "js parser cannot read the new import at line 1 of that text (import { b from 'b';); "
       "nothing changed (if it is valid js, replace_range_b64 writes it unchecked)",
       true},
  };
  expectParsed(cases);
}

} // namespace

namespace {

// Real-shaped files of each language with a grammar: the statement goes after the last import
// the syntax tree holds, else after the preamble the language keeps first; the result parses.
TEST_F(ImportFixture, PlacedByTheSyntaxTree) {
  const std::string bom = "\xEF\xBB\xBF";
  const ParsedCase cases[] = {
      // A node script: `#!`, a directive, requires in groups; after the last of them.
      {"js_import_add_b64", "bin/serve.js",
       "#!/usr/bin/env node\n'use strict';\n\nconst path = require('path');\n\nconst config = "
       "require('../lib/config');\n\nmain(process.argv);\n",
       "const fs = require('fs');",
       "#!/usr/bin/env node\n'use strict';\n\nconst path = require('path');\n\nconst config = "
       "require('../lib/config');\n\nconst fs = require('fs');\n\nmain(process.argv);\n"},
      // A module whose imports follow a licence block and stand in two groups.
      {"js_import_add_b64", "src/store.ts",
       "/**\n * @license MIT\n */\nimport { produce } from 'immer';\n\nimport type {\n  State,\n} "
       "from './types';\n\nexport const initial: State = {};\n",
       "import { freeze } from './freeze';",
       "/**\n * @license MIT\n */\nimport { produce } from 'immer';\n\nimport type {\n  State,\n} "
       "from './types';\n\nimport { freeze } from './freeze';\n\nexport const initial: State = "
       "{};\n"},
      // A crate root: inner docs and inner attributes (one over several lines) stay first.
      {"rust_use_add_b64", "src/lib.rs",
       "/*!\nFast line-oriented search.\n*/\n#![deny(missing_docs)]\n#![cfg_attr(\n    docsrs,\n  "
       "  feature(doc_cfg)\n)]\n\npub mod walk;\n",
       "use std::io;",
       "/*!\nFast line-oriented search.\n*/\n#![deny(missing_docs)]\n#![cfg_attr(\n    docsrs,\n  "
       "  feature(doc_cfg)\n)]\n\nuse std::io;\n\npub mod walk;\n"},
      // Uses after the modules of a crate: after the last use, not above the modules.
      {"rust_use_add_b64", "src/main.rs",
       "//! The command line.\n\nmod args;\nmod search;\n\nuse crate::args::Args;\n\nfn main() "
       "{}\n",
       "use std::process;",
       "//! The command line.\n\nmod args;\nmod search;\n\nuse crate::args::Args;\n\nuse "
       "std::process;\n\nfn main() {}\n"},
      // A byte-order mark and usings above a file-scoped namespace.
      {"csharp_using_add_b64", "src/Mediator.cs",
       bom + "using System;\nusing System.Linq;\n\nnamespace MediatR;\n\npublic class Mediator "
             "{\n}\n",
       "using System.Threading;",
       bom + "using System;\nusing System.Linq;\n\nusing System.Threading;\n\nnamespace "
             "MediatR;\n\npublic class Mediator {\n}\n"},
      // Usings inside a namespace block: among them, at their indentation.
      {"csharp_using_add_b64", "Startup.cs",
       "namespace Acme.Web\n{\n    using System;\n\n    public class Startup\n    {\n    }\n}\n",
       "using System.IO;",
       "namespace Acme.Web\n{\n    using System;\n\n    using System.IO;\n\n    public class "
       "Startup\n    {\n    }\n}\n"},
      // A comment that opens the file stays first, even touching the code below.
      {"csharp_using_add_b64", "Generated.cs",
       "// <auto-generated/>\n#nullable enable\nnamespace Api\n{\n    class Client {}\n}\n",
       "using System;",
       "// <auto-generated/>\n\nusing System;\n\n#nullable enable\nnamespace Api\n{\n    class "
       "Client {}\n}\n"},
      // A module docstring and `from __future__` come first.
      {"py_import_add_b64", "tool/cli.py",
       "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n\"\"\"Command line entry.\n\nRuns the "
       "tool.\n\"\"\"\nfrom __future__ import annotations\n\n\ndef main():\n    return 0\n",
       "import sys",
       "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n\"\"\"Command line entry.\n\nRuns the "
       "tool.\n\"\"\"\nfrom __future__ import annotations\n\nimport sys\n\n\ndef main():\n    "
       "return 0\n"},
      {"py_import_add_b64", "tool/util.py",
       "\"\"\"Helpers.\"\"\"\n\n# Shared by the commands.\ndef run():\n    pass\n", "import os",
       "\"\"\"Helpers.\"\"\"\n\nimport os\n\n# Shared by the commands.\ndef run():\n    pass\n"},
      // A PHP file with a namespace and no use yet; the class's doc comment stays with it.
      {"php_use_add_b64", "app/Http/Kernel.php",
       "<?php\n\ndeclare(strict_types=1);\n\nnamespace App\\Http;\n\n/**\n * The HTTP "
       "kernel.\n */\nclass Kernel\n{\n}\n",
       "use Illuminate\\Support\\Str;",
       "<?php\n\ndeclare(strict_types=1);\n\nnamespace App\\Http;\n\nuse "
       "Illuminate\\Support\\Str;\n\n/**\n * The HTTP kernel.\n */\nclass Kernel\n{\n}\n"},
      // A template opening with markup: the statement goes inside the code, never into the page.
      {"php_use_add_b64", "views/layout.php",
       "<!DOCTYPE html>\n<?php\n$title = Str::title($page);\n?>\n<title><?= $title ?></title>\n",
       "use Illuminate\\Support\\Str;",
       "<!DOCTYPE html>\n<?php\n\nuse Illuminate\\Support\\Str;\n\n$title = "
       "Str::title($page);\n?>\n<title><?= $title ?></title>\n"},
      // A Java file with a licence, a package and no imports.
      {"java_import_add_b64", "src/main/java/org/acme/vet/Vets.java",
       "/*\n * Copyright 2012-2019 the original author or authors.\n */\npackage "
       "org.acme.vet;\n\n/**"
       "\n * A list of vets.\n */\npublic class Vets {\n}\n",
       "import java.util.List;",
       "/*\n * Copyright 2012-2019 the original author or authors.\n */\npackage "
       "org.acme.vet;\n\nimport java.util.List;\n\n/**\n * A list of vets.\n */\npublic class Vets "
       "{\n}\n"},
      {"kotlin_import_add_b64", "app/src/main/java/MainActivity.kt",
       "@file:JvmName(\"Main\")\npackage com.example.app\n\nimport android.os.Bundle\n// UI "
       "below.\nclass MainActivity\n",
       "import android.view.View",
       "@file:JvmName(\"Main\")\npackage com.example.app\n\nimport android.os.Bundle\n\nimport "
       "android.view.View\n\n// UI below.\nclass MainActivity\n"},
      {"scala_import_add_b64", "src/main/scala/Main.scala",
       "package app\n\n// The entry point.\nobject Main {\n}\n", "import scala.util.Try",
       "package app\n\nimport scala.util.Try\n\n// The entry point.\nobject Main {\n}\n"},
      // A magic comment stays on top even when code follows it directly.
      {"ruby_require_add_b64", "lib/tool.rb", "# frozen_string_literal: true\nclass Tool\nend\n",
       "require \"set\"", "# frozen_string_literal: true\n\nrequire \"set\"\n\nclass Tool\nend\n"},
      {"ruby_require_add_b64", "lib/web.rb",
       "# frozen_string_literal: true\n\nrequire \"json\"\nrequire_relative \"web/version\"\n\n"
       "module Web\nend\n",
       "require \"set\"",
       "# frozen_string_literal: true\n\nrequire \"json\"\nrequire_relative "
       "\"web/version\"\n\nrequire \"set\"\n\nmodule Web\nend\n"},
      {"lua_require_add_b64", "bin/tool.lua",
       "#!/usr/bin/env lua\nlocal json = require(\"cjson\")\n\nlocal M = {}\nreturn M\n",
       "local lfs = require(\"lfs\")",
       "#!/usr/bin/env lua\nlocal json = require(\"cjson\")\n\nlocal lfs = "
       "require(\"lfs\")\n\nlocal M = {}\nreturn M\n"},
      {"swift_import_add_b64", "Sources/App/AppDelegate.swift",
       "//\n//  AppDelegate.swift\n//\n\nclass AppDelegate {\n}\n", "import UIKit",
       "//\n//  AppDelegate.swift\n//\n\nimport UIKit\n\nclass AppDelegate {\n}\n"},
  };
  expectParsed(cases);
}

} // namespace

namespace {

// The first run of imports is where a module expects a new one; an error the grammar already
// had is never blamed on the import.
TEST_F(ImportFixture, FirstRunOfImportsAndOldErrors) {
  const ParsedCase cases[] = {
      // The application-package layout: a late import below the code stays the last line.
      {"py_import_add_b64", "app/__init__.py",
       "from flask import Flask\n\napp = Flask(__name__)\n\nfrom app import routes\n", "import os",
       "from flask import Flask\n\nimport os\n\napp = Flask(__name__)\n\nfrom app import "
       "routes\n"},
      // Never between a Lua class annotation and the table it annotates.
      {"lua_require_add_b64", "lua/plugin/spec.lua",
       "---@class Spec\n---@field name string\nlocal Spec = {}\n\nreturn Spec\n",
       "local util = require('plugin.util')",
       "local util = require('plugin.util')\n\n---@class Spec\n---@field name string\nlocal Spec = "
       "{}\n\nreturn Spec\n"},
      {"lua_require_add_b64", "lua/plugin/spec.lua",
       "-- Plugin specs.\n\n---@class Spec\nlocal Spec = {}\n\nreturn Spec\n",
       "local util = require('plugin.util')",
       "-- Plugin specs.\n\nlocal util = require('plugin.util')\n\n---@class Spec\nlocal Spec = "
       "{}\n\nreturn Spec\n"},
      // Rust 2024 `unsafe extern` blocks, which the grammar does not read.
      {"rust_use_add_b64", "src/ffi.rs",
       "use std::io;\n\nunsafe extern \"C\" {\n    pub safe fn abs(x: i32) -> i32;\n}\n\nfn main() "
       "{}\n",
       "use std::fmt;",
       "use std::io;\n\nuse std::fmt;\n\nunsafe extern \"C\" {\n    pub safe fn abs(x: i32) -> "
       "i32;\n}\n\nfn main() {}\n"},
      {"rust_use_add_b64", "src/ffi.rs",
       "unsafe extern \"C\" {\n    pub safe fn abs(x: i32) -> i32;\n}\n", "use std::{fmt;",
       "rust parser cannot read the new import at line 1 of that text (use std::{fmt;); nothing "
       "changed (if it is valid rust, replace_range_b64 writes it unchecked)",
       true},
  };
  expectParsed(cases);
}

TEST_F(ImportFixture, AFirstParseOverItsBudgetIsRefused) {
  std::string big;
  for (int i = 0; i < 20000; ++i)
    big += "export const v" + std::to_string(i) + " = [" + std::to_string(i) + ", {a: 1}];\n";
  edit::syntaxParseBudgetOverride tiny(1);
  auto got = edit::runImportVerb("js_import_add_b64", big, "bundle.js", "import fs from 'fs';");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "js edit of bundle.js could not be checked: syntax parse took too long; nothing "
            "changed");
}

} // namespace
