#pragma once
// The page's board commands (the owner's changes, in the name "you"), the import of open GitHub
// issues, and the board as the runner and the other areas read it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// The member's current task among the batch's task numbers, as the runner reads it; none when none.
std::optional<runner::BoardTask> current_runner_task(const std::filesystem::path& data_dir, const std::string& team,
                                                     const std::string& member, const std::vector<uint32_t>& numbers);
// The project's tasks as the runner reads them, and their board text (only the member's when given).
std::vector<runner::BoardTask> runner_tasks(const std::filesystem::path& data_dir, const std::string& team);
// The same two asked by data folder while `live` may still be there: the folder of a live state is
// read from its project's store (which is ahead of the file while a save is under way), any other
// from the file.
std::optional<runner::BoardTask> live_current_runner_task(const std::weak_ptr<app::AppState>& live,
                                                          const std::filesystem::path& data_dir,
                                                          const std::string& team, const std::string& member,
                                                          const std::vector<uint32_t>& numbers);
std::vector<runner::BoardTask> live_runner_tasks(const std::weak_ptr<app::AppState>& live,
                                                 const std::filesystem::path& data_dir, const std::string& team);
std::string render_runner_tasks(const std::vector<runner::BoardTask>& tasks, const std::vector<config::Agent>& members,
                                const std::optional<std::string>& member);
// The project's board as text for the goal's nudges, empty without tasks.
std::string board_text(app::AppState& state, const std::string& team);

}  // namespace molvane::board
