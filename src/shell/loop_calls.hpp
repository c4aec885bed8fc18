#pragma once
// Calls from other threads that wait for the loop's thread to run them. Once the loop has ended,
// every call still waiting is answered at once with its "gone" value, and a later one never waits.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace molvane::shell {

class LoopCalls {
 public:
  // Hands a task to the loop; false when the loop is gone (the task was dropped).
  using Post = std::function<bool(std::function<void()>)>;

  // Runs `fn` on the loop through `post` and gives its value; `when_gone` when the loop has ended
  // or ends before it ran `fn`. `fn` is never run after this returned.
  template <typename T, typename F>
  T call(const Post& post, F&& fn, T when_gone) {
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard g(mutex_);
      if (ended_) return when_gone;
      pending_.insert(pending);
    }
    auto value = std::make_shared<std::optional<T>>();
    bool posted = post([pending, value, &fn] {
      {
        std::lock_guard g(pending->mutex);
        if (pending->phase != Phase::waiting) return;  // answered already: the caller (and fn) are gone
        pending->phase = Phase::running;
      }
      value->emplace(fn());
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
    return pending->phase == Phase::done ? std::move(**value) : when_gone;
  }

  // The loop has ended: calls still waiting get their gone value now, later ones at once. Called on
  // the loop's thread, so no call is running then.
  void end() {
    std::lock_guard g(mutex_);
    ended_ = true;
    for (const auto& p : pending_) {
      std::lock_guard g2(p->mutex);
      if (p->phase != Phase::waiting) continue;
      p->phase = Phase::gone;
      p->changed.notify_all();
    }
  }

 private:
  enum class Phase { waiting, running, done, gone };
  struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::waiting;
  };
  std::mutex mutex_;
  bool ended_ = false;
  std::set<std::shared_ptr<Pending>> pending_;
};

}  // namespace molvane::shell
