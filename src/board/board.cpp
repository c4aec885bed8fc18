#include "board/board.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>

#include "app/state.hpp"
#include "board/state.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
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

namespace {

Json history_json(const std::vector<Finished>& list) {
  Json history = Json::array();
  for (const auto& f : list)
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
  return history;
}

}  // namespace

Json board_to_json(const Board& board) {
  Json tasks = Json::array();
  for (const auto& t : board.tasks) tasks.push_back(task_to_json(t));
  Json j{{"next", board.next}, {"tasks", std::move(tasks)}};
  if (!board.history.empty()) j["history"] = history_json(board.history);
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

// ---- the file and its journal --------------------------------------------------------------------

Result<fs::path> board_path(const fs::path& data_dir, std::string_view team) {
  return config::id_file_path(data_dir / "boards", team, ".json");
}

Result<fs::path> journal_path(const fs::path& data_dir, std::string_view team) {
  return config::id_file_path(data_dir / "boards", team, ".journal");
}

namespace {

// One line of the journal: a change's record, or (with `base`) the file's text the records after
// `seq` build on.
struct Record {
  std::optional<std::string> base;
  uint64_t seq = 0;
  uint32_t next = 0;
  std::vector<Task> tasks;  // changed or added, whole
  std::vector<uint32_t> removed;
  std::optional<std::vector<uint32_t>> order;  // when adding at the end does not give it
  std::optional<std::vector<Finished>> history;
};

std::string text_key(const std::optional<std::string>& file) { return file ? sha256_hex(*file) : ""; }

Json numbers_json(const std::vector<uint32_t>& list) {
  Json a = Json::array();
  for (auto n : list) a.push_back(n);
  return a;
}

std::string base_line(std::string_view key, uint64_t seq) {
  return dump_compact(Json{{"base", std::string(key)}, {"seq", seq}}) + "\n";
}

std::string record_line(const Record& r) {
  Json tasks = Json::array();
  for (const auto& t : r.tasks) tasks.push_back(task_to_json(t));
  Json j{{"seq", r.seq}, {"next", r.next}, {"tasks", std::move(tasks)}, {"removed", numbers_json(r.removed)}};
  if (r.order) j["order"] = numbers_json(*r.order);
  if (r.history) j["history"] = history_json(*r.history);
  return dump_compact(j) + "\n";
}

Result<std::vector<uint32_t>> read_numbers(const Node& v, std::string_view key) {
  std::vector<uint32_t> out;
  TRY(read_list(v, key, out, [&](const Node& n) -> Result<uint32_t> {
    uint32_t x = 0;
    TRY(read_uint(n, key, x));
    return x;
  }));
  return out;
}

Result<Record> read_record(std::string_view line) {
  auto node = parse_strict_json(line, {.duplicates = Duplicates::reject});
  if (!node) return fail(node.error().text());
  Record r;
  bool has_seq = false;
  TRY(each_member(*node, "journal", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "base") {
      r.base.emplace();
      return read_text(v, k, *r.base);
    }
    if (k == "seq") {
      has_seq = true;
      return read_uint(v, k, r.seq);
    }
    if (k == "next") return read_uint(v, k, r.next);
    if (k == "tasks") return read_list(v, k, r.tasks, read_task);
    if (k == "removed") {
      r.removed = TRY(read_numbers(v, k));
      return ok();
    }
    if (k == "order") {
      r.order = TRY(read_numbers(v, k));
      return ok();
    }
    if (k == "history") {
      r.history.emplace();
      return read_list(v, k, *r.history, read_finished);
    }
    return ok();
  }));
  if (!has_seq) return fail("no seq");
  return r;
}

void apply_record(Board& b, const Record& r) {
  for (const auto& t : r.tasks) {
    if (Task* at = find_task(b, t.id))
      *at = t;
    else
      b.tasks.push_back(t);
  }
  if (!r.removed.empty()) {
    std::set<uint32_t> gone(r.removed.begin(), r.removed.end());
    std::erase_if(b.tasks, [&](const Task& t) { return gone.contains(t.id); });
  }
  if (r.order) {
    std::map<uint32_t, size_t> place;
    for (size_t i = 0; i < r.order->size(); ++i) place.emplace((*r.order)[i], i);
    std::stable_sort(b.tasks.begin(), b.tasks.end(), [&](const Task& x, const Task& y) {
      auto px = place.find(x.id), py = place.find(y.id);
      return (px == place.end() ? place.size() : px->second) < (py == place.end() ? place.size() : py->second);
    });
  }
  b.next = r.next;
  if (r.history) b.history = *r.history;
}

bool same_order(const Board& a, const Board& b) {
  return std::equal(a.tasks.begin(), a.tasks.end(), b.tasks.begin(), b.tasks.end(),
                    [](const Task& x, const Task& y) { return x.id == y.id; });
}

