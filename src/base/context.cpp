#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

// Never destroyed, as background() below.
const Error& ErrCanceled() {
  static const Error* e = new Error(Error::sentinel("context canceled"));
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::sentinel("context deadline exceeded"));
  return *e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err; // set once when canceled
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::nanoseconds> timeout; // the length that set `deadline`
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  // Effective deadline: the earliest along the chain; `timeout` gets the length that set it.
  std::optional<Clock::time_point>
  effectiveDeadline(std::optional<std::chrono::nanoseconds>* timeoutOut = nullptr) {
    std::optional<Clock::time_point> d;
    std::optional<std::chrono::nanoseconds> t;
    for (State* s = this; s; s = s->parent.get()) {
      std::lock_guard lk(s->mu);
      if (s->deadline && (!d || *s->deadline < *d)) {
        d = s->deadline;
        t = s->timeout;
      }
    }
    if (timeoutOut)
      *timeoutOut = t;
    return d;
  }

  std::optional<Error> currentErr() {
    for (State* s = this; s; s = s->parent.get()) {
      std::lock_guard lk(s->mu);
      if (s->err)
        return s->err;
    }
    auto d = effectiveDeadline();
    if (d && Clock::now() >= *d)
      return ErrDeadlineExceeded();
    return std::nullopt;
  }

  void cancelWith(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (err)
        return;
      err = e;
      kids = children;
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock())
        k->cancelWith(e);
    }
  }
};

Context Context::background() {
  // Never destroyed: a thread still working while the program exits may reach it.
  static const auto* bg = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*bg);
}

bool Context::done() const {
  return err().has_value();
}

std::optional<Error> Context::err() const {
  return s_->currentErr();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return s_->effectiveDeadline();
}

std::optional<Error> Context::sleep(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  auto dl = s_->effectiveDeadline();
  bool hitsDeadline = dl && *dl <= until;
  auto wakeAt = hitsDeadline ? *dl : until;
  // Wait on our own state; cancellation of an ancestor propagates down to us.
  std::unique_lock lk(s_->mu);
  while (!s_->err) {
    if (s_->cv.wait_until(lk, wakeAt) == std::cv_status::timeout)
      break;
  }
  lk.unlock();
  if (auto e = s_->currentErr())
    return e;
  if (hitsDeadline && Clock::now() >= *dl)
    return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> Context::bound() const {
  std::optional<std::chrono::nanoseconds> t;
  (void)s_->effectiveDeadline(&t);
  return t;
}

void Context::cancel() const {
  s_->cancelWith(ErrCanceled());
}

Context withCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  {
    std::lock_guard lk(parent.s_->mu);
    auto& kids = parent.s_->children;
    std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
    kids.push_back(s);
    if (parent.s_->err)
      s->err = parent.s_->err;
  }
  if (!s->err) {
    if (auto e = parent.err())
      s->err = e;
  }
  return Context(s);
}

Context withDeadline(const Context& parent, Context::Clock::time_point deadline) {
  Context c = withCancel(parent);
  std::lock_guard lk(c.s_->mu);
  c.s_->deadline = deadline;
  return c;
}

Context withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  Context c = withDeadline(parent, Context::Clock::now() + timeout);
  std::lock_guard lk(c.s_->mu);
  c.s_->timeout = timeout;
  return c;
}

} // namespace base
