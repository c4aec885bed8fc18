#pragma once
// The runner's page commands.
#include "app/state.hpp"

namespace molvane::runner {

// Registers get_events, clear_log and prompt_system with the dispatcher. Harmless to repeat.
void register_runner_commands();

}  // namespace molvane::runner
