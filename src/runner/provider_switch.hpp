#pragma once
// Moving a project's members from one provider to another in one step, and back: a member moved
// while its old provider was parked keeps its old settings in `home` until it returns or stays.
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"

namespace molvane::runner {

// Moves every member whose provider word is `from` (exactly) to the provider `to` names (Codex when
// it names none); a parked `from` keeps the way back.
void switch_team_provider(app::AppState& state, std::string_view team, std::string_view from, std::string_view to);
// Moves back every member whose way back leads to the provider `provider` names.
void return_team_provider(app::AppState& state, std::string_view team, std::string_view provider);
// Forgets the way back of every member whose home is the provider word `provider` (exactly).
void keep_team_provider(app::AppState& state, std::string_view team, std::string_view provider);

// The rows of switch_team_provider, return_team_provider and keep_team_provider.
std::vector<app::CommandRow> provider_switch_command_rows();

}  // namespace molvane::runner