// What `board` changed of `before`: the tasks changed or added, those removed, the order when adding
// at the end does not give it, the history when it changed. Tasks in the same place are compared
// pairwise; the rest by number.
Record record_between(const Board& before, const Board& board, uint64_t seq) {
  Record r{.seq = seq, .next = board.next};
  size_t i = 0;
  for (; i < before.tasks.size() && i < board.tasks.size() && before.tasks[i].id == board.tasks[i].id; ++i)
    if (before.tasks[i] != board.tasks[i]) r.tasks.push_back(board.tasks[i]);
  std::map<uint32_t, const Task*> rest;
  for (size_t k = i; k < before.tasks.size(); ++k) rest.emplace(before.tasks[k].id, &before.tasks[k]);
  for (size_t k = i; k < board.tasks.size(); ++k) {
    const Task& t = board.tasks[k];
    auto it = rest.find(t.id);
    if (it == rest.end() || *it->second != t) r.tasks.push_back(t);
    if (it != rest.end()) rest.erase(it);
  }
  for (const auto& [id, _] : rest) r.removed.push_back(id);
  if (before.history != board.history) r.history = board.history;
  return r;
}

// The same when only the tasks numbered in `touched` may differ.
Record record_for(const Board& before, const Board& board, const std::set<uint32_t>& touched, uint64_t seq) {
  Record r{.seq = seq, .next = board.next};
  for (uint32_t id : touched) {
    const Task* now = find_task(board, id);
    const Task* was = find_task(before, id);
    if (!now) {
      if (was) r.removed.push_back(id);
    } else if (!was || *was != *now) {
      r.tasks.push_back(*now);
    }
  }
  if (before.history != board.history) r.history = board.history;
  return r;
}

bool changes_nothing(const Record& r, const Board& before) {
  return r.tasks.empty() && r.removed.empty() && !r.order && !r.history && r.next == before.next;
}

// A reading of a file that is not followed through a link and never waits (a pipe at the name).
std::optional<std::string> read_plain(const fs::path& path) { return read_plain_file(path); }

std::optional<std::string> read_board_text(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<void> sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  Result<void> r = ok();
  if (::fsync(fd) != 0) r = fail(errno_text(errno));
  ::close(fd);
  return r;
}

// What a file's status says of its text: it changed when this did (a write in place moves its
// times, a write through a rename its inode).
FileStamp stamp_of(const fs::path& path, bool follow) {
  constexpr int64_t ns_per_s = 1000000000;
  struct stat st{};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
  return {.there = true,
          .device = static_cast<uint64_t>(st.st_dev),
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<uint64_t>(st.st_size),
          .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * ns_per_s + st.st_mtim.tv_nsec,
          .changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * ns_per_s + st.st_ctim.tv_nsec};
}
FileStamp file_stamp(const fs::path& path) { return stamp_of(path, true); }
FileStamp journal_stamp(const fs::path& path) { return stamp_of(path, false); }

struct OnDisk {
  std::optional<std::string> file;
  std::optional<std::string> journal;
  FileStamp file_stamp, journal_stamp;  // taken before each was read
};

// The file and the journal as one: both are read again when the file moved meanwhile (a whole
// write behind replaces it, then cuts the journal).
OnDisk read_on_disk(const fs::path& file, const fs::path& journal) {
  OnDisk d;
  for (int tries = 0; tries < 4; ++tries) {
    d.file_stamp = file_stamp(file);
    d.journal_stamp = journal_stamp(journal);
    d.file = read_board_text(file);
    d.journal = read_plain(journal);
    // Only a plain file is read again (a pipe at the name gives its text once).
    const FileStamp again = file_stamp(file);
    if (again == d.file_stamp || !fs::is_regular_file(file)) break;
  }
  return d;
}

}  // namespace

Replayed replay_journal(const std::optional<std::string>& file, std::string_view journal) {
  Replayed out;
  if (file)
    if (auto b = board_from_text(*file)) {
      out.board = std::move(*b);
      out.file_reads = true;
    }
  out.key = text_key(file);
  std::vector<Record> lines;
  out.clean = true;
  for (size_t at = 0; at < journal.size();) {
    size_t end = journal.find('\n', at);
    auto r = end == std::string_view::npos ? Result<Record>(fail("torn")) : read_record(journal.substr(at, end - at));
    if (!r) {
      // A line cut short by a stop, or anything after it: no record past it is taken.
      out.clean = false;
      break;
    }
    out.seq = std::max(out.seq, r->seq);
    lines.push_back(std::move(*r));
    at = end + 1;
  }
  std::optional<uint64_t> from;
  for (const auto& r : lines)
    if (r.base && *r.base == out.key) from = r.seq;
  if (!from) return out;
  out.based = true;
  uint64_t last = *from;
  for (const auto& r : lines) {
    if (r.base || r.seq <= last) continue;
    apply_record(out.board, r);
    last = r.seq;
    ++out.applied;
  }
  return out;
}

