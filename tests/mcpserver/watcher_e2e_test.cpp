// The repository watcher inside the built `quorvel mcp serve`: what it uploads and what it
// costs when the repository holds hostile files or files still being written, what a new start
// sends again, the folder it serves, and the rule refreshes its events cause.
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "tools_e2e.h"
#include "workspacecfg/upload_checkpoint.h"

namespace mcpservertest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSync = "/v1/knowledge/sync";

class WatcherE2E : public ToolsE2E {
protected:
  WatcherE2E() { svc.on("POST", kSync, Answer::json(R"({"results":[]})")); }

  // Starts the server and waits until its watcher runs.
  void startWatching() {
    auto& p = server();
    ASSERT_TRUE(p.waitForErr("watcher_started=true")) << p.err();
  }

  // Another `mcp serve` of the repository, initialized, its watcher running.
  std::unique_ptr<ServerProcess> serve() {
    auto p = std::make_unique<ServerProcess>(std::vector<std::string>{"mcp", "serve"}, env());
    if (!p->client().initialize(kProtocol, clientName).is_object() ||
        !p->waitForErr("watcher_started=true"))
      ADD_FAILURE() << p->err();
    return p;
  }

  static void finish(ServerProcess& p) {
    p.closeInput();
    p.drainOutput();
    EXPECT_EQ(p.wait(), 0) << p.err();
  }

  // Waits (generously: scans are 5 seconds apart, and the machine may be loaded) for `cond`.
  template <class F> static bool waitFor(F cond) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  // Waits for an upload that carries `path`.
  bool waitForUploadOf(const std::string& path) const {
    return waitFor([&] { return uploaded(path); });
  }

  // Waits until the watcher's record holds these contents as accepted: an upload the service
  // has received may still wait for its answer, and a session ended before it is recorded
  // sends the file again at the next start (by design, never a skipped change).
  bool waitForRecorded(const std::vector<std::string>& contents) const {
    const auto record = workspacecfg::WatcherCheckpointPath(home.path(), repo.str());
    return waitFor([&] {
      auto data = base::readFile(record);
      if (!data)
        return false;
      for (const auto& content : contents)
        if (data->find(base::sha256Hex(content)) == std::string::npos)
          return false;
      return true;
    });
  }

  bool uploaded(const std::string& path) const { return sentPaths().count(path) > 0; }

  std::multiset<std::string> sentPaths() const {
    std::multiset<std::string> out;
    for (const auto& r : svc.requestsTo("POST", kSync)) {
      const auto body = bodyOf(r);
      for (const auto& f : body["files"])
        out.insert(f["source_path"].get<std::string>());
    }
    return out;
  }

  // Waits for the upload of a file written now: the watcher has just scanned and sent, so the
  // next scan is a whole interval away.
  void waitForAScan(const std::string& name) {
    repo.write(name, "package " + name.substr(0, name.find('.')) + "\n");
    ASSERT_TRUE(waitForUploadOf(name)) << proc->err();
  }
};

TEST_F(WatcherE2E, NamedPipeAndHugeSparseFileCostNothing) {
  startWatching();
  waitForAScan("first.go");
  // Read by their events right away, not sent at the next scan: a pipe is not a regular file,
  // and the empty huge.go is 2 GB by then.
  ASSERT_EQ(::mkfifo((repo / "pipe.go").c_str(), 0644), 0);
  repo.write("huge.go", "");
  std::filesystem::resize_file(repo / "huge.go", 2ULL << 30);
  repo.write("later.go", "package later\n");

  ASSERT_TRUE(waitForUploadOf("later.go")) << proc->err();
  EXPECT_FALSE(uploaded("pipe.go"));
  EXPECT_FALSE(uploaded("huge.go"));
  const long peak = proc->peakMemoryKiB();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 1024L * 1024) << "KiB at the peak"; // a 2 GB read would pass this

  proc->closeInput();
  proc->drainOutput();
  EXPECT_EQ(proc->wait(), 0) << proc->err();
  EXPECT_FALSE(uploaded("huge.go"));
}

// A root file written in pieces past the size limit: each piece's event reads it, but what was
// read while it was small is not sent once it is too large, and no piece is ever sent as the
// whole file.
TEST_F(WatcherE2E, AFileWrittenPastTheLimitIsNeverSentInPart) {
  startWatching();
  waitForAScan("first.go");
  {
    std::ofstream out(repo / "generated.go", std::ios::binary);
    out << "package generated\n";
    for (int i = 0; i < 10; ++i)
      out << "var chunk" << i << " = `" << std::string(64 * 1024, static_cast<char>('a' + i))
          << "`\n"
          << std::flush;
  }
  repo.write("later.go", "package later\n");

  ASSERT_TRUE(waitForUploadOf("later.go")) << proc->err();
  EXPECT_FALSE(uploaded("generated.go")) << proc->err();
  proc->closeInput();
  proc->drainOutput();
  EXPECT_EQ(proc->wait(), 0) << proc->err();
  EXPECT_FALSE(uploaded("generated.go"));
}

