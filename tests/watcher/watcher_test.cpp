#include "watcher/watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "namespacefiles/rule_files.h"
#include "platform/process.h"
#include "support/fake_service.h"
#include "support/temp_home.h"
#include "watcher/upload_record.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::TempDir;
using testsupport::TempHome;

constexpr std::string_view kSync = "/v1/knowledge/sync";

// Source paths of one upload, in the order sent.
std::vector<std::string> paths(const testsupport::RecordedRequest& r) {
  std::vector<std::string> out;
  const auto body = nlohmann::json::parse(r.body);
  for (const auto& f : body.at("files"))
    out.push_back(f.at("source_path").get<std::string>());
  return out;
}

std::multiset<std::string> allPaths(const FakeService& svc) {
  std::multiset<std::string> out;
  for (const auto& r : svc.requestsTo("POST", kSync))
    for (auto& p : paths(r))
      out.insert(p);
  return out;
}

// The bound is generous: a loaded machine may take long to deliver an event.
template <class F> bool eventually(F cond, std::chrono::milliseconds limit = 20000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class WatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    svc.on("POST", std::string(kSync), Answer::json(R"({"results":[]})"));
    w.SetProject("p1", "n1");
    w.SetRepository("r1");
    w.SetErrorOutput([this](std::string_view line) {
      std::lock_guard lk(mu);
      errors.emplace_back(line);
    });
  }
  // Started with the scan timer far away: the test drives scans itself.
  void startIdle() { startIdle(w); }
  // A watcher that scans only when asked; another session's too.
  void startIdle(watcher::Watcher& session) {
    watcher::Config cfg;
    cfg.Debounce = "1h";
    session.Configure(cfg);
    ASSERT_TRUE(session.Start(repo.str()));
  }
  // Another session on the same repository, with the same identifiers.
  std::unique_ptr<watcher::Watcher> otherSession() {
    auto other = std::make_unique<watcher::Watcher>(svc.url(), "key-1");
    other->SetProject("p1", "n1");
    other->SetRepository("r1");
    startIdle(*other);
    return other;
  }
  // Whether the loop has queued `rel` for the next upload; events arrive in order, so every
  // event of an earlier write has been handled by then.
  bool queued(const std::string& rel) {
    return eventually([&] {
      auto pending = w.PendingPaths();
      return std::find(pending.begin(), pending.end(), rel) != pending.end();
    });
  }
  std::vector<std::string> errorLines() {
    std::lock_guard lk(mu);
    return errors;
  }

  TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
  TempDir repo;
  FakeService svc;
  // Before the watcher: its last upload, when it goes, may still report an error.
  std::mutex mu;
  std::vector<std::string> errors;
  watcher::Watcher w{svc.url(), "key-1"};
};

void writeTree(const TempDir& repo, int n) {
  for (int i = 0; i < n; ++i)
    repo.write(fmt::format("src/pkg{}/f{:03}.go", i % 4, i), fmt::format("package p{}\n", i));
}

TEST_F(WatcherTest, FirstScanUploadsMatchingFilesInBatchesAndRescanSendsNothing) {
  writeTree(repo, 120);
  repo.write("notes.txt", "text\n");
  repo.write("Makefile", "all:\n");
  repo.write("node_modules/lib/index.js", "x\n");
  repo.write("web/dist/app.js", "x\n");
  repo.write(".claude/skills/a.md", "x\n");
  repo.write("QUORVEL.md", "x\n");
  repo.write("docs/QUORVEL.md", "a bare name is excluded at any depth\n");
  repo.write("app.min.js", "x\n");
  repo.write("go.sum", "x\n");
  startIdle();

  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  auto reqs = svc.requestsTo("POST", kSync);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(paths(reqs[0]).size(), 50u);
  EXPECT_EQ(paths(reqs[1]).size(), 50u);
  EXPECT_EQ(paths(reqs[2]).size(), 20u);
  auto sent = allPaths(svc);
  EXPECT_EQ(sent.size(), 120u);
  EXPECT_TRUE(sent.count("src/pkg0/f000.go"));
  for (const char* never :
       {"notes.txt", "Makefile", "node_modules/lib/index.js", "web/dist/app.js",
        ".claude/skills/a.md", "QUORVEL.md", "docs/QUORVEL.md", "app.min.js", "go.sum"})
    EXPECT_FALSE(sent.count(never)) << never;

  const auto& r = reqs[0];
  EXPECT_EQ(r.header("X-API-Key"), "key-1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body.at("project_id"), "p1");
  EXPECT_EQ(body.at("namespace_id"), "n1");
  EXPECT_EQ(body.at("repository_id"), "r1");

  svc.clearRequests();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(svc.requestsTo("POST", kSync).size(), 0u);
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(WatcherTest, ExcludePatternShapes) {
  for (const char* name : {"a.gen.go", "b.pb.go", "x.go", "z.go", "src/tmp/t.go", "docs/d.md",
                           "api/v1.yaml", "api/v1/v2.yaml", "src/docs/keep.md"})
    repo.write(name, "x\n");
  watcher::Config cfg;
  cfg.Exclude = {"**/*.gen.go", "**/*.pb.*", "**/[xy].go", "**/tmp/**", "docs/", "api/*.yaml"};
  w.Configure(cfg);
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  // As sync matches excludes: the star of a glob crosses folders.
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"z.go", "src/docs/keep.md"}));
}

