/*
 * Has several temporary members try one board task side by side and merges one result.
 * try_several_ways claims the task, adds the members, switches on their workspaces and stores them
 * as attempts; report_attempt records how each ended and, once none is working, starts a thread
 * for judge_when_quiet. judge_attempts then gives the task up, picks the single finisher, or asks
 * the boss or the owner, and pick_attempt merges the choice. The board record carries the progress
 * between steps, a PickClaim keeps set-ups, judgings and picks of one task apart, and
 * resume_several_ways takes up what a restart cut short.
 */
#include "board/best.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "agents/backend.hpp"
#include "app/commands.hpp"
#include "app/facts.hpp"
#include "app/project.hpp"
#include "board/asks.hpp"
#include "board/handout.hpp"
#include "board/review.hpp"
#include "board/rules.hpp"
#include "board/state.hpp"
#include "bridge/security.hpp"
#include "config/permission.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/events.hpp"
#include "runner/limits.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"
#include "runner/workspace.hpp"

namespace molvane::board {

namespace fs = std::filesystem;
using app::AppState;

namespace {

// The wait between two looks of judge_when_quiet. With quiet_polls it gives 3600 x 500 ms =
// 1,800,000 ms; after that the judging goes ahead even if an attempt's member still runs.
constexpr int64_t quiet_poll_ms = 500;
constexpr int quiet_polls = 3600;  // 30 minutes

bool same_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string task_not_found() { return tr("ไม่พบงาน", "Task not found"); }

std::string already_decided() { return tr("งานนี้ตัดสินไปแล้ว", "This task has been decided already"); }

void tell_owner(AppState& state, const std::string& title, const std::string& body) {
  runner::tell(state, runner::OwnerNotice{title, body});
}

// The label an attempt carries.
std::string ai_label(config::Provider provider) { return std::string(agents::backend_for(provider).card_name()); }

// ASCII case is ignored because pick_attempt finds an attempt by name the same way: "Ann" and
// "ann" side by side could not be told apart there.
bool name_taken(const std::vector<config::Agent>& members, std::string_view name) {
  return std::any_of(members.begin(), members.end(), [&](const config::Agent& m) { return same_ascii(m.name, name); });
}

// Counts up from 2 until a name is free: with "Ann-t7-1" taken it tries "Ann-t7-1-2", then
// "Ann-t7-1-3". The caller must hold the members still between this call and adding the new one.
std::string free_name(const std::vector<config::Agent>& members, const std::string& first) {
  std::string name = first;
  for (uint32_t n = 2; name_taken(members, name); ++n) name = first + "-" + std::to_string(n);
  return name;
}

// One attempt member for a candidate; `base` lends provider, model, effort and permission.
config::Agent make_attempt_member(const config::Agent& assignee, const config::Agent& base, const Candidate& c,
                                  std::string name, uint32_t task) {
  config::Agent a = config::default_agent();
  // This id, not the name, ties the member to its attempt: reports, clean-up and the restart's
  // search for left-overs go by it.
  a.id = random_uuid().substr(0, 8);
  a.name = std::move(name);
  a.role = assignee.role;
  a.color = assignee.color;
  a.provider = base.provider;
  // A word that names no known provider leaves the base's provider in place.
  if (auto word = parse_ai(c.ai))
    if (auto p = config::provider_from_word(*word)) a.provider = *p;
  // Model, effort and permission are lent only within one provider, since another provider need
  // not know their values.
  bool same = a.provider == base.provider;
  // A broad permission is not lent; the attempt gets a new member's instead.
  bool keeps = same && !base.permission.empty() && !config::is_broad_permission(base.permission);
  a.permission = keeps ? base.permission : config::default_permission(a.provider);
  // The candidate's own model wins, then the base's if the provider is the same. With another
  // provider and no model given it stays empty.
  a.model = !c.model.empty() ? c.model : same ? base.model : "";
  // The candidate's effort is used when it names one, and also when the provider differs, even if
  // it is empty then. Only a same-provider candidate without an effort takes the base's.
  a.effort = !c.effort.empty() || !same ? c.effort : base.effort;
  // Marks the member as belonging to this task. resume_several_ways finds left-over members by
  // this code, so a member without it would stay in the project after a set-up cut short.
  a.attempt = task_code(task);
  return a;
}

std::string dash_if_empty(const std::string& text) { return text.empty() ? "-" : text; }

// Every word other than "you" and "app" reads as the boss.
std::string picker_label(const std::string& picker) {
  if (picker == "you") return tr("เจ้าของ", "the owner");
  if (picker == "app") return tr("แอป", "the app");
  return "boss";
}

// Sets `asked` on the task's record; failures leave it as it was.
void mark_asked(AppState& state, const std::string& team, uint32_t task) {
  (void)change_board(state, team, [&](Board& board, const config::Team&, uint64_t) -> Result<ReadyPairs> {
    // Once this is set, judge_attempts returns early for Judging::first, so the same question is
    // not put twice. Judging::again passes over it on purpose.
    if (Task* t = find_task(board, task); t && t->best) t->best->asked = true;
    return ReadyPairs{};
  });
}

// The attempt's work as the boss reads it: git diff against the base in its own folder, held back
// when the security gate is on and finds something in it.
std::string attempt_diff(AppState& state, const config::Team& team, const Attempt& attempt, const std::string& base) {
  // Diffed in the attempt's own folder against the base, so changes it has not committed yet are
  // in the text as well.
  fs::path folder = member_work_folder(team.cwd, config::find_member(team.agents, attempt.agent));
  // The two options keep external diff and text conversion programs set up in Git from running.
  // The cut to 8000 characters comes before the scan, so the gate looks at the same text that
  // would be sent.
  std::string diff = cut_chars(
      trim_unicode(runner::run_git(state, folder, {"diff", "--no-ext-diff", "--no-textconv", base}, 60).output), 8000);
  if (!team.security_gate) return diff;
  auto findings = bridge::scan_diff_for_secrets(diff);
  if (findings.empty()) return diff;
  return tr("ด่านความปลอดภัยไม่ส่ง diff นี้มาให้ดู:", "The security gate holds this diff back:") + "\n" +
         bridge::security_gate_refusal(findings);
}

}  // namespace

// ---------------------------------------------------------------- starting

std::optional<std::string> several_ways_git_check(AppState& state, const std::string& folder) {
  // rev-parse HEAD fails outside a repository and also in one without a commit, and both rule out
  // a branch per attempt. An empty folder is refused before Git is run at all.
  if (trim_unicode(folder).empty() || !runner::run_git(state, fs::path(folder), {"rev-parse", "HEAD"}, 10).ok)
    return tr(
        "การลองหลายทางต้องให้โปรเจกต์ใช้ Git และมี commit แรกแล้ว (โค้ด → Git → เริ่ม repository): "
        "แต่ละทางทำงานบน branch ของตัวเอง",
        "Trying several ways needs the project to use Git with a first commit (Code → Git → Start a "
        "repository): each attempt works on a branch of its own");
  return std::nullopt;
}

void try_several_ways(AppState& state, const std::string& team_id, uint32_t number) {
  // The task is claimed (set doing) in the write that finds it not started: making the members and
  // their worktrees takes a while, and a second hand-out or `best` in that time must find it taken.
  // A failure further on blocks it, which gives the claim up. The pick claim is held throughout, so
  // the start-up's clearing never takes a set-up under way for one cut short.
  PickClaim setting_up(state, team_id, number);
  // Another set-up, judging or pick of this task is under way. Nothing has been written yet, so
  // leaving needs no undoing.
  if (!setting_up.held()) return;
  std::optional<config::Team> team;
  Task task;
  config::Agent assignee;
  auto claimed =
      change_board(state, team_id, [&](Board& board, const config::Team& project, uint64_t now) -> Result<ReadyPairs> {
        Task* t = find_task(board, number);
        // The error only leaves the board unwritten; nobody reads it.
        if (!t || !t->best || !t->best->attempts.empty() || !t->best->winner.empty() || t->status != "todo")
          return fail(std::string("taken"));
        // The assignee must still be a member: its role and colour go to every attempt, and it is
        // the base for candidates that name no member.
        const config::Agent* found = config::find_member(project.agents, t->assignee);
        if (!found) return fail(std::string("no assignee"));
        // Copied out within the write, so that the project, the assignee and the task used below
        // belong to the moment of the claim.
        team = project;
        assignee = *found;
        t->status = "doing";
        t->updated = now;
        task = *t;
        return ReadyPairs{};
      });
  if (!claimed) return;
  // The task is already "doing" here, so a refusal must go through give_up_several_ways. A plain
  // return would leave it claimed with no attempts until the next start.
  if (auto refusal = several_ways_git_check(state, team->cwd)) {
    give_up_several_ways(state, team_id, number, *refusal);
    return;
  }

  std::vector<config::Agent> made;
  {
    // The inner block gives the configuration lock back before the save and the Git calls below.
    auto config = facts_of(state).config.lock();
    config::Team* live = config::find_team(config->teams, team_id);
    if (!live) return;
    const auto& candidates = task.best->candidates;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      // The assignee is the base unless the candidate names a member, by exact id or by name
      // without regard to ASCII case. A member no longer there falls back to the assignee.
      config::Agent base = assignee;
      if (!c.member.empty()) {
        auto it = std::find_if(live->agents.begin(), live->agents.end(), [&](const config::Agent& m) {
          return m.id == c.member || same_ascii(m.name, c.member);
        });
        if (it != live->agents.end()) base = *it;
      }
      // The second candidate for task 7 of the member "Ann" gets "Ann-t7-2", unless free_name has
      // to lengthen it.
      std::string first = assignee.name + "-t" + std::to_string(number) + "-" + std::to_string(i + 1);
      config::Agent a = make_attempt_member(assignee, base, c, free_name(live->agents, first), number);
      // Added to the live list inside the loop, so that free_name sees the attempts made before
      // this one.
      live->agents.push_back(a);
      made.push_back(std::move(a));
    }
  }
  app::persist_config(state);

