/*
 * Hands a function to the loop's thread and blocks the caller on a shared record, whose phase
 * settles under its own lock whether the task runs or is given up.
 */
#include "shell/loop_calls.hpp"

namespace molvane::shell {

bool LoopCalls::call(const Post& post, const std::function<void()>& fn) {
  auto pending = std::make_shared<Pending>();
  {
    MutexLock g(mutex_);
    // Checked under the same lock as the insert, so end() either finds this record or this call
    // sees ended_.
    if (ended_) return false;
    pending_.insert(pending);
  }
  bool posted = post([pending, &fn] {
    {
      MutexLock g(pending->mutex);
      if (pending->phase != Phase::waiting) return;  // answered already: the caller (and fn) are gone
      pending->phase = Phase::running;
    }
    fn();
    MutexLock g(pending->mutex);
    pending->phase = Phase::done;
    pending->changed.notify_all();
  });
  // A refused post leaves the phase at waiting, so the result is false without a wait.
  if (posted) {
    Pending& p = *pending;
    MutexLock lock(p.mutex);
    p.changed.wait(lock.unique(), [&]() REQUIRES(p.mutex) { return p.phase == Phase::done || p.phase == Phase::gone; });
  }
  {
    MutexLock g(mutex_);
    pending_.erase(pending);
  }
  MutexLock g(pending->mutex);
  return pending->phase == Phase::done;
}

void LoopCalls::end() {
  MutexLock g(mutex_);
  ended_ = true;
  for (const auto& p : pending_) {
    MutexLock g2(p->mutex);
    if (p->phase != Phase::waiting) continue;
    p->phase = Phase::gone;
    p->changed.notify_all();
  }
}

}  // namespace molvane::shell
