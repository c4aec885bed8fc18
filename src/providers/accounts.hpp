#pragma once
// Further sign-ins of Claude and Codex, the active choice, and the sign-in actions.
#include <optional>
#include <string>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::providers {

Result<Json> add_account(app::AppState& state, const std::string& provider, const std::string& name);
void remove_account(app::AppState& state, const std::string& id);
void set_active_account(app::AppState& state, const std::string& provider, const std::string& account);
Result<std::string> auth_action(app::AppState& state, const std::string& provider, const std::string& action,
                                const std::optional<std::string>& account);
Result<void> gh_login(app::AppState& state);

}  // namespace molvane::providers
