// The task sandbox: its making and clearing, and the promotion of its changes into the working
// folder with the upload of the written files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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
#include "cmd/runner/work_record.h"
#include "cmd/runtime/runtime.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "runner_core/sandbox_fixtures.h"
#include "support/aws_pairs.h"
#include "support/fake_service.h"
#include "support/git.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace {

namespace fs = std::filesystem;
using sandboxtest::bg;
using sandboxtest::editInCopy;
using sandboxtest::gitAs;
using sandboxtest::kGit;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::TempDir;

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
  // A private key without its header on the line after a public key's.
  pairs["keys.txt"] = testsupport::headerlessKeysFile();
  write(dir, "keys.txt", pairs["keys.txt"]);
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
  write(dir, "README.md", "api\nchanged\n");
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- update README.md\nKnowledge sync: ok");
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"api/README.md=api\nchanged\n"}));
  EXPECT_EQ(workspace.read("README.md"), "root\n");
  auto checkpoint = base::readFile(workspacecfg::SyncCheckpointPath(home.path(), root));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_NE(checkpoint->find("\"api/README.md\": \"" + base::sha256Hex("api\nchanged\n")),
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

// A run killed in the middle of a promotion leaves the twin of the file it was writing: the next
// task removes it, and never a file of the user's that is only named like one.
TEST_F(TaskSandbox, TheTwinOfAKilledPromotionIsRemovedByTheNextTask) {
  const std::string foreign = ".data.bin.tmp-0123456789ab";
  workspace.write(foreign, "the user's\n");
  fs::path dir = ensure();
  write(dir, "data.bin", std::string(size_t{6} << 20, 'd'));
  task->taskSandboxDirty = true;
  task->pieceCopied = [] { ::raise(SIGKILL); };
  const pid_t child = ::fork();
  if (child == 0) {
    (void)task->promoteTaskSandbox(bg());
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::vector<std::string> left = partialFiles(workspace.path());
  ASSERT_EQ(left.size(), 2u) << "the killed run's twin beside the user's file";

  cmd::taskSandbox next(client.get(), workspace.path());
  ASSERT_TRUE(next.ensureTaskSandbox());
  EXPECT_EQ(partialFiles(workspace.path()), std::vector<std::string>{foreign});
  EXPECT_EQ(workspace.read(foreign), "the user's\n");
  EXPECT_FALSE(workspace.exists("data.bin"));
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

// A repository whose app.py the user changed, whose CHANGELOG.rst they deleted and whose
// notes.md they never committed.
void usersUncommittedWork(const TempDir& ws) {
  gitAs(ws.path(), {"init", "-q", "."});
  ws.write("app.py", "x = 1\n");
  ws.write("lib.py", "def f():\n    return 1\n");
  ws.write("CHANGELOG.rst", "1.0\n");
  gitAs(ws.path(), {"add", "-A"});
  gitAs(ws.path(), {"commit", "-q", "-m", "first"});
  ws.write("app.py", "x = 1\ny = 2  # mine\n");
  ws.write("notes.md", "my notes\n");
  fs::remove(ws / "CHANGELOG.rst");
}

// The file a summary line "- saved <what> of the copy's git ... to <path> (...)" names.
std::string savedFile(const std::string& summary) {
  const size_t to = summary.find(" to /");
  if (to == std::string::npos)
    return "";
  return summary.substr(to + 4, summary.find(' ', to + 4) - to - 4);
}

// Git in the copy that takes the user's uncommitted work out of the files (a stash whose pop
// the failing tests skipped, a commit on another branch and a checkout back, a plain stash, a
// reset, a checkout of the files) never reverts, deletes or brings back a deleted file in the
// working folder: the paths are kept as the user had them and named, the approved edit is promoted,
// and what the copy's git held is saved as a patch in the workspace's state folder, never in the
// working folder or its repository.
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
      {"reset --hard", "git reset -q --hard", {"app.py"}, ""},
      {"checkout -- .", "git checkout -q -- .", {"app.py"}, ""},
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
    // A deletion is the user's work too.
    EXPECT_FALSE(ws.exists("CHANGELOG.rst")) << row.name;
    EXPECT_NE(summary.find("- kept CHANGELOG.rst (deleted): your uncommitted work"),
              std::string::npos)
        << row.name << ": " << summary;
    if (row.saved.empty())
      continue;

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

// A command that puts a file of the user's back as git checks it out (its line ends, an
// expanded identifier, another encoding, at any size) changed it back to its committed content:
// the user's file is kept. A change of the command's own is written.
TEST_F(TaskSandbox, AChangeBackToTheCommittedContentIsJudgedByGitsRule) {
  auto utf16 = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii)
      out += std::string{c, '\0'};
    return out;
  };
  std::string big17(size_t{17} << 20, 'r');
  std::string big22(size_t{22} * 1000 * 1000, 'c');
  for (size_t i = 0; i < big22.size(); i += 100)
    big22[i] = '\n';
  auto changedLast = [](std::string text) {
    text.back() = 'u';
    return text;
  };
  struct Row {
    std::string name;
    std::string attributes;
    std::string path;
    std::string committed; // as the working folder held it when it was committed
    std::string users;
    std::string command;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"eol=crlf", "*.sh text eol=crlf\n", "run.sh", "echo a\r\n", "echo a\r\necho mine\r\n",
       "git reset -q --hard", true},
      {"ident", "*.c ident\n", "main.c", "/* $Id$ */\nint x;\n", "/* $Id$ */\nint x, mine;\n",
       "git checkout -- .", true},
      {"working-tree-encoding", "*.txt text working-tree-encoding=UTF-16LE\n", "notes.txt",
       utf16("hello\n"), utf16("hello mine\n"), "git reset -q --hard", true},
      {"17 MiB", "", "data/big.bin", big17, changedLast(big17), "git reset -q --hard", true},
      {"22 MB", "", "data/big.csv", big22, changedLast(big22), "git checkout -- .", true},
      {"eol=crlf, the copy's attributes changed too", "*.sh text eol=crlf\n", "run.sh",
       "echo a\r\n", "echo a\r\necho mine\r\n",
       "git reset -q --hard && echo '*.sh -text' >> .gitattributes", true},
      {"eol=crlf, a line of the command's", "*.sh text eol=crlf\n", "run.sh", "echo a\r\n",
       "echo a\r\necho mine\r\n", "printf 'echo agent\\r\\n' >> run.sh", false},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    if (!row.attributes.empty())
      ws.write(".gitattributes", row.attributes);
    ws.write(row.path, row.committed);
    ws.write("lib.py", "def f():\n    return 1\n");
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "first"});
    ws.write(row.path, row.users);
    cmd::taskSandbox t(client.get(), ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    auto ran = cmd::executeShellActionDetailedInRoot(row.command, *dir, "off");
    ASSERT_TRUE(ran.result && ran.result->ExitCode == 0) << row.name;
    ASSERT_NE(base::readFile(fs::path(*dir) / row.path).value_or(""), row.users) << row.name;
    write(*dir, "lib.py", "def f():\n    return 2\n");
    t.noteAppliedEdits({cmd::CodeEdit{"lib.py", "update", "def f():\n    return 2\n"}});
    t.taskSandboxDirty = true;
    auto done = t.promoteTaskSandbox(bg());
    ASSERT_TRUE(done) << done.error().message();
    const bool kept = done->summary.find("- kept " + row.path +
                                         ": your uncommitted work, changed in the copy by a "
                                         "command\n") != std::string::npos;
    EXPECT_EQ(kept, row.kept) << row.name << ": " << done->summary;
    if (row.kept)
      EXPECT_TRUE(ws.read(row.path) == row.users) << row.name;
    else
      EXPECT_NE(done->summary.find("- update " + row.path + "\n"), std::string::npos)
          << row.name << ": " << done->summary;
    EXPECT_EQ(ws.read("lib.py"), "def f():\n    return 2\n") << row.name;
  }
}

