#pragma once
// Unix milliseconds, a monotonic reading for deadlines, and one seam for the clock so tests never
// sleep for real (their manual clock is in tests/support).
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace molvane {

int64_t now_ms();
// Milliseconds of a clock that never jumps (not wall time); only differences mean anything.
int64_t monotonic_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;
  // For intervals and deadlines; see molvane::monotonic_ms.
  virtual int64_t monotonic_ms() const = 0;
  // Waits `ms` or until a stop is requested; false when the stop came first.
  virtual bool wait_ms(int64_t ms, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
  int64_t monotonic_ms() const override;
  bool wait_ms(int64_t ms, std::stop_token stop) override;
  // Stateless, so one is shared by all.
  static SystemClock& instance();
};

}  // namespace molvane
