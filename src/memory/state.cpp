/*
 * Gives access to team memory's state inside the shared app state.
 */
#include "app/state.hpp"
#include "memory/state.hpp"

namespace molvane::memory {

State& state_of(app::AppState& app) { return app.memory_area.get(); }

}  // namespace molvane::memory
