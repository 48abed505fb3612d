#include "base/clock.h"

#include <thread>

namespace base {

namespace {
class SystemClock : public Clock {
public:
  time_point now() override { return std::chrono::system_clock::now(); }
  // The steady clock, counted from the wall time when first read.
  time_point monotonicNow() override {
    static const auto wallStart = std::chrono::system_clock::now();
    static const auto steadyStart = std::chrono::steady_clock::now();
    return wallStart + std::chrono::duration_cast<time_point::duration>(
                           std::chrono::steady_clock::now() - steadyStart);
  }
  void sleep(std::chrono::nanoseconds d) override {
    if (d.count() > 0)
      std::this_thread::sleep_for(d);
  }
  bool sleepUnlessDone(std::chrono::nanoseconds d, const Context& ctx) override {
    return !ctx.sleep(d);
  }
};
} // namespace

std::shared_ptr<Clock> systemClock() {
  static const auto* c = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *c;
}

FakeClock::FakeClock(time_point start) : now_(start) {}

Clock::time_point FakeClock::now() {
  std::lock_guard lk(mu_);
  return now_;
}

void FakeClock::sleep(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  if (d.count() > 0) {
    now_ += std::chrono::duration_cast<time_point::duration>(d);
    slept_ += d;
  }
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<time_point::duration>(d);
}

std::chrono::nanoseconds FakeClock::slept() const {
  std::lock_guard lk(mu_);
  return slept_;
}

} // namespace base
