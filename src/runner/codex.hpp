#pragma once
// The runner's side of a Codex member: the kept app servers' place in the runner's seams, the
// bridge's /codex/turn worker, steering a running turn (the page's `steer`) and the once-only
// notices of a Codex turn.
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "bridge/bridge.hpp"
#include "runner/seams.hpp"

namespace molvane::runner {

// What the runner asks the areas above it of a Codex program; the desk answers once, in its
// wiring (Seams::codex_asks). The default is the answer of an area that is not there.
class CodexAsks {
 public:
  virtual ~CodexAsks() = default;
  // Whether this Codex program takes MCP entries with env_vars (provider accounts). Taken to by
  // default.
  virtual bool accepts_env_vars(app::AppState& /*state*/, const std::string& /*program*/) const { return true; }
};

// The seams' answer; taken to when they hold none.
bool codex_accepts_env_vars(app::AppState& state, const std::string& program);

// Puts a new set of Codex tables into the seams with the two that reach a running app-server turn
// (codex_turn, deliver_into_turn). Call before any thread starts.
void keep_codex_servers(Seams& seams);

// Serves one /codex/turn request: runs it through the member's kept app server and streams the
// exec-dialect lines; when the app server cannot be used it tells the owner once and sends
// {"type":"molvane.exec"}; a failed turn sends a "turn.failed" line.
void codex_turn_worker(app::AppState& state, const bridge::CodexTurn& turn, bridge::ChunkSender& out);

// Writes a `turn/steer` into the member's running app-server turn; false when it has none (or no
// turn id), the text is blank or the write failed.
bool steer_codex_turn(agents::CodexServers& servers, const std::string& key, const std::string& text);

// The page's `steer`: the owner's trimmed text, under the steering prefix, into the member's
// running turn; logged as a "user" record {to, steer: true} only when it got there.
bool steer_member(app::AppState& state, const std::string& team, const std::string& agent, const std::string& text);

// The row of steer.
std::vector<app::CommandRow> codex_command_rows();

// Ends every kept Codex app server (exit, update); a busy one ends when its turn lets go.
void stop_codex_servers(app::AppState& state);

// Tells the owner once per project and list that the installed Codex cannot take these MCP
// variables through its environment, so they were left out.
void tell_withheld_once(app::AppState& state, const std::string& team, const std::string& member,
                        const std::vector<std::string>& withheld);

}  // namespace molvane::runner
