#pragma once
// What needs the owner, counted once for every place that shows it (the status dot, the waiting
// notice): the page counts the same things from get_state, so every count agrees.
#include <cstdint>

#include "app/state_fwd.hpp"

namespace molvane::coord {

// Pending approvals, open question sets, members whose last turn stopped on an error (while they do
// not run again) and parked accounts the owner must act on (an overloaded provider is retried by
// itself and does not count). Each table's lock is taken and released on its own.
uint64_t owner_need_count(app::AppState& state);

}  // namespace molvane::coord
