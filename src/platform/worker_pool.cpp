#include "platform/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable wake; // a job arrived or the pool stops
  std::condition_variable idle; // a job finished
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t size = 1;
  std::size_t waiting = 0; // workers blocked for a job
  std::size_t running = 0;
  bool stopping = false;
};

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->waiting;
    s->wake.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    --s->waiting;
    if (s->queue.empty())
      return; // stopping and nothing left
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    job();
    job = nullptr; // release what the job captured before reporting idle
    lock.lock();
    --s->running;
    s->idle.notify_all();
  }
}

} // namespace

WorkerPool::WorkerPool(std::size_t size) : state_(std::make_shared<State>()) {
  state_->size = size == 0 ? 1 : size;
}

WorkerPool::~WorkerPool() {
  drain(std::chrono::milliseconds(0));
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping)
    return;
  state_->queue.push_back(std::move(job));
  if (state_->waiting < state_->queue.size() && state_->threads.size() < state_->size) {
    state_->threads.emplace_back([s = state_] { workerLoop(s); });
  }
  state_->wake.notify_one();
}

bool WorkerPool::drain(std::chrono::milliseconds timeout) {
  std::vector<std::thread> threads;
  bool finished;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
    finished = state_->idle.wait_for(lock, timeout,
                                     [&] { return state_->queue.empty() && state_->running == 0; });
    if (!finished)
      state_->queue.clear();
    threads.swap(state_->threads);
  }
  for (auto& t : threads) {
    if (finished) {
      t.join();
    } else {
      t.detach(); // the shared state outlives the pool; a stuck call cannot block the exit
    }
  }
  return finished;
}

} // namespace platform