// Commands, and the program's own git on a copy, run as they would without namespaces while
// this lives.
struct WithoutNamespaces {
  WithoutNamespaces() {
    platform::isolation::setAvailabilityForTesting(
        platform::isolation::Availability{false, "", "switched off"});
  }
  ~WithoutNamespaces() { platform::isolation::setAvailabilityForTesting(std::nullopt); }
  WithoutNamespaces(const WithoutNamespaces&) = delete;
  WithoutNamespaces& operator=(const WithoutNamespaces&) = delete;
};

// The program's own git on the copy at a promotion starts nothing the copy's configuration
// names and ends within its bounds, with namespaces and without: a verifier of signatures for a
// signed commit planted as the stash, an include of a named pipe that never answers, a
// configuration git cannot list the filters of. What it could not give back is named, and the
// user's work stays.
TEST_F(TaskSandbox, GitOnTheCopyStartsNothingItsConfigurationNames) {
  TempDir outside;
  const std::string marker = (outside / "verifier-ran").string();
  const std::string plantSigned =
      "tree=$(git write-tree) && id=$(printf 'tree %s\\nparent %s\\nauthor t <t@e> 0 "
      "+0000\\ncommitter t <t@e> 0 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n "
      "-----END PGP SIGNATURE-----\\n\\nsigned\\n' \"$tree\" \"$(git rev-parse HEAD)\" | git "
      "hash-object -t commit -w --stdin) && git update-ref --create-reflog refs/stash \"$id\" && "
      "printf '#!/bin/sh\\ntouch " +
      marker +
      "\\n' > .git/v.sh && chmod +x .git/v.sh && git config log.showSignature true && "
      "git config gpg.program ./.git/v.sh";
  struct Row {
    std::string name;
    std::string command;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"a signed stash and a verifier", plantSigned, "- not saved stash@{0}: "},
      {"an include of a named pipe",
       kGit + "stash -q && mkfifo .git/cfg.fifo && git config include.path cfg.fifo",
       "- not saved what the copy's git held: the copy's git configuration (.git/config) "
       "includes other files\n"},
      {"filters that cannot be listed", kGit + "stash -q && printf '[filter\\n' >> .git/config",
       "- not saved what the copy's git held: the copy's content filters could not be listed: "
       "fatal: bad config line"},
  };
  for (bool confined : {true, false}) {
    std::optional<WithoutNamespaces> without;
    if (!confined)
      without.emplace();
    for (const Row& row : rows) {
      const std::string name = row.name + (confined ? "" : " (no namespaces)");
      TempDir ws;
      usersUncommittedWork(ws);
      const std::string app = ws.read("app.py");
      cmd::taskSandbox t(client.get(), ws.path());
      auto dir = t.ensureTaskSandbox();
      ASSERT_TRUE(dir) << dir.error().message();
      auto ran = cmd::executeShellActionDetailedInRoot(row.command, *dir, "off");
      ASSERT_TRUE(ran.result && ran.result->ExitCode == 0)
          << name << ": " << (ran.result ? ran.result->Output : "");
      write(*dir, "lib.py", "def f():\n    return 2\n");
      t.noteAppliedEdits({cmd::CodeEdit{"lib.py", "update", "def f():\n    return 2\n"}});
      t.taskSandboxDirty = true;
      const auto began = std::chrono::steady_clock::now();
      auto done = t.promoteTaskSandbox(bg());
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << name;
      EXPECT_NE(done->summary.find(row.line), std::string::npos) << name << ": " << done->summary;
      EXPECT_FALSE(fs::exists(marker)) << name;
      EXPECT_EQ(ws.read("app.py"), app) << name;
      EXPECT_EQ(ws.read("lib.py"), "def f():\n    return 2\n") << name;
    }
  }
}

