/*
 * Reaches coordination's tables through the shared state that holds them.
 */
#include "coord/state.hpp"

#include "app/state.hpp"

namespace molvane::coord {

State& state_of(app::AppState& state) { return state.coord_area.get(); }

}  // namespace molvane::coord
