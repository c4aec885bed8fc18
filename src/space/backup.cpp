// The space backup: the round over all projects (their copies and code copies, what happened kept
// in space.json, failures told once in the project's log) and the job that runs it on the pace.
#include <algorithm>
#include <map>

#include "app/facts.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "server/road.hpp"
#include "server/session.hpp"
#include "space/code.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace molvane::space {

using app::AppState;

namespace {

constexpr int64_t job_poll_ms = 10'000;
constexpr int64_t job_first_ms = 60'000;
// In scheduled rounds the first network failures of a project in a row stay quiet.
constexpr uint64_t quiet_net_fails = 3;

std::optional<uint64_t> entry_number(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> entry_text(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool entry_true(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Whether a recorded time lies less than `pace_ms` back; a time in the future counts as age 0.
bool younger_than(const Json& entry, std::string_view key, int64_t now, int64_t pace_ms) {
  auto at = entry_number(entry, key);
  if (!at) return false;
  const int64_t age = static_cast<int64_t>(*at) > now ? 0 : now - static_cast<int64_t>(*at);
  return age < pace_ms;
}

uint32_t every_min(AppState& state) { return facts_of(state).config.lock()->settings.backup_every_min; }

}  // namespace

// A flag under a short lock, so no lock is held across the round's calls and a waiting round lets go at exit.
RoundHold::RoundHold(AppState& state) : gate_(state_of(state).space_round_lock) {
  MutexLock g(gate_.lock);
  gate_.freed.wait(g.unique(), workers_of(state).stop_token(), [this]() REQUIRES(gate_.lock) { return !gate_.busy; });
  held_ = !gate_.busy;
  if (held_) gate_.busy = true;
}

RoundHold::~RoundHold() {
  if (!held_) return;
  {
    MutexLock g(gate_.lock);
    gate_.busy = false;
  }
  gate_.freed.notify_all();
}

void answer_on_own_thread(AppState& state, std::string name, app::Reply reply,
                          std::function<Result<Json>(AppState&)> body) {
  // The thread keeps its own reference to the state when the state is shared.
  std::shared_ptr<AppState> keep = weak_of(state).lock();
  AppState* raw = &state;
  auto started = workers_of(state).start(
      std::move(name), [keep, raw, reply, body = std::move(body)](std::stop_token) { reply(body(*raw)); });
  if (!started) reply(fail(started.error()));
}

int64_t space_pace_ms(uint32_t minutes) {
  if (minutes == 0) return 3'600'000;
  return static_cast<int64_t>(std::clamp<uint32_t>(minutes, 15, 1440)) * 60'000;
}

int64_t space_tick_ms(uint32_t minutes) {
  if (minutes == 0) return 600'000;
  const int64_t s = static_cast<int64_t>(std::clamp<uint32_t>(minutes, 15, 1440)) * 10;
  return std::clamp<int64_t>(s, 300, 3600) * 1000;
}

Result<uint64_t> space_backup_round(AppState& state, RoundOptions options) {
  RoundHold hold(state);
  if (!hold.held()) return fail(tr("ยกเลิกแล้ว", "Cancelled"));
  const SpaceKey key = TRY(ensure_space_key(state));
  const std::vector<config::Team> teams = facts_of(state).config.lock()->teams;
  const Json saved = load_space_state(facts_of(state).data_dir);
  const std::vector<std::string> code_off = load_space_code_settings(facts_of(state).data_dir);
  const Json listing = TRY(list_space(state));
  const int64_t pace = space_pace_ms(every_min(state));

  uint64_t stored_count = 0;
  std::vector<std::string> failures;
  std::map<std::string, std::string> slug_owner;  // slug → the name of the project that has it
  for (const config::Team& team : teams) {
    const Json entry = saved.is_object() && saved.contains(team.id) ? saved[team.id] : Json(nullptr);
    const uint64_t log_size = log_file_size(facts_of(state).logs_dir, team.id);
    const int64_t now = std::max<int64_t>(0, facts_of(state).clock->now_ms());
    bool stored = false;
    std::optional<SpaceError> error;

    // Two ids that give one slug would write over each other's copy: the first in order keeps it.
    auto [owner, first] = slug_owner.try_emplace(space_slug(team.id), team.name);
    if (!first) error = SpaceError{slug_taken_text(owner->second)};

    const bool unchanged = entry_number(entry, "size") == log_size;
    bool copy = !error;
    if (copy && !options.force) {
      if (unchanged && listing_has(listing, space_item_name(CopyKind::project, team.id)))
        copy = false;
      else if (options.scheduled && younger_than(entry, "at", now, pace))
        copy = false;
    }
    if (copy) {
      if (auto sent = backup_project_copy(state, key, team)) {
        save_space_state(state, team.id, Json{{"size", log_size}, {"at", now}});
        stored = true;
      } else {
        error = sent.error();
      }
    }

    const bool code_skipped =
        std::ranges::find(code_off, team.id) != code_off.end() ||
        (options.scheduled && (entry_true(entry, "code_hold") || younger_than(entry, "code_at", now, pace) ||
                               younger_than(entry, "code_tried", now, pace)));
    if (!error && !code_skipped) {
      // A code copy missing from the space is always sent again.
      std::optional<std::string> previous;
      if (listing_has(listing, space_item_name(CopyKind::code, team.id))) previous = entry_text(entry, "code_fp");
      auto code = backup_code(state, key, team, previous);
      if (!code) {
        save_space_state(state, team.id, Json{{"code_tried", now}});
        error = code.error();
      } else if (*code) {
        save_space_state(state, team.id,
                         Json{{"code_fp", **code}, {"code_at", now}, {"error", ""}, {"code_hold", false}});
        stored = true;
      }
    }

    // Signed out meanwhile: not this project's failure, and the rest waits for the next sign-in.
    if (error && !server::account_client(state)) {
      if (options.scheduled) return stored_count;
      return fail(error->text);
    }
    if (!error) {
      if (auto fails = entry_number(entry, "net_fails"); fails && *fails != 0)
        save_space_state(state, team.id, Json{{"net_fails", 0}});
    } else {
      const uint64_t count = entry_number(entry, "net_fails").value_or(0) + 1;
      const bool quiet = options.scheduled && error->unreachable && count < quiet_net_fails;
      if (error->unreachable) save_space_state(state, team.id, Json{{"net_fails", count}});
      if (!quiet && entry_text(entry, "error") != error->text) {
        runner::append_event(
            state, team.id, "", "error",
            tr("สำรองขึ้นพื้นที่บนคลาวด์ไม่สำเร็จ:", "Backing up to the cloud space did not work:") + " " + error->text,
            Json{{"space", true}});
        save_space_state(state, team.id, Json{{"error", error->text}});
      }
      failures.push_back(team.name + ": " + error->text);
    }
    if (stored) ++stored_count;
  }
  if (!failures.empty() && !options.scheduled) {
    std::string joined;
    for (const std::string& line : failures) joined += (joined.empty() ? "" : "\n") + line;
    return fail(joined);
  }
  return stored_count;
}

namespace {

void space_job_once(AppState& state) {
  const server::SessionMember m = server::session(state).member(state);
  if (!m.auto_backup || m.email.empty() || !server::signed_in_token(state)) return;
  auto secret = facts_of(state).secrets.get("space-key");
  if (!secret || !parse_key_code(*secret))
    if (!space_key_check(state)) return;                                 // tried again at the next due moment
  (void)space_backup_round(state, {.force = false, .scheduled = true});  // space.json and the log hold the outcome
}

}  // namespace

void space_job(AppState& state, std::stop_token stop) {
  int64_t due = facts_of(state).clock->monotonic_ms() + job_first_ms;
  while (facts_of(state).clock->wait_ms(job_poll_ms, stop)) {
    const bool woken = state_of(state).space_job_wake.exchange(false);
    if (!woken && facts_of(state).clock->monotonic_ms() < due) continue;
    // A long round eats into the next wait.
    due = facts_of(state).clock->monotonic_ms() + space_tick_ms(every_min(state));
    space_job_once(state);
  }
}

}  // namespace molvane::space
