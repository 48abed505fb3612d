// Block location and replacement: where a declaration found by a pattern ends, and how it is
// replaced, appended or given a new member.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "edit/lang_blocks.h"

namespace {

using edit::blockReplacement;

// findMatchingBrace is given the offset of an opening brace and returns the offset of its closing
// brace. Braces inside strings, char literals, template literals and line comments are skipped. A
// Rust lifetime such as 'a must not be read as an open char literal, and the apostrophe in "don't"
// inside a comment must not open a string.
TEST(BraceMatching, SkipsStringsCharsAndTemplates) {
  // wantError set means the call must fail with exactly that message.
  struct Case {
    const char* name;
    std::string text;      // opens at offset 0
    std::string wantAfter; // the text after the closing brace found; "" when it is the last byte
    const char* wantError = nullptr;
  };
  // Only the unclosed case is expected to fail. Every other case names the text expected after the
  // closing brace.
  const Case cases[] = {
      {"rust string, char literal and lifetime",
       R"({ let s = "}"; let c = '}'; let r: &'a str = s; } tail)", " tail"},
      {"template literal", "{ return `${a}`; }!", "!"},
      {"escaped quote inside a string", R"({ s = "a\"}"; }x)", "x"},
      {"apostrophe in a comment", "{ // don't\n  x();\n}\nnext", "\nnext"},
      {"single-quoted string with braces", "{ s = 'a{'; }.", "."},
      {"nested", "{ if (a) { b(); } }z", "z"},
      {"unclosed", "{ if (a) {\n", "", "unclosed brace block"},
      {"quote escaped by a backslash pair stays open", R"({ c = '\\'; })", ""},
  };
  // Each case is traced by name, because they share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offset 0 is always the case's first '{'.
    auto r = edit::findMatchingBrace(c.text, 0);
    if (c.wantError) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The returned offset must point at a '}', not just past it.
    EXPECT_EQ(c.text[*r], '}');
    // The rest after the brace shows which brace was picked, because a wrong pick leaves a
    // different tail.
    EXPECT_EQ(c.text.substr(*r + 1), c.wantAfter);
  }
}

// A line of many apostrophes and escapes, or of slashes, must not make the look-ahead quadratic.
TEST(BraceMatching, LongLineOfApostrophesIsLinear) {
  // 200000 apostrophes followed by an escaped one, then a newline and the brace. The scan must
  // reach the final '}', at text.size() - 1, without rescanning the line for each quote.
  std::string text = "{ " + std::string(200000, '\'') + "\\'\n}";
  auto r = edit::findMatchingBrace(text, 0);
  ASSERT_TRUE(r.has_value());
  // The matching brace is the last byte, so the apostrophes opened nothing that stayed open.
  EXPECT_EQ(*r, text.size() - 1);
  // The same for slashes that might open a regular expression but never close one.
  std::string slashes = "{ ";
  // The loop builds "=/" 100000 times, 200000 bytes in which each slash could start a regular
  // expression that never ends.
  for (int i = 0; i < 100000; ++i)
    slashes += "=/";
  slashes += "\n}";
  // braceSyntax::script is the mode in which a slash may open a regular expression, so the slashes
  // case is tried there.
  r = edit::findMatchingBrace(slashes, 0, edit::braceSyntax::script);
  ASSERT_TRUE(r.has_value());
  // As with the apostrophes, the brace is still found at the last byte.
  EXPECT_EQ(*r, slashes.size() - 1);
}

// A case for one replace-or-append rule. found says whether the pattern hit a declaration, and
// want is the full text afterwards.
struct Replacement {
  const char* name;
  std::string pattern;
  std::string text;
  std::string block;
  std::string want; // the new text; unchanged when the pattern finds nothing
  bool found = true;
  const char* wantError = nullptr;
};

using ruleFn = base::Result<blockReplacement> (*)(std::string_view, const re2::RE2&,
                                                  std::string_view);

