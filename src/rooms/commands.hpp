#pragma once
// The page's commands of the rooms: the team rooms, the phone remote, the progress pages and change
// links.
#include <vector>

#include "app/commands.hpp"

namespace molvane::rooms {

std::vector<app::CommandRow> command_rows();

std::vector<app::CommandRow> remote_command_rows();
std::vector<app::CommandRow> progress_command_rows();
std::vector<app::CommandRow> change_link_command_rows();

}  // namespace molvane::rooms
