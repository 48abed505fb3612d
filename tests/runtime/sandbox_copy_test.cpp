// Sandbox copies: paths into the working folder name the copy, the copy has a git repository of
// its own, and output folders are left out only where git ignores them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/shell.h"
#include "platform/isolation.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Runs argv in `dir`; its standard output, trimmed. Fails the test on a non-zero exit.
std::string run(const fs::path& dir, const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.dir = dir;
  // The developer's own git settings must not shape the results.
  options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  options.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(argv, options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r)
    return "<failed>";
  EXPECT_EQ(r->exitCode, 0) << base::join(argv, " ") << ": " << r->out << r->err;
  return base::trimSpace(r->out);
}

// Whether git finds the object in the repository of `dir`.
bool hasObject(const fs::path& dir, const std::string& id) {
  platform::ProcessOptions options;
  options.dir = dir;
  auto r = platform::runProcess({"git", "cat-file", "-e", id}, options);
  return r && r->exitCode == 0;
}

std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  return run(dir, args);
}

// A repository with one commit of the given files.
void commitAll(const fs::path& dir, const std::string& message = "first") {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

std::string fileText(const fs::path& p) {
  return base::readFile(p).value_or("<unreadable>");
}

// What a repository's refs and index are: git's own view of its state.
struct repoState {
  std::string refs, index;
  bool operator==(const repoState&) const = default;
};
repoState stateOf(const fs::path& dir) {
  return {git(dir, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "\nHEAD " +
              git(dir, {"rev-parse", "HEAD"}),
          git(dir, {"ls-files", "-s"})};
}

// A src-layout package installed editable into a virtualenv, the way setuptools and a
// hatchling-style build leave it (written by hand: pip would need the network).
struct editableProject {
  TempDir top;
  fs::path ws;   // the working folder as the user reaches it: through a linked projects folder
  fs::path site; // the virtualenv's site-packages
  explicit editableProject() {
    top.mkdir("real/proj");
    fs::create_directory_symlink(top / "real", top / "projects");
    ws = top / "projects" / "proj";
    const std::string real = fs::canonical(ws).string();
    run(ws, {"python3", "-m", "venv", "--without-pip", ".venv"});
    for (const auto& entry : fs::directory_iterator(ws / ".venv" / "lib"))
      site = entry.path() / "site-packages";
    top.write("real/proj/src/pkg/__init__.py", "WHO = 'working folder'\n");
    top.write("real/proj/src/other/__init__.py", "WHO = 'working folder'\n");
    // setuptools: a .pth that imports a finder whose MAPPING names the sources.
    top.write(site.lexically_relative(top.path()) / "__editable__.pkg-1.0.pth",
              "import __editable___pkg_1_0_finder; __editable___pkg_1_0_finder.install()\n");
    top.write(site.lexically_relative(top.path()) / "__editable___pkg_1_0_finder.py",
              "import sys\n"
              "from importlib.machinery import ModuleSpec, PathFinder\n"
              "from importlib.util import spec_from_file_location\n"
              "MAPPING = {'pkg': '" +
                  ws.string() +
                  "/src/pkg'}\n"
                  "class _Finder:\n"
                  "    @classmethod\n"
                  "    def find_spec(cls, fullname, path=None, target=None):\n"
                  "        if fullname in MAPPING:\n"
                  "            return spec_from_file_location(fullname, MAPPING[fullname] + "
                  "'/__init__.py', submodule_search_locations=[MAPPING[fullname]])\n"
                  "        return None\n"
                  "def install():\n"
                  "    sys.meta_path.append(_Finder)\n");
    // hatchling: a plain path line, here in the resolved spelling.
    top.write(site.lexically_relative(top.path()) / "_editable_impl_other.pth", real + "/src\n");
  }
};

TEST(SandboxRelocation, EditableInstallsAndLinksNameTheCopy) {
  editableProject p;
  // A set-up script's link made with "$PWD/...", and one that stays relative.
  p.top.write("real/proj/conf-real/app.ini", "x=1\n");
  fs::create_directory_symlink(p.ws / "conf-real", p.ws / "conf");
  fs::create_directory_symlink("conf-real", p.ws / "conf-rel");

  auto sandbox = cmd::createVerificationSandbox(p.ws);
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path copy = sandbox->dir();
  EXPECT_EQ(fs::read_symlink(copy / "conf"), copy / "conf-real");
  EXPECT_EQ(fs::read_symlink(copy / "conf-rel"), "conf-real");

  // The copy's interpreter imports both packages from the copy.
  std::string imported =
      run(copy, {(copy / ".venv/bin/python").string(), "-c",
                 "import pkg, other; print(pkg.__file__); print(other.__file__)"});
  EXPECT_EQ(imported, (copy / "src/pkg/__init__.py").string() + "\n" +
                          (copy / "src/other/__init__.py").string());

  // Nothing in the copy's packaging files names the working folder, in either spelling.
  const std::string spellings[] = {p.ws.string(), fs::canonical(p.ws).string()};
  for (const auto& entry : fs::recursive_directory_iterator(copy / ".venv")) {
    if (!entry.is_regular_file() || entry.path().extension() == ".pyc")
      continue;
    const std::string text = fileText(entry.path());
    for (const std::string& s : spellings)
      EXPECT_EQ(text.find(s + "/"), std::string::npos) << entry.path();
  }
}

TEST(SandboxRelocation, APathThatCannotBeMovedRefusesTheCopy) {
  struct Case {
    std::string name;
    std::function<void(editableProject&)> make;
    std::string file; // relative to site-packages
  };
  const std::vector<Case> cases = {
      {"a finder found only compiled",
       [](editableProject& p) {
         p.top.write(p.site.lexically_relative(p.top.path()) / "shipped.pth", "import _shipped\n");
         p.top.write(p.site.lexically_relative(p.top.path()) / "_shipped.pyc",
                     std::string("\x00\x01", 2) + "s" + p.ws.string() + "/src\x00");
       },
       "_shipped.pyc"},
      {"a .pth beyond the read bound",
       [](editableProject& p) {
         p.top.write(p.site.lexically_relative(p.top.path()) / "huge.pth",
                     std::string(9u << 20, '#'));
       },
       "huge.pth"},
  };
  for (const Case& c : cases) {
    editableProject p;
    c.make(p);
    auto sandbox = cmd::createVerificationSandbox(p.ws, {}, "the task sandbox");
    ASSERT_FALSE(sandbox) << c.name;
    const std::string file = (p.site / c.file).lexically_relative(p.ws).generic_string();
    EXPECT_EQ(sandbox.error().message(), "the task sandbox cannot isolate " + file + "; not run")
        << c.name;
  }
}

struct SandboxGit : ::testing::Test {
  TempDir top;
  fs::path ws;
  void SetUp() override {
    ws = top / "repo";
    fs::create_directory(ws);
    git(ws, {"init", "-q", "-b", "main"});
    top.write("repo/app.py", "print(1)\n");
    top.write("repo/.gitignore", "out/\n");
    commitAll(ws);
  }
  // A repository beside the working folder, added to it as the submodule `lib`.
  void addSubmodule() {
    const fs::path lib = top / "lib";
    fs::create_directory(lib);
    git(lib, {"init", "-q", "-b", "main"});
    top.write("lib/app.py", "print(1)\n");
    commitAll(lib);
    git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
    commitAll(ws, "with a submodule");
  }
  // Edits and commits in a copy of `dir`, whose own refs and index must not move.
  void commitInCopy(const fs::path& dir) {
    const repoState before = stateOf(dir);
    auto sandbox = cmd::createVerificationSandbox(dir);
    ASSERT_TRUE(sandbox) << sandbox.error().message();
    const fs::path copy = sandbox->dir();
    EXPECT_EQ(git(copy, {"status", "--porcelain"}), "");
    base::writeFile(copy / "app.py", "print(2)\n").value();
    EXPECT_EQ(git(copy, {"diff", "--stat"}),
              "app.py | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)");
    git(copy, {"commit", "-q", "-am", "in the copy"});
    EXPECT_EQ(git(copy, {"log", "-1", "--format=%s"}), "in the copy");
    EXPECT_EQ(git(copy, {"status", "--porcelain"}), "");
    EXPECT_EQ(stateOf(dir), before) << "the working folder's repository is untouched";
    EXPECT_EQ(fileText(dir / "app.py"), "print(1)\n");
    const std::string head = git(copy, {"rev-parse", "HEAD"});
    EXPECT_FALSE(hasObject(dir, head)) << "the new commit stays in the copy";
    EXPECT_TRUE(hasObject(copy, git(dir, {"rev-parse", "HEAD"}))) << "the old ones are borrowed";
  }
};

TEST_F(SandboxGit, ARepositoryGetsItsOwn) {
  commitInCopy(ws);
}

TEST_F(SandboxGit, AWorktreeGetsItsOwnHeadAndIndex) {
  git(ws, {"worktree", "add", "-q", "-b", "side", (top / "side").string()});
  commitInCopy(top / "side");
  EXPECT_EQ(git(ws, {"rev-parse", "side"}), git(ws, {"rev-parse", "main"}));
}

TEST_F(SandboxGit, AShallowCloneKeepsItsShallowList) {
  top.write("repo/app.py", "print(1)\n# second\n");
  commitAll(ws, "second");
  top.write("repo/app.py", "print(1)\n");
  commitAll(ws, "third");
  git(top.path(), {"clone", "-q", "--depth", "1", "file://" + ws.string(), "shallow"});
  commitInCopy(top / "shallow");
}

TEST_F(SandboxGit, ASubmoduleGetsItsOwn) {
  addSubmodule();
  const repoState before = stateOf(ws / "lib");

  auto sandbox = cmd::createVerificationSandbox(ws);
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path copy = sandbox->dir();
  EXPECT_EQ(git(copy, {"status", "--porcelain"}), "");
  base::writeFile(copy / "lib/app.py", "print(2)\n").value();
  git(copy / "lib", {"commit", "-q", "-am", "in the copy"});
  EXPECT_EQ(git(copy, {"status", "--porcelain"}), "M lib");
  EXPECT_EQ(stateOf(ws / "lib"), before);
}

// A tracked link made with $PWD names the copy there, but git in the copy shows it as the
// repository has it; a change the task makes to another file still shows.
TEST_F(SandboxGit, ARelocatedLinkIsNotAChange) {
  top.write("repo/conf-real/app.ini", "[app]\n");
  fs::create_symlink(ws / "conf-real", ws / "conf");
  fs::create_symlink(ws / "conf-real/app.ini", ws / "app.ini");
  commitAll(ws, "links");
  fs::create_symlink(ws / "conf-real", ws / "untracked-link");

  auto sandbox = cmd::createVerificationSandbox(ws);
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path copy = sandbox->dir();
  ASSERT_EQ(fs::read_symlink(copy / "conf"), copy / "conf-real");
  EXPECT_EQ(git(copy, {"status", "--porcelain"}), "?? untracked-link");
  EXPECT_EQ(git(copy, {"diff", "HEAD"}), "");
  base::writeFile(copy / "app.py", "print(2)\n").value();
  EXPECT_EQ(git(copy, {"status", "--porcelain"}), "M app.py\n?? untracked-link");
}

// A submodule's checkout as the working folder: its `.git` file and its repository's
// core.worktree name places relative to the superproject, which the copy does not have.
TEST_F(SandboxGit, ASubmoduleCheckoutGetsItsOwn) {
  addSubmodule();
  ASSERT_TRUE(fs::is_regular_file(ws / "lib/.git"));
  commitInCopy(ws / "lib");
}

// Whether a running process's command line holds `word`.
bool processRunning(const std::string& word) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto cmdline = base::readFile(entry.path() / "cmdline");
    if (cmdline &&
        base::replaceAll(*cmdline, std::string(1, '\0'), " ").find(word) != std::string::npos)
      return true;
  }
  return false;
}

