#pragma once
// The facts of this run that nearly every area reads: paths, tokens, the run mode, the seams to the
// outside world, the secrets and the configuration, with the free functions on the state that need
// nothing more. AppState (app/state.hpp) holds them as its first part; a source that reads only
// these includes this header, so a change to the areas' slots or the events does not rebuild it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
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
class Asks;    // runner/asks.hpp
class Events;  // runner/events.hpp
struct Seams;  // runner/seams.hpp
}  // namespace molvane::runner
namespace molvane::board {
class Asks;    // board/asks.hpp
class Events;  // board/asks.hpp
}  // namespace molvane::board
namespace molvane::providers {
struct Tables;  // providers/tables.hpp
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

struct Facts {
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
  // Set while config.json holds content of which no copy exists (it could not be read, or its
  // copy aside failed): no save may replace it then. Read and changed by persist_config.
  Guarded<bool> config_unkept{false};
  Guarded<std::string> config_kept_as;  // the copy of an invalid config.json made at start, else empty
  bool config_damaged = false;          // config.json was there at start but could not be taken; set before threads
  // The provider accounts' caches, quota table and budget totals; made by them on first use.
  Guarded<std::shared_ptr<providers::Tables>> provider_tables;
  config::McpEnvCache mcp_env_cache;  // the MCP environments as last saved in the secret store
  config::SaveFlight config_saves;    // one save of config.json at a time
};

// The state's facts; found through the argument (app::facts_of(state) from outside the area too).
Facts& facts_of(AppState& state);
const Facts& facts_of(const AppState& state);
// The state kept alive by a thread or a callback: a weak handle, and a strong one (the state is
// always owned by a shared_ptr, so shared_of never fails).
std::weak_ptr<AppState> weak_of(AppState& state);
std::shared_ptr<AppState> shared_of(AppState& state);
// The long-lived threads, the task commands' pool and the threads of the calls to outside peers.
Workers& workers_of(AppState& state);
TaskPool& tasks_of(AppState& state);
PeerPool& peers_of(AppState& state);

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
void persist_config(AppState& state) EXCLUDES(facts_of(state).config);

// Pure steps of load_app_state, for tests and for the runner.
// The boss of a project without one, by member names, then by the first line of their roles;
// empty when there is not exactly one candidate.
std::string infer_boss(const config::Team& team);

}  // namespace molvane::app
