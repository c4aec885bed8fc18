#pragma once
// Coordination's own tables: the owner's open questions, the projects' work-until-done goals,
// pause hand-overs, the waits on log files, the routines' last runs, the looks at screens and the
// single writers of the documents it keeps (goals.json, run/waits.json, the deploy histories, the
// screens' changes.json). Held by the shared state; reached through state_of.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/doc_saves.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::coord {

// An open question set for the owner.
struct PendingQuestion {
  std::string team;
  std::string agent;
  Json record;  // what the page shows: {id, team, agent, questions, ts, …}
  bool from_final_text = false;
  bool turn_ended = false;
  bool asked_by_program = false;
  bool answer_as_message = false;
  bool log_outcome = false;
  std::function<void(const Json& answers)> reply;
};

// A project's work-until-done state. The first six fields are kept in goals.json; the rest live in
// memory only.
struct Goal {
  std::string state;  // "", "verifying", "done", "blocked", "limit", "stalled"
  uint32_t rounds = 0;
  std::string note;
  uint32_t releases = 0;
  std::string verifier;
  uint32_t failed_checks = 0;
  std::string report_note;
  Json report_links = nullptr;
  uint64_t nudge_seq = 0;
  uint64_t nudged_at = 0;
  uint32_t idle_nudges = 0;
  bool checking = false;
  bool reminded = false;
  bool skip_check = false;
  std::string reporter;  // who made the report being checked, for a project without a boss
};

// A member's wait on a log file, as run/waits.json keeps it.
struct Wait {
  std::string team;
  std::string agent;
  std::string path;
  std::string until;
  std::string note;
  uint64_t since = 0;
  uint64_t deadline = 0;
  bool operator==(const Wait&) const = default;
};

// The page's answer to a look: a base64 PNG picture, or an error text.
struct LookAnswer {
  std::optional<std::string> png;
  std::string error;
};

// Looks are drawn one at a time: each takes a number and waits for its turn with no lock held (the
// wait on the condition gives the mutex up); the one drawing passes the turn on when it ends.
class LookTurns {
 public:
  class Turn {
   public:
    explicit Turn(LookTurns& turns) : turns_(turns) { turns_.enter(); }
    ~Turn() { turns_.leave(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    LookTurns& turns_;
  };
  // The looks drawing or waiting for their turn; for tests.
  uint64_t queued() EXCLUDES(mutex_) {
    MutexLock g(mutex_);
    return next_ - serving_;
  }

 private:
  void enter() EXCLUDES(mutex_) {
    MutexLock g(mutex_);
    const uint64_t mine = next_++;
    changed_.wait(g.unique(), [&]() NO_THREAD_SAFETY_ANALYSIS { return serving_ == mine; });
  }
  void leave() EXCLUDES(mutex_) {
    {
      MutexLock g(mutex_);
      ++serving_;
    }
    changed_.notify_all();
  }
  Mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ GUARDED_BY(mutex_) = 0;
  uint64_t serving_ GUARDED_BY(mutex_) = 0;
};

struct State {
  Guarded<std::map<std::string, PendingQuestion>> questions;
  Guarded<std::map<std::string, Goal>> goals;  // project id
  // One writer of goals.json at a time, outside the goals' lock; the newest map lands last.
  SaveFlight goals_saves;
  // goals.json was there but could not be read at the start: the first save that can read it takes
  // its goals in before writing, so none is lost.
  std::atomic<bool> goals_unread{false};
  // Pause hand-overs in progress: project id → member id → note.
  Guarded<std::map<std::string, std::map<std::string, std::string>>> handovers;
  // The waits on log files, loaded from run/waits.json on first use (none until then); the file is
  // written after this lock is released, by one writer at a time. How far each wait's log was
  // searched: wait key → offset (memory only).
  Guarded<std::optional<std::vector<Wait>>> waits;
  SaveFlight waits_saves;
  Guarded<std::map<std::string, uint64_t>> wait_offsets;
  // The routines' last runs (routines.json): routine id → date, id + "@every" → Unix seconds.
  Guarded<std::map<std::string, std::string>> routine_runs;
  // routines.json is there but does not read (or is damaged): why, and no routine runs by the clock
  // (a daily one could run twice) until a pass reads it. Each project with a clock routine is told
  // once per spell.
  struct RunsUnread {
    std::string why;
    std::set<std::string> told;  // project ids
  };
  Guarded<std::optional<RunsUnread>> routine_runs_unread;
  // The rewrites of the run/deploys-<id>.json files and of the screens' changes.json files.
  DocSaves deploys;
  DocSaves changes;
  // One look at a time; the page's answers find their waiting look by number.
  LookTurns look_turns;
  std::atomic<uint64_t> look_counter{1};
  Guarded<std::map<uint64_t, std::function<void(LookAnswer)>>> look_waiters;
};

// The state's coordination tables, made on first use. Thread-safe.
State& state_of(app::AppState& state);

}  // namespace molvane::coord