// The workspace's watch.yaml chooses the files as it does for `sync`: its patterns and excludes
// (a bare name at any depth), on top of the folders never uploaded. Events follow it, and an
// edit of the file takes effect without a restart.
TEST_F(WatcherTest, TheWorkspaceWatchSettingsChooseTheFiles) {
  for (const char* name : {"pyproject.toml", "README.md", "requirements-dev.txt", "src/lib/core.py",
                           "internal/plan.md", "internal/algo.py", ".github/workflows/ci.yml",
                           "conf/app.yml", "docs/AGENTS.md", "node_modules/x/i.py"})
    repo.write(name, "x\n");
  workspacecfg::WatchFileContent yaml;
  yaml.ProjectUUID = "p1";
  yaml.NamespaceUUID = "n1";
  yaml.Patterns = {"**/*.py", "**/*.md", "requirements*.txt", "pyproject.toml"};
  yaml.Exclude = {"**/__pycache__/**", "**/.venv/**", "AGENTS.md", "internal/**", "**/*.yml"};
  const auto watchFile = workspacecfg::WatchPath(home.path(), repo.str());
  ASSERT_TRUE(base::writeFile(watchFile, workspacecfg::renderWatchYAML(yaml), 0644));
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"README.md", "pyproject.toml",
                                                       "requirements-dev.txt", "src/lib/core.py"}));

  svc.clearRequests();
  repo.write("settings.yml", "x\n");
  repo.write("setup.py", "x\n");
  ASSERT_TRUE(queued("setup.py"));
  EXPECT_EQ(w.PendingPaths(), std::vector<std::string>{"setup.py"});

  yaml.Patterns.push_back("**/*.yml");
  yaml.Exclude.pop_back();
  ASSERT_TRUE(base::writeFile(watchFile, workspacecfg::renderWatchYAML(yaml), 0644));
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(w.scanAndSync(base::Context::background()));
    return allPaths(svc).count("conf/app.yml") > 0;
  }));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{".github/workflows/ci.yml", "conf/app.yml",
                                                       "settings.yml", "setup.py"}));
}

// The repository's central settings count as for sync: a list they give replaces the
// workspace's, an empty one leaves it.
TEST_F(WatcherTest, TheCentralWatchSettingsReplaceTheWorkspacesLists) {
  for (const char* name : {"app.py", "internal/algo.py", "docs/guide.md", "README.md", "a.txt"})
    repo.write(name, "x\n");
  workspacecfg::WatchFileContent yaml;
  yaml.Patterns = {"**/*.py", "**/*.md"};
  yaml.Exclude = {"internal/**"};
  ASSERT_TRUE(base::writeFile(workspacecfg::WatchPath(home.path(), repo.str()),
                              workspacecfg::renderWatchYAML(yaml), 0644));
  svc.on("GET", "/v1/repositories/r1/watch-settings",
         Answer::json(R"({"watch_settings":{"patterns":[],"exclude":["docs/**"]}})"));
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"README.md", "app.py", "internal/algo.py"}));
  ASSERT_EQ(svc.requestsTo("GET", "/v1/repositories/r1/watch-settings").size(), 1u);
  EXPECT_EQ(svc.requestsTo("GET", "/v1/repositories/r1/watch-settings")[0].header("X-API-Key"),
            "key-1");
}

// A folder holding pyvenv.cfg is a virtualenv, whatever its name: never entered.
TEST_F(WatcherTest, AVirtualenvIsNeverWalked) {
  repo.write("src/pkg/mod.py", "x\n");
  for (const char* venv : {".venv", "env2"}) {
    repo.write(std::string(venv) + "/pyvenv.cfg", "home = /usr/bin\n");
    repo.write(std::string(venv) + "/lib/python3.11/site-packages/req/api.py", "x\n");
  }
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"src/pkg/mod.py"});
  EXPECT_EQ(w.LastScanCounts().foldersEntered, 3u); // the root, src and src/pkg
}

void git(const TempDir& repo, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  platform::ProcessOptions o;
  o.dir = repo.path();
  auto r = platform::runProcess(args, o);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message());
}

// Git is asked once which paths it ignores, an ignored folder is never entered, and an idle
// watcher asks git nothing more; a new folder, a changed .gitignore and a change of the index
// (a file added against the ignore rules) each bring one new listing.
TEST_F(WatcherTest, IgnoredFoldersAreNeverEnteredAndGitIsAskedAgainOnlyAfterAChange) {
  git(repo, {"init", "-q", "."});
  repo.write(".gitignore", "build-cache/\n*.log\ngen/\n");
  repo.write("main.go", "package main\n");
  repo.write("pkg/util.go", "package pkg\n");
  repo.write("app.log", "started\n");
  for (int i = 0; i < 20; ++i)
    repo.write(fmt::format("build-cache/obj{}/a.go", i), "package obj\n");
  watcher::Config cfg;
  cfg.Patterns = {"**/*.go", "**/*.log"};
  w.Configure(cfg);
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"main.go", "pkg/util.go"}));
  auto counts = w.LastScanCounts();
  EXPECT_EQ(counts.foldersEntered, 2u); // the root and pkg: not .git, not build-cache
  EXPECT_EQ(counts.filesRead, 2u);
  EXPECT_EQ(counts.gitListings, 1u);

  svc.clearRequests();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  counts = w.LastScanCounts();
  EXPECT_EQ(counts.gitListings, 1u) << "idle: git is not asked again";
  EXPECT_EQ(counts.filesRead, 0u);
  EXPECT_EQ(counts.foldersEntered, 2u);

  repo.write("gen/api.go", "package gen\n"); // a new folder, ignored by an existing line
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(w.LastScanCounts().gitListings, 2u);
  EXPECT_EQ(w.LastScanCounts().foldersEntered, 2u);

  repo.write("pkg/.gitignore", "draft_*.go\n");
  repo.write("pkg/draft_plan.go", "package pkg\n");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(w.LastScanCounts().gitListings, 3u);
  EXPECT_EQ(svc.requestsTo("POST", kSync).size(), 0u);

  git(repo, {"add", "-f", "app.log"}); // tracked now, so no longer ignored
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(w.LastScanCounts().gitListings, 4u);
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"app.log"});
}

// A change to git's exclude file made while git lists (after it read the file) is seen by the
// next scan: the files it hides are never sent.
TEST_F(WatcherTest, AnExcludeChangedWhileGitListsIsSeen) {
  git(repo, {"init", "-q", "."});
  repo.write("main.go", "package main\n");
  repo.write("draft.go", "package main\n");
  TempDir bin;
  const std::string realGit = "/usr/bin/git";
  ASSERT_TRUE(std::filesystem::exists(realGit));
  // Once, after the listing of ignored paths: the exclude file gains a line.
  bin.write("git",
            "#!/bin/sh\n" + realGit +
                " \"$@\"\nstatus=$?\n"
                "case \" $* \" in *\" --ignored \"*) [ -e \"$LATE_EXCLUDE\" ] && "
                "rm \"$LATE_EXCLUDE\" && echo draft.go >>.git/info/exclude;; esac\n"
                "exit $status\n",
            0755);
  bin.write("once", "");
  testsupport::ScopedEnv late{"LATE_EXCLUDE", (bin / "once").string()};
  testsupport::ScopedEnv path{"PATH", bin.str() + ":" + base::getEnv("PATH").value_or("")};
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_FALSE(std::filesystem::exists(bin / "once")) << "the listing ran through the stand-in";
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"main.go"});
  EXPECT_EQ(w.LastScanCounts().gitListings, 2u);
}

// A folder git reported ignored only because everything in it was ignored is looked at again
// when a file appears in it; where git cannot answer, nothing is sent and the watcher says why.
TEST_F(WatcherTest, AFolderOfIgnoredFilesIsLookedAtAgainAndAFailingGitSendsNothing) {
  git(repo, {"init", "-q", "."});
  repo.write(".gitignore", "*.log\n");
  repo.write("main.go", "package main\n");
  repo.write("logs/a.log", "started\n");
  watcher::Config cfg;
  cfg.Patterns = {"**/*.go", "**/*.md", "**/*.log"};
  w.Configure(cfg);
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"main.go"});
  EXPECT_TRUE(w.GitProblems().empty());

  svc.clearRequests();
  repo.write("logs/readme.md", "how to read the logs\n");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"logs/readme.md"});

  svc.clearRequests();
  repo.write(".git/index", "damaged");
  repo.write("later.go", "package main\n");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_TRUE(svc.requestsTo("POST", kSync).empty());
  ASSERT_EQ(w.GitProblems().size(), 1u);
  EXPECT_TRUE(w.GitProblems()[0].starts_with("git could not tell which files it ignores in " +
                                             workspacecfg::cleanPath(repo.str()) + ": fatal: "))
      << w.GitProblems()[0];
}

