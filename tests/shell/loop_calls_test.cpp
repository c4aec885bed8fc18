// Calls waiting for a loop: answered by the loop, or with their gone value once it has ended, also
// when it ends while they wait.
#include "shell/loop_calls.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

using namespace molvane::shell;
using namespace std::chrono_literals;

namespace {

// A loop of the test's own: tasks wait until the test runs or drops them.
struct FakeLoop {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> tasks;
  bool gone = false;

  bool post(std::function<void()> task) {
    std::lock_guard g(mutex);
    if (gone) return false;
    tasks.push_back(std::move(task));
    posted.notify_all();
    return true;
  }
  // Waits (bounded, for a failing test) until a task is there; takes it.
  std::function<void()> next() {
    std::unique_lock lock(mutex);
    if (!posted.wait_for(lock, 20s, [&] { return !tasks.empty(); })) return nullptr;
    auto task = std::move(tasks.front());
    tasks.pop_front();
    return task;
  }
  LoopCalls::Post poster() {
    return [this](std::function<void()> task) { return post(std::move(task)); };
  }
};

TEST(LoopCalls, TheLoopAnswersAWaitingCall) {
  FakeLoop loop;
  LoopCalls calls;
  int value = 0;
  auto answer = std::async(std::launch::async, [&] { return calls.call(loop.poster(), [&] { value = 7; }); });
  auto task = loop.next();
  ASSERT_TRUE(task);
  task();
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(value, 7);
}

TEST(LoopCalls, ACallPostedBeforeTheEndIsAnsweredGoneAndNeverRuns) {
  FakeLoop loop;
  LoopCalls calls;
  bool ran = false;
  auto answer = std::async(std::launch::async, [&] { return calls.call(loop.poster(), [&] { ran = true; }); });
  auto task = loop.next();  // posted, and the loop ends before it runs it
  ASSERT_TRUE(task);
  calls.end();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  task();  // a loop that still gets to it does nothing
  EXPECT_FALSE(ran);
}

TEST(LoopCalls, AfterTheEndCallsAnswerAtOnce) {
  FakeLoop loop;
  LoopCalls calls;
  bool ran = false;
  calls.end();
  EXPECT_FALSE(calls.call(loop.poster(), [&] { ran = true; }));
  EXPECT_TRUE(loop.tasks.empty());
  // A loop that refuses the task answers gone as well.
  LoopCalls other;
  loop.gone = true;
  EXPECT_FALSE(other.call(loop.poster(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
