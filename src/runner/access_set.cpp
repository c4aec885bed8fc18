/*
 * Stores a project's new access level and then settles the approvals that were waiting when it
 * changed. The change is made under the configuration lock, which is released before saving and
 * logging. The pending requests are then judged against a fresh copy of the project, and each one
 * the new level covers is allowed through decide_approval, so its asking thread wakes as if the
 * owner had answered.
 */
#include "runner/access_set.hpp"

#include <functional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "bridge/access.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/approvals.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

namespace {

Json pending_records(app::AppState& state) {
  Json out = Json::array();
  // Copies the records out, so the caller can judge them without holding the approvals lock, which
  // decide_approval takes itself.
  auto approvals = state_of(state).approvals.lock();
  for (const auto& [id, approval] : *approvals) out.push_back(approval.record);
  return out;
}

}  // namespace

Result<Json> access_set(app::AppState& state, std::string_view team, std::string_view level) {
  if (!bridge::is_access_level(level)) return fail("level");
  {
    auto config = facts_of(state).config.lock();
    config::Team* t = config::find_team(config->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    if (t->access == level) return Json(nullptr);
    t->access = std::string(level);
  }
  app::persist_config(state);
  append_event(state, team, "", "info", bridge::access_level_text(level), Json{{"access", level}});

  const std::string home = home_dir();
  const bridge::GuardPlaces places = bridge::guard_places(facts_of(state).data_dir);
  // A copy of the project, so the approvals are read without the configuration lock held.
  std::optional<config::Team> copy =
      facts_of(state).config.with([&](const config::Config& c) -> std::optional<config::Team> {
        const config::Team* t = config::find_team(c.teams, team);
        return t ? std::optional<config::Team>(*t) : std::nullopt;
      });
  // The project can be removed between the two locks. The level was already stored, so this still
  // counts as success.
  if (!copy) return Json(nullptr);
  const Json pending = pending_records(state);
  auto passing = bridge::approvals_now_passing(std::vector<Json>(pending.begin(), pending.end()), *copy, home, places);
  // An approval settled in the meantime returns false here, which is ignored because nothing is
  // left to decide.
  for (const auto& id : passing) decide_approval(state, id, "allow", "");
  app::emit(state, "approvals", pending_records(state));
  return Json(nullptr);
}

std::vector<app::CommandRow> access_command_rows() {
  return {
      {"access_set",
       app::Mode::immediate,
       {"team", "level"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         std::string level = TRY(args.text("level"));
         return access_set(state, team, level);
       }},
  };
}

}  // namespace molvane::runner
