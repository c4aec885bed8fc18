#pragma once
// Quick looks at, and small changes to, the runner's state of members for the rest of the desk.
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::runner {

// {project id + "/" + member id: {running, queued, usage, context, model}} for every member that has
// a run state.
Json member_status(app::AppState& state);
// True when the member has no queued message and runs no turn (also without a run state).
bool member_idle(app::AppState& state, std::string_view team, std::string_view member);
// The member's running flag; false without a run state.
bool member_running(app::AppState& state, std::string_view team, std::string_view member);
// Forgets the model shown for the member (creating no run state), then kicks it.
void reset_member_model(app::AppState& state, std::string_view team, std::string_view member);
// Kicks every member whose provider word equals `provider` exactly.
void kick_provider_members(app::AppState& state, std::string_view provider);
// Adds the project to the paused set; no event, no notice.
void mark_team_paused(app::AppState& state, std::string_view team);
// A copy of the search path text outside programs are started with.
std::string cli_path(app::AppState& state);
// Rebuilds that search path when the last build is 10 seconds old or more.
void refresh_cli_path(app::AppState& state);

}  // namespace molvane::runner
