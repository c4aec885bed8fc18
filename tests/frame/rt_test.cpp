#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/result.hpp"
#include "frame/rt.hpp"
#include "frame/workers.hpp"

using namespace molvane;

TEST(TaskPool, RunsJobsSideBySide) {
  Workers workers;
  TaskPool pool(workers, 4);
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
  Workers workers;
  {
    TaskPool pool(workers, 1);
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([] { throw 7; });
    for (int i = 0; i < 100; ++i) pool.submit([&] { ++ran; });
  }  // the destructor runs what was queued, then joins
  EXPECT_EQ(ran, 100);
}

TEST(TaskPool, ThreadsAreWorkersStartedAtTheFirstJob) {
  EXPECT_GE(task_pool_size(), 4u);
  EXPECT_GE(task_pool_size(), size_t(std::thread::hardware_concurrency()));
  Workers workers;
  TaskPool pool(workers, 3);
  EXPECT_EQ(workers.running(), 0u);
  std::promise<std::thread::id> where;
  pool.submit([&] { where.set_value(std::this_thread::get_id()); });
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(workers.running(), 3u);

  // The owner's stop ends them, the job that runs first; what is still queued is dropped.
  std::promise<void> entered, go_on;
  auto released = go_on.get_future().share();
  std::atomic<int> after = 0;
  pool.submit([&] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::thread stopper([&] { EXPECT_TRUE(workers.stop_and_join(std::chrono::seconds(30)).empty()); });
  while (!workers.stopping()) std::this_thread::yield();
  go_on.set_value();
  stopper.join();
  EXPECT_EQ(workers.running(), 0u);

  // Without threads to be had, a job runs on the caller's thread.
  std::thread::id ran_on;
  pool.submit([&] {
    ran_on = std::this_thread::get_id();
    ++after;
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(after, 1);
}

// A thread for each call in flight up to the most, none once they are done; calls past the most wait
// for one of them; a hung call left at the exit is named and left to end with the process.
TEST(PeerPool, AThreadPerCallUpToTheMostAndNoneWhenIdle) {
  Workers workers;
  PeerPool pool(workers, 6);
  EXPECT_EQ(pool.running(), 0u);
  std::promise<void> go_on;
  auto released = go_on.get_future().share();
  std::latch six_in(6);
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i)
    pool.submit([&] {
      if (done.load() == 0) six_in.count_down();
      released.wait();
      ++done;
    });
  six_in.wait();  // six at once: more than any task pool of four would run
  EXPECT_EQ(pool.running(), 6u);
  EXPECT_EQ(done, 0);
  go_on.set_value();
  while (done < 8) std::this_thread::yield();
  while (pool.running() > 0 || workers.running() > 0) std::this_thread::yield();  // a thread ends with its last call

  std::promise<void> never;
  auto hung = never.get_future().share();
  pool.submit([hung] { hung.wait_for(std::chrono::seconds(20)); });
  while (pool.running() == 0) std::this_thread::yield();
  const auto left = workers.stop_and_join(std::chrono::milliseconds(200));
  EXPECT_EQ(left, std::vector<std::string>{"outside call"});
  never.set_value();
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
