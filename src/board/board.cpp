#include "board/board.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "app/state.hpp"
#include "board/state.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"

namespace molvane::board {

using Node = StrictNode;

std::string task_code(uint32_t id) { return "T" + std::to_string(id); }

Task* find_task(Board& board, uint32_t id) {
  for (auto& t : board.tasks)
    if (t.id == id) return &t;
  return nullptr;
}
const Task* find_task(const Board& board, uint32_t id) {
  for (const auto& t : board.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

uint64_t now_ms(app::AppState& state) {
  int64_t ms = state.clock->now_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// ---- writing -------------------------------------------------------------------------------------

namespace {

Json texts_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

Json best_json(const Best& best) {
  Json candidates = Json::array();
  for (const auto& c : best.candidates)
    candidates.push_back(Json{{"member", c.member}, {"ai", c.ai}, {"model", c.model}, {"effort", c.effort}});
  Json attempts = Json::array();
  for (const auto& a : best.attempts)
    attempts.push_back(Json{{"agent", a.agent},
                            {"name", a.name},
                            {"ai", a.ai},
                            {"model", a.model},
                            {"effort", a.effort},
                            {"state", a.state},
                            {"checks", a.checks},
                            {"fails", a.fails},
                            {"note", a.note},
                            {"stat", a.stat}});
  return Json{{"candidates", std::move(candidates)},
              {"attempts", std::move(attempts)},
              {"ask", best.ask},
              {"winner", best.winner},
              {"why", best.why},
              {"by", best.by},
              {"asked", best.asked}};
}

}  // namespace

Json task_to_json(const Task& t) {
  Json deps = Json::array();
  for (auto d : t.deps) deps.push_back(d);
  Json j{
      {"id", t.id},        {"title", t.title}, {"detail", t.detail}, {"status", t.status},   {"assignee", t.assignee},
      {"deps", deps},      {"note", t.note},   {"by", t.by},         {"created", t.created}, {"updated", t.updated},
      {"checks", t.checks}};
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("model", t.model);
  text("model_ai", t.model_ai);
  text("effort", t.effort);
  text("why_model", t.why_model);
  text("need", t.need);
  if (t.turns) j["turns"] = t.turns;
  if (t.tokens) j["tokens"] = t.tokens;
  if (t.fails) j["fails"] = t.fails;
  if (t.doing_since) j["doing_since"] = t.doing_since;
  text("worked_by", t.worked_by);
  if (t.worked_at) j["worked_at"] = t.worked_at;
  if (t.quiet_turns) j["quiet_turns"] = t.quiet_turns;
  if (t.best) j["best"] = best_json(*t.best);
  if (t.pr) j["pr"] = true;
  if (!t.open_to.empty()) j["open_to"] = texts_json(t.open_to);
  if (!t.proof.empty()) j["proof"] = texts_json(t.proof);
  return j;
}

Json board_to_json(const Board& board) {
  Json tasks = Json::array();
  for (const auto& t : board.tasks) tasks.push_back(task_to_json(t));
  Json j{{"next", board.next}, {"tasks", std::move(tasks)}};
  if (!board.history.empty()) {
    Json history = Json::array();
    for (const auto& f : board.history)
      history.push_back(Json{{"id", f.id},
                             {"title", f.title},
                             {"member", f.member},
                             {"ai", f.ai},
                             {"model", f.model},
                             {"effort", f.effort},
                             {"turns", f.turns},
                             {"tokens", f.tokens},
                             {"fails", f.fails},
                             {"ts", f.ts}});
    j["history"] = std::move(history);
  }
  return j;
}

std::string board_compact(const Board& board) { return dump_compact(board_to_json(board)); }
std::string board_file_text(const Board& board) { return dump_pretty(board_to_json(board)); }

std::string board_file_text(const Board& board, TaskTexts& texts) {
  Board rest{.next = board.next, .tasks = {}, .history = board.history};
  std::string text = dump_pretty(board_to_json(rest));
  if (board.tasks.empty()) {
    texts.clear();
    return text;
  }
  // Each task as it prints inside the list: its own pretty text, four blanks further in (a text
  // value never holds a raw line break).
  std::string tasks = "\n  \"tasks\": [\n";
  std::set<uint32_t> present;
  for (size_t i = 0; i < board.tasks.size(); ++i) {
    const Task& t = board.tasks[i];
    present.insert(t.id);
    auto it = texts.find(t.id);
    if (it == texts.end() || it->second.first != t) {
      std::string own = "    " + replace_all(dump_pretty(task_to_json(t)), "\n", "\n    ");
      it = texts.insert_or_assign(t.id, std::pair{t, std::move(own)}).first;
    }
    if (i) tasks += ",\n";
    tasks += it->second.second;
  }
  tasks += "\n  ]";
  std::erase_if(texts, [&](const auto& e) { return !present.contains(e.first); });
  // The first list at the top level is the tasks'; what comes before it is "next" alone.
  const std::string empty = "\n  \"tasks\": []";
  text.replace(text.find(empty), empty.size(), tasks);
  return text;
}

// ---- reading -------------------------------------------------------------------------------------

namespace {

Result<void> wrong(std::string_view key) { return fail("wrong type for " + std::string(key)); }

template <typename T>
Result<void> read_uint(const Node& v, std::string_view key, T& out) {
  if (v.kind != Node::Kind::number || v.number != Node::Number::unsigned_int ||
      v.unsigned_value > std::numeric_limits<T>::max())
    return wrong(key);
  out = static_cast<T>(v.unsigned_value);
  return ok();
}

Result<void> read_text(const Node& v, std::string_view key, std::string& out) {
  if (v.kind != Node::Kind::string) return wrong(key);
  out = v.string;
  return ok();
}

Result<void> read_bool(const Node& v, std::string_view key, bool& out) {
  if (v.kind != Node::Kind::boolean) return wrong(key);
  out = v.boolean;
  return ok();
}

Result<void> read_texts(const Node& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return wrong(key);
  out.clear();
  for (const auto& item : v.items) {
    std::string s;
    TRY(read_text(item, key, s));
    out.push_back(std::move(s));
  }
  return ok();
}

// Each member of an object through `field`; a value that is no object refuses.
template <typename F>
Result<void> each_member(const Node& n, std::string_view what, F&& field) {
  if (!n.is_object()) return wrong(what);
  for (const auto& m : n.members) TRY(field(m.key, m.value));
  return ok();
}

template <typename T, typename F>
Result<void> read_list(const Node& v, std::string_view key, std::vector<T>& out, F&& read_one) {
  if (!v.is_array()) return wrong(key);
  out.clear();
  for (const auto& item : v.items) out.push_back(TRY(read_one(item)));
  return ok();
}

Result<Candidate> read_candidate(const Node& n) {
  Candidate c;
  TRY(each_member(n, "candidate", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "member") return read_text(v, k, c.member);
    if (k == "ai") return read_text(v, k, c.ai);
    if (k == "model") return read_text(v, k, c.model);
    if (k == "effort") return read_text(v, k, c.effort);
    return ok();
  }));
  return c;
}

Result<Attempt> read_attempt(const Node& n) {
  Attempt a;
  TRY(each_member(n, "attempt", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "agent") return read_text(v, k, a.agent);
    if (k == "name") return read_text(v, k, a.name);
    if (k == "ai") return read_text(v, k, a.ai);
    if (k == "model") return read_text(v, k, a.model);
    if (k == "effort") return read_text(v, k, a.effort);
    if (k == "state") return read_text(v, k, a.state);
    if (k == "checks") return read_text(v, k, a.checks);
    if (k == "fails") return read_uint(v, k, a.fails);
    if (k == "note") return read_text(v, k, a.note);
    if (k == "stat") return read_text(v, k, a.stat);
    return ok();
  }));
  return a;
}

Result<Best> read_best(const Node& n) {
  Best b;
  TRY(each_member(n, "best", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "candidates") return read_list(v, k, b.candidates, read_candidate);
    if (k == "attempts") return read_list(v, k, b.attempts, read_attempt);
    if (k == "ask") return read_bool(v, k, b.ask);
    if (k == "winner") return read_text(v, k, b.winner);
    if (k == "why") return read_text(v, k, b.why);
    if (k == "by") return read_text(v, k, b.by);
    if (k == "asked") return read_bool(v, k, b.asked);
    return ok();
  }));
  return b;
}

