#pragma once
// What the notices tell the areas above them (the phone push belongs to the remote relay).
#include "core/event_list.hpp"

namespace molvane::app {
struct AppState;  // app/state.hpp
}

namespace molvane::chat {

// Something new waits for the owner and the phone push's gate let it through.
struct PhonePushDue {};

class Events : public EventList<app::AppState, PhonePushDue> {};

}  // namespace molvane::chat
