#pragma once
// The clock of tests: it moves only when told. Waiting advances it at once, so a loop under test runs
// its passes without any real time going by.
#include <atomic>
#include <functional>

#include "core/clock.hpp"
#include "support/manual_clock.hpp"

namespace molvane {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  int64_t now_ms() const override { return now_.load(); }
  int64_t monotonic_ms() const override { return now_.load(); }
  // A stop already asked for ends the wait without moving the clock. Otherwise the clock moves on
  // by `ms`, then on_wait runs (on the waiting thread) and may change the world or ask for the stop.
  bool wait_ms(int64_t ms, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    now_ += ms;
    if (on_wait) on_wait(now_.load());
    return !stop.stop_requested();
  }
  void advance(int64_t ms) { now_ += ms; }
  void set(int64_t ms) { now_ = ms; }

  // Set before the clock is in use.
  std::function<void(int64_t now)> on_wait;

 private:
  std::atomic<int64_t> now_;
};

}  // namespace molvane
