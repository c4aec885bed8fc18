/*
 * Keeps one goal record per project in memory, mirrors the records in goals.json and builds the
 * texts for the round that nudges the boss. load_goals fills the map at start-up; set_goal_state
 * and clear_goal change it under the goals lock, let go of the lock and call save_goals, which
 * writes the file and emits a snapshot. The later functions only read the board, the event log and
 * the held messages to tell whether work went on and what the nudge should say.
 */
#include "coord/goal.hpp"

#include <limits>

#include "board/board.hpp"
#include "coord/state.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/events.hpp"
#include "runner/held.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"

namespace molvane::coord {

using app::AppState;
using coord::Goal;

// ---- goals.json ----------------------------------------------------------------------------------

std::string goals_file_text(const std::map<std::string, Goal>& goals) {
  Json doc = Json::object();
  for (const auto& [team, g] : goals) {
    Json rec = Json::object();
    rec["state"] = g.state;
    rec["rounds"] = g.rounds;
    rec["note"] = g.note;
    rec["releases"] = g.releases;
    rec["verifier"] = g.verifier;
    rec["failed_checks"] = g.failed_checks;
    doc[team] = std::move(rec);
  }
  return dump_compact(doc);
}

// All or nothing: one bad field in one project refuses the whole text, so a caller gets either a
// full map or none. A field that is absent keeps the default of Goal, and an unknown field is
// passed over whatever its type.
Result<std::map<std::string, Goal>> read_goals_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("goals.json is not UTF-8");
  auto parsed = parse_strict_json(text);
  if (!parsed) return fail(parsed.error().text());
  if (!parsed->is_object()) return fail("goals.json is not an object");
  std::map<std::string, Goal> out;
  for (const auto& member : parsed->members) {
    const StrictNode& rec = member.value;
    if (!rec.is_object()) return fail("a goal record is not an object");
    Goal g;
    for (const auto& field : rec.members) {
      const StrictNode& v = field.value;
      auto text_field = [&](std::string& into) -> Result<void> {
        if (v.kind != StrictNode::Kind::string) return fail(field.key + " is not a text");
        into = v.string;
        return ok();
      };
      // The range test comes before the cast, which would otherwise wrap: 4294967296 is one above
      // the uint32_t maximum and would turn into 0. It is refused instead.
      auto count_field = [&](uint32_t& into) -> Result<void> {
        if (v.kind != StrictNode::Kind::number || v.number != StrictNode::Number::unsigned_int ||
            v.unsigned_value > std::numeric_limits<uint32_t>::max())
          return fail(field.key + " is not a count");
        into = static_cast<uint32_t>(v.unsigned_value);
        return ok();
      };
      // TRY leaves read_goals_text at the first field that fails, so the half-filled map is
      // dropped.
      if (field.key == "state") TRY(text_field(g.state));
      if (field.key == "note") TRY(text_field(g.note));
      if (field.key == "verifier") TRY(text_field(g.verifier));
      if (field.key == "rounds") TRY(count_field(g.rounds));
      if (field.key == "releases") TRY(count_field(g.releases));
      if (field.key == "failed_checks") TRY(count_field(g.failed_checks));
    }
    out[member.key] = std::move(g);
  }
  return out;
}

// The reference points into the map, so it must not be used after the lock is released: clear_goal
// may erase the record.
Goal& goal_entry(std::map<std::string, Goal>& goals, const std::string& team) { return goals[team]; }

// Call it without the goals lock held, since it takes that lock itself, both for the file's text
// and for the snapshot.
void save_goals(AppState& state) {
  State& cs = coord::state_of(state);
  // One writer at a time, outside the goals' lock: a save asked for meanwhile is written by the
  // running one in one more round, so the file always ends with the newest map.
  save_newest(cs.goals_saves, [&] {
    const fs::path file = facts_of(state).data_dir / "goals.json";
    // Set by load_goals when the file was there but could not be read. The file is tried again
    // before anything is written; if that fails too, the save gives up with a log entry, because
    // writing now would replace goals nobody has seen.
    if (cs.goals_unread.load()) {
      auto old = read_file(file);
      if (!old) {
        log_failed_write("goals.json", Result<void>(fail(old.error())));
        return;
      }
      // The file's goals of projects the desk has none of yet come first.
      if (auto kept = read_goals_text(*old)) {
        auto goals = cs.goals.lock();
        // try_emplace leaves existing records alone: with A in memory and A and B in the file,
        // only B is taken over, so newer state is not overwritten by the file's.
        for (auto& [team, goal] : *kept) goals->try_emplace(team, std::move(goal));
      }
      // Cleared even when the text did not parse, as replace_document below then keeps the old
      // file aside.
      cs.goals_unread = false;
    }
    // The lock lasts only for this statement; the slower file write after it runs without the
    // lock.
    std::string text = goals_file_text(*cs.goals.lock());
    // A goals.json that does not read is kept aside, not replaced without a copy.
    log_failed_write("goals.json",
                     replace_document(file, text, [](std::string_view old) { return read_goals_text(old).has_value(); },
                                      facts_of(state).clock->now_ms(), {.sync = false}));
  });
  // Sent even when the write failed, since the snapshot shows the records in memory, not the file.
  app::emit(state, "goals", goals_snapshot(state));
}

