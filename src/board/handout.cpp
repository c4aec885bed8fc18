/*
 * Carries a board change through to what follows from it. A table of the earlier statuses and a
 * list of ready tasks are gathered inside the store's change callback, then used once the board is
 * saved to start pull requests and send start messages. Idle members taking open tasks end in the
 * same closing steps. A start message's id is written on its task before the message is posted; an
 * answered turn later marks that record, and start-up reads it to decide whether the message must
 * go out again.
 */
#include "board/handout.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "app/facts.hpp"
#include "board/asks.hpp"
#include "board/best.hpp"
#include "core/failed_write.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/status.hpp"

namespace molvane::board {

// The hint at the end makes each insert cheap when the tasks stand in rising number order; any
// other order still gives a correct map. A task missing from the table was either finished already
// or not on the board, and pr_due treats both alike.
StatusTable status_table(const Board& board) {
  StatusTable out;
  for (const auto& t : board.tasks)
    if (t.status != "review" && t.status != "done") out.emplace_hint(out.end(), t.id, t.status);
  return out;
}

Result<void> change_board(app::AppState& state, const std::string& team_id, const BoardChange& change) {
  // An unknown project ends here, before the store is touched.
  config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  StatusTable before;
  ReadyPairs ready;
  const auto board = TRY(change_stored_board(state, team_id, [&](Board& b) -> Result<bool> {
    // Must be taken before `change` edits the board in place: a task it moves to review would
    // otherwise be absent from the table, and pr_due would pass over it.
    before = status_table(b);
    ready = TRY(change(b, team, now_ms(state)));
    return true;
  }));
  // Works from the board the store returned, since the callback's own reference is only good
  // inside the change.
  hand_out_ready(state, team_id, *board, before, ready);
  return ok();
}

void post_system(app::AppState& state, const std::string& team, const std::string& to, std::string text,
                 runner::Wake wake, uint32_t task) {
  auto message = runner::new_inbox(state, "system", std::move(text), wake);
  message.task = task;
  runner::post_message(state, team, to, std::move(message));
}

namespace {

// A task with no deps passes. A dep that is not on the board counts as not done, and so does one
// in review: with deps 3 (done) and 5 (review) the task still waits.
bool deps_done(const std::vector<Task>& tasks, const Task& t) {
  return std::all_of(t.deps.begin(), t.deps.end(), [&](uint32_t d) {
    auto it = std::find_if(tasks.begin(), tasks.end(), [d](const Task& x) { return x.id == d; });
    return it != tasks.end() && it->status == "done";
  });
}

bool open_for(const std::vector<Task>& tasks, const Task& t, const std::string& member, const std::string& boss_id) {
  if (t.status != "todo" || !t.assignee.empty() || t.best || t.open_to.empty()) return false;
  // "*" leaves the boss out, but a boss named in `open_to` is offered the task like anyone else. A
  // task with an empty `open_to` has already been refused above.
  bool offered = std::find(t.open_to.begin(), t.open_to.end(), member) != t.open_to.end() ||
                 (member != boss_id && std::find(t.open_to.begin(), t.open_to.end(), "*") != t.open_to.end());
  return offered && deps_done(tasks, t);
}

}  // namespace

// Looks through the whole list, because the board's order need not follow the numbers: with 7, 4
// and 9 open in that order, the answer is 4.
std::optional<uint32_t> pick_open_task(const std::vector<Task>& tasks, const std::string& member,
                                       const std::string& boss_id) {
  std::optional<uint32_t> best;
  for (const auto& t : tasks)
    if (open_for(tasks, t, member, boss_id) && (!best || t.id < *best)) best = t.id;
  return best;
}

// Only a step from an unfinished status counts. With task 4 doing in `before` and in review now,
// it is due; when it later goes from review to done it is missing from the new table and is
// skipped, so the second step opens nothing. A task created already finished is skipped the same
// way. The assignee is the one after the change.
std::vector<std::pair<uint32_t, std::string>> pr_due(const std::vector<Task>& tasks, const StatusTable& before) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& t : tasks) {
    if (!t.pr || t.assignee.empty() || (t.status != "review" && t.status != "done")) continue;
    auto it = before.find(t.id);
    if (it == before.end() || it->second == "review" || it->second == "done") continue;
    out.emplace_back(t.id, t.assignee);
  }
  return out;
}

