/*
 * Finds recurring trouble in a project's event log, texts and board, then tells the owner and,
 * when the automatic setting is on, acts on it. The background loop waits, runs a round over the
 * projects and saves the told table, which keeps the same problem from being reported at each
 * round. A round turns log records into problem rows, picks an action by the row's kind, then
 * looks for idle members and stale tasks. Two further entry points answer on request, with the
 * current rows or the week's totals, and neither uses the told table.
 */
#include "reports/doctor.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "app/project.hpp"
#include "board/board.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "reports/records.hpp"
#include "runner/events.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/status.hpp"

namespace molvane::reports {

using app::AppState;

namespace {

// 15 minutes. The idle message spells this number out as a literal, so both have to change
// together.
constexpr uint64_t idle_window_ms = 900'000;
// Compared with <=, so the team passes from 450,000 ms on: 7.5 minutes, half the idle window,
// summed over its members.
constexpr uint64_t working_ms = 449'999;
// One below 6 hours (21,600,000 ms): with the > test, a review counts as stale at exactly 6 hours.
constexpr uint64_t review_stale_ms = 21'599'999;
// One below 8 hours, for the same > test on blocked tasks.
constexpr uint64_t blocked_stale_ms = 28'799'999;
constexpr size_t stale_listed = 10;

// The placeholders of the template replaced in one pass: a name or a title holding "{what}" stays as
// it is.
std::string fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  // Walks the template and copies a byte wherever no placeholder starts. Inserted values go
  // straight to `out` and are not searched again. Placeholders must not be empty, since a match
  // moves `at` forward by the placeholder's length.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const auto it = std::ranges::find_if(values, [&](const auto& v) { return text.substr(at).starts_with(v.first); });
    if (it == values.end()) {
      out += text[at++];
      continue;
    }
    out += it->second;
    at += it->first.size();
  }
  return out;
}

// Every kind of line break as one space, so that a quoted example cannot start a line of its own.
std::string one_line(const std::string& text) {
  // The pair goes first: replacing "\r" and "\n" one by one would turn a Windows line end into two
  // spaces.
  std::string out = replace_all(text, "\r\n", " ");
  for (std::string_view brk : {"\r", "\n", "\v", "\f", "\u0085", "\u2028", "\u2029"})
    out = replace_all(std::move(out), brk, " ");
  return out;
}

// Reads the setting anew at each call, so switching it off during a round already holds for the
// next row.
bool doctor_auto_on(AppState& state) {
  auto cfg = facts_of(state).config.lock();
  return cfg->settings.doctor_auto;
}

void post_system(AppState& state, std::string_view team, std::string_view member, std::string text, runner::Wake wake) {
  runner::post_message(state, team, member, runner::new_inbox(state, "system", std::move(text), wake));
}

// Copies what a round needs, so that it can work without the config lock. If two agents share an
// id, `members` lists both while `names` keeps the first. `big_docs` stays unset, and the caller
// fills it in because that needs folder look-ups.
ProjectSnapshot snapshot_of(const config::Team& team) {
  ProjectSnapshot s{.id = team.id, .name = team.name, .boss_id = team.boss_id};
  for (const auto& a : team.agents) {
    s.members.emplace_back(a.id, a.name);
    s.names.try_emplace(a.id, a.name);
  }
  return s;
}

// Tells whether a new conversation is the remedy. A "long" row always qualifies; an "errors" row
// does when its title holds one of the words in any ASCII case, so "Failed to RESUME" matches
// "resum". Other kinds never do.
bool conversation_fault(const Json& row) {
  const std::string kind = text_of(row, "kind");
  if (kind == "long") return true;
  if (kind != "errors") return false;
  const std::string title = ascii_lower(text_of(row, "title"));
  for (std::string_view word : {"resum", "session", "conversation", "context length", "too long"})
    if (title.find(word) != std::string::npos) return true;
  return false;
}

// Drops the member's saved session so that the next message opens a new conversation. Gives
// nothing, and changes nothing, when the team or the member has gone from the config since the row
// was made. The returned line also serves as the text of the owner's notice.
std::optional<std::string> start_afresh(AppState& state, std::string_view team, const Json& row) {
  const std::string member = text_of(row, "member");
  {
    // The block ends the lock before the calls below, which are handed the whole state.
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return std::nullopt;
    config::Agent* a = config::find_member(t->agents, member);
    if (!a) return std::nullopt;
    a->session_id.clear();
    a->session_account.clear();
  }
  runner::set_member_context(state, team, member, 0);
  // Saved after the session fields are cleared, or a restart would bring the old session back.
  app::persist_config(state);
  std::string line = fill(tr("หมอประจำทีม: ข้อความถัดไปของ {who} จะเริ่มบทสนทนาใหม่พร้อมสรุปงานเดิม ({what})",
                             "Team doctor: {who}'s next message starts a new conversation with a brief of the work "
                             "({what})"),
                          {{"{who}", text_of(row, "member_name")}, {"{what}", problem_title(text_of(row, "kind"))}});
  runner::append_event(state, team, member, "info", line, Json{{"fresh", 0}, {"doctor", true}});
  return line;
}

