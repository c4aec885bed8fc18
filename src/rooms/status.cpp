// The one picture of the desk for the phone and the chat's /status: every project with its members,
// recent conversation, board and goal, and everything that waits for the owner.
#include <algorithm>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "coord/ask.hpp"
#include "coord/goal.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "rooms/remote.hpp"
#include "rooms/state.hpp"
#include "rooms/team_items.hpp"
#include "runner/approvals.hpp"
#include "runner/limits.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"
#include "server/road.hpp"

namespace molvane::rooms {

namespace {

constexpr int64_t screen_fresh_ms = 600'000;
// 240 KiB, compared with the snapshot's compact text plus the picture.
constexpr size_t state_room_bytes = 245'760;

// Anything that is not an object reads as empty, so the results of copy_of, which may be null, can
// be passed in unchecked.
std::string text_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing field and a field holding null look the same to the caller.
Json copy_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::string project_name(const std::vector<config::Team>& teams, const std::string& id) {
  const config::Team* t = config::find_team(teams, id);
  return t ? t->name : "";
}

// One project's part of the snapshot. The statuses, pauses and goals are read once by
// status_snapshot and shared by the projects; the log and the board are read here for each one.
Json project_object(app::AppState& state, const config::Team& team, const Json& statuses,
                    const std::vector<std::string>& paused, const Json& goals) {
  const std::vector<Json> events = recent_log_events(facts_of(state).logs_dir, team.id);
  Json members = Json::array();
  for (const config::Agent& a : team.agents) {
    // Statuses are keyed "team/member". A member without an entry gives null and shows as not
    // running with nothing queued.
    const Json status = copy_of(statuses, team.id + "/" + a.id);
    const bool running = status.is_object() && status.value("running", false);
    const Json queued = copy_of(status, "queued");
    std::string doing;
    // Searched from the back, so the member's last tool record wins. A member that is not running
    // has an empty "doing", whatever the log holds.
    if (running)
      for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (text_of(*it, "agent") == a.id && text_of(*it, "kind") == "tool") {
          doing = cut_chars(text_of(*it, "text"), 60);
          break;
        }
    members.push_back(Json{{"id", a.id},
                           {"name", a.name},
                           {"provider", std::string(config::provider_word(a.provider))},
                           {"boss", a.id == team.boss_id},
                           {"running", running},
                           {"queued", queued.is_number_unsigned() ? queued.get<uint64_t>() : 0},
                           {"doing", doing}});
  }
  std::vector<Json> recent;
  // Takes the last six conversation records from the back, passing over other kinds, and then
  // turns them round so that they read in log order again.
  for (auto it = events.rbegin(); it != events.rend() && recent.size() < 6; ++it) {
    if (!it->is_object()) continue;
    const std::string kind = text_of(*it, "kind");
    if (kind != "user" && kind != "text" && kind != "error" && kind != "limit") continue;
    // An empty "who" marks the owner's own message; the other kinds carry the member's display
    // name.
    recent.push_back(Json{{"who", kind == "user" ? "" : member_display_name(team, text_of(*it, "agent"))},
                          {"kind", kind},
                          {"text", cut_chars(text_of(*it, "text"), 700)},
                          {"ts", copy_of(*it, "ts")}});
  }
  std::ranges::reverse(recent);
  const board::Board b = board::load_board(facts_of(state).data_dir, team.id);
  const auto done = std::ranges::count_if(b.tasks, [](const board::Task& t) { return t.status == "done"; });
  return Json{{"id", team.id},
              {"name", team.name},
              {"paused", std::ranges::find(paused, team.id) != paused.end()},
              {"goal", goals.is_object() && goals.contains(team.id) ? goals[team.id] : Json(nullptr)},
              {"board", {{"done", done}, {"all", b.tasks.size()}}},
              {"members", std::move(members)},
              {"recent", Json(std::move(recent))}};
}

// The held screen request while fresh (an older one is dropped), with its picture left out when
// it would make the state too large.
Json screen_copy(app::AppState& state, size_t rest_bytes) {
  Json copy = nullptr;
  {
    // The lock covers the age check and the copy. The size check below works on the copy alone,
    // after the lock is released.
    auto held = state_of(state).pending_screen.lock();
    if (!*held) return nullptr;
    const int64_t now = facts_of(state).clock->now_ms();
    const Json at = copy_of(**held, "at");
    const bool whole = at.is_number_unsigned() || (at.is_number_integer() && at.get<int64_t>() >= 0);
    // A request without a usable time gets the whole clock value as its age, which on a real clock
    // is far over the limit, so it is dropped.
    const int64_t age = whole ? std::max<int64_t>(0, now - at.get<int64_t>()) : now;
    if (age > screen_fresh_ms) {
      held->reset();
      return nullptr;
    }
    copy = **held;
  }
  // With 200,000 bytes for the rest, a picture of 45,760 still fits and one of 50,000 is left out.
  // Only the copy loses it: the held request keeps its picture, and a later, smaller snapshot can
  // carry it.
  if (copy.is_object() && copy.contains("picture") && copy["picture"].is_string() &&
      rest_bytes + copy["picture"].get_ref<const std::string&>().size() > state_room_bytes) {
    copy["picture"] = nullptr;
    copy["missing"] = true;
  }
  return copy;
}

}  // namespace

// A member no longer in the team is shown by its id, so old log records and approvals still have a
// name.
std::string member_display_name(const config::Team& team, const std::string& member) {
  for (const config::Agent& a : team.agents)
    if (a.id == member) return a.name;
  return member;
}

std::string member_display_name(const std::vector<config::Team>& teams, const std::string& team,
                                const std::string& member) {
  const config::Team* t = config::find_team(teams, team);
  return t ? member_display_name(*t, member) : member;
}

// Shortens a plan or a design to one shape; text_field names where the long text is, "text" for a
// plan and "note" for a design. Without a plan or design the result is null, not an empty object.
Json plan_summary(const Json& source, std::string_view text_field) {
  if (!source.is_object()) return nullptr;
  Json tasks = Json::array();
  if (auto it = source.find("tasks"); it != source.end() && it->is_array())
    for (const Json& entry : *it) {
      // Counts the kept tasks, so skipped entries do not use up the twelve. The tasks {"title": "
      // A "}, "B" and 3 give "A" and "B".
      if (tasks.size() >= 12) break;
      std::string title;
      if (entry.is_object() && entry.contains("title") && entry["title"].is_string())
        title = entry["title"].get<std::string>();
      else if (entry.is_string())
        title = entry.get<std::string>();
      else
        continue;
      tasks.push_back(cut_chars(trim_unicode(title), 120));
    }
  Json screens = Json::array();
  if (auto it = source.find("screens"); it != source.end() && it->is_array())
    for (const Json& entry : *it) {
      if (screens.size() >= 12) break;
      // Names are passed on as they are, neither trimmed nor cut, unlike the task titles.
      if (entry.is_string()) screens.push_back(entry);
    }
  return Json{{"title", cut_chars(trim_unicode(text_of(source, "title")), 200)},
              {"text", cut_chars(trim_unicode(text_of(source, text_field)), 1500)},
              {"tasks", std::move(tasks)},
              {"screens", std::move(screens)}};
}

// poll_phone_commands compares this snapshot's text with the last one sent. A value that changes
// by itself, such as the current time, would make every round push; push_remote_state adds the
// time later for that reason.
Json status_snapshot(app::AppState& state) {
  // The teams are copied and the config lock ends with this statement, so the calls below run
  // without it. All the names in one snapshot come from this one copy.
  const std::vector<config::Team> teams = facts_of(state).config.lock()->teams;
  const Json statuses = runner::member_status(state);
  const auto paused = runner::paused_teams(state);
  const Json goals = coord::goals_snapshot(state);
  Json projects = Json::array();
  for (const config::Team& t : teams) projects.push_back(project_object(state, t, statuses, paused, goals));
  Json approvals = Json::array();
  const Json pending = runner::list_approvals(state);
  if (pending.is_array())
    for (const Json& a : pending) {
      const std::string team = text_of(a, "team");
      approvals.push_back(Json{{"id", copy_of(a, "id")},
                               {"team", team},
                               {"project", project_name(teams, team)},
                               {"who", member_display_name(teams, team, text_of(a, "agent"))},
                               {"tool", text_of(a, "tool")},
                               {"summary", tool_args_summary(copy_of(a, "args"))},
                               {"ts", copy_of(a, "ts")}});
    }
  Json questions = Json::array();
  const Json asked = coord::pending_questions(state);
  if (asked.is_array())
    for (const Json& q : asked) {
      const std::string team = text_of(q, "team");
      questions.push_back(Json{{"id", copy_of(q, "id")},
                               {"team", team},
                               {"project", project_name(teams, team)},
                               {"who", member_display_name(teams, team, text_of(q, "agent"))},
                               {"questions", copy_of(q, "questions")},
                               {"ts", copy_of(q, "ts")},
                               {"plan", plan_summary(copy_of(q, "plan"), "text")},
                               {"design", plan_summary(copy_of(q, "design"), "note")}});
    }
  Json limits = Json::array();
  for (const runner::Limit& l : runner::list_limits(state))
    limits.push_back(Json{{"provider", l.provider},
                          {"until", l.resets_at ? Json(*l.resets_at) : Json(nullptr)},
                          {"busy", l.busy},
                          {"why", l.why}});
  Json words = state_of(state).remote_words.copy().value_or(Json(nullptr));
  Json snapshot{{"v", 1},
                {"lang", current_lang()},
                {"ui", std::move(words)},
                {"projects", std::move(projects)},
                {"approvals", std::move(approvals)},
                {"questions", std::move(questions)},
                {"limits", std::move(limits)}};
  // Measured before the screen is added, because screen_copy needs to know how much room the other
  // parts leave for the picture.
  const size_t rest = dump_compact(snapshot).size();
  snapshot["screen"] = screen_copy(state, rest);
  return snapshot;
}

}  // namespace molvane::rooms
