#include "frame/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/clock.hpp"
#include "support/manual_clock.hpp"

namespace molvane {
namespace {

using namespace std::chrono_literals;

TEST(Workers, StopWakesWaitingWorkersAndJoinsThem) {
  Workers workers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(workers.start("waiter", [&](std::stop_token stop) {
      // A real-clock wait of an hour that only the stop can end.
      EXPECT_FALSE(SystemClock::instance().wait_ms(3'600'000, stop));
      ++ended;
    }));
  EXPECT_EQ(workers.running(), 3u);
  EXPECT_TRUE(workers.stop_and_join(10s).empty());
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(workers.running(), 0u);
  EXPECT_FALSE(workers.start("late", [](std::stop_token) {}));  // closed for new work
}

TEST(Workers, OneThatIgnoresTheStopIsNamedAndLetGo) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    Workers workers;
    ASSERT_TRUE(workers.start("stubborn", [released, &finished](std::stop_token) {
      released.wait();
      finished = true;
    }));
    auto late = workers.stop_and_join(50ms);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], "stubborn");
    release.set_value();
    // The let-go thread still marks its entry; wait for it before the owner goes.
    while (workers.running() != 0) std::this_thread::yield();
  }
  EXPECT_TRUE(finished);
}

TEST(Workers, FinishedThreadsAreJoinedAsNewOnesStart) {
  Workers workers;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    auto f = done.get_future();
    ASSERT_TRUE(workers.start("short", [&done](std::stop_token) { done.set_value(); }));
    f.wait();
  }
  while (workers.running() != 0) std::this_thread::yield();
  EXPECT_TRUE(workers.stop_and_join(1s).empty());
}

// The last reference to what owns the workers may go on one of them: that worker ends its owner and
// still finishes its own bookkeeping, while the others are joined.
TEST(Workers, AWorkerMayEndItsOwnOwner) {
  struct Owner {
    Workers workers;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> other_ended{false};
  ASSERT_TRUE(owner->workers.start("other", [&](std::stop_token stop) {
    EXPECT_FALSE(SystemClock::instance().wait_ms(3'600'000, stop));
    other_ended = true;
  }));
  std::promise<void> go, done;
  auto went = go.get_future();
  auto finished = done.get_future();
  ASSERT_TRUE(owner->workers.start("last owner", [keep = owner, &went, &done](std::stop_token) mutable {
    went.wait();
    keep.reset();  // the owner goes here, on its own worker
    done.set_value();
  }));
  owner.reset();
  go.set_value();
  EXPECT_EQ(finished.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(other_ended);  // stopped and joined by the owner's end
}

TEST(ManualClockWait, AdvancesUnlessStopped) {
  ManualClock clock(1000);
  std::stop_source source;
  EXPECT_TRUE(clock.wait_ms(500, source.get_token()));
  EXPECT_EQ(clock.now_ms(), 1500);
  source.request_stop();
  EXPECT_FALSE(clock.wait_ms(500, source.get_token()));
  EXPECT_EQ(clock.now_ms(), 1500);
}

}  // namespace
}  // namespace molvane
