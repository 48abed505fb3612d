#pragma once
// A Context is a deadline plus a cancellation flag, passed to everything that waits or does
// I/O. Children end when their parent ends. Copies share state.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

// Sentinels: "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
public:
  using Clock = std::chrono::steady_clock;

  static Context background();

  bool done() const;
  // The reason the context ended (ErrCanceled or ErrDeadlineExceeded), nothing while alive.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // How long the wait that the effective deadline ends was given: withTimeout's length, for the
  // messages that say which bound ran out. Nothing without a deadline, or for one that came
  // from withDeadline.
  std::optional<std::chrono::nanoseconds> bound() const;
  // Waits up to `d`; returns the context's error if it ends first.
  std::optional<Error> sleep(std::chrono::nanoseconds d) const;
  // Cancels this context and its children.
  void cancel() const;

  struct State;

private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend Context withCancel(const Context& parent);
  friend Context withTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  friend Context withDeadline(const Context& parent, Clock::time_point deadline);
};

// A child that ends when cancel() is called on it or when the parent ends.
Context withCancel(const Context& parent);
Context withTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context withDeadline(const Context& parent, Context::Clock::time_point deadline);

} // namespace base