// Built in order from the title, the detail, what the task waited on, the pull request note and
// the closing instructions; the middle three appear only when the task has them. `tasks` serves
// only to look up the notes of the deps.
std::string task_start_text(const std::vector<Task>& tasks, const Task& task) {
  std::string text =
      fill_text("งาน {} บนบอร์ดงานของโปรเจกต์เป็นของคุณ และเริ่มได้เลย: {}",
                "Task {} on the project's task board is yours and can start now: {}", {task_code(task.id), task.title});
  if (!task.detail.empty()) text += "\n\n" + task.detail;
  if (!task.deps.empty()) {
    std::vector<std::string> codes;
    for (uint32_t d : task.deps) codes.push_back(task_code(d));
    text += "\n\n" + tr("งานที่รออยู่เสร็จแล้ว:", "What it waited on is done:") + " " + join(codes, ", ");
    // Hands on what the earlier work left behind, with each note cut to 300 characters so that
    // long ones do not swamp the message. A dep with no note, or no longer on the board, appears
    // only in the list of codes above.
    for (uint32_t d : task.deps) {
      auto it = std::find_if(tasks.begin(), tasks.end(), [d](const Task& x) { return x.id == d; });
      if (it != tasks.end() && !it->note.empty()) text += "\n- " + task_code(d) + ": " + cut_chars(it->note, 300);
    }
  }
  if (task.pr)
    text += "\n\n" +
            tr("งานนี้จะกลายเป็น pull request: commit งานทั้งหมดบน branch ของคุณก่อนตั้งเป็น review แล้วแอปจะ push "
               "branch ขึ้น GitHub และเปิด pull request ที่ตั้งชื่อตามงานนี้ให้",
               "This task becomes a pull request: commit all of your work on your branch before you set it to review; "
               "the app then pushes your branch to GitHub and opens the pull request, named after this task.");
  text += "\n\n" +
          tr("เมื่อเริ่มให้ตั้งเป็น doing เมื่อเสร็จให้ตั้งเป็น review หรือ done พร้อมโน้ตสั้น ๆ ว่าทำอะไรไป (crew → tasks) "
             "ถ้าติดเรื่องที่ทำเองไม่ได้ ให้ตั้งเป็น blocked พร้อม need: สิ่งที่จะทำให้ไปต่อได้ เป็นภาษาง่าย ๆ หนึ่งหรือสองประโยค "
             "ในภาษาของเจ้าของ (เจ้าของอ่านใน Alerts: ไม่ใส่ hash, id หรือชื่อภายใน รายละเอียดทางเทคนิคใส่ในโน้ตหรือแชต)",
             "When you start, set it to doing; when it is finished, set it to review or done with a short note on what "
             "you did (crew → tasks). If you are stuck on something you cannot do yourself, set it to blocked with "
             "need: what would let you go on, in plain words, one or two sentences in the owner's language (the owner "
             "reads it in Alerts: no hashes, ids or internal names; technical detail goes in the note or the chat).");
  return text;
}

// With nobody listening for TaskFinished no thread is started. A thread that cannot start is only
// reported on stderr; the caller is not told and the board stays as saved.
void spawn_task_pull_request(app::AppState& state, const std::string& team, const std::string& member, uint32_t task) {
  auto events = facts_of(state).board_events;
  if (!events || !events->heard<TaskFinished>()) return;
  auto self = shared_of(state);
  // Everything is captured by value, since the work can outlast this call and its reference
  // arguments. `self` holds the state for the worker in place of `state`.
  auto started = workers_of(state).start("task pull request", [self, events, team, member, task](std::stop_token) {
    events->tell(*self, TaskFinished{team, member, task});
  });
  if (!started) std::fprintf(stderr, "task pull request: %s\n", started.error().c_str());
}

namespace {

// A task's start message for its member.
struct Handout {
  uint32_t task = 0;
  std::string member;
  std::string text;
};

// Gives each start message its id and records it with its task before the message goes out (the
// journal keeps it through a crash), so a later start can tell whether the member's turn with it
// answered. A record that cannot be written leaves the message to go out all the same.
void hand_out(app::AppState& state, const std::string& team, std::vector<Handout> handouts) {
  if (handouts.empty()) return;
  // The ids are drawn before the change so that the record and the message can share one; `ids[i]`
  // belongs to `handouts[i]` throughout.
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < handouts.size(); ++i) ids.push_back(runner::next_message_id(state));
  auto recorded = change_stored_board(state, team, [&](Board& b) -> Result<bool> {
    bool changed = false;
    for (size_t i = 0; i < handouts.size(); ++i) {
      Task* t = find_task(b, handouts[i].task);
      // The board was free to change after the handouts were gathered. A task that has since gone
      // or passed to someone else gets no record, so the new assignee is not credited with this
      // message.
      if (!t || t->assignee != handouts[i].member) continue;
      t->handout = ids[i];
      t->handout_to = handouts[i].member;
      // An earlier answer belonged to an earlier message, so the new one starts out unanswered.
      t->handout_answered = false;
      changed = true;
    }
    return changed;
  });
  log_failed_write("record task hand-out", recorded);
  for (size_t i = 0; i < handouts.size(); ++i) {
    auto message = runner::new_inbox(state, "system", std::move(handouts[i].text), runner::Wake::yes);
    // Has to be the id recorded on the task: note_handout_answered finds the start message by
    // comparing the two.
    message.id = ids[i];
    message.task = handouts[i].task;
    runner::post_message(state, team, handouts[i].member, std::move(message));
  }
}

}  // namespace

