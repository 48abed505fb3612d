// Go source edits through the filesystem command language: each golden case is a file before
// (<case>.in.go), one command and the file after (<case>.want.go).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Golden inputs are read from the source tree under tests/fixtures/edit_go, so each case name maps
// to a pair of files there, `<name>.in.go` and `<name>.want.go`.
fs::path fixtures() {
  return fs::path(testsupport::sourceDir()) / "tests/fixtures/edit_go";
}

// A missing fixture fails the test through EXPECT_TRUE but still returns an empty string, so the
// caller goes on and the later comparison reports the mismatch instead of throwing from value().
std::string fixture(const std::string& name) {
  auto content = base::readFile(fixtures() / name);
  EXPECT_TRUE(content.has_value()) << name;
  return content.value_or("");
}

// Each test gets a fresh temporary directory. `dir` is declared before `root`, and that order
// matters, because `root` is computed from it at construction; swapping the two fields would call
// canonical on a TempDir not yet built.
struct GoEditFixture : ::testing::Test {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // Every command runs with the canonical temp directory as its workspace. Success carries the
  // summary text, and failure carries an error whose message the tests compare exactly.
  base::Result<std::string> run(const std::string& command) {
    return cmd::executeFilesystemActionRaw(command, root);
  }
};

// A verb and its arguments; "{}" in the arguments stands for the snippet in base64.
struct GoldenCase {
  // Selects the fixture pair and labels the SCOPED_TRACE, so a failure names its case.
  const char* name;
  std::string command;
  // Empty for the import verbs, whose commands hold no "{}" to replace.
  std::string snippet;
};

// For `go_func_upsert_b64 app.go Stop {}` with snippet `func Stop() {}`, the "{}" becomes the
// base64 of that snippet. A command without "{}" passes through unchanged.
std::string expand(const GoldenCase& c) {
  return base::replaceAll(c.command, "{}", base::base64Encode(c.snippet));
}

// Every case rewrites app.go from its own .in fixture before running, so no case sees another's
// output.
TEST_F(GoEditFixture, Golden) {
  const GoldenCase cases[] = {
      {"import_into_single", "go_import_add app.go os", ""},
      {"import_without_imports", "go_import_add app.go os", ""},
      {"import_joins_last_run", "go_import_add app.go bytes", ""},
      {"import_beside_cgo", "go_import_add app.go os", ""},
      {"import_remove_group", "go_import_remove app.go os", ""},
      {"import_remove_twice", "go_import_remove app.go fmt", ""},
      // A method is the one of its receiver type, not the first of its name.
      {"method_by_receiver", "go_method_upsert_b64 app.go Render {}",
       "func (r *SecureJSON) Render() error { return write(r.Data) }"},
      {"func_appended", "go_func_upsert_b64 app.go Stop {}", "// Stop ends it.\nfunc Stop() {}"},
      {"func_hidden_in_literals", "go_func_upsert_b64 app.go Stop {}",
       "func Stop() { stopped = true }"},
      {"func_doc_kept", "go_func_upsert_b64 app.go Run {}", "func Run() error { return nil }"},
      {"func_doc_replaced", "go_func_upsert_b64 app.go Run {}",
       "// Run starts the work or reports why not.\nfunc Run() error { return nil }"},
      {"type_in_group", "go_type_upsert_b64 app.go Config {}",
       "type Config struct {\n\tName string\n}"},
      {"interface_appended", "go_interface_upsert_b64 app.go Runner {}",
       "type (\n\tOther int\n\t// Runner runs.\n\tRunner interface{ Run() error }\n)"},
      {"var_whole_entry", "go_var_upsert_b64 app.go a {}", "var a = 1"},
      {"const_apart_from_var", "go_const_upsert_b64 app.go Limit {}", "const Limit = 10"},
      {"var_in_group", "go_var_upsert_b64 app.go b {}", "var (\n\tz = 0\n\tb, c = 2, 3\n)"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = fixture(std::string(c.name) + ".in.go");
    dir.write("app.go", in);
    auto got = run(expand(c));
    // ASSERT stops the whole test at the first failing command, so later cases are not run after
    // it.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(dir.read("app.go"), fixture(std::string(c.name) + ".want.go"));
  }
}

TEST_F(GoEditFixture, WriteSummary) {
  dir.write("pkg/app.go", "package app\n\nimport \"fmt\"\n\nvar _ = fmt.Sprint\n");
  auto got = run("GO_IMPORT_ADD pkg/app.go os");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "added go import os in: pkg/app.go\nchanged_lines: 3-8\npreview:\n2:\n"
                  "3:import (\n4:\t\"fmt\"\n5:\t\"os\"\n6:)\n7:\n8:var _ = fmt.Sprint");
}

