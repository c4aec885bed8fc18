// What the paired phone asks of the desk: answers, approvals, pauses, messages to a project's lead
// and a design screen to look at. Stale or repeated commands are refused, so a relay that hands
// the same commands out again changes nothing.
#include <algorithm>

#include "app/facts.hpp"
#include "coord/ask.hpp"
#include "coord/goal.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "rooms/remote.hpp"
#include "rooms/state.hpp"
#include "rooms/team_items.hpp"
#include "runner/approvals.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/stop.hpp"
#include "server/road.hpp"

namespace molvane::rooms {

namespace {

constexpr int64_t oldest_ms = 900'000;
constexpr int64_t ahead_ms = 300'000;

// The caller must pass an object. A missing or non-string field reads as an empty text, which the
// callers then refuse or look up without a match.
std::string text_of(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<int64_t> whole_of(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // A value above INT64_MAX is refused before the conversion, which would otherwise turn it into a
  // negative number.
  if (it->is_number_unsigned())
    return it->get<uint64_t>() > uint64_t(INT64_MAX) ? std::nullopt : std::optional(it->get<int64_t>());
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
  return std::nullopt;
}

Result<void> pause_or_resume(app::AppState& state, const std::string& team, bool paused) {
  if (!team_exists(state, team)) return fail("no such project");
  runner::set_team_paused(state, team, paused ? runner::Paused::yes : runner::Paused::no);
  runner::append_event(state, team, "", "info",
                       paused ? tr("หยุดทีมชั่วคราวจากมือถือ", "Team paused from the phone")
                              : tr("ให้ทีมทำงานต่อจากมือถือ", "Team resumed from the phone"),
                       Json{{"remote", true}});
  return ok();
}

// A message from the phone ends the team's running goal and goes to the default recipient, as a
// user message with a log record of its own.
Result<void> message(app::AppState& state, const std::string& team, const std::string& given) {
  const std::string text = cut_chars(trim_unicode(given), 4000);
  std::string to;
  {
    // The config lock is held for this lookup only and is released before the goal, the log and
    // the inbox are touched.
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, team)) to = default_recipient(*t);
  }
  if (to.empty()) return fail("no such project");
  if (text.empty()) return fail("empty");
  coord::clear_goal(state, team);
  runner::Inbox inbox = runner::new_inbox(state, "you", text, runner::Wake::yes);
  // The record must be set before the inbox is moved into post_message, so that the posted message
  // refers to its own log line.
  inbox.record = runner::append_event(state, team, to, "user", text,
                                      Json{{"to", to}, {"attachments", Json::array()}, {"via", "phone"}});
  runner::post_message(state, team, to, std::move(inbox));
  return ok();
}

// The phone names only a question and an index. The file name comes from the desk's own pending
// question, so the phone cannot ask for a file that no open question offers.
Result<void> screen(app::AppState& state, const Json& command, int64_t now) {
  const std::string q = text_of(command, "question");
  const std::optional<int64_t> i = whole_of(command, "screen");
  const Json pending = coord::pending_questions(state);
  const Json* question = nullptr;
  if (pending.is_array())
    for (const Json& p : pending)
      if (p.is_object() && p.contains("id") && p["id"].is_string() && p["id"].get<std::string>() == q) {
        // Points into pending, which has to stay alive and unchanged until the end of the
        // function.
        question = &p;
        break;
      }
  if (!question) return fail("no such question");
  std::string name;
  const Json* screens = nullptr;
  if (auto d = question->find("design"); d != question->end() && d->is_object())
    if (auto s = d->find("screens"); s != d->end() && s->is_array()) screens = &*s;
  // plan_summary lists at most twelve screens, so 11 is the highest index accepted. The index is
  // compared with the list's size before it is used, and the name found there is checked as well.
  if (!i || *i > 11 || !screens || static_cast<size_t>(*i) >= screens->size() || !(*screens)[*i].is_string() ||
      !screen_name_ok((*screens)[*i].get_ref<const std::string&>()))
    return fail("no such screen");
  name = (*screens)[*i].get<std::string>();
  app::emit(state, "remote-screen",
            Json{{"team", text_of(*question, "team")}, {"name", name}, {"q", q}, {"i", static_cast<uint64_t>(*i)}});
  *state_of(state).pending_screen.lock() =
      Json{{"q", q}, {"i", static_cast<uint64_t>(*i)}, {"name", name}, {"at", now}};
  return ok();
}

}  // namespace

