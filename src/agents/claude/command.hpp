#pragma once
// The Claude command line: stream-json in and out, the standing instructions and the MCP
// configuration as owner-only files in the run folder, the member's permissions, model and
// account (OpenRouter's Anthropic-compatible API included).
#include <string>
#include <vector>

#include "agents/backend.hpp"
#include "agents/command.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::agents {

// Claude's MCP configuration {"mcpServers": {crew, …the member's servers}}.
Json claude_mcp_config(const std::string& exe_path, const EnvPairs& crew, const std::vector<config::McpServer>& mcp);

// The Claude command. Writes the standing instructions and the MCP configuration into the run
// folder (owner-only files); an error when the MCP configuration cannot be written, since it holds
// the token and the servers' secrets.
Result<AgentCommand> claude_command(const LaunchInput& in, const EnvPairs& crew, const DeskPlace& place,
                                    TurnHost& host);

}  // namespace molvane::agents
