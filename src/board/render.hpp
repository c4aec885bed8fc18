#pragma once
// The board as plain text for agents: the tasks tool's list, the board in a turn's message and the
// boss's goal nudge. Work in progress comes first; done tasks are only counted.
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "config/config.hpp"

namespace molvane::board {

// The header "Task board: n of m done" and one line per unfinished task; with a filter only the
// tasks assigned to that member id. "The task board is empty" when nothing is chosen.
std::string render_board(const std::vector<Task>& tasks, const std::vector<config::Agent>& members,
                         const std::optional<std::string>& filter);

}  // namespace molvane::board
