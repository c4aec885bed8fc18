#pragma once
// The runner's page commands.
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"

namespace molvane::runner {

// The runner's page commands: get_events, clear_log and prompt_system here, and the rows of the
// runner's files (messages, queue, sessions, held messages, stops, access, approvals, forks,
// provider switches, steering).
std::vector<app::CommandRow> command_rows();

}  // namespace molvane::runner
