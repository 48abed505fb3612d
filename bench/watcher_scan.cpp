// Driver of bench/watcher_scan.sh: one watcher's first scan-and-upload of a repository in a
// process of its own, so that its peak memory is the scan's; then, optionally, rescans of the
// unchanged tree one after another (full looks, as an explicit scan makes), and its CPU time
// while idle with the default 5 s debounce: the loop's looks, which between full rescans go only
// where file events were (the first, full, tick is left out of the figure and reported apart).
// The CPU figures include the git processes it ran.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "watcher/watcher.h"

namespace {

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    getrusage(who, &ru);
    total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The resident memory now (not the peak), from /proc/self/statm.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: watcher_scan REPO API_URL IDLE_SECONDS [RESCANS]\n");
    return 2;
  }
  const std::string repo = argv[1];
  const int idle = std::atoi(argv[3]);
  const int rescans = argc > 4 ? std::atoi(argv[4]) : 0;
  watcher::Watcher w(argv[2], "bench-key");
  w.SetProject("p", "n");
  watcher::Config cfg;
  cfg.Debounce = "1h"; // the first scan is this thread's
  w.Configure(cfg);
  if (!w.Start(repo))
    return 1;
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = w.scanAndSync(base::Context::background()).has_value();
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const auto counts = w.LastScanCounts();
  std::printf("first scan and upload: %.0f ms, cpu %.0f ms, peak RSS %.1f MB, RSS after it "
              "%.1f MB, %zu folders entered, %zu files read\n",
              wall, cpu * 1000, static_cast<double>(peakKiB()) / 1024, residentMiB(),
              counts.foldersEntered, counts.filesRead);
  if (rescans > 0 && ok) {
    // What a look at the unchanged tree costs: the scan the loop makes at each debounce tick.
    std::vector<double> each;
    for (int i = 0; i < rescans && ok; ++i) {
      const double c0 = cpuSeconds();
      if (!w.scanAndSync(base::Context::background()))
        return 1;
      each.push_back(cpuSeconds() - c0);
    }
    std::sort(each.begin(), each.end());
    const auto after = w.LastScanCounts();
    std::printf("%d rescans of the unchanged tree: cpu per rescan median %.0f ms, min %.0f ms, "
                "max %.0f ms; %zu files read, peak RSS %.1f MB\n",
                rescans, each[each.size() / 2] * 1000, each.front() * 1000, each.back() * 1000,
                after.filesRead, static_cast<double>(peakKiB()) / 1024);
  }
  if (idle > 0) {
    // A new run of the same watcher: what it sent is known, so the loop's scans find nothing.
    if (!w.Stop())
      return 1;
    cfg.Debounce = "5s";
    w.Configure(cfg);
    if (!w.Start(repo))
      return 1;
    // The run's first tick is a full look that also starts watching every folder: measured
    // apart, until it reports the folders it entered.
    const double first0 = cpuSeconds();
    while (w.LastScanCounts().foldersEntered == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double firstTick = cpuSeconds() - first0;
    const double idle0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const double used = cpuSeconds() - idle0;
    const double ticks = idle / 5.0;
    std::printf("first tick of the loop (full, watches added): cpu %.0f ms\n", firstTick * 1000);
    std::printf("idle %d s with 5s debounce: cpu %.0f ms (%.2f%% of one core, %.1f ms per "
                "rescan), git listings %zu, RSS %.1f MB (peak %.1f MB)\n",
                idle, used * 1000, used * 100 / idle, used * 1000 / ticks,
                w.LastScanCounts().gitListings, residentMiB(),
                static_cast<double>(peakKiB()) / 1024);
  }
  return w.Stop() && ok ? 0 : 1;
}
