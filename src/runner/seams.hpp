#pragma once
// The runner's own seams: what carries a turn, where its threads start, and the kept Codex app
// servers. The desk sets the real ones; tests put stand-ins in. Empty: as each says.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/app_server.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

class CodexAsks;  // runner/codex.hpp

// What a new worker thread is started with; the worker owns all of it.
struct WorkerStart {
  std::shared_ptr<app::AppState> state;
  config::Team team;     // a copy of the project record
  config::Agent member;  // the effective member (the fallback copy on OpenRouter)
  std::vector<config::McpServer> mcp;
  std::vector<Inbox> batch;  // oldest first
  std::string account;       // the account key of the turn
};

// Carries one turn from start to end (member_worker). It must end by marking the member idle,
// clearing its batch, saving pending.json and kicking the member again.
using TurnRunner = std::function<void(WorkerStart start)>;

// The runner's own threads, named for messages and told apart by the test seam.
enum class ThreadKind {
  worker,
  delayed_kick,
  retry_kick,
  slim_logs,
  requeue_unread,
  final_question,
  limit_watcher,
  rekick_provider,
  auto_approve,
  goal_check,
  goal_question,
  go_live,
  handover_writer,
  judge_attempts,
  usage_count,
  first_point,
};

// A member's running Codex app-server turn, as the agent back ends keep it.
struct CodexTurn {
  std::string thread_id;
  std::string turn_id;
  std::function<Result<void>(std::string_view line)> write_stdin;
};

struct Seams {
  TurnRunner turn_runner;  // empty: no turn can start, the batch stays queued
  // When set, the runner's threads go here instead of to the state's workers.
  std::function<Result<void>(ThreadKind kind, std::function<void(std::stop_token)> body)> spawn;
  // The kept Codex app servers and the process's Codex tables. Empty: every Codex turn runs Codex
  // directly, and thread totals count in full.
  std::shared_ptr<agents::CodexServers> codex;
  // What the areas above answer of a Codex program. Empty: every program takes env_vars.
  std::shared_ptr<const CodexAsks> codex_asks;
  // The member's running app-server turn, looked up by registry key; none when there is none.
  std::function<std::optional<CodexTurn>(app::AppState&, const std::string& key)> codex_turn;
  // Steers a member's running Codex app-server turn with a text; true when taken.
  std::function<bool(app::AppState&, const std::string& team, const std::string& agent, const std::string& text)>
      deliver_into_turn;
};

// The state's seams; empty ones when it holds none.
const Seams& seams_of(app::AppState& state);

// Unix milliseconds by the state's clock; 0 before 1970.
uint64_t clock_ms(app::AppState& state);

// Starts `body` on a thread of its own: through the spawn seam when set, else on the state's
// workers (which ask it to stop when the desk ends). An error when no thread was started.
Result<void> start_thread(app::AppState& state, ThreadKind kind, std::function<void(std::stop_token)> body);

}  // namespace molvane::runner
