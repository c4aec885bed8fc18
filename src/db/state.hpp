#pragma once
// The databases area's own state: the statements the page may stop, and the threads its jobs run
// on. The shared state keeps it in an AreaSlot, made on first use.
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "core/thread_safety.hpp"
#include "db/db.hpp"

namespace molvane::db {

// One registered run: `generation` tells it from a later run under the same id.
struct RunEntry {
  uint64_t generation = 0;
  bool stopped = false;
  std::shared_ptr<const RunStop> handle;  // none until connected (and none for an engine without one)
  std::stop_source end;                   // ends the run's connection
  std::stop_source ended;                 // asked when the run is over
};

// The jobs' threads: each call gets one of its own, and the area joins them all (finished ones
// when the next starts, the rest at exit).
class JobThreads {
 public:
  JobThreads() = default;
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;
  ~JobThreads() { stop_and_join(); }

  // Starts `work` on a new thread; false when the system gave no thread.
  bool start(std::function<void(std::stop_token)> work) EXCLUDES(mutex_);
  // Asks every job to stop and waits for all of them.
  void stop_and_join() EXCLUDES(mutex_);
  size_t running() EXCLUDES(mutex_);

 private:
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  Mutex mutex_;
  std::list<Job> jobs_ GUARDED_BY(mutex_);
};

// A table page's row count, kept for later pages of the same table and filter.
struct KeptCount {
  std::string database;  // what every connection to the same database shares
  uint64_t total = 0;
  int64_t at_ms = 0;  // the clock's monotonic reading
};

struct State {
  // By database (whichever connection reached it), user, table and filter.
  Mutex counts_mutex;
  std::map<std::string, KeptCount, std::less<>> counts GUARDED_BY(counts_mutex);
  // Goes up at every forget_counts: a count taken across one is not kept.
  uint64_t count_changes GUARDED_BY(counts_mutex) = 0;
  Mutex runs_mutex;
  std::map<std::string, RunEntry, std::less<>> runs GUARDED_BY(runs_mutex);
  uint64_t next_generation GUARDED_BY(runs_mutex) = 0;
  // How long one docker call of a database search may take, seconds (a test sets it short).
  std::atomic<uint64_t> docker_limit_s{15};
  // Last, so that the jobs are joined before the registry they use goes.
  JobThreads jobs;
};

State& state_of(app::AppState& state);

}  // namespace molvane::db
