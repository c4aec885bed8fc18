#pragma once
// A project's token use by local day and month, read from its event log, and the daily and monthly
// budgets that pause it once per period.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"

namespace molvane::providers {

struct UsageRecord {
  std::string agent;
  std::string model;
  std::string ai;
  uint64_t ts = 0;
  uint64_t input = 0;
  uint64_t output = 0;
  double cost = 0;
};

// The local date of a Unix-ms time as "%Y-%m-%d"; empty outside the calendar's range.
std::string day_stamp(uint64_t ms);
// Calls `take` with each of the project's usage records at or after `since_ms`, in log order, read
// in a stream as runner::LogLines gives the lines (a line that is not UTF-8 is read repaired).
void each_usage_record(const std::filesystem::path& logs_dir, std::string_view team, uint64_t since_ms,
                       const std::function<void(UsageRecord&&)>& take);
// The same records gathered.
std::vector<UsageRecord> read_usage_records(const std::filesystem::path& logs_dir, std::string_view team,
                                            uint64_t since_ms);
uint64_t tokens_used_today(app::AppState& state, const std::string& team);
uint64_t tokens_used_this_month(app::AppState& state, const std::string& team);

// Where today and this month began (local midnights) at `now_ms`, as the two totals count them; 0
// when that time does not exist.
struct PeriodStarts {
  uint64_t day = 0;
  uint64_t month = 0;
};
PeriodStarts period_starts(int64_t now_ms);
// The two totals of a project as a caller just counted them from its log at `now_ms` (a report that
// read every usage record since the month began), kept unless a total of that period is kept
// already: the next budget check need not read the log again.
void keep_period_totals(app::AppState& state, const std::string& team, int64_t now_ms, uint64_t today, uint64_t month);
// 999, 12K, 1.5M, 2.0B.
std::string format_count(uint64_t count);
// One "usage" event's data against the project's budgets; called after the line is in the log.
void record_turn_usage(app::AppState& state, const std::string& team, const Json& data);

}  // namespace molvane::providers
