// SHA-256 throughput of both block routines on 64 MiB: the portable one and the processor's SHA
// instructions (where it has them). Each figure is the best of several rounds of thread CPU time.
//
//   hash_bench            (bench/hash.sh builds and runs it)
#include <cstdio>
#include <string>

#include "base/hash.h"
#include "timing.h"

int main() {
  std::string data(64u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 31 + (i >> 13));
  const bool shaInstructions = base::detail::sha256CpuHasShaInstructions();
  for (const bool on : {false, true}) {
    if (on && !shaInstructions) {
      std::printf("SHA instructions: not on this processor\n");
      continue;
    }
    base::detail::sha256SelectBlockRoutine(on);
    double best = 1e18;
    std::string digest;
    for (int round = 0; round < 5; ++round) {
      const double start = bench::threadMillis();
      digest = base::sha256Hex(data);
      const double ms = bench::threadMillis() - start;
      if (ms < best)
        best = ms;
    }
    std::printf("%-17s %7.0f MB/s  (64 MiB in %.1f ms, %.8s...)\n",
                on ? "SHA instructions:" : "portable:", double(data.size()) / 1e3 / best, best,
                digest.c_str());
  }
}