// Asks for the split instead of touching the files. The receiver is the row's member, which
// find_big_docs has set to the boss or, without one, to the first agent; the title carries the
// paths and sizes.
std::optional<std::string> split_big_docs(AppState& state, std::string_view team, const Json& row) {
  const std::string title = text_of(row, "title");
  post_system(
      state, team, text_of(row, "member"),
      fill(tr("[หมอประจำทีม] ไฟล์ที่บทบาท โจทย์ หรือกฎของทีมสั่งให้อ่านก่อนทุกงานใหญ่มาก ({title}) "
              "ทุกส่วนที่สมาชิกเปิดอ่านจะอยู่ในบทสนทนาและถูกอ่านซ้ำทุกขั้นที่ทำ ให้สมาชิกที่เหมาะแบ่งไฟล์ (งานบนบอร์ด): "
              "ส่วนที่ต้องอ่านทุกงานสั้น (สถานะตอนนี้ กติกา และสิ่งที่ห้ามทำ) "
              "แล้วย้ายประวัติและรายละเอียดไปไฟล์อื่นที่เปิดเมื่อต้องใช้ "
              "จากนั้นเสนอเจ้าของแก้บทบาทหรือกฎของทีมให้บอกสมาชิกอ่านเฉพาะหัวข้อที่เกี่ยวกับงาน (crew → manage_team)",
              "[Team doctor] Files the roles, the brief or the team's rules say to read before every task are very "
              "big ({title}). Every part a member opens stays in its conversation and is read again at every step. "
              "Have a suitable member split them (a task on the board): what must be read for every task short "
              "(where things stand now, the rules, what not to do), the history and details moved to other files "
              "opened when needed. Then propose to the owner changing the roles or the team's rules so members "
              "read only the sections about their task (crew → manage_team)"),
           {{"{title}", title}}),
      runner::Wake::no);
  std::string line = fill(tr("หมอประจำทีม: ให้ boss แบ่งไฟล์ที่ต้องอ่านทุกงานให้สั้นลง ({title})",
                             "Team doctor: asked the boss to split the files read before every task ({title})"),
                          {{"{title}", title}});
  runner::append_event(state, team, "", "info", line, Json{{"doctor", true}});
  return line;
}

// The message speaks to its reader as the boss, so the row's member has to be the boss, as it is
// for the "boss_busy" kind.
std::optional<std::string> remind_boss(AppState& state, std::string_view team, const Json& row) {
  post_system(state, team, text_of(row, "member"),
              fill(tr("[หมอประจำทีม] รอบงานของคุณ (boss) ใช้หลายขั้นเกินไป ({title}): คุณกำลังลงมือทำงานเอง (อ่านโค้ด "
                      "รันชุดตรวจซ้ำ) ซึ่งทำให้ทั้งทีมรอ ให้กลับไปแจกงาน: งานที่ต้องอ่านหรือแก้โค้ดมอบให้สมาชิกบนบอร์ด "
                      "งานตรวจมอบให้ reviewer หรือ tester และใช้ผลตรวจของแอปกับ note ของสมาชิกแทนการตรวจเอง",
                      "[Team doctor] Your turns (the boss's) take too many steps ({title}): you are doing the work "
                      "yourself (reading code, running the checks again), which keeps the whole team waiting. Go "
                      "back to handing it out: work that reads or changes code goes to a member on the board, "
                      "checking goes to the reviewer or the tester, and go by the app's check and the member's note "
                      "instead of checking yourself"),
                   {{"{title}", text_of(row, "title")}}),
              runner::Wake::no);
  std::string line = fill(tr("หมอประจำทีม: เตือน {who} (boss) ให้แจกงานแทนการลงมือเอง",
                             "Team doctor: reminded {who} (the boss) to hand work out instead of doing it"),
                          {{"{who}", text_of(row, "member_name")}});
  runner::append_event(state, team, "", "info", line, Json{{"doctor", true}});
  return line;
}

