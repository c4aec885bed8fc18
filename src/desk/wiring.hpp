#pragma once
// Every binding between the areas, in one place: the desk answers what the runner, the board and
// the application state ask, and subscribes the areas to what they tell.
#include "app/state.hpp"

namespace molvane::desk {

// Sets the state's asks, event subscribers and runner seams. Call once, before any thread starts;
// none of them changes afterwards.
void wire_areas(app::AppState& state);

}  // namespace molvane::desk
