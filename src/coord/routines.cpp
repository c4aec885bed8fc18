/*
 * Sends a project's standing messages to its members, either when the clock says so or at once on
 * a command. run_routines loads the stored last runs and then calls routines_pass in a loop; the
 * pass decides what is due, records the run and only then calls fire_routine, which builds the
 * heading for send_routine. The last runs sit in one guarded map, under the routine's id for daily
 * runs and the id plus "@every" for interval runs, and are saved whenever a run is recorded. While
 * routines.json can't be read, clock runs stop, but the command still works because it doesn't use
 * the map.
 */
#include "coord/routines.hpp"
#include "app/state.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "coord/ask.hpp"
#include "coord/state.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/status.hpp"

namespace molvane::coord {

namespace fs = std::filesystem;

namespace {

// A daily routine is matched only during its own minute, so this gap must stay well below 60
// seconds.
constexpr int64_t pass_ms = 15'000;

fs::path runs_file(const fs::path& data_dir) { return data_dir / "routines.json"; }

// All or nothing: one value that is not a text refuses the whole document, so a partly understood
// history never replaces the known runs.
std::optional<std::map<std::string, std::string>> parse_runs_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> runs;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    runs[it.key()] = it.value().get<std::string>();
  }
  return runs;
}

// Both callers are inside routine_runs.with, so files are written in the same order as the map
// changes. A failed write doesn't stop the routine; the map in memory still prevents a repeat
// until the program restarts.
void save_runs(app::AppState& state, const std::map<std::string, std::string>& runs) {
  Json out = Json::object();
  for (const auto& [k, v] : runs) out[k] = v;
  log_failed_write("routines.json", replace_document(
                                        runs_file(facts_of(state).data_dir), dump_compact(out),
                                        [](std::string_view old) { return parse_runs_text(old).has_value(); },
                                        facts_of(state).clock->now_ms()));
}

// A decimal number that fits 32 bits, an optional leading "+" allowed.
std::optional<uint32_t> small_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing, so the range
  // can be checked after the loop. "07" gives 7; a lone "+" gives nothing.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// `weekday` counts as tm_wday does, from 0 for Sunday; an empty list of days means every day.
bool today_allowed(const config::Routine& r, int weekday) {
  return r.days.empty() || std::find(r.days.begin(), r.days.end(), static_cast<uint8_t>(weekday)) != r.days.end();
}

// The boss's id is returned unchecked, so the caller must still look the member up, as
// send_routine does.
std::string target_member(const config::Team& team, const config::Routine& r) {
  return config::find_member(team.agents, r.member) ? r.member : team.boss_id;
}

}  // namespace

void fire_routine(app::AppState& state, const config::Team& team, const config::Routine& routine, RunNow now) {
  // A non-zero interval wins over the time of day, as in routines_pass: every = 30 with at =
  // "09:00" is headed "every 30 min".
  std::string schedule = routine.every != 0 ? (not_thai() ? "every " + std::to_string(routine.every) + " min"
                                                          : "ทุก " + std::to_string(routine.every) + " นาที")
                                            : trim_unicode(routine.at);
  std::string header = (not_thai() ? "[Routine, " : "[งานประจำ, ") + schedule + "]";
  send_routine(state, team, routine, header, "", now);
}

void send_routine(app::AppState& state, const config::Team& team, const config::Routine& routine,
                  const std::string& header, const std::string& details, RunNow now) {
  std::string member_id = target_member(team, routine);
  const config::Agent* member = config::find_member(team.agents, member_id);
  if (!member) return;
  std::string body = trim_unicode(routine.text);
  if (!details.empty()) body += "\n\n" + trim_unicode(details);
  runner::post_message(state, team.id, member->id,
                       runner::new_inbox(state, "system", header + "\n" + body, runner::Wake::yes));
  if (routine.tell)
    app::announce(
        state, app::RoutineReplyAwaited{team.id, member->id, static_cast<uint64_t>(facts_of(state).clock->now_ms())});
  // The log shows only the first line, cut to 120 characters below. Without a line feed, find
  // gives npos and substr takes the whole text.
  std::string first = routine.text.substr(0, routine.text.find('\n'));
  if (first.ends_with('\r')) first.pop_back();
  std::string text = now == RunNow::yes
                         ? tr("สั่งงานประจำทันทีและส่งถึง {name} แล้ว: {text}", "Routine run now and sent to {name}: {text}")
                     : !details.empty() ? header + " → " + tr("ส่งถึง {name} แล้ว: {text}", "sent to {name}: {text}")
                                        : tr("ส่งงานประจำถึง {name} แล้ว: {text}", "Routine sent to {name}: {text}");
  // {name} is filled in first, so a "{name}" in the routine's own text stays as written.
  text = replace_all(replace_all(text, "{name}", member->name), "{text}", cut_chars(first, 120));
  runner::append_event(state, team.id, "", "info", text, Json{{"routine", routine.id}});
}

