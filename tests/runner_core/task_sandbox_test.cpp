// The task sandbox: its making and clearing, and the promotion of its changes into the working
// folder with the upload of the written files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/run/client.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/task_sandbox.h"
#include "cmd/runtime/runtime.h"
#include "platform/process.h"
#include "support/aws_pairs.h"
#include "support/fake_service.h"
#include "support/git.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::TempDir;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

struct TaskSandbox : ::testing::Test {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
  FakeService svc;
  TempDir workspace;
  std::shared_ptr<cmd::Client> client;
  std::unique_ptr<cmd::taskSandbox> task;

  void SetUp() override {
    cmd::Config cfg;
    cfg.APIURL = svc.url();
    cfg.Project = "proj";
    cfg.Namespace = "ns";
    client = cmd::NewClient(cfg);
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
    task = std::make_unique<cmd::taskSandbox>(client.get(), workspace.path());
  }

  fs::path sandbox() const { return task->taskSandboxDir; }
  fs::path ensure() {
    auto dir = task->ensureTaskSandbox();
    EXPECT_TRUE(dir) << dir.error().message();
    return dir ? fs::path(*dir) : fs::path();
  }
  void write(const fs::path& root, const fs::path& rel, const std::string& text,
             fs::perms mode = fs::perms(0644)) {
    fs::create_directories((root / rel).parent_path());
    std::FILE* f = std::fopen((root / rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    fs::permissions(root / rel, mode);
  }
  // The files of every upload request, as "path=content" lines.
  std::vector<std::string> uploaded() const {
    std::vector<std::string> out;
    for (const auto& req : svc.requestsTo("POST", "/v1/knowledge/sync")) {
      const nlohmann::json body = nlohmann::json::parse(req.body);
      for (const auto& f : body.at("files"))
        out.push_back(f.at("source_path").get<std::string>() + "=" +
                      f.at("content").get<std::string>());
    }
    return out;
  }
  std::string promote() {
    auto done = task->promoteTaskSandbox(bg());
    EXPECT_TRUE(done) << done.error().message();
    if (!done)
      return "<error>";
    EXPECT_EQ(done->syncFailure, "");
    return done->summary;
  }
};

TEST_F(TaskSandbox, EnsureMakesOneCopyAndClearRemovesIt) {
  workspace.write("a.txt", "a\n");
  fs::path dir = ensure();
  EXPECT_NE(dir.string().find("quorvel-verify-"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(task->taskSandboxBase.size(), 1u);
  EXPECT_FALSE(task->taskSandboxDirty);
  EXPECT_EQ(ensure(), dir) << "an existing sandbox is returned unchanged";

  task->taskSandboxDirty = true;
  task->clearTaskSandbox();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(task->taskSandboxDir, "");
  EXPECT_TRUE(task->taskSandboxBase.empty());
  EXPECT_FALSE(task->taskSandboxDirty);
}

TEST_F(TaskSandbox, EnsureFailsWithoutStoringASandbox) {
  cmd::taskSandbox missing(client.get(), workspace / "gone");
  auto dir = missing.ensureTaskSandbox();
  EXPECT_FALSE(dir);
  EXPECT_EQ(missing.taskSandboxDir, "");
}

// The chat's Esc cancels the context while the copy or its base snapshot reads a 4 GiB disk
// image: the making stops within a piece, and no half-made sandbox is kept.
TEST_F(TaskSandbox, ACanceledMakingStopsWithinAPiece) {
  write(workspace.path(), "disk.img", "");
  fs::resize_file(workspace / "disk.img", 4ull << 30);
  base::Context ctx = base::withCancel(bg());
  std::thread esc([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto dir = task->ensureTaskSandbox(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  esc.join();
  EXPECT_FALSE(dir);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(task->taskSandboxDir, "");
}

TEST_F(TaskSandbox, PromotionWaitsForTheChangedFlag) {
  workspace.write("a.txt", "old\n");
  fs::path dir = ensure();
  write(dir, "a.txt", "new\n");
  EXPECT_EQ(promote(), "");
  EXPECT_EQ(workspace.read("a.txt"), "old\n");
  EXPECT_TRUE(fs::exists(dir)) << "the sandbox stays";
  EXPECT_EQ(task->taskSandboxDir, dir.string());
}

TEST_F(TaskSandbox, PromotionWritesDeletesUploadsAndClears) {
  workspace.write("same.txt", "same\n");
  workspace.write("changed.txt", "before\n");
  workspace.write("run.sh", "echo 1\n", 0755);
  workspace.write("gone.txt", "bye\n");
  workspace.write("both.txt", "base\n");
  workspace.write("theirs.txt", "base\n");
  workspace.write("same-change.txt", "base\n");
  workspace.write("already-gone.txt", "x\n");
  workspace.write("edited-then-deleted.txt", "x\n");
  fs::path dir = ensure();

  write(dir, "changed.txt", "after\n");
  write(dir, "run.sh", "echo 2\n", fs::perms(0755));
  write(dir, "new/deep/file.txt", "fresh\n");
  write(dir, "vendor/lib/x.go", "package x\n");
  write(dir, "both.txt", "sandbox\n");
  write(dir, "same-change.txt", "agreed\n");
  write(dir, "created-by-both.txt", "sandbox\n");
  fs::remove(dir / "gone.txt");
  fs::remove(dir / "already-gone.txt");
  fs::remove(dir / "edited-then-deleted.txt");
  // Saved by the user while the task ran: kept, never overwritten or deleted.
  workspace.write("both.txt", "user\n");
  workspace.write("theirs.txt", "user\n");
  workspace.write("same-change.txt", "agreed\n");
  workspace.write("created-by-both.txt", "user\n");
  workspace.remove("already-gone.txt");
  workspace.write("edited-then-deleted.txt", "still needed\n");
  task->taskSandboxDirty = true;

  const std::string meanwhile = " (changed in the working folder since the task began)\n";
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- update changed.txt\n"
                       "- update new/deep/file.txt\n"
                       "- update run.sh\n"
                       "- delete gone.txt\n"
                       "- skipped both.txt" +
                           meanwhile + "- skipped created-by-both.txt" + meanwhile +
                           "- skipped edited-then-deleted.txt" + meanwhile + "Knowledge sync: ok");
  EXPECT_EQ(workspace.read("changed.txt"), "after\n");
  EXPECT_EQ(workspace.read("both.txt"), "user\n");
  EXPECT_EQ(workspace.read("created-by-both.txt"), "user\n");
  EXPECT_EQ(workspace.read("edited-then-deleted.txt"), "still needed\n");
  EXPECT_EQ(workspace.read("theirs.txt"), "user\n");
  EXPECT_EQ(workspace.read("new/deep/file.txt"), "fresh\n");
  EXPECT_EQ(workspace.mode("new/deep/file.txt"), 0644u);
  EXPECT_EQ(workspace.mode("new/deep"), 0755u);
  EXPECT_EQ(workspace.mode("run.sh"), 0755u);
  EXPECT_FALSE(workspace.exists("gone.txt"));
  EXPECT_FALSE(workspace.exists("vendor"));
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"changed.txt=after\n",
                                                  "new/deep/file.txt=fresh\n", "run.sh=echo 2\n"}));
  const auto req = svc.requestsTo("POST", "/v1/knowledge/sync").at(0);
  EXPECT_EQ(nlohmann::json::parse(req.body).at("project_id"), "proj");

  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(task->taskSandboxDir, "");
  fs::path next = ensure();
  EXPECT_NE(next, dir);
  EXPECT_TRUE(fs::exists(next / "new/deep/file.txt")) << "a fresh copy of the promoted folder";
}

// The new bytes replace the file whole, with the sandbox file's mode, and nothing else is left
// beside it.
TEST_F(TaskSandbox, PromotionReplacesAFileWithTheSandboxMode) {
  workspace.write("sub/private.sh", "old\n", 0700);
  fs::path dir = ensure();
  write(dir, "sub/private.sh", "new and longer\n", fs::perms(0600));
  task->taskSandboxDirty = true;

  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update sub/private.sh\nKnowledge sync: ok");
  EXPECT_EQ(workspace.read("sub/private.sh"), "new and longer\n");
  EXPECT_EQ(workspace.mode("sub/private.sh"), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(workspace / "sub"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"private.sh"});
}

// A script made executable arrives executable; a chmod alone is promoted and listed, not
// uploaded; a mode the user changed meanwhile is theirs.
TEST_F(TaskSandbox, PromotionKeepsModes) {
  workspace.write("scripts/old.sh", "echo old\n", 0755);
  workspace.write("tool.sh", "a\n", 0644);
  workspace.write("theirs.sh", "b\n", 0644);
  fs::path dir = ensure();
  fs::permissions(dir / "scripts/old.sh", fs::perms(0644));
  write(dir, "scripts/new.sh", "#!/bin/sh\necho new\n", fs::perms(0755));
  write(dir, "tool.sh", "changed\n", fs::perms(0755));
  fs::permissions(dir / "theirs.sh", fs::perms(0755));
  fs::permissions(workspace / "theirs.sh", fs::perms(0600));
  task->taskSandboxDirty = true;

  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- update scripts/new.sh\n"
                       "- update tool.sh\n"
                       "- mode scripts/old.sh 755 -> 644\n"
                       "- skipped theirs.sh (changed in the working folder since the task began)\n"
                       "Knowledge sync: ok");
  EXPECT_EQ(workspace.mode("scripts/new.sh"), 0755u);
  EXPECT_EQ(workspace.mode("scripts/old.sh"), 0644u);
  EXPECT_EQ(workspace.read("scripts/old.sh"), "echo old\n");
  EXPECT_EQ(workspace.mode("tool.sh"), 0755u);
  EXPECT_EQ(workspace.mode("theirs.sh"), 0600u);
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"scripts/new.sh=#!/bin/sh\necho new\n",
                                                  "tool.sh=changed\n"}));
}