Result<Task> read_task(const Node& n) {
  Task t;
  TRY(each_member(n, "task", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "id") return read_uint(v, k, t.id);
    if (k == "title") return read_text(v, k, t.title);
    if (k == "detail") return read_text(v, k, t.detail);
    if (k == "status") return read_text(v, k, t.status);
    if (k == "assignee") return read_text(v, k, t.assignee);
    if (k == "deps")
      return read_list(v, k, t.deps, [](const Node& d) -> Result<uint32_t> {
        uint32_t x = 0;
        TRY(read_uint(d, "deps", x));
        return x;
      });
    if (k == "note") return read_text(v, k, t.note);
    if (k == "by") return read_text(v, k, t.by);
    if (k == "created") return read_uint(v, k, t.created);
    if (k == "updated") return read_uint(v, k, t.updated);
    if (k == "checks") return read_text(v, k, t.checks);
    if (k == "model") return read_text(v, k, t.model);
    if (k == "model_ai") return read_text(v, k, t.model_ai);
    if (k == "effort") return read_text(v, k, t.effort);
    if (k == "why_model") return read_text(v, k, t.why_model);
    if (k == "need") return read_text(v, k, t.need);
    if (k == "turns") return read_uint(v, k, t.turns);
    if (k == "tokens") return read_uint(v, k, t.tokens);
    if (k == "fails") return read_uint(v, k, t.fails);
    if (k == "doing_since") return read_uint(v, k, t.doing_since);
    if (k == "worked_by") return read_text(v, k, t.worked_by);
    if (k == "worked_at") return read_uint(v, k, t.worked_at);
    if (k == "quiet_turns") return read_uint(v, k, t.quiet_turns);
    if (k == "best") {
      if (v.is_null()) {
        t.best.reset();
        return ok();
      }
      t.best = TRY(read_best(v));
      return ok();
    }
    if (k == "pr") return read_bool(v, k, t.pr);
    if (k == "open_to") return read_texts(v, k, t.open_to);
    if (k == "proof") return read_texts(v, k, t.proof);
    return ok();
  }));
  return t;
}

