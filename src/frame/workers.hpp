#pragma once
// The owner of the desk's long-lived threads. Each runs with a stop token; the desk asks them all to
// stop at exit and joins them within a bound. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace molvane {

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops and joins what is left (see stop_and_join), without a bound.
  ~Workers();

  // Starts `body` on a thread of its own, named for messages; refused once stopping has begun or
  // when the system has no thread to give. Finished threads are joined as new ones start.
  Result<void> start(std::string name, std::function<void(std::stop_token)> body);

  // A token that reports the desk's stop; for loops that are not workers themselves.
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // Asks every worker to stop and joins them. Those still running after `bound` are named in the
  // answer and let go (they end with the process); the caller decides what to say.
  std::vector<std::string> stop_and_join(std::chrono::milliseconds bound);

  // Threads started and not yet finished.
  size_t running() const;

 private:
  struct Entry {
    std::string name;
    std::jthread thread;
    bool done = false;
  };
  void reap_locked();

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::stop_source stop_;
  std::list<Entry> entries_;
};

}  // namespace molvane