// A file name holding a line break stays on its line, so it cannot forge a summary line.
TEST_F(TaskSandbox, PathsWithLineBreaksStayOnOneLine) {
  workspace.write("go.mod", "module x\n");
  fs::path dir = ensure();
  write(dir, "notes\n- delete go.mod", "n\n", fs::perms(0644));
  task->taskSandboxDirty = true;

  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- update notes\\n- delete go.mod\n"
                       "Knowledge sync: ok");
  EXPECT_EQ(workspace.read("go.mod"), "module x\n");
}

// A tracked package whose folder is named build is copied, and its edits are promoted; the
// sandbox's own repository never is.
TEST_F(TaskSandbox, TrackedBuildFolderIsPromotedAndGitIsNot) {
  platform::ProcessOptions o;
  o.dir = workspace.path();
  auto git = [&o](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
    auto r = platform::runProcess(args, o);
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
  };
  git({"init", "-q", "."});
  workspace.write("src/build/__init__.py", "VERSION = 1\n");
  workspace.write(".gitignore", "/build/\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  const std::string head = workspace.read(".git/HEAD");
  fs::path dir = ensure();
  write(dir, "src/build/__init__.py", "VERSION = 2\n");
  o.dir = dir;
  git({"commit", "-q", "-am", "in the sandbox"});
  task->taskSandboxDirty = true;

  // Whether it is uploaded is for the sync rules to say.
  const std::string summary = promote();
  EXPECT_TRUE(summary.starts_with("Promoted sandbox changes:\n- update src/build/__init__.py\n"))
      << summary;
  EXPECT_EQ(workspace.read("src/build/__init__.py"), "VERSION = 2\n");
  EXPECT_EQ(workspace.read(".git/HEAD"), head);
}

// What a command writes beside the sources it runs (Python's bytecode and test caches, a
// bundler's cache) and new output the working folder's git ignores stay in the sandbox: neither
// listed after the command nor promoted. A new folder named like an output that git does not
// ignore is the task's work.
TEST_F(TaskSandbox, CachesAndIgnoredOutputStayInTheSandbox) {
  testsupport::git(workspace.path(), {"init", "-q", "."});
  workspace.write(".gitignore", "dist/\n");
  workspace.write("app.py", "print(1)\n");
  const fs::path dir = ensure();
  auto ran = cmd::executeShellActionDetailedInRoot(
      "mkdir -p __pycache__ pkg/__pycache__ .pytest_cache/v node_modules/.cache dist lib/build"
      " && for f in __pycache__/app.pyc pkg/__pycache__/m.pyc .pytest_cache/v/ids"
      " node_modules/.cache/x dist/app.js lib/build/gen.py out.txt; do echo x > $f; done",
      dir.string(), "off");
  ASSERT_TRUE(ran.result);
  EXPECT_TRUE(ran.result->Output.ends_with("sandbox_changes:\ncreated lib/build/gen.py\n"
                                           "created out.txt\nsandbox_preview:\n"
                                           "lib/build/gen.py\n1:x"))
      << ran.result->Output;
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update lib/build/gen.py\n- update "
                       "out.txt\n- not promoted 1 path(s) git ignores that commands wrote (tool "
                       "output): dist/app.js\nKnowledge sync: ok");
  for (const char* left : {"__pycache__", "pkg", ".pytest_cache", "node_modules", "dist"})
    EXPECT_FALSE(workspace.exists(left)) << left;
}

