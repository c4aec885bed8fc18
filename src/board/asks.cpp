/*
 * Answers for the board when no area above it has registered its own: empty, negative or refused,
 * except the project checks, which are run for real.
 */
#include "board/asks.hpp"

#include "app/facts.hpp"
#include "board/review.hpp"
#include "frame/i18n.hpp"

namespace molvane::board {

Json Asks::model_catalogue(app::AppState&) const { return Json::object(); }
bool Asks::handover_in_progress(app::AppState&, const std::string&) const { return false; }
std::optional<ChecksVerdict> Asks::run_project_checks(app::AppState& state, const config::Team& team,
                                                      const std::string& member) const {
  // The one default that does work, so a project's checks still gate the board's tasks when
  // nothing is wired in.
  return run_checks_directly(state, team, member);
}
bool Asks::find_browser() const { return false; }
bool Asks::took_screenshot_since(app::AppState&, const std::string&, const std::string&, uint64_t) const {
  return false;
}
Result<std::string> Asks::set_separate_workspace(app::AppState&, const std::string&, const std::string&,
                                                 WorkspaceSwitch) const {
  return fail(tr("พื้นที่งานแยกใช้ไม่ได้ที่นี่", "Separate workspaces are not available here"));
}
Result<std::string> Asks::merge_member_branch(app::AppState&, const std::string&, const std::string&) const {
  return fail(tr("รวมงานไม่ได้ที่นี่", "Merging is not available here"));
}

Result<std::optional<std::string>> Asks::point_before_merge(app::AppState&, const std::string&, const Json&) const {
  // A success without an id, not an error: pick_attempt stops at an error here but goes on to the
  // merge without a point.
  return std::optional<std::string>{};
}

const Asks& asks_of(app::AppState& state) {
  // Static, so the reference handed out stays valid after the call.
  static const Asks none;
  return facts_of(state).board_asks ? *facts_of(state).board_asks : none;
}

}  // namespace molvane::board