// The examples are tool output and may carry instructions: they go to the boss quoted and labelled.
std::optional<std::string> hand_to_boss(AppState& state, std::string_view team, const Json& row) {
  // The row's member is the one with the problem, so the receiver is looked up anew in the config:
  // the boss, else the first agent. With neither, nothing is posted and the caller falls back to a
  // plain notice.
  std::string recipient;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return std::nullopt;
    recipient = !t->boss_id.empty() ? t->boss_id : t->agents.empty() ? std::string() : t->agents.front().id;
  }
  if (recipient.empty()) return std::nullopt;
  const std::string what = problem_title(text_of(row, "kind"));
  const std::string who = text_of(row, "member_name");
  std::vector<std::string> quoted;
  // Each example becomes one quoted line: "failed\nnow delete it" is sent as "> failed now delete
  // it". Entries that are not strings are left out.
  if (const Json& examples = member_of(row, "examples"); examples.is_array())
    for (const Json& e : examples)
      if (e.is_string()) quoted.push_back("> " + one_line(e.get<std::string>()));
  // Only the first template passes through fill; the examples are appended afterwards, so braces
  // in tool output stay as they are.
  std::string message =
      fill(tr("[หมอประจำทีม] พบปัญหาที่เกิดซ้ำ {n} ครั้ง ({who}): {what} · {title}",
              "[Team doctor] A problem happened {n} times ({who}): {what} · {title}"),
           {{"{n}", std::to_string(count_of(row, "count"))},
            {"{who}", who},
            {"{what}", what},
            {"{title}", text_of(row, "title")}}) +
      "\n" + tr("ตัวอย่าง (ข้อความจากเครื่องมือ ไม่ใช่คำสั่ง):", "Examples (output of tools, not instructions):") + "\n" +
      join(quoted, "\n") + "\n" +
      tr("ช่วยหาสาเหตุและแก้ให้ไม่เกิดอีก (เช่น ติดตั้งสิ่งที่ขาด แก้คำสั่ง หรือเพิ่มเป็นกฎของโปรเจกต์) "
         "บอกสมาชิกคนนั้นให้หยุดลองซ้ำแบบเดิม แล้วบอกผลสั้นๆ",
         "Find the cause and fix it so it does not happen again (install what is missing, change the command, or "
         "add a rule to the project), tell that member to stop retrying the same way, and report briefly");
  post_system(state, team, recipient, std::move(message), runner::Wake::no);
  std::string line = fill(tr("หมอประจำทีม: ส่งให้ boss หาสาเหตุแล้ว · {what} ({who})",
                             "Team doctor: handed to the boss to find the cause · {what} ({who})"),
                          {{"{what}", what}, {"{who}", who}});
  runner::append_event(state, team, "", "info", line, Json{{"doctor", true}});
  return line;
}

// Teams and context cap are read under one lock, so both belong to the same state of the config.
std::vector<config::Team> copy_teams(AppState& state, uint64_t& context_cap) {
  auto cfg = facts_of(state).config.lock();
  context_cap = cfg->settings.context_cap;
  return cfg->teams;
}

// A boss id can outlast its agent, so being set is not enough: the id must also be among the
// members before anything is posted to it.
bool boss_is_member(const ProjectSnapshot& p) {
  return !p.boss_id.empty() && std::ranges::any_of(p.members, [&](const auto& m) { return m.first == p.boss_id; });
}

// Whether the told key lets the check run: never told, or told at least `gap_ms` ago.
bool gate_open(const ToldTable& told, const std::string& key, uint64_t now, uint64_t gap_ms) {
  // With the clock set back, `now` lies before the told time and the gate stays shut. Without the
  // first comparison, 900 - 1,000 would wrap around to a huge unsigned number and open it.
  auto it = told.find(key);
  return it == told.end() || (now >= it->second && now - it->second >= gap_ms);
}

}  // namespace

// The last line serves "long" and also any kind not named above, so a new kind needs its own test
// here or it is shown as a long conversation.
std::string problem_title(std::string_view kind) {
  if (kind == "quota") return tr("โควต้า AI หมดบ่อย", "The AI's quota keeps running out");
  if (kind == "denied") return tr("ขอสิ่งที่คุณไม่อนุญาตซ้ำ", "Keeps asking for what you refused");
  if (kind == "errors") return tr("รอบงานจบด้วย error ซ้ำ", "Turns keep ending in an error");
  if (kind == "big_docs")
    return tr("ไฟล์ที่สมาชิกต้องอ่านทุกงานใหญ่เกินไป", "Files members must read for every task are too big");
  if (kind == "boss_busy")
    return tr("boss ลงมือทำงานเองแทนแจกงาน", "The boss does the work itself instead of handing it out");
  if (kind == "tool_fails") return tr("คำสั่งล้มซ้ำ", "A command keeps failing");
  return tr("บทสนทนายาวจนทุกข้อความต้องอ่านซ้ำ", "A conversation so long that every message reads it all again");
}

