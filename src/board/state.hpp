#pragma once
// The board's own state: one store per project (the board in memory once loaded, its lock and
// its single writer) and the several-ways tasks being picked or judged. Held by the shared state;
// reached through state_of.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "board/board.hpp"
#include "core/guarded.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::board {

// One project's board. Changes are made under `lock` and written after it is released, by one
// writer at a time (`saves`), the newest copy last. The file is read again when it changed under
// the store (another writer, a hand edit) while nothing of the store's own waits to be written.
struct BoardStore {
  Mutex lock;
  std::optional<Board> board GUARDED_BY(lock);            // none until loaded
  std::optional<std::string> file_text GUARDED_BY(lock);  // the file as last read or written here
  uint64_t version GUARDED_BY(lock) = 0;                  // changes made
  uint64_t written GUARDED_BY(lock) = 0;                  // changes on disk (or given up)
  // The tasks as the page was last told of them, by number, and how many changes it was sent.
  std::optional<std::map<uint32_t, Task>> sent GUARDED_BY(lock);
  uint64_t sent_seq GUARDED_BY(lock) = 0;
  SaveFlight saves;
  // The file's text of each task as last written, for the writer alone.
  Mutex texts_lock;
  TaskTexts texts GUARDED_BY(texts_lock);
};

struct State {
  // Project id → its store; the table's lock is only held to find or make a store.
  Guarded<std::map<std::string, std::shared_ptr<BoardStore>, std::less<>>> stores;
  // Several-ways tasks whose pick or judging is under way: (project id, task number).
  Guarded<std::set<std::pair<std::string, uint32_t>>> picking;
};

// The state's board tables, made on first use. Thread-safe.
State& state_of(app::AppState& state);

}  // namespace molvane::board
