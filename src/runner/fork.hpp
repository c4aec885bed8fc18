#pragma once
// The owner's levers over a member's conversation and a project's autopilot: fork the Claude
// conversation to try another way, go back to the one before the fork, switch work-until-done on
// or off; and the note the runner writes when a Codex conversation began on another model.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "core/result.hpp"

namespace molvane::runner {

// The member's next turn forks its Claude conversation; the text said to the owner.
Result<std::string> fork_session(app::AppState& state, std::string_view team, std::string_view agent);
// The member goes back to the conversation from before the last fork.
Result<std::string> back_session(app::AppState& state, std::string_view team, std::string_view agent);
// Autopilot on or off with its round limit clamped to 1..200; forgets the goal state.
Result<void> set_autopilot(app::AppState& state, std::string_view team, bool on, uint32_t max);
// The member's conversation began on `old_model`: it is dropped so the next turn starts afresh.
void note_model_switch(app::AppState& state, std::string_view team, std::string_view agent, std::string_view old_model,
                       std::string_view new_model);

// The rows of fork_session, back_session and set_autopilot.
std::vector<app::CommandRow> fork_command_rows();

}  // namespace molvane::runner
