/*
 * Turns a team's event log into figures for a period. A tally takes two passes in order over one
 * shared Tallies: look() finds who was already busy when the period began, take() then adds up the
 * records, and answer() closes what is still open at its end. team_insights() streams the records
 * from disk, build_insights() has them in memory.
 */
#include "reports/insights.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "app/facts.hpp"
#include "reports/logread.hpp"
#include "reports/records.hpp"

namespace molvane::reports {

using app::AppState;

namespace {

// turn_by_mates is set from a prompt to the next usage record, and empty means no turn is open.
// busy_since is set while the member is in Tallies::busy.
struct MemberStats {
  std::optional<uint64_t> busy_since;
  std::optional<bool> turn_by_mates;
  uint64_t tools_in_turn = 0;
  uint64_t busy_ms = 0;
  uint64_t turns = 0;
  uint64_t mate_turns = 0;
  uint64_t idle_turns = 0;
  uint64_t read = 0;
};

// True needs at least one named sender and neither "system" nor "you" among them: ["ana", "you"]
// and an empty list both give false.
bool started_by_mates(const Json& data) {
  const Json& from = member_of(data, "from");
  if (!from.is_array()) return false;
  bool any = false;
  for (const Json& f : from) {
    if (!f.is_string()) continue;
    const auto& who = f.get_ref<const std::string&>();
    if (who == "system" || who == "you") return false;
    any = true;
  }
  return any;
}

// What take() reads of a record, cut out on the reading threads so only that much is handed over.
std::optional<Json> counted_part(Json&& r) {
  Json out = Json::object();
  for (const char* key : {"ts", "kind", "agent"})
    if (auto it = r.find(key); it != r.end()) out[key] = std::move(*it);
  const Json& data = member_of(r, "data");
  if (!data.is_object()) return out;
  Json kept = Json::object();
  // take() sees only these keys and turn.input, so another key it comes to read must be added here
  // or it will seem absent.
  for (const char* key : {"running", "news", "fresh", "doctor", "from", "id", "state"})
    if (auto it = data.find(key); it != data.end()) kept[key] = *it;
  if (const Json& input = member_of(member_of(data, "turn"), "input"); !input.is_null())
    kept["turn"] = Json{{"input", input}};
  out["data"] = std::move(kept);
  return out;
}

}  // namespace

// any_since is set exactly while busy is not empty, so any_ms measures the union of the members'
// spans: one at 0 to 60 and one at 40 to 100 give 100, not 120.
struct InsightsTally::Tallies {
  Members members;
  uint64_t since = 0;
  uint64_t now = 0;
  std::unordered_map<std::string, MemberStats> stats;
  std::set<std::string> busy;
  std::optional<uint64_t> any_since;
  uint64_t any_ms = 0, held = 0, news = 0, fresh = 0, owner_wait = 0;
  std::map<std::string, uint64_t> pending;
  std::set<std::string> first_seen;

