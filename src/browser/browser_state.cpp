/*
 * Gives callers a shared reference to the browser state inside AppState, not a copy.
 */
#include "app/state.hpp"
#include "browser/browser.hpp"
#include "browser/state.hpp"

namespace molvane::browser {

State& state_of(app::AppState& state) { return state.browser_area.get(); }

}  // namespace molvane::browser
