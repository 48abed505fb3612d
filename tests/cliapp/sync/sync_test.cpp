#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/concurrent_files.h"
#include "base/files.h"
#include "base/hash.h"
#include "cliapp/sync/sync_files.h"
#include "cliapp/sync/sync_run.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "project/folder_entries.h"
#include "support/cli_runner.h"
#include "support/dropping_service.h"
#include "support/fake_service.h"
#include "support/service_ids.h"
#include "support/temp_home.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace {

using testsupport::Answer;
using namespace std::chrono_literals;

using testsupport::kN;
using testsupport::kP;
using testsupport::kR;
constexpr const char* kSyncPath = "/v1/knowledge/sync";

std::vector<std::string> paths(const std::vector<cliapp::syncFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(f.SourcePath);
  return out;
}

TEST(SyncCollect, EligibilityTable) {
  testsupport::TempDir repo;
  repo.write("exact.txt", std::string(524288, 'a'));
  repo.write("over.txt", std::string(524289, 'a'));
  std::string late(9000, 'x');
  late[8192] = '\0';
  repo.write("late_nul.txt", late);
  std::string early(9000, 'x');
  early[8191] = '\0';
  repo.write("early_nul.txt", early);
  repo.write("Makefile", "all:\n");
  repo.write("src/b.go", "package b\n");
  repo.write("src/a.go", "package a\n");
  repo.write("node_modules/pkg/index.js", "x");
  repo.write("Vendor/lib.js", "x");
  repo.write("build/out.js", "x");
  repo.write("src/build/deep.js", "x");
  ::symlink((repo / "src/a.go").c_str(), (repo / "link.go").c_str());
  // A hard-excluded folder is never entered: unreadable, it still causes no trouble.
  ::chmod((repo / "node_modules").c_str(), 0);

  std::vector<std::string> excludes = {"build/**"};
  auto byPattern = cliapp::collectSyncFiles(repo.path(), {"**/*.*"}, excludes);
  auto all = cliapp::collectSyncFiles(repo.path(), {}, excludes);
  // Listing without digests reads only the binary test's part of each file; same files.
  auto listed = cliapp::listSyncFiles(repo.path(), {"**/*.*"}, excludes);
  ::chmod((repo / "node_modules").c_str(), 0755);
  ASSERT_TRUE(byPattern);
  ASSERT_TRUE(all);
  EXPECT_EQ(paths(*byPattern),
            (std::vector<std::string>{"exact.txt", "late_nul.txt", "src/a.go", "src/b.go"}));
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"Makefile", "exact.txt", "late_nul.txt",
                                                   "src/a.go", "src/b.go"}));
  EXPECT_EQ(all->at(3).Hash, base::sha256Hex("package a\n"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(paths(*listed), paths(*byPattern));
  for (const auto& f : *listed)
    EXPECT_EQ(f.Hash, "") << f.SourcePath;
}

TEST(SyncCollect, IncludePatterns) {
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  } cases[] = {
      {"main.go", "**/*.go", true},
      {"a/b/c.go", "**/*.go", true},
      {"go.mod", "go.mod", true},
      {"sub/go.mod", "go.mod", true},
      {"a/requirements-dev.txt", "requirements*.txt", true},
      {"Makefile", "**/*.*", false},
      {"docs/x/y", "docs/**", true},
      {"docs", "docs/**", true},
      {"a/gen/b", "**/gen/**", true},
      {"gen/b", "**/gen/**", true},
      {"agen/b", "**/gen/**", false},
      {"x.go", "[", false},
      {"a/x.go", "*.go", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cliapp::matchSyncPattern(c.path, c.pattern), c.match) << c.path << " " << c.pattern;
  EXPECT_TRUE(cliapp::matchesSyncPatterns("anything", {}));
  EXPECT_TRUE(cliapp::matchesSyncPatterns("a\\b.go", {"a/*.go"}));
}

TEST(SyncCollect, ExcludeNormalisation) {
  EXPECT_EQ(cliapp::normalizeSyncExcludePatterns({" ", "build/**", "dist\\**", "build/**", "*.log",
                                                  ".claude/**", "**/node_modules/**",
                                                  ".github/skills/**", ".clinerules/"}),
            (std::vector<std::string>{"build/**", "**/build/**", "dist/**", "**/dist/**", "*.log",
                                      ".claude/**", "**/.claude/**", "**/node_modules/**",
                                      ".github/skills/**", ".clinerules/"}));
  EXPECT_EQ(cliapp::defaultSyncExcludes().size(), 47u);
  EXPECT_EQ(cliapp::defaultSyncExcludes().front(), "**/.git/**");
}

// A configured workspace with a key, a scope and a stand-in service.
struct SyncWorkspace {
  testsupport::TempHome home;
  testsupport::ScopedEnv envHome{"HOME", home.str()};
  testsupport::ScopedEnv envKey{"QUORVEL_API_KEY", std::nullopt};
  testsupport::ScopedEnv envURL{"QUORVEL_API_URL", std::nullopt};
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::ostringstream out;

  explicit SyncWorkspace(std::string repositoryUUID = kR) {
    home.writeQuorvel("api_key", "key\n");
    workspacecfg::Scope scope;
    scope.ProjectUUID = kP;
    scope.NamespaceUUID = kN;
    scope.RepositoryUUID = std::move(repositoryUUID);
    if (!workspacecfg::SaveScope(home.path(), repo.str(), scope))
      throw std::runtime_error("scope");
    svc.on("POST", kSyncPath, Answer::json(R"({"results":[]})"));
    svc.onPrefix("GET", "/v1/repositories/", Answer::json(R"({"watch_settings":null})"));
  }

  std::string apiURL; // the service's address when not empty (else the fake service's)
  base::Result<void> run(bool force = false, bool clear = false, const std::string& answers = "",
                         bool all = false) {
    out.str("");
    cliapp::RepositorySyncOptions o;
    o.apiURL = apiURL.empty() ? svc.url() : apiURL;
    o.force = force;
    o.all = clear || all;
    o.clearCheckpoint = clear;
    o.label = clear ? "Resync" : "Sync";
    o.upload.clock = clock;
    std::istringstream in(answers);
    return cliapp::runRepositorySync(o, repo.path(), out, in);
  }

  std::string checkpointText() const {
    return home.read(
        workspacecfg::SyncCheckpointPath(home.path(), repo.str()).lexically_relative(home.path()));
  }

  // The source paths of every upload so far, per request.
  std::vector<std::vector<std::string>> uploads() const {
    std::vector<std::vector<std::string>> all;
    for (const auto& r : svc.requestsTo("POST", kSyncPath)) {
      auto body = nlohmann::json::parse(r.body);
      std::vector<std::string> files;
      for (const auto& f : body["files"])
        files.push_back(f["source_path"]);
      all.push_back(files);
    }
    return all;
  }
};

TEST(SyncRun, IncrementalCheckpoint) {
  SyncWorkspace w;
  w.repo.write("b.md", "bee\n");
  w.repo.write("a.md", "ay\n");
  w.repo.write("c.md", "bad \xff\xfe bytes\n");

  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.out.str(),
            "✓ sync scanning repository files...\n"
            "  Incremental checkpoint unavailable: no local checkpoint found\n"
            "  Checkpoint path: " +
                workspacecfg::SyncCheckpointPath(w.home.path(), w.repo.str()).string() +
                "\n"
                "  Found 3 file(s) to sync\n\n"
                "  Sending batch 1/1 (3 files)...\n\n"
                "✓ Sync complete — 3 file(s) sent to Quorvel\n");
  auto req = w.svc.requestsTo("POST", kSyncPath).at(0);
  EXPECT_EQ(req.header("X-API-Key"), "key");
  auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["project_id"], kP);
  EXPECT_EQ(body["repository_id"], kR);
  EXPECT_EQ(body["files"][2]["content"],
            "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n"); // each invalid byte as U+FFFD
  // Without the statuses the run judged (a member of their own), the layout other versions read.
  auto withoutJudged = [](std::string text) {
    auto parsed = nlohmann::ordered_json::parse(text);
    parsed.erase("judged");
    return parsed.dump(2);
  };
  EXPECT_EQ(withoutJudged(w.checkpointText()),
            std::string("{\n  \"project_uuid\": \"") + kP + "\",\n  \"namespace_uuid\": \"" + kN +
                "\",\n  \"repository_uuid\": \"" + kR + "\",\n  \"api_url\": \"" + w.svc.url() +
                "\",\n  \"files\": {\n"
                "    \"a.md\": \"" +
                base::sha256Hex("ay\n") + "\",\n    \"b.md\": \"" + base::sha256Hex("bee\n") +
                "\",\n    \"c.md\": \"" + base::sha256Hex("bad \xff\xfe bytes\n") + "\"\n  }\n}");

  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.out.str(), "✓ sync scanning repository files...\n"
                         "  Skipping 3 file(s) already synced (incremental sync)\n"
                         "✓ Sync complete — everything is up to date\n");
  EXPECT_EQ(w.uploads().size(), 1u);

  // A deleted file leaves the checkpoint although nothing is sent.
  w.repo.remove("b.md");
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.uploads().size(), 1u);
  EXPECT_EQ(w.checkpointText().find("b.md"), std::string::npos);

  // A changed file is sent alone; --force sends everything.
  w.repo.write("a.md", "changed\n");
  ASSERT_TRUE(w.run());
  ASSERT_TRUE(w.run(/*force=*/true));
  EXPECT_NE(w.out.str().find("  Force sync requested: ignoring local checkpoint\n"),
            std::string::npos);
  EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{
                             {"a.md", "b.md", "c.md"}, {"a.md"}, {"a.md", "c.md"}}));
}

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  platform::ProcessOptions o;
  o.dir = dir;
  auto r = platform::runProcess(args, o);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message());
}