// What git ignores in the working folder is tool output when a command writes it: a build's
// folder (also one the working folder lacks), a log, an ignored file the working folder has.
// None is listed after the command or promoted, whatever its name; the summary counts them in
// one line. Ignored files an approved edit or a file action wrote are promoted, not uploaded.
TEST_F(TaskSandbox, WhatGitIgnoresIsToolOutputWhenACommandWritesIt) {
  testsupport::git(workspace.path(), {"init", "-q", "."});
  workspace.write(".gitignore", "target/\ncoverage/\n*.log\n.env\n");
  workspace.write("src/lib.rs", "fn a() {}\n");
  workspace.write(".env", "A=1\n");
  workspace.write("target/debug/old", "old\n");
  const fs::path dir = ensure();
  auto ran = cmd::executeShellActionDetailedInRoot(
      "mkdir -p target/debug/deps coverage && echo 'fn b() {}' >> src/lib.rs"
      " && for f in target/debug/app target/debug/deps/app.d coverage/index.html app.log .env;"
      " do echo x > $f; done && rm target/debug/old",
      dir.string(), "off");
  ASSERT_TRUE(ran.result);
  EXPECT_TRUE(
      ran.result->Output.ends_with("sandbox_changes:\nmodified src/lib.rs\n"
                                   "sandbox_preview:\nsrc/lib.rs\n1:fn a() {}\n2:fn b() {}"))
      << ran.result->Output;
  write(dir, "notes.log", "edited\n");
  task->noteAppliedEdits({cmd::CodeEdit{"notes.log", "create", "edited\n"}});
  write(dir, "verb.log", "written by a file action\n");
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update notes.log\n- update src/lib.rs\n"
                       "- update verb.log\n"
                       "- not promoted 5 path(s) git ignores that commands wrote (tool output): "
                       ".env, app.log, coverage/index.html, target/debug/app, "
                       "target/debug/deps/app.d\n"
                       "- not uploaded notes.log (ignored by git)\n"
                       "- not uploaded verb.log (ignored by git)\nKnowledge sync: ok");
  EXPECT_EQ(workspace.read(".env"), "A=1\n");
  EXPECT_EQ(workspace.read("target/debug/old"), "old\n");
  for (const char* left : {"app.log", "coverage", "target/debug/app", "target/debug/deps"})
    EXPECT_FALSE(workspace.exists(left)) << left;
}

// Inside a folder git ignores, whether copied (conf/) or left out of the copy as output (build/),
// what the task's file actions and approved edits wrote on purpose is written back (a change of
// the user's there since the copy began is kept), what a command wrote there is not.
TEST_F(TaskSandbox, WhatTheTaskWritesInAnIgnoredFolderIsPromoted) {
  testsupport::git(workspace.path(), {"init", "-q", "."});
  workspace.write(".gitignore", "build/\nconf/\n");
  workspace.write("build/app.o", "built\n");
  workspace.write("conf/keep.json", "{\"a\": 1}\n");
  workspace.write("conf/gone.json", "{}\n");
  workspace.write("conf/old/a.txt", "a\n");
  workspace.write("conf/user.json", "mine\n");
  const fs::path dir = ensure();
  workspace.write("conf/user.json", "mine, changed\n");
  auto ran = cmd::executeShellActionDetailedInRoot(
      "mkdir build && echo o > build/out.o && echo x > conf/keep.json.bak", dir.string(), "off");
  ASSERT_TRUE(ran.result);
  auto b64 = [](std::string_view s) { return base::base64Encode(s); };
  for (const std::string& command :
       {"write_b64 build/gen.json " + b64("{}\n"),
        "replace_b64 conf/keep.json " + b64("1") + " " + b64("2"),
        std::string("delete conf/gone.json"), std::string("delete conf/old"),
        "write_b64 conf/user.json " + b64("theirs\n")}) {
    auto done = cmd::executeFilesystemActionInRoot(command, dir.string());
    ASSERT_TRUE(done) << command << ": " << done.error().message();
  }
  write(dir, "build/edited.txt", "edited\n");
  task->noteAppliedEdits({cmd::CodeEdit{"build/edited.txt", "create", "edited\n"}});
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(),
            "Promoted sandbox changes:\n- update build/edited.txt\n- update build/gen.json\n"
            "- update conf/keep.json\n- delete conf/gone.json\n- delete conf/old/a.txt\n"
            "- skipped conf/user.json (changed in the working folder since the task began)\n"
            "- not promoted 2 path(s) git ignores that commands wrote (tool output): "
            "build/out.o, conf/keep.json.bak\n"
            "- not uploaded build/edited.txt (ignored by git)\n"
            "- not uploaded build/gen.json (ignored by git)\n"
            "- not uploaded conf/keep.json (ignored by git)");
  EXPECT_EQ(workspace.read("build/gen.json"), "{}\n");
  EXPECT_EQ(workspace.read("build/edited.txt"), "edited\n");
  EXPECT_EQ(workspace.read("build/app.o"), "built\n");
  EXPECT_EQ(workspace.read("conf/keep.json"), "{\"a\": 2}\n");
  EXPECT_EQ(workspace.read("conf/user.json"), "mine, changed\n");
  for (const char* gone : {"conf/gone.json", "conf/old/a.txt", "build/out.o", "conf/keep.json.bak"})
    EXPECT_FALSE(workspace.exists(gone)) << gone;
}

TEST_F(TaskSandbox, OnlyDeletionsAndNoChanges) {
  workspace.write("a.txt", "a\n");
  workspace.write("sub/b.txt", "b\n");
  fs::path dir = ensure();
  fs::remove_all(dir / "sub");
  fs::remove(dir / "a.txt");
  workspace.remove("sub"); // the user made it a file meanwhile: nothing left to delete there
  workspace.write("sub", "now a file\n");
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- delete a.txt");
  EXPECT_FALSE(workspace.exists("a.txt"));
  EXPECT_EQ(workspace.read("sub"), "now a file\n");
  EXPECT_EQ(svc.requestCount(), 0u) << "deletions are never sent";

  dir = ensure();
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "");
  EXPECT_FALSE(fs::exists(dir)) << "an unchanged sandbox is cleared";
  EXPECT_EQ(task->taskSandboxDir, "");
}

TEST_F(TaskSandbox, NoSyncReportedWhenEveryWrittenFileStaysLocal) {
  fs::path dir = ensure();
  write(dir, ".env", "TOKEN=1\n");
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- update .env\n"
                       "- not uploaded .env (may hold secrets)");
  EXPECT_EQ(svc.requestCount(), 0u);
}

