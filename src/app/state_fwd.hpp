#pragma once
// The shared state by name, for headers that only pass it on: including app/state.hpp there would
// rebuild every user of the header whenever the state changes.
namespace molvane::app {
struct AppState;
}  // namespace molvane::app
