#pragma once
// A bounded pool of threads: at most `size` jobs run at once, the rest wait in order.
// Workers start on demand, so an idle server has no extra threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

class WorkerPool {
public:
  explicit WorkerPool(std::size_t size);
  ~WorkerPool(); // drains without waiting
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  // Stops taking jobs and waits up to `timeout` for queued and running ones. Returns false
  // when some were still running: those go on detached, queued ones are dropped.
  bool drain(std::chrono::milliseconds timeout);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace platform