// The files are written when only the upload fails: the summary says so, and the sandbox goes.
TEST_F(TaskSandbox, FailedUploadIsToldAfterTheWrittenFiles) {
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"message":"down"})", 503));
  workspace.write("a.txt", "old\n");
  workspace.write("b.txt", "b\n");
  fs::path dir = ensure();
  write(dir, "a.txt", "new\n");
  fs::remove(dir / "b.txt");
  task->taskSandboxDirty = true;

  auto done = task->promoteTaskSandbox(bg());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->summary, "Promoted sandbox changes:\n- update a.txt\n- delete b.txt");
  EXPECT_EQ(done->syncFailure,
            "Knowledge sync failed: API error (503): down (the files were written locally)");
  EXPECT_EQ(workspace.read("a.txt"), "new\n");
  EXPECT_FALSE(workspace.exists("b.txt"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(task->taskSandboxDir, "");
}

// Links are never followed: neither one the sandbox holds, nor one in the working folder at the
// place a file is written or deleted, nor a linked folder on the way.
TEST_F(TaskSandbox, PromotionNeverFollowsLinks) {
  TempDir outside;
  outside.write("secret.txt", "secret\n");
  outside.write("dir/f.txt", "keep\n");
  outside.write("dir/x.txt", "keep-x\n");
  workspace.write("plain.txt", "1\n");
  workspace.write("w/x.txt", "x\n");
  workspace.write("d/f.txt", "f\n");
  fs::create_symlink(outside / "secret.txt", workspace / "points-out.txt");
  fs::path dir = ensure();

  // Made by approved actions in the sandbox.
  fs::create_symlink(outside / "secret.txt", dir / "new-link.txt");
  fs::remove(dir / "points-out.txt");
  write(dir, "points-out.txt", "overwrite\n");
  write(dir, "w/x.txt", "changed\n");
  fs::remove(dir / "d/f.txt");
  write(dir, "plain.txt", "2\n");
  // Meanwhile the user turned w and d into links to a folder outside.
  for (const char* name : {"w", "d"}) {
    workspace.remove(name);
    fs::create_symlink(outside / "dir", workspace / name);
  }
  task->taskSandboxDirty = true;

  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- update plain.txt\n"
                       "- skipped new-link.txt (symbolic link)\n"
                       "- skipped points-out.txt (symbolic link)\n"
                       "- skipped w/x.txt (a folder on the way is a symbolic link)\n"
                       "- skipped d/f.txt (a folder on the way is a symbolic link)\n"
                       "Knowledge sync: ok");
  EXPECT_EQ(outside.read("secret.txt"), "secret\n");
  EXPECT_EQ(outside.read("dir/f.txt"), "keep\n");
  EXPECT_EQ(outside.read("dir/x.txt"), "keep-x\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace / "new-link.txt")));
  EXPECT_TRUE(fs::is_symlink(workspace / "points-out.txt"));
  EXPECT_EQ(uploaded(), std::vector<std::string>{"plain.txt=2\n"});
}

// A link is made in the working folder when its target is relative and stays inside it. When
// one is left out, no link of the working folder is deleted either: a move never loses one.
TEST_F(TaskSandbox, LinksThatStayInsideArePromoted) {
  workspace.write("docs/guide.md", "guide\n");
  fs::create_symlink("guide.md", workspace / "docs/old.md");
  struct Row {
    std::string path, target;
    bool made;
  };
  std::vector<Row> rows = {
      {"docs/new.md", "guide.md", true}, {"docs/up.md", "../docs/./guide.md", true},
      {"top.md", "docs", true},          {"docs/out.md", "../../etc/passwd", false},
      {"abs.md", "/etc/passwd", false},  {"climb.md", "docs/../../x", false},
  };
  // The lines come in the order of the paths.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.path < b.path; });
  for (bool withOutside : {false, true}) {
    SCOPED_TRACE(withOutside);
    fs::path dir = ensure();
    fs::remove(dir / "docs/old.md");
    std::string expected = "Promoted sandbox changes:\n";
    std::string skipped;
    for (const Row& row : rows) {
      if (row.made == withOutside) // the second round's copy holds the first round's links
        continue;
      fs::create_symlink(row.target, dir / row.path);
      if (row.made)
        expected += "- link " + row.path + " -> " + row.target + "\n";
      else
        skipped += "- skipped " + row.path + " (symbolic link)\n";
    }
    task->taskSandboxDirty = true;
    std::string summary = promote();
    if (withOutside) {
      EXPECT_EQ(summary, expected + skipped + "- skipped docs/old.md (symbolic link)");
      EXPECT_TRUE(fs::is_symlink(workspace / "docs/old.md"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(workspace / "abs.md")));
    } else {
      EXPECT_EQ(summary, expected + "- delete docs/old.md");
      EXPECT_FALSE(fs::exists(fs::symlink_status(workspace / "docs/old.md")));
      // Put back for the second round.
      fs::create_symlink("guide.md", workspace / "docs/old.md");
    }
    for (const Row& row : rows) {
      if (row.made) {
        EXPECT_EQ(fs::read_symlink(workspace / row.path), row.target) << row.path;
      }
    }
  }
  EXPECT_EQ(uploaded(), std::vector<std::string>{});
}

// A project's set-up script replaces a folder by a link into the copy. The link is made only
// where the folder holds nothing but tracked files as they were, so nothing git cannot give
// back is deleted; when it is left out, so is every deletion below it.
TEST_F(TaskSandbox, ALinkThatReplacesAFolderNeverLosesItsFiles) {
  struct Case {
    const char* name;
    std::string setup; // run in the copy
    bool untracked;    // the user's never-committed conf/local.ini
    std::string want;  // the summary, "<ws>" for the working folder
    bool linked;       // conf is a link in the working folder afterwards
  };
  const std::string skippedConf =
      "- skipped conf (symbolic link in place of a folder holding untracked or changed files)\n"
      "- skipped conf/app.ini (below the skipped link conf)\n";
  const Case cases[] = {
      {"absolute link, an untracked file in the folder",
       "rm -rf conf && ln -s \"$PWD/conf-real\" conf", true,
       skippedConf + "- skipped conf/local.ini (below the skipped link conf)", false},
      {"absolute link, only tracked files", "rm -rf conf && ln -s \"$PWD/conf-real\" conf", false,
       "- link conf -> <ws>/conf-real\n- delete conf/app.ini", true},
      {"relative link, an untracked file in the folder", "rm -rf conf && ln -s conf-real conf",
       true, skippedConf + "- skipped conf/local.ini (below the skipped link conf)", false},
      {"absolute link to what the working folder does not hold",
       "rm -rf conf && ln -s \"$PWD/nowhere\" conf", false,
       "- skipped conf (symbolic link)\n- skipped conf/app.ini (below the skipped link conf)",
       false},
      {"absolute link into a folder the task made",
       "mkdir made && echo x > made/x.ini && rm -rf conf && ln -s \"$PWD/made\" conf", false,
       "- update made/x.ini\n- link conf -> <ws>/made\n- delete conf/app.ini\nKnowledge sync: ok",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    ws.write("conf/app.ini", "[app]\n");
    ws.write("conf-real/app.ini", "[real]\n");
    testsupport::git(ws.path(), {"init", "-q"});
    testsupport::git(ws.path(), {"add", "-A"});
    if (c.untracked)
      ws.write("conf/local.ini", "password = mine\n");
    cmd::taskSandbox sandbox(client.get(), ws.path());
    auto dir = sandbox.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    platform::ProcessOptions inCopy;
    inCopy.dir = *dir;
    auto ran = platform::runProcess({"bash", "-c", c.setup}, inCopy);
    ASSERT_TRUE(ran && ran->success());
    sandbox.taskSandboxDirty = true;

    auto done = sandbox.promoteTaskSandbox(bg());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->summary,
              "Promoted sandbox changes:\n" + base::replaceAll(c.want, "<ws>", ws.str()));
    EXPECT_EQ(fs::is_symlink(ws / "conf"), c.linked);
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(ws / "conf"),
                ws / (c.setup.find("made") != std::string::npos ? "made" : "conf-real"));
    } else {
      EXPECT_EQ(ws.read("conf/app.ini"), "[app]\n");
      if (c.untracked) {
        EXPECT_EQ(ws.read("conf/local.ini"), "password = mine\n");
      }
    }
  }
}

// A virtualenv is never written back: an approved edit of one of its files says so instead of
// vanishing from the summary.
TEST_F(TaskSandbox, AnEditInsideAVirtualenvIsNamedAsNotPromoted) {
  workspace.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  workspace.write(".venv/lib/site-packages/dep.py", "X = 1\n");
  workspace.write("app.py", "print(1)\n");
  for (const bool withOther : {true, false}) {
    SCOPED_TRACE(withOther);
    fs::path dir = ensure();
    std::vector<cmd::CodeEdit> edits = {{".venv/lib/site-packages/dep.py", "update", "X = 2\n"}};
    if (withOther)
      edits.push_back({"app.py", "update", "print(2)\n"});
    for (const cmd::CodeEdit& e : edits)
      write(dir, e.Path, e.Content);
    task->noteAppliedEdits(edits);
    task->taskSandboxDirty = true;
    EXPECT_EQ(promote(), std::string("Promoted sandbox changes:\n") +
                             (withOther ? "- update app.py\n" : "") +
                             "- not promoted .venv/lib/site-packages/dep.py (inside a virtualenv)" +
                             (withOther ? "\nKnowledge sync: ok" : ""));
    EXPECT_EQ(workspace.read(".venv/lib/site-packages/dep.py"), "X = 1\n");
  }
}

