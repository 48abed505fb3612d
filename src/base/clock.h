#pragma once
// The injectable clock: components that sleep, tick or read the time take one, so tests can
// run long windows in microseconds.
#include <chrono>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

class Clock {
public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // A reading that only moves forward at the pace of real time, whatever is done to the wall
  // clock (a correction, a change of the date): for stamps that are compared with each other,
  // never shown. On the scale of now() where the clock has no other (a fake clock's now()).
  virtual time_point monotonicNow() { return now(); }
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // Sleeps `d` unless `ctx` ends first; false when it did.
  virtual bool sleepUnlessDone(std::chrono::nanoseconds d, const Context& ctx) {
    sleep(d);
    return !ctx.done();
  }
};

// The real wall clock and a real sleep. Never destroyed: a thread still ticking while the
// program exits may use it.
std::shared_ptr<Clock> systemClock();

// A manual clock: sleep() advances the time at once.
class FakeClock : public Clock {
public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(24 * 365 * 56));
  time_point now() override;
  void sleep(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  std::chrono::nanoseconds slept() const; // total of all sleeps

private:
  mutable std::mutex mu_;
  time_point now_;
  std::chrono::nanoseconds slept_{0};
};

} // namespace base
