#pragma once
// The owner's access level of a project (the page command access_set): stored, logged, and the
// pending approvals that the new level covers are let through at once.
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::runner {

// Sets the project's access level ("", "files" or "work"). Null on success (also when the level is
// already set, which changes and logs nothing); "level" for another level, the "Project not found"
// text for an unknown project. Takes the configuration lock, then the approvals lock.
Result<Json> access_set(app::AppState& state, std::string_view team, std::string_view level);

// The row of access_set.
std::vector<app::CommandRow> access_command_rows();

}  // namespace molvane::runner
