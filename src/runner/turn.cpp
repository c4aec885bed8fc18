#include "runner/turn.hpp"

#include "agents/claude.hpp"
#include "agents/gemini.hpp"
#include "agents/parse_codex.hpp"
#include "agents/parse_io.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/asks.hpp"
#include "runner/codex.hpp"
#include "runner/events.hpp"
#include "runner/fresh.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"
#include "runner/teammates.hpp"
#include "runner/turn_acp.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// How long the end of a turn waits for the error reader to reach the end of its stream after the
// program exited (a grandchild may keep it open).
constexpr int64_t stderr_grace_ms = 1000;

// The page's live event "delta" {team, agent, kind, text}; nothing is logged.
void emit_delta(AppState& state, std::string_view team, std::string_view member, std::string_view kind,
                std::string_view text) {
  Json payload = Json::object();
  payload["team"] = std::string(team);
  payload["agent"] = std::string(member);
  payload["kind"] = std::string(kind);
  payload["text"] = std::string(text);
  app::emit(state, "delta", payload);
}

TurnOutcome error_outcome(std::string text, bool acted = false) { return {TurnError{std::move(text)}, acted}; }

// The Codex command: through the codex-turn client and the kept app server, unless the owner
// asked for direct runs, the turn runs on OpenRouter or this Codex's app server failed before.
Result<AgentCommand> codex_turn_command(AppState& state, const LaunchInput& in, const EnvPairs& crew) {
  const Seams& seams = seams_of(state);
  const std::string& program = in.settings.codex_path;
  // The app server runs "codex" for an empty program setting, and marks that name.
  bool direct = in.settings.codex_exec || in.account == "openrouter" || !seams.codex ||
                agents::app_server_unusable(*seams.codex, program.empty() ? "codex" : program);
  CodexCommand built =
      codex_command(state.exe_path.string(), in, crew,
                    {.accepts_env_vars = asks_of(state).codex_accepts_env_vars(state, program), .app_server = !direct});
  tell_withheld_once(state, in.team.id, in.member.id, built.withheld);
  return std::move(built.command);
}

}  // namespace

std::shared_ptr<agents::KeptText> keep_error_output(AppState& state, std::string_view team, std::string_view member,
                                                    ChildProcess& child) {
  // Kept on a thread of its own; it ends with the stream, when the program ends.
  auto kept = std::make_shared<agents::KeptText>();
  auto stream = std::make_shared<UniqueFd>(std::move(child.stderr_pipe));
  auto reading =
      state.workers.start("error output of " + app::member_key(team, member),
                          [stream, kept](std::stop_token) { agents::collect_stderr(std::move(*stream), kept); });
  if (!reading) {
    stream->reset();
    kept->mark_done();
  }
  return kept;
}

TurnOutcome after_normal_end(AppState& state, const config::Team& team, const config::Agent& member,
                             const std::vector<app::Inbox>& batch, bool acted) {
  const Asks& asks = asks_of(state);
  if (member.isolated) {
    std::string commit_text;
    for (const auto& m : batch)
      if (m.wake) {
        commit_text = m.text;
        break;
      }
    asks.commit_member_work(state, team, member, commit_text);
    asks.push_pr_branch(state, team.id, member.id);
  }
  write_memory_note(state, team, member);
  return {TurnDone{}, acted};
}

void remember_session(AppState& state, std::string_view team, std::string_view member, config::Provider provider,
                      std::string_view session_id, std::string_view account) {
  {
    auto cfg = state.config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return;
    config::Agent* a = config::find_member(t->agents, member);
    if (!a || a->provider != provider) return;
    if (a->session_id == session_id && a->session_account == account) return;
    a->session_id = std::string(session_id);
    a->session_account = std::string(account);
  }
  app::persist_config(state);
}

