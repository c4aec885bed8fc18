/*
 * Answers the economy panel with the two settings and each member's context size, and stores new
 * settings. A read copies members and settings out under the configuration lock and releases it
 * before asking the sources for figures. A size comes from the run state first and from the log
 * second. A write clamps both values, stores them under the same lock and saves once it is
 * released.
 */
#include "runner/economy.hpp"

#include <algorithm>
#include <optional>

#include "app/commands.hpp"
#include "app/facts.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

// The context size of the member's newest "usage" record; 0 when that record has none.
uint64_t context_from_log(const std::vector<Json>& events, std::string_view member) {
  // Records run oldest first, so the walk starts at the back. The newest usage record decides
  // alone: if it lacks a context, the answer is 0 even when an older one says 80000.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (json_str(*it, "kind") != "usage" || json_str(*it, "agent") != member) continue;
    const Json* data = it->is_object() && it->contains("data") ? &(*it)["data"] : nullptr;
    const Json* turn = data && data->is_object() && data->contains("turn") ? &(*data)["turn"] : nullptr;
    if (!turn || !turn->is_object() || !turn->contains("context")) return 0;
    const Json& context = (*turn)["context"];
    if (context.is_number_unsigned()) return context.get<uint64_t>();
    if (context.is_number_integer() && context.get<int64_t>() >= 0)
      return static_cast<uint64_t>(context.get<int64_t>());
    return 0;
  }
  return 0;
}

}  // namespace

Json economy_get(AppState& state, const EconomySources& sources, std::string_view team) {
  struct Member {
    std::string id, name, provider;
  };
  std::vector<Member> members;
  uint64_t cap = 0, gather = 0;
  {
    auto cfg = facts_of(state).config.lock();
    // An unknown project leaves the member list empty, but the answer still carries both settings.
    if (const config::Team* t = config::find_team(cfg->teams, team))
      for (const auto& a : t->agents) members.push_back({a.id, a.name, std::string(config::provider_word(a.provider))});
    cap = cfg->settings.context_cap;
    gather = cfg->settings.gather_secs;
  }
  // Unset means the log has not been read yet, which differs from read and empty. Three members
  // without a cached size thus share one read.
  std::optional<std::vector<Json>> events;
  Json list = Json::array();
  for (const auto& m : members) {
    uint64_t context = sources.cached_context ? sources.cached_context(state, team, m.id) : 0;
    if (context == 0) {
      if (!events) events = sources.log_tail ? sources.log_tail(state, team, 2000) : std::vector<Json>{};
      context = context_from_log(*events, m.id);
    }
    Json item = Json::object();
    item["id"] = m.id;
    item["name"] = m.name;
    item["provider"] = m.provider;
    item["context"] = context;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["cap"] = cap;
  out["gather"] = gather;
  out["members"] = std::move(list);
  return out;
}

// 0 passes through as off, 30000 is raised to 50000 and 80000 stays.
uint64_t clamp_context_cap(uint64_t cap) { return cap == 0 ? 0 : std::max<uint64_t>(cap, 50000); }

uint64_t clamp_gather_secs(uint64_t gather) { return std::min<uint64_t>(gather, 120); }

void economy_set(AppState& state, uint64_t cap, uint64_t gather) {
  {
    auto cfg = facts_of(state).config.lock();
    cfg->settings.context_cap = clamp_context_cap(cap);
    cfg->settings.gather_secs = clamp_gather_secs(gather);
  }
  app::persist_config(state);
}

std::vector<app::CommandRow> economy_command_rows(EconomySources sources) {
  // The handler captures its own copy of the sources, because it runs after this function's
  // parameter is gone.
  return {
      {"economy_get",
       app::Mode::immediate,
       {"team"},
       [sources](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         return economy_get(state, sources, team);
       }},
      {"economy_set",
       app::Mode::immediate,
       {"cap", "gather"},
       [](AppState& state, const Args& args) -> Result<Json> {
         uint64_t cap = TRY(args.integer<uint64_t>("cap"));
         uint64_t gather = TRY(args.integer<uint64_t>("gather"));
         economy_set(state, cap, gather);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
