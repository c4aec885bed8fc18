#pragma once
// OpenRouter: the owner's key, today's spend against the daily cap, and the cached price list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "providers/tables.hpp"

namespace molvane::providers {

// The API's base address (…/api/v1). In a test copy MOLVANE_OPENROUTER_URL may name a loopback or
// https address instead.
std::string openrouter_base(app::AppState& state);

// {label, usage_daily, usage, limit, limit_remaining, free_left, free_limit}, or the error text.
Result<Json> check_openrouter_key(app::AppState& state, const std::string& key);
bool openrouter_cap_reached(app::AppState& state);
// None while openrouter.json does not read: the cap then holds as reached.
std::optional<double> openrouter_spend_today(app::AppState& state);
void add_openrouter_spend(app::AppState& state, std::string_view model, uint64_t input, uint64_t output);
std::optional<OpenRouterModel> openrouter_model_price(app::AppState& state, std::string_view model);
// The price list (6 hours while it has entries, a minute while empty); may fetch on the calling thread.
OpenRouterModels openrouter_models(app::AppState& state);
// The list from one /models answer body.
OpenRouterModels parse_openrouter_models(const Json& body);
// Today's local date, "%Y-%m-%d", by the state's clock.
std::string local_today(app::AppState& state);

// The page's commands.
Json openrouter_status(app::AppState& state);
Result<Json> openrouter_set_key(app::AppState& state, const std::string& key);
Result<Json> openrouter_forget(app::AppState& state);
Result<Json> openrouter_set_cap(app::AppState& state, double cap);

// Whether an address overriding a service may be used: https, or http to 127.0.0.1 / localhost.
bool allowed_override(std::string_view url);

}  // namespace molvane::providers
