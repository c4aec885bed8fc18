#pragma once
// A project's run command (its development server) as one long-lived process tree per project,
// its last 600 output lines, the runs/runlog events and the agents' /run, /runlog, /runstop.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_fwd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::files {

inline constexpr size_t max_run_lines = 600;

// Ends an earlier run, then starts the project's run_cmd; with `expected` (the command the owner
// approved) refuses a command that changed meanwhile.
Result<void> start_preview_run(app::AppState& state, std::string_view team,
                               std::optional<std::string> expected = std::nullopt);
// Ends the run's whole tree; its reader writes the end line and removes the entry.
void stop_preview_run(app::AppState& state, std::string_view team);
// Stops every project's run (exit, update).
void stop_all_preview_runs(app::AppState& state);
std::vector<std::string> preview_run_output(app::AppState& state, std::string_view team);
// {team: {pid, cmd}}.
Json preview_runs_json(app::AppState& state);

// /run for a verified member: asks the owner, starts, waits for the first output; the answer text
// or the error text. The caller's hang-up (`hang_up`) takes its approval off the owner's list, refused.
Result<std::string> serve_run(app::AppState& state, std::string_view team, std::string_view agent,
                              std::stop_token hang_up = {});
// /runlog: the last 120 lines under "[running]" or "[not running (output of the last run)]".
std::string serve_runlog(app::AppState& state, std::string_view team);

// One output line as the page shows it: line ends dropped, invalid UTF-8 replaced, escape sequences
// removed.
std::string clean_run_line(std::string_view raw);
// "exit code: N" (hexadecimal when the top bit is set).
std::string exit_status_text(uint32_t code);

}  // namespace molvane::files
