#pragma once
// Wiring of the provider accounts into the desk: the runner's and the board's slots, and the
// Claude plan-usage loop.
#include <memory>

#include "app/state.hpp"
#include "core/result.hpp"

namespace molvane::providers {

// Fills the provider slots of the state's runner and board services; call before any thread starts.
void install_providers_services(app::AppState& state);
// The Claude plan-usage loop on the state's workers.
Result<void> start_quota_refresh_loop(const std::shared_ptr<app::AppState>& state);

}  // namespace molvane::providers