// Edits that leave the file as it is: the file keeps its bytes (it is not even reformatted),
// so nothing was written.
TEST_F(GoEditFixture, ExistingImportUnchangedAndUnwritten) {
  // Both imports are already present, one under the alias f and one as blank _. Adding either
  // leaves every byte, two-space indent included, as it was.
  const std::string in = "package app\nimport (\n  f \"fmt\"\n  _ \"embed\"\n)\n";
  for (const char* path : {"fmt", "embed"}) {
    dir.write("app.go", in);
    auto got = run(std::string("go_import_add app.go ") + path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(dir.read("app.go"), in) << path;
  }
}

// A method named with its receiver type, as agents write it, is the bare name's.
TEST_F(GoEditFixture, AMethodIsNamedWithItsReceiverType) {
  const std::string in = "package app\n\ntype Secure struct{}\n\nfunc (s *Secure) Render() string "
                         "{\n\treturn \"\"\n}\n";
  const std::string method = "func (s *Secure) Render() string {\n\treturn \"x\"\n}";
  const std::string want = "package app\n\ntype Secure struct{}\n\nfunc (s *Secure) Render() "
                           "string {\n\treturn \"x\"\n}\n";
  // All three spellings, bare, Type.Method and (*Type).Method, must reach the same method and give
  // the same file.
  for (const char* name : {"Render", "Secure.Render", "(*Secure).Render"}) {
    dir.write("app.go", in);
    auto got =
        run(std::string("go_method_upsert_b64 app.go ") + name + " " + base::base64Encode(method));
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    EXPECT_EQ(dir.read("app.go"), want) << name;
  }
}

TEST_F(GoEditFixture, ErrorsLeaveTheFile) {
  const std::string in = "package app\n\nimport \"fmt\"\n\nfunc Start() {}\n\nvar v = 1\n";
  struct Case {
    std::string command, snippet, want;
  };
  // Each message is compared exactly, and the file must stay byte for byte as written before the
  // command. This covers name mismatches, wrong declaration kinds, unparsable or blank snippets, a
  // base64 argument that fails to decode, missing arguments and a path outside the workspace.
  const std::vector<Case> cases = {
      {"go_func_upsert_b64 app.go Stop {}", "func Start() {}",
       "go function declaration name does not match Stop"},
      {"go_func_upsert_b64 app.go Stop {}", "package other\n\nfunc Stop() {}",
       "invalid go function declaration"},
      {"go_func_upsert_b64 app.go Stop {}", "func Stop( {", "invalid go function declaration"},
      {"go_method_upsert_b64 app.go Stop {}", " \n",
       "go_func_upsert_b64 requires a function declaration"},
      {"go_func_upsert_b64 app.go Stop {}", "var x = 1",
       "go_func_upsert_b64 requires a function declaration"},
      {"go_type_upsert_b64 app.go T {}", "type U int",
       "go_type_upsert_b64 requires a matching type declaration"},
      {"go_interface_upsert_b64 app.go T {}", "type T interface {", "invalid go type declaration"},
      {"go_type_upsert_b64 app.go T {}", "\n", "go_type_upsert_b64 requires a type declaration"},
      {"go_var_upsert_b64 app.go v {}", "const v = 2",
       "go_var_upsert_b64 requires a matching declaration"},
      {"go_const_upsert_b64 app.go v {}", "var v = 2",
       "go_const_upsert_b64 requires a matching declaration"},
      {"go_const_upsert_b64 app.go v {}", "const v =", "invalid go value declaration"},
      {"go_var_upsert_b64 app.go v {}", "\t", "go value declaration is required"},
      {"go_import_remove app.go os", "", "go import os not found in app.go"},
      {"go_import_remove app.go \"fmt\"", "", "go import \"fmt\" not found in app.go"},
      {"go_import_add app.go a=b", "", "invalid env key \"a=b\""},
      {"go_import_add app.go", "", "env_delete requires: env_delete <path> <key>"},
      {"go_var_upsert_b64 app.go v", "",
       "go_func_upsert_b64 requires: go_func_upsert_b64 <path> <func_name> <base64_func_decl>"},
      {"go_const_upsert_b64 app.go v dmF", "", "invalid base64 function content"},
      {"go_func_upsert_b64 ../app.go Stop {}", "func Stop() {}",
       "path \"../app.go\" escapes the current workspace"},
  };
  for (const Case& c : cases) {
    dir.write("app.go", in);
    // The name is left empty because only the command and snippet matter here.
    auto got = run(expand({"", c.command, c.snippet}));
    // If a command unexpectedly succeeds, the test stops and prints the summary it returned.
    ASSERT_FALSE(got.has_value()) << c.command << " succeeded: " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.command;
    EXPECT_EQ(dir.read("app.go"), in) << c.command;
  }
}

TEST_F(GoEditFixture, InvalidTargetFile) {
  const std::string in = "package app\n\nfunc broken( {\n";
  dir.write("pkg/app.go", in);
  // The first two elements are wrapped in std::string so the braced list deduces std::string
  // throughout, since the later elements are std::string from concatenation.
  for (std::string command :
       {std::string("go_import_add pkg/app.go os"), std::string("go_import_remove pkg/app.go os"),
        "go_func_upsert_b64 pkg/app.go F " + base::base64Encode("func F() {}"),
        "go_var_upsert_b64 pkg/app.go v " + base::base64Encode("var v = 1")}) {
    auto got = run(command);
    ASSERT_FALSE(got.has_value()) << command;
    // An existing file that does not parse is refused the same way by the import and the
    // declaration verbs, with one message naming it, and it is left as it was.
    EXPECT_EQ(got.error().message(), "invalid go file pkg/app.go") << command;
    EXPECT_EQ(dir.read("pkg/app.go"), in);
  }
}

// A path that arrives with its quotes would become an import that no Go file may hold; the
// formatter refuses it and the file stays whole.
TEST_F(GoEditFixture, QuotedImportPathRefused) {
  const std::string in = "package app\n\nimport \"os\"\n";
  dir.write("app.go", in);
  auto got = run("go_import_add app.go \"fmt\"");
  ASSERT_FALSE(got.has_value());
  // The error starts with the file name and carries the formatter's "invalid import path" reason,
  // rather than an exact message.
  EXPECT_TRUE(base::hasPrefix(got.error().message(), "app.go:")) << got.error().message();
  EXPECT_TRUE(base::contains(got.error().message(), "invalid import path"));
  EXPECT_EQ(dir.read("app.go"), in);
}

TEST_F(GoEditFixture, WithoutFormatterNothingIsWritten) {
  TempDir emptyBin;
  // PATH points only at an empty directory, so no gofmt can be found on it. Both the import and
  // the declaration verb must then fail before writing.
  testsupport::ScopedEnv path("PATH", emptyBin.str());
  const std::string in = "package app\n\nfunc Start() {}\n";
  for (std::string command :
       {std::string("go_import_add app.go os"),
        "go_func_upsert_b64 app.go Stop " + base::base64Encode("func Stop() {}")}) {
    dir.write("app.go", in);
    auto got = run(command);
    ASSERT_FALSE(got.has_value()) << command;
    EXPECT_TRUE(base::hasPrefix(got.error().message(), "gofmt is required"))
        << got.error().message();
    EXPECT_EQ(dir.read("app.go"), in);
  }
}

TEST_F(GoEditFixture, ExistingFileKeepsItsMode) {
  // The file starts with mode 0600. After the edit it must still have 0600, so the rewrite keeps
  // the existing file's permissions.
  dir.write("app.go", "package app\n", 0600);
  auto got = run("go_import_add app.go os");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(dir.mode("app.go"), 0600u);
}

} // namespace
