#pragma once
// A project's task board: its records, its JSON form (the file, the "board" event, board_get and
// the cloud copies share one writer), the board file under <data dir>/boards and its journal, the
// project's store (board/state.hpp) and the usage count of each task. Every operation goes through
// the store: a change is made under the project's lock and, once it is released, made lasting by a
// synced line of what changed in the journal; the file is written whole behind, and the journal
// cut to what the file lacks. Every read from disk takes the file and its journal together.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::board {

namespace fs = std::filesystem;

struct Candidate {
  std::string member;
  std::string ai;
  std::string model;
  std::string effort;
  bool operator==(const Candidate&) const = default;
};

struct Attempt {
  std::string agent;
  std::string name;
  std::string ai;
  std::string model;
  std::string effort;
  std::string state;
  std::string checks;
  uint32_t fails = 0;
  std::string note;
  std::string stat;
  bool operator==(const Attempt&) const = default;
};

struct Best {
  std::vector<Candidate> candidates;
  std::vector<Attempt> attempts;
  bool ask = false;
  std::string winner;
  std::string why;
  std::string by;
  bool asked = false;
  bool operator==(const Best&) const = default;
};

struct Task {
  uint32_t id = 0;
  std::string title;
  std::string detail;
  std::string status;
  std::string assignee;
  std::vector<uint32_t> deps;
  std::string note;
  std::string by;
  uint64_t created = 0;
  uint64_t updated = 0;
  std::string checks;
  std::string model;
  std::string model_ai;
  std::string effort;
  std::string why_model;
  std::string need;
  uint32_t turns = 0;
  uint64_t tokens = 0;
  uint32_t fails = 0;
  uint64_t doing_since = 0;
  // The turns run for the task: the member of the last, when it ended, and how many in a row ended
  // without the task changing during them.
  std::string worked_by;
  uint64_t worked_at = 0;
  uint32_t quiet_turns = 0;
  // The task's latest start message: its message id (0: none recorded), the member it went to, and
  // whether that member's turn with it answered. A start hands it out again only when it did not.
  uint64_t handout = 0;
  std::string handout_to;
  bool handout_answered = false;
  std::optional<Best> best;
  bool pr = false;
  std::vector<std::string> open_to;
  std::vector<std::string> proof;
  bool operator==(const Task&) const = default;
};

struct Finished {
  uint32_t id = 0;
  std::string title;
  std::string member;
  std::string ai;
  std::string model;
  std::string effort;
  uint32_t turns = 0;
  uint64_t tokens = 0;
  uint32_t fails = 0;
  uint64_t ts = 0;
  bool operator==(const Finished&) const = default;
};

struct Board {
  uint32_t next = 0;
  std::vector<Task> tasks;
  std::vector<Finished> history;
  bool operator==(const Board&) const = default;
};

// "T" and the number.
std::string task_code(uint32_t id);
// The task with that number, or nullptr.
Task* find_task(Board& board, uint32_t id);
const Task* find_task(const Board& board, uint32_t id);

// ---- JSON form (board.cpp)

Json task_to_json(const Task& task);
// The board as a value whose keys print in the file's order, with the file's omissions.
Json board_to_json(const Board& board);
// The compact text of board_get.
std::string board_compact(const Board& board);
// The indented text of the board file.
std::string board_file_text(const Board& board);
// The same text, made again only for the tasks not in `texts` as they are now (the text of each
// task by its number, kept up to date here).
using TaskTexts = std::map<uint32_t, std::pair<Task, std::string>>;
std::string board_file_text(const Board& board, TaskTexts& texts);
// A board read strictly from a value: every key optional, unknown keys dropped, each value of its
// own type (whole unsigned numbers that fit), `best` alone may be null. One fault refuses the lot.
Result<Board> board_from_json(const Json& value);
// One task read the same way.
Result<Task> task_from_json(const Json& value);
// The board file's text read the same way; a repeated key, a byte order mark, text after the value
// or invalid UTF-8 refuse it too.
Result<Board> board_from_text(std::string_view text);

// ---- the file (journal.cpp, with the journal's lines and writes in board/journal.hpp)

