#pragma once
// The notices' own state: the shell that shows them, the gates that space them out and the choices
// offered last. The desk makes one at start and hands it to the rows and the subscribers; the shell,
// the events and the asks are set before any thread starts.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/asks.hpp"
#include "chat/events.hpp"
#include "core/failed_write.hpp"
#include "core/guarded.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"

namespace molvane::shell {
class Shell;  // shell/shell.hpp
}

namespace molvane::chat {

// A member's answer owed to the owner's chat: only answers logged at or after `since` (Unix ms) count.
struct PendingReply {
  std::string team;
  std::string member;
  uint64_t since = 0;
  bool from_routine = false;  // carried on the bridge's queue only
};

// The turn ends whose answers the bridge worker still has to send, in the order the turns ended.
struct BridgeQueue {
  Mutex mutex;
  std::condition_variable_any ready;
  std::deque<PendingReply> items GUARDED_BY(mutex);
  std::optional<PendingReply> sending GUARDED_BY(mutex);  // taken from items, not sent yet
};

struct State {
  shell::Shell* shell = nullptr;                                // none: no window and no desktop notice
  std::shared_ptr<const Events> events;                         // what this area tells the areas above it
  std::shared_ptr<const Asks> asks = std::make_shared<Asks>();  // what it asks them
  std::atomic<uint64_t> last_push_ms{0};                        // the last phone push, Unix ms; 0 before the first
  Guarded<std::optional<int64_t>> last_notice_at;               // monotonic ms of the last notice past the gate
  Guarded<std::vector<std::string>> last_choices;               // the data of the last numbered reply line
  Guarded<std::vector<PendingReply>> chat_replies;              // owed to the chat for its messages
  Guarded<std::vector<PendingReply>> routine_replies;           // owed for routines that relay their answer
  BridgeQueue bridge;
  // Where the replies still owed (the lists, the queue and the one being sent) outlive a restart:
  // the member's turn is run again after one, and its end must still find them. Set once, before the
  // bridge worker starts; empty: kept in memory only.
  std::filesystem::path owed_file;
  SaveFlight owed_saves;   // one writer of owed_file at a time, the newest set last
  WriteRetry owed_writes;  // a failing run of them is told once; the next change writes the set again
  // owed_file is there but did not read at the start (no descriptor left, an I/O error): each write
  // first reads it again, and nothing is written over it until it reads.
  std::atomic<bool> owed_unread{false};
  // Telegram's offset, when telegram-offset.json lacks the one the poller holds: its next round
  // writes it again.
  WriteRetry offset_writes;
  // telegram-offset.json is there but does not read: no poll until it does (said once).
  std::atomic<bool> offset_unread{false};
  // LINE's webhook event ids acted on, with the Unix ms they were met (or stamped, when later); kept
  // for the freshness window.
  Guarded<std::map<std::string, int64_t>> line_events_seen;
};

}  // namespace molvane::chat