agents::ReaderSink turn_reader_sink(AppState& state, const std::string& team, const std::string& member) {
  agents::ReaderSink sink;
  // What the reader learns of quotas and spending is told to the provider accounts; prices are asked.
  if (heard<QuotaSeen>(state))
    sink.save_quota = [&state](std::string_view provider, std::string_view account,
                               std::vector<agents::QuotaWindow> windows, std::optional<bool> overage) {
      tell(state, QuotaSeen{std::string(provider), std::string(account), std::move(windows), overage});
    };
  sink.openrouter_price = [&state](std::string_view model) { return asks_of(state).openrouter_price(state, model); };
  if (heard<OpenRouterSpent>(state))
    sink.add_openrouter_spend = [&state](std::string_view model, uint64_t input, uint64_t output) {
      tell(state, OpenRouterSpent{std::string(model), input, output});
    };
  const std::string key = app::member_key(team, member);
  sink.append = [&state, team, member](std::string_view kind, std::string text, Json data) {
    return append_event(state, team, member, kind, std::move(text), std::move(data));
  };
  sink.live = [&state, team, member](std::string_view kind, std::string_view text) {
    emit_delta(state, team, member, kind, text);
  };
  sink.set_context = [&state, team, member](uint64_t tokens) { set_member_context(state, team, member, tokens); };
  sink.count_tool_call = [&state, key] { (*state.runs.lock())[key].usage.tool_calls += 1; };
  sink.set_model = [&state, key](std::string model) { (*state.runs.lock())[key].model = std::move(model); };
  sink.add_usage = [&state, key](double cost, uint64_t input, uint64_t output) {
    app::UsageTally tally;
    agents::UsageTotals out;
    {
      auto runs = state.runs.lock();
      auto& run = (*runs)[key];
      run.usage.cost_usd += cost;
      run.usage.input_tokens += input;
      run.usage.output_tokens += output;
      run.usage.turns += 1;
      tally = run.usage;
      out.model = run.model;
    }
    out.totals = app::usage_json(tally);
    return out;
  };
  sink.change_todos = [&state, key](const std::function<void(Json&)>& change) {
    auto runs = state.runs.lock();
    Json& todos = (*runs)[key].todos;
    change(todos);
    return todos;
  };
  sink.stop = [&state, key] {
    bool stop = false;
    {
      auto runs = state.runs.lock();
      auto it = runs->find(key);
      stop = it != runs->end() && it->second.stop;
    }
    if (!stop) return agents::TurnStop::none;
    return state.closing.load() ? agents::TurnStop::desk_closing : agents::TurnStop::by_owner;
  };
  sink.remember_session = [&state, team, member](config::Provider provider, std::string_view session_id,
                                                 std::string_view account) {
    remember_session(state, team, member, provider, session_id, account);
  };
  if (auto codex = seams_of(state).codex) {
    sink.codex_turn_tokens = [&state, codex, key](std::string_view thread, uint64_t input, uint64_t output) {
      auto t = agents::record_codex_usage(codex->usage, state.data_dir, key, thread, input, output);
      return std::pair{t.input, t.output};
    };
    sink.first_notice = [codex](const std::string& notice) {
      return codex->told_notices.lock()->insert(notice).second;
    };
  }
  sink.clock = state.clock;
  return sink;
}

void close_turn(AppState& state, std::string_view team, std::string_view member) {
  std::shared_ptr<agents::SharedStdin> input;
  {
    auto runs = state.runs.lock();
    if (auto it = runs->find(app::member_key(team, member)); it != runs->end()) it->second.codex_turn.reset();
  }
  {
    auto table = state.live_stdin.lock();
    auto it = table->find(app::member_key(team, member));
    if (it != table->end()) {
      input = std::move(it->second);
      table->erase(it);
    }
  }
  if (input) input->close();
  end_mid_turn_deliveries(state, team, member);
}

std::string abnormal_end_text(std::string_view detail, std::string_view kept_stderr) {
  std::vector<std::string> pieces = split(kept_stderr, '\n');
  size_t from = pieces.size() > 12 ? pieces.size() - 12 : 0;
  std::string tail;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) tail += "\n";
    tail += pieces[i];
  }
  return tr("จบการทำงานผิดปกติ", "The process ended abnormally") + " (" + std::string(detail) + ")\n" + tail;
}