  // An old branch of the same name would hand the new attempt someone else's work.
  const fs::path folder(team->cwd);
  for (const auto& a : made) {
    std::string branch = runner::member_branch(a);
    if (runner::run_git(state, folder, {"rev-parse", "--verify", branch}, 10).ok) {
      uint64_t secs = now_ms(state) / 1000;
      // Renamed, not deleted, so the earlier work stays reachable under molvane/tries/. The time
      // in seconds keeps apart branches put aside at different times from the same member name.
      runner::run_git(state, folder,
                      {"branch", "-m", branch, "molvane/tries/" + runner::member_slug(a) + "-" + std::to_string(secs)},
                      15);
    }
  }

  const Asks& asks = asks_of(state);
  for (const auto& a : made) {
    // All or nothing: when one workspace fails, every member made is removed, also those whose
    // workspace was already on, and only then is the task blocked.
    auto set = asks.set_separate_workspace(state, team_id, a.id, WorkspaceSwitch::on);
    if (!set) {
      remove_attempt_members(state, team_id, made, std::nullopt);
      give_up_several_ways(
          state, team_id, number,
          tr("ตั้งพื้นที่งานแยกไม่ได้:", "Could not set up the separate workspaces:") + " " + cut_chars(set.error(), 300));
      return;
    }
  }

