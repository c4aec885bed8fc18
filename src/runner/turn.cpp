#include "runner/turn.hpp"

#include <poll.h>

#include <algorithm>

#include "agents/backend.hpp"
#include "agents/codex/app_server.hpp"
#include "agents/codex/backend.hpp"
#include "agents/gemini/backend.hpp"
#include "agents/gemini/command.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/approvals.hpp"
#include "runner/asks.hpp"
#include "runner/codex.hpp"
#include "runner/events.hpp"
#include "runner/fresh.hpp"
#include "runner/launch.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner/teammates.hpp"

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

TurnOutcome error_outcome(std::string text, bool acted, SessionRefused refused) {
  return {TurnError{std::move(text), Started::yes, refused}, acted};
}
TurnOutcome not_started(std::string text) {
  bool passing = is_passing_shortage(text);
  return {TurnError{.text = std::move(text), .started = Started::no, .passing = passing}, false};
}

// The files a command made for its turn alone (one holds the member's token): gone when it ends,
// however it ends; the next turn makes them again.
class TurnFiles {
 public:
  explicit TurnFiles(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  TurnFiles(const TurnFiles&) = delete;
  TurnFiles& operator=(const TurnFiles&) = delete;
  ~TurnFiles() {
    std::error_code ec;
    for (const auto& p : paths_) fs::remove(p, ec);
  }

 private:
  std::vector<fs::path> paths_;
};

// Whether the agent's output has more to read at once (a read would not wait).
bool output_waiting(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A line past the reader's bound reached the turn cut; the log says so and how long it was.
void note_cut_line(AppState& state, const std::string& team, const std::string& member, size_t length) {
  Json data = Json::object();
  data["cut_line_bytes"] = length;
  append_event(state, team, member, "info",
               replace_all(tr("บรรทัดหนึ่งในผลลัพธ์ของเอเจนต์ยาวเกิน {n} MiB จึงถูกตัด",
                              "A line of the agent's output was longer than {n} MiB, so it was cut"),
                           "{n}", std::to_string(agents::LineReader::line_cap >> 20)),
               std::move(data));
}

// What the back ends ask of the desk during one member's turn, the questions of the kinds that have
// their own included.
class DeskTurnHost final : public agents::TurnHost, public agents::CodexHost, public agents::GeminiHost {
 public:
  DeskTurnHost(AppState& state, std::string team, std::string member)
      : state_(state), team_(std::move(team)), member_(std::move(member)) {}

  std::string openrouter_key() override { return facts_of(state_).secrets.get("openrouter-key").value_or(""); }

  agents::LocalModels local_models() override { return asks_of(state_).local_models(state_); }

  std::string capped_model(const std::string& model) override {
    const Asks& asks = asks_of(state_);
    if (!starts_with(model, "openrouter/") || !asks.openrouter_cap_reached(state_)) return model;
    std::string free = asks.free_model(state_).value_or("");
    if (free.empty()) return model;
    std::string text = not_thai() ? "Today's OpenRouter cap is reached: this turn runs on {} (free) instead of {}"
                                  : "ค่าใช้จ่าย OpenRouter วันนี้ถึงเพดานแล้ว รอบนี้ใช้ {} (ฟรี) แทน {}";
    append_event(state_, team_, member_, "info", fill_positional(text, {free, model}),
                 Json::object({{"openrouter_cap", true}, {"fallback", free}}));
    return free;
  }

  void decide_permission(std::string tool, Json input, std::function<void(bool allowed)> answer) override {
    bool ask_permission = facts_of(state_).config.lock()->settings.ask_permission;
    auto body = [&state = state_, team = team_, member = member_,
                 tool = agents::AcpTool{std::move(tool), std::move(input)}, answer, ask_permission](std::stop_token) {
      answer(acp_permission_allowed(state, team, member, tool, ask_permission));
    };
    if (!workers_of(state_).start("permission of " + member_key(team_, member_), std::move(body))) answer(false);
  }

  // ---- Codex
  bool runs_directly(const std::string& program) const override {
    const Seams& seams = seams_of(state_);
    return !seams.codex || agents::app_server_unusable(*seams.codex, program);
  }

  bool accepts_env_vars(const std::string& program) const override { return codex_accepts_env_vars(state_, program); }

  void tell_withheld(const std::vector<std::string>& withheld) const override {
    tell_withheld_once(state_, team_, member_, withheld);
  }

  void read_limits(const std::string& account, const std::string& thread) const override {
    tell(state_, CodexTurnEnded{account, thread});
  }

  // ---- Gemini
  void register_crew(const std::string& program) const override {
    agents::register_gemini_crew(*facts_of(state_).launcher, state_of(state_).gemini_crew_registered,
                                 facts_of(state_).exe_path.string(), cli_path(state_), program);
  }

 private:
  AppState& state_;
  std::string team_;
  std::string member_;
};

}  // namespace

std::shared_ptr<agents::KeptText> keep_error_output(AppState& state, std::string_view team, std::string_view member,
                                                    ChildProcess& child) {
  // Kept on a thread of its own; it ends with the stream, when the program ends.
  auto kept = std::make_shared<agents::KeptText>();
  auto stream = std::make_shared<UniqueFd>(std::move(child.stderr_pipe));
  auto reading =
      workers_of(state).start("error output of " + member_key(team, member),
                              [stream, kept](std::stop_token) { agents::collect_stderr(std::move(*stream), kept); });
  if (!reading) {
    stream->reset();
    kept->mark_done();
  }
  return kept;
}

TurnOutcome after_normal_end(AppState& state, const config::Team& team, const config::Agent& member,
                             const std::vector<Inbox>& batch, bool acted) {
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

bool acp_permission_allowed(AppState& state, const std::string& team, const std::string& member,
                            const agents::AcpTool& tool, bool ask_permission) {
  if (ask_permission) return ask_approval(state, team, member, tool.name, tool.input).allowed;
  // Without asking, only the member's standing rules let it through.
  auto cfg = facts_of(state).config.lock();
  const config::Team* t = config::find_team(cfg->teams, team);
  const config::Agent* m = t ? config::find_member(t->agents, member) : nullptr;
  if (!m) return false;
  return std::any_of(m->allowed_tools.begin(), m->allowed_tools.end(),
                     [&](const std::string& rule) { return rule_matches(rule, tool.name, tool.input); });
}
void remember_session(AppState& state, std::string_view team, std::string_view member, config::Provider provider,
                      std::string_view session_id, std::string_view account) {
  {
    auto cfg = facts_of(state).config.lock();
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

TurnSink::TurnSink(AppState& state, std::string team, std::string member)
    : state_(state),
      team_(std::move(team)),
      member_(std::move(member)),
      key_(member_key(team_, member_)),
      clock_(facts_of(state).clock),
      codex_(seams_of(state).codex),
      quota_heard_(heard<QuotaSeen>(state)),
      spend_heard_(heard<OpenRouterSpent>(state)) {}

void TurnSink::record_answer_of(const agents::TurnState& turn, const std::vector<Inbox>& batch) {
  answer_of_ = &turn;
  batch_messages_.clear();
  for (const auto& m : batch) batch_messages_.emplace_back(m.id, m.task);
}

uint64_t TurnSink::append(std::string_view kind, std::string text, Json data) {
  if (kind == "error") logged_error_ = true;
  if (kind == "error" && agents::refuses_session(text)) session_refused_ = true;
  // The end of the batch goes in the answer's own record: there is no moment between the two.
  const bool ends_batch = answer_due_ && kind == "usage";
  if (ends_batch) {
    if (!data.is_object()) data = Json::object();
    Json ids = Json::array();
    for (const auto& [id, task] : batch_messages_)
      if (id != 0) ids.push_back(id);
    data["answered"] = std::move(ids);
  }
  const uint64_t id = append_event(state_, team_, member_, kind, std::move(text), std::move(data));
  if (ends_batch) {
    answer_due_ = false;
    answer_recorded_ = true;
    if (heard<TaskMessageAnswered>(state_))
      for (const auto& [message, task] : batch_messages_)
        if (task != 0 && message != 0) tell(state_, TaskMessageAnswered{team_, member_, task, message});
  }
  return id;
}

void TurnSink::live(std::string_view kind, std::string_view text) { emit_delta(state_, team_, member_, kind, text); }

void TurnSink::set_context(uint64_t tokens) { set_member_context(state_, team_, member_, tokens); }

void TurnSink::count_tool_call() { (*state_of(state_).runs.lock())[key_].usage.tool_calls += 1; }

void TurnSink::set_model(std::string model) { (*state_of(state_).runs.lock())[key_].model = std::move(model); }

agents::UsageTotals TurnSink::add_usage(double cost, uint64_t input, uint64_t output) {
  if (answer_of_ && !answer_of_->limit_text && !answer_of_->first_error) {
    clear_answered_batch(state_, team_, member_);
    if (!answer_recorded_) answer_due_ = true;
  }
  UsageTally tally;
  agents::UsageTotals out;
  {
    auto runs = state_of(state_).runs.lock();
    auto& run = (*runs)[key_];
    run.usage.cost_usd += cost;
    run.usage.input_tokens += input;
    run.usage.output_tokens += output;
    run.usage.turns += 1;
    tally = run.usage;
    out.model = run.model;
  }
  out.totals = usage_json(tally);
  return out;
}

std::optional<Json> TurnSink::change_todos(const std::function<void(Json& todos)>& change) {
  auto runs = state_of(state_).runs.lock();
  Json& todos = (*runs)[key_].todos;
  change(todos);
  return todos;
}

agents::TurnStop TurnSink::stop() {
  bool stop = false;
  {
    auto runs = state_of(state_).runs.lock();
    auto it = runs->find(key_);
    stop = it != runs->end() && it->second.stop;
  }
  if (!stop) return agents::TurnStop::none;
  return facts_of(state_).closing.load() ? agents::TurnStop::desk_closing : agents::TurnStop::by_owner;
}

void TurnSink::remember_session(config::Provider provider, std::string_view session_id, std::string_view account) {
  runner::remember_session(state_, team_, member_, provider, session_id, account);
}

// What the reader learns of quotas and spending is told to the provider accounts; prices are asked.
void TurnSink::save_quota(std::string_view provider, std::string_view account, std::vector<agents::QuotaWindow> windows,
                          std::optional<bool> overage) {
  if (quota_heard_) tell(state_, QuotaSeen{std::string(provider), std::string(account), std::move(windows), overage});
}

std::optional<agents::ModelPrice> TurnSink::openrouter_price(std::string_view model) {
  return asks_of(state_).openrouter_price(state_, model);
}

void TurnSink::add_openrouter_spend(std::string_view model, uint64_t input, uint64_t output) {
  if (spend_heard_) tell(state_, OpenRouterSpent{std::string(model), input, output});
}

std::pair<uint64_t, uint64_t> TurnSink::codex_turn_tokens(std::string_view thread, uint64_t input, uint64_t output) {
  if (!codex_) return {input, output};
  auto t = agents::record_codex_usage(codex_->usage, facts_of(state_).data_dir, key_, thread, input, output);
  return {t.input, t.output};
}

bool TurnSink::first_notice(const std::string& key) {
  if (!codex_) return true;
  auto told = codex_->told_notices.lock();
  return told->insert(key).second;
}

void close_turn(AppState& state, std::string_view team, std::string_view member) {
  std::shared_ptr<agents::SharedStdin> input;
  {
    auto runs = state_of(state).runs.lock();
    if (auto it = runs->find(member_key(team, member)); it != runs->end()) it->second.codex_turn.reset();
  }
  {
    auto table = state_of(state).live_stdin.lock();
    auto it = table->find(member_key(team, member));
    if (it != table->end()) {
      input = std::move(it->second);
      table->erase(it);
    }
  }
  if (input) input->close();
  end_mid_turn_deliveries(state, team, member);
}

TurnOutcome run_turn(AppState& state, const config::Team& team, const config::Agent& member,
                     const std::vector<config::McpServer>& mcp, const std::vector<Inbox>& batch,
                     const std::string& account, Resume resumed) {
  const Asks& asks = asks_of(state);
  const bool resume = resumed == Resume::yes;
  TurnMessageSources message_sources{.earlier_work_brief = build_earlier_work_brief};

  // The turn member, its working folder, its instructions and its message.
  TurnSettings settings = turn_settings(state, team, member, batch, asks);
  const config::Agent& turn_member = settings.member;
  auto workspace = prepare_workspace(state, team, turn_member, asks);
  if (!workspace) return not_started(workspace.error());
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

  // The launch, by the member's back end.
  LaunchInput in{.team = team,
                 .member = turn_member,
                 .settings = settings.settings,
                 .cwd = workspace->cwd,
                 .message = message.text,
                 .instructions = instructions,
                 .mcp = mcp,
                 .account = account,
                 .resume = resume};
  // A program that is not there ends the turn at once, with the page's ways out (install it, set its
  // path), before a back end asks it anything and reads its silence as an old version.
  if (auto missing = missing_program(state, turn_member.provider, settings.settings)) {
    TurnOutcome out = not_started(missing_program_text(*missing));
    std::get<TurnError>(out.result).data =
        Json{{"missing_program", std::string(config::provider_word(turn_member.provider))}, {"program", *missing}};
    return out;
  }
  EnvPairs crew = crew_env(state, team, turn_member);
  const agents::AgentBackend& backend = agents::backend_for(turn_member.provider);
  const agents::DeskPlace place{.exe_path = facts_of(state).exe_path.string(), .data_dir = facts_of(state).data_dir};
  DeskTurnHost host(state, team.id, turn_member.id);
  auto command = backend.command(in, crew, place, host);
  if (!command) return not_started(command.error());
  const TurnFiles turn_files(command->turn_files);
  auto launched = start_agent(state, in, std::move(*command));
  if (!launched) return not_started(launched.error());
  ChildProcess& child = launched->child;

  auto kept = keep_error_output(state, team.id, turn_member.id, child);

  // The output, line by line.
  TurnSink sink(state, team.id, turn_member.id);
  agents::TurnState turn(team.id, turn_member, account, sink);
  // A good answer's usage is its last record: the batch leaves pending.json before it is written and
  // the record names the batch's messages, so no crash after the answer is on record hands the batch
  // out again.
  sink.record_answer_of(turn, batch);
  std::unique_ptr<agents::TurnReader> reader =
      backend.reader(turn, {.in = in, .crew = crew, .place = place, .input = launched->input, .host = host});
  agents::OutputEnd output_end = agents::OutputEnd::closed;
  {
    // What a burst of output logs is written at once, before the reader waits for more: when more
    // is there already, the reader goes on without a wait and the burst grows (up to LogBatch's
    // bound), so a fast agent's output is not written and sent in a few KiB at a time. The batch's
    // writer writes it while the reader reads on.
    LogBatch batch(state);
    agents::LineReader lines(child.stdout_pipe.get());
    lines.set_before_wait([&batch, fd = child.stdout_pipe.get()] {
      if (!output_waiting(fd)) batch.hand_off();
    });
    lines.set_held([&turn] { return agents::held_live_due_in(turn); }, [&turn] { agents::show_held_live(turn); });
    if (int tick = reader->idle_tick_ms(); tick > 0)
      lines.set_idle_check([&reader] { return reader->keep_waiting(); }, tick);
    bool answered = false;
    while (auto line = lines.next_view()) {
      if (size_t length = lines.cut_length()) {
        batch.flush();
        note_cut_line(state, team.id, turn_member.id, length);
      }
      agents::AfterLine after = reader->take(*line);
      if (!answered && turn.ended && !turn.limit_text && !turn.first_error) {
        // The answer is on record: a crash from here on must not hand the batch out again.
        answered = true;
        batch.flush();
        clear_answered_batch(state, team.id, turn_member.id);
      }
      if (after == agents::AfterLine::read_on) continue;
      if (after == agents::AfterLine::stop_reading) break;
      batch.flush();
      close_turn(state, team.id, turn_member.id);
    }
    if (lines.gave_up()) output_end = agents::OutputEnd::gave_up;
  }
  child.stdout_pipe.reset();

  // The common end.
  std::optional<std::string> ended_early = reader->finish(child.pid());
  close_turn(state, team.id, turn_member.id);
  emit_delta(state, team.id, turn_member.id, "end", "");
  launched->input->close();
  auto exit = child.wait();
  kept->wait_done(stderr_grace_ms);
  std::string errors = kept->copy();
  reader->after_exit(errors);

  bool acted = turn.replied;
  // Only the agent's own word that the saved conversation is not there lets the turn start afresh;
  // a program that is missing, crashed or exited with an error status says nothing of it.
  const auto refused = [&](std::string_view text) {
    return resume && (sink.session_refused() || agents::refuses_session(errors) || agents::refuses_session(text))
               ? SessionRefused::yes
               : SessionRefused::no;
  };
  if (ended_early) return error_outcome(*ended_early, acted, refused(*ended_early));
  if (turn.limit_text) return {TurnFailed{turn.limit_resets_at, *turn.limit_text, false}, acted};
  if (turn.first_error) return {TurnFailed{std::nullopt, *turn.first_error, true}, acted};
  if (auto text = reader->end_error(exit, errors, output_end)) {
    const SessionRefused why = refused(*text);
    return error_outcome(std::move(*text), acted, why);
  }
  TurnOutcome done = after_normal_end(state, team, turn_member, batch, acted);
  done.logged_error = sink.logged_error();
  return done;
}

}  // namespace molvane::runner
