#pragma once
// The one application state: every table that commands and workers share, each under its own
// lock, plus the fixed facts of this run (paths, tokens, own executable). Built once at start by
// load_app_state and shared by reference counting; never replaced.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/event_list.hpp"
#include "core/guarded.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/launcher.hpp"
#include "frame/rt.hpp"
#include "frame/runmode.hpp"
#include "frame/secrets.hpp"
#include "frame/workers.hpp"

namespace molvane::agents {
struct SharedStdin;  // agents/parse_io.hpp
}
namespace molvane::runner {
class Asks;    // runner/asks.hpp
class Events;  // runner/events.hpp
struct Seams;  // runner/seams.hpp
}
namespace molvane::board {
class Asks;    // board/asks.hpp
class Events;  // board/asks.hpp
}
namespace molvane::providers {
struct Tables;  // providers/tables.hpp
}

namespace molvane::app {

namespace fs = std::filesystem;

// ---- records of the runtime tables --------------------------------------------------------------
// Plain records; the modules that own them (runner, coordination, project files) give them their
// behaviour.

// A member's usage counters: running totals of cost, tokens, turns and tool calls.
struct UsageTally {
  double cost_usd = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t turns = 0;
  uint64_t tool_calls = 0;
};
Json usage_json(const UsageTally& usage);

// A message waiting for a member.
struct Inbox {
  std::string from;  // "you", "system", a teammate's name, or "CC: …"
  std::string text;
  uint32_t hop = 0;
  bool wake = false;
  bool resumed = false;
  std::vector<std::string> attachments;
  uint32_t task = 0;
  uint64_t at = 0;
  uint64_t id = 0;
  bool news = false;
  uint64_t news_secs = 0;
};

// What the runner started for a Codex turn through the codex-turn client: the Codex command line
// (program first), its environment pairs and PATH. The bridge runs this and nothing the client sends.
struct CodexTurnCommand {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string path;
};

// The runner's state of one member, keyed by project id + "/" + member id.
struct MemberRun {
  std::deque<Inbox> queue;
  std::vector<Inbox> batch;
  Json todos = Json::array();
  std::string model;
  std::optional<uint32_t> pid;
  UsageTally usage;
  uint64_t context = 0;
  uint64_t wake_at = 0;
  uint32_t hop = 0;
  uint32_t task = 0;
  bool running = false;
  bool stop = false;
  bool fallback = false;
  std::optional<CodexTurnCommand> codex_turn;  // while such a turn runs
};

// What the page sees of a member: {running, queued, usage, context, model}.
Json member_status_json(const MemberRun& run);

// An AI account parked by its provider, keyed by provider + ":" + account.
struct Limit {
  std::string provider;
  std::string account;
  std::string message;
  std::optional<uint64_t> resets_at;
  uint64_t since = 0;
  bool busy = false;
  std::string why;
};
// {provider, account, message, resets_at, since, busy, why}; `why` left out when empty.
Json limit_json(const Limit& limit);

// A pending permission request: the record the page sees and the way back to the waiting thread.
struct PendingApproval {
  Json record;  // {id, team, agent, tool, args, clipped, ts}
  std::string team;
  std::string agent;
  std::function<void(const Json& decision)> answer;
};
struct AppState;
// The records of every pending approval, as get_state and the "approvals" event list them.
Json approval_records(AppState& state);

// An open question set for the owner.
struct PendingQuestion {
  std::string team;
  std::string agent;
  Json record;  // what the page shows: {id, team, agent, questions, ts, …}
  bool from_final_text = false;
  bool turn_ended = false;
  bool asked_by_program = false;
  bool answer_as_message = false;
  bool log_outcome = false;
  std::function<void(const Json& answers)> reply;
};

// A project's work-until-done state (coordination). The first six fields are kept in goals.json;
// the rest live in memory only.
struct Goal {
  std::string state;  // "", "verifying", "done", "blocked", "limit", "stalled"
  uint32_t rounds = 0;
  std::string note;
  uint32_t releases = 0;
  std::string verifier;
  uint32_t failed_checks = 0;
  std::string report_note;
  Json report_links = nullptr;
  uint64_t nudge_seq = 0;
  uint64_t nudged_at = 0;
  uint32_t idle_nudges = 0;
  bool checking = false;
  bool reminded = false;
  bool skip_check = false;
  std::string reporter;  // who made the report being checked, for a project without a boss
};

// A member's wait on a log file (coordination), as run/waits.json keeps it.
struct Wait {
  std::string team;
  std::string agent;
  std::string path;
  std::string until;
  std::string note;
  uint64_t since = 0;
  uint64_t deadline = 0;
  bool operator==(const Wait&) const = default;
};

// The page's answer to a look: a base64 PNG picture, or an error text.
struct LookAnswer {
  std::optional<std::string> png;
  std::string error;
};

// The use counts of knowledge entries: "<project>/<entry>" → {uses, last use in Unix ms}.
struct KnowledgeUses {
  std::map<std::string, std::pair<uint32_t, uint64_t>> counts;
  bool unkept = false;  // the file could not be read nor set aside: it is not written over
};

// A project's running preview.
struct PreviewRun {
  std::string cmd;
  std::optional<uint32_t> pid;
  // The last output lines, shared with the run's reader, which outlives the entry.
  std::shared_ptr<Guarded<std::deque<std::string>>> output;
};

// Defined by the modules that own them.
struct TerminalSession;

// A terminal saved at exit, reopened when its project's terminals are next listed.
struct KeptTerminal {
  std::string team;
  std::string title;
  std::string cwd;   // empty: the project's folder
  std::string data;  // the tail of its output, base64
};

struct LoggedPrompt {
  std::string text;
  uint64_t at = 0;
};

// The turns of one working folder, as the runner counts them.
struct FolderUse {
  uint64_t turn = 0;         // turns begun there so far
  uint32_t in_progress = 0;  // turns under way now
};

// Whether pending.json waits to be written until the start-up has read it, and whether a save was
// held back meanwhile.
struct PendingHold {
  bool on = false;
  bool skipped = false;
};

// The PATH given to outside programs and when it was built (the clock's monotonic reading).
struct ToolPath {
  std::string text;
  int64_t built_ms = 0;
};

// One project's event log: appends and the swap of a slimmed copy take `lock`; `fd` is the file kept
// open for appending, -1 until the next append opens it. The descriptor is closed with the record.
// `held` keeps whole lines a reading thread logged but has not written yet (see runner::LogBatch).
struct LogFile {
  std::mutex lock;
  int fd = -1;       // guarded by `lock`
  std::string held;  // guarded by `lock`
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();
};

// Sends one event to every window (and to the loopback page in headless runs).
using Emitter = std::function<void(std::string_view name, const Json& payload)>;
// The same with the payload as its compact JSON text (what dump_compact makes of it), for events
// whose text is made anyway (log events): they are not serialised a second time.
using TextEmitter = std::function<void(std::string_view name, std::string_view payload_json)>;

// What this library asks the areas above it (coordination, board, project files). The desk answers
// once, in its wiring; each default is the answer of an area that is not there.
struct AppState;
class Asks {
 public:
  virtual ~Asks() = default;
  // {project id: {on, max, state, rounds, note}} for the snapshot (coordination). {} by default.
  virtual Json goals_snapshot(AppState& state) const;
  // The board tool run as a member, e.g. {"action":"add","tasks":[…]} (board). By default the
  // board is not available, and the answer says so.
  virtual Result<std::string> serve_tasks(AppState& state, const std::string& team, const std::string& agent,
                                          const Json& body) const;
  // The project's board as text (render_board), empty without tasks (board). Empty by default.
  virtual std::string board_text(AppState& state, const std::string& team) const;
  // Writes each project's settings document after a save (project files). Nothing by default.
  virtual Result<void> export_project_files(AppState& state, const config::Config& saved) const;
};

// What this library tells the areas above it (runner, project files, the browser, the chat bridges).
// Told on the thread where it happened, with no lock of the state held.
// The settings changed, so the workspace backup should follow.
struct SettingsChanged {};
// A member removed from the configuration: queue cleared, turn stopped, browser closed.
struct MemberRemoved {
  std::string team;
  std::string member;
};
// A project removed from the configuration, or moved to another folder: its preview run,
// terminals and browsers end; a moved one's pull-request records are forgotten.
struct ProjectRemoved {
  std::string team;
};
struct ProjectMoved {
  std::string team;
};
// A member whose provider changed: forget the model shown and kick it.
struct MemberProviderChanged {
  std::string team;
  std::string member;
};
// The saved configuration may have changed the provider's accounts: its waiting members are kicked.
struct AccountsMayHaveChanged {
  std::string provider;
};
// A routine that relays its answer: the member's current or next turn end goes to the owner's
// outside chat (chat bridges).
struct RoutineReplyAwaited {
  std::string team;
  std::string member;
  uint64_t at_ms = 0;
};
class Events : public EventList<AppState, SettingsChanged, MemberRemoved, ProjectRemoved, ProjectMoved,
                                MemberProviderChanged, AccountsMayHaveChanged, RoutineReplyAwaited> {};

// ---- the state ----------------------------------------------------------------------------------

struct AppState : std::enable_shared_from_this<AppState> {
  // Fixed after construction; read without a lock.
  fs::path data_dir;
  fs::path config_path;      // data_dir / "config.json"
  fs::path logs_dir;         // data_dir / "logs": one <team id>.jsonl per project
  std::string bridge_token;  // random version-4 UUID, 36 characters
  std::string file_token;    // the same kind of UUID as 32 hex digits
  fs::path exe_path;         // empty when the system cannot tell
  RunMode run_mode;          // how this run was started, read once at load