  // The attempts are stored only when every workspace stands. Until then the record says "doing"
  // without attempts, which is what resume_several_ways reads as a set-up cut short.
  if (!start_attempts(state, team_id, number, attempts_from_members(made))) {
    remove_attempt_members(state, team_id, made, std::nullopt);
    return;
  }

  Board board = current_board(state, team_id);
  const Task* started = find_task(board, number);
  if (!started) return;
  const std::string code = task_code(number);
  const std::string n = std::to_string(made.size());
  // Sent after the attempts are stored, because report_attempt turns away a caller that the record
  // does not name.
  for (size_t i = 0; i < made.size(); ++i)
    post_system(state, team_id, made[i].id, attempt_start_text(board.tasks, *started, i, made.size()),
                runner::Wake::yes, number);
  runner::append_event(state, team_id, "", "info",
                       fill_text("{} ถูกลอง {} ทางพร้อมกัน: {}", "{} is tried {} ways side by side: {}",
                                 {code, n, join(attempt_roster(made), ", ")}),
                       Json{{"best", number}});
}

std::string attempt_start_text(const std::vector<Task>& tasks, const Task& task, size_t index, size_t count) {
  std::string intro =
      tr("[ลองหลายทาง: คุณคือทางที่ {i} จาก {n} ของ {task}] คนอื่นทำงานเดียวกันในพื้นที่งานของตัวเอง "
         "ทำให้ดีที่สุดด้วยตัวเอง อย่าส่งข้อความหาพวกเขา เมื่อเสร็จให้ตั้ง {task} เป็น review "
         "พร้อมโน้ตสั้น ๆ ว่าทำอะไรและตรวจอย่างไร แล้วแอปจะเทียบทุกทาง",
         "[Several ways: you are attempt {i} of {n} at {task}] Others are doing the same task in "
         "their own workspaces. Do it as well as you can on your own; do not message them. When "
         "finished, set {task} to review with a short note on what you did and how you checked it, "
         "and the app compares the attempts.");
  // The index counts from 0 and is shown from 1: index 0 of 3 reads as attempt 1 of 3. The
  // placeholders are filled before the task's own text is joined on, so braces in that text stay
  // as written.
  intro = replace_all(replace_all(replace_all(intro, "{i}", std::to_string(index + 1)), "{n}", std::to_string(count)),
                      "{task}", task_code(task.id));
  return intro + "\n\n" + task_start_text(tasks, task);
}

// Run for the start-up. For each project it first sorts the board's undecided sets into lists and
// then acts on them: left-over members go, cut-short set-ups begin again, and sets whose attempts
// have all ended are judged.
void resume_several_ways(AppState& state) {
  // Works on a copy, since the calls below add and remove members in the live configuration while
  // these loops run.
  std::vector<config::Team> teams = facts_of(state).config.copy().teams;
  for (const auto& team : teams) {
    Board board = current_board(state, team.id);
    std::set<std::string> named;  // the members an undecided set's attempts name
    std::vector<uint32_t> restart;
    std::vector<std::pair<uint32_t, Judging>> judge;
    for (const auto& t : board.tasks) {
      if (!t.best || !t.best->winner.empty()) continue;
      if (t.best->attempts.empty()) {
        // Claimed, but the set-up never stored its attempts.
        if (t.status == "doing") restart.push_back(t.id);
        continue;
      }
      // Collected before the checks that skip a task, so members of sets still being worked on, or
      // not to be judged, count as named and are kept.
      for (const auto& a : t.best->attempts) named.insert(a.agent);
      // A set with an attempt still working is not due: the last report will start its judging. A
      // task already done is left alone.
      if (t.status == "done" || count_working_attempts(*t.best) != 0) continue;
      if (!t.best->asked) judge.push_back({t.id, Judging::first});
      // The boss's question is the desk's own message: a restart during its turn lost it.
      else if (!t.best->ask && t.status == "doing" && config::find_member(team.agents, team.boss_id))
        judge.push_back({t.id, Judging::again});
    }
    // Attempt members no undecided set names: a set-up cut short, or a pick whose clearing was.
    std::map<std::string, std::vector<config::Agent>> left;  // by the attempt's task code
    // Needs the finished set of names from every task of the project, so it cannot be merged into
    // the loop above.
    for (const auto& m : team.agents)
      if (!m.attempt.empty() && !named.contains(m.id)) left[m.attempt].push_back(m);
    // Left-overs are cleared before the restarts below, which frees their names: with an old
    // "Ann-t7-1" still listed, the new attempt would become "Ann-t7-1-2".
    for (const auto& [code, members] : left) {
      // A set-up under way holds its task's claim: its members are not left over.
      std::optional<PickClaim> claim;
      // A code that does not read as a task number has no claim to take, and its members are
      // removed without one.
      if (auto number = parse_task_ref(Json(code))) {
        claim.emplace(state, team.id, *number);
        if (!claim->held()) continue;
      }
      std::optional<std::string> winner;
      // When the task was decided but its clearing was cut short, the stored winner is handed on,
      // so its merged branch is deleted just as pick_attempt would have done.
      for (const auto& t : board.tasks)
        if (task_code(t.id) == code && t.best && !t.best->winner.empty()) winner = t.best->winner;
      remove_attempt_members(state, team.id, members, winner);
    }
    for (uint32_t number : restart) {
      bool reset = false;
      {
        // This claim must end with the block: try_several_ways takes the same one, and would
        // return at once if it were still held here.
        PickClaim claim(state, team.id, number);
        if (!claim.held()) continue;
        reset = change_board(state, team.id, [&](Board& b, const config::Team&, uint64_t now) -> Result<ReadyPairs> {
                  Task* t = find_task(b, number);
                  if (!t || !t->best || !t->best->attempts.empty() || !t->best->winner.empty() || t->status != "doing")
                    return fail(std::string("moved on"));
                  t->status = "todo";
                  t->updated = now;
                  return ReadyPairs{};
                }).has_value();
      }
      if (reset) try_several_ways(state, team.id, number);
    }
    for (const auto& [number, judging] : judge) {
      // The thread's function holds a shared pointer, so the state outlives the judging. The
      // project's id is captured by value because the loop variable is gone by then.
      auto self = shared_of(state);
      auto started = runner::start_thread(state, runner::ThreadKind::judge_attempts,
                                          [self, id = team.id, number, judging](std::stop_token stop) {
                                            judge_when_quiet(*self, id, number, stop, judging);
                                          });
      if (!started) std::fprintf(stderr, "attempt judging: %s\n", started.error().c_str());
    }
  }
}