TEST_F(WatcherTest, OnlySmallTextFilesWithUTF8NamesAreRead) {
  repo.write("exact.go", std::string(524288, 'a'));
  repo.write("over.go", std::string(524289, 'a'));
  repo.write("huge.go", "");
  std::filesystem::resize_file(repo / "huge.go", 2ULL << 30); // sparse: costs nothing on disk
  std::string late(9000, 'x');
  late[8192] = '\0';
  repo.write("late_nul.go", late);
  std::string early(9000, 'x');
  early[8191] = '\0';
  repo.write("early_nul.go", early);
  repo.write("bad\xff.go", "package bad\n");
  repo.write("dir\xfe/x.go", "package x\n");
  repo.write("caf\xc3\xa9.go", "package cafe\n");
  ASSERT_EQ(::mkfifo((repo / "pipe.go").c_str(), 0644), 0);
  startIdle();

  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc),
            (std::multiset<std::string>{"caf\xc3\xa9.go", "exact.go", "late_nul.go"}));
  const std::string skipping = "[quorvel] skipping file whose name is not valid UTF-8: ";
  const std::vector<std::string> told = {skipping + R"("bad\xff.go")" + "\n",
                                         skipping + R"("dir\xfe/x.go")" + "\n"};
  EXPECT_EQ(errorLines(), told);

  // Each name is told once, also when a file event meets it again; a named pipe created in the
  // root does not hold the loop up, so the later change is still uploaded at the stop.
  svc.clearRequests();
  repo.write("bad\xff.go", "package bad // 2\n");
  ASSERT_EQ(::mkfifo((repo / "fifo.go").c_str(), 0644), 0);
  repo.write("top.go", "package top\n");
  ASSERT_TRUE(queued("top.go"));
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"top.go"});
  EXPECT_EQ(errorLines(), told);
}

TEST_F(WatcherTest, FilesThatMayHoldSecretsAreNeverSentWhateverThePatterns) {
  const std::vector<std::string> secrets = {".env", "prod.env", "server.pem", "sub/app.key"};
  for (const auto& name : secrets)
    repo.write(name, "TOKEN=s3cret\n");
  repo.write("README.md", "# readme\n");
  watcher::Config cfg;
  cfg.Patterns = {"**/*.md", "**/*.env", "**/*.pem", "**/*.key"};
  w.Configure(cfg);
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"README.md"});

  // Events of the root: what is pending goes out at the stop.
  svc.clearRequests();
  for (const auto& name : secrets)
    repo.write(name, "TOKEN=changed\n");
  repo.write("deploy/aws.md",
             "- name: AWS_SECRET_ACCESS_KEY\n  value: Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4\n");
  repo.write("README.md", "# readme 2\n");
  ASSERT_TRUE(queued("README.md"));
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"README.md"});
}

TEST_F(WatcherTest, UnchangedContentIsNotSentAgain) {
  repo.write("src/a.go", "package a\n");
  repo.write("src/b.go", "package b\n");
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  svc.clearRequests();

  // A new modification time alone, and a delete followed by the same content again.
  std::filesystem::last_write_time(repo / "src/a.go",
                                   std::filesystem::file_time_type::clock::now() + 10s);
  repo.remove("src/b.go");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  repo.write("src/b.go", "package b\n");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(svc.requestsTo("POST", kSync).size(), 0u);

  repo.write("src/b.go", "package b // changed\n");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"src/b.go"});
}

// A change queued by an event goes out only as its file still holds it: not after the file grew
// past the size limit, went away or became a named pipe.
TEST_F(WatcherTest, AQueuedChangeIsSentOnlyWhileTheFileStillHoldsIt) {
  const std::vector<std::string> names = {"grown.go", "gone.go", "piped.go", "kept.go"};
  for (const auto& name : names)
    repo.write(name, "package x\n");
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  svc.clearRequests();
  // The change callback shows what the events read; a write may be seen half done first.
  std::mutex seenMu;
  std::map<std::string, std::string> seen;
  w.SetChangeCallback([&](const std::string& rel, const std::string&, const std::string& content) {
    std::lock_guard lk(seenMu);
    seen[rel] = content;
  });
  for (const auto& name : names)
    repo.write(name, "package x // 2\n");
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lk(seenMu);
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
          return seen[name] == "package x // 2\n";
        });
      },
      20000ms))
      << "each change read and queued";

  {
    std::ofstream grown(repo / "grown.go", std::ios::app);
    for (int i = 0; i < 10; ++i)
      grown << std::string(64 * 1024, static_cast<char>('a' + i)) << std::flush;
  }
  repo.remove("gone.go");
  repo.remove("piped.go");
  ASSERT_EQ(::mkfifo((repo / "piped.go").c_str(), 0644), 0);
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"kept.go"});

  // Nothing of them is taken for sent: back within the rules, the file goes out.
  svc.clearRequests();
  repo.write("grown.go", "package x // 3\n");
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"grown.go"});
}

