/*
 * Reaches the git state through the slot the app keeps for it.
 */
#include "git/state.hpp"

#include "app/state.hpp"

namespace molvane::git {

State& state_of(app::AppState& app) { return app.git_area.get(); }

}  // namespace molvane::git
