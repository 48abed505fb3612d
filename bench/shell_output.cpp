// A shell action whose command writes SIZE bytes: its wall time through the action runtime
// and the peak resident memory of this process afterwards.
//
//   shell_output DIR SIZE   prints "action_seconds=<s> peak_rss_kb=<kb> output_bytes=<n>"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/runtime/shell.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: shell_output DIR SIZE\n");
    return 2;
  }
  const std::string command = "head -c " + std::string(argv[2]) + " /dev/zero | tr '\\0' a";
  auto start = std::chrono::steady_clock::now();
  auto run = cmd::executeShellActionRaw(command, argv[1], std::chrono::minutes(5));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run.error || !run.result) {
    std::fprintf(stderr, "action failed: %s\n", run.error ? run.error->message().c_str() : "");
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("action_seconds=%.3f peak_rss_kb=%ld output_bytes=%zu\n", seconds, usage.ru_maxrss,
              run.result->Output.size());
  return 0;
}
