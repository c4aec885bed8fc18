#pragma once
// Every binding between the areas, in one place: the desk answers what the runner, the board and
// the application state ask, and subscribes the areas to what they tell.
#include <memory>

#include "app/state_fwd.hpp"
#include "reports/asks.hpp"

namespace molvane::shell {
class Shell;
}
namespace molvane::chat {
struct State;
}

namespace molvane::desk {

// Sets the state's asks, event subscribers and runner seams. Call once, before any thread starts;
// none of them changes afterwards.
void wire_areas(app::AppState& state, std::shared_ptr<chat::State> notices = nullptr);

// The notices' state on the desk's shell (none: no window and no desktop notice), its phone push
// going through the remote relay.
std::shared_ptr<chat::State> make_chat_state(shell::Shell* shell);
// What the reports ask of the desktop: showing a written file in the file manager.
std::shared_ptr<const reports::Asks> make_reports_asks();

}  // namespace molvane::desk
