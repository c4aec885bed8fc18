#pragma once
// The page's board commands (the owner's changes, in the name "you"), the import of open GitHub
// issues, and the board's slots in the runner's services.
#include <cstdint>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "board/rules.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/turn_settings.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::board {

// The board's page commands: board_get, board_add, board_update, board_remove, board_import_issues and
// best_pick (best.cpp).
std::vector<app::CommandRow> command_rows();
// Fills the runner's current_task, board text, start_ready_tasks and add_task_usage slots.
void install_board_services(app::AppState& state);

// The page's task object as fields; the model choice checked against the member's AI.
Result<TaskFields> task_fields_from_json(app::AppState& state, const std::string& team, std::optional<uint32_t> id,
                                         const Json& task);
// Adds a task in the owner's name (the page, team rooms, the design mode); its number.
Result<uint32_t> add_board_task(app::AppState& state, const std::string& team, const Json& task);
// Turns the project's open GitHub issues into tasks through gh; how many were added.
Result<uint32_t> import_issues(app::AppState& state, const std::string& team);

// Whether `text` holds `url` followed by its end, a blank or anything but a digit.
bool mentions_url(std::string_view text, std::string_view url);
// A board task as the runner reads it.
runner::BoardTask runner_task(const Task& task);

}  // namespace molvane::board
