#pragma once
// The Data page's connection commands: the passwords, the connection test, the object list, a
// table page, a typed statement and its stop.
#include <functional>
#include <stop_token>
#include <vector>

#include "app/commands.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::db {

std::vector<app::CommandRow> command_rows();

// Runs `job` on a thread of the area's own and answers `reply` with its result; a job that throws
// answers "The database command failed partway through".
using DbJob = std::function<Result<Json>(std::stop_token)>;
void run_db_job(app::AppState& state, const app::Reply& reply, DbJob job);

// Stops every running statement and joins the jobs' threads (the desk is closing).
void stop_db_at_exit(app::AppState& state);

}  // namespace molvane::db