Result<Finished> read_finished(const Node& n) {
  Finished f;
  TRY(each_member(n, "history", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "id") return read_uint(v, k, f.id);
    if (k == "title") return read_text(v, k, f.title);
    if (k == "member") return read_text(v, k, f.member);
    if (k == "ai") return read_text(v, k, f.ai);
    if (k == "model") return read_text(v, k, f.model);
    if (k == "effort") return read_text(v, k, f.effort);
    if (k == "turns") return read_uint(v, k, f.turns);
    if (k == "tokens") return read_uint(v, k, f.tokens);
    if (k == "fails") return read_uint(v, k, f.fails);
    if (k == "ts") return read_uint(v, k, f.ts);
    return ok();
  }));
  return f;
}

Result<Board> read_board(const Node& n) {
  Board b;
  TRY(each_member(n, "board", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "next") return read_uint(v, k, b.next);
    if (k == "tasks") return read_list(v, k, b.tasks, read_task);
    if (k == "history") return read_list(v, k, b.history, read_finished);
    return ok();
  }));
  return b;
}

}  // namespace

Result<Board> board_from_json(const Json& value) { return read_board(strict_from_json(value)); }
Result<Task> task_from_json(const Json& value) { return read_task(strict_from_json(value)); }

Result<Board> board_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  auto node = parse_strict_json(text, {.duplicates = Duplicates::reject});
  if (!node) return fail(node.error().text());
  return read_board(*node);
}

// ---- the file ------------------------------------------------------------------------------------

Result<fs::path> board_path(const fs::path& data_dir, std::string_view team) {
  return config::id_file_path(data_dir / "boards", team, ".json");
}

namespace {

enum class FileState { missing, unreadable, fine };

FileState read_board_file(const fs::path& path, Board& out) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return FileState::missing;
  auto text = read_file(path);
  if (!text) return FileState::unreadable;
  auto board = board_from_text(*text);
  if (!board) return FileState::unreadable;
  out = std::move(*board);
  return FileState::fine;
}

}  // namespace

Board load_board(const fs::path& data_dir, std::string_view team) {
  Board board;
  auto path = board_path(data_dir, team);
  if (path) read_board_file(*path, board);
  return board;
}

namespace {

// save_board with the file's text made already.
// `known`: the text last read or written here, which read as a board then.
Result<void> save_board_text(const fs::path& data_dir, std::string_view team, const std::string& text,
                             uint64_t now_secs, const std::optional<std::string>& known = std::nullopt) {
  auto path = TRY(board_path(data_dir, team));
  // Keep what the owner may still want from a damaged board before it is replaced.
  return replace_document(
      path, text, [&](std::string_view old) { return (known && old == *known) || board_from_text(old).has_value(); },
      static_cast<int64_t>(now_secs) * 1000);
}

}  // namespace

Result<void> save_board(const fs::path& data_dir, std::string_view team, const Board& board, uint64_t now_secs) {
  return save_board_text(data_dir, team, board_file_text(board), now_secs);
}

// ---- the store -----------------------------------------------------------------------------------

State& state_of(app::AppState& state) { return state.board_area.get(); }

