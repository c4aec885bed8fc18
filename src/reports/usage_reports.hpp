#pragma once
// Usage per day, member and model for one project or for all of them, and the work report of a
// period for a client (finished tasks, edited files, git commits).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "providers/usage.hpp"

namespace molvane::reports {

inline constexpr uint32_t most_days = 90;
inline constexpr uint64_t day_ms = 86'400'000;

struct UsageWindow {
  uint32_t days = 1;   // 0 counts as 1, above 90 as 90
  uint64_t now = 0;    // Unix ms
  uint64_t since = 0;  // now less the days, 0 at the lowest
};
UsageWindow usage_window(uint32_t days, uint64_t now);

// One row per (model, ai), the most tokens first, then by model and ai.
Json tally_by_model(const std::vector<providers::UsageRecord>& records);
// Distinct pull-request numbers opened in the project's log at or after `since`.
uint64_t count_opened_prs(const std::filesystem::path& logs_dir, std::string_view team, uint64_t since);

Json usage_report(app::AppState& state, std::string_view team, uint32_t days);
Json usage_all(app::AppState& state, uint32_t days);

// The local time of a Unix-ms moment in RFC 3339 form with its offset ("+00:00" for UTC) and the
// milliseconds only when not zero; empty outside the range of dates.
std::string local_rfc3339(uint64_t ms);
// A path as the work report lists it: the project folder dropped when the path lies in it (the
// folder followed by a separator or the end), separators as "/".
std::string report_path(std::string_view path, std::string_view folder);
// The work of a period: totals, days, members, finished tasks, edited files and git commits.
Result<Json> build_work_report(app::AppState& state, std::string_view team, uint64_t from, uint64_t to);

}  // namespace molvane::reports
