#pragma once
// The GitHub command-line tool from the code view: whether it is installed and signed in, and a new
// repository made from a project folder that has a commit.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::files {

// {installed, logged_in[, user]}; never fails.
Json gh_status(app::AppState& state);
// The login the status output names after "account "; null when no line names one.
Json gh_user_of(std::string_view status_output);
// Makes the repository, sets it as origin and pushes; gh's output.
Result<std::string> gh_create(app::AppState& state, std::string_view team, std::string_view name, bool is_private);

}  // namespace molvane::files
