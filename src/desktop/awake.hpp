#pragma once
// Keep-awake: holds a logind sleep inhibitor while members work (and for a grace after the last one
// stops), always, or never, as the `keep_awake` setting says. The display may still turn off.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// One pass of the loop as the policy sees it.
struct AwakePass {
  std::string_view setting;  // as stored: "always", "off", anything else is the default
  bool any_running = false;  // a member runs
  bool held = false;         // an inhibitor is held now
  int64_t now_ms = 0;        // the clock's monotonic reading
};

// The loop's decision logic, apart from the clock and the inhibitor so tests can drive it.
class AwakePolicy {
 public:
  static constexpr int64_t grace_ms = 120'000;

  // Whether the system should be kept awake after this pass (the setting compared exactly);
  // remembers the idle time between passes.
  bool keep_awake(const AwakePass& pass);
  // Called when the loop lets go of the inhibitor.
  void released() { idle_since_.reset(); }

 private:
  std::optional<int64_t> idle_since_;
};

// An inhibitor taken from logind; released when the object goes.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
};

// Takes "sleep:idle" from org.freedesktop.login1 on the system bus. A missing logind or bus gives an
// object that holds nothing: keep-awake is a convenience, and its absence is no error.
std::unique_ptr<SleepInhibitor> take_sleep_inhibitor();

// Where the loop takes its inhibitor: take_sleep_inhibitor in the desk, a stand-in in tests.
using TakeInhibitor = std::function<std::unique_ptr<SleepInhibitor>()>;

// The loop: a pass at once, then one every 15 s of the state's clock, until `stop`; what it holds is
// let go when it ends. Nothing at all when the stop came before it started.
void keep_awake_loop(AppState& state, std::stop_token stop, const TakeInhibitor& take);

// Starts keep_awake_loop as a worker of the state (the start-up skips it in a headless run).
Result<void> start_keep_awake(AppState& state);

}  // namespace molvane::desktop