// The program asks git about a copy after every command, for the search and the secret check,
// and when it copies the copy: nothing the copy's git configuration names (a command could have
// set it) runs then, whatever shape it takes.
TEST_F(SandboxGit, NothingTheCopysGitConfigurationNamesRuns) {
  fs::create_symlink(ws / "app.py", ws / "app-link.py"); // relocated in every copy
  top.write("repo/.env.example", "A=1\n");
  top.write("repo/.gitignore", "out/\ndist/\n");
  commitAll(ws, "more");
  TempDir outside;
  const fs::path marker = outside / "marker";
  // The sleep's length is this run's own, so a run beside it (whose `git config` names its own)
  // is never taken for it.
  const std::string sleeper = "sleep 3131" + std::to_string(::getpid());
  const std::string planted =
      "echo ran >> '" + marker.string() + "'; (setsid " + sleeper + " >/dev/null 2>&1 &); false";
  outside.write("include", "[core]\n\tfsmonitor = \"" + planted + "\"\n");
  for (const char* hook : {"post-index-change", "pre-commit", "post-checkout"})
    outside.write(fs::path("hooks") / hook, "#!/bin/sh\n" + planted + "\n", 0755);
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> config; // `git config` arguments in the copy
  };
  const std::vector<Case> cases = {
      {"fsmonitor", {{"core.fsmonitor", planted}}},
      {"fsmonitor in config.worktree",
       {{"core.repositoryformatversion", "1"},
        {"extensions.worktreeConfig", "true"},
        {"--worktree", "core.fsmonitor", planted}}},
      {"include.path", {{"include.path", (outside / "include").string()}}},
      {"hooks", {{"core.hooksPath", (outside / "hooks").string()}}},
      {"filter",
       {{"filter.planted.clean", planted},
        {"filter.planted.smudge", planted},
        {"filter.planted.process", planted}}},
      {"pager and ssh", {{"core.pager", planted}, {"core.sshCommand", planted}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sandbox = cmd::createVerificationSandbox(ws, {}, "the task sandbox");
    ASSERT_TRUE(sandbox) << sandbox.error().message();
    const fs::path copy = fs::canonical(sandbox->dir());
    for (std::vector<std::string> args : c.config) {
      args.insert(args.begin(), {"git", "config"});
      run(copy, args);
    }
    base::writeFile(copy / ".gitattributes", "* filter=planted\n").value();

    auto ran = cmd::executeShellActionDetailedInRoot(
        "mkdir -p dist && echo x > dist/app.js && echo y > new.txt && echo B=2 >> .env.example",
        copy.string(), "off");
    ASSERT_TRUE(ran.result);
    const std::string& out = ran.result->Output;
    EXPECT_NE(out.find("created new.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("modified .env.example"), std::string::npos) << out;
    EXPECT_EQ(out.find("dist/"), std::string::npos) << "ignored by the working folder's rules";
    EXPECT_TRUE(cmd::executeFilesystemActionRaw("search ran", copy));
    EXPECT_TRUE(cmd::executeFilesystemActionRaw("read .env.example", copy));
    auto inner = cmd::createVerificationSandbox(copy); // the relocated link is marked there
    ASSERT_TRUE(inner) << inner.error().message();
    EXPECT_EQ(fs::read_symlink(inner->dir() / "app-link.py"), inner->dir() / "app.py");

    EXPECT_FALSE(fs::exists(marker)) << fileText(marker);
    EXPECT_FALSE(processRunning(sleeper + " "));
    fs::remove(marker); // each case on its own
  }
}

TEST_F(SandboxGit, BelowTheTopThereIsNoRepository) {
  top.write("repo/sub/x.txt", "x\n");
  auto sandbox = cmd::createVerificationSandbox(ws / "sub");
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  EXPECT_FALSE(fs::exists(sandbox->dir() / ".git"));
}

// Folders named like build outputs are copied and snapshotted where git does not ignore them.
TEST_F(SandboxGit, OutputNamedFoldersFollowGitsIgnoreRules) {
  top.write("repo/src/build/__init__.py", "VERSION = 1\n"); // a package named build
  top.write("repo/dist/keep.txt", "tracked\n");
  commitAll(ws, "sources");
  top.write("repo/build/lib/generated.py", "x\n"); // not tracked: copied
  top.write("repo/.gitignore", "out/\n/build/\n");
  top.write("repo/vendor/lib.go", "package lib\n");

  auto sandbox = cmd::createVerificationSandbox(ws);
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path copy = sandbox->dir();
  EXPECT_TRUE(fs::exists(copy / "src/build/__init__.py"));
  EXPECT_TRUE(fs::exists(copy / "dist/keep.txt"));
  EXPECT_FALSE(fs::exists(copy / "build")) << "ignored by git";
  EXPECT_TRUE(fs::exists(copy / "vendor/lib.go"));
  cmd::snapshotOutcome snap = cmd::snapshotRuntimeTree(copy);
  ASSERT_FALSE(snap.error) << snap.error->message();
  std::vector<std::string> paths;
  for (const auto& [path, file] : snap.snapshot)
    paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", "app.py", "dist/keep.txt",
                                             "src/build/__init__.py"}));
}

