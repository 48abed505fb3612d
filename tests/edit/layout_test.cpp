// How a new text is laid out where it goes: its strings and heredocs move with the code around
// them, tabs and blanks are read as the file's columns, and what the verb is given is read as
// the file reads it (line ends, encoding, NUL bytes). Each result is the whole file, read again
// by its grammar and, where the machine has it, by the language's own checker.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/edit_verbs.h"
#include "edit/layout.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_home.h"

#include "decl_cases.h"

namespace {

using testsupport::TempDir;
using Case = edittest::DeclCase;

void runCases(const std::vector<Case>& cases) {
  edittest::runDeclarationCases(cases, edittest::expectReadByItsTools);
}

const std::string kDiscord = R"(class tqdm_discord(tqdm_auto):
    """Sends updates to a Discord bot."""
    @envwrap("tqdm", "discord", is_method=True)
    def __init__(self, *args, token=None, **kwargs):
        """
        Parameters
        ----------
        token  : str, required. Discord bot token
            [default: ${TQDM_DISCORD_TOKEN}].
        """
        super().__init__(*args, **kwargs)

    def clear(self, *args, **kwargs):
        super().clear(*args, **kwargs)
)";

const std::string kGroup = R"(module Thor
  class Group
    def invoke(*names)
      names.each do |name|
        class_eval <<-METHOD, __FILE__, __LINE__ + 1
          def _invoke_#{name}
            say_status :invoke, #{name.inspect}
          end
        METHOD
      end
    end
  end
end
)";

// A string's lines move by the amount the code around them moves, a text sent at column 0 or
// deeper than its place alike; a string with a line at column 0 stays where it is.
TEST(Layout, StringsAndHeredocsMoveWithTheirCode) {
  runCases({
      // A method sent at column 0 into a class at depth 1: its docstring goes with its body.
      {"py_method_upsert_b64", "discord.py", "tqdm_discord.__init__", kDiscord,
       R"(@envwrap("tqdm", "discord", is_method=True)
def __init__(self, *args, token=None, **kwargs):
    """
    Parameters
    ----------
    token  : str, required. Discord bot token
        [default: ${TQDM_DISCORD_TOKEN}].
    """
    kwargs = kwargs.copy()
    super().__init__(*args, **kwargs))",
       base::replaceAll(kDiscord, "        super().__init__",
                        "        kwargs = kwargs.copy()\n        super().__init__")},
      // Depth 2, and a text sent deeper than its place: every line moves left by one amount.
      {"py_method_upsert_b64", "bars.py", "Inner.total",
       "class Outer:\n    class Inner:\n        def total(self):\n            return 0\n",
       "            def total(self):\n                \"\"\"Sum.\n\n                  Indented "
       "on purpose.\n                \"\"\"\n                return 1",
       "class Outer:\n    class Inner:\n        def total(self):\n            \"\"\"Sum.\n\n"
       "              Indented on purpose.\n            \"\"\"\n            return 1\n"},
      // A call closing at the body's column closes no block: the text was sent at column 0.
      {"py_method_upsert_b64", "types.py", "Choice.to_info_dict",
       "class Choice:\n    def to_info_dict(self):\n        return {}\n",
       "def to_info_dict(self):\n    \"\"\"The choices\n    as a dict.\n    \"\"\"\n    return "
       "dict(\n        choices=self.choices,\n    )",
       "class Choice:\n    def to_info_dict(self):\n        \"\"\"The choices\n        as a "
       "dict.\n        \"\"\"\n        return dict(\n            choices=self.choices,\n        "
       ")\n"},
      // A heredoc of code at depth 2, the method sent at column 0.
      {"ruby_method_upsert_b64", "lib/thor/group.rb", "invoke", kGroup,
       R"(def invoke(*names)
  names.each do |name|
    class_eval <<-METHOD, __FILE__, __LINE__ + 1
      def _invoke_#{name}
        say_status :invoke, #{name.inspect}, true
      end
    METHOD
  end
end)",
       base::replaceAll(kGroup, "#{name.inspect}\n", "#{name.inspect}, true\n")},
      // Depth 1.
      {"ruby_method_upsert_b64", "lib/shell.rb", "attach",
       "class Shell\n  def attach\n    nil\n  end\nend\n",
       "def attach\n  module_eval <<-METHOD, __FILE__, __LINE__ + 1\n    def say(*args)\n      "
       "shell.say(*args)\n    end\n  METHOD\nend",
       "class Shell\n  def attach\n    module_eval <<-METHOD, __FILE__, __LINE__ + 1\n      def "
       "say(*args)\n        shell.say(*args)\n      end\n    METHOD\n  end\nend\n"},
      // A heredoc whose end must stand at column 0 stays as written.
      {"ruby_method_upsert_b64", "lib/report.rb", "query",
       "class Report\n  def query\n    nil\n  end\nend\n",
       "def query\n  <<SQL\nSELECT *\n  FROM t\nSQL\nend",
       "class Report\n  def query\n    <<SQL\nSELECT *\n  FROM t\nSQL\n  end\nend\n"},
      // A brace language's raw string, its closing quotes at the statement's column.
      {"kotlin_fun_upsert_b64", "Greeter.kt", "text",
       "class Greeter {\n    fun text(): String = \"\"\n}\n",
       "fun text(): String = \"\"\"\n    |Hello\n    |  World\n\"\"\".trimMargin()",
       "class Greeter {\n    fun text(): String = \"\"\"\n        |Hello\n        |  World\n    "
       "\"\"\".trimMargin()\n}\n"},
  });
}

