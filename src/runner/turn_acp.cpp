/*
 * Runs one turn of an agent that speaks ACP over its standard input and output: it starts the
 * child, opens the session, passes the child's output line by line to the protocol handler and
 * turns the way the session ended into a TurnOutcome. Reading stays on the calling thread while
 * permission requests are answered by workers, so a wait for a decision doesn't hold up the
 * reading. Both write to the same child input. The teardown order matters: stop reading, finish
 * the session, close the turn and the input, wait for the exit, and only then copy the error
 * output.
 */
#include "runner/turn_acp.hpp"

#include <algorithm>

#include "runner/approvals.hpp"

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/asks.hpp"
#include "runner/log.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// How often a quiet agent is looked at while it owes the answer to `initialize`.
constexpr int quiet_tick_ms = 250;
// How long the turn waits, after the exit, for the collected error output to be complete. That
// output is used only in the text of an early end.
constexpr int64_t stderr_grace_ms = 1000;

TurnOutcome error_outcome(std::string text, bool acted) { return {TurnError{std::move(text)}, acted}; }

// Any provider other than acp takes the OpenCode path, so callers must pass only these two kinds.
// A missing key is handed on as an empty string and doesn't fail the turn here.
Result<AgentCommand> acp_turn_command(AppState& state, const LaunchInput& in, const EnvPairs& crew) {
  if (in.member.provider == config::Provider::acp) return acp_command(in, crew);
  agents::LocalModels models = asks_of(state).local_models(state);
  std::string config_text = dump_compact(agents::opencode_config(in.member.permission, models));
  std::string key = state.secrets.get("openrouter-key").value_or("");
  return opencode_command(in, crew, config_text, key);
}

// The model of the turn: the member's, or the free one while today's OpenRouter cap is reached.
std::string turn_model(AppState& state, const LaunchInput& in) {
  const Asks& asks = asks_of(state);
  const std::string& model = in.member.model;
  if (!starts_with(model, "openrouter/") || !asks.openrouter_cap_reached(state)) return model;
  std::string free = asks.free_model(state).value_or("");
  // With no free model known, the turn keeps the member's own model although the cap is reached.
  if (free.empty()) return model;
  std::string text = not_thai() ? "Today's OpenRouter cap is reached: this turn runs on {} (free) instead of {}"
                                : "ค่าใช้จ่าย OpenRouter วันนี้ถึงเพดานแล้ว รอบนี้ใช้ {} (ฟรี) แทน {}";
  append_event(state, in.team.id, in.member.id, "info", fill_positional(text, {free, model}),
               Json::object({{"openrouter_cap", true}, {"fallback", free}}));
  return free;
}

}  // namespace

bool acp_permission_allowed(AppState& state, const std::string& team, const std::string& member,
                            const agents::AcpTool& tool, bool ask_permission) {
  // This returns before the configuration lock is taken, so the lock isn't held while the decision
  // is pending.
  if (ask_permission) return ask_approval(state, team, member, tool.name, tool.input).allowed;
  // Without asking, only the member's standing rules let it through.
  auto cfg = state.config.lock();
  const config::Team* t = config::find_team(cfg->teams, team);
  const config::Agent* m = t ? config::find_member(t->agents, member) : nullptr;
  // A team or member removed since the turn began has no rules left, so the request is refused. An
  // empty rule list refuses as well.
  if (!m) return false;
  return std::any_of(m->allowed_tools.begin(), m->allowed_tools.end(),
                     [&](const std::string& rule) { return rule_matches(rule, tool.name, tool.input); });
}

