#pragma once
// Design proposals (/design): the screens drawn in design/screens/ put to the owner for approval.
#include <stop_token>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// The text names of `screens`, trimmed, blanks skipped, each cut to 200 characters, at most 80.
Json clean_screen_names(const Json& screens);
std::string design_document(std::string_view title, std::string_view designer, std::string_view date,
                            std::string_view note, const Json& screens, const Json& tasks);

// /design; `hang_up` is the call's, as AskOptions::hang_up.
Result<std::string> serve_design(app::AppState& state, const std::string& team, const std::string& agent,
                                 const Json& body, std::stop_token hang_up = {});

}  // namespace molvane::coord
