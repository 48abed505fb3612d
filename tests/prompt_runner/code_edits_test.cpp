// Code edits checked as a set, written beneath an explicit root, and previewed for approval.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "cmd/run/client.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/edit_preview.h"
#include "support/fake_service.h"
#include "support/git.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::TempDir;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// A Go repository with a web folder: .tsx files exist, cmd, internal and web are known.
struct GoRepo {
  TempDir dir;
  GoRepo() {
    dir.write("go.mod", "module example.com/x\n");
    dir.write("cmd/main.go", "package main\n\nfunc main() {}\n");
    dir.write("internal/x.go", "package internal\n");
    dir.write("web/app.tsx", "export const A = 1;\n");
    dir.write("README.md", "# x\n");
  }
};

base::Result<cmd::codeEditApplication> apply(const TempDir& root,
                                             const std::vector<cmd::CodeEdit>& edits,
                                             std::string_view intent = "explain") {
  return cmd::applyCodeEditsInRoot(bg(), edits, intent, root.str());
}

TEST(CodeEdits, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::vector<cmd::CodeEdit> edits;
    std::string intent;
    std::string error; // exact, or the prefix when it ends with "…"
  };
  const std::string ok = "package tools\n";
  const std::vector<Case> cases = {
      {"docs only for an execution intent",
       {{"README.md", "update", "new\n"}, {"docs/guide.txt", "create", "g\n"}},
       " Fix ",
       "refusing documentation-only edits for Fix intent"},
      {"parent",
       {{"../secrets.txt", "create", "s"}},
       "",
       "path traversal is not allowed: ../secrets.txt"},
      {"parent through a folder",
       {{"a/../../b.txt", "create", "s"}},
       "",
       "path traversal is not allowed: a/../../b.txt"},
      {"dot", {{".", "create", "s"}}, "", "invalid edit path"},
      {"folder and back", {{"a/..", "create", "s"}}, "", "invalid edit path"},
      {"blank", {{"  ", "create", "s"}}, "", "edit path is empty"},
      {"absolute",
       {{"/etc/hosts", "update", "s"}},
       "",
       "absolute paths are not allowed: /etc/hosts"},
      {"drive", {{"C:\\x.go", "create", ok}}, "", "absolute paths are not allowed: C:\\x.go"},
      {"extension first",
       {{"web/app.rb", "create", "s"}},
       "",
       "refusing to apply edit \"web/app.rb\": extension .rb does not match the local repository "
       "stack"},
      {"frontend in Go",
       {{"web/app.tsx", "update", "export const A = 2;\n"}},
       "",
       "refusing to apply frontend edit \"web/app.tsx\" in a Go repository"},
      {"generated-looking folder",
       {{"src/server.go", "create", "package src\n"}},
       "",
       "refusing to apply edit \"src/server.go\": top-level directory \"src\" is not present in "
       "this repository"},
      {"hidden folder",
       {{".github/workflows/ci.yml", "create", "on: push\n"}},
       "",
       "refusing to apply edit \".github/workflows/ci.yml\": hidden top-level directory "
       "\".github\" is not present in this repository"},
      {"inside a .git folder",
       {{"tools/gen.go", "create", ok}, {"sub/.git/config", "create", "[core]\n"}},
       "",
       "refusing to apply edit \"sub/.git/config\": it is inside a .git folder; only git changes "
       "its files"},
      {"a .git file",
       {{".git", "create", "gitdir: /elsewhere\n"}},
       "",
       "refusing to apply edit \".git\": it is inside a .git folder; only git changes its files"},
      {"update of a missing file",
       {{"internal/none.go", " Update ", ok}},
       "",
       "refusing to update \"internal/none.go\": file does not exist in the local repository"},
      {"delete of a missing file",
       {{"gone.txt", "delete", ""}},
       "",
       "refusing to delete \"gone.txt\": file does not exist in the local repository"},
      {"invalid Go",
       {{"tools/gen.go", "create", ok},
        {"tools/bad.go", "create", "package tools\nfunc F() {\n\tif x { }}\n}\n"}},
       "",
       "refusing to apply invalid Go source for \"tools/bad.go\": tools/bad.go:4:1: expected "
       "declaration, found '}'"},
      {"Go fragment without a package clause",
       {{"tools/gen.go", "create", ok}, {"internal/x.go", "update", "x := 1\n"}},
       "",
       "refusing to apply invalid Go source for \"internal/x.go\": internal/x.go:1:1: expected "
       "'package', found x (and 2 more errors)"},
      {"Go with two errors",
       {{"tools/gen.go", "create", ok},
        {"tools/bad.go", "create", "package tools\n\nimport \"fmt\n"}},
       "",
       "refusing to apply invalid Go source for \"tools/bad.go\": tools/bad.go:3:8: invalid import "
       "path: \"fmt (and 1 more errors)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GoRepo repo;
    auto r = apply(repo.dir, tc.edits, tc.intent);
    ASSERT_FALSE(r) << r->log;
    const std::string& msg = r.error().message();
    if (tc.error.ends_with("…")) {
      EXPECT_TRUE(msg.starts_with(tc.error.substr(0, tc.error.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, tc.error);
    }
    EXPECT_FALSE(repo.dir.exists("tools/gen.go"));
    EXPECT_FALSE(repo.dir.exists("docs"));
  }
}

TEST(CodeEdits, AcceptedSetsAreWrittenBeneathTheRoot) {
  GoRepo repo;
  repo.dir.write("old.txt", "old\n");
  repo.dir.write("keep.sh", "#!/bin/sh\n", 0755);
  auto r = apply(repo.dir, {{"a/../b.txt", "create", "b\n"},
                            {"Makefile", "create", "all:\n"},
                            {"tools/gen.go", "create", "package tools\n"},
                            {"x.txt", "create", "package tools\n\nfunc (\n"},
                            {"keep.sh", "update", "#!/bin/sh\necho\n"},
                            {"old.txt", "delete", ""},
                            {"old.txt", "DELETE", ""}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->log, "Applied code edits in sandbox: " + repo.dir.str() +
                        "\n- create b.txt\n- create Makefile\n- create tools/gen.go\n- create "
                        "x.txt\n- update keep.sh\n- delete old.txt\n- delete old.txt\n");
  EXPECT_EQ(r->report, "");
  EXPECT_FALSE(r->verificationFailed);
  EXPECT_EQ(repo.dir.read("b.txt"), "b\n");
  EXPECT_EQ(repo.dir.mode("b.txt"), 0644u);
  EXPECT_EQ(repo.dir.read("keep.sh"), "#!/bin/sh\necho\n");
  EXPECT_EQ(repo.dir.mode("keep.sh"), 0755u);
  EXPECT_FALSE(repo.dir.exists("old.txt"));

  // Documentation is fine when nothing is to be executed; a known hidden folder is fine too.
  GoRepo other;
  other.dir.write(".github/CODEOWNERS", "* me\n");
  EXPECT_TRUE(apply(other.dir,
                    {{"README.md", "update", "new\n"}, {"docs/guide.txt", "create", "g\n"}},
                    "explain"));
  EXPECT_TRUE(apply(other.dir, {{".github/workflows/ci.yml", "create", "on: push\n"}}));
}

// A folder that exists is known however many files sort before it: an in-tree virtualenv, a
// folder of icons or an ignored cache with more files than the profile counts. An extension the
// repository holds past the profile's cap is allowed; one it does not hold is still refused.
TEST(CodeEdits, FoldersAndExtensionsPastTheProfileCapAreKnown) {
  struct Case {
    const char* name;
    std::string marker;               // the project file at the top
    std::string bulk;                 // the folder filled first ("" for none)
    int files;                        // files in it
    bool ignored;                     // git ignores it
    std::vector<cmd::CodeEdit> edits; // applied with the intent "fix"
    std::string error;                // "" when the set applies
  };
  const std::vector<Case> cases = {
      {"python src layout behind a large virtualenv",
       "pyproject.toml",
       ".venv/lib/python3.12/site-packages/pkg",
       2800,
       false,
       {{"src/pkg/app.py", "update", "X = 2\n"}},
       ""},
      {"the same below the cap",
       "pyproject.toml",
       ".venv/lib/python3.12/site-packages/pkg",
       1500,
       false,
       {{"src/pkg/app.py", "update", "X = 2\n"}},
       ""},
      {"web code behind many icons",
       "package.json",
       "public/img",
       2100,
       false,
       {{"src/app.ts", "update", "export const x = 2;\n"},
        {"src/App.vue", "update", "<template><p/></template>\n"}},
       ""},
      {"code behind an ignored cache",
       "pyproject.toml",
       ".cache/models",
       2500,
       true,
       {{"src/pkg/app.py", "update", "X = 2\n"}},
       ""},
      {"an extension the repository does not hold",
       "package.json",
       "public/img",
       2100,
       false,
       {{"src/app.rb", "create", "x = 1\n"}},
       "refusing to apply edit \"src/app.rb\": extension .rb does not match the local "
       "repository stack"},
      {"a folder that does not exist",
       "pyproject.toml",
       ".venv/lib/python3.12/site-packages/pkg",
       2800,
       false,
       {{"app/main.py", "create", "X = 1\n"}},
       "refusing to apply edit \"app/main.py\": top-level directory \"app\" is not present in "
       "this repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    testsupport::git(repo.path(), {"init", "-q", "."});
    repo.write(c.marker, "{}\n");
    repo.write("src/pkg/app.py", "X = 1\n");
    repo.write("src/app.ts", "export const x = 1;\n");
    repo.write("src/App.vue", "<template><div/></template>\n");
    repo.write("docs/index.md", "# x\n");
    if (base::hasPrefix(c.bulk, ".venv"))
      repo.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
    if (c.ignored)
      repo.write(".gitignore", "/.cache/\n");
    for (int i = 0; i < c.files; ++i)
      repo.write(c.bulk + "/f" + std::to_string(i) + (c.marker == "package.json" ? ".svg" : ".py"),
                 "x\n");
    auto r = cmd::applyCodeEditsInRoot(bg(), c.edits, "explain", repo.str());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(repo.read(c.edits[0].Path), c.edits[0].Content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(CodeEdits, ApplicationStopsAtTheFailingEdit) {
  struct Case {
    std::string name;
    cmd::CodeEdit second;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {"unknown action", {"two.txt", " Rename ", "x"}, "unknown edit action \" Rename \""},
           {"blank content",
            {"dir/../two.txt", "create", " \n\t"},
            "edit two.txt requires non-empty content"}}) {
    SCOPED_TRACE(tc.name);
    GoRepo repo;
    auto r = apply(repo.dir, {{"one.txt", "create", "1\n"}, tc.second});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_EQ(repo.dir.read("one.txt"), "1\n");
    EXPECT_FALSE(repo.dir.exists("two.txt"));
  }
  GoRepo repo;
  auto r = apply(repo.dir, {{"one.txt", "create", "1\n"}, {"two.txt", "rename", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown edit action \"rename\"");
}

TEST(CodeEdits, ALinkOutOfTheRootIsRefused) {
  GoRepo repo;
  TempDir outside;
  fs::create_directory_symlink(outside.path(), repo.dir / "internal" / "out");
  fs::create_symlink(outside / "f.txt", repo.dir / "f.txt");
  for (const std::string path : {"internal/out/x.go", "f.txt"}) {
    auto r = apply(repo.dir, {{path, "create", "package out\n"}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "path \"" + path + "\" escapes the current workspace");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(CodeEdits, WithoutGofmtGoSourceIsNotWritten) {
  GoRepo repo;
  TempDir emptyPath;
  testsupport::ScopedEnv path("PATH", emptyPath.str());
  auto r = apply(repo.dir, {{"tools/gen.go", "create", "package tools\n"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "cannot check Go source for \"tools/gen.go\": gofmt is required"))
      << r.error().message();
  EXPECT_FALSE(repo.dir.exists("tools/gen.go"));
}

TEST(CodeEdits, AnEmptyListDoesNothing) {
  auto r = cmd::applyCodeEditsInRoot(bg(), {}, "fix", "/nonexistent/root");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->log, "");
  EXPECT_EQ(r->report, "");
  EXPECT_FALSE(r->verificationFailed);
}

TEST(EditPreview, BlocksForTheFirstThreeAndEveryPathNamed) {
  TempDir root;
  root.write("src/app.go", "package app\n\nfunc A() {}\n");
  root.write("gone.txt", "bye\n");
  std::string forty;
  for (int i = 1; i <= 40; ++i)
    forty += "line " + std::to_string(i) + "\n";
  const std::vector<cmd::CodeEdit> edits = {
      {"src\\app.go", " update ", "package app\n\nfunc B() {}\n"},
      {"../x.txt", "create", "x"},
      {"gone.txt", "delete", ""},
      {"big.txt", "create", forty},
      {"/abs.txt", "create", "x"},
  };
  std::string preview = cmd::buildCodeEditApprovalPreview(root.str(), edits);
  EXPECT_EQ(preview, "UPDATE src/app.go (changed lines 3-3)\n"
                     "2:\n3:func B() {}\n\n"
                     "CREATE ../x.txt\n[path error: path traversal is not allowed: ../x.txt]\n\n"
                     "DELETE gone.txt\n1:bye\n\n"
                     "...and 2 more edit(s)\n- CREATE big.txt\n- CREATE /abs.txt")
      << preview;
  EXPECT_EQ(cmd::buildCodeEditApprovalPreview(root.str(), {edits[0], edits[1], edits[2]})
                .find("more edit"),
            std::string::npos);

  std::string big = cmd::buildSingleCodeEditPreview(root.str(), "big.txt", "create", forty);
  EXPECT_TRUE(big.starts_with("CREATE big.txt\n1:line 1\n")) << big;
  EXPECT_NE(big.find("12:line 12\n...[truncated]"), std::string::npos) << big;
  EXPECT_EQ(big.find("13:"), std::string::npos) << big;
  EXPECT_EQ(
      cmd::buildSingleCodeEditPreview(root.str(), "none.txt", "delete", ""),
      "DELETE none.txt\n[current content unavailable: open none.txt: no such file or directory]");
  EXPECT_EQ(cmd::buildSingleCodeEditPreview(root.str(), "new.txt", "update", "a\nb\n"),
            "UPDATE new.txt\n1:a\n2:b");
  EXPECT_EQ(cmd::buildCodeEditApprovalPreview(root.str(), {}), "");
}

} // namespace