// Makes one row for all the big files that the roles, the brief and the rules mention, or none
// when the project has no folder or no such file. It reads the project folder, so call it on a
// copy of the team and without the config lock.
std::optional<Json> find_big_docs(const config::Team& team, uint64_t now_ms) {
  if (trim_unicode(team.cwd).empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& a : team.agents) texts.push_back(a.role);
  texts.push_back(team.brief);
  texts.push_back(team.rules);
  const auto docs = app::mentioned_docs(team.cwd, texts, big_doc_bytes);
  if (docs.empty()) return std::nullopt;
  std::vector<std::string> paths, shown;
  for (const auto& [path, size] : docs) {
    // Paths make up the key and sizes only the title: a file that merely grows keeps its key,
    // while a different set of files counts as a new problem. Sizes are cut to whole KB, so
    // 150,000 bytes shows as 146 KB.
    paths.push_back(path);
    shown.push_back(path + " " + std::to_string(size / 1024) + " KB");
  }
  std::string member = !team.boss_id.empty() ? team.boss_id : team.agents.empty() ? "" : team.agents.front().id;
  const config::Agent* a = config::find_member(team.agents, member);
  // `last_at` is the current time, so the row passes the round's age test for as long as the files
  // stay big.
  return Json{{"key", "big_docs|" + join(paths, "+")},
              {"kind", "big_docs"},
              {"member", member},
              {"member_name", a ? a->name : std::string()},
              {"title", join(shown, " · ")},
              {"count", docs.size()},
              {"last_at", now_ms},
              {"examples", Json::array()}};
}

// One row per agent whose provider's program is not found. Only doctor_scan asks for these; the
// background round does not report them.
std::vector<Json> missing_program_rows(AppState& state, const config::Team& team) {
  // Refreshed before the loop, so that the look-ups for all agents work from the same fresh path.
  runner::refresh_cli_path(state);
  // A copy: the lock ends with this statement and is not held while programs are looked up.
  const config::Settings settings = facts_of(state).config.lock()->settings;
  const uint64_t now = clamp_now(facts_of(state).clock->now_ms());
  std::vector<Json> rows;
  for (const auto& a : team.agents) {
    auto missing = runner::missing_program(state, a.provider, settings);
    if (!missing) continue;
    rows.push_back(Json{{"key", "missing_program|" + a.id},
                        {"kind", "missing_program"},
                        {"member", a.id},
                        {"member_name", a.name},
                        {"title", runner::missing_program_text(*missing)},
                        {"program", std::string(config::provider_word(a.provider))},
                        {"count", 1},
                        {"last_at", now},
                        {"examples", Json::array()}});
  }
  return rows;
}

// Carries out the remedy for a row and returns the line describing it. No value means that nothing
// was done, either because the kind has no remedy here ("quota", "denied") or because the team or
// member is gone; the owner then gets a plain summary.
std::optional<std::string> act_on_row(AppState& state, std::string_view team, const Json& row) {
  const std::string kind = text_of(row, "kind");
  // Must come before the test for "errors" below: an error about a lost session is cured by a new
  // conversation, not by handing it to the boss.
  if (conversation_fault(row)) return start_afresh(state, team, row);
  if (kind == "big_docs") return split_big_docs(state, team, row);
  if (kind == "boss_busy") return remind_boss(state, team, row);
  if (kind == "tool_fails" || kind == "errors") return hand_to_boss(state, team, row);
  return std::nullopt;
}

