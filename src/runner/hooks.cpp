/*
 * Keeps one process-wide set of hooks behind a mutex and routes time, sleeping and thread starts
 * through it. The clock and the spawner are fetched under the lock but called after it is
 * released, so a long sleep or a new thread never holds up other readers.
 */
#include "runner/hooks.hpp"

#include <mutex>
#include <system_error>
#include <thread>

namespace molvane::runner {

namespace {

std::mutex hooks_mutex;
Hooks& stored() {
  static Hooks h;
  return h;
}

}  // namespace

Hooks hooks() {
  std::lock_guard g(hooks_mutex);
  return stored();
}

// `change` runs with the mutex held, so it must not call hooks() or anything else here that locks
// it again.
void update_hooks(const std::function<void(Hooks&)>& change) {
  std::lock_guard g(hooks_mutex);
  change(stored());
}

void reset_hooks() {
  std::lock_guard g(hooks_mutex);
  stored() = Hooks{};
}

namespace {
Clock& current_clock() {
  Clock* c = nullptr;
  {
    std::lock_guard g(hooks_mutex);
    c = stored().clock;
  }
  return c ? *c : SystemClock::instance();
}
}  // namespace

uint64_t runner_now_ms() {
  int64_t ms = current_clock().now_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void runner_sleep_ms(uint64_t ms) { current_clock().sleep_ms(static_cast<int64_t>(ms)); }

Result<void> spawn_thread(ThreadKind kind, std::function<void()> body) {
  Spawner spawn;
  {
    std::lock_guard g(hooks_mutex);
    spawn = stored().spawn;
  }
  if (spawn) return spawn(kind, std::move(body));
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return ok();
}

}  // namespace molvane::runner
