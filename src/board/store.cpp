// The project's store: the board in memory, its one writer (a journal line per change, the file
// whole behind on the "board files" thread) and what the page and the runner are told of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "app/state.hpp"
#include "board/board.hpp"
#include "board/journal.hpp"
#include "board/state.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/save_flight.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/workers.hpp"

namespace molvane::board {

uint64_t now_ms(app::AppState& state) {
  int64_t ms = facts_of(state).clock->now_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// ---- the store -----------------------------------------------------------------------------------

State& state_of(app::AppState& state) { return state.board_area.get(); }

namespace {

// A journal of this many changes, or one left this long without a change, is written into the file.
constexpr uint32_t settle_after_changes = 256;
constexpr int64_t settle_after_quiet_ms = 1000;

std::shared_ptr<BoardStore> store_of(app::AppState& state, std::string_view team) {
  auto stores = state_of(state).stores.lock();
  auto it = stores->find(team);
  if (it == stores->end()) it = stores->emplace(std::string(team), std::make_shared<BoardStore>()).first;
  return it->second;
}

struct Paths {
  fs::path file;
  fs::path journal;
};

Result<Paths> paths_of(const fs::path& data_dir, std::string_view team) {
  return Paths{TRY(board_path(data_dir, team)), TRY(journal_path(data_dir, team))};
}

// Brings the store's board up to the file and its journal unless a change of its own waits to be
// written: every operation looks at their status, and both are read and parsed again only when
// either changed.
void refresh(BoardStore& store, const Paths& paths) REQUIRES(store.lock) {
  if (store.board && store.written != store.version) return;
  if (store.board && file_stamp(paths.file) == store.file_stamp && journal_stamp(paths.journal) == store.journal_stamp)
    return;
  OnDisk disk = read_on_disk(paths.file, paths.journal);
  Replayed read = replay_journal(disk.file, disk.journal.value_or(""));
  // The page is told of the board as it was first read; later reads of a file changed under the store
  // go with the next change.
  if (!store.sent) {
    store.sent.emplace();
    for (const auto& t : read.board.tasks) store.sent->emplace(t.id, t);
    store.page_touched.emplace();
  } else {
    store.page_touched.reset();
  }
  store.on_disk = read.board;
  store.disk_touched.emplace();
  store.board = std::make_shared<const Board>(std::move(read.board));
  store.file_text = std::move(disk.file);
  store.file_reads = read.file_reads;
  store.file_key = std::move(read.key);
  // A file that did not read is read again at the next look.
  store.file_stamp = disk.file_error.empty() ? disk.file_stamp : FileStamp{};
  store.file_error = std::move(disk.file_error);
  store.journal_stamp = disk.journal_stamp;
  store.journal_based = read.based;
  store.journal_clean = read.clean;
  store.journal_changes = static_cast<uint32_t>(read.applied);
  store.journal_seq = std::max(store.journal_seq, read.seq);
  store.version = store.written = std::max(store.version, read.seq);
}

enum class SettleFor { behind, writer };

// Writes the board whole as the store holds it and cuts the journal to the changes made after;
// gives the change it was written as of. A line naming the new text goes into the journal before
// the file moves, so a stop at any step leaves a file and journal that give the board. One at a
// time per project; for the store's writer the board written is also what the file and journal hold.
Result<uint64_t> settle(app::AppState& state, BoardStore& store, std::string_view team, SettleFor who)
    EXCLUDES(store.lock) {
  const Paths paths = TRY(paths_of(facts_of(state).data_dir, team));
  // lock-scope: one whole write of the project's board at a time; only its writers wait here
  MutexLock one(store.settle_lock);
  std::shared_ptr<const Board> board;
  uint64_t seq = 0;
  std::optional<std::string> known;
  {
    MutexLock g(store.lock);
    if (!store.board) return 0;
    board = store.board;
    seq = store.version;
    if (store.file_reads) known = store.file_text;
  }
  const uint64_t now_secs = now_ms(state) / 1000;
  std::string text;
  {
    MutexLock t(store.texts_lock);
    text = board_file_text(*board, store.texts);
  }
  std::string key = sha256_hex(text);
  const std::string marker = base_line(key, seq);
  std::error_code ec;
  // A journal that is no plain file is not written to; it is replaced below and was never read.
  if (fs::exists(fs::symlink_status(paths.journal, ec))) TRY(append_journal(store, paths.journal, marker));
  TRY(save_board_text(facts_of(state).data_dir, team, text, now_secs, known));
  TRY(sync_folder(paths.file.parent_path()));
  // lock-scope: the cut and what the store knows of the journal change as one, so no line is made
  // against the journal as it was and appended to it cut (it would follow no line naming the file)
  MutexLock g(store.lock);
  std::optional<std::string> journal;
  {
    // lock-scope: appends wait while the journal is cut to what the new file lacks (a few lines)
    MutexLock f(store.files_lock);
    journal = TRY(cut_journal(paths.journal, marker, seq));
    ++store.journal_cuts;
  }
  const std::pair stamps{file_stamp(paths.file), journal_stamp(paths.journal)};
  store.file_text = std::move(text);
  store.file_reads = true;
  store.file_key = std::move(key);
  store.journal_seq = std::max(store.journal_seq, seq);
  store.journal_based = journal && !journal->empty();
  store.journal_clean = true;
  store.journal_changes =
      journal ? static_cast<uint32_t>(std::max<ptrdiff_t>(0, std::count(journal->begin(), journal->end(), '\n') - 1))
              : 0;
  store.file_stamp = stamps.first;
  store.journal_stamp = stamps.second;
  if (who == SettleFor::writer) {
    store.on_disk = *board;
    store.disk_touched.reset();
  }
  return seq;
}

void settle_loop(app::AppState& state, std::stop_token stop);

// The project's journal is written into its file after `delay_ms` without another change (at once
// for 0), by the state's board file writer, started here on first use.
void schedule_settle(app::AppState& state, std::string_view team, int64_t delay_ms) {
  Settler& s = state_of(state).settler;
  bool start = false;
  {
    MutexLock g(s.lock);
    const int64_t now = facts_of(state).clock->monotonic_ms();
    auto it = s.due.find(team);
    if (it == s.due.end())
      s.due.emplace(std::string(team), now + delay_ms);
    else if (it->second > now)
      it->second = now + delay_ms;
    ++s.pokes;
    start = !s.started;
    s.started = true;
  }
  s.wake.notify_all();
  if (!start) return;
  auto began = workers_of(state).start("board files", [at = &state](std::stop_token stop) { settle_loop(*at, stop); });
  if (began) return;
  std::fprintf(stderr, "board files: %s\n", began.error().c_str());
  MutexLock g(s.lock);
  s.started = false;
}

void settle_loop(app::AppState& state, std::stop_token stop) {
  Settler& s = state_of(state).settler;
  while (!stop.stop_requested()) {
    std::vector<std::string> ready;
    {
      MutexLock g(s.lock);
      const int64_t now = facts_of(state).clock->monotonic_ms();
      int64_t wait = settle_after_quiet_ms;
      for (auto it = s.due.begin(); it != s.due.end();) {
        if (it->second <= now) {
          ready.push_back(it->first);
          it = s.due.erase(it);
          continue;
        }
        wait = std::min(wait, it->second - now);
        ++it;
      }
      if (ready.empty()) {
        const uint64_t seen = s.pokes;
        s.wake.wait_for(g.unique(), stop, std::chrono::milliseconds(wait),
                        [&]() REQUIRES(s.lock) { return s.pokes != seen; });
        continue;
      }
    }
    for (const auto& team : ready) {
      auto settled = settle_board(state, team);
      if (settled) continue;
      std::fprintf(stderr, "board %s: %s\n", team.c_str(), settled.error().c_str());
      schedule_settle(state, team, settle_after_quiet_ms);
    }
  }
}

// One round of the store's writer: what the newest board changed, appended to the journal with no
// lock held; a change of most of the board, or one after a journal that may hold part of a line,
// is written whole instead.
Result<void> write_round(app::AppState& state, BoardStore& store, std::string_view team) EXCLUDES(store.lock) {
  const Paths paths = TRY(paths_of(facts_of(state).data_dir, team));
  Record record;
  std::string lines;
  uint64_t version = 0;
  uint64_t cuts = 0;
  bool whole = false;
  {
    MutexLock g(store.lock);
    version = store.version;
    cuts = store.journal_cuts;
    whole = !store.on_disk || !store.journal_clean;
    if (!whole) {
      record = store.disk_touched ? record_for(*store.on_disk, *store.board, *store.disk_touched, version)
                                  : record_between(*store.on_disk, *store.board, version);
      if (changes_nothing(record, *store.on_disk)) {
        store.written = version;
        return ok();
      }
      // Its record would be about as long as the file.
      whole = 2 * (record.tasks.size() + record.removed.size()) > store.board->tasks.size();
    }
    if (!whole) {
      apply_record(*store.on_disk, record);
      store.disk_touched.emplace();
      if (!same_order(*store.on_disk, *store.board)) {
        record.order.emplace();
        for (const auto& t : store.board->tasks) record.order->push_back(t.id);
        apply_record(*store.on_disk, record);
      }
      if (!store.journal_based) lines = base_line(store.file_key, store.journal_seq);
    }
  }
  if (!whole) {
    lines += record_line(record);
    // A journal cut meanwhile: the change is written whole instead.
    auto appended = append_journal(store, paths.journal, lines, cuts);
    if (appended && *appended == Appended::done) {
      const FileStamp stamp = journal_stamp(paths.journal);
      uint32_t changes = 0;
      {
        MutexLock g(store.lock);
        store.written = version;
        store.journal_seq = std::max(store.journal_seq, version);
        // A cut after the append (a whole write behind) has set what the journal holds: it may be
        // empty now, and taken for based the next line would go in without the line naming the file.
        if (store.journal_cuts == cuts) {
          store.journal_stamp = stamp;
          store.journal_based = true;
          ++store.journal_changes;
        }
        changes = store.journal_changes;
      }
      schedule_settle(state, team, changes >= settle_after_changes ? 0 : settle_after_quiet_ms);
      return ok();
    }
    if (!appended) {
      MutexLock g(store.lock);
      store.written = version;
      // Part of the line may be there: the next change is written whole, which cuts it away.
      store.journal_clean = false;
      store.on_disk.reset();
      if (store.version == version) {
        // Nothing newer to write: the files are what the board is again.
        store.board.reset();
        store.file_text.reset();
        store.journal_stamp = {};
      }
      return std::unexpected(appended.error());
    }
  }
  auto settled = settle(state, store, team, SettleFor::writer);
  MutexLock g(store.lock);
  if (settled) {
    store.written = std::max(store.written, std::max(version, *settled));
    return ok();
  }
  store.written = version;
  store.on_disk.reset();
  if (store.version == version) {
    store.board.reset();
    store.file_text.reset();
    store.journal_stamp = {};
  }
  return std::unexpected(settled.error());
}

}  // namespace

std::shared_ptr<const Board> board_now(app::AppState& state, std::string_view team) {
  auto paths = paths_of(facts_of(state).data_dir, team);
  if (!paths) return std::make_shared<const Board>();
  auto store = store_of(state, team);
  MutexLock g(store->lock);
  refresh(*store, *paths);
  return store->board;
}

Board current_board(app::AppState& state, std::string_view team) { return *board_now(state, team); }

Result<std::shared_ptr<const Board>> change_stored_board(app::AppState& state, std::string_view team,
                                                         const StoreChange& change) {
  auto paths = TRY(paths_of(facts_of(state).data_dir, team));
  auto store = store_of(state, team);
  std::shared_ptr<const Board> changed, replaced;  // the board replaced goes once the lock is released
  {
    MutexLock g(store->lock);
    refresh(*store, paths);
    auto board = std::make_shared<Board>(*store->board);
    if (!TRY(change(*board))) return store->board;
    // What the change touched, looked for once: the journal's line and the page's change need only those.
    if (store->disk_touched || store->page_touched) {
      Record touched = record_between(*store->board, *board, 0);
      for (auto* set : {&store->disk_touched, &store->page_touched}) {
        if (!*set) continue;
        for (const auto& t : touched.tasks) (*set)->insert(t.id);
        (*set)->insert(touched.removed.begin(), touched.removed.end());
      }
    }
    changed = board;
    replaced = std::exchange(store->board, changed);
    ++store->version;
  }
  // Answered only once a write that holds this change has ended, whoever wrote it.
  Result<void> saved = save_newest(store->saves, [&]() -> Result<void> { return write_round(state, *store, team); });
  if (!saved) return std::unexpected(saved.error());
  return changed;
}

Result<void> settle_board(app::AppState& state, std::string_view team) {
  auto paths = TRY(paths_of(facts_of(state).data_dir, team));
  auto store = store_of(state, team);
  {
    MutexLock g(store->lock);
    refresh(*store, paths);
  }
  TRY(settle(state, *store, team, SettleFor::behind));
  return ok();
}

// ---- the page and the runner ---------------------------------------------------------------------

void emit_board(app::AppState& state, std::string_view team, const Board& board) {
  uint64_t seq = 0;
  if (board_path(facts_of(state).data_dir, team)) {
    auto store = store_of(state, team);
    MutexLock g(store->lock);
    store->sent.emplace();
    for (const auto& t : board.tasks) store->sent->emplace(t.id, t);
    store->page_touched.reset();  // the board sent may not be the store's
    seq = ++store->sent_seq;
  }
  app::emit(state, "board", Json{{"team", std::string(team)}, {"board", board_to_json(board)}, {"seq", seq}});
}

void emit_board_change(app::AppState& state, std::string_view team) {
  auto paths = paths_of(facts_of(state).data_dir, team);
  if (!paths) return;
  auto store = store_of(state, team);
  Json tasks = Json::array();
  Json removed = Json::array();
  uint64_t seq = 0;
  {
    MutexLock g(store->lock);
    if (!store->board) refresh(*store, *paths);
    auto& sent = *store->sent;
    auto tell = [&](uint32_t id, const Task* now) {
      auto it = sent.find(id);
      if (!now) {
        if (it == sent.end()) return;
        removed.push_back(id);
        sent.erase(it);
      } else if (it == sent.end() || it->second != *now) {
        tasks.push_back(task_to_json(*now));
        sent.insert_or_assign(it, id, *now);
      }
    };
    if (store->page_touched) {
      for (uint32_t id : *store->page_touched) tell(id, find_task(*store->board, id));
    } else {
      std::set<uint32_t> present;
      for (const auto& t : store->board->tasks) {
        present.insert(t.id);
        tell(t.id, &t);
      }
      for (auto it = sent.begin(); it != sent.end();) {
        if (present.contains(it->first)) {
          ++it;
          continue;
        }
        removed.push_back(it->first);
        it = sent.erase(it);
      }
    }
    store->page_touched.emplace();
    if (tasks.empty() && removed.empty()) return;
    seq = ++store->sent_seq;
  }
  Json change{{"team", std::string(team)}, {"seq", seq}, {"tasks", std::move(tasks)}, {"removed", std::move(removed)}};
  app::emit(state, "board_change", change);
}

Result<Json> board_get_answer(app::AppState& state, std::string_view team) {
  auto paths = paths_of(facts_of(state).data_dir, team);
  if (!paths) return board_to_json(Board{});
  auto store = store_of(state, team);
  std::shared_ptr<const Board> board;
  uint64_t seq = 0;
  {
    MutexLock g(store->lock);
    refresh(*store, *paths);
    // Shown empty, the board would pass for one without tasks.
    if (!store->file_error.empty())
      return fail(replace_all(replace_all(tr("อ่านไฟล์บอร์ด {file} ไม่ได้ ({why}): ตรวจว่าเป็นไฟล์ธรรมดาที่อ่านได้ "
                                             "แล้วเปิดบอร์ดอีกครั้ง",
                                             "The board file {file} could not be read ({why}): check that it is a "
                                             "plain file that can be read, then open the board again"),
                                          "{file}", paths->file.string()),
                              "{why}", store->file_error));
    board = store->board;
    seq = store->sent_seq;
  }
  Json answer = board_to_json(*board);
  answer["seq"] = seq;
  return answer;
}

// Both send the board after its store's lock is released, so no lock is held across the emit.
void add_task_usage(app::AppState& state, std::string_view team, uint32_t task, uint64_t tokens, const TaskTurn& turn) {
  bool found = false;
  const uint64_t now = now_ms(state);
  auto board = change_stored_board(state, team, [&](Board& b) -> Result<bool> {
    Task* t = find_task(b, task);
    if (!t) return false;
    t->turns += 1;
    t->tokens += tokens;
    const bool changed = turn.started == 0 || t->updated >= turn.started;
    t->quiet_turns = changed ? 0 : t->quiet_turns + 1;
    t->worked_by = turn.member;
    t->worked_at = std::max(now, t->updated);
    found = true;
    return true;
  });
  if (board && found) emit_board_change(state, team);
}

Result<void> put_board(app::AppState& state, std::string_view team, const Board& board) {
  TRY(change_stored_board(state, team, [&](Board& b) -> Result<bool> {
    b = board;
    return true;
  }));
  emit_board(state, team, board);
  return ok();
}

}  // namespace molvane::board