// Accepts a relative path to an HTML file, such as "pages/home.html". "/home.html", "c:home.html",
// "a//b.html" and "../home.html" are refused.
bool screen_name_ok(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (!lower.ends_with(".html") && !lower.ends_with(".htm")) return false;
  // front() needs a name that is not empty; the check of the ending has already made sure of that.
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  // Runs one step past the end, so the part after the last separator is checked like the others.
  // Both slashes separate, which catches "a\..\b.html" too.
  for (size_t i = 0; i <= name.size(); ++i)
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view part = name.substr(start, i - start);
      if (part.empty() || part == "..") return false;
      start = i + 1;
    }
  return true;
}

// The boss if one is set, otherwise the first member. A team with neither gives an empty text,
// which message() reports the same way as an unknown project.
std::string default_recipient(const config::Team& team) {
  if (!team.boss_id.empty()) return team.boss_id;
  return team.agents.empty() ? "" : team.agents.front().id;
}

bool team_exists(app::AppState& state, std::string_view team) {
  auto cfg = facts_of(state).config.lock();
  return config::find_team(cfg->teams, team) != nullptr;
}

// The checks run in a fixed order: id, age, mark, and only then the command's kind. A command
// refused for its age is not marked, so it takes no place among the kept ids.
Result<void> apply_phone_command(app::AppState& state, const Json& command) {
  if (!command.is_object()) return fail("no id");
  const std::string id = text_of(command, "id");
  if (id.empty() || id.size() > 64) return fail("no id");
  const int64_t at = whole_of(command, "at").value_or(0);
  const int64_t now = facts_of(state).clock->now_ms();
  // With the clock at 1,000,000, times from 100,000 to 1,300,000 pass. A missing time reads as 0
  // and is therefore too old on a real clock. The age limit also covers repeats whose id has
  // already dropped out of the 500 kept ones.
  if (std::max<int64_t>(0, now - at) > oldest_ms || at > now + ahead_ms) return fail("too old");
  // Kept before it runs: a relay handing it out again, even after a restart, gets it refused.
  auto marked = state_of(state).phone_done.mark(facts_of(state).data_dir, id);
  if (!marked) return fail("not recorded");
  if (*marked == DoneKeys::Mark::done_already) return fail("done already");
  // From here on the id is used up. A command that now fails, for an unknown project or kind, is
  // answered with "done already" when it comes again; another try needs a new id.
  const std::string kind = text_of(command, "kind");
  if (kind == "answer") {
    auto it = command.find("answers");
    return coord::answer_question(state, text_of(command, "question"),
                                  answer_texts(it == command.end() ? Json(nullptr) : *it, 6));
  }
  if (kind == "skip") {
    coord::mark_question_skipped(state, text_of(command, "question"));
    return ok();
  }
  if (kind == "approve" || kind == "deny") {
    // An approval decided meanwhile changes nothing and still counts as done.
    (void)runner::decide_approval(
        state, text_of(command, "approval"), kind == "approve" ? "allow" : "deny",
        kind == "approve" ? "" : tr("เจ้าของไม่อนุญาต (จากมือถือ)", "The owner did not allow it (from the phone)"));
    // Runs after a denial as well as after an approval.
    runner::resume_goal_rounds(state);
    return ok();
  }
  if (kind == "pause" || kind == "resume") return pause_or_resume(state, text_of(command, "team"), kind == "pause");
  if (kind == "message") return message(state, text_of(command, "team"), text_of(command, "text"));
  if (kind == "screen") return screen(state, command, now);
  if (kind == "screen_close") {
    state_of(state).pending_screen.lock()->reset();
    return ok();
  }
  return fail("unknown command");
}

}  // namespace molvane::rooms