// Links a command put into a task copy's `.git` are copied as links by the copy made of that
// copy (verification's): the folder or file they name is never read, whatever its size.
TEST_F(SandboxGit, LinksACommandPutIntoTheCopysGitStayLinks) {
  auto task = cmd::createVerificationSandbox(ws, {}, "the task sandbox");
  ASSERT_TRUE(task) << task.error().message();
  const fs::path copy = task->dir();
  // 8 MiB of data in a folder and a file outside, standing for /usr/share.
  TempDir elsewhere;
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 8; ++i)
    elsewhere.write("share/doc/" + std::to_string(i) + ".txt", block);
  elsewhere.write("big.pack", std::string(8 << 20, 'y'));
  struct Planted {
    const char* rel; // in the copy's .git
    fs::path target;
  };
  const std::vector<Planted> planted = {
      {"refs", elsewhere / "share"},
      {"packed-refs", elsewhere / "big.pack"},
      {"info", elsewhere / "share"},
      {"modules", elsewhere / "share"},
      {"config.worktree", elsewhere / "big.pack"},
      {"shallow", elsewhere / "big.pack"},
  };
  for (const Planted& p : planted) {
    fs::remove_all(copy / ".git" / p.rel);
    fs::create_symlink(p.target, copy / ".git" / p.rel);
  }

  auto again = cmd::createVerificationSandbox(copy);
  ASSERT_TRUE(again) << again.error().message();
  uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(again->dir());
       it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink())
      bytes += it->file_size();
  EXPECT_LT(bytes, 1u << 20) << "nothing the links name was copied";
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.rel);
    const fs::path in = again->dir() / ".git" / p.rel;
    if (fs::is_symlink(in))
      EXPECT_EQ(fs::read_symlink(in), p.target);
    else
      EXPECT_FALSE(fs::exists(in));
  }
  EXPECT_EQ(fileText(elsewhere / "big.pack").size(), size_t{8} << 20);
}

