#include "reports/insights.hpp"

#include <algorithm>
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

}  // namespace

Json build_insights(const std::vector<Json>& records, const std::vector<std::pair<std::string, std::string>>& members,
                    uint64_t since, uint64_t now) {
  std::unordered_map<std::string, MemberStats> stats;
  for (const auto& [id, name] : members) stats.try_emplace(id);
  std::vector<const Json*> window;
  for (const Json& r : records) {
    const uint64_t ts = count_of(r, "ts");
    if (ts >= since && ts <= now) window.push_back(&r);
  }
  std::set<std::string> busy;
  std::optional<uint64_t> any_since;
  uint64_t any_ms = 0, held = 0, news = 0, fresh = 0, owner_wait = 0;
  std::map<std::string, uint64_t> pending;
  std::set<std::string> first_seen;
  for (const Json* r : window) {
    if (text_of(*r, "kind") != "status") continue;
    const std::string agent = text_of(*r, "agent");
    auto it = stats.find(agent);
    if (it == stats.end() || !first_seen.insert(agent).second) continue;
    const Json& running = member_of(member_of(*r, "data"), "running");
    if (running.is_boolean() && !running.get<bool>()) {
      it->second.busy_since = since;
      busy.insert(agent);
      any_since = since;
    }
  }
  for (const Json* r : window) {
    const std::string kind = text_of(*r, "kind");
    const std::string agent = text_of(*r, "agent");
    const uint64_t ts = count_of(*r, "ts");
    const Json& data = member_of(*r, "data");
    auto member = stats.find(agent);
    MemberStats* m = member == stats.end() ? nullptr : &member->second;
    if (kind == "msg") {
      if (is_true(data, "news")) ++news;
    } else if (kind == "held") {
      ++held;
    } else if (kind == "info") {
      if (has_key(data, "fresh") && !has_key(data, "doctor")) ++fresh;
    } else if (kind == "tool" && m) {
      if (m->turn_by_mates) ++m->tools_in_turn;
    } else if (kind == "prompt" && m) {
      const bool by_mates = started_by_mates(data);
      ++m->turns;
      if (by_mates) ++m->mate_turns;
      m->turn_by_mates = by_mates;
      m->tools_in_turn = 0;
    } else if (kind == "usage" && m) {
      if (auto input = opt_count_of(member_of(data, "turn"), "input")) m->read += *input;
      if (m->turn_by_mates.value_or(false) && m->tools_in_turn < 2) ++m->idle_turns;
      m->turn_by_mates.reset();
      m->tools_in_turn = 0;
    } else if (kind == "status" && m) {
      const Json& running = member_of(data, "running");
      if (!running.is_boolean()) continue;
      if (running.get<bool>()) {
        if (busy.contains(agent)) continue;
        if (busy.empty()) any_since = ts;
        m->busy_since = ts;
        busy.insert(agent);
      } else if (busy.erase(agent) > 0) {
        if (m->busy_since) m->busy_ms += gap(ts, *m->busy_since);
        m->busy_since.reset();
        if (busy.empty()) {
          if (any_since) any_ms += gap(ts, *any_since);
          any_since.reset();
        }
      }
    } else if (kind == "question") {
      const std::string id = text_of(data, "id");
      // Open while it is asked and not yet answered, timed from the first of those records.
      const std::string state = text_of(data, "state");
      if (state == "pending" || state == "asked") {
        pending.try_emplace(id, ts);
      } else if (auto it = pending.find(id); it != pending.end()) {
        owner_wait += gap(ts, it->second);
        pending.erase(it);
      }
    }
  }
  for (const auto& id : busy)
    if (auto& s = stats[id]; s.busy_since) s.busy_ms += gap(now, *s.busy_since);
  for (const auto& [id, at] : pending) owner_wait += gap(now, at);
  if (any_since && !busy.empty()) any_ms += gap(now, *any_since);
  uint64_t busy_total = 0;
  Json rows = Json::array();
  for (const auto& [id, name] : members) {
    const MemberStats& s = stats[id];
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
  return Json{{"since", since},
              {"now", now},
              {"members", std::move(rows)},
              {"any_ms", any_ms},
              {"avg_at_work", any_ms == 0 ? 0.0 : static_cast<double>(busy_total) / static_cast<double>(any_ms)},
              {"owner_wait_ms", owner_wait},
              {"owner_open", pending.size()},
              {"held", held},
              {"news", news},
              {"fresh", fresh}};
}

Json team_insights(AppState& state, std::string_view team, uint64_t hours) {
  const uint64_t h = hours == 0 ? 1 : std::min(hours, most_hours);
  std::vector<std::pair<std::string, std::string>> members;
  std::string boss;
  {
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, team)) {
      boss = t->boss_id;
      for (const auto& a : t->agents) members.emplace_back(a.id, a.name);
    }
  }
  const uint64_t now = clamp_now(facts_of(state).clock->now_ms());
  const uint64_t since = gap(now, h * 3'600'000);
  const auto records =
      usable_team_id(team) ? read_log_since(log_path(facts_of(state).logs_dir, team), since) : std::vector<Json>{};
  Json out = build_insights(records, members, since, now);
  out["hours"] = h;
  out["boss"] = boss;
  return out;
}

}  // namespace molvane::reports