void clear_goal(AppState& state, const std::string& team) {
  // The temporary lock ends with this statement, before save_goals takes it again.
  coord::state_of(state).goals.lock()->erase(team);
  save_goals(state);
}

// The goals are copied before the configuration is locked, so the two locks are not held together
// here. The configuration decides the rows: a project without a record still gets one, with empty
// texts and 0 rounds, and a record whose project is no longer configured is left out.
Json goals_snapshot(AppState& state) {
  std::map<std::string, Goal> goals = coord::state_of(state).goals.copy();
  struct Row {
    std::string id;
    bool on;
    uint32_t max;
  };
  std::vector<Row> rows;
  {
    auto cfg = facts_of(state).config.lock();
    // A limit of 0 is shown as 1, as count_held_release also treats it.
    for (const auto& t : cfg->teams) rows.push_back({t.id, t.autopilot, t.autopilot_max == 0 ? 1 : t.autopilot_max});
  }
  Json out = Json::object();
  for (const auto& row : rows) {
    Json rec = Json::object();
    rec["on"] = row.on;
    rec["max"] = row.max;
    auto it = goals.find(row.id);
    rec["state"] = it == goals.end() ? "" : it->second.state;
    rec["rounds"] = it == goals.end() ? 0u : it->second.rounds;
    rec["note"] = it == goals.end() ? "" : it->second.note;
    out[row.id] = std::move(rec);
  }
  return out;
}

// Changes only state and note; rounds, releases and the check fields stay. A `word` that is not
// empty also makes count_held_release refuse until the record is cleared or its state emptied.
void set_goal_state(AppState& state, const std::string& team, const std::string& title, const std::string& word,
                    const std::string& text) {
  {
    // The block ends the lock before the event, the notice and save_goals, which needs the lock
    // itself.
    auto goals = coord::state_of(state).goals.lock();
    Goal& g = goal_entry(*goals, team);
    g.state = word;
    g.note = text;
  }
  runner::append_event(state, team, "", "info", text, Json{{"goal", word}});
  runner::tell(state, runner::OwnerNotice{title, text});
  save_goals(state);
}

// Three outcomes matter: a file that reads and parses replaces the map; one that reads but does
// not parse leaves the map as it was; one that exists but cannot be read sets goals_unread, so
// that the next save tries it again first. A missing file is the normal first start and says
// nothing.
void load_goals(AppState& state) {
  const fs::path file = facts_of(state).data_dir / "goals.json";
  if (auto text = read_file(file)) {
    // symlink_status does not follow links, so a goals.json that is a link to a missing target
    // counts as present but unreadable, not as absent.
    if (auto goals = read_goals_text(*text)) *coord::state_of(state).goals.lock() = std::move(*goals);
  } else if (std::error_code ec; fs::exists(fs::symlink_status(file, ec))) {
    coord::state_of(state).goals_unread = true;
    std::fputs(("goals.json could not be read: " + text.error() + "\n").c_str(), stderr);
  }
  // The ids are gathered first so that start_goal_check runs without the configuration lock.
  std::vector<std::string> on;
  {
    auto cfg = facts_of(state).config.lock();
    for (const auto& t : cfg->teams)
      if (t.autopilot) on.push_back(t.id);
  }
  for (const auto& team : on) start_goal_check(state, team);
}

// Clearing comes first, so the new check does not meet the rounds or the stopped state of the
// earlier run. Switching off clears the record too.
void autopilot_changed(AppState& state, const std::string& team, bool on) {
  clear_goal(state, team);
  if (on) start_goal_check(state, team);
}

