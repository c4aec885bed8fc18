#pragma once
// The runner's page commands and the services it lends the application state.
#include "app/state.hpp"

namespace molvane::runner {

// Registers get_events, clear_log and prompt_system with the dispatcher. Harmless to repeat.
void register_runner_commands();

// Fills the state's service slots the runner owns (reset_member_model, kick_provider_members).
void install_runner_services(app::AppState& state);

}  // namespace molvane::runner
