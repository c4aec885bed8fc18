#include "frame/rt.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace molvane {

TaskPool::TaskPool(Workers& workers, size_t threads)
    : workers_(workers), size_(std::max<size_t>(threads, 1)), core_(std::make_shared<Core>()) {}

TaskPool::~TaskPool() {
  Core& core = *core_;
  MutexLock guard(core.lock);
  core.stopping = true;
  core.wake.notify_all();
  const auto me = std::this_thread::get_id();
  // A pool thread whose job dropped the last owner of this pool cannot wait for itself.
  core.ended.wait(guard.unique(),
                  [&]() REQUIRES(core.lock) { return core.live == 0 || (core.live == 1 && core.ids.contains(me)); });
}

void TaskPool::run(std::function<void()>& job) {
  try {
    if (job) job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "molvane: a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "molvane: a task failed\n");
  }
}

void TaskPool::submit(std::function<void()> job) {
  bool queued = false;
  {
    MutexLock guard(core_->lock);
    // None yet, or the owner's stop has ended them (then the owner refuses new ones).
    if (core_->live == 0 && !core_->stopping) {
      for (size_t i = 0; i < size_; ++i)
        if (workers_.start("task pool", [core = core_](std::stop_token stop) { core->work(stop); })) ++core_->live;
    }
    queued = core_->live > 0 && !core_->stopping;
    if (queued) core_->jobs.push_back(std::move(job));
  }
  if (!queued) {
    run(job);
    return;
  }
  core_->wake.notify_one();
}

void TaskPool::Core::work(std::stop_token stop) {
  const auto me = std::this_thread::get_id();
  {
    MutexLock guard(lock);
    ids.insert(me);
  }
  for (;;) {
    std::function<void()> job;
    {
      MutexLock guard(lock);
      wake.wait(guard.unique(), stop, [this]() REQUIRES(lock) { return stopping || !jobs.empty(); });
      if (stop.stop_requested() || jobs.empty()) break;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    run(job);
  }
  MutexLock guard(lock);
  ids.erase(me);
  --live;
  ended.notify_all();
}

size_t task_pool_size() { return std::max<size_t>(std::thread::hardware_concurrency(), 4); }

}  // namespace molvane