void writeWatchYAML(const SyncWorkspace& w, std::vector<std::string> patterns,
                    std::vector<std::string> excludes) {
  workspacecfg::WatchFileContent c;
  c.ProjectUUID = kP;
  c.NamespaceUUID = kN;
  c.RepositoryUUID = kR;
  c.Patterns = std::move(patterns);
  c.Exclude = std::move(excludes);
  ASSERT_TRUE(base::writeFile(workspacecfg::WatchPath(w.home.path(), w.repo.str()),
                              workspacecfg::renderWatchYAML(c), 0644));
}

// A Python library: its watch.yaml keeps an internal folder and YAML files out, a virtualenv
// git does not ignore sits next to the code, git ignores a scratch folder, and keys and
// environment files lie about under innocent and telling names.
TEST(SyncRun, OneRuleDecidesWhatLeaves) {
  SyncWorkspace w;
  git(w.repo.path(), {"init", "-q", "."});
  writeWatchYAML(w, {"**/*.py", "**/*.md", "**/*.txt", "**/.env*", "credentials"},
                 {"internal/**", "**/*.yml"});
  w.repo.write(".gitignore", "tmp/\n");
  w.repo.write("src/lib/core.py", "def f(): pass\n");
  w.repo.write("internal/plan.md", "plan\n");
  w.repo.write("internal/algo.py", "x = 1\n");
  w.repo.write("ci/deploy.yml", "on: push\n");
  w.repo.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  w.repo.write(".venv/lib/python3.11/site-packages/six.py", "x = 1\n");
  w.repo.write("tmp/notes/postgres-password.md", "hunter2\n");
  w.repo.write("tmp/.env", "A=1\n"); // never counted: the folder is not entered
  w.repo.write("README.md", "The key must start with `-----BEGIN OPENSSH PRIVATE KEY-----`.\n");
  w.repo.write("keys/deploy.txt",
               "-----BEGIN OPENSSH PRIVATE KEY-----\n"
               "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
               "-----END OPENSSH PRIVATE KEY-----\n");
  w.repo.write("notes/backup.txt", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\n"
                                   "lQOYBF1xYz8BCADHm0YwYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4\n"
                                   "-----END PGP PRIVATE KEY BLOCK-----\n");
  w.repo.write("config/server.txt", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                    "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n\n"
                                    "hF3Q7vN0aJ2bOq8Zl6TYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo0\n");
  w.repo.write(".env", "A=1\n");
  w.repo.write(".env.example", "A=\n");
  w.repo.write("config/.env.sample", "A=\n");
  w.repo.write(".aws/credentials", "[default]\n");
  git(w.repo.path(), {"add", ".env.example"});

  ASSERT_TRUE(w.run()) << w.out.str();
  const std::string leftOut = "  Left out 6 file(s) that may hold secrets: .aws/credentials, .env, "
                              "config/.env.sample, config/server.txt, keys/deploy.txt, …\n";
  EXPECT_NE(w.out.str().find("✓ sync scanning repository files...\n" + leftOut), std::string::npos)
      << w.out.str();
  EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{
                             {".env.example", "README.md", "src/lib/core.py"}}));

  // Said again when everything is up to date, and with --all.
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.out.str(), "✓ sync scanning repository files...\n" + leftOut +
                             "  Skipping 3 file(s) already synced (incremental sync)\n"
                             "✓ Sync complete — everything is up to date\n");
  ASSERT_TRUE(w.run(false, false, "", /*all=*/true));
  EXPECT_NE(w.out.str().find("files...\n  Left out 6 file(s)"), std::string::npos) << w.out.str();
}

