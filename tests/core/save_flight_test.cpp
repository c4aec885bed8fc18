// One writer at a time, and every caller answered by the round that held its change.
#include "core/save_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace molvane {
namespace {

TEST(SaveFlight, AWaitingCallerGetsTheAnswerOfTheRoundThatHeldItsChange) {
  SaveFlight flight;
  std::mutex m;
  std::condition_variable cv;
  bool first_in = false, let_go = false;
  int rounds = 0;
  std::atomic<bool> second_asked{false}, second_back{false};
  Result<void> second_answer = ok();
  // Whoever runs it, the second round (the one holding the second change) fails.
  auto round = [&]() -> Result<void> {
    std::unique_lock g(m);
    if (++rounds == 1) {
      first_in = true;
      cv.notify_all();
      cv.wait(g, [&] { return let_go; });
      return ok();
    }
    return fail("disk full");
  };
  std::thread first([&] { EXPECT_TRUE(flight.save(round)); });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return first_in; });
  }
  std::thread second([&] {
    second_asked = true;
    second_answer = flight.save(round);
    second_back = true;
  });
  while (!second_asked) std::this_thread::yield();
  EXPECT_FALSE(second_back);
  {
    std::lock_guard g(m);
    let_go = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(rounds, 2);
  ASSERT_FALSE(second_answer);
  EXPECT_EQ(second_answer.error(), "disk full");
  // A later change is written again by its own caller.
  EXPECT_TRUE(flight.save([&]() -> Result<void> { return ok(); }));
}

}  // namespace
}  // namespace molvane
