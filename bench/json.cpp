// JSON object parsing next to list parsing of the same size, in one run:
//   (a) a sync checkpoint of 20,000 files: loadSyncCheckpoint (read, parse, decode), its parse
//       alone, and the parse of a list holding the same path/digest pairs;
//   (b) an object of 32,000 members shaped like a context answer, and a list of the same
//       key/value pairs.
// Each figure is the best of several rounds. The library's own builder (a search of the
// earlier keys for every member) is timed beside ours for comparison.
//
//   json_bench            (bench/json.sh builds and runs it)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "cliapp/sync/sync_files.h"
#include "workspacecfg/upload_checkpoint.h"
#include "workspacecfg/workspacecfg.h"

namespace fs = std::filesystem;

namespace {

double bestMs(int rounds, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void mustParse(const std::string& text) {
  auto r = base::gojson::parse(text);
  if (!r) {
    std::fprintf(stderr, "parse failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

void report(const char* label, double objectMs, double listMs) {
  std::printf("%-44s %9.2f ms   list %8.2f ms   ratio %5.2fx (target <= 1.5x)\n", label, objectMs,
              listMs, objectMs / listMs);
}

} // namespace

int main() {
  const int rounds = 5;

  // (a) The checkpoint, written the way sync writes it, under a HOME of its own.
  const fs::path home =
      fs::temp_directory_path() / ("quorvel-json-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const std::string root = (home / "repo").string();
  workspacecfg::UploadCheckpoint cp;
  cp.ProjectUUID = "11111111-1111-4111-8111-111111111111";
  cp.NamespaceUUID = "22222222-2222-4222-8222-222222222222";
  cp.RepositoryUUID = "33333333-3333-4333-8333-333333333333";
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (int i = 0; i < 20000; ++i) {
    std::string path = "m" + std::to_string(i % 20) + "/p" + std::to_string(i / 20 % 10) + "/q" +
                       std::to_string(i % 7) + "/f" + std::to_string(i) + ".go";
    std::string digest = base::sha256Hex(path);
    pairs.push_back({path, digest});
    cp.Files[path] = digest;
  }
  const fs::path cpPath = workspacecfg::SyncCheckpointPath(home, root);
  fs::create_directories(cpPath.parent_path());
  if (auto r = base::writeFile(cpPath, workspacecfg::encodeUploadCheckpoint(cp)); !r) {
    std::fprintf(stderr, "save failed: %s\n", r.error().message().c_str());
    return 1;
  }
  const std::string cpText = base::readFile(workspacecfg::SyncCheckpointPath(home, root)).value();
  const std::string pairsText = base::gojson::marshalIndent(pairs);

  const double load = bestMs(rounds, [&] {
    auto loaded =
        cliapp::loadSyncCheckpoint(root, cp.ProjectUUID, cp.NamespaceUUID, cp.RepositoryUUID, "");
    if (!loaded.checkpoint || loaded.checkpoint->entries().size() != 20000) {
      std::fprintf(stderr, "load failed: %s\n", loaded.reason.c_str());
      std::exit(1);
    }
  });
  const double cpParse = bestMs(rounds, [&] { mustParse(cpText); });
  const double cpLibrary = bestMs(rounds, [&] {
    auto doc = nlohmann::ordered_json::parse(cpText);
    (void)doc;
  });
  const double pairsParse = bestMs(rounds, [&] { mustParse(pairsText); });

  // (b) 32,000 members of one object, and the same values in a list.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < 32000; ++i) {
    nlohmann::ordered_json value = {
        {"path", "src/pkg" + std::to_string(i % 300) + "/file" + std::to_string(i) + ".go"},
        {"score", 0.5 + (i % 100) / 200.0},
        {"line", i % 400}};
    const std::string key = "member_" + std::to_string(i);
    object.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(key, value);
    list.push_back({key, std::move(value)});
  }
  const std::string objectText = base::gojson::marshal(object);
  const std::string listText = base::gojson::marshal(list);
  const double objParse = bestMs(rounds, [&] { mustParse(objectText); });
  const double objLibrary = bestMs(1, [&] {
    auto doc = nlohmann::ordered_json::parse(objectText);
    (void)doc;
  });
  const double listParse = bestMs(rounds, [&] { mustParse(listText); });

  std::printf("checkpoint: %zu bytes, 20,000 files; list of the same pairs: %zu bytes\n",
              cpText.size(), pairsText.size());
  report("  loadSyncCheckpoint (read, parse, decode)", load, pairsParse);
  report("  checkpoint parse", cpParse, pairsParse);
  report("  checkpoint parse, library's own builder", cpLibrary, pairsParse);
  std::printf("object: %zu bytes, 32,000 members; list of the same pairs: %zu bytes\n",
              objectText.size(), listText.size());
  report("  object parse", objParse, listParse);
  report("  object parse, library's own builder", objLibrary, listParse);
  fs::remove_all(home);
  return 0;
}
