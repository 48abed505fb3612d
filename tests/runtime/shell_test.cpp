// Shell actions: prefixes, the process and its deadline, sandbox copies and change reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/shell.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

// `bash -l` reads the login profile of HOME: a developer's own must not shape the results.
struct QuietHome {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
};

TEST(ShellPrefixes, ParsesInAnyOrder) {
  struct Case {
    std::string in;
    std::string command, dir;
    std::chrono::nanoseconds timeout;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"-- cwd=pkg timeout=5s go test ./...", "go test ./...", "pkg", 5s, ""},
      {"timeout=5s -- ls", "ls", "", 5s, ""},
      {"timeout=24h ls", "ls", "", 24h, ""},
      {"timeout=2562047h ls", "ls", "", 24h, ""}, // the longest duration there is: a day
      {"cwd=a cwd=b pwd", "pwd", "b", 30s, ""},
      {"cwd=/abs//x/ ls", "ls", "/abs/x", 30s, ""},
      {"  echo  a ", "echo  a", "", 30s, ""},
      {"timeout=0s ls", "", "", 0s, "timeout must be positive"},
      {"timeout=soon ls", "", "", 0s, R"(invalid timeout "soon")"},
      {"timeout= ls", "", "", 0s, "timeout requires a duration"},
      {"cwd= ls", "", "", 0s, "cwd requires a path"},
      {"cwd=../x ls", "", "", 0s, R"(path "../x" escapes the current workspace)"},
  };
  for (const Case& c : cases) {
    auto got = cmd::parseShellRuntimeCommand(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->command, c.command) << c.in;
    EXPECT_EQ(got->directory, c.dir) << c.in;
    EXPECT_EQ(got->timeout, c.timeout) << c.in;
  }
}

TEST(ShellRun, ExitStatusAndTimeout) {
  QuietHome quiet;
  TempDir root;
  auto exit3 = cmd::executeShellActionDetailedInRoot("exit 3", root.str(), "off");
  ASSERT_TRUE(exit3.result.has_value());
  ASSERT_TRUE(exit3.error.has_value());
  EXPECT_EQ(exit3.error->message(), "exit status 3");
  EXPECT_EQ(exit3.result->ExitCode, 3);
  EXPECT_TRUE(base::hasPrefix(exit3.result->Output, "sandbox: "));

  // A child holding the output pipe does not keep the runner waiting: the group is killed.
  auto start = std::chrono::steady_clock::now();
  auto slow = cmd::executeShellActionDetailedInRoot("timeout=300ms (sleep 60 &) ; sleep 60",
                                                    root.str(), "off");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(slow.result.has_value());
  ASSERT_TRUE(slow.error.has_value());
  EXPECT_EQ(slow.error->message(), "command timed out after 300ms");
  EXPECT_TRUE(slow.result->TimedOut);
  EXPECT_EQ(slow.result->ExitCode, -1);
}