TurnOutcome run_acp_turn(AppState& state, const LaunchInput& in, const EnvPairs& crew,
                         const std::vector<app::Inbox>& batch) {
  const config::Agent& member = in.member;
  const std::string team_id = in.team.id;
  const bool opencode = member.provider == config::Provider::opencode;
  auto command = acp_turn_command(state, in, crew);
  if (!command) return error_outcome(command.error(), false);
  command->stdin_for_turn = true;
  auto launched = start_agent(state, in, std::move(*command));
  if (!launched) return error_outcome(launched.error(), false);
  ChildProcess& child = launched->child;
  // Collection starts before the reading loop because a child that fills an unread error pipe
  // would block.
  auto kept = keep_error_output(state, team_id, member.id, child);

  // The hand-over to the client.
  std::vector<Json> servers = {agents::crew_mcp_entry(state.exe_path.string(), crew)};
  for (const auto& server : in.mcp) servers.push_back(agents::acp_mcp_entry(server, mcp_server_key(server.name)));
  // Without in.resume no session id is offered. turn_model may log its fallback event here, which
  // is after the launch, so a turn that failed to launch reports no change of model.
  agents::AcpSession session =
      agents::acp_session_new({.stdin = launched->input,
                               .prompt = in.message,
                               .instructions = in.instructions,
                               .mcp_servers = std::move(servers),
                               .cwd = in.cwd,
                               .resume_id = in.resume ? std::optional(member.session_id) : std::nullopt,
                               .model = turn_model(state, in),
                               .effort = member.effort});
  session.plan_mode = member.permission == "plan";
  agents::TurnState turn(team_id, member, in.account, turn_reader_sink(state, team_id, member.id));
  (void)agents::acp_initialize(session);

  // The agent's messages until the session is finished or the output ends.
  auto on_permission = [&state, team_id, member_id = member.id, input = launched->input](agents::PermissionAsk ask) {
    // Read again for each request, so a change of the setting during the turn counts from the next
    // request on. The lock ends with this statement, before the worker starts.
    bool ask_permission = state.config.lock()->settings.ask_permission;
    // The worker may outlive this function's locals, so it owns copies of the ids, the input
    // handle and the request. Only state is held by reference and has to outlive the worker.
    auto body = [&state, team_id, member_id, input, ask = std::move(ask), ask_permission](std::stop_token) {
      bool allowed = acp_permission_allowed(state, team_id, member_id, ask.tool, ask_permission);
      (void)agents::write_json_line(
          *input, agents::permission_answer(ask.id, agents::permission_outcome(ask.options, allowed)));
    };
    // When no worker can be started the request is refused at once, since the agent would
    // otherwise be left without an answer.
    if (!state.workers.start("permission of " + app::member_key(team_id, member_id), std::move(body)))
      (void)agents::write_json_line(*input,
                                    agents::permission_answer(ask.id, agents::permission_outcome(ask.options, false)));
  };
  const int64_t started = state.clock->monotonic_ms();
  agents::LineReader reader(child.stdout_pipe.get());
  // True means keep waiting. The deadline counts only in the initializing stage: a look after
  // 119,750 ms goes on, one after 120,000 ms gives up. Past that stage a silent agent isn't timed
  // out here.
  reader.set_idle_check(
      [&] {
        return session.stage != agents::AcpStage::initializing ||
               state.clock->monotonic_ms() - started < acp_first_answer_ms;
      },
      quiet_tick_ms);
  while (auto line = reader.next()) {
    auto value = parse_json(*line);
    // Output that isn't JSON, such as a stray print, is skipped and doesn't end the turn.
    if (!value) continue;
    agents::handle_acp_line(turn, session, *value, on_permission);
    if (session.stage == agents::AcpStage::finished) break;
  }
  // The reader was built on this pipe's handle, so from here on it may only be asked whether it
  // gave up.
  child.stdout_pipe.reset();

  // The end: the process tree goes with the session, whatever the agent still does.
  std::string who = opencode ? "OpenCode" : member.acp;
  std::string agent_name = who;
  if (!opencode) {
    auto cfg = state.config.lock();
    if (const auto* entry = agents::find_acp_agent(cfg->settings.acp_agents, member.acp)) agent_name = entry->name;
  }
  // Has to come before child.wait(): until the child is reaped, its process id can't pass to
  // another process.
  agents::AcpEnd end = agents::finish_acp_turn(turn, session, child.pid(), agent_name, who);
  close_turn(state, team_id, member.id);
  if (turn.sink.live) turn.sink.live("end", "");
  // Closed before the wait, so that a child reading its input to the end sees that end and can
  // exit.
  launched->input->close();
  auto exit = child.wait();
  kept->wait_done(stderr_grace_ms);
  std::string errors = kept->copy();

  bool acted = turn.replied;
  // The order of these checks decides what is reported. A limit comes before the first error so
  // that its reset time is kept; the limit counts as lasting, the first error as transient.
  if (end.error) return error_outcome(*end.error, acted);
  if (turn.limit_text) return {TurnFailed{turn.limit_resets_at, *turn.limit_text, false}, acted};
  if (turn.first_error) return {TurnFailed{std::nullopt, *turn.first_error, true}, acted};
  if (reader.gave_up())
    return error_outcome(
        replace_all(replace_all(tr("{who} ไม่ตอบเลยหลังเริ่มทำงาน {n} วินาที จึงปิดรอบนี้",
                                   "{who} gave no answer within {n} seconds of starting, so the turn was ended"),
                                "{who}", who),
                    "{n}", std::to_string(acp_first_answer_ms / 1000)),
        acted);
  // The output ended with no stop reason, so the prompt went unanswered. The detail is the exit
  // status or, if the wait itself failed, that failure.
  if (!session.stop_reason) {
    std::string detail = exit ? agents::exit_status_text(*exit) : exit.error();
    return error_outcome(
        replace_all(tr("{who} จบไปก่อนตอบข้อความของรอบนี้", "{who} ended before it answered the turn's message"), "{who}",
                    who) +
            ": " + abnormal_end_text(detail, errors),
        acted);
  }
  return after_normal_end(state, in.team, member, batch, acted);
}

}  // namespace molvane::runner