TEST_F(WatcherTest, FailedBatchIsSentAgainByTheNextScan) {
  svc.on("POST", std::string(kSync),
         {Answer::json(R"({"results":[]})"), Answer::of(500, "{}"),
          Answer::json(R"({"results":[]})")});
  writeTree(repo, 120);
  startIdle();

  auto r = w.scanAndSync(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error: status 500");
  EXPECT_EQ(svc.requestsTo("POST", kSync).size(), 2u); // the third batch is not sent
  EXPECT_EQ(errorLines(),
            std::vector<std::string>{"[quorvel] sync error: API error: status 500\n"});
  auto firstBatch = paths(svc.requestsTo("POST", kSync)[0]);

  svc.clearRequests();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  auto again = allPaths(svc);
  EXPECT_EQ(again.size(), 70u);
  for (const auto& p : firstBatch)
    EXPECT_FALSE(again.count(p)) << p;
  EXPECT_EQ(errorLines().size(), 1u);
}

// What a failed batch did not deliver (its own files and those after it) goes out at the next
// tick of the loop, not at the once-a-minute full rescan; never within the tick that failed, and
// after a 403 only once the forbidden window has passed. A restarted watcher sends it at its
// first look.
TEST_F(WatcherTest, WhatAFailedBatchDidNotDeliverIsSentAtTheNextTick) {
  Answer dropped = Answer::stream({"{\"res"});
  dropped.breakOff = true;
  struct Case {
    const char* name;
    Answer failure;
    std::chrono::milliseconds window; // nothing may arrive sooner after the failure
  };
  const Case cases[] = {
      {"500", Answer::of(500, "{}"), 0ms},
      {"dropped connection", dropped, 0ms},
      {"403", Answer::of(403, "{}"), 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome caseHome;
    testsupport::ScopedEnv caseEnv{"HOME", caseHome.str()};
    TempDir tree;
    writeTree(tree, 120);
    svc.clearRequests();
    // The second request fails; when each arrived is noted by the service.
    std::mutex timesMu;
    std::vector<std::chrono::steady_clock::time_point> times;
    svc.handle("POST", std::string(kSync), [&](const testsupport::RecordedRequest&) {
      std::lock_guard lk(timesMu);
      times.push_back(std::chrono::steady_clock::now());
      return times.size() == 2 ? c.failure : Answer::json(R"({"results":[]})");
    });
    watcher::Watcher session{svc.url(), "key-1"};
    session.SetProject("p1", "n1");
    session.SetErrorOutput([](std::string_view) {});
    session.SetForbiddenWindow(c.window);
    watcher::Config cfg;
    cfg.Debounce = "100ms";
    session.Configure(cfg);
    ASSERT_TRUE(session.Start(tree.str()));
    // Batches of 50: the first is taken, the second fails, the third waits for the next tick.
    ASSERT_TRUE(eventually([&] { return svc.requestsTo("POST", kSync).size() >= 3; }, 15000ms));
    auto reqs = svc.requestsTo("POST", kSync);
    const std::vector<std::string> first = paths(reqs[0]);
    const std::vector<std::string> failed = paths(reqs[1]);
    ASSERT_EQ(failed.size(), 50u);
    ASSERT_TRUE(eventually(
        [&] {
          std::set<std::string> delivered(first.begin(), first.end());
          auto all = svc.requestsTo("POST", kSync);
          for (size_t i = 2; i < all.size(); ++i)
            for (auto& p : paths(all[i]))
              delivered.insert(p);
          return delivered.size() == 120u;
        },
        15000ms));
    {
      std::lock_guard lk(timesMu);
      EXPECT_GE(times[2] - times[1], c.window);
    }
    reqs = svc.requestsTo("POST", kSync);
    EXPECT_EQ(paths(reqs[2]).front(), failed.front()) << "the failed batch goes first";
    ASSERT_TRUE(session.Stop());
  }

  // Failed at the last tick and at the stop: the restarted watcher's first look sends it.
  svc.clearRequests();
  svc.on("POST", std::string(kSync), Answer::of(500, "{}"));
  repo.write("a.go", "package a\n");
  startIdle();
  EXPECT_FALSE(w.scanAndSync(base::Context::background()));
  EXPECT_FALSE(w.Stop());
  svc.on("POST", std::string(kSync), Answer::json(R"({"results":[]})"));
  svc.clearRequests();
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"a.go"});
}

