#pragma once
// The space area's own state: the backup job's wake flag, the saves of space.json, the round gate and
// the bring and take-in marks. The shared state keeps it in an AreaSlot, made on first use.
#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>

#include "core/doc_saves.hpp"
#include "core/failed_write.hpp"
#include "core/guarded.hpp"
#include "core/thread_safety.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::space {

// The space backup's rounds, one at a time: a flag under a short lock rather than a lock held
// across a round's calls, so a round waiting for another lets go when the desk exits.
struct RoundGate {
  Mutex lock;
  std::condition_variable_any freed;
  bool busy GUARDED_BY(lock) = false;
};

struct State {
  // Asks the space backup job for a round at once (a new pace, a sign-in).
  std::atomic<bool> space_job_wake{false};
  // Every change of space.json (the bring-back writes it outside a backup round too): made on the
  // newest copy, written outside the lock by one writer at a time. Readers read the file; a
  // change's caller returns once its copy is on disk. A copy that could not be written stays for
  // the next change to write with its own, and a failing run of writes is told once.
  DocSaves space_file{DocSaves::OnFailure::keep};
  WriteRetry space_file_writes;
  // The answer for the marker space-key-kept while the marker lacks it (its write failed): lost,
  // the next offer of the key could take the server's 409 for another key. Written again when the
  // key is next asked for.
  Guarded<std::optional<std::string>> kept_marker_unwritten;
  WriteRetry kept_marker_writes;
  RoundGate space_round_lock;
  // A bring in progress: two at once would both pass "already here" and may pick one folder.
  Guarded<bool> bringing{false};
  // The projects whose cloud work is being taken in: two take-ins share one bundle file name.
  Guarded<std::set<std::string>> taking_in;
};

State& state_of(app::AppState& state);

// Holds the space round's lock while it lives: one backup round or cloud upload at a time. Waits
// for it; not held when the desk exits meanwhile.
class RoundHold {
 public:
  explicit RoundHold(app::AppState& state);
  ~RoundHold();
  bool held() const { return held_; }
  RoundHold(const RoundHold&) = delete;
  RoundHold& operator=(const RoundHold&) = delete;

 private:
  RoundGate& gate_;
  bool held_ = false;
};

}  // namespace molvane::space