TEST(ShellRun, ACanceledContextStopsTheCommand) {
  QuietHome quiet;
  TempDir root;
  TempDir marks;
  const fs::path started = marks.path() / "started";
  base::Context ctx = base::withCancel(base::Context::background());
  // Canceled once the command is surely running.
  std::thread canceler([ctx, started] {
    for (int i = 0; i < 2000 && !fs::exists(started); ++i)
      std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  auto stopped = cmd::executeShellActionDetailedInRoot("echo begun; touch '" + started.string() +
                                                           "'; (sleep 60 &) ; sleep 60",
                                                       root.str(), "off", ctx);
  canceler.join();
  ASSERT_TRUE(stopped.result.has_value());
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_TRUE(base::is(*stopped.error, base::ErrCanceled())) << stopped.error->message();
  EXPECT_EQ(stopped.result->ExitCode, -1);
  EXPECT_FALSE(stopped.result->TimedOut);
  EXPECT_NE(stopped.result->Output.find("begun"), std::string::npos) << stopped.result->Output;
}

TEST(ShellRun, OutputIsBoundedWhileReadWithTheSameResult) {
  QuietHome quiet;
  TempDir dir;
  struct Case {
    std::string name;
    std::string command;  // writes the output
    std::string expected; // the whole output it writes
  };
  const std::vector<Case> cases = {
      {"50 MB", "head -c 52428800 /dev/zero | tr '\\0' a", std::string(52428800, 'a')},
      {"16384 bytes and a line feed", "head -c 16384 /dev/zero | tr '\\0' b; echo",
       std::string(16384, 'b') + "\n"},
      {"exactly 16384 bytes", "head -c 16384 /dev/zero | tr '\\0' c", std::string(16384, 'c')},
      {"leading blanks", "printf '  \\n\\t'; head -c 20000 /dev/zero | tr '\\0' d",
       "  \n\t" + std::string(20000, 'd')},
      {"short", "printf '  hi  \\n'", "  hi  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cmd::executeShellActionRaw(c.command, dir.path(), 60s);
    ASSERT_TRUE(got.result.has_value());
    ASSERT_FALSE(got.error.has_value()) << got.error->message();
    EXPECT_EQ(got.result->Output, cmd::truncateActionOutput(c.expected));
  }
}

TEST(ShellRun, RootReportsChangesAndPreview) {
  QuietHome quiet;
  TempDir root;
  root.write("keep.txt", "k\n");
  root.write("gone.txt", "g\n");
  auto got = cmd::executeShellActionDetailedInRoot(
      "printf 'one\\ntwo\\n' > new.txt; rm gone.txt; mkdir -p vendor && echo v > vendor/v.txt",
      root.str(), "off");
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  std::string real = fs::canonical(root.path()).generic_string();
  EXPECT_EQ(got.result->Output, "sandbox: " + real +
                                    "\nsandbox_changes:\ncreated new.txt\ndeleted gone.txt\n"
                                    "sandbox_preview:\nnew.txt\n1:one\n2:two");
  EXPECT_EQ(root.read("new.txt"), "one\ntwo\n");
}

TEST(ShellRun, WithoutRootTheWorkspaceIsUntouched) {
  QuietHome quiet;
  TempDir ws;
  ws.write("a.txt", "a\n");
  ws.write("node_modules/m.js", "x");
  auto got = cmd::executeShellActionParsed(
      {"echo x > new.txt; test -e node_modules && echo has-modules; for i in $(seq 1 11); do "
       "echo $i > f$i.bin; done",
       "", 30s},
      ws.path(), "off");
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  EXPECT_FALSE(fs::exists(ws / "new.txt"));
  const std::string& out = got.result->Output;
  EXPECT_EQ(out.find("has-modules"), std::string::npos) << out;
  EXPECT_NE(out.find("sandbox_changes:\ncreated f1.bin\ncreated f10.bin\n"), std::string::npos);
  size_t created = 0;
  for (size_t p = out.find("created "); p != std::string::npos; p = out.find("created ", p + 1))
    ++created;
  EXPECT_EQ(created, 8u);
  EXPECT_NE(out.find("\n...[truncated]\nsandbox_preview:\nf1.bin\n1:1"), std::string::npos) << out;
}

TEST(ShellRun, AbsoluteCwdOutsideTheWorkspaceIsRefused) {
  QuietHome quiet;
  TempDir ws, other;
  ws.write("sub/x.txt", "x");
  auto inside = cmd::executeShellActionParsed({"pwd", fs::canonical(ws / "sub").string(), 30s},
                                              fs::canonical(ws.path()), "off");
  ASSERT_FALSE(inside.error.has_value()) << inside.error->message();
  EXPECT_TRUE(base::hasSuffix(base::split(inside.result->Output, "\n")[0], "/sub"));
  EXPECT_EQ(inside.result->Output.find(fs::canonical(ws.path()).string() + "/sub"),
            std::string::npos); // it ran in the copy, not in the workspace
  std::string outsideDir = fs::canonical(other.path()).string();
  auto outside = cmd::executeShellActionParsed({"touch here", outsideDir, 30s},
                                               fs::canonical(ws.path()), "off");
  ASSERT_TRUE(outside.error.has_value());
  EXPECT_EQ(outside.error->message(),
            "path " + base::goQuote(outsideDir) + " escapes the current workspace");
  EXPECT_FALSE(fs::exists(other / "here"));
}

TEST(Sandbox, LinksStayLinksAndTheFolderIsPrivate) {
  TempDir outside, ws;
  outside.write("secret.txt", "secret");
  ws.write("src/a.txt", "a", 0640);
  ws.write(".git/HEAD", "ref");
  fs::create_symlink(outside / "secret.txt", ws / "leak");
  fs::create_directory_symlink(outside.path(), ws / "dirlink");
  fs::path dir;
  {
    auto sandbox = cmd::createVerificationSandbox(ws.path());
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    dir = sandbox->dir();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_symlink(dir / "leak"));
    EXPECT_TRUE(fs::is_symlink(dir / "dirlink"));
    EXPECT_FALSE(fs::exists(dir / ".git"));
    EXPECT_EQ(fs::status(dir / "src/a.txt").permissions() & fs::perms::all,
              static_cast<fs::perms>(0640));
    cmd::snapshotOutcome snap = cmd::snapshotRuntimeTree(dir);
    ASSERT_FALSE(snap.error.has_value());
    ASSERT_TRUE(snap.snapshot.contains("leak"));
    EXPECT_TRUE(snap.snapshot["leak"].Link);
    EXPECT_EQ(snap.snapshot["leak"].Size,
              static_cast<int64_t>((outside / "secret.txt").string().size()));
  }
  EXPECT_FALSE(fs::exists(dir)); // removed when the sandbox goes
}

// A virtualenv copied into a sandbox names the copy in its scripts, its editable installs and
// its links, so a command that activates it changes the copy's packages and runs the copy's
// sources; the snapshot leaves it out.
TEST(Sandbox, VirtualenvsAreMovedToTheCopy) {
  TempDir ws;
  const std::string venv = (ws / ".venv").string();
  ws.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  const std::string pipBody = "# -*- coding: utf-8 -*-\nimport sys\n# " + venv + " stays\n";
  ws.write(".venv/bin/pip", "#!" + venv + "/bin/python3\n" + pipBody, 0755);
  const std::string longBody = "' '''\nimport sys\n";
  ws.write(".venv/bin/long-path-tool",
           "#!/bin/sh\n'''exec' \"" + venv + "/bin/python3\" \"$0\" \"$@\"\n" + longBody, 0755);
  ws.write(".venv/bin/activate",
           "VIRTUAL_ENV='" + venv + "'\nexport VIRTUAL_ENV\nOTHER='" + venv + "2'\n");
  ws.write(".venv/bin/activate.fish", "set -gx VIRTUAL_ENV \"" + venv + "\"\n");
  const std::string pth = ".venv/lib/python3.12/site-packages/__editable__.app.pth";
  ws.write(pth, ws.str() + "/src\n");
  ws.write(".venv/lib/python3.12/site-packages/pip/_internal/operations/build/wheel.py", "");
  fs::create_symlink(venv + "/bin/python3.12", ws / ".venv/bin/python3");
  ws.write("app.py", "print(1)\n");

  auto sandbox = cmd::createVerificationSandbox(ws.path());
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  const fs::path copy = sandbox->dir() / ".venv";
  auto read = [&copy](const std::string& rel) {
    return base::readFile(copy / rel).value_or("<unreadable>");
  };
  const std::string moved = copy.string();
  EXPECT_EQ(read("bin/pip"), "#!" + moved + "/bin/python3\n" + pipBody);
  EXPECT_EQ(fs::status(copy / "bin/pip").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_EQ(read("bin/long-path-tool"),
            "#!/bin/sh\n'''exec' \"" + moved + "/bin/python3\" \"$0\" \"$@\"\n" + longBody);
  EXPECT_EQ(read("bin/activate"),
            "VIRTUAL_ENV='" + moved + "'\nexport VIRTUAL_ENV\nOTHER='" + moved + "2'\n");
  EXPECT_EQ(read("bin/activate.fish"), "set -gx VIRTUAL_ENV \"" + moved + "\"\n");
  EXPECT_EQ(base::readFile(sandbox->dir() / pth).value_or(""), sandbox->dir().string() + "/src\n");
  EXPECT_EQ(fs::read_symlink(copy / "bin/python3"), moved + "/bin/python3.12");
  EXPECT_TRUE(fs::exists(copy / "lib/python3.12/site-packages/pip/_internal/operations/build"))
      << "a virtualenv is copied whole";

  cmd::snapshotOutcome snap = cmd::snapshotRuntimeTree(sandbox->dir());
  ASSERT_FALSE(snap.error.has_value());
  std::vector<std::string> paths;
  for (const auto& [path, file] : snap.snapshot)
    paths.push_back(path);
  EXPECT_EQ(paths, std::vector<std::string>{"app.py"});
}

// Only the data of a sparse file is copied: the copy takes no more room than the source.
TEST(Sandbox, SparseFilesStaySparse) {
  TempDir ws;
  const fs::path disk = ws.write("disk.img", "head");
  fs::resize_file(disk, uintmax_t{2} << 30);
  {
    std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff{1} << 29);
    f << "middle";
  }
  auto sandbox = cmd::createVerificationSandbox(ws.path());
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((sandbox->dir() / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{2} << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  std::ifstream f(sandbox->dir() / "disk.img", std::ios::binary);
  std::string start(4, '\0'), middle(6, '\0'), gap(4, 'x');
  f.read(start.data(), 4);
  f.seekg(std::streamoff{1} << 28);
  f.read(gap.data(), 4);
  f.seekg(std::streamoff{1} << 29);
  f.read(middle.data(), 6);
  EXPECT_EQ(start, "head");
  EXPECT_EQ(gap, std::string(4, '\0'));
  EXPECT_EQ(middle, "middle");
}

} // namespace

namespace {

// An approved command that rewrites a file that may hold secrets reports the change, not the
// file's new lines.
TEST(ShellRun, PreviewOfASecretFileIsWithheld) {
  QuietHome quiet;
  TempDir root;
  root.write(".env", "DB_PASSWORD=old\n");
  auto got =
      cmd::executeShellActionDetailedInRoot("sed -i 's/old/new-hunter2/' .env", root.str(), "off");
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  std::string real = fs::canonical(root.path()).generic_string();
  EXPECT_EQ(got.result->Output, "sandbox: " + real +
                                    "\nsandbox_changes:\nmodified .env\n"
                                    "sandbox_preview:\n.env\n(content withheld: may hold secrets)");
}

} // namespace
