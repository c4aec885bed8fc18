#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/result.hpp"
#include "frame/rt.hpp"

using namespace molvane;

TEST(TaskPool, RunsJobsSideBySide) {
  TaskPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  // Each job waits for all four: this finishes only when four run at the same time.
  std::latch all_in(4);
  std::atomic<int> done = 0;
  std::promise<void> finished;
  for (int i = 0; i < 4; ++i)
    pool.submit([&] {
      all_in.arrive_and_wait();
      if (++done == 4) finished.set_value();
    });
  finished.get_future().wait();
  EXPECT_EQ(done, 4);
}

TEST(TaskPool, AThrowingJobLeavesTheWorkerRunning) {
  std::atomic<int> ran = 0;
  {
    TaskPool pool(1);
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([] { throw 7; });
    for (int i = 0; i < 100; ++i) pool.submit([&] { ++ran; });
  }  // the destructor runs what was queued, then joins
  EXPECT_EQ(ran, 100);
}

TEST(TaskPool, ProcessPoolHasAtLeastFourWorkers) {
  EXPECT_GE(task_pool_size(), 4u);
  EXPECT_GE(task_pool_size(), size_t(std::thread::hardware_concurrency()));
  EXPECT_EQ(&task_pool(), &task_pool());
  EXPECT_EQ(task_pool().size(), task_pool_size());
  std::promise<std::thread::id> where;
  task_pool().submit([&] { where.set_value(std::this_thread::get_id()); });
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST(BlockOn, GivesTheOperationsResultUnchanged) {
  EXPECT_EQ(block_on([] { return 42; }), 42);
  Result<std::string> failed = block_on([]() -> Result<std::string> { return fail("could not connect"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not connect");
  std::thread::id ran_on;
  block_on([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Two threads blocked at once each get their own result.
  std::latch both(2);
  auto op = [&](int v) {
    return block_on([&, v] {
      both.arrive_and_wait();
      return v * 10;
    });
  };
  auto a = std::async(std::launch::async, op, 1);
  auto b = std::async(std::launch::async, op, 2);
  EXPECT_EQ(a.get(), 10);
  EXPECT_EQ(b.get(), 20);
}