// What a watcher sent, its successors know: a new watcher (the next `mcp serve`) sends only what
// the service does not hold yet, as far as the record of accepted uploads or sync's checkpoint
// for the same project, namespace and repository tells.
TEST_F(WatcherTest, ANewWatcherSendsOnlyWhatTheServiceLacks) {
  repo.write("cmd/api/main.go", "package main\n");
  repo.write("internal/store/store.go", "package store\n");
  repo.write("internal/store/cache.go", "package store // cache\n");
  repo.write("README.md", "# service\n");
  const auto syncCheckpoint = workspacecfg::SyncCheckpointPath(home.path(), repo.str());
  auto checkpoint = [&](const std::string& repository, const std::string& files) {
    return base::writeFile(syncCheckpoint, R"({"project_uuid":"p1","namespace_uuid":"n1",)"
                                           R"("repository_uuid":")" +
                                               repository + R"(","files":{)" + files + "}}");
  };
  // `sync` sent main.go as it is; its entry for store.go is of another content.
  ASSERT_TRUE(checkpoint("r1", R"("cmd/api/main.go":")" + base::sha256Hex("package main\n") +
                                   R"(","internal/store/store.go":")" +
                                   base::sha256Hex("package old\n") + "\""));
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"README.md", "internal/store/cache.go",
                                                       "internal/store/store.go"}));
  ASSERT_TRUE(w.Stop());

  auto nextStart = [&](const std::string& repository) {
    svc.clearRequests();
    watcher::Watcher next(svc.url(), "key-1");
    next.SetProject("p1", "n1");
    next.SetRepository(repository);
    watcher::Config cfg;
    cfg.Debounce = "1h";
    next.Configure(cfg);
    EXPECT_TRUE(next.Start(repo.str()));
    EXPECT_TRUE(next.scanAndSync(base::Context::background()));
    EXPECT_TRUE(next.Stop());
    return allPaths(svc);
  };
  EXPECT_EQ(nextStart("r1"), std::multiset<std::string>{}) << "unchanged: nothing is sent";
  repo.write("internal/store/store.go", "package store // v2\n");
  repo.write("internal/store/index.go", "package store // index\n");
  EXPECT_EQ(nextStart("r1"),
            (std::multiset<std::string>{"internal/store/index.go", "internal/store/store.go"}));
  EXPECT_EQ(nextStart("r1"), std::multiset<std::string>{});
  EXPECT_EQ(nextStart("r2").size(), 5u) << "nothing is known of another repository";
}

// A watcher's entry for a path wins over sync's checkpoint, and an upload that was not answered
// leaves its path in doubt: whatever the file holds at the next start, it is sent.
TEST_F(WatcherTest, AnUploadInDoubtIsSentAgainWhateverSyncRecorded) {
  const std::string v1 = "package api // v1\n";
  repo.write("api.go", v1);
  repo.write("worker.go", v1);
  ASSERT_TRUE(base::writeFile(
      workspacecfg::SyncCheckpointPath(home.path(), repo.str()),
      R"({"project_uuid":"p1","namespace_uuid":"n1","repository_uuid":"r1","files":{)"
      R"("api.go":")" +
          base::sha256Hex(v1) + R"(","worker.go":")" + base::sha256Hex(v1) + "\"}}"));
  // v2 of both: api.go is accepted, worker.go gets a 503.
  repo.write("api.go", "package api // v2\n");
  repo.write("worker.go", "package api // v2\n");
  svc.handle("POST", std::string(kSync), [](const testsupport::RecordedRequest& r) {
    return r.body.find("worker.go") == std::string::npos ? Answer::json(R"({"results":[]})")
                                                         : Answer::of(503);
  });
  watcher::Config cfg;
  cfg.BatchSize = 1;
  w.Configure(cfg);
  startIdle();
  EXPECT_FALSE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"api.go", "worker.go"}));
  // What failed stays queued: the stop's last upload tries worker.go again, and fails again.
  EXPECT_FALSE(w.Stop());
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"api.go", "worker.go", "worker.go"}));

  // Both files back to what sync sent: the service holds v2 of api.go, and maybe of worker.go.
  repo.write("api.go", v1);
  repo.write("worker.go", v1);
  svc.reset();
  svc.on("POST", std::string(kSync), Answer::json(R"({"results":[]})"));
  watcher::Watcher next(svc.url(), "key-1");
  next.SetProject("p1", "n1");
  next.SetRepository("r1");
  watcher::Config idle;
  idle.Debounce = "1h";
  next.Configure(idle);
  ASSERT_TRUE(next.Start(repo.str()));
  ASSERT_TRUE(next.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"api.go", "worker.go"}));
  ASSERT_TRUE(next.Stop());
}

// Watchers of one repository share the record: what each writes joins what the others wrote,
// also when it read the record before they wrote.
TEST_F(WatcherTest, WatchersOfOneRepositoryShareTheirRecord) {
  auto make = [&](std::vector<std::string> patterns) {
    auto made = std::make_unique<watcher::Watcher>(svc.url(), "key-1");
    made->SetProject("p1", "n1");
    made->SetRepository("r1");
    watcher::Config cfg;
    cfg.Debounce = "1h";
    cfg.Patterns = std::move(patterns);
    made->Configure(cfg);
    EXPECT_TRUE(made->Start(repo.str()));
    return made;
  };
  auto goFiles = make({"**/*.go"});
  auto docs = make({"**/*.md"});
  ASSERT_TRUE(docs->scanAndSync(base::Context::background())); // reads the record: empty
  repo.write("main.go", "package main\n");
  ASSERT_TRUE(goFiles->scanAndSync(base::Context::background()));
  repo.write("docs/guide.md", "# guide\n");
  ASSERT_TRUE(docs->scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"docs/guide.md", "main.go"}));
  ASSERT_TRUE(goFiles->Stop());
  ASSERT_TRUE(docs->Stop());

  svc.clearRequests();
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{});

  // A file gone from the repository leaves the record at the next start.
  ASSERT_TRUE(w.Stop());
  repo.remove("main.go");
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  const auto record =
      base::readFile(workspacecfg::WatcherCheckpointPath(home.path(), repo.str())).value_or("");
  EXPECT_EQ(record.find("main.go"), std::string::npos) << record;
  EXPECT_NE(record.find("docs/guide.md"), std::string::npos) << record;
}

// What the watcher gets accepted is written into sync's checkpoint too, so `sync` does not send
// it again; a path whose upload failed leaves the checkpoint, so `sync` sends it.
TEST_F(WatcherTest, SyncsCheckpointLearnsWhatTheWatcherSent) {
  const std::string v1 = "package api // v1\n", v2 = "package api // v2\n";
  const auto checkpointPath = workspacecfg::SyncCheckpointPath(home.path(), repo.str());
  ASSERT_TRUE(base::writeFile(
      checkpointPath,
      R"({"project_uuid":"p1","namespace_uuid":"n1","repository_uuid":"r1","files":{)"
      R"("api.go":")" +
          base::sha256Hex(v1) + R"(","worker.go":")" + base::sha256Hex(v1) + "\"}}"));
  repo.write("api.go", v2);
  repo.write("worker.go", v2);
  repo.write("new.go", v1);
  svc.handle("POST", std::string(kSync), [](const testsupport::RecordedRequest& r) {
    return r.body.find("worker.go") == std::string::npos ? Answer::json(R"({"results":[]})")
                                                         : Answer::of(503);
  });
  watcher::Config cfg;
  cfg.BatchSize = 1;
  w.Configure(cfg);
  startIdle();
  EXPECT_FALSE(w.scanAndSync(base::Context::background()));

  auto text = base::readFile(checkpointPath);
  ASSERT_TRUE(text);
  auto checkpoint = nlohmann::json::parse(*text);
  EXPECT_EQ(checkpoint.at("repository_uuid"), "r1");
  EXPECT_EQ(checkpoint.at("files"),
            (nlohmann::json{{"api.go", base::sha256Hex(v2)}, {"new.go", base::sha256Hex(v1)}}));
}

