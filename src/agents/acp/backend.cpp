/*
 * Runs one turn of an agent that speaks ACP over its standard input and output. Two back ends
 * without state of their own build the launch command, and both leave the conversation to the same
 * reader. The reader sends `initialize` as it is constructed; after that each line of output goes
 * to the client, which moves the session's stage on and writes the next request. Reading stops
 * when the stage is finished. The session then tells finish what to record and end_error whether
 * the turn was answered.
 */
#include "agents/acp/backend.hpp"

#include <algorithm>

#include "agents/acp/client.hpp"
#include "agents/acp/opencode.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::agents {

namespace {

// How often a quiet agent is looked at while it owes the answer to `initialize`.
constexpr int quiet_tick_ms = 250;

// Monotonic, so a change of the computer's clock cannot shorten or stretch the wait for the first
// answer.
int64_t monotonic_of(const TurnState& turn) { return turn.clock.monotonic_ms(); }

// Joins one turn to one ACP session. It keeps a reference to the turn, which must outlive it. The
// session is touched while lines are read and when the turn ends; the answer to a permission
// request works without it.
class AcpReader final : public TurnReader {
 public:
  AcpReader(TurnState& turn, const ReaderStart& start) : turn_(turn) {
    const LaunchInput& in = start.in;
    const config::Agent& member = in.member;
    const bool opencode = member.provider == config::Provider::opencode;
    who_ = opencode ? "OpenCode" : member.acp;
    agent_name_ = who_;
    // When the agent is not in the list, agent_name_ stays the member's agent id set above.
    if (!opencode)
      if (const auto* entry = find_acp_agent(in.settings.acp_agents, member.acp)) agent_name_ = entry->name;

    // The hand-over to the client.
    std::vector<Json> servers = {crew_mcp_entry(start.place.exe_path, start.crew)};
    // HTTP servers are included here without a check, because the agent's abilities are not known
    // until it answers `initialize`; acp_session_servers leaves them out later where needed.
    for (const auto& server : in.mcp) servers.push_back(acp_mcp_entry(server, mcp_server_key(server.name)));
    // The member's stored session id is handed over only when this launch resumes. A blank one is
    // dropped by acp_session_new, so the turn then opens a new session.
    session_ = acp_session_new({.stdin = start.input,
                                .prompt = in.message,
                                .instructions = in.instructions,
                                .mcp_servers = std::move(servers),
                                .cwd = in.cwd,
                                .resume_id = in.resume ? std::optional(member.session_id) : std::nullopt,
                                .model = start.host.capped_model(member.model),
                                .effort = member.effort});
    // Read when the session has opened: queue_configuration then asks for the mode "plan",
    // provided the agent offers such a choice.
    session_.plan_mode = member.permission == "plan";
    // Permission requests are decided off the reading thread and answered on the agent's input.
    on_permission_ = [&host = start.host, input = start.input](PermissionAsk ask) {
      // The decision may arrive after further lines have been read, so the callback carries the
      // request's own id and options instead of looking them up in the session.
      host.decide_permission(std::move(ask.tool.name), std::move(ask.tool.input),
                             [input, id = std::move(ask.id), options = std::move(ask.options)](bool allowed) {
                               // Quietly, as every write to the agent (see send_error_answer).
                               (void)write_json_line(*input,
                                                     permission_answer(id, permission_outcome(options, allowed)));
                             });
    };
    (void)acp_initialize(session_);
    // Taken after `initialize` was written, so the 120 seconds run from the sending of the
    // request.
    started_ = monotonic_of(turn_);
  }

  int idle_tick_ms() const override { return quiet_tick_ms; }
  // The limit applies to the first answer alone. Once the stage has moved past initializing, a
  // quiet agent may work for as long as it likes.
  bool keep_waiting() override {
    return session_.stage != AcpStage::initializing || monotonic_of(turn_) - started_ < acp_first_answer_ms;
  }

  // A line that is not JSON is skipped, so stray output does not end the turn. Reading must stop
  // on the finished stage, as an ACP agent usually stays up waiting for further requests.
  AfterLine take(std::string_view line) override {
    auto value = parse_json(line);
    if (!value) return AfterLine::read_on;
    handle_acp_line(turn_, session_, *value, on_permission_);
    return session_.stage == AcpStage::finished ? AfterLine::stop_reading : AfterLine::read_on;
  }

  // The process tree goes with the session, whatever the agent still does.
  std::optional<std::string> finish(int pid) override {
    // The first name goes into the sign-in notice, the second in front of other errors.
    return finish_acp_turn(turn_, session_, pid, agent_name_, who_).error;
  }

