// Driver of bench/watcher.sh: times the watcher's first scan-and-upload and an unchanged rescan
// of a repository, then its CPU time while idle with the default 5 s debounce.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

#include "watcher/watcher.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <class F> double millis(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: watcher REPO API_URL IDLE_SECONDS\n");
    return 2;
  }
  const std::string repo = argv[1];
  const int idle = std::atoi(argv[3]);
  watcher::Watcher w(argv[2], "bench-key");
  w.SetProject("p", "n");
  watcher::Config cfg;
  cfg.Debounce = "1h";
  w.Configure(cfg);
  if (!w.Start(repo))
    return 1;
  bool ok = true;
  double first = millis([&] { ok = w.scanAndSync(base::Context::background()).has_value(); });
  const double rescanCpu0 = cpuSeconds();
  double again = millis([&] { ok = ok && w.scanAndSync(base::Context::background()).has_value(); });
  const double rescanCpu = cpuSeconds() - rescanCpu0;
  if (!w.Stop() || !ok)
    return 1;
  std::printf("first scan and upload: %.0f ms\n", first);
  std::printf("unchanged rescan: %.1f ms (cpu %.1f ms)\n", again, rescanCpu * 1000);

  cfg.Debounce = "5s";
  w.Configure(cfg);
  if (!w.Start(repo))
    return 1;
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double cpu = cpuSeconds() - cpu0;
  (void)w.Stop();
  std::printf("idle %d s with 5s debounce: cpu %.0f ms (%.2f%% of one core)\n", idle, cpu * 1000,
              cpu * 100 / idle);
  return 0;
}