// A checkpoint the watcher cannot change (here a folder in its place) is told once a run, and the
// uploads still go out.
TEST_F(WatcherTest, ACheckpointThatCannotBeChangedIsToldOnce) {
  const auto checkpointPath = workspacecfg::SyncCheckpointPath(home.path(), repo.str());
  std::filesystem::create_directories(checkpointPath);
  repo.write("a.go", "package a\n");
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  repo.write("b.go", "package b\n");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"a.go", "b.go"}));
  const auto lines = errorLines();
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
  EXPECT_TRUE(lines[0].starts_with("[quorvel] could not record the upload in sync's checkpoint " +
                                   checkpointPath.string() + ": "))
      << lines[0];
}

// Two sessions started together: a path the other running watcher is sending waits for that
// upload and is not sent again when it was accepted with the same content. An upload of the
// other that never ends well is waited for only up to the request limit.
TEST_F(WatcherTest, APathAnotherRunningWatcherSendsWaitsForItsOutcome) {
  Answer slow = Answer::json(R"({"results":[]})");
  slow.delay = 300ms;
  svc.on("POST", std::string(kSync), slow);
  repo.write("main.go", "package main\n");
  auto otherOwner = otherSession();
  watcher::Watcher& other = *otherOwner;
  startIdle();
  const auto record = workspacecfg::WatcherCheckpointPath(home.path(), repo.str());

  std::thread first([&] { EXPECT_TRUE(other.scanAndSync(base::Context::background())); });
  ASSERT_TRUE(eventually(
      [&] { return base::readFile(record).value_or("").find("\"sending:") != std::string::npos; }));
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  first.join();
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"main.go"});

  // The other's upload fails: its mark stays while it runs.
  svc.reset();
  svc.on("POST", std::string(kSync), {Answer::of(503), Answer::json(R"({"results":[]})")});
  repo.write("main.go", "package main // 2\n");
  EXPECT_FALSE(other.scanAndSync(base::Context::background()));
  w.SetRequestTimeout(300ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(allPaths(svc), (std::multiset<std::string>{"main.go", "main.go"}));
  ASSERT_TRUE(other.Stop());
}

// Two live sessions on one repository both see a later change: the one that sends it first is
// the only one. A lock file left by a session that no longer runs is removed by the next one.
TEST_F(WatcherTest, TwoSessionsSendEachChangeOnce) {
  repo.write("main.go", "package main\n");
  const auto record = workspacecfg::WatcherCheckpointPath(home.path(), repo.str());
  const auto stale = record.parent_path() / "watcher_session_999999-1.lock";
  ASSERT_TRUE(base::writeFile(stale, "", 0644));
  auto otherOwner = otherSession();
  watcher::Watcher& other = *otherOwner;
  startIdle();
  ASSERT_TRUE(other.scanAndSync(base::Context::background()));
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"main.go"});
  EXPECT_FALSE(std::filesystem::exists(stale));

  for (int change = 2; change <= 4; ++change) {
    svc.clearRequests();
    repo.write("main.go", "package main // " + std::to_string(change) + "\n");
    ASSERT_TRUE(other.scanAndSync(base::Context::background()));
    ASSERT_TRUE(w.scanAndSync(base::Context::background()));
    EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"main.go"}) << change;
  }
  ASSERT_TRUE(other.Stop());
}

// A file that is gone by the time its batch is built, and the temporary files of a writer
// replacing a file, leave no mark in the shared record: another session never waits for them,
// and a later change is sent once.
TEST_F(WatcherTest, FilesNotSentLeaveNoMarkForAnotherSession) {
  repo.write("main.go", "package main\n");
  const auto record = workspacecfg::WatcherCheckpointPath(home.path(), repo.str());
  auto otherOwner = otherSession();
  watcher::Watcher& other = *otherOwner;
  startIdle();
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));

  repo.write("gone.go", "package main // soon gone\n");
  ASSERT_TRUE(queued("gone.go"));
  std::filesystem::remove(repo / "gone.go");
  repo.write(".main.go.tmp-0123456789ab", "package main // half written\n");
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(base::readFile(record).value_or("").find("sending:"), std::string::npos)
      << base::readFile(record).value_or("");
  EXPECT_FALSE(allPaths(svc).contains(".main.go.tmp-0123456789ab"));

  svc.clearRequests();
  repo.write("main.go", "package main // 2\n");
  other.SetRequestTimeout(60s); // a stale mark would hold its upload this long
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.scanAndSync(base::Context::background()));
  ASSERT_TRUE(w.scanAndSync(base::Context::background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"main.go"});
  ASSERT_TRUE(other.Stop());
}

TEST_F(WatcherTest, ForbiddenUploadPrintsTheSuspensionTextOnce) {
  svc.on("POST", std::string(kSync), Answer::of(403, R"({"error":"forbidden"})"));
  writeTree(repo, 60);
  startIdle();
  EXPECT_FALSE(w.scanAndSync(base::Context::background()));
  EXPECT_EQ(
      errorLines(),
      std::vector<std::string>{
          "[quorvel] sync error: Quorvel MCP temporariamente suspenso: a API retornou 403 "
          "repetidamente. Avise o usuario de que o agente nao esta conseguindo usar o Quorvel "
          "agora, mas o MCP vai tentar novamente automaticamente.\n"});
}

