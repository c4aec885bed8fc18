#pragma once
// The browser area's own tables: the kept sessions (one lock for the map, one per session), the
// members' picture times and the one-shot lock. The shared state keeps it in an AreaSlot.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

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

struct State {
  Mutex sessions_lock;
  std::map<std::string, std::shared_ptr<SessionHolder>> sessions GUARDED_BY(sessions_lock);
  std::atomic<bool> reaper_started{false};
  // "<team>/<member>" → the Unix milliseconds of the member's last picture.
  Guarded<std::map<std::string, int64_t>> picture_times;
  // One check_in_browser run at a time.
  Mutex one_shot_browser_lock;
  // The process group of the running check_in_browser browser, 0 when none.
  std::atomic<pid_t> one_shot_group{0};
  // Design Mode's picked parts of every project, kept until the program exits.
  Guarded<PickTable> picks;
  // Set at exit: no browser starts any more.
  std::atomic<bool> closed{false};
};

State& state_of(app::AppState& state);

}  // namespace molvane::browser