// <data dir>/boards/<id>.json; an error for an id that cannot be a file name (empty, ".", "..",
// a slash, a backslash, a control character).
Result<fs::path> board_path(const fs::path& data_dir, std::string_view team);
// <data dir>/boards/<id>.journal: one line per change since the file was last written whole, in
// compact JSON: {"base", "seq"} names the file's text (its SHA-256, "" for no file) that the changes
// numbered after `seq` build on; {"seq", "next", "tasks", "removed"} and, when they changed,
// "order" and "history" is one change (its tasks whole). Same errors as board_path.
Result<fs::path> journal_path(const fs::path& data_dir, std::string_view team);
// The board a file's text and its journal give: the file as read (empty when missing or
// unreadable), then, in order, each change numbered after the last line naming that very text. A
// change the file holds already, another text's, or anything from a line that does not read on
// (a torn last line) is passed over, so replaying twice gives the same board.
struct Replayed {
  Board board;
  bool file_reads = false;  // the file read as a board
  std::string key;          // the file text's name in the journal
  uint64_t seq = 0;         // the highest number in the journal
  size_t applied = 0;       // changes taken
  bool based = false;       // the journal names this text
  bool clean = true;        // every line read (a line appended now would be read too)
};
Replayed replay_journal(const std::optional<std::string>& file, std::string_view journal);
// The project's board from its file and journal; the empty board when the file is missing or does
// not read (or the id has no board). Takes no lock.
Board load_board(const fs::path& data_dir, std::string_view team);
// Replaces the board file in one step (through <id>.json.tmp). A file there that does not read is
// first set aside as <id>.broken-<now_secs>.json. The error is the file system's text. Takes no lock
// and leaves the journal alone (its lines name the text replaced): the project's store is its writer.
Result<void> save_board(const fs::path& data_dir, std::string_view team, const Board& board, uint64_t now_secs);

// ---- the store (store.cpp)

// The project's board as it stands: the store's copy, read from the file on first use and again
// when the file changed under it (empty for an id that cannot be a file name). Call with no lock
// of the board held.
Board current_board(app::AppState& state, std::string_view team);
// The same without a copy: the board stays as it is while held (a change makes a new one).
std::shared_ptr<const Board> board_now(app::AppState& state, std::string_view team);
// Runs `change` on a copy of the project's board under its store's lock. When it answers true the
// copy becomes the board and is saved once the lock is released (one writer per project, the
// newest copy last); false keeps the board as it was. The change's error comes back as it is, and
// so does the save's when this caller wrote. Gives the board as the change left it.
using StoreChange = std::function<Result<bool>(Board& board)>;
Result<std::shared_ptr<const Board>> change_stored_board(app::AppState& state, std::string_view team,
                                                         const StoreChange& change);

// Writes the project's board file whole as the store holds it and cuts the journal to the changes
// made after (what the store's file writer does behind, a short while after the last change or
// after many). Call with no lock of the board held.
Result<void> settle_board(app::AppState& state, std::string_view team);

// ---- the page and the runner

// The "board" event {team, board, seq}: the whole board, as a store of a board that came back whole
// sends it; a failed delivery is ignored.
void emit_board(app::AppState& state, std::string_view team, const Board& board);
// The "board_change" event {team, seq, tasks, removed}: the project's tasks changed or added since
// the page was last told, whole, and the numbers of those removed, from the store as it stands
// (so a late call sends nothing stale). `seq` counts what was sent per project; nothing is sent
// when nothing changed.
void emit_board_change(app::AppState& state, std::string_view team);
// board_get's answer: the board's JSON form and the `seq` of the changes it holds; an error naming the
// file when it is there and does not read.
Result<Json> board_get_answer(app::AppState& state, std::string_view team);
// The turn a task's usage came from: its member and when it began (Unix ms; 0 unknown).
struct TaskTurn {
  std::string member;
  uint64_t started = 0;
};
// Counts one turn and its tokens against the task; nothing when the task is not on the board. A
// turn during which the task did not change adds to its quiet turns; one that changed it, or an
// unknown start, begins the count again. Call with no other lock held.
void add_task_usage(app::AppState& state, std::string_view team, uint32_t task, uint64_t tokens,
                    const TaskTurn& turn = {});
// Stores a board that came back whole (cloud copies) and sends it; the save's error otherwise.
Result<void> put_board(app::AppState& state, std::string_view team, const Board& board);

// Unix milliseconds and seconds by the state's clock.
uint64_t now_ms(app::AppState& state);

}  // namespace molvane::board
