/*
 * Carries out the owner's stops, pauses and holds, and ends running turns as the desk exits. Each
 * switch changes the runner's state under a lock, copies out the ids or process numbers it needs,
 * and acts on them once the lock is let go. Stopping a member goes from its run state to
 * pending.json, then to approvals and questions, and last to the interrupt and the kill. Lifting a
 * pause or a hold kicks the members so that waiting work can start. The command rows at the end
 * tie command names to these functions.
 */
#include "runner/stop.hpp"

#include "app/commands.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/approvals.hpp"
#include "runner/asks.hpp"
#include "runner/events.hpp"
#include "runner/kick.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

// Kicks each member, then starts the project's work-until-done check.
void kick_team(AppState& state, const std::string& team, const std::vector<std::string>& members) {
  for (auto& m : members) kick_member(state, team, m);
  tell(state, GoalCheckDue{team});
}

}  // namespace

std::string codex_interrupt_line(std::string_view thread_id, std::string_view turn_id) {
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 4000000001ULL;
  request["method"] = "turn/interrupt";
  request["params"] = Json{{"threadId", std::string(thread_id)}, {"turnId", std::string(turn_id)}};
  return dump_compact(request) + "\n";
}

void clear_queue(AppState& state, std::string_view team, std::string_view agent) {
  {
    auto runs = state_of(state).runs.lock();
    auto it = runs->find(member_key(team, agent));
    if (it != runs->end()) it->second.queue.clear();
  }
  save_pending(state);
}

void stop_member(AppState& state, std::string_view team, std::string_view agent) {
  const std::string key = member_key(team, agent);
  std::optional<uint32_t> pid;
  {
    auto runs = state_of(state).runs.lock();
    // Unlike the lookup in clear_queue, this makes a run state when the member has none; its
    // defaults then lead to no stop mark and no kill.
    auto& run = (*runs)[key];
    // An owner's stop gives up the messages of the turn under way, while stop_all_members leaves
    // the batch in place for the next start.
    run.batch.clear();
    // An idle member gets false, so no stop mark is left over for its next turn.
    run.stop = run.running;
    pid = run.pid;
  }
  save_pending(state);

  // The ids are gathered first and denied after the lock is let go, so decide_approval is free to
  // take the approvals table itself.
  std::vector<std::string> approvals;
  {
    auto table = state_of(state).approvals.lock();
    for (auto& [id, approval] : *table)
      if (approval.team == team && approval.agent == agent) approvals.push_back(id);
  }
  for (auto& id : approvals) decide_approval(state, id, "deny", tr("หยุดโดยเจ้าของ", "Stopped by the owner"));

  tell(state, MemberStopped{std::string(team), std::string(agent),
                            asks_of(state).open_questions_of(state, std::string(team), std::string(agent))});

  const Seams& seams = seams_of(state);
  if (seams.codex_turn) {
    // The interrupt needs a turn id and a way to write. Without them the kill below is what ends
    // the turn.
    if (auto turn = seams.codex_turn(state, key); turn && !turn->turn_id.empty() && turn->write_stdin)
      // Quietly: a turn that cannot hear the interrupt has ended already.
      (void)turn->write_stdin(codex_interrupt_line(turn->thread_id, turn->turn_id));
  }

  // The kill comes last, so the interrupt above is written before the process tree is ended.
  if (pid) kill_process_tree(static_cast<pid_t>(*pid));
}

void drop_member(AppState& state, std::string_view team, std::string_view agent) {
  const std::string key = member_key(team, agent);
  {
    auto runs = state_of(state).runs.lock();
    auto it = runs->find(key);
    // No save here: stop_member saves pending.json next, which covers the emptied queue too.
    if (it != runs->end()) it->second.queue.clear();
  }
  stop_member(state, team, agent);
  tell(state, MemberDropped{key});
}

void set_team_paused(AppState& state, std::string_view team, Paused paused) {
  const std::string id(team);
  std::string text;
  if (paused == Paused::yes) {
    mark_team_paused(state, id);
    text = tr("หยุดทีมชั่วคราว", "Team paused");
  } else {
    // The pause is lifted before the kicks, so a kicked member no longer finds its project paused.
    state_of(state).paused.lock()->erase(id);
    std::vector<std::string> members;
    {
      auto cfg = facts_of(state).config.lock();
      // An id that matches no project leaves the list empty; the check is still told and the event
      // still logged.
      for (auto& t : cfg->teams)
        if (t.id == id) {
          for (auto& a : t.agents) members.push_back(a.id);
          break;
        }
    }
    kick_team(state, id, members);
    text = tr("ให้ทีมทำงานต่อ", "Team resumed");
  }
  append_event(state, id, "", "info", std::move(text), Json{{"paused", paused == Paused::yes}});
}