// A stash too large to give back (an untracked 40 MiB file of random bytes, whose binary patch
// is larger still) is named with what it held, and neither the program's memory nor the state
// folder takes it. The file is written in pieces so that the test's own peak stays below what
// the program would need to hold the patch.
TEST_F(TaskSandbox, AStashOverTheBoundIsNamedNotSaved) {
  usersUncommittedWork(workspace);
  {
    std::ofstream out(workspace.path() / "data.bin", std::ios::binary);
    std::string piece(size_t{1} << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int n = 0; n < 40; ++n) {
      for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(piece.data() + i, &x, 8);
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  const std::string data = *base::sha256FileHex(workspace.path() / "data.bin");
  const fs::path dir = ensure();
  auto ran = cmd::executeShellActionDetailedInRoot(kGit + "stash -u -q", dir.string(), "off");
  ASSERT_TRUE(ran.result && ran.result->ExitCode == 0);
  task->taskSandboxDirty = true;
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const std::string summary = promote();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // A machine too loaded to write the patch within git's bound names that reason instead.
  const std::string held = "; it held CHANGELOG.rst, app.py, data.bin, notes.md";
  EXPECT_TRUE(summary.ends_with("\n- not saved stash@{0}: over 16.0 MiB" + held) ||
              summary.ends_with("\n- not saved stash@{0}: git did not answer within 15s" + held))
      << summary;
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";
  EXPECT_EQ(*base::sha256FileHex(workspace.path() / "data.bin"), data);
  uintmax_t givenBack = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.path(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file())
      givenBack += it->file_size();
  EXPECT_LT(givenBack, uintmax_t{16} << 20);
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

// A repository inside the working folder, with the user's uncommitted work in it: a changed
// tracked file and an untracked one.
struct nestedRepository {
  std::string folder;
  std::vector<std::string> usersFiles;
};

// The working folder holds a repository of its own at `kind`'s usual place: a submodule, a clone
// of a library that is no submodule, or a linked worktree of the top repository.
nestedRepository nestedWithUsersWork(const TempDir& ws, const TempDir& origin,
                                     const std::string& kind) {
  gitAs(origin.path(), {"init", "-q", "-b", "main", "."});
  origin.write("src/lib.rs", "pub fn a() {}\n");
  origin.write("README.md", "crate\n");
  gitAs(origin.path(), {"add", "-A"});
  gitAs(origin.path(), {"commit", "-q", "-m", "crate"});
  gitAs(ws.path(), {"init", "-q", "-b", "main", "."});
  ws.write("app.py", "x = 1\n");
  std::string folder;
  if (kind == "submodule") {
    folder = "crate";
    gitAs(ws.path(),
          {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.str(), folder});
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "with the crate"});
  } else if (kind == "clone") {
    folder = "deps/lru";
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "app"});
    gitAs(ws.path(), {"clone", "-q", origin.str(), folder});
  } else {
    folder = "wt/feature";
    ws.write("src/lib.rs", "pub fn a() {}\n");
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "app"});
    gitAs(ws.path(), {"worktree", "add", "-q", "-b", "feature", folder});
  }
  ws.write(folder + "/src/lib.rs", "pub fn a() {}\npub fn mine() {}\n");
  ws.write(folder + "/NOTES-user.md", "my notes\n");
  return {folder, {folder + "/src/lib.rs", folder + "/NOTES-user.md"}};
}