// Ends a claim that led nowhere: the task becomes blocked and the boss is told without being
// woken. The note on the board is cut to 300 characters; the message carries the reason in full.
void give_up_several_ways(AppState& state, const std::string& team, uint32_t task, const std::string& reason) {
  (void)change_board(state, team, [&](Board& board, const config::Team&, uint64_t now) -> Result<ReadyPairs> {
    if (Task* t = find_task(board, task)) {
      t->status = "blocked";
      t->note = cut_chars(reason, 300);
      t->updated = now;
    }
    return ReadyPairs{};
  });
  std::string boss;
  {
    // Only the boss's id is copied under the lock, which is given back before the message is
    // posted.
    auto config = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(config->teams, team)) boss = t->boss_id;
  }
  if (!boss.empty())
    post_system(state, team, boss,
                task_code(task) + " " + tr("ลองหลายทางไม่ได้", "could not be tried several ways") + ": " + reason,
                runner::Wake::no);
}

// The name, AI, model and effort are copied into the record, so an attempt can still be shown
// after its member has left the configuration. Each starts as "working", the state that holds the
// judging back.
std::vector<Attempt> attempts_from_members(const std::vector<config::Agent>& members) {
  std::vector<Attempt> out;
  for (const auto& m : members)
    out.push_back({.agent = m.id,
                   .name = m.name,
                   .ai = ai_label(m.provider),
                   .model = m.model,
                   .effort = m.effort,
                   .state = "working"});
  return out;
}

Result<void> start_attempts(AppState& state, const std::string& team, uint32_t task,
                            const std::vector<Attempt>& attempts) {
  return change_board(state, team, [&](Board& board, const config::Team&, uint64_t now) -> Result<ReadyPairs> {
    Task* t = find_task(board, task);
    if (!t) return fail(task_not_found());
    if (t->best) t->best->attempts = attempts;
    t->status = "doing";
    // The claim set "doing" without this time, so it counts from when the workspaces are ready and
    // leaves the set-up out.
    t->doing_since = now;
    t->updated = now;
    return ReadyPairs{};
  });
}

// Takes the attempts' members out of the project for good. Passing no winner keeps all their
// branches; with a winner, only that one's branch goes, its work being merged by then.
void remove_attempt_members(AppState& state, const std::string& team, const std::vector<config::Agent>& members,
                            const std::optional<std::string>& winner) {
  auto folder = app::project_folder(state, team);
  const Asks& asks = asks_of(state);
  for (const auto& m : members) {
    // The queue is emptied before the turn is stopped, so no waiting message is left for the
    // member to take up next.
    runner::clear_queue(state, team, m.id);
    runner::stop_member(state, team, m.id);
    // Without separate workspaces there is none to switch off.
    (void)asks.set_separate_workspace(state, team, m.id, WorkspaceSwitch::off);
    // Must follow the switching off of the workspace, since Git refuses to delete a branch that a
    // worktree has checked out. Without a project folder there is nowhere to run it, so it is
    // skipped.
    if (winner && same_ascii(*winner, m.name) && folder)
      runner::run_git(state, fs::path(*folder), {"branch", "-D", runner::member_branch(m)}, 15);
  }
  {
    auto config = facts_of(state).config.lock();
    // Matched by id, so a member renamed in the meantime is still removed. The lock ends with this
    // block, before the save.
    if (config::Team* t = config::find_team(config->teams, team))
      std::erase_if(t->agents, [&](const config::Agent& a) {
        return std::any_of(members.begin(), members.end(), [&](const config::Agent& m) { return m.id == a.id; });
      });
  }
  app::persist_config(state);
  for (const auto& m : members) runner::drop_member(state, team, m.id);
}

// Empty parts drop out together with their separator: an AI and an effort without a model give two
// parts and one dot.
std::string attempt_label(const Attempt& attempt) {
  std::vector<std::string> parts;
  for (const auto* p : {&attempt.ai, &attempt.model, &attempt.effort})
    if (!p->empty()) parts.push_back(*p);
  return join(parts, " \u00b7 ");
}

// Goes through attempts_from_members so the names and labels read the same here as on the board.
std::vector<std::string> attempt_roster(const std::vector<config::Agent>& members) {
  std::vector<std::string> out;
  for (const auto& a : attempts_from_members(members)) out.push_back(a.name + " (" + attempt_label(a) + ")");
  return out;
}

