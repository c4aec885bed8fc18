#pragma once
// The restore points' own state: which repositories an operation is working on now. The shared
// state keeps it in an AreaSlot, made on first use.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/thread_safety.hpp"
#include "frame/watch.hpp"

namespace molvane::app {
struct AppState;  // app/state.hpp
}

namespace molvane::git {

// One operation at a time stages into, commits to or restores from a repository: each waits for
// its repository with no lock held (the wait on the condition gives the mutex up), so a git run
// never holds a lock that anything else needs, and other repositories never wait at all.
class RepoTurns {
 public:
  class Turn {
   public:
    Turn(RepoTurns& turns, std::string repo) : turns_(turns), repo_(std::move(repo)) { turns_.enter(repo_); }
    ~Turn() { turns_.leave(repo_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    const std::string& repo() const { return repo_; }

   private:
    RepoTurns& turns_;
    std::string repo_;
  };
  // Whether an operation works on the repository now; for tests.
  bool in_use(const std::string& repo) EXCLUDES(mutex_) {
    MutexLock g(mutex_);
    return busy_.contains(repo);
  }

 private:
  void enter(const std::string& repo) EXCLUDES(mutex_) {
    MutexLock g(mutex_);
    freed_.wait(g.unique(), [&]() NO_THREAD_SAFETY_ANALYSIS { return !busy_.contains(repo); });
    busy_.insert(repo);
  }
  void leave(const std::string& repo) EXCLUDES(mutex_) {
    {
      MutexLock g(mutex_);
      busy_.erase(repo);
    }
    freed_.notify_all();
  }
  Mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_ GUARDED_BY(mutex_);
};

// One pull request the desk opened for a member, as prs.json keeps it.
struct Tracked {
  uint64_t number = 0;
  std::string url;
  std::string branch;
  std::string fixed_head;  // the head of the last fix round: one round per head
  uint32_t fixes = 0;      // rounds sent; 4 once the owner was told they did not help
  uint64_t seen_comment = 0;
  bool when_ready = false;  // merge once the checks pass
  std::string ci_head;
  std::string ci;  // "pass" or "fail", last logged for ci_head
};
// "<team>/<member>" → record, in the table's own order (prs.json keeps it).
using PrTable = std::vector<std::pair<std::string, Tracked>>;
struct PrSlot {
  bool loaded = false;
  PrTable table;
};
// events-seen.json: watch key → what the routine has seen; read once.
struct SeenSlot {
  bool loaded = false;
  bool unread = false;  // the file is there but did not read: tried again, never written over
  Json table = Json::object();
};

// A restore-point repository whose index held its newest point and the whole folder as a staging
// found it, with the folder's watch generation noted before that staging read the folder: while the
// generation, the index and the newest point stay so, the next point needs no `git status`.
struct CleanMark {
  uint64_t generation = 0;
  std::string head;                           // the newest point
  std::string index;                          // the index file's stat signature
  std::vector<std::string> left_out, nested;  // the staging's coverage
  uint32_t skips = 0;                         // points taken on the mark so far
  int64_t noted_ms = 0;                       // the clock's monotonic reading at the staging
};

struct State {
  RepoTurns repos;
  // The watcher of the folders restore points keep: made at the first point, one thread for all.
  Guarded<std::shared_ptr<FolderWatcher>> watcher;
  // Repository (as RepoTurns names it) → its clean mark; only under the repository's turn.
  Guarded<std::map<std::string, CleanMark>> clean;
  // The repositories (as RepoTurns names them) whose first point is being made in the background.
  Guarded<std::set<std::string>> first_points;
  Guarded<PrSlot> prs;
  // prs.json is there but did not read (no descriptor left, an I/O error): nothing writes it over,
  // and the next lock reads it again.
  std::atomic<bool> prs_unread{false};
  Guarded<SeenSlot> events_seen;
};

State& state_of(app::AppState& app);

}  // namespace molvane::git
