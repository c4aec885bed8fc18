/*
 * Keeps the computer awake by holding a logind inhibitor for as long as a small policy asks for
 * it. On each pass a worker loop reads the setting, the member runs and the clock, puts them to
 * the policy, then takes or drops the inhibitor to match the answer. The loop owns the inhibitor;
 * the policy remembers only when idling began, so the loop has to tell it when it lets go.
 */
#include "desktop/awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "app/facts.hpp"
#include "runner/state.hpp"

namespace molvane::desktop {

using namespace app;

// The grace counts from the first idle pass that sees an inhibitor held, not from the moment a run
// ended. With that pass at 1,000,000 ms, one at 1,105,000 still keeps it and one at 1,120,000 does
// not, as 120,000 is not below grace_ms.
bool AwakePolicy::keep_awake(const AwakePass& pass) {
  bool in_grace = false;
  if (pass.any_running) {
    idle_since_.reset();
  } else if (idle_since_) {
    in_grace = pass.now_ms - *idle_since_ < grace_ms;
  } else if (pass.held) {
    idle_since_ = pass.now_ms;
    in_grace = true;
  }
  // Tested after the idle time is updated, so idling under "always" counts too: a later switch to
  // the default may find the grace already spent.
  if (pass.setting == "always") return true;
  if (pass.setting == "off") return false;
  return pass.any_running || in_grace;
}

namespace {

// The inhibitor lasts exactly as long as logind's file descriptor stays open.
class LogindInhibitor final : public SleepInhibitor {
 public:
  explicit LogindInhibitor(int fd) : fd_(fd) {}
  ~LogindInhibitor() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

class NoInhibitor final : public SleepInhibitor {};

// Returns a descriptor the caller must close, or -1 on failure.
int inhibit_fd() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Molvane", "Team members are working", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds && index >= 0) fd = g_unix_fd_list_get(fds, index, nullptr);  // a dup we own, close-on-exec
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
  return fd;
}

bool any_member_running(AppState& state) {
  auto runs = runner::state_of(state).runs.lock();
  for (const auto& [key, run] : *runs)
    if (run.running) return true;
  return false;
}

}  // namespace

// A failed call still yields an object, so the loop sees something held and does not repeat the
// bus call on every pass.
std::unique_ptr<SleepInhibitor> take_sleep_inhibitor() {
  int fd = inhibit_fd();
  if (fd < 0) return std::make_unique<NoInhibitor>();
  return std::make_unique<LogindInhibitor>(fd);
}

void keep_awake_loop(AppState& state, std::stop_token stop, const TakeInhibitor& take) {
  AwakePolicy policy;
  std::unique_ptr<SleepInhibitor> held;
  while (!stop.stop_requested()) {
    // The two locks are taken one after the other, never together.
    std::string setting = facts_of(state).config.with([](config::Config& c) { return c.settings.keep_awake; });
    bool running = any_member_running(state);
    bool keep = policy.keep_awake({.setting = setting,
                                   .any_running = running,
                                   .held = held != nullptr,
                                   .now_ms = facts_of(state).clock->monotonic_ms()});
    if (keep && !held) {
      held = take();
    } else if (!keep) {
      held.reset();
      policy.released();
    }
    if (!facts_of(state).clock->wait_ms(15'000, stop)) break;
  }
}

Result<void> start_keep_awake(AppState& state) {
  // The state outlives its workers, so the loop may hold it by reference.
  return workers_of(state).start(
      "keep-awake", [s = &state](std::stop_token stop) { keep_awake_loop(*s, stop, take_sleep_inhibitor); });
}

}  // namespace molvane::desktop
