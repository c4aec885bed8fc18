/*
 * Gives neutral answers to what the areas above may be asked: an empty object, an error text, an
 * empty string or plain success. ask() falls back to one shared default object, so its callers
 * need no null test.
 */
#include "app/state.hpp"
#include "frame/i18n.hpp"

namespace molvane::app {

Json Asks::goals_snapshot(AppState&) const { return Json::object(); }

Result<std::string> Asks::serve_tasks(AppState&, const std::string&, const std::string&, const Json&) const {
  return fail(tr("บอร์ดงานยังใช้ไม่ได้ในตอนนี้: วางงานลงบอร์ดเองด้วย crew → tasks",
                 "The task board is not available: put the tasks on the board yourself with crew → tasks"));
}

std::string Asks::board_text(AppState&, const std::string&) const { return ""; }

Result<void> Asks::export_project_files(AppState&, const config::Config&) const { return ok(); }

const Asks& ask(AppState& state) {
  static const Asks none;
  return state.asks ? *state.asks : none;
}

}  // namespace molvane::app
