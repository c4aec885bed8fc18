#pragma once
// How a team spent its last hours: per member busy time, idle time while others worked, turns,
// turns started by teammates alone and those that did next to nothing, tokens read; for the team
// the time anyone worked, the owner's waiting questions, held messages, news and fresh starts.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::reports {

inline constexpr uint64_t most_hours = 168;

// The answer without `hours` and `boss`, over the records with since ≤ ts ≤ now.
Json build_insights(const std::vector<Json>& records, const std::vector<std::pair<std::string, std::string>>& members,
                    uint64_t since, uint64_t now);
Json team_insights(app::AppState& state, std::string_view team, uint64_t hours);

}  // namespace molvane::reports