// A monorepo's shapes in one tree: a nested clone with its own ignore rules, a virtualenv git
// does not ignore, an ignored build folder, a folder git ignores only for what it holds, and a
// long chain of one-file folders. What is sent, and in what order, is pinned row by row; every
// folder the run looks into is opened once, and an unchanged run opens none twice either.
TEST(SyncRun, OneWalkSendsTheSameFilesInTheSameOrder) {
  SyncWorkspace w;
  git(w.repo.path(), {"init", "-q", "."});
  w.repo.write(".gitignore", "out/\nlogs/*\n*.sqlite\n");
  for (const char* name :
       {"README.md", "src/app.py", "src/z/util.py", "out/bundle.js", "out/nested/x.md",
        "logs/run.log", "logs/notes.md", ".venv/lib/site.py", "tools/a.md", "tools/clone/README.md",
        "tools/clone/tmp/scratch.md", "tools/clone/db.sqlite", "tools/clone/lib/core.py",
        "tools/zz.md", "web/index.ts"})
    w.repo.write(name, std::string("x = '") + name + "'\n");
  w.repo.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  git(w.repo.path() / "tools/clone", {"init", "-q", "."});
  w.repo.write("tools/clone/.gitignore", "tmp/\n");
  std::string chain = "deep";
  for (int i = 0; i < 12; ++i) {
    chain += "/d" + std::to_string(i);
    w.repo.write(chain + "/f.md", chain + "\n");
  }
  const std::vector<std::string> sent = {".gitignore",
                                         "README.md",
                                         "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/f.md",
                                         "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/f.md",
                                         "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/f.md",
                                         "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/f.md",
                                         "deep/d0/d1/d2/d3/d4/d5/d6/d7/f.md",
                                         "deep/d0/d1/d2/d3/d4/d5/d6/f.md",
                                         "deep/d0/d1/d2/d3/d4/d5/f.md",
                                         "deep/d0/d1/d2/d3/d4/f.md",
                                         "deep/d0/d1/d2/d3/f.md",
                                         "deep/d0/d1/d2/f.md",
                                         "deep/d0/d1/f.md",
                                         "deep/d0/f.md",
                                         "src/app.py",
                                         "src/z/util.py",
                                         "tools/a.md",
                                         "tools/clone/.gitignore",
                                         "tools/clone/README.md",
                                         "tools/clone/db.sqlite", // the clone's own rules
                                         "tools/clone/lib/core.py",
                                         "tools/zz.md",
                                         "web/index.ts"};
  // The root, src, src/z, tools, tools/clone, tools/clone/lib, web, deep and its 12 folders, and
  // the virtualenv (opened to see its marker, not walked); never out/, logs/ or tmp/ of the clone.
  const uint64_t looked = 21;

  uint64_t before = project::FolderEntries::readsSoFar();
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(project::FolderEntries::readsSoFar() - before, looked);
  EXPECT_EQ(w.uploads(), std::vector<std::vector<std::string>>{sent});

  before = project::FolderEntries::readsSoFar();
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(project::FolderEntries::readsSoFar() - before, looked);
  EXPECT_NE(w.out.str().find("everything is up to date"), std::string::npos) << w.out.str();
}

// What `sync --all` sent stays recorded through a plain sync, so the next `sync --all` sends
// nothing again; a file gone, or one no run would send any more, leaves the record.
TEST(SyncRun, PlainSyncKeepsWhatSyncAllSent) {
  SyncWorkspace w;
  w.repo.write("a.md", "ay\n");
  w.repo.write("Makefile", "all:\n");
  w.repo.write("LICENSE", "MIT\n");
  w.repo.write("NOTES", "notes\n");
  ASSERT_TRUE(w.run(false, false, "", /*all=*/true));
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.out.str(), "✓ sync scanning repository files...\n"
                         "  Skipping 1 file(s) already synced (incremental sync)\n"
                         "✓ Sync complete — everything is up to date\n");
  ASSERT_TRUE(w.run(false, false, "", /*all=*/true));
  EXPECT_NE(w.out.str().find("everything is up to date"), std::string::npos) << w.out.str();
  EXPECT_EQ(w.uploads().size(), 1u);

  w.repo.remove("LICENSE");
  w.repo.write("NOTES", std::string(10, '\0'));
  ASSERT_TRUE(w.run());
  const std::string cp = w.checkpointText();
  EXPECT_NE(cp.find("\"Makefile\""), std::string::npos) << cp;
  EXPECT_EQ(cp.find("LICENSE"), std::string::npos) << cp;
  EXPECT_EQ(cp.find("NOTES"), std::string::npos) << cp;
}

TEST(SyncRun, BatchesAndAFailedBatchKeepsEarlierOnes) {
  SyncWorkspace w;
  for (int i = 0; i < 120; ++i)
    w.repo.write("f" +
                     std::string(i < 10    ? "00"
                                 : i < 100 ? "0"
                                           : "") +
                     std::to_string(i) + ".md",
                 "x" + std::to_string(i));
  w.svc.on("POST", kSyncPath, {Answer::json(R"({"results":[]})"), Answer::of(500, "oops")});
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "batch 2/3 failed: server returned status 500");
  EXPECT_NE(w.out.str().find("  Sending batch 1/3 (50 files)...\n  Sending batch 2/3 (50 files)"),
            std::string::npos)
      << w.out.str();
  EXPECT_EQ(w.svc.requestsTo("POST", kSyncPath).size(), 2u); // 500 is not retried

  // The next run sends only what was not accepted.
  w.svc.on("POST", kSyncPath, Answer::json(R"({"results":[]})"));
  ASSERT_TRUE(w.run());
  EXPECT_NE(w.out.str().find("  Skipping 50 file(s) already synced (incremental sync)\n"
                             "  Found 70 file(s) to sync\n\n"
                             "  Sending batch 1/2 (50 files)...\n"
                             "  Sending batch 2/2 (20 files)...\n"),
            std::string::npos)
      << w.out.str();
}

TEST(SyncRun, ScopeChangeIgnoresTheCheckpoint) {
  SyncWorkspace w;
  w.repo.write("a.md", "a");
  ASSERT_TRUE(w.run());
  workspacecfg::Scope scope;
  scope.RepositoryUUID = "44444444-4444-4444-8444-444444444444";
  ASSERT_TRUE(workspacecfg::SaveScope(w.home.path(), w.repo.str(), scope));
  ASSERT_TRUE(w.run());
  EXPECT_NE(w.out.str().find(std::string("  Incremental checkpoint unavailable: scope changed "
                                         "(checkpoint project=") +
                             kP + " namespace=" + kN + " repository=" + kR +
                             "; current project=" + kP + " namespace=" + kN +
                             " repository=44444444-4444-4444-8444-444444444444)\n"),
            std::string::npos)
      << w.out.str();
  EXPECT_NE(w.checkpointText().find("44444444"), std::string::npos);
}

// A web application (or a proxy's sign-in page) answering 200 to the upload has accepted
// nothing: the run fails and records nothing, so the next run against the service sends all.
TEST(SyncRun, AnAnswerThatIsNoSyncResultFailsTheBatch) {
  SyncWorkspace w;
  w.repo.write("a.md", "a");
  w.repo.write("b.md", "b");
  Answer page = Answer::of(200, "<!doctype html><html><body>My web app</body></html>");
  page.contentType = "text/html; charset=utf-8";
  w.svc.on("POST", kSyncPath, page);
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "batch 1/1 failed: service answer to /v1/knowledge/sync is not a sync result (200, "
            "text/html; charset=utf-8); is " +
                w.svc.url() + " the service's API address?");
  EXPECT_FALSE(
      std::filesystem::exists(workspacecfg::SyncCheckpointPath(w.home.path(), w.repo.str())));
  // An address's user information is sent, never printed.
  w.apiURL = "http://alice:Sup3rS3cretPw@" + w.svc.url().substr(std::string("http://").size());
  r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "batch 1/1 failed: service answer to /v1/knowledge/sync is not a sync result (200, "
            "text/html; charset=utf-8); is " +
                w.svc.url() + " the service's API address?");
  EXPECT_EQ(w.out.str().find("Sup3rS3cretPw"), std::string::npos) << w.out.str();
  EXPECT_EQ(w.svc.requestsTo("POST", kSyncPath).back().header("Authorization").rfind("Basic ", 0),
            0u);
  w.apiURL.clear();

  w.svc.on("POST", kSyncPath, Answer::json(R"({"results":[]})"));
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.uploads().back(), (std::vector<std::string>{"a.md", "b.md"}));
}