bool load_routine_runs(app::AppState& state) {
  auto text = read_store_file(runs_file(facts_of(state).data_dir));
  std::optional<std::map<std::string, std::string>> runs;
  // No file yet counts as an empty history, so a first start runs normally. A read error or text
  // that does not parse leaves `runs` unset and takes the failure path.
  if (text) runs = *text ? parse_runs_text(**text) : std::map<std::string, std::string>{};
  auto unread = coord::state_of(state).routine_runs_unread.lock();
  if (!runs) {
    const std::string why = text ? tr("ข้อมูลในไฟล์เสีย", "its contents are damaged") : text.error();
    // Logged once per reason, not on every pass. A new reason also starts with an empty `told`, so
    // the projects hear about it again.
    if (!*unread || (*unread)->why != why) {
      std::fputs(fmt::format("routines.json could not be read ({}); no routine runs by the clock until it reads\n", why)
                     .c_str(),
                 stderr);
      *unread = coord::State::RunsUnread{.why = why};
    }
    return false;
  }
  // The lock on routine_runs_unread is still held when routine_runs is locked; code that needs
  // both must keep this order.
  unread->reset();
  *coord::state_of(state).routine_runs.lock() = std::move(*runs);
  return true;
}

namespace {

// Once per spell of routines.json not reading, each project with a routine on the clock is told why
// its routines wait.
void tell_routines_wait(app::AppState& state, const std::vector<config::Team>& teams) {
  for (const auto& team : teams) {
    if (std::none_of(team.routines.begin(), team.routines.end(),
                     [](const config::Routine& r) { return r.on && r.event.empty(); }))
      continue;
    std::string why;
    {
      // The insert is test and mark in one: it fails when the project was already told. `why` is
      // copied out so the event is logged after the lock is released.
      auto unread = coord::state_of(state).routine_runs_unread.lock();
      if (!*unread || !(*unread)->told.insert(team.id).second) continue;
      why = (*unread)->why;
    }
    runner::append_event(
        state, team.id, "", "error",
        replace_all(tr("งานประจำตามเวลาหยุดไว้: อ่าน routines.json ไม่ได้ ({why}) แก้หรือลบไฟล์นี้ในโฟลเดอร์ข้อมูล "
                       "(สั่งงานประจำทันทียังทำได้)",
                       "Routines do not run by the clock: routines.json could not be read ({why}); fix or remove "
                       "that file in the data folder (a routine can still be run now)"),
                    "{why}", why),
        Json{{"file", "routines.json"}});
  }
}

}  // namespace

