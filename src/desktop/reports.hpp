#pragma once
// Files written, found or copied for the owner: HTML reports, the third-party notices, a project's
// history export and the page's content-security-policy reports.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desktop {

using app::AppState;

// The report file's name without ".html": the first 80 characters, each kept when it is a letter or
// digit of any script, a space, "-" or "_", else "-"; trimmed; "report" when nothing is left.
std::string report_file_stem(std::string_view name);

// Writes the page's HTML into reports/<stem>.html of the data directory and opens it with the
// desktop's default program (not in a headless run). Answers the file's full path.
Result<std::string> open_report(AppState& state, std::string_view name, std::string_view html);

// Where THIRD-PARTY-NOTICES.txt is installed: share/molvane beside the executable's folder when
// that holds it, else the executable's own folder.
std::filesystem::path resource_dir(AppState& state);
// Opens the notices file; fails with "<path> is missing" when it is not there.
Result<std::string> open_notices(AppState& state);

// Copies the project's event log to .molvane/history.jsonl in its folder; answers that path.
Result<std::string> export_history(AppState& state, std::string_view team);

// Content-security-policy reports of the page, appended to csp.jsonl in the logs folder; at most
// csp_report_limit per run of the desk (counted in the state).
inline constexpr uint32_t csp_report_limit = 200;
void record_csp_report(AppState& state, const Json& report);

// The line recorded for one report: {at, directive, blocked, source, sample}, texts cut to 300
// characters.
Json csp_record(const Json& report, uint64_t at_ms);

}  // namespace molvane::desktop