// The checkpoint names the service it speaks for: one made against another address is ignored,
// one written before checkpoints kept an address counts for the address in use.
TEST(SyncRun, TheCheckpointBelongsToOneServiceAddress) {
  SyncWorkspace w;
  w.repo.write("a.md", "a");
  const auto path = workspacecfg::SyncCheckpointPath(w.home.path(), w.repo.str());
  auto checkpoint = [&](const std::string& address) {
    nlohmann::ordered_json cp = {{"project_uuid", kP},
                                 {"namespace_uuid", kN},
                                 {"repository_uuid", kR},
                                 {"files", {{"a.md", base::sha256Hex("a")}}}};
    if (!address.empty())
      cp["api_url"] = address;
    return cp.dump(2);
  };
  ASSERT_TRUE(base::writeFile(path, checkpoint(""), 0644));
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.out.str(), "✓ sync scanning repository files...\n"
                         "  Skipping 1 file(s) already synced (incremental sync)\n"
                         "✓ Sync complete — everything is up to date\n");
  EXPECT_TRUE(w.uploads().empty());

  ASSERT_TRUE(base::writeFile(path, checkpoint("https://app.example.com"), 0644));
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_NE(w.out.str().find("  Incremental checkpoint unavailable: service address changed "
                             "(checkpoint address=https://app.example.com; current address=" +
                             w.svc.url() + ")\n"),
            std::string::npos)
      << w.out.str();
  EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{{"a.md"}}));
  EXPECT_EQ(nlohmann::json::parse(w.checkpointText()).at("api_url"), w.svc.url());
}

// What another sender (the watcher of a running session) writes into the checkpoint while a
// long sync uploads is never taken back by sync's own saves.
TEST(SyncRun, EntriesWrittenDuringTheUploadStay) {
  SyncWorkspace w;
  w.repo.write("a.md", "a");
  w.repo.write("z.md", "old");
  ASSERT_TRUE(w.run());
  w.repo.write("b.md", "b");
  const workspacecfg::UploadScope scope{kP, kN, kR, w.svc.url()};
  const auto path = workspacecfg::SyncCheckpointPath(w.home.path(), w.repo.str());
  // A slow stand-in service: while it holds sync's batch, the watcher records its own upload
  // of z.md's new content.
  w.svc.handle("POST", kSyncPath, [&](const testsupport::RecordedRequest&) {
    EXPECT_TRUE(workspacecfg::mergeUploadCheckpoint(path, scope, {{"z.md", base::sha256Hex("new")}},
                                                    false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Answer::json(R"({"results":[]})");
  });
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.uploads().back(), (std::vector<std::string>{"b.md"}));
  const auto files = nlohmann::json::parse(w.checkpointText()).at("files");
  EXPECT_EQ(files.at("z.md"), base::sha256Hex("new"));
  EXPECT_EQ(files.at("b.md"), base::sha256Hex("b"));
  EXPECT_EQ(files.at("a.md"), base::sha256Hex("a"));

  // So the user's return of z.md to what sync once sent is sent again.
  w.repo.write("z.md", "old");
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.uploads().back(), (std::vector<std::string>{"z.md"}));
}

// A file is read once to be judged and hashed. Beyond the bytes the walk keeps for the sender
// (here a.md takes all of a batch's worth), a batch sends it as judged while it is unchanged,
// and judges a file changed since the scan again (the next batch's files are read while one is
// sent): new content goes with its own digest, a key that appeared never leaves.
TEST(SyncRun, FilesChangedAfterTheScanAreJudgedAgain) {
  SyncWorkspace w;
  workspacecfg::WatchFileContent c;
  c.ProjectUUID = kP;
  c.NamespaceUUID = kN;
  c.RepositoryUUID = kR;
  c.BatchSize = 1;
  ASSERT_TRUE(base::writeFile(workspacecfg::WatchPath(w.home.path(), w.repo.str()),
                              workspacecfg::renderWatchYAML(c), 0644));
  const std::string big(cliapp::kMaxSyncFileSize, 'a');
  w.repo.write("a.md", big);
  w.repo.write("b.md", "bee\n");
  w.repo.write("c.md", "sea\n");
  w.repo.write("d.md", "dee\n");
  // Older than the scan by more than the change clock's step: an unchanged status then proves
  // unchanged bytes.
  std::this_thread::sleep_for(30ms);
  int requests = 0;
  w.svc.handle("POST", kSyncPath, [&](const testsupport::RecordedRequest&) {
    if (++requests == 1) {
      w.repo.write("c.md",
                   "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                   "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                   "-----END OPENSSH PRIVATE KEY-----\n");
      w.repo.write("d.md", "changed\n");
    }
    return Answer::json(R"({"results":[]})");
  });
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{{"a.md"}, {"b.md"}, {}, {"d.md"}}));
  const auto sent = w.svc.requestsTo("POST", kSyncPath);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(sent[3].body)["files"][0]["content"], "changed\n");
  EXPECT_EQ(nlohmann::json::parse(w.checkpointText()).at("files"),
            (nlohmann::json{{"a.md", base::sha256Hex(big)},
                            {"b.md", base::sha256Hex("bee\n")},
                            {"d.md", base::sha256Hex("changed\n")}}));
}

// Within the bytes the walk keeps, what is sent is exactly what was judged, whatever became of
// the file before its batch: a key written into a file after the scan never leaves, and a
// changed file goes as judged, with the digest judged. The next run finds the changes and sends
// what they allow.
TEST(SyncRun, FilesChangedAfterTheScanAreSentAsJudged) {
  SyncWorkspace w;
  workspacecfg::WatchFileContent c;
  c.ProjectUUID = kP;
  c.NamespaceUUID = kN;
  c.RepositoryUUID = kR;
  c.BatchSize = 1;
  ASSERT_TRUE(base::writeFile(workspacecfg::WatchPath(w.home.path(), w.repo.str()),
                              workspacecfg::renderWatchYAML(c), 0644));
  w.repo.write("a.md", "ay\n");
  w.repo.write("b.md", "bee\n");
  w.repo.write("c.md", "sea\n");
  w.repo.write("d.md", "dee\n");
  std::this_thread::sleep_for(30ms);
  int requests = 0;
  w.svc.handle("POST", kSyncPath, [&](const testsupport::RecordedRequest&) {
    if (++requests == 1) {
      w.repo.write("c.md",
                   "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                   "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                   "-----END OPENSSH PRIVATE KEY-----\n");
      w.repo.write("d.md", "changed\n");
    }
    return Answer::json(R"({"results":[]})");
  });
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.uploads(),
            (std::vector<std::vector<std::string>>{{"a.md"}, {"b.md"}, {"c.md"}, {"d.md"}}));
  auto sent = w.svc.requestsTo("POST", kSyncPath);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(sent[2].body)["files"][0]["content"], "sea\n");
  EXPECT_EQ(nlohmann::json::parse(sent[3].body)["files"][0]["content"], "dee\n");
  EXPECT_EQ(nlohmann::json::parse(w.checkpointText()).at("files"),
            (nlohmann::json{{"a.md", base::sha256Hex("ay\n")},
                            {"b.md", base::sha256Hex("bee\n")},
                            {"c.md", base::sha256Hex("sea\n")},
                            {"d.md", base::sha256Hex("dee\n")}}));

  ASSERT_TRUE(w.run()) << w.out.str();
  sent = w.svc.requestsTo("POST", kSyncPath);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(w.uploads().back(), (std::vector<std::string>{"d.md"}));
  EXPECT_EQ(nlohmann::json::parse(sent[4].body)["files"][0]["content"], "changed\n");
}