// Git run in a submodule, a nested clone or a linked worktree of the copy acts on that
// repository, never on the one around it, and the user's work there is kept as in the top one:
// the files stand byte for byte, named, and what the copy's git of that repository gained is
// given back as a patch that applies there.
TEST_F(TaskSandbox, EveryRepositoryOfTheCopyKeepsTheUsersWork) {
  struct Row {
    std::string command; // run in the nested repository's folder
    bool stashed;
  };
  const std::vector<Row> rows = {
      {kGit + "stash -u -q && false && " + kGit + "stash pop", true},
      {"git reset -q --hard && git clean -fdxq", false},
  };
  for (const std::string kind : {"submodule", "clone", "worktree"}) {
    for (const Row& row : rows) {
      const std::string name = kind + ": " + row.command;
      TempDir ws, origin;
      const nestedRepository nested = nestedWithUsersWork(ws, origin, kind);
      std::map<std::string, std::string> hashes;
      for (const std::string& f : nested.usersFiles)
        hashes[f] = base::sha256Hex(ws.read(f));
      cmd::taskSandbox t(client.get(), ws.path());
      auto dir = t.ensureTaskSandbox();
      ASSERT_TRUE(dir) << dir.error().message();
      auto ran = cmd::executeShellActionDetailedInRoot("cd " + nested.folder + " && " + row.command,
                                                       *dir, "off");
      ASSERT_TRUE(ran.result) << name;
      write(*dir, "app.py", "x = 2\n");
      t.noteAppliedEdits({cmd::CodeEdit{"app.py", "update", "x = 2\n"}});
      t.taskSandboxDirty = true;
      auto done = t.promoteTaskSandbox(bg());
      ASSERT_TRUE(done) << name << ": " << done.error().message();
      const std::string& summary = done->summary;
      EXPECT_TRUE(summary.starts_with("Promoted sandbox changes:\n- update app.py\n"))
          << name << ": " << summary;
      for (const auto& [file, hash] : hashes) {
        EXPECT_EQ(base::sha256Hex(ws.read(file)), hash) << name << ": " << file;
        EXPECT_NE(summary.find("- kept " + file + ": your uncommitted work"), std::string::npos)
            << name << ": " << summary;
      }
      EXPECT_EQ(testsupport::git(ws.path(), {"stash", "list"}), "") << name;
      if (!row.stashed)
        continue;
      EXPECT_NE(summary.find("- saved stash@{0} of " + nested.folder + "/ in the copy"),
                std::string::npos)
          << name << ": " << summary;
      // The patch brings the user's work back where it was taken out.
      const std::string patch = savedFile(summary);
      EXPECT_NE(summary.find("(git -C " + nested.folder + " apply " + patch + ")"),
                std::string::npos)
          << name << ": " << summary;
      gitAs(ws / nested.folder, {"stash", "-u", "-q"});
      gitAs(ws / nested.folder, {"apply", patch});
      for (const auto& [file, hash] : hashes)
        EXPECT_EQ(base::sha256Hex(ws.read(file)), hash) << name << ": applied " << file;
    }
  }
}