TurnOutcome run_turn(AppState& state, const config::Team& team, const config::Agent& member,
                     const std::vector<config::McpServer>& mcp, const std::vector<app::Inbox>& batch,
                     const std::string& account, Resume resumed) {
  const Asks& asks = asks_of(state);
  const bool resume = resumed == Resume::yes;
  TurnMessageSources message_sources{.earlier_work_brief = build_earlier_work_brief};

  // The turn member, its working folder, its instructions and its message.
  TurnSettings settings = turn_settings(state, team, member, batch, asks);
  const config::Agent& turn_member = settings.member;
  auto workspace = prepare_workspace(state, team, turn_member, asks);
  if (!workspace) return error_outcome(workspace.error());
  std::string instructions = standing_instructions(state, team, turn_member, asks);
  TurnMessage message = build_turn_message(state,
                                           {.team = team,
                                            .member = turn_member,
                                            .batch = batch,
                                            .instructions = instructions,
                                            .cwd = workspace->cwd,
                                            .workspace_text = workspace->note,
                                            .account = account,
                                            .resume = resume},
                                           asks, message_sources);

  // The launch.
  LaunchInput in{.team = team,
                 .member = turn_member,
                 .settings = settings.settings,
                 .cwd = workspace->cwd,
                 .message = message.text,
                 .instructions = instructions,
                 .mcp = mcp,
                 .account = account,
                 .resume = resume};
  EnvPairs crew = crew_env(state, team, turn_member);
  const bool codex = turn_member.provider == config::Provider::codex;
  const bool gemini = turn_member.provider == config::Provider::gemini;
  if (turn_member.provider == config::Provider::opencode || turn_member.provider == config::Provider::acp)
    return run_acp_turn(state, in, crew, batch);
  if (gemini) register_gemini_crew(state, in.settings.gemini_path);
  auto command = codex    ? codex_turn_command(state, in, crew)
                 : gemini ? Result<AgentCommand>(gemini_command(in, crew))
                          : claude_command(state, in, crew);
  if (!command) return error_outcome(command.error());
  auto launched = start_agent(state, in, std::move(*command));
  if (!launched) return error_outcome(launched.error());
  ChildProcess& child = launched->child;

  auto kept = keep_error_output(state, team.id, turn_member.id, child);

  // The output, line by line.
  agents::TurnState turn(team.id, turn_member, account, turn_reader_sink(state, team.id, turn_member.id));
  agents::GeminiSteps gemini_steps;
  {
    // What a burst of output logs is written at once, before the reader waits for more.
    LogBatch batch(state);
    agents::LineReader reader(child.stdout_pipe.get());
    reader.set_before_wait([&batch] { batch.flush(); });
    auto end_turn = [&] {
      batch.flush();
      close_turn(state, team.id, turn_member.id);
    };
    while (auto line = reader.next_view()) {
      if (!codex && !gemini) {
        agents::take_claude_line(turn, *line);  // most lines are read without parsing them whole
        // The agent ends once its input closes after its result.
        if (turn.ended) end_turn();
        continue;
      }
      auto value = parse_json(*line);
      if (!value) continue;
      if (codex) {
        agents::parse_codex_event(turn, *value);
        continue;
      }
      agents::parse_gemini_event(turn, gemini_steps, *value);
      if (turn.ended) end_turn();
    }
  }
  child.stdout_pipe.reset();

  // The common end.
  close_turn(state, team.id, turn_member.id);
  emit_delta(state, team.id, turn_member.id, "end", "");
  launched->input->close();
  auto exit = child.wait();
  kept->wait_done(stderr_grace_ms);
  std::string errors = kept->copy();
  if (codex && account != "openrouter") tell(state, CodexTurnEnded{account, turn.session_id});
  if (!turn.limit_text && !turn.ended) {
    agents::FailureKind kind = agents::classify_agent_error(errors);
    if (kind == agents::FailureKind::usage_limit || kind == agents::FailureKind::billing ||
        kind == agents::FailureKind::sign_in) {
      turn.limit_text = agents::trimmed_cut(errors, 300);
      turn.limit_resets_at = agents::parse_try_again_at(errors, turn.now());
    } else if (kind == agents::FailureKind::transient && !turn.first_error) {
      turn.first_error = agents::trimmed_cut(errors, 300);
    }
  }

  bool acted = turn.replied;
  if (turn.limit_text) return {TurnFailed{turn.limit_resets_at, *turn.limit_text, false}, acted};
  if (turn.first_error) return {TurnFailed{std::nullopt, *turn.first_error, true}, acted};
  if ((!exit || *exit != 0) && !turn.ended)
    return error_outcome(abnormal_end_text(exit ? agents::exit_status_text(*exit) : exit.error(), errors), acted);

  return after_normal_end(state, team, turn_member, batch, acted);
}

}  // namespace molvane::runner
