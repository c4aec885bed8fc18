#pragma once
// The task pool on which the page's task commands run, and block_on for plain threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/thread_safety.hpp"
#include "frame/workers.hpp"

namespace molvane {

// A fixed set of threads taking jobs in the order they were submitted; the threads are workers of
// the given owner, started at the first submit, and end when it stops them (jobs still queued then
// are dropped) or when the pool goes. Thread-safe.
class TaskPool {
 public:
  // `workers` must outlive the pool's threads (the state owns both).
  TaskPool(Workers& workers, size_t threads);
  // Runs the jobs already submitted, then waits for the pool's threads to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`. A job that throws is reported on stderr; the thread goes on. When no thread can
  // be had, the job runs on the caller's thread.
  void submit(std::function<void()> job);
  size_t size() const { return size_; }

 private:
  // Shared with the threads, so that one whose job ends the pool's owner can still finish.
  struct Core {
    Mutex lock;
    std::condition_variable_any wake;
    std::condition_variable_any ended;
    std::deque<std::function<void()>> jobs GUARDED_BY(lock);
    bool stopping GUARDED_BY(lock) = false;
    size_t live GUARDED_BY(lock) = 0;                // threads started and not ended
    std::set<std::thread::id> ids GUARDED_BY(lock);  // those of them inside work()
    void work(std::stop_token stop) EXCLUDES(lock);
  };
  static void run(std::function<void()>& job);

  Workers& workers_;
  size_t size_;
  std::shared_ptr<Core> core_;
};

// Threads of the task commands' pool: the hardware threads, at least 4.
size_t task_pool_size();

// The threads of the commands that wait on an outside peer (a chat service, the account or team
// server, gh, docker, the update feed, a database): a thread for each call in flight, started when
// the call comes and ended when no call is left, up to `most` at once (calls past that wait here for
// one of them), so no number of hung peers holds the task pool. The threads are workers of the given
// owner: at exit the owner asks them to stop and leaves those still waiting to end with the process.
// Thread-safe.
class PeerPool {
 public:
  // `workers` must outlive the pool's threads (the state owns both).
  PeerPool(Workers& workers, size_t most);
  // Waits for the calls still running (their jobs hold what they use), the caller's own excepted.
  ~PeerPool();
  PeerPool(const PeerPool&) = delete;
  PeerPool& operator=(const PeerPool&) = delete;

  // Runs `job` on a thread of the pool; a job that throws is reported on stderr. When no thread can
  // be had and none is running, the job runs on the caller's thread.
  void submit(std::function<void()> job);
  size_t most() const { return most_; }
  // Threads running now.
  size_t running() const;

 private:
  struct Core {
    mutable Mutex lock;
    std::condition_variable_any ended;
    std::deque<std::function<void()>> jobs GUARDED_BY(lock);
    size_t live GUARDED_BY(lock) = 0;  // threads started and not ended
    size_t busy GUARDED_BY(lock) = 0;  // of them, those running a job
    std::set<std::thread::id> ids GUARDED_BY(lock);
    void work() EXCLUDES(lock);
  };

  Workers& workers_;
  size_t most_;
  std::shared_ptr<Core> core_;
};

// The most threads the outside calls may have at once.
inline constexpr size_t peer_pool_most = 64;

// Runs one operation to its end on the calling thread and gives back its result unchanged. The HTTP
// client and the other operations are blocking, so there is nothing to drive; callers still go
// through here so that every blocking wait on outside work is marked as one.
template <typename F>
std::invoke_result_t<F> block_on(F&& operation) {
  return std::invoke(std::forward<F>(operation));
}

}  // namespace molvane