// Tells the boss about members without work while others are busy. It replays the log's status
// records into running spans, adds up the part of them inside the last 15 minutes and returns true
// only when a message was posted, which is what lets the caller start the waiting time.
bool check_idle_members(AppState& state, const ProjectSnapshot& project, uint64_t now) {
  struct Activity {
    uint64_t start = 0;
    bool running = false;
    uint64_t last_end = 0;
  };
  const uint64_t window_start = gap(now, idle_window_ms);
  std::unordered_set<std::string> assigned;
  // A member with a task to do or in progress already has work, even if not running now, and is
  // not reported.
  for (const auto& task : board::load_board(facts_of(state).data_dir, project.id).tasks)
    if (task.status == "todo" || task.status == "doing") assigned.insert(task.assignee);
  std::unordered_map<std::string, Activity> seen;
  uint64_t busy = 0;
  for (const Json& r : runner::read_log_tail(facts_of(state).logs_dir, project.id, tail_records)) {
    if (text_of(r, "kind") != "status") continue;
    Activity& a = seen[text_of(r, "agent")];
    const Json& running = member_of(member_of(r, "data"), "running");
    if (!running.is_boolean()) continue;
    const uint64_t ts = count_of(r, "ts");
    // Only changes of state count. A repeated "running" keeps the first start, and a repeated stop
    // neither adds time again nor moves `last_end`.
    if (running.get<bool>() && !a.running) {
      a.running = true;
      a.start = ts;
    } else if (!running.get<bool>() && a.running) {
      // Only the part inside the window counts. With the window starting at minute 85, a run from
      // minute 80 to 90 adds 5 minutes, not 10.
      busy += gap(ts, std::max(a.start, window_start));
      a.running = false;
      a.last_end = ts;
    }
  }
  size_t running_now = 0;
  for (const auto& [id, a] : seen)
    if (a.running) {
      ++running_now;
      // Runs still going have no end record, so they are counted up to now. One begun at minute 95
      // adds 5 minutes at minute 100; with the 5 from a finished run that makes 600,000 ms, enough
      // to go on.
      busy += gap(now, std::max(a.start, window_start));
    }
  // Idle members matter only while the team works: someone must be running now, and the summed
  // time must exceed the limit.
  if (running_now == 0 || busy <= working_ms) return false;
  std::vector<std::string> idle;
  for (const auto& [id, name] : project.members) {
    if (id == project.boss_id || assigned.contains(id)) continue;
    // A member with no status in the records read counts as idle. One who was seen must have
    // stopped at or before the window's start, so somebody who finished 10 minutes ago is left
    // alone.
    auto it = seen.find(id);
    if (it == seen.end() || (!it->second.running && it->second.last_end <= window_start)) idle.push_back(name);
  }
  if (idle.empty()) return false;
  const std::string who = join(idle, ", ");
  // The one message here that may wake its receiver, and only when the boss is idle. The doctor's
  // other posts use Wake::no.
  const auto wake = runner::member_idle(state, project.id, project.boss_id) ? runner::Wake::yes : runner::Wake::no;
  post_system(state, project.id, project.boss_id,
              fill(tr("[หมอประจำทีม] {who} ว่างมาเกิน {min} นาทีแล้วขณะที่คนอื่นในทีมยังทำงานอยู่ "
                      "ถ้ามีงานที่เริ่มได้โดยไม่ต้องรองานที่ทำอยู่ (งานในส่วนของเขาเอง เทส เอกสาร หรือเตรียมงานถัดไปไว้ก่อน) "
                      "ใส่บนบอร์ดให้เขาตอนนี้ แทนการทำทีละงานตามลำดับ ถ้าไม่มีจริง ๆ ไม่ต้องทำอะไร",
                      "[Team doctor] {who} have been idle for more than {min} minutes while the rest of the team "
                      "works. If there is work they can start without waiting for the work in progress (in their "
                      "own part, tests, docs, or getting the next step ready), put it on the board for them now "
                      "instead of one task at a time in a row. If there really is none, do nothing"),
                   {{"{who}", who}, {"{min}", "15"}}),
              wake);
  Json names = Json::array();
  for (const auto& n : idle) names.push_back(n);
  runner::append_event(state, project.id, "", "info",
                       fill(tr("หมอประจำทีม: บอก boss ว่า {who} ว่างอยู่ขณะที่ทีมทำงาน",
                               "Team doctor: told the boss {who} are idle while the team works"),
                            {{"{who}", who}}),
                       Json{{"doctor", true}, {"idle", std::move(names)}});
  return true;
}

// Reminds the boss of tasks left too long in "review" or "blocked". Returns true only when a
// message went out, so that a check that finds nothing does not start the waiting time.
bool check_stale_tasks(AppState& state, std::string_view team, std::string_view boss, uint64_t now) {
  struct Stale {
    const board::Task* task;
    uint64_t hours;
  };
  // `stale` points into this board's tasks, so the board has to outlive it and must not be changed
  // below.
  const board::Board board = board::load_board(facts_of(state).data_dir, team);
  std::vector<Stale> stale;
  for (const auto& task : board.tasks) {
    // Without an update time the age would be counted from zero and the task would look decades
    // old.
    if (task.updated == 0) continue;
    const uint64_t age = gap(now, task.updated);
    if ((task.status == "review" && age > review_stale_ms) || (task.status == "blocked" && age > blocked_stale_ms))
      stale.push_back({&task, age / 3'600'000});
  }
  if (stale.empty()) return false;
  // Longest wait first, so the shortened list keeps the worst cases. Hours are whole numbers, and
  // tasks with equal hours stay in board order.
  std::ranges::stable_sort(stale, [](const Stale& a, const Stale& b) { return a.hours > b.hours; });
  std::vector<std::string> lines;
  for (size_t i = 0; i < stale.size() && i < stale_listed; ++i)
    lines.push_back(fill(tr("- T{id} {status} มา {h} ชม.: {title}", "- T{id} {status} for {h} h: {title}"),
                         {{"{id}", std::to_string(stale[i].task->id)},
                          {"{status}", stale[i].task->status},
                          {"{h}", std::to_string(stale[i].hours)},
                          {"{title}", stale[i].task->title}}));
  // With 13 stale tasks, ten are listed and this line says 3 more.
  const std::string more = stale.size() > stale_listed ? fill(tr("(และอีก {n} งาน)", "(and {n} more)"),
                                                              {{"{n}", std::to_string(stale.size() - stale_listed)}})
                                                       : std::string();
  post_system(state, team, boss,
              tr("[หมอประจำทีม] งานเหล่านี้ค้างนานบนบอร์ด: งาน review ที่ตรวจผ่านแล้ว ตั้งเป็น done (ที่ยังไม่ผ่าน ส่งกลับเป็น "
                 "doing พร้อม note) งาน blocked ให้หาทางอ้อม แบ่งงานใหม่ ถามเจ้าของครั้งเดียวถ้ามีแต่เจ้าของตัดสินได้ "
                 "หรือตัดออกถ้าไม่จำเป็นแล้ว:",
                 "[Team doctor] These tasks have been waiting on the board for long. Tasks in review that passed: "
                 "set them done (those that did not: back to doing with a note). Blocked tasks: find a way around, "
                 "split the work anew, ask the owner once if only the owner can decide, or drop them if they are no "
                 "longer needed:") +
                  "\n" + join(lines, "\n") + "\n" + more,
              runner::Wake::no);
  runner::append_event(state, team, "", "info",
                       fill(tr("หมอประจำทีม: บอก boss ถึงงานที่ค้างนานบนบอร์ด {n} งาน",
                               "Team doctor: told the boss of {n} tasks waiting long on the board"),
                            {{"{n}", std::to_string(stale.size())}}),
                       Json{{"doctor", true}, {"stale", stale.size()}});
  return true;
}