// Stores the plan only; nothing starts here. The answer is the assignee when the task is ready to
// be handed out now, and none when it is stored but has to wait.
Result<std::optional<std::string>> set_several_ways(AppState& state, const std::string& team, uint32_t task,
                                                    const Best& planned) {
  std::optional<std::string> ready_for;
  TRY(change_board(state, team, [&](Board& board, const config::Team&, uint64_t now) -> Result<ReadyPairs> {
    bool ready = ready_assigned(board.tasks).contains(task);
    Task* t = find_task(board, task);
    if (!t) return fail(tr("งานนั้นไม่อยู่บนบอร์ด", "That task is not on the board"));
    // A plan without attempts may be replaced by a new one. Once attempts exist they have members
    // and branches behind them, so the plan is fixed.
    if (t->status != "todo" || (t->best && !t->best->attempts.empty()))
      return fail(
          tr("ลองหลายทางได้เฉพาะงานที่ยังไม่เริ่ม (todo)", "Only a task not started yet (todo) can be tried several ways"));
    if (t->assignee.empty())
      return fail(tr("งานที่ลองหลายทางต้องมีผู้รับผิดชอบ (assignee): ทุกทางใช้บทบาทของสมาชิกคนนั้น",
                     "A task tried several ways needs an assignee: every attempt takes that member's role"));
    // Only the candidates and the wish to be asked are taken over; attempts, winner and the asked
    // mark start afresh whatever the caller passed in.
    t->best = Best{.candidates = planned.candidates, .ask = planned.ask};
    t->updated = now;
    if (ready) ready_for = t->assignee;
    return ReadyPairs{};
  }));
  return ready_for;
}

// ---------------------------------------------------------------- judging and picking

std::vector<config::Agent> attempt_members_of(const config::Team& team, const std::vector<Attempt>& attempts) {
  // Members already gone from the configuration are skipped, so the result can be shorter than the
  // attempts and must not be matched to them by position.
  std::vector<config::Agent> out;
  for (const auto& a : attempts)
    if (const config::Agent* m = config::find_member(team.agents, a.agent)) out.push_back(*m);
  return out;
}

// The insert succeeds only for the first holder of this project and task, and a second one is told
// so at once instead of waiting. The lock lasts for the insert alone, the claim for the object's
// life. held_ uses state_ and key_, so the class must declare those two first.
PickClaim::PickClaim(AppState& state, std::string team, uint32_t task)
    : state_(state), key_(std::move(team), task), held_(state_of(state).picking.lock()->insert(key_).second) {}

PickClaim::~PickClaim() {
  // Only a holder erases the key. A refused claim doing so would free the task under the one that
  // holds it.
  if (held_) state_of(state_).picking.lock()->erase(key_);
}

// A report can come from an attempt whose turn is still running, and pick_attempt refuses a
// running one. So this waits until no attempt's member runs, then claims the task and judges it.
void judge_when_quiet(AppState& state, const std::string& team, uint32_t task, std::stop_token stop, Judging judging) {
  for (int i = 0; i < quiet_polls; ++i) {
    // Read anew on each look, since the task can be changed or removed during the wait.
    Board board = current_board(state, team);
    const Task* t = find_task(board, task);
    if (!t || !t->best || t->best->attempts.empty()) break;
    bool running = std::any_of(t->best->attempts.begin(), t->best->attempts.end(),
                               [&](const Attempt& a) { return runner::member_running(state, team, a.agent); });
    if (!running) break;
    // A wait that returns false ends the work without judging. The record is left as it was, so
    // the next start finds the set still undecided.
    if (!facts_of(state).clock->wait_ms(quiet_poll_ms, stop)) return;
  }
  // A pick of the task under way decides it: the judging is not needed then.
  PickClaim claim(state, team, task);
  if (!claim.held()) return;
  // Called with the claim held. That is why judge_attempts uses pick_attempt and not
  // pick_attempt_locked, which would find the task claimed by this very thread.
  judge_attempts(state, team, task, judging);
}

