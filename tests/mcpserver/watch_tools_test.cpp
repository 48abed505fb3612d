/*
 * Drives the watch start and stop handlers against one Watcher registered as the process watcher
 * and a FakeService whose sync endpoint answers with empty results. SetUp saves a scope without a
 * repository and registers the watcher; TearDown stops it and clears the registration. With a
 * one-hour debounce, tests call scanAndSync themselves and read the uploaded source paths. The
 * cases cover root_dir confinement, which folder is watched, refusal to change a running watcher,
 * and the stop reply depending on the last upload.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "mcpserver/bootstrap.h"
#include "mcpserver/handlers.h"
#include "mcpserver/workspace_fixture.h"
#include "support/fake_service.h"
#include "watcher/watcher.h"

namespace mcpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;

class WatchTools : public ::testing::Test {
protected:
  // No repository identifier is saved, so replies show "repository: " as empty.
  void SetUp() override {
    workspacecfg::Scope sc;
    sc.ProjectUUID = "p-1";
    sc.NamespaceUUID = "n-1";
    ws.saveScope(sc);
    setProcessWatcher(w);
    svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  }
  // Stopping before clearing keeps a running watcher from outliving the test. The result is
  // ignored.
  void TearDown() override {
    (void)w->Stop();
    setProcessWatcher(nullptr);
  }
  mcp::ToolResult call(const mcp::ToolHandler& h, nlohmann::ordered_json args) {
    mcp::ToolRequest req;
    req.arguments = std::move(args);
    return h(req);
  }

  mcpservertest::Workspace ws;
  testsupport::FakeService svc;
  // Built from svc.url() during member initialization, which works only because svc is declared
  // before w.
  std::shared_ptr<watcher::Watcher> w = std::make_shared<watcher::Watcher>(svc.url(), "k");
  // Built with nullptr, the handlers still act on the watcher set through setProcessWatcher, as
  // the tests show.
  mcp::ToolHandler start = makeWatchStartHandler(nullptr);
  mcp::ToolHandler stop = makeWatchStopHandler(nullptr);
};

// An outside folder, a link inside the repository that points outside, a path climbing out with
// "..", and "/" are all rejected, and the watcher stays stopped.
TEST_F(WatchTools, RootDirMustLieInsideTheNamespaceRoot) {
  testsupport::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), ws.repo / "link-out");
  for (const std::string& dir :
       {elsewhere.str(), (ws.repo / "link-out").string(), ws.root + "/../", std::string("/")}) {
    auto r = call(start, {{"root_dir", dir}});
    EXPECT_TRUE(r.isError) << dir;
    EXPECT_TRUE(r.text.starts_with("Failed to start watcher: root_dir ")) << r.text;
    EXPECT_FALSE(w->Running()) << dir;
  }
}

// Paths in uploads, in the order sent.
std::multiset<std::string> uploadedPaths(const testsupport::FakeService& svc) {
  // A multiset keeps a path that is uploaded more than once. Every file entry of every sync
  // request is counted.
  std::multiset<std::string> out;
  for (const auto& r : svc.requestsTo("POST", "/v1/knowledge/sync")) {
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& f : body.at("files"))
      out.insert(f.at("source_path").get<std::string>());
  }
  return out;
}

// Only files under sub are uploaded, with paths relative to the repository root and not to sub.
// The top-level main.go stays out.
TEST_F(WatchTools, ARootDirBelowTheRepositoryIsWatchedAloneUnderRepositoryPaths) {
  ws.repo.write("main.go", "package top\n");
  ws.repo.write("sub/main.go", "package sub\n");
  ws.repo.write("sub/deep/util.go", "package deep\n");
  watcher::Config cfg;
  cfg.Debounce = "1h"; // the test scans itself
  w->Configure(cfg);

  auto r = call(start, {{"root_dir", ws.root + "/sub"}});
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "Started watching " + ws.root +
                        "/sub (project: p-1, namespace: n-1, repository: ). File changes will be "
                        "synced automatically.");
  EXPECT_TRUE(w->Running());
  // scanAndSync returns true when the scan and upload succeed.
  ASSERT_TRUE(w->scanAndSync(base::Context::background()));
  EXPECT_EQ(uploadedPaths(svc), (std::multiset<std::string>{"sub/deep/util.go", "sub/main.go"}));
}

// The working folder is changed only around the start call and restored before any assertion, so a
// failure cannot leave it changed.
TEST_F(WatchTools, WithoutRootDirTheNamespaceRootIsWatchedWhateverTheWorkingFolder) {
  testsupport::TempDir elsewhere;
  elsewhere.write("private/diary.md", "dear diary\n");
  ws.repo.write("main.go", "package main\n");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  watcher::Config cfg;
  cfg.Debounce = "1h";
  w->Configure(cfg);
  auto r = call(start, nlohmann::ordered_json::object());
  std::filesystem::current_path(before);
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_TRUE(r.text.starts_with("Started watching " + ws.root + " (")) << r.text;
  ASSERT_TRUE(w->scanAndSync(base::Context::background()));
  EXPECT_EQ(uploadedPaths(svc), std::multiset<std::string>{"main.go"});
}

// A running watcher keeps its folder and identifiers whatever a later call asks for, and says
// what it did not apply.
TEST_F(WatchTools, ARunningWatcherChangesNothingAndSaysSo) {
  ws.repo.write("sub/main.go", "package sub\n");
  watcher::Config cfg;
  cfg.Debounce = "1h";
  w->Configure(cfg);
  ASSERT_FALSE(call(start, nlohmann::ordered_json::object()).isError);
  const std::string watched = w->WatchDir();
  const std::string sub = ws.root + "/sub";
  const std::string notApplied = " not applied (call quorvel_watch_stop first)";
  struct Case {
    nlohmann::ordered_json args;
    bool isError;
    std::string text;
  };
  // Matching or absent arguments give a plain, non-error "Already watching". Any differing
  // argument makes an error naming each value not applied.
  const Case cases[] = {
      {nlohmann::ordered_json::object(), false, "Already watching " + watched},
      {{{"project_uuid", "p-1"}, {"namespace_uuid", "n-1"}, {"root_dir", ws.root}},
       false,
       "Already watching " + watched},
      {{{"root_dir", sub}},
       true,
       "Already watching " + watched + " for project p-1; root_dir " + sub + notApplied},
      {{{"project_uuid", "p-2"}, {"namespace_uuid", "n-2"}},
       true,
       "Already watching " + watched + " for project p-1; project_uuid p-2, namespace_uuid n-2" +
           notApplied},
      {{{"namespace", "n-2"}, {"repository_uuid", "r-2"}, {"root_dir", sub}},
       true,
       "Already watching " + watched + " for project p-1; namespace n-2, repository_uuid r-2, " +
           "root_dir " + sub + notApplied},
  };
  for (const Case& c : cases) {
    auto r = call(start, c.args);
    EXPECT_EQ(r.isError, c.isError) << c.args.dump();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(w->WatchDir(), watched);
    EXPECT_TRUE(w->Running());
    const watcher::UploadScope now = w->Identifiers();
    EXPECT_EQ(now.projectID, "p-1");
    EXPECT_EQ(now.namespaceID, "n-1");
    EXPECT_EQ(now.repositoryID, "");
  }
}

// Stop with nothing running still reports success.
TEST_F(WatchTools, StopAnswersSuccessOnlyWhenTheLastUploadWorked) {
  constexpr const char* kStopped = "Stopped watching. All pending changes have been synced.";
  EXPECT_EQ(call(stop, nlohmann::ordered_json::object()).text, kStopped); // nothing running

  ASSERT_FALSE(call(start, {{"root_dir", ws.root}}).isError);
  // Registered after start, so later uploads get status 500.
  svc.on("POST", "/v1/knowledge/sync", Answer::of(500));
  ws.repo.write("main.go", "package main\n");
  // Stopped once the loop has queued the file, however long a loaded machine takes.
  for (int i = 0; i < 4000 && w->PendingPaths() != std::vector<std::string>{"main.go"}; ++i)
    std::this_thread::sleep_for(5ms);
  // Waits up to 4000 × 5 ms, 20 s, for exactly main.go to be pending.
  ASSERT_EQ(w->PendingPaths(), std::vector<std::string>{"main.go"});
  // Stop tries to upload the pending file and reports the service error.
  auto failed = call(stop, nlohmann::ordered_json::object());
  EXPECT_TRUE(failed.isError);
  EXPECT_EQ(failed.text,
            "Stopped watching, but the pending changes were not synced: API error: status 500");
  EXPECT_FALSE(w->Running());

  // What the failed upload did not deliver waits for the next run; this time it goes.
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  svc.clearRequests();
  // After the restart, main.go is pending again, so one sync request is seen after clearRequests.
  ASSERT_FALSE(call(start, nlohmann::ordered_json::object()).isError); // the namespace root
  auto ok = call(stop, nlohmann::ordered_json::object());
  EXPECT_FALSE(ok.isError);
  EXPECT_EQ(ok.text, kStopped);
  EXPECT_EQ(svc.requestsTo("POST", "/v1/knowledge/sync").size(), 1u);
}

} // namespace
} // namespace mcpserver
