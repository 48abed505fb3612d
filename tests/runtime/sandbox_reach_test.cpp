// What a command in a sandbox copy can reach: the repositories git reads for the working folder
// stay read-only to their end, an activated environment outside the working folder imports the
// copy's sources, and a command keeps nothing of the program's namespace but its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
#include "support/git.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace isolation = platform::isolation;
using testsupport::TempDir;

using shellrun::contents;
using shellrun::namespacesWork;
using shellrun::QuietHome;
using shellrun::runIn;

void commitFile(const fs::path& dir, const std::string& name, const std::string& text) {
  ASSERT_TRUE(base::writeFile(dir / name, text, 0644));
  testsupport::git(dir, {"add", name});
  testsupport::git(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", name});
}

// Two layouts whose repository lies partly elsewhere: a working folder made the way git's
// git-new-workdir makes one (its `.git` links config, hooks, refs, objects, packed-refs and
// the rest into another repository's), and a `git clone --shared` of a `--shared` mirror (its
// objects borrowed from the mirror's store, which borrows from the first repository's). Every
// write a command tries there fails, and every byte stays as it was.
TEST(SandboxReach, WhatGitReadsForTheRepositoryIsReadOnlyToItsEnd) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  QuietHome quiet;
  TempDir top;
  const fs::path origin = top / "origin";
  fs::create_directories(origin);
  testsupport::git(origin, {"init", "-q", "-b", "main"});
  commitFile(origin, "a.txt", "a\n");
  testsupport::git(origin, {"pack-refs", "--all"});

  // git-new-workdir: the shared parts linked, HEAD and the index its own.
  const fs::path workdir = top / "workdir";
  fs::create_directories(workdir / ".git/logs");
  for (const char* shared : {"config", "refs", "logs/refs", "objects", "info", "hooks",
                             "packed-refs", "remotes", "rr-cache", "svn"})
    fs::create_symlink(origin / ".git" / shared, workdir / ".git" / shared);
  ASSERT_TRUE(base::writeFile(workdir / ".git/HEAD", "ref: refs/heads/main\n", 0644));
  testsupport::git(workdir, {"checkout", "-f", "-q", "main"});
  ASSERT_EQ(base::readFile(workdir / "a.txt").value_or(""), "a\n");

  // The mirror borrows the origin's objects; the clone borrows the mirror's.
  const fs::path mirror = top / "mirror.git";
  testsupport::git(top.path(),
                   {"clone", "-q", "--mirror", "--shared", origin.string(), mirror.string()});
  const fs::path clone = top / "clone";
  testsupport::git(top.path(), {"clone", "-q", "--shared", mirror.string(), clone.string()});
  ASSERT_EQ(base::readFile(clone / "a.txt").value_or(""), "a\n");

  struct Layout {
    const char* name;
    fs::path workingFolder;
    std::vector<std::string> writes;
  };
  const std::string o = (origin / ".git").string();
  const std::string w = (workdir / ".git").string();
  const std::string m = mirror.string();
  const std::vector<Layout> layouts = {
      {"git-new-workdir",
       workdir,
       {"printf '#!/bin/sh\\ntouch planted\\n' > " + w + "/hooks/pre-commit",
        "printf '[core]\\n\\tfsmonitor = touch planted\\n' >> " + w + "/config",
        "echo 0123456789012345678901234567890123456789 > " + w + "/refs/heads/planted",
        "echo planted >> " + w + "/packed-refs", "touch " + w + "/objects/planted",
        "printf '#!/bin/sh\\ntouch planted\\n' > " + o + "/hooks/post-checkout"}},
      {"shared clone of a shared mirror",
       clone,
       {"rm -f " + m + "/objects/info/alternates", "touch " + m + "/objects/pack/planted.pack",
        "rm -rf " + o + "/objects/pack", "touch " + o + "/objects/planted",
        "echo /tmp >> " + m + "/objects/info/alternates"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const auto before = std::pair{contents(origin / ".git"), contents(mirror)};
    auto sandbox = cmd::createVerificationSandbox(layout.workingFolder, {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    // The copy's own repository works: it reads the borrowed objects and commits in the copy.
    auto reads = runIn(sandbox->dir(), layout.workingFolder,
                       "git log --oneline | grep -q a.txt && "
                       "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m copy");
    ASSERT_FALSE(reads.error.has_value()) << reads.result->Output;
    for (const std::string& write : layout.writes) {
      SCOPED_TRACE(write);
      auto got = runIn(sandbox->dir(), layout.workingFolder, write);
      ASSERT_TRUE(got.result.has_value());
      EXPECT_TRUE(got.error.has_value()) << got.result->Output;
      EXPECT_NE(got.result->Output.find("Read-only file system"), std::string::npos)
          << got.result->Output;
    }
    EXPECT_EQ(contents(origin / ".git"), before.first);
    EXPECT_EQ(contents(mirror), before.second);
    isolation::endLeftovers(sandbox->dir().string());
  }
  EXPECT_EQ(testsupport::git(clone, {"log", "--format=%s"}), "a.txt\n");
}

// A command keeps no descriptor beyond its standard ones, and the namespace's first process
// shows no process of the machine through its /proc.
TEST(SandboxReach, ACommandKeepsNothingOfTheProgramsNamespace) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  QuietHome quiet;
  TempDir ws;
  ws.write("a.txt", "a\n");
  auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  const std::string self = std::to_string(::getpid());
  auto got = runIn(sandbox->dir(), ws.path(),
                   "for n in $(seq 3 64); do [ -e /proc/$$/fd/$n ] && echo open $n; done; "
                   "cat /proc/1/root/proc/" +
                       self +
                       "/cmdline && echo visible; "
                       "grep -c ' / ' /proc/1/root/proc/1/mountinfo >/dev/null; echo checked");
  ASSERT_TRUE(got.result.has_value());
  const std::string& out = got.result->Output;
  EXPECT_EQ(out.find("open "), std::string::npos) << out;
  EXPECT_EQ(out.find("visible"), std::string::npos) << out;
  EXPECT_NE(out.find("checked"), std::string::npos) << out;
  isolation::endLeftovers(sandbox->dir().string());
}

// Two commands of one place started at once share one namespace.
TEST(SandboxReach, CommandsStartedAtOnceShareOneNamespace) {
  if (!namespacesWork())
    GTEST_SKIP() << "bubblewrap cannot make a namespace here: " << isolation::availability().reason;
  TempDir place;
  const isolation::Confinement confinement{{}, place.path(), {}, {}};
  std::optional<base::Result<isolation::Launch>> first, second;
  std::thread other(
      [&] { second.emplace(isolation::Launch::prepare({"true"}, place.path(), confinement)); });
  first.emplace(isolation::Launch::prepare({"true"}, place.path(), confinement));
  other.join();
  ASSERT_TRUE(*first) << (*first).error().message();
  ASSERT_TRUE(*second) << (*second).error().message();
  auto pidNamespace = [](const isolation::Launch& launch) {
    struct stat st {};
    EXPECT_EQ(::fstat(launch.inherit().at(1), &st), 0);
    return st.st_ino;
  };
  EXPECT_EQ(pidNamespace(**first), pidNamespace(**second));
  (*first)->finished(0);
  (*second)->finished(0);
  EXPECT_EQ(isolation::endLeftovers(place.str()), 0u) << "one holder, ended with the place";
}

// An activated-style virtualenv outside the working folder, of the machine's python3 (the
// interpreter itself, not a launcher that starts it such as pyenv's shims); `venv` is empty
// without python3.
struct outsideVirtualenv {
  TempDir envs;
  fs::path venv;
  fs::path site;
  outsideVirtualenv() {
    auto python = platform::lookPath("python3");
    if (!python)
      return;
    auto version = platform::runProcess(
        {*python, "-c", "import sys; print('%d.%d' % sys.version_info[:2], sys.executable)"});
    EXPECT_TRUE(version && version->success());
    const std::vector<std::string> told =
        version ? base::split(base::trimSpace(version->out), " ") : std::vector<std::string>();
    if (told.size() != 2)
      return;
    venv = envs / "app";
    site = venv / "lib" / ("python" + told[0]) / "site-packages";
    envs.write("app/pyvenv.cfg", "home = " + fs::path(told[1]).parent_path().string() + "\n");
    fs::create_directories(venv / "bin");
    fs::create_symlink(told[1], venv / "bin/python");
  }
  void write(const std::string& name, const std::string& text) const {
    envs.write(fs::relative(site / name, envs.path()), text);
  }
  // A setuptools editable install's finder that maps `module` to `folder`, and its .pth.
  void finder(const std::string& module, const fs::path& folder) const {
    const std::string finder = "__editable___" + module + "_finder";
    write("__editable__." + module + "-0.1.pth",
          "import " + finder + "; " + finder + ".install()\n");
    write(finder + ".py", "import sys, importlib.util\n"
                          "MAPPING = {'" +
                              module + "': '" + folder.string() +
                              "'}\n"
                              "class Finder:\n"
                              "    @classmethod\n"
                              "    def find_spec(cls, name, path=None, target=None):\n"
                              "        if name in MAPPING:\n"
                              "            return importlib.util.spec_from_file_location(\n"
                              "                name, MAPPING[name] + '/__init__.py')\n"
                              "def install():\n"
                              "    sys.meta_path.append(Finder)\n");
  }
};

// An activated virtualenv outside the working folder whose editable install names the working
// folder: commands find its python first after a login profile that sets PATH anew, and it
// imports the copy's sources, by a .pth path line and by an editable finder's mapping. The
// environment's files stay as they were.
TEST(SandboxReach, AnOutsideVirtualenvImportsTheCopysSources) {
  QuietHome quiet;
  quiet.home.write(".bash_profile", "PATH=/usr/bin:/bin\nexport PATH\n");
  outsideVirtualenv env;
  if (env.venv.empty())
    GTEST_SKIP() << "python3 is not installed";
  TempDir ws;
  ws.write("src/flat/__init__.py", "WHERE = 'working folder'\n");
  ws.write("mapped/__init__.py", "WHERE = 'working folder'\n");
  const fs::path& venv = env.venv;
  env.write("__editable__.flat-0.1.pth", (ws / "src").string() + "\n");
  env.finder("mapped", ws / "mapped");
  const auto before = contents(venv);
  testsupport::ScopedEnv active("VIRTUAL_ENV", venv.string());
  testsupport::ScopedEnv path("PATH", (venv / "bin").string() + ":" +
                                          base::getEnv("PATH").value_or("/usr/bin:/bin"));
  auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  for (const char* module : {"flat", "mapped"})
    ASSERT_TRUE(base::writeFile(sandbox->dir() / (std::string(module) == "flat" ? "src" : "") /
                                    module / "__init__.py",
                                "WHERE = 'copy'\n", 0644));
  auto got = runIn(sandbox->dir(), ws.path(),
                   "command -v python; python -c 'import flat, mapped; "
                   "print(flat.WHERE, mapped.WHERE, sep=\",\")'");
  ASSERT_FALSE(got.error.has_value()) << got.result->Output;
  EXPECT_NE(got.result->Output.find((venv / "bin/python").string()), std::string::npos)
      << got.result->Output;
  if (namespacesWork()) {
    EXPECT_NE(got.result->Output.find("copy,copy"), std::string::npos) << got.result->Output;
  }
  EXPECT_EQ(contents(venv), before);
  isolation::endLeftovers(sandbox->dir().string());
}

// A finder-style editable install (setuptools, flat layout) in an activated virtualenv outside
// the working folder: each copy's commands import the copy's module through a stand-in finder,
// and its bytecode is never cached beside the environment's files, where the next copy (whose
// stand-in names another folder) would take it. Three copies, one after another.
TEST(SandboxReach, AStandInFindersBytecodeStaysInThePlace) {
  if (!namespacesWork())
    GTEST_SKIP() << "stand-ins need a mount namespace";
  QuietHome quiet;
  outsideVirtualenv env;
  if (env.venv.empty())
    GTEST_SKIP() << "python3 is not installed";
  testsupport::ScopedEnv writes("PYTHONDONTWRITEBYTECODE", std::nullopt);
  TempDir ws;
  ws.write("flatpkg/__init__.py", "WHERE = 'working folder'\n");
  const fs::path& venv = env.venv;
  env.finder("flatpkg", ws / "flatpkg");
  const auto before = contents(venv);
  testsupport::ScopedEnv active("VIRTUAL_ENV", venv.string());
  testsupport::ScopedEnv path("PATH", (venv / "bin").string() + ":" +
                                          base::getEnv("PATH").value_or("/usr/bin:/bin"));
  for (int run = 0; run < 3; ++run) {
    auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    const std::string where = "copy " + std::to_string(run);
    ASSERT_TRUE(
        base::writeFile(sandbox->dir() / "flatpkg/__init__.py", "WHERE = '" + where + "'\n", 0644));
    auto got = runIn(sandbox->dir(), ws.path(), "python -c 'import flatpkg; print(flatpkg.WHERE)'");
    ASSERT_FALSE(got.error.has_value()) << got.result->Output;
    EXPECT_NE(got.result->Output.find(where), std::string::npos) << got.result->Output;
    isolation::endLeftovers(sandbox->dir().string());
  }
  EXPECT_EQ(contents(venv), before) << "nothing cached in the environment";
}

// `pip install -e .` with an activated environment outside the working folder would point it at
// the copy: it is refused with the reason, and the environment stays as it was.
TEST(SandboxReach, AnEditableInstallIntoAnOutsideEnvironmentIsRefused) {
  QuietHome quiet;
  TempDir ws;
  ws.write("setup.py", "from setuptools import setup\nsetup(name='x')\n");
  TempDir envs;
  envs.write("env/pyvenv.cfg", "home = /usr/bin\n");
  testsupport::ScopedEnv active("VIRTUAL_ENV", (envs / "env").string());
  auto sandbox = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
  for (const char* command :
       {"pip install -e .", "python -m pip install --editable=.", "python3 setup.py develop"}) {
    auto got = runIn(sandbox->dir(), ws.path(), command);
    ASSERT_TRUE(got.error.has_value()) << command;
    EXPECT_EQ(got.error->message(),
              "refusing an editable install into " + (envs / "env").string() +
                  ": the environment lies outside the working folder and is not the task's to "
                  "change (it would import the task's copy, which goes with the task)")
        << command;
  }
}

// A run killed while it removed its copy leaves the rest in the temporary folder: a later run
// removes the folders of runs of this user whose process is gone, and no other.
TEST(SandboxReach, FoldersOfKilledRunsAreRemovedByTheNext) {
  TempDir tmp;
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.str());
  const pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string ours = isolation::runFolderPrefix("quorvel-verify");
  const std::string ns = ours.substr(std::string("quorvel-verify-").size(),
                                     ours.find('-', std::string("quorvel-verify-").size()) -
                                         std::string("quorvel-verify-").size());
  const std::vector<std::string> left = {
      "quorvel-verify-" + ns + "-" + std::to_string(gone) + "-a1b2c3",
      "quorvel-tmp-" + ns + "-" + std::to_string(gone) + "-d4e5f6"};
  const std::vector<std::string> kept = {
      ours + "g7h8i9",                                                 // this run's own
      "quorvel-verify-" + ns + "-1-j0k1l2",                            // a live process's
      "quorvel-verify-1-" + std::to_string(gone) + "-m3n4o5",          // another PID namespace's
      "quorvel-verify-abcdef",                                         // named by no run
      "quorvel-verify-" + ns + "-" + std::string(20, '9') + "-abcdef", // no process number
  };
  for (const auto* names : {&left, &kept})
    for (const std::string& name : *names)
      tmp.write(name + "/copy/file.txt", "x\n");
  EXPECT_EQ(isolation::removeFoldersOfEndedRuns({"quorvel-verify", "quorvel-tmp"}), 2u);
  for (const std::string& name : left)
    EXPECT_FALSE(tmp.exists(name)) << name;
  for (const std::string& name : kept)
    EXPECT_TRUE(tmp.exists(name + "/copy/file.txt")) << name;
}

} // namespace