// Decides by the number of finished attempts: with none the task is given up, a single one is
// merged by the app, and several go to the boss or the owner. The caller holds the task's claim.
void judge_attempts(AppState& state, const std::string& team_id, uint32_t number, Judging judging) {
  auto team = config::find_team(facts_of(state).config, team_id);
  if (!team) return;
  Task task;
  {
    Board board = current_board(state, team_id);
    const Task* t = find_task(board, number);
    // A winner ends it for both kinds of judging; an earlier question ends it only for the first
    // kind.
    if (!t || !t->best || !t->best->winner.empty() || (t->best->asked && judging == Judging::first)) return;
    task = *t;
  }
  const Best& best = *task.best;
  const std::string code = task_code(number);
  std::vector<Attempt> finished;
  // Attempts that are blocked, failed their checks twice or are still working when the wait ran
  // out are left out of the comparison.
  for (const auto& a : best.attempts)
    if (a.state == "finished") finished.push_back(a);
  const std::string n = std::to_string(finished.size());

  if (finished.empty()) {
    std::vector<std::string> entries;
    // Gives each attempt's end in a few words, for example "Ann-t7-1 blocked (no access)" next to
    // "Ann-t7-2 failed".
    for (const auto& a : best.attempts)
      entries.push_back(a.name + " " + (a.state == "blocked" ? "blocked (" + cut_chars(a.note, 80) + ")" : a.state));
    std::string text =
        replace_all(tr("ไม่มีทางไหนผ่าน: {list}", "No attempt made it: {list}"), "{list}", join(entries, " \u00b7 "));
    // The members go, but with no winner named their branches stay, so the work can still be
    // looked at.
    remove_attempt_members(state, team_id, attempt_members_of(*team, best.attempts), std::nullopt);
    give_up_several_ways(state, team_id, number, text);
    tell_owner(state, team->name, code + ": " + text);
    return;
  }

  // With one finisher there is nothing to compare, so the app picks it, unless the plan asks for
  // the owner's choice.
  if (finished.size() == 1 && !best.ask) {
    std::string why = trim_unicode(team->check_cmd).empty()
                          ? tr("ทางเดียวที่ทำเสร็จ", "the only attempt that finished")
                          : tr("ทางเดียวที่ผ่านการตรวจ", "the only attempt that passed the checks");
    auto picked = pick_attempt(state, team_id, number, finished[0].name, why, "app");
    if (picked) return;
    // The merge was refused, so the task stays undecided with its members in place. The owner and
    // the boss get the reason, and the boss can pick again once it is sorted out.
    mark_asked(state, team_id, number);
    std::string text = code + ": " + tr("ทางที่ผ่านรวมเข้าโปรเจกต์ไม่ได้:", "the attempt that passed could not be merged:") +
                       " " + finished[0].name + " \u2014 " + cut_chars(picked.error(), 600);
    runner::append_event(state, team_id, "", "info", text, Json{{"best", number}, {"pick", true}});
    tell_owner(state, team->name, text);
    if (!team->boss_id.empty())
      post_system(
          state, team_id, team->boss_id,
          text + "\n" +
              tr("แก้ให้รวมได้ แล้วเรียก crew → tasks action pick อีกครั้ง (id, attempt, why)",
                 "Sort it out so it can be merged, then call crew → tasks action pick again (id, attempt, why)"),
          runner::Wake::yes);
    return;
  }

  mark_asked(state, team_id, number);
  // The owner chooses when the plan says so, and also when the project has no boss who could
  // compare.
  if (best.ask || team->boss_id.empty()) {
    std::string text = replace_all(replace_all(tr("{task}: {n} ทางพร้อมแล้ว เลือกทางที่ดีที่สุดบนบอร์ดงาน",
                                                  "{task}: {n} attempts are ready: pick the best on the task board"),
                                               "{task}", code),
                                   "{n}", n);
    runner::append_event(state, team_id, "", "info", text, Json{{"best", number}, {"pick", true}});
    tell_owner(state, team->name, text);
    return;
  }

  const std::string base = runner::base_branch(state, fs::path(team->cwd));
  std::string text =
      tr("[ลองหลายทาง: เลือกทางที่ดีที่สุดของ {task} \"{title}\"] ทุกทางด้านล่างผ่านแล้ว "
         "เทียบว่าทางไหนตรงกับรายละเอียดของงานที่สุดและเปลี่ยนสิ่งต่าง ๆ ได้สะอาดที่สุด แล้วเรียก crew → "
         "tasks action pick (id = \"{task}\", attempt = ชื่อของทางนั้น, why = เหตุผลสั้น ๆ ถึงเจ้าของ) "
         "แอปจะรวมทางที่คุณเลือกเข้า {base} ส่วนทางอื่นเก็บไว้เป็น branch",
         "[Several ways: pick the best attempt at {task} \"{title}\"] Every attempt below made it. "
         "Compare which matches the task's detail best and changes things most cleanly, then call "
         "crew → tasks action pick (id = \"{task}\", attempt = that attempt's name, why = a short "
         "reason for the owner). The app merges the one you pick into {base}; the others are kept as "
         "branches.");
  text = replace_all(replace_all(replace_all(text, "{task}", code), "{title}", task.title), "{base}", base);
  // Added after the placeholders above are filled, so a "{task}" inside a note or a diff stays as
  // written. Each diff is cut on its own: three attempts bring up to about 24,000 characters of
  // diff.
  for (const auto& a : finished) {
    text += "\n\n## " + a.name + " (" + attempt_label(a) + ")\n" + tr("การตรวจ", "Checks") + ": " +
            dash_if_empty(a.checks) + " \u00b7 " + dash_if_empty(a.stat) + "\n" + tr("โน้ต", "Note") + ": " +
            dash_if_empty(a.note) + "\n```diff\n" + attempt_diff(state, *team, a, base) + "\n```";
  }
  post_system(state, team_id, team->boss_id, text, runner::Wake::yes);
  runner::append_event(state, team_id, "", "info",
                       fill_text("{}: ทุกทางส่งแล้ว boss กำลังเทียบ {} ทาง",
                                 "{}: the attempts are in; the boss compares {} of them", {code, n}),
                       Json{{"best", number}});
}