// Runs each case through a rule with the ruleFn signature, and checks either the error message or
// both found and the new text.
void runReplacements(ruleFn rule, const std::vector<Replacement>& cases) {
  for (const Replacement& c : cases) {
    SCOPED_TRACE(c.name);
    // "(?m)" is prepended so that ^ in a case's pattern matches at any line start, not only at
    // offset 0.
    re2::RE2 pattern("(?m)" + c.pattern);
    // A pattern that RE2 rejects stops the test, since running with it would test nothing.
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    // The rule gets the whole text, the compiled pattern and the block to write.
    auto r = rule(c.text, pattern, c.block);
    if (c.wantError) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    // A case without wantError must succeed, and the error is printed if it does not.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->found, c.found);
    EXPECT_EQ(r->text, c.want);
  }
}

// The block ends at the brace that closes its body, and the rest of that line stays. Without a
// body, the block ends at its ";" or last line. A brace in a default argument is not the body, and
// a header over several lines with a where clause is passed over up to the body's brace. When the
// pattern finds nothing, found is false and the text is unchanged.
TEST(BlockReplacement, BraceBlocks) {
  runReplacements(
      [](std::string_view text, const re2::RE2& pattern, std::string_view block) {
        return edit::replaceOrAppendBraceBlock(text, pattern, block);
      },
      {
          {"rest of the closing line stays", R"(^function\s+f\s*\()",
           "function f() {\n  return 1;\n} // end\nconst x = 1;\n", "function f() {}",
           "function f() {} // end\nconst x = 1;\n"},
          {"not found", R"(^function\s+g\s*\()", "function f() {}\n", "x", "function f() {}\n",
           false},
          {"no body anywhere", R"(^class\s+A\b)", "class A\n", "class A {}", "class A {}\n"},
          {"unclosed", R"(^class\s+A\b)", "class A {\n  x\n", "class A {}", "", true,
           "unclosed brace block"},
          // A brace inside the parameters is not the body.
          {"default object argument", R"(^function\s+f\s*\()",
           "function f(a = {}) {\n  return a;\n}\n", "function f() {}", "function f() {}\n"},
          // Declarations without a body end at their ";" or their last line.
          {"rust unit struct", R"(^(?:pub\s+)?struct\s+A\b)",
           "pub struct A;\n\nimpl A {\n    fn f() {}\n}\n", "pub struct A(u8);",
           "pub struct A(u8);\n\nimpl A {\n    fn f() {}\n}\n"},
          {"scala case class", R"(^(?:case\s+)?class\s+P\b)",
           "case class P(x: Int)\n\nobject P {\n  def zero = P(0)\n}\n",
           "case class P(x: Int, y: Int)",
           "case class P(x: Int, y: Int)\n\nobject P {\n  def zero = P(0)\n}\n"},
          {"header over several lines", R"(^impl\b[^{]*\bFoo\b[^{]*)",
           "impl<T> Tr for Foo<T>\nwhere\n    T: Clone,\n{\n    fn f() {}\n}\nfn g() {}\n",
           "impl Foo {}", "impl Foo {}\nfn g() {}\n"},
          // Blank lines and indentation taken in by a pattern's leading white space stay.
          {"indented class keeps its place", R"(^(?:public|internal|\s)+class\s+A\b)",
           "namespace N\n{\n\n    public class A\n    {\n    }\n}\n", "public class A { int x; }",
           "namespace N\n{\n\n    public class A { int x; }\n}\n"},
      });
}

