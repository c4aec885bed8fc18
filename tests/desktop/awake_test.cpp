// Keep-awake: the policy's cases, and the loop driven by the manual clock with a stand-in inhibitor.
#include "desktop/awake.hpp"

#include <gtest/gtest.h>

#include "runner/state.hpp"
#include "support/app_fixture.hpp"
#include "support/manual_clock.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::DataDir;

AwakePass pass(std::string_view setting, bool running, bool held, int64_t at_ms) {
  return {.setting = setting, .any_running = running, .held = held, .now_ms = at_ms};
}

TEST(AwakePolicy, Cases) {
  const int64_t t0 = 1'000'000;
  {
    AwakePolicy p;  // "always" holds with no member running
    EXPECT_TRUE(p.keep_awake(pass("always", false, false, t0)));
  }
  {
    AwakePolicy p;  // "off" never holds, even while members run
    EXPECT_FALSE(p.keep_awake(pass("off", true, false, t0)));
    EXPECT_FALSE(p.keep_awake(pass("off", false, true, t0)));
  }
  for (std::string setting : std::vector<std::string>{"", "Always", " off ", "OFF", "anything"}) {
    SCOPED_TRACE(setting);
    AwakePolicy p;
    EXPECT_FALSE(p.keep_awake(pass(setting, false, false, t0)));          // nothing running, nothing held
    EXPECT_TRUE(p.keep_awake(pass(setting, true, false, t0)));            // a member starts
    EXPECT_TRUE(p.keep_awake(pass(setting, false, true, t0 + 15'000)));   // grace starts here
    EXPECT_TRUE(p.keep_awake(pass(setting, false, true, t0 + 120'000)));  // 105 s into it
    EXPECT_TRUE(p.keep_awake(pass(setting, true, true, t0 + 130'000)));   // a member runs again
    EXPECT_TRUE(p.keep_awake(pass(setting, false, true, t0 + 145'000)));  // the grace counts anew
    EXPECT_TRUE(p.keep_awake(pass(setting, false, true, t0 + 264'000)));
    EXPECT_FALSE(p.keep_awake(pass(setting, false, true, t0 + 265'000)));  // 120 s after 145
    p.released();
    EXPECT_FALSE(p.keep_awake(pass(setting, false, false, t0 + 280'000)));
  }
  {
    AwakePolicy p;  // switching to "off" during the grace lets go at once
    EXPECT_TRUE(p.keep_awake(pass("", true, false, t0)));
    EXPECT_TRUE(p.keep_awake(pass("", false, true, t0 + 15'000)));
    EXPECT_FALSE(p.keep_awake(pass("off", false, true, t0 + 30'000)));
  }
}

TEST(SleepInhibitor, MissingLogindIsNoError) {
  auto held = take_sleep_inhibitor();  // with or without a system bus here
  EXPECT_NE(held, nullptr);
}

// The loop on the test's thread: every wait moves the manual clock 15 s on, and the script between
// the passes changes the world or asks for the stop.
class AwakeLoop : public DataDir {
 protected:
  struct Held final : SleepInhibitor {
    AwakeLoop* test;
    explicit Held(AwakeLoop* t) : test(t) {}
    ~Held() override { test->log.push_back("released at " + std::to_string(test->elapsed_s()) + " s"); }
  };

  void SetUp() override {
    DataDir::SetUp();
    auto loaded = load_app_state(dir, {.clock = clock});
    ASSERT_TRUE(loaded);
    state = *loaded;
    start = clock->monotonic_ms();
  }
  int64_t elapsed_s() const { return (clock->monotonic_ms() - start) / 1000; }
  void set_running(bool running) { (*runner::state_of(*state).runs.lock())["p/m"].running = running; }
  void run_loop() {
    keep_awake_loop(*state, stop.get_token(), [this] {
      log.push_back("taken at " + std::to_string(elapsed_s()) + " s");
      return std::make_unique<Held>(this);
    });
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state;
  std::stop_source stop;
  int64_t start = 0;
  std::vector<std::string> log;
};

TEST_F(AwakeLoop, HoldsWhileMembersWorkAndForTheGraceAfter) {
  int waits = 0;
  clock->on_wait = [&](int64_t) {
    ++waits;
    if (waits == 1) set_running(true);   // seen by the pass at 15 s
    if (waits == 2) set_running(false);  // idle from the pass at 30 s: the grace runs to 150 s
    if (waits == 12) stop.request_stop();
  };
  run_loop();
  EXPECT_EQ(log, (std::vector<std::string>{"taken at 15 s", "released at 150 s"}));
  EXPECT_EQ(waits, 12);
}

TEST_F(AwakeLoop, AlwaysHoldsUntilTheStopAndSettingsAreReadEachPass) {
  facts_of(*state).config.lock()->settings.keep_awake = "always";
  int waits = 0;
  clock->on_wait = [&](int64_t) {
    if (++waits == 2) facts_of(*state).config.lock()->settings.keep_awake = "off";
    if (waits == 3) facts_of(*state).config.lock()->settings.keep_awake = "always";
    if (waits == 5) stop.request_stop();
  };
  run_loop();
  // The stop ends the loop, and what it holds is let go with it.
  EXPECT_EQ(log, (std::vector<std::string>{"taken at 0 s", "released at 30 s", "taken at 45 s", "released at 75 s"}));
}

TEST_F(AwakeLoop, AStopAskedBeforeTheStartTakesNothing) {
  stop.request_stop();
  set_running(true);
  run_loop();
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace molvane::desktop
