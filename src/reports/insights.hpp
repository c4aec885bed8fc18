#pragma once
// How a team spent its last hours: per member busy time, idle time while others worked, turns,
// turns started by teammates alone and those that did next to nothing, tokens read; for the team
// the time anyone worked, the owner's waiting questions, held messages, news and fresh starts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::reports {

inline constexpr uint64_t most_hours = 168;

using Members = std::vector<std::pair<std::string, std::string>>;  // id, name

// The tallies of the period's records, read in two passes over the same records in log order:
// look() at each status record first (a member whose first one says it stopped was at work when the
// period began), then take() each record.
class InsightsTally {
 public:
  InsightsTally(Members members, uint64_t since, uint64_t now);
  InsightsTally(const InsightsTally&) = delete;
  InsightsTally& operator=(const InsightsTally&) = delete;
  ~InsightsTally();

  // False once every member's first status is known: the first pass may stop.
  bool look(const Json& record);
  void take(const Json& record);
  // The answer without `hours` and `boss`.
  Json answer();

 private:
  struct Tallies;
  std::unique_ptr<Tallies> t_;
};

// The answer without `hours` and `boss`, over the records with since ≤ ts ≤ now.
Json build_insights(const std::vector<Json>& records, const Members& members, uint64_t since, uint64_t now);
Json team_insights(app::AppState& state, std::string_view team, uint64_t hours);

}  // namespace molvane::reports