  // The seams to the outside world; tests put doubles in through LoadOptions.
  std::shared_ptr<Clock> clock;               // every wait and timestamp
  std::shared_ptr<ProcessLauncher> launcher;  // every outside program
  // What the runner asks the areas above it, what it tells them, and its own seams; empty: none of
  // it happens. Set before any thread starts and never changed afterwards, so read without a lock.
  std::shared_ptr<const runner::Asks> runner_asks;
  std::shared_ptr<runner::Events> runner_events;
  std::shared_ptr<runner::Seams> runner_seams;
  std::shared_ptr<HttpClient> http;  // every outgoing HTTP call
  SecretStore secrets;               // the keyring, or secrets.json in a test copy
  // The task commands' pool; its threads are workers (below), started on first use.
  TaskPool tasks{workers, task_pool_size()};

  // The configuration lock is never held together with another lock of the state.
  Guarded<config::Config> config;
  Guarded<std::map<std::string, MemberRun>> runs;  // project id + "/" + member id
  Guarded<std::set<std::string>> paused;           // project ids
  std::atomic<uint64_t> next_event_id{0};
  Guarded<std::map<std::string, LoggedPrompt>> logged_prompts;
  Guarded<ToolPath> tool_path;
  Guarded<std::map<std::string, Limit>> limits;  // provider + ":" + account
  Guarded<std::map<std::string, std::shared_ptr<agents::SharedStdin>>> live_stdin;
  Guarded<std::map<std::string, std::vector<Inbox>>> mid_turn;
  Guarded<std::set<std::string>> flagged_accounts;  // provider + ":" + account
  Guarded<std::map<std::string, PendingApproval>> approvals;
  Guarded<std::map<std::string, PendingQuestion>> questions;
  Guarded<std::map<std::string, PreviewRun>> preview_runs;  // project id
  Guarded<std::map<std::string, std::shared_ptr<TerminalSession>>> terminals;
  // The lines of each project's last finished preview run; never held with preview_runs.
  Guarded<std::map<std::string, std::vector<std::string>>> last_run_lines;
  // Saved terminals not reopened yet; none until kept.json was first read. Never held with terminals.
  Guarded<std::optional<std::vector<KeptTerminal>>> kept_terminals;
  Guarded<std::map<std::string, uint32_t>> transient_failures;  // failures counted per member
  Guarded<uint16_t> bridge_port{0};                             // 0 until the bridge is bound
  Guarded<Json> sysstats{Json::object()};                       // the newest statistics sample, {} before one
  std::atomic<uint32_t> csp_reports{0};                         // page CSP reports seen in this run
  // Project id → its log's own lock and descriptor; the table's lock is only held to find a record.
  Guarded<std::map<std::string, std::shared_ptr<LogFile>, std::less<>>> log_files;
  std::atomic<bool> hold_turns{false};
  std::atomic<bool> closing{false};