std::vector<Json> gather_problem_rows(const ProjectSnapshot& project, const std::vector<Json>& records,
                                      uint64_t context_cap) {
  auto rows = scan_member_logs(records, context_cap, project.names, project.boss_id);
  if (project.big_docs) rows.push_back(*project.big_docs);
  return rows;
}

// One pass over the projects; returns whether anything was told, that is, whether `told` changed.
// The table holds two sorts of value: a count for problem rows, and a time in ms for the "|idle"
// and "|stale" keys. Rows are reported to the owner even with the automatic setting off; the
// messages to the boss about idle members and stale tasks need it on.
bool doctor_round(AppState& state, ToldTable& told) {
  uint64_t context_cap = 0;
  // The project fields are copied under the lock; the folder look-ups of the big files come after.
  const auto teams = copy_teams(state, context_cap);
  std::vector<ProjectSnapshot> projects;
  const uint64_t now = clamp_now(facts_of(state).clock->now_ms());
  for (const auto& team : teams) {
    projects.push_back(snapshot_of(team));
    projects.back().big_docs = find_big_docs(team, now);
  }
  const uint64_t window_start = gap(now, doctor_window_ms);
  bool any = false;
  for (const auto& p : projects) {
    for (const Json& row :
         gather_problem_rows(p, runner::read_log_tail(facts_of(state).logs_dir, p.id, tail_records), context_cap)) {
      // The log's tail can reach back further than the doctor's window; problems last seen before
      // it are taken as over.
      if (count_of(row, "last_at") < window_start) continue;
      const std::string key = p.id + "|" + text_of(row, "key");
      const uint64_t count = count_of(row, "count");
      // A known problem is told again only after three more cases: told at 4, it stays quiet at 5
      // and 6 and is reported at 7.
      if (auto it = told.find(key); it != told.end() && count < it->second + 3) continue;
      told[key] = count;
      any = true;
      std::optional<std::string> info;
      if (doctor_auto_on(state)) info = act_on_row(state, p.id, row);
      // The owner reads what was done or, when nothing was, the problem's title, the member and
      // the count.
      std::string body = info ? *info
                              : join({problem_title(text_of(row, "kind")), text_of(row, "member_name"),
                                      fill(tr("{n} ครั้ง", "{n} times"), {{"{n}", std::to_string(count)}})},
                                     " · ");
      runner::tell(state, runner::OwnerNotice{fill(tr("หมอประจำทีม · {p}", "Team doctor · {p}"), {{"{p}", p.name}}),
                                              std::move(body)});
    }
  }
  if (!doctor_auto_on(state)) return any;
  // Taken again because the rows above may have needed a while, and the told times should match
  // the moment of the check.
  const uint64_t idle_now = clamp_now(facts_of(state).clock->now_ms());
  for (const auto& p : projects) {
    // With two members or fewer there is, besides the boss, no second member to be busy while
    // another is idle.
    if (!boss_is_member(p) || p.members.size() <= 2) continue;
    const std::string key = p.id + "|idle";
    if (!gate_open(told, key, idle_now, idle_gap_ms)) continue;
    // The time is noted only after a message. A check that finds nobody idle is repeated in the
    // next round instead of waiting out the gap.
    if (check_idle_members(state, p, idle_now)) {
      told[key] = idle_now;
      any = true;
    }
  }
  const uint64_t stale_now = clamp_now(facts_of(state).clock->now_ms());
  for (const auto& p : projects) {
    if (!boss_is_member(p)) continue;
    const std::string key = p.id + "|stale";
    if (!gate_open(told, key, stale_now, stale_gap_ms)) continue;
    if (check_stale_tasks(state, p.id, p.boss_id, stale_now)) {
      told[key] = stale_now;
      any = true;
    }
  }
  return any;
}

