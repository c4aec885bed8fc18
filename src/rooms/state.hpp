#pragma once
// The rooms area's own state: the paired phone's key as read once from the secret store, the phone's
// words, its screen request and the commands it sent, the team rooms' sync record, the commands done
// and the locks of progress.json and change-links.json. The shared state keeps it in an AreaSlot,
// made on first use.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/doc_saves.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/thread_safety.hpp"
#include "rooms/done.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::rooms {

using RemoteKey = std::array<uint8_t, 32>;

// Not loaded yet, or loaded with the key or without one.
struct RemoteKeyCache {
  bool loaded = false;
  std::optional<RemoteKey> key;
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
  // commands and then failed, so the next round does not fetch them again.
  std::map<std::string, std::pair<std::string, uint64_t>> saved_cursor;  // room, seq
  // The last log record whose line went to the room, as room-cursors.json keeps it: after a
  // restart the lines already sent are not sent again.
  std::map<std::string, std::pair<std::string, uint64_t>> saved_line;  // room, record id
  // The people the last state went to: someone invited while a round ran gets it at the next one.
  std::map<std::string, std::vector<std::string>> published_to;
  bool cursors_loaded = false;
  // room-cursors.json was there but could not be read: what is in a room at its first round then
  // may have been carried out already, and is passed over.
  bool cursors_damaged = false;
};

struct State {
  Guarded<RemoteKeyCache> remote_key;
  // The phone page's words from the page (any JSON value; none until the page gives them).
  Guarded<std::optional<Json>> remote_words;
  // The phone's open request for a design screen: {q, i, name, at} and, once drawn, picture or missing.
  Guarded<std::optional<Json>> pending_screen;
  // The ids of the last 500 accepted phone commands, in phone-done.keys.
  DoneKeys phone_done{"phone-done.keys", 500};
  // Two pairings at once make one key: the link, the secret and the kept key always agree.
  Mutex pairing_lock;
  // progress.json and change-links.json: each change made on the newest copy, written outside the
  // lock by one writer at a time. Readers read the files; a change's caller returns once its copy
  // is on disk.
  DocSaves files;
  Guarded<RoomSync> room_sync;
  // "<person>:<command id>" of the room commands taken, the last 1000, in room-done.keys.
  DoneKeys room_done{"room-done.keys", 1000};
  // The projects whose room is being made, each with the answers of the starts that joined it.
  Guarded<std::map<std::string, std::vector<std::function<void(Result<Json>)>>>> share_starts;
};

State& state_of(app::AppState& state);

}  // namespace molvane::rooms
