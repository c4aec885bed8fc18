#include "runner/access_set.hpp"

#include <functional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "bridge/access.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"

namespace molvane::runner {

namespace {

Json pending_records(app::AppState& state) {
  Json out = Json::array();
  for (const auto& [id, approval] : *state.approvals.lock()) out.push_back(approval.record);
  return out;
}

// Lets a pending approval through as the owner's "allow" with an empty note would; nothing when it
// was decided meanwhile. The waiting request's callback runs with no lock held.
void allow_approval(app::AppState& state, const std::string& id) {
  std::function<void(const Json&)> answer;
  {
    auto approvals = state.approvals.lock();
    auto it = approvals->find(id);
    if (it == approvals->end()) return;
    answer = std::move(it->second.answer);
    approvals->erase(it);
  }
  if (answer) answer(Json{{"decision", "allow"}, {"note", ""}});
}

}  // namespace

Result<Json> access_set(app::AppState& state, std::string_view team, std::string_view level) {
  if (!bridge::is_access_level(level)) return fail("level");
  {
    auto config = state.config.lock();
    config::Team* t = config::find_team(config->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    if (t->access == level) return Json(nullptr);
    t->access = std::string(level);
  }
  app::persist_config(state);
  append_event(state, team, "", "info", bridge::access_level_text(level), Json{{"access", level}});

  const std::string home = home_dir();
  const bridge::GuardPlaces places = bridge::guard_places(state.data_dir);
  std::vector<std::string> passing;
  {
    auto config = state.config.lock();
    const config::Team* t = config::find_team(config->teams, team);
    if (!t) return Json(nullptr);
    // The configuration lock before the approvals lock, as everywhere.
    const Json pending = pending_records(state);
    passing = bridge::approvals_now_passing(std::vector<Json>(pending.begin(), pending.end()), *t, home, places);
  }
  for (const auto& id : passing) allow_approval(state, id);
  app::emit(state, "approvals", pending_records(state));
  return Json(nullptr);
}

void register_access_commands() {
  app::register_command("access_set", [](app::AppState& state, const app::Args& args) -> Result<Json> {
    std::string team = TRY(args.text("team"));
    std::string level = TRY(args.text("level"));
    return access_set(state, team, level);
  });
}

}  // namespace molvane::runner