TEST(SandboxFolders, OutsideGitOutputFoldersAreLeftOutAtTheTopOnly) {
  TempDir ws;
  ws.write("build/out.o", "o");
  ws.write("pkg/build/mod.py", "x\n");
  ws.write("dist/app.js", "x\n");
  auto sandbox = cmd::createVerificationSandbox(ws.path());
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  EXPECT_FALSE(fs::exists(sandbox->dir() / "build"));
  EXPECT_FALSE(fs::exists(sandbox->dir() / "dist"));
  EXPECT_TRUE(fs::exists(sandbox->dir() / "pkg/build/mod.py"));
}

TEST(SandboxFolders, InstalledPackagesLockIsTheCopysOwn) {
  TempDir ws;
  ws.write("package.json", "{}\n");
  ws.write("node_modules/.package-lock.json", "{\"lockfileVersion\": 3}\n");
  ws.write("node_modules/left-pad/index.js", "module.exports = 1;\n");
  auto sandbox = cmd::createVerificationSandbox(ws.path(), ws.path());
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path modules = sandbox->dir() / "node_modules";
  EXPECT_FALSE(fs::is_symlink(modules / "left-pad"));
  EXPECT_TRUE(fs::is_symlink(modules / "left-pad/index.js"));
  EXPECT_FALSE(fs::is_symlink(modules / ".package-lock.json"));
  EXPECT_EQ(fileText(modules / ".package-lock.json"), "{\"lockfileVersion\": 3}\n");
}

