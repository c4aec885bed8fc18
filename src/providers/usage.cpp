/*
 * Sums a project's input and output tokens for the current local day and month and pauses the
 * project when a budget is reached. A finished turn enters through record_turn_usage, which brings
 * the kept monthly and then the daily total up to date and hands each to check_budget. Totals sit
 * in the shared tables under a period key; when the key no longer matches, the sum is rebuilt by
 * streaming the event log. That rebuild relies on the turn's line being in the log before
 * record_turn_usage runs. Reports use the same record reader and can hand their sums back through
 * keep_period_totals.
 */
#include "providers/usage.hpp"

#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "agents/parse.hpp"
#include "frame/i18n.hpp"
#include "providers/tables.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"
#include "runner/log_lines.hpp"
#include "runner/status.hpp"

namespace molvane::providers {

namespace {

// Local midnight of today (or of the month's first day) as Unix ms; 0 when that time doesn't exist.
uint64_t period_start(int64_t now_ms, bool month) {
  // Floor keeps a time before 1970 in the right second: -1 ms becomes second -1, where plain
  // integer division would give 0.
  std::time_t secs = static_cast<std::time_t>(std::floor(static_cast<double>(now_ms) / 1000.0));
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return 0;
  std::tm start{};
  start.tm_year = tm.tm_year;
  start.tm_mon = tm.tm_mon;
  start.tm_mday = month ? 1 : tm.tm_mday;
  // -1 lets mktime decide whether summer time holds at that midnight; the offset in force now may
  // differ from the one on the first of the month.
  start.tm_isdst = -1;
  std::time_t t = std::mktime(&start);
  // mktime normalises the fields it is given, so where a clock change skips midnight the hour or
  // minute comes back other than 0.
  if (t == static_cast<std::time_t>(-1) || start.tm_hour != 0 || start.tm_min != 0) return 0;
  return t < 0 ? 0 : static_cast<uint64_t>(t) * 1000;
}

using Totals = Guarded<std::map<std::string, std::pair<std::string, uint64_t>>>;

// The period's total, computed from the log when the kept one is of another period, plus `add`;
// one hold of the lock, so two turns ending together are both counted exactly once.
uint64_t period_total(app::AppState& state, Totals& totals, const std::string& team, const std::string& key, bool month,
                      uint64_t add) {
  // The lock stays held through a log read, so a second caller waits and then finds the finished
  // sum instead of reading the log again.
  auto t = totals.lock();
  auto it = t->find(team);
  // The key is the date or month text, so the first call after midnight misses here, and the
  // team's old entry is replaced, not added to.
  if (it != t->end() && it->second.first == key) {
    it->second.second += add;
    return it->second.second;
  }
  uint64_t sum = 0;
  each_usage_record(facts_of(state).logs_dir, team, period_start(facts_of(state).clock->now_ms(), month),
                    [&](UsageRecord&& r) { sum += r.input + r.output; });
  // A fresh read already holds the event being recorded.
  (*t)[team] = {key, sum};
  // With 900 tokens logged before and a turn of 100 just logged, the fresh sum is already 1000;
  // adding `add` as well would give 1100.
  return sum;
}

// The notice takes one route: to the OwnerNotice listeners when runner::heard finds them,
// otherwise out as a "say" event with the same title and body.
void tell_owner(app::AppState& state, const std::string& title, const std::string& body) {
  if (runner::heard<runner::OwnerNotice>(state)) {
    runner::tell(state, runner::OwnerNotice{title, body});
    return;
  }
  Json say = Json::object();
  say["title"] = title;
  say["body"] = body;
  app::emit(state, "say", say);
}

// One total to hold against its budget. The monthly key carries a prefix ("month 2025-03") while
// the daily one is the bare date ("2025-03-14"), so the two never meet in the told set.
struct BudgetCheck {
  bool month = false;
  uint64_t total = 0;
  std::string period;  // the told-set key
};

// Pauses the team and reports it the first time a period's total reaches the budget. A team no
// longer in the config is passed over.
void check_budget(app::AppState& state, const std::string& team, const BudgetCheck& c) {
  uint64_t budget = 0;
  std::string name;
  {
    // The config lock covers just the copying of the two values and is released before the tables,
    // the log and the notices are touched.
    auto cfg = facts_of(state).config.lock();
    auto it = std::find_if(cfg->teams.begin(), cfg->teams.end(), [&](const config::Team& t) { return t.id == team; });
    if (it == cfg->teams.end()) return;
    budget = c.month ? it->budget_month : it->budget_day;
    name = it->name;
  }
  // A budget of 0 means no limit. Reaching the figure exactly counts: 1000 used of 1000 pauses the
  // team.
  if (budget == 0 || c.total < budget) return;
  // The insert is both test and mark, so of two turns passing the budget together one goes on. It
  // comes after the budget test, because a total still below must not use up the period's single
  // notice.
  if (!tables_of(state).told.lock()->insert({team, c.period}).second) return;
  runner::mark_team_paused(state, team);
  std::string used = format_count(c.total), of = format_count(budget);
  std::string text =
      c.month ? (not_thai() ? "Monthly token budget reached (" + used + " of " + of +
                                  "): the team is paused. Work in progress finishes; nothing new starts until you "
                                  "resume the team or raise the budget (Usage)."
                            : "ใช้โทเค็นครบงบรายเดือนแล้ว (" + used + " จาก " + of +
                                  "): หยุดทีมไว้ก่อน งานที่ทำอยู่จะทำต่อจนจบ ไม่มีงานใหม่เริ่มจนกว่าคุณจะให้ทีมทำต่อหรือเพิ่มงบ (การใช้งาน)")
              : (not_thai() ? "Daily token budget reached (" + used + " of " + of +
                                  "): the team is paused. Work in progress finishes; nothing new starts until you "
                                  "resume the team or raise the budget (Usage)."
                            : "ใช้โทเค็นครบงบรายวันแล้ว (" + used + " จาก " + of +
                                  "): หยุดทีมไว้ก่อน งานที่ทำอยู่จะทำต่อจนจบ ไม่มีงานใหม่เริ่มจนกว่าคุณจะให้ทีมทำต่อหรือเพิ่มงบ (การใช้งาน)");
  Json data = Json::object();
  data["budget"] = true;
  if (c.month) data["month"] = true;
  runner::append_event(state, team, "", "info", text, data);
  tell_owner(state, name,
             c.month ? tr("ใช้โทเค็นครบงบรายเดือนแล้ว: หยุดทีมไว้ก่อน", "Monthly token budget reached: the team is paused")
                     : tr("ใช้โทเค็นครบงบรายวันแล้ว: หยุดทีมไว้ก่อน", "Daily token budget reached: the team is paused"));
}

}  // namespace

// The fixed layout lets callers cut the month out of the day: the first seven characters of
// "2025-03-14" are "2025-03".
std::string day_stamp(uint64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return "";
  return buf;
}

// Lines are first picked by the usage text, then parsed and tested for time on the reader's
// threads, and last turned into records handed to `take`. A team without a usable log path yields
// no records, so its total is 0.
void each_usage_record(const std::filesystem::path& logs_dir, std::string_view team, uint64_t since_ms,
                       const std::function<void(UsageRecord&&)>& take) {
  auto path = runner::log_path(logs_dir, team);
  if (!path) return;
  const runner::LogLines lines(*path);
  // The text must match the log's spelling exactly, with no space after the colon; a change in how
  // events are written would leave the totals at 0.
  constexpr std::array<std::string_view, 1> usage = {"\"kind\":\"usage\""};
  // Parsed on the reader's threads; only the records of the period come back.
  auto parse = [since_ms](std::string_view line) -> std::optional<Json> {
    auto v = parse_json(line);
    if (!v || !v->is_object() || agents::json_count(*v, "ts") < since_ms) return std::nullopt;
    return std::move(*v);
  };
  // A read that fails part way counts what was read before it.
  (void)lines.each_parsed(0, lines.size(), usage, parse, [&](Json& v) {
    auto data = v.find("data");
    // A record without a `data.turn` object is skipped, and returning true lets the reading go on
    // to the next one.
    if (data == v.end() || !data->is_object()) return true;
    auto turn = data->find("turn");
    if (turn == data->end() || !turn->is_object()) return true;
    UsageRecord r;
    r.agent = json_str(v, "agent");
    r.ts = agents::json_count(v, "ts");
    r.input = agents::json_count(*turn, "input");
    r.output = agents::json_count(*turn, "output");
    // The cost is optional; without a number there it stays 0.
    if (auto c = turn->find("cost"); c != turn->end() && c->is_number()) r.cost = c->get<double>();
    r.model = json_str(*turn, "model");
    r.ai = json_str(*turn, "ai");
    take(std::move(r));
    return true;
  });
}

std::vector<UsageRecord> read_usage_records(const std::filesystem::path& logs_dir, std::string_view team,
                                            uint64_t since_ms) {
  std::vector<UsageRecord> out;
  each_usage_record(logs_dir, team, since_ms, [&](UsageRecord&& r) { out.push_back(std::move(r)); });
  return out;
}

// Adds nothing, yet a first call in a period reads the log and keeps the sum for later turns to
// build on.
uint64_t tokens_used_today(app::AppState& state, const std::string& team) {
  std::string day = day_stamp(static_cast<uint64_t>(facts_of(state).clock->now_ms()));
  return period_total(state, tables_of(state).day_totals, team, day, false, 0);
}

uint64_t tokens_used_this_month(app::AppState& state, const std::string& team) {
  std::string month = day_stamp(static_cast<uint64_t>(facts_of(state).clock->now_ms())).substr(0, 7);
  return period_total(state, tables_of(state).month_totals, team, month, true, 0);
}

PeriodStarts period_starts(int64_t now_ms) {
  return {.day = period_start(now_ms, false), .month = period_start(now_ms, true)};
}

void keep_period_totals(app::AppState& state, const std::string& team, int64_t now_ms, uint64_t today, uint64_t month) {
  const std::string day = day_stamp(static_cast<uint64_t>(now_ms));
  auto keep = [&](Totals& totals, const std::string& key, uint64_t sum) {
    auto t = totals.lock();
    auto it = t->find(team);
    // A total already kept for this period wins, as turns may have been added to it since the
    // caller counted.
    if (it == t->end() || it->second.first != key) (*t)[team] = {key, sum};
  };
  keep(tables_of(state).day_totals, day, today);
  keep(tables_of(state).month_totals, day.substr(0, 7), month);
}

// The unit is chosen from the raw count before rounding. With halves going to the even digit,
// 12,500 gives 12K and 13,500 gives 14K.
std::string format_count(uint64_t count) {
  double n = static_cast<double>(count);
  if (count < 1000) return std::to_string(count);
  // Halves go to the even digit, as the default rounding mode does.
  if (count < 1'000'000) return fmt::format("{:.0f}K", std::nearbyint(n / 1000.0));
  // Rounds to tenths before formatting: 1,250,000 is 12.5 hundred-thousands, which goes to 12 and
  // prints as 1.2M.
  if (count < 1'000'000'000) return fmt::format("{:.1f}M", std::nearbyint(n / 100'000.0) / 10.0);
  return fmt::format("{:.1f}B", std::nearbyint(n / 100'000'000.0) / 10.0);
}

// Counts input plus output; cost plays no part. The clock is read once for both keys, so a turn
// ending at midnight cannot fall in one day and another day's month. The month is checked first,
// so when both budgets are reached its event comes first.
void record_turn_usage(app::AppState& state, const std::string& team, const Json& data) {
  const Json& turn = agents::json_at(data, "turn");
  uint64_t tokens = agents::json_count(turn, "input") + agents::json_count(turn, "output");
  std::string day = day_stamp(static_cast<uint64_t>(facts_of(state).clock->now_ms()));
  std::string month = day.substr(0, 7);
  auto& t = tables_of(state);
  uint64_t month_total = period_total(state, t.month_totals, team, month, true, tokens);
  check_budget(state, team, {.month = true, .total = month_total, .period = "month " + month});
  uint64_t day_total = period_total(state, t.day_totals, team, day, false, tokens);
  check_budget(state, team, {.month = false, .total = day_total, .period = day});
}

}  // namespace molvane::providers