// A file that indents with blanks in some places and tabs in others (a tab four columns wide).
const std::string kJSON = "public struct JSON {\n"
                          "    public mutating func merge(with other: JSON) throws {\n"
                          "        try self.merge(with: other, typecheck: true)\n"
                          "    }\n"
                          "\n"
                          "\t/**\n"
                          "\t Merges another JSON into this JSON.\n"
                          "\t\n"
                          "\t - returns: New merged JSON\n"
                          "\t */\n"
                          "    public func merged(with other: JSON) throws -> JSON {\n"
                          "        var merged = self\n"
                          "        return merged\n"
                          "    }\n"
                          "\n"
                          " \tfileprivate mutating func merge(with other: JSON, typecheck: Bool) "
                          "throws {\n"
                          "        self = other\n"
                          "    }\n"
                          "\n"
                          "    public func rawData() throws -> Data {\n"
                          "        return try JSONSerialization.data(withJSONObject: object)\n"
                          "\t}\n"
                          "}\n";

// Columns are compared and moved as the file's whitespace: a text copied from such a file keeps
// its bytes where it goes back to its own place, and a new member takes the file's own form.
TEST(Layout, TabsAndBlanksKeepTheirColumns) {
  runCases({
      // Copied with its first line cut: the body stays at 8 blanks, the closing tab stays.
      {"swift_func_upsert_b64", "JSON.swift", "rawData", kJSON,
       "public func rawData() throws -> Data {\n        guard isValid else { throw Err.invalid "
       "}\n        return try JSONSerialization.data(withJSONObject: object)\n\t}",
       base::replaceAll(kJSON, "Data {\n        return try",
                        "Data {\n        guard isValid else { throw Err.invalid }\n        "
                        "return try")},
      // With its doc comment, whose tabs and tab-only lines stay.
      {"swift_func_upsert_b64", "JSON.swift", "merged", kJSON,
       "\t/**\n\t Merges another JSON into this JSON.\n\t\n\t - returns: New merged JSON\n\t "
       "*/\n    public func merged(with other: JSON) throws -> JSON {\n        var merged = "
       "self\n        try merged.merge(with: other)\n        return merged\n    }",
       base::replaceAll(kJSON, "self\n        return merged",
                        "self\n        try merged.merge(with: other)\n        return merged")},
      // Sent at column 0 in blanks: the blanks of the file's columns.
      {"swift_func_upsert_b64", "JSON.swift", "merge",
       "public struct JSON {\n \tfileprivate mutating func merge(with other: JSON, typecheck: "
       "Bool) throws {\n        self = other\n    }\n}\n",
       "fileprivate mutating func merge(with other: JSON, typecheck: Bool) throws {\n    if "
       "typecheck {\n        self = other\n    }\n}",
       "public struct JSON {\n \tfileprivate mutating func merge(with other: JSON, typecheck: "
       "Bool) throws {\n        if typecheck {\n            self = other\n        }\n    }\n}\n"},
      // A new member below one indented ` \t`: the file's own four blanks.
      {"swift_func_upsert_b64", "JSON.swift", "JSON.isBlank",
       "public struct JSON {\n    var a = 1\n \tfunc b() {}\n}\n",
       "func isBlank() -> Bool {\n    return a == 0\n}",
       "public struct JSON {\n    var a = 1\n \tfunc b() {}\n\n    func isBlank() -> Bool {\n "
       "       return a == 0\n    }\n}\n"},
      // A tab-indented file keeps a tab-indented text's tabs.
      {"java_method_upsert_b64", "A.java", "size",
       "class A {\n\tint size() {\n\t\treturn 0;\n\t}\n}\n",
       "int size() {\n\tif (items == null)\n\t\treturn 0;\n\treturn items.size();\n}",
       "class A {\n\tint size() {\n\t\tif (items == null)\n\t\t\treturn 0;\n\t\treturn "
       "items.size();\n\t}\n}\n"},
  });
}

