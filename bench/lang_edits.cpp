// One declaration upsert per language family into a generated source file, at three sizes.
//
//   lang_edits DIR [RUNS]   prints, per family and size, the median time of RUNS upserts: the
//                           edit (read, locate, replace, write) and the whole verb (with its
//                           argument parsing and the write summary)
//
// Each case is the costly one for its family: the declaration sought lies at the end of the
// file (the pattern scans everything before it), or the member goes into one type block that
// spans the whole file (the block is matched brace by brace or line by line).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "cmd/runtime/edit_verbs.h"
#include "cmd/runtime/runtime.h"
#include "edit/lang_decls.h"
#include "edit/lang_imports.h"
#include "edit/syntax_decls.h"
#include "timing.h"

namespace fs = std::filesystem;

namespace {

// One benchmark case. generate() builds the file from head, then as many whole copies of unit as
// fit in the requested line count, then tail. verb, name and declaration serve twice: they pick
// the call in editOnly and they form the command line for the whole verb.
struct family {
  const char* label;
  const char* file;
  std::string head, tail;
  // One unit of the body (several lines) for index k, and its line count.
  std::function<std::string(int)> unit;
  // This must equal the number of newlines unit(k) returns, because generate() counts lines by it.
  // The js function unit, for example, has five: the signature, the const, the return, the closing
  // brace and the blank line.
  int unitLines;
  // declaration is the new text for the upsert. main sends it base64-encoded on the verb's command
  // line and passes it unencoded to editOnly.
  std::string verb, name, declaration;
  bool import = false; // an import verb: `declaration` is the statement, `name` unused
};

// The edit alone, without the write summary: the file's text afterwards.
base::Result<std::string> editOnly(const family& f, const fs::path& file) {
  // The callback gets the file's current text and returns the replacement. Import families go to
  // updateJSImport with the statement; every other family goes to upsertDeclaration with its own
  // verb and name.
  TRY_ASSIGN(cmd::editedFile e,
             cmd::editFileText(file, f.file, false, [&](const std::optional<std::string>& text) {
               if (f.import)
                 return edit::updateJSImport(*text, f.file, f.declaration);
               return edit::upsertDeclaration(f.verb, *text, f.file, f.name, f.declaration);
             }));
  // The text after the edit. main later hands it to checkSyntaxEdit together with the original's
  // tree.
  return e.after;
}

// Each unit puts a brace, quote or keyword inside a string, template, character literal or
// comment, such as '}', `${a}}` or // don't. A locator that matches braces or keywords has to step
// over these to find the real block ends.
std::vector<family> families() {
  auto s = [](int k) { return std::to_string(k); };
  return {
      {"js function (brace block, last of the file)", "big.js", "", "",
       [s](int k) {
         // Five lines, the count given just after this lambda. The backtick template and the
         // quoted brace both hold a '}' that closes nothing.
         return "export function f" + s(k) + "(a) {\n  const t = `${a}}` + \"}\" + 'x';\n" +
                "  return t; // don't\n}\n\n";
       },
       5, "js_func_upsert_b64", "target", "export function target() {\n  return 2;\n}"},
      {"js import (after the imports at the top)", "imports.js",
       "import a from 'a';\nimport { b } from './b';\n\n", "",
       [s](int k) { return "export function f" + s(k) + "(a) {\n  return a + 1;\n}\n\n"; }, 4,
       "js_import_add_b64", "", "import path from 'path';", true},
      {"js const (statement, last of the file)", "consts.js", "", "export const target = 1;\n",
       [s](int k) { return "export const c" + s(k) + " = {\n  a: '}',\n};\n\n"; }, 4,
       "js_const_upsert_b64", "target", "export const target = {\n  a: 2,\n};"},
      {"js export default (statement, last of the file)", "default.js", "",
       "export default {\n  name: 'x',\n};\n",
       [s](int k) { return "export const c" + s(k) + " = {\n  a: '}',\n};\n\n"; }, 4,
       "js_export_default_upsert_b64", "config", "export default {\n  name: 'y',\n};"},
      {"python assignment (statement, last of the file)", "assign.py", "", "TARGET: int = 1\n",
       [s](int k) { return "C" + s(k) + " = {\n    'a': 1,\n}\n"; }, 3, "py_assign_upsert_b64",
       "TARGET", "TARGET: int = 2"},
      {"lua table (statement, last of the file)", "table.lua", "", "local target = { a = 1 }\n",
       [s](int k) { return "local t" + s(k) + " = {\n  a = '}',\n}\n\n"; }, 4,
       "lua_table_upsert_b64", "target", "local target = { a = 2 }"},
      {"ts type (named type, last of the file)", "big.ts", "", "",
       [s](int k) { return "export type T" + s(k) + " = {\n  a: string\n}\n\n"; }, 4,
       "ts_type_upsert_b64", "target", "export type target = number;"},
      {"java method (member of a class spanning the file)", "Big.java", "public class Big {\n",
       "}\n",
       [s](int k) {
         // A char literal '}' and the apostrophe in the comment it's. Both sit inside the one
         // class block that spans the whole file.
         return "    public int m" + s(k) + "(int a) {\n        return a + '}'; // it's\n    }\n\n";
       },
       4, "java_method_upsert_b64", "added", "public int added() {\n        return 1;\n    }"},
      {"csharp class (indented, last of the file)", "Big.cs", "namespace App\n{\n", "}\n",
       [s](int k) { return "    public class C" + s(k) + "\n    {\n        int x;\n    }\n\n"; }, 5,
       "csharp_class_upsert_b64", "target", "public class target { }"},
      {"rust impl (brace block, last of the file)", "big.rs", "", "",
       [s](int k) {
         // The lifetime 'a opens with a quote but has no closing one. The '}' after it is a real
         // char literal.
         return "fn f" + s(k) + "<'a>(s: &'a str) -> char {\n    let c = '}';\n    c\n}\n\n";
       },
       5, "rust_impl_upsert_b64", "target", "impl target {}"},
      {"python method (class spanning the file)", "big.py", "class Big:\n", "",
       [s](int k) { return "    def m" + s(k) + "(self):\n        return '''}'''\n\n"; }, 3,
       "py_method_upsert_b64", "Big.added", "def added(self):\n    return 1"},
      {"ruby method (class spanning the file)", "big.rb", "class Big\n", "end\n",
       [s](int k) { return "  def m" + s(k) + "\n    if x\n      1\n    end\n  end\n\n"; }, 6,
       "ruby_method_upsert_b64", "added", "def added\n    1\n  end"},
      {"lua function (last of the file)", "big.lua", "", "",
       [s](int k) {
         // The string 'end' and the nested if ... end both read as block ends to a scan that does
         // not know strings. The unit is seven lines.
         return "local function f" + s(k) + "(x)\n  if x then\n    return 'end'\n  end\n" +
                "  return 2\nend\n\n";
       },
       7, "lua_function_upsert_b64", "target", "local function target()\nend"},
      {"perl sub (last of the file)", "big.pl", "", "",
       [s](int k) { return "sub f" + s(k) + " {\n  my $x = shift;\n  return \"}\";\n}\n\n"; }, 5,
       "perl_sub_upsert_b64", "target", "sub target {\n  1;\n}"},
  };
}

// The loop keeps a unit only while it still fits whole. For 12,500 lines and unitLines 5 that
// gives k = 0..2499, exactly 12,500 body lines. With unitLines 7 it gives 1,785 units, 12,495
// lines. Head and tail are added on top.
std::string generate(const family& f, int lines) {
  std::string out = f.head;
  for (int k = 0; (k + 1) * f.unitLines <= lines; ++k)
    out += f.unit(k);
  out += f.tail;
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lang_edits DIR [RUNS]\n");
    return 2;
  }
  // weakly_canonical makes the path absolute even when the directory does not exist yet. The verb
  // runs relative to this path.
  const fs::path dir = fs::weakly_canonical(argv[1]);
  // RUNS is raised to at least 1. std::stoi throws on text that is not a number.
  const int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  fs::create_directories(dir);
  std::printf("%-52s %20s %20s %20s %12s\n", "family (one upsert): edit / whole verb",
              "12,500 lines", "25,000 lines", "50,000 lines", "check 50,000");
  for (const family& f : families()) {
    std::printf("%-52s", f.label);
    for (int lines : {12500, 25000, 50000}) {
      const std::string content = generate(f, lines);
      // For example "js_func_upsert_b64 big.js target <base64>". Import families leave out the
      // name and its space.
      const std::string command = f.verb + " " + f.file + " " + (f.import ? "" : f.name + " ") +
                                  base::base64Encode(f.declaration);
      std::vector<double> edits, verbs;
      for (int r = 0; r < runs; ++r) {
        // Both the edit and the verb write their result to the file. The original is rewritten
        // before each timed step so that both start from the same text.
        std::ofstream(dir / f.file, std::ios::binary | std::ios::trunc) << content;
        auto start = bench::threadMillis();
        auto edited = editOnly(f, dir / f.file);
        auto end = bench::threadMillis();
        std::ofstream(dir / f.file, std::ios::binary | std::ios::trunc) << content;
        auto verbStart = bench::threadMillis();
        // This parses the command string and runs the whole verb against files under dir, summary
        // included.
        auto result = cmd::executeFilesystemActionRaw(command, dir);
        auto verbEnd = bench::threadMillis();
        // Failures are checked only after both timings. The message printed is the edit's own
        // error when the edit failed, and otherwise the verb's.
        if (!edited || !result) {
          std::fprintf(stderr, "\n%s: %s\n", f.verb.c_str(),
                       (edited ? result.error() : edited.error()).message().c_str());
          return 1;
        }
        edits.push_back(end - start);
        verbs.push_back(verbEnd - verbStart);
      }
      std::printf(" %8.1f / %6.1f ms", bench::median(edits), bench::median(verbs));
      // The syntax check is timed only at the largest size. It fills the last column.
      if (lines != 50000)
        continue;
      // The check before writing alone: the incremental re-parse of the result from the
      // original's tree, and the search for a second declaration of the name.
      auto language = edit::syntaxLanguageForPath(dir / f.file);
      // The path's extension has no grammar, so there is no check to time for this family.
      if (!language) {
        std::printf(" %12s", "no grammar");
        continue;
      }
      // The verb run above left the edited text in the file. The original goes back first, so that
      // editOnly edits the same content the tree is built from.
      std::ofstream(dir / f.file, std::ios::binary | std::ios::trunc) << content;
      auto edited = editOnly(f, dir / f.file);
      auto tree = edit::syntaxTree::parse(*language, content);
      if (!edited || !tree) {
        std::fprintf(stderr, "\n%s: no edit to check\n", f.verb.c_str());
        return 1;
      }
      std::vector<double> checks;
      // Each run checks against the same tree and edited text. Only the check itself is timed.
      for (int r = 0; r < runs; ++r) {
        auto start = bench::threadMillis();
        auto checked = edit::checkSyntaxEdit(*tree, *edited, "bench", f.file, f.name);
        checks.push_back(bench::threadMillis() - start);
        if (!checked) {
          std::fprintf(stderr, "\n%s: %s\n", f.verb.c_str(), checked.error().message().c_str());
          return 1;
        }
      }
      std::printf(" %9.1f ms", bench::median(checks));
    }
    std::printf("\n");
  }
  return 0;
}
