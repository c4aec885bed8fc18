#pragma once
// The Gemini back end, and what it asks of the desk beyond a turn host's questions.
#include <string>

#include "agents/backend.hpp"

namespace molvane::agents {

// Gemini's own questions of a turn's host (see kind_host); the default leaves its feature off.
class GeminiHost {
 public:
  virtual ~GeminiHost() = default;
  // Registers the crew server with the program, once per desk.
  virtual void register_crew(const std::string& /*program*/) const {}
};

const AgentBackend& gemini_backend();

}  // namespace molvane::agents