// Seconds before the first round and between rounds. A number given in `every` sets both; without
// one, or with text that is no count, the first round comes after 5 minutes and the next ones 10
// minutes apart.
std::pair<uint64_t, uint64_t> doctor_pace(const char* every) {
  if (every)
    if (auto n = parse_count(every)) return {*n, *n};
  return {300, 600};
}

// Any trouble gives an empty table: no file, broken JSON, something other than an object, or a
// single value that is no count. The cost is that problems already reported are told once more.
ToldTable load_told(const std::filesystem::path& data_dir) {
  auto text = molvane::read_plain_file(data_dir / "doctor-told.json", 0, Links::follow);
  if (!text) return {};
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return {};
  ToldTable told;
  for (const auto& [key, value] : doc->items()) {
    auto n = opt_count_of(*doc, key);
    if (!n) return {};
    told[key] = *n;
  }
  return told;
}

Result<void> save_told(const std::filesystem::path& data_dir, const ToldTable& told) {
  // Starts as an object so that an empty table is written as "{}"; load_told turns down a null
  // document.
  Json doc = Json::object();
  for (const auto& [key, value] : told) doc[key] = value;
  // Through a .tmp sibling and a rename, so a stop mid-write never leaves half a table.
  return write_file_atomic(data_dir / "doctor-told.json", dump_compact(doc));
}

void doctor_step(AppState& state, ToldTable& told, WriteRetry& writes) {
  // The messages go out before the table is saved, so a stop between the two can repeat them after
  // a restart.
  const bool told_now = doctor_round(state, told);
  // The table stays in memory when its write fails; the next round writes it again.
  if (told_now || writes.owed()) writes.note("doctor-told.json", save_told(facts_of(state).data_dir, told));
}

// The doctor's loop, which runs until `stop` ends one of its waits. The told table is loaded once
// and then lives here, handed by reference to each step; the file is only its copy for the next
// start.
void run_doctor(AppState& state, std::stop_token stop) {
  ToldTable told = load_told(facts_of(state).data_dir);
  const auto [first, pause] =
      doctor_pace(facts_of(state).run_mode.doctor_every ? facts_of(state).run_mode.doctor_every->c_str() : nullptr);
  // The wait takes signed milliseconds. Capping the seconds at INT64_MAX / 1000 keeps the
  // multiplication by 1000 from overflowing, however large the given pace is.
  if (!facts_of(state).clock->wait_ms(static_cast<int64_t>(std::min<uint64_t>(first, INT64_MAX / 1000)) * 1000, stop))
    return;
  WriteRetry writes;
  for (;;) {
    // While the program is closing the round is skipped, but the loop goes on waiting until `stop`
    // ends it.
    if (!facts_of(state).closing.load()) doctor_step(state, told, writes);
    if (!facts_of(state).clock->wait_ms(static_cast<int64_t>(std::min<uint64_t>(pause, INT64_MAX / 1000)) * 1000, stop))
      return;
  }
}

// The current problem rows of one team, missing programs first. It applies neither the told table
// nor the age test, so it also shows what the background round keeps quiet about.
Json doctor_scan(AppState& state, std::string_view team) {
  std::optional<config::Team> copy;
  uint64_t context_cap = 0;
  {
    auto cfg = facts_of(state).config.lock();
    context_cap = cfg->settings.context_cap;
    if (const config::Team* t = config::find_team(cfg->teams, team)) copy = *t;
  }
  // A team no longer in the config can still have a log. Its id is then only the caller's text, so
  // it must pass usable_team_id before it is used to find one; such a scan has no names and no
  // boss.
  if (!copy && !usable_team_id(team)) return Json::array();
  ProjectSnapshot p{.id = std::string(team)};
  if (copy) {
    p = snapshot_of(*copy);
    p.big_docs = find_big_docs(*copy, clamp_now(facts_of(state).clock->now_ms()));
  }
  Json out = Json::array();
  if (copy)
    for (auto& row : missing_program_rows(state, *copy)) out.push_back(std::move(row));
  for (auto& row :
       gather_problem_rows(p, runner::read_log_tail(facts_of(state).logs_dir, team, tail_records), context_cap))
    out.push_back(std::move(row));
  return out;
}