std::vector<std::string> paused_teams(AppState& state) {
  auto set = state_of(state).paused.lock();
  return {set->begin(), set->end()};
}

namespace {

// Copies the ids out so that callers can kick members without holding the configuration lock.
std::vector<std::pair<std::string, std::vector<std::string>>> every_member(AppState& state) {
  std::vector<std::pair<std::string, std::vector<std::string>>> teams;
  auto cfg = facts_of(state).config.lock();
  for (auto& t : cfg->teams) {
    auto& entry = teams.emplace_back(t.id, std::vector<std::string>{});
    for (auto& a : t.agents) entry.second.push_back(a.id);
  }
  return teams;
}

}  // namespace

void update_when_idle(AppState& state, Hold hold) {
  const bool on = hold == Hold::on;
  // Setting the flag and learning its old value is one atomic step, so when two calls clear the
  // hold at once only one of them kicks. Clearing a hold that was not set kicks nobody.
  const bool was = state_of(state).hold_turns.exchange(on);
  if (on || !was) return;
  for (auto& [team, members] : every_member(state)) kick_team(state, team, members);
}

bool turns_held(AppState& state) { return state_of(state).hold_turns.load(); }

void kick_every_member(AppState& state) {
  for (auto& [team, members] : every_member(state))
    for (auto& m : members) kick_member(state, team, m);
}

void stop_all_members(AppState& state) {
  // The last snapshot is taken before any approval is cancelled or turn killed, so what the ending
  // turns do to queues and batches does not change what is saved.
  save_last_pending(state);
  cancel_approvals(state);
  std::vector<uint32_t> pids;
  {
    auto runs = state_of(state).runs.lock();
    for (auto& [key, run] : *runs) {
      if (!run.running) continue;
      // The mark is set before the kill, so a turn that ends because of it is already marked as
      // stopped.
      run.stop = true;
      if (run.pid) pids.push_back(*run.pid);
    }
  }
  for (auto pid : pids) kill_process_tree(static_cast<pid_t>(pid));
}

bool team_waiting(AppState& state, std::string_view team, std::string_view agent) {
  // The checks run one at a time, each letting its lock go before the next. An approval or a
  // question of any member holds the whole project's round, not just one of `agent`.
  if (state_of(state).paused.lock()->contains(std::string(team))) return true;
  {
    auto approvals = state_of(state).approvals.lock();
    for (auto& [id, approval] : *approvals)
      if (approval.team == team) return true;
  }
  if (asks_of(state).project_has_questions(state, std::string(team))) return true;
  // The key is taken under the configuration lock and looked up after it is released: that lock
  // is never held together with another.
  std::string limit_key;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Agent* member = nullptr;
    for (auto& t : cfg->teams)
      if (t.id == team) {
        for (auto& a : t.agents)
          if (a.id == agent) member = &a;
        break;
      }
    // An unknown project ends here as well, since no member was found in it.
    if (!member) return true;
    limit_key = std::string(config::provider_word(member->provider)) + ":" + account_key(cfg->settings, *member);
  }
  // The key must have the form the limits table uses, provider word, colon, account. Any entry
  // counts here, busy back-offs included, which provider_parked leaves out.
  return state_of(state).limits.lock()->contains(limit_key);
}

std::vector<app::CommandRow> stop_command_rows() {
  return {
      {"stop_agent",
       app::Mode::immediate,
       {"team", "agent"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         // An unknown project is answered with null before anything changes; stop_member would
         // otherwise make a run state for it.
         if (!config::find_team(facts_of(state).config.lock()->teams, team)) return Json(nullptr);
         // The queue is emptied before the turn is stopped, so the ended turn leaves no waiting
         // message that could start the next one.
         clear_queue(state, team, agent);
         stop_member(state, team, agent);
         return Json(nullptr);
       }},
      {"set_paused",
       app::Mode::immediate,
       {"team", "paused"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         bool paused = TRY(args.boolean("paused"));
         if (!config::find_team(facts_of(state).config.lock()->teams, team)) return Json(nullptr);
         set_team_paused(state, team, paused ? Paused::yes : Paused::no);
         return Json(nullptr);
       }},
      {"update_when_idle",
       app::Mode::immediate,
       {"on"},
       [](AppState& state, const Args& args) -> Result<Json> {
         bool on = TRY(args.boolean("on"));
         update_when_idle(state, on ? Hold::on : Hold::off);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
