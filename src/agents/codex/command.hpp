#pragma once
// The Codex command line: `codex exec --json`, or this executable's codex-turn client in front of
// it when the turn runs in the kept app server. The crew server and the member's MCP servers go in
// as `-c` overrides; their secrets only ever through Codex's environment (env_vars).
#include <string>
#include <vector>

#include "agents/command.hpp"

namespace molvane::agents {

struct CodexOptions {
  bool accepts_env_vars = true;  // Codex takes MCP entries with env_vars
  bool app_server = false;       // run through this executable's --codex-turn client
};

// The Codex command (exec route, or the codex-turn client in front of it). With env_vars support
// the token and the servers' variables travel in Codex's environment; without it they are left out
// (named in `withheld`) rather than put on the command line.
struct CodexCommand {
  AgentCommand command;
  std::vector<std::string> withheld;  // "server: VARIABLE" left out for want of env_vars
};
CodexCommand codex_command(const std::string& exe_path, const LaunchInput& in, const EnvPairs& crew,
                           const CodexOptions& options);

}  // namespace molvane::agents
