#pragma once
// The Claude back end.
#include "agents/backend.hpp"

namespace molvane::agents {

const AgentBackend& claude_backend();

}  // namespace molvane::agents
