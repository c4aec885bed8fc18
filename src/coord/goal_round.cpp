// The work-until-done round: one check after a team may have gone quiet.
#include <algorithm>

#include "app/state.hpp"
#include "coord/ask.hpp"
#include "coord/goal.hpp"
#include "coord/handover.hpp"
#include "coord/state.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/stop.hpp"

namespace molvane::coord {

using app::AppState;
using coord::Goal;

namespace {

std::string board_excerpt(AppState& state, const std::string& team) {
  return board_excerpt_of(app::ask(state).board_text(state, team));
}

}  // namespace

// Keeps one check per team in its waiting phase. `checking` is raised under the lock, and further
// calls return until run_goal_check lowers it after its wait, so a burst of calls leads to one
// look at the team.
void start_goal_check(AppState& state, const std::string& team) {
  {
    auto goals = coord::state_of(state).goals.lock();
    Goal& g = goal_entry(*goals, team);
    if (g.checking) return;
    g.checking = true;
  }
  std::shared_ptr<AppState> shared = weak_of(state).lock();
  auto started =
      shared ? runner::start_thread(state, runner::ThreadKind::goal_check,
                                    [shared, team](std::stop_token stop) { run_goal_check(*shared, team, stop); })
             : Result<void>(fail("no state"));
  // The thread normally lowers the flag. If it could not start, the flag must come down here, or
  // later calls for this team would return at the top.
  if (!started) {
    auto goals = coord::state_of(state).goals.lock();
    if (auto it = goals->find(team); it != goals->end()) it->second.checking = false;
  }
}

// Goes through the cases in order and stops at the first that applies: the team is not really
// quiet, a report waits for its checker, autopilot is off, or the boss is to be nudged. Each
// decision is made under the goals lock and carried out after it is released.
void run_goal_check(AppState& state, const std::string& team, std::stop_token stop) {
  // The team is judged four seconds later, not at once, so a member who starts a turn in that time
  // counts as busy below.
  if (!facts_of(state).clock->wait_ms(4000, stop)) return;
  {
    auto goals = coord::state_of(state).goals.lock();
    // Lowered before the team is looked at, not at the end: if the team goes quiet again while
    // this check is still running, a new one can start instead of being swallowed.
    if (auto it = goals->find(team); it != goals->end()) it->second.checking = false;
  }
  // The members have been told to start nothing new during a hand-over, so a nudge would
  // contradict it. The mark stays from pause_handover until write_handover_file collects the
  // notes.
  if (handover_in_progress(state, team)) return;
  auto project = team_copy(state, team);
  if (!project) return;
  // Nothing is scheduled again from here; the next look needs another start_goal_check.
  if (runner::team_busy(state, team)) return;

  std::optional<std::string> remind;
  bool close_unchecked = false;
  std::string verifier, report_note, reporter;
  Json report_links = nullptr;
  {
    auto goals = coord::state_of(state).goals.lock();
    auto it = goals->find(team);
    if (it != goals->end() && it->second.state == "verifying") {
      Goal& g = it->second;
      // A waiting report gets two chances. The first time the team is quiet the checker is
      // reminded; the next time, with the same report still waiting, the goal is closed without a
      // check.
      if (!g.reminded) {
        g.reminded = true;
        remind = g.verifier;
      } else {
        close_unchecked = true;
        // The same preparation as in serve_goal_check: without the cleared state report_goal would
        // refuse the call below, and without skip_check it could park the goal with the same
        // silent checker again.
        g.state.clear();
        g.skip_check = true;
        verifier = std::exchange(g.verifier, "");
        report_note = std::exchange(g.report_note, "");
        report_links = std::exchange(g.report_links, nullptr);
        reporter = g.reporter;
      }
    }
  }
  if (remind) {
    runner::post_message(
        state, team, *remind,
        runner::system_inbox(state, tr("[ระบบ Molvane] รายงานถึงเป้าหมายของ boss ยังรอผลการตรวจของคุณ: เรียก crew → "
                                       "goal_check (pass = true หรือ false พร้อม note) ตอนนี้",
                                       "[Molvane system] The boss's goal-reached report still waits for your check: "
                                       "call crew → goal_check (pass = true, or false with a note) now")));
    // The round ends here so that the boss is not nudged while its report is still with the
    // checker.
    return;
  }
  if (close_unchecked) {
    std::string line =
        replace_all(tr("(ไม่ได้ตรวจ: {name} ไม่ได้ตอบผลการตรวจ)", "(not checked: {name} did not give a result)"), "{name}",
                    member_name(*project, verifier));
    // Follows the same order as follow_up_target in goal_report.cpp: boss, reporter, first member.
    // Change the two together.
    std::string target = !project->boss_id.empty()  ? project->boss_id
                         : !reporter.empty()        ? reporter
                         : !project->agents.empty() ? project->agents.front().id
                                                    : "";
    (void)report_goal(state, team, target, "done", report_note + "\n" + line, nullptr, report_links);
    return;
  }

  // Reports waiting for a check were dealt with above whatever this setting is. From here on the
  // work is for autopilot alone; without it the owner is told and the boss is left in peace.
  if (!project->autopilot) {
    notify_owner(state, project->name, tr("ทีมว่างแล้ว รอคำสั่งต่อไปของคุณ", "The team is idle and waiting for you"), {},
                 {.key = "sayTeamIdle", .team = team});
    return;
  }
  // Without a boss the first member takes the nudges; a team with no members has nobody to ask.
  const config::Agent* boss = config::find_member(project->agents, project->boss_id);
  if (!boss && !project->agents.empty()) boss = &project->agents.front();
  if (!boss) return;
  const std::string boss_id = boss->id;
  if (runner::team_waiting(state, team, boss_id)) return;

  // A limit of 0 is read as 1, so there is room for one counted nudge.
  const uint32_t max = project->autopilot_max == 0 ? 1 : project->autopilot_max;
  // The event number and the board are read before the goals lock is taken, so no board work is
  // done while holding it.
  const uint64_t seq = facts_of(state).next_event_id.load();
  const std::vector<uint64_t> times = done_task_times(board_tasks(state, team));

  enum class Step { stalled, nudge, limit } step = Step::limit;
  bool counted = true;
  uint32_t round = 0;
  {
    auto goals = coord::state_of(state).goals.lock();
    Goal& g = goal_entry(*goals, team);
    // Any state, such as "done", "blocked", "stalled" or "limit", means the goal is at rest and is
    // not nudged. It is tested under this lock because the state may have changed since the look
    // further up.
    if (!g.state.empty()) return;
    bool moved = false;
    // Progress means a task finished after the last nudge. With nudged_at at 0 there has been no
    // nudge to measure from, and older finished tasks must not count.
    if (g.nudged_at != 0 && std::any_of(times.begin(), times.end(), [&](uint64_t t) { return t > g.nudged_at; })) {
      moved = true;
      if (g.rounds != 0) g.idle_nudges = 0;
    } else if (g.rounds != 0) {
      // The log read is bounded to the last 800 records.
      g.idle_nudges = work_since(state, team, g.nudge_seq) ? 0 : g.idle_nudges + 1;
    }
    // Example: the first nudge leaves idle_nudges at 0. Quiet again with no work makes it 1, and
    // the boss is nudged once more; quiet a third time makes it 2, and the mode stops. Work in
    // between sets it back to 0.
    if (g.idle_nudges >= 2) {
      step = Step::stalled;
    } else if (g.rounds < max || moved) {
      // With a limit of 3 and three rounds used, a fourth quiet spell ends in "limit". If a task
      // was finished since the last nudge the boss is asked anyway and the count stays at 3, so a
      // team that keeps finishing work is not stopped by the limit.
      step = Step::nudge;
      // A nudge after progress is not counted; the very first one always is.
      counted = !(moved && g.rounds != 0);
      if (counted) ++g.rounds;
      // Both marks are for the next check: nudge_seq is where work_since starts reading, and
      // nudged_at is what task finish times are compared with. They move on uncounted nudges too,
      // so the same finished task cannot earn a second free one.
      g.nudge_seq = seq;
      g.nudged_at = runner::clock_ms(state);
      round = g.rounds;
    }
  }
  if (step == Step::stalled) {
    set_goal_state(state, team, project->name, "stalled",
                   tr("โหมดทำจนถึงเป้าหมายหยุดเอง: ปลุก boss สองรอบแล้วไม่มีงานเกิดขึ้น บอกทีมว่าต้องการอะไรต่อ",
                      "Work-until-done stopped: the boss was asked twice and no work followed. Tell the team what "
                      "you want next."));
    return;
  }
  if (step == Step::limit) {
    set_goal_state(
        state, team, project->name, "limit",
        fill_positional(not_thai() ? "Work-until-done paused after {} rounds (the limit in Project settings). Send any "
                                     "message to continue."
                                   : "โหมดทำจนถึงเป้าหมายพักไว้: ครบ {} รอบตามที่ตั้งในหน้าตั้งค่าโปรเจกต์ ส่งข้อความใดก็ได้เพื่อให้ทำต่อ",
                        {std::to_string(max)}));
    return;
  }
  // `round` is the number of counted nudges so far. With 2 used of 5, a counted nudge reads "round
  // 2/5" and a free one "not counted · 2/5 used".
  const std::vector<std::string> values{std::to_string(round), std::to_string(max)};
  std::string text =
      counted
          ? fill_positional(not_thai() ? "Work-until-done: the team went quiet, asking the boss to continue (round "
                                         "{}/{})"
                                       : "โหมดทำจนถึงเป้าหมาย: ทีมว่าง จึงปลุก boss ให้ทำต่อ (รอบ {}/{})",
                            values)
          : fill_positional(not_thai() ? "Work-until-done: the team went quiet after moving work on, asking the "
                                         "boss to continue (not counted · {}/{} used)"
                                       : "โหมดทำจนถึงเป้าหมาย: ทีมว่างหลังงานคืบหน้า จึงปลุก boss ให้ทำต่อ (ไม่นับรอบ · ใช้ไป {}/{})",
                            values);
  runner::append_event(state, team, "", "info", text, Json{{"goal", "nudge"}, {"round", round}});
  save_goals(state);
  // The boss gets the round prompt, the board and the note on held messages in one post, so it can
  // plan without asking first. A max_hops of 0 is read as 1, like the round limit.
  std::string message = round_prompt(round, max) + board_excerpt(state, team) +
                        held_note(state, team, project->max_hops == 0 ? 1 : project->max_hops);
  runner::post_message(state, team, boss_id, runner::system_inbox(state, std::move(message)));
}

}  // namespace molvane::coord
