#pragma once
// The cloud area's own state: when the settings last changed (the backup follows about half a
// minute later), the paired phone's key as read once from the secret store, and the space
// backup's wake flag and file lock. The shared state keeps it in an AreaSlot, made on first use.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/thread_safety.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::cloud {

using RemoteKey = std::array<uint8_t, 32>;

// Not loaded yet, or loaded with the key or without one.
struct RemoteKeyCache {
  bool loaded = false;
  std::optional<RemoteKey> key;
};

// The space backup's rounds, one at a time: a flag under a short lock rather than a lock held
// across a round's calls, so a round waiting for another lets go when the desk exits.
struct RoundGate {
  Mutex lock;
  std::condition_variable_any freed;
  bool busy GUARDED_BY(lock) = false;
};

// The team rooms' sync record, per project id. Only the cursors outlive the process (in
// room-cursors.json, read at the first round), so a restart does not fetch a room's old commands
// again.
struct RoomSync {
  std::map<std::string, std::vector<std::string>> online;
  std::map<std::string, uint64_t> cursor;
  // The room each cursor counts in: sharing again makes a new room, numbered afresh.
  std::map<std::string, std::string> cursor_room;
  std::map<std::string, std::string> published;  // the compact state last sent, without "you" and "at"
  std::map<std::string, uint64_t> last_line;
  std::map<std::string, int64_t> next_round_at;
  // The cursors as room-cursors.json holds them; ahead of `cursor` after a round that carried out
  // commands and then failed, since the replay guard does not outlive the process.
  std::map<std::string, std::pair<std::string, uint64_t>> saved_cursor;  // room, seq
  // The people the last state went to: someone invited while a round ran gets it at the next one.
  std::map<std::string, std::vector<std::string>> published_to;
  bool cursors_loaded = false;
  // room-cursors.json was there but could not be read: what is in a room at its first round then
  // may have been carried out already, and is passed over.
  bool cursors_damaged = false;
};

struct State {
  // The monotonic instant of the last reported settings change; none when it was taken.
  Guarded<std::optional<int64_t>> settings_changed_at;
  Guarded<RemoteKeyCache> remote_key;
  // Asks the space backup job for a round at once (a new pace, a sign-in).
  std::atomic<bool> space_job_wake{false};
  // Around every read-change-write of space.json: the bring-back writes it outside a backup round.
  Mutex space_file_lock;
  RoundGate space_round_lock;
  // A bring in progress: two at once would both pass "already here" and may pick one folder.
  Guarded<bool> bringing{false};
  // The projects whose cloud work is being taken in: two take-ins share one bundle file name.
  Guarded<std::set<std::string>> taking_in;
  // The phone page's words from the page (any JSON value; none until the page gives them).
  Guarded<std::optional<Json>> remote_words;
  // The phone's open request for a design screen: {q, i, name, at} and, once drawn, picture or missing.
  Guarded<std::optional<Json>> pending_screen;
  // The ids of the last 500 accepted phone commands, oldest first.
  Guarded<std::deque<std::string>> recent_command_ids;
  // Two pairings at once make one key: the link, the secret and the kept key always agree.
  Mutex pairing_lock;
  // Around every read-change-write of progress.json, and of change-links.json.
  Mutex progress_lock;
  Mutex change_links_lock;
  // Held while member.json or device-keys.json is read, changed and written again, so that two
  // writers never share the temporary file nor undo each other's change; counts the writes.
  Guarded<uint64_t> records;
  Guarded<RoomSync> room_sync;
  // "<person>:<command id>" of the room commands taken, the last 1000.
  Guarded<std::deque<std::string>> room_replay;
  // The projects whose room is being made, each with the answers of the starts that joined it.
  Guarded<std::map<std::string, std::vector<std::function<void(Result<Json>)>>>> share_starts;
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

}  // namespace molvane::cloud
