// A folder moved away and made again where it was: the watches of the one that left end with
// everything below it, and a folder moved within the tree is still followed under its new name.
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "support/fake_service.h"
#include "support/temp_home.h"
#include "watcher/watcher.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::multiset<std::string> sentPaths(const testsupport::FakeService& svc) {
  std::multiset<std::string> out;
  for (const auto& r : svc.requestsTo("POST", "/v1/knowledge/sync")) {
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& f : body.at("files"))
      out.insert(f.at("source_path").get<std::string>());
  }
  return out;
}

template <class F> bool soon(F cond, std::chrono::milliseconds limit = 20000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The inotify watches this process holds, as the kernel lists them.
size_t inotifyWatches() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      n += line.starts_with("inotify wd:");
  }
  return n;
}

// The folders of the tree, itself included.
size_t folders(const fs::path& root) {
  size_t n = 1;
  for (const auto& e : fs::recursive_directory_iterator(root))
    n += e.is_directory(); // links are not followed
  return n;
}

TEST(WatcherMovedFolder, AFolderMadeAgainEndsTheWatchesOfTheOneThatLeft) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env{"HOME", home.str()};
  testsupport::TempDir repo;
  testsupport::TempDir outside;
  testsupport::FakeService svc;
  svc.on("POST", "/v1/knowledge/sync", testsupport::Answer::json(R"({"results":[]})"));
  repo.write("src/a/b/c/view.py", "v = 1\n");
  repo.write("src/main.py", "m = 1\n");
  const size_t before = inotifyWatches();
  watcher::Watcher w{svc.url(), "key-1"};
  w.SetProject("p1", "n1");
  w.SetRepository("r1");
  watcher::Config cfg;
  cfg.Debounce = "100ms";
  w.Configure(cfg);
  ASSERT_TRUE(w.Start(repo.str()));
  auto sent = [&](const std::string& rel) { return sentPaths(svc).count(rel); };
  ASSERT_TRUE(soon([&] { return sent("src/a/b/c/view.py") == 1; }));
  // A look has passed once a file written after a change reached the service.
  int marks = 0;
  auto seen = [&] {
    const std::string mark = fmt::format("src/mark{}.py", marks++);
    repo.write(mark, "x = 1\n");
    return soon([&] { return sent(mark) == 1; });
  };
  auto watchedAsTheTreeIs = [&] {
    return soon([&] { return inotifyWatches() - before == folders(repo.path()); });
  };
  ASSERT_TRUE(watchedAsTheTreeIs()) << inotifyWatches() - before;

  // Moved out, then made again with other folders: only the new ones are watched.
  fs::rename(repo / "src/a", outside / "a");
  fs::create_directories(repo / "src/a/d");
  repo.write("src/a/d/new.py", "n = 1\n");
  ASSERT_TRUE(soon([&] { return sent("src/a/d/new.py") == 1; }));
  ASSERT_TRUE(seen());
  EXPECT_TRUE(watchedAsTheTreeIs())
      << inotifyWatches() - before << " watches for " << folders(repo.path()) << " folders";
  outside.write("a/b/c/view.py", "v = 2\n");

  // Moved within the tree to a name the walk meets after the one made again: followed there.
  fs::rename(repo / "src/a", repo / "src/z");
  fs::create_directories(repo / "src/a");
  ASSERT_TRUE(seen());
  repo.write("src/z/d/new.py", "n = 2\n");
  EXPECT_TRUE(soon([&] { return sent("src/z/d/new.py") == 2; }))
      << "the moved folder's files, under their new names";
  EXPECT_TRUE(watchedAsTheTreeIs())
      << inotifyWatches() - before << " watches for " << folders(repo.path()) << " folders";
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(sent("src/a/b/c/view.py"), 1u) << "sent again from outside the tree";
}

} // namespace