TEST(Layout, IndentStyleOfAFile) {
  struct StyleCase {
    const char* name;
    std::string text;
    size_t tabWidth;
    bool tabs;
  };
  const std::vector<StyleCase> cases = {
      {"four blanks, a few tabs", "a {\n    b {\n        c\n    }\n\td\n}\n", 4, false},
      {"two blanks", "a:\n  b:\n    c\n  d\n", 2, false},
      {"tabs alone", "a {\n\tb {\n\t\tc\n\t}\n}\n", 4, true},
  };
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(c.name);
    edit::indentStyle style = edit::indentStyleOf(c.text);
    EXPECT_EQ(style.tabWidth, c.tabWidth);
    EXPECT_EQ(style.tabs, c.tabs);
  }
  EXPECT_EQ(edit::indentColumns(" \t", {4, false}), 4u);
  EXPECT_EQ(edit::cleanIndent(" \t", {4, false}), "    ");
  EXPECT_EQ(edit::cleanIndent(" \t", {4, true}), "\t");
  EXPECT_EQ(edit::cleanIndent("\t  ", {4, false}), "\t  ");
}

// Small cases of what the verb is given and where: through the verb runner, on a file.
// ASCII text as UTF-16LE with its byte order mark.
std::string utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii)
    out.append(1, c).append(1, '\0');
  return out;
}

