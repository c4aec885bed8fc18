#pragma once
// The page's commands of team memory: knowledge, owner facts, history search and skills.
#include <vector>

#include "app/commands.hpp"

namespace molvane::memory {

// The rows of every team-memory file, one list.
std::vector<app::CommandRow> command_rows();

}  // namespace molvane::memory
