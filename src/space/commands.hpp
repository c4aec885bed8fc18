#pragma once
// The page's commands of the space: the key, the backup and its pace, bringing a project back and
// the cloud teams.
#include <vector>

#include "app/commands.hpp"

namespace molvane::space {

std::vector<app::CommandRow> command_rows();

}  // namespace molvane::space
