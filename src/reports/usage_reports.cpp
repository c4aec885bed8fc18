/*
 * Builds the JSON reports on token use, cost and finished work from the projects' event logs.
 * usage_report splits one project's use by day and member and sets it beside the budgets,
 * usage_all compares the projects over the same kind of window, and build_work_report joins turns,
 * edited files, done tasks and git commits of a period. The first two stream usage records into
 * tallies. The work report has lines reduced to small values on reading threads and adds them up
 * on the taking thread. What is needed from the configuration is copied in a short scope, so its
 * lock is not held while a log is read.
 */
#include "reports/usage_reports.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "reports/records.hpp"
#include "reports/work_fields.hpp"
#include "runner/log_lines.hpp"

namespace molvane::reports {

using app::AppState;
using providers::UsageRecord;

namespace {

// Sums for a group of turns, one turn for a record added. The cost is summed as it comes, and only
// json() turns a sum that is not finite into null.
struct Tally {
  uint64_t input = 0;
  uint64_t output = 0;
  double cost = 0;
  uint64_t turns = 0;
  void add(const UsageRecord& r) {
    input += r.input;
    output += r.output;
    cost += r.cost;
    ++turns;
  }
  Json json() const { return Json{{"input", input}, {"output", output}, {"cost", money(cost)}, {"turns", turns}}; }
};

// One row per (model, ai), the most tokens first, then by model and ai.
class ModelTally {
 public:
  void add(const UsageRecord& r) { groups_[{r.model, r.ai}].add(r); }
  Json rows() const {
    std::vector<std::pair<std::pair<std::string, std::string>, Tally>> rows(groups_.begin(), groups_.end());
    std::ranges::stable_sort(rows, [](const auto& a, const auto& b) {
      // Input and output weigh the same: 900 + 100 tokens go before 800 + 150. Model and ai settle
      // a tie, and as they are the map's key no two rows are equal.
      const uint64_t ta = a.second.input + a.second.output, tb = b.second.input + b.second.output;
      if (ta != tb) return ta > tb;
      return a.first < b.first;
    });
    Json out = Json::array();
    for (const auto& [key, t] : rows) {
      Json row{{"model", key.first}, {"ai", key.second}};
      // items() refers to the object it is called on, so the figures need a name that outlives the
      // loop; a temporary could be gone before the first step.
      const Json figures = t.json();
      for (const auto& [k, v] : figures.items()) row[k] = v;
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::map<std::pair<std::string, std::string>, Tally> groups_;
};

// The project's usage records since `since`, one at a time: a period of a big log is never held.
void each_usage_of(AppState& state, std::string_view team, uint64_t since,
                   const std::function<void(UsageRecord&&)>& take) {
  // With an unusable id `take` is not called, so callers see a project without records.
  if (usable_team_id(team)) providers::each_usage_record(facts_of(state).logs_dir, team, since, take);
}

// The local day `k` calendar days before the day of `now`. Across a clock change a day lasts 23 or
// 25 hours, so stepping back by 24 hours would name one day twice or skip one.
std::string day_before(uint64_t now, uint64_t k) {
  // The plain step of k times day_ms serves when the calendar way fails. gap keeps it at 0 where
  // the step would go before 1970.
  const std::string fallback = providers::day_stamp(gap(now, k * day_ms));
  if (now / 1000 > static_cast<uint64_t>(INT64_MAX)) return fallback;
  const auto seconds = static_cast<time_t>(now / 1000);
  struct tm local{};
  if (!localtime_r(&seconds, &local)) return fallback;
  // mktime brings a day out of range back into the calendar: 3 March less 5 is day -2, which in a
  // common year is 26 February.
  local.tm_mday -= static_cast<int>(k);
  // Noon is far from the night hours in which clocks usually change, so an hour more or less does
  // not alter the date.
  local.tm_hour = 12;
  local.tm_min = local.tm_sec = 0;
  // Lets mktime find out whether summer time holds on that day, instead of taking over the setting
  // of today.
  local.tm_isdst = -1;
  const time_t noon = mktime(&local);
  // mktime answers -1 when it fails, and times before 1970 are negative too; neither can be cast
  // to unsigned milliseconds.
  return noon < 0 ? fallback : providers::day_stamp(static_cast<uint64_t>(noon) * 1000);
}

// A tool call is parsed only when its line could name an edit tool and the files it wrote: the
// name's letters are ASCII, and without escapes in the line its "args" key is written as it is. A
// line with escapes is let through.
bool wanted_line(std::string_view line) {
  if (line.find(R"("kind":"usage")") != std::string_view::npos) return true;
  if (line.find("\\u") != std::string_view::npos) return true;
  if (line.find(R"("args")") == std::string_view::npos) return false;
  // Each name in build_work_report's edit_tools contains one of these words, "multiedit" for
  // instance "edit". A tool added there needs a word here that covers it, or its lines are dropped
  // before they are parsed.
  constexpr std::array<std::string_view, 4> words = {"edit", "write", "replace", "create_file"};
  return holds_any_ascii_nocase(line, words);
}

// The local day of each turn, named once a day: localtime and strftime for each of a million turns
// were much of the taking thread's time. A day's span is kept only when its first and last second
// have its date and the zone's offset of the turn that named it, so no clock change falls inside.
class DayNames {
 public:
  // The reference is to the name held here and changes with the next call that names another day,
  // so callers must use or copy it at once.
  const std::string& of(uint64_t ms) {
    const auto secs = static_cast<time_t>(ms / 1000);
    if (secs >= from_ && secs < to_) return name_;
    name_ = providers::day_stamp(ms);
    // Until the whole day is proven the name holds for this one second, so a failed check costs
    // speed and not correctness. The first call always gets here, as the span [0, 0) is empty.
    from_ = secs;
    to_ = secs + 1;
    struct tm local{};
    if (name_.empty() || !localtime_r(&secs, &local)) return name_;
    // At 10:30:15 the turn is 37815 seconds into its day, so `first` lies that far back and `last`
    // 86399 seconds after it. On a day of 23 hours one of them has another date or offset, and the
    // span is not kept.
    const time_t first = secs - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec), last = first + 86'399;
    auto same_day = [&](time_t t) {
      struct tm other{};
      return localtime_r(&t, &other) && other.tm_year == local.tm_year && other.tm_yday == local.tm_yday &&
             other.tm_gmtoff == local.tm_gmtoff;
    };
    if (same_day(first) && same_day(last)) {
      from_ = first;
      to_ = last + 1;
    }
    return name_;
  }

 private:
  std::string name_;
  time_t from_ = 0, to_ = 0;  // the seconds [from_, to_) are name_'s day
};

}  // namespace

// 0 days count as one and more than most_days are cut to it. `since` lies whole days before `now`
// to the millisecond, not at a midnight, and is 0 when the span would reach before 1970.
UsageWindow usage_window(uint32_t days, uint64_t now) {
  const uint32_t d = days == 0 ? 1 : std::min(days, most_days);
  const uint64_t span = d * day_ms;
  return {.days = d, .now = now, .since = now > span ? now - span : 0};
}

Json tally_by_model(const std::vector<UsageRecord>& records) {
  ModelTally t;
  for (const auto& r : records) t.add(r);
  return t.rows();
}

uint64_t count_opened_prs(const std::filesystem::path& logs_dir, std::string_view team, uint64_t since) {
  if (!usable_team_id(team)) return 0;
  // A set, so a pull request recorded as opened more than once counts once.
  std::set<uint64_t> prs;
  constexpr std::array<std::string_view, 1> opened = {R"("state":"opened")"};
  each_marked_line(log_path(logs_dir, team), opened, [&](std::string_view line) {
    auto record = parse_record(line);
    // Returning true means going on with the next line; a line that does not parse or is too old
    // does not end the count.
    if (!record || count_of(*record, "ts") < since) return true;
    const Json& data = member_of(*record, "data");
    // The mark is only a text match and can stand elsewhere in the line, so the state is checked
    // again in the parsed data.
    if (text_of(data, "state") == "opened")
      if (auto pr = opt_count_of(data, "pr")) prs.insert(*pr);
    return true;
  });
  return prs.size();
}

Json usage_report(AppState& state, std::string_view team, uint32_t days) {
  const UsageWindow w = usage_window(days, clamp_now(facts_of(state).clock->now_ms()));
  std::map<std::string, std::map<std::string, Tally>> by_day;
  ModelTally models;
  // A period that holds the whole month also gives the budget's two totals, read once.
  const auto now_ms = static_cast<int64_t>(w.now);
  const providers::PeriodStarts starts = providers::period_starts(now_ms);
  // Only when the window begins no later than the month are the sums below complete. A month start
  // of 0 is not used, as every record would count as this month's.
  const bool whole_month = w.since <= starts.month && starts.month != 0;
  uint64_t today = 0, month = 0;
  each_usage_of(state, team, w.since, [&](UsageRecord&& r) {
    by_day[providers::day_stamp(r.ts)][r.agent].add(r);
    models.add(r);
    if (r.ts >= starts.month) month += r.input + r.output;
    if (r.ts >= starts.day) today += r.input + r.output;
  });
  // Must come before the two tokens_used calls in the result, so that the totals just read are
  // there for them.
  if (whole_month && usable_team_id(team) && starts.day != 0)
    providers::keep_period_totals(state, std::string(team), now_ms, today, month);
  Json rows = Json::array();
  // Counts down to 0 so that the oldest day comes first: 3 days give k = 2, 1, 0. A day without
  // turns still gets a row, with empty members.
  for (uint64_t k = w.days; k-- > 0;) {
    const std::string day = day_before(w.now, k);
    Json members = Json::object();
    if (auto it = by_day.find(day); it != by_day.end()) {
      for (const auto& [agent, t] : it->second) members[agent] = t.json();
      // Taken out once shown, so that figures cannot appear twice should two steps give the same
      // day name.
      by_day.erase(it);
    }
    rows.push_back(Json{{"day", day}, {"members", std::move(members)}});
  }
  // Both budgets stay 0 when the configuration does not hold the project.
  uint64_t budget_day = 0, budget_month = 0;
  {
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, team)) {
      budget_day = t->budget_day;
      budget_month = t->budget_month;
    }
  }
  const bool readable = usable_team_id(team);
  const std::string team_id(team);
  return Json{{"days", std::move(rows)},
              {"today", providers::day_stamp(w.now)},
              {"spent_today", readable ? providers::tokens_used_today(state, team_id) : 0},
              {"budget_day", budget_day},
              {"by_model", models.rows()},
              {"spent_month", readable ? providers::tokens_used_this_month(state, team_id) : 0},
              {"budget_month", budget_month}};
}