TEST_F(WatcherTest, RequestLimitEndsAHangingUpload) {
  svc.on("POST", std::string(kSync), Answer::json(R"({"results":[]})").after(2000ms));
  w.SetRequestTimeout(100ms);
  repo.write("a.go", "package a\n");
  startIdle();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = w.scanAndSync(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("request failed: ")) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(WatcherTest, StartAndStop) {
  watcher::Watcher bare(svc.url(), "k");
  auto r = bare.Start(repo.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "project_id not configured");
  EXPECT_FALSE(bare.Running());
  EXPECT_TRUE(bare.Stop()); // not running: nothing happens

  repo.write("src/a.go", "package a\n");
  watcher::Config cfg;
  cfg.Debounce = "20ms";
  w.Configure(cfg);
  ASSERT_TRUE(w.Start(repo.str()));
  ASSERT_TRUE(w.Start("/somewhere/else")); // running: no effect
  EXPECT_EQ(w.RootDir(), repo.str());
  auto uploads = [&](size_t n) {
    return eventually([&] { return svc.requestsTo("POST", kSync).size() >= n; });
  };
  ASSERT_TRUE(uploads(1)); // the loop's first scan
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"src/a.go"});

  // Identifiers changed on the running watcher reach the next upload.
  w.SetRepository("r2");
  repo.write("src/a.go", "package a // 2\n");
  ASSERT_TRUE(uploads(2));
  EXPECT_EQ(nlohmann::json::parse(svc.requestsTo("POST", kSync)[1].body).at("repository_id"), "r2");

  EXPECT_TRUE(w.Stop());
  EXPECT_FALSE(w.Running());
  EXPECT_TRUE(w.Stop());
  EXPECT_EQ(svc.requestsTo("POST", kSync).size(), 2u);
}

TEST_F(WatcherTest, StopUploadsPendingRootEventsOnceAndReportsTheResult) {
  repo.mkdir("sub");
  startIdle();
  std::atomic<int> changes{0};
  w.SetChangeCallback(
      [&](const std::string&, const std::string&, const std::string&) { changes++; });
  // Only files directly in the root produce events; deeper ones wait for a scan.
  repo.write("sub/deep.go", "package deep\n");
  repo.write("top.go", "package top\n");
  ASSERT_TRUE(queued("top.go"));
  ASSERT_TRUE(w.Stop());
  auto reqs = svc.requestsTo("POST", kSync);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(paths(reqs[0]), std::vector<std::string>{"top.go"});
  EXPECT_TRUE(w.Stop());
  EXPECT_EQ(svc.requestsTo("POST", kSync).size(), 1u);

  // A restarted watcher keeps what it recorded; a failed last upload is reported by Stop.
  svc.on("POST", std::string(kSync), Answer::of(500));
  ASSERT_TRUE(w.Start(repo.str()));
  repo.write("top.go", "package top // 2\n");
  ASSERT_TRUE(queued("top.go"));
  auto stopped = w.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "API error: status 500");
  EXPECT_GE(changes.load(), 1);
}

TEST_F(WatcherTest, LoopThatEndsByItselfNoLongerCountsAsRunning) {
  startIdle();
  EXPECT_TRUE(w.Running());
  std::filesystem::remove_all(repo.path()); // the only watched folder goes away
  ASSERT_TRUE(eventually([&] { return !w.Running(); }));
  std::filesystem::create_directories(repo.path());
  ASSERT_TRUE(w.Start(repo.str()));
  EXPECT_TRUE(w.Running());
  EXPECT_TRUE(w.Stop());
}

TEST_F(WatcherTest, RuleTriggers) {
  ASSERT_TRUE(workspacecfg::EnsureDir(home.path(), repo.str()));
  const auto rulesJSON = workspacecfg::EffectiveRulesJSONPath(home.path(), repo.str());
  const auto claude = repo / "CLAUDE.md";
  std::atomic<int> calls{0};
  startIdle();
  w.SetRuleEnforcementCallback([&] { calls++; });
  w.SetSOTFiles({claude.string(), (repo / "./.cursor/rules/quorvel.mdc").string()});

  // Rule files written with the marker are the bootstrap's own writes: no refresh.
  ASSERT_TRUE(base::writeFile(claude, "<!-- quorvel:bootstrap:v1 -->\nrules\n"));
  ASSERT_TRUE(base::writeFile(rulesJSON, "{}"));
  ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  // A file of the root written after them shows that every earlier event has been handled.
  repo.write("after.go", "package after\n");
  ASSERT_TRUE(queued("after.go"));
  EXPECT_EQ(calls.load(), 1);

  ASSERT_TRUE(base::writeFile(claude, "hand-edited rules\n"));
  ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
  EXPECT_TRUE(w.Stop());
  EXPECT_EQ(allPaths(svc), std::multiset<std::string>{"after.go"}); // never CLAUDE.md
}

TEST_F(WatcherTest, RuleTimerCallsTheCallbackRepeatedly) {
  std::atomic<int> calls{0};
  w.SetRuleInterval(20ms);
  startIdle();
  ASSERT_TRUE(eventually([&] { return calls.load() == 0; }));
  w.SetRuleEnforcementCallback([&] { calls++; });
  EXPECT_TRUE(eventually([&] { return calls.load() >= 3; }));
  EXPECT_TRUE(w.Stop());
}

// Between full rescans the loop looks only where file events were: an idle tick enters no
// folder, and a file made in a new folder deep in the tree (no event names the file itself) is
// found by looking at the folder that gained an entry.
TEST_F(WatcherTest, TheLoopLooksOnlyWhereFileEventsWere) {
  for (int i = 0; i < 8; ++i)
    repo.write(fmt::format("m{}/sub/f.go", i), "package m\n");
  watcher::Config cfg;
  cfg.Debounce = "20ms";
  w.Configure(cfg);
  ASSERT_TRUE(w.Start(repo.str()));
  ASSERT_TRUE(eventually([&] { return allPaths(svc).size() == 8u; }));
  ASSERT_TRUE(eventually([&] { return w.LastScanCounts().foldersEntered == 0; }));

  std::filesystem::create_directories(repo.path() / "m5/sub/new");
  repo.write("m5/sub/new/x.go", "package x\n");
  ASSERT_TRUE(eventually([&] { return allPaths(svc).count("m5/sub/new/x.go") == 1; }));
  ASSERT_TRUE(eventually([&] { return w.LastScanCounts().foldersEntered == 0; }));
  // The new folder is watched too: a file changed in it is sent again.
  repo.write("m5/sub/new/x.go", "package y\n");
  ASSERT_TRUE(eventually([&] { return allPaths(svc).count("m5/sub/new/x.go") == 2; }));
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(allPaths(svc).size(), 10u);
}

