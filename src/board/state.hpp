#pragma once
// The board's own state: one store per project (the board in memory once loaded, its lock and
// its single writer) and the several-ways tasks being picked or judged. Held by the shared state;
// reached through state_of.
#include <atomic>
#include <condition_variable>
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

// What a file's status says of its text, to tell whether it changed since it was read here.
struct FileStamp {
  bool there = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One project's board. Changes are made under `lock` and written after it is released, by one
// writer at a time (`saves`), the newest copy last: a journal line of what changed, or the file whole.
// The file is written whole behind (`settle_lock`). The file and journal are read again when either
// changed under the store (another writer, a hand edit) while nothing of the store's own waits to
// be written.
struct BoardStore {
  Mutex lock;
  std::shared_ptr<const Board> board GUARDED_BY(lock);    // none until loaded; never changed in place
  std::optional<std::string> file_text GUARDED_BY(lock);  // the file as last read or written here
  bool file_reads GUARDED_BY(lock) = false;               // ...and it read as a board
  std::string file_key GUARDED_BY(lock);                  // its name in the journal
  uint64_t version GUARDED_BY(lock) = 0;                  // changes made (numbered on from the journal's)
  uint64_t written GUARDED_BY(lock) = 0;                  // changes on disk (or given up)
  // Why the file, there, did not read at the last look (empty: it read or is not there); the board
  // is then no board of the file's and the page is told so.
  std::string file_error GUARDED_BY(lock);
  // The board the file and journal give, what the next change's line is made against; none when
  // unknown (the next change is then written whole).
  std::optional<Board> on_disk GUARDED_BY(lock);
  FileStamp file_stamp GUARDED_BY(lock);        // the file as last read or written here
  FileStamp journal_stamp GUARDED_BY(lock);     // the journal likewise
  bool journal_based GUARDED_BY(lock) = false;  // it names the file's text
  bool journal_clean GUARDED_BY(lock) = true;   // every line of it reads
  uint32_t journal_changes GUARDED_BY(lock) = 0;
  uint64_t journal_seq GUARDED_BY(lock) = 0;  // the highest number written to it
  // The tasks as the page was last told of them, by number, and how many changes it was sent.
  std::optional<std::map<uint32_t, Task>> sent GUARDED_BY(lock);
  uint64_t sent_seq GUARDED_BY(lock) = 0;
  // The numbers of the tasks changes touched since `on_disk` and since `sent`; none: look at all.
  std::optional<std::set<uint32_t>> disk_touched GUARDED_BY(lock);
  std::optional<std::set<uint32_t>> page_touched GUARDED_BY(lock);
  SaveFlight saves;
  // The file's text of each task as last written, for the writer alone.
  Mutex texts_lock;
  TaskTexts texts GUARDED_BY(texts_lock);
  Mutex settle_lock;  // one whole write at a time
  Mutex files_lock;   // one append at a time, and none while the journal is cut
  // Cuts of the journal, counted with both `lock` and `files_lock` held: a line made against the
  // journal before a cut would follow no line naming the new file, so it is not appended.
  std::atomic<uint64_t> journal_cuts = 0;
};

// The state's board file writer: the projects whose journal is to be written into their file, and
// when (monotonic ms by the state's clock).
struct Settler {
  Mutex lock;
  std::condition_variable_any wake;
  std::map<std::string, int64_t, std::less<>> due GUARDED_BY(lock);
  uint64_t pokes GUARDED_BY(lock) = 0;
  bool started GUARDED_BY(lock) = false;
};

struct State {
  // Project id → its store; the table's lock is only held to find or make a store.
  Guarded<std::map<std::string, std::shared_ptr<BoardStore>, std::less<>>> stores;
  // Several-ways tasks whose pick or judging is under way: (project id, task number).
  Guarded<std::set<std::pair<std::string, uint32_t>>> picking;
  Settler settler;
};

// The state's board tables, made on first use. Thread-safe.
State& state_of(app::AppState& state);

}  // namespace molvane::board
