#pragma once
// Starting a member's agent program for one turn: the environment of the desk's tool server `crew`
// (with the member's token) and the common steps (account folder, working folder, tool PATH, own
// process group, stop check, first input). The command lines are the back ends' (agents/).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/command.hpp"
#include "agents/parse_io.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "frame/process.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using agents::AgentCommand;
using agents::EnvPairs;
using agents::LaunchInput;

// The 64 lower-case hex digits of HMAC-SHA-256(bridge token, "crew/<len>:<team>/<len>:<member>").
std::string agent_token(std::string_view bridge_token, std::string_view team, std::string_view member);

// MOLVANE_PORT, MOLVANE_TOKEN, MOLVANE_TEAM, MOLVANE_AGENT, MOLVANE_V, MOLVANE_LANG, MOLVANE_MEMBER.
EnvPairs crew_env(app::AppState& state, const config::Team& team, const config::Agent& member);

// A started agent.
struct Launched {
  ChildProcess child;
  std::shared_ptr<agents::SharedStdin> input;  // Claude's, also in the live stdin table
};

// The program a member of `provider` runs when it is not on this computer: its setting's value, a
// name not found on the desk's PATH for programs or a path that is no program file. None for an
// ACP agent (the registry finds those) and for a program that is there.
std::optional<std::string> missing_program(app::AppState& state, config::Provider provider,
                                           const config::Settings& settings);
// The turn's Error text for a missing program: "<program> is not installed" for a name looked up on
// the PATH, the start failure naming the path for a path.
std::string missing_program_text(const std::string& program);

// The common steps: account home, working folder, tool PATH, removed variables, pipes, start, the
// stop check, the process id, the first input. The error is the turn's Error text.
Result<Launched> start_agent(app::AppState& state, const LaunchInput& in, AgentCommand command);

// The command prepared for the member's running Codex turn through the codex-turn client; none when
// the member runs no such turn.
std::optional<CodexTurnCommand> running_codex_turn(app::AppState& state, std::string_view team,
                                                   std::string_view member);

// The "--fork-session" bookkeeping: clears fork_next and notes the forked session (last 5).
void note_forked_session(app::AppState& state, std::string_view team, std::string_view member,
                         std::string_view session_id);

}  // namespace molvane::runner
