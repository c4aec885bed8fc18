#pragma once
// The Gemini back end.
#include "agents/backend.hpp"

namespace molvane::agents {

const AgentBackend& gemini_backend();

}  // namespace molvane::agents
