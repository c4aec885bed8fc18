#pragma once
// One writer at a time for a document many threads change: the first caller writes, and a change
// made while it writes is written by that same writer in one more round, so the newest copy always
// lands last. A caller returns only once a round begun after its change has ended, so an answer given
// after a save never precedes the write that holds it. Take the copy inside the round, after the
// flight is claimed, and hold no lock while writing.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "core/thread_safety.hpp"

namespace molvane {

class SaveFlight {
 public:
  // Runs `round` (copy the document, then write it) as this flight's writer, or waits, holding no
  // lock, until the writer already running has finished a round that holds this caller's change.
  // A round may give a Result<void>; the caller then gets the result of the first round that held
  // its change.
  template <typename Round>
  auto save(Round&& round) EXCLUDES(mutex_) {
    using Out = std::invoke_result_t<Round&>;
    MutexLock g(mutex_);
    const uint64_t mine = ++asked_;
    if (running_) {
      done_.wait(g.unique(), [&]() REQUIRES(mutex_) { return written_ >= mine; });
      if constexpr (std::is_void_v<Out>)
        return;
      else
        return result_for(mine);
    }
    running_ = true;
    while (written_ < asked_) {
      const uint64_t target = asked_;
      g.unlock();
      std::string error;
      try {
        if constexpr (std::is_void_v<Out>) {
          round();
        } else {
          Result<void> r = round();
          if (!r) error = r.error();
        }
      } catch (...) {
        g.lock();
        finish_round(target, "the save stopped unexpectedly");
        running_ = false;
        throw;
      }
      g.lock();
      finish_round(target, std::move(error));
    }
    running_ = false;
    if constexpr (std::is_void_v<Out>)
      return;
    else
      return result_for(mine);
  }

 private:
  void finish_round(uint64_t target, std::string error) REQUIRES(mutex_) {
    rounds_.push_back({target, std::move(error)});
    // Only waiters of recent rounds look their answer up.
    while (rounds_.size() > 64) rounds_.pop_front();
    written_ = target;
    done_.notify_all();
  }
  Result<void> result_for(uint64_t mine) REQUIRES(mutex_) {
    for (const auto& r : rounds_) {
      if (r.target < mine) continue;
      if (r.error.empty()) return ok();
      return fail(r.error);
    }
    return ok();
  }

  struct Round {
    uint64_t target = 0;
    std::string error;  // empty: written
  };
  Mutex mutex_;
  std::condition_variable done_;
  bool running_ GUARDED_BY(mutex_) = false;
  uint64_t asked_ GUARDED_BY(mutex_) = 0;    // changes handed in so far
  uint64_t written_ GUARDED_BY(mutex_) = 0;  // changes the last finished round held
  std::deque<Round> rounds_ GUARDED_BY(mutex_);
};

// Runs `round` as this flight's writer, or waits for the running writer's round that holds the
// caller's change (see SaveFlight::save).
template <typename Round>
auto save_newest(SaveFlight& flight, Round&& round) {
  return flight.save(std::forward<Round>(round));
}

}  // namespace molvane
