// A sandbox copy of a large git repository and the first `git status` in it, beside a copy of
// the same files without a repository and a `git status` in the working folder.
//
//   sandbox_git generate DIR   writes a repository of 20,000 committed files under DIR
//   sandbox_git time DIR RUNS  prints the median wall times of both sides in milliseconds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/runtime/sandbox.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

double millisSince(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

int generate(const fs::path& root) {
  fs::create_directories(root / "repo");
  for (int i = 0; i < 20000; ++i) {
    fs::path dir =
        root / "repo" / ("pkg" + std::to_string(i % 200)) / ("sub" + std::to_string(i % 7));
    fs::create_directories(dir);
    std::ofstream out(dir / ("file" + std::to_string(i) + ".go"));
    for (int line = 0; line < 40; ++line)
      out << "// line " << line << " of file " << i << "\n";
  }
  const std::string repo = quoted(root / "repo");
  if (sh("cd " + repo +
         " && git init -q && git add -A && git -c user.name=b -c "
         "user.email=b@example.com commit -q -m files") != 0)
    return 1;
  // The same files without a repository: what a copy held before it had one.
  return sh("cp -a " + repo + " " + quoted(root / "plain") + " && rm -rf " +
            quoted(root / "plain" / ".git"));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "generate")
    return generate(argv[2]);
  if (argc < 4 || std::string(argv[1]) != "time") {
    std::fprintf(stderr, "usage: sandbox_git generate DIR | sandbox_git time DIR RUNS\n");
    return 2;
  }
  const fs::path root = argv[2];
  const int runs = std::atoi(argv[3]);
  const std::string status = "git status --porcelain >/dev/null";
  std::vector<double> before, after;
  for (int i = 0; i < runs; ++i) {
    // Each copy is removed outside the timed part.
    auto start = clock_type::now();
    auto plain = cmd::createVerificationSandbox(root / "plain");
    if (!plain)
      return std::fprintf(stderr, "%s\n", plain.error().message().c_str()), 1;
    if (sh("cd " + quoted(root / "repo") + " && " + status) != 0)
      return 1;
    before.push_back(millisSince(start));
    plain->cleanup();

    start = clock_type::now();
    auto copy = cmd::createVerificationSandbox(root / "repo");
    if (!copy)
      return std::fprintf(stderr, "%s\n", copy.error().message().c_str()), 1;
    if (sh("cd " + quoted(copy->dir()) + " && " + status) != 0)
      return 1;
    after.push_back(millisSince(start));
    copy->cleanup();
  }
  const double b = median(before), a = median(after);
  std::printf("copy without a repository + git status in the working folder: %.0f ms\n", b);
  std::printf("copy with its own repository + first git status in it:       %.0f ms\n", a);
  std::printf("ratio: %.2f (target: at most 1.20)\n", a / b);
  return 0;
}
