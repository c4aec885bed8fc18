#pragma once
// The model catalogue: what each agent kind can run on this computer now.
#include <optional>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::providers {

// {claude, codex, gemini, opencode, codex_default}; never fails, a source that can't be read adds nothing.
Json model_catalogue(app::AppState& state);
// The value of a top-level key in Codex's config.toml text (before the first table header).
std::optional<std::string> codex_config_value(std::string_view toml, std::string_view key);
// "$3.00 / $15.00 …": two decimals, three below 0.1.
std::string price_text(double dollars);

}  // namespace molvane::providers
