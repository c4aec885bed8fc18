#include "frame/rt.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace molvane {

TaskPool::TaskPool(size_t threads) {
  workers_.reserve(std::max<size_t>(threads, 1));
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void TaskPool::submit(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      if (job) job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "molvane: a task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "molvane: a task failed\n");
    }
  }
}

size_t task_pool_size() { return std::max<size_t>(std::thread::hardware_concurrency(), 4); }

TaskPool& task_pool() {
  // Never destroyed: tasks may still run while the process exits.
  static TaskPool* pool = new TaskPool(task_pool_size());
  return *pool;
}

}  // namespace molvane
