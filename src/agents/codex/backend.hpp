#pragma once
// The Codex back end.
#include "agents/backend.hpp"

namespace molvane::agents {

const AgentBackend& codex_backend();

}  // namespace molvane::agents
