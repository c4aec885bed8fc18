#pragma once
// The task pool on which the page's task commands run, and block_on for plain threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace molvane {

// A fixed set of worker threads taking jobs in the order they were submitted. Thread-safe.
class TaskPool {
 public:
  explicit TaskPool(size_t threads);
  // Runs the jobs already submitted, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`. A job that throws is reported on stderr; the worker goes on.
  void submit(std::function<void()> job);
  size_t size() const { return workers_.size(); }

 private:
  void work();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by lock_
  bool stopping_ = false;                   // guarded by lock_
  std::vector<std::thread> workers_;
};

// Workers for the process-wide pool: the hardware threads, at least 4.
size_t task_pool_size();

// The process-wide pool, made on first use and kept until the process ends.
TaskPool& task_pool();

// Runs one operation to its end on the calling thread and gives back its result unchanged. The HTTP
// client and the other operations are blocking, so there is nothing to drive; callers still go
// through here so that every blocking wait on outside work is marked as one.
template <typename F>
std::invoke_result_t<F> block_on(F&& operation) {
  return std::invoke(std::forward<F>(operation));
}

}  // namespace molvane