TEST(Layout, TextsAreReadAsTheFileReadsThem) {
  struct VerbCase {
    const char* name;
    const char* verb;
    const char* file;
    std::string fileName;
    std::string before;
    std::string text;
    std::string after; // the file afterwards; the refusal when wantError
    bool wantError = false;
  };
  const std::vector<VerbCase> cases = {
      {"CRLF text into an LF file", "py_func_upsert_b64", "a.py", "load",
       "def load():\n    return 1\n", "def load():\r\n    x = 2\r\n    return x\r\n",
       "def load():\n    x = 2\n    return x\n"},
      {"CRLF text into a CRLF file", "py_func_upsert_b64", "a.py", "load",
       "def load():\r\n    return 1\r\n", "def load():\r\n    return 2\r\n",
       "def load():\r\n    return 2\r\n"},
      {"CRLF import into an LF file", "py_import_add_b64", "a.py", "",
       "import os\n\nprint(os.sep)\n", "import sys\r\n",
       "import os\n\nimport sys\n\nprint(os.sep)\n"},
      {"Latin-1 text into a UTF-8 file", "py_func_upsert_b64", "a.py", "name",
       "def name():\n    return \"caf\xC3\xA9\"\n", "def name():\n    return \"caf\xE9\"\n",
       "a.py is UTF-8 and the new text is not (line 2 of that text); nothing changed", true},
      {"Latin-1 text into a Latin-1 file", "py_func_upsert_b64", "a.py", "name",
       "# -*- coding: latin-1 -*-\ndef name():\n    return \"caf\xE9\"\n",
       "def name():\n    return \"th\xE9\"\n",
       "# -*- coding: latin-1 -*-\ndef name():\n    return \"th\xE9\"\n"},
      {"a UTF-16 file", "java_method_upsert_b64", "A.java", "A.m", utf16("class A {\n}\n"),
       "void m() {}",
       "A.java is UTF-16, not UTF-8: the code edits read UTF-8 files only; nothing changed", true},
      {"a file whose lines end with CR alone", "py_func_upsert_b64", "a.py", "f",
       "def f():\r    return 1\r\rdef g():\r    pass\r", "def f():\n    return 2",
       "def f():\r    return 2\r\rdef g():\r    pass\r"},
      {"NUL bytes in a string literal", "py_func_upsert_b64", "a.py", "f",
       "SEP = \"a" + std::string(1, '\0') + "b\"\n\n\ndef f():\n    return 1\n",
       "def f():\n    return 2\n",
       "SEP = \"a" + std::string(1, '\0') + "b\"\n\n\ndef f():\n    return 2\n"},
      {"a function assigned to a prototype", "js_func_upsert_b64", "runner.js", "grep",
       "function Runner() {}\n\nRunner.prototype.grep = function (re) {\n  this._grep = re;\n};\n",
       "Runner.prototype.grep = function (re) {\n  this._grep = re;\n  return this;\n};",
       "a function assigned to Runner.prototype.grep is no declaration a js verb upserts; "
       "nothing changed (replace_range_b64 replaces the lines of the assignment)",
       true},
      {"a prototype's member by name", "js_func_upsert_b64", "runner.js", "Runner.prototype.grep",
       "function Runner() {}\n\nRunner.prototype.grep = function (re) {\n  this._grep = re;\n};\n",
       "function grep(re) {\n  return re;\n}",
       "a function assigned to Runner.prototype.grep is no declaration a js verb upserts; "
       "nothing changed (replace_range_b64 replaces the lines of the assignment)",
       true},
      {"a Kotlin object to a class verb", "kotlin_class_upsert_b64", "Registry.kt", "Registry",
       "package a\n\nobject Registry {\n    val items = mutableListOf<String>()\n}\n",
       "object Registry {\n    val items = mutableListOf<String>()\n    fun clear() = "
       "items.clear()\n}",
       "the new text declares object Registry, which no kotlin verb upserts whole; nothing "
       "changed (kotlin_fun_upsert_b64 Registry.<fun> replaces one of its functions, "
       "replace_range_b64 the whole object)",
       true},
      // An annotation over several lines is one: it stays, and the function below it keeps its
      // column.
      {"a function under a multi-line annotation", "kotlin_fun_upsert_b64", "Preview.kt", "handler",
       "fun interface Handler {\n    fun handle(): Int\n}\n\n@Deprecated(\n    message = "
       "\"Use Handler.\",\n    level = DeprecationLevel.ERROR,\n)\n@Api\ninline fun handler(x: "
       "Int) = Handler { x }\n",
       "inline fun handler(x: Int) = Handler {\n    x + 1\n}",
       "fun interface Handler {\n    fun handle(): Int\n}\n\n@Deprecated(\n    message = "
       "\"Use Handler.\",\n    level = DeprecationLevel.ERROR,\n)\n@Api\ninline fun handler(x: "
       "Int) = Handler {\n    x + 1\n}\n"},
  };
  for (const VerbCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    dir.write(c.file, c.before);
    const std::string rest = std::string(c.file) + (c.fileName.empty() ? "" : " " + c.fileName) +
                             " " + base::base64Encode(c.text);
    auto r = std::string_view(c.verb).find("_import_") != std::string_view::npos
                 ? cmd::executeRuntimeImportVerb(c.verb, rest, root)
                 : cmd::executeRuntimeDeclarationVerb(c.verb, rest, root);
    if (c.wantError) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.after);
      EXPECT_EQ(dir.read(c.file), c.before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(dir.read(c.file), c.after);
  }
}

TEST(Layout, AnAnnotationOnTheDeclarationsFirstLineIsPartOfThatLine) {
  // Copied from the file: the body below keeps its column, as it would without the annotation.
  runCases({
      {"scala_def_upsert_b64", "Stack.scala", "Stack.ops",
       "object Stack {\n  def size: Int = 0\n\n  @inline implicit def ops[A](s: List[A]): "
       "Ops[A] =\n    new Ops(s)\n}\n",
       "@inline implicit def ops[A](s: List[A]): Ops[A] =\n    new Ops(s.reverse)",
       "object Stack {\n  def size: Int = 0\n\n  @inline implicit def ops[A](s: List[A]): "
       "Ops[A] =\n    new Ops(s.reverse)\n}\n"},
      {"rust_fn_upsert_b64", "lib.rs", "twice",
       "mod m {\n    #[inline] pub fn twice(x: u32) -> u32 {\n        x * 2\n    }\n}\n",
       "#[inline] pub fn twice(x: u32) -> u32 {\n        x + x\n    }",
       "mod m {\n    #[inline] pub fn twice(x: u32) -> u32 {\n        x + x\n    }\n}\n"},
  });
}

} // namespace
