#pragma once
// The runner's page commands and the services it lends the application state.
#include "app/commands.hpp"
#include "app/state.hpp"

namespace molvane::runner {

// The runner's page commands: get_events, clear_log and prompt_system here, and the rows of the
// runner's files (messages, queue, sessions, held messages, stops, access, approvals, forks,
// provider switches, steering).
std::vector<app::CommandRow> command_rows();

// Fills the state's service slots the runner owns (reset_member_model, kick_provider_members).
void install_runner_services(app::AppState& state);

}  // namespace molvane::runner
