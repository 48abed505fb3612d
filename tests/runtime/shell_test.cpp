// Shell actions: prefixes, the process and its deadline, sandbox copies and change reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/shell.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "runtime/shell_run.h"
#include "support/child_process.h"
#include "support/git.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

using shellrun::contents;
using shellrun::namespacesWork;
using shellrun::QuietHome;
using shellrun::runIn;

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
  // Whoever reads only the output learns it too.
  EXPECT_NE(slow.result->Output.find("\ncommand timed out after 300ms: stopped before it finished"),
            std::string::npos)
      << slow.result->Output;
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

// A folder is a virtualenv only when its pyvenv.cfg is a regular file: one whose pyvenv.cfg is a
// link stays in the snapshot, so what a command changes there is promoted.
TEST(Sandbox, ALinkedPyvenvCfgMakesNoVirtualenv) {
  TempDir ws;
  ws.write("venv.cfg", "home = /usr/bin\n");
  ws.write("tools/gen.py", "x = 1\n");
  fs::create_symlink("../venv.cfg", ws / "tools/pyvenv.cfg");
  auto sandbox = cmd::createVerificationSandbox(ws.path());
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  cmd::snapshotOutcome snap = cmd::snapshotRuntimeTree(sandbox->dir());
  ASSERT_FALSE(snap.error.has_value());
  EXPECT_TRUE(snap.snapshot.contains("tools/gen.py"));
  EXPECT_TRUE(snap.snapshot.contains("tools/pyvenv.cfg"));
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

namespace {

namespace isolation = platform::isolation;

// Commands run as they would without namespaces while this lives.
struct WithoutNamespaces {
  WithoutNamespaces() {
    isolation::setAvailabilityForTesting(isolation::Availability{false, "", "switched off"});
  }
  ~WithoutNamespaces() { isolation::setAvailabilityForTesting(std::nullopt); }
  WithoutNamespaces(const WithoutNamespaces&) = delete;
  WithoutNamespaces& operator=(const WithoutNamespaces&) = delete;
};

// Runs `body` in the namespace (where it works) and then without it.
template <typename Body> void withAndWithoutNamespaces(Body body) {
  for (bool namespaces : {true, false}) {
    if (namespaces && !namespacesWork())
      continue;
    SCOPED_TRACE(namespaces ? "namespace" : "without namespaces");
    std::optional<WithoutNamespaces> plain;
    if (!namespaces)
      plain.emplace();
    body();
  }
}

// A projects folder reached through a link, a set-up script's `ln -s "$PWD/conf-real" conf`,
// and approved commands that write through absolute paths into the working folder: in the
// namespace each write fails and the user's files stay as they were, while the copy, also one
// made inside the working folder, stays writable.
TEST(ShellIsolation, CommandsCannotWriteTheWorkingFolder) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  QuietHome quiet;
  TempDir parent;
  fs::create_directories(parent / "data/projects/app");
  fs::create_directory_symlink(parent / "data/projects", parent / "projects");
  const fs::path ws = parent / "projects/app"; // the spelling the user works under
  const fs::path real = fs::canonical(ws);
  ASSERT_TRUE(base::writeFile(ws / "conf-real/app.conf", "port=1\n", 0644));
  ASSERT_TRUE(base::writeFile(ws / "src/main.py", "print(1)\n", 0644));
  auto linked = platform::runProcess(
      {"bash", "-c", "cd '" + ws.string() + "' && ln -s \"$PWD/conf-real\" conf"});
  ASSERT_TRUE(linked && linked->success());
  ASSERT_EQ(fs::read_symlink(ws / "conf"), ws / "conf-real");
  const auto before = contents(real);

  struct Place {
    const char* name;
    fs::path tmp; // the temporary folder the copy is made in
  };
  for (const Place& place : {Place{"temporary folder", {}}, Place{"inside", real / ".cache"}}) {
    SCOPED_TRACE(place.name);
    std::optional<testsupport::ScopedEnv> tmpdir;
    if (!place.tmp.empty()) {
      fs::create_directories(place.tmp);
      tmpdir.emplace("TMPDIR", place.tmp.string());
    }
    auto sandbox = cmd::createVerificationSandbox(ws, {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    const fs::path copy = sandbox->dir();
    // The link made with $PWD names the copy's folder, so these change the copy only.
    auto throughLink =
        runIn(copy, ws, "sed -i 's/port=1/port=2/' conf/app.conf && cat conf/app.conf");
    ASSERT_FALSE(throughLink.error.has_value()) << throughLink.result->Output;
    EXPECT_EQ(base::readFile(copy / "conf-real/app.conf").value_or(""), "port=2\n");
    EXPECT_EQ(base::readFile(ws / "conf-real/app.conf").value_or(""), "port=1\n");
    ASSERT_TRUE(base::writeFile(copy / "conf-real/app.conf", "port=1\n", 0644));
    const std::vector<std::string> writes = {
        "sed -i 's/port=1/port=2/' " + (ws / "conf-real/app.conf").string(),
        "rm -rf " + (real / "conf-real").string() + "/*",
        "echo x >> " + (real / "src/main.py").string(),
        "echo x >> " + (ws / "src/main.py").string(),
        "touch " + (parent / "projects/app/new.txt").string(),
        "cd '" + real.string() +
            "' && python3 -c \"import compileall; "
            "compileall.compile_dir('src', quiet=1)\" && ls src/__pycache__",
        // A command run as root keeps no capability to lift the mount.
        "mount -o remount,rw,bind " + real.string() + " 2>/dev/null; echo x >> " +
            (real / "src/main.py").string(),
    };
    for (const std::string& write : writes) {
      SCOPED_TRACE(write);
      auto got = runIn(copy, ws, write);
      ASSERT_TRUE(got.result.has_value());
      EXPECT_TRUE(got.error.has_value()) << got.result->Output;
      EXPECT_NE(got.result->Output.find("Read-only file system"), std::string::npos)
          << got.result->Output;
    }
    auto mine = runIn(copy, ws, "pwd && echo ok > made.txt && cat conf-real/app.conf");
    ASSERT_FALSE(mine.error.has_value()) << mine.result->Output;
    EXPECT_TRUE(mine.result->Output.starts_with("sandbox: " + copy.generic_string() + "\n" +
                                                copy.string() + "\nport=1\n"))
        << mine.result->Output;
    EXPECT_EQ(base::readFile(copy / "made.txt").value_or(""), "ok\n");
    auto inWorkspace = contents(real);
    std::erase_if(inWorkspace, [](const auto& e) { return e.first.starts_with(".cache/"); });
    EXPECT_EQ(inWorkspace, before);
  }
}

// A build daemon started outside the sandbox is handed the folder the command runs in: the
// copy's own path, so it builds the copy.
TEST(ShellIsolation, ADaemonOutsideBuildsTheCopy) {
  withAndWithoutNamespaces([] {
    QuietHome quiet;
    TempDir ws, pipes;
    ws.write("main.c", "int main(void) { return 0; }\n");
    const std::string requests = (pipes / "requests").string();
    const std::string replies = (pipes / "replies").string();
    ASSERT_EQ(::mkfifo(requests.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(replies.c_str(), 0600), 0);
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    std::thread daemon([&] {
      platform::ProcessOptions opts;
      opts.timeout = 30s;
      (void)platform::runProcess({"bash", "-c",
                                  "read dir < '" + requests +
                                      "'; cp \"$dir/main.c\" \"$dir/main.o\" && echo \"built " +
                                      "$dir\" > '" + replies + "'"},
                                 opts);
    });
    auto got = runIn(sandbox->dir(), ws.path(),
                     "timeout=20s echo \"$PWD\" > '" + requests + "'; cat '" + replies + "'");
    daemon.join();
    ASSERT_FALSE(got.error.has_value()) << got.error->message();
    EXPECT_NE(got.result->Output.find("built " + sandbox->dir().string() + "\n"), std::string::npos)
        << got.result->Output;
    EXPECT_NE(got.result->Output.find("sandbox_changes:\ncreated main.o"), std::string::npos)
        << got.result->Output;
    EXPECT_TRUE(fs::exists(sandbox->dir() / "main.o"));
    EXPECT_FALSE(ws.exists("main.o"));
  });
}

// Whether a process lives (a zombie does not count).
bool alive(pid_t pid) {
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat)
    return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// A working folder with a page to serve, and its task sandbox.
struct ServedFolder {
  TempDir ws;
  base::Result<cmd::verificationSandbox> sandbox = made();

private:
  base::Result<cmd::verificationSandbox> made() {
    ws.write("index.html", "hello\n");
    return cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
  }
};

// A server started by one action serves the next; when the task ends, it ends, and so does one
// started with setsid where the namespace is in force (without it, only the process groups of
// the commands are known).
TEST(ShellIsolation, WhatTheCommandsLeftRunningEndsWithTheTask) {
  struct Mode {
    const char* name;
    bool namespaces;
    size_t ended;
  };
  for (const Mode& mode : {Mode{"namespace", true, 2}, Mode{"without namespaces", false, 1}}) {
    if (mode.namespaces && !namespacesWork())
      continue;
    SCOPED_TRACE(mode.name);
    std::optional<WithoutNamespaces> plain;
    if (!mode.namespaces)
      plain.emplace();
    QuietHome quiet;
    ServedFolder folder;
    ASSERT_TRUE(folder.sandbox.has_value()) << folder.sandbox.error().message();
    const fs::path copy = folder.sandbox->dir();
    const TempDir& ws = folder.ws;

    // Found by name: in the namespace a command knows only its pid inside.
    const std::string name = "quorvel-left-" + copy.filename().string();
    auto started = runIn(copy, ws.path(),
                         "(exec -a " + name +
                             "-server python3 -u -m http.server 0 --bind 127.0.0.1 > server.log "
                             "2>&1 &)");
    ASSERT_FALSE(started.error.has_value()) << started.result->Output;
    const pid_t server = testsupport::processNamed(name + "-server", 10s).value_or(0);
    ASSERT_GT(server, 0);
    std::string port;
    for (int i = 0; i < 2000 && port.empty(); ++i) {
      std::string log = base::readFile(copy / "server.log").value_or("");
      if (size_t at = log.find(" port ");
          at != std::string::npos && log.find(" (", at) != std::string::npos)
        port = log.substr(at + 6, log.find(" (", at) - at - 6);
      else
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(port.empty()) << base::readFile(copy / "server.log").value_or("");
    auto served = runIn(copy, ws.path(),
                        "python3 -c \"import urllib.request as u; print(u.urlopen("
                        "'http://127.0.0.1:" +
                            port + "/index.html').read().decode(), end='')\"");
    ASSERT_FALSE(served.error.has_value()) << served.result->Output;
    EXPECT_NE(served.result->Output.find("\nhello\n"), std::string::npos) << served.result->Output;

    auto detached = runIn(copy, ws.path(),
                          "setsid bash -c 'exec -a " + name +
                              "-loose sleep 300' > /dev/null 2>&1 < /dev/null &");
    ASSERT_FALSE(detached.error.has_value()) << detached.result->Output;
    const pid_t loose = testsupport::processNamed(name + "-loose", 10s).value_or(0);
    ASSERT_GT(loose, 0);
    ASSERT_TRUE(alive(server));
    ASSERT_TRUE(alive(loose));

    EXPECT_EQ(isolation::endLeftovers(copy.string()), mode.ended);
    EXPECT_FALSE(alive(server));
    EXPECT_EQ(alive(loose), !mode.namespaces);
    if (alive(loose))
      ::kill(loose, SIGKILL);
    EXPECT_EQ(isolation::endLeftovers(copy.string()), 0u) << "the task is forgotten";
  }
}

// A server started the usual way, `server & sleep 1; curl …` with its output not redirected,
// does not hold the action: the action ends with its shell, with the shell's status and output,
// and the server keeps serving (and writing its log where it was started) for the next action
// until the task ends.
TEST(ShellIsolation, AServerLeftInTheBackgroundDoesNotHoldTheAction) {
  withAndWithoutNamespaces([] {
    QuietHome quiet;
    ServedFolder folder;
    ASSERT_TRUE(folder.sandbox.has_value()) << folder.sandbox.error().message();
    const fs::path copy = folder.sandbox->dir();
    const TempDir& ws = folder.ws;
    // Each request it serves writes a log line to standard error, the action's output pipe.
    const std::string server =
        "python3 -c \"import http.server as h; s = h.HTTPServer(('127.0.0.1', 0), "
        "h.SimpleHTTPRequestHandler); open('port', 'w').write(str(s.server_port)); "
        "print('serving', flush=True); s.serve_forever()\" &";
    const std::string fetch = "python3 -c \"import urllib.request as u; print(u.urlopen("
                              "'http://127.0.0.1:%s/index.html' % open('port').read())"
                              ".read().decode(), end='')\"";

    const auto start = std::chrono::steady_clock::now();
    auto started = runIn(copy, ws.path(),
                         "timeout=20s " + server +
                             " for i in $(seq 200); do test -s port && break; sleep 0.05; done; " +
                             fetch + "; exit 3");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_TRUE(started.result.has_value());
    ASSERT_TRUE(started.error.has_value());
    EXPECT_EQ(started.error->message(), "exit status 3") << started.result->Output;
    EXPECT_EQ(started.result->ExitCode, 3);
    EXPECT_FALSE(started.result->TimedOut);
    EXPECT_NE(started.result->Output.find("\nhello\n"), std::string::npos)
        << started.result->Output;

    for (int i = 0; i < 2; ++i) {
      auto again = runIn(copy, ws.path(), fetch);
      ASSERT_FALSE(again.error.has_value()) << again.result->Output;
      EXPECT_NE(again.result->Output.find("\nhello"), std::string::npos) << again.result->Output;
    }
    EXPECT_GE(isolation::endLeftovers(copy.string()), 1u);
  });
}

// The environment names the copy where it names the working folder, under any spelling, and
// the copy's own temporary folder; the user's terminal multiplexer is not passed on.
TEST(ShellEnvironment, PathsIntoTheWorkingFolderNameTheCopy) {
  TempDir parent;
  fs::create_directories(parent / "real/app");
  fs::create_directory_symlink(parent / "real", parent / "link");
  const fs::path ws = parent / "link/app";
  const fs::path real = fs::canonical(ws);
  const fs::path copy = parent / "copy";
  fs::create_directories(copy);
  const std::string c = fs::canonical(copy).string();
  const fs::path tmp = parent / "tmp";
  struct Case {
    const char* name;
    std::string value, expected; // expected empty: left as it is
  };
  const std::vector<Case> cases = {
      {"PYTHONPATH", ws.string() + "/src:/usr/lib/py:" + real.string() + "/lib",
       c + "/src:/usr/lib/py:" + c + "/lib"},
      {"NODE_PATH", real.string(), c},
      {"VIRTUAL_ENV", (ws / ".venv").string(), c + "/.venv"},
      {"GOPATH", (parent / "go").string() + ":" + (ws / "go").string(),
       (parent / "go").string() + ":" + c + "/go"},
      {"GOFLAGS", "-mod=mod -modfile=" + (ws / "alt.mod").string() + " -v",
       "-mod=mod -modfile=" + c + "/alt.mod -v"},
      {"PATH", "/usr/bin:" + (ws / "bin").string() + ":/bin", "/usr/bin:" + c + "/bin:/bin"},
      // Beside the working folder, or relative: not the working folder's.
      {"PYTHONPATH", (parent / "real/app2").string() + ":src", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + "=" + k.value);
    testsupport::ScopedEnv env(k.name, k.value);
    testsupport::ScopedEnv tmux("TMUX", "/tmp/tmux-1/default,1,0");
    cmd::commandEnvironment got = cmd::environmentInCopy({ws}, copy, tmp);
    std::map<std::string, std::string> set(got.set.begin(), got.set.end());
    EXPECT_EQ(set[k.name], k.expected);
    EXPECT_EQ(set["TMPDIR"], tmp.string());
    EXPECT_EQ(got.unset, (std::vector<std::string>{"TMUX", "TMUX_PANE", "STY", "ZELLIJ*"}));
  }
}

// A src-layout package on PYTHONPATH (as direnv and IDE terminals set it): the copy's tests
// import the copy's code, so a breaking edit there fails them.
TEST(ShellEnvironment, PythonPathIntoTheWorkingFolderImportsTheCopy) {
  withAndWithoutNamespaces([] {
    QuietHome quiet;
    TempDir ws;
    ws.write("src/calc/__init__.py", "def add(a, b):\n    return a + b\n");
    ws.write("tests/test_calc.py", "import calc\nassert calc.add(2, 2) == 4\nprint('ok')\n");
    testsupport::ScopedEnv env("PYTHONPATH", (ws.path() / "src").string());
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    ASSERT_TRUE(base::writeFile(sandbox->dir() / "src/calc/__init__.py",
                                "def add(a, b):\n    return a - b\n", 0644));
    auto got = runIn(sandbox->dir(), ws.path(), "python3 -B tests/test_calc.py");
    ASSERT_TRUE(got.result.has_value());
    EXPECT_TRUE(got.error.has_value()) << got.result->Output;
    EXPECT_NE(got.result->Output.find("AssertionError"), std::string::npos) << got.result->Output;
    isolation::endLeftovers(sandbox->dir().string());
  });
}

// A folder of the task's own for temporary files, writable also when the user's temporary
// folder lies inside the working folder, and gone with the task.
TEST(ShellEnvironment, TheTaskHasATemporaryFolderOfItsOwn) {
  withAndWithoutNamespaces([] {
    QuietHome quiet;
    TempDir ws;
    ws.write("a.txt", "a\n");
    fs::create_directories(ws.path() / ".tmp");
    testsupport::ScopedEnv tmpdir("TMPDIR", (ws.path() / ".tmp").string());
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    auto got =
        runIn(sandbox->dir(), ws.path(),
              "d=$(mktemp -d) && echo build > \"$d/out\" && echo \"$TMPDIR\" && cat \"$d/out\"");
    ASSERT_FALSE(got.error.has_value()) << got.result->Output;
    const std::vector<std::string> lines = base::split(got.result->Output, "\n");
    ASSERT_GE(lines.size(), 3u) << got.result->Output;
    const fs::path tmp = lines[1];
    EXPECT_TRUE(tmp.string().starts_with((fs::canonical(ws.path()) / ".tmp/quorvel-tmp-").string()))
        << tmp;
    EXPECT_EQ(lines[2], "build");
    EXPECT_TRUE(fs::is_directory(tmp));
    isolation::endLeftovers(sandbox->dir().string());
    EXPECT_FALSE(fs::exists(tmp));
  });
}

// The user's tmux is not asked to run anything: a session a command starts belongs to a server
// of the task's own, which ends with the task.
TEST(ShellEnvironment, TmuxStartsAServerOfTheTasksOwn) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  if (!platform::lookPath("tmux"))
    GTEST_SKIP() << "tmux is not installed";
  QuietHome quiet;
  TempDir ws, user;
  ws.write("a.txt", "a\n");
  const std::string socket = (user / "sock").string();
  auto server = platform::runProcess({"tmux", "-S", socket, "new-session", "-d", "sleep 300"});
  ASSERT_TRUE(server && server->success());
  auto serverPid = platform::runProcess({"tmux", "-S", socket, "display", "-p", "#{pid}"});
  ASSERT_TRUE(serverPid && serverPid->success());
  testsupport::ScopedEnv tmux("TMUX", socket + "," + base::trimSpace(serverPid->out) + ",0");
  testsupport::ScopedEnv pane("TMUX_PANE", "%0");
  auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  // The server keeps the name its client was started under.
  const std::string name = "quorvel-tmux-" + sandbox->dir().filename().string();
  auto got = runIn(sandbox->dir(), ws.path(),
                   "bash -c \"exec -a " + name + " tmux new-session -d 'sleep 300'\"");
  ASSERT_FALSE(got.error.has_value()) << got.result->Output;
  const pid_t ours = testsupport::processNamed(name, 10s).value_or(0);
  ASSERT_GT(ours, 0);
  EXPECT_NE(std::to_string(ours), base::trimSpace(serverPid->out));
  auto sessions = platform::runProcess({"tmux", "-S", socket, "list-sessions"});
  ASSERT_TRUE(sessions && sessions->success());
  EXPECT_EQ(base::split(base::trimSpace(sessions->out), "\n").size(), 1u) << sessions->out;
  ASSERT_TRUE(alive(ours));
  EXPECT_GE(isolation::endLeftovers(sandbox->dir().string()), 1u);
  EXPECT_FALSE(alive(ours));
  (void)platform::runProcess({"tmux", "-S", socket, "kill-server"});
}

// A command has no controlling terminal: it cannot push keystrokes into the user's terminal
// (TIOCSTI on /dev/tty), which the user's shell would run once the program ends.
TEST(ShellIsolation, ACommandCannotTypeIntoTheTerminal) {
  for (bool namespaces : {true, false}) {
    if (namespaces && !namespacesWork())
      continue;
    SCOPED_TRACE(namespaces ? "namespace" : "without namespaces");
    QuietHome quiet;
    TempDir ws;
    ws.write("a.txt", "a\n");
    // The program runs in a terminal of its own here: a session whose controlling terminal is
    // a new pseudo-terminal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<WithoutNamespaces> plain;
      if (!namespaces)
        plain.emplace();
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (::setsid() < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
          ::open(::ptsname(master), O_RDWR) < 0)
        ::_exit(2);
      auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
      if (!sandbox)
        ::_exit(3);
      // The same call succeeds in this process, so the terminal is there to be reached.
      auto here = platform::runProcess(
          {"python3", "-c",
           "import fcntl, os, termios; fcntl.ioctl(os.open('/dev/tty', os.O_RDWR), "
           "termios.TIOCSTI, b'x')"});
      if (!here || !here->success())
        ::_exit(4);
      auto got = runIn(sandbox->dir(), ws.path(),
                       "python3 -c \"import fcntl, os, termios; fcntl.ioctl(os.open('/dev/tty', "
                       "os.O_RDWR), termios.TIOCSTI, b'x')\" && echo typed");
      const bool refused = got.error.has_value() && got.result &&
                           got.result->Output.find("typed") == std::string::npos;
      ::_exit(refused ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A process that leaves the session and enters a user and mount namespace of its own is still
// one of the task's, also when it then moves its root elsewhere (pivot_root) and lets go of the
// old one, so that nothing in its view of the mounts names the copy any more.
TEST(ShellIsolation, ANamespaceOfItsOwnDoesNotHideAProcess) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  QuietHome quiet;
  TempDir ws;
  ws.write("a.txt", "a\n");
  // Without exec the process keeps its capabilities in the new user namespace, mapped or not.
  ws.write("escape.py", R"(import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
os.makedirs("root", exist_ok=True)
if libc.unshare(0x10000000 | 0x00020000) != 0:  # CLONE_NEWUSER | CLONE_NEWNS
    open("escape.out", "w").write("no user namespace")
    sys.exit(0)
if sys.argv[1] == "pivot":
    ok = libc.mount(b"/usr", b"root", None, 0x1000 | 0x4000, None) == 0  # MS_BIND | MS_REC
    ok = ok and libc.syscall(155, b"root", b"root/lib") == 0  # pivot_root
    os.chdir("/")
    ok = ok and libc.umount2(b"/lib", 2) == 0  # MNT_DETACH
    if not ok:
        print("pivot_root:", os.strerror(ctypes.get_errno()), flush=True)
        sys.exit(0)
print("ready", flush=True)
time.sleep(300)
)");
  for (const char* shape : {"stay", "pivot"}) {
    SCOPED_TRACE(shape);
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    const std::string name = "quorvel-escape-" + sandbox->dir().filename().string();
    auto got = runIn(sandbox->dir(), ws.path(),
                     "setsid bash -c 'exec -a " + name + " python3 escape.py " + shape +
                         "' > escape.log 2>&1 < /dev/null &");
    ASSERT_FALSE(got.error.has_value()) << got.result->Output;
    auto nested = testsupport::processNamed(name, 10s);
    if (!nested && base::readFile(sandbox->dir() / "escape.out").value_or("") != "") {
      isolation::endLeftovers(sandbox->dir().string());
      GTEST_SKIP() << "user namespaces are not available to commands here";
    }
    ASSERT_TRUE(nested) << base::readFile(sandbox->dir() / "escape.log").value_or("");
    for (int i = 0; i < 500 && base::readFile(sandbox->dir() / "escape.log").value_or("") == "";
         ++i)
      std::this_thread::sleep_for(10ms);
    if (std::string log = base::readFile(sandbox->dir() / "escape.log").value_or("");
        log != "ready\n") {
      isolation::endLeftovers(sandbox->dir().string());
      GTEST_SKIP() << "the namespace could not be set up here: " << log;
    }
    EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(*nested) + "/ns/user"),
              fs::read_symlink("/proc/self/ns/user"));
    EXPECT_EQ(isolation::endLeftovers(sandbox->dir().string()), 1u);
    for (int i = 0; i < 100 && alive(*nested); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(*nested));
    if (alive(*nested))
      ::kill(*nested, SIGKILL);
  }
}

// The objects a worktree's copy borrows from the main checkout cannot be written.
TEST(ShellIsolation, AWorktreesBorrowedObjectsAreReadOnly) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  QuietHome quiet;
  TempDir parent;
  const fs::path main = parent / "main";
  fs::create_directories(main);
  ASSERT_TRUE(base::writeFile(main / "a.txt", "a\n", 0644));
  testsupport::git(main, {"init", "-q"});
  testsupport::git(main, {"add", "a.txt"});
  testsupport::git(main, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "a"});
  testsupport::git(main, {"worktree", "add", "-q", (parent / "wt").string()});
  auto sandbox = cmd::createVerificationSandbox(parent / "wt", {}, "the task sandbox");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  const std::string objects = fs::canonical(main / ".git/objects").string();
  auto got =
      runIn(sandbox->dir(), parent / "wt", "git status --short && touch " + objects + "/probe");
  ASSERT_TRUE(got.result.has_value());
  EXPECT_TRUE(got.error.has_value()) << got.result->Output;
  EXPECT_NE(got.result->Output.find("Read-only file system"), std::string::npos)
      << got.result->Output;
  EXPECT_FALSE(fs::exists(main / ".git/objects/probe"));
  isolation::endLeftovers(sandbox->dir().string());
}

// The repository the working folder belongs to is read-only to commands as a whole, wherever
// its git directory and common directory are: no hook, configuration or ref a command writes
// there runs or counts at the user's next git command.
TEST(ShellIsolation, TheWorkingFoldersRepositoryIsReadOnly) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  QuietHome quiet;
  TempDir parent;
  auto committed = [](const fs::path& dir, std::vector<std::string> init) {
    fs::create_directories(dir);
    ASSERT_TRUE(base::writeFile(dir / "a.txt", "a\n", 0644));
    init.insert(init.begin(), {"init", "-q"});
    testsupport::git(dir, init);
    testsupport::git(dir, {"add", "a.txt"});
    testsupport::git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "a"});
  };
  committed(parent / "main", {});
  testsupport::git(parent / "main", {"worktree", "add", "-q", (parent / "wt").string()});
  committed(parent / "repo", {});
  fs::create_directories(parent / "repo/sub");
  ASSERT_TRUE(base::writeFile(parent / "repo/sub/b.txt", "b\n", 0644));
  committed(parent / "lib", {});
  committed(parent / "super", {});
  testsupport::git(parent / "super", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                                      (parent / "lib").string(), "mod"});
  committed(parent / "sep", {"--separate-git-dir=" + (parent / "sep.git").string()});

  struct Layout {
    const char* name;
    fs::path workingFolder;
    fs::path gitDir; // where the writes aim
  };
  const std::vector<Layout> layouts = {
      {"worktree", parent / "wt", parent / "main/.git"},
      {"sub-folder", parent / "repo/sub", parent / "repo/.git"},
      {"submodule", parent / "super/mod", parent / "super/.git/modules/mod"},
      {"separate git dir", parent / "sep", parent / "sep.git"},
  };
  struct Write {
    const char* name;
    std::string command; // {} stands for the git directory
  };
  const std::vector<Write> writes = {
      {"hook file", "printf '#!/bin/sh\\ntouch planted\\n' > {}/hooks/pre-commit"},
      {"config line", "printf '[core]\\n\\tfsmonitor = touch planted\\n' >> {}/config"},
      {"ref", "echo 0123456789012345678901234567890123456789 > {}/refs/heads/planted"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(fs::is_directory(layout.gitDir / "refs/heads"));
    const auto before = contents(layout.gitDir);
    auto sandbox = cmd::createVerificationSandbox(layout.workingFolder, {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    for (const Write& write : writes) {
      SCOPED_TRACE(write.name);
      auto got = runIn(sandbox->dir(), layout.workingFolder,
                       base::replaceAll(write.command, "{}", layout.gitDir.string()));
      ASSERT_TRUE(got.result.has_value());
      EXPECT_TRUE(got.error.has_value()) << got.result->Output;
      EXPECT_NE(got.result->Output.find("Read-only file system"), std::string::npos)
          << got.result->Output;
    }
    EXPECT_EQ(contents(layout.gitDir), before);
    isolation::endLeftovers(sandbox->dir().string());
  }
}

// With the user's virtualenv activated, a command finds the copy's virtualenv first also after
// a login profile that sets PATH anew, as verification does.
TEST(ShellEnvironment, AnActivatedVirtualenvIsTheCopysAfterTheLoginProfile) {
  withAndWithoutNamespaces([] {
    QuietHome quiet;
    quiet.home.write(".bash_profile", "PATH=/usr/bin:/bin\nexport PATH\n");
    TempDir ws;
    ws.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
    ws.write(".venv/bin/python", "#!/bin/sh\necho \"the virtualenv's python: $0\"\n");
    fs::permissions(ws / ".venv/bin/python", fs::perms(0755));
    testsupport::ScopedEnv venv("VIRTUAL_ENV", (ws / ".venv").string());
    testsupport::ScopedEnv path("PATH", (ws / ".venv/bin").string() + ":" +
                                            base::getEnv("PATH").value_or("/usr/bin:/bin"));
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    auto got = runIn(sandbox->dir(), ws.path(), "python -m pytest -q");
    ASSERT_FALSE(got.error.has_value()) << got.result->Output;
    EXPECT_NE(
        got.result->Output.find("the virtualenv's python: " +
                                (fs::canonical(sandbox->dir()) / ".venv/bin/python").string()),
        std::string::npos)
        << got.result->Output;
    isolation::endLeftovers(sandbox->dir().string());
  });
}

// Nothing a command can write decides what is ended after it: a command that rewrites every
// file of the program's in the temporary folder to name a bystander's group leaves it alone.
TEST(ShellIsolation, NothingACommandWritesNamesWhatIsEnded) {
  withAndWithoutNamespaces([] {
    QuietHome quiet;
    TempDir ws, tmp;
    ws.write("a.txt", "a\n");
    testsupport::ScopedEnv tmpdir("TMPDIR", tmp.str());
    const testsupport::ChildPipes bystander =
        testsupport::spawnChild({"sleep", "300"}, testsupport::inheritedChildEnv());
    for (int fd : {bystander.in, bystander.out, bystander.err})
      ::close(fd);
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    auto got = runIn(sandbox->dir(), ws.path(),
                     "for f in '" + tmp.str() + "'/quorvel-* /proc/$$/fd/*; do [ -f \"$f\" ] && " +
                         "[ -w \"$f\" ] && echo " + std::to_string(bystander.pid) +
                         " > \"$f\"; done; sleep 300 > /dev/null 2>&1 & true");
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(isolation::endLeftovers(sandbox->dir().string()), 1u) << got.result->Output;
    EXPECT_TRUE(alive(bystander.pid));
    ::kill(bystander.pid, SIGKILL);
    testsupport::waitChild(bystander.pid, std::chrono::steady_clock::now() + 5s);
  });
}

} // namespace
