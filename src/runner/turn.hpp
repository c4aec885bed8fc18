#pragma once
// One agent turn of a member from start to end: the turn member and working folder, the standing
// instructions and the message, then one loop for every agent kind: the member's back end
// (agents::backend_for) gives the command and reads each output line, until the output ends; the
// outcome goes back to the member worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/acp/client.hpp"
#include "agents/codex/app_server.hpp"
#include "agents/parse.hpp"
#include "agents/parse_io.hpp"
#include "app/facts.hpp"
#include "config/config.hpp"
#include "frame/process.hpp"
#include "runner/instructions.hpp"
#include "runner/message.hpp"
#include "runner/state.hpp"
#include "runner/turn_settings.hpp"
#include "runner/workspace.hpp"

namespace molvane::runner {

// What run_turn hands back; every variant carries whether the turn acted (logged answer text, a
// tool call, or called one of the desk's tools).
struct TurnDone {};
struct TurnFailed {
  std::optional<uint64_t> resets_at;
  std::string text;
  bool transient = false;
};
// Whether the agent's program ever ran: a turn that failed before (no folder, no program) is not a
// failed continuation of the saved conversation.
enum class Started { yes, no };
// Whether the agent itself refused to continue the saved conversation (no such session): only then
// does the turn start again in a new conversation.
enum class SessionRefused { no, yes };
struct TurnError {
  std::string text;
  Started started = Started::yes;
  SessionRefused refused = SessionRefused::no;
  // A turn that could not start for a shortage that passes (descriptors, processes, memory): its
  // batch goes back to the queue and is tried again later, not dropped.
  bool passing = false;
  // What the error record carries beside the text (the missing program the page offers to install).
  Json data = Json::object();
};
struct TurnOutcome {
  std::variant<TurnDone, TurnFailed, TurnError> result;
  bool acted = false;
  // The agent's program ended well but logged an error of its own (a result marked as an error):
  // the member needs the owner as after a failed turn.
  bool logged_error = false;

  bool done() const { return std::holds_alternative<TurnDone>(result); }
  const TurnFailed* failed() const { return std::get_if<TurnFailed>(&result); }
  const TurnError* error() const { return std::get_if<TurnError>(&result); }
};

// Whether the turn continues the member's saved conversation or starts a new one.
enum class Resume { no, yes };

// Runs one turn, with the parts of a turn from the state's runner asks. Call on the member's
// worker thread with no lock of the state held.
TurnOutcome run_turn(app::AppState& state, const config::Team& team, const config::Agent& member,
                     const std::vector<config::McpServer>& mcp, const std::vector<Inbox>& batch,
                     const std::string& account, Resume resume);

// The end of a turn's inputs: the member's live standard input is removed and closed, and its
// messages delivered during the turn are handed on (queued again when the agent never acted on
// them). A second call finds nothing.
void close_turn(app::AppState& state, std::string_view team, std::string_view member);

// The child's error output, kept by a thread of its own until the stream ends.
std::shared_ptr<agents::KeptText> keep_error_output(app::AppState& state, std::string_view team,
                                                    std::string_view member, ChildProcess& child);

// After a turn that ended normally: an isolated member's work committed and its pull-request branch
// pushed, the memory note rewritten; answers Done.
TurnOutcome after_normal_end(app::AppState& state, const config::Team& team, const config::Agent& member,
                             const std::vector<Inbox>& batch, bool acted);

// Whether the agent may use the tool, asked on the permission's own thread: the owner's answer when
// `ask_permission`, else the member's standing rules.
bool acp_permission_allowed(app::AppState& state, const std::string& team, const std::string& member,
                            const agents::AcpTool& tool, bool ask_permission);

// The sink through which a turn's reader records: append_event, the live "delta" event, and the
// member's run state (context size, tool calls, model, usage tally, to-do list, stop), its saved
// session and the state's clock, plus the price asked of the provider accounts and the quota and
// spending told to them. Used on the turn's thread; the state outlives it.
class TurnSink final : public agents::ReaderSink {
 public:
  TurnSink(app::AppState& state, std::string team, std::string member);

  // From now on, the usage record of a good answer (none of the turn's failures kept) is the end of
  // `batch`: the batch leaves pending.json first, and the record itself names the batch's messages
  // ("answered"), so a start after a crash never runs them again; then TaskMessageAnswered is told
  // for each of them tied to a task. The turn outlives the sink's use.
  void record_answer_of(const agents::TurnState& turn, const std::vector<Inbox>& batch);
  // Whether the end of the batch is on record.
  bool answer_recorded() const { return answer_recorded_; }
  // Whether the agent itself refused the saved conversation (an error record said so).
  bool session_refused() const { return session_refused_; }
  bool logged_error() const { return logged_error_; }

  uint64_t append(std::string_view kind, std::string text, Json data) override;
  void live(std::string_view kind, std::string_view text) override;
  void set_context(uint64_t tokens) override;
  void count_tool_call() override;
  void set_model(std::string model) override;
  agents::UsageTotals add_usage(double cost, uint64_t input, uint64_t output) override;
  std::optional<Json> change_todos(const std::function<void(Json& todos)>& change) override;
  agents::TurnStop stop() override;
  void remember_session(config::Provider provider, std::string_view session_id, std::string_view account) override;
  void save_quota(std::string_view provider, std::string_view account, std::vector<agents::QuotaWindow> windows,
                  std::optional<bool> overage) override;
  std::optional<agents::ModelPrice> openrouter_price(std::string_view model) override;
  void add_openrouter_spend(std::string_view model, uint64_t input, uint64_t output) override;
  std::pair<uint64_t, uint64_t> codex_turn_tokens(std::string_view thread, uint64_t input, uint64_t output) override;
  bool first_notice(const std::string& key) override;
  const Clock& clock() const override { return *clock_; }

 private:
  app::AppState& state_;
  const std::string team_;
  const std::string member_;
  const std::string key_;  // member_key(team, member)
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<agents::CodexServers> codex_;  // none: thread totals count in full
  // Whether anyone hears of quotas and spending, as it was when the sink was made.
  const bool quota_heard_;
  const bool spend_heard_;
  const agents::TurnState* answer_of_ = nullptr;
  std::vector<std::pair<uint64_t, uint32_t>> batch_messages_;  // (id, task) of the batch's messages
  bool answer_due_ = false;  // a good answer's usage was added: its record ends the batch
  bool answer_recorded_ = false;
  bool session_refused_ = false;
  bool logged_error_ = false;
};

// Stores the session a member's agent reported, when the member still runs that provider and
// something changed; saves the configuration then. Call without holding the configuration lock.
void remember_session(app::AppState& state, std::string_view team, std::string_view member, config::Provider provider,
                      std::string_view session_id, std::string_view account) EXCLUDES(facts_of(state).config);

}  // namespace molvane::runner
