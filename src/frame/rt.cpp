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

namespace {

void run_reported(std::function<void()>& job) {
  try {
    if (job) job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "molvane: a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "molvane: a task failed\n");
  }
}

}  // namespace

void TaskPool::run(std::function<void()>& job) { run_reported(job); }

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

PeerPool::PeerPool(Workers& workers, size_t most)
    : workers_(workers), most_(std::max<size_t>(most, 1)), core_(std::make_shared<Core>()) {}

PeerPool::~PeerPool() {
  Core& core = *core_;
  MutexLock guard(core.lock);
  const auto me = std::this_thread::get_id();
  core.ended.wait(guard.unique(),
                  [&]() REQUIRES(core.lock) { return core.live == 0 || (core.live == 1 && core.ids.contains(me)); });
}

size_t PeerPool::running() const {
  MutexLock guard(core_->lock);
  return core_->live;
}

void PeerPool::submit(std::function<void()> job) {
  bool start = false;
  {
    MutexLock guard(core_->lock);
    core_->jobs.push_back(std::move(job));
    // A thread for every call no running thread is free for, up to the most.
    const size_t free = core_->live - core_->busy;
    if (core_->jobs.size() > free && core_->live < most_) {
      ++core_->live;
      start = true;
    }
  }
  if (!start) return;
  if (workers_.start("outside call", [core = core_](std::stop_token) { core->work(); })) return;
  // No thread: with none running either, nobody would take the call, so it runs here.
  std::function<void()> mine;
  {
    MutexLock guard(core_->lock);
    --core_->live;
    if (core_->live > 0 || core_->jobs.empty()) return;
    mine = std::move(core_->jobs.front());
    core_->jobs.pop_front();
  }
  run_reported(mine);
}

void PeerPool::Core::work() {
  const auto me = std::this_thread::get_id();
  MutexLock guard(lock);
  ids.insert(me);
  while (!jobs.empty()) {
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    ++busy;
    guard.unlock();
    run_reported(job);
    job = nullptr;  // what the call held goes before the next one starts
    guard.lock();
    --busy;
  }
  ids.erase(me);
  --live;
  ended.notify_all();
}

}  // namespace molvane