std::optional<std::string> count_held_release(AppState& state, const std::string& team, uint32_t limit) {
  auto goals = coord::state_of(state).goals.lock();
  Goal& g = goal_entry(*goals, team);
  if (!g.state.empty())
    return not_thai() ? "Work-until-done has stopped for now, so held messages wait for the owner. You may still "
                        "discard the ones that are no longer needed."
                      : "โหมดทำจนถึงเป้าหมายหยุดอยู่ตอนนี้ ข้อความที่ถูกพักจึงรอเจ้าของ ยังทิ้งฉบับที่ไม่จำเป็นแล้วได้";
  // At least one release is allowed, even with the limit set to 0.
  if (limit == 0) limit = 1;
  if (g.releases < limit) {
    ++g.releases;
    return std::nullopt;
  }
  std::string n = std::to_string(g.releases);
  return not_thai() ? "Held messages have been sent on " + n +
                          " times since the owner last spoke (the limit in Project settings). The rest wait for the "
                          "owner; report with `goal_report` if the team cannot go on without them."
                    : "ส่งต่อข้อความที่ถูกพักไปแล้ว " + n +
                          " ครั้งนับจากที่เจ้าของสั่งล่าสุด (เท่าเพดานในตั้งค่าโปรเจกต์) ที่เหลือรอเจ้าของ "
                          "ถ้าทีมไปต่อไม่ได้ให้รายงานด้วย `goal_report`";
}

// ---- pieces of the round ---------------------------------------------------------------------------

namespace {

// A whole number from 0 upwards, else 0.
uint64_t whole_number(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  // The parser stores numbers from 0 up as unsigned, but values set from signed integers in code
  // keep the signed kind, so both are handled. A negative one must not be cast, as -1 would become
  // the largest uint64_t.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
}

}  // namespace

// Gives one entry for each finished task: a task without a usable "updated" adds 0 instead of
// being skipped, so the length of the list is also the number of finished tasks.
std::vector<uint64_t> done_task_times(const Json& tasks) {
  std::vector<uint64_t> out;
  if (!tasks.is_array()) return out;
  for (const auto& t : tasks) {
    std::string status = json_str(t, "status");
    if (status != "done" && status != "review") continue;
    out.push_back(whole_number(t, "updated"));
  }
  return out;
}

Json board_tasks(AppState& state, const std::string& team) {
  // Through the board's store: the file alone lacks the changes still only in its journal.
  return board::board_to_json(board::current_board(state, team))["tasks"];
}

// Looks only at the last 800 log entries. The event numbered `since` itself counts: with since =
// 120, a "msg" 119 is passed over and a "tool" 120 gives true. The "info" events that
// set_goal_state appends are not work, so a goal's own notices do not make the team look busy.
bool work_since(AppState& state, const std::string& team, uint64_t since) {
  for (const auto& e : runner::read_log_tail(facts_of(state).logs_dir, team, 800)) {
    if (whole_number(e, "id") < since) continue;
    std::string kind = json_str(e, "kind");
    if (kind == "msg" || kind == "tool" || kind == "held") return true;
  }
  return false;
}

