/*
 * Changes which conversation a member carries on with, and switches a project's autopilot. The
 * functions share a pattern: find the project or member and edit it under the configuration lock,
 * copy out what the message needs, then release the lock before saving, logging or telling events.
 * Forking only sets a flag for the member's next turn, while going back and a model switch change
 * the stored session id at once. Keep the slow or outward steps outside the locked blocks when
 * adding to them.
 */
#include "runner/fork.hpp"

#include "agents/backend.hpp"
#include "app/commands.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

std::string member_not_found() { return tr("ไม่พบสมาชิก", "Member not found"); }

// The placeholder is filled after tr has picked a language, so each translation can put the name
// where its grammar wants it.
std::string with_name(std::string text, std::string_view name) { return replace_all(std::move(text), "{name}", name); }

}  // namespace

Result<std::string> fork_session(AppState& state, std::string_view team, std::string_view agent) {
  std::string name;
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    config::Agent* member = t ? config::find_member(t->agents, agent) : nullptr;
    if (!member) return fail(member_not_found());
    // Two conditions share one refusal: the provider's backend must be able to fork, and there
    // must be a stored session to fork from.
    if (!agents::backend_for(member->provider).forks_sessions() || member->session_id.empty())
      return fail(tr("แยกบทสนทนาได้เฉพาะสมาชิกที่ใช้ Claude และมีบทสนทนาอยู่",
                     "Only a member on Claude with a conversation going can fork it"));
    // Nothing is forked here and session_id stays as it is. Asking twice before the next turn has
    // the same effect as asking once.
    member->fork_next = true;
    name = member->name;
  }
  app::persist_config(state);
  std::string text = with_name(
      tr("ข้อความถัดไปของ {name} จะแยกบทสนทนาไปลองอีกทาง (ทุกอย่างที่คุยมายังอยู่) บทสนทนาเดิมเก็บไว้ให้กลับไปได้",
         "{name}'s next message forks the conversation to try another way (everything said so far is kept); the old "
         "one stays to go back to"),
      name);
  append_event(state, team, agent, "info", text, Json{{"fork", true}});
  return text;
}

Result<std::string> back_session(AppState& state, std::string_view team, std::string_view agent) {
  std::string name;
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    config::Agent* member = t ? config::find_member(t->agents, agent) : nullptr;
    if (!member) return fail(member_not_found());
    if (member->forked.empty())
      return fail(tr("ไม่มีบทสนทนาก่อนการแยกให้กลับไป", "There is no conversation from before a fork to go back to"));
    // The list works as a stack with the latest conversation at its end. With A and B stored, the
    // first call returns to B and the second to A. The id being replaced is not pushed anywhere,
    // so this step cannot be undone from here.
    member->session_id = std::move(member->forked.back());
    member->forked.pop_back();
    // Cancels a fork that was asked for but not yet used; otherwise the next message would fork
    // the restored conversation instead of carrying it on.
    member->fork_next = false;
    name = member->name;
  }
  // The recorded size belonged to the conversation just left, so it is cleared rather than
  // credited to the restored one.
  set_member_context(state, team, agent, 0);
  app::persist_config(state);
  std::string text =
      with_name(tr("{name} กลับไปที่บทสนทนาก่อนการแยกแล้ว ข้อความถัดไปจะต่อจากตรงนั้น",
                   "{name} is back on the conversation from before the fork: its next message carries on from there"),
                name);
  append_event(state, team, agent, "info", text, Json{{"fork", "back"}});
  return text;
}

Result<void> set_autopilot(AppState& state, std::string_view team, bool on, uint32_t max) {
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    t->autopilot = on;
    // The limit is stored whether autopilot goes on or off: 0 becomes 1 and 500 becomes 200.
    t->autopilot_max = std::clamp<uint32_t>(max, 1, 200);
  }
  app::persist_config(state);
  const std::string id(team);
  // The reset goes out first, so that the check that may follow does not start from the old round
  // record. Both are told after the configuration lock is released, and switching off sends the
  // reset alone.
  tell(state, GoalReset{id});
  if (on) tell(state, GoalCheckDue{id});
  return ok();
}

void note_model_switch(AppState& state, std::string_view team, std::string_view agent, std::string_view old_model,
                       std::string_view new_model) {
  std::string name;
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    config::Agent* member = t ? config::find_member(t->agents, agent) : nullptr;
    // A member that has gone is passed over silently, since there is no caller here to hand a
    // failure to.
    if (!member) return;
    // An empty session id leaves the next turn no conversation to resume. The account stored with
    // that session goes too, as the pair describes one conversation.
    member->session_id.clear();
    member->session_account.clear();
    name = member->name;
  }
  set_member_context(state, team, agent, 0);
  app::persist_config(state);
  std::string text = with_name(tr("บทสนทนาของ {name} เริ่มบน {old} และตอนนี้ใช้ {new}: ข้อความถัดไปจะเริ่มบทสนทนาใหม่บน "
                                  "{new} พร้อมสรุปงาน โดยอัตโนมัติ",
                                  "{name}'s conversation began on {old} and now goes on with {new}: its next message "
                                  "starts a new conversation on {new} with a brief of the work, by itself"),
                               name);
  text = replace_all(replace_all(std::move(text), "{old}", old_model), "{new}", new_model);
  Json data = Json::object();
  // The "fresh" key is shared with the record fresh_session writes. Here it is 0 because no token
  // count is given, and "model_switched" stands where that one has "asked".
  data["fresh"] = 0;
  data["model_switched"] = true;
  append_event(state, team, agent, "info", std::move(text), std::move(data));
}

std::vector<app::CommandRow> fork_command_rows() {
  return {
      {"fork_session",
       app::Mode::immediate,
       {"team", "agent"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         return Json(TRY(fork_session(state, team, agent)));
       }},
      {"back_session",
       app::Mode::immediate,
       {"team", "agent"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string agent = TRY(args.text("agent"));
         return Json(TRY(back_session(state, team, agent)));
       }},
      {"set_autopilot",
       app::Mode::immediate,
       {"team", "on", "max"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         bool on = TRY(args.boolean("on"));
         uint32_t max = TRY(args.integer<uint32_t>("max"));
         TRY(set_autopilot(state, team, on, max));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