  // The runner's own tables.
  std::atomic<uint64_t> message_counter{0};  // message ids; 0 until the first one
  // OpenRouter models turned away by the provider: model → until when (Unix ms).
  Guarded<std::map<std::string, uint64_t, std::less<>>> turned_away_models;
  Guarded<std::map<std::vector<std::string>, FolderUse>> folder_uses;  // by the folder's path components
  Guarded<std::map<std::string, uint64_t>> closing_questions_asked;    // member key → id of the text asked about
  Guarded<PendingHold> pending_hold;
  std::atomic<bool> gemini_crew_registered{false};  // the crew server is (being) registered with Gemini
  // The last ACP Registry document fetched and when (monotonic ms); none before the first.
  Guarded<std::optional<std::pair<Json, int64_t>>> acp_registry;
  // Serialises the writes of pending.json so the file always ends with the latest snapshot; taken
  // before the registry lock, never after it, and guards nothing else.
  std::mutex pending_file_lock;
  // Serialises the git runs on the restore-point repositories; guards nothing else.
  std::mutex restore_point_lock;
  // The one lock under which every project's board is loaded, changed and saved; never taken
  // together with the configuration lock, and not re-entrant.
  std::mutex board_lock;
  // Serialises the judging of attempts and every pick of one; taken before the configuration and
  // board locks, never while either is held.
  std::mutex several_ways_lock;
  // What the board asks and tells the areas above it; set by the desk before any thread starts.
  std::shared_ptr<const board::Asks> board_asks;
  std::shared_ptr<board::Events> board_events;

