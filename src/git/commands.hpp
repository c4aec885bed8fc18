#pragma once
// The page's commands of the restore points and the AI-written commit message.
#include <vector>

#include "app/commands.hpp"

namespace molvane::git {

std::vector<app::CommandRow> command_rows();

}  // namespace molvane::git
