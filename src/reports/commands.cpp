/*
 * Builds the table that ties each report command's name to its argument names and to a handler
 * that reads those arguments and calls the report function. Every row runs as Mode::task. A
 * handler stops at the first argument it can't read and returns that error, so no report starts
 * with a partial set of arguments. The export and reveal handlers also hold the shared asks
 * object, which therefore lives as long as the rows do.
 */
#include "reports/commands.hpp"

#include "reports/audit.hpp"
#include "reports/doctor.hpp"
#include "reports/insights.hpp"
#include "reports/usage_reports.hpp"

namespace molvane::reports {

using app::AppState;
using app::Args;

std::vector<app::CommandRow> command_rows(std::shared_ptr<const Asks> asks) {
  // The two handlers that capture `asks` dereference it without a test, so a null pointer is
  // replaced here by a default object.
  if (!asks) asks = std::make_shared<Asks>();
  return {
      {"doctor_scan",
       app::Mode::task,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> { return doctor_scan(s, TRY(a.text("team"))); }},
      {"doctor_week",
       app::Mode::task,
       {"team"},
       [](AppState& s, const Args& a) -> Result<Json> { return doctor_week(s, TRY(a.text("team"))); }},
      {"usage_report",
       app::Mode::task,
       {"team", "days"},
       [](AppState& s, const Args& a) -> Result<Json> {
         // Read in its own statement because C++ leaves the order of call arguments open; a bad
         // team is thus reported before bad days.
         std::string team = TRY(a.text("team"));
         return usage_report(s, team, TRY(a.integer<uint32_t>("days")));
       }},
      {"usage_all",
       app::Mode::task,
       {"days"},
       [](AppState& s, const Args& a) -> Result<Json> { return usage_all(s, TRY(a.integer<uint32_t>("days"))); }},
      {"work_report",
       app::Mode::task,
       {"team", "from", "to"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         const uint64_t from = TRY(a.integer<uint64_t>("from"));
         return build_work_report(s, team, from, TRY(a.integer<uint64_t>("to")));
       }},
      {"team_insights",
       app::Mode::task,
       {"team", "hours"},
       [](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return team_insights(s, team, TRY(a.integer<uint64_t>("hours")));
       }},
      {"audit_export",
       app::Mode::task,
       {"team", "days"},
       [asks](AppState& s, const Args& a) -> Result<Json> {
         std::string team = TRY(a.text("team"));
         return Json(TRY(audit_export(s, *asks, team, TRY(a.integer<uint32_t>("days")))));
       }},
      {"reveal_report",
       app::Mode::task,
       {"path"},
       [asks](AppState& s, const Args& a) -> Result<Json> {
         TRY(reveal_report(s, *asks, TRY(a.text("path"))));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::reports