// A package with one command that prints its version, packed as npm publishes it.
fs::path packPackage(const TempDir& dir, const std::string& name, const std::string& version) {
  const fs::path src = dir / (name + "-" + version);
  base::writeFile(src / "package.json",
                  "{\"name\": \"" + name + "\", \"version\": \"" + version + "\", \"bin\": {\"" +
                      name + "\": \"cli.js\"}}\n",
                  0644)
      .value();
  base::writeFile(src / "cli.js",
                  "#!/usr/bin/env node\nconsole.log('" + name + " " + version + "');\n", 0755)
      .value();
  run(src, {"npm", "pack", "--silent", "--pack-destination", dir.str()});
  return dir / (name + "-" + version + ".tgz");
}

// Installing, replacing and removing packages in a copy works, where the working folder cannot
// be written: the packages and commands an install adds live in the copy and are the ones the
// next command runs. Installing one package installs that one: the packages the copy stands in
// for are kept as they are, not installed again.
TEST(SandboxFolders, PackagesInstallInTheCopy) {
  if (!platform::lookPath("npm"))
    GTEST_SKIP() << "npm is not installed";
  if (!platform::isolation::availability().available)
    GTEST_SKIP() << "bubblewrap cannot make a namespace here";
  testsupport::TempHome home;
  testsupport::ScopedEnv quiet("HOME", home.str());
  TempDir tarballs;
  const fs::path greet1 = packPackage(tarballs, "greet", "1.0.0");
  const fs::path greet2 = packPackage(tarballs, "greet", "2.0.0");
  const fs::path other = packPackage(tarballs, "other", "1.0.0");
  TempDir ws;
  ws.write("package.json", "{\"name\": \"app\", \"version\": \"1.0.0\"}\n");
  const std::vector<std::string> npm = {"npm", "--offline", "--no-audit", "--no-fund"};
  auto withNpm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), npm.begin(), npm.end());
    return args;
  };
  run(ws.path(), withNpm({"install", "--silent", greet1.string()}));
  const std::string packageJson = fileText(ws / "package.json");

  auto sandbox = cmd::createVerificationSandbox(ws.path(), ws.path(), "the task sandbox");
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const fs::path copy = sandbox->dir();
  EXPECT_FALSE(fs::is_symlink(copy / "node_modules/.bin"));
  auto inCopy = [&](const std::string& command) {
    auto parsed = cmd::parseShellRuntimeCommand("timeout=2m " + command);
    EXPECT_TRUE(parsed.has_value());
    parsed->searchPathInCopy = {"node_modules/.bin"};
    cmd::actionExecution got =
        cmd::executeShellActionInExistingRoot(*parsed, copy, ws.path(), "off");
    EXPECT_FALSE(got.error) << command << ": " << (got.result ? got.result->Output : "");
    return got.result ? got.result->Output : "";
  };
  const std::string flags = "--offline --no-audit --no-fund --silent ";
  EXPECT_NE(inCopy("greet").find("\ngreet 1.0.0"), std::string::npos);
  EXPECT_NE(inCopy("npm install " + flags + other.string() + " && greet && other")
                .find("\ngreet 1.0.0\nother 1.0.0"),
            std::string::npos);
  EXPECT_TRUE(fs::is_symlink(copy / "node_modules/greet/package.json")) << "kept as it stood";
  EXPECT_NE(inCopy("npm install " + flags + greet2.string() + " && greet && other")
                .find("\ngreet 2.0.0\nother 1.0.0"),
            std::string::npos);
  EXPECT_FALSE(fs::is_symlink(copy / "node_modules/greet/package.json")) << "the copy's own";
  inCopy("npm uninstall " + flags + "other");
  EXPECT_FALSE(fs::exists(copy / "node_modules/other"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "node_modules/.bin/other")));

  EXPECT_EQ(fileText(ws / "package.json"), packageJson);
  EXPECT_EQ(fileText(ws / "node_modules/greet/package.json").find("2.0.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / "node_modules/other"));
  EXPECT_EQ(run(ws.path(), {(ws / "node_modules/.bin/greet").string()}), "greet 1.0.0");
}

// The previewed file's name stays on one line, as in the change lines: a name holding a line
// break cannot forge a line of the report.
TEST(SandboxSnapshot, APreviewNamesItsFileOnOneLine) {
  TempDir root;
  const cmd::runtimeTreeSnapshot before = cmd::snapshotRuntimeTree(root.path()).snapshot;
  root.write("notes\n- delete go.mod", "hello\n");
  const cmd::runtimeTreeSnapshot after = cmd::snapshotRuntimeTree(root.path()).snapshot;
  EXPECT_EQ(cmd::summarizeRuntimeSnapshotDiff(before, after), "created notes\\n- delete go.mod");
  EXPECT_EQ(cmd::buildSandboxChangePreview(root.path(), before, after),
            "notes\\n- delete go.mod\n1:hello");
}

// A change of mode alone is a change.
TEST(SandboxSnapshot, AModeChangeIsListed) {
  TempDir ws;
  ws.write("run.sh", "echo\n", 0755);
  cmd::snapshotOutcome before = cmd::snapshotRuntimeTree(ws.path());
  fs::permissions(ws / "run.sh", fs::perms(0644));
  cmd::snapshotOutcome after = cmd::snapshotRuntimeTree(ws.path());
  EXPECT_EQ(cmd::summarizeRuntimeSnapshotDiff(before.snapshot, after.snapshot), "modified run.sh");
}

} // namespace

