#include "core/clock.hpp"

#include <thread>

namespace molvane {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::now_ms() const { return molvane::now_ms(); }
void SystemClock::sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace molvane
