/*
 * Reaches the project files' own state through the shared state's slot.
 */
#include "files/state.hpp"

#include "app/state.hpp"

namespace molvane::files {

State& state_of(app::AppState& app) { return app.files_area.get(); }

}  // namespace molvane::files