// A checkpoint written by hand whose judged status of a.md names a digest the file does not have:
// a run that trusts the status takes the file for synced without reading it; one that does not
// reads it, sends it and keeps the status it judged then.
TEST(SyncCheckpoint, AFileKeepingItsJudgedStatusIsNotReadAgain) {
  constexpr int64_t kSecond = 1000000000;
  const std::string stale = base::sha256Hex("what the service holds\n");
  using Judged = workspacecfg::JudgedStatus;
  struct Case {
    const char* name;
    std::function<void(Judged& judged, nlohmann::json& files)> change;
    bool read;
  };
  const Case cases[] = {
      {"unchanged", [](Judged&, nlohmann::json&) {}, false},
      {"racily clean: changed as the look began",
       [](Judged& j, nlohmann::json&) { j.LookNanos = j.CtimeNanos; }, true},
      {"racily clean: looked before the change",
       [](Judged& j, nlohmann::json&) { j.LookNanos = j.CtimeNanos - kSecond; }, true},
      {"other inode", [](Judged& j, nlohmann::json&) { ++j.Inode; }, true},
      {"other size", [](Judged& j, nlohmann::json&) { j.Size = 2; }, true},
      {"other modification time", [](Judged& j, nlohmann::json&) { --j.MtimeNanos; }, true},
      {"other change time", [](Judged& j, nlohmann::json&) { --j.CtimeNanos; }, true},
      {"files holds another digest",
       [](Judged&, nlohmann::json& f) { f["a.md"] = base::sha256Hex("newer\n"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorkspace w;
    w.repo.write("a.md", "ay\n");
    // Older than the run by more than the change clock's step, so that its read is settled.
    std::this_thread::sleep_for(30ms);
    struct stat st {};
    ASSERT_EQ(::stat((w.repo.path() / "a.md").c_str(), &st), 0);
    const int64_t ctime = st.st_ctim.tv_sec * kSecond + st.st_ctim.tv_nsec;
    Judged judged{stale,
                  st.st_size,
                  st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec,
                  ctime,
                  static_cast<int64_t>(st.st_ino),
                  ctime + kSecond};
    nlohmann::json files = {{"a.md", stale}};
    c.change(judged, files);
    const nlohmann::json checkpoint = {
        {"project_uuid", kP},    {"namespace_uuid", kN},
        {"repository_uuid", kR}, {"api_url", w.svc.url()},
        {"files", files},        {"judged", {{"a.md", workspacecfg::judgedText(judged)}}}};
    ASSERT_TRUE(base::writeFile(workspacecfg::SyncCheckpointPath(w.home.path(), w.repo.str()),
                                checkpoint.dump(), 0644));
    ASSERT_TRUE(w.run()) << w.out.str();
    const auto after = nlohmann::json::parse(w.checkpointText());
    const auto now = workspacecfg::parseJudged(after["judged"]["a.md"].get<std::string>());
    ASSERT_TRUE(now);
    if (!c.read) {
      EXPECT_TRUE(w.uploads().empty());
      EXPECT_EQ(now->SHA256, stale);
      continue;
    }
    EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{{"a.md"}}));
    EXPECT_EQ(after["files"], (nlohmann::json{{"a.md", base::sha256Hex("ay\n")}}));
    // The status judged by this run's read, kept for the next one.
    EXPECT_EQ(now->SHA256, base::sha256Hex("ay\n"));
    EXPECT_EQ(now->CtimeNanos, ctime);
    EXPECT_GT(now->LookNanos, ctime);
  }
}

// A file the walk reads again (the checkpoint keeps no status of it) and finds with the digest
// the checkpoint holds is synced: not sent, its entry kept (by `sync --all` too, which keeps no
// entry of a file it did not collect), and its status kept for the next run, which then counts it
// without reading it.
TEST(SyncCheckpoint, AFileReadAgainWithTheDigestHeldStaysInTheCheckpoint) {
  SyncWorkspace w;
  w.repo.write("a.md", "ay\n");
  w.repo.write("b.md", "bee\n");
  // Older than the run by more than the change clock's step, so that its read is settled.
  std::this_thread::sleep_for(30ms);
  const nlohmann::json files = {{"a.md", base::sha256Hex("ay\n")},
                                {"b.md", base::sha256Hex("bee\n")}};
  const nlohmann::json checkpoint = {{"project_uuid", kP},
                                     {"namespace_uuid", kN},
                                     {"repository_uuid", kR},
                                     {"api_url", w.svc.url()},
                                     {"files", files}};
  ASSERT_TRUE(base::writeFile(workspacecfg::SyncCheckpointPath(w.home.path(), w.repo.str()),
                              checkpoint.dump(), 0644));
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all);
    ASSERT_TRUE(w.run(false, false, "", all)) << w.out.str();
    EXPECT_EQ(w.out.str(), "✓ sync scanning repository files...\n"
                           "  Skipping 2 file(s) already synced (incremental sync)\n"
                           "✓ Sync complete — everything is up to date\n");
    const auto after = nlohmann::json::parse(w.checkpointText());
    EXPECT_EQ(after.at("files"), files);
    EXPECT_EQ(after.at("judged").size(), 2u);
  }
  EXPECT_TRUE(w.uploads().empty());
}

// Clearing the checkpoint waits for a watcher in the middle of a change of its record (it holds
// the record's lock), so the change cannot write back what was cleared.
TEST(SyncCheckpoint, ClearWaitsForTheWatcherRecordLock) {
  testsupport::TempHome home;
  testsupport::ScopedEnv envHome{"HOME", home.str()};
  const std::string root = "/w/repo";
  const auto record = workspacecfg::WatcherCheckpointPath(home.path(), root);
  const auto checkpoint = workspacecfg::SyncCheckpointPath(home.path(), root);
  ASSERT_TRUE(base::writeFile(checkpoint, "{}\n", 0644));
  auto lock = base::FileLock::acquire(record.string() + ".lock");
  ASSERT_TRUE(lock);
  std::atomic<bool> cleared{false};
  std::thread clear([&] {
    cliapp::clearSyncCheckpoint(root);
    cleared = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(cleared.load());
  // The watcher's write, under its lock, lands before the removal.
  ASSERT_TRUE(base::writeFile(record, "{}\n", 0644));
  *lock = base::FileLock();
  clear.join();
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(checkpoint));
}

// Central settings that are never answered hold sync up for their deadline only.
TEST(SyncRun, UnansweredCentralSettingsFallBackToTheLocalOnes) {
  SyncWorkspace w;
  w.repo.write("a.md", "a");
  w.svc.onPrefix("GET", "/v1/repositories/",
                 Answer::json(R"({"watch_settings":null})").after(std::chrono::seconds(60)));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(w.out.str().starts_with(
      "  Warning: failed to load central watch settings, using local config: "))
      << w.out.str();
  EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{{"a.md"}}));
}

