// Shell actions: prefixes, the process and its deadline, sandbox copies and change reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
