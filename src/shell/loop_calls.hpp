#pragma once
// Calls from other threads that wait for the loop's thread to run them. Once the loop has ended,
// every call still waiting is answered at once with its "gone" value, and a later one never waits.
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>

#include "core/thread_safety.hpp"

namespace molvane::shell {

class LoopCalls {
 public:
  // Hands a task to the loop; false when the loop is gone (the task was dropped).
  using Post = std::function<bool(std::function<void()>)>;

  // Runs `fn` on the loop through `post` and waits for it to end: true then; false, without running
  // it, when the loop has ended or ends before it ran `fn`. `fn` never runs after this returned, so
  // it may write to the caller's variables.
  bool call(const Post& post, const std::function<void()>& fn) EXCLUDES(mutex_);

  // The loop has ended: calls still waiting get their gone value now, later ones at once. Called on
  // the loop's thread, so no call is running then.
  void end() EXCLUDES(mutex_);

 private:
  enum class Phase { waiting, running, done, gone };
  struct Pending {
    Mutex mutex;
    std::condition_variable changed;
    Phase phase GUARDED_BY(mutex) = Phase::waiting;
  };
  // Taken before a call's own lock, never after it.
  Mutex mutex_;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::set<std::shared_ptr<Pending>> pending_ GUARDED_BY(mutex_);
};

}  // namespace molvane::shell
