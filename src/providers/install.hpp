#pragma once
// The Claude plan-usage loop, and what the desk's wiring reads of the provider accounts.
#include <memory>
#include <string>

#include "app/state_fwd.hpp"
#include "core/result.hpp"

namespace molvane::providers {

// After a Codex turn: the account's rate limits from the thread's session log, read in the
// account's configuration folder (the machine's main one for an empty account).
void read_account_codex_limits(app::AppState& state, const std::string& account, const std::string& thread);
// The Claude plan-usage loop on the state's workers.
Result<void> start_quota_refresh_loop(const std::shared_ptr<app::AppState>& state);

}  // namespace molvane::providers