namespace {

std::shared_ptr<BoardStore> store_of(app::AppState& state, std::string_view team) {
  auto stores = state_of(state).stores.lock();
  auto it = stores->find(team);
  if (it == stores->end()) it = stores->emplace(std::string(team), std::make_shared<BoardStore>()).first;
  return it->second;
}

// Brings the store's board up to the file unless a change of its own waits to be written: the
// file is read as every operation read it before, and parsed again only when it changed.
void refresh(BoardStore& store, const fs::path& path) REQUIRES(store.lock) {
  if (store.board && store.written != store.version) return;
  auto read = read_file(path);
  std::optional<std::string> text;
  if (read) text = std::move(*read);
  if (store.board && text == store.file_text) return;
  Board board;
  if (text)
    if (auto parsed = board_from_text(*text)) board = std::move(*parsed);
  // The page is told of the board as it was first read; later reads of a file changed under the store
  // go with the next change.
  if (!store.sent) {
    store.sent.emplace();
    for (const auto& t : board.tasks) store.sent->emplace(t.id, t);
  }
  store.board = std::move(board);
  store.file_text = std::move(text);
}

// One round of the store's writer: the newest board, written with no lock held.
Result<void> write_round(app::AppState& state, BoardStore& store, std::string_view team) EXCLUDES(store.lock) {
  Board board;
  uint64_t version = 0;
  std::optional<std::string> known;
  {
    MutexLock g(store.lock);
    board = *store.board;
    version = store.version;
    known = store.file_text;
  }
  std::string text;
  {
    MutexLock g(store.texts_lock);
    text = board_file_text(board, store.texts);
  }
  auto saved = save_board_text(state.data_dir, team, text, now_ms(state) / 1000, known);
  MutexLock g(store.lock);
  store.written = version;
  if (saved) {
    store.file_text = std::move(text);
  } else if (store.version == version) {
    // Nothing newer to write: the file is what the board is again, as when every change was
    // read back from it.
    store.board.reset();
    store.file_text.reset();
  }
  return saved;
}

}  // namespace

Board current_board(app::AppState& state, std::string_view team) {
  auto path = board_path(state.data_dir, team);
  if (!path) return Board{};
  auto store = store_of(state, team);
  MutexLock g(store->lock);
  refresh(*store, *path);
  return *store->board;
}

Result<Board> change_stored_board(app::AppState& state, std::string_view team, const StoreChange& change) {
  auto path = TRY(board_path(state.data_dir, team));
  auto store = store_of(state, team);
  Board board;
  {
    MutexLock g(store->lock);
    refresh(*store, path);
    board = *store->board;
    if (!TRY(change(board))) return board;
    store->board = board;
    ++store->version;
  }
  // Answered only once a write that holds this change has ended, whoever wrote it.
  Result<void> saved = save_newest(store->saves, [&]() -> Result<void> { return write_round(state, *store, team); });
  if (!saved) return std::unexpected(saved.error());
  return board;
}

// ---- the page and the runner ---------------------------------------------------------------------

void emit_board(app::AppState& state, std::string_view team, const Board& board) {
  uint64_t seq = 0;
  if (board_path(state.data_dir, team)) {
    auto store = store_of(state, team);
    MutexLock g(store->lock);
    store->sent.emplace();
    for (const auto& t : board.tasks) store->sent->emplace(t.id, t);
    seq = ++store->sent_seq;
  }
  app::emit(state, "board", Json{{"team", std::string(team)}, {"board", board_to_json(board)}, {"seq", seq}});
}

void emit_board_change(app::AppState& state, std::string_view team) {
  auto path = board_path(state.data_dir, team);
  if (!path) return;
  auto store = store_of(state, team);
  Json tasks = Json::array();
  Json removed = Json::array();
  uint64_t seq = 0;
  {
    MutexLock g(store->lock);
    if (!store->board) refresh(*store, *path);
    auto& sent = *store->sent;
    std::set<uint32_t> present;
    for (const auto& t : store->board->tasks) {
      present.insert(t.id);
      auto it = sent.find(t.id);
      if (it != sent.end() && it->second == t) continue;
      tasks.push_back(task_to_json(t));
      sent.insert_or_assign(t.id, t);
    }
    for (auto it = sent.begin(); it != sent.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      removed.push_back(it->first);
      it = sent.erase(it);
    }
    if (tasks.empty() && removed.empty()) return;
    seq = ++store->sent_seq;
  }
  Json change{{"team", std::string(team)}, {"seq", seq}, {"tasks", std::move(tasks)}, {"removed", std::move(removed)}};
  app::emit(state, "board_change", change);
}

Json board_get_answer(app::AppState& state, std::string_view team) {
  auto path = board_path(state.data_dir, team);
  if (!path) return board_to_json(Board{});
  auto store = store_of(state, team);
  Board board;
  uint64_t seq = 0;
  {
    MutexLock g(store->lock);
    refresh(*store, *path);
    board = *store->board;
    seq = store->sent_seq;
  }
  Json answer = board_to_json(board);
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