  // Coordination's tables.
  Guarded<std::map<std::string, Goal>> goals;  // project id
  // One save of goals.json at a time, from serialising the map to the rename.
  std::mutex goals_file_lock;
  // Pause hand-overs in progress: project id → member id → note.
  Guarded<std::map<std::string, std::map<std::string, std::string>>> handovers;
  // The waits on log files, loaded from run/waits.json on first use (none until then); the file is
  // written under this lock. How far each wait's log was searched: wait key → offset (memory only).
  Guarded<std::optional<std::vector<Wait>>> waits;
  Guarded<std::map<std::string, uint64_t>> wait_offsets;
  // The routines' last runs (routines.json): routine id → date, id + "@every" → Unix seconds.
  Guarded<std::map<std::string, std::string>> routine_runs;
  // Serialises the rewrites of the run/deploys-<id>.json files.
  std::mutex deploys_lock;
  // Held for the whole of one look, so looks run one at a time.
  std::mutex look_lock;
  std::atomic<uint64_t> look_counter{1};
  Guarded<std::map<uint64_t, std::function<void(LookAnswer)>>> look_waiters;
  // Serialises the rewrites of a project's design/screens/changes.json.
  std::mutex changes_lock;

  // Team memory: one lock over every write of any project's knowledge.json, one over owner.json, and
  // the knowledge use counts, loaded from knowledge-uses.json on first need (none until then); their
  // lock is held across that file's write.
  std::mutex knowledge_lock;
  std::mutex owner_lock;
  Guarded<std::optional<KnowledgeUses>> knowledge_uses;

  // Set while config.json holds content of which no copy exists (it could not be read, or its
  // copy aside failed): no save may replace it then. Read and changed by persist_config.
  Guarded<bool> config_unkept{false};
  Guarded<std::string> config_kept_as;  // the copy of an invalid config.json made at start, else empty
  // The provider accounts' caches, quota table and budget totals; made by them on first use.
  Guarded<std::shared_ptr<providers::Tables>> provider_tables;
  config::McpEnvCache mcp_env_cache;  // the MCP environments as last saved in the secret store
  config::SaveFlight config_saves;    // one save of config.json at a time
  // Project files: one export of the settings documents at a time; projects with a merge under way.
  std::mutex project_docs_lock;
  Guarded<std::set<std::string>> merging;

