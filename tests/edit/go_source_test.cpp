// The Go lexer and top-level splitter: declarations, names and documentation found where
// comments, strings, raw strings and runes hold text that looks like code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "edit/go_source.h"
#include "edit/gofmt.h"

namespace {

using edit::goDeclKind;

// One line per declaration: "kind name" for functions, "kind names..." per entry.
std::string describe(std::string_view src) {
  // A failed split becomes a string too, so the error case compares like the others.
  auto layout = edit::splitGoSource(src);
  if (!layout)
    return "error: " + layout.error().message();
  // Indexed by the kind's integer value, so this order must follow the order of goDeclKind's
  // enumerators.
  static const char* const kNames[] = {"import", "const", "type", "var", "func"};
  std::vector<std::string> lines;
  for (const auto& d : layout->decls) {
    std::string line = kNames[static_cast<int>(d.kind)];
    // A grouped declaration reads "import (" and then its entries, e.g. "import ( [f \"fmt\"] [_
    // \"embed\"]".
    if (d.grouped)
      line += " (";
    // Only functions print a single name; every other kind lists the names of each of its specs
    // instead.
    if (d.kind == goDeclKind::Func)
      line += " " + d.name;
    for (const auto& s : d.specs) {
      line += " [" + base::join(s.names, ",");
      // An import with no local name still yields its bracket: empty names plus the path give "[
      // \"fmt\"]".
      if (!s.importPath.empty())
        line += " " + s.importPath;
      line += "]";
    }
    lines.push_back(line);
  }
  return base::join(lines, "\n");
}

TEST(GoSplitter, Declarations) {
  struct Case {
    const char* name;
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      {"kinds and names",
       "package p\n\nimport (\n\tf \"fmt\"\n\t_ \"embed\"\n\t. \"os\"\n)\n\n"
       "const A, B = 1, 2\n\ntype (\n\tT[K any] struct{}\n\tU = int\n)\n\n"
       "var x, y int\n\nfunc (t *T[K]) M() {}\n\nfunc F[V any](v V) {}\n",
       "import ( [f \"fmt\"] [_ \"embed\"] [. \"os\"]\nconst [A,B]\ntype ( [T] [U]\nvar [x,y]\n"
       "func M\nfunc F"},
      {"code inside literals and comments",
       "package p\n\nvar s = `\nfunc Hidden() {\n`\n\n// func Comment() {\n"
       "/* ) } func Block() */\nvar r, q = ')', \"\\\"}\"\n\nfunc Real() { _ = '}' }\n",
       "var [s]\nvar [r,q]\nfunc Real"},
      {"multi-line entries",
       "package p\n\nvar (\n\ta = 1 +\n\t\t2\n\tb = func() int {\n"
       "\t\treturn 3\n\t}()\n)\n",
       "var ( [a] [b]"},
      {"one line with semicolons", "package p; import \"fmt\"; var a = 1; func f() {}",
       "import [ \"fmt\"]\nvar [a]\nfunc f"},
      {"body without declaration", "package p\n\nfunc asm(x int) int\n\ntype T int\n",
       "func asm\ntype [T]"},
      {"no package clause", "func f() {}\n", "error: expected package clause"},
  };
  // The case name goes to the failure message so a mismatch shows which source it came from.
  for (const Case& c : cases)
    EXPECT_EQ(describe(c.src), c.want) << c.name;
}

TEST(GoSplitter, DocumentationAndTrailingComments) {
  std::string src = "package p // the package\n\n// Free floats.\n\n// A is documented.\n"
                    "// Twice.\nvar A = 1 // trailing\n\nconst (\n\t// B doc\n\tB = 2 /* b */\n"
                    "\tC = 3\n)\n";
  auto layout = edit::splitGoSource(src);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // Offsets are half-open: the slice runs from a up to but not including b.
  auto slice = [&](size_t a, size_t b) { return src.substr(a, b - a); };
  // packageEnd covers the comment on the package line but stops before its newline.
  EXPECT_EQ(slice(0, layout->packageEnd), "package p // the package");
  const auto& a = layout->decls[0];
  // The comment block touching the declaration is its documentation; "Free floats." is left out
  // because a blank line separates it, and end reaches past the trailing comment.
  EXPECT_EQ(slice(a.docBegin, a.end), "// A is documented.\n// Twice.\nvar A = 1 // trailing");
  const auto& group = layout->decls[1].specs;
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(slice(group[0].docBegin, group[0].end), "// B doc\n\tB = 2 /* b */");
  // An entry with no comment above it has its documentation start at its own beginning.
  EXPECT_EQ(group[1].docBegin, group[1].begin);
}

TEST(GoFormatter, CanonicalOutputAndSyntaxErrors) {
  // Formatting sorts the imports, breaks the group onto lines and normalises spacing around "=".
  auto ok = edit::formatGoSource("package p\nimport (\"os\"\n\"fmt\")\nvar  a=1\n", "x.go");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "package p\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\nvar a = 1\n");
  auto bad = edit::formatGoSource("package p\nfunc {\n}\nvar\n", "pkg/a.go");
  ASSERT_FALSE(bad.has_value());
  // The message carries the path as given, then line and column of the first error.
  EXPECT_EQ(bad.error().message(), "pkg/a.go:2:6: expected 'IDENT', found '{'");
  // base::is lets callers recognise a syntax failure by its kind, not by parsing the text.
  EXPECT_TRUE(base::is(bad.error(), edit::ErrGoSyntax()));
}

TEST(GoSourceCheck, WholeFilesOnlyWithEveryErrorCounted) {
  struct Case {
    std::string source;
    std::string error; // empty when the source is accepted
  };
  // When more than one error is found, the first one is reported and the rest only counted, e.g. 1
  // shown plus 17 more for eighteen.
  const std::vector<Case> cases = {
      {"package p\nvar  a=1\n", ""},
      {"x := 1\n", "pkg/a.go:1:1: expected 'package', found x (and 2 more errors)"},
      {"package p\nfunc F() {\n\tif x { }}\n}\n", "pkg/a.go:4:1: expected declaration, found '}'"},
      // Eighteen errors, several per line: none is dropped or merged.
      {"package p\nvar = 1\nvar = 2\nvar = 3\nvar = 4\nvar = 5\nvar = 6\n",
       "pkg/a.go:2:5: expected 'IDENT', found '=' (and 17 more errors)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.source);
    auto r = edit::checkGoSourceFile(tc.source, "pkg/a.go");
    // An empty expected error means the source must pass; the loop then moves to the next case.
    if (tc.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_TRUE(base::is(r.error(), edit::ErrGoSyntax()));
  }
}

} // namespace