Json usage_all(AppState& state, uint32_t days) {
  const UsageWindow w = usage_window(days, clamp_now(facts_of(state).clock->now_ms()));
  // Ids and names are copied so that the logs can be read after the lock is released.
  std::vector<std::pair<std::string, std::string>> projects;
  {
    auto cfg = facts_of(state).config.lock();
    for (const auto& t : cfg->teams) projects.emplace_back(t.id, t.name);
  }
  ModelTally models;
  // The token count travels beside its row, so sorting need not read it back out of the JSON.
  std::vector<std::pair<Json, uint64_t>> rows;
  for (const auto& [id, name] : projects) {
    Tally t;
    each_usage_of(state, id, w.since, [&](UsageRecord&& r) {
      t.add(r);
      models.add(r);
    });
    const uint64_t prs = count_opened_prs(facts_of(state).logs_dir, id, w.since);
    // A project with neither turns nor opened pull requests in the window is left out.
    if (t.turns > 0 || prs > 0)
      rows.emplace_back(Json{{"team", id},
                             {"name", name},
                             {"input", t.input},
                             {"output", t.output},
                             {"cost", money(t.cost)},
                             {"turns", t.turns},
                             {"prs", prs}},
                        t.input + t.output);
  }
  // Projects with equal token counts stay in the order of the configuration.
  std::ranges::stable_sort(rows, [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out_rows = Json::array();
  for (auto& [row, tokens] : rows) out_rows.push_back(std::move(row));
  return Json{{"days", w.days}, {"projects", std::move(out_rows)}, {"by_model", models.rows()}};
}

// 1700000000000 in a zone seven hours ahead of UTC gives "2023-11-15T05:13:20+07:00"; milliseconds
// are added only when they are not 0. The answer is empty when the time has no local form or its
// year needs more than four digits.
std::string local_rfc3339(uint64_t ms) {
  if (ms / 1000 > static_cast<uint64_t>(INT64_MAX)) return {};
  const auto seconds = static_cast<time_t>(ms / 1000);
  struct tm local{};
  if (!localtime_r(&seconds, &local) || local.tm_year + 1900 > 9999) return {};
  char stamp[32];
  if (strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local) == 0) return {};
  std::string out = stamp;
  if (ms % 1000 != 0) {
    char frac[8];
    snprintf(frac, sizeof frac, ".%03u", static_cast<unsigned>(ms % 1000));
    out += frac;
  }
  const long offset = local.tm_gmtoff;
  // The sign is written apart, so hours and minutes come from the magnitude: -12600 seconds are
  // 210 minutes, or "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[8];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

// With folder /w/shop, /w/shop/src\a.ts becomes src/a.ts, and the folder itself becomes an empty
// text. A path outside the folder keeps its full length and only has its backslashes turned.
std::string report_path(std::string_view path, std::string_view folder) {
  // Only a whole folder name is dropped: with /w/shop, /w/shopping/a.ts stays as it is.
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (!folder.empty() && path.starts_with(folder) &&
      (path.size() == folder.size() || separator(folder.back()) || separator(path[folder.size()]))) {
    path.remove_prefix(folder.size());
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  }
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// `from` and `to` are Unix milliseconds and both belong to the period. An unknown project is the
// one case that fails; a missing log or a failed git run only leaves its part of the report empty.
Result<Json> build_work_report(AppState& state, std::string_view team, uint64_t from, uint64_t to) {
  struct Copy {
    std::string name, cwd;
    std::vector<std::tuple<std::string, std::string, std::string>> members;
    std::map<std::string, std::string, std::less<>> workspaces;  // a member's own folder, by its id
  } project;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    project.name = t->name;
    project.cwd = t->cwd;
    for (const auto& a : t->agents) {
      project.members.emplace_back(a.id, a.name, a.role);
      // Only a folder that differs from the project's own needs a mapping.
      if (a.isolated && !a.cwd.empty() && a.cwd != t->cwd) project.workspaces.emplace(a.id, a.cwd);
    }
  }
  // A path as the project names it: a member in a workspace of its own edits the same files there.
  auto project_path = [&project](std::string_view path, std::string_view agent) {
    if (auto own = project.workspaces.find(agent); own != project.workspaces.end()) {
      // With a workspace /w/ws1 and the project in /w/shop, /w/ws1/a.ts and /w/shop/a.ts both
      // become a.ts, so their edits add up in one row. A path left unchanged here is tried against
      // the project folder next.
      std::string in_own = report_path(path, own->second);
      if (in_own != path) return in_own;
    }
    return report_path(path, project.cwd);
  };
  struct Sum {
    uint64_t turns = 0, ms = 0, tokens = 0;
    double cost = 0;
    Json json() const { return Json{{"turns", turns}, {"ms", ms}, {"tokens", tokens}, {"cost", money(cost)}}; }
  };
  uint64_t turns = 0, ms_total = 0, input_total = 0, output_total = 0;
  double cost_total = 0;
  std::map<std::string, Sum> days, agents;
  std::map<std::string, uint32_t> files;
  constexpr std::array<std::string_view, 7> edit_tools = {"edit",       "write",   "multiedit",  "notebookedit",
                                                          "write_file", "replace", "create_file"};
  // The closing quote keeps "tool_result" lines out.
  constexpr std::array<std::string_view, 2> counted = {R"("kind":"usage")", R"("kind":"tool")"};
  // A record becomes, on the reading threads, the figures of a turn ([ts, in, out, ms, cost, agent])
  // or the files an edit wrote ({"paths": [...]}); the day is named on the taking thread, as
  // localtime takes a lock of the C library's.
  auto shape = [&](std::string_view line) -> std::optional<Json> {
    // This runs on several threads at once, so it only reads what it captures by reference and
    // leaves every change of the totals to `take`.
    if (!wanted_line(line)) return std::nullopt;
    auto record = read_work_fields(line);
    if (!record || record->ts < from || record->ts > to) return std::nullopt;
    WorkFields& r = *record;
    if (r.kind == "usage") {
      if (!r.turn) return std::nullopt;
      return Json::array({r.ts, r.input, r.output, r.ms, r.cost, std::move(r.agent)});
    }
    // A name that cannot be lowered becomes empty and matches no tool.
    const std::string name = unicode_lower(r.text).value_or("");
    const bool edit = std::ranges::any_of(edit_tools, [&](std::string_view tool) {
      // A prefix ending in a dot is allowed: "fs.write_file" counts as write_file, while "rewrite"
      // does not count as write. The size check comes first so that there is a character before
      // the name to look at.
      return name == tool ||
             (name.size() > tool.size() && name.ends_with(tool) && name[name.size() - tool.size() - 1] == '.');
    });
    if (!edit) return std::nullopt;
    Json paths = Json::array();
    for (const auto* p : {&r.file_path, &r.path, &r.notebook_path})
      if (*p) paths.push_back(project_path(**p, r.agent));
    for (const auto& p : r.change_paths)
      if (p) paths.push_back(project_path(*p, r.agent));
    if (paths.empty()) return std::nullopt;
    return Json{{"paths", std::move(paths)}};
  };
  DayNames day_names;
  auto take = [&](Json& figures) {
    // An object carries edited paths, an array the figures of a turn.
    if (figures.is_object()) {
      for (const Json& p : figures["paths"]) ++files[p.get_ref<const std::string&>()];
      return true;
    }
    // The positions must stay in step with the array `shape` builds.
    const uint64_t ts = figures[0].get<uint64_t>(), in = figures[1].get<uint64_t>(), out = figures[2].get<uint64_t>(),
                   ms = figures[3].get<uint64_t>();
    const double cost = figures[4].get<double>();
    ++turns;
    ms_total += ms;
    input_total += in;
    output_total += out;
    cost_total += cost;
    // The same turn goes into its day and its member. Both pointers stay valid, as a map does not
    // move its entries when others are added.
    for (Sum* s : {&days[day_names.of(ts)], &agents[figures[5].get_ref<const std::string&>()]}) {
      ++s->turns;
      s->ms += ms;
      s->tokens += in + out;
      s->cost += cost;
    }
    return true;
  };
  if (usable_team_id(team)) {
    const runner::LogLines lines(log_path(facts_of(state).logs_dir, team));
    // A read that fails part way reports what was read before it.
    if (lines) (void)lines.each_parsed(0, lines.size(), counted, shape, take);
  }
  Json day_rows = Json::array();
  // Unlike usage_report, only days with turns get a row.
  for (const auto& [day, sum] : days) {
    Json row{{"day", day}};
    const Json figures = sum.json();
    for (const auto& [k, v] : figures.items()) row[k] = v;
    day_rows.push_back(std::move(row));
  }
  Json member_rows = Json::array();
  // Rows follow the configuration's order. Members without turns are left out, and turns of an id
  // that is no longer a member count in the totals and days but have no row here.
  for (const auto& [id, name, role] : project.members) {
    auto it = agents.find(id);
    if (it == agents.end()) continue;
    Json row{{"id", id}, {"name", name}, {"role", role}};
    const Json figures = it->second.json();
    for (const auto& [k, v] : figures.items()) row[k] = v;
    member_rows.push_back(std::move(row));
    agents.erase(it);
  }
  Json task_rows = Json::array();
  if (usable_team_id(team))
    for (const auto& task : board::load_board(facts_of(state).data_dir, team).tasks)
      if (task.status == "done" && task.updated >= from && task.updated <= to)
        task_rows.push_back(Json{{"id", task.id},
                                 {"title", task.title},
                                 {"assignee", task.assignee},
                                 {"done_at", task.updated},
                                 {"note", task.note}});
  std::vector<std::pair<std::string, uint32_t>> edited(files.begin(), files.end());
  // The map gave the paths in order, so files with the same number of edits stay sorted by path.
  // Sorting before the cut keeps the 300 most edited.
  std::ranges::stable_sort(edited, [](const auto& a, const auto& b) { return a.second > b.second; });
  if (edited.size() > 300) edited.resize(300);
  Json file_rows = Json::array();
  for (const auto& [path, edits] : edited) file_rows.push_back(Json{{"path", path}, {"edits", edits}});
  Json commits = Json::array();
  std::error_code ec;
  // The error code keeps exists from throwing. Existence is enough, since in a linked worktree
  // .git is a file and not a folder.
  if (!project.cwd.empty() && std::filesystem::exists(std::filesystem::path(project.cwd) / ".git", ec)) {
    // A unit separator byte stands between hash, author date and subject, as a subject may hold
    // blanks and punctuation. Git filters by commit date but %aI prints the author date, so `at`
    // can lie outside the period for a rebased commit.
    auto out = files::run_cli(state, project.cwd, "git",
                              {"log", "--since=" + local_rfc3339(from), "--until=" + local_rfc3339(to),
                               "--max-count=300", "--pretty=format:%h%x1f%aI%x1f%s"},
                              30);
    if (out.ok)
      for (std::string_view line : split(out.output, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t a = line.find('\x1f');
        // Lines without both separators, such as the empty one after the last line feed, are
        // skipped.
        if (a == std::string_view::npos) continue;
        const size_t b = line.find('\x1f', a + 1);
        if (b == std::string_view::npos) continue;
        commits.push_back(Json{{"hash", std::string(line.substr(0, a))},
                               {"at", std::string(line.substr(a + 1, b - a - 1))},
                               {"subject", std::string(line.substr(b + 1))}});
      }
  }
  return Json{{"project", project.name},
              {"from", from},
              {"to", to},
              {"totals",
               {{"turns", turns},
                {"ms", ms_total},
                {"input", input_total},
                {"output", output_total},
                {"cost", money(cost_total)}}},
              {"days", std::move(day_rows)},
              {"members", std::move(member_rows)},
              {"tasks", std::move(task_rows)},
              {"files", std::move(file_rows)},
              {"commits", std::move(commits)}};
}

}  // namespace molvane::reports
