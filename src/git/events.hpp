#pragma once
// GitHub events that start routines: a failed workflow run on the project's branch ("ci") and a new
// issue ("issue"). What each routine has seen is kept in events-seen.json; the first look records.
#include <optional>
#include <stop_token>
#include <string>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"

namespace molvane::git {

std::optional<Json> events_seen_get(app::AppState& state, const std::string& key);
// Replaces the value and writes events-seen.json whole (through a .tmp and a rename).
void events_seen_put(app::AppState& state, const std::string& key, Json value);

void check_ci_routine(app::AppState& state, const config::Team& project, const config::Routine& routine);
void check_issue_routine(app::AppState& state, const config::Team& project, const config::Routine& routine);
// One look at every project's event routines.
void events_cycle_once(app::AppState& state);
// The watcher's body: a cycle every 120 seconds, the first 120 seconds after the start.
void watch_github_events(app::AppState& state, std::stop_token stop);

}  // namespace molvane::git