// The upload asks the upload rule, then the workspace's excludes (not its include patterns:
// LICENSE goes although no pattern names it); every written file is promoted all the same.
TEST_F(TaskSandbox, UploadAsksTheUploadRuleAndTheWorkspaceExcludes) {
  const fs::path root = workspacecfg::ResolveRoot(workspace.str());
  home.write(fs::relative(workspacecfg::WatchPath(home.path(), root.string()), home.path()),
             "patterns:\n  - \"**/*.*\"\n  - Makefile\nexclude:\n  - private/**\n  - AGENTS.md\n");
  fs::path dir = ensure();
  write(dir, "src/ok.go", "package ok\n");
  write(dir, "Makefile", "all:\n");
  write(dir, "LICENSE", "text\n");
  write(dir, ".env", "TOKEN=1\n");
  write(dir, "keys/server.pem", "-----BEGIN-----\n");
  write(dir, ".npmrc", "//registry/:_authToken=1\n");
  write(dir, "private/notes.txt", "mine\n");
  write(dir, "docs/AGENTS.md", "agents\n");
  write(dir, "big.txt", std::string(600 * 1024, 'a'));
  write(dir, "blob.dat",
        std::string("\x7f"
                    "ELF\0\0",
                    6));
  task->taskSandboxDirty = true;

  const std::string summary = promote();
  EXPECT_EQ(summary, "Promoted sandbox changes:\n"
                     "- update .env\n"
                     "- update .npmrc\n"
                     "- update LICENSE\n"
                     "- update Makefile\n"
                     "- update big.txt\n"
                     "- update blob.dat\n"
                     "- update docs/AGENTS.md\n"
                     "- update keys/server.pem\n"
                     "- update private/notes.txt\n"
                     "- update src/ok.go\n"
                     "- not uploaded .env (may hold secrets)\n"
                     "- not uploaded .npmrc (may hold secrets)\n"
                     "- not uploaded big.txt (too large)\n"
                     "- not uploaded blob.dat (binary)\n"
                     "- not uploaded docs/AGENTS.md (excluded by the workspace's watch settings)\n"
                     "- not uploaded keys/server.pem (may hold secrets)\n"
                     "- not uploaded private/notes.txt (excluded by the workspace's watch "
                     "settings)\n"
                     "Knowledge sync: ok")
      << summary;
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"LICENSE=text\n", "Makefile=all:\n",
                                                  "src/ok.go=package ok\n"}));
  EXPECT_EQ(workspace.read(".env"), "TOKEN=1\n") << "written locally all the same";
  EXPECT_EQ(workspace.read("private/notes.txt"), "mine\n");
}

// A path that cannot be written does not stop the promotion: the others are written and
// uploaded, the summary lists each outcome in its group, and the sandbox stays so that promoting
// again writes what is still missing.
TEST_F(TaskSandbox, APathThatCannotBeWrittenDoesNotStopTheOthers) {
  // Its temporary twin ("." + name + ".tmp-" + 12) is longer than a file name may be.
  const std::string longName(245, 'n');
  workspace.write("a.txt", "a\n");
  workspace.write("gone.txt", "bye\n");
  workspace.write("run.sh", "echo\n");
  fs::path dir = ensure();
  write(dir, "a.txt", "A\n");
  write(dir, "run.sh", "echo\n", fs::perms(0755));
  write(dir, "lib/new.txt", "new\n");
  write(dir, longName, "long\n");
  fs::remove(dir / "gone.txt");
  // The user puts a file where the task made a folder.
  workspace.write("lib", "mine\n");
  task->taskSandboxDirty = true;

  auto done = task->promoteTaskSandbox(bg());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->failed);
  EXPECT_EQ(done->summary,
            "Promoted sandbox changes:\n"
            "- update a.txt\n"
            "- mode run.sh 644 -> 755\n"
            "- delete gone.txt\n"
            "- skipped lib/new.txt (changed in the working folder since the task began)\n"
            "- failed " +
                longName + ": open " + (workspace / longName).string() +
                ": file name too long\n"
                "Knowledge sync: ok");
  EXPECT_EQ(workspace.read("a.txt"), "A\n");
  EXPECT_FALSE(workspace.exists("gone.txt"));
  EXPECT_EQ(workspace.read("lib"), "mine\n");
  EXPECT_EQ(uploaded(), std::vector<std::string>{"a.txt=A\n"});
  EXPECT_EQ(task->taskSandboxDir, dir.string()) << "the sandbox stays for another try";
  EXPECT_TRUE(task->promotionIncomplete);
  EXPECT_TRUE(fs::exists(dir / longName));

  // Asking again finds the written paths done and tries the others once more.
  fs::remove(workspace / "lib");
  done = task->promoteTaskSandbox(bg());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->failed);
  EXPECT_EQ(done->summary, "Promoted sandbox changes:\n"
                           "- update lib/new.txt\n"
                           "- failed " +
                               longName + ": open " + (workspace / longName).string() +
                               ": file name too long\n"
                               "Knowledge sync: ok");
  EXPECT_EQ(workspace.read("lib/new.txt"), "new\n");
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"a.txt=A\n", "lib/new.txt=new\n"}));

  // Once every path is settled the sandbox goes.
  fs::remove(dir / longName);
  done = task->promoteTaskSandbox(bg());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->failed);
  EXPECT_EQ(done->summary, "");
  EXPECT_EQ(task->taskSandboxDir, "");
  EXPECT_FALSE(task->promotionIncomplete);
}

