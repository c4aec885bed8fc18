#pragma once
// The agents' `models` tool: what the team can run, the owner's plan windows, today's tokens and
// what board tasks took.
#include <cstdint>
#include <string>

#include "app/state_fwd.hpp"
#include "core/result.hpp"

namespace molvane::providers {

Result<std::string> serve_models(app::AppState& state, const std::string& team);
// 999, 1k, 2k, 2.0M.
std::string short_tokens(uint64_t count);

}  // namespace molvane::providers
