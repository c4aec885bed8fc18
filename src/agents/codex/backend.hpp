#pragma once
// The Codex back end, and what it asks of the desk beyond a turn host's questions.
#include <string>
#include <vector>

#include "agents/backend.hpp"

namespace molvane::agents {

// Codex's own questions of a turn's host (see kind_host); each default leaves its feature off.
class CodexHost {
 public:
  virtual ~CodexHost() = default;
  // Whether this program's turns run Codex directly rather than in a kept app server.
  virtual bool runs_directly(const std::string& /*program*/) const { return true; }
  // Whether this program takes MCP entries with env_vars.
  virtual bool accepts_env_vars(const std::string& /*program*/) const { return true; }
  // Tells the owner once that these MCP variables were left out.
  virtual void tell_withheld(const std::vector<std::string>& /*withheld*/) const {}
  // After a turn, the account's rate limits from the thread's session log.
  virtual void read_limits(const std::string& /*account*/, const std::string& /*thread*/) const {}
};

const AgentBackend& codex_backend();

}  // namespace molvane::agents