  // What this library asks and tells the areas above it; the desk answers and subscribes before any
  // thread starts, and neither changes afterwards, so both are read without a lock.
  std::shared_ptr<const Asks> asks;
  Events events;

  // Set by the shell at start; empty means nothing is emitted.
  void set_emitter(Emitter emitter);
  Emitter emitter();
  void set_text_emitter(TextEmitter emitter);
  TextEmitter text_emitter();

 private:
  std::mutex emitter_mutex_;
  Emitter emitter_;
  TextEmitter text_emitter_;

 public:
  // The long-lived threads; the desk stops and joins them at exit. Declared last, so that when the
  // state goes they are joined before anything they use is destroyed.
  Workers workers;
};

// The state's asks; unanswered ones when it holds none. (Named apart from the areas' own asks_of
// and tell, which would otherwise meet these through the AppState argument.)
const Asks& ask(AppState& state);
// Tells every subscriber of the state's events.
template <typename E>
void announce(AppState& state, const E& event) {
  state.events.tell(state, event);
}

// Sends the event `name` with `payload` to every window; nothing when no emitter is set.
// Thread-safe; the emitter is called with no lock of the state held, except for log events, which
// are sent under their log's lock so that the page hears of them in the log's order: an emitter
// queues and returns, and never logs.
void emit(AppState& state, std::string_view name, const Json& payload);
// The same with the payload's compact JSON text: the text emitter gets it as it is; without one,
// the emitter gets the payload parsed back.
void emit_text(AppState& state, std::string_view name, std::string_view payload_json);
// One event `name` for each line of `lines` (each ends in a line feed) with the emitter looked up
// once. It does not run this thread's barrier: it is how held events are sent.
void emit_lines(AppState& state, std::string_view name, std::string_view lines);

// What a thread holds back from the page (log events it has not written yet) and must send before
// anything else of it: emit and emit_text run this thread's barrier first.
class EmitBarrier {
 public:
  virtual void before_emit() = 0;

 protected:
  ~EmitBarrier() = default;
};
// Sets this thread's barrier (none by default) and gives the one it replaces.
EmitBarrier* set_emit_barrier(EmitBarrier* barrier);

struct LoadOptions {
  Emitter emitter;                            // may be empty
  std::shared_ptr<Clock> clock;               // empty: the system clock
  std::shared_ptr<ProcessLauncher> launcher;  // empty: the real one
  std::shared_ptr<HttpClient> http;           // empty: the libcurl one
  std::optional<RunMode> run_mode;            // empty: read from the environment now
  TextEmitter text_emitter;                   // may be empty
};

// Builds the state on `data_dir` (which exists): loads and migrates config.json, sets a damaged
// file aside, restores MCP environment values, infers bosses, rebuilds the usage counters from the
// logs, makes the two tokens, finds the own executable and builds the tool PATH. Every failure
// inside is absorbed; only a failing random source stops it.
Result<std::shared_ptr<AppState>> load_app_state(const fs::path& data_dir, LoadOptions options = {});

// The single save step for the state's configuration (config.json, the MCP secrets, the project
// documents, the "config" event). Call without holding the configuration lock. Refuses to replace
// a config.json of which no copy exists; failures go to standard error as "save config: …".
void persist_config(AppState& state);

// True when the limits table parks the provider's active account (claude: active_claude, codex:
// active_codex, the others: the empty account). Busy back-offs do not count. Takes the
// configuration lock, then the limits lock, one after the other.
bool provider_parked(AppState& state, config::Provider provider);

// Registry key of a member.
std::string member_key(std::string_view team, std::string_view member);

// Pure steps of load_app_state, for tests and for the runner.
// The boss of a project without one, by member names, then by the first line of their roles;
// empty when there is not exactly one candidate.
std::string infer_boss(const config::Team& team);
// The members' usage tallies rebuilt from the event logs in `logs_dir`.
std::map<std::string, UsageTally> usage_from_logs(const fs::path& logs_dir);

}  // namespace molvane::app
