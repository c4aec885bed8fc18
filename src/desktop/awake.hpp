#pragma once
// Keep-awake: holds a logind sleep inhibitor while members work (and for a grace after the last one
// stops), always, or never, as the `keep_awake` setting says. The display may still turn off.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// The loop's decision logic, apart from the clock and the inhibitor so tests can drive it.
class AwakePolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds grace{120};

  // One pass: the setting as stored (compared exactly: "always", "off", anything else is the
  // default), whether any member runs, whether an inhibitor is held now, and the time of the pass.
  // Answers whether the system should be kept awake; remembers the idle time between passes.
  bool keep_awake(std::string_view setting, bool any_running, bool held, TimePoint now);
  // Called when the loop lets go of the inhibitor.
  void released() { idle_since_.reset(); }

 private:
  std::optional<TimePoint> idle_since_;
};

// An inhibitor taken from logind; released when the object goes.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
};

// Takes "sleep:idle" from org.freedesktop.login1 on the system bus. A missing logind or bus gives an
// object that holds nothing: keep-awake is a convenience, and its absence is no error.
std::unique_ptr<SleepInhibitor> take_sleep_inhibitor();

// Thread body: a pass every 15 s, for the life of the process. Never returns.
void keep_awake_loop(std::shared_ptr<AppState> state);

// Starts keep_awake_loop on a detached thread (the start-up skips it when MOLVANE_HEADLESS is set).
void start_keep_awake_thread(std::shared_ptr<AppState> state);

}  // namespace molvane::desktop
