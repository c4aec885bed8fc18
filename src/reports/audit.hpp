#pragma once
// The audit trail of a project's last days as a CSV file for people outside the program: who wrote
// to whom, files written, commands run, questions and permissions, the security gate, deploys,
// goals and turns, with the words that look like secrets masked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "reports/asks.hpp"

namespace molvane::reports {

struct AuditRow {
  uint64_t time = 0;
  std::string who;
  std::string what;
  std::string detail;
  std::string result;
};

// The member's name (the id itself when no member has it).
std::string member_label(const config::Team& team, std::string_view id);
// A file tool's path or a command tool's command line; none for other tools.
std::optional<std::string> tool_call_summary(std::string_view name, const Json& input);
// Line ends as blanks, a leading "-", "=", "+", "@" or tab behind a "'", quoted when it holds a
// quote or a comma.
std::string csv_cell(std::string_view text);
// The secrets of a text masked as the export shows them: bridge::mask_secrets, labelled.
std::string mask_secrets(std::string_view text);
// The rows of one record (most give none or one), appended to `rows`.
void add_audit_rows(const Json& record, const config::Team& team, std::vector<AuditRow>& rows);
std::vector<AuditRow> audit_rows(const std::vector<Json>& records, const config::Team& team);
// The file's opening: byte-order mark and header.
inline constexpr std::string_view audit_csv_head =
    "\xEF\xBB\xBF"
    "time,who,what,detail,result\n";
// One row's line.
std::string audit_csv_line(const AuditRow& row);
// The whole file: its opening and one line per row.
std::string audit_csv(const std::vector<AuditRow>& rows);
// "audit-<slug>-<YYYYMMDD-HHMM>.csv" for the project name at the local time `now_ms`.
std::string audit_file_name(std::string_view project_name, uint64_t now_ms);

// Writes the CSV of the last `days` under reports/, a row at a time as the log is read, and shows it
// (not when headless); its path. The file appears at its name only whole.
Result<std::string> audit_export(app::AppState& state, const Asks& asks, std::string_view team, uint32_t days);
// Shows a file of the reports/ folder (an exported path, or a name in that folder) in the file
// manager (not when headless). What resolves outside the folder, by ".." or a link, is refused.
Result<void> reveal_report(app::AppState& state, const Asks& asks, std::string_view path);

}  // namespace molvane::reports
