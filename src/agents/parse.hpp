#pragma once
// What every agent output reader shares: the state of one turn while its output is read, the sink
// through which readers record what they see, failure classification and the small routines that
// shape what is shown (tool calls, live text, shortened texts).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_view.hpp"

namespace molvane::agents {

// ---- failure classification ---------------------------------------------------------------------

enum class FailureKind { none, sign_in, billing, usage_limit, transient };

// Sorts a failure text by fixed phrases (sign-in first, then billing, usage limit, transient).
FailureKind classify_agent_error(std::string_view text);

// Whether a failure text is the agent's own refusal of the saved conversation it was asked to
// continue (no such session, nothing to resume). A missing program, a crash or an exit status
// says nothing of the kind.
bool refuses_session(std::string_view text);

// The reset time (Unix ms) of a "try again at 3:45 PM" or "try again at Jan 5th, 2027 3:00 PM"
// phrase, read in the process's local time zone against `now_ms`; none when absent, unreadable,
// not a real local time or not after `now_ms`.
std::optional<uint64_t> parse_try_again_at(std::string_view text, int64_t now_ms);

// ---- the sink -----------------------------------------------------------------------------------

// One quota window a provider reports.
struct QuotaWindow {
  std::string kind;
  std::optional<double> used;  // percent 0–100; none when the provider did not say
  bool warning = false;
  uint64_t resets_at = 0;  // Unix ms; 0 when unknown
};

struct ModelPrice {
  double prompt = 0;      // dollars per million input tokens
  double completion = 0;  // dollars per million output tokens
};

// The member's running totals after a turn's usage was added.
struct UsageTotals {
  Json totals = Json::object();  // {cost_usd, input_tokens, output_tokens, turns, tool_calls}
  std::string model;             // the model the agent last reported; empty when none
};

// Why the member's turn is ending early, as far as the reader must know.
enum class TurnStop { none, by_owner, desk_closing };

// Everything a reader records goes through here: readers hold no state of the desk. The runner
// implements it for a real turn (runner::TurnSink); tests implement it with recorders. Each
// default is the answer of a sink that keeps nothing: nothing is logged or shown, a price look-up
// finds none, no stop is seen, the usage totals stay empty. One call per record a reader handles;
// used on the turn's thread only.
class ReaderSink {
 public:
  virtual ~ReaderSink() = default;
  // Logs one event of the turn's member and gives its id; 0: nothing was logged.
  virtual uint64_t append(std::string_view /*kind*/, std::string /*text*/, Json /*data*/) { return 0; }
  // The page's live text of the turn (kind "text" or "thinking", then "end"); nothing is logged.
  virtual void live(std::string_view /*kind*/, std::string_view /*text*/) {}
  // The member's conversation size in tokens.
  virtual void set_context(uint64_t /*tokens*/) {}
  // One more tool call in the member's usage tally.
  virtual void count_tool_call() {}
  // The model the agent says the member runs.
  virtual void set_model(std::string /*model*/) {}
  // Adds a finished turn's cost and tokens (and one turn) to the member's tally.
  virtual UsageTotals add_usage(double /*cost*/, uint64_t /*input*/, uint64_t /*output*/) { return {}; }
  // Changes the member's to-do list and gives it afterwards; none when the sink keeps no list
  // (`change` is not called then). `change` must be quick (it may run under a lock).
  virtual std::optional<Json> change_todos(const std::function<void(Json& todos)>& /*change*/) { return std::nullopt; }
  // Whether the owner stopped the turn (or the desk is closing).
  virtual TurnStop stop() { return TurnStop::none; }
  // Keeps the session the agent reported for the member, if it still runs `provider`.
  virtual void remember_session(config::Provider /*provider*/, std::string_view /*session_id*/,
                                std::string_view /*account*/) {}
  // The account's quota windows; `overage` none means unchanged.
  virtual void save_quota(std::string_view /*provider*/, std::string_view /*account*/,
                          std::vector<QuotaWindow> /*windows*/, std::optional<bool> /*overage*/) {}
  // An OpenRouter model's price; none: the cost stays unknown.
  virtual std::optional<ModelPrice> openrouter_price(std::string_view /*model*/) { return std::nullopt; }
  virtual void add_openrouter_spend(std::string_view /*model*/, uint64_t /*input*/, uint64_t /*output*/) {}
  // The turn's own tokens out of a thread's running totals (record_codex_usage). By default the
  // totals count in full.
  virtual std::pair<uint64_t, uint64_t> codex_turn_tokens(std::string_view /*thread*/, uint64_t input,
                                                          uint64_t output) {
    return {input, output};
  }
  // True the first time this process sees `key`; later calls give false. Always true by default.
  virtual bool first_notice(const std::string& /*key*/) { return true; }
  // A resumed conversation recorded with another model: the member's next message starts afresh.
  // False when not taken: the notice is then logged as an ordinary error.
  virtual bool note_model_switch(const std::string& /*recorded*/, const std::string& /*resumed*/) { return false; }
  // Every time of the turn (live-text throttling, its duration, "try again at"); asked once, when
  // the turn state is made. The system clock by default.
  virtual const Clock& clock() const { return SystemClock::instance(); }
};

// ---- the turn state -----------------------------------------------------------------------------

// The state of one turn while its output is read; owned by the turn's thread.
struct TurnState {
  // The sink outlives the turn state.
  TurnState(std::string team, config::Agent member, std::string account, ReaderSink& sink);

