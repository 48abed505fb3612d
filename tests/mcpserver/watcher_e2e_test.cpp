// The repository watcher inside the built `quorvel mcp serve`: what it uploads and what it
// costs when the repository holds hostile files, and the rule refreshes its events cause.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tools_e2e.h"

namespace mcpservertest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSync = "/v1/knowledge/sync";

class WatcherE2E : public ToolsE2E {
protected:
  WatcherE2E() { svc.on("POST", kSync, Answer::json("{}")); }

  // Starts the server and waits until its watcher runs.
  void startWatching() {
    auto& p = server();
    ASSERT_TRUE(p.waitForErr("watcher_started=true")) << p.err();
  }

  // Waits for an upload that carries `path` (the watcher's scans are 5 seconds apart).
  bool waitForUploadOf(const std::string& path) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (uploaded(path))
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool uploaded(const std::string& path) const {
    for (const auto& r : svc.requestsTo("POST", kSync)) {
      const auto body = bodyOf(r);
      for (const auto& f : body["files"]) {
        if (f["source_path"] == path)
          return true;
      }
    }
    return false;
  }
};

TEST_F(WatcherE2E, NamedPipeAndHugeSparseFileCostNothing) {
  startWatching();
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
