// The local keyword scan and the repository profile on a large generated repository.
//
//   run_scan generate DIR   writes 20,000 files of about 20 KB (about 400 MB) under DIR
//   run_scan scan DIR WORDS  times collectLocalRepoMatches(WORDS) and the profile of DIR
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cmd/run/repo_scan.h"

namespace fs = std::filesystem;

namespace {

int generate(const fs::path& root) {
  const char* exts[] = {".go", ".md", ".ts", ".json", ".yaml"};
  const char* words[] = {"alpha",  "beta",  "gamma",  "delta", "handler", "session",
                         "config", "parse", "render", "store", "index",   "value"};
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    fs::path dir = root / ("pkg" + std::to_string(i % 200)) / ("sub" + std::to_string(i % 7));
    fs::create_directories(dir);
    std::string content;
    while (content.size() < 20000) {
      for (int w = 0; w < 10; ++w) {
        content += words[rng() % 12];
        content += ' ';
      }
      // One file in fifty mentions the searched word somewhere.
      if (i % 50 == 0 && content.size() > 10000 && content.size() < 10200)
        content += "retrytoken ";
      content += '\n';
    }
    std::ofstream(dir / ("file" + std::to_string(i) + exts[i % 5])) << content;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "generate")
    return generate(argv[2]);
  if (argc < 4 || std::string(argv[1]) != "scan") {
    std::fprintf(stderr, "usage: run_scan generate DIR | run_scan scan DIR WORDS\n");
    return 2;
  }
  fs::current_path(argv[2]);
  auto start = std::chrono::steady_clock::now();
  auto matches = cmd::collectLocalRepoMatches(argv[3]);
  auto scanned = std::chrono::steady_clock::now();
  auto profile = cmd::detectLocalRepositoryProfile();
  auto end = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("scan %.0f ms (%zu matches), profile %.0f ms (%lld files)\n", ms(scanned - start),
              matches.size(), ms(end - scanned), static_cast<long long>(profile.FileCount));
  return 0;
}
