#pragma once
// The page's sharing commands of a project's team room.
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"

namespace molvane::rooms {

std::vector<app::CommandRow> team_command_rows();

// Runs of blanks (any script's) as one blank, none at the ends; at most 60 characters and the mark.
std::string clean_person_name(std::string_view name);

}  // namespace molvane::rooms