// A folder whose `.git` file names a repository that is not there (a submodule's folder copied
// with `cp -r`) is plain content of the repository around it, as git lists it: the user's
// untracked file there is the user's work, and a command's removal of it is not promoted.
TEST_F(TaskSandbox, NothingOfARepositoryWithoutGitInTheCopyIsDeleted) {
  gitAs(workspace.path(), {"init", "-q", "."});
  workspace.write("app.py", "x = 1\n");
  gitAs(workspace.path(), {"add", "-A"});
  gitAs(workspace.path(), {"commit", "-q", "-m", "app"});
  workspace.write("lib/.git", "gitdir: /nonexistent/modules/lib\n");
  workspace.write("lib/lru.go", "package lru\n");
  const fs::path dir = ensure();
  ASSERT_TRUE(cmd::executeShellActionDetailedInRoot("rm lib/lru.go", dir.string(), "off").result);
  task->taskSandboxDirty = true;
  EXPECT_EQ(promote(), "Promoted sandbox changes:\n- kept lib/lru.go: your uncommitted work, "
                       "changed in the copy by a command");
  EXPECT_EQ(workspace.read("lib/lru.go"), "package lru\n");
}

// A later change of a file whose user's change a command took out first was made on the committed
// content: it is joined with the user's file by a three-way merge, or, where the two conflict,
// the user's file stays and the task's change is given back as a patch that applies to it. A
// change made on the user's file (no git command) is written as it stands.
TEST_F(TaskSandbox, ALaterChangeOfTheUsersFileIsMergedWithIt) {
  const std::string committed =
      "import os\n\n\ndef a():\n    return 1\n\n\ndef b():\n    return 2\n";
  const std::string users = "import os\n\n\ndef a():\n    return 1\n\n\ndef b():\n    return 3\n";
  const std::string edited = "import os\nimport sys\n\n\ndef a():\n    return 1\n\n\ndef b():\n"
                             "    return 2\n";
  struct Row {
    std::string name;
    std::string command;             // run before the approved edit, if any
    std::optional<std::string> edit; // the approved edit's content of functions.py
    std::string line;                // the summary's line for functions.py
    std::string result;              // functions.py in the working folder afterwards
  };
  const std::string merged = "import os\nimport sys\n\n\ndef a():\n    return 1\n\n\ndef b():\n"
                             "    return 3\n";
  const std::vector<Row> rows = {
      {"stash, failing tests, approved edit on the committed content",
       kGit + "stash -u -q && false && " + kGit + "stash pop", edited,
       "- merged functions.py: your uncommitted work and the task's change", merged},
      {"stash, an added import, refused pop",
       kGit +
           "stash -q && echo 'import sys' > x && cat functions.py >> x && mv x functions.py && " +
           kGit + "stash pop",
       std::nullopt, "- merged functions.py: your uncommitted work and the task's change",
       "import sys\n" + users},
      {"stash, a formatter, no pop",
       kGit + "stash -q && sed -i 's/return 1/return (1)/' functions.py", std::nullopt,
       "- merged functions.py: your uncommitted work and the task's change",
       base::replaceAll(users, "return 1", "return (1)")},
      {"stash, a conflicting line, no pop",
       kGit + "stash -q && sed -i 's/return 2/return 4/' functions.py", std::nullopt,
       "- kept functions.py: your uncommitted work; the task's change conflicts with it and is "
       "saved to ",
       users},
      {"no git command: the approved edit of the user's own lines", "true",
       base::replaceAll(users, "return 3", "return 5"), "- update functions.py",
       base::replaceAll(users, "return 3", "return 5")},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    ws.write("functions.py", committed);
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "first"});
    ws.write("functions.py", users);
    cmd::taskSandbox t(nullptr, ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    ASSERT_TRUE(cmd::executeShellActionDetailedInRoot(row.command, *dir, "off").result) << row.name;
    if (row.edit)
      editInCopy(t, "functions.py", *row.edit);
    t.taskSandboxDirty = true;
    auto done = t.promoteTaskSandbox(bg());
    ASSERT_TRUE(done) << row.name << ": " << done.error().message();
    EXPECT_NE(done->summary.find(row.line), std::string::npos) << row.name << ": " << done->summary;
    EXPECT_EQ(ws.read("functions.py"), row.result) << row.name;
    if (row.line.starts_with("- update")) {
      EXPECT_EQ(done->summary.find("saved"), std::string::npos)
          << row.name << ": " << done->summary;
    }
    if (!row.line.starts_with("- kept"))
      continue;
    // The task's change applies to the user's file, its conflict marked.
    const std::string summary = done->summary;
    const size_t to = summary.find(" is saved to ");
    ASSERT_NE(to, std::string::npos) << summary;
    const std::string patch = summary.substr(to + 13, summary.find(' ', to + 13) - to - 13);
    gitAs(ws.path(), {"apply", patch});
    const std::string applied = ws.read("functions.py");
    EXPECT_NE(applied.find("<<<<<<< your uncommitted work\n    return 3\n=======\n    return 4\n"
                           ">>>>>>> the task's change\n"),
              std::string::npos)
        << applied;
  }
}