TEST(SyncRun, ResyncTranscript) {
  SyncWorkspace w;
  w.repo.write("Makefile", "all:\n");
  const auto watcherRecord = workspacecfg::WatcherCheckpointPath(w.home.path(), w.repo.str());
  ASSERT_TRUE(base::writeFile(watcherRecord, R"({"files":{"Makefile":"00"}})"));
  ASSERT_TRUE(w.run(true, true));
  EXPECT_FALSE(std::filesystem::exists(watcherRecord)) << "the watcher's record goes too";
  EXPECT_EQ(w.out.str(),
            "  Cleared local sync checkpoint\n"
            "✓ resync scanning repository files...\n"
            "  Force resync requested: ignoring local checkpoint\n"
            "  Found 1 file(s) to sync\n\n"
            "  Sending batch 1/1 (1 files)...\n\n"
            "✓ Resync complete — 1 file(s) sent to Quorvel\n"
            "  Background analysis and graph rebuild have been re-queued for the synced files.\n");
}

TEST(SyncRun, ConfigurationFailures) {
  {
    SyncWorkspace w;
    w.home.remove(".quorvel/api_key");
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not authenticated — run 'quorvel auth login' first");
  }
  {
    SyncWorkspace w;
    workspacecfg::Scope bad;
    bad.ProjectUUID = "not-a-uuid";
    std::filesystem::remove(workspacecfg::ScopePath(w.home.path(), w.repo.str()));
    ASSERT_TRUE(workspacecfg::SaveScope(w.home.path(), w.repo.str(), bad));
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid project_uuid or namespace_uuid in ~/.quorvel/config.yaml or "
              "~/.quorvel/workspaces/.../watch.yaml — run 'quorvel init' to fix");
  }
  {
    // A damaged scope names its file and the way to replace it.
    SyncWorkspace w;
    const auto scope = workspacecfg::ScopePath(w.home.path(), w.repo.str());
    w.home.write(scope.lexically_relative(w.home.path()), "project_uuid: [x\n");
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to load config: ~/.quorvel/workspaces/" +
                                                workspacecfg::WorkspaceID(w.repo.str()) +
                                                "/scope.yaml is damaged ("))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("; run 'quorvel init --overwrite' to replace it"));
    EXPECT_TRUE(w.svc.requestsTo("POST", kSyncPath).empty());
  }
  {
    // ... but the identifiers of the workspace's own watch.yaml carry the sync past it.
    SyncWorkspace w;
    w.repo.write("a.md", "a");
    const auto scope = workspacecfg::ScopePath(w.home.path(), w.repo.str());
    w.home.write(scope.lexically_relative(w.home.path()), "project_uuid: [x\n");
    auto watch = workspacecfg::WatchPath(w.home.path(), w.repo.str());
    w.home.write(watch.lexically_relative(w.home.path()),
                 std::string("project_uuid: ") + kP + "\nnamespace_uuid: " + kN +
                     "\nrepository_uuid: " + kR + "\npatterns:\n  - \"**/*.md\"\n");
    auto r = w.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(w.uploads().size(), 1u);
  }
  {
    // An unparsable watch.yaml warns and the scope and defaults stand.
    SyncWorkspace w;
    w.repo.write("a.md", "a");
    auto watch = workspacecfg::WatchPath(w.home.path(), w.repo.str());
    w.home.write(watch.lexically_relative(w.home.path()), "patterns: [oops\n");
    ASSERT_TRUE(w.run());
    EXPECT_TRUE(w.out.str().starts_with("  Warning: workspace watch.yaml has invalid syntax ("))
        << w.out.str();
    EXPECT_EQ(w.uploads().size(), 1u);
  }
}

// watch.yaml's valid identifiers and settings win over the scope.
TEST(SyncRun, WatchFileOverridesTheScope) {
  SyncWorkspace w;
  w.repo.write("keep.go", "package x\n");
  w.repo.write("skip.md", "no\n");
  w.repo.write("gen/x.go", "package gen\n");
  auto watch = workspacecfg::WatchPath(w.home.path(), w.repo.str());
  w.home.write(watch.lexically_relative(w.home.path()),
               "project_uuid: nope\nnamespace_uuid: 55555555-5555-4555-8555-555555555555\n"
               "patterns:\n  - \"**/*.go\"\nexclude:\n  - gen/**\nbatch_size: 0\n");
  ASSERT_TRUE(w.run());
  auto body = nlohmann::json::parse(w.svc.requestsTo("POST", kSyncPath).at(0).body);
  EXPECT_EQ(body["project_id"], kP);
  EXPECT_EQ(body["namespace_id"], "55555555-5555-4555-8555-555555555555");
  EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{{"keep.go"}}));
}