// Both languages fill their two {} in the same order, round then limit, so a reworded text must
// keep that order. The tool names and the status words "done" and "blocked" in the text are what
// the boss is told to send, so they have to match what the goal tools accept.
std::string round_prompt(uint32_t round, uint32_t max) {
  std::vector<std::string> values{std::to_string(round), std::to_string(max)};
  if (!not_thai())
    return fill_positional(
        "โหมดทำจนถึงเป้าหมาย รอบ {} จาก {} ตอนนี้ทั้งทีมว่าง ไม่มีใครทำงานและไม่มีงานในคิว\n"
        "เทียบสถานะงานกับโจทย์และเกณฑ์ว่าเสร็จ แล้วทำหนึ่งอย่างต่อไปนี้:\n"
        "1. ยังไม่เสร็จ และมีงานที่ทีมทำต่อได้ → มอบหมายงานถัดไปทันทีด้วย `message_teammate` (หรือทำเอง) "
        "ห้ามจบรอบด้วยการรายงานสถานะอย่างเดียว\n"
        "2. ครบตามเกณฑ์ว่าเสร็จแล้ว → เรียกเครื่องมือ crew `goal_report` ด้วย status \"done\" พร้อมสรุปสั้น ๆ ว่าส่งมอบอะไร\n"
        "3. ติดเรื่องที่ต้องให้เจ้าของตัดสินใจหรือทำเองจริง ๆ (ไม่มีเพื่อนร่วมทีมหรือเครื่องมือใดทำแทนได้) → "
        "มอบงานส่วนที่ไม่ติดให้ทีมทำไปก่อน แล้วเรียก `goal_report` ด้วย status \"blocked\" "
        "พร้อมคำถามหรือคำขอที่ชัดเจนเพียงข้อเดียว\n"
        "อย่าขอให้เจ้าของทำสิ่งที่ทีมทำเองได้ ถ้าต้องรันโปรเจกต์และอ่านผล ให้ใช้เครื่องมือ crew `run_preview` และ "
        "`preview_log` แทนการขอให้เจ้าของกด Run แล้วคัดลอก log มาให้",
        values);
  return fill_positional(
      "Work-until-done mode, round {} of {}. The whole team is idle right now: nobody is working and nothing is "
      "queued.\n"
      "Compare where the work stands with the brief and its definition of done, then do exactly one of these:\n"
      "1. Not finished, and there is work the team can do → hand out the next work now with `message_teammate` (or "
      "do it yourself). Do not end your turn with only a status report.\n"
      "2. Everything in the definition of done is met → call the crew tool `goal_report` with status \"done\" and a "
      "short summary of what was delivered.\n"
      "3. Truly blocked on something only the owner can decide or do (no teammate and no tool can do it) → first "
      "hand out every part that is not blocked, then call `goal_report` with status \"blocked\" and ONE clear "
      "question or request.\n"
      "Never ask the owner to do what the team can do itself. To run the project and read its output, use the crew "
      "tools `run_preview` and `preview_log` instead of asking the owner to press Run and paste logs.",
      values);
}

std::string board_excerpt_of(std::string_view rendering) {
  if (rendering.empty()) return "";
  std::vector<std::string> lines = split(rendering, '\n');
  std::string text;
  // 41 lines go through whole. With 42, the first 41 are kept and a line is added that says where
  // to see the rest, so the boss knows the board was cut.
  if (lines.size() > 41) {
    lines.resize(41);
    text = join(lines, "\n") + "\n" + tr("… (ดูทั้งหมดด้วย crew → tasks list)", "… (see all of it with crew → tasks list)");
  } else {
    text = std::string(rendering);
  }
  return "\n\n" + text;
}

// Nothing is sent or dropped here; the text only asks the boss to decide through `held_messages`.
// Empty when nothing is held, and otherwise led by two line breaks like the board excerpt, so it
// can be appended to a prompt as it is.
std::string held_note(AppState& state, const std::string& team, uint32_t max_hops) {
  auto held = runner::read_held(facts_of(state).logs_dir, team);
  if (held.empty()) return "";
  std::string list = runner::held_list_text(state, team, held, 10, runner::clock_ms(state));
  // The order matters for both languages: the number of held messages first, then the hop limit.
  // The count is of all held messages.
  std::vector<std::string> values{std::to_string(held.size()), std::to_string(max_hops)};
  std::string head =
      not_thai()
          ? fill_positional(
                "Held messages: {} message(s) between members were stopped because work had been passed along more "
                "than {} times for one order. They were NOT delivered and are waiting for a decision. Settle them "
                "before anything else, with the crew tool `held_messages`: action \"send\" delivers what is still "
                "needed, action \"discard\" drops what is outdated, already done or a duplicate (ids = the codes in "
                "brackets, or \"all\").",
                values)
          : fill_positional(
                "ข้อความที่ถูกพักไว้: มี {} ฉบับระหว่างสมาชิกที่ถูกหยุดเพราะส่งงานต่อกันเกิน {} ทอดต่อหนึ่งคำสั่ง "
                "ข้อความเหล่านี้ยังไม่ถูกส่งถึงผู้รับ และรอการตัดสินใจ จัดการให้เรียบร้อยก่อนเรื่องอื่น ด้วยเครื่องมือ crew "
                "`held_messages`: action \"send\" ส่งต่อฉบับที่ยังจำเป็น, action \"discard\" ทิ้งฉบับที่ล้าสมัย "
                "ทำไปแล้ว หรือซ้ำกัน (ids = รหัสในวงเล็บเหลี่ยม หรือ \"all\")",
                values);
  return "\n\n" + head + "\n" + list;
}

}  // namespace molvane::coord
