/*
 * Moves a team's members to another provider, back to the one remembered in `home`, or lets them
 * stay by forgetting `home`. Both moves change the agents under the config lock and collect their
 * ids and names; once the lock ends, finish_move saves, logs one event and resets the members'
 * models. A move that matches no one skips that step and leaves no trace.
 */
#include "runner/provider_switch.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/limits.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

// None when parse_ai does not know the name or its word matches no provider.
std::optional<config::Provider> provider_alias(std::string_view name) {
  auto ai = parse_ai(name);
  return ai ? config::provider_from_word(*ai) : std::nullopt;
}

enum class ForNow { no, yes };

// Saves, logs the move once and kicks every moved member with its shown model forgotten.
void finish_move(AppState& state, std::string_view team, const std::vector<std::pair<std::string, std::string>>& moved,
                 config::Provider target, ForNow for_now) {
  app::persist_config(state);
  std::vector<std::string> names;
  for (const auto& m : moved) names.push_back(m.second);
  const std::string who = join(names, ", ");
  const std::string display = provider_display(config::provider_word(target));
  std::string text;
  if (for_now == ForNow::yes)
    text = not_thai() ? "Moved " + who + " to " + display +
                            " for now — a summary of the work so far is handed over; they can move back when the quota "
                            "returns"
                      : "ย้าย " + who + " ไปใช้ " + display + " ชั่วคราวแล้ว — ส่งสรุปงานที่ทำมาให้แล้ว ย้ายกลับได้เมื่อโควต้ากลับมา";
  else
    text = not_thai() ? "Moved " + who + " to " + display + " — a summary of the work so far is handed over to them"
                      : "ย้าย " + who + " ไปใช้ " + display + " แล้ว — ส่งสรุปงานที่ทำมาให้แล้ว";
  // The empty member id makes this one entry for the whole move, however many members it names.
  append_event(state, team, "", "info", std::move(text), Json::object());
  for (const auto& m : moved) reset_member_model(state, team, m.first);
}

}  // namespace

void switch_team_provider(AppState& state, std::string_view team, std::string_view from, std::string_view to) {
  const config::Provider target = provider_alias(to).value_or(config::Provider::codex);
  const auto from_provider = provider_alias(from);
  // Settled before any agent changes, as it decides both whether the old settings are kept and
  // which text is logged. An unknown `from` counts as not parked.
  const ForNow for_now = from_provider && provider_parked(state, *from_provider) ? ForNow::yes : ForNow::no;
  std::vector<std::pair<std::string, std::string>> moved;  // id, name
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return;
    for (auto& a : t->agents) {
      // The raw word is compared, so an alias that differs from it selects no one. Skipping
      // members already on the target makes a move from a provider to itself do nothing.
      if (config::provider_word(a.provider) != from || a.provider == target) continue;
      config::switch_agent_provider(a, target,
                                    for_now == ForNow::yes ? config::KeepSettings::yes : config::KeepSettings::no);
      moved.emplace_back(a.id, a.name);
    }
  }
  if (!moved.empty()) finish_move(state, team, moved, target, for_now);
}

void return_team_provider(AppState& state, std::string_view team, std::string_view provider) {
  const auto target = provider_alias(provider);
  // Unlike in switch_team_provider, an unknown name has no default here and changes nothing.
  if (!target) return;
  std::vector<std::pair<std::string, std::string>> moved;
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return;
    for (auto& a : t->agents) {
      // With a target other than Codex, a member now on Codex whose home is the target moves; one
      // without a home, or with a different one, stays.
      if (!a.home || a.home->provider != *target || a.provider == *target) continue;
      config::switch_agent_provider(a, *target, config::KeepSettings::no);
      moved.emplace_back(a.id, a.name);
    }
  }
  if (!moved.empty()) finish_move(state, team, moved, *target, ForNow::no);
}

// Words are compared exactly, without provider_alias. No member changes provider, so no event is
// logged and no model is reset.
void keep_team_provider(AppState& state, std::string_view team, std::string_view provider) {
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return;
    for (auto& a : t->agents)
      if (a.home && config::provider_word(a.home->provider) == provider) a.home.reset();
  }
  // Runs even when no home matched; an unknown team has already returned without saving.
  app::persist_config(state);
}

// Each handler reads its arguments before acting, so a failed one returns its error with nothing
// changed. Otherwise the answer is null, even when the team is unknown or no one moved.
std::vector<app::CommandRow> provider_switch_command_rows() {
  return {
      {"switch_team_provider",
       app::Mode::immediate,
       {"team", "from", "to"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string from = TRY(args.text("from"));
         std::string to = TRY(args.text("to"));
         switch_team_provider(state, team, from, to);
         return Json(nullptr);
       }},
      {"return_team_provider",
       app::Mode::immediate,
       {"team", "provider"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string provider = TRY(args.text("provider"));
         return_team_provider(state, team, provider);
         return Json(nullptr);
       }},
      {"keep_team_provider",
       app::Mode::immediate,
       {"team", "provider"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string provider = TRY(args.text("provider"));
         keep_team_provider(state, team, provider);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