// A file of the user's that a command moved (git mv, mv) is promoted as the move: the old name
// goes, the new one holds the user's work, and the working folder builds as the copy did.
TEST_F(TaskSandbox, AMoveOfTheUsersFileIsPromotedAsAMove) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> committed;
    std::pair<std::string, std::string> users; // the file the user changed, and its content
    std::string command;
    std::string to;
    std::vector<std::string> build;
  };
  const std::map<std::string, std::string> goModule = {
      {"go.mod", "module example.com/lru\n\ngo 1.19\n"},
      {"lru.go", "package lru\n\n// New makes a cache.\nfunc New() int {\n\treturn 1\n}\n"}};
  const std::pair<std::string, std::string> goUsers = {
      "lru.go", "package lru\n\n// New makes a cache.\nfunc New() int {\n\treturn 1\n}\n\n"
                "// Mine is the user's.\nfunc Mine() int { return 2 }\n"};
  const std::map<std::string, std::string> pyPackage = {
      {"app.py", "import util\n\nprint(util.f())\n"},
      {"util.py", "def f():\n    return 1\n\n\ndef g():\n    return 2\n"}};
  const std::pair<std::string, std::string> pyUsers = {
      "util.py",
      "def f():\n    return 1\n\n\ndef g():\n    return 2\n\n\ndef mine():\n    return 3\n"};
  const std::string pyFix = "sed -i 's/util/helpers/g' app.py";
  const std::vector<Row> rows = {
      {"go, git mv",
       goModule,
       goUsers,
       "git mv lru.go cache.go",
       "cache.go",
       {"go", "build", "./..."}},
      {"go, mv", goModule, goUsers, "mv lru.go cache.go", "cache.go", {"go", "build", "./..."}},
      {"python, git mv",
       pyPackage,
       pyUsers,
       "git mv util.py helpers.py && " + pyFix,
       "helpers.py",
       {"python3", "app.py"}},
      {"python, mv",
       pyPackage,
       pyUsers,
       "mv util.py helpers.py && " + pyFix,
       "helpers.py",
       {"python3", "app.py"}},
  };
  for (const Row& row : rows) {
    TempDir ws;
    gitAs(ws.path(), {"init", "-q", "."});
    for (const auto& [path, text] : row.committed)
      ws.write(path, text);
    gitAs(ws.path(), {"add", "-A"});
    gitAs(ws.path(), {"commit", "-q", "-m", "first"});
    ws.write(row.users.first, row.users.second);
    cmd::taskSandbox t(nullptr, ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    ASSERT_TRUE(cmd::executeShellActionDetailedInRoot(row.command, *dir, "off").result) << row.name;
    t.taskSandboxDirty = true;
    auto done = t.promoteTaskSandbox(bg());
    ASSERT_TRUE(done) << row.name << ": " << done.error().message();
    EXPECT_NE(done->summary.find("- moved " + row.users.first + " -> " + row.to +
                                 ": your uncommitted work moved with it"),
              std::string::npos)
        << row.name << ": " << done->summary;
    EXPECT_EQ(done->summary.find("- kept"), std::string::npos) << row.name << ": " << done->summary;
    EXPECT_FALSE(ws.exists(row.users.first)) << row.name;
    EXPECT_EQ(ws.read(row.to), row.users.second) << row.name;
    platform::ProcessOptions options;
    options.dir = ws.path();
    options.combineOutput = true;
    auto built = platform::runProcess(row.build, options);
    ASSERT_TRUE(built) << row.name;
    EXPECT_TRUE(built->success()) << row.name << ": " << built->out;
  }
}