// Refuses whatever can be refused without a trace first, then takes the restore point, merges,
// records the winner and clears the members. The caller must hold the task's claim, or two picks
// could both pass the checks and merge.
Result<std::string> pick_attempt(AppState& state, const std::string& team_id, uint32_t number,
                                 const std::string& attempt_text, const std::string& why_given,
                                 const std::string& picker) {
  config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  Board board = current_board(state, team_id);
  const Task* t = find_task(board, number);
  if (!t) return fail(task_not_found());
  if (!t->best) return fail(tr("งานนี้ไม่ได้ลองหลายทาง", "This task is not tried several ways"));
  if (!t->best->winner.empty()) return fail(already_decided());
  // The name is matched trimmed and without regard to ASCII case, the member's id exactly. Empty
  // text matches nothing.
  const std::string wanted = trim_unicode(attempt_text);
  auto it = std::find_if(t->best->attempts.begin(), t->best->attempts.end(), [&](const Attempt& a) {
    return (!wanted.empty() && same_ascii(a.name, wanted)) || (!attempt_text.empty() && a.agent == attempt_text);
  });
  if (it == t->best->attempts.end())
    return fail(tr("ไม่มีทางชื่อนั้นในงานนี้", "There is no attempt by that name at this task"));
  // Copied, because the attempt and the full list are needed after the merge, for the record and
  // the clearing.
  const Attempt attempt = *it;
  const std::vector<Attempt> attempts = t->best->attempts;
  // The owner may also take an attempt that is blocked or failed its checks; the boss and the app
  // only one that finished. The running check below holds for all three.
  if (picker != "you" && attempt.state != "finished")
    return fail(tr("ทางนั้นยังไม่เสร็จหรือตรวจไม่ผ่าน: เลือกทางที่ผ่าน",
                   "That attempt has not finished or did not pass the checks: pick one that made it"));
  if (runner::member_running(state, team_id, attempt.agent))
    return fail(tr("ทางนั้นยังทำงานอยู่: รอให้รอบของมันจบก่อน", "That attempt is still working: wait for its turn to end"));

  // An attempt's secrets must not reach the project through its merge.
  if (auto refusal = security_gate_for_member(state, team, attempt.agent, attempt.agent, number))
    return fail(replace_all(tr("งานของ {name} ยังไม่ถูกรวม", "{name}'s work is not merged"), "{name}", attempt.name) +
                "\n" + *refusal);
  // The owner's way back from the merge: the project folder as it was before it.
  Json before = Json::object();
  // The record kept with the point; for attempt "Ann-t7-2" it holds the label, task 7 and that
  // name.
  before["label"] = "before-merge";
  before["task"] = number;
  before["name"] = attempt.name;
  // An error stops the pick, since the merge would have no way back. A success without an id means
  // the project keeps no points, and the merge goes on.
  auto point = asks_of(state).point_before_merge(state, team_id, before);
  if (!point)
    return fail(replace_all(tr("ไม่ได้รวมงาน เพราะเก็บจุดย้อนกลับก่อนรวมไม่ได้: {why}",
                               "Not merged: no restore point could be taken before the merge: {why}"),
                            "{why}", point.error()));
  // Merged before anything is recorded: a failed merge returns here with no winner set and the
  // members still there, so the task can be picked again.
  std::string report = TRY(asks_of(state).merge_member_branch(state, team_id, attempt.agent));

  const std::string why = cut_chars(trim_unicode(why_given), 300);
  const std::string line = fill_text("เลือก {} ({}) โดย {}: {}", "Picked {} ({}) by {}: {}",
                                     {attempt.name, attempt_label(attempt), picker_label(picker), why});
  TRY(apply_pick(state, team_id, number, attempt.name, attempt.checks, why, picker, line));
  // Only after the winner is stored. If the clearing is cut short, resume_several_ways finds
  // members that no undecided set names and finishes it with that winner.
  remove_attempt_members(state, team_id, attempt_members_of(team, attempts), attempt.name);
  const std::string code = task_code(number);
  Json picked{{"best", number}, {"winner", attempt.name}};
  // The outer layer is the result checked above, the inner one the optional id; the event carries
  // a point only when one was taken.
  if (*point) picked["point"] = **point;
  runner::append_event(state, team_id, "", "info", code + ": " + line, std::move(picked));
  // The boss's own pick is answered by the returned text, so only picks by the owner or the app
  // are posted to it, without waking it.
  if (picker != "boss" && !team.boss_id.empty())
    post_system(state, team_id, team.boss_id, code + ": " + line + " \u00b7 " + report, runner::Wake::no);
  return line + "\n" + report;
}

Result<std::string> pick_attempt_locked(AppState& state, const std::string& team, uint32_t task,
                                        const std::string& attempt, const std::string& why, const std::string& picker) {
  // Decided under the claim's lock, merged with no lock held: a second pick meanwhile is refused as
  // one that comes after the decision.
  PickClaim claim(state, team, task);
  // Set-ups and judgings hold the same claim, so a pick made during one of them is refused here as
  // well.
  if (!claim.held()) return fail(already_decided());
  return pick_attempt(state, team, task, attempt, why, picker);
}

Result<void> apply_pick(AppState& state, const std::string& team, uint32_t task, const std::string& winner,
                        const std::string& checks, const std::string& why, const std::string& picker,
                        const std::string& pick_line) {
  return change_board(state, team, [&](Board& board, const config::Team&, uint64_t now) -> Result<ReadyPairs> {
    // Taken before the task turns "done". Afterwards newly_ready could not tell the tasks this
    // pick has freed from those that were ready already.
    ReadyTable ready_before = ready_assigned(board.tasks);
    Task* t = find_task(board, task);
    if (!t) return fail(task_not_found());
    if (t->best) {
      t->best->winner = winner;
      t->best->why = why;
      t->best->by = picker;
    }
    t->status = "done";
    t->note = cut_chars(pick_line, 300);
    // An attempt without a checks result, as in a project with no check command, leaves the task's
    // own entry as it is.
    if (!checks.empty()) t->checks = checks;
    t->updated = now;
    return newly_ready(board.tasks, ready_before, Caller::owner());
  });
}

// ---------------------------------------------------------------- reports

size_t count_working_attempts(const Best& best) {
  // Finished, blocked and failed attempts no longer count. Zero is the sign that the judging may
  // begin.
  return static_cast<size_t>(
      std::count_if(best.attempts.begin(), best.attempts.end(), [](const Attempt& a) { return a.state == "working"; }));
}