// Ruby blocks end at the end that matches their opening. if, do, def, a one-line "def w; end" and
// "private def v" each pair with an end, while an endless "def self.x = 1" opens nothing. The Perl
// case with "sub f;" has no braces and is an error.
TEST(BlockReplacement, EndKeywordBlocks) {
  runReplacements(
      edit::replaceOrAppendRubyBlock,
      {
          {"ruby class ends at its own end", R"(^class\s+A\b)",
           "class A\n  def x\n  end\nend\nclass B\nend\n", "class A\nend",
           "class A\nend\nclass B\nend\n"},
          {"ruby statements that close with end", R"(^class\s+A\b)",
           "class A\n  def x\n    if y\n      z\n    end\n    items.each do |i|\n"
           "    end\n  end\n  def w; end\n  private def v\n  end\nend\nclass B\nend\n",
           "class A\nend", "class A\nend\nclass B\nend\n"},
          {"ruby endless method opens nothing", R"(^module\s+M\b)",
           "module M\n  def self.x = 1\nend\nputs 1\n", "module M\nend", "module M\nend\nputs 1\n"},
          {"ruby unclosed", R"(^class\s+A\b)", "class A\n  def x\n  end\n", "", "", true,
           "unclosed ruby block"},
      });
  // In Lua, then-end, do-end and a nested function callback each open a level. "end" inside a
  // string or after "--" is ignored, and repeat...until closes without end.
  runReplacements(
      edit::replaceOrAppendLuaBlock,
      {
          {"lua local function", R"(^(?:local\s+)?function\s+f\b)",
           "local function f()\n  return 1\nend\n", "local function f()\n  return 2\nend",
           "local function f()\n  return 2\nend\n"},
          {"lua control blocks and callbacks", R"(^(?:local\s+)?function\s+f\b)",
           "function f(x)\n  if x then return 1 end\n  for i = 1, 2 do\n    g(function() "
           "return i end)\n  end\n  local s = \"end\" -- end\n  repeat x = x - 1 until x < 0\n"
           "end\nprint(1)\n",
           "function f() end", "function f() end\nprint(1)\n"},
          {"lua unclosed", R"(^function\s+f\b)", "function f()\n  if x then\n  end\n", "", "", true,
           "unclosed lua block"},
      });
  // Perl subs are located through their braces, so a forward declaration has no body to replace.
  runReplacements(edit::replaceOrAppendPerlBlock,
                  {
                      {"perl sub", R"(^sub\s+f\b)", "sub f {\n  1;\n}\n", "sub f {\n  2;\n}",
                       "sub f {\n  2;\n}\n"},
                      {"perl without body", R"(^sub\s+f\b)", "sub f;\n", "sub f {}", "", true,
                       "unable to locate perl block body"},
                  });
}

// A Python block runs through the last line indented deeper than its header. Blank lines, a
// comment, or a decorator for the next definition at the margin stay outside it. Lines inside
// brackets or a triple-quoted string, and a margin comment followed by more body, stay inside. A
// block at the end of the text runs to the end.
TEST(BlockReplacement, PythonBlocks) {
  runReplacements(
      edit::replaceOrAppendPythonBlock,
      {
          {"blank lines before the next def stay", R"(^def\s+f\s*\()",
           "def f():\n    return 1\n\n\ndef g():\n    pass\n", "def f():\n    return 2",
           "def f():\n    return 2\n\n\ndef g():\n    pass\n"},
          {"module statement after the function stays", R"(^def\s+f\s*\()",
           "def f():\n    return 1\n\nLIMIT = 3\n", "def f():\n    return 2",
           "def f():\n    return 2\n\nLIMIT = 3\n"},
          {"decorator and comment of the next def stay", R"(^def\s+f\s*\()",
           "def f():\n    return 1\n\n# helpers\n@cache\ndef g():\n    pass\n",
           "def f():\n    return 2",
           "def f():\n    return 2\n\n# helpers\n@cache\ndef g():\n    pass\n"},
          {"continuations and strings at the margin stay inside", R"(^def\s+f\s*\()",
           "def f(\n    a,\n):\n    s = \"\"\"\ntext\n\"\"\"\n    t = (1,\n2)\n# note\n    return "
           "s\n"
           "x = 1\n",
           "def f():\n    pass", "def f():\n    pass\nx = 1\n"},
          {"last block runs to the end", R"(^class\s+A\b)", "import os\nclass A:\n    pass",
           "class A:\n    x = 1\n", "import os\nclass A:\n    x = 1\n"},
      });
}

