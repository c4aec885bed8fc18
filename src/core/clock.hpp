#pragma once
// Unix milliseconds, and one seam for the clock so tests never sleep for real.
#include <chrono>
#include <cstdint>

namespace molvane {

int64_t now_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;
  virtual void sleep_ms(int64_t ms) = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
  void sleep_ms(int64_t ms) override;
  static SystemClock& instance();
};

// A clock that moves only when told; sleeping advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  int64_t now_ms() const override { return now_; }
  void sleep_ms(int64_t ms) override { now_ += ms; }
  void advance(int64_t ms) { now_ += ms; }
  void set(int64_t ms) { now_ = ms; }

 private:
  int64_t now_;
};

}  // namespace molvane
