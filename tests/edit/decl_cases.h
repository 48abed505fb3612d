// The case table the declaration test files run: a file's text before, the verb's name and text,
// and the whole text afterwards (or the refusal's text).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "edit/lang_decls.h"
#include "edit/syntax_tree.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace edittest {

// The language's own checker of the file afterwards, where the tests' machines install one.
enum class Checker { none, python, node, javac };

struct DeclCase {
  const char* verb;
  const char* file;
  std::string name;
  std::string before;
  std::string declaration;
  std::string after; // the file afterwards, or the error text when wantError
  bool wantError = false;
  Checker check = Checker::none;
  std::string note = {}; // what the answer adds to its message ("added f(A) beside f(B)")
};

// What the grammar read without error before, it reads without error afterwards.
inline void expectParsesAsBefore(const DeclCase& c, const std::string& got) {
  auto language = edit::syntaxLanguageForPath(c.file);
  ASSERT_TRUE(language.has_value());
  auto was = edit::syntaxTree::parse(*language, c.before);
  auto tree = edit::syntaxTree::parse(*language, got);
  ASSERT_TRUE(was.has_value() && tree.has_value());
  EXPECT_TRUE(was->hasError() || !tree->hasError()) << got;
}

// What the grammar read before it reads afterwards, and Python, Ruby, Perl, PHP, JavaScript and
// Rust files, and Java files of cases marked for it, are read by their own tools where this
// machine has them.
inline void expectReadByItsTools(const DeclCase& c, const std::string& got) {
  if (edit::syntaxLanguageForPath(c.file))
    expectParsesAsBefore(c, got);
  testsupport::TempDir dir;
  const std::string file = dir.write(c.file, got).string();
  const std::string out = dir.path().string();
  const std::string name = c.file;
  std::vector<std::string> tool;
  bool quiet = false; // its output goes nowhere: it fails when it cannot say that all is well
  if (base::hasSuffix(name, ".java") && c.check == Checker::javac)
    tool = {"javac", "-d", out, file};
  else if (base::hasSuffix(name, ".py"))
    tool = {"python3", "-m", "py_compile", file};
  else if (base::hasSuffix(name, ".rb"))
    tool = {"ruby", "-c", file};
  else if (base::hasSuffix(name, ".pl"))
    tool = {"perl", "-c", file};
  else if (base::hasSuffix(name, ".php"))
    tool = {"php", "-l", file}, quiet = true;
  else if (base::hasSuffix(name, ".js"))
    tool = {"node", "--check", file};
  else if (base::hasSuffix(name, ".rs"))
    tool = {"rustc",     "--edition", "2021", "--crate-type", "lib", "--emit", "metadata",
            "--out-dir", out,         file};
  if (tool.empty() || !platform::lookPath(tool[0]))
    return; // not installed here
  if (quiet)
    tool.insert(tool.begin(), {"sh", "-c", "\"$0\" \"$@\" >/dev/null"});
  EXPECT_EQ(testsupport::checkerComplaint(tool), "") << got;
}

// Runs each case through the engine, on the text alone; `afterwards` looks further at a text
// that came out as expected.
inline void
runDeclarationCases(const std::vector<DeclCase>& cases,
                    const std::function<void(const DeclCase&, const std::string&)>& afterwards) {
  for (const DeclCase& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.name + ": " + c.before);
    std::string note;
    auto r = edit::upsertDeclaration(c.verb, c.before, c.file, c.name, c.declaration, &note);
    if (c.wantError) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.after);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.after);
    EXPECT_EQ(note, c.note);
    afterwards(c, *r);
  }
}

} // namespace edittest