Board load_board(const fs::path& data_dir, std::string_view team) {
  auto path = board_path(data_dir, team);
  if (!path) return Board{};
  auto disk = read_on_disk(*path, *journal_path(data_dir, team));
  return replay_journal(disk.file, disk.journal.value_or("")).board;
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
  store.file_stamp = disk.file_stamp;
  store.journal_stamp = disk.journal_stamp;
  store.journal_based = read.based;
  store.journal_clean = read.clean;
  store.journal_changes = static_cast<uint32_t>(read.applied);
  store.journal_seq = std::max(store.journal_seq, read.seq);
  store.version = store.written = std::max(store.version, read.seq);
}

enum class Appended { done, not_plain, cut };

// Appends `lines` to the journal in one write and syncs them. A journal that is a link, has another
// name or is no plain file is never written through. `made_after`: the count of cuts the lines were
// made after; nothing is appended when the journal was cut since.
Result<Appended> append_journal(BoardStore& store, const fs::path& path, std::string_view lines,
                                std::optional<uint64_t> made_after = std::nullopt) EXCLUDES(store.files_lock) {
  int fd = -1;
  bool made = false;
  {
    // lock-scope: a line goes in whole, and never while the journal is cut after a whole write
    MutexLock f(store.files_lock);
    if (made_after && *made_after != store.journal_cuts) return Appended::cut;
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
      made = fd >= 0;
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EEXIST) return Appended::not_plain;
      return fail(errno_text(errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      return Appended::not_plain;
    }
    if (auto written = write_fd(fd, lines); !written) {
      ::close(fd);
      return std::unexpected(written.error());
    }
  }
  Result<void> synced = ok();
  if (::fdatasync(fd) != 0) synced = fail(errno_text(errno));
  if (::close(fd) != 0 && synced) synced = fail(errno_text(errno));
  // A journal made now is only there after a crash once its folder is synced too.
  if (synced && made) synced = sync_folder(path.parent_path());
  if (!synced) return std::unexpected(synced.error());
  return Appended::done;
}

// After a whole write as of change `seq`: the journal keeps `marker` and the changes after `seq`,
// or is emptied when there are none; one that is no plain file is replaced, never written through.
// Gives its text (none when there is no journal).
Result<std::optional<std::string>> cut_journal(const fs::path& path, const std::string& marker, uint64_t seq) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return std::nullopt;
  std::string kept;
  if (auto text = read_plain(path)) {
    std::string_view all(*text);
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string_view::npos) break;
      auto r = read_record(all.substr(at, end - at));
      if (!r) break;
      if (!r->base && r->seq > seq) kept += all.substr(at, end + 1 - at);
      at = end + 1;
    }
  }
  if (kept.empty() && fs::is_regular_file(status)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    bool emptied = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                   ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (emptied) return std::string();
  }
  std::string text = kept.empty() ? "" : marker + kept;
  // The rename replaces whatever was at the name.
  TRY(write_file_atomic(path, text));
  return text;
}

enum class SettleFor { behind, writer };

// Writes the board whole as the store holds it and cuts the journal to the changes made after;
// gives the change it was written as of. A line naming the new text goes into the journal before
// the file moves, so a stop at any step leaves a file and journal that give the board. One at a
// time per project; for the store's writer the board written is also what the file and journal hold.
Result<uint64_t> settle(app::AppState& state, BoardStore& store, std::string_view team, SettleFor who)
    EXCLUDES(store.lock) {
  const Paths paths = TRY(paths_of(state.data_dir, team));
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
  TRY(save_board_text(state.data_dir, team, text, now_secs, known));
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
    const int64_t now = state.clock->monotonic_ms();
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
  auto began = state.workers.start("board files", [at = &state](std::stop_token stop) { settle_loop(*at, stop); });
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
      const int64_t now = state.clock->monotonic_ms();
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
  const Paths paths = TRY(paths_of(state.data_dir, team));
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
  auto paths = paths_of(state.data_dir, team);
  if (!paths) return std::make_shared<const Board>();
  auto store = store_of(state, team);
  MutexLock g(store->lock);
  refresh(*store, *paths);
  return store->board;
}

Board current_board(app::AppState& state, std::string_view team) { return *board_now(state, team); }

Result<std::shared_ptr<const Board>> change_stored_board(app::AppState& state, std::string_view team,
                                                         const StoreChange& change) {
  auto paths = TRY(paths_of(state.data_dir, team));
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
  auto paths = TRY(paths_of(state.data_dir, team));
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
  if (board_path(state.data_dir, team)) {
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
  auto paths = paths_of(state.data_dir, team);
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

Json board_get_answer(app::AppState& state, std::string_view team) {
  auto paths = paths_of(state.data_dir, team);
  if (!paths) return board_to_json(Board{});
  auto store = store_of(state, team);
  std::shared_ptr<const Board> board;
  uint64_t seq = 0;
  {
    MutexLock g(store->lock);
    refresh(*store, *paths);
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