// A folder renamed and renamed back (an editor's undo) is watched under its path again: an edit
// two folders below reaches the service within a few ticks, not at the once-a-minute full
// rescan. A folder moved out of the repository sends nothing more.
TEST_F(WatcherTest, RenamedFoldersAreFollowedAndOnesMovedOutAreLeft) {
  repo.write("src/a/b/view.py", "v = 1\n");
  repo.write("src/main.py", "m = 1\n");
  TempDir outside;
  watcher::Config cfg;
  cfg.Debounce = "100ms";
  w.Configure(cfg);
  ASSERT_TRUE(w.Start(repo.str()));
  auto sent = [&](const std::string& rel) { return allPaths(svc).count(rel); };
  ASSERT_TRUE(eventually([&] { return sent("src/a/b/view.py") == 1; }));
  // A file written after a change reaches the service only with a look that saw the change.
  int marks = 0;
  auto seen = [&] {
    const std::string mark = fmt::format("src/mark{}.py", marks++);
    repo.write(mark, "x = 1\n");
    return eventually([&] { return sent(mark) == 1; });
  };
  ASSERT_TRUE(seen());

  std::filesystem::rename(repo / "src/a", repo / "src/c");
  ASSERT_TRUE(seen());
  EXPECT_EQ(sent("src/c/b/view.py"), 1u) << "the renamed folder's files, under their new names";
  std::filesystem::rename(repo / "src/c", repo / "src/a");
  ASSERT_TRUE(seen());
  repo.write("src/a/b/view.py", "v = 2\n");
  EXPECT_TRUE(eventually([&] { return sent("src/a/b/view.py") == 2; }, 15000ms));

  std::filesystem::rename(repo / "src/a", outside / "a");
  ASSERT_TRUE(seen());
  outside.write("a/b/view.py", "v = 3\n");
  outside.write("a/b/new.py", "n = 1\n");
  ASSERT_TRUE(seen());
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(sent("src/a/b/view.py"), 2u);
  for (const auto& path : allPaths(svc))
    EXPECT_FALSE(path.ends_with("new.py")) << path;
}

TEST(WatcherDefaults, PatternCountsAndFileTexts) {
  EXPECT_EQ(watcher::defaultPatterns().size(), 21u);
  EXPECT_EQ(watcher::defaultExclude().size(), 55u);
  EXPECT_EQ(watcher::fileState(12, 1700000000123456789LL), "12:1700000000123456789");
  EXPECT_EQ(watcher::contentHash("hello"), "2cf24dba5fb0a30e");
}

// Two sessions on one repository record their uploads at once, each from its own object as a
// second process would: every change reaches the record and sync's checkpoint, none is lost.
TEST(UploadRecord, ConcurrentSessionsLoseNoEntry) {
  testsupport::TempDir dir;
  const auto record = dir / "state" / "watcher_checkpoint.json";
  const auto checkpoint = dir / "state" / "sync_checkpoint.json";
  const watcher::UploadScope scope{"p", "n", "r", "https://api.example.com"};
  constexpr int kEach = 15;
  std::vector<std::thread> sessions;
  for (const std::string name : {"a", "b"}) {
    sessions.emplace_back([&, name] {
      watcher::UploadRecord r(record, checkpoint);
      r.beginSession();
      for (int i = 0; i < kEach; ++i) {
        const watcher::UploadedFile f{fmt::format("{}{}.md", name, i), base::sha256Hex(name)};
        ASSERT_TRUE(r.beginUpload(scope, {f}));
        r.accepted({f});
        ASSERT_TRUE(r.flush(scope));
      }
    });
  }
  for (auto& t : sessions)
    t.join();
  for (const auto& file : {record, checkpoint}) {
    const auto files =
        nlohmann::json::parse(dir.read(file.lexically_relative(dir.path()))).at("files");
    EXPECT_EQ(files.size(), 2u * kEach) << file;
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(files.value(fmt::format("a{}.md", i), ""), base::sha256Hex("a")) << file;
  }
}

// After `rules remove` marked the workspace or `remove all` took its state folder, a running
// session's record writes nothing, and the folder is not made again.
TEST(UploadRecord, NothingIsWrittenAfterARemoval) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> remove;
  };
  const std::vector<Case> cases = {
      {"rules remove",
       [](const std::filesystem::path& state) { namespacefiles::markRulesRemoved(state); }},
      {"remove all", [](const std::filesystem::path& state) {
         std::filesystem::remove_all(state.parent_path().parent_path());
       }}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const auto state = dir / ".quorvel" / "workspaces" / "w";
    std::filesystem::create_directories(state);
    const watcher::UploadScope scope{"p", "n", "r", "https://api.example.com"};
    watcher::UploadRecord r(state / "watcher_checkpoint.json", state / "sync_checkpoint.json");
    r.beginSession();
    c.remove(state);
    const watcher::UploadedFile f{"a.md", base::sha256Hex("a")};
    EXPECT_TRUE(r.beginUpload(scope, {f})) << c.name;
    r.accepted({f});
    EXPECT_TRUE(r.flush(scope)) << c.name;
    EXPECT_TRUE(r.release(scope, {"a.md"})) << c.name;
    std::vector<std::string> left;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end;
         it.increment(ec))
      left.push_back(it->path().lexically_relative(dir.path()).string());
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        c.name == std::string("rules remove")
            ? std::vector<std::string>{".quorvel", ".quorvel/workspaces", ".quorvel/workspaces/w",
                                       ".quorvel/workspaces/w/rules_removed"}
            : std::vector<std::string>{};
    EXPECT_EQ(left, expected) << c.name;
  }
}

} // namespace
