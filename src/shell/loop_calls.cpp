#include "shell/loop_calls.hpp"

namespace molvane::shell {

bool LoopCalls::call(const Post& post, const std::function<void()>& fn) {
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard g(mutex_);
    if (ended_) return false;
    pending_.insert(pending);
  }
  bool posted = post([pending, &fn] {
    {
      std::lock_guard g(pending->mutex);
      if (pending->phase != Phase::waiting) return;  // answered already: the caller (and fn) are gone
      pending->phase = Phase::running;
    }
    fn();
    std::lock_guard g(pending->mutex);
    pending->phase = Phase::done;
    pending->changed.notify_all();
  });
  if (posted) {
    std::unique_lock lock(pending->mutex);
    pending->changed.wait(lock, [&] { return pending->phase == Phase::done || pending->phase == Phase::gone; });
  }
  {
    std::lock_guard g(mutex_);
    pending_.erase(pending);
  }
  std::lock_guard g(pending->mutex);
  return pending->phase == Phase::done;
}

void LoopCalls::end() {
  std::lock_guard g(mutex_);
  ended_ = true;
  for (const auto& p : pending_) {
    std::lock_guard g2(p->mutex);
    if (p->phase != Phase::waiting) continue;
    p->phase = Phase::gone;
    p->changed.notify_all();
  }
}

}  // namespace molvane::shell
