#pragma once
// Routines: standing messages of a project sent to a member daily at a time, every so many minutes,
// or at once on the owner's request. The last runs are kept in routines.json.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/state_fwd.hpp"
#include "config/config.hpp"

namespace molvane::coord {

enum class RunNow { no, yes };

// "[Routine, every N min]" or "[Routine, <at>]", then the routine sent with send_routine.
void fire_routine(app::AppState& state, const config::Team& team, const config::Routine& routine, RunNow now);
// Delivers "<header>\n<text>[\n\n<details>]" to the routine's member (else the boss), waking it, and
// logs it; nothing when neither is in the project.
void send_routine(app::AppState& state, const config::Team& team, const config::Routine& routine,
                  const std::string& header, const std::string& details, RunNow now);

// routines.json into AppState::routine_runs; false (and marked unread, so no routine runs by the
// clock and each pass tries again) when the file is there but does not read or is damaged.
bool load_routine_runs(app::AppState& state);
// One pass over every project's routines at `now_s` (Unix seconds), local time from the system's
// zone; `started_s` is the earliest last run of an interval routine.
void routines_pass(app::AppState& state, uint64_t now_s, uint64_t started_s);
// The scheduler's body: loads the last runs, then a pass at once and every 15 seconds.
void run_routines(app::AppState& state, std::stop_token stop);

// The row of routine_run.
std::vector<app::CommandRow> routines_command_rows();

}  // namespace molvane::coord