// A sparse image the task made arrives sparse: only its data is written.
TEST_F(TaskSandbox, ASparseFileStaysSparse) {
  fs::path dir = ensure();
  write(dir, "disk.img", "header");
  fs::resize_file(dir / "disk.img", uintmax_t{1} << 30);
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- update disk.img\n"
                       "- not uploaded disk.img (too large)");
  struct stat st {};
  ASSERT_EQ(::stat((workspace / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{1} << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes stay holes";
  std::string head(8, 'x');
  std::ifstream((workspace / "disk.img").string(), std::ios::binary).read(head.data(), 8);
  EXPECT_EQ(head, std::string("header\0\0", 8));
  EXPECT_EQ(svc.requestCount(), 0u);
}

// The planned files must fit in the working folder's free space before anything is written;
// otherwise nothing is, and the sandbox stays for another try.
TEST_F(TaskSandbox, APromotionThatDoesNotFitWritesNothing) {
  workspace.write("a.txt", "a\n");
  fs::path dir = ensure();
  write(dir, "a.txt", std::string(64 * 1024, 'a'));
  write(dir, "b.txt", "b\n");
  task->taskSandboxDirty = true;
  task->freeSpace = [](const fs::path&) { return std::optional<uintmax_t>(1024); };

  auto done = task->promoteTaskSandbox(bg());
  ASSERT_FALSE(done);
  const std::string message = done.error().message();
  EXPECT_TRUE(message.starts_with("Not enough space in " + workspace.str() +
                                  " to promote the task's changes: "))
      << message;
  EXPECT_TRUE(message.ends_with(" needed, 1.0 KiB free")) << message;
  EXPECT_EQ(workspace.read("a.txt"), "a\n");
  EXPECT_FALSE(workspace.exists("b.txt"));
  EXPECT_EQ(task->taskSandboxDir, dir.string());
  EXPECT_TRUE(task->promotionIncomplete);

  task->freeSpace = cmd::availableSpace;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update a.txt\n- update b.txt\nKnowledge "
                       "sync: ok");
}

// In a git repository the files git ignores stay local too, like files that show a private
// key; when git cannot tell, one line says why and the files go as before.
TEST_F(TaskSandbox, UploadLeavesOutWhatGitIgnores) {
  platform::ProcessOptions o;
  o.dir = workspace.path();
  ASSERT_TRUE(platform::runProcess({"git", "init", "-q", "."}, o));
  workspace.write(".gitignore", "*.log\nout/*.js\n!keep.log\n");
  fs::path dir = ensure();
  write(dir, "app.log", "debug\n");
  write(dir, "keep.log", "kept\n");
  write(dir, "out/bundle.js", "x\n");
  write(dir, "src/ok.go", "package ok\n");
  write(dir, "deploy.txt",
        "-----BEGIN OPENSSH PRIVATE KEY-----\n"
        "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n");
  write(dir, "k8s.yml",
        "- name: AWS_SECRET_ACCESS_KEY\n  value: Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4\n");
  // Access key pairs with their halves apart.
  std::map<std::string, std::string> pairs;
  for (const auto& layout : testsupport::awsPairLayouts()) {
    pairs[layout.path] =
        testsupport::awsPairFile(layout, testsupport::kAwsKeyId, testsupport::kAwsSecret);
    write(dir, layout.path, pairs[layout.path]);
  }
  task->taskSandboxDirty = true;
  std::map<std::string, std::string> updated = {{"app.log", ""},       {"deploy.txt", ""},
                                                {"k8s.yml", ""},       {"keep.log", ""},
                                                {"out/bundle.js", ""}, {"src/ok.go", ""}};
  std::map<std::string, std::string> notUploaded = {{"app.log", "ignored by git"},
                                                    {"deploy.txt", "may hold secrets"},
                                                    {"k8s.yml", "may hold secrets"},
                                                    {"out/bundle.js", "ignored by git"}};
  for (const auto& [path, text] : pairs) {
    updated[path] = "";
    notUploaded[path] = "may hold secrets";
  }
  std::string want = "Promoted sandbox changes:\n";
  for (const auto& [path, unused] : updated)
    want += "- update " + path + "\n";
  for (const auto& [path, why] : notUploaded)
    want += "- not uploaded " + path + " (" + why + ")\n";
  EXPECT_EQ(promote(), want + "Knowledge sync: ok");
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"keep.log=kept\n", "src/ok.go=package ok\n"}));

  workspace.write(".git/index", "damaged");
  dir = ensure();
  write(dir, "app.log", "more\n");
  task->taskSandboxDirty = true;
  write(dir, "src/ok.go", "package ok // changed\n");
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update app.log\n- update src/ok.go\n"
                       "- not uploaded app.log (git could not tell which files it ignores)\n"
                       "- not uploaded src/ok.go (git could not tell which files it ignores)");
  EXPECT_EQ(uploaded().size(), 2u) << "nothing more was sent";
}

// Run from a folder below the repository root, a promotion names each file from the root, as
// `sync` and the watcher do, and records what the service accepted where they look.
TEST_F(TaskSandbox, UploadNamesFilesFromTheRepositoryRoot) {
  platform::ProcessOptions o;
  o.dir = workspace.path();
  ASSERT_TRUE(platform::runProcess({"git", "init", "-q", "."}, o));
  workspace.write("README.md", "root\n");
  workspace.write("api/README.md", "api\n");
  const std::string root = fs::canonical(workspace.path()).string();
  workspacecfg::Scope scope;
  scope.ProjectUUID = "proj";
  scope.NamespaceUUID = "ns";
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), root, scope));
  task = std::make_unique<cmd::taskSandbox>(client.get(), workspace / "api");
  fs::path dir = ensure();
  write(dir, "README.md", "api, changed\n");
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update README.md\nKnowledge sync: ok");
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"api/README.md=api, changed\n"}));
  EXPECT_EQ(workspace.read("README.md"), "root\n");
  auto checkpoint = base::readFile(workspacecfg::SyncCheckpointPath(home.path(), root));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_NE(checkpoint->find("\"api/README.md\": \"" + base::sha256Hex("api, changed\n")),
            std::string::npos)
      << *checkpoint;
}

// The hidden files a promotion writes into before they take their names.
std::vector<std::string> partialFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

// A promotion stopped in the middle of a large file: the files before it stay written, the
// unfinished one is removed, nothing is uploaded, and the sandbox stays so that promoting again
// writes the rest.
TEST_F(TaskSandbox, AStoppedPromotionRemovesTheUnfinishedFile) {
  workspace.write("a.txt", "a\n");
  fs::path dir = ensure();
  write(dir, "a.txt", "changed\n");
  std::string image;
  for (int i = 0; image.size() < (size_t{6} << 20); ++i)
    image += "block " + std::to_string(i) + "\n";
  write(dir, "big.img", image);
  write(dir, "c.txt", "c\n");
  task->taskSandboxDirty = true;

  base::Context ctx = base::withCancel(bg());
  cmd::promotionProgress progress;
  int pieces = 0;
  std::vector<std::string> seen;
  task->pieceCopied = [&] {
    if (++pieces != 3)
      return;
    seen = partialFiles(workspace.path());
    EXPECT_EQ(progress.written, 1u);
    EXPECT_EQ(progress.planned, 3u);
    ctx.cancel();
  };
  auto stopped = task->promoteTaskSandbox(ctx, &progress);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->interrupted);
  EXPECT_EQ(stopped->summary, "Promotion interrupted: 1 of 3 files written.\n- update a.txt");
  EXPECT_EQ(pieces, 3) << "no piece after the stop";
  EXPECT_EQ(seen.size(), 1u) << "the file was being written";
  EXPECT_TRUE(partialFiles(workspace.path()).empty());
  EXPECT_EQ(workspace.read("a.txt"), "changed\n");
  EXPECT_FALSE(workspace.exists("big.img"));
  EXPECT_FALSE(workspace.exists("c.txt"));
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_EQ(task->taskSandboxDir, dir.string());
  EXPECT_TRUE(task->promotionIncomplete);

  task->pieceCopied = nullptr;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- update big.img\n"
                       "- update c.txt\n"
                       "- not uploaded big.img (too large)\n"
                       "Knowledge sync: ok");
  EXPECT_EQ(workspace.read("big.img"), image);
  EXPECT_EQ(uploaded(), std::vector<std::string>{"c.txt=c\n"});
}

