#pragma once
// The owner of the desk's long-lived threads. Each runs with a stop token; the desk asks them all to
// stop at exit and joins them within a bound. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "core/thread_safety.hpp"

namespace molvane {

class Workers {
 public:
  Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops and joins what is left, without a bound. A worker may be the one that ends its owner
  // (it held the last reference to what holds this); that one is let go as it ends.
  ~Workers();

  // Starts `body` on a thread of its own, named for messages; refused once stopping has begun or
  // when the system has no thread to give. Finished threads are joined as new ones start.
  Result<void> start(std::string name, std::function<void(std::stop_token)> body);

  // A token that reports the desk's stop; for loops that are not workers themselves.
  std::stop_token stop_token() const;
  bool stopping() const;

  // Asks every worker to stop and joins those that end within `bound`. The others are named in the
  // answer and left to end with the process; the caller decides what to say.
  std::vector<std::string> stop_and_join(std::chrono::milliseconds bound);

  // Threads started and not yet finished.
  size_t running() const;

 private:
  struct Entry {
    std::string name;
    std::jthread thread;
    bool done = false;
  };
  // Shared with the threads, so that one which outlives this object still has what it marks.
  struct Core {
    Mutex mutex;
    std::condition_variable finished;
    std::stop_source stop;
    std::list<Entry> entries GUARDED_BY(mutex);
    // Moves the finished threads (never the caller's own) out, to be joined once the lock is let go.
    std::list<Entry> take_finished() REQUIRES(mutex);
  };
  std::shared_ptr<Core> core_;
};

}  // namespace molvane
