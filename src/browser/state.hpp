#pragma once
// The browser area's own tables: the kept sessions (one lock for the map, one per session), the
// members' picture times and the one-shot slots. The shared state keeps it in an AreaSlot.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "browser/browser.hpp"
#include "browser/designmode.hpp"
#include "core/guarded.hpp"
#include "core/thread_safety.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::browser {

// One session with its own lock. The registry and every caller at work hold a reference; the last
// one to let go shuts the browser down.
struct SessionHolder {
  explicit SessionHolder(BrowserSession s) : group(s.process ? s.process->pid() : -1), session(std::move(s)) {}
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;
  ~SessionHolder() { drop(); }
  void drop();

  // The browser's process group, so that a close can end a browser a call is still using.
  const pid_t group;
  Mutex lock;
  // Set when a holder failed while holding the lock: the session is never used again.
  bool broken GUARDED_BY(lock) = false;
  // Used only by whoever holds `lock` (or by the last reference).
  BrowserSession session;
};

// The check_in_browser runs: a few at once, each in a slot of its own, so one slow page does not keep
// every member of every project waiting. A call beyond them waits for a slot, holding no lock.
class OneShotSlots {
 public:
  static constexpr size_t count = 3;

  // A free slot, or none once `closed` is set (woken by close()).
  std::optional<size_t> take(const std::atomic<bool>& closed) {
    MutexLock held(lock_);
    freed_.wait(held.unique(), [&]() REQUIRES(lock_) { return closed || free_slot().has_value(); });
    if (closed) return std::nullopt;
    const size_t slot = *free_slot();
    taken_[slot] = true;
    return slot;
  }
  void give_back(size_t slot) {
    {
      MutexLock held(lock_);
      taken_[slot] = false;
    }
    freed_.notify_one();
  }
  // Wakes every waiting take() after `closed` was set.
  void close() {
    {
      MutexLock held(lock_);
    }
    freed_.notify_all();
  }
  // The process group of the slot's browser, 0 when none; seen by the close at exit.
  void set_group(size_t slot, pid_t group) { groups_[slot] = group; }
  std::vector<pid_t> groups() const {
    std::vector<pid_t> out;
    for (const auto& g : groups_)
      if (const pid_t group = g.load(); group != 0) out.push_back(group);
    return out;
  }

 private:
  std::optional<size_t> free_slot() const REQUIRES(lock_) {
    for (size_t i = 0; i < count; ++i)
      if (!taken_[i]) return i;
    return std::nullopt;
  }

  Mutex lock_;
  std::condition_variable freed_;
  std::array<bool, count> taken_ GUARDED_BY(lock_){};
  std::array<std::atomic<pid_t>, count> groups_{};
};

struct State {
  Mutex sessions_lock;
  std::map<std::string, std::shared_ptr<SessionHolder>> sessions GUARDED_BY(sessions_lock);
  std::atomic<bool> reaper_started{false};
  // "<team>/<member>" → the Unix milliseconds of the member's last picture.
  Guarded<std::map<std::string, int64_t>> picture_times;
  OneShotSlots one_shot;
  // Design Mode's picked parts of every project, kept until the program exits.
  Guarded<PickTable> picks;
  // Set at exit: no browser starts any more.
  std::atomic<bool> closed{false};
  // How long a one-shot picture's browser may leave a call unanswered, and how long Design Mode waits
  // for its page, in milliseconds (a test sets them short).
  std::atomic<int64_t> one_shot_answer_ms{20000};
  std::atomic<uint64_t> design_navigate_ms{10000};
};

State& state_of(app::AppState& state);

}  // namespace molvane::browser