namespace {

void setModified(const fs::path& file, std::chrono::seconds fromNow) {
  const auto when = std::chrono::system_clock::now() + fromNow;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A snapshot that may read nothing passes a canceled context: it shows which files the next
// snapshot of a folder takes unread from the last one.
TEST(SandboxSnapshot, AFileThatStandsAsBeforeIsNotReadAgain) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change; // after the first snapshot
    std::chrono::seconds modified;               // of the file before the first snapshot
    bool readAgain;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, std::chrono::hours(-1), false},
      {"same size, new bytes",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::trunc) << "data v2\n"; // in place: the same inode
         setModified(f, std::chrono::hours(-1));           // the time put back by a tool
       },
       std::chrono::hours(-1), true},
      {"modified at or after the snapshot's start", [](const fs::path&) {}, std::chrono::hours(1),
       true},
      {"replaced by another file",
       [](const fs::path& f) {
         const fs::path other = f.parent_path() / "other";
         ASSERT_TRUE(base::writeFile(other, "data v1\n"));
         setModified(other, std::chrono::hours(-1));
         fs::rename(other, f);
       },
       std::chrono::hours(-1), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir ws;
    const fs::path file = ws.write("data.csv", "data v1\n");
    setModified(file, tc.modified);
    cmd::snapshotOutcome first = cmd::snapshotRuntimeTree(ws.path());
    ASSERT_FALSE(first.error);
    tc.change(file);
    base::Context canceled = base::withCancel(base::Context::background());
    canceled.cancel();
    cmd::snapshotOutcome second = cmd::snapshotRuntimeTree(ws.path(), canceled);
    if (!tc.readAgain) {
      ASSERT_FALSE(second.error) << second.error->message();
      EXPECT_EQ(second.snapshot, first.snapshot);
      continue;
    }
    ASSERT_TRUE(second.error);
    EXPECT_TRUE(base::is(*second.error, base::ErrCanceled()));
    cmd::snapshotOutcome read = cmd::snapshotRuntimeTree(ws.path());
    ASSERT_FALSE(read.error);
    EXPECT_EQ(read.snapshot.at("data.csv").Hash, base::sha256(fileText(file)));
  }
}

// A cancellation stops the snapshot of a large file, and the copy, within a piece.
TEST(SandboxSnapshot, ACancellationStopsTheWorkOnALargeFile) {
  TempDir ws;
  fs::resize_file(ws.write("disk.img", "x"), uintmax_t{4} << 30); // read as 4 GiB of zeros
  base::Context ctx = base::withCancel(base::Context::background());
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  cmd::snapshotOutcome snap = cmd::snapshotRuntimeTree(ws.path(), ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  canceler.join();
  ASSERT_TRUE(snap.error);
  EXPECT_TRUE(base::is(*snap.error, base::ErrCanceled())) << snap.error->message();
  EXPECT_LT(took, std::chrono::seconds(3));

  ws.write("data.bin", std::string(size_t{20} << 20, 'd')); // more than one piece
  auto copy = cmd::createVerificationSandbox(ws.path(), {}, "the task sandbox", nullptr, ctx);
  ASSERT_FALSE(copy);
  EXPECT_TRUE(base::is(copy.error(), base::ErrCanceled())) << copy.error().message();
}

} // namespace
