#pragma once
// The agents' `tasks` tool behind the bridge path /tasks: list, add, update, remove and pick, with
// the rights of the boss and of members, the review steps of an update and the hand-out after it.
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/rules.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::board {

// The handler of /tasks: run_tasks_tool, then, after a successful add or update, one hand-out of open
// work. The text is the answer; an error is a refusal.
Result<std::string> serve_tasks(app::AppState& state, const std::string& team, const std::string& caller,
                                const Json& args);
Result<std::string> run_tasks_tool(app::AppState& state, const std::string& team, const std::string& caller,
                                   const Json& args);

// One task object of the tool (the call's arguments or one element of `tasks`) as fields; the model
// choice is left for the caller.
TaskFields read_task_fields(const Json& value);
// The `best` value: none (no several ways), the candidates, or a refusal.
Result<std::optional<std::vector<Candidate>>> read_candidates(const Json& value);

}  // namespace molvane::board