// Files larger than a piece are compared with the working folder piece by piece: the user's
// change to the last byte counts, and the sandbox's very content found there is done already.
TEST_F(TaskSandbox, LargeFilesAreComparedWhole) {
  const std::string base(3 << 20, 'b');
  std::string ours(base);
  ours.back() = 't';
  std::string user(base);
  user.back() = 'u';
  workspace.write("theirs.bin", base);
  workspace.write("agreed.bin", base);
  fs::path dir = ensure();
  write(dir, "theirs.bin", ours);
  write(dir, "agreed.bin", ours);
  workspace.write("theirs.bin", user);
  workspace.write("agreed.bin", ours);
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n"
                       "- skipped theirs.bin (changed in the working folder since the task began)");
  EXPECT_EQ(workspace.read("theirs.bin"), user);
  EXPECT_EQ(workspace.read("agreed.bin"), ours);
}

// Git run by the fixtures and by the commands in the copy, with an identity of its own.
const std::string kGit = "git -c user.name=t -c user.email=t@example.com ";
std::string gitAs(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=t", "-c", "user.email=t@example.com"});
  return testsupport::git(dir, std::move(args));
}

// A repository whose app.py the user changed and whose notes.md they never committed.
void usersUncommittedWork(const TempDir& ws) {
  gitAs(ws.path(), {"init", "-q", "."});
  ws.write("app.py", "x = 1\n");
  ws.write("lib.py", "def f():\n    return 1\n");
  gitAs(ws.path(), {"add", "-A"});
  gitAs(ws.path(), {"commit", "-q", "-m", "first"});
  ws.write("app.py", "x = 1\ny = 2  # mine\n");
  ws.write("notes.md", "my notes\n");
}

// The file a summary line "- saved <what> of the copy's git ... to <path> (...)" names.
std::string savedFile(const std::string& summary) {
  const size_t to = summary.find(" to /");
  if (to == std::string::npos)
    return "";
  return summary.substr(to + 4, summary.find(' ', to + 4) - to - 4);
}

// Git in the copy that takes the user's uncommitted work out of the files (a stash whose pop
// the failing tests skipped, a commit on another branch and a checkout back, a plain stash)
// never reverts or deletes it in the working folder: the paths are kept as the user had them and
// named, the approved edit is promoted, and what the copy's git held is saved as a patch in the
// workspace's state folder, never in the working folder or its repository.
TEST_F(TaskSandbox, GitInTheCopyNeverCostsTheUsersWork) {
  struct Row {
    std::string name;
    std::string command;
    std::vector<std::string> kept;
    std::string saved;
  };
  const std::vector<Row> rows = {
      {"stash -u, tests fail, no pop",
       kGit + "stash -u -q && false && " + kGit + "stash pop",
       {"app.py", "notes.md"},
       "stash@{0}"},
      {"another branch and back",
       "git checkout -q -b wip && " + kGit + "commit -qam wip && git checkout -q -",
       {"app.py"},
       "branch wip (1 commit(s))"},
      {"stash of tracked changes", kGit + "stash -q", {"app.py"}, "stash@{0}"},
  };
  for (const Row& row : rows) {
    TempDir ws;
    usersUncommittedWork(ws);
    const std::string app = base::sha256Hex(ws.read("app.py"));
    const std::string notes = base::sha256Hex(ws.read("notes.md"));
    cmd::taskSandbox t(client.get(), ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    auto ran = cmd::executeShellActionDetailedInRoot(row.command, *dir, "off");
    ASSERT_TRUE(ran.result) << row.name;
    write(*dir, "lib.py", "def f():\n    return 2\n");
    t.noteAppliedEdits({cmd::CodeEdit{"lib.py", "update", "def f():\n    return 2\n"}});
    t.taskSandboxDirty = true;
    auto done = t.promoteTaskSandbox(bg());
    ASSERT_TRUE(done) << done.error().message();
    const std::string& summary = done->summary;
    EXPECT_TRUE(summary.starts_with("Promoted sandbox changes:\n- update lib.py\n")) << summary;
    for (const std::string& kept : row.kept)
      EXPECT_NE(summary.find("- kept " + kept +
                             ": your uncommitted work, changed in the copy by a command\n"),
                std::string::npos)
          << row.name << ": " << summary;
    EXPECT_EQ(base::sha256Hex(ws.read("app.py")), app) << row.name;
    EXPECT_EQ(base::sha256Hex(ws.read("notes.md")), notes) << row.name;
    EXPECT_EQ(ws.read("lib.py"), "def f():\n    return 2\n") << row.name;

    EXPECT_NE(summary.find("- saved " + row.saved + " of the copy's git"), std::string::npos)
        << row.name << ": " << summary;
    const std::string patch = savedFile(summary);
    EXPECT_TRUE(patch.starts_with(home.str())) << row.name << ": " << summary;
    EXPECT_NE(base::readFile(patch).value_or("").find("+y = 2  # mine"), std::string::npos)
        << row.name << ": " << patch;
    EXPECT_EQ(testsupport::git(ws.path(), {"stash", "list"}), "") << row.name;
    EXPECT_EQ(testsupport::git(ws.path(), {"branch", "--list", "wip"}), "") << row.name;
  }
}

// What the task changes on purpose is promoted: a file action deletes the user's untracked file,
// and a command's change of the user's changed file that is no return to the committed content
// (a formatter, an appended line) is written. A command that deletes the user's work is not.
TEST_F(TaskSandbox, TheTasksOwnChangesOfTheUsersWorkArePromoted) {
  usersUncommittedWork(workspace);
  workspace.write("scratch.txt", "draft\n");
  const fs::path dir = ensure();
  auto ran = cmd::executeShellActionDetailedInRoot("echo 'z = 3' >> app.py && rm scratch.txt",
                                                   dir.string(), "off");
  ASSERT_TRUE(ran.result);
  ASSERT_TRUE(cmd::executeFilesystemActionInRoot("delete notes.md", dir.string()));
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update app.py\n- delete notes.md\n"
                       "- kept scratch.txt: your uncommitted work, changed in the copy by a "
                       "command\nKnowledge sync: ok");
  EXPECT_EQ(workspace.read("app.py"), "x = 1\ny = 2  # mine\nz = 3\n");
  EXPECT_FALSE(workspace.exists("notes.md"));
  EXPECT_EQ(workspace.read("scratch.txt"), "draft\n");
}

// A committed file a command moved to a name git ignores (a file or a folder) is not deleted
// from the working folder: the promotion leaves its new place in the copy and names both.
TEST_F(TaskSandbox, AMoveToAnIgnoredNameIsNoDeletion) {
  struct Row {
    std::string command;
    std::string from;
    std::string to;
  };
  const std::vector<Row> rows = {
      {"mv .env.example .env", ".env.example", ".env"},
      {"mkdir -p out && mv data.csv out/", "data.csv", "out/data.csv"},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    ws.write(".gitignore", ".env\nout/\n");
    ws.write(".env.example", "KEY=\n");
    ws.write("data.csv", "a,b\n");
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "first"});
    cmd::taskSandbox t(client.get(), ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    ASSERT_TRUE(cmd::executeShellActionDetailedInRoot(row.command, *dir, "off").result);
    t.taskSandboxDirty = true;
    auto done = t.promoteTaskSandbox(bg());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(
        done->summary,
        "Promoted sandbox changes:\n- kept " + row.from + ": a command moved it to " + row.to +
            ", which git ignores and the promotion leaves in the copy\n" +
            "- not promoted 1 path(s) git ignores that commands wrote (tool output): " + row.to)
        << row.command;
    EXPECT_TRUE(ws.exists(row.from)) << row.command;
    EXPECT_FALSE(ws.exists(row.to)) << row.command;
  }
}