void routines_pass(app::AppState& state, uint64_t now_s, uint64_t started_s) {
  std::time_t t = static_cast<std::time_t>(now_s);
  std::tm local{};
  localtime_r(&t, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  std::string today = day;
  // A copy, so the config is not locked while messages are posted; settings changed during a pass
  // count from the next one.
  std::vector<config::Team> teams = facts_of(state).config.with([](config::Config& c) { return c.teams; });
  // Last runs not known: a routine that already ran could run again.
  const bool unread = coord::state_of(state).routine_runs_unread.lock()->has_value();
  if (unread && !load_routine_runs(state)) {
    tell_routines_wait(state, teams);
    return;
  }
  for (const auto& team : teams) {
    for (const auto& r : team.routines) {
      // Interval routines are left to the second loop; routines with an event are skipped by both.
      if (!r.on || r.every != 0 || !r.event.empty() || trim_unicode(r.text).empty()) continue;
      std::string at = trim_unicode(r.at);
      size_t colon = at.find(':');
      if (colon == std::string::npos) continue;
      auto hour = small_number(std::string_view(at).substr(0, colon));
      auto minute = small_number(std::string_view(at).substr(colon + 1));
      // "9:5" passes as 09:05, while "24:00" or a time that does not parse means the routine does
      // not run by the clock.
      if (!hour || !minute || *hour >= 24 || *minute >= 60) continue;
      // The minute must match exactly, so a run missed while the program was off is not made up
      // later. For "09:30", passes at 09:30:02 and 09:30:17 both match, and the date recorded
      // below lets only the first one send.
      if (static_cast<int>(*hour) != local.tm_hour || static_cast<int>(*minute) != local.tm_min) continue;
      if (!today_allowed(r, local.tm_wday)) continue;
      // Checked and marked under one lock, and marked before sending: a stop in between loses that
      // run instead of sending it twice.
      bool due = coord::state_of(state).routine_runs.with([&](std::map<std::string, std::string>& runs) {
        if (runs.contains(r.id) && runs[r.id] == today) return false;
        runs[r.id] = today;
        save_runs(state, runs);
        return true;
      });
      if (due) fire_routine(state, team, r, RunNow::no);
    }
    for (const auto& r : team.routines) {
      if (r.every == 0) continue;
      std::string key = r.id + "@every";
      // A missing entry, or one that is not wholly a number such as "12x", counts as 0. The result
      // is never before started_s, so after a restart a full period passes before the first run.
      uint64_t last = coord::state_of(state).routine_runs.with([&](std::map<std::string, std::string>& runs) {
        uint64_t n = 0;
        if (auto it = runs.find(key); it != runs.end()) {
          try {
            size_t used = 0;
            n = std::stoull(it->second, &used);
            if (used != it->second.size()) n = 0;
          } catch (...) {
            n = 0;
          }
        }
        return std::max(n, started_s);
      });
      std::string member = target_member(team, r);
      if (!r.on || !r.event.empty() || trim_unicode(r.text).empty()) continue;
      if (!today_allowed(r, local.tm_wday)) continue;
      // Intervals under 5 minutes are raised to 5. With every = 30 and last = 1000, the routine is
      // due from 1000 + 30 * 60 = 2800.
      uint64_t period = std::max<uint32_t>(r.every, 5);
      if (now_s < last + period * 60) continue;
      // Nothing is recorded for a busy member, so later passes try again until the member is idle.
      // Daily routines do not wait like this.
      if (!runner::member_idle(state, team.id, member)) continue;
      // Counted from this pass, not from when the run fell due, so a delay moves the later runs
      // too and skipped periods are not made up.
      coord::state_of(state).routine_runs.with([&](std::map<std::string, std::string>& runs) {
        runs[key] = std::to_string(now_s);
        save_runs(state, runs);
      });
      fire_routine(state, team, r, RunNow::no);
    }
  }
}

void run_routines(app::AppState& state, std::stop_token stop) {
  // The result can be ignored: a failed load is marked as unread, and each pass then tries it
  // again.
  load_routine_runs(state);
  // Taken once for all passes, as the floor for interval routines. A negative clock value becomes
  // 0, since the cast would turn it into a huge number.
  uint64_t started = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms())) / 1000;
  do {
    routines_pass(state, static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms())) / 1000, started);
  } while (facts_of(state).clock->wait_ms(pass_ms, stop));
}

std::vector<app::CommandRow> routines_command_rows() {
  return {
      {"routine_run",
       app::Mode::immediate,
       {"team", "id"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string id = TRY(args.text("id"));
         auto project = team_copy(state, team);
         if (!project) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
         auto it = std::find_if(project->routines.begin(), project->routines.end(),
                                [&](const config::Routine& r) { return r.id == id; });
         if (it == project->routines.end())
           return fail(tr("ไม่พบงานประจำนี้ บันทึกการตั้งค่าก่อน", "Routine not found: save the settings first"));
         if (trim_unicode(it->text).empty()) return fail(tr("งานประจำนี้ยังไม่มีข้อความ", "This routine has no message yet"));
         // Neither the on switch, the days nor the event is checked, and no run is recorded, so a
         // routine that is off can be run by hand and today's clock run still takes place.
         fire_routine(state, *project, *it, RunNow::yes);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::coord
