#pragma once
// The turn of an OpenCode or installed ACP agent: its command, the hand-over to the ACP client,
// the reading of its messages (permission requests each on a thread of their own) and the end.
#include <string>
#include <vector>

#include "agents/acp.hpp"
#include "app/state.hpp"
#include "runner/launch.hpp"
#include "runner/state.hpp"
#include "runner/turn.hpp"

namespace molvane::runner {

// How long a started agent may take to answer `initialize` before the turn ends it (npx and uvx
// may fetch the agent first).
inline constexpr int64_t acp_first_answer_ms = 120'000;

// Runs the turn of an "opencode" or "acp" member. Call on the member's worker thread with no lock
// of the state held.
TurnOutcome run_acp_turn(app::AppState& state, const LaunchInput& in, const EnvPairs& crew,
                         const std::vector<Inbox>& batch);

// Whether the agent may use the tool, asked on the permission's own thread.
bool acp_permission_allowed(app::AppState& state, const std::string& team, const std::string& member,
                            const agents::AcpTool& tool, bool ask_permission);

}  // namespace molvane::runner
