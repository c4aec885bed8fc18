#pragma once
// Waits on log files: wake_when registers one, the watcher wakes the member when a line of the log
// holds the awaited text or its time is up. The table is AppState::waits, kept in run/waits.json.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/state_fwd.hpp"
#include "coord/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::coord {

// waits.json as a list; empty when missing, unreadable or not an array of complete records.
std::vector<coord::Wait> read_waits_file(const std::filesystem::path& data_dir);

// Applies `edit` under the waits lock (loading the table on first use) and writes waits.json when
// the list changed, after the lock is released (one writer at a time, the newest list last).
void update_waits(app::AppState& state, const std::function<void(std::vector<coord::Wait>&)>& edit);
std::vector<coord::Wait> waits_snapshot(app::AppState& state);

// /wake.
Result<std::string> serve_wake(app::AppState& state, const std::string& team, const std::string& agent,
                               const Json& body);

// One look at every wait: fired ones are removed (by value) and their members woken.
void check_waits(app::AppState& state);
// The watcher's body: a look every 10 seconds on the state's clock until the stop.
void watch_waits(app::AppState& state, std::stop_token stop);

}  // namespace molvane::coord
