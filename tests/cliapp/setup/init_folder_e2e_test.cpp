// Which folders `init` sets up, through the built program: never the home folder or a folder
// holding it, and a folder outside every git work tree only when the user says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cliapp/setup/web_project.h"
#include "support/cli_runner.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;

// A logged-in home at <outer>/home and a service that knows project web and namespace main.
struct Folders {
  testsupport::TempDir outer;
  fs::path home = outer.mkdir("home");
  testsupport::FakeService svc;

  Folders() {
    outer.write("home/.quorvel/api_key", "key\n", 0600);
    outer.write("home/.quorvel/organization", R"({"id":"org","projects":[]})", 0600);
    initfixture::serveWebProject(svc);
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
    svc.on("GET", "/v1/rules/effective", Answer::json(R"({"merged_markdown":"Be kind."})"));
  }

  testsupport::CliResult init(const fs::path& cwd, std::vector<std::string> more = {},
                              const fs::path& homeDir = {}) const {
    testsupport::CliRunner cli;
    cli.home(homeDir.empty() ? home : homeDir).service(svc).cwd(cwd).input("n\n");
    std::vector<std::string> args{"init", "--project",  "web",           "--namespace",
                                  "main", "--skip-mcp", "--skills=false"};
    args.insert(args.end(), more.begin(), more.end());
    return cli.run(args);
  }
};

// The home folder, a folder holding it (`/` included) and a folder whose workspace root is the
// home folder are refused before anything is sent or written; --no-git does not lift that.
TEST(InitFolderE2E, NeverSetsUpTheHomeFolderOrAFolderHoldingIt) {
  Folders f;
  const fs::path real = fs::canonical(f.home);
  const fs::path outer = fs::canonical(f.outer.path());
  // HOME named through a link resolves to the same folder.
  fs::create_symlink(f.home, f.outer / "home-link");
  // The home folder as a git work tree: a project folder below it without a .git of its own
  // resolves to it.
  testsupport::TempDir gitHome;
  gitHome.initGit();
  gitHome.write(".quorvel/api_key", "key\n", 0600);
  const fs::path below = gitHome.mkdir("projects/app");

  struct Case {
    std::string name;
    fs::path cwd;
    fs::path home;
    std::vector<std::string> more;
    std::string message;
  };
  auto setsUp = [](const std::string& folder, const std::string& relation) {
    return "quorvel init would set up " + folder + ", which " + relation +
           " your home folder; run quorvel init in a project folder";
  };
  const std::string gitHomeReal = fs::canonical(gitHome.path()).string();
  const std::string belowReal = fs::canonical(below).string();
  const std::vector<Case> cases = {
      {"home", f.home, {}, {}, setsUp(real.string(), "is")},
      {"home with --no-git", f.home, {}, {"--no-git"}, setsUp(real.string(), "is")},
      {"home named by a link", f.home, f.outer / "home-link", {}, setsUp(real.string(), "is")},
      {"parent of home", f.outer.path(), {}, {}, setsUp(outer.string(), "holds")},
      {"root", "/", {}, {"--no-git"}, setsUp("/", "holds")},
      {"below a home that is a work tree",
       below,
       gitHome.path(),
       {},
       belowReal + " lies in the git work tree of your home folder " + gitHomeReal +
           "; run git init in " + belowReal + " first"},
      {"a home that is a work tree", gitHome.path(), gitHome.path(), {}, setsUp(gitHomeReal, "is")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.svc.clearRequests();
    auto r = f.init(c.cwd, c.more, c.home);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(f.svc.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(c.cwd / "QUORVEL.md"));
    EXPECT_FALSE(fs::exists(f.home / ".quorvel/config.yaml"));
    EXPECT_FALSE(fs::exists(f.home / ".quorvel/workspaces"));
    EXPECT_FALSE(fs::exists(gitHome / ".quorvel/config.yaml"));
  }
}

// Outside a git work tree without a terminal: the refusal, nothing sent; --no-git sets it up.
TEST(InitFolderE2E, OutsideGitNeedsConsent) {
  Folders f;
  const fs::path notes = f.outer.mkdir("notes");
  const std::string folder = fs::canonical(notes).string();
  auto r = f.init(notes);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: " + folder +
                                " is not in a git work tree; run quorvel init in your project's "
                                "folder, or pass --no-git to set this folder up anyway\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(f.svc.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(notes / "QUORVEL.md"));
  EXPECT_FALSE(fs::exists(f.home / ".quorvel/config.yaml"));

  r = f.init(notes, {"--no-git"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("git work tree"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("✓ Initializing Quorvel...\n\n✓ API key found\n")) << r.out;
  EXPECT_TRUE(fs::exists(notes / "QUORVEL.md"));

  // A folder inside a work tree is not asked about.
  testsupport::TempDir repo;
  repo.initGit();
  r = f.init(repo.mkdir("src/pkg"));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("git work tree"), std::string::npos) << r.out;
}

// On a terminal the question is asked: yes goes on, anything else is the refusal.
TEST(InitFolderE2E, OutsideGitAsksOnATerminal) {
  if (!testsupport::Tmux::available())
    GTEST_SKIP() << "tmux is not installed";
  for (const std::string& answer : {std::string("y"), std::string("n")}) {
    SCOPED_TRACE(answer);
    Folders f;
    const fs::path notes = f.outer.mkdir("notes");
    const std::string folder = fs::canonical(notes).string();
    testsupport::TempDir scratch;
    testsupport::Tmux tmux(scratch.path(), "init", 200, 40,
                           {"HOME=" + f.home.string(), "QUORVEL_API_URL=" + f.svc.url()});
    tmux.type("cd '" + notes.string() + "' && '" + testsupport::quorvelBinary() +
              "' init --project web --namespace main --skip-mcp --skills=false; echo EXI''TED $?");
    ASSERT_TRUE(tmux.waitForText(folder + " is not in a git work tree; set it up anyway? [y/N]:"))
        << tmux.pane();
    EXPECT_EQ(f.svc.requestCount(), 0u);
    tmux.type(answer);
    if (answer == "y") {
      ASSERT_TRUE(tmux.waitForText("register this repository in Quorvel? [y/N]:")) << tmux.pane();
      tmux.type("n");
      ASSERT_TRUE(tmux.waitForText("EXITED 0")) << tmux.pane();
      EXPECT_TRUE(fs::exists(notes / "QUORVEL.md"));
    } else {
      ASSERT_TRUE(tmux.waitForText("EXITED 1")) << tmux.pane();
      EXPECT_NE(tmux.pane().find("pass --no-git to set this folder up anyway"), std::string::npos)
          << tmux.pane();
      EXPECT_EQ(f.svc.requestCount(), 0u);
      EXPECT_FALSE(fs::exists(notes / "QUORVEL.md"));
    }
  }
}

} // namespace