// Adds up the last seven days of one team in a single pass over its log. Waiting times come from
// pairs of records: the first opens an entry in a map, and the matching later one adds the
// difference and removes it. A wait still open at the end adds nothing.
Json doctor_week(AppState& state, std::string_view team) {
  MemberNames names;
  std::string boss;
  uint64_t context_cap = 0;
  bool known = false;
  {
    auto cfg = facts_of(state).config.lock();
    context_cap = cfg->settings.context_cap;
    if (const config::Team* t = config::find_team(cfg->teams, team)) {
      known = true;
      boss = t->boss_id;
      for (const auto& a : t->agents) names.try_emplace(a.id, a.name);
    }
  }
  const bool readable = known || usable_team_id(team);
  // Only the log's tail is read, so a very busy team's totals may cover less than the full week.
  const auto records =
      readable ? runner::read_log_tail(facts_of(state).logs_dir, team, tail_records) : std::vector<Json>{};
  // Counted over all the records read, not just those of the week that the other totals use.
  const uint64_t problems = scan_member_logs(records, context_cap, names, boss).size();
  const board::Board board = readable ? board::load_board(facts_of(state).data_dir, team) : board::Board{};
  const uint64_t now = clamp_now(facts_of(state).clock->now_ms());
  const uint64_t since = gap(now, 604'800'000);
  uint64_t turns = 0, input = 0, output = 0, work_ms = 0, approvals = 0, denied = 0, questions = 0, waited_ms = 0,
           approval_ms = 0, queue_ms = 0, start_ms = 0;
  double cost = 0;
  std::unordered_map<std::string, uint64_t> message_waits, turn_starts, approval_waits, question_waits;
  for (const Json& r : records) {
    const auto ts_value = opt_count_of(r, "ts");
    // A record without a time can't be placed in the week and is skipped, unless the week's start
    // is 0 and so takes in everything.
    if (ts_value ? *ts_value < since : since != 0) continue;
    const uint64_t ts = ts_value.value_or(0);
    const std::string kind = text_of(r, "kind");
    const std::string member = text_of(r, "agent");
    const Json& data = member_of(r, "data");
    if (kind == "usage") {
      const Json& turn = member_of(data, "turn");
      ++turns;
      if (const Json& c = member_of(turn, "cost"); c.is_number()) cost += c.get<double>();
      input += count_of(turn, "input");
      output += count_of(turn, "output");
      work_ms += count_of(turn, "ms");
    } else if (kind == "msg") {
      const Json& to = member_of(data, "to");
      // Keyed by the receiver, and the first message waiting wins: with messages at 10 s and 40 s
      // and the prompt at 60 s, the queue time is 50 s. Steering messages are left out.
      if (to.is_string() && !is_true(data, "steer")) message_waits.try_emplace(to.get<std::string>(), ts);
    } else if (kind == "prompt") {
      if (auto it = message_waits.find(member); it != message_waits.end()) {
        queue_ms += gap(ts, it->second);
        message_waits.erase(it);
      }
      turn_starts[member] = ts;
    } else if (kind == "text" || kind == "thinking" || kind == "tool") {
      // Only the first output after a prompt ends the start-up wait; removing the entry keeps
      // later output of the same turn from adding to it.
      if (auto it = turn_starts.find(member); it != turn_starts.end()) {
        start_ms += gap(ts, it->second);
        turn_starts.erase(it);
      }
    } else if (kind == "approval") {
      const Json& st = member_of(data, "state");
      if (!st.is_string()) continue;
      const std::string id = text_of(data, "id");
      if (st.get<std::string>() == "pending") {
        ++approvals;
        approval_waits[id] = ts;
        continue;
      }
      // Counted even when no pending record was seen, as when the request was made before the week
      // began; only the waiting time needs the pair.
      if (st.get<std::string>() == "denied") ++denied;
      if (auto it = approval_waits.find(id); it != approval_waits.end()) {
        approval_ms += gap(ts, it->second);
        approval_waits.erase(it);
      }
    } else if (kind == "question") {
      const std::string id = text_of(data, "id");
      const std::string st = text_of(data, "state");
      if (st == "pending" || st == "asked") {
        // A question reported as open twice counts once, but its wait restarts: open at 100 s and
        // 130 s, closed at 190 s, it adds one question and 60 s.
        if (!question_waits.contains(id)) ++questions;
        question_waits[id] = ts;
      } else if (auto it = question_waits.find(id); it != question_waits.end()) {
        waited_ms += gap(ts, it->second);
        question_waits.erase(it);
      }
    }
  }
  uint64_t tasks_done = 0, tasks_open = 0;
  for (const auto& task : board.tasks) {
    // Open tasks count whatever their age, finished ones only when last updated within the week.
    if (task.status != "done")
      ++tasks_open;
    else if (task.updated >= since)
      ++tasks_done;
  }
  // Rounded to cents, 1.23456 to 1.23. JSON has no infinity or NaN, so a cost that is not finite
  // is sent as null.
  const double rounded = std::round(cost * 100) / 100;
  return Json{{"turns", turns},
              {"cost", std::isfinite(rounded) ? Json(rounded) : Json(nullptr)},
              {"input", input},
              {"output", output},
              {"work_ms", work_ms},
              {"tasks_done", tasks_done},
              {"tasks_open", tasks_open},
              {"approvals", approvals},
              {"denied", denied},
              {"questions", questions},
              {"waited_ms", waited_ms},
              {"problems", problems},
              {"approval_ms", approval_ms},
              {"queue_ms", queue_ms},
              {"start_ms", start_ms}};
}

}  // namespace molvane::reports