  // Words the failure of a turn that went unanswered. Giving up is tested first, since the exit
  // status would say nothing about the silence that caused it.
  std::optional<std::string> end_error(const Result<uint32_t>& exit, std::string_view errors, OutputEnd end) override {
    if (end == OutputEnd::gave_up)
      return replace_all(replace_all(tr("{who} ไม่ตอบเลยหลังเริ่มทำงาน {n} วินาที จึงปิดรอบนี้",
                                        "{who} gave no answer within {n} seconds of starting, so the turn was ended"),
                                     "{who}", who_),
                         "{n}", std::to_string(acp_first_answer_ms / 1000));
    // An answered turn is good whatever the exit status: finish kills the process tree, and a
    // killed process seldom reports a clean exit.
    if (session_.stop_reason) return std::nullopt;
    // exit holds either the status or the text saying why there is none; both serve as the detail.
    std::string detail = exit ? exit_status_text(*exit) : exit.error();
    return replace_all(tr("{who} จบไปก่อนตอบข้อความของรอบนี้", "{who} ended before it answered the turn's message"),
                       "{who}", who_) +
           ": " + abnormal_end_text(detail, errors);
  }

 private:
  TurnState& turn_;
  AcpSession session_;
  std::function<void(PermissionAsk)> on_permission_;
  std::string who_;         // named in the failure texts
  std::string agent_name_;  // named in the fallback notice
  // Monotonic milliseconds, compared in keep_waiting.
  int64_t started_ = 0;
};

// OpenCode needs more than the installed agents at launch: a configuration made from the member's
// permission and the local models, and the OpenRouter key, both taken from the host anew for each
// command.
class OpenCodeBackend final : public AgentBackend {
 public:
  Result<AgentCommand> command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace&,
                               TurnHost& host) const override {
    LocalModels models = host.local_models();
    std::string config_text = dump_compact(opencode_config(in.member.permission, models));
    std::string key = host.openrouter_key();
    AgentCommand cmd = opencode_command(in, crew, config_text, key);
    // The client writes requests to the agent's standard input throughout the turn; both back ends
    // set this on their commands.
    cmd.stdin_for_turn = true;
    return cmd;
  }
  std::unique_ptr<TurnReader> reader(TurnState& turn, const ReaderStart& start) const override {
    return std::make_unique<AcpReader>(turn, start);
  }
  // One key for all OpenCode members, whatever their model; the installed agents get one per agent
  // id.
  std::string account_key(const config::Settings&, const config::Agent&) const override { return ""; }
  std::string_view display_name() const override { return "OpenCode"; }
  std::string_view card_name() const override { return "OpenCode"; }
  std::string_view roster_name() const override { return "OpenCode"; }
};

class InstalledAcpBackend final : public AgentBackend {
 public:
  Result<AgentCommand> command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace&,
                               TurnHost&) const override {
    auto cmd = acp_command(in, crew);
    // Set only on success; an agent that is not installed passes its error text through unchanged.
    if (cmd) cmd->stdin_for_turn = true;
    return cmd;
  }
  std::unique_ptr<TurnReader> reader(TurnState& turn, const ReaderStart& start) const override {
    return std::make_unique<AcpReader>(turn, start);
  }
  std::string account_key(const config::Settings&, const config::Agent& member) const override {
    // Members that use the same agent share this key, and the prefix sets it apart from OpenCode's
    // empty one.
    return "acp:" + member.acp;
  }
  std::string_view display_name() const override { return "AI"; }
  std::string_view card_name() const override { return "ACP"; }
  std::string_view roster_name() const override { return "ACP"; }
};

// Constant and without fields, so the references handed out below stay valid for the program's
// life and can serve several turns.
const OpenCodeBackend opencode{};
const InstalledAcpBackend installed_acp{};

}  // namespace

// Copies the command, arguments and environment from the installed agent's settings, then appends
// the crew's variables after the agent's own.
Result<AgentCommand> acp_command(const LaunchInput& in, const EnvPairs& crew) {
  auto it = std::find_if(in.settings.acp_agents.begin(), in.settings.acp_agents.end(),
                         [&](const config::Installed& a) { return a.id == in.member.acp; });
  if (it == in.settings.acp_agents.end())
    return fail(tr("agent ของสมาชิกนี้ยังไม่ได้ติดตั้งในเครื่องนี้: ติดตั้งได้ที่หน้า บัญชี AI & โมเดล → agent อื่นจาก ACP Registry",
                   "This member's agent is not installed on this computer: install it on AI accounts & models → other "
                   "agents from the ACP Registry"));
  AgentCommand cmd;
  cmd.program = it->command;
  cmd.args = it->args;
  cmd.program_setting = in.member.acp;
  for (const auto& [k, v] : it->env) cmd.env.push_back({k, v});
  add_env_pairs(cmd.env, crew);
  return cmd;
}

const AgentBackend& opencode_backend() { return opencode; }
const AgentBackend& acp_backend() { return installed_acp; }

}  // namespace molvane::agents