// Expects `board` as saved and `before` from just ahead of the same change; tables from different
// changes would make pull requests due twice or not at all.
void hand_out_ready(app::AppState& state, const std::string& team, const Board& board, const StatusTable& before,
                    const ReadyPairs& ready) {
  auto due = pr_due(board.tasks, before);
  emit_board_change(state, team);
  for (const auto& [number, assignee] : due) spawn_task_pull_request(state, team, assignee, number);
  std::vector<Handout> handouts;
  for (const auto& [assignee, number] : ready) {
    const Task* t = find_task(board, number);
    if (!t) continue;
    // A task to be tried several ways, with no attempt made and no winner yet, gets its attempts
    // started instead of a start message to its assignee. Once it has either, it is handed out
    // like any other.
    if (t->best && t->best->attempts.empty() && t->best->winner.empty()) {
      try_several_ways(state, team, number);
      continue;
    }
    handouts.push_back({number, assignee, task_start_text(board.tasks, *t)});
  }
  // Sent as one list, so that all the records go into a single board change.
  hand_out(state, team, std::move(handouts));
}

// The test runs twice: first on the board as it stands, to avoid a needless change, then again
// inside the change, because the task may have been handed out anew in between. An answer to an
// older start message matches neither time.
void note_handout_answered(app::AppState& state, const std::string& team, uint32_t task, uint64_t message) {
  const auto matches = [&](const Board& b) {
    const Task* t = find_task(b, task);
    return t && t->handout == message && !t->handout_answered;
  };
  // Most answered messages tied to a task are not its start message: nothing is written for those.
  if (!matches(*board_now(state, team))) return;
  auto written = change_stored_board(state, team, [&](Board& b) -> Result<bool> {
    if (!matches(b)) return false;
    find_task(b, task)->handout_answered = true;
    return true;
  });
  log_failed_write("record task hand-out", written);
}

// Narrows down before it writes: no handover under way, the project still there, somebody idle,
// and something open for one of them. Only then is the board changed, and the picking is done
// afresh on the board inside the change.
void start_ready_tasks(app::AppState& state, const std::string& team) {
  if (asks_of(state).handover_in_progress(state, team)) return;
  config::Team project;
  {
    // The project is copied so that the config lock is released at the end of this block and is
    // not held while members and the board are looked at.
    auto config = facts_of(state).config.lock();
    const config::Team* t = config::find_team(config->teams, team);
    if (!t) return;
    project = *t;
  }
  std::vector<std::string> candidates;
  for (const auto& m : project.agents)
    if (m.id != project.boss_id && m.attempt.empty() && runner::member_idle(state, team, m.id))
      candidates.push_back(m.id);
  if (candidates.empty()) return;
  {
    // A look without a change: when no candidate could take anything, the store is left alone.
    // What it finds is not kept, as the board may differ by the time of the change.
    const auto look = board_now(state, team);
    bool any = std::any_of(candidates.begin(), candidates.end(),
                           [&](const std::string& m) { return pick_open_task(look->tasks, m, project.boss_id); });
    if (!any) return;
  }
  {
    // The copy above may be out of date by now; a project removed meanwhile gets no board change.
    auto config = facts_of(state).config.lock();
    if (!config::find_team(config->teams, team)) return;
  }
  StatusTable before_status;
  ReadyPairs ready;
  auto board = change_stored_board(state, team, [&](Board& b) -> Result<bool> {
    // Both tables describe the board before any assignment below. `newly_ready` compares with the
    // second to find what these assignments made ready.
    before_status = status_table(b);
    ReadyTable before = ready_assigned(b.tasks);
    uint64_t now = now_ms(state);
    for (const auto& m : candidates) {
      auto picked = pick_open_task(b.tasks, m, project.boss_id);
      if (!picked) continue;
      Task* t = find_task(b, *picked);
      // Set at once, so the next candidate's pick passes over this task: with 4 and 6 open to "*",
      // the first idle member gets 4 and the second gets 6.
      t->assignee = m;
      t->updated = now;
    }
    ready = newly_ready(b.tasks, before, Caller::owner());
    return true;
  });
  if (board) hand_out_ready(state, team, **board, before_status, ready);
}

