// The board's records and their JSON form: the file's text, board_get's and the strict readers.
// The file and its journal are journal.cpp's, the project's store store.cpp's.
#include "board/board.hpp"

#include <set>

#include "board/form.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"

namespace molvane::board {

using namespace form;

std::string task_code(uint32_t id) { return "T" + std::to_string(id); }

// Returns the first task with the id, or null when there is none. The pointer leads into
// board.tasks, so adding or removing tasks can leave it dangling; look the task up again after
// such a change.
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

// ---- writing -------------------------------------------------------------------------------------

namespace {

Json texts_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Unlike the task's own optional keys, these are written even when empty, zero or false. The key
// names have to stay the same as in read_candidate, read_attempt and read_best: those skip a key
// they don't know, so a name changed on one side only would lose its value without an error.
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

// The keys in the first block are always written; the later ones only when they hold something. A
// key left out leaves the field of a freshly read Task at its default, so writing and reading back
// gives the same task only while those defaults are empty, zero or false. A new field needs a line
// here and one in read_task.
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
  if (t.handout) j["handout"] = t.handout;
  text("handout_to", t.handout_to);
  if (t.handout_answered) j["handout_answered"] = true;
  // Written whenever the record exists, even if all its lists and texts are empty, because its
  // presence alone tells a several-ways task from a plain one.
  if (t.best) j["best"] = best_json(*t.best);
  if (t.pr) j["pr"] = true;
  if (!t.open_to.empty()) j["open_to"] = texts_json(t.open_to);
  if (!t.proof.empty()) j["proof"] = texts_json(t.proof);
  return j;
}

Json form::history_json(const std::vector<Finished>& list) {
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

// The history key is left out when there are no finished tasks, while "tasks" is written even when
// empty; the cached board_file_text relies on that empty list as its placeholder.
Json board_to_json(const Board& board) {
  Json tasks = Json::array();
  for (const auto& t : board.tasks) tasks.push_back(task_to_json(t));
  Json j{{"next", board.next}, {"tasks", std::move(tasks)}};
  if (!board.history.empty()) j["history"] = history_json(board.history);
  return j;
}

std::string board_compact(const Board& board) { return dump_compact(board_to_json(board)); }
std::string board_file_text(const Board& board) { return dump_pretty(board_to_json(board)); }

// Prints again only the tasks that differ from their copy in `texts`, and joins them with the kept
// text of the rest. `texts` maps a task id to the task as last printed and its indented text; it
// is updated here, so passing the same map to the next call is what saves the work.
std::string board_file_text(const Board& board, TaskTexts& texts) {
  // The board without its tasks, so that the dump supplies everything around the list and an empty
  // "tasks" list marks the place to fill.
  Board rest{.next = board.next, .tasks = {}, .history = board.history};
  std::string text = dump_pretty(board_to_json(rest));
  // With no tasks the dump is already the final text, and no kept entry can be of use any more.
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
    // Compares the whole task, not its `updated` time, so a change that leaves the time alone is
    // still printed. This needs Task's comparison to cover each field that task_to_json writes; a
    // field it passed over would keep its old text in the file.
    if (it == texts.end() || it->second.first != t) {
      // The replacement indents only what follows a line break, so the first line gets its four
      // blanks from the prefix. A line printed with two blanks, such as the one for "id", ends up
      // with six.
      std::string own = "    " + replace_all(dump_pretty(task_to_json(t)), "\n", "\n    ");
      // Keeps a copy of the task beside its text for the next comparison, and points `it` at the
      // new entry so that the append below works the same for kept and fresh text.
      it = texts.insert_or_assign(t.id, std::pair{t, std::move(own)}).first;
    }
    // The comma goes before every task but the first, since JSON allows none after the last.
    if (i) tasks += ",\n";
    tasks += it->second.second;
  }
  tasks += "\n  ]";
  // Drops the texts of tasks that have left the board; without this the map would keep growing as
  // tasks come and go.
  std::erase_if(texts, [&](const auto& e) { return !present.contains(e.first); });
  // The first list at the top level is the tasks'; what comes before it is "next" alone.
  const std::string empty = "\n  \"tasks\": []";
  // The searched text must match dump_pretty's layout to the character: two blanks of indent, one
  // after the colon, and "[]" for an empty list. If that layout changes, find returns npos and
  // replace throws std::out_of_range, so change them together.
  text.replace(text.find(empty), empty.size(), tasks);
  return text;
}

// ---- reading -------------------------------------------------------------------------------------

Result<void> form::wrong(std::string_view key) { return fail("wrong type for " + std::string(key)); }

// Converts nothing: a number or a null is refused with an error naming the key, and `out` is then
// left as it was.
Result<void> form::read_text(const Node& v, std::string_view key, std::string& out) {
  if (v.kind != Node::Kind::string) return wrong(key);
  out = v.string;
  return ok();
}

namespace {

// Takes only true or false; a 0, a 1 or the text "true" is an error.
Result<void> read_bool(const Node& v, std::string_view key, bool& out) {
  if (v.kind != Node::Kind::boolean) return wrong(key);
  out = v.boolean;
  return ok();
}

// Replaces what `out` held. A wrong item ends the reading with the items before it already stored:
// ["a", 3] leaves "a" in `out` and returns an error that names the list's key, not the position.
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

// Strict about the type of the keys it knows and lenient about the rest: an unknown key is
// accepted and dropped, so it is gone once the record is written again, and a missing one leaves
// the field at its default. The other record readers below follow the same pattern.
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

// Checks types, not meanings: `state` and `checks` take any text, so code that compares them has
// to cope with a value it doesn't know.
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

}  // namespace

// No key is required: an object holding only "id" gives a task with that id and defaults
// elsewhere. A caller that needs a title or a known status has to test for it.
Result<Task> form::read_task(const Node& n) {
  Task t;
  TRY(each_member(n, "task", [&](const std::string& k, const Node& v) -> Result<void> {
    if (k == "id") return read_uint(v, k, t.id);
    if (k == "title") return read_text(v, k, t.title);
    if (k == "detail") return read_text(v, k, t.detail);
    if (k == "status") return read_text(v, k, t.status);
    if (k == "assignee") return read_text(v, k, t.assignee);
    // read_list wants a reader that returns the value, while read_uint fills an argument, so this
    // lambda bridges the two. The fixed "deps" makes a wrong item's error name the list.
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
    if (k == "handout") return read_uint(v, k, t.handout);
    if (k == "handout_to") return read_text(v, k, t.handout_to);
    if (k == "handout_answered") return read_bool(v, k, t.handout_answered);
    // A null means no several-ways record, the same as leaving the key out, which is what
    // task_to_json does. An empty object is different: it sets a record with default values.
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

// Reads one entry of the list history_json writes; the keys of the two must be kept in step.
Result<Finished> form::read_finished(const Node& n) {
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

namespace {

// Looks at types only. Whether ids are unique, `deps` name existing tasks or `next` lies above the
// ids in use is not tested here.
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

// Goes through the same node readers as the file's text, so a value already parsed meets the same
// type rules.
Result<Board> board_from_json(const Json& value) { return read_board(strict_from_json(value)); }
Result<Task> task_from_json(const Json& value) { return read_task(strict_from_json(value)); }

Result<Board> board_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  // Repeated keys are refused because the readers assign key by key: with two "status" entries in
  // one task, the later would silently replace the earlier.
  auto node = parse_strict_json(text, {.duplicates = Duplicates::reject});
  if (!node) return fail(node.error().text());
  return read_board(*node);
}

}  // namespace molvane::board
