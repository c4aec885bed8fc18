#pragma once
// The back ends of ACP agents: OpenCode, and the agents installed from the ACP Registry. One turn
// is one client session (agents/acp/client.hpp) over the agent's standard input and output.
#include <cstdint>

#include "agents/backend.hpp"
#include "agents/command.hpp"
#include "core/result.hpp"

namespace molvane::agents {

// How long a started agent may take to answer `initialize` before the turn ends it (npx and uvx
// may fetch the agent first).
inline constexpr int64_t acp_first_answer_ms = 120'000;

// The command of an installed ACP agent; the error text when it is not installed.
Result<AgentCommand> acp_command(const LaunchInput& in, const EnvPairs& crew);

const AgentBackend& opencode_backend();
const AgentBackend& acp_backend();

}  // namespace molvane::agents