// upsertMemberInFirstTypeBlock finds the first type that braceType matches and replaces or adds
// the member that member matches. An added member gets a blank line and the four-space indentation
// before the type's closing brace. A replaced member keeps its place and indentation. The sent
// text " void m() {}\n" is trimmed before it is written.
TEST(BlockReplacement, MembersOfTheFirstType) {
  // ^ with (?m) matches only a class at the start of a line.
  re2::RE2 braceType(R"((?m)^class\s+\w+\b)");
  // This pattern also matches "        return m(1);", since "return" fits the type word. The third
  // case therefore expects a hit nested inside f's body not to count as the member.
  re2::RE2 member(R"((?m)^\s*(?:public\s+)*[\w<>\[\], ?]+\s+m\s*\()");
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    const char* wantError = nullptr;
  };
  // The two error cases come from no class match and from a class that has no brace body.
  const Case cases[] = {
      {"member added before the final brace", "class A {\n    int x;\n}",
       "class A {\n    int x;\n\n    void m() {}\n}"},
      {"member replaced in place, its indentation kept",
       "class A {\n\n    void m() { old(); }\n    int x;\n}\nclass B {}\n",
       "class A {\n\n    void m() {}\n    int x;\n}\nclass B {}\n"},
      {"a call of the name is not the member",
       "class A {\n    int f() {\n        return m(1);\n    }\n}\n",
       "class A {\n    int f() {\n        return m(1);\n    }\n\n    void m() {}\n}\n"},
      {"no type", "int x;\n", "", "no enclosing type block found"},
      {"type without body", "class A;\n", "", "unable to locate type block body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sent member text and the name "m" are the same for every case, and only the file text
    // varies.
    auto r = edit::upsertMemberInFirstTypeBlock(c.text, braceType, member, " void m() {}\n", "m");
    if (c.wantError) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }

  // Either a class or a module can be the first type.
  re2::RE2 rubyType(R"((?m)^class\s+\w+\b|^module\s+\w+\b)");
  re2::RE2 rubyMember(R"((?m)^\s*def\s+y\b)");
  // Only the first line of the added member gets the two-space indent. The "end" after it is
  // written at column 0, as the expected text shows.
  auto added = edit::upsertMemberInFirstRubyTypeBlock("class A\n  def x\n  end\nend\n", rubyType,
                                                      rubyMember, "def y\nend");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, "class A\n  def x\n  end\n\n  def y\nend\nend\n");
  // The replacement text's later lines already carry their depth and are written as sent, while
  // the old body is replaced through its own end.
  auto replaced = edit::upsertMemberInFirstRubyTypeBlock(
      "class A\n  def y\n    1\n  end\nend\n", rubyType, rubyMember, "def y\n    2\n  end");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, "class A\n  def y\n    2\n  end\nend\n");
}