// A command that moves HEAD in any repository (a submodule update to the recorded commit, a
// checkout of another branch) is told; what the move brought is not written over the working
// folder but given back as a patch, and a task's edit of such a file refuses the promotion. The
// task's own commit on top of HEAD is its change, promoted.
TEST_F(TaskSandbox, WhatAMovedHeadBroughtIsNotWritten) {
  struct Row {
    std::string name;
    bool submodule;
    std::string command;
    bool editReadme; // the task's approved edit of the file the move changed
    std::string repository;
    std::string file; // the file the move changed
  };
  const std::vector<Row> rows = {
      {"submodule update", true, "git submodule update --init --recursive -q", false, "crate",
       "crate/README.md"},
      {"checkout main at the top", false, kGit + "stash -q; git checkout -q main && true", false,
       "HEAD", "README.md"},
      {"checkout main, then an edit of what it brought", false, "git checkout -q main", true,
       "HEAD", "README.md"},
      {"a commit of the task's own", false,
       "echo more >> README.md && " + kGit + "commit -qam more", false, "", "README.md"},
  };
  for (const Row& row : rows) {
    TempDir ws, origin;
    std::string folder = ".";
    if (row.submodule) {
      gitAs(origin.path(), {"init", "-q", "-b", "main", "."});
      origin.write("README.md", "old\n");
      gitAs(origin.path(), {"add", "-A"});
      gitAs(origin.path(), {"commit", "-q", "-m", "recorded"});
      gitAs(ws.path(), {"init", "-q", "-b", "main", "."});
      gitAs(ws.path(),
            {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.str(), "crate"});
      gitAs(ws.path(), {"commit", "-q", "-m", "with the crate"});
      folder = "crate";
    } else {
      gitAs(ws.path(), {"init", "-q", "-b", "main", "."});
      ws.write("README.md", "old\n");
      gitAs(ws.path(), {"add", "-A"});
      gitAs(ws.path(), {"commit", "-q", "-m", "main"});
      gitAs(ws.path(), {"checkout", "-q", "-b", "feature"});
    }
    // The user's newest commit, which the superproject (or main) does not hold.
    ws.write(row.file, "new\n");
    gitAs(ws / folder, {"commit", "-qam", "newest"});
    const std::string head = testsupport::git(ws / folder, {"rev-parse", "HEAD"}).substr(0, 7);
    cmd::taskSandbox t(nullptr, ws.path());
    auto dir = t.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    ASSERT_TRUE(cmd::executeShellActionDetailedInRoot(row.command, *dir, "off").result) << row.name;
    if (row.editReadme) {
      write(*dir, row.file, "old, edited\n");
      t.noteAppliedEdits({cmd::CodeEdit{row.file, "update", "old, edited\n"}});
    }
    write(*dir, "app.py", "x = 1\n");
    t.noteAppliedEdits({cmd::CodeEdit{"app.py", "create", "x = 1\n"}});
    t.taskSandboxDirty = true;
    auto done = t.promoteTaskSandbox(bg());
    if (row.editReadme) {
      ASSERT_FALSE(done) << row.name << ": " << done->summary;
      EXPECT_TRUE(done.error().message().starts_with(
          "Promotion refused: a command moved HEAD from " + head + " to "))
          << done.error().message();
      EXPECT_FALSE(ws.exists("app.py")) << row.name;
      EXPECT_EQ(ws.read(row.file), "new\n") << row.name;
      continue;
    }
    ASSERT_TRUE(done) << row.name << ": " << done.error().message();
    const std::string& summary = done->summary;
    EXPECT_TRUE(ws.exists("app.py")) << row.name;
    if (row.repository.empty()) {
      EXPECT_EQ(summary.find("moved"), std::string::npos) << row.name << ": " << summary;
      EXPECT_EQ(ws.read(row.file), "new\nmore\n") << row.name;
      continue;
    }
    EXPECT_NE(summary.find("- a command moved " + row.repository + " from " + head + " to "),
              std::string::npos)
        << row.name << ": " << summary;
    EXPECT_NE(summary.find("; the working folder stays at " + head + "\n"), std::string::npos)
        << row.name << ": " << summary;
    EXPECT_NE(summary.find("- not written " + row.file + " (it differs only through that move)\n"),
              std::string::npos)
        << row.name << ": " << summary;
    EXPECT_EQ(ws.read(row.file), "new\n") << row.name;
    EXPECT_EQ(testsupport::git(ws / folder, {"status", "--porcelain", "--", "README.md"}), "")
        << row.name;
    // The patch is what the move brought, to apply where the working folder stands.
    const size_t to = summary.find(" brought to ");
    ASSERT_NE(to, std::string::npos) << summary;
    const std::string patch = summary.substr(to + 12, summary.find(' ', to + 12) - to - 12);
    gitAs(ws / folder, {"apply", patch});
    EXPECT_EQ(ws.read(row.file), "old\n") << row.name;
  }
}

