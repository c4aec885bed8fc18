#pragma once
// Unix milliseconds, and one seam for the clock so tests never sleep for real.
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace molvane {

int64_t now_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;
  virtual void sleep_ms(int64_t ms) = 0;
  // Waits `ms` or until a stop is requested; false when the stop came first.
  virtual bool wait_ms(int64_t ms, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
  void sleep_ms(int64_t ms) override;
  bool wait_ms(int64_t ms, std::stop_token stop) override;
  static SystemClock& instance();
};

// A clock that moves only when told; sleeping advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  int64_t now_ms() const override { return now_; }
  void sleep_ms(int64_t ms) override { now_ += ms; }
  bool wait_ms(int64_t ms, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    now_ += ms;
    return true;
  }
  void advance(int64_t ms) { now_ += ms; }
  void set(int64_t ms) { now_ = ms; }

 private:
  int64_t now_;
};

}  // namespace molvane