// Generated code in an ignored folder is delivered when the copy's git says it is wanted: a
// command force-added it, or the task's edit of .gitignore no longer ignores it. Kept back, it
// is named, and so is the promoted edit that imports it.
TEST_F(TaskSandbox, WantedOutputIsPromotedAndWhatStaysIsNamed) {
  const std::string make = "mkdir -p gen && echo 'X = 1' > gen/api_pb2.py && echo 1 > gen/x.tmp";
  home.write("excludes", "*.bak\n");
  home.write(".gitconfig",
             "[core]\n\texcludesFile = " + (home.path() / "excludes").string() + "\n");
  struct Row {
    std::string name;
    std::string command;
    bool unignore; // the task's edit removes gen/ from .gitignore
    std::string summary;
  };
  const std::vector<Row> rows = {
      {"force-added", make + " && git add -f gen/api_pb2.py", false,
       "- update app.py\n- update gen/api_pb2.py\n"
       "- not promoted 1 path(s) git ignores that commands wrote (tool output): gen/x.tmp\n"
       "- not uploaded gen/api_pb2.py (ignored by git)\n"},
      {"no longer ignored (the user's own excludes still hold)", make + " && echo x > swap.bak",
       true,
       "- update .gitignore\n- update app.py\n- update gen/api_pb2.py\n- update gen/x.tmp\n"
       "- not promoted 1 path(s) git ignores that commands wrote (tool output): swap.bak\n"},
      {"kept back and imported", make, false,
       "- update app.py\n- not promoted 2 path(s) git ignores that commands wrote (tool output): "
       "gen/api_pb2.py, gen/x.tmp\n- note: app.py imports gen/api_pb2.py, which is not promoted "
       "(tool output git ignores)\n"},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    ws.write(".gitignore", "gen/\n");
    ws.write("app.py", "X = 0\n");
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "first"});
    cmd::taskSandbox t(nullptr, ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    ASSERT_TRUE(cmd::executeShellActionDetailedInRoot(row.command, *dir, "off").result);
    std::vector<cmd::CodeEdit> edits = {{"app.py", "update", "from gen import api_pb2\n"}};
    if (row.unignore)
      edits.push_back({".gitignore", "update", "*.log\n"});
    for (const cmd::CodeEdit& e : edits)
      write(*dir, e.Path, e.Content);
    t.noteAppliedEdits(edits);
    t.taskSandboxDirty = true;
    auto done = t.promoteTaskSandbox(bg());
    ASSERT_TRUE(done) << done.error().message();
    std::string want = "Promoted sandbox changes:\n" + row.summary;
    want.pop_back();
    EXPECT_EQ(done->summary, want) << row.name;
    EXPECT_EQ(ws.exists("gen/api_pb2.py"),
              row.summary.find("update gen/api_pb2.py") != std::string::npos)
        << row.name;
  }
}

// Inside a submodule, what its own ignore rules ignore is tool output too (a crate's target/ and
// Cargo.lock): judged by the submodule's git, as uploads are, not written back.
TEST_F(TaskSandbox, ASubmodulesOwnIgnoreRulesHold) {
  TempDir origin;
  gitAs(origin.path(), {"init", "-q", "."});
  origin.write(".gitignore", "/target/\nCargo.lock\n");
  origin.write("src/lib.rs", "pub fn a() {}\n");
  gitAs(origin.path(), {"add", "-A"});
  gitAs(origin.path(), {"commit", "-q", "-m", "crate"});
  gitAs(workspace.path(), {"init", "-q", "."});
  gitAs(workspace.path(),
        {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.str(), "crate"});
  gitAs(workspace.path(), {"commit", "-q", "-m", "with the crate"});
  const fs::path dir = ensure();
  auto ran = cmd::executeShellActionDetailedInRoot(
      "mkdir -p crate/target/debug && echo bin > crate/target/debug/app && echo lock > "
      "crate/Cargo.lock && echo 'pub fn b() {}' >> crate/src/lib.rs",
      dir.string(), "off");
  ASSERT_TRUE(ran.result);
  EXPECT_TRUE(ran.result->Output.ends_with("sandbox_changes:\nmodified crate/src/lib.rs\n"
                                           "sandbox_preview:\ncrate/src/lib.rs\n"
                                           "1:pub fn a() {}\n2:pub fn b() {}"))
      << ran.result->Output;
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update crate/src/lib.rs\n"
                       "- not promoted 2 path(s) git ignores that commands wrote (tool output): "
                       "crate/Cargo.lock, crate/target/debug/app\nKnowledge sync: ok");
  EXPECT_FALSE(workspace.exists("crate/target"));
  EXPECT_FALSE(workspace.exists("crate/Cargo.lock"));
}

// Verification judges what the promotion will deliver: generated code a command left where git
// ignores it is not in the steps' copies, unless the task wants it (force-added); what commands
// installed (node_modules) stays, so a task that installs a dependency and uses it still passes.
TEST_F(TaskSandbox, VerificationRunsOnWhatWouldBePromoted) {
  TempDir tools;
  // compileall's stand-in: the edit imports the generated module and needs the installed package.
  tools.write("python",
              "#!/bin/sh\ntest -d node_modules/dep || { echo 'no dep'; exit 1; }\n"
              "if grep -q api_pb2 app.py && ! test -f gen/api_pb2.py; then\n"
              "  echo \"ModuleNotFoundError: No module named 'gen.api_pb2'\"; exit 1\nfi\n",
              0755);
  struct Row {
    std::string command;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"mkdir -p gen node_modules/dep && echo X=1 > gen/api_pb2.py && echo 1 > node_modules/dep/i",
       false},
      {"mkdir -p gen node_modules/dep && echo X=1 > gen/api_pb2.py && echo 1 > node_modules/dep/i"
       " && git add -f gen/api_pb2.py",
       true},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    ws.write(".gitignore", "gen/\nnode_modules/\n");
    ws.write("app.py", "X = 0\n");
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "first"});
    cmd::taskSandbox t(nullptr, ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    ASSERT_TRUE(cmd::executeShellActionDetailedInRoot(row.command, *dir, "off").result);
    const std::vector<cmd::CodeEdit> edits = {{"app.py", "update", "from gen import api_pb2\n"}};
    cmd::verificationOptions options;
    options.searchPathFirst = {tools.path()};
    options.leaveOut = [&t, &edits] { return t.keptBackFromVerification(edits); };
    auto applied = cmd::applyCodeEditsInRoot(bg(), edits, "fix", *dir, ws.path(), options);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->verificationFailed, !row.passes) << row.command << "\n" << applied->report;
    EXPECT_NE(applied->report.find(row.passes ? "- python compileall: ok"
                                              : "No module named 'gen.api_pb2'"),
              std::string::npos)
        << applied->report;
  }
}

} // namespace