// Takes an attempt's own status change in place of an ordinary one: the secrets gate first, then
// the project's checks, then the record, and the judging if this was the last one working. The
// task itself keeps its status.
Result<std::string> report_attempt(AppState& state, const std::string& team_id, const std::string& caller,
                                   uint32_t number, const std::string& status, const std::string& note_given) {
  config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  Best best;
  {
    Board board = current_board(state, team_id);
    const Task* t = find_task(board, number);
    if (!t) return fail(task_not_found());
    // A task that is not tried several ways leaves this empty, and the caller is then turned away
    // as not being an attempt.
    if (t->best) best = *t->best;
  }
  auto mine =
      std::find_if(best.attempts.begin(), best.attempts.end(), [&](const Attempt& a) { return a.agent == caller; });
  if (mine == best.attempts.end()) return fail(tr("คุณไม่ใช่ทางหนึ่งของงานนี้", "You are not an attempt at this task"));
  // A plain answer, not an error: the late reporter has nothing to put right and should just stop.
  if (!best.winner.empty()) return tr("งานนี้ตัดสินแล้ว: หยุดได้เลย", "This task has been decided: you can stop");
  const config::Agent* member = config::find_member(team.agents, caller);
  if (!member) return fail(tr("ไม่พบสมาชิก", "Member not found"));

  AttemptReport report{.note = cut_chars(trim_unicode(note_given), 500)};
  std::string check_output;
  // These two are answered without writing anything, so an attempt that already reported keeps its
  // recorded state.
  if (status == "todo" || status == "doing") return tr("รับทราบ: ทำต่อได้", "Noted: carry on");
  if (status == "review" || status == "done") {
    // The report is the attempt's only way in: its secrets stop here, before anyone compares them.
    if (auto refusal = security_gate_for_member(state, team, caller, caller, number))
      return fail(tr("ด่านความปลอดภัยหยุดรายงานนี้ไว้ จึงยังไม่ได้บันทึก: เอาสิ่งที่พบออกแล้วรายงานอีกครั้ง",
                     "The security gate stopped this report, so it is not recorded: remove what it found, then "
                     "report again") +
                  "\n\n" + *refusal);
    // Stands unless the checks below fail. With no check command, or no verdict from it, the
    // attempt counts as finished with its checks entry left empty.
    report.state = "finished";
    if (!trim_unicode(team.check_cmd).empty()) {
      auto verdict = asks_of(state).run_project_checks(state, team, caller);
      if (verdict && verdict->passed) {
        report.checks = "passed";
      } else if (verdict) {
        // Back to "working", so the attempt can fix its work and report again, and the judging
        // waits for it. record_attempt_report turns this into "failed" the second time.
        report.state = "working";
        report.checks = "failed";
        report.checks_failed = true;
        check_output = verdict->output;
      }
    }
  } else if (status == "blocked") {
    report.state = "blocked";
  } else {
    return fail(tr("status ต้องเป็น review, done หรือ blocked", "status must be review, done or blocked"));
  }

  const std::string base = runner::base_branch(state, fs::path(team.cwd));
  auto stat = runner::run_git(state, member_work_folder(team.cwd, member), {"diff", "--shortstat", base}, 30);
  // The size of the change is only shown to whoever compares, so a failing Git call leaves it
  // empty and does not stop the report.
  report.stat = stat.ok ? trim_unicode(stat.output) : "";
  bool out = TRY(record_attempt_report(state, team_id, number, caller, report));

  Board after = current_board(state, team_id);
  const Task* t = find_task(after, number);
  // Counted on a fresh reading, after this report is stored. The judging gets a thread of its own
  // because it may have to wait for the caller's turn to end.
  if (!(t && t->best && count_working_attempts(*t->best) > 0)) {
    auto self = shared_of(state);
    auto started = runner::start_thread(
        state, runner::ThreadKind::judge_attempts,
        [self, team_id, number](std::stop_token stop) { judge_when_quiet(*self, team_id, number, stop); });
    if (!started) std::fprintf(stderr, "attempt judging: %s\n", started.error().c_str());
  }

  // Blocked reports get this answer too: the attempt has nothing more to do either way.
  if (!report.checks_failed)
    return tr("ทางของคุณส่งแล้ว เมื่อทุกทางเสร็จ แอปจะเทียบและเลือกหนึ่งทาง: หยุดได้เลย",
              "Your attempt is in. When every attempt is done the app compares them and one is picked: you can stop.");
  if (out)
    return fail(tr("ตรวจไม่ผ่านเป็นครั้งที่สอง: ทางของคุณออกจากการเทียบแล้ว หยุดได้เลย",
                   "The checks failed a second time: your attempt is out of the comparison. You can stop."));
  // The first failure comes back as an error with the output of the checks, so the member can see
  // what to fix in its one remaining try.
  return fail(tr("การตรวจของโปรเจกต์ไม่ผ่านกับงานของคุณ: แก้แล้วตั้งเป็น review อีกครั้ง (ไม่ผ่านอีก = ออกจากการเทียบ)",
                 "The project's checks failed on your work: fix it, then set it to review again (failing again = out "
                 "of the comparison)") +
              "\n\n" + check_output);
}

Result<bool> record_attempt_report(AppState& state, const std::string& team, uint32_t task, const std::string& agent,
                                   const AttemptReport& report) {
  bool out = false;
  TRY(change_board(state, team, [&](Board& board, const config::Team&, uint64_t now) -> Result<ReadyPairs> {
    Task* t = find_task(board, task);
    // Looked up again by the caller's id: the list may have changed since the report began.
    Attempt* a = nullptr;
    if (t && t->best)
      for (auto& x : t->best->attempts)
        if (x.agent == agent) a = &x;
    if (!a) return fail(task_not_found());
    // Counts failed checks only. The first makes it 1, which is not above 1, so the state stays
    // "working"; the second makes it 2 and the attempt is out as "failed".
    if (report.checks_failed) ++a->fails;
    out = report.checks_failed && a->fails > 1;
    a->state = out ? "failed" : report.state;
    // An empty result keeps the earlier one: an attempt whose checks failed and that then reports
    // itself blocked still shows "failed" here.
    if (!report.checks.empty()) a->checks = report.checks;
    a->note = report.note;
    a->stat = report.stat;
    t->updated = now;
    return ReadyPairs{};
  }));
  // Reached only when the write went through; otherwise TRY has already returned the error.
  return out;
}

// The owner's pick from the page. It takes the claim through pick_attempt_locked, as it can meet a
// judging or the boss's pick, and passes "you", which also allows attempts that did not finish.
std::vector<app::CommandRow> best_command_rows() {
  return {
      {"best_pick",
       app::Mode::task,
       {"team", "task", "attempt"},
       [](AppState& state, const app::Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         Json task = TRY(args.json("task"));
         std::string attempt = TRY(args.text("attempt"));
         auto number = parse_task_ref(task);
         if (!number) return fail(task_not_found());
         return Json(
             TRY(pick_attempt_locked(state, team, *number, attempt, tr("เจ้าของเลือก", "the owner's choice"), "you")));
       }},
  };
}

}  // namespace molvane::board