  // Both ends count. A record without a ts reads as 0, so it falls in only when since is 0.
  bool within(const Json& r) const {
    const uint64_t ts = count_of(r, "ts");
    return ts >= since && ts <= now;
  }
};

InsightsTally::InsightsTally(Members members, uint64_t since, uint64_t now) : t_(std::make_unique<Tallies>()) {
  t_->members = std::move(members);
  t_->since = since;
  t_->now = now;
  for (const auto& [id, name] : t_->members) t_->stats.try_emplace(id);
}

// Defined here because deleting through the unique_ptr needs the whole of Tallies, which the
// header only declares.
InsightsTally::~InsightsTally() = default;

// A member whose first status says it is not running was busy before the period, so its span opens
// at since: with since 1000 and that stop at 4000, take() counts 3000 ms. Later statuses of the
// same member are passed over here.
bool InsightsTally::look(const Json& r) {
  Tallies& t = *t_;
  if (t.within(r) && text_of(r, "kind") == "status") {
    const std::string agent = text_of(r, "agent");
    auto it = t.stats.find(agent);
    if (it != t.stats.end() && t.first_seen.insert(agent).second) {
      const Json& running = member_of(member_of(r, "data"), "running");
      if (running.is_boolean() && !running.get<bool>()) {
        it->second.busy_since = t.since;
        t.busy.insert(agent);
        t.any_since = t.since;
      }
    }
  }
  return t.first_seen.size() < t.stats.size();
}

void InsightsTally::take(const Json& r) {
  Tallies& t = *t_;
  if (!t.within(r)) return;
  const std::string kind = text_of(r, "kind");
  const std::string agent = text_of(r, "agent");
  const uint64_t ts = count_of(r, "ts");
  const Json& data = member_of(r, "data");
  auto member = t.stats.find(agent);
  MemberStats* m = member == t.stats.end() ? nullptr : &member->second;
  if (kind == "msg") {
    if (is_true(data, "news")) ++t.news;
  } else if (kind == "held") {
    ++t.held;
  } else if (kind == "info") {
    if (has_key(data, "fresh") && !has_key(data, "doctor")) ++t.fresh;
  } else if (kind == "tool" && m) {
    // Asks whether a turn is open, not whether teammates began it.
    if (m->turn_by_mates) ++m->tools_in_turn;
  } else if (kind == "prompt" && m) {
    const bool by_mates = started_by_mates(data);
    ++m->turns;
    if (by_mates) ++m->mate_turns;
    m->turn_by_mates = by_mates;
    m->tools_in_turn = 0;
  } else if (kind == "usage" && m) {
    if (auto input = opt_count_of(member_of(data, "turn"), "input")) m->read += *input;
    // One tool or none makes a teammates' turn idle, two do not. The reset below keeps a second
    // usage record from judging the same turn again.
    if (m->turn_by_mates.value_or(false) && m->tools_in_turn < 2) ++m->idle_turns;
    m->turn_by_mates.reset();
    m->tools_in_turn = 0;
  } else if (kind == "status" && m) {
    const Json& running = member_of(data, "running");
    if (!running.is_boolean()) return;
    if (running.get<bool>()) {
      // A repeated start keeps the first busy_since, or the time already run would be lost.
      if (t.busy.contains(agent)) return;
      if (t.busy.empty()) t.any_since = ts;
      m->busy_since = ts;
      t.busy.insert(agent);
    } else if (t.busy.erase(agent) > 0) {
      if (m->busy_since) m->busy_ms += gap(ts, *m->busy_since);
      m->busy_since.reset();
      if (t.busy.empty()) {
        if (t.any_since) t.any_ms += gap(ts, *t.any_since);
        t.any_since.reset();
      }
    }
  } else if (kind == "question") {
    const std::string id = text_of(data, "id");
    // Open while it is asked and not yet answered, timed from the first of those records.
    const std::string state = text_of(data, "state");
    if (state == "pending" || state == "asked") {
      // The first time is kept: pending at 1000, asked at 1500 and answered at 9000 wait 8000 ms.
      // A closing record for a question not open here adds nothing.
      t.pending.try_emplace(id, ts);
    } else if (auto it = t.pending.find(id); it != t.pending.end()) {
      t.owner_wait += gap(ts, it->second);
      t.pending.erase(it);
    }
  }
}

// Call it once, after the last take(): any_ms and owner_wait are closed in local copies, but open
// busy time is added to the stored stats.
Json InsightsTally::answer() {
  Tallies& t = *t_;
  const uint64_t now = t.now;
  uint64_t any_ms = t.any_ms, owner_wait = t.owner_wait;
  for (const auto& id : t.busy)
    if (auto& s = t.stats[id]; s.busy_since) s.busy_ms += gap(now, *s.busy_since);
  for (const auto& [id, at] : t.pending) owner_wait += gap(now, at);
  if (t.any_since && !t.busy.empty()) any_ms += gap(now, *t.any_since);
  uint64_t busy_total = 0;
  Json rows = Json::array();
  for (const auto& [id, name] : t.members) {
    const MemberStats& s = t.stats[id];
    busy_total += s.busy_ms;
    rows.push_back(Json{{"id", id},
                        {"name", name},
                        {"busy_ms", s.busy_ms},
                        {"idle_others_ms", gap(any_ms, s.busy_ms)},
                        {"turns", s.turns},
                        {"mate_turns", s.mate_turns},
                        {"idle_turns", s.idle_turns},
                        {"read", s.read}});
  }
  // avg_at_work is how many members were busy on average while anyone was: 120 ms of busy time
  // over 100 ms gives 1.2.
  return Json{{"since", t.since},
              {"now", now},
              {"members", std::move(rows)},
              {"any_ms", any_ms},
              {"avg_at_work", any_ms == 0 ? 0.0 : static_cast<double>(busy_total) / static_cast<double>(any_ms)},
              {"owner_wait_ms", owner_wait},
              {"owner_open", t.pending.size()},
              {"held", t.held},
              {"news", t.news},
              {"fresh", t.fresh}};
}

Json build_insights(const std::vector<Json>& records, const Members& members, uint64_t since, uint64_t now) {
  InsightsTally tally(members, since, now);
  for (const Json& r : records)
    if (!tally.look(r)) break;
  for (const Json& r : records) tally.take(r);
  return tally.answer();
}

Json team_insights(AppState& state, std::string_view team, uint64_t hours) {
  const uint64_t h = hours == 0 ? 1 : std::min(hours, most_hours);
  Members members;
  std::string boss;
  {
    // Held only for this block: members and boss are copied out, so the log is read without the
    // lock.
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, team)) {
      boss = t->boss_id;
      for (const auto& a : t->agents) members.emplace_back(a.id, a.name);
    }
  }
  const uint64_t now = clamp_now(facts_of(state).clock->now_ms());
  const uint64_t since = gap(now, h * 3'600'000);
  InsightsTally tally(std::move(members), since, now);
  if (usable_team_id(team)) {
    // Both passes use this one PeriodLog and so the same end, even while the log grows.
    const PeriodLog period(log_path(facts_of(state).logs_dir, team), since);
    // Only the kinds take() counts are parsed.
    constexpr std::array<std::string_view, 8> counted = {
        R"("kind":"status")", R"("kind":"msg")",    R"("kind":"held")",  R"("kind":"info")",
        R"("kind":"tool")",   R"("kind":"prompt")", R"("kind":"usage")", R"("kind":"question")"};
    constexpr std::array<std::string_view, 1> status = {R"("kind":"status")"};
    // Each pass reads the period in a stream; one whose read fails part way counts what came before.
    (void)period.each([&](const Json& r) { return tally.look(r); }, status);
    (void)period.each(
        [&](const Json& r) {
          tally.take(r);
          return true;
        },
        counted, counted_part);
  }
  Json out = tally.answer();
  out["hours"] = h;
  out["boss"] = boss;
  return out;
}

}  // namespace molvane::reports