  std::string team;
  config::Agent member;  // the turn member: id, provider and configured model are read
  std::string account;   // the turn's account key ("openrouter", an account id, "acp:…" or empty)
  ReaderSink& sink;
  const Clock& clock;  // the sink's

  uint64_t input_tokens = 0;  // as step-wise readers report them
  uint64_t output_tokens = 0;
  std::set<std::string> hidden_tool_ids;             // calls not logged, nor their results
  std::map<std::string, std::string> task_subjects;  // TaskCreate subject by tool-use id
  int64_t started_at = 0;                            // Unix ms by the turn's clock
  int64_t last_delta_at = 0;                         // the same
  bool text_held = false;                            // live text not shown yet (see show_live)
  bool thinking_held = false;
  uint64_t context_tokens = 0;
  uint64_t tool_calls = 0;
  uint64_t cache_ttl = 0;                  // seconds; 0 = unknown
  std::optional<std::string> first_error;  // first transient failure, ≤ 300 characters + "…"
  std::optional<std::string> limit_text;   // first other failure, ≤ 300 characters + "…"
  std::optional<uint64_t> limit_resets_at;
  std::string live_text;
  std::string live_thinking;
  std::string session_id;  // the member's, or what the agent reported
  bool replied = false;    // the agent showed text or made a tool call
  bool text_logged = false;
  bool ended = false;  // the agent reported the end of its turn
  bool limit_from_rate_event = false;
  JsonIndex json_index;  // a reader's room for reading its lines in place, kept from line to line

  // Unix ms by the turn's clock.
  int64_t now() const { return clock.now_ms(); }
  uint64_t append(std::string_view kind, std::string text, Json data = Json(Json::value_t::object)) const;
};

// ---- shared routines ----------------------------------------------------------------------------

// Live text (the turn's live_text or live_thinking, kind "text" or "thinking") goes to the page at
// most every live_every_ms; a piece held back by that rate is shown once it is due, or before the
// reader waits for more output (held_live_due_in, show_held_live), never only with the next piece.
constexpr int64_t live_every_ms = 70;
void show_live(TurnState& turn, std::string_view kind);
// Milliseconds until a held piece is due (0: now); -1 when nothing is held.
int64_t held_live_due_in(const TurnState& turn);
void show_held_live(TurnState& turn);

// Records a failure text: a transient one without a reset time becomes `first_error` (when none
// is kept yet); anything else becomes `limit_text` with the given reset time, or the one a
// "try again at" phrase names (when no limit is kept yet).
void note_failure_text(TurnState& turn, std::string_view text, std::optional<uint64_t> resets_at);

// The text trimmed (Unicode white space) and cut to `n` characters with "…".
std::string trimmed_cut(std::string_view text, size_t n);
// Unicode white space removed at both ends.
// True when nothing but Unicode white space.
bool is_blank(std::string_view text);

// Counts the call (turn and the member's tally), marks the turn as replied and logs a "tool" event
// with {id, input, args, …extra}; a key of `extra` already present replaces that value in place.
void log_tool_call(TurnState& turn, std::string_view id, std::string_view name, const Json& input,
                   const Json& extra = Json::object());

// First of command, file_path, path, pattern, url, query, description, prompt that is a text, else
// the compact JSON; cut to 300 characters.
std::string input_summary(const Json& input);
// The text when it has at most n characters; else its head and tail joined by "\n…\n".
std::string shorten_middle(std::string_view text, size_t n);
// Every text inside cut to n characters with "…".
Json shorten_json(const Json& value, size_t n);

// JSON field readers with the readers' defaults (texts: json_str).
uint64_t json_count(const Json& obj, std::string_view key);
// The same for a value itself: a whole number, negatives read as 0, anything else 0.
uint64_t json_count_value(const Json& v);
bool json_flag(const Json& obj, std::string_view key);
const Json* json_member(const Json& obj, std::string_view key);
// The member, or a null value when absent (or `obj` is no object).
const Json& json_at(const Json& obj, std::string_view key);

}  // namespace molvane::agents