// findStatementEnd returns the offset just past a statement's end, and each case checks the text
// after that offset. A trailing comment on the same line goes with the statement, but code after
// the semicolon stays. Brackets, templates, regular expressions and Rust raw strings hide their
// semicolons. Without a semicolon, a regular expression or a type's arguments end the line, while
// a trailing arrow carries on to the next line.
TEST(BlockReplacement, StatementsAndTypeScriptTypes) {
  struct Statement {
    const char* name;
    edit::statementSyntax syntax;
    std::string text; // the statement starts at offset 0
    std::string rest; // what follows its end
    const char* wantError = nullptr;
  };
  using syntax = edit::statementSyntax;
  // Trailing spaces after "export default x" stay outside the statement, and the python and rust
  // unclosed cases expect an error, not the end of the text.
  const Statement statements[] = {
      {"perl package through its semicolon", syntax::perl, "package Foo;\n1;\n", "\n1;\n"},
      {"perl package block", syntax::perl, "package Foo {\n  sub f { '}' }\n}\n1;\n", "\n1;\n"},
      {"trailing comment goes along", syntax::script, "const a = 1; // one\nconst b = 2;\n",
       "\nconst b = 2;\n"},
      {"code after the semicolon stays", syntax::script, "let a = 1; let b = 2;\n",
       " let b = 2;\n"},
      {"brackets, a template and a regular expression", syntax::script,
       "const m = {\n  re: /[}]/g,\n  t: `${a}}`,\n}\nrun();\n", "\nrun();\n"},
      {"script statement at the end of the text", syntax::script, "export default x  ", "  "},
      {"a regular expression ends the line's statement", syntax::script,
       "const re = /ab+/\nconst y = 2\n", "\nconst y = 2\n"},
      {"a type's arguments end the line's statement", syntax::script,
       "let items: Array<string>\nlet n = 0\n", "\nlet n = 0\n"},
      {"an arrow goes on to the next line", syntax::script, "const f = (a) =>\n  a * 2\nf(1)\n",
       "\nf(1)\n"},
      {"rust raw string and character", syntax::rust,
       "const S: &str = r#\"a\";b\"#;\nconst C: char = ';';\n", "\nconst C: char = ';';\n"},
      {"rust nested semicolons", syntax::rust, "const A: [u8; 2] = [1, 2];\n", "\n"},
      {"python continuation", syntax::python, "X = 1 + \\\n    2\nY = 3\n", "\nY = 3\n"},
      {"python unclosed", syntax::python, "X = [\n", "", "unclosed declaration"},
      {"rust without semicolon", syntax::rust, "const A: u8 = 1\n", "", "unclosed declaration"},
  };
  // Each statement is traced by its name.
  for (const Statement& c : statements) {
    SCOPED_TRACE(c.name);
    // Every statement starts at offset 0 of its text.
    auto end = edit::findStatementEnd(c.text, 0, c.syntax);
    if (c.wantError) {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(end.has_value()) << end.error().message();
    // The remaining text shows where the end fell, including any trailing comment taken in.
    EXPECT_EQ(c.text.substr(*end), c.rest);
  }

  struct Case {
    const char* name;
    std::string text;
    std::string want;
    bool found = true;
  };
  // replaceOrAppendTSNamedType replaces a type alias or an interface named Id, through its
  // semicolon, its braces or its last continuation line, with the text as sent. A missing export
  // is written because the sent text has it. When no Id is found, found is false and the text is
  // unchanged.
  const Case cases[] = {
      {"last line without a newline", "import x from 'x';\nexport type Id = string",
       "import x from 'x';\nexport type Id = number;"},
      {"through the semicolon", "type Id = string; // id\nlet a;\n",
       "export type Id = number; // id\nlet a;\n"},
      {"interface through its braces", "export interface Id {\n  a: string;\n}\nlet a;\n",
       "export type Id = number;\nlet a;\n"},
      {"without semicolons the next declaration stays",
       "export type Id =\n  | string\n  | number\n\nexport function f() {\n  return 1\n}\n",
       "export type Id = number;\n\nexport function f() {\n  return 1\n}\n"},
      {"object type inside parameters", "type Id = (a: { x: 1 }) => void\nlet a;\n",
       "export type Id = number;\nlet a;\n"},
      {"not found", "type Other = 1;\n", "type Other = 1;\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sends the same replacement, so only how far the old declaration reaches varies.
    auto r = edit::replaceOrAppendTSNamedType(c.text, "Id", "export type Id = number;");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->found, c.found);
    EXPECT_EQ(r->text, c.want);
  }

  // A name that cannot become a pattern is an error, not a silent miss that appends a copy.
  auto bad = edit::replaceOrAppendTSNamedType("type Id\xff = 1;\n", "Id\xff", "type X;");
  // The call must return an error, not report found as false and leave the text as if nothing
  // matched.
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests only for the prefix, so the reason the pattern library gives after
  // ": " can vary without breaking the test.
  EXPECT_EQ(bad.error().message().rfind("invalid declaration pattern for \"Id\\xff\": ", 0), 0u)
      << bad.error().message();
}

TEST(BlockText, AppendAndIndent) {
  // An empty text becomes the block alone, with a newline added.
  EXPECT_EQ(edit::appendBlockText("", "B"), "B\n");
  // A text of only white space is dropped, not kept before the block.
  EXPECT_EQ(edit::appendBlockText(" \n\n", "B"), "B\n");
  // Any run of trailing newlines collapses to one blank line before the block.
  EXPECT_EQ(edit::appendBlockText("a\n\n\n", "B"), "a\n\nB\n");
  // A text without a final newline gets one, plus a blank line.
  EXPECT_EQ(edit::appendBlockText("a", "B"), "a\n\nB\n");
  // The prefix goes before each non-blank line, on top of its own indentation.
  EXPECT_EQ(edit::indentBlock("a\n\n  b", "    "), "    a\n\n      b");
  // A line of only spaces and tabs becomes empty, not prefixed.
  EXPECT_EQ(edit::indentBlock("a\n \t\nb", "  "), "  a\n\n  b");
}

} // namespace
