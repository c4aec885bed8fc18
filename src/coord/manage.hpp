#pragma once
// The boss's manage_team tool: members added, changed and removed, the project's settings, new
// projects and a move to another folder, each shown to the owner as an approval first and applied
// after the owner allowed it, with everything checked again then.
#include <stop_token>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// Trimmed, cut to 40 characters, runs of blanks joined into one "_"; empty when no name was given.
std::string clean_member_name(std::string_view text);
bool valid_effort(std::string_view effort);

// /manage: the ok text or the refusal. The caller's hang-up (`hang_up`) takes its approval off the
// owner's list, refused.
Result<std::string> serve_manage(app::AppState& state, const std::string& team, const std::string& agent,
                                 const Json& body, std::stop_token hang_up = {});

}  // namespace molvane::coord
