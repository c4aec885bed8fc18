#pragma once
// The one application state: every table that commands and workers share, each under its own
// lock, plus the fixed facts of this run (paths, tokens, own executable). Built once at start by
// load_app_state and shared by reference counting; never replaced.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "core/area_slot.hpp"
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

namespace molvane::runner {
struct State;  // runner/state.hpp
class Asks;    // runner/asks.hpp
class Events;  // runner/events.hpp
struct Seams;  // runner/seams.hpp
}  // namespace molvane::runner
namespace molvane::files {
struct State;  // files/state.hpp
}  // namespace molvane::files
namespace molvane::git {
struct State;  // git/state.hpp
}
namespace molvane::db {
struct State;  // db/state.hpp
}
namespace molvane::browser {
struct State;  // browser/state.hpp
}
namespace molvane::board {
class Asks;    // board/asks.hpp
class Events;  // board/asks.hpp
}  // namespace molvane::board
namespace molvane::providers {
struct Tables;  // providers/tables.hpp
}
namespace molvane::memory {
struct State;  // memory/state.hpp
}
namespace molvane::board {
struct State;  // board/state.hpp
}
namespace molvane::coord {
struct State;  // coord/state.hpp
}
namespace molvane::server {
struct State;  // server/state.hpp
}
namespace molvane::account {
struct State;  // account/state.hpp
}
namespace molvane::space {
struct State;  // space/state.hpp
}
namespace molvane::rooms {
struct State;  // rooms/state.hpp
}

namespace molvane::app {

namespace fs = std::filesystem;

// The PATH given to outside programs and when it was built (the clock's monotonic reading).
struct ToolPath {
  std::string text;
  int64_t built_ms = 0;
};

// Sends one event to every window (and to the loopback page in headless runs).
using Emitter = std::function<void(std::string_view name, const Json& payload)>;
// The same with the payload as its compact JSON text (what dump_compact makes of it), for events
// whose text is made anyway (log events): they are not serialised a second time.
using TextEmitter = std::function<void(std::string_view name, std::string_view payload_json)>;
// Several events of one name at once: each line of `lines` (each ends in a line feed) is one
// payload's compact JSON text. A burst of log events reaches the page with one call.
using LinesEmitter = std::function<void(std::string_view name, std::string_view lines)>;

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
  // The page's commands: this library's rows from the start, every other area's added by the desk.
  CommandRegistry commands;

  // The configuration lock is never held together with another lock of the state.
  Guarded<config::Config> config;
  std::atomic<uint64_t> next_event_id{0};
  Guarded<ToolPath> tool_path;
  Guarded<uint16_t> bridge_port{0};        // 0 until the bridge is bound
  Guarded<Json> sysstats{Json::object()};  // the newest statistics sample, {} before one
  std::atomic<uint32_t> csp_reports{0};    // page CSP reports seen in this run
  std::atomic<bool> closing{false};

  // What the board asks and tells the areas above it; set by the desk before any thread starts.
  std::shared_ptr<const board::Asks> board_asks;
  std::shared_ptr<board::Events> board_events;
  // The board's stores and coordination's tables (goals, waits, questions, looks, hand-overs).
  AreaSlot<board::State> board_area;
  AreaSlot<coord::State> coord_area;

  // Team memory's own state (memory/state.hpp).
  AreaSlot<memory::State> memory_area;

  // Set while config.json holds content of which no copy exists (it could not be read, or its
  // copy aside failed): no save may replace it then. Read and changed by persist_config.
  Guarded<bool> config_unkept{false};
  Guarded<std::string> config_kept_as;  // the copy of an invalid config.json made at start, else empty
  bool config_damaged = false;          // config.json was there at start but could not be taken; set before threads
  // The provider accounts' caches, quota table and budget totals; made by them on first use.
  Guarded<std::shared_ptr<providers::Tables>> provider_tables;
  config::McpEnvCache mcp_env_cache;  // the MCP environments as last saved in the secret store
  config::SaveFlight config_saves;    // one save of config.json at a time
  // The areas' own states (runner/state.hpp, files/state.hpp, git/state.hpp), made on first use.
  AreaSlot<runner::State> runner_area;
  AreaSlot<files::State> files_area;
  AreaSlot<git::State> git_area;
  AreaSlot<browser::State> browser_area;  // the kept browsers and the proof-picture times
  // The databases' running statements and job threads (db/state.hpp); after the configuration and
  // the secrets, so that its jobs are joined while those are still there.
  AreaSlot<db::State> db_area;
  // The account's session, the account's records, the space's rounds and the rooms' tables
  // (server/, account/, space/, rooms/ state.hpp).
  AreaSlot<server::State> server_area;
  AreaSlot<account::State> account_area;
  AreaSlot<space::State> space_area;
  AreaSlot<rooms::State> rooms_area;

  // What this library asks and tells the areas above it; the desk answers and subscribes before any
  // thread starts, and neither changes afterwards, so both are read without a lock.
  std::shared_ptr<const Asks> asks;
  Events events;

  // Set by the shell at start; empty means nothing is emitted.
  void set_emitter(Emitter emitter);
  Emitter emitter();
  void set_text_emitter(TextEmitter emitter);
  TextEmitter text_emitter();
  void set_lines_emitter(LinesEmitter emitter);
  LinesEmitter lines_emitter();

 private:
  Mutex emitter_mutex_;
  Emitter emitter_ GUARDED_BY(emitter_mutex_);
  TextEmitter text_emitter_ GUARDED_BY(emitter_mutex_);
  LinesEmitter lines_emitter_ GUARDED_BY(emitter_mutex_);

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
// One event `name` for each line of `lines` (each ends in a line feed): all in one call to the
// lines emitter when there is one, else line by line with the emitter looked up once. It does not run this thread's
// barrier: it is how held events are sent.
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
  LinesEmitter lines_emitter;                 // may be empty
};

// Builds the state on `data_dir` (which exists): loads and migrates config.json, sets a damaged
// file aside, restores MCP environment values, infers bosses, makes the two tokens, finds the own
// executable and builds the tool PATH. Every failure inside is absorbed; only a failing random
// source stops it. The runner adds the usage counters from the logs (runner::load_usage).
Result<std::shared_ptr<AppState>> load_app_state(const fs::path& data_dir, LoadOptions options = {});

// The single save step for the state's configuration (config.json, the MCP secrets, the project
// documents, the "config" event). Call without holding the configuration lock. Refuses to replace
// a config.json of which no copy exists; failures go to standard error as "save config: …".
void persist_config(AppState& state) EXCLUDES(state.config);

// Pure steps of load_app_state, for tests and for the runner.
// The boss of a project without one, by member names, then by the first line of their roles;
// empty when there is not exactly one candidate.
std::string infer_boss(const config::Team& team);

}  // namespace molvane::app
