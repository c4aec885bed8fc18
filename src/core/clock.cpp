#include "core/clock.hpp"

#include <condition_variable>

#include "core/thread_safety.hpp"

namespace molvane {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::now_ms() const { return molvane::now_ms(); }
int64_t SystemClock::monotonic_ms() const { return molvane::monotonic_ms(); }
bool SystemClock::wait_ms(int64_t ms, std::stop_token stop) {
  Mutex m;
  std::condition_variable_any cv;
  MutexLock lock(m);
  // Woken only by the stop request; the predicate tells a stop from the end of the wait.
  return !cv.wait_for(lock.unique(), stop, std::chrono::milliseconds(ms), [] { return false; }) &&
         !stop.stop_requested();
}
SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace molvane