// A Go module's build judged by a stand-in `go test` that reports each file holding a conflict
// marker or the text `bad code` as a compiler does, and fails then.
const std::string kStandInGo =
    "#!/bin/sh\n"
    "for f in $(find . -name '*.go' | sort); do\n"
    "  if grep -q -e '^<<<<<<<' -e 'bad code' \"$f\"; then echo \"$f:1:1: syntax error\"; bad=1; "
    "fi\n"
    "done\n"
    "if [ -n \"$bad\" ]; then printf 'FAIL\\texample.com/lru [build failed]\\n'; exit 1; fi\n"
    "printf 'ok  \\texample.com/lru\\t0.01s\\n'\n";

// A failing step is excused only by the same failure in the project as the task found it: what
// the task's commands broke before the edits counts against them.
TEST_F(TaskSandbox, AFailureIsExcusedOnlyByTheProjectAsTheTaskFoundIt) {
  TempDir bin;
  bin.write("go", kStandInGo, 0755);
  const std::string git = "git -c user.name=t -c user.email=t@example.com ";
  struct Row {
    const char* name;
    std::string brokenAtStart; // broken.go in the working folder ("" for none)
    std::string command;       // run in the copy before the edits
    std::string docGo;         // the edit of doc.go
    std::string want;
    bool failed;
  };
  const std::string harmless = "package lru\n\n// Package lru caches.\n";
  const Row rows[] = {
      {"a stash pop that conflicts", "",
       git + "stash -q && echo '// agent fix' >> lru.go && " + git + "commit -qam fix && " + git +
           "stash pop",
       harmless, "- go test: failed (exit 1)\n", true},
      {"an appended bad line", "", "echo 'bad code' >> lru.go", harmless,
       "- go test: failed (exit 1)\n", true},
      {"a codemod", "", "sed -i 's/^package lru$/bad code/' lru.go cache.go", harmless,
       "- go test: failed (exit 1)\n", true},
      {"failing at the start, a new error in the edited file", "bad code\n", "true",
       "package lru\n\nvar _ = x // bad code\n", "- go test: failed (exit 1)\n", true},
      {"failing the same way before and after", "bad code\n", "true", harmless,
       "- go test: failed before this change too (not counted)\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir ws;
    testsupport::git(ws.path(), {"init", "-q", "."});
    ws.write("go.mod", "module example.com/lru\n");
    ws.write("lru.go", "package lru\n\nfunc Get() int { return 1 }\n");
    ws.write("cache.go", "package lru\n");
    ws.write("doc.go", "package lru\n");
    testsupport::git(ws.path(), {"add", "-A"});
    testsupport::git(ws.path(), {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
                                 "-qm", "start"});
    ws.write("lru.go", "package lru\n\nfunc Get() int { return 1 }\n\n// local note\n");
    if (!row.brokenAtStart.empty())
      ws.write("broken.go", row.brokenAtStart);
    cmd::taskSandbox sb(nullptr, ws.path());
    auto dir = sb.ensureTaskSandbox();
    ASSERT_TRUE(dir) << dir.error().message();
    platform::ProcessOptions o;
    o.dir = *dir;
    o.combineOutput = true;
    auto ran = platform::runProcess({"bash", "-c", row.command}, o);
    ASSERT_TRUE(ran);

    const std::vector<cmd::CodeEdit> change = {{"doc.go", "update", row.docGo}};
    cmd::verificationOptions options;
    options.searchPathFirst = {bin.path()};
    options.asTaskFoundIt = [&sb] { return sb.asTaskFoundIt(); };
    auto applied = cmd::applyCodeEditsInRoot(bg(), change, "fix", *dir, ws.path(), options);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->verificationFailed, row.failed) << applied->report;
    EXPECT_NE(applied->report.find(row.want), std::string::npos) << applied->report;
  }
}

} // namespace
