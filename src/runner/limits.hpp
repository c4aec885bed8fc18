#pragma once
// Provider limits after they are parked: the owner's clearing of a provider's limits, the watcher
// that ends due limits every 10 seconds and wakes the members, and the "quota is back" notice.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

// Copies of every limit of the table.
std::vector<Limit> list_limits(app::AppState& state);

// Forgets every limit of the provider word (any account), tells the page, kicks the provider's
// members, sends the quota-back notice and restarts the goal rounds.
void clear_limit(app::AppState& state, std::string_view provider);

// Tells the owner, per project, which members on a fallback from the provider may move back.
void notify_quota_back(app::AppState& state, std::string_view provider);

// The display name of the back end a provider word (as parse_ai reads it) names, else "AI".
std::string provider_display(std::string_view word);

// When the limit falls due (Unix ms); none for a limit only the owner or a new record ends.
std::optional<uint64_t> limit_due_at(const Limit& limit);

// (project id, member id) of every member whose provider word is `provider`, in configuration order.
std::vector<std::pair<std::string, std::string>> provider_members(const config::Config& config,
                                                                  std::string_view provider);

// One pass of the watcher: removes the due limits; a parked one kicks its provider's members at
// once, a busy one starts rekick_provider.
void limit_watcher_pass(const std::shared_ptr<app::AppState>& state);
// Thread body: a pass every 10 seconds on the state's clock until the stop.
void limit_watcher(std::shared_ptr<app::AppState> state, std::stop_token stop);
Result<void> start_limit_watcher(const std::shared_ptr<app::AppState>& state);

// Thread body: kicks the provider's idle members that have waking messages, 4 seconds apart,
// until a new limit of the provider appears.
void rekick_provider(std::shared_ptr<app::AppState> state, std::string provider, std::stop_token stop);

}  // namespace molvane::runner