// Works on copies of the projects and of each board, and gathers all messages of a project before
// sending the first, so that giving one member work cannot change who counts as idle.
void resume_unfinished_work(app::AppState& state) {
  std::vector<config::Team> teams = facts_of(state).config.copy().teams;
  for (const auto& team : teams) {
    if (asks_of(state).handover_in_progress(state, team.id)) continue;
    // Who has nothing to do, looked at once before anyone is given work again.
    std::set<std::string> idle;
    for (const auto& m : team.agents)
      if (runner::member_idle(state, team.id, m.id)) idle.insert(m.id);
    const Board board = current_board(state, team.id);
    const ReadyTable ready = ready_assigned(board.tasks);
    struct Again {
      std::string member;
      std::string text;
      uint32_t task;
    };
    std::vector<Again> again;
    std::vector<Handout> handouts;
    // The log's record of answered batches, read only when a start message may be owed: it covers
    // an answer whose note on the board a crash cut off.
    std::optional<std::map<std::string, std::set<uint64_t>>> answered;
    const auto answered_by = [&](const std::string& member, uint64_t message) {
      // Read at most once per project, at the first task that needs it, and kept for the rest of
      // the loop.
      if (!answered) answered = runner::answered_messages(facts_of(state).logs_dir, team.id);
      auto it = answered->find(member);
      return it != answered->end() && it->second.contains(message);
    };
    for (const auto& t : board.tasks) {
      if (t.best) {
        // An undecided set: every attempt still at work whose start message went with a cut turn.
        if (!t.best->winner.empty() || t.status != "doing") continue;
        // Attempts are judged by their own state and agent; the task's assignee plays no part
        // here.
        for (size_t i = 0; i < t.best->attempts.size(); ++i) {
          const Attempt& a = t.best->attempts[i];
          if (a.state == "working" && idle.contains(a.agent))
            again.push_back({a.agent, attempt_start_text(board.tasks, t, i, t.best->attempts.size()), t.id});
        }
        continue;
      }
      const config::Agent* m = config::find_member(team.agents, t.assignee);
      // Leaves out a task whose assignee is nobody or no longer in the project, an attempt member,
      // and a member who already has something to do.
      if (!m || !m->attempt.empty() || !idle.contains(m->id)) continue;
      if (t.status != "doing" && !ready.contains(t.id)) continue;
      // Given again only when the member never got it: its start message went with a turn that a
      // crash or an exit cut before the answer. With no start message on record, a task waiting to
      // begin is handed out; one under way was taken up without one.
      const bool recorded = t.handout != 0 && t.handout_to == m->id;
      // For a task in doing with start message 41 recorded for this member, neither the flag nor
      // the log showing an answer sends it again; either one is enough to skip it. The flag is
      // tried first, which spares reading the log. A record made for a former assignee counts as
      // none.
      if (recorded ? t.handout_answered || answered_by(m->id, t.handout) : t.status == "doing") continue;
      handouts.push_back({t.id, m->id, task_start_text(board.tasks, t)});
    }
    // One note per member, however many messages follow, and all notes are made before any message
    // is posted and wakes its member.
    std::set<std::string> told;
    for (const auto& a : again)
      if (told.insert(a.member).second) runner::note_work_picked_up(state, team.id, a.member);
    for (const auto& h : handouts)
      if (told.insert(h.member).second) runner::note_work_picked_up(state, team.id, h.member);
    for (auto& a : again) post_system(state, team.id, a.member, std::move(a.text), runner::Wake::yes, a.task);
    // Goes through hand_out, so each repeated message gets a new id that replaces the old one on
    // its task. The attempts above carry no such record.
    hand_out(state, team.id, std::move(handouts));
  }
}

std::optional<Task> current_task(const fs::path& data_dir, const std::string& team, const std::string& member,
                                 const std::vector<uint32_t>& numbers) {
  return current_task(load_board(data_dir, team), member, numbers);
}

// The last of `numbers` wins if it is the member's, whatever its status. With {3, 8}, where 8
// belongs to another, 3 is returned. Only when none fits are the doing tasks searched, and two
// updated at the same moment give the one later on the board.
std::optional<Task> current_task(const Board& board, const std::string& member, const std::vector<uint32_t>& numbers) {
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    const Task* t = find_task(board, *it);
    if (t && t->assignee == member) return *t;
  }
  const Task* latest = nullptr;
  for (const auto& t : board.tasks)
    if (t.assignee == member && t.status == "doing" && (!latest || t.updated >= latest->updated)) latest = &t;
  if (latest) return *latest;
  return std::nullopt;
}

}  // namespace molvane::board