// Each agent session starts its own server: a start sends only what the service does not hold
// yet, by the record the earlier starts left.
TEST_F(WatcherE2E, ANewStartSendsOnlyWhatChanged) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cmd/api/main.go", "package main\n\nfunc main() {}\n"},
      {"internal/store/store.go", "package store\n\ntype Store struct{}\n"},
      {"internal/store/store_test.go", "package store\n"},
      {"README.md", "# api\n"}};
  for (const auto& [path, content] : files)
    repo.write(path, content);
  repo.write("go.mod", "module example.com/api\n"); // not among the watcher's patterns
  {
    auto first = serve();
    ASSERT_TRUE(waitFor([&] { return sentPaths().size() >= 4; })) << first->err();
    EXPECT_EQ(sentPaths(),
              (std::multiset<std::string>{"README.md", "cmd/api/main.go", "internal/store/store.go",
                                          "internal/store/store_test.go"}));
    std::vector<std::string> contents;
    for (const auto& f : files)
      contents.push_back(f.second);
    ASSERT_TRUE(waitForRecorded(contents)) << first->err();
    finish(*first);
  }

  // Changed between two sessions: only that file goes at the first scan.
  svc.clearRequests();
  repo.write("internal/store/store.go", "package store\n\ntype Store struct{ n int }\n");
  {
    auto second = serve();
    ASSERT_TRUE(waitForUploadOf("internal/store/store.go")) << second->err();
    EXPECT_EQ(sentPaths(), std::multiset<std::string>{"internal/store/store.go"});
    ASSERT_TRUE(waitForRecorded({"package store\n\ntype Store struct{ n int }\n"}));
    // A file the service refuses for now.
    svc.on("POST", kSync, Answer::json(R"({"error":"unavailable"})", 503));
    repo.write("internal/store/cache.go", "package store // cache\n");
    EXPECT_TRUE(second->waitForErr("[quorvel] sync error: API error: status 503", 40s))
        << second->err();
    EXPECT_TRUE(uploaded("internal/store/cache.go"));
    finish(*second);
  }

  // The refused file is sent at the next start, and only it.
  svc.clearRequests();
  svc.on("POST", kSync, Answer::json(R"({"results":[]})"));
  {
    auto third = serve();
    ASSERT_TRUE(waitForUploadOf("internal/store/cache.go")) << third->err();
    EXPECT_EQ(sentPaths(), std::multiset<std::string>{"internal/store/cache.go"});
    ASSERT_TRUE(waitForRecorded({"package store // cache\n"})) << third->err();
    finish(*third);
  }

  // Nothing changed: the first scan sends nothing (a file written after the start shows that it
  // ran, whichever scan takes it).
  svc.clearRequests();
  {
    auto fourth = serve();
    repo.write("docs/notes.md", "# notes\n");
    ASSERT_TRUE(waitForUploadOf("docs/notes.md")) << fourth->err();
    EXPECT_EQ(sentPaths(), std::multiset<std::string>{"docs/notes.md"});
    finish(*fourth);
  }
}

// An editor started from the desktop hands its inherited PWD (the home folder, or another
// repository) to the server it starts in the repository: the server serves the folder it was
// started in.
TEST_F(WatcherE2E, TheServerServesTheFolderItRunsIn) {
  repo.write("app.py", "print('served')\n");
  repo.mkdir("src");
  testsupport::TempDir elsewhere;
  elsewhere.initGit();
  elsewhere.write("app.py", "print('elsewhere')\n");
  workspacecfg::Scope other;
  other.ProjectUUID = "p2";
  other.NamespaceUUID = "n2";
  ASSERT_TRUE(workspacecfg::SaveScope(home.path(), elsewhere.str(), other));

  for (const std::string& pwd : {home.str(), elsewhere.str()}) {
    svc.clearRequests();
    ServerProcess p({"mcp", "serve"},
                    {{"HOME", home.str()}, {"QUORVEL_API_URL", svc.url()}, {"PWD", pwd}},
                    repo / "src");
    ASSERT_TRUE(p.client().initialize(kProtocol, clientName).is_object()) << p.err();
    EXPECT_TRUE(p.waitForErr("watcher_started=true")) << pwd << ": " << p.err();
    auto answer = p.client().request(
        "tools/call",
        {{"name", "quorvel_sync"}, {"arguments", {{"files", {{{"source_path", "app.py"}}}}}}});
    EXPECT_FALSE(answer["result"].value("isError", false)) << answer.dump();
    const auto syncs = svc.requestsTo("POST", kSync);
    ASSERT_FALSE(syncs.empty()) << pwd;
    const auto body = bodyOf(syncs.back());
    EXPECT_EQ(body["project_id"], "p1") << pwd;
    EXPECT_EQ(body["files"],
              (ordered_json{{{"source_path", "app.py"}, {"content", "print('served')\n"}}}))
        << pwd;
    finish(p);
  }
}

TEST_F(WatcherE2E, OneRuleRefreshPerWriteOfTheRulesDocument) {
  const auto rulesPath = workspacecfg::EffectiveRulesJSONPath(home.path(), root);
  std::filesystem::create_directories(rulesPath.parent_path());
  std::ofstream(rulesPath) << R"({"merged_markdown":"old"})";
  svc.on("GET", "/v1/rules/effective", Answer::json(R"({"merged_markdown":"rules"})"));
  startWatching();
  // The first upload shows that every event before it was handled.
  repo.write("first.go", "package first\n");
  ASSERT_TRUE(waitForUploadOf("first.go")) << proc->err();
  const size_t before = svc.requestsTo("GET", "/v1/rules/effective").size();

  // One write of the existing document: truncated, written and closed in place.
  std::ofstream(rulesPath, std::ios::trunc) << R"({"merged_markdown":"new"})";
  repo.write("second.go", "package second\n");
  ASSERT_TRUE(waitForUploadOf("second.go")) << proc->err();
  EXPECT_EQ(svc.requestsTo("GET", "/v1/rules/effective").size(), before + 1);
}

} // namespace
} // namespace mcpservertest