// A remote that the organization cache knows names the repository; its central settings win.
TEST(SyncRun, CachedRemoteAndCentralSettings) {
  SyncWorkspace w;
  w.repo.initGit("git@github.com:acme/widgets.git");
  w.repo.write("a.txt", "a");
  w.repo.write("b.txt", "b");
  w.repo.write("c.md", "c");
  const std::string repoID = "66666666-6666-4666-8666-666666666666";
  const std::string nsID = "55555555-5555-4555-8555-555555555555";
  w.home.writeQuorvel(
      "organization",
      R"({"id":"org","projects":[],"repositories":[{"id":")" + repoID + R"(","project_id":")" + kP +
          R"(","clone_url":"https://github.com/acme/widgets","namespace_id":")" + nsID + R"("}]})");
  w.svc.on("GET", "/v1/repositories/" + repoID + "/watch-settings",
           Answer::json(R"({"watch_settings":{"patterns":["**/*.txt"],"batch_size":1}})"));
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.uploads(), (std::vector<std::vector<std::string>>{{"a.txt"}, {"b.txt"}}));
  auto body = nlohmann::json::parse(w.svc.requestsTo("POST", kSyncPath).at(0).body);
  EXPECT_EQ(body["repository_id"], repoID);
  EXPECT_EQ(body["namespace_id"], nsID);

  // Central settings that cannot be read leave the local ones.
  w.svc.on("GET", "/v1/repositories/" + repoID + "/watch-settings", Answer::of(503));
  w.repo.write("d.md", "d");
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_TRUE(w.out.str().starts_with(
      "  Warning: failed to load central watch settings, using local config: status 503\n"))
      << w.out.str();
  EXPECT_EQ(w.uploads().back(), (std::vector<std::string>{"c.md", "d.md"}));

  // A page or an empty body is named as what came, with the address; the local ones hold.
  Answer page = Answer::text("<!doctype html><html>Sign in</html>");
  page.contentType = "text/html";
  const std::string path = "/v1/repositories/" + repoID + "/watch-settings";
  const std::pair<Answer, std::string> answers[] = {
      {page, " with a web page (text/html): is " + w.svc.url() + " the service's API address?"},
      {Answer::of(200),
       " with an empty body (application/json): is " + w.svc.url() + " the service's API address?"},
  };
  for (const auto& [answer, what] : answers) {
    w.svc.on("GET", path, answer);
    w.repo.write("d.md", "d" + what);
    ASSERT_TRUE(w.run()) << w.out.str();
    EXPECT_TRUE(w.out.str().starts_with("  Warning: failed to load central watch settings, using "
                                        "local config: " +
                                        w.svc.url() + " answered " + path + what + "\n"))
        << w.out.str();
  }
}

// A remote the organization cache does not know (a token login's cache) leaves the scope's
// repository in place: no question, and the checkpoint of the last run still counts.
TEST(SyncRun, UnknownRemoteKeepsTheScopesRepository) {
  SyncWorkspace w;
  w.repo.initGit("git@github.com:acme/widgets.git");
  w.repo.write("a.md", "a");
  w.home.writeQuorvel("organization", R"({"id":"","projects":[]})");
  ASSERT_TRUE(w.run()) << w.out.str();
  ASSERT_TRUE(w.run()) << w.out.str();
  EXPECT_EQ(w.out.str().find("register this repository"), std::string::npos) << w.out.str();
  EXPECT_NE(w.out.str().find("everything is up to date"), std::string::npos) << w.out.str();
  ASSERT_EQ(w.uploads().size(), 1u);
  auto body = nlohmann::json::parse(w.svc.requestsTo("POST", kSyncPath).at(0).body);
  EXPECT_EQ(body["repository_id"], kR);
}

TEST(SyncRun, RegistrationPrompt) {
  struct Case {
    const char* answer;
    bool registers;
  } cases[] = {{"Y\n", true}, {"  yes  \n", true}, {"n\n", false}, {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    SyncWorkspace w("");
    w.repo.initGit("git@github.com:acme/widgets.git");
    w.repo.write("a.md", "a");
    // A cache that does not know the remote, and a refresh that fails.
    w.home.writeQuorvel("organization", R"({"id":"org","projects":[]})");
    w.svc.on("POST", std::string("/v1/projects/") + kP + "/repositories",
             Answer::json(std::string(R"({"id":")") + kR + "\"}"));
    auto watch = workspacecfg::WatchPath(w.home.path(), w.repo.str());
    w.home.write(watch.lexically_relative(w.home.path()),
                 "repository_uuid: \npatterns:\n  - \"**/*.md\"\n");
    ASSERT_TRUE(w.run(false, false, c.answer)) << w.out.str();
    const std::string out = w.out.str();
    EXPECT_NE(out.find("\nNo repository found in Quorvel for this project.\nWould you like to "
                       "register this repository in Quorvel? [y/N]: "),
              std::string::npos)
        << out;
    auto body = nlohmann::json::parse(w.svc.requestsTo("POST", kSyncPath).at(0).body);
    if (c.registers) {
      EXPECT_NE(out.find("✓ Repository \"" + w.repo.path().filename().string() +
                         "\" registered\n\n✓ sync scanning"),
                std::string::npos)
          << out;
      EXPECT_EQ(body["repository_id"], kR);
      auto scope = workspacecfg::LoadScope(w.home.path(), w.repo.str());
      EXPECT_EQ(scope->RepositoryUUID, kR);
      EXPECT_NE(w.home.read(watch.lexically_relative(w.home.path()))
                    .find(std::string("repository_uuid: ") + kR + "\n"),
                std::string::npos);
      EXPECT_NE(w.home.readQuorvel("config.yaml").find("api_url: " + w.svc.url()),
                std::string::npos);
    } else {
      EXPECT_EQ(body["repository_id"], "") << c.answer;
      EXPECT_TRUE(
          w.svc.requestsTo("POST", std::string("/v1/projects/") + kP + "/repositories").empty());
    }
  }
}

TEST(SyncUpload, Retries) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool ok;
    std::chrono::seconds slept;
    std::string lines;
    std::string error = "";
  };
  auto tooMany = [](const char* retryAfter) {
    Answer a = Answer::of(429);
    if (retryAfter)
      a.header("Retry-After", retryAfter);
    return a;
  };
  const std::string wait = "    ⚠ Rate limit reached (429). Throttling: waiting ";
  std::vector<Case> cases = {
      {"doubling",
       {tooMany(nullptr), tooMany(nullptr), tooMany(nullptr), Answer::json(R"({"results":[]})")},
       true,
       14s,
       wait + "2s before retry...\n" + wait + "4s before retry...\n" + wait +
           "8s before retry...\n"},
      {"retry-after",
       {tooMany("7"), tooMany("7"), tooMany("7"), Answer::json(R"({"results":[]})")},
       true,
       21s,
       wait + "7s before retry...\n" + wait + "7s before retry...\n" + wait +
           "7s before retry...\n"},
      {"date and zero fall back",
       {tooMany("Wed, 21 Oct 2015 07:28:00 GMT"), tooMany("0"), Answer::json(R"({"results":[]})")},
       true,
       6s,
       wait + "2s before retry...\n" + wait + "4s before retry...\n"},
      {"five minutes at most",
       {tooMany("9223372036854775807"), Answer::json(R"({"results":[]})")},
       true,
       300s,
       wait + "5m0s before retry...\n"},
      {"gives up",
       {tooMany("40")},
       false,
       200s,
       "",
       "server returned 429 (Too Many Requests) after 5 retries"},
      {"no retry for 500", {Answer::of(500)}, false, 0s, "", "server returned status 500"},
      {"a refused key says what to run",
       {Answer::of(401)},
       false,
       0s,
       "",
       "server returned status 401: the key was refused; run quorvel auth login"},
      {"a forbidden project says where to look",
       {Answer::of(403)},
       false,
       0s,
       "",
       "server returned status 403: the key may not reach this project or its namespace; check "
       "them with quorvel doctor"},
  };
  for (const auto& c : cases) {
    testsupport::FakeService svc;
    svc.on("POST", kSyncPath, c.answers);
    auto clock = std::make_shared<base::FakeClock>();
    std::ostringstream out;
    cliapp::SyncUploadOptions o;
    o.clock = clock;
    auto r = cliapp::postSyncBatch(svc.url() + "//", "k", kP, kN, "", {{"a.md", "a"}}, out, o);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(clock->slept(), c.slept) << c.name;
    if (!c.lines.empty()) {
      EXPECT_EQ(out.str(), c.lines) << c.name;
    }
  }
}

TEST(SyncUpload, TransportFailuresAreRetriedTwoSecondsApart) {
  int port;
  {
    testsupport::FakeService gone;
    port = gone.port();
  }
  auto clock = std::make_shared<base::FakeClock>();
  std::ostringstream out;
  cliapp::SyncUploadOptions o;
  o.clock = clock;
  o.attemptTimeout = 2000ms;
  auto r = cliapp::postSyncBatch("http://127.0.0.1:" + std::to_string(port), "k", kP, kN, "", {},
                                 out, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(clock->slept(), 10s);
  // Each retry after no answer is told, with the cause.
  std::istringstream lines(out.str());
  std::string line;
  int attempt = 2;
  for (; std::getline(lines, line); ++attempt) {
    EXPECT_TRUE(line.starts_with("    ⚠ No answer from the service (Failed to connect to "))
        << line;
    EXPECT_TRUE(line.ends_with("); retrying (attempt " + std::to_string(attempt) + " of 6)..."))
        << line;
  }
  EXPECT_EQ(attempt, 7) << out.str();
}

TEST(SyncUpload, ADroppedConnectionIsOneAttempt) {
  // The service drops every upload on a connection that an earlier request kept alive.
  testsupport::DroppingService svc;
  platform::HttpRequest warm;
  warm.url = svc.url() + "/v1/health";
  ASSERT_TRUE(platform::send(base::Context::background(), warm));
  auto clock = std::make_shared<base::FakeClock>();
  std::ostringstream out;
  cliapp::SyncUploadOptions o;
  o.clock = clock;
  auto r = cliapp::postSyncBatch(svc.url(), "k", kP, kN, kR, {{"a.md", "a"}}, out, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(svc.received("POST"), 6u);
  EXPECT_EQ(clock->slept(), 10s);
}

TEST(SyncUpload, BatchesShareOneConnectionThatNeverSendsOneTwice) {
  // Two uploads are answered on the connection they share; the service then drops the third
  // on it, and every attempt after that on a new one.
  testsupport::DroppingService svc(2);
  auto clock = std::make_shared<base::FakeClock>();
  std::ostringstream out;
  cliapp::SyncUploadOptions o;
  o.clock = clock;
  for (const char* name : {"a.md", "b.md"})
    ASSERT_TRUE(cliapp::postSyncBatch(svc.url(), "k", kP, kN, kR, {{name, "x"}}, out, o));
  EXPECT_EQ(svc.connections(), 1u);
  ASSERT_FALSE(cliapp::postSyncBatch(svc.url(), "k", kP, kN, kR, {{"c.md", "c"}}, out, o));
  // Each of the six attempts reached the service once: the one on the kept connection was not
  // sent again on a new one by the transport.
  EXPECT_EQ(svc.received("POST"), 2u + 6u);
  EXPECT_EQ(clock->slept(), 10s);
}

// --- through the program ---

TEST(SyncCommands, StatusAndMissingKey) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path());

  auto r = cli.run({"sync", "status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: not authenticated — run 'quorvel auth login' first\n"),
            std::string::npos)
      << r.err;

  home.writeQuorvel("api_key", "key");
  workspacecfg::Scope scope;
  scope.ProjectUUID = kP;
  scope.NamespaceUUID = kN;
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), repo.str(), scope));
  svc.on("GET", "/v1/knowledge/status",
         Answer::json(R"({"project_id":" p ","namespace_id":"n","summary":{"queued_documents":1,)"
                      R"("indexed_documents":2},"documents":[{"source_path":"a.go","status":)"
                      R"("indexed","indexed_chunks":3,"total_chunks":4},{"source_path":"b.go",)"
                      R"("status":"failed","last_error":" boom "}]})"));
  r = cli.run({"sync", "status", "--api-url", svc.url()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "⚠ Repository UUID is missing in ~/.quorvel/config.yaml or "
                   "~/.quorvel/workspaces/.../watch.yaml\n"
                   "  Run 'quorvel init' or 'quorvel sync' to register this repository first.\n"
                   "Quorvel Sync Status (namespace)\n"
                   "Project: p\n"
                   "Namespace: n\n"
                   "Queued: 1\nProcessing: 0\nIndexed: 2\nPartial: 0\nFailed: 0\nPending: 0\n"
                   "Documents:\n"
                   "- a.go [indexed] 3/4\n"
                   "- b.go [failed] 0/0 error=boom\n");
}

// An answer that is not the indexing state is an error, never a report of blanks and zeros.
TEST(SyncCommands, StatusBelievesOnlyAStatusAnswer) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  home.writeQuorvel("api_key", "key");
  workspacecfg::Scope scope;
  scope.ProjectUUID = kP;
  scope.NamespaceUUID = kN;
  scope.RepositoryUUID = kR;
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), repo.str(), scope));
  testsupport::CliRunner cli(home);
  cli.service(svc).cwd(repo.path());
  Answer page = Answer::text("<!DOCTYPE html><html><body>Console</body></html>");
  page.contentType = "text/html";
  const std::string at = svc.url() + " answered /v1/knowledge/status ";
  const std::vector<std::pair<Answer, std::string>> cases = {
      {Answer::json("{}"), at + "without project_id"},
      {Answer::json(R"({"project_id":"p","namespace_id":"n","documents":[]})"),
       at + "without summary"},
      {Answer::json(R"({"project_id":"p","namespace_id":"n","summary":null})"),
       at + "without summary"},
      {Answer::of(401, R"({"error":"bad key"})"),
       "failed to fetch sync status: API error (status 401): bad key; run quorvel auth login"},
      {Answer::json(R"(["p"])"), at + "without project_id"},
      {page, at + "with a web page: is " + svc.url() + " the service's API address?"},
  };
  for (const auto& [answer, line] : cases) {
    svc.on("GET", "/v1/knowledge/status", answer);
    auto r = cli.run({"sync", "status"});
    EXPECT_EQ(r.exitCode, 1) << line;
    EXPECT_TRUE(r.err.starts_with("Error: " + line + "\n")) << r.err;
    EXPECT_EQ(r.out.find("Quorvel Sync Status"), std::string::npos) << r.out;
  }
}

TEST(SyncCommands, FilesWhoseNameIsNotUTF8AreNeverSent) {
  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  home.writeQuorvel("api_key", "key");
  workspacecfg::Scope scope;
  scope.ProjectUUID = kP;
  scope.NamespaceUUID = kN;
  scope.RepositoryUUID = kR;
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), repo.str(), scope));
  svc.on("POST", kSyncPath, Answer::json(R"({"results":[]})"));
  svc.onPrefix("GET", "/v1/repositories/", Answer::json(R"({"watch_settings":null})"));
  repo.write("bad\xff.md", "one\n");
  repo.write("caf\xc3\xa9.md", "two\n");
  repo.write("dir\xfe/x.md", "three\n");
  repo.write("ok.md", "four\n");
  testsupport::CliRunner cli(home);
  cli.cwd(repo.path());

  const std::string skipped =
      "  Warning: Skipping file whose name is not valid UTF-8: \"bad\\xff.md\"\n"
      "  Warning: Skipping file whose name is not valid UTF-8: \"dir\\xfe/x.md\"\n";
  auto first = cli.run({"sync", "--api-url", svc.url()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("repository files...\n" + skipped), std::string::npos) << first.out;
  auto uploads = svc.requestsTo("POST", kSyncPath);
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> sent;
  const auto body = nlohmann::json::parse(uploads[0].body);
  for (const auto& f : body["files"])
    sent.push_back(f["source_path"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"caf\xc3\xa9.md", "ok.md"}));

  // The checkpoint holds what was sent, so the next run has nothing to send.
  auto second = cli.run({"sync", "--api-url", svc.url()});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find(skipped + "  Skipping 2 file(s) already synced (incremental sync)\n"
                                      "✓ Sync complete — everything is up to date\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(svc.requestsTo("POST", kSyncPath).size(), 1u);
}

TEST(SyncCommands, FormatWithRepositoryAndNoDocuments) {
  quorvel::StatusResult s;
  s.ProjectID = "p";
  s.NamespaceID = "n";
  EXPECT_EQ(cliapp::formatSyncStatus(&s, " r "),
            "Quorvel Sync Status (repository)\nProject: p\nNamespace: n\nRepository: r\n"
            "Queued: 0\nProcessing: 0\nIndexed: 0\nPartial: 0\nFailed: 0\nPending: 0\n"
            "Documents: none\n");
  EXPECT_EQ(cliapp::formatSyncStatus(nullptr, ""), "No sync status available.\n");
}

} // namespace
